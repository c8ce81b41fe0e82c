// Diagnostics posted from several threads at once: whole report lines, and
// marks that see only their own thread's errors; every line delivered whole
// to a standard error that is slow, non-blocking or interrupted by signals.

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"
#include "foundation/testenv/stderrCapture.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "foundation/testenv/readToEnd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr int NumThreads = 4;
constexpr int NumReports = 100;

// Posts NumReports reports: errors on even-numbered threads, warnings on the
// others. Returns whether its mark stayed clean.
bool Reporter(int index, TestLatch& start, std::atomic<int>& lateStarts)
{
    LqErrorMark mark;
    if (!start.ArriveAndWait()) {
        ++lateStarts;
    }
    for (int i = 0; i < NumReports; ++i) {
        if (index % 2 == 0) {
            LQ_ERROR("thread %d report %d", index, i);
        } else {
            LQ_WARN("thread %d report %d", index, i);
        }
    }
    return mark.IsClean();
}

TEST(LqDiagnosticRaceTest, ConcurrentReportsStayWholeAndMarksStayPerThread)
{
    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    std::vector<char> clean(NumThreads, 0);

    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back([&, index] {
            clean[static_cast<std::size_t>(index)] = Reporter(index, start, lateStarts) ? 1 : 0;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = capture.FinishLines();

    EXPECT_EQ(lateStarts.load(), 0);
    for (int index = 0; index < NumThreads; ++index) {
        EXPECT_EQ(clean[static_cast<std::size_t>(index)] != 0, index % 2 != 0) << index;
    }

    std::vector<int> perThread(NumThreads, 0);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(NumThreads * NumReports));
    for (const std::string& line : lines) {
        std::string file;
        std::uint64_t number = 0;
        std::string rest;
        char kind[8] = {};
        int index = -1;
        int report = -1;
        int consumed = 0;
        const bool parsed =
            SplitReport(line, &file, &number, &rest) &&
            std::sscanf(rest.c_str(), "%7[a-z]: thread %d report %d (in Reporter)%n", kind, &index,
                        &report, &consumed) == 3 &&
            static_cast<std::size_t>(consumed) == rest.size();
        if (!parsed || index < 0 || index >= NumThreads) {
            ADD_FAILURE() << "malformed report: " << line;
            continue;
        }
        EXPECT_EQ(std::string(kind), index % 2 == 0 ? "error" : "warning") << line;
        ++perThread[static_cast<std::size_t>(index)];
    }
    for (int index = 0; index < NumThreads; ++index) {
        EXPECT_EQ(perThread[static_cast<std::size_t>(index)], NumReports) << index;
    }
}

// Slow, non-blocking and interrupted standard errors are POSIX pipes and
// signals.
#if !defined(_WIN32)

// Standard error redirected to a pipe that a reader thread drains in small
// reads, more slowly than reporters fill it, from construction to Finish().
class SlowPipeStderr {
public:
    explicit SlowPipeStderr(bool nonBlocking)
    {
        std::fflush(stderr);
        int fds[2];
        if (pipe(fds) != 0 ||
            (nonBlocking && fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK) != 0)) {
            ADD_FAILURE() << "cannot make the pipe: " << std::strerror(errno);
            return;
        }
        _saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        _reader = std::thread([this, fd = fds[0]] {
            ReadToEnd<256>(fd, _text);
            close(fd);
        });
    }

    ~SlowPipeStderr() { Finish(); }

    SlowPipeStderr(const SlowPipeStderr&) = delete;
    SlowPipeStderr& operator=(const SlowPipeStderr&) = delete;

    // Restores standard error, which closes the pipe's last write end, and
    // returns everything the reader got.
    std::string Finish()
    {
        if (_saved >= 0) {
            dup2(_saved, STDERR_FILENO);
            close(_saved);
            _saved = -1;
        }
        if (_reader.joinable()) {
            _reader.join();
        }
        return _text;
    }

private:
    int _saved = -1;
    std::thread _reader;
    std::string _text;
};

constexpr int NumLongReports = 100;
constexpr std::size_t PayloadSize = 4000;

// The payload of one long report: one letter, repeated.
std::string Payload(int thread, int report)
{
    return std::string(PayloadSize,
                       static_cast<char>('a' + (thread * NumLongReports + report) % 26));
}

void PostLongReports(int index)
{
    for (int i = 0; i < NumLongReports; ++i) {
        LQ_WARN("thread %d report %d %s", index, i, Payload(index, i).c_str());
    }
}

std::atomic<int> signalsHandled{0};

extern "C" void CountSignal(int)
{
    // relaxed: a count read after the threads are joined; it orders nothing.
    signalsHandled.fetch_add(1, std::memory_order_relaxed);
}

TEST(LqDiagnosticRaceTest, EveryLongReportArrivesWholeOnASlowStderr)
{
    const struct {
        const char* name;
        bool nonBlocking; // writes find the pipe full and get EAGAIN
        bool interrupt;   // writes blocked on the full pipe, or the waits for
                          // a non-blocking one to take more, get EINTR
    } cases[] = {
        {"non-blocking pipe", true, false},
        {"blocking pipe, signals without SA_RESTART", false, true},
        {"non-blocking pipe, signals without SA_RESTART", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction previous;
        if (c.interrupt) {
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = CountSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0; // no SA_RESTART: an interrupted write returns
            ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
            signalsHandled.store(0, std::memory_order_relaxed); // relaxed: no thread runs yet
        }

        TestLatch start(NumThreads + (c.interrupt ? 1 : 0));
        // Atomic: any thread that missed the rendezvous counts itself.
        std::atomic<int> lateStarts{0};
        // Atomic: reporters count themselves done while the signaller reads.
        std::atomic<int> finished{0};
        std::string text;
        {
            SlowPipeStderr capture(c.nonBlocking);
            std::vector<std::thread> reporters;
            for (int index = 0; index < NumThreads; ++index) {
                reporters.emplace_back([&, index] {
                    if (!start.ArriveAndWait()) {
                        ++lateStarts;
                    }
                    PostLongReports(index);
                    // release: pairs with the signaller's acquire load, which
                    // then sends no more signals to a thread that is done.
                    finished.fetch_add(1, std::memory_order_release);
                });
            }
            std::thread signaller;
            if (c.interrupt) {
                std::vector<pthread_t> targets;
                for (std::thread& reporter : reporters) {
                    targets.push_back(reporter.native_handle());
                }
                signaller = std::thread([&, targets] {
                    if (!start.ArriveAndWait()) {
                        ++lateStarts;
                    }
                    // acquire: pairs with the reporters' release increments.
                    while (finished.load(std::memory_order_acquire) < NumThreads) {
                        for (pthread_t target : targets) {
                            pthread_kill(target, SIGUSR1);
                        }
                        sched_yield();
                    }
                });
                // Joined first: the reporters' handles stay valid while it sends.
                signaller.join();
            }
            for (std::thread& reporter : reporters) {
                reporter.join();
            }
            text = capture.Finish();
        }
        if (c.interrupt) {
            sigaction(SIGUSR1, &previous, nullptr);
            EXPECT_GT(signalsHandled.load(std::memory_order_relaxed), 0);
        }
        EXPECT_EQ(lateStarts.load(), 0);

        // Every report once, each on a line of its own, none cut or mixed.
        std::vector<std::vector<int>> seen(NumThreads, std::vector<int>(NumLongReports, 0));
        std::size_t lines = 0;
        std::size_t malformed = 0;
        for (std::size_t begin = 0; begin < text.size();) {
            std::size_t end = text.find('\n', begin);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(begin, end - begin);
            begin = end + 1;
            ++lines;
            std::string file;
            std::uint64_t number = 0;
            std::string rest;
            int index = -1;
            int report = -1;
            int consumed = 0;
            const bool parsed = SplitReport(line, &file, &number, &rest) &&
                                std::sscanf(rest.c_str(), "warning: thread %d report %d %n", &index,
                                            &report, &consumed) == 2 &&
                                index >= 0 && index < NumThreads && report >= 0 &&
                                report < NumLongReports &&
                                rest.compare(static_cast<std::size_t>(consumed), std::string::npos,
                                             Payload(index, report) + " (in PostLongReports)") == 0;
            if (!parsed) {
                if (++malformed <= 3) {
                    ADD_FAILURE() << "malformed report: " << line.substr(0, 120) << "...";
                }
                continue;
            }
            ++seen[static_cast<std::size_t>(index)][static_cast<std::size_t>(report)];
        }
        EXPECT_EQ(malformed, 0u);
        EXPECT_EQ(lines, static_cast<std::size_t>(NumThreads * NumLongReports));
        int missing = 0;
        for (const std::vector<int>& reports : seen) {
            for (int count : reports) {
                missing += count == 1 ? 0 : 1;
            }
        }
        EXPECT_EQ(missing, 0) << "reports not received exactly once";
    }
}

#endif // !_WIN32

} // namespace
