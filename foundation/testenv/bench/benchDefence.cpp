// The defence's family: what a shard that has switched to the keyed hash
// costs. One shard of the registry is switched for good by texts of one fast
// hash (craftedTexts.h), more than a chain may hold; a hit there computes
// SipHash-1-3 besides the fast hash. The run makes and runs these groups
// after every family but the peak, so that none of the others meets the
// switched shard.

#include "foundation/internal/textHash.h"
#include "foundation/internal/tokenRegistry.h"
#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/testenv/craftedTexts.h"
#include "foundation/token.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lqbench {
namespace {

struct DefenceShards {
    std::size_t keyed = 0;
    std::vector<LqToken> crafted; // kept: they fill the switched shard's chain
};

DefenceShards& SwitchOneShard()
{
    static DefenceShards shards;
    if (shards.crafted.empty()) {
        const std::vector<std::string> texts =
            crafted::Short(Lq_TokenRegistry::MaxFastChain + 1, 0x5eed5eed5eed5eedull);
        shards.keyed = Lq_TokenRegistry::ShardIndex(Lq_HashText(texts.front()));
        for (const std::string& text : texts) {
            shards.crafted.emplace_back(text);
        }
    }
    return shards;
}

// A text of `size` bytes (at least 8) in shard `shard` or, when `shard` is
// NumShards, in any shard but `avoid`; distinct for each (tag, n).
std::string DefenceText(std::size_t size, char tag, int n, std::size_t shard, std::size_t avoid)
{
    for (unsigned long k = 0;; ++k) {
        std::string text =
            std::string("D") + tag + std::to_string(n) + "." + std::to_string(k) + ":";
        while (text.size() < size) {
            text += static_cast<char>('a' + text.size() % 26);
        }
        text.resize(size);
        const std::size_t in = Lq_TokenRegistry::ShardIndex(Lq_HashText(text));
        if (shard < Lq_TokenRegistry::NumShards ? in == shard : in != avoid) {
            return text;
        }
    }
}

// The hash alone, over the record's text.
void FastHashOf(void* record, std::size_t iterations, int)
{
    const std::string& text = As<HitTexts>(record).texts.front();
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t hash = Lq_HashText(text);
        benchmark::DoNotOptimize(hash);
    }
}

void KeyedHashOf(void* record, std::size_t iterations, int)
{
    const std::string& text = As<HitTexts>(record).texts.front();
    const Lq_HashKey& key = Lq_GetProcessHashKey();
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t hash = Lq_KeyedHashText(text, key);
        benchmark::DoNotOptimize(hash);
    }
}

const char* const kFastShard = "token, shard on the fast hash";
const char* const kFastShardTwin = "token, shard on the fast hash (twin)";
const char* const kKeyedShard = "token, shard switched to SipHash-1-3";
const char* const kFastHash = "fast hash alone";
const char* const kKeyedHash = "SipHash-1-3 alone";

BenchGroup DefenceGroup(std::size_t size, std::vector<LqToken>* held)
{
    const DefenceShards& shards = SwitchOneShard();
    const std::size_t any = Lq_TokenRegistry::NumShards;
    auto texts = [&](char tag, std::size_t shard) {
        std::vector<void*> records;
        for (int r = 0; r < kRecordsPerRow; ++r) {
            HitTexts* hit = Keep<HitTexts>();
            hit->texts.push_back(DefenceText(size, tag, r, shard, shards.keyed));
            held->emplace_back(hit->texts.back());
            records.push_back(hit);
        }
        return records;
    };
    const std::vector<void*> fast = texts('f', any);
    BenchGroup group;
    group.family = "defence";
    group.title = "defence: interning hit + release, 1 thread, " + std::to_string(size) + " bytes";
    group.threads = 1;
    group.rows = {
        {kFastShard, TokenIntern, fast},
        {kFastShardTwin, TokenIntern, texts('t', any)},
        {kKeyedShard, TokenIntern, texts('k', shards.keyed)},
        {kFastHash, FastHashOf, fast},
        {kKeyedHash, KeyedHashOf, fast},
    };
    group.control = kFastShard;
    group.twin = kFastShardTwin;
    group.ratios = {
        {kKeyedShard, kFastShard, 0, ""},
        {kKeyedHash, kFastHash, 0, ""},
    };
    return group;
}

} // namespace

std::vector<FamilyGroup> DefenceGroups()
{
    // The texts of the groups' rows, held so that every interning hits.
    std::vector<LqToken>* const held = Keep<std::vector<LqToken>>();
    std::vector<FamilyGroup> groups;
    for (const std::size_t size :
         {std::size_t{8}, std::size_t{16}, std::size_t{64}, std::size_t{256}}) {
        groups.emplace_back(DefenceGroup(size, held));
    }
    return groups;
}

} // namespace lqbench
