// LqPy_BridgeSink: the sink behind lqtoolkit.foundation.LoggingSink, which
// hands every report to a logging.Logger.
//
// Posting threads never take the interpreter's lock, so a post can neither
// wait for Python nor be stopped by its finalisation:
//
// - A report posted on a thread inside a call of these bindings (one that
//   released the interpreter's lock around C++ code that may post: see
//   LqPy_EnterCall) goes to that thread's own list, and the call, once it has
//   the lock again, hands the list to logging before it returns, in posting
//   order. So whatever a call posts is in logging when it returns, on the
//   calling thread, as if Python's logging had been called there.
// - Any other report (a C++ thread's, or one posted outside such a call) is
//   queued in the sink's bounded queue (reportQueue.h), and the sink's own
//   Python thread, its consumer, takes the queue in order and hands the
//   reports to logging with the interpreter's lock held. A full queue drops,
//   and the count dropped is logged once there is room.
//
// The consumer waits for reports without the interpreter's lock; Flush waits
// for it without the interpreter's lock too, except on the consumer's own
// thread (a handler that flushes), where it hands the queue on itself.
//
// Only Python, with the interpreter's lock, creates, registers and destroys
// a sink; the registry holds a raw pointer while it is registered, and a
// report kept in a thread's list holds the sink alive (std::shared_ptr).
//
// fork: the child's consumer thread is gone. A child handler (registered once,
// with pthread_atfork) empties every sink's queue and resets what the
// consumer held; the Python layer starts a new consumer from
// os.register_at_fork. The list of sinks is guarded by a lock that the
// prepare handler takes, and whose holders never wait for anything.

#ifndef LQ_FOUNDATION_PYTHON_LOGGING_BRIDGE_H
#define LQ_FOUNDATION_PYTHON_LOGGING_BRIDGE_H

#include <pybind11/pybind11.h>

#include "foundation/diagnosticSink.h"
#include "foundation/python/reportQueue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <pthread.h>

class LqPy_BridgeSink final : public LqDiagnosticSink,
                              public std::enable_shared_from_this<LqPy_BridgeSink> {
public:
    // A sink that hands reports to logger, queueing up to capacity reports.
    // Interpreter's lock held.
    LqPy_BridgeSink(pybind11::object logger, std::size_t capacity);
    ~LqPy_BridgeSink() override;

    LqPy_BridgeSink(const LqPy_BridgeSink&) = delete;
    LqPy_BridgeSink& operator=(const LqPy_BridgeSink&) = delete;

    // On the posting thread: to the thread's list or the queue; never waits.
    void Receive(const LqDiagnostic& report) noexcept override;

    // Interpreter's lock held, for each of the following.

    // Before the consumer's thread starts: reports are queued from now on,
    // and Flush waits for the consumer.
    void PrepareConsumer();

    // The consumer's loop, on its own Python thread: returns once a stop was
    // asked for and the queue is empty.
    void RunConsumer();

    // Asks the consumer to return once it has handed on what is queued.
    void RequestStop();

    // Returns once every report queued before the call is in logging.
    void Flush();

    // Hands report to logging (through the emitter), with the interpreter's
    // lock; throws pybind11::error_already_set if the emitter raised.
    void Emit(const LqPy_Report& report, std::uint64_t droppedAfter);

    // Whether this sink's consumer runs on the calling thread.
    bool IsConsumerThread() const;

    // The reports this sink dropped, the thread lists' included.
    std::uint64_t GetDroppedCount();

    // The registry: whether the sink is registered with LqDiagnosticMgr.
    bool registered = false;

    // In a forked child: see the file's comment.
    void AfterForkInChild() noexcept;

private:
    // Hands on the batch from _batchNext on, and what a nested call adds.
    void _DispatchBatch();

    pybind11::object _logger;
    LqPy_ReportQueue _queue;
    LqPy_ReportBatch _batch; // the consumer's
    std::size_t _batchNext = 0;
    std::uint64_t _batchGeneration = 0;
    bool _consuming = false;
    pthread_t _consumerThread{};
};

// Sets the Python function that turns one report into a LogRecord:
// emitter(logger, report tuple). Once, when the package is imported.
void LqPy_SetEmitter(pybind11::object emitter);

// The call scope of lqPythonApi.h. LqPy_LeaveCall hands the thread's list to
// logging once the outermost scope ends.
void LqPy_EnterCall();
int LqPy_LeaveCall();

// Registers the fork handlers; once, when the module is initialised.
void LqPy_RegisterBridgeForkHandlers();

#endif // LQ_FOUNDATION_PYTHON_LOGGING_BRIDGE_H
