// The logging bridge's report queue without Python: posting threads racing
// one consumer, the exact count of what a full queue drops, the consumer's
// wait and stop, and a child forked while the queue is busy.

#include "foundation/python/reportQueue.h"

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/testenv/forkWhileAllocating.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Pushes every report into a queue, as the bridge's Receive does.
class QueueSink final : public LqDiagnosticSink {
public:
    explicit QueueSink(LqPy_ReportQueue& queue) : _queue(queue) {}

    void Receive(const LqDiagnostic& report) noexcept override
    {
        _queue.Push(report, LqPy_PostInfo::Current());
    }

private:
    LqPy_ReportQueue& _queue;
};

// Registers a sink for a test's scope, with standard error out of the way.
class Registered {
public:
    explicit Registered(LqDiagnosticSink& sink) : _sink(sink)
    {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        mgr.RemoveSink(&mgr.GetStderrSink());
        mgr.AddSink(&_sink);
    }

    ~Registered()
    {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        mgr.RemoveSink(&_sink);
        mgr.AddSink(&mgr.GetStderrSink());
    }

    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

private:
    LqDiagnosticSink& _sink;
};

// A start line: every thread waits until all are there.
class StartLine {
public:
    explicit StartLine(int count) : _remaining(count) {}

    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> hold(_lock);
        if (--_remaining == 0) {
            _allThere.notify_all();
            return;
        }
        _allThere.wait(hold, [this] { return _remaining == 0; });
    }

private:
    std::mutex _lock;
    std::condition_variable _allThere;
    int _remaining;
};

// "thread T post N" → (T, N).
std::pair<int, int> PostOf(const LqPy_Report& report)
{
    int thread = -1;
    int post = -1;
    EXPECT_EQ(std::sscanf(report.message.c_str(), "thread %d post %d", &thread, &post), 2)
        << report.message;
    return {thread, post};
}

TEST(LqPyReportQueueTest, PostsOfRacingThreadsArriveEachInItsOrder)
{
    constexpr int threads = 4;
    constexpr int posts = 5000;
    LqPy_ReportQueue queue(64);
    queue.SetConsumerRunning(true);
    QueueSink sink(queue);
    const Registered registered(sink);

    // The consumer takes what comes until the posters are done.
    std::map<int, int> next;
    std::uint64_t kept = 0;
    std::uint64_t dropped = 0;
    std::thread consumer([&] {
        LqPy_ReportBatch batch;
        while (queue.WaitAndTake(batch, 16)) {
            for (std::size_t i = 0; i < batch.size; ++i) {
                const LqPy_Report& report = *batch.reports[i];
                const auto [thread, post] = PostOf(report);
                EXPECT_GE(post, next[thread]) << "thread " << thread << " out of order";
                next[thread] = post + 1;
                dropped += report.droppedBefore;
                ++kept;
            }
            dropped += batch.droppedAfter;
            queue.MarkHandled(batch.size);
        }
    });

    StartLine line(threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&line, t] {
            line.ArriveAndWait();
            for (int i = 0; i < posts; ++i) {
                LQ_WARN("thread %d post %d", t, i);
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    queue.WaitHandled(queue.GetQueuedCount());
    queue.RequestStop();
    consumer.join();

    // Every post is either handed on or counted as dropped, once (a busy
    // machine may drop all of one thread's).
    EXPECT_EQ(kept + dropped, std::uint64_t{threads} * posts);
    EXPECT_EQ(dropped, queue.GetDroppedTotal());
}

TEST(LqPyReportQueueTest, AFullQueueCountsEveryDropAndTellsIt)
{
    LqPy_ReportQueue queue(3);
    QueueSink sink(queue);
    const Registered registered(sink);
    for (int i = 0; i < 10; ++i) {
        LQ_WARN("thread 0 post %d", i);
    }
    LqPy_ReportBatch batch;
    ASSERT_TRUE(queue.TryTake(batch, 100));
    ASSERT_EQ(batch.size, 3u);
    EXPECT_EQ(PostOf(*batch.reports[2]).second, 2);
    // The seven dropped after the last one kept: told once the ring is empty.
    EXPECT_EQ(batch.droppedAfter, 7u);
    LQ_WARN("thread 0 post %d", 10);
    LQ_WARN("thread 0 post %d", 11);
    ASSERT_TRUE(queue.TryTake(batch, 1));
    EXPECT_EQ(batch.reports[0]->droppedBefore, 0u);
    EXPECT_EQ(batch.droppedAfter, 0u); // one is still queued
    ASSERT_TRUE(queue.TryTake(batch, 1));
    EXPECT_FALSE(queue.TryTake(batch, 1));
    EXPECT_EQ(queue.GetDroppedTotal(), 7u);

    // Dropped between two kept reports: carried by the later one.
    for (int i = 0; i < 5; ++i) {
        LQ_WARN("thread 0 post %d", 20 + i);
    }
    ASSERT_TRUE(queue.TryTake(batch, 1));
    LQ_WARN("thread 0 post %d", 30);
    ASSERT_TRUE(queue.TryTake(batch, 10));
    ASSERT_EQ(batch.size, 3u);
    EXPECT_EQ(batch.reports[2]->droppedBefore, 2u);
    EXPECT_EQ(PostOf(*batch.reports[2]).second, 30);
}

TEST(LqPyReportQueueTest, ReportsKeepEveryField)
{
    LqPy_ReportQueue queue(4);
    QueueSink sink(queue);
    const Registered registered(sink);
    const LqCallContext context{"file.cpp", "Function", 42, "void Function()", false};
    LqDiagnosticMgr::GetInstance().PostFailedVerification(context, "a < b", "with\0nul");
    LqDiagnosticMgr::GetInstance().PostWarning(context, std::string("nul\0inside", 10));
    LqPy_ReportBatch taken;
    ASSERT_TRUE(queue.TryTake(taken, 10));
    ASSERT_EQ(taken.size, 2u);
    const std::vector<LqPy_Report> batch = {*taken.reports[0], *taken.reports[1]};
    EXPECT_EQ(batch[0].kind, LqDiagnostic::Kind::FailedVerification);
    EXPECT_NE(batch[0].errorSerial, LqDiagnostic::NoErrorSerial);
    EXPECT_EQ(batch[0].file, "file.cpp");
    EXPECT_EQ(batch[0].line, 42u);
    EXPECT_EQ(batch[0].function, "Function");
    EXPECT_EQ(batch[0].condition, "a < b");
    EXPECT_EQ(batch[0].message, "with");
    EXPECT_EQ(batch[1].message, std::string("nul\0inside", 10));
    EXPECT_EQ(batch[1].errorSerial, LqDiagnostic::NoErrorSerial);
    EXPECT_EQ(batch[1].info.threadIdent, static_cast<unsigned long>(pthread_self()));
    EXPECT_GT(batch[1].info.postedNs, 0);
    EXPECT_GT(batch[1].info.nativeThreadId, 0);
}

TEST(LqPyReportQueueTest, TheConsumerWaitsForWorkAndStops)
{
    LqPy_ReportQueue queue(8);
    queue.SetConsumerRunning(true);
    QueueSink sink(queue);
    const Registered registered(sink);
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        LqPy_ReportBatch batch;
        while (queue.WaitAndTake(batch, 8)) {
            // relaxed: read after the join, or as a count only.
            taken.fetch_add(static_cast<int>(batch.size), std::memory_order_relaxed);
            queue.MarkHandled(batch.size);
        }
        queue.SetConsumerRunning(false);
    });
    for (int round = 0; round < 50; ++round) {
        LQ_WARN("thread 0 post %d", round);
        // Each post wakes a consumer that waits; a lost wake-up hangs here
        // (WaitHandled has no timeout) under ctest's.
        queue.WaitHandled(queue.GetQueuedCount());
        // relaxed: WaitHandled ordered the consumer's count before it.
        EXPECT_EQ(taken.load(std::memory_order_relaxed), round + 1);
    }
    queue.RequestStop();
    consumer.join();
    // Stopped: posts are dropped, and nobody waits for a consumer.
    LQ_WARN("thread 0 post %d", 99);
    EXPECT_EQ(queue.GetDroppedTotal(), 1u);
    queue.WaitHandled(queue.GetQueuedCount() + 1);
}

TEST(LqPyReportQueueTest, AChildForkedWhileThreadsPostStartsEmptyAndWorks)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    LqPy_ReportQueue queue(32);
    QueueSink sink(queue);
    const Registered registered(sink);
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&stop, t] {
            // relaxed: a flag; the join orders the rest.
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                LQ_WARN("thread %d post %d", t, i);
            }
        });
    }
    for (int child = 0; child < 20; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            queue.AfterForkInChild(false);
            LqPy_ReportBatch batch;
            bool ok = !queue.TryTake(batch, 100) && queue.GetDroppedTotal() == 0;
            LQ_WARN("thread 9 post %d", 1);
            ok = ok && queue.TryTake(batch, 100) && batch.size == 1 &&
                 PostOf(*batch.reports[0]) == std::make_pair(9, 1);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // The parent drains on, so that children fork from a queue in use.
        LqPy_ReportBatch batch;
        queue.TryTake(batch, 8);
    }
    // relaxed: see the posters.
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& poster : posters) {
        poster.join();
    }
}

} // namespace
