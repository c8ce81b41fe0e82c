// The floor of the check program's cost: links and loads the same three
// libraries, prints "OK" and exits, and does nothing else.

#include <Python.h>

#include "foundation/diagnosticMgr.h"
#include "foundation/output.h"
#include "imaging/vx/tokens.h"

#include <unistd.h>

int main()
{
    // Every library linked and loaded as in the check, and its data reached
    // the same way: the check reads the None object and the token set's
    // holder directly, so the loader copies both into the program, which
    // changes how every library's references to them are bound.
    const volatile Py_ssize_t noneCount = Py_REFCNT(Py_None);
    const volatile bool setCreated = VxInstancerTokens.IsInitialized();
    const void* const volatile manager =
        reinterpret_cast<const void*>(&LqDiagnosticMgr::GetInstance);
    (void)noneCount;
    (void)setCreated;
    (void)manager;
    // Written as the check writes its verdict.
    LqWriteAll(STDOUT_FILENO, "OK\n", 3);
    return 0;
}
