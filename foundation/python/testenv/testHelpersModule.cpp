// _lqtesthelpers: C++ for the Python tests and benchmark, a module of the
// build tree only. Threads that post, add and remove sinks as a C++ host's
// threads do; posts on the calling thread inside and outside a call scope; a
// naive bridge that takes the interpreter's lock in Receive, to measure the
// logging bridge against; and a poster that times each of its posts.

#include <Python.h>

#include "foundation/python/lqPythonApi.h"

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

// Threads meet here before they start, so that they run at once.
class StartLine {
public:
    explicit StartLine(std::size_t count) : _remaining(count) {}

    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> hold(_lock);
        if (--_remaining == 0) {
            _allThere.notify_all();
            return;
        }
        _allThere.wait(hold, [this] { return _remaining == 0; });
    }

private:
    std::mutex _lock;
    std::condition_variable _allThere;
    std::size_t _remaining;
};

// Threads that post warnings until stopped or perThread posts each (-1: no
// limit).
class Posters {
public:
    Posters(int threads, long long perThread) : _line(static_cast<std::size_t>(threads) + 1)
    {
        for (int id = 0; id < threads; ++id) {
            _threads.emplace_back([this, id, perThread] {
                _line.ArriveAndWait();
                for (long long i = 0; perThread < 0 || i < perThread; ++i) {
                    // relaxed: a flag; the join orders everything else.
                    if (_stop.load(std::memory_order_relaxed)) {
                        break;
                    }
                    LQ_WARN("poster %d: post %lld", id, i);
                    // relaxed: a count read after the join.
                    _posted.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        _line.ArriveAndWait();
    }

    Posters(const Posters&) = delete;
    Posters& operator=(const Posters&) = delete;

    ~Posters() { Stop(); }

    // Stops the threads and joins them.
    void Stop()
    {
        // relaxed: see the loop.
        _stop.store(true, std::memory_order_relaxed);
        for (std::thread& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // Waits for the threads to finish their posts.
    void Join()
    {
        for (std::thread& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    long long GetPosted() const
    {
        // relaxed: see the loop.
        return _posted.load(std::memory_order_relaxed);
    }

private:
    StartLine _line;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
    std::atomic<long long> _posted{0};
};

// A sink that counts its calls and does nothing else.
class CountingSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic&) noexcept override
    {
        // relaxed: a count.
        calls.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long long> calls{0};
};

// Threads that add and remove sinks of their own until stopped. The sinks
// are this object's, not the threads' (a child forked meanwhile keeps the
// sink that a vanished thread had added, and reuses its stack).
class SinkChangers {
public:
    explicit SinkChangers(int threads) : _line(static_cast<std::size_t>(threads) + 1)
    {
        for (int id = 0; id < threads; ++id) {
            _sinks.push_back(std::make_unique<CountingSink>());
        }
        for (int id = 0; id < threads; ++id) {
            _threads.emplace_back([this, id] {
                CountingSink& sink = *_sinks[static_cast<std::size_t>(id)];
                LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
                _line.ArriveAndWait();
                // relaxed: a flag; the join orders everything else.
                while (!_stop.load(std::memory_order_relaxed)) {
                    mgr.AddSink(&sink);
                    mgr.RemoveSink(&sink);
                    // relaxed: a count read after the join.
                    _changes.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        _line.ArriveAndWait();
    }

    SinkChangers(const SinkChangers&) = delete;
    SinkChangers& operator=(const SinkChangers&) = delete;

    ~SinkChangers() { Stop(); }

    void Stop()
    {
        // relaxed: see the loop.
        _stop.store(true, std::memory_order_relaxed);
        for (std::thread& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    long long GetChanges() const
    {
        // relaxed: see the loop.
        return _changes.load(std::memory_order_relaxed);
    }

private:
    StartLine _line;
    std::vector<std::unique_ptr<CountingSink>> _sinks;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
    std::atomic<long long> _changes{0};
};

// Posts from C++ on the calling thread: 0 a warning, 1 an error, 2 a failed
// verification of the condition "fromCxx".
void PostHere(int kind, const std::string& message)
{
    switch (kind) {
    case 0:
        LQ_WARN("%s", message.c_str());
        break;
    case 1:
        LQ_ERROR("%s", message.c_str());
        break;
    default:
        Lq_FailedVerifyHelper(LQ_CALL_CONTEXT, "fromCxx", message.c_str());
        break;
    }
}

// A sink that takes the interpreter's lock in Receive and calls a Python
// function with the message: the bridge that hosts write by hand.
class NaiveBridge final : public LqDiagnosticSink {
public:
    explicit NaiveBridge(py::object callback) : _callback(std::move(callback)) {}

    void Receive(const LqDiagnostic& report) noexcept override
    {
        const PyGILState_STATE state = PyGILState_Ensure();
        const std::string_view message = report.GetMessage();
        PyObject* const text =
            PyBytes_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
        PyObject* const result = text ? PyObject_CallOneArg(_callback.ptr(), text) : nullptr;
        if (!result) {
            PyErr_WriteUnraisable(_callback.ptr());
        }
        Py_XDECREF(result);
        Py_XDECREF(text);
        PyGILState_Release(state);
    }

private:
    py::object _callback;
};

// A thread that posts count warnings, one every interval, and times each.
class TimedPoster {
public:
    TimedPoster(std::size_t count, std::int64_t intervalNs) : _times(count)
    {
        _thread = std::thread([this, count, intervalNs] {
            using Clock = std::chrono::steady_clock;
            const auto interval = std::chrono::nanoseconds(intervalNs);
            auto next = Clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                while (Clock::now() < next) {
                }
                const auto start = Clock::now();
                LQ_WARN("timed post %zu", i);
                const auto end = Clock::now();
                _times[i] =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
                next = end + interval;
            }
            // release: pairs with the acquire in IsDone, publishing _times.
            _done.store(true, std::memory_order_release);
        });
    }

    TimedPoster(const TimedPoster&) = delete;
    TimedPoster& operator=(const TimedPoster&) = delete;

    ~TimedPoster() { Join(); }

    bool IsDone() const
    {
        // acquire: see the thread's store.
        return _done.load(std::memory_order_acquire);
    }

    void Join()
    {
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    std::vector<std::int64_t> GetNanoseconds()
    {
        Join();
        return _times;
    }

private:
    std::vector<std::int64_t> _times;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

} // namespace

PYBIND11_MODULE(_lqtesthelpers, module)
{
    LqPy_ImportApi();

    py::class_<Posters>(module, "Posters")
        .def(py::init<int, long long>(), py::arg("threads"), py::arg("perThread") = -1,
             py::call_guard<py::gil_scoped_release>())
        .def("Stop", &Posters::Stop, py::call_guard<py::gil_scoped_release>())
        .def("Join", &Posters::Join, py::call_guard<py::gil_scoped_release>())
        .def("JoinHoldingGil", &Posters::Join,
             "Join, holding the interpreter's lock: returns only if no post waits for it.")
        .def("GetPosted", &Posters::GetPosted);

    module.def(
        "StartDetachedPosters",
        [](int threads) {
            for (int id = 0; id < threads; ++id) {
                std::thread([id] {
                    for (long long i = 0;; ++i) {
                        LQ_WARN("detached poster %d: post %lld", id, i);
                    }
                }).detach();
            }
        },
        py::arg("threads"), "Threads that post until the process ends.");

    py::class_<SinkChangers>(module, "SinkChangers")
        .def(py::init<int>(), py::arg("threads"), py::call_guard<py::gil_scoped_release>())
        .def("Stop", &SinkChangers::Stop, py::call_guard<py::gil_scoped_release>())
        .def("GetChanges", &SinkChangers::GetChanges);

    module.def(
        "PostInCall",
        [](int kind, const std::string& message) {
            LqPy_CallReleasingGil([&] { PostHere(kind, message); });
        },
        py::arg("kind"), py::arg("message"),
        "Posts from C++ on this thread, in a call scope (as the bindings' calls do).");
    module.def(
        "PostOutsideCall", [](int kind, const std::string& message) { PostHere(kind, message); },
        py::arg("kind"), py::arg("message"),
        "Posts from C++ on this thread with the interpreter's lock held and no call scope, as "
        "another module's native code would.");
    module.def(
        "PostOnThreadsInCall",
        [](int threads, long long perThread) {
            LqPy_CallReleasingGil([&] { Posters(threads, perThread).Join(); });
        },
        py::arg("threads"), py::arg("perThread"),
        "Starts threads that post, and joins them, in a call scope.");

    py::class_<NaiveBridge>(module, "NaiveBridge")
        .def(py::init<py::object>(), py::arg("callback"))
        .def("Add",
             [](NaiveBridge& sink) {
                 const py::gil_scoped_release unlocked;
                 LqDiagnosticMgr::GetInstance().AddSink(&sink);
             })
        .def("Remove", [](NaiveBridge& sink) {
            const py::gil_scoped_release unlocked;
            LqDiagnosticMgr::GetInstance().RemoveSink(&sink);
        });

    py::class_<TimedPoster>(module, "TimedPoster")
        .def(py::init<std::size_t, std::int64_t>(), py::arg("count"), py::arg("intervalNs"))
        .def("IsDone", &TimedPoster::IsDone)
        .def("GetNanoseconds", &TimedPoster::GetNanoseconds,
             py::call_guard<py::gil_scoped_release>());
}
