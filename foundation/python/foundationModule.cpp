// lqtoolkit.foundation._foundation: the foundation library's bindings. The
// package lqtoolkit.foundation (lqtoolkit/foundation/__init__.py) is their
// face: it re-exports Token and ErrorMark and builds the diagnostics
// manager's Python side, the logging bridge's threads included, on the
// private names here.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "foundation/python/loggingBridge.h"
#include "foundation/python/lqPythonApi.h"
#include "foundation/python/tokenObject.h"

#include "foundation/callContext.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include <pthread.h>

namespace py = pybind11;

namespace {

// Links Python to the diagnostics manager. Module initialisation publishes the function table
// twice: through lqPyApi for the code here and in a capsule for other extension modules. A post
// copies its texts and the caller's frame into C++ strings under the interpreter's lock, then runs
// without the lock inside a call scope, whose end hands the thread's collected reports to logging.
// An error mark is a small state machine tied to one thread, and sinks are added and removed by
// overloads chosen on the argument's type.
const LqPy_Api api = {
    1, LqPy_TokenFromLqToken, LqPy_TokenAsLqToken, LqPy_EnterCall, LqPy_LeaveCall,
};

// A text argument's bytes: a str as UTF-8 with "surrogateescape", bytes as
// they are.
std::string TextBytes(py::handle text)
{
    // The length comes from the object, not from a terminator, so zero bytes inside the text are
    // kept.
    if (PyBytes_Check(text.ptr())) {
        return std::string(PyBytes_AS_STRING(text.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr())));
    }
    if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error("a message is str or bytes");
    }
    const py::object encoded = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!encoded) {
        throw py::error_already_set();
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// A file name's bytes, as os.fsencode gives them.
std::string FileNameBytes(PyObject* name)
{
    const py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name));
    if (!encoded) {
        throw py::error_already_set();
    }
    return std::string(PyBytes_AS_STRING(encoded.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// The Python caller's place: stacklevel frames above the current one.
struct CallSite {
    // When the stack has fewer frames than asked for, the strings stay empty and the line stays 0.
    std::string file;
    std::string function;  // the code's plain name
    std::string qualified; // its qualified name, the "pretty function"
    std::uint64_t line = 0;
};

CallSite CallerSite(int stacklevel)
{
    CallSite site;
    // PyEval_GetFrame lends its reference while PyFrame_GetBack gives a new one. Taking a
    // reference here lets the loop release each frame it leaves in the same way.
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    // A bound C++ function has no Python frame, so level 0 is the code that called _Post and level
    // 1 is that code's caller. A negative stacklevel acts as 0.
    for (int level = 0; frame && level < stacklevel; ++level) {
        PyFrameObject* const back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    if (!frame) {
        return site;
    }
    // Takes over the reference that the loop still owns, so the frame is released even if one of
    // the conversions below throws.
    const py::object frameObject =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(frame));
    const py::object codeObject =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const auto* const code = reinterpret_cast<PyCodeObject*>(codeObject.ptr());
    site.line = static_cast<std::uint64_t>(PyFrame_GetLineNumber(frame));
    site.file = FileNameBytes(code->co_filename);
    site.function = TextBytes(code->co_name);
    site.qualified = TextBytes(code->co_qualname);
    return site;
}

// The kinds that _Post takes: LqDiagnostic::Kind's values.
void Post(int kind, const py::object& message, const py::object& condition, int stacklevel)
{
    // Everything that needs Python is read here, before the lock is released. These strings must
    // also outlive the post, because context and the calls below hold pointers into them.
    const CallSite site = CallerSite(stacklevel);
    // Tells None from an empty message: for a failed verification None is passed on as a null
    // pointer and "" as an empty string. Warnings and errors get empty text for both.
    const bool hasMessage = !message.is_none();
    const std::string text = hasMessage ? TextBytes(message) : std::string();
    const std::string conditionText = condition.is_none() ? std::string() : TextBytes(condition);
    const LqCallContext context{site.file.c_str(), site.function.c_str(), site.line,
                                site.qualified.c_str(), false};
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    // If a logging handler raises while the collected reports are handed on, its exception comes
    // out of this call, after the report was posted.
    LqPy_CallReleasingGil([&] {
        // A kind that matches no case posts nothing and raises nothing.
        switch (static_cast<LqDiagnostic::Kind>(kind)) {
        case LqDiagnostic::Kind::Warning:
            mgr.PostWarning(context, text);
            break;
        case LqDiagnostic::Kind::Error:
            mgr.PostError(context, text);
            break;
        case LqDiagnostic::Kind::FailedVerification:
            mgr.PostFailedVerification(context, conditionText.c_str(),
                                       hasMessage ? text.c_str() : nullptr);
            break;
        }
    });
}

// An LqErrorMark set by __enter__ and ended by __exit__, on one thread.
class ErrorMark {
public:
    ErrorMark() = default;
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;

    ~ErrorMark()
    {
        // A mark can only be ended on the thread that set it; dropped on
        // another, it stays set there (its thread only keeps its errors on
        // record a little longer).
        if (_active && pthread_equal(_owner, pthread_self()) != 0) {
            // The storage is plain bytes, so the mark's destructor has to be called by hand, and
            // only while _active says that a mark lives there.
            _Mark().~LqErrorMark();
        }
    }

    void Enter()
    {
        // Refuses both a nested and a second use of one object. A nested use would construct a new
        // mark over the live one.
        if (_active || _ended) {
            throw std::runtime_error("an ErrorMark is set only once");
        }
        ::new (static_cast<void*>(_storage)) LqErrorMark;
        // Set only after the mark is constructed: had its constructor thrown, _active would still
        // be false and the destructor would leave the storage alone.
        _owner = pthread_self();
        _active = true;
    }

    void Exit()
    {
        // Also throws when no mark is active, so an Exit without an Enter, or a second one, never
        // reaches the storage.
        _CheckThread();
        // The answer must be read before the mark is destroyed on the next line; IsClean returns
        // this copy from then on.
        _clean = _Mark().IsClean();
        _Mark().~LqErrorMark();
        _active = false;
        _ended = true;
    }

    bool IsClean()
    {
        // A live mark answers only on its own thread. Once ended, the saved answer can be read
        // from any thread, and a mark never entered throws.
        if (_active) {
            _CheckThread();
            return _Mark().IsClean();
        }
        if (_ended) {
            return _clean;
        }
        throw std::runtime_error("the ErrorMark is not set: use it in a with statement");
    }

private:
    // Valid only while _active is true. The launder is needed because the object was created by
    // placement new inside a byte array.
    LqErrorMark& _Mark() { return *std::launder(reinterpret_cast<LqErrorMark*>(_storage)); }

    void _CheckThread() const
    {
        // _active is tested first, since _owner means nothing until Enter has set it.
        if (!_active || pthread_equal(_owner, pthread_self()) == 0) {
            throw std::runtime_error("an ErrorMark belongs to the thread that set it");
        }
    }

    // Raw storage rather than a member, because constructing an LqErrorMark sets it, and that has
    // to wait for Enter.
    alignas(LqErrorMark) unsigned char _storage[sizeof(LqErrorMark)] = {};
    pthread_t _owner{};
    bool _active = false;
    bool _ended = false;
    bool _clean = true;
};

// The standard error sink, as an object to add and remove.
struct StderrSink {};

} // namespace

PYBIND11_MODULE(_foundation, module)
{
    module.doc() = "The foundation library's bindings; use them through lqtoolkit.foundation.";
    // This module provides the table, so it sets the pointer directly instead of importing the
    // capsule. Post relies on it through LqPy_CallReleasingGil.
    lqPyApi = &api;
    if (LqPy_AddTokenType(module.ptr()) < 0) {
        throw py::error_already_set();
    }
    // The capsule keeps only pointers to the table and the name. Both have static storage, so it
    // needs no destructor. The name must equal the one that LqPy_ImportApi asks for.
    module.add_object("_C_API", py::capsule(&api, LQPY_API_CAPSULE_NAME));
    // Must run only once: handlers registered twice would lock the same non-recursive mutex twice
    // at a fork.
    LqPy_RegisterBridgeForkHandlers();

    // Until an emitter is set, a sink's Emit returns without logging the report.
    module.def("_SetEmitter", &LqPy_SetEmitter, py::arg("emitter"),
               "Sets the function that hands one report to logging.");
    module.def("_Post", &Post, py::arg("kind"), py::arg("message"), py::arg("condition"),
               py::arg("stacklevel"),
               "Posts a report of kind (0 warning, 1 error, 2 failed verification) with the "
               "call context of the Python frame stacklevel levels up.");
    module.def(
        "_GetNextErrorSerial", [] { return LqDiagnosticMgr::GetInstance().GetNextErrorSerial(); },
        "The serial that the next error posted will take.");

    py::class_<ErrorMark>(
        module, "ErrorMark",
        "ErrorMark()\n\n"
        "A scope in which errors posted on this thread are noticed (LqErrorMark):\n\n"
        "    with ErrorMark() as mark:\n"
        "        DoWork()\n"
        "        ok = mark.IsClean()\n\n"
        "The mark is set when the with statement enters and ends when it leaves;\n"
        "it belongs to the thread that set it and sees only that thread's errors,\n"
        "whether Python or C++ code posted them. After the block IsClean() keeps\n"
        "the answer it had when the block ended. Marks nest.")
        .def(py::init<>())
        .def(
            "__enter__",
            [](ErrorMark& mark) -> ErrorMark& {
                mark.Enter();
                return mark;
            },
            py::return_value_policy::reference_internal, "Sets the mark.")
        .def(
            "__exit__",
            [](ErrorMark& mark, const py::args&) {
                // Ends the mark whether or not the block raised. Returning false lets the block's
                // exception go on to the caller.
                mark.Exit();
                return false;
            },
            "Ends the mark, keeping its answer.")
        .def("IsClean", &ErrorMark::IsClean,
             "True when no error posted on this thread since the mark was set is on record.");

    // Bound without a constructor, so Python code uses the one instance below; its type alone
    // selects the overloads of _AddSink and _RemoveSink for standard error.
    const py::class_<StderrSink> stderrSinkType(module, "_StderrSink");
    module.attr("_stderrSink") = py::cast(StderrSink());

    // The shared_ptr holder is required: Receive calls shared_from_this, and a report waiting in a
    // thread's list keeps the sink alive after Python drops it.
    py::class_<LqPy_BridgeSink, std::shared_ptr<LqPy_BridgeSink>>(module, "_BridgeSink")
        .def(py::init<py::object, std::size_t>(), py::arg("logger"), py::arg("capacity"))
        .def("_PrepareConsumer", &LqPy_BridgeSink::PrepareConsumer)
        .def("_RunConsumer", &LqPy_BridgeSink::RunConsumer)
        .def("_RequestStop", &LqPy_BridgeSink::RequestStop)
        .def("_IsConsumerThread", &LqPy_BridgeSink::IsConsumerThread)
        .def("Flush", &LqPy_BridgeSink::Flush)
        .def("GetDroppedCount", &LqPy_BridgeSink::GetDroppedCount);

    // Adding and removing wait for the posts in flight: without the
    // interpreter's lock, which no post into any sink of these bindings takes.
    module.def("_AddSink", [](const StderrSink&) {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        const py::gil_scoped_release unlocked;
        mgr.AddSink(&mgr.GetStderrSink());
    });
    module.def("_AddSink", [](LqPy_BridgeSink& sink) {
        {
            // The inner block ends before the flag is written, so registered changes only with the
            // interpreter's lock held again.
            const py::gil_scoped_release unlocked;
            LqDiagnosticMgr::GetInstance().AddSink(&sink);
        }
        sink.registered = true;
    });
    module.def("_RemoveSink", [](const StderrSink&) {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        const py::gil_scoped_release unlocked;
        mgr.RemoveSink(&mgr.GetStderrSink());
    });
    module.def("_RemoveSink", [](LqPy_BridgeSink& sink) {
        {
            const py::gil_scoped_release unlocked;
            LqDiagnosticMgr::GetInstance().RemoveSink(&sink);
        }
        // Cleared only after the removal has finished. While it is true, the sink's destructor
        // still takes the sink out of the manager, which holds a raw pointer to it.
        sink.registered = false;
    });
}
