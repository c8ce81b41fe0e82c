// The peers' family: interning with the token beside the pools that a
// strong C++ engineer writes today (benchPools.h): an absl::flat_hash_set
// under an absl::Mutex, the same in 64 shards, and oneTBB's
// concurrent_hash_map, on the interning cases that tell them apart.

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/testenv/bench/benchPools.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lqbench {
namespace {

// The peer rows: the pool and the texts of one record, as the set's.
template <class Pool, class Texts>
struct OnPool {
    Pool* pool;
    Texts* texts;
};

template <class Pool, class Texts>
std::vector<void*> OnPoolRecords(Pool* pool, const std::vector<void*>& texts)
{
    std::vector<void*> records;
    for (void* record : texts) {
        records.push_back(
            Keep<OnPool<Pool, Texts>>(OnPool<Pool, Texts>{pool, static_cast<Texts*>(record)}));
    }
    return records;
}

// Interning with the handle kept for the iteration, then released: the
// Abseil pools hand out a pointer (nothing to release on a hit), oneTBB an
// accessor that holds the element's read lock until it goes.
template <class Pool>
void Intern(Pool& pool, const std::string& text)
{
    const std::string* interned = pool.Intern(text);
    benchmark::DoNotOptimize(interned);
}

void Intern(TbbPool& pool, const std::string& text)
{
    TbbPool::Map::const_accessor handle;
    pool.Intern(text, &handle);
    benchmark::DoNotOptimize(&handle->first);
}

template <class Pool>
void PoolHit(void* record, std::size_t iterations, int thread)
{
    const auto& on = As<OnPool<Pool, HitTexts>>(record);
    const std::string& text =
        on.texts->texts[static_cast<std::size_t>(thread) % on.texts->texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        Intern(*on.pool, text);
    }
}

// Hits on a stream of texts per thread (the token's row is TokenMiss on
// texts that the registry holds).
template <class Pool>
void PoolStream(void* record, std::size_t iterations, int thread)
{
    const auto& on = As<OnPool<Pool, MissStreams>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        Intern(*on.pool, NextMiss(on.texts, thread));
    }
}

template <class Pool>
void PoolMiss(void* record, std::size_t iterations, int thread)
{
    const auto& on = As<OnPool<Pool, MissStreams>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        on.pool->InternThenRelease(NextMiss(on.texts, thread));
    }
}

// The peer groups: the token beside the Abseil pools and oneTBB's map, on
// the interning cases that tell them apart.
enum class PeerCase {
    HitOne,    // all threads on one text
    HitEach,   // a text per thread
    HitStream, // each thread cycling over a share of the held texts
    MissShort, // new texts of 4 to 24 bytes, each released
    MissLong,  // new texts of 256 bytes, each released
};

const char* const kAbsl = "absl flat_hash_set + Mutex";
const char* const kAbslTwin = "absl flat_hash_set + Mutex (twin)";
const char* const kShardedAbsl = "absl, 64 shards";
const char* const kTbb = "tbb concurrent_hash_map";

// A new text of `size` bytes (at least 4), distinct for each (r, t, i)
// with r < 4, t < 8, i < 64: two characters name them, letters fill the rest
// (no other text of the benchmark starts with characters below 'P').
std::string MissText(std::size_t size, int r, int t, int i)
{
    const int id = (r * 8 + t) * 64 + i;
    std::string text{static_cast<char>('0' + id / 64), static_cast<char>('0' + id % 64)};
    for (std::size_t k = 0; text.size() < size; ++k) {
        text += static_cast<char>('a' + k % 26);
    }
    return text;
}

BenchGroup PeerGroup(PeerCase kind, int threads)
{
    const bool miss = kind == PeerCase::MissShort || kind == PeerCase::MissLong;
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        if (kind == PeerCase::HitOne || kind == PeerCase::HitEach) {
            HitTexts* hit = Keep<HitTexts>();
            for (int t = 0; t < (kind == PeerCase::HitEach ? threads : 1); ++t) {
                hit->texts.push_back(PrefilledText(200 + 10 * r + t));
            }
            records.push_back(hit);
            continue;
        }
        MissStreams* streams = Keep<MissStreams>();
        streams->streams.resize(static_cast<std::size_t>(threads));
        const int share = kPrefilledTexts / threads;
        for (int t = 0; t < threads; ++t) {
            auto& texts = streams->streams[static_cast<std::size_t>(t)].texts;
            for (int i = 0; i < (miss ? 64 : share); ++i) {
                if (kind == PeerCase::HitStream) {
                    // Each record walks the thread's share from its own start.
                    texts.push_back(PrefilledText(t * share + (i + 97 * r) % share));
                } else {
                    const std::size_t size =
                        kind == PeerCase::MissLong ? 256 : 4 + static_cast<std::size_t>(i % 21);
                    texts.push_back(MissText(size, r, t, i));
                }
            }
        }
        records.push_back(streams);
    }

    BenchGroup group;
    group.threads = threads;
    const std::string on = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    switch (kind) {
    case PeerCase::HitOne:
        group.family = "peers.hit.one";
        group.title = "peers: interning hit + release, " + on + (threads == 1 ? "" : ", one text");
        break;
    case PeerCase::HitEach:
        group.family = "peers.hit.each";
        group.title = "peers: interning hit + release, " + on + ", a text each";
        break;
    case PeerCase::HitStream:
        group.family = "peers.hit.stream";
        group.title = "peers: interning hit + release, " + on + ", " +
                      std::to_string(kPrefilledTexts / threads) + " texts each";
        break;
    case PeerCase::MissShort:
        group.family = "peers.miss.short";
        group.title = "peers: interning miss + release, " + on + ", 4-24 bytes";
        break;
    case PeerCase::MissLong:
        group.family = "peers.miss.long";
        group.title = "peers: interning miss + release, " + on + ", 256 bytes";
        break;
    }
    Registries& reg = *theRegistries;
    if (kind == PeerCase::HitOne || kind == PeerCase::HitEach) {
        group.rows = {
            {kToken, TokenIntern, records},
            {kAbsl, PoolHit<AbslPool>, OnPoolRecords<AbslPool, HitTexts>(&reg.absl, records)},
            {kAbslTwin, PoolHit<AbslPool>,
             OnPoolRecords<AbslPool, HitTexts>(&reg.twinAbsl, records)},
            {kShardedAbsl, PoolHit<ShardedAbslPool>,
             OnPoolRecords<ShardedAbslPool, HitTexts>(&reg.shardedAbsl, records)},
            {kTbb, PoolHit<TbbPool>, OnPoolRecords<TbbPool, HitTexts>(&reg.tbb, records)},
        };
    } else if (kind == PeerCase::HitStream) {
        group.rows = {
            {kToken, TokenMiss, records},
            {kAbsl, PoolStream<AbslPool>, OnPoolRecords<AbslPool, MissStreams>(&reg.absl, records)},
            {kAbslTwin, PoolStream<AbslPool>,
             OnPoolRecords<AbslPool, MissStreams>(&reg.twinAbsl, records)},
            {kShardedAbsl, PoolStream<ShardedAbslPool>,
             OnPoolRecords<ShardedAbslPool, MissStreams>(&reg.shardedAbsl, records)},
            {kTbb, PoolStream<TbbPool>, OnPoolRecords<TbbPool, MissStreams>(&reg.tbb, records)},
        };
    } else {
        group.rows = {
            {kToken, TokenMiss, records},
            {kAbsl, PoolMiss<AbslPool>, OnPoolRecords<AbslPool, MissStreams>(&reg.absl, records)},
            {kAbslTwin, PoolMiss<AbslPool>,
             OnPoolRecords<AbslPool, MissStreams>(&reg.twinAbsl, records)},
            {kShardedAbsl, PoolMiss<ShardedAbslPool>,
             OnPoolRecords<ShardedAbslPool, MissStreams>(&reg.shardedAbsl, records)},
            {kTbb, PoolMiss<TbbPool>, OnPoolRecords<TbbPool, MissStreams>(&reg.tbb, records)},
        };
    }
    group.control = kAbsl;
    group.twin = kAbslTwin;
    group.ratios = {
        {kAbsl, kToken, 1.0, "token <= 1.0x"},
        {kShardedAbsl, kToken, 1.0, "token <= 1.0x"},
        {kTbb, kToken, 1.0, "token <= 1.0x"},
    };
    return group;
}

} // namespace

std::vector<FamilyGroup> PeerGroups()
{
    std::vector<FamilyGroup> groups;
    groups.emplace_back(PeerGroup(PeerCase::HitOne, 1));
    groups.emplace_back(PeerGroup(PeerCase::HitOne, 4));
    groups.emplace_back(PeerGroup(PeerCase::HitOne, 8));
    groups.emplace_back(PeerGroup(PeerCase::HitStream, 8));
    groups.emplace_back(PeerGroup(PeerCase::HitEach, 8));
    groups.emplace_back(PeerGroup(PeerCase::MissShort, 1));
    groups.emplace_back(PeerGroup(PeerCase::MissLong, 1));
    return groups;
}

} // namespace lqbench
