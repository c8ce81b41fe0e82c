#include "foundation/internal/readerGrace.h"

#include "foundation/internal/cancellationHold.h"

#include <chrono>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

Lq_Readers lq_readers;

#if defined(__linux__)
namespace {

// Gives a thread's own slot back when it exits. A key's destructor, as for
// the sinks' delivery records: the key is deleted when the library is
// unloaded, so its destructor never runs after that, and threads that
// read for the first time later count in the shared slots.
pthread_key_t ownSlotKey;
// relaxed, every access: threads that read for the first time while the
// library is being unloaded only choose their slot by it.
std::atomic<bool> ownSlotKeyMade{false};

struct OwnSlotKeyDeletion {
    ~OwnSlotKeyDeletion()
    {
        if (ownSlotKeyMade.exchange(false, std::memory_order_relaxed)) {
            pthread_key_delete(ownSlotKey);
        }
    }
};
const OwnSlotKeyDeletion ownSlotKeyDeletion;

long Membarrier(int command) noexcept
{
    return syscall(SYS_membarrier, command, 0, 0);
}

} // namespace
#endif

void Lq_Readers::Prepare() noexcept
{
#if defined(__linux__)
    if (ownSlotKeyMade.load(std::memory_order_relaxed)) {
        return; // prepared already
    }
    if (pthread_key_create(&ownSlotKey, GiveBack) != 0) {
        return;
    }
    ownSlotKeyMade.store(true, std::memory_order_relaxed);
    if (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) {
        // relaxed: before any section (the library is being loaded).
        _ownSlots.store(true, std::memory_order_relaxed);
    }
#endif
}

Lq_Readers::Ticket Lq_Readers::_EnterFirst() noexcept
{
#if defined(__linux__)
    if (UsesOwnSlots() && ownSlotKeyMade.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < NumOwnSlots; ++i) {
            OwnSlot& own = _own[i];
            // relaxed first, to skip owned slots without writing them;
            // acquire: pairs with the release of GiveBack, so the last
            // owner's stores to the word come before this thread's.
            if (own.owned.load(std::memory_order_relaxed) ||
                own.owned.exchange(true, std::memory_order_acquire)) {
                continue;
            }
            // relaxed, and seq_cst: a waiter that reads the count after the
            // slot's first entry scans the slot (see _WaitOwnSlots).
            std::size_t used = _ownSlotsUsed.load(std::memory_order_relaxed);
            while (used < i + 1 &&
                   !_ownSlotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_seq_cst,
                                                        std::memory_order_relaxed)) {
            }
            // seq_cst: with the waiter's fence before its load of the count,
            // either the waiter scans this slot or this thread's sections
            // see what the waiter's caller unpublished.
            Lq_FullFence();
            if (pthread_setspecific(ownSlotKey, &own) != 0) {
                GiveBack(&own);
                break;
            }
            lq_readerSlot = reinterpret_cast<std::uintptr_t>(&own);
            return Enter();
        }
    }
#endif
    // relaxed: only spreads threads over the slots.
    lq_readerSlot = _nextSlot.fetch_add(1, std::memory_order_relaxed) % NumSlots + 1;
    return _EnterShared();
}

void Lq_Readers::GiveBack(void* slot) noexcept
{
    auto* const own = static_cast<OwnSlot*>(slot);
    if (lq_readerSlot == reinterpret_cast<std::uintptr_t>(own)) {
        lq_readerSlot = 0;
    }
    // release: the word's last store (out of a section) comes before the
    // next owner's.
    own->owned.store(false, std::memory_order_release);
}

bool Lq_Readers::_Drained(unsigned phase) noexcept
{
    // Every section counted as left was counted as entered before it (the
    // acquire on its leave's count makes its entry visible), so a slot
    // whose counts agree has no section of this phase that had entered
    // before the scan still running.
    for (Slot& slot : _slots) {
        // acquire: pairs with the release of Leave, so the section's reads
        // come before whatever the waiter frees.
        const std::uint64_t left = slot.left[phase].load(std::memory_order_acquire);
        // seq_cst: pairs with the entries' seq_cst (see Enter).
        const std::uint64_t entered = slot.entered[phase].load(std::memory_order_seq_cst);
        if (entered != left) {
            return false;
        }
    }
    return true;
}

namespace {

// Waits until done() is true. Sections are a few hundred instructions: a
// few yields end them unless their thread was preempted, which a short sleep
// waits out.
template <class Done>
void WaitUntil(Done done) noexcept
{
    for (int spins = 0; !done(); ++spins) {
        if (spins < 64) {
            std::this_thread::yield();
        } else {
            // A waiter runs inside noexcept releases, where the sleep, a
            // cancellation point, would end the process.
            const Lq_CancellationHold noCancellation;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

} // namespace

void Lq_Readers::_WaitDrained(unsigned phase) noexcept
{
    WaitUntil([&] { return _Drained(phase); });
}

void Lq_Readers::_WaitOwnSlots() noexcept
{
    // seq_cst: a slot claimed after this load had its first entry after the
    // barrier that precedes it, so that section sees what the caller
    // unpublished.
    const std::size_t used = _ownSlotsUsed.load(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < used; ++i) {
        // acquire: pairs with the release of Leave, so the section's reads
        // come before whatever the waiter frees.
        const std::uint64_t word = _own[i].word.load(std::memory_order_acquire);
        if (word % DepthLimit == 0) {
            continue;
        }
        // In a section: it has left once the word shows no section or
        // another outermost one (which began after the barrier). A nested
        // section's leaving changes the word too, but not its outermost
        // count, and the outer section may still see what was unpublished.
        const std::uint64_t outermost = word / DepthLimit;
        WaitUntil([&] {
            const std::uint64_t now = _own[i].word.load(std::memory_order_acquire);
            return now % DepthLimit == 0 || now / DepthLimit != outermost;
        });
    }
}

void Lq_Readers::WaitForReaders() noexcept
{
    std::lock_guard<Lq_ShardLock> one(_waiting);
    // seq_cst: orders the caller's unpublishing stores before the scans
    // (see Enter).
    Lq_FullFence();
#if defined(__linux__)
    if (UsesOwnSlots()) {
        // Every thread executes a full barrier: each own slot's entry is
        // either visible to the scan below or ordered after the caller's
        // unpublishing. Should the registration be lost, it is made again,
        // or the slow barrier of every thread of the system stands in.
        if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
            (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0 ||
             Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)) {
            Membarrier(MEMBARRIER_CMD_GLOBAL);
        }
        _WaitOwnSlots();
    }
#endif
    // relaxed: the phase is only changed under _waiting.
    const unsigned current = _phase.load(std::memory_order_relaxed) & 1;
    // Sections that read the phase before the last flip may still count
    // under the other counters; then the flip sends new sections there, and
    // those of the current phase drain.
    _WaitDrained(current ^ 1);
    // seq_cst: the flip comes after the first scan and before the second.
    _phase.fetch_add(1, std::memory_order_seq_cst);
    _WaitDrained(current);
    // release: see Graces().
    _graces.fetch_add(1, std::memory_order_release);
}

void Lq_Readers::Retire(Lq_Retired* block) noexcept
{
    // The bytes first, read before the push (once pushed, another thread's
    // FreeRetired may take the block and free it) and counted before it, so
    // that the subtraction of a FreeRetired that takes the block never comes
    // first and the count never wraps below zero. relaxed: the threshold
    // only decides when to free, and the push's release orders the add
    // before that FreeRetired's subtraction.
    const std::size_t blockBytes = block->bytes;
    const std::size_t bytes =
        _retiredBytes.fetch_add(blockBytes, std::memory_order_relaxed) + blockBytes;
    // release: the block's header is written before it is pushed; acquire
    // on the exchange of FreeRetired reads it.
    Lq_Retired* head = _retired.load(std::memory_order_relaxed);
    do {
        block->next = head;
    } while (!_retired.compare_exchange_weak(head, block, std::memory_order_release,
                                             std::memory_order_relaxed));
    if (bytes >= FreeRetiredAt) {
        FreeRetired();
    }
}

void Lq_Readers::FreeRetired() noexcept
{
    // acquire: pairs with the release of Retire.
    Lq_Retired* batch = _retired.exchange(nullptr, std::memory_order_acquire);
    std::size_t bytes = 0;
    for (const Lq_Retired* block = batch; block != nullptr; block = block->next) {
        bytes += block->bytes;
    }
    // relaxed: as in Retire.
    _retiredBytes.fetch_sub(bytes, std::memory_order_relaxed);
    WaitForReaders();
    while (batch != nullptr) {
        Lq_Retired* const next = batch->next;
        batch->free(batch);
        batch = next;
    }
}

void Lq_Readers::ResetInChild() noexcept
{
    // relaxed: the child has one thread. Only the slots of the parent's
    // threads that were in a section are written (and given back): a page
    // that the child does not write stays shared with the parent, at no
    // cost to either. The other slots of the parent's threads stay claimed
    // in the child, whose threads beyond the rest count in the shared slots.
    const std::size_t used = _ownSlotsUsed.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < used; ++i) {
        OwnSlot& own = _own[i];
        if (reinterpret_cast<std::uintptr_t>(&own) != lq_readerSlot &&
            own.word.load(std::memory_order_relaxed) % DepthLimit != 0) {
            own.word.store(0, std::memory_order_relaxed);
            own.owned.store(false, std::memory_order_relaxed);
        }
    }
    for (Slot& slot : _slots) {
        for (int phase = 0; phase < 2; ++phase) {
            const std::uint64_t left = slot.left[phase].load(std::memory_order_relaxed);
            if (slot.entered[phase].load(std::memory_order_relaxed) != left) {
                slot.entered[phase].store(left, std::memory_order_relaxed);
            }
        }
    }
    _waiting.ResetInChild();
}
