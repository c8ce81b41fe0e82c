// The interning family: a hit and its release, on one text for all threads
// or a text each, and a miss and its release, beside boost::flyweight (both
// trackings) and a mutex-guarded unordered_set of std::string.

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/token.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lqbench {
namespace {

// Interning as immortal: the registry's lookup without the count's
// increment and the release's decrement (texts of their own, since
// interning a text as immortal makes its record immortal for good).
void TokenInternImmortal(void* record, std::size_t iterations, int thread)
{
    const HitTexts& hit = As<HitTexts>(record);
    const std::string& text = hit.texts[static_cast<std::size_t>(thread) % hit.texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token(text, LqToken::Immortal);
        benchmark::DoNotOptimize(token);
    }
}

template <class Flyweight>
void FlyweightIntern(void* record, std::size_t iterations, int thread)
{
    const HitTexts& hit = As<HitTexts>(record);
    const std::string& text = hit.texts[static_cast<std::size_t>(thread) % hit.texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        Flyweight flyweight(text);
        benchmark::DoNotOptimize(flyweight);
    }
}

void SetIntern(void* record, std::size_t iterations, int thread)
{
    const OnSet<HitTexts>& on = As<OnSet<HitTexts>>(record);
    const std::string& text =
        on.texts->texts[static_cast<std::size_t>(thread) % on.texts->texts.size()];
    LockedTextSet& set = *on.set;
    for (std::size_t i = 0; i < iterations; ++i) {
        const std::string* interned = set.Intern(text);
        benchmark::DoNotOptimize(interned);
    }
}

void FlyweightMiss(void* record, std::size_t iterations, int thread)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        FlyweightCounted flyweight(NextMiss(record, thread));
        benchmark::DoNotOptimize(flyweight);
    }
}

const char* const kTokenImmortal = "token, interned as immortal";

// Interning rows on texts every registry holds: `perThread` gives each
// thread a text of its own, else all threads intern the same text.
BenchGroup HitGroup(int threads, bool perThread)
{
    auto texts = [&](int first) {
        std::vector<void*> records;
        for (int r = 0; r < kRecordsPerRow; ++r) {
            HitTexts* hit = Keep<HitTexts>();
            for (int t = 0; t < (perThread ? threads : 1); ++t) {
                hit->texts.push_back(PrefilledText(first + 10 * r + t));
            }
            records.push_back(hit);
        }
        return records;
    };
    const std::vector<void*> records = texts(100);
    BenchGroup group;
    group.family = perThread ? "hit.each" : "hit.one";
    group.title = "interning hit + release, " + std::to_string(threads) +
                  (threads == 1 ? " thread"
                   : perThread  ? " threads, a text each"
                                : " threads, one text for all");
    group.threads = threads;
    group.rows = {
        {kToken, TokenIntern, records},
        {kTokenImmortal, TokenInternImmortal, texts(1000)},
        {kSet, SetIntern, OnSetRecords<HitTexts>(&theRegistries->set, records)},
        {kSetTwin, SetIntern, OnSetRecords<HitTexts>(&theRegistries->twinSet, records)},
        {kFlyweight, FlyweightIntern<FlyweightCounted>, records},
        {kUntracked, FlyweightIntern<FlyweightUntracked>, records},
    };
    group.control = kSet;
    group.twin = kSetTwin;
    double setTarget = 0;
    std::string setTargetText;
    if (!perThread && threads != 2) {
        setTarget = 1.0;
        setTargetText = "token <= 1.0x";
    } else if (perThread && threads == 8) {
        setTarget = 4.0;
        setTargetText = "set >= 4x token";
    }
    group.ratios = {
        {kSet, kToken, setTarget, setTargetText},
        {kFlyweight, kToken, 0, ""},
        {kUntracked, kToken, 0, ""},
        {kTokenImmortal, kToken, 0, ""},
        {kSet, kTokenImmortal, 0, ""},
    };
    return group;
}

// Interning rows on texts no registry holds, a stream of them per thread;
// each is released before the next, so every interning inserts and every
// release removes. flyweight no_tracking never removes a text, so it has
// no such row.
BenchGroup MissGroup(int threads)
{
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        MissStreams* miss = Keep<MissStreams>();
        miss->streams.resize(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            for (int i = 0; i < 64; ++i) {
                miss->streams[static_cast<std::size_t>(t)].texts.push_back(
                    "benchLqFoundation.miss." + std::to_string(r) + "." + std::to_string(t) + "." +
                    std::to_string(i));
            }
        }
        records.push_back(miss);
    }
    BenchGroup group;
    group.family = "miss.each";
    group.title = "interning miss + release, " + std::to_string(threads) +
                  (threads == 1 ? " thread" : " threads, texts of their own");
    group.threads = threads;
    group.rows = {
        {kToken, TokenMiss, records},
        {kSet, SetMiss, OnSetRecords<MissStreams>(&theRegistries->set, records)},
        {kSetTwin, SetMiss, OnSetRecords<MissStreams>(&theRegistries->twinSet, records)},
        {kFlyweight, FlyweightMiss, records},
    };
    group.control = kSet;
    group.twin = kSetTwin;
    group.ratios = {
        {kFlyweight, kToken, 1.0, "token <= 1.0x"},
        {kSet, kToken, 0, ""},
    };
    return group;
}

} // namespace

std::vector<FamilyGroup> InterningGroups()
{
    std::vector<FamilyGroup> groups;
    for (int threads : kThreadCounts) {
        groups.emplace_back(HitGroup(threads, /*perThread=*/false));
    }
    for (int threads : kThreadCounts) {
        if (threads > 1) {
            groups.emplace_back(HitGroup(threads, /*perThread=*/true));
        }
    }
    for (int threads : kThreadCounts) {
        groups.emplace_back(MissGroup(threads));
    }
    return groups;
}

} // namespace lqbench
