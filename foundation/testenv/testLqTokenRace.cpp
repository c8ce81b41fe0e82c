// Concurrent interning, copying and releasing of the same few texts, with one
// of them turned immortal while the others use it. Run under ThreadSanitizer
// as well: the handle operations must not race on anything but atomics.

#include "foundation/testenv/testLatch.h"
#include "foundation/testenv/tokenTestAccess.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using Access = LqToken_TestAccess;

namespace {

constexpr int NumThreads = 8;
constexpr int NumIterations = 20000;

const char* const countedTexts[] = {"race.alpha", "race.beta", "race.gamma"};
constexpr int NumCountedTexts = 3;
const char* const promotedText = "race.promoted";

TEST(LqTokenRaceTest, HandlesStayConsistentUnderConcurrentUse)
{
    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    std::atomic<int> wrongTexts{0};

    auto work = [&](int index) {
        if (!start.ArriveAndWait()) {
            ++lateStarts;
        }
        std::array<LqToken, 4> held;
        for (int i = 0; i < NumIterations; ++i) {
            const char* const text = countedTexts[(i + index) % NumCountedTexts];
            LqToken interned(text);
            if (std::strcmp(interned.GetText(), text) != 0) {
                ++wrongTexts;
            }
            held[static_cast<std::size_t>(i) % held.size()] = interned;
            LqToken copy = held[static_cast<std::size_t>(i + 1) % held.size()];
            LqToken moved = std::move(copy);
            if (!moved.IsEmpty() && std::strncmp(moved.GetText(), "race.", 5) != 0) {
                ++wrongTexts;
            }

            if (index == 0 && i % 256 == 128) {
                const LqToken immortal(promotedText, LqToken::Immortal);
            } else if (i % 4 == 0) {
                const LqToken promoted(promotedText);
                held[static_cast<std::size_t>(i + 2) % held.size()] = promoted;
                if (std::strcmp(promoted.GetText(), promotedText) != 0) {
                    ++wrongTexts;
                }
            }
        }
    };

    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back(work, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lateStarts.load(), 0);
    EXPECT_EQ(wrongTexts.load(), 0);

    // Whatever the releases raced into, a counted record's count is the
    // number of handles on it.
    constexpr std::size_t NumHeld = 5;
    for (const char* text : countedTexts) {
        SCOPED_TRACE(text);
        const std::vector<LqToken> handles(NumHeld, LqToken(text));
        const Access::Rep* const rep = Access::GetRep(handles.front());
        EXPECT_TRUE(Access::IsCounted(rep));
        EXPECT_EQ(Access::Count(rep), NumHeld);
        EXPECT_STREQ(handles.back().GetText(), text);
    }

    const LqToken promoted(promotedText);
    EXPECT_FALSE(Access::IsCounted(Access::GetRep(promoted)));
    EXPECT_EQ(Access::TagBits(promoted), 0u);
    EXPECT_STREQ(promoted.GetText(), promotedText);
}

} // namespace
