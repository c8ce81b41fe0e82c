// Sinks in the hosts they live in: a sink that forks while other threads
// change the sinks, threads with a cancellation pending in every entry point
// that may wait, and sinks whose descriptor has stalled. Each case that
// could hang runs in a child process under a deadline, or with a watchdog
// that ends the stall, so that a failure is reported instead of hanging the
// suite.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/jsonLinesSink.h"
#include "foundation/testenv/childProcess.h"
#include "foundation/testenv/forkWhileAllocating.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// Runs body in a child process; its result is the child's exit status.
// -1: the child hung (killed after the deadline) or crashed.
int InChild(const std::function<int()>& body, int seconds = 20)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    return child < 0 ? -2 : WaitForChild(child, seconds);
}

// A sink that calls a function with each report.
class CallbackSink final : public LqDiagnosticSink {
public:
    explicit CallbackSink(std::function<void(const LqDiagnostic&)> callback)
        : _callback(std::move(callback))
    {
    }

    void Receive(const LqDiagnostic& report) noexcept override { _callback(report); }

private:
    std::function<void(const LqDiagnostic&)> _callback;
};

// A sink whose Receive, for a report "in flight", waits until it is let go:
// a post in flight for as long as a test needs one. It waits without a
// cancellation point (sched_yield is none), so that a thread cancelled
// meanwhile is not cancelled in here.
class BlockingSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        if (report.GetMessage() != "in flight") {
            return;
        }
        entered.store(true);
        // seq_cst: a flag; the loop ends once the test lets go.
        while (!letGo.load()) {
            std::this_thread::yield();
        }
    }

    std::atomic<bool> entered{false};
    std::atomic<bool> letGo{false};
};

// A sink that forks from inside Receive, as a host's crash reporter does,
// while another thread adds and removes a sink and this one posts: the fork
// must not wait for the change, nor the change for the fork. The child of
// each fork, still inside the sink's Receive, posts and changes the sinks
// itself.
TEST(LqDiagnosticSinkHostTest, SinkThatForksWhileAnotherThreadChangesSinks)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    const int status = InChild([] {
        ReportCapture quiet;
        std::atomic<int> badChildren{0};
        CallbackSink forking([&](const LqDiagnostic&) {
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                // Still inside this Receive: the post goes to standard error
                // alone (here, nowhere), and the changes take effect.
                LqCaptureSink more;
                Mgr().AddSink(&more);
                LQ_WARN("from the child");
                Mgr().RemoveSink(&more);
                _exit(more.GetCount() == 0 ? 0 : 1);
            }
            if (grandchild < 0 || WaitForChild(grandchild, 10) != 0) {
                ++badChildren;
            }
        });
        Mgr().AddSink(&forking);
        std::atomic<bool> done{false};
        std::thread changer([&] {
            LqCaptureSink churn;
            // relaxed: a stop flag; nothing is published through it.
            while (!done.load(std::memory_order_relaxed)) {
                Mgr().AddSink(&churn);
                Mgr().RemoveSink(&churn);
            }
        });
        for (int i = 0; i < 50; ++i) {
            LQ_WARN("fork %d", i);
        }
        done.store(true, std::memory_order_relaxed);
        changer.join();
        Mgr().RemoveSink(&forking);
        return badChildren.load() == 0 && quiet.sink.GetCount() >= 50 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "-1: the process hung or crashed; 1: a child could not post";
}

// A sink that forks from inside Receive, on a process of one thread: the
// child goes on inside that Receive and changes the sinks there, which
// replaces the list that its delivery reads (the list must stay until the
// delivery ends: AddressSanitizer sees a read of freed memory otherwise);
// then the delivery ends, reaching the sink after the forking one, and the
// child posts and changes the sinks again.
TEST(LqDiagnosticSinkHostTest, ChildForkedFromInsideASinkEndsThatDelivery)
{
    const int status = InChild([] {
        const pid_t parent = getpid();
        ReportCapture quiet;
        LqCaptureSink after;
        int childStatus = -3;
        CallbackSink forking([&](const LqDiagnostic&) {
            const pid_t child = fork();
            if (child == 0) {
                LqCaptureSink more;
                Mgr().AddSink(&more);
                Mgr().RemoveSink(&more);
                return; // the delivery goes on in the child
            }
            childStatus = child < 0 ? -2 : WaitForChild(child, 10);
        });
        Mgr().AddSink(&forking);
        Mgr().AddSink(&after);
        LQ_WARN("forks");
        if (getpid() != parent) {
            // The forked child, its delivery ended.
            const bool reached = after.GetCount() == 1;
            Mgr().RemoveSink(&forking);
            LQ_WARN("from the child");
            Mgr().RemoveSink(&after);
            _exit(reached && quiet.sink.GetCount() == 2 ? 0 : 1);
        }
        Mgr().RemoveSink(&after);
        Mgr().RemoveSink(&forking);
        return childStatus;
    });
    EXPECT_EQ(status, 0) << "-1: a process hung or crashed";
}

// A child forked while another thread is inside a sink: that thread does not
// exist in the child, so its call will never end there, and the child's
// removal of that sink must not wait for it.
TEST(LqDiagnosticSinkHostTest, ChildRemovesASinkThatAThreadOfItsParentWasCalling)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    const int status = InChild([] {
        ReportCapture quiet;
        BlockingSink blocking;
        Mgr().AddSink(&blocking);
        std::thread poster([] { LQ_WARN("in flight"); });
        while (!blocking.entered.load()) {
            std::this_thread::yield();
        }
        const pid_t child = fork();
        if (child == 0) {
            Mgr().RemoveSink(&blocking);
            LQ_WARN("from the child");
            _exit(quiet.sink.GetCount() == 2 ? 0 : 1);
        }
        const int childStatus = child < 0 ? -2 : WaitForChild(child, 10);
        blocking.letGo.store(true);
        poster.join();
        Mgr().RemoveSink(&blocking);
        return childStatus;
    });
    EXPECT_EQ(status, 0) << "-1: the child hung (its removal waited for a thread it does not have)";
}

// Entry points that may wait, on a thread whose cancellation is pending
// (pthread_cancel on itself, deferred): the wait holds cancellation off, the
// call completes, and the thread is cancelled at its next cancellation
// point. A cancellation acted on inside the library instead would unwind
// through noexcept code (a sink's destructor: the process ends) or out of
// the middle of the call. Another thread's post is in flight meanwhile, in
// a sink that blocks, so that the registry has a post to wait for.
struct CancelledCall {
    const char* name;
    // Makes the call on the cancelled thread, which must reach no
    // cancellation point of its own: `blocking` is registered and being
    // called by another thread, devNull is open. Returns whether the call
    // did its work.
    std::function<bool(BlockingSink& blocking, int devNull)> call;
};

void* RunCancelled(void* argument)
{
    auto& run = *static_cast<std::function<void()>*>(argument);
    pthread_cancel(pthread_self());
    run();
    pthread_testcancel();
    return nullptr;
}

TEST(LqDiagnosticSinkHostTest, EntryPointsCompleteWithACancellationPending)
{
    const CancelledCall calls[] = {
        {"AddSink",
         [](BlockingSink&, int) {
             static LqCaptureSink added;
             Mgr().AddSink(&added);
             LQ_WARN("to the added sink");
             const bool got = added.GetCount() == 1;
             Mgr().RemoveSink(&added);
             return got;
         }},
        {"RemoveSink of the sink being called",
         [](BlockingSink& blocking, int) {
             Mgr().RemoveSink(&blocking);
             // The call in flight has ended: RemoveSink waited for it.
             return blocking.letGo.load();
         }},
        {"RemoveSink of another sink",
         [](BlockingSink&, int) {
             LqCaptureSink other;
             Mgr().AddSink(&other);
             Mgr().RemoveSink(&other);
             return true;
         }},
        {"LqCaptureSink's destructor",
         [](BlockingSink&, int) {
             auto capture = std::make_unique<LqCaptureSink>();
             Mgr().AddSink(capture.get());
             capture.reset();
             return true;
         }},
        {"LqJsonLinesSink's destructor",
         [](BlockingSink&, int devNull) {
             auto json = std::make_unique<LqJsonLinesSink>(devNull);
             Mgr().AddSink(json.get());
             LQ_WARN("to the JSON Lines sink");
             json.reset();
             return true;
         }},
    };
    for (const CancelledCall& entry : calls) {
        SCOPED_TRACE(entry.name);
        const int status = InChild([&entry] {
            ReportCapture quiet;
            const int devNull = open("/dev/null", O_WRONLY);
            BlockingSink blocking;
            Mgr().AddSink(&blocking);
            std::thread poster([] { LQ_WARN("in flight"); });
            while (!blocking.entered.load()) {
                std::this_thread::yield();
            }
            std::atomic<bool> completed{false};
            std::function<void()> run = [&] { completed.store(entry.call(blocking, devNull)); };
            pthread_t cancelled;
            if (pthread_create(&cancelled, nullptr, RunCancelled, &run) != 0) {
                return 3;
            }
            // Long enough for a wait to reach its sleeps, then the post ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            blocking.letGo.store(true);
            void* result = nullptr;
            pthread_join(cancelled, &result);
            poster.join();
            Mgr().RemoveSink(&blocking);
            close(devNull);
            if (devNull < 0 || result != PTHREAD_CANCELED) {
                return 2; // cancelled nowhere: the test is broken
            }
            return completed.load() ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "1: cancelled inside the call; -1: the process ended or hung";
    }
}

// A pipe whose buffer is full and that nobody reads: a write to it blocks.
struct StalledPipe {
    StalledPipe()
    {
        if (pipe(fds) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        const int flags = fcntl(fds[1], F_GETFL);
        fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(fds[1], chunk.data(), chunk.size()) > 0) {
        }
        fcntl(fds[1], F_SETFL, flags);
    }

    ~StalledPipe()
    {
        Stop();
        close(fds[0]);
        close(fds[1]);
    }

    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    // From now on the pipe is read, on another thread, until Stop: writes to
    // it go through.
    void Drain()
    {
        if (drained) {
            return;
        }
        drained = true;
        const int flags = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        draining = std::thread([this] {
            char buffer[4096];
            // relaxed: a stop flag.
            while (!stop.load(std::memory_order_relaxed)) {
                if (read(fds[0], buffer, sizeof buffer) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }

    void Stop()
    {
        stop.store(true, std::memory_order_relaxed);
        if (draining.joinable()) {
            draining.join();
        }
    }

    int fds[2];
    bool drained = false;
    std::atomic<bool> stop{false};
    std::thread draining;
};

// What a test did while a post was stalled in a write: whether each step
// completed before the stall ended, and how long it took.
struct StallStep {
    const char* name;
    std::function<bool()> run;
    bool completedWhileStalled = false;
    double microseconds = 0;
};

// Runs the steps while `stalled` (a post started on another thread, stuck
// writing to the full pipe) has not returned; a watchdog drains the pipe
// after 10 seconds so that a step that waits for the write ends at last.
void RunWhileStalled(StalledPipe& pipe, std::atomic<bool>& stalledReturned,
                     std::vector<StallStep>& steps)
{
    std::atomic<bool> stepsDone{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !stepsDone.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pipe.Drain();
    });
    for (StallStep& step : steps) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = step.run();
        step.microseconds =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        step.completedWhileStalled = ok && !stalledReturned.load();
    }
    stepsDone.store(true);
    watchdog.join();
}

void ExpectNoneWaited(const std::vector<StallStep>& steps)
{
    for (const StallStep& step : steps) {
        EXPECT_TRUE(step.completedWhileStalled) << step.name << " waited for the stalled write";
        std::printf("  %-40s %9.1f us while a write was stalled\n", step.name, step.microseconds);
    }
}

// The steps that a stalled sink must not hold back: adding an unrelated
// sink, removing another, and a fork (whose child exits at once; it is
// waited for later, into children).
std::vector<StallStep> UnrelatedSteps(LqCaptureSink& unrelated, LqCaptureSink& added,
                                      std::vector<pid_t>& children)
{
    return {
        {"AddSink of an unrelated sink",
         [&added] {
             Mgr().AddSink(&added);
             return true;
         }},
        {"RemoveSink of an unrelated sink",
         [&unrelated] {
             Mgr().RemoveSink(&unrelated);
             return true;
         }},
        {"fork",
         [&children] {
             const pid_t child = fork();
             if (child == 0) {
                 _exit(0);
             }
             children.push_back(child);
             return child > 0;
         }},
    };
}

// Each child's exit status, 0 when it exited 0.
void ExpectChildrenExited(const std::vector<pid_t>& children)
{
    for (const pid_t child : children) {
        EXPECT_EQ(WaitForChild(child, 20), 0);
    }
}

// Standard error is a full pipe and one warning waits in write, as the sink
// does rather than drop it: nothing else waits for that write.
TEST(LqDiagnosticSinkHostTest, StalledStandardErrorHoldsBackNothingElse)
{
    StalledPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    std::fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    ASSERT_GE(dup2(pipe.fds[1], STDERR_FILENO), 0);

    LqCaptureSink unrelated;
    LqCaptureSink added;
    Mgr().AddSink(&unrelated);
    std::atomic<bool> stalledReturned{false};
    std::thread stalled([&] {
        LQ_WARN("stalled in write");
        stalledReturned.store(true);
    });
    // Time for the post to reach its write; the steps check that it has not
    // returned when each of them completes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<pid_t> children;
    std::vector<StallStep> steps = UnrelatedSteps(unrelated, added, children);
    RunWhileStalled(pipe, stalledReturned, steps);
    pipe.Drain();
    stalled.join();
    pipe.Stop();
    Mgr().RemoveSink(&added);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);

    ExpectNoneWaited(steps);
    ExpectChildrenExited(children);
}

// A JSON Lines sink writes to a full pipe and one report waits in its write
// holding the sink's lock: the same steps, and a forked child that posts.
TEST(LqDiagnosticSinkHostTest, StalledJsonLinesSinkHoldsBackNothingElse)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    StalledPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    ReportCapture quiet;
    LqJsonLinesSink json(pipe.fds[1]);
    LqCaptureSink unrelated;
    LqCaptureSink added;
    Mgr().AddSink(&json);
    Mgr().AddSink(&unrelated);
    std::atomic<bool> stalledReturned{false};
    std::thread stalled([&] {
        LQ_WARN("stalled in write");
        stalledReturned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<pid_t> children;
    std::vector<StallStep> steps = UnrelatedSteps(unrelated, added, children);
    steps.push_back({"fork, with a post in the child", [&json, &children] {
                         const pid_t child = fork();
                         if (child == 0) {
                             // The pipe is full in the child too.
                             Mgr().RemoveSink(&json);
                             LqCaptureSink childSink;
                             Mgr().AddSink(&childSink);
                             LQ_WARN("from the child");
                             Mgr().RemoveSink(&childSink);
                             _exit(childSink.GetCount() == 1 ? 0 : 1);
                         }
                         children.push_back(child);
                         return child > 0;
                     }});
    RunWhileStalled(pipe, stalledReturned, steps);
    pipe.Drain();
    stalled.join();
    Mgr().RemoveSink(&json);
    Mgr().RemoveSink(&added);
    pipe.Stop();

    ExpectNoneWaited(steps);
    ExpectChildrenExited(children);
}

} // namespace
