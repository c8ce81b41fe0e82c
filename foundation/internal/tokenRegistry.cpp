// The token registry's rarer work: rebuilding, sweeping, shrinking and
// switching a shard, its size, and the fork handlers. The paths of interning,
// look-up and release are inline in tokenRegistry.h.

#include "foundation/internal/tokenRegistry.h"

#include <mutex>
#include <new>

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

// ---------------------------------------------------------------------------
// One shard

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
    keyed = true;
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

void Lq_TokenRegistry::PrepareStatics() noexcept
{
    GetInstance();
    LqToken::_GetEmptyString();
}

namespace {

#if !defined(_WIN32)
void LockRegistryForFork() noexcept
{
    Lq_TokenRegistry::GetInstance().LockAll();
}

void UnlockRegistryAfterFork() noexcept
{
    Lq_TokenRegistry::GetInstance().UnlockAll();
}
#endif

// Runs when the library is loaded, before its users can start threads that
// intern: makes the registry and the empty token's text, so that neither a
// fork nor a signal handler can find their one-time initialisation half
// done, and registers the fork handlers (which the C library unregisters if
// the library is unloaded).
struct LoadTimeSetup {
    LoadTimeSetup() noexcept
    {
        Lq_TokenRegistry::PrepareStatics();
#if !defined(_WIN32)
        pthread_atfork(LockRegistryForFork, UnlockRegistryAfterFork, UnlockRegistryAfterFork);
#endif
    }
};

const LoadTimeSetup loadTimeSetup;

} // namespace
