// Limited posts from many threads at once: exactly the posts each form
// delivers, suppressed counts that add up to every post that was not
// delivered (summaries posted meanwhile included), suppressed errors that
// make every mark unclean, EVERY_N_SEC at most once a period on the real
// clock, and a child forked while threads post and summaries are taken.
//
// CI's sizes: FIRST_N(10) over 10 runs at 8 threads x 10^5 posts and 10 at
// 64 threads x 10^4; EVERY_N(1000) at 8 threads x 10^5. The sizes
// (10^6 posts a thread, 100 runs) are measureDiagnosticLimits' (bench/).

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"
#include "foundation/testenv/forkWhileAllocating.h"
#include "foundation/testenv/limitTally.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// The tally as the only sink; what earlier sites owe is posted before it is
// added, so that every count it sees is the test's.
class LqDiagnosticLimitRaceTest : public ::testing::Test {
protected:
    LqDiagnosticLimitRaceTest() { RouteReportsOnlyTo(tally); }

    ~LqDiagnosticLimitRaceTest() override { RouteReportsBackToStderr(tally); }

    LimitTally tally;
};

using Post = void (*)(int thread);

// Runs post(thread) `posts` times on each of `threads` threads, which start
// at once. Returns how many arrived late at the start.
int PostFromThreads(int threads, int posts, Post post)
{
    TestLatch start(static_cast<std::size_t>(threads));
    std::atomic<int> lateStarts{0};
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            for (int i = 0; i < posts; ++i) {
                post(t);
            }
        });
    }
    for (std::thread& thread : team) {
        thread.join();
    }
    return lateStarts.load();
}

// A FIRST_N(10) site per run: each instantiation has its own.
template <int Run>
void PostFirstN(int thread)
{
    LQ_WARN_FIRST_N(10, "run %d, thread %d", Run, thread);
}

template <int... Runs>
constexpr std::array<Post, sizeof...(Runs)> FirstNRuns(std::integer_sequence<int, Runs...>)
{
    return {&PostFirstN<Runs>...};
}

TEST_F(LqDiagnosticLimitRaceTest, FirstNDeliversExactlyNWhateverTheThreads)
{
    constexpr auto runs = FirstNRuns(std::make_integer_sequence<int, 20>());
    struct Size {
        int threads;
        int posts;
    };
    for (std::size_t run = 0; run < runs.size(); ++run) {
        const Size size = run < 10 ? Size{8, 100000} : Size{64, 10000};
        SCOPED_TRACE(::testing::Message() << "run " << run << ", " << size.threads << " threads");
        tally.Reset();
        EXPECT_EQ(PostFromThreads(size.threads, size.posts, runs[run]), 0);
        EXPECT_EQ(tally.delivered.load(), 10u);
        EXPECT_EQ(tally.carried.load(), 0u);
        EXPECT_EQ(Mgr().PostSuppressedCounts(), 1u);
        EXPECT_EQ(
            tally.summarised.load(),
            static_cast<std::uint64_t>(size.threads) * static_cast<std::uint64_t>(size.posts) - 10);
    }
}

void PostEveryN(int thread)
{
    LQ_WARN_EVERY_N(1000, "thread %d", thread);
}

TEST_F(LqDiagnosticLimitRaceTest, EveryNDeliversEveryNthAndCountsEveryOther)
{
    constexpr int threads = 8;
    constexpr int posts = 100000;
    EXPECT_EQ(PostFromThreads(threads, posts, PostEveryN), 0);
    constexpr std::uint64_t total = std::uint64_t{threads} * posts;
    EXPECT_EQ(tally.delivered.load(), total / 1000);
    Mgr().PostSuppressedCounts();
    EXPECT_EQ(tally.carried.load() + tally.summarised.load(), total - total / 1000);
}

// Summaries taken again and again while the threads post: every suppressed
// post is counted once, by a delivered report or by a summary.
TEST_F(LqDiagnosticLimitRaceTest, SummariesTakenWhileThreadsPostCountEveryPostOnce)
{
    constexpr int threads = 8;
    constexpr int posts = 50000;
    std::atomic<bool> done{false};
    std::thread summariser([&done] {
        // relaxed: a stop flag; nothing is published through it.
        while (!done.load(std::memory_order_relaxed)) {
            LqDiagnosticMgr::GetInstance().PostSuppressedCounts();
        }
    });
    const int late = PostFromThreads(threads, posts, [](int thread) {
        LQ_WARN_EVERY_N(7, "thread %d", thread);
        LQ_ERROR_FIRST_N(3, "thread %d", thread);
    });
    done.store(true, std::memory_order_relaxed);
    summariser.join();
    Mgr().PostSuppressedCounts();
    EXPECT_EQ(late, 0);
    constexpr std::uint64_t total = std::uint64_t{threads} * posts;
    const std::uint64_t everyNDelivered = (total + 6) / 7;
    EXPECT_EQ(tally.delivered.load(), everyNDelivered + 3);
    EXPECT_EQ(tally.carried.load() + tally.summarised.load(),
              (total - everyNDelivered) + (total - 3));
    EXPECT_GT(tally.summaries.load(), 0u);
}

// The marks found clean after their post.
std::atomic<int> cleanMarks{0};

void PostErrorUnderAMark(int thread)
{
    const LqErrorMark mark;
    LQ_ERROR_EVERY_N(1000, "thread %d", thread);
    if (mark.IsClean()) {
        // relaxed: read after the join.
        cleanMarks.fetch_add(1, std::memory_order_relaxed);
    }
}

// Every suppressed error on every thread makes that thread's mark unclean,
// and takes one serial.
TEST_F(LqDiagnosticLimitRaceTest, SuppressedErrorsMakeEveryThreadsMarkUnclean)
{
    constexpr int threads = 8;
    constexpr int posts = 20000;
    cleanMarks = 0;
    const std::uint64_t before = Mgr().GetNextErrorSerial();
    EXPECT_EQ(PostFromThreads(threads, posts, PostErrorUnderAMark), 0);
    const int clean = cleanMarks.load();
    EXPECT_EQ(clean, 0);
    EXPECT_EQ(Mgr().GetNextErrorSerial() - before, std::uint64_t{threads} * posts);
    EXPECT_EQ(tally.delivered.load(), std::uint64_t{threads} * posts / 1000);
}

// EVERY_N_SEC on the real clock, threads posting for about 12 periods: at
// most one report a period (a count the elapsed time bounds, whatever the
// machine's load), and every other post counted.
using Clock = std::chrono::steady_clock;

// The real clock's run: when it ends, and the posts made.
Clock::time_point timedEnd;
std::atomic<std::uint64_t> timedPosts{0};

void PostUntilTheEnd(int thread)
{
    std::uint64_t mine = 0;
    while (Clock::now() < timedEnd) {
        LQ_WARN_EVERY_N_SEC(0.01, "thread %d", thread);
        ++mine;
    }
    // relaxed: read after the join.
    timedPosts.fetch_add(mine, std::memory_order_relaxed);
}

TEST_F(LqDiagnosticLimitRaceTest, EveryNSecondsDeliversAtMostOnceAPeriod)
{
    constexpr int threads = 8;
    constexpr auto period = std::chrono::milliseconds(10);
    timedPosts = 0;
    const Clock::time_point start = Clock::now();
    timedEnd = start + 12 * period;
    EXPECT_EQ(PostFromThreads(threads, 1, PostUntilTheEnd), 0);
    const Clock::duration elapsed = Clock::now() - start;
    Mgr().PostSuppressedCounts();
    const std::uint64_t periods = static_cast<std::uint64_t>(elapsed / period);
    EXPECT_GE(tally.delivered.load(), 1u);
    EXPECT_LE(tally.delivered.load(), periods + 1) << "over " << periods << " periods";
    EXPECT_EQ(tally.delivered.load() + tally.carried.load() + tally.summarised.load(),
              timedPosts.load());
}

#if !defined(_WIN32)

// One site that the threads and the child share.
void PostShared(int thread)
{
    LQ_WARN_EVERY_N(100, "shared %d", thread);
}

// In the child: it owes nothing of what the parent suppressed; what it
// posts itself is counted exactly. Returns 0 when so.
int PostAsForkedChild(LimitTally& tally)
{
    tally.Reset();
    const bool owedNothing = Mgr().PostSuppressedCounts() == 0;
    constexpr int posts = 1000;
    for (int i = 0; i < posts; ++i) {
        PostShared(-1);
    }
    Mgr().PostSuppressedCounts();
    // Its posts have indices of their own, one after another: a tenth of
    // every hundred is delivered.
    const bool counted =
        tally.delivered == posts / 100 && tally.carried + tally.summarised == posts - posts / 100;
    return owedNothing && counted ? 0 : 1;
}

// Threads post through a limited site and a thread takes summaries while
// the main thread forks again and again: each child finds the registry
// whole and starts owing nothing.
TEST_F(LqDiagnosticLimitRaceTest, ChildForkedWhileThreadsPostStartsOwingNothing)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    constexpr int posters = 3;
    constexpr int forks = 20;
    std::vector<std::function<void()>> busy;
    for (int t = 0; t < posters; ++t) {
        busy.emplace_back([t] { PostShared(t); });
    }
    busy.emplace_back([] { Mgr().PostSuppressedCounts(); });
    const ForkWhileBusyResult result =
        ForkWhileThreadsRun(forks, busy, [this] { return PostAsForkedChild(tally); });
    EXPECT_EQ(result.lateStarts, 0);
    EXPECT_EQ(result.statuses, std::vector<int>(forks, 0))
        << "1: the child's counts were wrong; -1: it hung or was killed; -2: fork failed";
}

#endif // !_WIN32

} // namespace
