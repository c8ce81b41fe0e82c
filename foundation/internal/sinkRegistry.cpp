#include "foundation/internal/sinkRegistry.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/cancellationHold.h"
#include "foundation/internal/diagnosticRecord.h"
#include "foundation/internal/forkSafeMutex.h"
#include "foundation/internal/stderrSink.h"
#include "foundation/neverDestroyed.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#if defined(LQ_FOUNDATION_TEST_HOOKS)
Lq_SinkRegistryTestHooks lq_sinkRegistryTestHooks;
#endif

namespace {

// One registered sink. `sink` is set while the sink is registered and
// cleared, for good, when it is removed; adding the sink again makes a new
// slot.
struct alignas(64) Slot {
    explicit Slot(LqDiagnosticSink* sink_, LqDiagnosticKinds kinds_,
                  bool immortal_ = false) noexcept
        : sink(sink_), kinds(kinds_), immortal(immortal_)
    {
    }

    std::atomic<LqDiagnosticSink*> sink;
    // The kinds of report the sink is called for; an AddSink of the sink
    // replaces them.
    std::atomic<LqDiagnosticKinds> kinds;
    const bool immortal;         // the default list's, never freed
    Slot* droppedNext = nullptr; // the writers': next slot freed with a list
};

// A published list of slots. Its slots never change once it is published,
// but a slot's sink may be cleared meanwhile (a removal that could not
// allocate a list without it leaves it there, cleared, until the next
// change).
struct SinkList {
    explicit SinkList(std::vector<Slot*> slots_, bool immortal_ = false) noexcept
        : slots(std::move(slots_)), immortal(immortal_)
    {
    }

    const std::vector<Slot*> slots;
    const bool immortal; // the default list, never freed
    // The writers' bookkeeping once the list is replaced, under their lock:
    // the next list to free, and the slots it drops (those that no later
    // list holds), freed with it.
    mutable const SinkList* retiredNext = nullptr;
    mutable Slot* dropped = nullptr;
};

// The list until the first change: the standard error sink alone.
struct DefaultSinks {
    Slot stderrSlot{&Lq_GetStderrSink(), LqDiagnosticKinds::All(), /*immortal=*/true};
    SinkList list{{&stderrSlot}, /*immortal=*/true};
};

DefaultSinks& Defaults()
{
    static LqNeverDestroyed<DefaultSinks> defaults;
    return *defaults;
}

std::atomic<const SinkList*> published{nullptr};

// Whether the published list has a sink: a post reads it before anything
// else, and with no sink reads nothing more.
std::atomic<bool> anySink{true};

// What one thread's delivery in progress tells the writers, on a cache line
// of its own. A thread owns a record from its first post until it ends, so
// that posting threads never write each other's lines; records are never
// freed, so that a writer can walk them at any time, and the record of a
// thread that ended goes to the next thread that needs one (as many records
// as threads ever posted at once).
struct alignas(64) DeliveryRecord {
    // The list the delivery reads; null between deliveries.
    std::atomic<const SinkList*> reading{nullptr};
    // The sink the delivery calls, or is about to call once it sees the
    // sink still registered; null between calls.
    std::atomic<LqDiagnosticSink*> calling{nullptr};
    // The same for a report posted from inside that call, which goes to
    // the standard error sink.
    std::atomic<LqDiagnosticSink*> nestedCalling{nullptr};
    // Whether a thread owns the record.
    std::atomic<bool> owned{false};
    // The next record; set before the record is published, then fixed.
    DeliveryRecord* next = nullptr;
};

// The records, newest first.
std::atomic<DeliveryRecord*> records{nullptr};

// The calling thread's records. Plain pointers, so that a thread's exit runs
// nothing of the library's but the key's destructor below.
struct ThreadDelivery {
    DeliveryRecord* own = nullptr;     // the record it owns, from its first post
    DeliveryRecord* current = nullptr; // its delivery's, while it delivers
};

thread_local ThreadDelivery threadDelivery;

#if !defined(_WIN32)
// Gives an ending thread's record back: the value of ownerKey, whose
// destructor runs as the thread ends. A key's destructor, not a
// thread_local object's, since those keep the library from being unloaded
// for as long as the thread lives; the key is deleted when the library is
// unloaded, and its destructor never runs after that.
pthread_key_t ownerKey;
bool ownerKeyMade = false;

void GiveRecordBack(void* record) noexcept
{
    threadDelivery.own = nullptr;
    // release: the owner's last uses of the record come before the next
    // owner's claim (the acquire in ClaimRecord).
    static_cast<DeliveryRecord*>(record)->owned.store(false, std::memory_order_release);
}

struct OwnerKeyDeletion {
    ~OwnerKeyDeletion()
    {
        if (ownerKeyMade) {
            pthread_key_delete(ownerKey);
        }
    }
};
const OwnerKeyDeletion ownerKeyDeletion;
#endif

// Claims a record that no thread owns, or makes one; throws std::bad_alloc
// when it must make one and cannot. The thread keeps it until it ends, where
// the key can see it end; elsewhere *forThisPost is set and the caller
// gives it back after the delivery.
DeliveryRecord& ClaimRecord(ThreadDelivery& thread, bool* forThisPost)
{
    DeliveryRecord* claimed = nullptr;
    // acquire: pairs with the release in the publication below, for next.
    for (DeliveryRecord* record = records.load(std::memory_order_acquire); record && !claimed;
         record = record->next) {
        bool owned = false;
        // acquire: pairs with the release in GiveRecordBack; relaxed on
        // failure, which reads nothing.
        if (record->owned.compare_exchange_strong(owned, true, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
            claimed = record;
        }
    }
    if (!claimed) {
        claimed = new DeliveryRecord;
        // relaxed: published by the exchange below.
        claimed->owned.store(true, std::memory_order_relaxed);
        DeliveryRecord* head = records.load(std::memory_order_relaxed);
        do {
            claimed->next = head;
            // seq_cst: a writer that walks the records after it has changed
            // the sinks either finds this one or this delivery sees the
            // change (its hazard and announcements come after this).
        } while (!records.compare_exchange_weak(head, claimed, std::memory_order_seq_cst,
                                                std::memory_order_relaxed));
    }
#if !defined(_WIN32)
    if (ownerKeyMade && pthread_setspecific(ownerKey, claimed) == 0) {
        thread.own = claimed;
        *forThisPost = false;
        return *claimed;
    }
#endif
    (void)thread;
    *forThisPost = true;
    return *claimed;
}

// Serialises the changes of the list and guards the retired lists. Its
// critical sections copy and publish a list and free what no post reads:
// they never wait, so a fork takes it, first, and finds the list whole.
Lq_ForkSafeMutex& WriterLock()
{
    static LqNeverDestroyed<Lq_ForkSafeMutex> lock(Lq_ForkSafeMutex::AtFork::TakenFirst);
    return *lock;
}

// The lists replaced and not freed yet, oldest first: a list is freed once
// no delivery reads it and every older one is freed, since older lists hold
// the slots it drops too. Under the writer lock.
const SinkList* retiredFirst = nullptr;
const SinkList* retiredLast = nullptr;

const SinkList& Published() noexcept
{
    // acquire: pairs with the release in Publish, for the list's contents.
    const SinkList* const list = published.load(std::memory_order_acquire);
    return list ? *list : Defaults().list;
}

// The published list, with record's hazard on it: stores the list it reads
// in the record, then checks that it is still the published one. A writer
// publishes a new list, then walks the records: either it finds the hazard
// on the old list and keeps that list, or this load finds the new list.
const SinkList& ReadPublishedList(DeliveryRecord& record) noexcept
{
    // relaxed: a first guess, which the loop checks.
    const SinkList* const guess = published.load(std::memory_order_relaxed);
    const SinkList* hazard = guess ? guess : &Defaults().list;
    LQ_SINK_REGISTRY_HOOK(beforeHazard);
    // seq_cst: the hazard's store, against the writer's publication and scan.
    record.reading.store(hazard, std::memory_order_seq_cst);
    for (;;) {
        // seq_cst: against the writer's publication and scan, above.
        const SinkList* const now = published.load(std::memory_order_seq_cst);
        const SinkList* const list = now ? now : &Defaults().list;
        if (list == hazard) {
            return *list;
        }
        // seq_cst: as above.
        record.reading.store(list, std::memory_order_seq_cst);
        hazard = list;
    }
}

// Calls slot's sink with report, unless it has been removed: the call is
// announced in `calling` first, so that a removal, which clears the slot and
// then looks at the records, either is seen here or sees the call.
void CallSink(std::atomic<LqDiagnosticSink*>& calling, const Slot& slot, const LqDiagnostic& report,
              int posterErrno) noexcept
{
    // relaxed: the kinds publish nothing; a post that happens after the
    // AddSink that set them sees them.
    if (!slot.kinds.load(std::memory_order_relaxed).Has(Lq_DiagnosticRecord::Of(report).kind)) {
        return;
    }
    // relaxed: a first look; the load after the announcement decides.
    LqDiagnosticSink* const sink = slot.sink.load(std::memory_order_relaxed);
    if (!sink) {
        return;
    }
    LQ_SINK_REGISTRY_HOOK(beforeAnnouncement);
    // seq_cst, the announcement and the second look: against the removal's
    // clearing of the slot and its loads of the records (WaitForCallsInto).
    calling.store(sink, std::memory_order_seq_cst);
    if (slot.sink.load(std::memory_order_seq_cst) != sink) {
        return;
    }
    errno = posterErrno;
    sink->Receive(report);
}

// A report posted from inside a sink's Receive: standard error only, and
// only if the delivery's list has it.
void DeliverNested(DeliveryRecord& record, const LqDiagnostic& report, int posterErrno) noexcept
{
    LqDiagnosticSink* const stderrSink = &Lq_GetStderrSink();
    // relaxed: the thread's own record.
    const SinkList& list = *record.reading.load(std::memory_order_relaxed);
    for (const Slot* slot : list.slots) {
        // relaxed: a first look, as in CallSink.
        if (slot->sink.load(std::memory_order_relaxed) == stderrSink) {
            CallSink(record.nestedCalling, *slot, report, posterErrno);
            // release: the call happens before a removal that sees the end.
            record.nestedCalling.store(nullptr, std::memory_order_release);
            return;
        }
    }
}

// Whether a delivery reads list.
bool IsRead(const SinkList* list) noexcept
{
    // seq_cst: see ReadPublishedList; the acquire in it pairs with the
    // release stores that end a delivery, so that its reads of the list
    // happen before the list is freed.
    for (DeliveryRecord* record = records.load(std::memory_order_seq_cst); record;
         record = record->next) {
        if (record->reading.load(std::memory_order_seq_cst) == list) {
            return true;
        }
    }
    return false;
}

void Free(const SinkList* list) noexcept
{
    for (Slot* slot = list->dropped; slot;) {
        Slot* const next = slot->droppedNext;
        if (!slot->immortal) {
            delete slot;
        }
        slot = next;
    }
    if (!list->immortal) {
        delete list;
    }
}

// Frees the retired lists that no delivery reads, oldest first. Under the
// writer lock.
void Reclaim() noexcept
{
    while (retiredFirst && !IsRead(retiredFirst)) {
        const SinkList* const list = retiredFirst;
        retiredFirst = list->retiredNext;
        if (!retiredFirst) {
            retiredLast = nullptr;
        }
        Free(list);
    }
}

// Publishes next in place of from, which it retires with the slots of from
// that next does not hold. Under the writer lock.
void Publish(const SinkList& from, SinkList* next) noexcept
{
    // seq_cst (release included, for the list's contents): see
    // ReadPublishedList.
    published.store(next, std::memory_order_seq_cst);
    // relaxed: it publishes nothing (a post reads the list under its
    // hazard); a post that happens after this change returns sees it.
    anySink.store(!next->slots.empty(), std::memory_order_relaxed);

    const SinkList& retired = from;
    for (Slot* slot : retired.slots) {
        bool kept = false;
        for (const Slot* other : next->slots) {
            kept = kept || other == slot;
        }
        if (!kept) {
            slot->droppedNext = retired.dropped;
            retired.dropped = slot;
        }
    }
    (retiredLast ? retiredLast->retiredNext : retiredFirst) = &retired;
    retiredLast = &retired;
    Reclaim();
}

// The slots of from whose sink is still registered, and `added` after them
// if it is not null.
std::vector<Slot*> Registered(const SinkList& from, Slot* added)
{
    std::vector<Slot*> slots;
    slots.reserve(from.slots.size() + 1);
    for (Slot* slot : from.slots) {
        // relaxed: slots are cleared under the writer lock, which is held.
        if (slot->sink.load(std::memory_order_relaxed)) {
            slots.push_back(slot);
        }
    }
    if (added) {
        slots.push_back(added);
    }
    return slots;
}

// The slot of sink in list, or null. Under the writer lock.
Slot* Find(const SinkList& list, const LqDiagnosticSink* sink) noexcept
{
    for (Slot* slot : list.slots) {
        // relaxed: as in Registered.
        if (slot->sink.load(std::memory_order_relaxed) == sink) {
            return slot;
        }
    }
    return nullptr;
}

// Waits until no delivery on another thread calls sink. Not under the
// writer lock: the calls waited for may fork, or change the sinks.
void WaitForCallsInto(const LqDiagnosticSink* sink) noexcept
{
    const DeliveryRecord* const own = threadDelivery.current;
    // relaxed: the thread's own record. A sink removing itself from inside
    // Receive waits for no call: not its own, and not those of other
    // threads, which may be removing it too.
    if (own && (own->calling.load(std::memory_order_relaxed) == sink ||
                own->nestedCalling.load(std::memory_order_relaxed) == sink)) {
        return;
    }
    // nanosleep is a cancellation point, and RemoveSink runs in sinks'
    // destructors, which are noexcept.
    const Lq_CancellationHold hold;
    // seq_cst, the head's and the records' loads: against the post's
    // announcement and second look (CallSink), and, for a record made
    // meanwhile, its publication (ClaimRecord). Their acquire pairs with the
    // release stores that end a call, so that the sink's calls happen
    // before the removal returns.
    for (const DeliveryRecord* record = records.load(std::memory_order_seq_cst); record;
         record = record->next) {
        if (record == own) {
            continue;
        }
        for (int round = 0; record->calling.load(std::memory_order_seq_cst) == sink ||
                            record->nestedCalling.load(std::memory_order_seq_cst) == sink;
             ++round) {
            if (round < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    }
}

#if !defined(_WIN32)
// In a forked child only the forking thread is left: the deliveries that
// other threads were making will never end. Their records are free again;
// the forking thread's own delivery, if it forked from inside a sink, goes
// on with its record.
void FreeRecordsInChild() noexcept
{
    const ThreadDelivery& thread = threadDelivery;
    // relaxed: the child has one thread.
    for (DeliveryRecord* record = records.load(std::memory_order_relaxed); record;
         record = record->next) {
        if (record != thread.own && record != thread.current) {
            record->calling.store(nullptr, std::memory_order_relaxed);
            record->nestedCalling.store(nullptr, std::memory_order_relaxed);
            record->reading.store(nullptr, std::memory_order_relaxed);
            record->owned.store(false, std::memory_order_relaxed);
        }
    }
}
#endif

// What a post reaches is made when the library is loaded: the default list
// (a post reads it in a scope that cannot fail, so it must not be what
// makes it), the writer lock, the fork handler, the manager and the standard
// error sink. A function-local static that one thread is making when another
// forks stays half made in the child, whose first post would wait for it
// for good.
[[maybe_unused]] const bool madeAtLoad = [] {
    Defaults();
    WriterLock();
#if !defined(_WIN32)
    ownerKeyMade = pthread_key_create(&ownerKey, GiveRecordBack) == 0;
    pthread_atfork(nullptr, nullptr, FreeRecordsInChild);
#endif
    LqDiagnosticMgr::GetInstance();
    return true;
}();

} // namespace

void Lq_DeliverReport(const LqDiagnostic& report, int posterErrno)
{
    ThreadDelivery& thread = threadDelivery;
    if (thread.current) {
        DeliverNested(*thread.current, report, posterErrno);
        return;
    }
    // No sink at all: nothing to read. relaxed: see Publish.
    if (!anySink.load(std::memory_order_relaxed)) {
        return;
    }
    bool forThisPost = false;
    DeliveryRecord& record = thread.own ? *thread.own : ClaimRecord(thread, &forThisPost);
    const SinkList& list = ReadPublishedList(record);
    thread.current = &record;
    for (const Slot* slot : list.slots) {
        CallSink(record.calling, *slot, report, posterErrno);
    }
    thread.current = nullptr;
    // release, both: the calls and the reads of the list happen before a
    // removal that sees the call end, or the list's free.
    record.calling.store(nullptr, std::memory_order_release);
    record.reading.store(nullptr, std::memory_order_release);
    if (forThisPost) {
        // release: as in GiveRecordBack.
        record.owned.store(false, std::memory_order_release);
    }
}

void Lq_AddSink(LqDiagnosticSink* sink, LqDiagnosticKinds kinds)
{
    if (!sink) {
        return;
    }
    auto slot = std::make_unique<Slot>(sink, kinds);
    const std::lock_guard<Lq_ForkSafeMutex> lock(WriterLock());
    const SinkList& from = Published();
    if (Slot* const registered = Find(from, sink)) {
        // relaxed: see CallSink.
        registered->kinds.store(kinds, std::memory_order_relaxed);
        return;
    }
    // Allocated before anything changes, so that a failure changes nothing.
    auto next = std::make_unique<SinkList>(Registered(from, slot.get()));
    // The list owns the slot from now on.
    static_cast<void>(slot.release());
    Publish(from, next.release());
}

void Lq_RemoveSink(LqDiagnosticSink* sink)
{
    if (!sink) {
        return;
    }
    {
        const std::lock_guard<Lq_ForkSafeMutex> lock(WriterLock());
        const SinkList& from = Published();
        if (Slot* const slot = Find(from, sink)) {
            // seq_cst: against the post's announcement (CallSink). From now
            // on no post calls the sink; those that announced it are waited
            // for below.
            slot->sink.store(nullptr, std::memory_order_seq_cst);
            // A list without the slot. If none can be allocated, the cleared
            // slot stays in the published list, skipped by every post, until
            // the next change leaves it out: a removal never fails.
            std::unique_ptr<SinkList> next;
            try {
                next = std::make_unique<SinkList>(Registered(from, nullptr));
            } catch (const std::bad_alloc&) {
            }
            if (next) {
                Publish(from, next.release());
            }
        }
    }
    WaitForCallsInto(sink);
}
