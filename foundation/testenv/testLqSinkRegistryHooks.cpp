// The sink registry's grace periods, each window held open: a post is
// stopped (through the registry's test hooks) at a point where a change can
// overtake it, the change is made and returns, and then the post goes on.
// Whatever the change removed or freed, the post must not use.
//
// Built with the library's own sources (HOOKS), for the hooks.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/internal/sinkRegistry.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/testLatch.h"
#include "foundation/testenv/watchedSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// Stops the thread that arms it, once, at a hook, until the test lets it
// go: stopped() tells the test that it is there.
struct Stop {
    std::atomic<std::thread::id> thread{};
    TestLatch reached{2};
    TestLatch letGo{2};

    void Arm() { thread.store(std::this_thread::get_id()); }

    void AtHook()
    {
        std::thread::id expected = std::this_thread::get_id();
        if (thread.compare_exchange_strong(expected, std::thread::id())) {
            reached.ArriveAndWait();
            letGo.ArriveAndWait();
        }
    }
};

Stop* theStop = nullptr;

void StopHere()
{
    theStop->AtHook();
}

// Runs post on a thread of its own, stopped at the hook; runs change once it
// is there, then lets it go.
void OvertakeAt(void (*&hook)(), const std::function<void()>& post,
                const std::function<void()>& change)
{
    Stop stop;
    theStop = &stop;
    hook = StopHere;
    std::thread poster([&] {
        stop.Arm();
        post();
    });
    const bool reached = stop.reached.ArriveAndWait(std::chrono::seconds(10));
    EXPECT_TRUE(reached) << "the post never reached the hook";
    change();
    stop.letGo.ArriveAndWait(std::chrono::seconds(10));
    poster.join();
    hook = nullptr;
    theStop = nullptr;
}

// A post saw the sink registered and stops before it announces the call; the
// sink is removed meanwhile (RemoveSink has nothing to wait for: the call is
// not announced). The post's second look must see the removal.
TEST(LqSinkRegistryHooksTest, RemovalBeforeTheAnnouncementStopsTheCall)
{
    // The sink alone, so that the post stops at its call.
    SinkCalls counts;
    WatchedSink sink(counts);
    Mgr().AddSink(&sink);
    Mgr().RemoveSink(&Mgr().GetStderrSink());
    OvertakeAt(
        lq_sinkRegistryTestHooks.beforeAnnouncement, [] { LQ_WARN("overtaken"); },
        [&sink, &counts] {
            Mgr().RemoveSink(&sink);
            counts.removed.store(true);
        });
    Mgr().AddSink(&Mgr().GetStderrSink());
    EXPECT_EQ(counts.lateCalls.load(), 0);
    EXPECT_EQ(counts.calls.load(), 0);
}

// A post read the published list and stops before it stores its hazard; a
// change replaces the list meanwhile, and, finding no hazard on it, frees it.
// The post must read the new list, not the freed one (AddressSanitizer sees
// a read of freed memory): it reaches the sink that the change added.
TEST(LqSinkRegistryHooksTest, ChangeBeforeTheHazardLeavesTheFreedListUnread)
{
    ReportCapture quiet;
    LqCaptureSink added;
    OvertakeAt(
        lq_sinkRegistryTestHooks.beforeHazard, [] { LQ_WARN("overtaken"); },
        [&added] { Mgr().AddSink(&added); });
    Mgr().RemoveSink(&added);
    EXPECT_EQ(added.GetCount(), 1u);
    EXPECT_EQ(quiet.sink.GetCount(), 1u);
}

} // namespace
