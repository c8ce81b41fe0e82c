#include "foundation/internal/sinkRegistry.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/forkSafeMutex.h"
#include "foundation/internal/stderrSink.h"
#include "foundation/neverDestroyed.h"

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

// The posts delivering now, by the epoch they began in (the low bit of the
// epoch), each count split into shards that threads pick by a number of
// their own, a cache line each, so that threads posting at once do not
// contend for one line. A writer waits for every shard of a count.
constexpr unsigned readerShards = 16;
struct alignas(64) ReaderCount {
    std::atomic<std::size_t> value{0};
};
ReaderCount readers[2][readerShards];

// Hands out the threads' shard numbers, in turn.
std::atomic<unsigned> nextShard{0};

// A change of the list that a sink asked for from inside Receive.
struct PendingChange {
    LqDiagnosticSink* sink;
    bool add;
};

// The calling thread's delivery; list is null when it delivers none. Only
// the owning thread touches it (and the fork child handler, on that thread).
struct ThreadDelivery {
    const SinkList* list = nullptr;
    std::atomic<std::size_t>* count = nullptr;     // the reader count it joined
    std::vector<PendingChange>* pending = nullptr; // made by the first change
    unsigned shard = readerShards;                 // none yet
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
    for (auto& counts : readers) {
        for (ReaderCount& count : counts) {
            count.value.store(0, std::memory_order_relaxed);
        }
    }
    const ThreadDelivery& delivery = threadDelivery;
    if (delivery.list) {
        delivery.count->store(1, std::memory_order_relaxed);
    }
}
#endif

// What a post reaches is made when the library is loaded: the default list
// (a post reads the list in a scope that cannot fail, so it must not be what
// allocates it), the writer lock, the fork handler, the manager and the
// standard error sink. A function-local static that one thread is making when
// another forks stays half made in the child, whose first post would wait for
// it for good.
[[maybe_unused]] const bool madeAtLoad = [] {
    DefaultList();
    WriterLock();
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, ResetReadersInChild);
#endif
    LqDiagnosticMgr::GetInstance();
    return true;
}();

// Counts the calling thread in as a reader of the published list for its
// lifetime, and records the delivery in threadDelivery.
class ReaderScope {
public:
    explicit ReaderScope(ThreadDelivery& delivery) noexcept : _delivery(delivery)
    {
        if (delivery.shard == readerShards) {
            // relaxed: only spreads threads over the shards.
            delivery.shard = nextShard.fetch_add(1, std::memory_order_relaxed) % readerShards;
        }
        // seq_cst, the epoch's load, the count's increment and the list's
        // load: against a writer's list store, epoch store and count loads
        // (WaitForReaders), either the writer sees this count or this post
        // sees the writer's list; seq_cst orders both pairs of store and load.
        const unsigned slot = epoch.load(std::memory_order_seq_cst) & 1u;
        std::atomic<std::size_t>& count = readers[slot][delivery.shard].value;
        count.fetch_add(1, std::memory_order_seq_cst);
        const SinkList* const list = published.load(std::memory_order_seq_cst);
        delivery.count = &count;
        delivery.list = list ? list : &DefaultList();
    }

    ~ReaderScope()
    {
        std::atomic<std::size_t>& count = *_delivery.count;
        _delivery.list = nullptr;
        // release: pairs with the acquire in WaitForReaders' loads, so that
        // the sinks' calls happen before a removal returns or a list is freed.
        count.fetch_sub(1, std::memory_order_release);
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
        for (const ReaderCount& shard : readers[old & 1u]) {
            // seq_cst (acquire included): see ReaderScope.
            for (int round = 0; shard.value.load(std::memory_order_seq_cst) != 0; ++round) {
                if (round < 64) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
        }
    }
}

// Adds or removes sink, under the writer lock.
void Change(LqDiagnosticSink* sink, bool add)
{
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
    ThreadDelivery& delivery = threadDelivery;
    if (!delivery.list) {
        return false;
    }
    if (!delivery.pending) {
        delivery.pending = new std::vector<PendingChange>;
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
    {
        const ReaderScope reading(delivery);
        for (LqDiagnosticSink* sink : delivery.list->sinks) {
            errno = posterErrno;
            sink->Receive(report);
        }
    }
    if (delivery.pending) {
        // Made now that this thread reads no list any more.
        const std::unique_ptr<std::vector<PendingChange>> pending(delivery.pending);
        delivery.pending = nullptr;
        for (const PendingChange& change : *pending) {
            Change(change.sink, change.add);
        }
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
