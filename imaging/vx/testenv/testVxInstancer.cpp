// The rendering library's instancer token set and builtin primvar names,
// against the real foundation library.

#include "imaging/vx/instancer.h"
#include "imaging/vx/tokens.h"

#include "foundation/testenv/tokenTestAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Access = LqToken_TestAccess;
using TokenSet = VxInstancerTokens_StaticTokenType;

namespace {

struct Member {
    LqToken TokenSet::*token;
    const char* text;
};

// Every member of the set, in the record's order, with its exact text.
const Member members[] = {
    {&TokenSet::instancer, "instancer"},
    {&TokenSet::prototypes, "prototypes"},
    {&TokenSet::instanceIndices, "instanceIndices"},
    {&TokenSet::instanceIndexBase, "instanceIndexBase"},
    {&TokenSet::culledInstanceIndices, "culledInstanceIndices"},
    {&TokenSet::instancerTransform, "instancerTransform"},
    {&TokenSet::instancerTransformInverse, "instancerTransformInverse"},
    {&TokenSet::instanceTranslations, "instanceTranslations"},
    {&TokenSet::instanceRotations, "instanceRotations"},
    {&TokenSet::instanceScales, "instanceScales"},
    {&TokenSet::translate, "translate"},
    {&TokenSet::rotate, "rotate"},
    {&TokenSet::scale, "scale"},
    {&TokenSet::instanceTransform, "instanceTransform"},
    {&TokenSet::instanceTransforms, "instanceTransforms"},
    {&TokenSet::prototypeIndex, "prototypeIndex"},
};

// The deprecated primvar names: the record's 11th to 14th words.
constexpr std::size_t FirstDeprecated = 10;
constexpr std::size_t NumDeprecated = 4;

TEST(VxInstancerTokensTest, EveryMemberIsTheImmortalTokenOfItsText)
{
    static_assert(sizeof(TokenSet) == sizeof(members) / sizeof(members[0]) * sizeof(LqToken),
                  "the table lists every member");
    const TokenSet& tokens = *VxInstancerTokens;
    for (std::size_t i = 0; i < sizeof(members) / sizeof(members[0]); ++i) {
        const Member& member = members[i];
        SCOPED_TRACE(member.text);
        const LqToken& token = tokens.*member.token;

        // Its place in the record: the i-th word.
        EXPECT_EQ(reinterpret_cast<const char*>(&token) - reinterpret_cast<const char*>(&tokens),
                  static_cast<std::ptrdiff_t>(i * sizeof(LqToken)));
        EXPECT_STREQ(token.GetText(), member.text);
        EXPECT_EQ(token, LqToken(member.text));

        // Immortal: the record is not counted, and neither the member nor its
        // copies carry tag bits.
        ASSERT_NE(Access::GetRep(token), nullptr);
        EXPECT_FALSE(Access::IsCounted(Access::GetRep(token)));
        EXPECT_EQ(Access::TagBits(token), 0u);
        EXPECT_EQ(Access::TagBits(LqToken(token)), 0u);
        EXPECT_EQ(Access::TagBits(LqToken(member.text)), 0u);
    }
}

TEST(VxInstancerTokensTest, HolderReturnsOneSetForGood)
{
    const TokenSet* const set = VxInstancerTokens.Get();
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(VxInstancerTokens.IsInitialized());
    EXPECT_EQ(VxInstancerTokens.Get(), set);
    EXPECT_EQ(&*VxInstancerTokens, set);
}

TEST(VxInstancerTest, BuiltinNamesAreTheDeprecatedMembersInOrder)
{
    const std::vector<LqToken>& names = VxInstancer::GetBuiltinPrimvarNames();
    ASSERT_EQ(names.size(), NumDeprecated);
    const TokenSet& tokens = *VxInstancerTokens;
    for (std::size_t i = 0; i < NumDeprecated; ++i) {
        const Member& member = members[FirstDeprecated + i];
        SCOPED_TRACE(member.text);
        EXPECT_EQ(names[i], tokens.*member.token);
        EXPECT_STREQ(names[i].GetText(), member.text);
        EXPECT_EQ(Access::TagBits(names[i]), 0u);
    }
    EXPECT_EQ(&VxInstancer::GetBuiltinPrimvarNames(), &names);
}

// Exit handlers run after the destructors of statics constructed after they
// were registered. The token registry, the diagnostics, the token set and the
// builtin list must still serve a handler registered before their first use.
void UseEverythingAtExit()
{
    const std::vector<LqToken>& names = VxInstancer::GetBuiltinPrimvarNames();
    const LqToken interned("vx.atExit");
    const LqToken copy = interned;
    const bool ok = names.size() == NumDeprecated && names[0] == VxInstancerTokens->translate &&
                    std::strcmp(names[3].GetText(), "instanceTransform") == 0 &&
                    names[1] == LqToken("rotate") && copy == interned &&
                    std::strcmp(copy.GetText(), "vx.atExit") == 0;
    if (!ok) {
        std::_Exit(3);
    }
}

TEST(VxInstancerExitDeathTest, LibraryStateOutlivesStaticDestruction)
{
    // A fresh process: nothing of the libraries is created before the
    // handler is registered. Where the test cannot execute itself again, a
    // forked child is as fresh: ctest runs each test in a process of its
    // own, and death tests run first.
#ifdef VX_TEST_CANNOT_REEXEC
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_EXIT(
        {
            std::atexit(UseEverythingAtExit);
            const LqToken first("vx.firstUse");
            if (VxInstancer::GetBuiltinPrimvarNames().size() != NumDeprecated ||
                first != LqToken("vx.firstUse")) {
                std::_Exit(2);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
