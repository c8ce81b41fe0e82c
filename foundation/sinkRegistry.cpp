#include "foundation/sinkRegistry.h"

#include "foundation/forkSafeMutex.h"
#include "foundation/neverDestroyed.h"
#include "foundation/stderrSink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// A published list of sinks. Never changed once published.
struct SinkList {
    std::vector<LqDiagnosticSink*> sinks;
};

// The list until the first change: the standard error sink alone. Never
// freed; the published pointer is null while it is the list.
const SinkList& DefaultList()
{
    static const LqNeverDestroyed<SinkList> list(SinkList{{&Lq_GetStderrSink()}});
    return *list;
}

std::atomic<const SinkList*> published{nullptr};

// Whether the published list has a sink: a post reads it without counting
// in, so it must not touch the list itself.
std::atomic<bool> anySink{true};

// Names the reader count that a post which starts now joins (its low bit).
std::atomic<unsigned> epoch{0};

// The posts delivering now, by the epoch they began in; a cache line each.
struct alignas(64) ReaderCount {
    std::atomic<std::size_t> value{0};
};
ReaderCount readers[2];

// A change of the list that a sink asked for from inside Receive.
struct PendingChange {
    LqDiagnosticSink* sink;
    bool add;
};

// The calling thread's delivery; list is null when it delivers none. Only
// the owning thread touches it (and the fork child handler, on that thread).
struct ThreadDelivery {
    const SinkList* list = nullptr;
    unsigned slot = 0;
    std::vector<PendingChange>* pending = nullptr;
};

thread_local ThreadDelivery threadDelivery;

// Serialises changes of the list; a writer holds it while it waits for
// readers, who may be waiting for a sink's fork-safe mutex, so it is taken
// first at a fork.
Lq_ForkSafeMutex& WriterLock()
{
    static LqNeverDestroyed<Lq_ForkSafeMutex> lock(/*takenFirst=*/true);
    return *lock;
}

#if !defined(_WIN32)
// In a forked child only the forking thread is left: the posts that other
// threads were delivering will never count themselves out.
void ResetReadersInChild()
{
    // relaxed: the child has one thread.
    readers[0].value.store(0, std::memory_order_relaxed);
    readers[1].value.store(0, std::memory_order_relaxed);
    const ThreadDelivery& delivery = threadDelivery;
    if (delivery.list) {
        readers[delivery.slot].value.store(1, std::memory_order_relaxed);
    }
}
#endif

void RegisterForkHandler() noexcept
{
#if !defined(_WIN32)
    static const int registered = pthread_atfork(nullptr, nullptr, ResetReadersInChild);
    (void)registered;
#endif
}

// Counts the calling thread in as a reader of the published list for its
// lifetime, and records the delivery in threadDelivery.
class ReaderScope {
public:
    ReaderScope(ThreadDelivery& delivery, std::vector<PendingChange>* pending) noexcept
        : _delivery(delivery)
    {
        // seq_cst, the epoch's load, the count's increment and the list's
        // load: against a writer's list store, epoch store and count load
        // (WaitForReaders), either the writer sees this count or this post
        // sees the writer's list; seq_cst orders both pairs of store and load.
        const unsigned slot = epoch.load(std::memory_order_seq_cst) & 1u;
        readers[slot].value.fetch_add(1, std::memory_order_seq_cst);
        const SinkList* const list = published.load(std::memory_order_seq_cst);
        delivery.slot = slot;
        delivery.pending = pending;
        delivery.list = list ? list : &DefaultList();
    }

    ~ReaderScope()
    {
        const unsigned slot = _delivery.slot;
        _delivery.list = nullptr;
        _delivery.pending = nullptr;
        // release: pairs with the acquire in WaitForReaders' load, so that
        // the sinks' calls happen before a removal returns or a list is freed.
        readers[slot].value.fetch_sub(1, std::memory_order_release);
    }

    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

private:
    ThreadDelivery& _delivery;
};

// Returns once every post that can have read the list published before the
// caller's store has finished delivering. Called under the writer lock.
void WaitForReaders()
{
    // A post joins the count of the epoch it read. Flipping the epoch sends
    // new posts to the other count, so the one left drains; twice, because a
    // post may have read the epoch before an earlier flip and joined its
    // count after that flip's wait.
    for (int flip = 0; flip < 2; ++flip) {
        // relaxed: only writers store the epoch, under the writer lock.
        const unsigned old = epoch.load(std::memory_order_relaxed);
        // seq_cst: see ReaderScope.
        epoch.store(old + 1, std::memory_order_seq_cst);
        const std::atomic<std::size_t>& count = readers[old & 1u].value;
        // seq_cst (acquire included): see ReaderScope.
        for (int round = 0; count.load(std::memory_order_seq_cst) != 0; ++round) {
            if (round < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
}

// Adds or removes sink, under the writer lock.
void Change(LqDiagnosticSink* sink, bool add)
{
    RegisterForkHandler();
    const std::lock_guard<Lq_ForkSafeMutex> lock(WriterLock());
    // relaxed: only writers store the pointer, under the writer lock.
    const SinkList* const current = published.load(std::memory_order_relaxed);
    const SinkList& from = current ? *current : DefaultList();
    const auto found = std::find(from.sinks.begin(), from.sinks.end(), sink);
    if (add == (found != from.sinks.end())) {
        return;
    }
    auto next = std::make_unique<SinkList>(from);
    if (add) {
        next->sinks.push_back(sink);
    } else {
        next->sinks.erase(next->sinks.begin() + (found - from.sinks.begin()));
    }
    const bool empty = next->sinks.empty();
    // seq_cst (release included, for the list's contents): see ReaderScope.
    published.store(next.release(), std::memory_order_seq_cst);
    // relaxed: it publishes nothing (a post reads the list under its reader
    // count); a post that happens after this change returns sees it.
    anySink.store(!empty, std::memory_order_relaxed);
    WaitForReaders();
    delete current;
}

// A change asked for from inside Receive waits for the end of the delivery.
bool DeferredChange(LqDiagnosticSink* sink, bool add)
{
    const ThreadDelivery& delivery = threadDelivery;
    if (!delivery.list) {
        return false;
    }
    delivery.pending->push_back(PendingChange{sink, add});
    return true;
}

} // namespace

void Lq_DeliverReport(const LqDiagnostic& report, int posterErrno)
{
    ThreadDelivery& delivery = threadDelivery;
    if (delivery.list) {
        // Posted from inside a sink's Receive: standard error only, and only
        // if this delivery's list has it.
        LqDiagnosticSink& stderrSink = Lq_GetStderrSink();
        const std::vector<LqDiagnosticSink*>& sinks = delivery.list->sinks;
        if (std::find(sinks.begin(), sinks.end(), &stderrSink) != sinks.end()) {
            errno = posterErrno;
            stderrSink.Receive(report);
        }
        return;
    }
    // No sink at all: nothing to count in for. relaxed: see Change.
    if (!anySink.load(std::memory_order_relaxed)) {
        return;
    }
    RegisterForkHandler();
    std::vector<PendingChange> pending;
    {
        const ReaderScope reading(delivery, &pending);
        for (LqDiagnosticSink* sink : delivery.list->sinks) {
            errno = posterErrno;
            sink->Receive(report);
        }
    }
    for (const PendingChange& change : pending) {
        Change(change.sink, change.add);
    }
}

void Lq_AddSink(LqDiagnosticSink* sink)
{
    if (sink && !DeferredChange(sink, true)) {
        Change(sink, true);
    }
}

void Lq_RemoveSink(LqDiagnosticSink* sink)
{
    if (sink && !DeferredChange(sink, false)) {
        Change(sink, false);
    }
}
