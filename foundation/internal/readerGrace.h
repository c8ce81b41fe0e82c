// Readers that take no lock, and memory that waits for them before it is
// freed. Internal to the foundation library; not installed.
//
// The token registry finds the records of texts it holds without taking a
// shard's lock: a look-up reads the shard's index and the slabs its records
// live in while another thread may replace that index or give a slab back.
// Such a look-up runs in a read section (Lq_ReadSection), and what a writer
// takes out of reach under the shard's lock is retired (Lq_Retire) rather
// than freed: it is freed once every read section that could still see it
// has ended, and never under a lock that a reader might wait for.
//
// Where Linux's membarrier is available, each thread reads in a slot of its
// own (one of NumOwnSlots, claimed on its first section and given back when
// it exits): entering a section is a plain store of the slot's word (a new
// sequence number and a depth of 1) and leaving another, with no atomic
// read-modify-write and no fence. A writer that waits for readers first
// makes every thread of the process execute a full barrier
// (MEMBARRIER_CMD_PRIVATE_EXPEDITED): a section whose entry that barrier
// did not make visible to the writer reads after it, and so finds what the
// writer took out of reach already gone. The writer then waits for each
// slot in a section to show another word. A signal handler that reads
// inside a section nests in it (the depth), leaving the word as it found it.
//
// Threads beyond the own slots, and every thread where membarrier is not
// (other systems, or a kernel or a sandbox that refuses it), count their
// sections in NumSlots shared slots, two counters for entering and two for
// leaving, as sleepable read-copy-update counts them (SRCU): a thread picks
// a slot, and enters under the current phase (0 or 1), with an atomic
// increment and a full fence. A writer waits for the sections of the other
// phase to drain, flips the phase (new sections count under the other
// counters), and waits for those of the old one: sections are short and new
// ones no longer join the counters it waits on, so the wait ends however
// busy the readers are.

// Retired memory is freed in batches: once the retired bytes reach
// FreeRetiredAt, the thread that retires past it waits for readers and frees
// the batch (never under a shard's lock: callers retire after unlocking).
// So at most about FreeRetiredAt bytes wait at any time.
//
// Fork: a child has no reader but its forking thread, which is in no
// section; ResetInChild gives back every other thread's own slot, makes the
// counters say so and drops the parent's waits in progress (a batch that
// another thread of the parent was freeing stays allocated in the child).

#ifndef LQ_FOUNDATION_INTERNAL_READER_GRACE_H
#define LQ_FOUNDATION_INTERNAL_READER_GRACE_H

#include "foundation/internal/shardLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define LQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LQ_THREAD_SANITIZER 1
#endif
#endif

// A sequentially consistent fence. ThreadSanitizer does not model fences
// (and GCC refuses them under it): there an exchange on the thread's own
// atomic stands in, which x86, where the sanitizer runs, executes as a full
// barrier too.
inline void Lq_FullFence() noexcept
{
#if defined(LQ_THREAD_SANITIZER)
    thread_local std::atomic<int> own{0};
    // seq_cst: the barrier, as the fence's.
    own.exchange(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Memory waiting for readers: the header of every block the registry
// retires, with the function that frees the whole block.
struct Lq_Retired {
    Lq_Retired* next = nullptr;
    std::size_t bytes = 0;
    void (*free)(Lq_Retired* block) noexcept = nullptr;
};

class Lq_Readers {
public:
    static constexpr std::size_t NumOwnSlots = 256;
    static constexpr std::size_t NumSlots = 64;
    static constexpr std::size_t FreeRetiredAt = std::size_t{8} * 1024;

    // A thread's own slot: its word is the number of its outermost sections
    // so far times DepthLimit, plus the depth of the one it is in.
    struct alignas(64) OwnSlot {
        std::atomic<std::uint64_t> word{0};
        std::atomic<bool> owned{false};
    };
    static constexpr std::uint64_t DepthLimit = std::uint64_t{1} << 16;

    // What a section needs to leave: the word to store back into its own
    // slot, or Shared and the shared counter to increment.
    struct Ticket {
        std::atomic<std::uint64_t>* word;
        std::uint64_t restore;
    };
    static constexpr std::uint64_t Shared = ~std::uint64_t{0};

    static Lq_Readers& GetInstance() noexcept;

    constexpr Lq_Readers() noexcept = default;
    Lq_Readers(const Lq_Readers&) = delete;
    Lq_Readers& operator=(const Lq_Readers&) = delete;

    // Registers the process for membarrier, or chooses the shared slots for
    // every thread; run when the library is loaded, before any section.
    void Prepare() noexcept;

    inline Ticket Enter() noexcept;
    static void Leave(Ticket ticket) noexcept
    {
        // release, both: the section's reads come before a waiter's scan
        // that reads this word or count (an acquire load).
        if (ticket.restore != Shared) {
            ticket.word->store(ticket.restore, std::memory_order_release);
        } else {
            ticket.word->fetch_add(1, std::memory_order_release);
        }
    }

    // Returns once every section that had entered when it was called has
    // left. Blocks for as long as such a section lasts; never call it inside
    // a section or under a lock that a section may wait for.
    void WaitForReaders() noexcept;

    // The waits for readers completed so far. Memory that a writer took out
    // of reach when this read n may be reused once it reads n + 2: the wait
    // that was running then, if one was, may not cover it, the next one
    // does.
    std::uint64_t Graces() const noexcept
    {
        // acquire: pairs with the release at the end of WaitForReaders.
        return _graces.load(std::memory_order_acquire);
    }

    // Takes block out of use: it is freed once no section can see it. Call
    // after the writer has made it unreachable, outside any shard's lock.
    void Retire(Lq_Retired* block) noexcept;

    // Waits for readers (even with nothing retired) and frees every block
    // retired so far.
    void FreeRetired() noexcept;

    // Bytes retired and not yet freed.
    std::size_t RetiredBytes() const noexcept
    {
        // relaxed: a size for watching memory.
        return _retiredBytes.load(std::memory_order_relaxed);
    }

    // Whether readers enter with plain stores (membarrier is there).
    bool UsesOwnSlots() const noexcept
    {
        // relaxed: set once, before any section.
        return _ownSlots.load(std::memory_order_relaxed);
    }

    // In a forked child: no section, no wait in progress.
    void ResetInChild() noexcept;

    // A thread's own slot given back (its exit, or a test's).
    static void GiveBack(void* slot) noexcept;

private:
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> entered[2] = {};
        std::atomic<std::uint64_t> left[2] = {};
    };

    inline Ticket _EnterShared() noexcept;
    // The calling thread's first section: claims its own slot, or picks a
    // shared one.
    Ticket _EnterFirst() noexcept;
    bool _Drained(unsigned phase) noexcept;
    void _WaitDrained(unsigned phase) noexcept;
    void _WaitOwnSlots() noexcept;

    std::atomic<bool> _ownSlots{false};
    std::atomic<unsigned> _phase{0};
    std::atomic<unsigned> _nextSlot{0};
    std::atomic<std::size_t> _ownSlotsUsed{0}; // the slots ever claimed are the first ones
    std::atomic<Lq_Retired*> _retired{nullptr};
    std::atomic<std::size_t> _retiredBytes{0};
    std::atomic<std::uint64_t> _graces{0};
    Lq_ShardLock _waiting; // one waiter at a time flips the phase
    Slot _slots[NumSlots];
    OwnSlot _own[NumOwnSlots];
};

// The readers of the process: constant-initialized, so that it is there
// before any code of the library runs, and never destroyed (every member is
// trivially destructible).
extern Lq_Readers lq_readers;

// The calling thread's slot: 0 before its first section, 1 to NumSlots for
// the shared slot it counts in, else its own slot's address. With the C
// library of GNU, in the static TLS block (the initial-exec model: one load
// from the thread pointer, no call), which has room for it even when the
// library is loaded with dlopen.
#if defined(__GLIBC__)
#define LQ_READER_SLOT_TLS __attribute__((tls_model("initial-exec")))
#else
#define LQ_READER_SLOT_TLS
#endif
// Defined here, constant-initialized: its uses need no call to a TLS
// initialization function.
inline thread_local std::uintptr_t lq_readerSlot LQ_READER_SLOT_TLS = 0;

inline Lq_Readers& Lq_Readers::GetInstance() noexcept
{
    return lq_readers;
}

// Marks the calling thread as reading, for its lifetime. Not reentrant
// across a wait: a section must not wait for readers or for a lock that a
// waiter for readers holds.
class Lq_ReadSection {
public:
    Lq_ReadSection() noexcept : _ticket(Lq_Readers::GetInstance().Enter()) {}
    ~Lq_ReadSection() { Lq_Readers::Leave(_ticket); }

    Lq_ReadSection(const Lq_ReadSection&) = delete;
    Lq_ReadSection& operator=(const Lq_ReadSection&) = delete;

private:
    Lq_Readers::Ticket _ticket;
};

inline Lq_Readers::Ticket Lq_Readers::Enter() noexcept
{
    const std::uintptr_t slot = lq_readerSlot;
    if (slot > NumSlots) {
        auto* const own = reinterpret_cast<OwnSlot*>(slot); // NOLINT(performance-no-int-to-ptr)
        // relaxed: only this thread writes its word.
        const std::uint64_t word = own->word.load(std::memory_order_relaxed);
        const bool nested = word % DepthLimit != 0;
        const std::uint64_t restore = nested ? word : word + DepthLimit;
        // relaxed: a waiter's membarrier orders this store before the
        // section's loads, as a fence here would (see the head of this
        // file); the signal fence keeps the compiler from moving them above.
        own->word.store(restore + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return Ticket{&own->word, restore};
    }
    return slot != 0 ? _EnterShared() : _EnterFirst();
}

inline Lq_Readers::Ticket Lq_Readers::_EnterShared() noexcept
{
    Slot& slot = _slots[lq_readerSlot - 1];
    // relaxed: a stale phase only makes this section count under the
    // counters that a waiter drains first.
    const unsigned phase = _phase.load(std::memory_order_relaxed) & 1;
    // seq_cst, and the fence: a waiter's scan either sees this entry or the
    // section's loads see what the writer unpublished before the scan (the
    // store-load order that neither acquire nor release gives).
    slot.entered[phase].fetch_add(1, std::memory_order_seq_cst);
    Lq_FullFence();
    return Ticket{&slot.left[phase], Shared};
}

#endif // LQ_FOUNDATION_INTERNAL_READER_GRACE_H
