// The registry's two text hashes on their own: the fast hash spreads
// ordinary texts over shards and the tags of their indexes; the keyed one
// is SipHash, depends on its key, and does not share the fast hash's chosen
// collisions.

#include "foundation/internal/textHash.h"
#include "foundation/internal/tokenRegistry.h"
#include "foundation/testenv/craftedTexts.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Bytes 0, 1, ..., n - 1, the messages of SipHash's published vectors.
std::string Counting(std::size_t n)
{
    std::string text(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = static_cast<char>(i);
    }
    return text;
}

TEST(LqTextHashTest, SipHashMatchesThePublishedVectors)
{
    // SipHash-2-4 under the key 00 01 ... 0f; the registry's 1-3 shares
    // every part but the number of rounds.
    const Lq_HashKey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    const struct {
        std::size_t size;
        std::uint64_t hash;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31ull},
        {1, 0x74f839c593dc67fdull},
        {15, 0xa129ca6149be45e5ull},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.size);
        const std::string message = Counting(v.size);
        EXPECT_EQ(Lq_SipHash(message.data(), message.size(), key, 2, 4), v.hash);
    }
}

// The keyed hash is SipHash-1-3, all 64 bits of it where std::size_t has
// 64 (the low half elsewhere): vectors under the key 00 01 ... 0f from a
// reference written from the published algorithm, which gives the published
// 2-4 vectors above.
TEST(LqTextHashTest, KeyedHashIsSipHash13)
{
    const Lq_HashKey key = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    const struct {
        std::size_t size;
        std::uint64_t hash;
    } vectors[] = {
        {0, 0xabac0158050fc4dcull},  {1, 0xc9f49bf37d57ca93ull},  {7, 0xd3927d989bb11140ull},
        {8, 0x369095118d299a8eull},  {15, 0xd320d86d2a519956ull}, {16, 0xcc4fdd1a7d908b66ull},
        {63, 0x9d199062b7bbb3a8ull},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.size);
        const std::string message = Counting(v.size);
        EXPECT_EQ(Lq_SipHash(message.data(), message.size(), key, 1, 3), v.hash);
        EXPECT_EQ(Lq_KeyedHashText(message, key), static_cast<std::size_t>(v.hash));
    }
}

// A drawn key is 128 bits of secret: its halves are drawn apart, neither
// one made from the other.
TEST(LqTextHashTest, DrawnKeysHaveTwoIndependentHalves)
{
    constexpr int NumKeys = 8;
    std::set<std::uint64_t> halves;
    std::set<std::uint64_t> sums;
    std::set<std::uint64_t> differences;
    for (int i = 0; i < NumKeys; ++i) {
        const Lq_HashKey key = Lq_MakeRandomHashKey();
        halves.insert(key.k0);
        halves.insert(key.k1);
        sums.insert(key.k0 ^ key.k1);
        differences.insert(key.k0 - key.k1);
    }
    EXPECT_EQ(halves.size(), 2u * NumKeys);
    EXPECT_EQ(sums.size(), std::size_t{NumKeys});
    EXPECT_EQ(differences.size(), std::size_t{NumKeys});
    const Lq_HashKey& process = Lq_GetProcessHashKey();
    EXPECT_NE(process.k0, process.k1);
}

TEST(LqTextHashTest, KeyedHashDependsOnTheKeyAndEveryByte)
{
    const Lq_HashKey a = Lq_MakeRandomHashKey();
    const Lq_HashKey b = Lq_MakeRandomHashKey();
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1) << "two draws gave one key";
    EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);

    const std::string text = "registry.keyed.text";
    EXPECT_NE(Lq_KeyedHashText(text, a), Lq_KeyedHashText(text, b));
    EXPECT_EQ(Lq_KeyedHashText(text, a), Lq_KeyedHashText(std::string(text), a));
    // Same bytes but the length (a NUL after them), or one byte changed.
    EXPECT_NE(Lq_KeyedHashText(std::string_view("abc", 3), a),
              Lq_KeyedHashText(std::string_view("abc\0", 4), a));
    EXPECT_NE(Lq_KeyedHashText("registry.keyed.texT", a), Lq_KeyedHashText(text, a));

    // The process's key is drawn once.
    const Lq_HashKey& process = Lq_GetProcessHashKey();
    EXPECT_EQ(&process, &Lq_GetProcessHashKey());
    EXPECT_FALSE(process.k0 == 0 && process.k1 == 0);
}

// Both constructions make texts of one fast hash, which the keyed hash
// spreads as it does any texts.
TEST(LqTextHashTest, CraftedTextsCollideInTheFastHashOnly)
{
    constexpr std::size_t n = 4096;
    const std::vector<std::string> sets[] = {crafted::Short(n), crafted::Short(n, 0x5eed),
                                             crafted::Long(n, 49), crafted::Long(n, 200)};
    const Lq_HashKey key = Lq_MakeRandomHashKey();
    for (const std::vector<std::string>& texts : sets) {
        SCOPED_TRACE(texts.front().size());
        ASSERT_EQ(texts.size(), n);
        EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), n);
        std::set<std::size_t> fast;
        std::set<std::uint64_t> keyed; // all 64 bits, also where std::size_t has 32
        for (const std::string& text : texts) {
            fast.insert(Lq_HashText(text));
            keyed.insert(Lq_SipHash(text.data(), text.size(), key, 1, 3));
        }
        EXPECT_EQ(fast.size(), 1u);
        EXPECT_EQ(keyed.size(), n);
    }
}

// Ordinary texts, names with a counter, spread evenly over the top bits
// (the registry's shards) and the low bits (the tags of its index).
TEST(LqTextHashTest, FastHashSpreadsOrdinaryTexts)
{
    constexpr std::size_t n = 1 << 16;
    for (const int bits : {Lq_TokenRegistry::ShardBits, 7}) {
        const std::size_t cells = std::size_t{1} << bits;
        std::vector<std::size_t> top(cells), low(cells);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t hash = Lq_HashText("prim.attribute." + std::to_string(i));
            ++top[hash >> (sizeof(std::size_t) * 8 - static_cast<std::size_t>(bits))];
            ++low[hash & (cells - 1)];
        }
        // Chi-square with cells - 1 degrees of freedom: above its quantile
        // of 1 - 1e-5 (Wilson and Hilferty's approximation) by chance with
        // probability 1e-5.
        const double freedom = double(cells - 1);
        const double spread = 2 / (9 * freedom);
        const double limit = freedom * std::pow(1 - spread + 4.27 * std::sqrt(spread), 3);
        const double expected = double(n) / double(cells);
        for (const auto* counts : {&top, &low}) {
            double chi = 0;
            for (std::size_t c : *counts) {
                chi += (double(c) - expected) * (double(c) - expected) / expected;
            }
            EXPECT_LT(chi, limit) << bits << (counts == &top ? " top bits" : " low bits");
        }
    }

    // One flipped input bit flips about half of the output's.
    std::mt19937_64 random(7);
    double flipped = 0;
    int trials = 0;
    for (const std::size_t size :
         {std::size_t{3}, std::size_t{7}, std::size_t{16}, std::size_t{40}}) {
        for (int t = 0; t < 64; ++t) {
            std::string text(size, '\0');
            for (char& c : text) {
                c = static_cast<char>(random());
            }
            const std::size_t before = Lq_HashText(text);
            const auto bit = static_cast<std::size_t>(random() % (size * 8));
            text[bit / 8] = static_cast<char>(text[bit / 8] ^ (1 << (bit % 8)));
            flipped += double(std::bitset<64>(std::uint64_t{before ^ Lq_HashText(text)}).count());
            ++trials;
        }
    }
    const double half = sizeof(std::size_t) * 8 / 2.0;
    EXPECT_NEAR(flipped / trials, half, half / 8);
}

// The fast hash reads every byte of every length, whichever of its loads
// (single bytes, overlapping words, blocks and lanes) holds it: texts of 1
// to 64 bytes that differ in one byte hash apart, for each position, and
// texts of up to 16 bytes that differ in one bit, for each bit.
TEST(LqTextHashTest, FastHashReadsEveryByteOfEveryLength)
{
    std::mt19937_64 random(11);
    for (std::size_t size = 1; size <= 64; ++size) {
        std::string text(size, '\0');
        for (char& c : text) {
            c = static_cast<char>(random());
        }
        const std::size_t hash = Lq_HashText(text);
        const std::size_t bits = size <= 16 ? 8 : 1;
        for (std::size_t at = 0; at < size; ++at) {
            for (std::size_t bit = 0; bit < bits; ++bit) {
                std::string other = text;
                // One bit, or all of the byte's where every bit is not tried.
                other[at] = static_cast<char>(other[at] ^ (bits == 8 ? 1 << bit : 0xff));
                EXPECT_NE(Lq_HashText(other), hash)
                    << size << " bytes, byte " << at << " bit " << bit;
            }
        }
    }
}

TEST(LqTextHashTest, SameBytesFindsADifferenceAnywhere)
{
    // Every length of each way of comparing (byte loop, 4-byte and 8-byte
    // overlapping loads, memcmp), a difference at each end and in between.
    for (std::size_t size = 1; size <= 40; ++size) {
        const std::string a = Counting(size);
        EXPECT_TRUE(Lq_SameBytes(a.data(), std::string(a).data(), size)) << size;
        for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
            std::string b = a;
            b[at] = static_cast<char>(b[at] ^ 0x80);
            EXPECT_FALSE(Lq_SameBytes(a.data(), b.data(), size)) << size << " at " << at;
        }
    }
}

} // namespace
