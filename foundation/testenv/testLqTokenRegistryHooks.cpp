// The token registry's inner workings, counted: texts that share a hash,
// chosen texts against random ones, the bound on the records of one hash,
// growth and shrink, and the cost of sweeps after a peak.
//
// Built with the library's own sources and LQ_FOUNDATION_TEST_HOOKS
// (tokenRegistryTestAccess.h). ctest runs each test in a process of its own;
// the tests that replace the hashes release every record they made before
// they put the real ones back.

#include "foundation/testenv/craftedTexts.h"
#include "foundation/testenv/shardTexts.h"
#include "foundation/testenv/tokenRegistryTestAccess.h"
#include "foundation/testenv/tokenTestAccess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using Access = Lq_TokenRegistry_TestAccess;
using namespace std::string_literals;

namespace {

// One hash for every text, in shard Shard: every look-up walks past all of
// them.
// Each test that switches a shard takes a shard of its own, so that the
// tests also pass when they run in one process.
template <std::size_t Shard>
std::size_t OneHash(std::string_view)
{
    return (Shard << (sizeof(std::size_t) * 8 - Access::ShardBits)) | 0x1234;
}

// The same, as the keyed hash: a switched shard does not spread them either.
std::size_t OneKeyedHash(std::string_view)
{
    return 0x4321;
}

// The registry's own fast hash, moved into shard Shard: texts that spread
// over one shard's index as ordinary texts do.
template <std::size_t Shard>
std::size_t InShard(std::string_view text)
{
    constexpr int bits = static_cast<int>(sizeof(std::size_t) * 8) - Access::ShardBits;
    return (Shard << bits) | (Lq_HashText(text) >> Access::ShardBits);
}

// Leaves text's record at count 0 with no handle, as two releases racing on
// a count of 2 leave it: garbage.
void LeaveAtZero(const std::string& text)
{
    using TokenAccess = LqToken_TestAccess;
    LqToken first(text);
    LqToken second = first;
    TokenAccess::SubtractFromCount(TokenAccess::GetRep(first), 2);
    TokenAccess::Detach(first);
    TokenAccess::Detach(second);
}

class LqTokenRegistryHooksTest : public ::testing::Test {
protected:
    void SetUp() override { _sizeBefore = LqToken::GetRegistrySize(); }
    void TearDown() override
    {
        Access::SetHashes(nullptr, nullptr);
        EXPECT_EQ(LqToken::GetRegistrySize(), _sizeBefore) << "a test left records behind";
    }

    // Interns every text; all must give distinct tokens whose bytes come
    // back whole and that Find gives back. Returns the comparisons of text
    // bytes that it took.
    static std::uint64_t InternDistinct(const std::vector<std::string>& texts)
    {
        Access::ResetCounters();
        std::vector<LqToken> tokens;
        for (const std::string& text : texts) {
            tokens.emplace_back(text);
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(::testing::PrintToString(texts[i]));
            EXPECT_EQ(tokens[i].GetString(), texts[i]);
            EXPECT_EQ(LqToken::Find(texts[i]), tokens[i]);
            EXPECT_EQ(LqToken(texts[i]), tokens[i]);
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_NE(tokens[i], tokens[j]) << ::testing::PrintToString(texts[j]);
            }
        }
        return Access::AllCounters().comparisons;
    }

private:
    std::size_t _sizeBefore = 0;
};

// Texts of one full hash reach the byte comparison, which must tell them
// apart by a byte anywhere, by their length, and after a NUL; in a shard
// that places them by the fast hash (no more of them than MaxFastChain)
// and in one that has switched to the keyed hash (which collides too here).
TEST_F(LqTokenRegistryHooksTest, TextsOfOneHashStayDistinct)
{
    const std::vector<std::vector<std::string>> groups = {
        {"a", "b", "\xff"},
        {"abc", "xbc", "axc", "abx"},
        {"abcdefg", "xbcdefg", "abcxefg", "abcdefx", "abcdef", "abcdefgh"},
        {"abcdefgh", "xbcdefgh", "abcdxfgh", "abcdefgx"},
        {"abcdefghijklmnop", "xbcdefghijklmnop", "abcdefghxjklmnop", "abcdefghijklmnox",
         "abcdefghijklmno", "abcdefghijklmnopq"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345678x",
         "xbcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrsXuvwxyz0123456789"},
        // After a NUL, and a NUL more or less.
        {"ab\0cd"s, "ab\0ce"s, "ab\0c"s, "ab"s, "ab\0"s, "\0"s, "\0\0"s},
        {"abcdefgh\0ijklmnop"s, "abcdefgh\0ijklmnoq"s, "abcdefgh\0"s, "abcdefgh"s},
    };
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "keyed shard" : "fast shard");
        Access::SetHashes(OneHash<5>, keyed ? OneKeyedHash : nullptr);
        if (keyed) {
            // Switch shard 5 first: one more than a chain may hold.
            std::vector<LqToken> filler;
            for (std::size_t i = 0; i <= Access::MaxFastChain; ++i) {
                filler.emplace_back("filler." + std::to_string(i));
            }
            ASSERT_TRUE(Access::State(5).keyed);
        }
        for (const std::vector<std::string>& group : groups) {
            ASSERT_LE(group.size(), Access::MaxFastChain);
            const std::uint64_t comparisons = InternDistinct(group);
            // Without texts of one hash and length, the comparison is never
            // reached and a wrong one would pass.
            // Find and the second interning compare each text with itself:
            // twice the group's size when no two texts share a hash.
            EXPECT_GT(comparisons, 2 * group.size()) << ::testing::PrintToString(group.front());
            EXPECT_EQ(Access::State(5).keyed, keyed);
        }
    }
}

// A shard may hold MaxFastChain records of one fast hash; the insertion that
// passes that many switches the shard to the keyed hash, which spreads the
// records over its index; every record stays where a look-up finds it.
TEST_F(LqTokenRegistryHooksTest, RecordsOfOneHashPastTheBoundSwitchTheShard)
{
    Access::SetHashes(OneHash<6>, nullptr);
    std::vector<LqToken> tokens;
    for (std::size_t i = 0; i < Access::MaxFastChain; ++i) {
        tokens.emplace_back("chain." + std::to_string(i));
    }
    Access::ShardState state = Access::State(6);
    EXPECT_FALSE(state.keyed);
    EXPECT_EQ(state.longestWalk, Access::MaxFastChain);

    tokens.emplace_back("chain.last");
    state = Access::State(6);
    EXPECT_TRUE(state.keyed);
    EXPECT_TRUE(state.consistent);
    EXPECT_LT(state.longestWalk, Access::MaxFastChain);
    EXPECT_EQ(Access::CountersOf(6).switchesToKeyed, 1u);

    // It grows, shrinks and releases by the keyed hash.
    for (int i = 0; i < 3000; ++i) {
        tokens.emplace_back("chain.more." + std::to_string(i));
    }
    state = Access::State(6);
    EXPECT_TRUE(state.consistent);
    EXPECT_GE(state.slots, 2048u);
    for (const LqToken& token : tokens) {
        EXPECT_EQ(LqToken::Find(token.GetString()), token);
    }
    tokens.resize(3);
    state = Access::State(6);
    EXPECT_TRUE(state.consistent);
    EXPECT_EQ(state.slots, Access::MinSlots);
    EXPECT_EQ(Access::CountersOf(6).switchesToKeyed, 1u);
    tokens.clear();
}

struct PerOperation {
    double visited;     // records looked at per look-up
    double comparisons; // byte comparisons per look-up
    std::uint64_t switches;
};

// Interns the texts (held), looks each up, interns each again, releases
// them; the registry's walks per look-up.
PerOperation Load(const std::vector<std::string>& texts)
{
    Access::ResetCounters();
    {
        std::vector<LqToken> held;
        held.reserve(texts.size());
        for (const std::string& text : texts) {
            held.emplace_back(text);
        }
        for (const std::string& text : texts) {
            EXPECT_FALSE(LqToken::Find(text).IsEmpty());
            const LqToken again(text);
        }
    }
    const Access::Counters counters = Access::AllCounters();
    return {double(counters.visited) / double(counters.lookups),
            double(counters.comparisons) / double(counters.lookups), counters.switchesToKeyed};
}

// Texts chosen against the fast hash, by either construction, cost the
// registry's look-ups no more than random texts of the same length: their
// shard switches to the keyed hash as soon as an insertion passes the bound.
TEST_F(LqTokenRegistryHooksTest, ChosenTextsWalkNoMoreThanRandomOnes)
{
    constexpr std::size_t n = 10000;
    const std::vector<std::string> sets[] = {
        crafted::Short(n),
        crafted::Long(n, 200),
    };
    for (const std::vector<std::string>& chosen : sets) {
        SCOPED_TRACE(std::to_string(chosen.front().size()) + "-byte texts");
        const PerOperation attack = Load(chosen);
        const PerOperation random = Load(crafted::Random(n, chosen.front().size()));
        std::printf("%zu-byte texts, n = %zu: records looked at per look-up %.3f chosen, %.3f "
                    "random; comparisons %.3f, %.3f; switches %llu, %llu\n",
                    chosen.front().size(), n, attack.visited, random.visited, attack.comparisons,
                    random.comparisons, static_cast<unsigned long long>(attack.switches),
                    static_cast<unsigned long long>(random.switches));
        EXPECT_LE(attack.switches, 1u);
        EXPECT_TRUE(Access::State(Access::ShardOf(chosen.front())).keyed);
        EXPECT_EQ(random.switches, 0u);
        EXPECT_LE(attack.visited, 2 * random.visited + 0.5);
        // Every chosen text has the same fast hash and length, so each one
        // looked at is compared: a few per look-up at most.
        EXPECT_LE(attack.comparisons, 2 * random.visited + 1);
    }
}

// Growth and shrink keep every record where a look-up of its hash finds it,
// and a shard that is left with few records gives its index back.
TEST_F(LqTokenRegistryHooksTest, GrowthAndShrinkKeepEveryRecordInReach)
{
    // 20,000 texts in 16 shards, 1,250 each: every one of them grows from
    // its smallest index several times over.
    constexpr std::size_t UsedShards = 16;
    const std::vector<std::string> texts = TextsInShards("grow.", 20000, UsedShards);
    const std::size_t sizeBefore = LqToken::GetRegistrySize();
    Access::ResetCounters();
    std::vector<LqToken> tokens;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        tokens.emplace_back(texts[i]);
        if (i % 4999 == 0) {
            for (std::size_t s = 0; s < Access::NumShards; ++s) {
                ASSERT_TRUE(Access::State(s).consistent) << "shard " << s << " at " << i;
            }
        }
    }
    std::size_t slots = 0;
    for (std::size_t s = 0; s < Access::NumShards; ++s) {
        const Access::ShardState state = Access::State(s);
        EXPECT_LE(state.full + state.deleted, state.slots - state.slots / 8)
            << "at most 7/8 of the slots used, shard " << s;
        if (s < UsedShards) {
            EXPECT_GE(state.slots, 4 * Access::MinSlots) << "two growths or more, shard " << s;
            slots += state.slots;
        }
    }
    EXPECT_GE(slots, tokens.size());
    EXPECT_GE(Access::AllCounters().grows, 2 * UsedShards);
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore + tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_EQ(LqToken::Find(texts[i]), tokens[i]) << i;
        ASSERT_EQ(tokens[i].GetString(), texts[i]);
    }

    while (tokens.size() > 64) {
        tokens.resize(tokens.size() / 2);
        for (std::size_t s = 0; s < Access::NumShards; ++s) {
            const Access::ShardState state = Access::State(s);
            ASSERT_TRUE(state.consistent) << "shard " << s;
            EXPECT_TRUE(state.slots <= Access::MinSlots || state.size >= state.slots / 4)
                << "shard " << s << ": " << state.size << " records in " << state.slots;
        }
    }
    EXPECT_GT(Access::AllCounters().shrinks, 0u);
    tokens.clear();
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);
}

// Every destruction of a record counts toward its shard's next sweep: the
// reclamation by Find of a record left at count 0 as much as a last release.
TEST_F(LqTokenRegistryHooksTest, EveryRemovalCountsTowardTheNextSweep)
{
    using TokenAccess = LqToken_TestAccess;
    const struct {
        const char* text;
        bool byFind;
    } cases[] = {
        {"removal.released", false},
        {"removal.found.dead", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t shard = Access::ShardOf(c.text);
        LqToken first(c.text);
        if (c.byFind) {
            // Left at count 0, as two releases racing on a count of 2 leave it.
            LqToken second = first;
            TokenAccess::SubtractFromCount(TokenAccess::GetRep(first), 2);
            TokenAccess::Detach(first);
            TokenAccess::Detach(second);
        }
        const Access::ShardState before = Access::State(shard);
        const Access::Counters countersBefore = Access::CountersOf(shard);
        if (c.byFind) {
            EXPECT_TRUE(LqToken::Find(c.text).IsEmpty());
        } else {
            first = LqToken();
        }
        const Access::ShardState after = Access::State(shard);
        const Access::Counters countersAfter = Access::CountersOf(shard);
        EXPECT_EQ(after.size, before.size - 1);
        EXPECT_EQ(countersAfter.operations, countersBefore.operations + 1);
        if (before.operationsUntilSweep > 1) {
            EXPECT_EQ(after.operationsUntilSweep, before.operationsUntilSweep - 1);
        } else {
            EXPECT_EQ(countersAfter.sweeps, countersBefore.sweeps + 1);
        }
    }
}

// A sweep visits the shard's records, and the next one waits for
// SweepEvery times as many operations as the shard's index has slots, more
// than its records: however many live records the shards hold, sweeping
// costs at most one record per operation (and one sweep per shard of
// slack). Sweeping at a fixed interval instead would make each operation
// pay for all the live records of its shard.
TEST_F(LqTokenRegistryHooksTest, SweepsCostNoMoreWithManyLiveRecords)
{
    // Enough for every shard to sweep once past 20,000 held records.
    constexpr int NumChurned = 20000 * static_cast<int>(Lq_TokenRegistry::SweepEvery);
    for (const int numHeld : {0, 20000}) {
        SCOPED_TRACE(std::to_string(numHeld) + " records held");
        std::vector<LqToken> held;
        for (int i = 0; i < numHeld; ++i) {
            held.emplace_back("sweepCost.held." + std::to_string(i));
        }
        Access::ResetCounters();
        for (int i = 0; i < NumChurned; ++i) {
            const LqToken passing("sweepCost.passing." + std::to_string(i));
        }
        const Access::Counters c = Access::AllCounters();
        std::size_t slots = 0;
        for (std::size_t s = 0; s < Access::NumShards; ++s) {
            slots += Access::State(s).slots;
        }
        EXPECT_EQ(c.operations, 2u * NumChurned);
        EXPECT_GT(c.sweeps, 0u);
        EXPECT_LE(c.sweptRecords, c.operations + slots);
        if (numHeld > 0) {
            // Most shards swept at least once, past their held records.
            EXPECT_GE(c.sweptRecords, static_cast<std::uint64_t>(numHeld / 2));
        }
    }
}

// After a peak of held texts is released, interning and releasing fresh
// texts sweeps no more records than the operations that pay for the sweeps,
// and the shards are back to their smallest index.
TEST_F(LqTokenRegistryHooksTest, AfterAPeakSweepsCostWhatTheyDidBefore)
{
    auto churn = [](const char* prefix) {
        Access::ResetCounters();
        for (int i = 0; i < 20000; ++i) {
            const LqToken token(prefix + std::to_string(i));
        }
        return Access::AllCounters();
    };
    const Access::Counters before = churn("peak.before.");
    {
        std::vector<LqToken> peak;
        for (int i = 0; i < (1 << 16); ++i) {
            peak.emplace_back("peak.held." + std::to_string(i));
        }
    }
    std::size_t slots = 0;
    for (std::size_t s = 0; s < Access::NumShards; ++s) {
        slots += Access::State(s).slots;
    }
    EXPECT_LE(slots, Access::NumShards * Access::MinSlots) << "memory kept after the peak";

    const Access::Counters after = churn("peak.after.");
    for (const Access::Counters* c : {&before, &after}) {
        SCOPED_TRACE(c == &before ? "before the peak" : "after it");
        EXPECT_EQ(c->operations, 2u * 20000);
        EXPECT_LE(c->sweptRecords, c->operations + Access::NumShards * Access::MinSlots);
    }
    // Each sweep may meet the record just interned, by which turn of the
    // churn comes up first in its shard.
    EXPECT_LE(after.sweptRecords, 2 * before.sweptRecords + after.sweeps);
}

// A shard sweeps after exactly SweepEvery times as many insertions and
// destructions as its index has slots, counted from its last sweep or
// rebuild: in a shard on its static index, and in one that has grown.
TEST_F(LqTokenRegistryHooksTest, ASweepComesAfterExactlySweepEveryTimesTheSlotsOperations)
{
    constexpr std::size_t S = 7;
    Access::SetHashes(InShard<S>, nullptr);
    std::vector<LqToken> held;
    int made = 0;
    // Operations since the last sweep or rebuild, once one has been seen.
    bool known = false;
    std::size_t since = 0;
    int periods = 0;
    // One operation: a fresh text interned and held, or the last one
    // released.
    const auto operate = [&](bool insert) {
        const Access::Counters before = Access::CountersOf(S);
        if (insert) {
            held.emplace_back("sweep.exact." + std::to_string(made++));
        } else {
            held.pop_back();
        }
        const Access::Counters after = Access::CountersOf(S);
        ASSERT_EQ(after.operations, before.operations + 1);
        ++since;
        if (after.grows != before.grows || after.shrinks != before.shrinks) {
            // A growth rebuilds before its insertion counts; a shrink after
            // the destruction counted.
            since = after.grows != before.grows ? 1 : 0;
            known = true;
        } else if (after.sweeps != before.sweeps) {
            if (known) {
                EXPECT_EQ(since, Lq_TokenRegistry::SweepEvery * Access::State(S).slots)
                    << "operations between sweeps, " << held.size() << " records held";
                ++periods;
            }
            since = 0;
            known = true;
        }
    };
    for (const std::size_t population : {std::size_t{0}, std::size_t{200}}) {
        SCOPED_TRACE(std::to_string(population) + " records held");
        while (held.size() < population) {
            operate(true);
        }
        // Two sweeps at least after the last rebuild: the first ends a
        // period that the rebuild started (once the shard has grown), the
        // second one that a sweep started.
        const int periodsBefore = periods;
        const std::uint64_t sweepsBefore = Access::CountersOf(S).sweeps;
        while (Access::CountersOf(S).sweeps < sweepsBefore + 2) {
            operate(true);
            operate(false);
            ASSERT_LT(made, 100000) << "no sweep";
        }
        EXPECT_GE(periods, periodsBefore + 1);
    }
    held.clear();
}

// A shrink leaves the index at most half full, so that a population that
// wavers around the size that shrank it neither grows the index back nor
// shrinks it again.
TEST_F(LqTokenRegistryHooksTest, AShrinkLeavesRoomForThePopulationToWaver)
{
    constexpr std::size_t S = 8;
    Access::SetHashes(InShard<S>, nullptr);
    std::vector<LqToken> held;
    for (int i = 0; i < 800; ++i) {
        held.emplace_back("shrink.waver." + std::to_string(i));
    }
    const std::size_t peakSlots = Access::State(S).slots;
    const std::uint64_t shrinksBefore = Access::CountersOf(S).shrinks;
    while (Access::CountersOf(S).shrinks == shrinksBefore) {
        ASSERT_FALSE(held.empty()) << "never shrank";
        held.pop_back();
    }
    const Access::ShardState shrunk = Access::State(S);
    EXPECT_LT(shrunk.slots, peakSlots);
    EXPECT_LE(2 * shrunk.size, shrunk.slots) << shrunk.size << " records in " << shrunk.slots;
    EXPECT_TRUE(shrunk.consistent);

    const Access::Counters before = Access::CountersOf(S);
    const std::size_t swing = held.size() / 4;
    for (int round = 0; round < 8; ++round) {
        std::vector<LqToken> more;
        for (std::size_t i = 0; i < swing; ++i) {
            more.emplace_back("shrink.waver.more." + std::to_string(round) + "." +
                              std::to_string(i));
        }
        more.clear();
        for (std::size_t i = 0; i < swing; ++i) {
            held.pop_back();
        }
        for (std::size_t i = 0; i < swing; ++i) {
            held.emplace_back("shrink.waver.back." + std::to_string(round) + "." +
                              std::to_string(i));
        }
    }
    const Access::Counters after = Access::CountersOf(S);
    EXPECT_EQ(after.grows, before.grows) << "grown back after the shrink";
    EXPECT_EQ(after.shrinks, before.shrinks) << "shrunk again";
    EXPECT_EQ(Access::State(S).slots, shrunk.slots);
    held.clear();
}

// Fast hashes of shard 13 whose walk, in any index of at most 256 groups,
// starts at group 0 and steps by 1, and that spread over larger indexes:
// the index's mix of the hash (a multiplication by an odd constant) is
// undone for mixes whose two halves are below 2^24.
// Needs a 64-bit std::size_t: the registry mixes the hash into 64 bits.
constexpr std::size_t CrowdShard = 13;
std::vector<std::uint64_t> CrowdingHashes(std::size_t count)
{
    constexpr std::uint64_t Mix = 0x9e3779b97f4a7c15ull; // the registry's
    std::uint64_t inverse = Mix;                         // Newton's iteration for Mix^-1 mod 2^64
    for (int i = 0; i < 6; ++i) {
        inverse *= 2 - Mix * inverse;
    }
    std::vector<std::uint64_t> hashes;
    std::uint64_t state = 12345;
    while (hashes.size() < count) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const std::uint64_t mixed = ((state >> 40) << 32) | ((state >> 16) & 0xffffff);
        const std::uint64_t hash = mixed * inverse;
        if ((hash >> (64 - Access::ShardBits)) == CrowdShard) {
            hashes.push_back(hash);
        }
    }
    return hashes;
}

const std::vector<std::uint64_t>& TheCrowdingHashes()
{
    static const std::vector<std::uint64_t> hashes = CrowdingHashes(420);
    return hashes;
}

// "crowd.N" by the N-th crowding hash; every other text spreads in the
// same shard.
std::size_t CrowdingHash(std::string_view text)
{
    if (text.substr(0, 6) == "crowd.") {
        return static_cast<std::size_t>(
            TheCrowdingHashes()[std::stoul(std::string(text.substr(6)))]);
    }
    return InShard<CrowdShard>(text);
}

// Texts whose walks are short in a large index and would pass MaxFastProbe
// groups once a shrink has packed them into a small one: the shrink
// switches the shard to the keyed hash, as an insertion that walked that
// far would.
TEST_F(LqTokenRegistryHooksTest, AShrinkThatCrowdsOneWalkSwitchesTheShard)
{
    if (sizeof(std::size_t) < sizeof(std::uint64_t)) {
        GTEST_SKIP() << "the crafted hashes are 64-bit";
    }
    (void)TheCrowdingHashes(); // made before the hook is set
    Access::SetHashes(CrowdingHash, nullptr);
    // Enough texts for an index of some 40,000 groups, where the crowding
    // texts' first and second groups spread over some 300, each with room
    // for a few more records.
    std::vector<LqToken> spread;
    for (int i = 0; i < 200000; ++i) {
        spread.emplace_back("spread." + std::to_string(i));
    }
    std::vector<LqToken> crowd;
    for (std::size_t i = 0; i < TheCrowdingHashes().size(); ++i) {
        crowd.emplace_back("crowd." + std::to_string(i));
    }
    const Access::ShardState grown = Access::State(CrowdShard);
    ASSERT_FALSE(grown.keyed) << "the insertions switched the shard: the test shows nothing";
    ASSERT_LE(grown.longestWalk, Lq_TokenRegistry::MaxFastProbe);

    spread.clear(); // shrinks, down to an index of about 120 groups
    const Access::ShardState shrunk = Access::State(CrowdShard);
    EXPECT_LT(shrunk.slots, 256u * Lq_TokenRegistry::GroupSlots);
    EXPECT_TRUE(shrunk.keyed) << "a walk of " << shrunk.longestWalk << " records kept";
    EXPECT_TRUE(shrunk.consistent);
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        EXPECT_EQ(LqToken::Find("crowd." + std::to_string(i)), crowd[i]);
    }
    crowd.clear();
}

// Each rebuild that meets garbage destroys it rather than placing it in the
// new index: a shrink, and the switch to the keyed hash. (A growth sweeps
// first; see the allocation failure tests for garbage made while a growth
// allocates.)
TEST_F(LqTokenRegistryHooksTest, RebuildsDestroyTheGarbageTheyMeet)
{
    constexpr std::size_t NumGarbage = 3;
    for (const bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "shrink" : "switch to the keyed hash");
        const std::size_t s = shrink ? 10 : 11;
        // For the switch, the chain's texts share one hash; the others
        // spread.
        const Access::Hash chained = [](std::string_view text) {
            return text.substr(0, 6) == "chain." ? OneHash<11>(text) : InShard<11>(text);
        };
        Access::SetHashes(shrink ? InShard<10> : chained, nullptr);
        std::vector<LqToken> held;
        for (int i = 0; i < (shrink ? 200 : 40); ++i) {
            held.emplace_back("rebuild.held." + std::to_string(i));
        }
        const Access::Counters before = Access::CountersOf(s);
        for (std::size_t i = 0; i < NumGarbage; ++i) {
            LeaveAtZero("rebuild.garbage." + std::to_string(i));
        }
        ASSERT_EQ(Access::State(s).garbage, NumGarbage);
        if (shrink) {
            while (Access::CountersOf(s).shrinks == before.shrinks) {
                ASSERT_FALSE(held.empty()) << "never shrank";
                held.pop_back();
            }
        } else {
            for (std::size_t i = 0; i <= Access::MaxFastChain; ++i) {
                held.emplace_back("chain." + std::to_string(i));
            }
            ASSERT_EQ(Access::CountersOf(s).switchesToKeyed, before.switchesToKeyed + 1);
        }
        const Access::Counters after = Access::CountersOf(s);
        // Neither a sweep nor a growth came between: the rebuild met the
        // garbage.
        ASSERT_EQ(after.sweeps, before.sweeps);
        ASSERT_EQ(after.grows, before.grows);
        const Access::ShardState state = Access::State(s);
        EXPECT_EQ(state.garbage, 0u);
        EXPECT_EQ(state.size, held.size());
        EXPECT_TRUE(state.consistent);
        EXPECT_EQ(after.destroyedAsGarbage, before.destroyedAsGarbage + NumGarbage);
        held.clear();
        Access::SetHashes(nullptr, nullptr);
    }
}

// A switched shard places its records by SipHash-1-3 under the process's
// key, both halves of it.
TEST_F(LqTokenRegistryHooksTest, KeyedHashIsTheProcessKeysSipHash)
{
    const Lq_HashKey& key = Lq_GetProcessHashKey();
    for (const char* text :
         {"k", "keyed.registry", "a text of the keyed hash, past sixteen bytes"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Access::KeyedHash(text), Lq_KeyedHashText(text, key));
        EXPECT_EQ(Access::KeyedHash(text),
                  static_cast<std::size_t>(Lq_SipHash(text, std::strlen(text), key, 1, 3)));
    }
}

} // namespace
