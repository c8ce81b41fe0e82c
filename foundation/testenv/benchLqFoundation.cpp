// Benchmarks of the foundation library's hot paths: copying and releasing
// tokens, comparing them, and reaching LqStaticData after publication.
//
// Each benchmark runs beside its baselines in the same process, in the same
// loop shape. The console shows Google Benchmark's usual lines; a table at the
// end gives each benchmark's ratio to its baseline, computed from the timings
// of this run, and whether the ratio meets its target.
//
// The sources of every copy and comparison are namespace-scope objects whose
// address each benchmark hands to benchmark::DoNotOptimize before its loop:
// the compiler may then neither fold them into constants nor keep them in
// registers across the memory clobber of each later DoNotOptimize, so it
// reloads them in every iteration, as it would a handle it knows nothing
// about.

#include "foundation/staticData.h"
#include "foundation/testenv/tokenTestAccess.h"
#include "foundation/token.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Sources

// 20 characters: too long for std::string's inline buffer, so two strings of
// it have distinct heap storage and their comparison reads both.
constexpr char kEqualText[] = "benchLqFoundation.eq";
static_assert(sizeof(kEqualText) - 1 == 20, "the compared texts have 20 characters");

// Copied and released by one thread and by several at once.
LqToken theCountedSource("benchLqFoundation.counted");
std::shared_ptr<std::string> theSharedSource =
    std::make_shared<std::string>("benchLqFoundation.counted");
std::string theRawTarget("benchLqFoundation.counted");
const std::string* theRawSource = &theRawTarget;

LqToken theImmortalSource("benchLqFoundation.immortal", LqToken::Immortal);

// Two handles on one record, two pointers to one object, two equal strings.
LqToken theEqualTokenA(kEqualText);
LqToken theEqualTokenB(kEqualText);
const std::string* theEqualPointerA = &theRawTarget;
const std::string* theEqualPointerB = &theRawTarget;
std::string theEqualStringA(kEqualText);
std::string theEqualStringB(kEqualText);

// A process-wide object whose constructor is not constant, so that a
// function-local static of it keeps its guard.
struct BenchInstance {
    BenchInstance() : values(8, 1) {}
    std::vector<int> values;
};

LqStaticData<BenchInstance> theStaticData;

BenchInstance& GetFunctionLocalStatic()
{
    static BenchInstance instance;
    return instance;
}

// Published before any benchmark runs; read with a plain acquire load.
std::atomic<BenchInstance*> theAtomicInstance{new BenchInstance};

// ---------------------------------------------------------------------------
// Loop bodies shared by each benchmark and its baselines

// Copies source into a local, lets the compiler see nothing of the copy, and
// releases it at the end of the iteration.
template <class Handle>
void CopyThenRelease(benchmark::State& state, const Handle& source)
{
    benchmark::DoNotOptimize(&source);
    for (auto _ : state) {
        Handle copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

template <class Value>
void CompareEqual(benchmark::State& state, const Value& lhs, const Value& rhs)
{
    benchmark::DoNotOptimize(&lhs);
    benchmark::DoNotOptimize(&rhs);
    for (auto _ : state) {
        bool equal = lhs == rhs;
        benchmark::DoNotOptimize(equal);
    }
}

template <class Access>
void AccessInstance(benchmark::State& state, Access access)
{
    // Publishes the instance before the timed loop.
    benchmark::DoNotOptimize(access());
    for (auto _ : state) {
        BenchInstance* instance = access();
        benchmark::DoNotOptimize(instance);
    }
}

// Texts that stay interned while the interning benchmarks run, so that they
// measure a registry of a realistic size (about 80 records per shard).
constexpr int kPrefilledTexts = 5000;

std::vector<LqToken>& PrefilledTokens()
{
    static std::vector<LqToken> tokens = [] {
        std::vector<LqToken> made;
        for (int i = 0; i < kPrefilledTexts; ++i) {
            made.emplace_back("benchLqFoundation.prefilled." + std::to_string(i));
        }
        return made;
    }();
    return tokens;
}

// ---------------------------------------------------------------------------
// Benchmarks

void BM_CountedTokenCopy(benchmark::State& state)
{
    CopyThenRelease(state, theCountedSource);
}

void BM_SharedPtrCopy(benchmark::State& state)
{
    CopyThenRelease(state, theSharedSource);
}

void BM_RawPointerCopy(benchmark::State& state)
{
    CopyThenRelease(state, theRawSource);
}

void BM_ImmortalTokenCopy(benchmark::State& state)
{
    CopyThenRelease(state, theImmortalSource);
}

void BM_TokenEquality(benchmark::State& state)
{
    CompareEqual(state, theEqualTokenA, theEqualTokenB);
}

void BM_PointerEquality(benchmark::State& state)
{
    CompareEqual(state, theEqualPointerA, theEqualPointerB);
}

void BM_StringEquality(benchmark::State& state)
{
    CompareEqual(state, theEqualStringA, theEqualStringB);
}

void BM_StaticDataGet(benchmark::State& state)
{
    AccessInstance(state, [] { return theStaticData.Get(); });
}

void BM_FunctionLocalStatic(benchmark::State& state)
{
    AccessInstance(state, [] { return &GetFunctionLocalStatic(); });
}

void BM_AtomicPointerLoad(benchmark::State& state)
{
    AccessInstance(state, [] { return theAtomicInstance.load(std::memory_order_acquire); });
}

// Interns a text the registry does not hold and releases it: an insertion
// and a destruction, each counted towards the shard's next sweep.
void BM_InternMiss(benchmark::State& state)
{
    PrefilledTokens();
    std::vector<std::string> texts;
    for (int i = 0; i < 4096; ++i) {
        texts.push_back("benchLqFoundation.miss." + std::to_string(i));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        LqToken token(texts[next++ % texts.size()]);
        benchmark::DoNotOptimize(token);
    }
}

// Interns a text the registry holds and releases it.
void BM_InternHit(benchmark::State& state)
{
    const std::string text = "benchLqFoundation.prefilled.1234";
    PrefilledTokens();
    for (auto _ : state) {
        LqToken token(text);
        benchmark::DoNotOptimize(token);
    }
}

// A copy that takes a record's count to the immortal threshold, which calls
// into the library once; the record is made counted again for the next
// iteration, outside the timed region's concern (a few stores).
void BM_CopyAtImmortalThreshold(benchmark::State& state)
{
    using Access = LqToken_TestAccess;
    LqToken source("benchLqFoundation.threshold");
    Access::Rep* const rep = Access::GetRep(source);
    for (auto _ : state) {
        Access::SetCount(rep, Access::ImmortalThreshold);
        Access::SetCounted(rep, true);
        LqToken copy(source);
        benchmark::DoNotOptimize(copy);
        Access::Detach(copy);
    }
    Access::SetCount(rep, 1);
    Access::SetCounted(rep, true);
}

// The same loop with a count below the threshold: the difference is the
// cost of the call.
void BM_CopyBelowImmortalThreshold(benchmark::State& state)
{
    using Access = LqToken_TestAccess;
    LqToken source("benchLqFoundation.threshold");
    Access::Rep* const rep = Access::GetRep(source);
    for (auto _ : state) {
        Access::SetCount(rep, Access::ImmortalThreshold - 2);
        Access::SetCounted(rep, true);
        LqToken copy(source);
        benchmark::DoNotOptimize(copy);
        Access::Detach(copy);
    }
    Access::SetCount(rep, 1);
}

// Each benchmark runs five times for a tenth of a second; the console shows
// the aggregates and the ratios use the medians, which a stray interruption
// or a thread placed on a far core moves less than a single run. The whole
// program runs in about fifteen seconds.
constexpr double kMinTime = 0.1;
constexpr int kRepetitions = 5;

void Configure(benchmark::internal::Benchmark* benchmark)
{
    benchmark->MinTime(kMinTime)->Repetitions(kRepetitions)->DisplayAggregatesOnly();
}

// The copy benchmarks also run on several threads at once, every thread
// copying and releasing the one shared record or control block.
BENCHMARK(BM_CountedTokenCopy)->Apply(Configure)->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(BM_SharedPtrCopy)->Apply(Configure)->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(BM_RawPointerCopy)->Apply(Configure);
BENCHMARK(BM_ImmortalTokenCopy)->Apply(Configure)->Threads(1)->Threads(4);
BENCHMARK(BM_TokenEquality)->Apply(Configure);
BENCHMARK(BM_PointerEquality)->Apply(Configure);
BENCHMARK(BM_StringEquality)->Apply(Configure);
BENCHMARK(BM_StaticDataGet)->Apply(Configure);
BENCHMARK(BM_FunctionLocalStatic)->Apply(Configure);
BENCHMARK(BM_AtomicPointerLoad)->Apply(Configure);
BENCHMARK(BM_InternMiss)->Apply(Configure);
BENCHMARK(BM_InternHit)->Apply(Configure);
BENCHMARK(BM_CopyAtImmortalThreshold)->Apply(Configure);
BENCHMARK(BM_CopyBelowImmortalThreshold)->Apply(Configure);

// ---------------------------------------------------------------------------
// Ratios

// The console reporter, also keeping each benchmark's time per iteration by
// name: the median of its repetitions, or the median of the runs it reported
// when it reported no aggregates.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const double ns = run.GetAdjustedRealTime() * 1e9 /
                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            Samples& samples = _samples[_Key(run)];
            if (run.run_type == Run::RT_Iteration) {
                samples.runs.push_back(ns);
            } else if (run.aggregate_name == "median") {
                samples.median = ns;
            }
        }
        benchmark::ConsoleReporter::ReportRuns(runs);
    }

    bool Empty() const { return _samples.empty(); }

    // Real time per iteration, in nanoseconds, of the benchmark of that name
    // (with a "/threads:n" suffix for threaded ones); false if it did not run.
    bool Find(const std::string& name, double* ns) const
    {
        const auto found = _samples.find(name);
        if (found == _samples.end()) {
            return false;
        }
        const Samples& samples = found->second;
        if (samples.median >= 0) {
            *ns = samples.median;
            return true;
        }
        if (samples.runs.empty()) {
            return false;
        }
        std::vector<double> runs = samples.runs;
        std::sort(runs.begin(), runs.end());
        const std::size_t middle = runs.size() / 2;
        *ns = runs.size() % 2 ? runs[middle] : (runs[middle - 1] + runs[middle]) / 2;
        return true;
    }

private:
    struct Samples {
        double median = -1;
        std::vector<double> runs;
    };

    static std::string _Key(const Run& run)
    {
        std::string key = run.run_name.function_name;
        if (!run.run_name.threads.empty()) {
            key += "/" + run.run_name.threads;
        }
        return key;
    }

    std::map<std::string, Samples> _samples;
};

struct Comparison {
    const char* benchmark;
    const char* baseline;
    double target; // the ratio must not exceed it; 0: shown for information
};

const Comparison kComparisons[] = {
    {"BM_CountedTokenCopy/threads:1", "BM_SharedPtrCopy/threads:1", 0.6},
    {"BM_CountedTokenCopy/threads:1", "BM_RawPointerCopy", 0},
    {"BM_ImmortalTokenCopy/threads:1", "BM_RawPointerCopy", 3},
    {"BM_TokenEquality", "BM_PointerEquality", 2},
    {"BM_TokenEquality", "BM_StringEquality", 0.25},
    {"BM_StaticDataGet", "BM_FunctionLocalStatic", 1.5},
    {"BM_StaticDataGet", "BM_AtomicPointerLoad", 0},
    {"BM_CountedTokenCopy/threads:2", "BM_SharedPtrCopy/threads:2", 0},
    {"BM_CountedTokenCopy/threads:4", "BM_SharedPtrCopy/threads:4", 0.6},
    {"BM_ImmortalTokenCopy/threads:4", "BM_SharedPtrCopy/threads:4", 0},
    {"BM_InternMiss", "BM_InternHit", 0},
    {"BM_CopyAtImmortalThreshold", "BM_CopyBelowImmortalThreshold", 0},
};

// Prints one line per comparison whose benchmark and baseline both ran. The
// ratio is of real time per iteration (for threaded runs, wall time over the
// iterations of all threads, i.e. the inverse of the throughput).
void PrintRatios(const RatioReporter& reporter)
{
    if (reporter.Empty()) {
        return;
    }
    std::printf("\n%-38s %9s  %-36s %9s %7s %7s  %s\n", "benchmark", "ns",
                "baseline", "ns", "ratio", "target", "met?");
    for (const Comparison& comparison : kComparisons) {
        double benchmarkNs = 0;
        double baselineNs = 0;
        if (!reporter.Find(comparison.benchmark, &benchmarkNs) ||
            !reporter.Find(comparison.baseline, &baselineNs)) {
            continue;
        }
        const double ratio = benchmarkNs / baselineNs;
        char target[16] = "-";
        const char* met = "-";
        if (comparison.target > 0) {
            std::snprintf(target, sizeof(target), "<=%.2f", comparison.target);
            met = ratio <= comparison.target ? "yes" : "NO";
        }
        std::printf("%-38s %9.3f  %-36s %9.3f %7.3f %7s  %s\n", comparison.benchmark,
                    benchmarkNs, comparison.baseline, baselineNs,
                    ratio, target, met);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // libstdc++'s shared_ptr uses plain, non-atomic counting while the process
    // has never started a thread (__libc_single_threaded). Programs that use
    // tokens have threads, so one is started here to make the shared_ptr
    // baselines pay for the atomics their users pay for.
    std::thread([] {}).join();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }

    // The ratios need this reporter for the console; --benchmark_out still
    // writes a file in the format that --benchmark_out_format names.
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                 : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
