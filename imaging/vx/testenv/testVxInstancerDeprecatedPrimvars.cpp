// Checks that the instancer's builtin primvar names are exactly the four
// deprecated primvar-name tokens of the instancer token set, in the set's
// order, and that no error is posted while the check runs.
//
// Prints "OK" (status 0) or "FAILED" (status 1). Why a check failed goes to
// the diagnostics, as a warning or a failed verification.

// The Python runtime's header comes first, as it asks.
#include <Python.h>

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"
#include "foundation/token.h"
#include "imaging/vx/instancer.h"
#include "imaging/vx/tokens.h"

#include <iostream>
#include <vector>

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

} // namespace

int main()
{
    LqErrorMark mark;

    const bool passed = TestDeprecatedPrimvarNames();
    if (!mark.IsClean()) {
        Lq_FailedVerifyHelper(LQ_CALL_CONTEXT, "mark.IsClean()", nullptr);
    }

    if (passed && mark.IsClean()) {
        std::cout << "OK" << std::endl;
        return 0;
    }
    std::cout << "FAILED" << std::endl;
    return 1;
}
