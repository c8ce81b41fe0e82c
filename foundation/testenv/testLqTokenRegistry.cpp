// LqToken against the foundation library's registry: interning, counting,
// destruction of records and immortal records.
//
// The registry is process-wide, so each test interns texts of its own.

#include "foundation/testenv/tokenTestAccess.h"

// token.h leaves assert to those who include <cassert> (the access header
// adds only <atomic> and <cstdint>).
#if defined(assert)
constexpr bool tokenHeaderDefinesAssert = true;
#else
constexpr bool tokenHeaderDefinesAssert = false;
#endif

// After the test of token.h's own includes: the registry's header, which
// this one includes, brings <cassert>.
#include "foundation/testenv/shardTexts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

using Access = LqToken_TestAccess;
using Rep = Access::Rep;

namespace {

// Whether the registry holds a live record of text; looking does not change
// what it holds.
bool IsInterned(const std::string& text)
{
    return !LqToken::Find(text).IsEmpty();
}

TEST(LqTokenRegistryTest, SameTextGivesTheSameRecord)
{
    const LqToken a("registry.same");
    const LqToken b(std::string("registry.same"));
    EXPECT_EQ(a, b);
    ASSERT_EQ(Access::GetRep(a), Access::GetRep(b));
    EXPECT_EQ(a.GetText(), b.GetText());
    EXPECT_EQ(Access::TagBits(a), Access::CountedTag);
    EXPECT_EQ(Access::TagBits(b), Access::CountedTag);
    EXPECT_EQ(Access::Count(Access::GetRep(a)), 2u);
    EXPECT_TRUE(Access::IsCounted(Access::GetRep(a)));
}

TEST(LqTokenRegistryTest, DifferentTextsGiveDifferentTokens)
{
    const char* const pairs[][2] = {
        {"registry.leaf", "registry.root"},  {"registry.leaf", "registry.Leaf"},
        {"registry.leaf", "registry.leaf "}, {"registry.lea", "registry.leaf"},
        {"registry.a.b", "registry.a_b"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(pair[0]) + " / " + pair[1]);
        const LqToken first(pair[0]);
        const LqToken second(pair[1]);
        EXPECT_NE(first, second);
        EXPECT_STREQ(first.GetText(), pair[0]);
        EXPECT_STREQ(second.GetText(), pair[1]);
    }
}

TEST(LqTokenRegistryTest, TextRoundTripsThroughBothOverloads)
{
    const std::string texts[] = {
        "x", "registry.round trip, with spaces & punctuation!", "registry.caf\xc3\xa9 \xe2\x9c\x93",
        "registry." + std::string(200, 'q'), // longer than any small-string buffer
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const LqToken fromString(text);
        const LqToken fromChars(text.c_str());
        EXPECT_EQ(fromString, fromChars);
        EXPECT_EQ(std::string(fromString.GetText()), text);
        EXPECT_NE(fromString.GetText(), text.c_str()); // the registry keeps its own copy
    }
}

TEST(LqTokenRegistryTest, TextIsCopiedAtInterning)
{
    char buffer[] = "registry.buffer1";
    const LqToken first(buffer);
    buffer[std::strlen(buffer) - 1] = '2';
    const LqToken second(buffer);

    EXPECT_STREQ(first.GetText(), "registry.buffer1");
    EXPECT_STREQ(second.GetText(), "registry.buffer2");
    EXPECT_NE(first, second);
}

TEST(LqTokenRegistryTest, EmptyOrNullTextGivesTheEmptyToken)
{
    const char* const null = nullptr;
    const LqToken tokens[] = {
        LqToken(""),
        LqToken(std::string()),
        LqToken(null),
        LqToken("", LqToken::Immortal),
        LqToken(std::string(), LqToken::Immortal),
        LqToken(null, LqToken::Immortal),
    };
    int index = 0;
    for (const LqToken& token : tokens) {
        SCOPED_TRACE(index++);
        EXPECT_EQ(Access::Word(token), 0u);
        EXPECT_TRUE(token.IsEmpty());
        EXPECT_EQ(token, LqToken());
        ASSERT_NE(token.GetText(), nullptr);
        EXPECT_STREQ(token.GetText(), "");
    }
}

TEST(LqTokenRegistryTest, CountFollowsHandlesExactly)
{
    const LqToken first("registry.counts");
    Rep* const rep = Access::GetRep(first);
    EXPECT_EQ(Access::Count(rep), 1u);
    {
        LqToken copy = first;
        const LqToken interned("registry.counts");
        const std::vector<LqToken> copies(5, interned);
        EXPECT_EQ(Access::Count(rep), 8u);

        copy = LqToken("registry.counts.other");
        EXPECT_EQ(Access::Count(rep), 7u);
    }
    EXPECT_EQ(Access::Count(rep), 1u);
}

TEST(LqTokenRegistryTest, LastReleaseDestroysTheRecord)
{
    const std::string text = "registry.destroyed";
    const std::size_t sizeBefore = LqToken::GetRegistrySize();
    LqToken first(text);
    LqToken second = first;
    ASSERT_EQ(LqToken::GetRegistrySize(), sizeBefore + 1);

    first = LqToken();
    EXPECT_EQ(LqToken::Find(text), second);
    EXPECT_EQ(Access::Count(Access::GetRep(second)), 1u);

    second = LqToken();
    EXPECT_FALSE(IsInterned(text));
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);

    // A new record: its count covers the new handle alone.
    const LqToken again(text);
    EXPECT_EQ(Access::Count(Access::GetRep(again)), 1u);
    EXPECT_EQ(Access::TagBits(again), Access::CountedTag);
    EXPECT_STREQ(again.GetText(), "registry.destroyed");
}

TEST(LqTokenRegistryTest, FindNeitherCreatesNorKeepsRecords)
{
    const std::size_t sizeBefore = LqToken::GetRegistrySize();
    EXPECT_TRUE(LqToken::Find("registry.find.absent").IsEmpty());
    EXPECT_TRUE(LqToken::Find("").IsEmpty());
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);

    LqToken counted("registry.find.counted");
    const LqToken found = LqToken::Find("registry.find.counted");
    EXPECT_EQ(found, counted);
    EXPECT_EQ(Access::TagBits(found), Access::CountedTag);
    EXPECT_EQ(Access::Count(Access::GetRep(counted)), 2u);

    const LqToken immortal("registry.find.immortal", LqToken::Immortal);
    const LqToken foundImmortal = LqToken::Find("registry.find.immortal");
    EXPECT_EQ(foundImmortal, immortal);
    EXPECT_EQ(Access::TagBits(foundImmortal), 0u);
}

TEST(LqTokenRegistryTest, SlowPathDestroysOnlyWhenTheCountReachesZero)
{
    // A release saw count 1 and an interning then took a reference before
    // the release reached the registry's lock.
    const std::string text = "registry.slowPath";
    LqToken releasing(text);
    LqToken interned(text);
    Rep* const rep = Access::GetRep(releasing);

    Access::PossiblyDestroyRep(releasing);
    Access::Detach(releasing);
    EXPECT_EQ(Access::GetRep(LqToken::Find(text)), rep);
    EXPECT_EQ(Access::Count(rep), 1u);
    EXPECT_STREQ(interned.GetText(), "registry.slowPath");

    interned = LqToken();
    EXPECT_FALSE(IsInterned(text));
}

TEST(LqTokenRegistryTest, ImmortalRecordIsNeverCountedNorDestroyed)
{
    LqToken immortal("registry.immortal", LqToken::Immortal);
    Rep* const rep = Access::GetRep(immortal);
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(Access::TagBits(immortal), 0u);
    EXPECT_FALSE(Access::IsCounted(rep));
    const std::uint32_t count = Access::Count(rep);
    {
        const std::vector<LqToken> copies(4, immortal);
        const LqToken counted("registry.immortal");
        const LqToken again(std::string("registry.immortal"), LqToken::Immortal);
        for (const LqToken* token : {&copies.front(), &counted, &again}) {
            EXPECT_EQ(*token, immortal);
            EXPECT_EQ(Access::TagBits(*token), 0u);
        }
        EXPECT_EQ(Access::Count(rep), count);
    }
    immortal = LqToken();
    EXPECT_EQ(Access::GetRep(LqToken::Find("registry.immortal")), rep);
    EXPECT_EQ(Access::Count(rep), count);

    const LqToken later("registry.immortal");
    EXPECT_EQ(Access::GetRep(later), rep);
    EXPECT_STREQ(later.GetText(), "registry.immortal");
}

TEST(LqTokenRegistryTest, CountedRecordBecomesImmortalForGood)
{
    LqToken first("registry.promoted");
    LqToken second = first;
    Rep* const rep = Access::GetRep(first);
    ASSERT_EQ(Access::Count(rep), 2u);

    const LqToken immortal("registry.promoted", LqToken::Immortal);
    EXPECT_EQ(Access::GetRep(immortal), rep);
    EXPECT_EQ(Access::TagBits(immortal), 0u);
    EXPECT_FALSE(Access::IsCounted(rep));

    // Earlier handles keep their tags, but neither their copies nor their
    // releases count any more.
    EXPECT_EQ(Access::TagBits(first), Access::CountedTag);
    EXPECT_EQ(Access::TagBits(second), Access::CountedTag);
    {
        const LqToken copy = first;
        EXPECT_EQ(Access::TagBits(copy), 0u);
        EXPECT_EQ(Access::Count(rep), 2u);
    }
    second = LqToken();
    EXPECT_EQ(Access::Count(rep), 2u);

    // A release that read the flag before it was cleared reaches the
    // registry, which leaves the record alone.
    Access::PossiblyDestroyRep(first);
    EXPECT_EQ(Access::Count(rep), 2u);

    first = LqToken();
    const LqToken counted("registry.promoted");
    EXPECT_EQ(Access::GetRep(counted), rep);
    EXPECT_EQ(Access::TagBits(counted), 0u);
    EXPECT_EQ(Access::Count(rep), 2u);
}

// Leaves text's record at count 0 with no handle on it, as two releases do
// that both load count 2 and take the fast path.
Rep* LeaveAtZero(const std::string& text)
{
    LqToken first(text);
    LqToken second = first;
    Rep* const rep = Access::GetRep(first);
    EXPECT_EQ(Access::Count(rep), 2u);
    Access::SubtractFromCount(rep, 1);
    Access::Detach(first);
    Access::SubtractFromCount(rep, 1);
    Access::Detach(second);
    EXPECT_EQ(Access::Count(rep), 0u);
    return rep;
}

TEST(LqTokenRegistryTest, RecordLeftAtZeroByRacingReleasesIsRevived)
{
    const std::string text = "registry.raced";
    Rep* const rep = LeaveAtZero(text);

    LqToken revived(text);
    EXPECT_EQ(Access::GetRep(revived), rep);
    EXPECT_EQ(Access::TagBits(revived), Access::CountedTag);
    EXPECT_EQ(Access::Count(rep), 1u);
    EXPECT_STREQ(revived.GetText(), "registry.raced");

    // From there on the record lives and dies by its count as usual.
    revived = LqToken();
    EXPECT_FALSE(IsInterned(text));
}

TEST(LqTokenRegistryTest, FindReclaimsARecordLeftAtZero)
{
    const std::string text = "registry.found.dead";
    LeaveAtZero(text);
    const std::size_t size = LqToken::GetRegistrySize();
    EXPECT_FALSE(IsInterned(text));
    EXPECT_EQ(LqToken::GetRegistrySize(), size - 1);
}

TEST(LqTokenRegistryTest, RecordsLeftAtZeroAreSweptOut)
{
    // A shard that holds few records sweeps before its static index (14
    // slots, 12 of them usable) would grow: of a thousand records left at
    // zero in four shards, no more than 16 per shard are still held at any
    // time.
    constexpr std::size_t Shards = 4;
    constexpr std::size_t NumLeft = 1000;
    constexpr std::size_t Slack = Shards * 16;
    const std::vector<std::string> left = TextsInShards("registry.left.", NumLeft, Shards);
    const std::size_t sizeBefore = LqToken::GetRegistrySize();
    for (std::size_t i = 0; i < NumLeft; ++i) {
        LeaveAtZero(left[i]);
        ASSERT_LE(LqToken::GetRegistrySize(), sizeBefore + Slack) << "after " << i;
    }

    // Interning and releasing other texts of those shards sweeps out the
    // rest: a shard sweeps after SweepEvery times as many insertions and
    // destructions as its index has slots (two of each per text).
    constexpr std::size_t Passing = Shards * Lq_TokenRegistry::SweepEvery *
                                    Lq_TokenRegistry::MinGroups * Lq_TokenRegistry::GroupSlots;
    for (const std::string& text : TextsInShards("registry.passing.", Passing, Shards)) {
        const LqToken passing(text);
    }
    EXPECT_LT(LqToken::GetRegistrySize(), sizeBefore + Shards);

    // Leaves no garbage behind for the other tests.
    for (const std::string& text : left) {
        EXPECT_FALSE(IsInterned(text));
    }
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);
}

// The heap a copy of text takes outside a std::string's own buffer: its
// capacity and the terminator, or nothing when it fits inside.
std::size_t TextHeap(const std::string& text)
{
    const std::string copy(text);
    const auto* const self = reinterpret_cast<const char*>(&copy);
    const bool inside = copy.data() >= self && copy.data() < self + sizeof(std::string);
    return inside ? 0 : copy.capacity() + 1;
}

TEST(LqTokenRegistryTest, StatisticsCountAKnownPopulation)
{
    using Stats = LqTokenRegistryStatistics;
    const auto check = [](const Stats& s) {
        EXPECT_EQ(s.records, LqToken::GetRegistrySize());
        EXPECT_EQ(s.recordBytes, s.records * sizeof(Rep));
        // Every record beyond the shards' static slabs is in a heap slab,
        // and every record has a slot of an index beyond the static ones
        // (7 record pointers in each 64-byte group).
        constexpr std::size_t StaticSlots = Lq_TokenRegistry::NumShards *
                                            Lq_TokenRegistry::MinGroups *
                                            Lq_TokenRegistry::GroupSlots;
        constexpr std::size_t StaticRecords =
            Lq_TokenRegistry::NumShards * Lq_TokenRegistry::StaticRecords;
        EXPECT_GE(s.slabBytes + StaticRecords * sizeof(Rep), s.recordBytes);
        EXPECT_GE(s.indexBytes / 64 * Lq_TokenRegistry::GroupSlots + StaticSlots, s.records);
    };
    const Stats before = LqToken::GetRegistryStatistics();
    check(before);

    // Counted texts of three lengths, short ones inside a record's string
    // and long ones outside it, and immortal ones. Immortal records stay: a
    // repeated run takes texts of its own.
    static int run = 0;
    const std::string prefix = "registry.statistics." + std::to_string(run++) + ".";
    std::vector<LqToken> counted;
    std::size_t countedHeap = 0;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::string text = i % 3 == 0
                                     ? "s" + std::to_string(run) + "." + std::to_string(i)
                                     : prefix + std::to_string(i) + std::string(i % 3 * 40, 'x');
        counted.emplace_back(text);
        countedHeap += TextHeap(text);
    }
    std::size_t immortalHeap = 0;
    for (std::size_t i = 0; i < 30; ++i) {
        const std::string text = prefix + "immortal." + std::to_string(i) + std::string(i * 4, 'y');
        const LqToken immortal(text.c_str(), LqToken::Immortal);
        immortalHeap += TextHeap(text);
    }
    const Stats held = LqToken::GetRegistryStatistics();
    check(held);
    EXPECT_EQ(held.records, before.records + 3030);
    EXPECT_EQ(held.immortalRecords, before.immortalRecords + 30);
    EXPECT_EQ(held.deadRecords, before.deadRecords);
    EXPECT_EQ(held.textBytes, before.textBytes + countedHeap + immortalHeap);
    EXPECT_GT(held.indexBytes, before.indexBytes);

    // Released: the records and their texts are gone at once.
    std::size_t releasedHeap = 0;
    for (std::size_t i = 0; i < counted.size(); i += 2) {
        releasedHeap += TextHeap(counted[i].GetString());
        counted[i] = LqToken();
    }
    const Stats released = LqToken::GetRegistryStatistics();
    check(released);
    EXPECT_EQ(released.records, held.records - 1500);
    EXPECT_EQ(released.textBytes, held.textBytes - releasedHeap);

    // Left at count 0 by racing releases, three in each of two shards: held
    // and dead until a sweep. The interning of each may be the one that
    // sweeps its shard, so only the last of a shard is sure to be dead.
    const std::vector<std::string> left = TextsInShards(prefix + "dead.", 6, 2);
    for (const std::string& text : left) {
        LeaveAtZero(text);
    }
    const Stats dead = LqToken::GetRegistryStatistics();
    check(dead);
    const auto live = [](const Stats& s) { return s.records - s.deadRecords; };
    EXPECT_EQ(live(dead), live(released));
    EXPECT_GE(dead.deadRecords, released.deadRecords + 2);
    EXPECT_LE(dead.deadRecords, released.deadRecords + left.size());
    EXPECT_EQ(dead.immortalRecords, released.immortalRecords);

    // Texts passing through those two shards make them sweep.
    Stats swept = dead;
    const std::vector<std::string> passing = TextsInShards(prefix + "passing.", 20000, 2);
    for (std::size_t i = 0; i < passing.size() && swept.deadRecords > released.deadRecords; ++i) {
        {
            const LqToken token(passing[i]);
        }
        if (i % 64 == 63) {
            swept = LqToken::GetRegistryStatistics();
        }
    }
    check(swept);
    EXPECT_LE(swept.deadRecords, released.deadRecords) << "no sweep in 20000 texts";
    EXPECT_EQ(live(swept), live(released));

    // The rest released: only the immortal records stay.
    counted.clear();
    const Stats after = LqToken::GetRegistryStatistics();
    check(after);
    EXPECT_EQ(live(after), live(before) + 30);
    EXPECT_EQ(after.immortalRecords, before.immortalRecords + 30);
}

// Sweeps destroy counted records left at count 0 only: an immortal record
// (at count 0 when interned as immortal, at whatever count a counted one had
// when it became immortal) survives every sweep of its shard.
TEST(LqTokenRegistryTest, SweepsNeverDestroyAnImmortalRecord)
{
    const std::string interned = "registry.sweep.immortal";
    const std::string promoted = "registry.sweep.promoted";
    const LqToken immortal(interned, LqToken::Immortal);
    LqToken counted(promoted);
    const LqToken promotion(promoted, LqToken::Immortal);
    counted = LqToken();
    const Rep* const reps[] = {Access::GetRep(immortal), Access::GetRep(promotion)};

    // Each shard sweeps after SweepEvery times as many operations as its
    // index has slots: 200,000 insertions and destructions sweep every shard
    // many times.
    for (int i = 0; i < 100000; ++i) {
        const LqToken passing("registry.sweep.passing." + std::to_string(i));
    }
    const std::string* const texts[] = {&interned, &promoted};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(*texts[i]);
        const LqToken found = LqToken::Find(*texts[i]);
        EXPECT_EQ(Access::GetRep(found), reps[i]);
        EXPECT_EQ(found.GetString(), *texts[i]);
    }
    EXPECT_EQ(immortal.GetString(), interned);
    EXPECT_EQ(promotion.GetString(), promoted);
}

// Copies, interning and Find that take the count to the threshold make the record
// immortal: it is never destroyed, and every handle on it stays valid, even
// where the count would otherwise wrap through 0.
TEST(LqTokenRegistryTest, CountThatReachesTheThresholdMakesTheRecordImmortal)
{
    enum class By { Copy, Interning, Find }; // where the crossing reference comes from
    struct Case {
        const char* text;
        std::uint32_t count; // set on the record, as if so many handles existed
        By by;
    };
    const Case cases[] = {
        // 2^31 - 2, written out: the threshold is 2^31 whatever the class
        // says; the first reference takes the count to 2^31 - 1, the second
        // to 2^31.
        {"registry.saturated.copy", 0x7ffffffeu, By::Copy},
        {"registry.saturated.intern", 0x7ffffffeu, By::Interning},
        {"registry.saturated.find", 0x7ffffffeu, By::Find},
        // Where a wrapping count would read 0, then 1, and the next release
        // would destroy the record under its holder.
        {"registry.saturated.wrap", 0xffffffffu, By::Copy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LqToken held(c.text);
        Rep* const rep = Access::GetRep(held);
        Access::SetCount(rep, c.count);
        {
            const auto reference = [&] {
                switch (c.by) {
                case By::Interning:
                    return LqToken(c.text);
                case By::Find:
                    return LqToken::Find(c.text);
                case By::Copy:
                    break;
                }
                return held;
            };
            const LqToken first = reference();
            if (c.count == 0x7ffffffeu) {
                EXPECT_TRUE(Access::IsCounted(rep)) << "immortal below 2^31";
                EXPECT_EQ(Access::Count(rep), 0x7fffffffu);
            }
            LqToken second = reference();
            EXPECT_FALSE(Access::IsCounted(rep));
            EXPECT_EQ(first, held);
            EXPECT_EQ(second, held);
            second = LqToken();
        }
        const std::uint32_t count = Access::Count(rep);
        EXPECT_EQ(Access::TagBits(LqToken(held)), 0u);
        EXPECT_EQ(Access::Count(rep), count); // neither copies nor releases count
        held = LqToken();
        EXPECT_EQ(Access::GetRep(LqToken::Find(c.text)), rep);
        EXPECT_STREQ(LqToken::Find(c.text).GetText(), c.text);
    }
}

TEST(LqTokenRegistryTest, TextsAreBytesWithTheirLength)
{
    using namespace std::string_literals;
    // Texts that differ only after an embedded NUL are different tokens,
    // each of which gives its bytes back whole through GetString().
    const std::string texts[] = {
        "registry.nul"s,   "registry.nul\0b"s, "registry.nul\0c"s,
        "registry.nul\0"s, "\0registry.nul"s,  "\xff\xfe registry.bytes"s,
    };
    std::vector<LqToken> tokens;
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const LqToken token{std::string_view(text)};
        EXPECT_EQ(token.GetString(), text);
        EXPECT_EQ(token.GetString().size(), text.size());
        EXPECT_STREQ(token.GetText(), text.c_str()); // a C string ends at the NUL
        EXPECT_EQ(token, LqToken(text));
        EXPECT_EQ(LqToken::Find(text), token);
        for (const LqToken& other : tokens) {
            EXPECT_NE(token, other) << other.GetString();
        }
        tokens.push_back(token);
    }

    // The empty text, however given, and the empty token's string.
    EXPECT_TRUE(LqToken(std::string_view()).IsEmpty());
    // An empty view of a non-empty buffer, on purpose.
    EXPECT_TRUE(LqToken(std::string_view("x", 0)).IsEmpty()); // NOLINT(bugprone-string-constructor)
    EXPECT_EQ(LqToken().GetString(), "");
    EXPECT_EQ(&LqToken().GetString(), &LqToken(std::string()).GetString());
}

TEST(LqTokenRegistryTest, StdHashFollowsIdentity)
{
    const LqToken a("registry.hash.a");
    const LqToken alsoA(std::string("registry.hash.a"));
    const LqToken b("registry.hash.b");
    const std::hash<LqToken> hash;
    EXPECT_EQ(hash(a), hash(alsoA));
    EXPECT_EQ(hash(a), a.Hash());
    EXPECT_NE(hash(a), hash(b));

    // Handles on one record whose words differ in their tag bits: a counted
    // handle made before the record became immortal, and an immortal one.
    const LqToken counted("registry.hash.promoted");
    const LqToken immortal("registry.hash.promoted", LqToken::Immortal);
    ASSERT_NE(Access::Word(counted), Access::Word(immortal));
    EXPECT_EQ(hash(counted), hash(immortal));
    EXPECT_EQ(counted.Hash(), immortal.Hash());

    std::unordered_set<LqToken> set{a, b, alsoA, LqToken()};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.count(LqToken("registry.hash.a")), 1u);
    EXPECT_EQ(set.count(LqToken("registry.hash.c")), 0u);
}

// The public surface: the operations that never throw say so, a null
// pointer constant is a null text, and nothing public takes a handle's word.
TEST(LqTokenRegistryTest, InterfaceSaysWhatNeverThrows)
{
    const std::string_view text = "registry.noexcept"; // libc++'s view of a char* may throw
    EXPECT_TRUE(noexcept(LqToken::Find(text)));
    EXPECT_TRUE(noexcept(LqToken::GetRegistrySize()));
    EXPECT_TRUE(Access::PossiblyDestroyRepIsNoexcept);
    EXPECT_FALSE(tokenHeaderDefinesAssert);

    const LqToken fromZero(0); // the const char* constructor: the empty token
    EXPECT_TRUE(fromZero.IsEmpty());
    EXPECT_FALSE((std::is_constructible<LqToken, std::uintptr_t>::value));
    EXPECT_FALSE((std::is_constructible<LqToken, int>::value));
    EXPECT_FALSE((std::is_convertible<const char*, LqToken>::value));
}

} // namespace
