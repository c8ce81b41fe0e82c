// Texts that the token registry places in chosen shards, by its own fast
// hash. Tests of a bound per shard (the records a shard may hold at count 0
// before it sweeps them) put their texts in a few shards, so that the bound
// stays small beside the number of texts that the test churns through,
// whatever the registry's number of shards.

#ifndef LQ_FOUNDATION_TESTENV_SHARD_TEXTS_H
#define LQ_FOUNDATION_TESTENV_SHARD_TEXTS_H

#include "foundation/internal/textHash.h"
#include "foundation/internal/tokenRegistry.h"

#include <cstddef>
#include <string>
#include <vector>

// `count` distinct texts of the form prefix + number, the i-th in shard
// i % shards (shards 0 to shards - 1).
inline std::vector<std::string> TextsInShards(const std::string& prefix, std::size_t count,
                                              std::size_t shards)
{
    std::vector<std::vector<std::string>> byShard(shards);
    std::size_t found = 0;
    for (std::size_t n = 0; found < count; ++n) {
        std::string text = prefix + std::to_string(n);
        const std::size_t shard = Lq_TokenRegistry::ShardIndex(Lq_HashText(text));
        if (shard < shards && byShard[shard].size() < (count + shards - 1) / shards) {
            byShard[shard].push_back(std::move(text));
            ++found;
        }
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        texts.push_back(byShard[i % shards][i / shards]);
    }
    return texts;
}

#endif // LQ_FOUNDATION_TESTENV_SHARD_TEXTS_H
