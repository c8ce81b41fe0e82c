// Sinks under threads: calls that overlap, sinks added and removed while
// others post (a removed sink is never called again, and may be destroyed),
// the library's sinks keeping every report whole, and a fork while threads
// post and change the sinks.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/jsonLinesSink.h"
#include "foundation/testenv/forkWhileAllocating.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/tempFile.h"
#include "foundation/testenv/testLatch.h"
#include "foundation/testenv/watchedSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "foundation/testenv/readToEnd.h"

#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// Receive of two threads posting at once: each waits inside Receive for the
// other, which only works if calls overlap.
class RendezvousSink final : public LqDiagnosticSink {
public:
    explicit RendezvousSink(std::size_t threads) : _latch(threads) {}

    void Receive(const LqDiagnostic&) noexcept override
    {
        if (_latch.ArriveAndWait(std::chrono::seconds(10))) {
            ++met;
        }
    }

    std::atomic<int> met{0};

private:
    TestLatch _latch;
};

TEST(LqDiagnosticSinkRaceTest, CallsOnDifferentThreadsOverlap)
{
    ReportCapture quiet;
    RendezvousSink sink(2);
    Mgr().AddSink(&sink);
    std::thread other([] { LQ_WARN("from the other thread"); });
    LQ_WARN("from this thread");
    other.join();
    Mgr().RemoveSink(&sink);
    EXPECT_EQ(sink.met.load(), 2);
}

// Posters post without pause while a changer adds and removes short-lived
// sinks, destroying each as soon as RemoveSink returns (AddressSanitizer and
// ThreadSanitizer see a call into a destroyed one).
TEST(LqDiagnosticSinkRaceTest, RemovedSinkIsNeverCalledAgain)
{
    constexpr int posters = 4;
    constexpr int changes = 200;
    ReportCapture quiet;
    TestLatch start(posters + 1);
    std::atomic<int> lateStarts{0};
    std::atomic<bool> done{false};
    std::atomic<int> callsSeen{0};
    // Each changed sink's calls, kept until every post is done.
    const std::unique_ptr<SinkCalls[]> sinkCalls(new SinkCalls[changes]);

    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&, t] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            // relaxed: a stop flag; nothing is published through it.
            while (!done.load(std::memory_order_relaxed)) {
                LQ_WARN("poster %d", t);
            }
        });
    }
    threads.emplace_back([&] {
        if (!start.ArriveAndWait()) {
            ++lateStarts;
        }
        for (int i = 0; i < changes; ++i) {
            SinkCalls& counts = sinkCalls[static_cast<std::size_t>(i)];
            auto sink = std::make_unique<WatchedSink>(counts);
            Mgr().AddSink(sink.get());
            while (counts.calls.load() == 0) {
                std::this_thread::yield();
            }
            Mgr().RemoveSink(sink.get());
            counts.removed.store(true);
            callsSeen += counts.calls.load();
            // A post that still held the sink would now call freed memory.
        }
        done.store(true, std::memory_order_relaxed);
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lateStarts.load(), 0);
    int lateCalls = 0;
    for (int i = 0; i < changes; ++i) {
        lateCalls += sinkCalls[static_cast<std::size_t>(i)].lateCalls.load();
    }
    EXPECT_EQ(lateCalls, 0);
    EXPECT_GE(callsSeen.load(), changes);
    // Every report reached the capture, which stayed registered throughout.
    EXPECT_GT(quiet.sink.GetCount(), 0u);
}

// A sink whose Receive removes another sink, registered after it, and
// deletes it (or only marks it removed) as soon as RemoveSink returns, while
// other threads post: neither this delivery nor any other may call the
// victim after that.
TEST(LqDiagnosticSinkRaceTest, SinkRemovedFromInsideAnotherSinkGetsNoLaterCall)
{
    constexpr int posters = 3;
    constexpr int rounds = 200;
    ReportCapture quiet;
    for (const bool deleteIt : {false, true}) {
        SCOPED_TRACE(deleteIt ? "deleted once removed" : "kept once removed");
        int lateCalls = 0;
        for (int round = 0; round < rounds; ++round) {
            SinkCalls counts;
            auto* victim = new WatchedSink(counts);
            std::atomic<bool> armed{true};
            auto removeVictim = [&] {
                // Once, from whichever post comes first.
                if (armed.exchange(false)) {
                    Mgr().RemoveSink(victim);
                    counts.removed.store(true);
                    if (deleteIt) {
                        delete victim;
                    }
                }
            };
            struct RemoverSink final : LqDiagnosticSink {
                explicit RemoverSink(decltype(removeVictim)& remove_) : remove(remove_) {}
                void Receive(const LqDiagnostic&) noexcept override { remove(); }
                decltype(removeVictim)& remove;
            } remover(removeVictim);
            Mgr().AddSink(&remover);
            Mgr().AddSink(victim);
            TestLatch start(posters);
            std::vector<std::thread> threads;
            for (int t = 0; t < posters; ++t) {
                threads.emplace_back([&start] {
                    start.ArriveAndWait();
                    for (int i = 0; i < 20; ++i) {
                        LQ_WARN("post %d", i);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            Mgr().RemoveSink(&remover);
            if (!deleteIt) {
                delete victim;
            }
            lateCalls += counts.lateCalls.load();
        }
        EXPECT_EQ(lateCalls, 0);
    }
}

// A sink that removes itself from inside Receive while another thread is
// inside its Receive too: RemoveSink waits for neither call (the other one
// waits for this thread here, so waiting for it would never end), and no
// post that starts after it returns calls the sink.
TEST(LqDiagnosticSinkRaceTest, SinkRemovingItselfWaitsForNoCallAndGetsNoLaterOne)
{
    ReportCapture quiet;
    TestLatch otherInside(2);
    TestLatch removed(2);
    std::atomic<int> lateCalls{0};
    std::atomic<bool> gone{false};
    std::atomic<bool> waitsEnded{true};
    struct OneShotSink final : LqDiagnosticSink {
        std::function<void(const LqDiagnostic&)> receive;
        void Receive(const LqDiagnostic& report) noexcept override { receive(report); }
    } oneShot;
    oneShot.receive = [&](const LqDiagnostic& report) {
        // seq_cst: against the store once this thread's RemoveSink returned.
        if (gone.load()) {
            ++lateCalls;
            return;
        }
        if (report.GetMessage() == "hold") {
            // The other thread stays inside until the removal is done.
            waitsEnded = otherInside.ArriveAndWait(std::chrono::seconds(10)) &&
                         removed.ArriveAndWait(std::chrono::seconds(10));
        } else if (report.GetMessage() == "remove") {
            waitsEnded = waitsEnded && otherInside.ArriveAndWait(std::chrono::seconds(10));
            Mgr().RemoveSink(&oneShot);
            gone.store(true);
            waitsEnded = waitsEnded && removed.ArriveAndWait(std::chrono::seconds(10));
        }
    };
    Mgr().AddSink(&oneShot);
    std::thread other([] { LQ_WARN("hold"); });
    LQ_WARN("remove");
    other.join();
    std::thread later([] { LQ_WARN("after, on another thread"); });
    later.join();
    LQ_WARN("after, on this thread");
    Mgr().RemoveSink(&oneShot);
    EXPECT_TRUE(waitsEnded.load());
    EXPECT_EQ(lateCalls.load(), 0);
}

// A sink's own state, written in Receive with no synchronisation of its own
// and read by the remover once RemoveSink returns: the call's end (the post
// announcing its next sink) is a release that the removal's wait acquires,
// or ThreadSanitizer reports a race on the state. The flags here are relaxed,
// so that they order nothing themselves; the post stays in the next sink,
// so that nothing after the call orders it either.
TEST(LqDiagnosticSinkRaceTest, RemovalSeesWhatTheRemovedSinkWrote)
{
    ReportCapture quiet;
    struct PlainSink final : LqDiagnosticSink {
        void Receive(const LqDiagnostic&) noexcept override { ++written; }
        int written = 0; // the sink's own state, unsynchronised
    } plain;
    struct NextSink final : LqDiagnosticSink {
        void Receive(const LqDiagnostic&) noexcept override
        {
            // relaxed, both: they must not order the plain sink's write.
            entered.store(true, std::memory_order_relaxed);
            while (!letGo.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> letGo{false};
    } next;
    Mgr().AddSink(&plain);
    Mgr().AddSink(&next);
    std::thread poster([] { LQ_WARN("once"); });
    while (!next.entered.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
    }
    Mgr().RemoveSink(&plain);
    const int written = plain.written;
    next.letGo.store(true, std::memory_order_relaxed);
    poster.join();
    Mgr().RemoveSink(&next);
    EXPECT_EQ(written, 1);
}

// The capture sink and the JSON Lines sink take reports from many threads at
// once: every report kept once, each thread's in its order, every JSON line
// whole.
TEST(LqDiagnosticSinkRaceTest, LibrarySinksKeepEveryReportWhole)
{
    constexpr int posters = 8;
    constexpr int reports = 200;
    std::FILE* file = LqOpenTempFile();
    ASSERT_NE(file, nullptr);
    ReportCapture capture;
    LqJsonLinesSink json(fileno(file));
    Mgr().AddSink(&json);
    TestLatch start(posters);
    std::atomic<int> lateStarts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&, t] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            // Long enough that a line is written in more than one piece
            // where writes are cut short.
            const std::string payload(300, static_cast<char>('a' + t));
            for (int i = 0; i < reports; ++i) {
                LQ_WARN("%d %d %s", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    Mgr().RemoveSink(&json);
    EXPECT_EQ(lateStarts.load(), 0);

    std::vector<int> next(posters, 0);
    int bad = 0;
    for (const std::string& message : capture.sink.GetMessages()) {
        int t = -1;
        int i = -1;
        if (std::sscanf(message.c_str(), "%d %d", &t, &i) != 2 || t < 0 || t >= posters ||
            i != next[static_cast<std::size_t>(t)]++) {
            ++bad;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(next, std::vector<int>(posters, reports));

    std::rewind(file);
    std::vector<int> lines(posters, 0);
    char line[1024];
    int malformed = 0;
    while (std::fgets(line, sizeof line, file)) {
        int t = -1;
        int i = -1;
        int consumed = 0;
        const std::string text = line;
        const std::string::size_type at = text.find("\"message\":\"");
        if (at == std::string::npos ||
            std::sscanf(text.c_str() + at, "\"message\":\"%d %d %n", &t, &i, &consumed) != 2 ||
            t < 0 || t >= posters ||
            text.compare(at + static_cast<std::size_t>(consumed), std::string::npos,
                         std::string(300, static_cast<char>('a' + t)) + "\"}\n") != 0) {
            ++malformed;
            continue;
        }
        ++lines[static_cast<std::size_t>(t)];
    }
    std::fclose(file);
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(lines, std::vector<int>(posters, reports));
}

#if !defined(_WIN32)

// A JSON Lines sink on a pipe, eight threads posting reports longer than the
// sink's buffer at once: each line is written in pieces, and a pipe takes
// writes of different threads in any order, so only the sink's lock, held
// from a line's first piece to its last, keeps every line whole.
TEST(LqDiagnosticSinkRaceTest, JsonLinesOnAPipeStayWholeWhenThreadsPostAtOnce)
{
    constexpr int posters = 8;
    constexpr int reports = 40;
    constexpr std::size_t payload = 10000; // past the buffer of 4,096 bytes
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&received, fd = fds[0]] { ReadToEnd<65536>(fd, received); });
    ReportCapture quiet;
    {
        LqJsonLinesSink json(fds[1]);
        Mgr().AddSink(&json);
        TestLatch start(posters);
        std::vector<std::thread> threads;
        for (int t = 0; t < posters; ++t) {
            threads.emplace_back([&start, t] {
                start.ArriveAndWait();
                const std::string text(payload, static_cast<char>('a' + t));
                for (int i = 0; i < reports; ++i) {
                    LQ_WARN("%d %d %s", t, i, text.c_str());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);

    const std::string start = "{\"kind\":\"warning\",";
    std::vector<int> next(posters, 0);
    int malformed = 0;
    for (std::size_t at = 0; at < received.size();) {
        const std::size_t end = received.find('\n', at);
        const std::string line = received.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? received.size() : end + 1;
        const std::string::size_type message = line.find("\"message\":\"");
        int t = -1;
        int i = -1;
        int consumed = 0;
        if (line.compare(0, start.size(), start) != 0 || message == std::string::npos ||
            std::sscanf(line.c_str() + message, "\"message\":\"%d %d %n", &t, &i, &consumed) != 2 ||
            t < 0 || t >= posters || i != next[static_cast<std::size_t>(t)]++ ||
            line.compare(message + static_cast<std::size_t>(consumed), std::string::npos,
                         std::string(payload, static_cast<char>('a' + t)) + "\"}") != 0) {
            ++malformed;
        }
    }
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(next, std::vector<int>(posters, reports));
    EXPECT_EQ(received.back(), '\n');
}

// In the child: posts to every sink and changes the sinks, as a child of a
// host does. Returns 0 when the capture got the report.
int PostAsForkedChild(LqCaptureSink& capture)
{
    capture.Clear();
    LQ_WARN("from the child");
    LqCaptureSink more;
    Mgr().AddSink(&more);
    LQ_ERROR("to both");
    Mgr().RemoveSink(&more);
    const std::vector<std::string> messages = capture.GetMessages();
    const bool ok =
        messages == std::vector<std::string>{"from the child", "to both"} && more.GetCount() == 1;
    return ok ? 0 : 1;
}

// Threads post to the standard error sink (on a file), a capture and a JSON
// Lines sink (on /dev/null), while another adds and removes a sink, and the
// main thread forks again and again: each child, alone with whatever locks
// the others held at the fork, must post, add and remove.
TEST(LqDiagnosticSinkRaceTest, ChildForkedWhileThreadsPostCanPost)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    constexpr int posters = 3;
    constexpr int forks = 40;
    std::fflush(stderr);
    std::FILE* const lines = LqOpenTempFile();
    const int savedStderr = dup(STDERR_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    ASSERT_NE(lines, nullptr);
    ASSERT_GE(savedStderr, 0);
    ASSERT_GE(devNull, 0);
    dup2(fileno(lines), STDERR_FILENO);

    LqCaptureSink capture;
    LqJsonLinesSink json(devNull);
    Mgr().AddSink(&capture);
    Mgr().AddSink(&json);
    LqCaptureSink churn;
    std::vector<std::function<void()>> busy;
    for (int t = 0; t < posters; ++t) {
        busy.emplace_back([&capture, t, i = 0]() mutable {
            LQ_WARN("poster %d report %d", t, i);
            if (i % 256 == 0) {
                capture.Clear();
            }
            ++i;
        });
    }
    busy.emplace_back([&churn] {
        Mgr().AddSink(&churn);
        Mgr().RemoveSink(&churn);
    });
    const ForkWhileBusyResult result =
        ForkWhileThreadsRun(forks, busy, [&capture] { return PostAsForkedChild(capture); });
    Mgr().RemoveSink(&json);
    Mgr().RemoveSink(&capture);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(devNull);
    // What else went to standard error meanwhile (a sanitizer's report)
    // goes there now.
    std::rewind(lines);
    char line[512];
    while (std::fgets(line, sizeof line, lines)) {
        if (!std::strstr(line, ": warning: poster ") && !std::strstr(line, "from the child") &&
            !std::strstr(line, "to both")) {
            std::fputs(line, stderr);
        }
    }
    std::fclose(lines);

    EXPECT_EQ(result.lateStarts, 0);
    EXPECT_EQ(result.statuses, std::vector<int>(forks, 0))
        << "-1: a child hung or was killed; -2: fork failed";
}

#endif // !_WIN32

} // namespace
