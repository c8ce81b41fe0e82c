/*
 * Computes SipHash with a chosen number of rounds and supplies the 128-bit key it runs under.
 * Input is absorbed eight bytes at a time into a four-word state, which the final rounds then fold
 * into 64 bits. A key comes from the system's random bytes or, if those fail, from hashing clock
 * readings under addresses, so the fallback depends on the hash itself. The process key is the one
 * shared state, and callers pass it in explicitly.
 */
#include "foundation/internal/textHash.h"

#include <cerrno>
#include <chrono>
#include <random>

#if defined(__linux__)
#include <sys/random.h>
#endif
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int bits) noexcept
{
    // bits must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined. The
    // rounds pass constants from 13 to 32.
    return (x << bits) | (x >> (64 - bits));
}

// Eight bytes as a little-endian number, whatever the machine's order.
std::uint64_t Load8Little(const unsigned char* p) noexcept
{
    std::uint64_t word;
    // Copied rather than dereferenced, since p may have any alignment.
    std::memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// The last n < 8 bytes as a little-endian number.
std::uint64_t LoadTailLittle(const unsigned char* p, std::size_t n) noexcept
{
    std::uint64_t word = 0;
    // From the last byte down, so p[0] ends lowest: bytes 01 02 give 0x0201. With n of 0 nothing
    // is read and the result is 0.
    for (std::size_t i = n; i > 0; --i) {
        word = (word << 8) | p[i - 1];
    }
    return word;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void Round() noexcept
    {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }

    // The word enters v3 before the rounds and v0 after them; moving either step changes every
    // hash.
    void Compress(std::uint64_t m, int rounds) noexcept
    {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) {
            Round();
        }
        v0 ^= m;
    }
};

// Mixes what the process can see of itself into a key: only someone who can
// watch the process could guess it, which beats a fixed key.
Lq_HashKey FallbackKey() noexcept
{
    static int local;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto wall =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const Lq_HashKey seed = {reinterpret_cast<std::uintptr_t>(&local),
                             reinterpret_cast<std::uintptr_t>(&now)};
    const std::uint64_t words[] = {now, wall};
    // The same words under swapped seed halves, so that k0 and k1 differ.
    return {Lq_SipHash(words, sizeof words, seed, 2, 4),
            Lq_SipHash(words, sizeof words, {seed.k1, seed.k0}, 2, 4)};
}

// Fills size bytes at out from the system's random source; false if none
// answered.
bool SystemRandom(unsigned char* out, std::size_t size) noexcept
{
#if defined(__linux__)
    std::size_t drawn = 0;
    while (drawn < size) {
        const ssize_t got = getrandom(out + drawn, size - drawn, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // no getrandom (ENOSYS): /dev/urandom below
        }
        // A call may deliver fewer bytes than asked, so the loop resumes behind those already
        // drawn.
        drawn += static_cast<std::size_t>(got);
    }
    if (drawn == size) {
        return true;
    }
#endif
#if !defined(_WIN32)
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Starts again from the first byte, overwriting whatever a broken-off getrandom left.
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = read(fd, out + done, size - done);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                // An end of file counts as failure too, or the loop would never finish.
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        close(fd);
        return done == size;
    }
    return false;
#else
    try {
        std::random_device device;
        // Each draw supplies four bytes, so 16 bytes take four draws; the inner bound stops a size
        // that is no multiple of 4 from overrunning out.
        for (std::size_t i = 0; i < size; i += 4) {
            const unsigned value = device();
            for (std::size_t j = 0; j < 4 && i + j < size; ++j) {
                out[i + j] = static_cast<unsigned char>(value >> (8 * j));
            }
        }
        return true;
    } catch (...) {
        return false;
    }
#endif
}

} // namespace

std::uint64_t Lq_SipHash(const void* data, std::size_t size, const Lq_HashKey& key, int c,
                         int d) noexcept
{
    SipState s = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                  key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t whole = size - size % 8;
    for (std::size_t offset = 0; offset < whole; offset += 8) {
        s.Compress(Load8Little(p + offset), c);
    }
    // The tail fills at most the low 56 bits, leaving the top byte for the size modulo 256. For 20
    // bytes, two whole words go first, then four tail bytes with 0x14 on top. This word is
    // compressed even when the tail is empty.
    s.Compress(LoadTailLittle(p + whole, size % 8) | std::uint64_t{size} << 56, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) {
        s.Round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t Lq_KeyedHashText(std::string_view text, const Lq_HashKey& key) noexcept
{
    return static_cast<std::size_t>(Lq_SipHash(text.data(), text.size(), key, 1, 3));
}

Lq_HashKey Lq_MakeRandomHashKey() noexcept
{
    unsigned char bytes[16];
    // A partial fill is discarded whole, never mixed into the key.
    if (!SystemRandom(bytes, sizeof bytes)) {
        return FallbackKey();
    }
    return {Load8Little(bytes), Load8Little(bytes + 8)};
}

const Lq_HashKey& Lq_GetProcessHashKey() noexcept
{
    // The language's one-time initialisation: the first caller makes the key,
    // the others wait for it and then read it.
    static const Lq_HashKey key = Lq_MakeRandomHashKey();
    return key;
}
