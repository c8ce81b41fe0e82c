// Texts chosen against the registry's fast hash (Lq_HashText), the two ways
// an attacker who reads its source makes many texts of one full hash:
//
// - Solved: each step of the hash, h' = (rotl(h, 23) ^ w) * m, can be solved
//   for w, so after any first block of eight bytes a second one takes the
//   state to any chosen value. 16-byte texts, as many as wanted.
// - Paired: flipping the top bit of a block flips only the top bit of the
//   state after the multiply (m is odd), whatever the state was, and the
//   next step's rotation moves it to bit 22, where flipping bit 22 of the
//   next block cancels it. Texts of k such block pairs give 2^k texts of one
//   hash for any seed that the hash might start from.

#ifndef LQ_FOUNDATION_TESTENV_CRAFTED_TEXTS_H
#define LQ_FOUNDATION_TESTENV_CRAFTED_TEXTS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace crafted {

constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;

inline std::uint64_t Rotl23(std::uint64_t h)
{
    return (h << 23) | (h >> 41);
}

// The inverse of an odd number modulo 2^64 (Newton's iteration).
inline std::uint64_t Inverse(std::uint64_t odd)
{
    std::uint64_t x = odd;
    for (int i = 0; i < 6; ++i) {
        x *= 2 - odd * x;
    }
    return x;
}

inline std::uint64_t Load(const std::string& text, std::size_t offset)
{
    std::uint64_t word;
    std::memcpy(&word, text.data() + offset, 8);
    return word;
}

inline void Store(std::string& text, std::size_t offset, std::uint64_t word)
{
    std::memcpy(&text[offset], &word, 8);
}

// n texts of 16 bytes whose hash state after both blocks is `state`.
inline std::vector<std::string> Solved(std::size_t n, std::uint64_t state = 0x0123456789abcdefull)
{
    const std::uint64_t inverse = Inverse(kMultiplier);
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string text(16, '\0');
        const std::uint64_t first = 0x6b6579000000000ull + i; // distinct first blocks
        Store(text, 0, first);
        const std::uint64_t h0 = 16 * kMultiplier;
        const std::uint64_t h1 = (Rotl23(h0) ^ first) * kMultiplier;
        Store(text, 8, Rotl23(h1) ^ (state * inverse));
        texts.push_back(std::move(text));
    }
    return texts;
}

// The first n of the 2^pairs texts of 16 * pairs bytes made by flipping
// block pairs of one base text.
inline std::vector<std::string> Paired(std::size_t n, int pairs)
{
    std::string base(static_cast<std::size_t>(pairs) * 16, '\0');
    for (std::size_t i = 0; i < base.size(); ++i) {
        base[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t i = 0; i < n && (pairs >= 63 || i >> pairs == 0); ++i) {
        std::string text = base;
        for (int j = 0; j < pairs; ++j) {
            if ((i >> j) & 1) {
                const std::size_t offset = static_cast<std::size_t>(j) * 16;
                Store(text, offset, Load(text, offset) ^ (std::uint64_t{1} << 63));
                Store(text, offset + 8, Load(text, offset + 8) ^ (std::uint64_t{1} << 22));
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// The fewest pairs that give n texts.
inline int PairsFor(std::size_t n)
{
    int pairs = 1;
    while ((std::size_t{1} << pairs) < n) {
        ++pairs;
    }
    return pairs;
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
