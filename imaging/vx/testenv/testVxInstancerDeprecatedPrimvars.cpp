// Checks that the instancer's builtin primvar names are exactly the four
// deprecated primvar-name tokens of the instancer token set, in the set's
// order, and that no error is posted while the check runs.
//
// Prints "OK" (status 0) or "FAILED" (status 1). Why a check failed goes to
// the diagnostics, as a warning or a failed verification. The status does
// not depend on whether the verdict line could be written.

// The Python runtime's header comes first, as it asks.
#include <Python.h>

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"
#include "foundation/output.h"
#include "foundation/token.h"
#include "imaging/vx/instancer.h"
#include "imaging/vx/tokens.h"

#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// A reference to Python's None for the whole run, dropped by the exit
// handlers after every static registered later.
class PythonNoneReference {
public:
    PythonNoneReference() : _none(Py_None) { Py_INCREF(_none); }
    ~PythonNoneReference() { Py_DECREF(_none); }

    PythonNoneReference(const PythonNoneReference&) = delete;
    PythonNoneReference& operator=(const PythonNoneReference&) = delete;

private:
    PyObject* _none;
};

const PythonNoneReference pythonNone;

bool TestDeprecatedPrimvarNames()
{
    static const std::vector<LqToken> expected = {
        VxInstancerTokens->translate,
        VxInstancerTokens->rotate,
        VxInstancerTokens->scale,
        VxInstancerTokens->instanceTransform,
    };

    const std::vector<LqToken>& names = VxInstancer::GetBuiltinPrimvarNames();
    if (names.size() != expected.size()) {
        LQ_WARN("Unexpected response size from GetBuiltinPrimvarNames; expected %zu, got %zu",
                expected.size(), names.size());
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != expected[i]) {
            LQ_WARN("names[%zu]: expected %s, got %s", i, expected[i].GetText(),
                    names[i].GetText());
            return false;
        }
    }
    return true;
}

// Writes the verdict line straight to the standard output descriptor. A line
// that cannot be written (closed, full, a broken pipe, the file-size limit)
// is dropped without a signal ending the program.
void PrintVerdict(const char* line)
{
    LqWriteAll(STDOUT_FILENO, line, std::strlen(line));
}

} // namespace

int main()
{
    LqErrorMark mark;

    const bool passed = TestDeprecatedPrimvarNames();
    if (!mark.IsClean()) {
        Lq_FailedVerifyHelper(LQ_CALL_CONTEXT, "mark.IsClean()", nullptr);
    }

    if (passed && mark.IsClean()) {
        PrintVerdict("OK\n");
        return 0;
    }
    PrintVerdict("FAILED\n");
    return 1;
}
