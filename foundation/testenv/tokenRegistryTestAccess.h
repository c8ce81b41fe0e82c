// Test access to the token registry's inner workings, for tests built with
// the library's own sources and LQ_FOUNDATION_TEST_HOOKS (the HOOKS tests of
// CMakeLists.txt): replace its hashes, read its counters and the state of a
// shard, and check that its index and slabs hold what they should.

#ifndef LQ_FOUNDATION_TESTENV_TOKEN_REGISTRY_TEST_ACCESS_H
#define LQ_FOUNDATION_TESTENV_TOKEN_REGISTRY_TEST_ACCESS_H

#if !defined(LQ_FOUNDATION_TEST_HOOKS)
#error "tokenRegistryTestAccess.h needs a test built with the library's sources (HOOKS)"
#endif

#include "foundation/internal/tokenRegistry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <type_traits>

struct Lq_TokenRegistry_TestAccess {
    using Registry = Lq_TokenRegistry;
    using Rep = Registry::Rep;
    using Counters = Lq_TokenRegistryCounters;
    using Hash = std::size_t (*)(std::string_view);

    static constexpr std::size_t NumShards = Registry::NumShards;
    static constexpr int ShardBits = Registry::ShardBits;
    // The slots of a shard's smallest index, which it starts with.
    static constexpr std::size_t MinSlots = std::size_t{Registry::MinGroups} * Registry::GroupSlots;
    static constexpr std::size_t MaxFastChain = Registry::MaxFastChain;
    static constexpr std::size_t StaticRecords = Registry::StaticRecords;

    // What a shard holds, read under its lock.
    struct ShardState {
        std::size_t size = 0;
        std::size_t slots = 0;     // of the index
        std::size_t full = 0;      // slots that name a record
        std::size_t deleted = 0;   // slots left by a removal that walks pass
        std::size_t tableRoom = 0; // insertions into empty slots before a rebuild
        std::size_t slabSlots = 0; // of every slab
        std::size_t freeSlots = 0; // of the slabs, for new records without a new slab
        std::size_t heapSlabs = 0;
        // The most records that a look-up of a held text looks at (their
        // control byte matched) before it finds its own.
        std::size_t longestWalk = 0;
        std::size_t operationsUntilSweep = 0;
        std::size_t garbage = 0;
        bool keyed = false;
        bool staticIndex = false; // the shard's static index is in use
        // Every record of the slabs is in the index, at the place its hash
        // (the fast or the keyed one, as the shard places them) gives, in
        // this shard and with its fast hash; the index names nothing else;
        // the counts agree.
        bool consistent = true;
    };

    // The shard that holds text's record, by the registry's own hash.
    static std::size_t ShardOf(std::string_view text)
    {
        return Registry::ShardIndex(Registry::_FastHash(text));
    }

    static ShardState State(std::size_t index)
    {
        using namespace lq_tokenRegistry;
        Registry& registry = Registry::GetInstance();
        Registry::_Shard& shard = registry._shards[index];
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        const Registry::_Table& table = *registry._TableOf(shard).load();
        ShardState state;
        state.size = shard.size;
        state.slots = table.Slots();
        state.full = shard.counts.full;
        state.deleted = shard.counts.deleted;
        state.tableRoom = table.MaxUsed() - shard.counts.full - shard.counts.deleted;
        state.heapSlabs = shard.heapSlabs;
        state.operationsUntilSweep = shard.operationsUntilSweep;
        state.keyed = table.keyed.load();
        state.staticIndex = table.isStatic;
        std::size_t records = 0;
        std::size_t slabs = 0;
        for (Registry::_Slab* slab = shard.slabs; slab != nullptr; slab = slab->next) {
            ++slabs;
            state.slabSlots += slab->capacity;
            state.freeSlots += slab->capacity - slab->Used();
            for (std::uint32_t slot = 0; slot < slab->capacity; ++slot) {
                if (!slab->used.Test(slot)) {
                    continue;
                }
                const Rep* const rep = slab->Records() + slot;
                ++records;
                state.garbage += Registry::_IsGarbage(rep) ? 1 : 0;
                if (Registry::ShardIndex(rep->_hash) != index ||
                    Registry::_FastHash(rep->_text) != rep->_hash ||
                    Registry::_SlabOf(rep) != slab) {
                    state.consistent = false;
                }
                // Walked to as a look-up walks: the records whose control
                // byte matches, until its own; never past the ends of
                // _WalkEnd.
                const std::size_t bucketHash =
                    state.keyed ? Registry::_KeyedHash(rep->_text) : rep->_hash;
                Registry::_Probe probe = Registry::_ProbeOf(bucketHash, table.groups);
                Registry::_WalkEnd end;
                std::size_t looked = 0;
                bool found = false;
                for (std::uint32_t g = 0; g < table.groups && !found; ++g) {
                    const Registry::_Group& group = table.group[probe.group];
                    const std::uint64_t control = group.control.load();
                    for (std::uint32_t i = 0; i < Registry::GroupSlots && !found; ++i) {
                        if (ByteOf(control, i) != probe.tag) {
                            continue;
                        }
                        ++looked;
                        found = group.records[i].load() == rep;
                    }
                    if (!found && end.After(g, control)) {
                        break;
                    }
                    Registry::_Next(&probe, table.groups);
                }
                state.consistent = state.consistent && found;
                state.longestWalk = looked > state.longestWalk ? looked : state.longestWalk;
            }
        }
        std::size_t named = 0;
        for (std::uint32_t g = 0; g < table.groups; ++g) {
            const Registry::_Group& group = table.group[g];
            const std::uint64_t control = group.control.load();
            if (ByteOf(control, Registry::GroupSlots) != kDeleted) {
                state.consistent = false; // the padding byte is never taken
            }
            for (std::uint32_t i = 0; i < Registry::GroupSlots; ++i) {
                if (ByteOf(control, i) >= 0x80) {
                    ++named;
                    if (group.records[i].load() == nullptr) {
                        state.consistent = false;
                    }
                }
            }
        }
        if (records != state.size || named != state.size || shard.counts.full != state.size ||
            slabs != state.heapSlabs + 1) {
            state.consistent = false;
        }
        return state;
    }

    // The shard's counters, or all shards' added up.
    static Counters CountersOf(std::size_t index)
    {
        return Registry::GetInstance()._storage[index].counters.Read();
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
        for (std::size_t i = 0; i < NumShards; ++i) {
            Registry::GetInstance()._storage[i].counters.Reset();
        }
    }

    // The keyed hash by which a switched shard places its records.
    static std::size_t KeyedHash(std::string_view text) { return Registry::_KeyedHash(text); }

    // Replaces the registry's hashes (null: the real ones). Only while no
    // record interned under other hashes is still held.
    static void SetHashes(Hash fast, Hash keyed)
    {
        lq_tokenRegistryTestHooks.fastHash = fast;
        lq_tokenRegistryTestHooks.keyedHash = keyed;
    }

    // A shard's lock, to hold it as a writer does.
    static Lq_ShardLock& LockOf(std::size_t index)
    {
        return Registry::GetInstance()._shards[index].lock;
    }
#if defined(__linux__)
    // The futex lock's state word (shardLock.h): 0 free, 1 held, 2 held with
    // a thread waiting or about to sleep. Its only member.
    static std::uint32_t LockState(std::size_t index)
    {
        static_assert(std::is_standard_layout<Lq_ShardLock>::value &&
                          sizeof(Lq_ShardLock) == sizeof(std::atomic<std::uint32_t>),
                      "the lock is its state word");
        return reinterpret_cast<const std::atomic<std::uint32_t>&>(LockOf(index)).load();
    }
#endif

    // The bytes that readers' waits have yet to free.
    static std::size_t RetiredBytes()
    {
        return Lq_Readers::GetInstance().RetiredBytes();
    }
    // Frees them.
    static void FreeRetired()
    {
        Lq_Readers::GetInstance().FreeRetired();
    }
};

#endif // LQ_FOUNDATION_TESTENV_TOKEN_REGISTRY_TEST_ACCESS_H
