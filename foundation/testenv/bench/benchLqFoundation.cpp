// Benchmarks of the foundation library's hot paths beside what a C++ user
// would pick instead: copying and releasing tokens, comparing them, reaching
// their text, interning, and reaching LqStaticData after publication; and
// posting a report through the sinks (the diagnostics' family).
//
// The peers:
//   shared_ptr<const std::string>       a counted handle on a shared text
//   boost::flyweight<std::string>       refcounted (its default) and no_tracking
//   a mutex-guarded unordered_set       one std::mutex, find first, insert on a
//     of std::string                    miss; hands out const std::string*
//   a raw const std::string*            the floor of an uncounted copy
// and, in the peers' family, Abseil's and oneTBB's concurrent sets.
//
// Every registry (the token's, both flyweight factories, the set) holds the
// same 5,000 texts before anything is measured: a small hash container scans
// a few buckets and would flatter the one that holds least.
//
// Rows run in the paired, interleaved blocks of benchHarness.h; each group
// prints its rows, the ratio of its control row to its twin (the harness's
// resolution), and its ratios as row/token per round, median and range.
//
//   benchLqFoundation [--rounds=N] [--block-ms=X] [--blocks=N]
//                     [--filter=TEXT] [--json=FILE]
//
// --filter keeps the groups whose family or title contains TEXT; --json
// writes every measurement for benchReport.py (the chart and the tables of
// docs/performance.md).
//
// This file is the run: its options, the list of families, and the JSON
// file. The groups are in the families' files beside it (benchFamilies.h
// says how a family hands them over).

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/token.h"

#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lqbench {

std::vector<std::unique_ptr<Kept>> theKept;
Registries* theRegistries = nullptr;

namespace {

// The families in the order they run. Each is made when the run reaches it,
// so a family may change what the ones after it meet: those that do come
// last.
const BenchFamily kFamilies[] = {
    {CopyGroups},
    {InterningGroups},
    {PeerGroups},
    // After the peers: its held texts stay in every pool.
    {StreamGroups},
    {AccessGroups},
    {StaticDataGroups},
    {ThresholdGroups},
    // Each group with the sinks that it sets up.
    {DiagnosticGroups},
    // After the others, since one shard stays switched to the keyed hash.
    {DefenceGroups},
    // Child processes of their own.
    {MemoryGroups, MemoryWanted, nullptr, "memory", MemoryJson, MeasureMemory},
    {ForkGroups, ForkWanted, nullptr, "fork", ForkJson, MeasureFork},
    {LockGroups, LockWanted, nullptr, "lock", LockJson, MeasureLock},
    // Last, since the peak changes the registry for what would follow.
    {PeakGroups, PeakWanted, PrintPeakRatio, "peak", PeakJson},
};

// Stops the program if a row would not measure what it says: the hit texts
// must be in every registry, the miss texts in none.
void CheckTexts(const std::vector<FamilyGroup>& groups)
{
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "benchLqFoundation: %s\n", what.c_str());
        std::exit(1);
    };
    for (const FamilyGroup& made : groups) {
        const BenchGroup& group = made.group;
        const bool peers = group.family.rfind("peers.", 0) == 0;
        const std::string family = peers ? group.family.substr(6) : group.family;
        // The peers' pools hold what the token's registry holds.
        auto held = [&](const std::string& text) {
            return !LqToken::Find(text).IsEmpty() &&
                   (peers ? theRegistries->absl.Contains(text) : theRegistries->set.Contains(text));
        };
        auto heldByNone = [&](const std::string& text) {
            return LqToken::Find(text).IsEmpty() && !(peers ? theRegistries->absl.Contains(text)
                                                            : theRegistries->set.Contains(text));
        };
        for (void* record : group.rows.front().records) {
            if (family == "hit.stream" || family.rfind("stream.hit.", 0) == 0) {
                for (const auto& stream : As<MissStreams>(record).streams) {
                    for (const std::string& text : stream.texts) {
                        if (!held(text)) {
                            fail("a hit text is not interned: " + text);
                        }
                    }
                }
            } else if (family.rfind("hit.", 0) == 0) {
                for (const std::string& text : As<HitTexts>(record).texts) {
                    if (!held(text)) {
                        fail("a hit text is not interned: " + text);
                    }
                }
            } else if (family.rfind("miss.", 0) == 0 || family.rfind("stream.miss.", 0) == 0) {
                for (const auto& stream : As<MissStreams>(record).streams) {
                    for (const std::string& text : stream.texts) {
                        if (!heldByNone(text)) {
                            fail("a miss text is interned: " + text);
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The run

struct Options {
    BenchOptions bench;
    std::string filter;
    std::string json;
};

bool ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name, std::string* out) {
            const std::string prefix = std::string(name) + "=";
            if (arg.compare(0, prefix.size(), prefix) != 0) {
                return false;
            }
            *out = arg.substr(prefix.size());
            return true;
        };
        std::string text;
        if (value("--rounds", &text)) {
            options->bench.rounds = std::atoi(text.c_str());
        } else if (value("--block-ms", &text)) {
            options->bench.blockSeconds = std::atof(text.c_str()) / 1000;
        } else if (value("--blocks", &text)) {
            options->bench.blocksPerRecord = std::atoi(text.c_str());
        } else if (value("--filter", &options->filter) || value("--json", &options->json)) {
        } else {
            std::fprintf(stderr, "benchLqFoundation: unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    if (options->bench.rounds < 1 || options->bench.blockSeconds <= 0 ||
        options->bench.blocksPerRecord < 1) {
        std::fprintf(stderr, "benchLqFoundation: rounds, block-ms and blocks must be positive\n");
        return false;
    }
    return true;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (!(in >> one >> five >> fifteen)) {
        return "[]";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "[%.2f, %.2f, %.2f]", one, five, fifteen);
    return text;
}

#if defined(__clang__)
constexpr char kCompiler[] = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constexpr char kCompiler[] = "g++ " __VERSION__;
#else
constexpr char kCompiler[] = "unknown";
#endif

// Prints every ratio that has a target, after all groups.
void PrintTargets(const std::vector<BenchGroupResult>& results)
{
    std::printf("\nTargets (ratio row/token per round; met when the median reaches the "
                "minimum)\n");
    for (const BenchGroupResult& result : results) {
        const BenchGroup& group = *result.group;
        for (std::size_t i = 0; i < group.ratios.size(); ++i) {
            const BenchRatio& ratio = group.ratios[i];
            if (ratio.atLeast <= 0) {
                continue;
            }
            const BenchSpread s = Spread(result.ratios[i]);
            std::printf("  %-4s %-62s %6.3f  %.3f-%.3f  >= %.2f (%s), resolution +-%.3f\n",
                        s.median >= ratio.atLeast ? "met" : "NOT",
                        (group.title + ": " + ratio.numerator + " / " + ratio.denominator).c_str(),
                        s.median, s.min, s.max, ratio.atLeast, ratio.target.c_str(),
                        Resolution(result));
        }
    }
}

// Makes and runs the families' groups, prints the targets and the families'
// reports, and writes the JSON file if asked; returns main's status.
int Run(const Options& options)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string loadBefore = LoadAverage();
    std::vector<BenchGroupResult> results;
    {
        Registries registries;
        theRegistries = &registries;

        std::printf("benchLqFoundation: %d rounds per group, blocks of %.2f ms, %d blocks "
                    "per record and row in a round, %d records per row; %s; load average "
                    "%s; %u hardware threads\n",
                    options.bench.rounds, options.bench.blockSeconds * 1e3,
                    options.bench.blocksPerRecord, kRecordsPerRow, kCompiler, loadBefore.c_str(),
                    std::thread::hardware_concurrency());
        const auto selected = [&options](const BenchGroup& group) {
            return options.filter.empty() ||
                   group.family.find(options.filter) != std::string::npos ||
                   group.title.find(options.filter) != std::string::npos;
        };
        std::deque<FamilyGroup> made;              // the results refer to their groups
        std::vector<std::vector<std::size_t>> ran; // [family]: indices in results
        for (const BenchFamily& family : kFamilies) {
            std::vector<FamilyGroup> groups = family.groups();
            CheckTexts(groups);
            ran.emplace_back();
            const bool wanted = family.wanted == nullptr || family.wanted(options.filter);
            for (FamilyGroup& group : groups) {
                made.push_back(std::move(group));
                const FamilyGroup& g = made.back();
                if (!wanted || (family.wanted == nullptr && !selected(g.group))) {
                    continue;
                }
                if (g.setUp) {
                    g.setUp();
                }
                results.push_back(RunGroup(g.group, options.bench));
                if (g.tearDown) {
                    g.tearDown();
                }
                PrintGroup(stdout, results.back());
                ran.back().push_back(results.size() - 1);
            }
            if (wanted && family.measure != nullptr) {
                family.measure();
            }
        }
        PrintTargets(results);
        for (std::size_t f = 0; f < ran.size(); ++f) {
            if (kFamilies[f].report != nullptr && !ran[f].empty()) {
                std::vector<const BenchGroupResult*> familyResults;
                for (const std::size_t i : ran[f]) {
                    familyResults.push_back(&results[i]);
                }
                kFamilies[f].report(familyResults);
            }
        }

        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string loadAfter = LoadAverage();
        std::printf("\n%.1f s; load average %s before, %s after\n", seconds, loadBefore.c_str(),
                    loadAfter.c_str());
        if (!options.json.empty()) {
            const std::time_t now = std::time(nullptr);
            char date[32];
            std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
            std::string machine =
                std::string("{\"compiler\": \"") + kCompiler + "\", \"date\": \"" + date +
                "\", \"hardwareThreads\": " + std::to_string(std::thread::hardware_concurrency()) +
                ", \"loadBefore\": " + loadBefore + ", \"loadAfter\": " + loadAfter +
                ", \"seconds\": " + std::to_string(seconds);
            for (const BenchFamily& family : kFamilies) {
                if (family.machineKey != nullptr) {
                    machine +=
                        std::string(", \"") + family.machineKey + "\": " + family.machineValue();
                }
            }
            machine += "}";
            if (!WriteJson(options.json, machine, options.bench, results)) {
                std::fprintf(stderr, "benchLqFoundation: cannot write %s\n", options.json.c_str());
                return 1;
            }
        }
        // The results refer to the groups: keep only what outlives them.
        // Records go in the reverse of their creation, so the replicas
        // release their references while the tokens made before them still
        // hold theirs.
        results.clear();
        while (!theKept.empty()) {
            theKept.pop_back();
        }
        theRegistries = nullptr;
    }
    return 0;
}

} // namespace
} // namespace lqbench

int main(int argc, char** argv)
{
    // libstdc++'s shared_ptr counts without atomics in a process that has
    // never started a thread (__libc_single_threaded); token users have
    // threads, and so does every row here, even those on one thread.
    std::thread([] {}).join();
    // Debian builds Abseil without NDEBUG, which leaves absl::Mutex's
    // deadlock detection on (a global graph updated on every lock); an
    // optimised build of Abseil has it off, and so do the peers here.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    // A case of the memory's family, in a process of its own.
    const std::string memoryCase = "--memory-case=";
    if (argc == 2 && std::string(argv[1]).rfind(memoryCase, 0) == 0) {
        return lqbench::MemoryCaseMain(argv[1] + memoryCase.size());
    }

    lqbench::Options options;
    if (!lqbench::ParseOptions(argc, argv, &options)) {
        return 2;
    }
    return lqbench::Run(options);
}
