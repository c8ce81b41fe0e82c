// Lq_TokenRegistry: interns texts into LqToken's representation records and
// destroys counted records whose last reference is gone. Internal to the
// foundation library; not installed.
//
// Records live in 1,024 shards chosen by the top bits of the text's fast hash
// (Lq_HashText), each guarded by its own Lq_ShardLock and on its own cache
// line. Interning and the slow path of release both run under the shard's
// lock, so a record cannot be revived and destroyed at once. The inline copy
// and release work on the count without the lock (see token.h). So many
// shards (64 KB of them) because every interning writes its shard's line: with
// 64, threads interning texts of their own still took each other's lock lines
// on almost every interning; with 1,024 a line is rarely another thread's.
//
// A shard is a chained hash table whose nodes are the records themselves: a
// record's _hash is its text's fast hash, fixed for its life, and _next the
// next record of its bucket. A new text costs one allocation beyond its own
// string buffer, and growing the buckets a second one.
//
// Chosen texts. The fast hash has no secret, so whoever reads it can make any
// number of texts of one hash, and a chain of them would make every insertion
// walk all the others. Ordinary texts practically never make a chain longer
// than MaxFastChain records (at load factor 1 an insertion finds 12 records
// in its bucket with probability below 1e-9), so a shard where an insertion
// would make one switches for good to placing its records by their keyed
// hash (Lq_KeyedHashText under the process's secret key): its buckets are
// rebuilt in place, and its look-ups, insertions and slow releases compute
// that hash too. A switched shard costs one SipHash-1-3 more per operation;
// the others, and every shard until texts are chosen against it, cost
// nothing more. The shard is still chosen by the fast hash, so chosen texts
// can crowd one shard's lock, but no longer its chains. Until a shard
// switches, no walk passes more than MaxFastChain records: growth only
// splits chains, and a shrink that merges them checks them.
//
// Garbage. A counted record at count 0 has no handle left: every counted
// handle holds one reference until its release subtracts it, and a release
// that is about to enter the slow path still holds its own. Such a record is
// left behind when two releases race on a count of 2. No handle will ever
// reach the slow path for it again, so under the shard's lock it is garbage:
// interning revives it if its text comes back; Find, a sweep or a rebuild of
// the buckets destroys it otherwise.
//
// Sweeps and sizes. A shard sweeps its buckets after as many insertions and
// destructions as it has buckets (at least MinBuckets), so a sweep is paid
// for by at least as many operations as the buckets and records it visits
// (the load factor stays below 1). Growth is decided by the live records:
// when garbage makes room, the shard sweeps instead of growing, and growth
// rebuilds without the garbage. A shard that holds fewer records than a
// quarter of its buckets halves them or more, back to MinBuckets, so that a
// registry that once held a million texts gives the memory back and stays
// as fast as before the peak.
//
// Failure. Interning allocates everything it needs (buckets, string, record)
// before it changes anything, so an allocation failure leaves the registry as
// it was and reaches the caller as std::bad_alloc. Find, the slow release and
// the size never allocate, except that a shrink asks for its smaller buckets
// without throwing and keeps the larger ones if it gets none.
//
// Fork. Every shard's lock is taken, in shard order, by a pthread_atfork
// prepare handler, and released in the parent and in the child, so a child
// forked while other threads intern finds every shard free and its records
// as they were.

#ifndef LQ_FOUNDATION_INTERNAL_TOKEN_REGISTRY_H
#define LQ_FOUNDATION_INTERNAL_TOKEN_REGISTRY_H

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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#if defined(LQ_FOUNDATION_TEST_HOOKS)
// Test builds only (the library's sources compiled into a test with this
// definition): what the registry's operations did, counted per shard under
// its lock.
struct Lq_TokenRegistryCounters {
    std::uint64_t lookups = 0;     // walks of a chain for a text
    std::uint64_t visited = 0;     // records those walks passed
    std::uint64_t comparisons = 0; // texts compared byte by byte (hash and length matched)
    std::uint64_t longestWalk = 0; // records of the longest such walk
    std::uint64_t keyedHashes = 0; // keyed hashes computed
    std::uint64_t operations = 0;  // insertions and destructions counted toward a sweep
    std::uint64_t sweeps = 0;
    std::uint64_t sweptBuckets = 0;
    std::uint64_t sweptRecords = 0;
    std::uint64_t destroyedAsGarbage = 0; // by sweeps, rebuilds and Find
    std::uint64_t grows = 0;
    std::uint64_t shrinks = 0;
    std::uint64_t switchesToKeyed = 0;

    Lq_TokenRegistryCounters& operator+=(const Lq_TokenRegistryCounters& other);
};

// Test builds only: replacements of the two hashes, set while no other
// thread uses the registry; null for the real ones.
struct Lq_TokenRegistryTestHooks {
    std::size_t (*fastHash)(std::string_view text) = nullptr;
    std::size_t (*keyedHash)(std::string_view text) = nullptr;
};
extern Lq_TokenRegistryTestHooks lq_tokenRegistryTestHooks;

#define LQ_TOKEN_REGISTRY_COUNT(shard, counter, n) ((shard).counters.counter += (n))
#else
#define LQ_TOKEN_REGISTRY_COUNT(shard, counter, n) ((void)0)
#endif

// The process-wide registry of token records. Thread-safe: every operation
// takes the lock of the one shard it works on.
class Lq_TokenRegistry {
public:
    using Rep = LqToken::_Rep;

    static constexpr std::size_t NumShards = 1024;
    static constexpr int ShardBits = 10;
    static_assert(std::size_t{1} << ShardBits == NumShards, "shards by the hash's top bits");

    // The fewest buckets of a shard that holds any; also the fewest
    // operations between two sweeps.
    static constexpr std::size_t MinBuckets = 16;

    // The longest chain a shard allows while it places records by the fast
    // hash; an insertion that would make a longer one switches the shard to
    // the keyed hash.
    static constexpr std::size_t MaxFastChain = 12;

    // The registry; never destroyed, so tokens released by exit handlers in
    // any order still find it.
    static Lq_TokenRegistry& GetInstance() noexcept;

    // The shard of a text whose fast hash is hash.
    static constexpr std::size_t ShardIndex(std::size_t hash) noexcept
    {
        return hash >> (std::numeric_limits<std::size_t>::digits - ShardBits);
    }

    // Returns the word of a handle on text's record, creating the record if
    // there is none. Strong guarantee: on std::bad_alloc nothing changed.
    std::uintptr_t Intern(std::string_view text, bool immortal);

    // Returns the word of a handle on text's record, or 0 if there is none.
    std::uintptr_t Find(std::string_view text) noexcept;

    // Drops one reference of rep and destroys it if that was the last.
    void PossiblyDestroy(Rep* rep) noexcept;

    // The records held, garbage included.
    std::size_t Size() noexcept;

    // Creates the registry and the empty token's text; run when the library
    // is loaded.
    static void PrepareStatics() noexcept;

    // Take and release every shard's lock, in shard order: the fork
    // handlers.
    void LockAll() noexcept;
    void UnlockAll() noexcept;

private:
    friend struct Lq_TokenRegistry_TestAccess;

    static std::size_t _FastHash(std::string_view text) noexcept;
    static std::size_t _KeyedHash(std::string_view text) noexcept;

    // A counted record that no handle refers to. Called under the shard's
    // lock.
    static bool _IsGarbage(const Rep* rep) noexcept;

    // A new counted reference on rep, a record found under its shard's lock
    // (one left at count 0 by racing releases revives): the handle's word.
    // The reference that takes the count to the threshold makes the record
    // immortal, as a copy's does.
    static std::uintptr_t _TakeReference(Rep* rep) noexcept;

    // One shard: a chained hash table of records, used under its lock only.
    // A cache line of its own, so that
    // threads on neighbouring shards do not contend for one line.
    struct alignas(64) _Shard {
        Lq_ShardLock lock;
        // Set for good when the shard switches to placing its records by
        // their keyed hash.
        bool keyed = false;
        Rep** buckets = nullptr; // a power of two of them, or none yet
        std::size_t bucketMask = 0;
        std::size_t size = 0;
        // Insertions and destructions left before the next sweep.
        std::size_t operationsUntilSweep = 0;
#if defined(LQ_FOUNDATION_TEST_HOOKS)
        Lq_TokenRegistryCounters counters;
#endif

        bool IsKeyed() const noexcept
        {
            return keyed;
        }

        std::size_t BucketCount() const noexcept
        {
            return buckets ? bucketMask + 1 : 0;
        }

        // The hash that places rep in this shard's buckets.
        std::size_t BucketHashOf(const Rep* rep) noexcept;

        // The hash that places text, whose fast hash is hash, in this
        // shard's buckets. Called under the lock: taking the shard's line by
        // the lock first spares a contended interning a second transfer of
        // the line, which a read of the keyed flag before it would cost.
        std::size_t BucketHashOf(std::string_view text, std::size_t hash) noexcept;

        // The link that holds text's record, or null; *walked is the number
        // of records passed.
        Rep** FindLink(std::string_view text, std::size_t hash, std::size_t bucketHash,
                       std::size_t* walked) noexcept;

        // The link that holds rep, which is in this shard.
        Rep** FindLink(const Rep* rep) noexcept;

        // The number of records in bucketHash's chain.
        std::size_t ChainLength(std::size_t bucketHash) const noexcept;

        // The longest chain.
        std::size_t LongestChain() const noexcept;

        // The records that are not garbage.
        std::size_t CountLive() const noexcept;

        void Link(Rep* rep, std::size_t bucketHash) noexcept;
        void Unlink(Rep** link) noexcept;

        // Moves the live records into `into`, count buckets (which may be
        // the current ones), destroys the garbage and frees the old buckets
        // if they are others. Resets the sweep's countdown.
        void Rebuild(Rep** into, std::size_t count) noexcept;

        // Counts an insertion or destruction; sweeps when it is the sweep's
        // turn.
        void CountOperation() noexcept;

        // Destroys the garbage in place.
        void Sweep() noexcept;

        // Gives buckets back when the shard holds fewer records than a
        // quarter of them.
        void ShrinkIfSparse() noexcept;

        // Places every record by its keyed hash from now on.
        void SwitchToKeyed() noexcept;

        // After a rebuild by the fast hash, switches if a chain is too long.
        void CheckChains() noexcept;
    };

    _Shard& _GetShard(std::size_t hash) noexcept
    {
        return _shards[ShardIndex(hash)];
    }

    std::array<_Shard, NumShards> _shards;
};

// The operations on the paths of interning, look-up and release, inline in
// the one unit that calls them (token.cpp); the rest is in tokenRegistry.cpp.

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

inline bool Lq_TokenRegistry::_IsGarbage(const Rep* rep) noexcept
{
    // relaxed: the flag is cleared only under the shard's lock or by a copy
    // of a live handle, whose record is not at count 0.
    if (!rep->_isCounted.load(std::memory_order_relaxed)) {
        return false;
    }
    // acquire: pairs with the release decrements of the fast path, so the
    // last uses of the record by the handles that left it come before its
    // destruction.
    return rep->_refCount.load(std::memory_order_acquire) == 0;
}

inline std::size_t Lq_TokenRegistry::_Shard::BucketHashOf(const Rep* rep) noexcept
{
    if (!IsKeyed()) {
        return rep->_hash;
    }
    LQ_TOKEN_REGISTRY_COUNT(*this, keyedHashes, 1);
    return _KeyedHash(rep->_text);
}

inline std::size_t Lq_TokenRegistry::_Shard::BucketHashOf(std::string_view text,
                                                          std::size_t hash) noexcept
{
    if (!IsKeyed()) {
        return hash;
    }
    LQ_TOKEN_REGISTRY_COUNT(*this, keyedHashes, 1);
    return _KeyedHash(text);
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

inline Lq_TokenRegistry::Rep** Lq_TokenRegistry::_Shard::FindLink(std::string_view text,
                                                                  std::size_t hash,
                                                                  std::size_t bucketHash,
                                                                  std::size_t* walked) noexcept
{
    std::size_t passed = 0;
    Rep** found = nullptr;
    if (buckets) {
        for (Rep** link = &buckets[bucketHash & bucketMask]; *link; link = &(*link)->_next) {
            const Rep* const rep = *link;
            if (rep->_hash == hash && rep->_text.size() == text.size()) {
                LQ_TOKEN_REGISTRY_COUNT(*this, comparisons, 1);
                if (Lq_SameBytes(rep->_text.data(), text.data(), text.size())) {
                    found = link;
                    break;
                }
            }
            ++passed;
        }
    }
    LQ_TOKEN_REGISTRY_COUNT(*this, lookups, 1);
    LQ_TOKEN_REGISTRY_COUNT(*this, visited, passed + (found ? 1 : 0));
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    if (passed + 1 > counters.longestWalk) {
        counters.longestWalk = passed + 1;
    }
#endif
    *walked = passed;
    return found;
}

inline Lq_TokenRegistry::Rep** Lq_TokenRegistry::_Shard::FindLink(const Rep* rep) noexcept
{
    Rep** link = &buckets[BucketHashOf(rep) & bucketMask];
    while (*link != rep) {
        link = &(*link)->_next;
    }
    return link;
}

inline void Lq_TokenRegistry::_Shard::Link(Rep* rep, std::size_t bucketHash) noexcept
{
    Rep*& head = buckets[bucketHash & bucketMask];
    rep->_next = head;
    head = rep;
    ++size;
}

inline void Lq_TokenRegistry::_Shard::Unlink(Rep** link) noexcept
{
    *link = (*link)->_next;
    --size;
}

inline void Lq_TokenRegistry::_Shard::CountOperation() noexcept
{
    LQ_TOKEN_REGISTRY_COUNT(*this, operations, 1);
    if (--operationsUntilSweep == 0) {
        Sweep();
        ShrinkIfSparse();
    }
}

inline std::uintptr_t Lq_TokenRegistry::Intern(std::string_view text, bool immortal)
{
    if (text.empty()) {
        return 0;
    }
    const std::size_t hash = _FastHash(text);
    _Shard& shard = _GetShard(hash);
    std::lock_guard<Lq_ShardLock> lock(shard.lock);
    const std::size_t bucketHash = shard.BucketHashOf(text, hash);

    // Memory orders under the lock are relaxed: the shard's lock orders
    // them with every other interning and slow-path release; the inline
    // readers tolerate a stale flag (see token.h).
    std::size_t walked = 0;
    if (Rep** const link = shard.FindLink(text, hash, bucketHash, &walked)) {
        Rep* const rep = *link;
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
        if (immortal) {
            // Handles made earlier keep their tag bits; their copies and
            // releases see the cleared flag and leave the count alone.
            rep->_isCounted.store(0, std::memory_order_relaxed);
            return address;
        }
        if (!rep->_isCounted.load(std::memory_order_relaxed)) {
            return address;
        }
        return _TakeReference(rep);
    }

    // A new record. Whatever may throw comes first: more buckets if the live
    // records fill them, the text's copy, the record. Nothing after them
    // throws, so a failure leaves the shard as it was.
    std::size_t grownCount = 0;
    bool sweepFirst = false;
    if (!shard.buckets) {
        grownCount = MinBuckets;
    } else if (shard.size >= shard.bucketMask) { // load factor 1
        if (shard.CountLive() >= shard.bucketMask) {
            grownCount = 2 * shard.BucketCount();
        } else {
            sweepFirst = true; // garbage makes the room
        }
    }
    std::unique_ptr<Rep*[]> grown;
    if (grownCount) {
        grown = std::make_unique<Rep*[]>(grownCount);
    }
    std::string copy(text);
    std::unique_ptr<Rep> owned =
        std::make_unique<Rep>(std::move(copy), hash, immortal ? 0 : 1, !immortal);

    if (grown) {
        LQ_TOKEN_REGISTRY_COUNT(shard, grows, shard.buckets ? 1 : 0);
        shard.Rebuild(grown.release(), grownCount);
    } else if (sweepFirst) {
        shard.Sweep();
    }
    Rep* const rep = owned.release();
    shard.Link(rep, bucketHash);
    const std::size_t chain = grownCount || sweepFirst ? shard.ChainLength(bucketHash) : walked + 1;
    if (!shard.IsKeyed() && chain > MaxFastChain) {
        shard.SwitchToKeyed();
    }
    shard.CountOperation();

    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
    assert((address & LqToken::_TagMask) == 0);
    return immortal ? address : address | LqToken::_CountedTag;
}

inline std::uintptr_t Lq_TokenRegistry::Find(std::string_view text) noexcept
{
    if (text.empty()) {
        return 0;
    }
    const std::size_t hash = _FastHash(text);
    _Shard& shard = _GetShard(hash);
    std::lock_guard<Lq_ShardLock> lock(shard.lock);
    const std::size_t bucketHash = shard.BucketHashOf(text, hash);

    std::size_t walked = 0;
    Rep** const link = shard.FindLink(text, hash, bucketHash, &walked);
    if (!link) {
        return 0;
    }
    Rep* const rep = *link;
    // relaxed: as in Intern(), under the lock.
    if (!rep->_isCounted.load(std::memory_order_relaxed)) {
        return reinterpret_cast<std::uintptr_t>(rep);
    }
    if (_IsGarbage(rep)) {
        shard.Unlink(link);
        LQ_TOKEN_REGISTRY_COUNT(shard, destroyedAsGarbage, 1);
        delete rep;
        shard.CountOperation();
        shard.ShrinkIfSparse();
        return 0;
    }
    // Not at count 0, and no other thread can destroy it while the lock is
    // held: taking a reference is safe.
    return _TakeReference(rep);
}

inline void Lq_TokenRegistry::PossiblyDestroy(Rep* rep) noexcept
{
    // The fast hash never changes, so the shard is found without the lock.
    _Shard& shard = _GetShard(rep->_hash);
    std::unique_lock<Lq_ShardLock> lock(shard.lock);

    // relaxed: the flag is cleared only under this lock or by a copy that
    // saturated the count. It may have been cleared since the caller's
    // inline test; an immortal record keeps its count as it is and is never
    // destroyed.
    if (!rep->_isCounted.load(std::memory_order_relaxed)) {
        return;
    }
    // acq_rel: acquire pairs with the release decrements of other handles,
    // so their last uses of the record come before its destruction; release
    // serves the next decrement that may destroy it.
    if (rep->_refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // The count is 0 and no handle is left: new references come only from
    // interning, which waits for this lock, or from copies of live handles.
    shard.Unlink(shard.FindLink(rep));
    shard.CountOperation();
    shard.ShrinkIfSparse();
    lock.unlock();
    delete rep;
}

#endif // LQ_FOUNDATION_INTERNAL_TOKEN_REGISTRY_H
