// The lock's family: the registry's shard lock (Lq_ShardLock) beside
// std::mutex under the two loads where a lock's waiting shows, each round
// running both, in an order that alternates, in one process:
//
// - long critical sections: 7 threads (fewer than the machine's cores) each
//   take the lock, hold it 1 ms, let go and work 1 ms, for 400 ms; the
//   longest any thread waited for the lock, from the call of lock() to its
//   return. A lock whose beaten waiters sleep without being woken lets them
//   lose to the others again and again.
// - many threads: 64 threads, more than the cores, each take the lock 3,000
//   times, hold it about a microsecond and work about six between; the
//   process's CPU time (user and system) and voluntary context switches for
//   the whole, which a lock that polls or hands over too eagerly spends.
//
// The ratios are std::mutex's figure over the shard lock's, as the other
// families' (above 1 the shard lock does better): the longest wait at most
// 2x std::mutex's (ratio at least 0.5), the CPU time at most 1.1x (ratio at
// least 0.91).

#include "foundation/internal/shardLock.h"
#include "foundation/testenv/bench/benchFamilies.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace lqbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLockRounds = 7;
constexpr int kLongThreads = 7;
constexpr auto kLongHold = std::chrono::milliseconds(1);
constexpr auto kLongOutside = std::chrono::milliseconds(1);
constexpr auto kLongPhase = std::chrono::milliseconds(400);
constexpr int kManyThreads = 64;
constexpr int kManyTurns = 3000;
constexpr int kManyInside = 1000; // steps of Work
constexpr int kManyOutside = 5000;

void SpinFor(Clock::duration span)
{
    const Clock::time_point until = Clock::now() + span;
    while (Clock::now() < until) {
    }
}

// Work that the compiler keeps: a few dependent multiplications.
unsigned Work(unsigned seed, int steps)
{
    for (int i = 0; i < steps; ++i) {
        seed = seed * 2654435761u + 1;
    }
    return seed;
}

struct LongResult {
    double longestWaitMs = 0;
    long turns = 0;
};

template <class Lock>
LongResult LongSections()
{
    Lock lock;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<double> longest(kLongThreads, 0);
    std::vector<long> turns(kLongThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kLongThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kLongThreads) {
            }
            // relaxed: a stop flag; the results reach the caller by join.
            while (!stop.load(std::memory_order_relaxed)) {
                const Clock::time_point asked = Clock::now();
                lock.lock();
                const double waited =
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                longest[static_cast<std::size_t>(t)] =
                    std::max(longest[static_cast<std::size_t>(t)], waited);
                SpinFor(kLongHold);
                ++turns[static_cast<std::size_t>(t)];
                lock.unlock();
                SpinFor(kLongOutside);
            }
        });
    }
    while (ready.load() < kLongThreads) {
    }
    std::this_thread::sleep_for(kLongPhase);
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    LongResult result;
    result.longestWaitMs = *std::max_element(longest.begin(), longest.end());
    for (const long n : turns) {
        result.turns += n;
    }
    return result;
}

struct ManyResult {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    long voluntarySwitches = 0;
};

double Seconds(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

template <class Lock>
ManyResult ManyThreads()
{
    Lock lock;
    unsigned shared = 1; // plain: only the lock keeps the writers apart
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kManyThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            unsigned mine = static_cast<unsigned>(t);
            for (int i = 0; i < kManyTurns; ++i) {
                lock.lock();
                shared = Work(shared, kManyInside);
                lock.unlock();
                mine = Work(mine, kManyOutside);
            }
            volatile unsigned sink = mine;
            (void)sink;
        });
    }
    while (ready.load() < kManyThreads) {
        std::this_thread::yield();
    }
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const Clock::time_point end = Clock::now();
    getrusage(RUSAGE_SELF, &after);
    ManyResult result;
    result.cpuSeconds = Seconds(after.ru_utime) - Seconds(before.ru_utime) +
                        Seconds(after.ru_stime) - Seconds(before.ru_stime);
    result.wallSeconds = std::chrono::duration<double>(end - start).count();
    result.voluntarySwitches = after.ru_nvcsw - before.ru_nvcsw;
    return result;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string theLock = "null";

} // namespace

std::vector<FamilyGroup> LockGroups()
{
    return {};
}

bool LockWanted(const std::string& filter)
{
    return filter.empty() || std::string("lock").find(filter) != std::string::npos ||
           filter.find("lock") != std::string::npos;
}

void MeasureLock()
{
    std::vector<double> waits[2], waitRatios, cpu[2], cpuRatios, wall[2], switches[2];
    for (int round = 0; round < kLockRounds; ++round) {
        LongResult shard, mutex;
        if (round % 2 == 0) {
            shard = LongSections<Lq_ShardLock>();
            mutex = LongSections<std::mutex>();
        } else {
            mutex = LongSections<std::mutex>();
            shard = LongSections<Lq_ShardLock>();
        }
        waits[0].push_back(shard.longestWaitMs);
        waits[1].push_back(mutex.longestWaitMs);
        waitRatios.push_back(mutex.longestWaitMs / shard.longestWaitMs);
    }
    for (int round = 0; round < kLockRounds; ++round) {
        ManyResult shard, mutex;
        if (round % 2 == 0) {
            shard = ManyThreads<Lq_ShardLock>();
            mutex = ManyThreads<std::mutex>();
        } else {
            mutex = ManyThreads<std::mutex>();
            shard = ManyThreads<Lq_ShardLock>();
        }
        cpu[0].push_back(shard.cpuSeconds);
        cpu[1].push_back(mutex.cpuSeconds);
        cpuRatios.push_back(mutex.cpuSeconds / shard.cpuSeconds);
        wall[0].push_back(shard.wallSeconds);
        wall[1].push_back(mutex.wallSeconds);
        switches[0].push_back(static_cast<double>(shard.voluntarySwitches));
        switches[1].push_back(static_cast<double>(mutex.voluntarySwitches));
    }
    const auto range = [](const std::vector<double>& v) {
        return std::minmax_element(v.begin(), v.end());
    };
    const double waitRatio = Median(waitRatios);
    const double cpuRatio = Median(cpuRatios);
    std::printf("\nThe shard lock beside std::mutex, %d rounds (medians):\n", kLockRounds);
    std::printf("  %d threads, 1 ms critical sections: longest wait %.2f ms against %.2f ms\n",
                kLongThreads, Median(waits[0]), Median(waits[1]));
    std::printf("  %-4s std::mutex / shard lock, longest wait: %.3f (%.3f-%.3f), >= 0.50 "
                "(wait <= 2x)\n",
                waitRatio >= 0.5 ? "met" : "NOT", waitRatio, *range(waitRatios).first,
                *range(waitRatios).second);
    std::printf("  %d threads, %d turns each: CPU %.2f s against %.2f s, wall %.2f s against "
                "%.2f s, voluntary context switches %.0f against %.0f\n",
                kManyThreads, kManyTurns, Median(cpu[0]), Median(cpu[1]), Median(wall[0]),
                Median(wall[1]), Median(switches[0]), Median(switches[1]));
    std::printf("  %-4s std::mutex / shard lock, CPU: %.3f (%.3f-%.3f), >= 0.91 (CPU <= 1.1x)\n",
                cpuRatio >= 1 / 1.1 ? "met" : "NOT", cpuRatio, *range(cpuRatios).first,
                *range(cpuRatios).second);
    char json[1024];
    std::snprintf(json, sizeof json,
                  "{\"rounds\": %d, \"longThreads\": %d, \"longestWaitMs\": [%.3f, %.3f], "
                  "\"waitRatio\": [%.4f, %.4f, %.4f], \"manyThreads\": %d, \"turns\": %d, "
                  "\"cpuSeconds\": [%.3f, %.3f], \"wallSeconds\": [%.3f, %.3f], "
                  "\"voluntarySwitches\": [%.0f, %.0f], \"cpuRatio\": [%.4f, %.4f, %.4f]}",
                  kLockRounds, kLongThreads, Median(waits[0]), Median(waits[1]), waitRatio,
                  *range(waitRatios).first, *range(waitRatios).second, kManyThreads, kManyTurns,
                  Median(cpu[0]), Median(cpu[1]), Median(wall[0]), Median(wall[1]),
                  Median(switches[0]), Median(switches[1]), cpuRatio, *range(cpuRatios).first,
                  *range(cpuRatios).second);
    theLock = json;
}

std::string LockJson()
{
    return theLock;
}

} // namespace lqbench
