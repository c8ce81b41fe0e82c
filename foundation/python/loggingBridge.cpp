#include "foundation/python/loggingBridge.h"

#include "foundation/diagnosticMgr.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// The reports that the consumer takes at once.
constexpr std::size_t batchSize = 64;

// The reports that one thread keeps during one call; more are dropped.
constexpr std::size_t callListCapacity = 16384;

// The package's function that makes a LogRecord of a report. Never released:
// it lives as long as the module, which is never unloaded.
PyObject* emitter = nullptr;

// A report posted inside a call, and the sink it is for.
struct CallEntry {
    std::shared_ptr<LqPy_BridgeSink> sink;
    LqPy_Report report;
};

// The calling thread's scope of calls and the reports posted in it. Only the
// owning thread touches it.
struct CallState {
    unsigned depth = 0;
    std::vector<CallEntry> entries;
    std::size_t next = 0; // the first entry not yet handed on
};

thread_local CallState callState;

// Every sink alive, for the fork child handler. Its lock's holders never wait
// for anything, so the prepare handler may take it.
std::mutex& BridgesLock()
{
    static auto* const lock = new std::mutex;
    return *lock;
}

std::vector<LqPy_BridgeSink*>& Bridges()
{
    static auto* const bridges = new std::vector<LqPy_BridgeSink*>;
    return *bridges;
}

void PrepareFork()
{
    BridgesLock().lock();
}

void ParentAfterFork()
{
    BridgesLock().unlock();
}

void ChildAfterFork()
{
    for (LqPy_BridgeSink* const bridge : Bridges()) {
        bridge->AfterForkInChild();
    }
    BridgesLock().unlock();
}

py::bytes Bytes(const std::string& text)
{
    return py::bytes(text.data(), text.size());
}

} // namespace

LqPy_BridgeSink::LqPy_BridgeSink(py::object logger, std::size_t capacity)
    : _logger(std::move(logger)), _queue(capacity)
{
    const std::lock_guard<std::mutex> hold(BridgesLock());
    Bridges().push_back(this);
}

LqPy_BridgeSink::~LqPy_BridgeSink()
{
    // The Python layer removes a sink before it lets it go; this is the
    // safety net, quick with the interpreter's lock held since no call into
    // this sink waits for Python.
    if (registered) {
        LqDiagnosticMgr::GetInstance().RemoveSink(this);
    }
    const std::lock_guard<std::mutex> hold(BridgesLock());
    std::vector<LqPy_BridgeSink*>& bridges = Bridges();
    bridges.erase(std::remove(bridges.begin(), bridges.end(), this), bridges.end());
}

void LqPy_BridgeSink::Receive(const LqDiagnostic& report) noexcept
{
    const LqPy_PostInfo info = LqPy_PostInfo::Current();
    CallState& state = callState;
    if (state.depth == 0) {
        _queue.Push(report, info);
        return;
    }
    if (state.entries.size() - state.next < callListCapacity) {
        try {
            CallEntry entry{shared_from_this(), LqPy_Report()};
            entry.report.Assign(report, info);
            state.entries.push_back(std::move(entry));
            return;
        } catch (...) {
            // Out of memory: counted below. The entry's reference was not
            // the last (Python holds the sink while it is registered).
        }
    }
    _queue.CountDropped(1);
}

void LqPy_BridgeSink::PrepareConsumer()
{
    _queue.ClearStop();
    _queue.SetConsumerRunning(true);
}

void LqPy_BridgeSink::RunConsumer()
{
    _consumerThread = pthread_self();
    _consuming = true;
    struct Done {
        LqPy_BridgeSink& sink;
        ~Done()
        {
            sink._consuming = false;
            sink._queue.SetConsumerRunning(false);
        }
    } done{*this};
    for (;;) {
        bool taken = false;
        {
            // Only this thread touches _batch, and no code of it runs here.
            const py::gil_scoped_release unlocked;
            taken = _queue.WaitAndTake(_batch, batchSize);
        }
        if (!taken) {
            return;
        }
        ++_batchGeneration;
        _batchNext = 0;
        _DispatchBatch();
    }
}

void LqPy_BridgeSink::_DispatchBatch()
{
    if (_batch.size == 0 && _batch.droppedAfter > 0) {
        // Only a count of dropped reports.
        const std::uint64_t dropped = std::exchange(_batch.droppedAfter, 0);
        try {
            Emit(LqPy_Report(), dropped);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("lqtoolkit.foundation.LoggingSink");
        }
    }
    while (_batchNext < _batch.size) {
        const std::size_t index = _batchNext++;
        const std::uint64_t generation = _batchGeneration;
        // Taken out of the batch while it is handed on: a handler that
        // flushes refills the batch underneath.
        std::unique_ptr<LqPy_Report> report = std::move(_batch.reports[index]);
        const std::uint64_t droppedAfter =
            _batchNext == _batch.size ? std::exchange(_batch.droppedAfter, 0) : 0;
        try {
            Emit(*report, droppedAfter);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("lqtoolkit.foundation.LoggingSink");
        }
        _queue.MarkHandled(1);
        if (generation == _batchGeneration) {
            // Back to the ring with the batch, its strings' capacity kept.
            _batch.reports[index] = std::move(report);
        }
    }
}

void LqPy_BridgeSink::RequestStop()
{
    _queue.RequestStop();
}

void LqPy_BridgeSink::Flush()
{
    if (IsConsumerThread()) {
        // A handler of this sink's own flushes: the consumer is busy with
        // it, so the rest is handed on here, in order.
        _DispatchBatch();
        while (_queue.TryTake(_batch, batchSize)) {
            ++_batchGeneration;
            _batchNext = 0;
            _DispatchBatch();
        }
        return;
    }
    const std::uint64_t target = _queue.GetQueuedCount();
    const py::gil_scoped_release unlocked;
    _queue.WaitHandled(target);
}

void LqPy_BridgeSink::Emit(const LqPy_Report& report, std::uint64_t droppedAfter)
{
    if (!emitter) {
        return;
    }
    // A report of kind -1 carries only a count of dropped reports.
    const bool real = report.info.postedNs != 0;
    const int kind = real ? static_cast<int>(report.kind) : -1;
    py::object serial = py::none();
    if (report.errorSerial != LqDiagnostic::NoErrorSerial) {
        serial = py::int_(report.errorSerial);
    }
    const py::tuple fields =
        py::make_tuple(kind, serial, Bytes(report.file), report.line, Bytes(report.function),
                       Bytes(report.condition), Bytes(report.message), report.info.threadIdent,
                       report.info.nativeThreadId, py::bytes(report.info.threadName),
                       report.info.postedNs, report.droppedBefore, droppedAfter);
    py::handle{emitter}(_logger, fields);
}

bool LqPy_BridgeSink::IsConsumerThread() const
{
    return _consuming && pthread_equal(_consumerThread, pthread_self()) != 0;
}

std::uint64_t LqPy_BridgeSink::GetDroppedCount()
{
    return _queue.GetDroppedTotal();
}

void LqPy_BridgeSink::AfterForkInChild() noexcept
{
    // The forking thread may be this sink's consumer (a handler that forks):
    // it goes on in the child, without the parent's reports.
    const bool survives = IsConsumerThread();
    _queue.AfterForkInChild(survives);
    if (survives) {
        _batchNext = _batch.size;
        _batch.droppedAfter = 0;
        return;
    }
    // The consumer is gone, maybe in the middle of sizing its batch: the
    // batch is made anew and the old one leaked.
    _consuming = false;
    ::new (static_cast<void*>(&_batch)) LqPy_ReportBatch;
    _batchNext = 0;
}

void LqPy_SetEmitter(py::object emitter_)
{
    Py_XDECREF(emitter);
    emitter = emitter_.release().ptr();
}

void LqPy_EnterCall()
{
    ++callState.depth;
}

int LqPy_LeaveCall()
{
    CallState& state = callState;
    if (state.depth > 0) {
        --state.depth;
    }
    if (state.depth > 0) {
        return 0;
    }
    // A handler that makes a call of its own hands on the rest of this list
    // there, from next, and what its call added after it.
    std::optional<py::error_already_set> first;
    while (state.next < state.entries.size()) {
        const CallEntry entry = std::move(state.entries[state.next++]);
        try {
            try {
                entry.sink->Emit(entry.report, 0);
            } catch (const py::error_already_set&) {
                throw;
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                throw py::error_already_set();
            } catch (const std::exception& error) {
                PyErr_SetString(PyExc_RuntimeError, error.what());
                throw py::error_already_set();
            }
        } catch (py::error_already_set& error) {
            if (first) {
                error.discard_as_unraisable("lqtoolkit.foundation.LoggingSink");
            } else {
                first.emplace(std::move(error));
            }
        }
    }
    state.entries.clear();
    state.next = 0;
    if (first) {
        first->restore();
        return -1;
    }
    return 0;
}

void LqPy_RegisterBridgeForkHandlers()
{
    // Made now, not inside a fork handler.
    BridgesLock();
    Bridges();
    pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
}
