// Allocation failure in every operation of the registry and of posting: the
// k-th allocation fails, for k = 1, 2, ... until the operation completes
// without reaching k. Each failure reaches the caller as std::bad_alloc and
// changes nothing: the registry's size and Find agree with what was
// interned, and under AddressSanitizer nothing leaks. The replaced allocator
// also lets a test act while the registry allocates without its lock.
//
// Built with the library's own sources (HOOKS), so that the failing
// operator new (failingAllocator.h) serves the library's allocations on
// every platform and the tests can pick texts by shard.

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"
#include "foundation/jsonLinesSink.h"
#include "foundation/testenv/failingAllocator.h"
#include "foundation/testenv/tokenRegistryTestAccess.h"
#include "foundation/testenv/tokenTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Access = Lq_TokenRegistry_TestAccess;

struct SweepResult {
    int failures = 0;     // runs that the k-th allocation ended
    long allocations = 0; // of the run that completed
};

// Runs op with the k-th allocation failing, for k = 1, 2, ..., checking
// after each failure that nothing changed, until op completes without
// reaching k.
SweepResult FailEachAllocation(const std::function<void()>& op,
                               const std::function<void()>& checkUnchanged)
{
    SweepResult result;
    for (long k = 1;; ++k) {
        ArmAllocationFailure(k);
        bool threw = false;
        try {
            op();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        DisarmAllocationFailure();
        if (!threw && AllocationsSinceArmed() < k) {
            result.allocations = AllocationsSinceArmed();
            return result;
        }
        if (threw) {
            ++result.failures;
            checkUnchanged();
        }
        if (k > 1000) {
            ADD_FAILURE() << "the operation never completed";
            return result;
        }
    }
}

// A text of the shard that passes the test, made from prefix and a counter.
template <class Test>
std::string TextWhere(const std::string& prefix, Test test)
{
    for (int i = 0;; ++i) {
        std::string text = prefix + std::to_string(i);
        if (test(text)) {
            return text;
        }
    }
}

void Report(const char* what, const SweepResult& result)
{
    std::printf("%-40s %d failed allocations, then completed with %ld\n", what, result.failures,
                result.allocations);
}

// Interning a new text, in each situation that allocates differently.
TEST(LqTokenAllocationFailureTest, InterningChangesNothingWhenAnAllocationFails)
{
    // Shards brought into the state each case needs, each by texts of its
    // own until the state holds: room everywhere; slabs full; the index one
    // insertion short of a rebuild.
    std::vector<LqToken> kept;
    std::size_t nextShard = Access::ShardOf("alloc.base");
    int filled = 0;
    const auto shardWhere = [&](const std::function<bool(const Access::ShardState&)>& done) {
        const std::size_t shard = nextShard;
        nextShard = (nextShard + 1) % Access::NumShards;
        while (!done(Access::State(shard))) {
            kept.emplace_back(
                TextWhere("alloc.fill." + std::to_string(filled++) + ".",
                          [&](const std::string& text) { return Access::ShardOf(text) == shard; }));
        }
        return shard;
    };
    const std::size_t roomShard = shardWhere([](const Access::ShardState& state) {
        return state.size > 0 && state.freeSlots > 0 && state.tableRoom > 0;
    });
    const std::size_t slabShard = shardWhere([](const Access::ShardState& state) {
        return state.size > 0 && state.freeSlots == 0 && state.tableRoom > 0;
    });
    const std::size_t growShard = shardWhere([](const Access::ShardState& state) {
        return state.size > 0 && state.freeSlots > 0 && state.tableRoom == 0;
    });
    const std::size_t growSlots = Access::State(growShard).slots;
    const auto in = [](std::size_t shard) {
        return [shard](const std::string& text) { return Access::ShardOf(text) == shard; };
    };

    // Texts longer than any string's inner buffer, so that each case
    // allocates its copy first: then a slab or an index where the shard
    // lacks one.
    struct Case {
        const char* what;
        std::string text;
        bool immortal;
        int allocations;
        // A full index is swept before it grows, whether its growth then
        // gets its memory or not: the sweep's countdown starts again.
        bool sweepsFirst;
    };
    const std::string longer = "alloc.a text longer than a small string buffer.";
    const Case cases[] = {
        {"new counted text", TextWhere(longer + "counted.", in(roomShard)), false, 1, false},
        {"new immortal text", TextWhere(longer + "immortal.", in(roomShard)), true, 1, false},
        {"a shard's first record",
         TextWhere(longer + "first.",
                   [](const std::string& text) {
                       return Access::State(Access::ShardOf(text)).size == 0;
                   }),
         false, 1, false},
        {"a record that needs a slab", TextWhere(longer + "slab.", in(slabShard)), false, 2, false},
        {"a record that grows the index", TextWhere(longer + "grows.", in(growShard)), false, 2,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t shard = Access::ShardOf(c.text);
        const Access::ShardState before = Access::State(shard);
        const Access::Counters countersBefore = Access::CountersOf(shard);
        const std::size_t sizeBefore = LqToken::GetRegistrySize();
        LqToken made;
        const SweepResult result = FailEachAllocation(
            [&] { made = c.immortal ? LqToken(c.text, LqToken::Immortal) : LqToken(c.text); },
            [&] {
                EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);
                EXPECT_TRUE(LqToken::Find(c.text).IsEmpty());
                const Access::ShardState now = Access::State(shard);
                EXPECT_EQ(now.slots, before.slots);
                EXPECT_EQ(now.slabSlots, before.slabSlots);
                EXPECT_EQ(now.size, before.size);
                EXPECT_EQ(now.heapSlabs, before.heapSlabs);
                EXPECT_TRUE(now.consistent);
                // A failed insertion is no operation: the next sweep is as
                // far off as it was (or a whole period off after the
                // sweep before a growth), and the shard did not resize.
                const Access::Counters counters = Access::CountersOf(shard);
                const bool swept = counters.sweeps != countersBefore.sweeps;
                EXPECT_TRUE(c.sweepsFirst || !swept);
                EXPECT_EQ(now.operationsUntilSweep,
                          swept ? Lq_TokenRegistry::SweepEvery * before.slots
                                : before.operationsUntilSweep);
                EXPECT_EQ(counters.operations, countersBefore.operations);
                EXPECT_EQ(counters.grows, countersBefore.grows);
                EXPECT_EQ(counters.shrinks, countersBefore.shrinks);
            });
        Report(c.what, result);
        EXPECT_EQ(result.failures, c.allocations);
        EXPECT_EQ(made.GetString(), c.text);
        EXPECT_EQ(LqToken::Find(c.text), made);
        EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore + 1);
        EXPECT_TRUE(Access::State(shard).consistent);
        kept.push_back(made);
    }
    EXPECT_GT(Access::State(growShard).slots, growSlots);
}

// The handle whose record becomes garbage while a growth allocates.
LqToken* leftAtZero = nullptr;

// A growth allocates its index without the shard's lock, after a sweep:
// garbage made meanwhile (a record that racing releases left at count 0)
// is met by the growth's rebuild, which destroys it rather than placing it
// in the new index.
TEST(LqTokenAllocationFailureTest, AGrowthDestroysGarbageMadeWhileItsIndexIsAllocated)
{
    const std::size_t shard = Access::ShardOf("alloc.growth");
    const auto in = [shard](const std::string& text) { return Access::ShardOf(text) == shard; };
    std::vector<LqToken> held;
    for (int i = 0; held.empty() || Access::State(shard).tableRoom > 0; ++i) {
        held.emplace_back(TextWhere("g." + std::to_string(i) + ".", in));
    }
    const Access::ShardState before = Access::State(shard);
    const Access::Counters countersBefore = Access::CountersOf(shard);
    ASSERT_EQ(before.garbage, 0u);
    leftAtZero = &held.front();
    RunBeforeNextAllocation([] {
        using TokenAccess = LqToken_TestAccess;
        TokenAccess::SubtractFromCount(TokenAccess::GetRep(*leftAtZero), 1);
        TokenAccess::Detach(*leftAtZero);
    });
    const LqToken grows(TextWhere("g.grows.", in));
    ASSERT_FALSE(IsRunBeforeNextAllocationPending()) << "nothing allocated";
    const Access::ShardState after = Access::State(shard);
    const Access::Counters countersAfter = Access::CountersOf(shard);
    ASSERT_EQ(countersAfter.grows, countersBefore.grows + 1);
    EXPECT_GT(after.slots, before.slots);
    EXPECT_EQ(after.garbage, 0u);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(countersAfter.destroyedAsGarbage, countersBefore.destroyedAsGarbage + 1);
    EXPECT_TRUE(after.consistent);
}

// Operations that find what they need allocate nothing: an existing text,
// Find of a held or an absent text, and releases.
TEST(LqTokenAllocationFailureTest, LookUpsAllocateNothing)
{
    const LqToken held("alloc.existing");
    const std::size_t size = LqToken::GetRegistrySize();
    const std::function<void()> ops[] = {
        [] { const LqToken again("alloc.existing"); },
        [&] { EXPECT_EQ(LqToken::Find("alloc.existing"), held); },
        [] { EXPECT_TRUE(LqToken::Find("alloc.absent").IsEmpty()); },
    };
    for (const auto& op : ops) {
        const SweepResult result = FailEachAllocation(op, [] {});
        EXPECT_EQ(result.failures, 0);
        EXPECT_EQ(result.allocations, 0);
    }
    EXPECT_EQ(LqToken::GetRegistrySize(), size);
    EXPECT_EQ(LqToken_TestAccess::Count(LqToken_TestAccess::GetRep(held)), 1u);
}

// Posting: a report that cannot allocate is lost whole, never written in
// part, and leaks nothing; an error that reached the record makes the mark
// unclean.
TEST(LqTokenAllocationFailureTest, PostsFailWholeWhenAnAllocationFails)
{
    std::fflush(stderr);
    std::FILE* const capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(dup2(fileno(capture), STDERR_FILENO), 0);

    const std::string long_(600, 'x'); // past the formatting's own buffer
    const SweepResult warning =
        FailEachAllocation([&] { LQ_WARN("alloc.warning %s", long_.c_str()); }, [] {});
    int uncleanAfterFailure = 0;
    int failures = 0;
    const SweepResult error = FailEachAllocation(
        [&] {
            LqErrorMark mark;
            try {
                LQ_ERROR("alloc.error %s", long_.c_str());
            } catch (const std::bad_alloc&) {
                ++failures;
                uncleanAfterFailure += mark.IsClean() ? 0 : 1;
                throw;
            }
            EXPECT_FALSE(mark.IsClean());
        },
        [] {});

    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(capture);
    std::string written;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) {
        written.append(buffer, n);
    }
    std::fclose(capture);

    Report("a warning", warning);
    Report("an error inside an LqErrorMark", error);
    std::printf("%d of %d failed errors left their mark unclean\n", uncleanAfterFailure, failures);
    // Exactly one whole line of each: the runs that completed.
    const std::string warningLine = "warning: alloc.warning " + long_;
    const std::string errorLine = "error: alloc.error " + long_;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t end = written.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line written in part";
        const std::string line = written.substr(at, end - at);
        EXPECT_TRUE(line.find(warningLine) != std::string::npos ||
                    line.find(errorLine) != std::string::npos)
            << line;
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, 2u);
    EXPECT_GE(warning.failures, 1);
    EXPECT_GE(error.failures, 1);
}

// What a file holds from offset `from` on.
std::string ReadFrom(std::FILE* file, long from)
{
    std::fflush(file);
    std::fseek(file, from, SEEK_SET);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// Counts its calls; allocates nothing.
class CountingSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic&) noexcept override { ++calls; }
    std::atomic<int> calls{0};
};

// A post under memory pressure, the k-th allocation failing for k = 1, 2,
// ... until a post completes without reaching k: each post either throws
// std::bad_alloc before any sink saw it, or reaches every sink whole, the
// standard error line and the JSON Lines line among them (a message longer
// than their buffer too), since neither sink needs the heap.
TEST(LqTokenAllocationFailureTest, EveryPostThrowsBeforeAnySinkOrReachesEverySinkWhole)
{
    std::FILE* const stderrFile = std::tmpfile();
    std::FILE* const jsonFile = std::tmpfile();
    ASSERT_NE(stderrFile, nullptr);
    ASSERT_NE(jsonFile, nullptr);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(dup2(fileno(stderrFile), STDERR_FILENO), 0);
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    LqJsonLinesSink json(fileno(jsonFile));
    CountingSink counting;
    mgr.AddSink(&json);
    mgr.AddSink(&counting);

    struct Failure {
        std::size_t length;
        long k;
        std::string what;
    };
    std::vector<Failure> failures;
    int thrown = 0;
    int delivered = 0;
    for (const std::size_t length : {std::size_t{600}, std::size_t{9000}}) {
        const std::string text(length, 'm');
        const std::string stderrLine =
            "sweep.cpp:7: warning: alloc.sweep " + text + " (in Sweep)\n";
        const std::string jsonLine = "{\"kind\":\"warning\",\"serial\":null,\"file\":\"sweep.cpp\","
                                     "\"line\":7,\"function\":\"Sweep\",\"condition\":null,"
                                     "\"message\":\"alloc.sweep " +
                                     text + "\"}\n";
        for (long k = 1; k <= 1000; ++k) {
            const long stderrBefore = std::ftell(stderrFile);
            const long jsonBefore = std::ftell(jsonFile);
            const int callsBefore = counting.calls.load();
            bool threw = false;
            bool reachedK = false;
            // On a thread of its own, which may have to claim a delivery
            // record for its first post.
            std::thread poster([&] {
                ArmAllocationFailure(k);
                try {
                    const LqCallContext context{"sweep.cpp", "Sweep", 7, "", false};
                    Lq_PostWarningHelper(context, "alloc.sweep %s", text.c_str());
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                DisarmAllocationFailure();
                reachedK = AllocationsSinceArmed() >= k;
            });
            poster.join();
            std::fseek(stderrFile, 0, SEEK_END);
            std::fseek(jsonFile, 0, SEEK_END);
            const std::string wroteStderr = ReadFrom(stderrFile, stderrBefore);
            const std::string wroteJson = ReadFrom(jsonFile, jsonBefore);
            const int calls = counting.calls.load() - callsBefore;
            if (threw) {
                ++thrown;
                if (!wroteStderr.empty() || !wroteJson.empty() || calls != 0) {
                    failures.push_back({length, k, "threw after a sink saw it"});
                }
            } else {
                ++delivered;
                if (wroteStderr != stderrLine || wroteJson != jsonLine || calls != 1) {
                    failures.push_back({length, k, "returned without reaching every sink whole"});
                }
            }
            if (!reachedK) {
                break;
            }
        }
    }
    mgr.RemoveSink(&counting);
    mgr.RemoveSink(&json);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(stderrFile);
    std::fclose(jsonFile);

    std::printf("%d posts threw std::bad_alloc, %d reached every sink\n", thrown, delivered);
    for (const Failure& failure : failures) {
        ADD_FAILURE() << "message of " << failure.length << " bytes, allocation " << failure.k
                      << " failing: " << failure.what;
    }
    EXPECT_GE(thrown, 2);    // each message's formatting
    EXPECT_EQ(delivered, 2); // the posts that completed
}

// A sink that changes the sinks from inside Receive while allocations fail:
// the addition may fail, and then throws to the sink, which called it; the
// removal never fails; and the post itself never throws once a sink has
// seen it.
TEST(LqTokenAllocationFailureTest, ChangesFromInsideASinkFailAloneWhenAnAllocationFails)
{
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    mgr.RemoveSink(&mgr.GetStderrSink());
    int addsFailed = 0;
    int postsThrownAfterASink = 0;
    int removalsLost = 0;
    bool changerCalled = false;
    CountingSink added;
    CountingSink removed;
    struct ChangingSink final : LqDiagnosticSink {
        std::function<void()> change;
        void Receive(const LqDiagnostic&) noexcept override { change(); }
    } changer;
    changer.change = [&] {
        changerCalled = true;
        try {
            mgr.AddSink(&added);
        } catch (const std::bad_alloc&) {
            ++addsFailed;
        }
        mgr.RemoveSink(&removed);
    };
    for (long k = 1; k <= 1000; ++k) {
        mgr.AddSink(&changer);
        mgr.AddSink(&removed);
        changerCalled = false;
        ArmAllocationFailure(k);
        try {
            LQ_WARN("changes %s", std::string(100, 'c').c_str());
        } catch (const std::bad_alloc&) {
            postsThrownAfterASink += changerCalled ? 1 : 0;
        }
        DisarmAllocationFailure();
        const bool reachedK = AllocationsSinceArmed() >= k;
        if (changerCalled) {
            // The removal took effect, whatever failed.
            const int before = removed.calls.load();
            mgr.RemoveSink(&changer);
            LQ_WARN("after");
            removalsLost += removed.calls.load() != before ? 1 : 0;
        }
        mgr.RemoveSink(&changer);
        mgr.RemoveSink(&removed);
        mgr.RemoveSink(&added);
        if (!reachedK) {
            break;
        }
    }
    mgr.AddSink(&mgr.GetStderrSink());
    std::printf("%d additions from inside a sink failed\n", addsFailed);
    EXPECT_GE(addsFailed, 1);
    EXPECT_EQ(postsThrownAfterASink, 0);
    EXPECT_EQ(removalsLost, 0);
}

} // namespace
