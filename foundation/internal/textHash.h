// Hashing and comparing the texts of the token registry. Internal to the
// foundation library; not installed.
//
// Two hashes:
// - Lq_HashText, fast and unkeyed, inline on every interning and look-up.
//   It spreads ordinary texts well but does not resist chosen collisions:
//   anyone who reads it can make many texts of one hash.
// - Lq_KeyedHashText, SipHash-1-3 under a 128-bit per-process secret key
//   (Lq_GetProcessHashKey). Without the key, texts of one keyed hash can only
//   be found by chance. The registry uses it in a shard only after the fast
//   hash has let a chain grow longer than ordinary texts ever make it.

#ifndef LQ_FOUNDATION_INTERNAL_TEXT_HASH_H
#define LQ_FOUNDATION_INTERNAL_TEXT_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The text's fast hash: eight bytes at a time, one multiplication each, then
// a final mix so that both the high bits (the registry's shard) and the low
// bits (the bucket) depend on every byte.
//
// The last bytes are read with whole loads into a register (the last eight,
// overlapping, or two overlapping four-byte loads, or three single bytes),
// never copied through memory byte by byte: a wide load of bytes just
// stored one at a time stalls until the stores have landed. Where
// std::size_t has 32 bits the hash is the low half, which the last mix makes
// depend on every byte too.
inline std::size_t Lq_HashText(std::string_view text) noexcept
{
    constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ull;
    const char* const data = text.data();
    const std::size_t size = text.size();
    auto load8 = [](const char* p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    };
    auto load4 = [](const char* p) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        return std::uint64_t{word};
    };
    auto step = [](std::uint64_t h, std::uint64_t word) {
        return (((h << 23) | (h >> 41)) ^ word) * multiplier;
    };

    std::uint64_t h = size * multiplier;
    std::size_t offset = 0;
    for (; offset + 8 <= size; offset += 8) {
        h = step(h, load8(data + offset));
    }
    if (offset < size) {
        std::uint64_t tail;
        if (size >= 8) {
            tail = load8(data + size - 8);
        } else if (size >= 4) {
            tail = load4(data) | load4(data + size - 4) << 32;
        } else {
            const auto byte = [data](std::size_t i) {
                return std::uint64_t{static_cast<unsigned char>(data[i])};
            };
            tail = byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
        }
        h = step(h, tail);
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

// Whether the size bytes at a equal those at b. Texts of up to 16 bytes,
// most of those interned, are compared with two overlapping loads instead of
// a call.
inline bool Lq_SameBytes(const char* a, const char* b, std::size_t size) noexcept
{
    if (size > 16) {
        return std::memcmp(a, b, size) == 0;
    }
    auto load = [](const char* p, std::size_t n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        return word;
    };
    if (size >= 8) {
        return load(a, 8) == load(b, 8) && load(a + size - 8, 8) == load(b + size - 8, 8);
    }
    if (size >= 4) {
        return load(a, 4) == load(b, 4) && load(a + size - 4, 4) == load(b + size - 4, 4);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// A 128-bit key of SipHash.
struct Lq_HashKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

// SipHash-1-3 of text under key, the registry's keyed hash (the low half
// where std::size_t has 32 bits).
std::size_t Lq_KeyedHashText(std::string_view text, const Lq_HashKey& key) noexcept;

// SipHash-c-d of size bytes at data under key: c compression rounds per
// eight bytes, d finalisation rounds. The registry uses c = 1, d = 3; 2-4 is
// the published function whose test vectors check the rounds.
std::uint64_t Lq_SipHash(const void* data, std::size_t size, const Lq_HashKey& key, int c,
                         int d) noexcept;

// A key from the operating system's random source: getrandom on Linux,
// /dev/urandom on other POSIX systems, std::random_device elsewhere. Where
// none answers, a mix of clocks and addresses, which only an observer of the
// process could guess.
Lq_HashKey Lq_MakeRandomHashKey() noexcept;

// The process's key: made on first use (Lq_MakeRandomHashKey), then fixed
// for the process's life; a forked child keeps its parent's, as it keeps
// the records hashed with it. Thread-safe.
const Lq_HashKey& Lq_GetProcessHashKey() noexcept;

#endif // LQ_FOUNDATION_INTERNAL_TEXT_HASH_H
