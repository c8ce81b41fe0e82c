// The peers' family: interning with the token beside the pools that a
// strong C++ engineer writes today (benchPools.h): an absl::flat_hash_set
// under an absl::Mutex, the same in 64 shards, and oneTBB's
// concurrent_hash_map, on the interning cases that tell them apart.

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/testenv/bench/benchPools.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <utility>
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

// A peer group's rows: the token's body, then each pool's, on the same
// records (the Abseil pool twice, its twin the group's control).
template <class Texts>
std::vector<BenchRow> PeerRows(BenchBody token, BenchBody absl, BenchBody shardedAbsl,
                               BenchBody tbb, const std::vector<void*>& records)
{
    Registries& reg = *theRegistries;
    return {
        {kToken, token, records},
        {kAbsl, absl, OnPoolRecords<AbslPool, Texts>(&reg.absl, records)},
        {kAbslTwin, absl, OnPoolRecords<AbslPool, Texts>(&reg.twinAbsl, records)},
        {kShardedAbsl, shardedAbsl,
         OnPoolRecords<ShardedAbslPool, Texts>(&reg.shardedAbsl, records)},
        {kTbb, tbb, OnPoolRecords<TbbPool, Texts>(&reg.tbb, records)},
    };
}

// Every peer group's control and targets: the token at least level with
// each pool.
void SetPeerTargets(BenchGroup& group)
{
    group.control = kAbsl;
    group.twin = kAbslTwin;
    group.ratios = {
        {kAbsl, kToken, 1.0, "token <= 1.0x"},
        {kShardedAbsl, kToken, 1.0, "token <= 1.0x"},
        {kTbb, kToken, 1.0, "token <= 1.0x"},
    };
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
                      (threads == 1 ? "a stream of " + std::to_string(kPrefilledTexts) + " texts"
                                    : std::to_string(kPrefilledTexts / threads) + " texts each");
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
    if (kind == PeerCase::HitOne || kind == PeerCase::HitEach) {
        group.rows = PeerRows<HitTexts>(TokenIntern, PoolHit<AbslPool>, PoolHit<ShardedAbslPool>,
                                        PoolHit<TbbPool>, records);
    } else if (kind == PeerCase::HitStream) {
        group.rows =
            PeerRows<MissStreams>(TokenMiss, PoolStream<AbslPool>, PoolStream<ShardedAbslPool>,
                                  PoolStream<TbbPool>, records);
    } else {
        group.rows = PeerRows<MissStreams>(TokenMiss, PoolMiss<AbslPool>, PoolMiss<ShardedAbslPool>,
                                           PoolMiss<TbbPool>, records);
    }
    SetPeerTargets(group);
    return group;
}

// ---------------------------------------------------------------------------
// Streams: a host that loads a scene interns one text after another, each
// another one among thousands held, so that every operation meets a cold
// shard line, a cold slot of the index and a cold record. Each operation here
// takes the next of 5,000 held texts (a hit), or of 5,000 texts that no pool
// holds (a miss, released before the next), in texts of 4 to 24 bytes or of
// 256; with 8 threads each walks 625 texts of its own.

constexpr int kStreamTexts = 5000;

// A text of `size` bytes (at least 4), distinct for each (tag, id) with id
// below 64^3: the tag, three characters for the id, letters after them. The
// tags are characters that no other text of the benchmark starts with.
std::string StreamText(char tag, std::size_t size, int id)
{
    std::string text{tag};
    for (int k = 0; k < 3; ++k) {
        text += static_cast<char>('0' + (id >> (6 * k)) % 64);
    }
    for (std::size_t k = 0; text.size() < size; ++k) {
        text += static_cast<char>('a' + k % 26);
    }
    return text;
}

std::size_t StreamSize(bool longTexts, int id)
{
    return longTexts ? 256 : 4 + static_cast<std::size_t>(id % 21);
}

// The held texts of the stream hits, interned in every pool (the token's
// held by `tokens`) when their group is made, and kept until the end.
struct HeldStreamTexts {
    std::vector<LqToken> tokens;
};

void HoldInEveryPool(const std::string& text, HeldStreamTexts* held)
{
    Registries& reg = *theRegistries;
    held->tokens.emplace_back(text);
    reg.absl.Intern(text);
    reg.twinAbsl.Intern(text);
    reg.shardedAbsl.Intern(text);
    TbbPool::Map::const_accessor handle;
    reg.tbb.Intern(text, &handle);
}

// Each record walks the thread's share of the texts from a start of its own.
MissStreams* StreamRecord(const std::vector<std::string>& texts, int threads, int r)
{
    MissStreams* streams = Keep<MissStreams>();
    streams->streams.resize(static_cast<std::size_t>(threads));
    const int share = static_cast<int>(texts.size()) / threads;
    for (int t = 0; t < threads; ++t) {
        auto& mine = streams->streams[static_cast<std::size_t>(t)].texts;
        for (int i = 0; i < share; ++i) {
            mine.push_back(texts[static_cast<std::size_t>(t) * static_cast<std::size_t>(share) +
                                 static_cast<std::size_t>((i + 97 * r) % share)]);
        }
    }
    return streams;
}

// The stream groups of one kind (hits or misses) and size, on 1 and on 8
// threads.
void AddStreamGroups(bool hits, bool longTexts, std::vector<FamilyGroup>* groups)
{
    const char tag = hits ? (longTexts ? '#' : '!') : (longTexts ? '%' : '$');
    std::vector<std::string> texts;
    for (int id = 0; id < kStreamTexts; ++id) {
        texts.push_back(StreamText(tag, StreamSize(longTexts, id), id));
    }
    if (hits) {
        HeldStreamTexts* held = Keep<HeldStreamTexts>();
        for (const std::string& text : texts) {
            HoldInEveryPool(text, held);
        }
    }
    for (const int threads : {1, 8}) {
        std::vector<void*> records;
        for (int r = 0; r < kRecordsPerRow; ++r) {
            records.push_back(StreamRecord(texts, threads, r));
        }
        BenchGroup group;
        group.threads = threads;
        group.family = std::string("peers.stream.") + (hits ? "hit." : "miss.") +
                       (longTexts ? "long" : "short");
        const std::string on = threads == 1
                                   ? "1 thread, a stream of " + std::to_string(kStreamTexts)
                                   : std::to_string(threads) + " threads, a stream of " +
                                         std::to_string(kStreamTexts / threads);
        group.title = std::string("peers: interning ") + (hits ? "hit" : "miss") + " + release, " +
                      on + (longTexts ? " texts of 256 bytes" : " texts of 4-24 bytes") +
                      (threads == 1 ? "" : " each");
        if (hits) {
            group.rows =
                PeerRows<MissStreams>(TokenMiss, PoolStream<AbslPool>, PoolStream<ShardedAbslPool>,
                                      PoolStream<TbbPool>, records);
        } else {
            group.rows =
                PeerRows<MissStreams>(TokenMiss, PoolMiss<AbslPool>, PoolMiss<ShardedAbslPool>,
                                      PoolMiss<TbbPool>, records);
        }
        SetPeerTargets(group);
        groups->emplace_back(std::move(group));
    }
}

} // namespace

std::vector<FamilyGroup> PeerGroups()
{
    std::vector<FamilyGroup> groups;
    groups.emplace_back(PeerGroup(PeerCase::HitOne, 1));
    groups.emplace_back(PeerGroup(PeerCase::HitOne, 4));
    groups.emplace_back(PeerGroup(PeerCase::HitOne, 8));
    groups.emplace_back(PeerGroup(PeerCase::HitStream, 1));
    groups.emplace_back(PeerGroup(PeerCase::HitStream, 8));
    groups.emplace_back(PeerGroup(PeerCase::HitEach, 8));
    groups.emplace_back(PeerGroup(PeerCase::MissShort, 1));
    groups.emplace_back(PeerGroup(PeerCase::MissLong, 1));
    return groups;
}

// The streams after the other peer groups: their held texts, which every
// pool keeps from then on, would change what those measure.
std::vector<FamilyGroup> StreamGroups()
{
    std::vector<FamilyGroup> groups;
    for (const bool hits : {true, false}) {
        for (const bool longTexts : {false, true}) {
            AddStreamGroups(hits, longTexts, &groups);
        }
    }
    return groups;
}

} // namespace lqbench
