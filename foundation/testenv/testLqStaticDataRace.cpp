// LqStaticData when every thread of a race builds its own candidate: one is
// published and all threads get it; every other candidate is destroyed.

#include "foundation/staticData.h"
#include "foundation/testenv/staticDataTracking.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int NumThreads = 8;

// Waits in its constructor until all threads are constructing a candidate,
// so that none of them can find an instance already published.
struct Contended {
    static LifetimeCounters counters;
    static TestLatch* constructing;
    static std::atomic<int> lateConstructions;

    Contended()
    {
        ++counters.constructed;
        if (!constructing->ArriveAndWait()) {
            ++lateConstructions;
        }
    }
    ~Contended() { ++counters.destroyed; }
};
LifetimeCounters Contended::counters;
TestLatch* Contended::constructing = nullptr;
std::atomic<int> Contended::lateConstructions{0};

LqStaticData<Contended> contendedHolder;

TEST(LqStaticDataRaceTest, OneCandidateIsPublishedAndTheOthersDestroyed)
{
    TestLatch start(NumThreads);
    TestLatch constructing(NumThreads);
    Contended::constructing = &constructing;

    std::vector<Contended*> seen(NumThreads, nullptr);
    std::atomic<int> lateStarts{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back([&, index] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            seen[static_cast<std::size_t>(index)] = contendedHolder.Get();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(lateStarts.load(), 0);
    EXPECT_EQ(Contended::lateConstructions.load(), 0);
    EXPECT_EQ(Contended::counters.constructed.load(), NumThreads);
    EXPECT_EQ(Contended::counters.destroyed.load(), NumThreads - 1);

    Contended* const published = contendedHolder.Get();
    ASSERT_NE(published, nullptr);
    for (Contended* instance : seen) {
        EXPECT_EQ(instance, published);
    }
    EXPECT_EQ(Contended::counters.constructed.load(), NumThreads);
}

// Written by its constructor with plain stores: a thread that did not build
// the instance reads them safely only if the publication orders them before
// its read (ThreadSanitizer reports the race otherwise).
struct Published {
    Published() : text("constructed")
    {
        for (int i = 0; i < NumValues; ++i) {
            values[i] = 7 * i + 1;
        }
    }

    static constexpr int NumValues = 64;
    int values[NumValues];
    std::string text;
};

LqStaticData<Published> publishedHolder;

TEST(LqStaticDataRaceTest, ReadersSeeTheInstanceAsItsConstructorLeftIt)
{
    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    // relaxed only: tells readers when to look, and orders nothing, so that
    // only the holder's own operations make the constructor's stores visible.
    std::atomic<bool> created{false};
    std::atomic<int> wrongReads{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        if (!start.ArriveAndWait()) {
            ++lateStarts;
        }
        publishedHolder.Get();
        created.store(true, std::memory_order_relaxed);
    });
    for (int index = 1; index < NumThreads; ++index) {
        threads.emplace_back([&] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            while (!created.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
            const Published* const instance = publishedHolder.Get();
            for (int i = 0; i < Published::NumValues; ++i) {
                if (instance->values[i] != 7 * i + 1) {
                    ++wrongReads;
                }
            }
            if (instance->text != "constructed") {
                ++wrongReads;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lateStarts.load(), 0);
    EXPECT_EQ(wrongReads.load(), 0);
}

} // namespace
