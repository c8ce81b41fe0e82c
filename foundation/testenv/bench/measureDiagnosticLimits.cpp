// The limited posts' counts at the sizes, beside a replica of the
// lossy counter that other libraries use (a relaxed load, then a store):
//
//   FIRST_N(10), 8 and 64 threads x 10^6 posts, --runs runs (100): the
//     reports delivered in each run, and the count that the summary after
//     it carries;
//   EVERY_N(1000), 8 threads x 10^6 posts, --runs / 10 runs: reports
//     delivered, and the counts that they and the summary carry;
//   EVERY_N_SEC(1), 8 threads posting for --seconds (10): reports delivered,
//     and every post delivered or counted;
//   the suppressed LQ_ERROR forms, 10^6 posts each, a mark set before each:
//     the marks found clean after it.
//
// Run by hand (CI runs the race tests' smaller sizes):
//
//   build/foundation/testenv/bench/measureDiagnosticLimits [--runs=100] [--seconds=10]
//
// Prints one line per case and exits 1 if a count of the library's is off.

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"
#include "foundation/testenv/limitTally.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace {

LimitTally tally;

// Runs post(thread) `posts` times on each of `threads` threads, released
// together by a barrier.
template <class Post>
void PostFromThreads(int threads, long posts, Post post)
{
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, static_cast<unsigned>(threads));
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
            pthread_barrier_wait(&start);
            for (long i = 0; i < posts; ++i) {
                post(t);
            }
        });
    }
    for (std::thread& thread : team) {
        thread.join();
    }
    pthread_barrier_destroy(&start);
}

// The lossy counter's rule, Abseil's: FIRST_N stores only while the value
// is below n, EVERY_N stores every time.
struct alignas(64) LossyCounter {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::uint64_t> delivered{0};
};

void LossyFirstN(LossyCounter& counter, std::uint32_t n)
{
    // relaxed, all: the rule replicated.
    const std::uint32_t value = counter.value.load(std::memory_order_relaxed);
    if (value < n) {
        counter.value.store(value + 1, std::memory_order_relaxed);
        counter.delivered.fetch_add(1, std::memory_order_relaxed);
    }
}

void LossyEveryN(LossyCounter& counter, std::uint32_t n)
{
    // relaxed, all: the rule replicated.
    const std::uint32_t value = counter.value.load(std::memory_order_relaxed);
    counter.value.store(value + 1, std::memory_order_relaxed);
    if (value % n == 0) {
        counter.delivered.fetch_add(1, std::memory_order_relaxed);
    }
}

// A site per run: each instantiation has its own.
template <int Run>
void PostFirstN(int thread)
{
    LQ_WARN_FIRST_N(10, "run %d, thread %d", Run, thread);
}

template <int Run>
void PostEveryN(int thread)
{
    LQ_WARN_EVERY_N(1000, "run %d, thread %d", Run, thread);
}

using Post = void (*)(int);

template <int... Runs>
constexpr std::array<Post, sizeof...(Runs)> FirstNSites(std::integer_sequence<int, Runs...>)
{
    return {&PostFirstN<Runs>...};
}

template <int... Runs>
constexpr std::array<Post, sizeof...(Runs)> EveryNSites(std::integer_sequence<int, Runs...>)
{
    return {&PostEveryN<Runs>...};
}

constexpr int MaxRuns = 100;
constexpr long Posts = 1000000;
bool allExact = true;

struct Range {
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    int off = 0; // runs that were not the expected value
    void Add(std::uint64_t value, std::uint64_t expected)
    {
        low = std::min(low, value);
        high = std::max(high, value);
        off += value != expected ? 1 : 0;
    }
};

// Runs on the sites from firstSite on, each run on one of its own.
void FirstN(int threads, int runs, int firstSite)
{
    static constexpr auto sites = FirstNSites(std::make_integer_sequence<int, 2 * MaxRuns>());
    const std::uint64_t total = std::uint64_t(threads) * Posts;
    Range delivered, summarised, lossy;
    const auto begin = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        tally.Reset();
        PostFromThreads(threads, Posts,
                        sites[static_cast<std::size_t>(firstSite) + static_cast<std::size_t>(run)]);
        LqDiagnosticMgr::GetInstance().PostSuppressedCounts();
        delivered.Add(tally.delivered, 10);
        summarised.Add(tally.summarised + tally.carried, total - 10);
        LossyCounter counter;
        PostFromThreads(threads, Posts, [&counter](int) { LossyFirstN(counter, 10); });
        lossy.Add(counter.delivered, 10);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("FIRST_N(10), %d threads x 10^6, %d runs: delivered %llu-%llu (%d runs not 10), "
                "counted %llu-%llu of %llu suppressed (%d runs off); lossy replica delivered "
                "%llu-%llu (%d runs not 10); %.1f s\n",
                threads, runs, (unsigned long long)delivered.low,
                (unsigned long long)delivered.high, delivered.off,
                (unsigned long long)summarised.low, (unsigned long long)summarised.high,
                (unsigned long long)(total - 10), summarised.off, (unsigned long long)lossy.low,
                (unsigned long long)lossy.high, lossy.off, seconds);
    allExact = allExact && delivered.off == 0 && summarised.off == 0;
}

void EveryN(int runs)
{
    static constexpr auto sites = EveryNSites(std::make_integer_sequence<int, MaxRuns / 10>());
    constexpr int threads = 8;
    const std::uint64_t total = threads * Posts;
    Range delivered, counted, lossy;
    for (int run = 0; run < runs; ++run) {
        tally.Reset();
        PostFromThreads(threads, Posts, sites[static_cast<std::size_t>(run)]);
        LqDiagnosticMgr::GetInstance().PostSuppressedCounts();
        delivered.Add(tally.delivered, total / 1000);
        counted.Add(tally.carried + tally.summarised, total - total / 1000);
        LossyCounter counter;
        PostFromThreads(threads, Posts, [&counter](int) { LossyEveryN(counter, 1000); });
        lossy.Add(counter.delivered, total / 1000);
    }
    std::printf("EVERY_N(1000), 8 threads x 10^6, %d runs: delivered %llu-%llu (%d runs not "
                "8000), suppressed counts summing to %llu-%llu (%d runs not 7992000); lossy "
                "replica delivered %llu-%llu\n",
                runs, (unsigned long long)delivered.low, (unsigned long long)delivered.high,
                delivered.off, (unsigned long long)counted.low, (unsigned long long)counted.high,
                counted.off, (unsigned long long)lossy.low, (unsigned long long)lossy.high);
    allExact = allExact && delivered.off == 0 && counted.off == 0;
}

void EveryNSeconds(double seconds)
{
    using Clock = std::chrono::steady_clock;
    static Clock::time_point end;
    static std::atomic<std::uint64_t> posted{0};
    tally.Reset();
    const Clock::time_point begin = Clock::now();
    end =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    PostFromThreads(8, 1, [](int thread) {
        std::uint64_t mine = 0;
        while (Clock::now() < end) {
            LQ_WARN_EVERY_N_SEC(1, "thread %d", thread);
            ++mine;
        }
        // relaxed: read after the join.
        posted.fetch_add(mine, std::memory_order_relaxed);
    });
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    LqDiagnosticMgr::GetInstance().PostSuppressedCounts();
    const bool exact = tally.delivered + tally.carried + tally.summarised == posted;
    std::printf("EVERY_N_SEC(1), 8 threads for %.3f s: delivered %llu, %llu posts, every other "
                "one counted: %s\n",
                elapsed, (unsigned long long)tally.delivered.load(),
                (unsigned long long)posted.load(), exact ? "yes" : "NO");
    allExact = allExact && exact && tally.delivered >= 1 &&
               tally.delivered <= static_cast<std::uint64_t>(elapsed) + 1;
}

void SuppressedErrors()
{
    struct Case {
        const char* name;
        void (*post)(long);
    };
    const Case cases[] = {
        {"LQ_ERROR_FIRST_N(1)", [](long i) { LQ_ERROR_FIRST_N(1, "error %ld", i); }},
        {"LQ_ERROR_EVERY_N(1000)", [](long i) { LQ_ERROR_EVERY_N(1000, "error %ld", i); }},
        {"LQ_ERROR_EVERY_N_SEC(1)", [](long i) { LQ_ERROR_EVERY_N_SEC(1, "error %ld", i); }},
    };
    for (const Case& c : cases) {
        long clean = 0;
        for (long i = 0; i < Posts; ++i) {
            const LqErrorMark mark;
            c.post(i);
            clean += mark.IsClean() ? 1 : 0;
        }
        std::printf("%s, 10^6 posts each under a mark of its own: %ld marks clean after it\n",
                    c.name, clean);
        allExact = allExact && clean == 0;
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = MaxRuns;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--runs=", 0) == 0) {
            runs = std::clamp(std::atoi(arg.c_str() + 7), 1, MaxRuns);
        } else if (arg.rfind("--seconds=", 0) == 0) {
            seconds = std::atof(arg.c_str() + 10);
        } else {
            std::fprintf(stderr, "usage: %s [--runs=N] [--seconds=S]\n", argv[0]);
            return 2;
        }
    }
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    mgr.AddSink(&tally);
    mgr.RemoveSink(&mgr.GetStderrSink());
    FirstN(8, runs, 0);
    FirstN(64, runs, MaxRuns);
    EveryN(std::max(1, runs / 10));
    EveryNSeconds(seconds);
    SuppressedErrors();
    mgr.AddSink(&mgr.GetStderrSink());
    mgr.RemoveSink(&tally);
    std::printf("%s\n", allExact ? "every count exact" : "A COUNT WAS OFF");
    return allExact ? 0 : 1;
}
