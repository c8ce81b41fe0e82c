// Lq_TokenRegistry: interns texts into LqToken's representation records and
// destroys counted records whose last reference is gone. Internal to the
// foundation library; not installed.
//
// Shards. Records live in 64 shards chosen by the top bits of the text's
// fast hash (Lq_HashText), each with its own Lq_ShardLock on one cache line
// with what only the lock's holders use; the 64 lines make one page, which
// is all that the fork handlers write. The pointers to the shards' indexes,
// which look-ups without the lock read, are on lines of their own.
//
// The index. A shard's index is an open-addressing table of groups, each one
// cache line: a control word (a byte per slot: empty, deleted, or 7 bits of
// the record's hash) and seven record pointers. A text's walk starts at a
// group picked by its hash and steps by a second number drawn from the hash
// (double hashing over a prime number of groups, so that the steps reach
// every group and clusters do not form). A new text goes to the first or
// the second group of its walk, whichever has more free slots, and further
// along only when both are full: so nearly every text is in one of two
// groups, which a look-up reads side by side, and groups fill evenly. A
// look-up ends at the first or second group if either has an empty slot,
// else at the next group with one; a control byte that matches sends it to
// the record, whose stored fast hash is compared before its text. The
// table holds at most 7/8 of its slots full or deleted; a deletion leaves
// an empty slot where its group has one already (the group was never full,
// so no look-up passes it), else a deleted one, which rebuilds drop.
//
// Records. Records live in slabs of about 1, 2 and 4 KB (the first eight of
// a shard in static storage beside it, so that a shard that holds a few or
// none needs no heap), and never move: a handle is the record's address. A
// slab's memory only ever holds records, whatever they are doing, until the
// slab is given back; a slot whose record is gone has the count Dead and the
// counted flag set. A thread takes free slots from an eighth of a slab of
// its own where it can, so that threads interning in one shard write lines
// of their own. The record keeps the 0.1.0 layout that programs compiled the
// inline operations against: the text, the fast hash, the word of 0.1.0's
// chain link (now the record's slab), the count and the flag.
//
// Look-ups without a lock. Interning a text that the registry holds, and
// Find, take no lock: in a read section (readerGrace.h) they read the index
// and the record and take a reference with a compare-and-swap from any count
// but 0 and Dead, then compare the text. Only the shard's lock's holder
// changes a count of 0 (no handle is left to copy), so a record is destroyed
// by that holder alone, from 0 to Dead, and a reference taken first keeps it;
// a record at 0 (or at the threshold of immortality) is left to the lock,
// where interning revives it and Find destroys it. A slot reused for another
// text fails the comparison, and its reference is given back. The common
// case, a matching record in the text's first two groups, is inline; the
// whole walk is out of line. What a writer
// replaces (an index) or gives back (a slab) is retired, and freed once every
// read section that could see it has ended. A look-up that does not find its
// text asks again under the lock: interning inserts there, and Find returns
// nothing only when the unlocked walk found an empty slot first. Threads
// that change one record's count at the same moment pass its cache line from
// core to core on every operation; a look-up whose exchange another thread
// beat gives way for GiveWayNs, so that the others get through with the line
// in their caches, and after a few tries asks the lock.
//
// Writers. Insertion and the slow path of release run under the shard's
// lock. Interning allocates what it needs before it takes the lock (the copy
// of a text too long for the record's own string, and a slab or a larger
// index when the shard needs one, which it finds out under the lock and then
// drops it to allocate), and the slow release frees the text after letting
// go. The common insertion (a slab with room, no record of the text's fast
// hash in its two groups, one of which has an empty slot) skips the general
// walk. The inline copy and release work on the count without the lock (see
// token.h).
//
// Chosen texts. The fast hash has no secret, so whoever reads it can make any
// number of texts of one hash. An insertion that passes more than
// MaxFastChain records of its own fast hash, or probes more than
// MaxFastProbe groups (which random texts do with a probability below
// 1e-12), switches its shard for good to placing its records by their keyed
// hash (Lq_KeyedHashText under the process's secret key, drawn when the
// library loads): the index is rebuilt, and its look-ups, insertions and
// slow releases compute that hash too. So does a rebuild that places a
// record past MaxFastProbe groups: texts that spread in a large index may
// crowd one walk of a smaller one after a shrink. The shard is still chosen by the fast
// hash, so chosen texts can crowd one shard's lock, but not its index.
//
// Garbage. A counted record at count 0 has no handle left: every counted
// handle holds one reference until its release subtracts it, and a release
// that is about to enter the slow path still holds its own. Such a record is
// left behind when two releases race on a count of 2. No handle will ever
// reach the slow path for it again, so under the shard's lock it is garbage:
// interning revives it if its text comes back; Find, a sweep or a rebuild of
// the index destroys it otherwise.
//
// Sweeps and sizes. A shard sweeps its slabs for garbage after SweepEvery
// times as many insertions and destructions as its index has slots, so a
// sweep is paid for by at least as many operations as the records it
// visits, and before it grows. Growth is decided by the live records. An
// index whose shard holds fewer records than a quarter of its slots is
// rebuilt smaller; an empty heap slab is given back unless it is the only
// one and the shard is large; a shard left empty returns to its static slab
// and its static index, after a wait for readers (outside the lock) when
// readers may still see the static index, so that the registry keeps no heap
// once every text is released.
//
// Failure. Interning allocates everything it needs before it changes
// anything, so an allocation failure leaves the registry as it was and
// reaches the caller as std::bad_alloc. Find, the slow release and the size
// never allocate, except that a shrink or a switch to the keyed hash asks for
// its index without throwing and does without it if it gets none.
//
// Fork. Every shard's lock is taken, in shard order, by a pthread_atfork
// prepare handler, released in the parent and reset in the child, so a child
// forked while other threads intern finds every shard free and its records
// as they were; the readers' slots are reset in the child, whose one thread
// reads nothing at the fork.

#ifndef LQ_FOUNDATION_INTERNAL_TOKEN_REGISTRY_H
#define LQ_FOUNDATION_INTERNAL_TOKEN_REGISTRY_H

#include "foundation/internal/readerGrace.h"
#include "foundation/internal/shardLock.h"
#include "foundation/internal/textHash.h"
#include "foundation/neverDestroyed.h"
#include "foundation/token.h"

#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#if defined(LQ_FOUNDATION_TEST_HOOKS)
// Test builds only (the library's sources compiled into a test with this
// definition): what the registry's operations did, counted per shard.
struct Lq_TokenRegistryCounters {
    std::uint64_t lookups = 0;      // walks of the index for a text
    std::uint64_t unlockedHits = 0; // of them, found without the lock
    std::uint64_t visited = 0;      // records those walks looked at (control byte matched)
    std::uint64_t comparisons = 0;  // texts compared byte by byte (hash and length matched)
    std::uint64_t longestWalk = 0;  // records looked at by the longest walk
    std::uint64_t keyedHashes = 0;  // keyed hashes computed
    std::uint64_t operations = 0;   // insertions and destructions counted toward a sweep
    std::uint64_t sweeps = 0;
    std::uint64_t sweptRecords = 0;       // records a sweep looked at
    std::uint64_t destroyedAsGarbage = 0; // by sweeps, rebuilds and Find
    std::uint64_t grows = 0;
    std::uint64_t shrinks = 0;
    std::uint64_t switchesToKeyed = 0;
    std::uint64_t slabsAllocated = 0;
    std::uint64_t slabsFreed = 0;
    std::uint64_t gaveWay = 0; // unlocked look-ups that gave way to others on their record

    Lq_TokenRegistryCounters& operator+=(const Lq_TokenRegistryCounters& other);
};

// The same, as the shard keeps them (relaxed atomics: unlocked look-ups
// count too).
struct Lq_TokenRegistryAtomicCounters {
    std::atomic<std::uint64_t> lookups{0}, unlockedHits{0}, visited{0}, comparisons{0},
        longestWalk{0}, keyedHashes{0}, operations{0}, sweeps{0}, sweptRecords{0},
        destroyedAsGarbage{0}, grows{0}, shrinks{0}, switchesToKeyed{0}, slabsAllocated{0},
        slabsFreed{0}, gaveWay{0};

    Lq_TokenRegistryCounters Read() const noexcept;
    void Reset() noexcept;
};

// Test builds only: replacements of the two hashes, set while no other
// thread uses the registry; null for the real ones.
struct Lq_TokenRegistryTestHooks {
    std::size_t (*fastHash)(std::string_view text) = nullptr;
    std::size_t (*keyedHash)(std::string_view text) = nullptr;
};
extern Lq_TokenRegistryTestHooks lq_tokenRegistryTestHooks;

// relaxed: counts for tests, which read them once the threads are done.
#define LQ_TOKEN_REGISTRY_COUNT(shard, counter, n) \
    (_StorageOf(shard).counters.counter.fetch_add((n), std::memory_order_relaxed))
#define LQ_TOKEN_REGISTRY_MAX(shard, counter, n) (_RaiseTo(_StorageOf(shard).counters.counter, (n)))
#else
#define LQ_TOKEN_REGISTRY_COUNT(shard, counter, n) ((void)(shard))
#define LQ_TOKEN_REGISTRY_MAX(shard, counter, n) ((void)(shard))
#endif

// Control bytes, eight to a word, tested eight at a time: 0x00 empty, 0x01
// deleted (and the padding byte), 0x80 and above a record's tag.
namespace lq_tokenRegistry {

constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
// A group's seven slots are the word's low seven bytes; the eighth is
// padding, set to 0x01.
constexpr std::uint64_t kSlots = 0x0080808080808080ull;
constexpr std::uint64_t kPadding = 0x0100000000000000ull;
constexpr std::uint8_t kEmpty = 0x00;
constexpr std::uint8_t kDeleted = 0x01;

// The high bit of every byte of word that is zero, and maybe of a byte of 1
// above a zero one: callers check what a bit names.
inline std::uint64_t ZeroBytes(std::uint64_t word) noexcept
{
    return (word - kLowBits) & ~word & kHighBits;
}

// The slots whose byte is tag (and maybe a deleted one above such a slot).
inline std::uint64_t Matches(std::uint64_t word, std::uint8_t tag) noexcept
{
    return ZeroBytes(word ^ (kLowBits * tag)) & kSlots;
}

// Exactly: the empty slots, and the free ones (empty or deleted).
inline std::uint64_t EmptySlots(std::uint64_t word) noexcept
{
    return ~(word | word << 7) & kSlots;
}

inline std::uint64_t FreeSlots(std::uint64_t word) noexcept
{
    return ~word & kSlots;
}

// How many slots bits names (a bit per byte, at the byte's top).
inline std::uint32_t CountSlots(std::uint64_t bits) noexcept
{
    return static_cast<std::uint32_t>(((bits >> 7) * kLowBits) >> 56);
}

inline std::uint32_t LowestSlot(std::uint64_t bits) noexcept
{
    return static_cast<std::uint32_t>(__builtin_ctzll(bits)) / 8;
}

inline std::uint8_t ByteOf(std::uint64_t word, std::uint32_t slot) noexcept
{
    return static_cast<std::uint8_t>(word >> (8 * slot));
}

// A record's fast hash as an unlocked look-up reads it: the slot may be
// reused meanwhile, which sets it under the lock with the same relaxed
// atomic access.
inline std::size_t LoadHash(const std::size_t* hash) noexcept
{
    return __atomic_load_n(hash, __ATOMIC_RELAXED);
}

inline void StoreHash(std::size_t* hash, std::size_t value) noexcept
{
    __atomic_store_n(hash, value, __ATOMIC_RELAXED);
}

} // namespace lq_tokenRegistry

// The process-wide registry of token records. Thread-safe: look-ups of held
// texts take no lock; every other operation takes the lock of the one shard
// it works on.
class Lq_TokenRegistry {
public:
    using Rep = LqToken::_Rep;

    static constexpr std::size_t NumShards = 64;
    static constexpr int ShardBits = 6;
    static_assert(std::size_t{1} << ShardBits == NumShards, "shards by the hash's top bits");

    // Slots of a group of the index (its control word and record pointers
    // on one cache line), and groups of a shard's static index.
    static constexpr std::uint32_t GroupSlots = 7;
    static constexpr std::uint32_t MinGroups = 2;

    // The records of a shard's static slab.
    static constexpr std::uint32_t StaticRecords = 8;

    // The count of a slot that holds no record: far above every count that
    // handles make (below the immortal threshold, 2^31, and the few copies
    // under way past it), so that an unlocked look-up that finds it takes no
    // reference.
    static constexpr std::uint32_t Dead = 0xc0000000u;

    // A shard sweeps for garbage after SweepEvery times as many insertions
    // and destructions as its index has slots.
    static constexpr std::uint32_t SweepEvery = 8;

    // An insertion that passes more records of its own fast hash, or probes
    // more groups, switches the shard to the keyed hash.
    static constexpr std::size_t MaxFastChain = 12;
    static constexpr std::size_t MaxFastProbe = 48;

    // How long an unlocked look-up that met other threads changing its
    // record's count gives way before it tries again, and how many times.
    static constexpr long GiveWayNs = 50000;
    static constexpr int UnlockedTries = 4;

    // The registry; never destroyed, so tokens released by exit handlers in
    // any order still find it.
    static Lq_TokenRegistry& GetInstance() noexcept;

    // Only GetInstance makes one: every shard on its static index and slab.
    Lq_TokenRegistry() noexcept;

    // The shard of a text whose fast hash is hash.
    static constexpr std::size_t ShardIndex(std::size_t hash) noexcept
    {
        return hash >> (std::numeric_limits<std::size_t>::digits - ShardBits);
    }

    // Returns the word of a handle on text's record, creating the record if
    // there is none. Strong guarantee: on std::bad_alloc nothing changed.
    __attribute__((always_inline)) std::uintptr_t Intern(std::string_view text, bool immortal);

    // Returns the word of a handle on text's record, or 0 if there is none.
    std::uintptr_t Find(std::string_view text) noexcept;

    // Drops one reference of rep and destroys it if that was the last.
    void PossiblyDestroy(Rep* rep) noexcept;

    // The records held, garbage included.
    std::size_t Size() noexcept;

    // What the shards hold and the heap they take, each shard read under
    // its lock.
    LqTokenRegistryStatistics Statistics() noexcept;

    // Creates the registry, the process's hash key and the empty token's
    // text; run when the library is loaded.
    static void PrepareStatics() noexcept;

    // The fork handlers: every shard's lock taken in shard order, released
    // in reverse in the parent; in the child, every lock and the readers'
    // counters reset.
    void LockAll() noexcept;
    void UnlockAll() noexcept;
    void ResetInChild() noexcept;

private:
    friend struct Lq_TokenRegistry_TestAccess;

    // A slab of records, its header before them. Only its records are read
    // without the lock (through the index); the header is the writers'.
    // Which slots of a slab hold a record (live or garbage): bit i of the
    // 128, slot i.
    struct _SlotMask {
        std::uint64_t word[2] = {0, 0};

        bool Test(std::uint32_t i) const noexcept { return (word[i / 64] >> (i % 64)) & 1; }
        void Set(std::uint32_t i) noexcept { word[i / 64] |= std::uint64_t{1} << (i % 64); }
        void Clear(std::uint32_t i) noexcept { word[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }
        bool None() const noexcept { return (word[0] | word[1]) == 0; }
        std::uint32_t Count() const noexcept
        {
            return static_cast<std::uint32_t>(__builtin_popcountll(word[0]) +
                                              __builtin_popcountll(word[1]));
        }
        // Calls f(i) for every slot i set, in order; f may clear it.
        template <typename F>
        void ForEach(F f) const
        {
            for (std::uint32_t w = 0; w < 2; ++w) {
                for (std::uint64_t bits = word[w]; bits != 0; bits &= bits - 1) {
                    f(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
                }
            }
        }
    };

    struct _Slab {
        Lq_Retired retired;
        _SlotMask used;
        std::uint32_t usedCount = 0; // the slots set in `used`
        std::uint32_t capacity = 0;
        bool withRoom = false;
        bool isStatic = false;
        _Slab* nextWithRoom = nullptr; // the shard's slabs with a free slot
        _Slab* prevWithRoom = nullptr;
        _Slab* next = nullptr; // all of the shard's slabs
        _Slab* prev = nullptr;

        // The records, right after the header.
        Rep* Records() noexcept
        {
            return reinterpret_cast<Rep*>(reinterpret_cast<unsigned char*>(this) + RecordsOffset);
        }
        bool Full() const noexcept { return usedCount == capacity; }
        std::uint32_t Used() const noexcept { return usedCount; }
        void Take(std::uint32_t slot) noexcept
        {
            used.Set(slot);
            ++usedCount;
        }
        void Give(std::uint32_t slot) noexcept
        {
            used.Clear(slot);
            --usedCount;
        }
    };
    static constexpr std::size_t RecordsOffset =
        (sizeof(_Slab) + alignof(Rep) - 1) / alignof(Rep) * alignof(Rep);

    // Heap slabs come in three sizes, about 1, 2 and 4 KB (classes 1 to 3),
    // filled with records after the header.
    static constexpr std::size_t _SlabBytes(std::uint32_t sizeClass) noexcept
    {
        return std::size_t{512} << sizeClass;
    }
    static constexpr std::uint32_t _SlabCapacity(std::uint32_t sizeClass) noexcept
    {
        return static_cast<std::uint32_t>((_SlabBytes(sizeClass) - RecordsOffset) / sizeof(Rep));
    }

    // A record's slab, named by the word of 0.1.0's chain link (which only
    // the registry reads).
    static _Slab* _SlabOf(const Rep* rep) noexcept { return reinterpret_cast<_Slab*>(rep->_next); }

    // A group of the index, one cache line: the control bytes of its slots
    // (byte i slot i; the eighth is padding, which reads as deleted and is
    // never taken) and the slots' records.
    struct alignas(64) _Group {
        std::atomic<std::uint64_t> control;
        std::atomic<Rep*> records[GroupSlots];
    };
    static_assert(sizeof(_Group) == 64, "a group is one cache line");

    // The slots of a shard's index that name a record, and those deleted;
    // kept on the shard's line, which the writers that change them hold.
    struct _Counts {
        std::uint32_t full = 0;
        std::uint32_t deleted = 0;
    };

    // An index's header: what look-ups read, never written while the table
    // is in use (but keyed, see below), on a line of its own.
    struct alignas(64) _Table {
        Lq_Retired retired;
        void* allocation = nullptr; // what the groups were carved from
        std::uint32_t groups = 0;   // a prime
        // relaxed wherever read: set before the table is published, except
        // on a shard's static table, which a switched shard keeps keyed.
        std::atomic<bool> keyed{false};
        bool isStatic = false;
        _Group* group = nullptr;

        std::uint32_t Slots() const noexcept { return groups * GroupSlots; }
        // Full and deleted slots may fill 7/8 of the table.
        std::uint32_t MaxUsed() const noexcept { return Slots() * 7 / 8; }
    };

    // Where a walk of the index starts, and how it steps.
    struct _Probe {
        std::uint32_t group;
        std::uint32_t step;
        std::uint8_t tag;
    };

    // Whether a walk ends after the group it has just looked at (the
    // walk's n-th, from 0, of control word `control`): a text goes to the
    // first or second group of its walk, whichever has more free slots, and
    // further only when both are full, so a walk looks at both, and ends at
    // the first of them or later one with an empty slot (never full since
    // the index was built, so no insertion passed it).
    struct _WalkEnd {
        std::uint64_t firstEmpty = 0;

        bool After(std::uint32_t n, std::uint64_t control) noexcept
        {
            const std::uint64_t empty = lq_tokenRegistry::EmptySlots(control);
            if (n == 0) {
                firstEmpty = empty;
                return false;
            }
            return (empty | (n == 1 ? firstEmpty : 0)) != 0;
        }
    };

    // One shard's line: what writers and unlocked look-ups read first.
    struct alignas(64) _Shard {
        Lq_ShardLock lock;
        std::uint32_t size = 0; // records, garbage included
        _Counts counts;         // of the current index
        // Insertions and destructions left before the next sweep.
        std::uint32_t operationsUntilSweep = 0;
        _Slab* withRoom = nullptr; // slabs with a free slot
        _Slab* slabs = nullptr;    // every slab, the static one last
        std::uint16_t heapSlabs = 0;
        std::uint16_t emptyHeapSlabs = 0; // at most one is kept
        // Found full of chosen texts; switches after the insertion.
        bool wantsKeyed = false;
        // Fewer records than a quarter of the slots; rebuilt smaller after.
        bool wantsShrink = false;
        // Emptied on a heap index while the static one was not yet free of
        // readers: after the lock, a wait for readers frees it.
        bool wantsStatic = false;
        // Times the shard left its static index.
        std::uint32_t staticLeaves = 0;
        // The readers' Graces() from which the static index may be reused,
        // or NoGrace while it is in use.
        std::uint64_t staticTableReusableAt = 0;
    };
    static_assert(sizeof(_Shard) == 64, "a shard is one cache line");
    static constexpr std::uint64_t NoGrace = ~std::uint64_t{0};

    // A shard's static index and slab, in storage of their own.
    struct _StaticStorage {
        _Group group[MinGroups];
        _Table table;
        struct StaticSlab {
            _Slab header;
            alignas(Rep) unsigned char records[StaticRecords * sizeof(Rep)];
        } slab;
#if defined(LQ_FOUNDATION_TEST_HOOKS)
        Lq_TokenRegistryAtomicCounters counters;
#endif
    };

    // What an insertion needs that the shard may lack, allocated before
    // the lock is taken.
    struct _Prepared;

    // What a writer took out of reach, to retire after unlocking.
    struct _Unreachable {
        Lq_Retired* blocks = nullptr; // linked through their next
        std::string text;             // a destroyed record's, freed after unlocking
        bool reshape = false;         // the shard asked for _Reshape when unlocked

        _Unreachable() = default;
        _Unreachable(const _Unreachable&) = delete;
        _Unreachable& operator=(const _Unreachable&) = delete;
        ~_Unreachable() { assert(blocks == nullptr && "retired before the scope ends"); }

        void Add(Lq_Retired* block) noexcept
        {
            block->next = blocks;
            blocks = block;
        }
        // After the lock: every block to the readers' wait.
        void Retire() noexcept;
    };

    // What a look-up without the lock made of a record whose control byte
    // matched: its text (*word the handle's), another text, another text on
    // which it took a reference (*word, to give back), a count that others
    // changed under it, or one that only the lock can take a reference
    // from (the threshold's, or 0 for Find, which destroys a record left
    // there rather than reviving it).
    enum class _Visit { Found, Other, Taken, Contended, Locked };

    // Under the lock: where text's record is (-1: nowhere), where it would
    // go (the walk's first free slot), the records of the same fast hash and
    // the groups walked.
    struct _Walk {
        std::int64_t found = -1;
        std::int64_t insertAt = -1;
        std::size_t sameHash = 0;
        std::size_t groups = 0;
    };

    static std::size_t _FastHash(std::string_view text) noexcept;
    static std::size_t _KeyedHash(std::string_view text) noexcept;
    static std::uint64_t _Mixed(std::size_t bucketHash) noexcept;
    static std::uint32_t _FirstGroup(std::uint64_t mixed, std::uint32_t groups) noexcept;
    static std::uint32_t _Step(std::uint64_t mixed, std::uint32_t groups) noexcept;
    static std::uint32_t _SecondGroup(std::uint64_t mixed, std::uint32_t first,
                                      std::uint32_t groups) noexcept;
    static std::uint8_t _TagOf(std::size_t bucketHash) noexcept;
    static _Probe _ProbeOf(std::size_t bucketHash, std::uint32_t groups) noexcept;
    static void _Next(_Probe* probe, std::uint32_t groups) noexcept;

    // The hash of a record's text in tables that place by the keyed hash or
    // not.
    std::size_t _BucketHash(const _Shard& shard, const Rep* rep, bool keyed) noexcept;

    // A counted record that no handle refers to. Called under the shard's
    // lock, which alone changes a count of 0 (no handle is left to copy,
    // and look-ups without the lock take no reference from 0).
    static bool _IsGarbage(const Rep* rep) noexcept;

    // Under the lock: rep's count from 0 to Dead, the first step of its
    // destruction.
    static void _MarkDead(Rep* rep) noexcept;

    // A new counted reference on rep, a record found under its shard's lock
    // (one left at count 0 by racing releases revives): the handle's word.
    // The reference that takes the count to the threshold makes the record
    // immortal, as a copy's does.
    static std::uintptr_t _TakeReference(Rep* rep) noexcept;

    // The look-up without the lock (see the head of this file): the
    // handle's word, or 0 with *absent set when an empty slot ended the
    // walk, or 0 with *absent clear when only the lock can tell (a record
    // at count 0 among them).
    // contended: the quick look's exchange lost already, so the walk gives
    // way first.
    std::uintptr_t _FindUnlocked(_Shard& shard, std::string_view text, std::size_t hash,
                                 bool contended, bool* absent) noexcept;
    // One walk in one read section: Found (*word the handle's), Taken
    // (*word a reference to give back), Contended, Locked, or Other when an
    // empty slot ended it.
    _Visit _WalkUnlocked(_Shard& shard, std::string_view text, std::size_t hash,
                         std::uintptr_t* word) noexcept;
    // Gives way to the threads changing a record's count.
    static void _GiveWay() noexcept;
    // Gives back a reference that a look-up without the lock took on
    // another text's record (out of line: the handle it makes lives on the
    // stack, which the inline path would otherwise protect).
    static void _GiveBack(std::uintptr_t word) noexcept;

    // The common case of the look-up without the lock, inline: the text's
    // first two groups on the fast hash, where a matching slot holds a
    // record of its fast hash at a count an exchange may take a reference
    // from. Hit (*word the handle's), Absent (no such record, and an empty
    // slot ends the walk), Contended (another thread changed the count under
    // the exchange), or Unsure; the whole walk settles the last two.
    enum class _Quick { Hit, Absent, Contended, Unsure };
    __attribute__((always_inline)) _Quick _QuickLook(_Shard& shard, std::string_view text,
                                                     std::size_t hash,
                                                     std::uintptr_t* word) noexcept;
    // Interning and Find beyond the quick look.
    std::uintptr_t _InternBeyond(_Shard& shard, std::string_view text, std::size_t hash,
                                 bool immortal, _Quick quick, std::uintptr_t word);
    std::uintptr_t _FindBeyond(_Shard& shard, std::string_view text, std::size_t hash,
                               _Quick quick) noexcept;
    static _Visit _VisitRecord(Rep* rep, std::string_view text, std::size_t hash,
                               std::uintptr_t* word) noexcept;

    // The paths that take the lock: interning a text the unlocked look-up
    // did not find, and Find's.
    std::uintptr_t _InternLocked(_Shard& shard, std::string_view text, std::size_t hash,
                                 bool immortal);
    // Under the lock, the common insertion: the shard on the fast hash, with
    // a slab with room, no sweep due, and no record of the text's fast hash
    // in the two groups it may go to, one of which has an empty slot; null
    // when it is not that case (nothing changed), for the whole walk.
    Rep* _InsertQuick(_Shard& shard, std::string_view text, std::size_t hash, bool immortal,
                      _Prepared& prepared) noexcept;
    std::uintptr_t _InternWalking(_Shard& shard, std::string_view text, std::size_t hash,
                                  bool immortal, _Prepared& prepared);
    // Under the lock: a new record's text (from prepared when it is too
    // long for the record), hash, count and flag, in a free slot.
    static void _FillRecord(Rep* rep, std::string_view text, std::size_t hash, bool immortal,
                            _Prepared& prepared) noexcept;
    std::uintptr_t _FindLockedWord(_Shard& shard, std::string_view text, std::size_t hash) noexcept;

    _Walk _FindLocked(_Shard& shard, const _Table& table, std::string_view text, std::size_t hash,
                      std::size_t bucketHash) noexcept;
    // Under the lock: the slot a record of bucketHash goes to in a table
    // being built (the same choice as an insertion's walk makes), and in
    // *probed the groups its walk looks at.
    static std::uint32_t _PlaceOf(const _Table& table, std::size_t bucketHash,
                                  std::uint32_t* probed) noexcept;
    // Whether inserting where the walk ends would fill more than 7/8.
    static bool _NeedsRebuild(const _Table& table, const _Counts& counts,
                              const _Walk& walk) noexcept;

    // Under the lock: sets slot's control byte, and its record first.
    static void _SetSlot(_Table& table, _Counts& counts, std::uint32_t slot, std::uint8_t control,
                         Rep* rep) noexcept;
    // Empties or deletes slot (see the head of this file).
    static void _ClearSlot(_Table& table, _Counts& counts, std::uint32_t slot) noexcept;

    // Under the lock: the slot that holds rep, which is in the table.
    std::uint32_t _SlotOf(_Shard& shard, const _Table& table, const Rep* rep) noexcept;

    // Under the lock: a free record, from a slab with room or the prepared
    // one.
    Rep* _TakeSlot(_Shard& shard, _Prepared& prepared) noexcept;
    // Under the lock: frees a slot of slab; a heap slab left empty is kept
    // if it is the shard's only empty one and the shard holds many records,
    // else it goes to `out`.
    void _FreeSlot(_Shard& shard, _Slab& slab, std::uint32_t slot, _Unreachable& out) noexcept;
    static void _LinkWithRoom(_Shard& shard, _Slab& slab) noexcept;
    static void _UnlinkWithRoom(_Shard& shard, _Slab& slab) noexcept;
    // Under the lock: unlinks rep, a record claimed for destruction in the
    // table, and frees its slot; its text goes to `out` (freed after
    // unlocking) or is destroyed here.
    void _Destroy(_Shard& shard, Rep* rep, _Unreachable& out, bool textAfter) noexcept;

    // Under the lock: counts an insertion or destruction; sweeps when it is
    // the sweep's turn.
    void _CountOperation(_Shard& shard, _Unreachable& out) noexcept;
    // Under the lock: calls f(slab, slot, record) for every record of the
    // shard's slabs, live or garbage; f may free the record's slot.
    template <class F>
    static void _ForEachRecord(_Shard& shard, F f) noexcept;
    void _Sweep(_Shard& shard, _Unreachable& out) noexcept;

    // Under the lock: every live record into `into` (garbage destroyed),
    // which replaces the shard's table.
    // Returns whether a record placed by the fast hash went past
    // MaxFastProbe groups (texts that spread in the old index may crowd one
    // walk in a smaller one), in which case the shard asks for the keyed
    // hash, as an insertion that walks that far does.
    bool _Rebuild(_Shard& shard, _Table* into, _Unreachable& out) noexcept;

    // Under the lock, after a record went: an empty shard back to its
    // static slab (and static index, once a wait for readers has covered
    // it), a sparse index marked for a shrink.
    void _AfterRemoval(_Shard& shard, _Unreachable& out) noexcept;
    void _ReturnToStatic(_Shard& shard, _Unreachable& out) noexcept;
    static bool _StaticTableFree(const _Shard& shard) noexcept;

    // After the lock: rebuilds the index smaller or by the keyed hash, or
    // back into the static one once readers are waited for, as the shard
    // asked, with an index allocated without throwing.
    void _Reshape(_Shard& shard) noexcept;

    // A shard's lock, held for a writer's scope: its unlock notes in `out`
    // whether the shard asks for _Reshape, read while it is still held.
    class _Locked {
    public:
        _Locked(_Shard& shard, _Unreachable& out) noexcept : _shard(shard), _out(out)
        {
            _shard.lock.lock();
        }
        ~_Locked()
        {
            _out.reshape = _shard.wantsKeyed || _shard.wantsShrink || _shard.wantsStatic;
            _shard.lock.unlock();
        }
        _Locked(const _Locked&) = delete;
        _Locked& operator=(const _Locked&) = delete;

    private:
        _Shard& _shard;
        _Unreachable& _out;
    };

    // The groups of an index for `records` live ones: a prime with them at
    // about 7/12 of its slots after growth, 1/2 after a shrink.
    static std::uint32_t _GroupsFor(std::size_t records, bool growing) noexcept;

    static _Table* _NewTable(std::uint32_t groups, bool keyed, bool mayThrow);
    static void _InitGroup(_Group& group) noexcept;
    static _Slab* _NewSlab(std::uint32_t sizeClass);
    static void _FreeTable(Lq_Retired* block) noexcept;
    static void _FreeSlab(Lq_Retired* block) noexcept;

    _Shard& _GetShard(std::size_t hash) noexcept
    {
        return _shards[ShardIndex(hash)];
    }
    // A shard's index, which look-ups read without the lock: apart from the
    // shard's line, which its lock's holders write.
    std::atomic<_Table*>& _TableOf(const _Shard& shard) noexcept
    {
        return _tables[static_cast<std::size_t>(&shard - _shards.data())];
    }
    _StaticStorage& _StorageOf(const _Shard& shard) noexcept
    {
        return _storage[static_cast<std::size_t>(&shard - _shards.data())];
    }

#if defined(LQ_FOUNDATION_TEST_HOOKS)
    static void _RaiseTo(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept;
#endif

    // The shards' lines first, on a page of their own: the fork handlers
    // write nothing else.
    alignas(4096) std::array<_Shard, NumShards> _shards;
    alignas(64) std::array<std::atomic<_Table*>, NumShards> _tables{};
    std::array<_StaticStorage, NumShards> _storage;
};

// The paths of interning, look-up and release, inline in the one unit that
// calls them (token.cpp); the rest is in tokenRegistry.cpp.

inline Lq_TokenRegistry& Lq_TokenRegistry::GetInstance() noexcept
{
    static LqNeverDestroyed<Lq_TokenRegistry> registry;
    return *registry;
}

inline std::size_t Lq_TokenRegistry::_FastHash(std::string_view text) noexcept
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    if (lq_tokenRegistryTestHooks.fastHash) {
        return lq_tokenRegistryTestHooks.fastHash(text);
    }
#endif
    return Lq_HashText(text);
}

inline std::size_t Lq_TokenRegistry::_KeyedHash(std::string_view text) noexcept
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    if (lq_tokenRegistryTestHooks.keyedHash) {
        return lq_tokenRegistryTestHooks.keyedHash(text);
    }
#endif
    return Lq_KeyedHashText(text, Lq_GetProcessHashKey());
}

inline std::uint64_t Lq_TokenRegistry::_Mixed(std::size_t bucketHash) noexcept
{
    // A multiplication by an odd number spreads all of the hash (the
    // shard's bits are the same for all its texts) over both halves: the
    // high one picks the first group, the low one the step.
    return std::uint64_t{bucketHash} * 0x9e3779b97f4a7c15ull;
}

inline std::uint32_t Lq_TokenRegistry::_FirstGroup(std::uint64_t mixed,
                                                   std::uint32_t groups) noexcept
{
    return static_cast<std::uint32_t>(((mixed >> 32) * groups) >> 32);
}

inline std::uint32_t Lq_TokenRegistry::_Step(std::uint64_t mixed, std::uint32_t groups) noexcept
{
    return 1 + static_cast<std::uint32_t>(((mixed & 0xffffffffu) * (groups - 1)) >> 32);
}

inline std::uint32_t Lq_TokenRegistry::_SecondGroup(std::uint64_t mixed, std::uint32_t first,
                                                    std::uint32_t groups) noexcept
{
    const std::uint32_t second = first + _Step(mixed, groups);
    return second >= groups ? second - groups : second;
}

inline std::uint8_t Lq_TokenRegistry::_TagOf(std::size_t bucketHash) noexcept
{
    return static_cast<std::uint8_t>(0x80 | (bucketHash & 0x7f));
}

inline Lq_TokenRegistry::_Probe Lq_TokenRegistry::_ProbeOf(std::size_t bucketHash,
                                                           std::uint32_t groups) noexcept
{
    // The tag is the low 7 bits.
    const std::uint64_t mixed = _Mixed(bucketHash);
    _Probe probe;
    probe.tag = _TagOf(bucketHash);
    probe.group = _FirstGroup(mixed, groups);
    probe.step = _Step(mixed, groups);
    return probe;
}

inline void Lq_TokenRegistry::_Next(_Probe* probe, std::uint32_t groups) noexcept
{
    probe->group += probe->step;
    if (probe->group >= groups) {
        probe->group -= groups;
    }
}

inline bool Lq_TokenRegistry::_IsGarbage(const Rep* rep) noexcept
{
    // relaxed: the flag is cleared only under the shard's lock or by a copy
    // of a live handle, whose record is not at count 0. acquire: pairs with
    // the release decrements of the inline releases that left the count at
    // 0, so their last uses of the record come before its destruction.
    return rep->_isCounted.load(std::memory_order_relaxed) &&
           rep->_refCount.load(std::memory_order_acquire) == 0;
}

inline void Lq_TokenRegistry::_MarkDead(Rep* rep) noexcept
{
    // relaxed: the count was 0, which only this lock's holder changes; a
    // look-up without the lock that reads Dead takes no reference.
    rep->_refCount.store(Dead, std::memory_order_relaxed);
}

inline std::uintptr_t Lq_TokenRegistry::_TakeReference(Rep* rep) noexcept
{
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
    // relaxed: under the shard's lock, which orders it with every other
    // interning and slow-path release (see Intern()).
    if (rep->_refCount.fetch_add(1, std::memory_order_relaxed) >= LqToken::_ImmortalThreshold - 1) {
        LqToken::_MakeImmortal(rep);
        return address;
    }
    return address | LqToken::_CountedTag;
}

inline Lq_TokenRegistry::_Visit Lq_TokenRegistry::_VisitRecord(Rep* rep, std::string_view text,
                                                               std::size_t hash,
                                                               std::uintptr_t* word) noexcept
{
    using namespace lq_tokenRegistry;
    if (LoadHash(&rep->_hash) != hash) {
        return _Visit::Other;
    }
    const auto sameText = [&] {
        return rep->_text.size() == text.size() &&
               Lq_SameBytes(rep->_text.data(), text.data(), text.size());
    };
    // relaxed: an immortal record is never destroyed, nor its flag set
    // again.
    if (!rep->_isCounted.load(std::memory_order_relaxed)) {
        // acquire: pairs with the release that made the slot's record (see
        // _InternLocked), so its text is the one read.
        (void)rep->_refCount.load(std::memory_order_acquire);
        if (!sameText()) {
            return _Visit::Other;
        }
        *word = reinterpret_cast<std::uintptr_t>(rep);
        return _Visit::Found;
    }
    // relaxed: the exchange's acquire orders the record's fields.
    std::uint32_t count = rep->_refCount.load(std::memory_order_relaxed);
    if (count >= Dead) {
        return _Visit::Other; // a free slot, or a record being destroyed
    }
    if (count >= LqToken::_ImmortalThreshold - 1 || count == 0) {
        return _Visit::Locked;
    }
    // acquire: pairs with the release that made the slot's record (the
    // release sequence of the count carries it), so its text is the one
    // read.
    if (!rep->_refCount.compare_exchange_strong(count, count + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        return _Visit::Contended;
    }
    *word = reinterpret_cast<std::uintptr_t>(rep) | LqToken::_CountedTag;
    // A slot reused for a text of the same fast hash: the reference goes
    // back (the caller does it outside its section).
    return sameText() ? _Visit::Found : _Visit::Taken;
}

inline Lq_TokenRegistry::_Quick Lq_TokenRegistry::_QuickLook(_Shard& shard, std::string_view text,
                                                             std::size_t hash,
                                                             std::uintptr_t* word) noexcept
{
    using namespace lq_tokenRegistry;
    Rep* rep = nullptr;
    {
        const Lq_ReadSection section;
        // acquire: pairs with the release that published the table, so its
        // groups are read as built. A table retired meanwhile waits for this
        // section (see readerGrace.h).
        const _Table* const table = _tables[ShardIndex(hash)].load(std::memory_order_acquire);
        // relaxed: see _Table::keyed.
        if (table->keyed.load(std::memory_order_relaxed)) {
            return _Quick::Unsure;
        }
        const std::uint32_t groups = table->groups;
        const std::uint64_t mixed = _Mixed(hash);
        const std::uint32_t first = _FirstGroup(mixed, groups);
        const _Group& group0 = table->group[first];
        const _Group& group1 = table->group[_SecondGroup(mixed, first, groups)];
        // acquire: pairs with the release of _SetSlot, so the record
        // pointers are the control bytes' and the records' fields are set.
        const std::uint64_t control0 = group0.control.load(std::memory_order_acquire);
        const std::uint64_t control1 = group1.control.load(std::memory_order_acquire);
        const std::uint8_t tag = _TagOf(hash);
        const std::uint64_t match0 = Matches(control0, tag);
        const std::uint64_t match1 = Matches(control1, tag);
        const bool ends = (EmptySlots(control0) | EmptySlots(control1)) != 0;
        // The first record of the text's fast hash among the matches.
        const auto find = [&](const _Group& group, std::uint64_t match) -> Rep* {
            for (; match != 0; match &= match - 1) {
                // relaxed: ordered by the control word's load.
                Rep* const candidate =
                    group.records[LowestSlot(match)].load(std::memory_order_relaxed);
                if (candidate != nullptr && LoadHash(&candidate->_hash) == hash) {
                    return candidate;
                }
            }
            return nullptr;
        };
        rep = find(group0, match0);
        if (rep == nullptr) {
            rep = find(group1, match1);
        }
        if (rep == nullptr) {
            return ends ? _Quick::Absent : _Quick::Unsure;
        }
        // An immortal record is never destroyed nor its flag set again, so
        // once the flag reads clear the record and its text stay as they
        // are, and no reference is needed. acquire: pairs with the release
        // of the flag in _FillRecord, for a slot refilled with an immortal
        // record since the group was read; a record made immortal by its
        // copies was made before the group's load above, which orders it
        // (a slot freed, refilled and copied 2^31 times within one section
        // is not a case).
        if (!rep->_isCounted.load(std::memory_order_acquire)) {
            if (rep->_text.size() != text.size() ||
                !Lq_SameBytes(rep->_text.data(), text.data(), text.size())) {
                return _Quick::Unsure; // another text of the same fast hash
            }
            *word = reinterpret_cast<std::uintptr_t>(rep);
            LQ_TOKEN_REGISTRY_COUNT(shard, lookups, 1);
            LQ_TOKEN_REGISTRY_COUNT(shard, visited, 1);
            LQ_TOKEN_REGISTRY_COUNT(shard, comparisons, 1);
            LQ_TOKEN_REGISTRY_COUNT(shard, unlockedHits, 1);
            LQ_TOKEN_REGISTRY_MAX(shard, longestWalk, 1);
            return _Quick::Hit;
        }
        // relaxed: the exchange's acquire orders the record's fields; the
        // counts that only the lock may take a reference from (0, the
        // threshold's, Dead) are left to the whole walk.
        std::uint32_t count = rep->_refCount.load(std::memory_order_relaxed);
        if (count - 1 >= LqToken::_ImmortalThreshold - 2) {
            return _Quick::Unsure;
        }
        // acquire: pairs with the release that made the slot's record (the
        // release sequence of the count carries it), so its text is the one
        // read below.
        if (!rep->_refCount.compare_exchange_strong(count, count + 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
            return _Quick::Contended;
        }
    }
    // The reference keeps the record, and its slab, out of the section.
    *word = reinterpret_cast<std::uintptr_t>(rep) | LqToken::_CountedTag;
    if (rep->_text.size() == text.size() &&
        Lq_SameBytes(rep->_text.data(), text.data(), text.size())) {
        LQ_TOKEN_REGISTRY_COUNT(shard, lookups, 1);
        LQ_TOKEN_REGISTRY_COUNT(shard, visited, 1);
        LQ_TOKEN_REGISTRY_COUNT(shard, comparisons, 1);
        LQ_TOKEN_REGISTRY_COUNT(shard, unlockedHits, 1);
        LQ_TOKEN_REGISTRY_MAX(shard, longestWalk, 1);
        return _Quick::Hit;
    }
    // A slot reused for another text of the same fast hash: the reference
    // goes back, and the whole walk looks.
    _GiveBack(*word);
    *word = 0;
    return _Quick::Unsure;
}

inline std::uintptr_t Lq_TokenRegistry::Intern(std::string_view text, bool immortal)
{
    if (text.empty()) {
        return 0;
    }
    const std::size_t hash = _FastHash(text);
    _Shard& shard = _GetShard(hash);
    std::uintptr_t word = 0;
    const _Quick quick = _QuickLook(shard, text, hash, &word);
    // A hit on an immortal record (no tag bits) serves both kinds of
    // interning; a counted one only counted interning.
    if (quick == _Quick::Hit && (!immortal || (word & LqToken::_TagMask) == 0)) {
        return word;
    }
    return _InternBeyond(shard, text, hash, immortal, quick, word);
}

inline std::uintptr_t Lq_TokenRegistry::Find(std::string_view text) noexcept
{
    if (text.empty()) {
        return 0;
    }
    const std::size_t hash = _FastHash(text);
    _Shard& shard = _GetShard(hash);
    std::uintptr_t word = 0;
    const _Quick quick = _QuickLook(shard, text, hash, &word);
    if (quick == _Quick::Hit) {
        return word;
    }
    return _FindBeyond(shard, text, hash, quick);
}

#endif // LQ_FOUNDATION_INTERNAL_TOKEN_REGISTRY_H
