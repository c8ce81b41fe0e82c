// LqPy_ReportQueue: the reports that the logging bridge received, kept until
// Python hands them to logging.
//
// The bridge's Receive, on any posting thread, copies the report into a slot
// of a fixed ring and returns: it takes the queue's mutex, whose critical
// section never waits for anything (the copy goes into strings that keep
// their capacity from slot to slot, so a steady flow allocates nothing), and
// never the interpreter's lock. When the ring is full the report is dropped
// and counted; the count travels with the next report that fits, or alone
// once the consumer has emptied the ring, so the exact number is told.
//
// One consumer, the bridge's Python thread, waits for reports without the
// interpreter's lock and takes them in batches, in the order they were
// queued, so that the reports of one posting thread stay in its order.
//
// Thread-safe: Push, CountDropped, RequestStop and the waits from any thread;
// Take and MarkHandled from the one consumer.
//
// fork: no lock of the queue is taken around a fork. A prepare handler that
// took it would hold it while later prepare handlers (the library's, which
// run after this module's) wait for posts in flight, and one of those posts
// may be waiting for it. A child instead calls AfterForkInChild, which
// empties the ring (its reports are the parent's to hand on) and makes anew
// the mutex and the slots that a thread gone with the fork may have held.

#ifndef LQ_FOUNDATION_PYTHON_REPORT_QUEUE_H
#define LQ_FOUNDATION_PYTHON_REPORT_QUEUE_H

#include "foundation/diagnosticSink.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Who posted a report and when, taken on the posting thread.
struct LqPy_PostInfo {
    unsigned long threadIdent = 0; // pthread_self(), as threading.get_ident() gives it
    long nativeThreadId = 0;       // the kernel's thread id
    char threadName[16] = {};      // the thread's name at its first post
    std::int64_t postedNs = 0;     // CLOCK_REALTIME, in nanoseconds

    // The calling thread's, now. Never blocks, never allocates.
    static LqPy_PostInfo Current() noexcept;
};

// One report as the bridge keeps it: the fields of LqDiagnostic, copied.
struct LqPy_Report {
    LqDiagnostic::Kind kind = LqDiagnostic::Kind::Warning;
    std::uint64_t errorSerial = LqDiagnostic::NoErrorSerial;
    std::uint64_t line = 0;
    std::string file;
    std::string function;
    std::string condition;
    std::string message;
    LqPy_PostInfo info;
    std::uint64_t droppedBefore = 0; // reports dropped just before this one

    // Copies report's fields; throws std::bad_alloc (and then the texts are
    // left as they happen to be).
    void Assign(const LqDiagnostic& report, const LqPy_PostInfo& postInfo);
};

// What the consumer takes at once: reports[0, size) in queued order, and the
// count of reports dropped after the last of them (0 unless the queue was
// left empty). The reports are handed back to the queue by the next take.
struct LqPy_ReportBatch {
    std::vector<std::unique_ptr<LqPy_Report>> reports;
    std::size_t size = 0;
    std::uint64_t droppedAfter = 0;
};

// A bounded, multi-producer, single-consumer queue of reports.
class LqPy_ReportQueue {
public:
    // A ring of capacity slots (at least 1). Throws std::bad_alloc.
    explicit LqPy_ReportQueue(std::size_t capacity);

    LqPy_ReportQueue(const LqPy_ReportQueue&) = delete;
    LqPy_ReportQueue& operator=(const LqPy_ReportQueue&) = delete;

    // Queues a copy of report; false when it was dropped instead (the ring
    // full, a copy that could not allocate, or a stop asked for).
    bool Push(const LqDiagnostic& report, const LqPy_PostInfo& info) noexcept;

    // Counts count reports as dropped that never reached the queue.
    void CountDropped(std::uint64_t count) noexcept;

    // Consumer: waits until a report or a count of dropped ones is queued,
    // or a stop is asked for; then takes up to max reports into batch and
    // returns true. The take exchanges pointers under the lock: the batch's
    // reports, their strings' capacity with them, go back to the ring. Returns
    // false, taking nothing, once a stop was asked for and nothing is left.
    // Throws std::bad_alloc (taking nothing) if the batch cannot be sized.
    bool WaitAndTake(LqPy_ReportBatch& batch, std::size_t max);

    // Consumer: as WaitAndTake, without waiting; false when nothing is queued.
    bool TryTake(LqPy_ReportBatch& batch, std::size_t max);

    // Consumer: the count reports taken last are now handed on.
    void MarkHandled(std::size_t count) noexcept;

    // The number of reports queued so far: a target for WaitHandled.
    std::uint64_t GetQueuedCount() noexcept;

    // Waits until the reports up to target have been handed on, or until
    // no consumer runs.
    void WaitHandled(std::uint64_t target);

    // Asks the consumer to return once the queue is empty; Push drops from
    // then on. ClearStop undoes it, for a consumer started again.
    void RequestStop() noexcept;
    void ClearStop() noexcept;

    // Whether a consumer runs: WaitHandled waits for none that does not.
    void SetConsumerRunning(bool running) noexcept;

    // Reports dropped since the queue was made (or since the fork).
    std::uint64_t GetDroppedTotal() noexcept;

    // In a forked child, on its only thread: empties the queue and makes anew
    // what a vanished thread may have held. What it left half made is leaked,
    // not freed; only a slot that a take cut short left empty gets a new
    // report (the C library's allocator works in a child, as the fork handler
    // of any library that allocates there relies on).
    void AfterForkInChild(bool consumerRunning) noexcept;

private:
    static void _Size(LqPy_ReportBatch& batch, std::size_t max);
    bool _TakeLocked(LqPy_ReportBatch& batch, std::size_t max);

    std::mutex _lock;
    std::condition_variable _work;                   // the consumer waits here
    std::condition_variable _handled;                // WaitHandled waits here
    std::vector<std::unique_ptr<LqPy_Report>> _ring; // null only after a torn fork
    std::size_t _capacity;
    std::size_t _head = 0;                   // the oldest report's slot
    std::size_t _count = 0;                  // reports queued
    std::uint64_t _dropped = 0;              // dropped since the last report queued
    std::uint64_t _droppedTotal = 0;         // dropped in all
    std::uint64_t _queued = 0;               // reports queued in all
    std::atomic<std::uint64_t> _handedOn{0}; // reports handed on in all
    bool _consumerWaiting = false;
    bool _consumerRunning = false;
    bool _stop = false;
    std::atomic<unsigned> _handledWaiters{0};
};

#endif // LQ_FOUNDATION_PYTHON_REPORT_QUEUE_H
