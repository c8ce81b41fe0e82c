// Allocation failure on the limited posts' paths. A delivered post whose
// message cannot be allocated throws std::bad_alloc before it takes the
// site's count, so the next report carries what was suppressed before it;
// a report that cannot be delivered (a thread's first post, with no
// delivery record to be had) gives its count back, for the next report;
// summaries that run out of memory throw, and what they took and did not
// post is posted by the next call, exactly once.
//
// Built with the library's own sources (HOOKS), so that the replaced
// failing operator new (failingAllocator.h) serves the library's allocations.

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"
#include "foundation/testenv/failingAllocator.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// Keeps what it receives without the heap: the last messages' first bytes
// and every count.
class TallySink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        // relaxed, all: read after the posts.
        const std::size_t i = received.fetch_add(1, std::memory_order_relaxed);
        if (i < MaxKept) {
            kept[i].summary = report.IsSummary();
            kept[i].suppressed = report.GetSuppressedCount();
            const std::string_view message = report.GetMessage();
            kept[i].size =
                message.size() < sizeof kept[i].message ? message.size() : sizeof kept[i].message;
            message.copy(kept[i].message, kept[i].size);
        }
    }

    struct Kept {
        bool summary;
        std::uint64_t suppressed;
        char message[64];
        std::size_t size;
        std::string Message() const { return std::string(message, size); }
    };
    static constexpr std::size_t MaxKept = 64;
    Kept kept[MaxKept] = {};
    std::atomic<std::size_t> received{0};
};

class LqDiagnosticLimitFailureTest : public ::testing::Test {
protected:
    LqDiagnosticLimitFailureTest() { RouteReportsOnlyTo(tally); }

    ~LqDiagnosticLimitFailureTest() override
    {
        DisarmAllocationFailure();
        RouteReportsBackToStderr(tally);
    }

    TallySink tally;
};

// Longer than a string keeps without the heap.
const char* const LongText = "a message too long for a short string";

void PostEveryTwo(int i)
{
    LQ_WARN_EVERY_N(2, "post %d: %s", i, LongText);
}

TEST_F(LqDiagnosticLimitFailureTest, MessageThatCannotBeAllocatedLeavesTheCountToTheNextReport)
{
    PostEveryTwo(0); // delivered
    PostEveryTwo(1); // suppressed
    ArmAllocationFailure(1);
    EXPECT_THROW(PostEveryTwo(2), std::bad_alloc); // delivered, and cannot be
    DisarmAllocationFailure();
    PostEveryTwo(3); // suppressed
    PostEveryTwo(4); // delivered: 1 and 3 were suppressed
    ASSERT_EQ(tally.received.load(), 2u);
    EXPECT_EQ(tally.kept[0].Message(), std::string("post 0: ") + LongText);
    EXPECT_EQ(tally.kept[1].Message(), std::string("post 4: ") + LongText);
    EXPECT_EQ(tally.kept[1].suppressed, 2u);
    // Post 2 reached no sink and is in no count: its poster had the
    // exception instead. Nothing is owed.
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 0u);
}

// As LQ_ERROR's: an error whose message cannot be allocated is not
// recorded; the suppressed ones around it are.
TEST_F(LqDiagnosticLimitFailureTest, ErrorThatCannotBeAllocatedIsNotRecorded)
{
    const auto post = [](int i) { LQ_ERROR_EVERY_N(2, "error %d: %s", i, LongText); };
    post(0);
    {
        const LqErrorMark mark;
        post(1);
        EXPECT_FALSE(mark.IsClean());
    }
    const LqErrorMark mark;
    const std::uint64_t before = Mgr().GetNextErrorSerial();
    ArmAllocationFailure(1);
    EXPECT_THROW(post(2), std::bad_alloc);
    DisarmAllocationFailure();
    EXPECT_EQ(Mgr().GetNextErrorSerial(), before);
    EXPECT_TRUE(mark.IsClean());
}

void PostShortEveryTwo(int i)
{
    // Short enough to need no allocation to format.
    LQ_WARN_EVERY_N(2, "short %d", i);
}

// Threads that hold every delivery record there is, from construction to
// destruction: each posts, then waits. A new thread's first post must then
// allocate a record of its own.
class RecordHolders {
public:
    RecordHolders()
    {
        for (int t = 0; t < Holders; ++t) {
            _team.emplace_back([this] {
                LQ_WARN("holding a record");
                EXPECT_TRUE(_posted.ArriveAndWait());
                EXPECT_TRUE(_release.ArriveAndWait());
            });
        }
        EXPECT_TRUE(_posted.ArriveAndWait());
    }

    ~RecordHolders()
    {
        EXPECT_TRUE(_release.ArriveAndWait());
        for (std::thread& thread : _team) {
            thread.join();
        }
    }

    RecordHolders(const RecordHolders&) = delete;
    RecordHolders& operator=(const RecordHolders&) = delete;

private:
    static constexpr int Holders = 64;
    TestLatch _posted{Holders + 1};
    TestLatch _release{Holders + 1};
    std::vector<std::thread> _team;
};

// Runs call on a new thread with the k-th allocation failing; returns
// whether it threw std::bad_alloc.
bool ThrowsOnANewThread(long k, void (*call)())
{
    bool threw = false;
    std::thread([k, call, &threw] {
        ArmAllocationFailure(k);
        try {
            call();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        DisarmAllocationFailure();
    }).join();
    return threw;
}

// The report of a new thread's first post, with every record owned by a
// live thread and none to be allocated, cannot be delivered: the count it
// took goes back to the site.
TEST_F(LqDiagnosticLimitFailureTest, ReportThatCannotBeDeliveredGivesItsCountBack)
{
    {
        const RecordHolders holders;
        tally.received = 0;
        PostShortEveryTwo(0); // delivered, on this thread
        PostShortEveryTwo(1); // suppressed
        // Delivered, but with no record for the new thread.
        EXPECT_TRUE(ThrowsOnANewThread(1, [] { PostShortEveryTwo(2); }));
    }
    PostShortEveryTwo(3); // suppressed
    PostShortEveryTwo(4); // delivered: carries 1 and 3
    ASSERT_EQ(tally.received.load(), 2u);
    EXPECT_EQ(tally.kept[1].Message(), "short 4");
    EXPECT_EQ(tally.kept[1].suppressed, 2u);
}

void PostToThreeSites()
{
    for (int i = 0; i < 6; ++i) {
        LQ_WARN_FIRST_N(1, "first %d", i);  // owes 5
        LQ_WARN_FIRST_N(2, "second %d", i); // owes 4
        LQ_ERROR_FIRST_N(3, "third %d", i); // owes 3
    }
}

// The summaries posted since the first `from` reports, added up.
std::uint64_t Summarised(const TallySink& tally, std::size_t from)
{
    std::uint64_t summarised = 0;
    for (std::size_t i = from; i < tally.received.load(); ++i) {
        EXPECT_TRUE(tally.kept[i].summary);
        summarised += tally.kept[i].suppressed;
    }
    return summarised;
}

// Summaries for three sites with the k-th allocation failing, for k = 1,
// 2, ... until a call needs fewer: the copies of the sites' texts fail, and
// the list's growth. Every call that fails throws, after it has posted what
// it collected; over all of them each site's count is posted once, whole or
// in parts.
TEST_F(LqDiagnosticLimitFailureTest, SummariesThatRunOutOfMemoryLoseNothing)
{
    for (long k = 1;; ++k) {
        SCOPED_TRACE(::testing::Message() << "allocation " << k << " fails");
        tally.received = 0;
        PostToThreeSites();
        const std::size_t delivered = tally.received.load();
        bool threw = false;
        ArmAllocationFailure(k);
        try {
            Mgr().PostSuppressedCounts();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        DisarmAllocationFailure();
        Mgr().PostSuppressedCounts();
        // The sites keep their state from round to round: each round's 6
        // posts of each are all suppressed but the first round's.
        EXPECT_EQ(Summarised(tally, delivered), k == 1 ? 12u : 18u);
        EXPECT_EQ(Mgr().PostSuppressedCounts(), 0u);
        if (!threw) {
            EXPECT_GT(k, 3); // three copies at least
            break;
        }
    }
}

void PostToOneSite()
{
    for (int i = 0; i < 6; ++i) {
        LQ_WARN_FIRST_N(1, "one site %d", i); // owes 5
    }
}

// One site's summary from a new thread, every record owned by a live
// thread, with the k-th allocation failing: the copy fails first, then the
// new thread's delivery record, whose summary cannot be delivered; its
// count is owed again, and posted by the next call.
TEST_F(LqDiagnosticLimitFailureTest, SummaryThatCannotBeDeliveredIsOwedAgain)
{
    const RecordHolders holders;
    PostToOneSite(); // delivers its first post here, on a thread with a record
    // One thread makes every failing call: it posts nothing else that is
    // delivered, and keeps the record it allocates at last, so that no call
    // after finds one free. This thread makes the calls that must succeed,
    // in turn with it.
    std::mutex mutex;
    std::condition_variable turn;
    long k = 0;         // the call that the worker is to make; 0 when made
    bool threw = false; // what the last call did
    long made = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            turn.wait(lock, [&] { return k != 0; });
            if (k < 0) {
                return;
            }
            PostToOneSite(); // all suppressed
            ArmAllocationFailure(k);
            try {
                Mgr().PostSuppressedCounts();
                threw = false;
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            made = AllocationsSinceArmed();
            DisarmAllocationFailure();
            k = 0;
            turn.notify_all();
        }
    });
    bool reachedDelivery = false;
    for (long call = 1;; ++call) {
        SCOPED_TRACE(::testing::Message() << "allocation " << call << " fails");
        tally.received = 0;
        std::unique_lock<std::mutex> lock(mutex);
        k = call;
        turn.notify_all();
        turn.wait(lock, [&] { return k == 0; });
        // A call that failed past its copy failed in the delivery.
        reachedDelivery = reachedDelivery || (threw && made > 2);
        Mgr().PostSuppressedCounts();
        EXPECT_EQ(Summarised(tally, 0), call == 1 ? 11u : 6u);
        if (!threw) {
            k = -1;
            turn.notify_all();
            break;
        }
    }
    worker.join();
    EXPECT_TRUE(reachedDelivery);
}

} // namespace
