// The floor of the check program's cost: links and loads the same three
// libraries, prints "OK" and exits, and does nothing else.

#include <Python.h>

#include "foundation/diagnosticMgr.h"
#include "foundation/output.h"
#include "imaging/vx/tokens.h"

#include <unistd.h>

int main()
{
    // Referenced so that every library is linked and loaded as in the check.
    const void* const volatile used[] = {
        &VxInstancerTokens,
        reinterpret_cast<const void*>(&LqDiagnosticMgr::GetInstance),
        Py_None,
    };
    (void)used;
    // Written as the check writes its verdict.
    LqWriteAll(STDOUT_FILENO, "OK\n", 3);
    return 0;
}
