// The inline handle operations of LqToken, on records owned by the test.
//
// This executable does not link the foundation library: it defines the slow
// path of release itself, so that each test sees exactly when the inline
// release hands over and with which word, and it never creates tokens from
// text (there is no registry here to intern them).

#include "foundation/testenv/replicaToken.h"
#include "foundation/testenv/tokenTestAccess.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using Access = LqToken_TestAccess;
using Rep = Access::Rep;

namespace {

struct SlowPathLog {
    int calls = 0;
    std::uintptr_t word = 0;
};

SlowPathLog slowPath;

struct ImmortalLog {
    int calls = 0;
    const Rep* rep = nullptr;
};

ImmortalLog madeImmortal;

} // namespace

// Records the call and leaves the count alone, so the tests see what the
// inline release did by itself.
void LqToken::_PossiblyDestroyRep() const noexcept
{
    ++slowPath.calls;
    slowPath.word = _word;
}

// Records the call and leaves the flag alone, so the tests see when the
// inline copy hands over.
void LqToken::_MakeImmortal(_Rep* rep) noexcept
{
    ++madeImmortal.calls;
    madeImmortal.rep = rep;
}

// As the library writes a token, for the failure messages of the checks.
std::ostream& LqToken::_Write(std::ostream& os, const LqToken& token)
{
    return os << token.GetText();
}

namespace {

// A handle on rep with the given tag bits; it takes no count of its own.
LqToken Handle(const Rep& rep, std::uintptr_t tags = Access::CountedTag)
{
    return Access::FromWord(Access::WordOf(&rep, tags));
}

class LqTokenHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        slowPath = SlowPathLog();
        madeImmortal = ImmortalLog();
    }
};

TEST_F(LqTokenHandleTest, EmptyTokenCopiesAndReadsAsEmpty)
{
    const LqToken empty;
    const LqToken copy(empty);
    EXPECT_EQ(Access::Word(copy), 0u);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy, empty);

    const char* const text = copy.GetText();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
}

TEST_F(LqTokenHandleTest, CopyCountsOnlyTaggedHandlesOnCountedRecords)
{
    struct Case {
        const char* name;
        std::uintptr_t tags;
        bool counted;
        std::uint32_t countAfter; // the record starts at count 2
        std::uintptr_t copyTags;
    };
    const Case cases[] = {
        {"counted handle", Access::CountedTag, true, 3, Access::CountedTag},
        {"all tag bits set", Access::TagMask, true, 3, Access::TagMask},
        {"record no longer counted", Access::CountedTag, false, 2, 0},
        {"untagged handle on counted record", 0, true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rep rep("leaf", 0, 2, c.counted);
        LqToken source = Handle(rep, c.tags);
        LqToken copy(source);

        EXPECT_EQ(Access::Word(copy), Access::WordOf(&rep, c.copyTags));
        EXPECT_EQ(Access::Word(source), Access::WordOf(&rep, c.tags));
        EXPECT_EQ(Access::Count(&rep), c.countAfter);
        EXPECT_EQ(Access::IsCounted(&rep), c.counted);
        EXPECT_EQ(copy, source);

        Access::Detach(copy);
        Access::Detach(source);
    }
    EXPECT_EQ(slowPath.calls, 0);
    EXPECT_EQ(madeImmortal.calls, 0);
}

TEST_F(LqTokenHandleTest, CopyAtTheThresholdHandsTheRecordOverToBecomeImmortal)
{
    struct Case {
        const char* name;
        std::uint32_t count;
        int calls;
    };
    // The threshold written out, 2^31: the class's constant could be any
    // value and a table built from it would still pass. The copy that takes
    // the count to 2^31 is the one that makes the record immortal.
    const Case cases[] = {
        {"two below", 0x7ffffffeu, 0},
        {"just below: the copy takes it to 2^31", 0x7fffffffu, 1},
        {"at the threshold", 0x80000000u, 1},
        {"far above", 0xffffffffu, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        madeImmortal = ImmortalLog();
        Rep rep("leaf", 0, c.count, true);
        LqToken source = Handle(rep);
        LqToken copy(source);

        EXPECT_EQ(madeImmortal.calls, c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(madeImmortal.rep, &rep);
        }
        EXPECT_EQ(Access::Count(&rep), c.count + 1); // the add itself is unconditional
        EXPECT_EQ(Access::Word(copy), Access::WordOf(&rep, Access::CountedTag));

        Access::Detach(copy);
        Access::Detach(source);
    }
}

TEST_F(LqTokenHandleTest, ReleaseDecrementsOrHandsOverTheLastReference)
{
    struct Case {
        const char* name;
        std::uintptr_t tags;
        bool counted;
        std::uint32_t count;
        std::uint32_t countAfter;
        int slowPathCalls;
        std::uintptr_t tagsAfter;
    };
    const Case cases[] = {
        {"count 3", Access::CountedTag, true, 3, 2, 0, Access::CountedTag},
        {"count 2", Access::CountedTag, true, 2, 1, 0, Access::CountedTag},
        // The registry drops the last reference under its lock; the inline
        // code must neither subtract nor alter the word it hands over.
        {"last reference", Access::CountedTag, true, 1, 1, 1, Access::CountedTag},
        {"record no longer counted", Access::CountedTag, false, 3, 3, 0, 0},
        {"record no longer counted, count 1", Access::CountedTag, false, 1, 1, 0, 0},
        {"untagged handle on counted record", 0, true, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slowPath = SlowPathLog();
        Rep rep("leaf", 0, c.count, c.counted);
        LqToken token = Handle(rep, c.tags);

        Access::Release(token);

        EXPECT_EQ(Access::Count(&rep), c.countAfter);
        EXPECT_EQ(Access::IsCounted(&rep), c.counted);
        EXPECT_EQ(slowPath.calls, c.slowPathCalls);
        if (c.slowPathCalls > 0) {
            EXPECT_EQ(slowPath.word, Access::WordOf(&rep, c.tags));
        }
        EXPECT_EQ(Access::Word(token), Access::WordOf(&rep, c.tagsAfter));

        Access::Detach(token);
    }
}

TEST_F(LqTokenHandleTest, EqualityIsRecordIdentityWhateverTheTags)
{
    // Uncounted records: releases of these handles leave the counts alone.
    Rep leaf("leaf", 0, 0, false);
    Rep otherLeaf("leaf", 0, 0, false);
    Rep root("root", 0, 0, false);

    const LqToken tagged = Handle(leaf, Access::CountedTag);
    const LqToken untagged = Handle(leaf, 0);
    const LqToken allTags = Handle(leaf, Access::TagMask);
    EXPECT_TRUE(tagged == untagged);
    EXPECT_TRUE(untagged == allTags);
    EXPECT_FALSE(tagged != untagged);

    // Same text, different record: not the same token.
    const LqToken sameText = Handle(otherLeaf);
    EXPECT_STREQ(sameText.GetText(), tagged.GetText());
    EXPECT_FALSE(tagged == sameText);
    EXPECT_TRUE(tagged != sameText);

    EXPECT_NE(tagged, Handle(root));

    const LqToken empty;
    EXPECT_FALSE(empty == untagged);
    EXPECT_TRUE(empty != tagged);
    EXPECT_FALSE(tagged.IsEmpty());
    EXPECT_EQ(empty, LqToken());
}

TEST_F(LqTokenHandleTest, TextIsTheRecordsOwnWhateverTheTags)
{
    Rep leaf("leaf", 0, 0, false);
    for (const std::uintptr_t tags : {std::uintptr_t{0}, Access::CountedTag, Access::TagMask}) {
        SCOPED_TRACE(tags);
        const LqToken token = Handle(leaf, tags);
        EXPECT_EQ(token.GetText(), leaf._text.c_str());
    }
}

class LqTokenAssignmentTest : public LqTokenHandleTest {
protected:
    // alpha: held by a alone. beta: held by b and one holder elsewhere.
    Rep alpha{"alpha", 0, 1, true};
    Rep beta{"beta", 0, 2, true};
    LqToken a = Handle(alpha);
    LqToken b = Handle(beta);

    void TearDown() override
    {
        Access::Detach(a);
        Access::Detach(b);
    }
};

TEST_F(LqTokenAssignmentTest, CopyAssignmentCountsNewAndReleasesOld)
{
    b = a;
    EXPECT_EQ(Access::Word(b), Access::WordOf(&alpha, Access::CountedTag));
    EXPECT_EQ(Access::Word(a), Access::WordOf(&alpha, Access::CountedTag));
    EXPECT_EQ(Access::Count(&alpha), 2u);
    EXPECT_EQ(Access::Count(&beta), 1u);
    EXPECT_EQ(slowPath.calls, 0);
}

TEST_F(LqTokenAssignmentTest, CopyAssignmentOverLastReferenceHandsItOver)
{
    Access::SubtractFromCount(&beta, 1); // the other holder of beta let go

    b = a;
    EXPECT_EQ(slowPath.calls, 1);
    EXPECT_EQ(slowPath.word, Access::WordOf(&beta, Access::CountedTag));
    EXPECT_EQ(Access::Count(&beta), 1u);
    EXPECT_EQ(Access::Count(&alpha), 2u);
}

TEST_F(LqTokenAssignmentTest, SelfAssignmentKeepsCountAndWord)
{
    const std::uintptr_t word = Access::Word(a);
    LqToken& alias = a;

    a = alias;
    EXPECT_EQ(Access::Word(a), word);
    EXPECT_EQ(Access::Count(&alpha), 1u);

    a = std::move(alias);
    EXPECT_EQ(Access::Word(a), word);
    EXPECT_EQ(Access::Count(&alpha), 1u);
    EXPECT_EQ(slowPath.calls, 0);
}

TEST_F(LqTokenAssignmentTest, MoveTransfersTheReference)
{
    const std::uintptr_t alphaWord = Access::Word(a);

    LqToken moved(std::move(a));
    EXPECT_EQ(Access::Word(moved), alphaWord);
    EXPECT_EQ(Access::Word(a), 0u);
    EXPECT_EQ(Access::Count(&alpha), 1u);

    b = std::move(moved);
    EXPECT_EQ(Access::Word(b), alphaWord);
    EXPECT_EQ(Access::Word(moved), 0u); // NOLINT(bugprone-use-after-move): what moving leaves
    EXPECT_EQ(Access::Count(&alpha), 1u);
    EXPECT_EQ(Access::Count(&beta), 1u); // b's old reference was released

    b = LqToken();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(slowPath.calls, 1); // alpha's last reference handed over
    EXPECT_EQ(slowPath.word, alphaWord);
}

TEST_F(LqTokenHandleTest, VectorDestructionReleasesEachElement)
{
    Rep alpha("alpha", 0, 1, true);
    Rep beta("beta", 0, 1, true);
    LqToken a = Handle(alpha);
    {
        std::vector<LqToken> tokens;
        for (int i = 0; i < 4; ++i) {
            tokens.push_back(a); // growth moves elements: no count change
        }
        tokens.push_back(Handle(beta));
        EXPECT_EQ(Access::Count(&alpha), 5u);
        EXPECT_EQ(Access::Count(&beta), 1u);

        const std::vector<LqToken> copies = tokens;
        EXPECT_EQ(Access::Count(&alpha), 9u);
        EXPECT_EQ(Access::Count(&beta), 2u);
    }
    EXPECT_EQ(Access::Count(&alpha), 1u);
    EXPECT_EQ(Access::Count(&beta), 1u);
    EXPECT_EQ(slowPath.calls, 1);
    EXPECT_EQ(slowPath.word, Access::WordOf(&beta, Access::CountedTag));
    Access::Detach(a);
}

// The benchmarks' replicas (replicaToken.h) against the token's own copy and
// release, case by case: each variant must leave the record's count and
// flag, the copy's word and the calls into the library as the token does.
struct HandleCase {
    const char* name;
    std::uintptr_t tags;
    bool counted;
    std::uint32_t count;
};

const HandleCase handleCases[] = {
    {"count 2", Access::CountedTag, true, 2},
    {"count 3", Access::CountedTag, true, 3},
    {"last reference", Access::CountedTag, true, 1},
    {"record no longer counted", Access::CountedTag, false, 3},
    {"untagged handle on counted record", 0, true, 2},
    {"just below the threshold", Access::CountedTag, true, Access::ImmortalThreshold - 1},
    {"at the threshold", Access::CountedTag, true, Access::ImmortalThreshold},
};

// What an operation left: the tag bits of the word it made (releases make
// none), the record's
// count and flag, and the calls into the library.
struct Outcome {
    std::uintptr_t tags;
    std::uint32_t count;
    bool counted;
    int slowPathCalls;
    std::uintptr_t slowPathTags;
    int immortalCalls;
};

Outcome OutcomeOn(const Rep& rep, std::uintptr_t word)
{
    const std::uintptr_t address = Access::WordOf(&rep, 0);
    return {word - address,
            Access::Count(&rep),
            Access::IsCounted(&rep),
            slowPath.calls,
            slowPath.calls > 0 ? slowPath.word - address : 0,
            madeImmortal.calls};
}

void ExpectSameOutcome(const Outcome& replica, const Outcome& token)
{
    EXPECT_EQ(replica.tags, token.tags);
    EXPECT_EQ(replica.count, token.count);
    EXPECT_EQ(replica.counted, token.counted);
    EXPECT_EQ(replica.slowPathCalls, token.slowPathCalls);
    EXPECT_EQ(replica.slowPathTags, token.slowPathTags);
    EXPECT_EQ(replica.immortalCalls, token.immortalCalls);
}

template <lqbench::Variant V>
void ExpectReplicaAgreesWithToken(const char* variant)
{
    using Replica = lqbench::ReplicaToken<V>;
    for (const HandleCase& c : handleCases) {
        SCOPED_TRACE(std::string(variant) + ", " + c.name);

        // Copy.
        slowPath = SlowPathLog();
        madeImmortal = ImmortalLog();
        Rep tokenRep("leaf", 0, c.count, c.counted);
        LqToken tokenSource = Handle(tokenRep, c.tags);
        LqToken tokenCopy(tokenSource);
        const Outcome tokenCopied = OutcomeOn(tokenRep, Access::Word(tokenCopy));
        Access::Detach(tokenCopy);
        Access::Detach(tokenSource);

        slowPath = SlowPathLog();
        madeImmortal = ImmortalLog();
        Rep replicaRep("leaf", 0, c.count, c.counted);
        Replica replicaSource(Handle(replicaRep, c.tags));
        Replica replicaCopy(replicaSource);
        const Outcome replicaCopied = OutcomeOn(replicaRep, Access::Word(replicaCopy.Token()));
        Access::Detach(replicaCopy.Token());
        Access::Detach(replicaSource.Token());
        ExpectSameOutcome(replicaCopied, tokenCopied);

        // Release. The one-RMW variant never hands a last reference over
        // (it aborts instead): not a case for it.
        if (V == lqbench::Variant::SingleRmw && c.count == 1) {
            continue;
        }
        slowPath = SlowPathLog();
        madeImmortal = ImmortalLog();
        Rep releasedByToken("leaf", 0, c.count, c.counted);
        {
            LqToken token = Handle(releasedByToken, c.tags);
        }
        const Outcome tokenReleased =
            OutcomeOn(releasedByToken, Access::WordOf(&releasedByToken, 0));

        slowPath = SlowPathLog();
        madeImmortal = ImmortalLog();
        Rep releasedByReplica("leaf", 0, c.count, c.counted);
        {
            const Replica replica(Handle(releasedByReplica, c.tags));
        }
        ExpectSameOutcome(OutcomeOn(releasedByReplica, Access::WordOf(&releasedByReplica, 0)),
                          tokenReleased);
    }
}

TEST_F(LqTokenHandleTest, BenchmarkReplicasCopyAndReleaseAsTheTokenDoes)
{
    ExpectReplicaAgreesWithToken<lqbench::Variant::Library>("library");
    ExpectReplicaAgreesWithToken<lqbench::Variant::PrefetchRelease>("prefetchw in release");
    ExpectReplicaAgreesWithToken<lqbench::Variant::PrefetchBoth>("prefetchw in both");
    ExpectReplicaAgreesWithToken<lqbench::Variant::SingleRmw>("one-RMW release");
}

} // namespace
