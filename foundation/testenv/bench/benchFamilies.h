// What the families of benchLqFoundation share, and the form in which a
// family hands its groups to the run.
//
// A family is a source file beside the harness that exposes a function
// returning its groups (the list at the end of this header; the handles'
// file has three, for groups that run at three points of the run). The run
// (benchLqFoundation.cpp) calls the families' functions in the order of its
// list of families, each when it reaches that family, that is after every
// group of the families before it has run, and runs the groups in the order
// returned. To add a family: write its file, declare its function below, add
// it to the run's list and its file to bench/CMakeLists.txt. (A family here
// is a file's set of groups; a group's own `family` names its series in the
// chart and is what --filter matches.)
//
// Sources of every operation are objects the compiler cannot see through:
// they are reached through the record pointer that the harness passes in,
// and benchmark::DoNotOptimize's memory clobber after each operation makes
// the compiler reload them in every iteration, as it would a handle it knows
// nothing about.

#ifndef LQ_FOUNDATION_TESTENV_BENCH_BENCH_FAMILIES_H
#define LQ_FOUNDATION_TESTENV_BENCH_BENCH_FAMILIES_H

#include "foundation/testenv/bench/benchHarness.h"
#include "foundation/testenv/bench/benchPools.h"
#include "foundation/token.h"

#include <benchmark/benchmark.h>
#include <boost/flyweight.hpp>
#include <boost/flyweight/no_tracking.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lqbench {

using FlyweightCounted = boost::flyweight<std::string>;
using FlyweightUntracked = boost::flyweight<std::string, boost::flyweights::no_tracking>;

inline constexpr int kPrefilledTexts = 5000;
inline constexpr int kRecordsPerRow = 4;
inline constexpr int kThreadCounts[] = {1, 2, 4, 8};

// Records: objects that rows work on, each on cache lines of its own, kept
// until the end of main (before static destruction, so that flyweights go
// before their factories).

struct Kept {
    virtual ~Kept() = default;
};

template <class T>
struct alignas(64) Slot : Kept {
    template <class... Args>
    explicit Slot(Args&&... args) : value(std::forward<Args>(args)...)
    {
    }
    T value;
};

// The records themselves, destroyed by the run at its end in the reverse of
// their creation.
extern std::vector<std::unique_ptr<Kept>> theKept;

template <class T, class... Args>
T* Keep(Args&&... args)
{
    auto slot = std::make_unique<Slot<T>>(std::forward<Args>(args)...);
    T* const value = &slot->value;
    theKept.push_back(std::move(slot));
    return value;
}

template <class T>
const T& As(void* record)
{
    return *static_cast<const T*>(record);
}

// kRecordsPerRow records of one row, each made by make(r).
template <class T, class Make>
std::vector<void*> Records(Make make)
{
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        records.push_back(Keep<T>(make(r)));
    }
    return records;
}

// Texts for the interning rows: one for all threads, or one per thread.
struct HitTexts {
    std::vector<std::string> texts; // indexed by thread, modulo the size
};

// Texts that no registry holds, one stream per thread, cycled through; each
// is interned and released before the thread moves on, so every interning
// misses.
struct MissStreams {
    struct alignas(64) Stream {
        std::vector<std::string> texts;
        std::size_t next = 0;
    };
    std::vector<Stream> streams; // indexed by thread
};

inline std::string PrefilledText(int i)
{
    return "benchLqFoundation.text." + std::to_string(i);
}

// The registries, filled alike.
struct Registries {
    std::vector<LqToken> tokens;
    std::vector<FlyweightCounted> flyweights;
    std::vector<FlyweightUntracked> untracked;
    // Each on cache lines of its own, so that the control and its twin have
    // the same layout (the mutex and the table's first fields on one line).
    alignas(64) LockedTextSet set;
    alignas(64) LockedTextSet twinSet; // the control's twin in the interning groups
    // The peers of the peer groups, the first with a twin for their control.
    AbslPool absl;
    AbslPool twinAbsl;
    ShardedAbslPool shardedAbsl;
    TbbPool tbb;

    Registries()
    {
        for (int i = 0; i < kPrefilledTexts; ++i) {
            const std::string text = PrefilledText(i);
            tokens.emplace_back(text);
            flyweights.emplace_back(text);
            untracked.emplace_back(text);
            set.Intern(text);
            twinSet.Intern(text);
            absl.Intern(text);
            twinAbsl.Intern(text);
            shardedAbsl.Intern(text);
            TbbPool::Map::const_accessor handle;
            tbb.Intern(text, &handle);
        }
    }
};

// The registries of the run, made before any family and kept to its end.
extern Registries* theRegistries;

// ---------------------------------------------------------------------------
// Rows that several families have: their names, and their bodies.

const char* const kToken = "token";
const char* const kFlyweight = "flyweight refcounted";
const char* const kUntracked = "flyweight no_tracking";
const char* const kSet = "mutex + unordered_set";
const char* const kSetTwin = "mutex + unordered_set (twin)";

// The next text of the thread's stream, cycled through.
inline const std::string& NextMiss(void* record, int thread)
{
    MissStreams::Stream& stream =
        static_cast<MissStreams*>(record)->streams[static_cast<std::size_t>(thread)];
    const std::string& text = stream.texts[stream.next];
    stream.next = (stream.next + 1) % stream.texts.size();
    return text;
}

// The token's hit row: the thread's text of the record interned and released.
inline void TokenIntern(void* record, std::size_t iterations, int thread)
{
    const HitTexts& hit = As<HitTexts>(record);
    const std::string& text = hit.texts[static_cast<std::size_t>(thread) % hit.texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token(text);
        benchmark::DoNotOptimize(token);
    }
}

// The token's miss row: each text of the thread's stream interned and
// released (a row of hits where the registry holds the stream's texts).
inline void TokenMiss(void* record, std::size_t iterations, int thread)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token(NextMiss(record, thread));
        benchmark::DoNotOptimize(token);
    }
}

// A record of the set rows: the set and the texts, so that the set row and
// its twin are one function on different sets.
template <class Texts>
struct OnSet {
    LockedTextSet* set;
    Texts* texts;
};

template <class Texts>
std::vector<void*> OnSetRecords(LockedTextSet* set, const std::vector<void*>& texts)
{
    std::vector<void*> records;
    for (void* record : texts) {
        records.push_back(Keep<OnSet<Texts>>(OnSet<Texts>{set, static_cast<Texts*>(record)}));
    }
    return records;
}

// The locked set's miss row: each text of the thread's stream interned, then
// erased.
inline void SetMiss(void* record, std::size_t iterations, int thread)
{
    const OnSet<MissStreams>& on = As<OnSet<MissStreams>>(record);
    LockedTextSet& set = *on.set;
    for (std::size_t i = 0; i < iterations; ++i) {
        const std::string* interned = set.InternThenErase(NextMiss(on.texts, thread));
        benchmark::DoNotOptimize(interned);
    }
}

// ---------------------------------------------------------------------------
// Families

// A group, and what its rows need around them: set up before its rounds and
// undone after them, where set.
struct FamilyGroup {
    FamilyGroup() = default;
    explicit FamilyGroup(BenchGroup benchGroup) : group(std::move(benchGroup)) {}

    BenchGroup group;
    std::function<void()> setUp;
    std::function<void()> tearDown;
};

// A family as the run's list names it; only `groups` is required.
struct BenchFamily {
    // Makes the family's groups, once, when the run reaches the family.
    std::vector<FamilyGroup> (*groups)();
    // Whether the family's groups run, given --filter's text (empty when
    // there is none); without it, each group runs that --filter selects (its
    // family or title contains the text).
    bool (*wanted)(const std::string& filter) = nullptr;
    // Prints, after the targets, what the results of the family's groups
    // (those that ran, in their order) say together; called if any ran.
    void (*report)(const std::vector<const BenchGroupResult*>& results) = nullptr;
    // A member of the JSON file's "machine" object: its name, and a function
    // that gives its value's JSON text once the groups have run.
    const char* machineKey = nullptr;
    std::string (*machineValue)() = nullptr;
    // A measurement of the family's own, outside the harness's groups: run
    // after the family's groups when the family is wanted; it prints what it
    // finds and keeps it for machineValue.
    void (*measure)() = nullptr;
};

// The families' groups, each in the file named.
std::vector<FamilyGroup> CopyGroups();       // benchHandles.cpp: copy + release
std::vector<FamilyGroup> InterningGroups();  // benchInterning.cpp: hits and misses
std::vector<FamilyGroup> PeerGroups();       // benchPeers.cpp: Abseil's and oneTBB's pools
std::vector<FamilyGroup> StreamGroups();     // benchPeers.cpp: the same on streams of texts
std::vector<FamilyGroup> AccessGroups();     // benchHandles.cpp: equality, text, length
std::vector<FamilyGroup> StaticDataGroups(); // benchStaticData.cpp
std::vector<FamilyGroup> ThresholdGroups();  // benchHandles.cpp: the immortal threshold
std::vector<FamilyGroup> DiagnosticGroups(); // benchDiagnostics.cpp: posts through the sinks
std::vector<FamilyGroup> DefenceGroups();    // benchDefence.cpp: a shard on the keyed hash
// benchPeak.cpp: interning misses before and after a peak of texts, which
// run together or not at all; the ratio of the two, and the peak's sizes in
// the JSON file.
std::vector<FamilyGroup> PeakGroups();
bool PeakWanted(const std::string& filter);
void PrintPeakRatio(const std::vector<const BenchGroupResult*>& results);
std::string PeakJson();
// benchMemory.cpp: the heap per text held, each case in a child process
// (this program with --memory-case, which MemoryCaseMain runs).
std::vector<FamilyGroup> MemoryGroups();
bool MemoryWanted(const std::string& filter);
void MeasureMemory();
std::string MemoryJson();
int MemoryCaseMain(const std::string& memoryCase);
// benchFork.cpp: fork() with and without the library, by benchForkHost.
std::vector<FamilyGroup> ForkGroups();
bool ForkWanted(const std::string& filter);
void MeasureFork();
std::string ForkJson();
// benchLock.cpp: the shard lock beside std::mutex, longest wait and CPU.
std::vector<FamilyGroup> LockGroups();
bool LockWanted(const std::string& filter);
void MeasureLock();
std::string LockJson();

} // namespace lqbench

#endif // LQ_FOUNDATION_TESTENV_BENCH_BENCH_FAMILIES_H
