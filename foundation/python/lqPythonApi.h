// The foundation module's C API for the toolkit's other extension modules
// (lqtoolkit.vx, the tests' helpers): tokens to and from Python objects, and
// the scope of a call that may post a report.
//
// lqtoolkit.foundation._foundation publishes one LqPy_Api in a capsule; a
// module imports it once, when it is initialised, with LqPy_ImportApi(). The
// pybind11 helpers below use it: a type caster that makes LqToken arguments
// and results Tokens, and LqPy_CallReleasingGil for C++ code that may post.

#ifndef LQ_FOUNDATION_PYTHON_LQ_PYTHON_API_H
#define LQ_FOUNDATION_PYTHON_LQ_PYTHON_API_H

#include <pybind11/pybind11.h>

#include "foundation/token.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// The capsule's name: the module's attribute _C_API.
#define LQPY_API_CAPSULE_NAME "lqtoolkit.foundation._foundation._C_API"

// What the capsule holds; a new member goes at the end, with a new version.
struct LqPy_Api {
    unsigned version; // 1

    // A new reference to token's Token object; null with an exception set.
    PyObject* (*tokenFromLqToken)(const LqToken& token);

    // 1 with *token set if object is a Token, else 0 (no exception).
    int (*tokenAsLqToken)(PyObject* object, LqToken* token);

    // Around a call that may post: enterCall before the interpreter's lock is
    // released, leaveCall once it is taken again. Reports posted on the
    // thread in between are handed to logging by leaveCall, in their order;
    // it returns -1 with the first exception that a handler raised set.
    void (*enterCall)();
    int (*leaveCall)();
};

// The API of an imported foundation module, once LqPy_ImportApi succeeded.
inline const LqPy_Api* lqPyApi = nullptr;

// Imports lqtoolkit.foundation._foundation's API; throws
// pybind11::error_already_set if it cannot.
inline void LqPy_ImportApi()
{
    // PyCapsule_Import imports only the first name of the path.
    PyObject* const module = PyImport_ImportModule("lqtoolkit.foundation._foundation");
    if (!module) {
        throw pybind11::error_already_set();
    }
    Py_DECREF(module);
    auto* const api = static_cast<const LqPy_Api*>(PyCapsule_Import(LQPY_API_CAPSULE_NAME, 0));
    if (!api) {
        throw pybind11::error_already_set();
    }
    if (api->version < 1) {
        PyErr_SetString(PyExc_ImportError, "lqtoolkit.foundation is too old");
        throw pybind11::error_already_set();
    }
    lqPyApi = api;
}

// Runs work, which must not touch Python, with the interpreter's lock
// released; then hands the reports that the calling thread posted meanwhile
// to logging, and returns work's result or rethrows its exception. A handler
// that raised makes the call raise, if work did not.
template <class Work>
auto LqPy_CallReleasingGil(Work&& work) -> decltype(work())
{
    using Result = decltype(work());
    lqPyApi->enterCall();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        {
            const pybind11::gil_scoped_release unlocked;
            try {
                std::forward<Work>(work)();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        const int left = lqPyApi->leaveCall();
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (left < 0) {
            throw pybind11::error_already_set();
        }
    } else {
        std::optional<Result> result;
        {
            const pybind11::gil_scoped_release unlocked;
            try {
                result.emplace(std::forward<Work>(work)());
            } catch (...) {
                failure = std::current_exception();
            }
        }
        const int left = lqPyApi->leaveCall();
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (left < 0) {
            throw pybind11::error_already_set();
        }
        return std::move(*result);
    }
}

namespace pybind11 {
namespace detail {

// LqToken as lqtoolkit.foundation.Token, both ways. load and cast are
// pybind11's names.
template <>
struct type_caster<LqToken> {
    PYBIND11_TYPE_CASTER(LqToken, const_name("lqtoolkit.foundation.Token"));

    bool load(handle source, bool /*convert*/) // NOLINT(readability-identifier-naming)
    {
        return lqPyApi->tokenAsLqToken(source.ptr(), &value) == 1;
    }

    // NOLINTNEXTLINE(readability-identifier-naming)
    static handle cast(const LqToken& token, return_value_policy /*policy*/, handle /*parent*/)
    {
        return handle(lqPyApi->tokenFromLqToken(token));
    }
};

} // namespace detail
} // namespace pybind11

#endif // LQ_FOUNDATION_PYTHON_LQ_PYTHON_API_H
