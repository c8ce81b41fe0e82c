// The builtin primvar names from several threads: one list for the whole
// process, valid after the thread that first asked for it has ended.

#include "imaging/vx/instancer.h"
#include "imaging/vx/tokens.h"

#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int NumThreads = 8;

TEST(VxInstancerRaceTest, EveryThreadGetsTheOneProcessWideList)
{
    // First asked for on a worker, then used after the worker has ended.
    const std::vector<LqToken>* fromWorker = nullptr;
    std::thread([&fromWorker] { fromWorker = &VxInstancer::GetBuiltinPrimvarNames(); }).join();
    ASSERT_NE(fromWorker, nullptr);
    ASSERT_EQ(fromWorker->size(), 4u);
    EXPECT_EQ((*fromWorker)[0], VxInstancerTokens->translate);
    EXPECT_STREQ((*fromWorker)[3].GetText(), "instanceTransform");

    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    std::vector<const std::vector<LqToken>*> seen(NumThreads, nullptr);
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back([&, index] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            const std::vector<LqToken>& names = VxInstancer::GetBuiltinPrimvarNames();
            if (names.size() == 4 && names[2] == VxInstancerTokens->scale) {
                seen[static_cast<std::size_t>(index)] = &names;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lateStarts.load(), 0);
    for (const std::vector<LqToken>* names : seen) {
        EXPECT_EQ(names, fromWorker);
    }
    EXPECT_EQ(&VxInstancer::GetBuiltinPrimvarNames(), fromWorker);
}

} // namespace
