// Texts chosen against the registry's fast hash (Lq_HashText), as an attacker
// who reads its source makes as many texts of one full hash as wanted.
//
// The hash multiplies the first word of each sixteen-byte block, mixed with
// a public constant, by the second mixed with the state so far: a block
// whose first word is that constant multiplies to zero whatever its second
// word and the state were. So
// - Short: sixteen-byte texts of that first word and any second word have
//   one hash (32-byte ones with a fixed tail, for a variant of another hash);
// - Long: texts longer than 48 bytes whose first block is such a block and
//   whose other bytes are fixed have one hash, whatever the first block's
//   second word.

#ifndef LQ_FOUNDATION_TESTENV_CRAFTED_TEXTS_H
#define LQ_FOUNDATION_TESTENV_CRAFTED_TEXTS_H

#include "foundation/internal/textHash.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace crafted {

inline void Store(std::string& text, std::size_t offset, std::uint64_t word)
{
    std::memcpy(&text[offset], &word, 8);
}

// n texts of one fast hash: sixteen bytes for variant 0, else 32 whose last
// sixteen are made of variant (another hash for each variant).
inline std::vector<std::string> Short(std::size_t n, std::uint64_t variant = 0)
{
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string text(variant == 0 ? 16 : 32, '\0');
        Store(text, 0, lq_textHash::kLane0);
        Store(text, 8, 0x6b65790000000000ull + i); // distinct second words
        if (variant != 0) {
            Store(text, 16, variant);
            Store(text, 24, ~variant);
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// n texts of one fast hash, of size bytes (more than 48): the first block
// zeroes the hash's state, the other bytes are letters.
inline std::vector<std::string> Long(std::size_t n, std::size_t size)
{
    std::string base(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        base[i] = static_cast<char>('a' + i % 26);
    }
    Store(base, 0, lq_textHash::kLane0);
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string text = base;
        Store(text, 8, 0x6c6f6e6700000000ull + i);
        texts.push_back(std::move(text));
    }
    return texts;
}

// n distinct random texts of size bytes, the ordinary load to compare with.
inline std::vector<std::string> Random(std::size_t n, std::size_t size, std::uint64_t seed = 1)
{
    std::mt19937_64 random(seed);
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string text(size, '\0');
        for (std::size_t j = 0; j < size; ++j) {
            text[j] = static_cast<char>(random());
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace crafted

#endif // LQ_FOUNDATION_TESTENV_CRAFTED_TEXTS_H
