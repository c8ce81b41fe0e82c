// EVERY_N_SEC on a clock that the test drives (the library's test hook,
// HOOKS build): threads that post at the same instant past a deadline get
// one report between them, a period that is not over yet gets none, and 8
// threads posting through 10 periods get 11 reports (the first, then one at
// the start of each period) with every other post counted. The real clock's
// 10-second run is measureDiagnosticLimits' (bench/).

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/internal/diagnosticPost.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// The test's clock, in nanoseconds.
std::atomic<std::int64_t> fakeNow{1000000000000};

std::int64_t FakeClock()
{
    // relaxed: the driver's steps are read as they come; the posts they
    // decide are counted after the threads are joined.
    return fakeNow.load(std::memory_order_relaxed);
}

// Counts the reports delivered and the counts that reports carry.
class TallySink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        // relaxed, both: read after the posting threads are joined.
        if (!report.IsSummary()) {
            delivered.fetch_add(1, std::memory_order_relaxed);
        }
        counted.fetch_add(report.GetSuppressedCount(), std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> counted{0};
};

class LqDiagnosticLimitClockTest : public ::testing::Test {
protected:
    LqDiagnosticLimitClockTest()
    {
        Lq_SetDiagnosticSiteClockForTest(FakeClock);
        RouteReportsOnlyTo(tally);
    }

    ~LqDiagnosticLimitClockTest() override
    {
        RouteReportsBackToStderr(tally);
        Lq_SetDiagnosticSiteClockForTest(nullptr);
    }

    TallySink tally;
};

constexpr std::int64_t Second = 1000000000;
constexpr int Threads = 8;

// Posts `posts` times on each of Threads threads at once.
void PostAtOnce(int posts, void (*post)())
{
    TestLatch start(Threads);
    std::vector<std::thread> team;
    for (int t = 0; t < Threads; ++t) {
        team.emplace_back([&] {
            EXPECT_TRUE(start.ArriveAndWait());
            for (int i = 0; i < posts; ++i) {
                post();
            }
        });
    }
    for (std::thread& thread : team) {
        thread.join();
    }
}

void PostEverySecond()
{
    LQ_WARN_EVERY_N_SEC(1, "once a second");
}

TEST_F(LqDiagnosticLimitClockTest, ThreadsAtOneInstantGetOneReportAPeriod)
{
    constexpr int posts = 2000;
    struct Step {
        std::int64_t advance;    // before the posts
        std::uint64_t delivered; // by them
    };
    const Step steps[] = {
        {0, 1},                            // the first post
        {0, 0},                            // the same instant
        {Second - 1, 0},                   // a nanosecond before the period ends
        {1, 1},                            // the period is over: one post of all takes it
        {Second / 2, 0}, {10 * Second, 1}, // however long it was
        {Second, 1},
    };
    std::uint64_t delivered = 0;
    std::uint64_t total = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "after advancing " << step.advance << " ns");
        fakeNow += step.advance;
        PostAtOnce(posts, PostEverySecond);
        total += std::uint64_t{Threads} * posts;
        EXPECT_EQ(tally.delivered.load() - delivered, step.delivered);
        delivered = tally.delivered.load();
    }
    Mgr().PostSuppressedCounts();
    EXPECT_EQ(tally.delivered.load() + tally.counted.load(), total);
}

void PostThroughTenPeriods()
{
    LQ_ERROR_EVERY_N_SEC(1, "ten periods");
}

// 8 threads post without pause while the clock goes through 10 periods in
// steps of a tenth, each step taken once every thread has posted at it.
TEST_F(LqDiagnosticLimitClockTest, TenPeriodsOfEightThreadsGetElevenReports)
{
    static std::atomic<int> postedAtStep[Threads];
    static std::atomic<bool> done{false};
    static std::atomic<std::uint64_t> posted{0};
    for (std::atomic<int>& p : postedAtStep) {
        p = -1;
    }
    TestLatch start(Threads + 1);
    std::vector<std::thread> team;
    static std::atomic<int> step{0};
    for (int t = 0; t < Threads; ++t) {
        team.emplace_back([&start, t] {
            EXPECT_TRUE(start.ArriveAndWait());
            std::uint64_t mine = 0;
            // relaxed, the flag and the records of the steps: the driver
            // polls them, and reads the counts after the join.
            while (!done.load(std::memory_order_relaxed)) {
                // acquire: pairs with the driver's release, so that the post
                // reads the clock of this step or a later one.
                const int now = step.load(std::memory_order_acquire);
                PostThroughTenPeriods();
                ++mine;
                postedAtStep[t].store(now, std::memory_order_relaxed);
            }
            posted.fetch_add(mine, std::memory_order_relaxed);
        });
    }
    EXPECT_TRUE(start.ArriveAndWait());
    for (int s = 0; s <= 100; ++s) {
        if (s > 0) {
            fakeNow += Second / 10;
            // release: the step's clock before the step (see the posters).
            step.store(s, std::memory_order_release);
        }
        for (std::atomic<int>& p : postedAtStep) {
            while (p.load(std::memory_order_relaxed) < s) {
                std::this_thread::yield();
            }
        }
    }
    done.store(true, std::memory_order_relaxed);
    for (std::thread& thread : team) {
        thread.join();
    }
    Mgr().PostSuppressedCounts();
    EXPECT_EQ(tally.delivered.load(), 11u);
    EXPECT_EQ(tally.delivered.load() + tally.counted.load(), posted.load());
}

} // namespace
