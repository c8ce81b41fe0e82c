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
//   hash has put more records of one hash in a text's way than ordinary
//   texts ever do.

#ifndef LQ_FOUNDATION_INTERNAL_TEXT_HASH_H
#define LQ_FOUNDATION_INTERNAL_TEXT_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The 128-bit product of a and b, as its low and high words.
inline void Lq_Multiply128(std::uint64_t a, std::uint64_t b, std::uint64_t* low,
                           std::uint64_t* high) noexcept
{
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128; // a GNU type, which -pedantic names
    const Wide product = static_cast<Wide>(a) * b;
    *low = static_cast<std::uint64_t>(product);
    *high = static_cast<std::uint64_t>(product >> 64);
#else
    // Four 32-bit products, where no 128-bit type is (32-bit targets).
    const std::uint64_t aLow = a & 0xffffffffu, aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xffffffffu, bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow, lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow, highHigh = aHigh * bHigh;
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xffffffffu) + (highLow & 0xffffffffu);
    *low = (lowLow & 0xffffffffu) | middle << 32;
    *high = highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
#endif
}

// The two words of a and b's 128-bit product folded into one: every bit of
// the result depends on most bits of both.
inline std::uint64_t Lq_FoldedProduct(std::uint64_t a, std::uint64_t b) noexcept
{
    std::uint64_t low;
    std::uint64_t high;
    Lq_Multiply128(a, b, &low, &high);
    return low ^ high;
}

// The fast hash's constants: odd, with their bits spread evenly.
namespace lq_textHash {
constexpr std::uint64_t kSeed = 0x2d358dccaa6c78a5ull;
constexpr std::uint64_t kLane0 = 0x8bb84b93962eacc9ull;
constexpr std::uint64_t kLane1 = 0x4b33a62ed433d4a3ull;
constexpr std::uint64_t kLane2 = 0x4d5a2da51de1aa47ull;
} // namespace lq_textHash

// The text's fast hash. Texts of up to 16 bytes are two words (overlapping
// loads of the first and last eight bytes, or four, or three single bytes),
// longer ones are folded sixteen bytes at a time into a state, 48 at a time
// in three independent lanes from 49 bytes, so that long texts are not one
// long chain of multiplications; the last two words and the state then make
// the hash through a product and a folded one, which spread every input bit
// over both the high bits (the registry's shard) and the low bits (its
// index).
//
// The last bytes are read with whole loads into a register, never copied
// through memory byte by byte: a wide load of bytes just stored one at a
// time stalls until the stores have landed. Where std::size_t has 32 bits
// the hash is the low half, computed the same way.
//
// A block of sixteen bytes whose first word is kLane0 multiplies to zero
// whatever else it holds, and so does a text of sixteen: the hash has no
// secret, and such blocks make as many texts of one hash as anyone wants
// (which is why the registry has a keyed hash too).
inline std::size_t Lq_HashText(std::string_view text) noexcept
{
    using namespace lq_textHash;
    const char* data = text.data();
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

    std::uint64_t state = kSeed;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (size <= 16) {
        if (size >= 8) {
            first = load8(data);
            last = load8(data + size - 8);
        } else if (size >= 4) {
            first = load4(data);
            last = load4(data + size - 4);
        } else if (size > 0) {
            const auto byte = [data](std::size_t i) {
                return std::uint64_t{static_cast<unsigned char>(data[i])};
            };
            first = byte(0) << 16 | byte(size / 2) << 8 | byte(size - 1);
        }
    } else if (size <= 32) {
        // The first block folds beside the last two words, not before them.
        std::uint64_t low;
        std::uint64_t high;
        Lq_Multiply128(load8(data + size - 16) ^ kLane1, load8(data + size - 8) ^ kLane2, &low,
                       &high);
        const std::uint64_t block = Lq_FoldedProduct(load8(data) ^ kLane0, load8(data + 8) ^ state);
        return static_cast<std::size_t>(
            Lq_FoldedProduct(low ^ block ^ kSeed ^ size, high ^ kLane0));
    } else {
        std::size_t left = size;
        if (left > 48) {
            std::uint64_t lane1 = state;
            std::uint64_t lane2 = state;
            do {
                state = Lq_FoldedProduct(load8(data) ^ kLane0, load8(data + 8) ^ state);
                lane1 = Lq_FoldedProduct(load8(data + 16) ^ kLane1, load8(data + 24) ^ lane1);
                lane2 = Lq_FoldedProduct(load8(data + 32) ^ kLane2, load8(data + 40) ^ lane2);
                data += 48;
                left -= 48;
            } while (left > 48);
            state ^= lane1 ^ lane2;
        }
        for (; left > 16; data += 16, left -= 16) {
            state = Lq_FoldedProduct(load8(data) ^ kLane0, load8(data + 8) ^ state);
        }
        first = load8(data + left - 16);
        last = load8(data + left - 8);
    }
    std::uint64_t low;
    std::uint64_t high;
    Lq_Multiply128(first ^ kLane0, last ^ state, &low, &high);
    return static_cast<std::size_t>(Lq_FoldedProduct(low ^ kSeed ^ size, high ^ kLane0));
}

// Whether the size bytes at a equal those at b. Texts of up to 32 bytes,
// most of those interned, are compared with overlapping loads instead of a
// call.
inline bool Lq_SameBytes(const char* a, const char* b, std::size_t size) noexcept
{
    auto load = [](const char* p, std::size_t n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        return word;
    };
    if (size > 16) {
        if (size > 32) {
            return std::memcmp(a, b, size) == 0;
        }
        return ((load(a, 8) ^ load(b, 8)) | (load(a + 8, 8) ^ load(b + 8, 8)) |
                (load(a + size - 16, 8) ^ load(b + size - 16, 8)) |
                (load(a + size - 8, 8) ^ load(b + size - 8, 8))) == 0;
    }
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
