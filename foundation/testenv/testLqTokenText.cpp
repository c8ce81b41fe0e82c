// Tokens by their text: the order of the relational operators, comparison
// with a text, and LQ_TOKEN's tokens for literals.

#include "foundation/testenv/testLatch.h"
#include "foundation/token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Texts of random bytes, every byte value among them, of lengths 1 to 24
// (the empty text is the empty token's), some sharing a prefix with
// another, none twice.
std::vector<std::string> RandomTexts(std::size_t count, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    std::vector<std::string> texts;
    while (texts.size() < count) {
        std::string text;
        const std::size_t length = 1 + static_cast<std::size_t>(random() % 24);
        for (std::size_t i = 0; i < length; ++i) {
            text += static_cast<char>(random() & 0xff);
        }
        if (!texts.empty() && random() % 4 == 0) {
            text.insert(0, texts[static_cast<std::size_t>(random() % texts.size())]); // a prefix
        }
        texts.push_back(std::move(text));
    }
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::shuffle(texts.begin(), texts.end(), random);
    return texts;
}

#if !defined(_WIN32)
// The texts of tokens sorted by their operator<, and a hash of that order.
std::uint64_t SortedOrderHash(std::vector<LqToken> tokens)
{
    std::sort(tokens.begin(), tokens.end());
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const LqToken& token : tokens) {
        for (const char c : token.GetString()) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        }
        hash = (hash ^ 0x100) * 0x100000001b3ull; // the end of a text
    }
    return hash;
}
#endif

// 10,000 random texts sorted as tokens and as std::string_views: the same
// order, and the relational operators agree with each other; the same in a
// second process that interned them in another order, at other addresses.
TEST(LqTokenTextTest, TokensSortByTheirTextsInEveryProcess)
{
    const std::vector<std::string> texts = RandomTexts(10000, 0x70c3e5);
    std::vector<LqToken> tokens;
    for (const std::string& text : texts) {
        tokens.emplace_back(text);
    }
    tokens.emplace_back(); // the empty token, ordered as the empty text

    std::vector<LqToken> sorted = tokens;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string_view> views(texts.begin(), texts.end());
    views.emplace_back();
    std::sort(views.begin(), views.end());
    ASSERT_EQ(sorted.size(), views.size());
    int wrong = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        wrong += sorted[i].GetString() == views[i] ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0);
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        const LqToken& a = sorted[i];
        const LqToken& b = sorted[i + 1];
        ASSERT_TRUE(a < b && b > a && a <= b && b >= a && !(b < a) && !(a > b)) << i;
        ASSERT_TRUE(!(a < a) && a <= a && a >= a && !(a > a)) << i;
    }

#if !defined(_WIN32)
    // Another process, with the texts interned in the reverse order after
    // other records, gives the same order.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<LqToken> others;
        for (int i = 0; i < 1000; ++i) {
            others.emplace_back("another process's record " + std::to_string(i));
        }
        std::vector<LqToken> reversed;
        for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
            reversed.emplace_back(*text);
        }
        reversed.emplace_back();
        const std::uint64_t hash = SortedOrderHash(reversed);
        const bool written = write(fds[1], &hash, sizeof hash) == sizeof hash;
        _exit(written ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    close(fds[1]);
    std::uint64_t childHash = 0;
    const bool read = ::read(fds[0], &childHash, sizeof childHash) == sizeof childHash;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(childHash, SortedOrderHash(tokens));
#endif
}

// A token against a text: its bytes against the text's, interning nothing;
// no text converts to a token by itself.
TEST(LqTokenTextTest, TokensCompareWithTextsWithoutInterning)
{
    static_assert(!std::is_convertible<const char*, LqToken>::value, "no implicit interning");
    static_assert(!std::is_convertible<std::string_view, LqToken>::value, "no implicit interning");
    static_assert(!std::is_convertible<std::string, LqToken>::value, "no implicit interning");

    const LqToken points("text.points");
    const LqToken withNul(std::string_view("text.a\0b", 8));
    const std::size_t size = LqToken::GetRegistrySize();
    EXPECT_TRUE(points == "text.points");
    EXPECT_TRUE("text.points" == points);
    EXPECT_TRUE(points == std::string("text.points"));
    EXPECT_TRUE(points != "text.point");
    EXPECT_TRUE("text.pointsx" != points);
    EXPECT_FALSE(points == "text.never interned");
    EXPECT_TRUE(withNul == std::string_view("text.a\0b", 8));
    EXPECT_TRUE(withNul != "text.a"); // the literal ends at its NUL
    EXPECT_TRUE(LqToken() == "");
    EXPECT_TRUE(LqToken() != "x");
    EXPECT_EQ(LqToken::GetRegistrySize(), size) << "a comparison interned a text";
    EXPECT_TRUE(LqToken::Find("text.never interned").IsEmpty());
}

const LqToken& FromFirstSite()
{
    return LQ_TOKEN("text.literal");
}

const LqToken& FromSecondSite()
{
    return LQ_TOKEN("text.literal");
}

// LQ_TOKEN from eight threads at once and two call sites: one immortal record,
// the one that interning the text gives, and each site's handle the same
// object on every call.
TEST(LqTokenTextTest, LiteralTokensAreOneImmortalRecord)
{
    constexpr int threads = 8;
    TestLatch start(threads);
    std::vector<const LqToken*> first(threads);
    std::vector<const LqToken*> second(threads);
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            start.ArriveAndWait();
            first[static_cast<std::size_t>(t)] = &FromFirstSite();
            second[static_cast<std::size_t>(t)] = &FromSecondSite();
        });
    }
    for (std::thread& thread : team) {
        thread.join();
    }
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(first[static_cast<std::size_t>(t)], first[0]);
        EXPECT_EQ(second[static_cast<std::size_t>(t)], second[0]);
        EXPECT_EQ(*first[static_cast<std::size_t>(t)], *second[0]);
    }
    EXPECT_NE(first[0], second[0]); // a static of each site's own
    EXPECT_EQ(FromFirstSite(), LqToken("text.literal"));
    EXPECT_EQ(FromFirstSite(), LqToken::Find("text.literal"));
    EXPECT_TRUE(FromFirstSite() == "text.literal");
    // Immortal: copies and releases leave the record alone, and releasing
    // every counted handle leaves it registered.
    const std::size_t size = LqToken::GetRegistrySize();
    {
        LqToken counted("text.literal");
        const LqToken copy = FromSecondSite();
    }
    EXPECT_EQ(LqToken::GetRegistrySize(), size);
    EXPECT_FALSE(LqToken::Find("text.literal").IsEmpty());
}

} // namespace
