// Test access to the token registry's inner workings, for tests built with
// the library's own sources and LQ_FOUNDATION_TEST_HOOKS (the HOOKS tests of
// CMakeLists.txt): replace its hashes, read its counters and the state of a
// shard, and check that every chain holds what it should.

#ifndef LQ_FOUNDATION_TESTENV_TOKEN_REGISTRY_TEST_ACCESS_H
#define LQ_FOUNDATION_TESTENV_TOKEN_REGISTRY_TEST_ACCESS_H

#if !defined(LQ_FOUNDATION_TEST_HOOKS)
#error "tokenRegistryTestAccess.h needs a test built with the library's sources (HOOKS)"
#endif

#include "foundation/internal/tokenRegistry.h"

#include <cstddef>
#include <mutex>
#include <string_view>

struct Lq_TokenRegistry_TestAccess {
    using Registry = Lq_TokenRegistry;
    using Rep = Registry::Rep;
    using Counters = Lq_TokenRegistryCounters;
    using Hash = std::size_t (*)(std::string_view);

    static constexpr std::size_t NumShards = Registry::NumShards;
    static constexpr int ShardBits = Registry::ShardBits;
    static constexpr std::size_t MinBuckets = Registry::MinBuckets;
    static constexpr std::size_t MaxFastChain = Registry::MaxFastChain;

    // What a shard holds, read under its lock.
    struct ShardState {
        std::size_t size = 0;
        std::size_t buckets = 0;
        std::size_t longestChain = 0;
        std::size_t operationsUntilSweep = 0;
        std::size_t garbage = 0;
        bool keyed = false;
        // Every record is in the bucket of its hash (the fast or the keyed
        // one, as the shard places them) and in this shard, and the chains
        // hold size records.
        bool consistent = true;
    };

    // The shard that holds text's record, by the registry's own hash.
    static std::size_t ShardOf(std::string_view text)
    {
        return Registry::ShardIndex(Registry::_FastHash(text));
    }

    static ShardState State(std::size_t index)
    {
        Registry::_Shard& shard = Registry::GetInstance()._shards[index];
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        ShardState state;
        state.size = shard.size;
        state.buckets = shard.BucketCount();
        state.longestChain = shard.buckets ? shard.LongestChain() : 0;
        state.operationsUntilSweep = shard.operationsUntilSweep;
        state.keyed = shard.IsKeyed();
        std::size_t records = 0;
        for (std::size_t i = 0; i < state.buckets; ++i) {
            for (const Rep* rep = shard.buckets[i]; rep; rep = rep->_next) {
                ++records;
                const std::size_t bucketHash =
                    state.keyed ? Registry::_KeyedHash(rep->_text) : rep->_hash;
                if ((bucketHash & shard.bucketMask) != i ||
                    Registry::ShardIndex(rep->_hash) != index ||
                    Registry::_FastHash(rep->_text) != rep->_hash) {
                    state.consistent = false;
                }
                state.garbage += Registry::_IsGarbage(rep) ? 1 : 0;
            }
        }
        if (records != state.size) {
            state.consistent = false;
        }
        return state;
    }

    // The shard's counters, or all shards' added up.
    static Counters CountersOf(std::size_t index)
    {
        Registry::_Shard& shard = Registry::GetInstance()._shards[index];
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        return shard.counters;
    }
    static Counters AllCounters()
    {
        Counters sum;
        for (std::size_t i = 0; i < NumShards; ++i) {
            sum += CountersOf(i);
        }
        return sum;
    }
    static void ResetCounters()
    {
        for (Registry::_Shard& shard : Registry::GetInstance()._shards) {
            std::lock_guard<Lq_ShardLock> lock(shard.lock);
            shard.counters = Counters();
        }
    }

    // Replaces the registry's hashes (null: the real ones). Only while no
    // record interned under other hashes is still held.
    static void SetHashes(Hash fast, Hash keyed)
    {
        lq_tokenRegistryTestHooks.fastHash = fast;
        lq_tokenRegistryTestHooks.keyedHash = keyed;
    }
};

#endif // LQ_FOUNDATION_TESTENV_TOKEN_REGISTRY_TEST_ACCESS_H
