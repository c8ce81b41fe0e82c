#include "foundation/tokenRegistry.h"

#include "foundation/neverDestroyed.h"

#include <cassert>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#if !defined(_WIN32)
#include <pthread.h>
#endif

using Rep = Lq_TokenRegistry::Rep;

#if defined(LQ_FOUNDATION_TEST_HOOKS)
Lq_TokenRegistryTestHooks lq_tokenRegistryTestHooks;

Lq_TokenRegistryCounters&
Lq_TokenRegistryCounters::operator+=(const Lq_TokenRegistryCounters& other)
{
    lookups += other.lookups;
    visited += other.visited;
    comparisons += other.comparisons;
    longestWalk = longestWalk > other.longestWalk ? longestWalk : other.longestWalk;
    keyedHashes += other.keyedHashes;
    operations += other.operations;
    sweeps += other.sweeps;
    sweptBuckets += other.sweptBuckets;
    sweptRecords += other.sweptRecords;
    destroyedAsGarbage += other.destroyedAsGarbage;
    grows += other.grows;
    shrinks += other.shrinks;
    switchesToKeyed += other.switchesToKeyed;
    return *this;
}
#endif

Lq_TokenRegistry& Lq_TokenRegistry::GetInstance() noexcept
{
    static LqNeverDestroyed<Lq_TokenRegistry> registry;
    return *registry;
}

std::size_t Lq_TokenRegistry::_FastHash(std::string_view text) noexcept
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    if (lq_tokenRegistryTestHooks.fastHash) {
        return lq_tokenRegistryTestHooks.fastHash(text);
    }
#endif
    return Lq_HashText(text);
}

std::size_t Lq_TokenRegistry::_KeyedHash(std::string_view text) noexcept
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    if (lq_tokenRegistryTestHooks.keyedHash) {
        return lq_tokenRegistryTestHooks.keyedHash(text);
    }
#endif
    return Lq_KeyedHashText(text, Lq_GetProcessHashKey());
}

bool Lq_TokenRegistry::_IsGarbage(const Rep* rep) noexcept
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

// ---------------------------------------------------------------------------
// One shard

std::size_t Lq_TokenRegistry::_Shard::BucketHashOf(const Rep* rep) noexcept
{
    if (!IsKeyed()) {
        return rep->_hash;
    }
    LQ_TOKEN_REGISTRY_COUNT(*this, keyedHashes, 1);
    return _KeyedHash(rep->_text);
}

Rep** Lq_TokenRegistry::_Shard::FindLink(std::string_view text, std::size_t hash,
                                         std::size_t bucketHash, std::size_t* walked) noexcept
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

Rep** Lq_TokenRegistry::_Shard::FindLink(const Rep* rep) noexcept
{
    Rep** link = &buckets[BucketHashOf(rep) & bucketMask];
    while (*link != rep) {
        link = &(*link)->_next;
    }
    return link;
}

std::size_t Lq_TokenRegistry::_Shard::ChainLength(std::size_t bucketHash) const noexcept
{
    std::size_t length = 0;
    for (const Rep* rep = buckets[bucketHash & bucketMask]; rep; rep = rep->_next) {
        ++length;
    }
    return length;
}

std::size_t Lq_TokenRegistry::_Shard::LongestChain() const noexcept
{
    std::size_t longest = 0;
    for (std::size_t i = 0; i < BucketCount(); ++i) {
        const std::size_t length = ChainLength(i);
        longest = length > longest ? length : longest;
    }
    return longest;
}

std::size_t Lq_TokenRegistry::_Shard::CountLive() const noexcept
{
    std::size_t live = 0;
    for (std::size_t i = 0; i < BucketCount(); ++i) {
        for (const Rep* rep = buckets[i]; rep; rep = rep->_next) {
            live += _IsGarbage(rep) ? 0 : 1;
        }
    }
    return live;
}

void Lq_TokenRegistry::_Shard::Link(Rep* rep, std::size_t bucketHash) noexcept
{
    Rep*& head = buckets[bucketHash & bucketMask];
    rep->_next = head;
    head = rep;
    ++size;
}

void Lq_TokenRegistry::_Shard::Unlink(Rep** link) noexcept
{
    *link = (*link)->_next;
    --size;
}

void Lq_TokenRegistry::_Shard::Rebuild(Rep** into, std::size_t count) noexcept
{
    // Every live record onto one list, the garbage destroyed; then the list
    // into the new buckets.
    Rep* live = nullptr;
    for (std::size_t i = 0; i < BucketCount(); ++i) {
        for (Rep* rep = buckets[i]; rep;) {
            Rep* const next = rep->_next;
            if (_IsGarbage(rep)) {
                LQ_TOKEN_REGISTRY_COUNT(*this, destroyedAsGarbage, 1);
                delete rep;
            } else {
                rep->_next = live;
                live = rep;
            }
            rep = next;
        }
        buckets[i] = nullptr;
    }
    if (into != buckets) {
        delete[] buckets;
        buckets = into;
    }
    bucketMask = count - 1;
    size = 0;
    while (live) {
        Rep* const next = live->_next;
        Link(live, BucketHashOf(live));
        live = next;
    }
    operationsUntilSweep = count;
}

void Lq_TokenRegistry::_Shard::CountOperation() noexcept
{
    LQ_TOKEN_REGISTRY_COUNT(*this, operations, 1);
    if (--operationsUntilSweep == 0) {
        Sweep();
        ShrinkIfSparse();
    }
}

void Lq_TokenRegistry::_Shard::Sweep() noexcept
{
    LQ_TOKEN_REGISTRY_COUNT(*this, sweeps, 1);
    LQ_TOKEN_REGISTRY_COUNT(*this, sweptBuckets, BucketCount());
    LQ_TOKEN_REGISTRY_COUNT(*this, sweptRecords, size);
    for (std::size_t i = 0; i < BucketCount(); ++i) {
        for (Rep** link = &buckets[i]; *link;) {
            Rep* const rep = *link;
            if (_IsGarbage(rep)) {
                Unlink(link);
                LQ_TOKEN_REGISTRY_COUNT(*this, destroyedAsGarbage, 1);
                delete rep;
            } else {
                link = &rep->_next;
            }
        }
    }
    // As many operations as there are buckets pay for the next sweep's
    // visits: the buckets, and the records, fewer than them.
    operationsUntilSweep = BucketCount();
}

void Lq_TokenRegistry::_Shard::ShrinkIfSparse() noexcept
{
    const std::size_t count = BucketCount();
    if (count <= MinBuckets || size >= count / 4) {
        return;
    }
    // Load factor 1/2 at most after the shrink, so that the next resize,
    // either way, is as many operations away as the shrink cost.
    std::size_t smaller = MinBuckets;
    while (smaller < 2 * size) {
        smaller *= 2;
    }
    Rep** const into = new (std::nothrow) Rep*[smaller]();
    if (!into) {
        return; // keeps the larger buckets, which work as well
    }
    LQ_TOKEN_REGISTRY_COUNT(*this, shrinks, 1);
    Rebuild(into, smaller);
    CheckChains();
}

void Lq_TokenRegistry::_Shard::SwitchToKeyed() noexcept
{
    LQ_TOKEN_REGISTRY_COUNT(*this, switchesToKeyed, 1);
    // relaxed: see IsKeyed(); the lock publishes it with the rebuilt chains.
    keyed.store(true, std::memory_order_relaxed);
    Rebuild(buckets, BucketCount());
}

void Lq_TokenRegistry::_Shard::CheckChains() noexcept
{
    if (!IsKeyed() && LongestChain() > MaxFastChain) {
        SwitchToKeyed();
    }
}

// ---------------------------------------------------------------------------
// The registry's operations

std::uintptr_t Lq_TokenRegistry::Intern(std::string_view text, bool immortal)
{
    if (text.empty()) {
        return 0;
    }
    const std::size_t hash = _FastHash(text);
    _Shard& shard = _GetShard(hash);
    // The keyed hash, where the shard needs it, is computed before the lock
    // and only in the rare case of a switch meanwhile under it.
    bool keyed = shard.IsKeyed();
    std::size_t bucketHash = keyed ? _KeyedHash(text) : hash;
    std::lock_guard<Lq_ShardLock> lock(shard.lock);
    if (keyed != shard.IsKeyed()) {
        keyed = true;
        bucketHash = _KeyedHash(text);
    }
    LQ_TOKEN_REGISTRY_COUNT(shard, keyedHashes, keyed ? 1 : 0);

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
        // Also revives a record left at count 0 by racing releases.
        if (rep->_refCount.fetch_add(1, std::memory_order_relaxed) >= LqToken::_ImmortalThreshold) {
            LqToken::_MakeImmortal(rep);
            return address;
        }
        return address | LqToken::_CountedTag;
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
    if (!keyed && chain > MaxFastChain) {
        shard.SwitchToKeyed();
    }
    shard.CountOperation();

    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
    assert((address & LqToken::_TagMask) == 0);
    return immortal ? address : address | LqToken::_CountedTag;
}

std::uintptr_t Lq_TokenRegistry::Find(std::string_view text) noexcept
{
    if (text.empty()) {
        return 0;
    }
    const std::size_t hash = _FastHash(text);
    _Shard& shard = _GetShard(hash);
    bool keyed = shard.IsKeyed();
    std::size_t bucketHash = keyed ? _KeyedHash(text) : hash;
    std::lock_guard<Lq_ShardLock> lock(shard.lock);
    if (keyed != shard.IsKeyed()) {
        keyed = true;
        bucketHash = _KeyedHash(text);
    }
    LQ_TOKEN_REGISTRY_COUNT(shard, keyedHashes, keyed ? 1 : 0);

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
    rep->_refCount.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<std::uintptr_t>(rep) | LqToken::_CountedTag;
}

void Lq_TokenRegistry::PossiblyDestroy(Rep* rep) noexcept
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

std::size_t Lq_TokenRegistry::Size() noexcept
{
    std::size_t size = 0;
    for (_Shard& shard : _shards) {
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        size += shard.size;
    }
    return size;
}

void Lq_TokenRegistry::LockAll() noexcept
{
    for (_Shard& shard : _shards) {
        shard.lock.lock();
    }
}

void Lq_TokenRegistry::UnlockAll() noexcept
{
    for (auto shard = _shards.rbegin(); shard != _shards.rend(); ++shard) {
        shard->lock.unlock();
    }
}

#if !defined(_WIN32)
namespace {

void LockRegistryForFork() noexcept
{
    Lq_TokenRegistry::GetInstance().LockAll();
}

void UnlockRegistryAfterFork() noexcept
{
    Lq_TokenRegistry::GetInstance().UnlockAll();
}

// Registers the fork handlers when the library is loaded, before its users
// can start threads that intern, and creates the registry then, so that no
// fork can find its one-time initialisation half done. The C library
// unregisters them if the library is unloaded.
struct ForkHandlers {
    ForkHandlers() noexcept
    {
        Lq_TokenRegistry::GetInstance();
        pthread_atfork(LockRegistryForFork, UnlockRegistryAfterFork, UnlockRegistryAfterFork);
    }
};

const ForkHandlers forkHandlers;

} // namespace
#endif
