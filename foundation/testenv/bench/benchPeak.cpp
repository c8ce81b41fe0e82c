// The peak's family: interning miss + release on one thread before and after
// the registry held a peak of 2^20 texts, and the registry's size and the
// heap in use around the peak. The run makes and runs these groups last,
// since the peak changes the registry for whatever would follow.

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/token.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lqbench {
namespace {

// Interning miss + release on one thread, as the miss group's row, before
// and after the registry held a peak of texts; the locked set's misses, which
// no peak touches, are the control.
BenchGroup PeakGroup(const char* when)
{
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        MissStreams* miss = Keep<MissStreams>();
        miss->streams.resize(1);
        for (int i = 0; i < 64; ++i) {
            miss->streams[0].texts.push_back(std::string("benchLqFoundation.peak.") + when + "." +
                                             std::to_string(r) + "." + std::to_string(i));
        }
        records.push_back(miss);
    }
    BenchGroup group;
    group.family = std::string("peak.") + when;
    group.title =
        std::string("interning miss + release, 1 thread, ") + when + " a peak of 2^20 texts";
    group.rows = {
        {kToken, TokenMiss, records},
        {kSet, SetMiss, OnSetRecords<MissStreams>(&theRegistries->set, records)},
        {kSetTwin, SetMiss, OnSetRecords<MissStreams>(&theRegistries->twinSet, records)},
    };
    group.control = kSet;
    group.twin = kSetTwin;
    group.ratios = {{kSet, kToken, 0, ""}};
    return group;
}

// The bytes that malloc has handed out and not had back; 0 where the C
// library does not say.
std::size_t HeapInUse()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// Holds 2^20 texts at once, then releases them: the registry's size and the
// heap in use before, at the peak and after, as a JSON object's text.
std::string MakePeak()
{
    constexpr std::size_t kPeakTexts = std::size_t{1} << 20;
    std::vector<std::string> texts;
    texts.reserve(kPeakTexts);
    for (std::size_t i = 0; i < kPeakTexts; ++i) {
        texts.push_back("benchLqFoundation.peak.held." + std::to_string(i));
    }
    const std::size_t registryBefore = LqToken::GetRegistrySize();
    const std::size_t heapBefore = HeapInUse();
    std::size_t registryAtPeak = 0;
    std::size_t heapAtPeak = 0;
    {
        std::vector<LqToken> held;
        held.reserve(kPeakTexts);
        for (const std::string& text : texts) {
            held.emplace_back(text);
        }
        registryAtPeak = LqToken::GetRegistrySize();
        heapAtPeak = HeapInUse();
    }
    const std::size_t registryAfter = LqToken::GetRegistrySize();
    const std::size_t heapAfter = HeapInUse();
    std::printf("\nPeak of %zu texts: registry %zu records before, %zu at the peak, %zu after; "
                "heap in use %.1f MB before, %.1f MB at the peak, %.1f MB after its release\n",
                kPeakTexts, registryBefore, registryAtPeak, registryAfter,
                static_cast<double>(heapBefore) / 1e6, static_cast<double>(heapAtPeak) / 1e6,
                static_cast<double>(heapAfter) / 1e6);
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"texts\": %zu, \"registryBefore\": %zu, \"registryAtPeak\": %zu, "
                  "\"registryAfter\": %zu, \"heapBefore\": %zu, \"heapAtPeak\": %zu, "
                  "\"heapAfter\": %zu}",
                  kPeakTexts, registryBefore, registryAtPeak, registryAfter, heapBefore, heapAtPeak,
                  heapAfter);
    return json;
}

// The peak's sizes as a JSON object's text, once MakePeak has run.
std::string thePeak = "null";

} // namespace

std::vector<FamilyGroup> PeakGroups()
{
    std::vector<FamilyGroup> groups;
    groups.emplace_back(PeakGroup("before"));
    groups.emplace_back(PeakGroup("after"));
    groups.back().setUp = [] { thePeak = MakePeak(); };
    return groups;
}

// Both groups or neither: when --filter is a part of "peak" or holds it.
bool PeakWanted(const std::string& filter)
{
    return filter.empty() || std::string("peak").find(filter) != std::string::npos ||
           filter.find("peak") != std::string::npos;
}

// The token's time after the peak over its time before, round by round
// medians, raw and against the control's change.
void PrintPeakRatio(const std::vector<const BenchGroupResult*>& results)
{
    const BenchGroupResult& before = *results.at(0);
    const BenchGroupResult& after = *results.at(1);
    const double tokenBefore = lqbench::Spread(before.rowNs[0]).median;
    const double tokenAfter = lqbench::Spread(after.rowNs[0]).median;
    const double setBefore = lqbench::Spread(before.rowNs[1]).median;
    const double setAfter = lqbench::Spread(after.rowNs[1]).median;
    const double ratio = tokenAfter / tokenBefore;
    std::printf("  %-4s interning miss + release after the peak / before: %.3f (%.1f ns / %.1f "
                "ns), <= 1.50; the locked set's: %.3f\n",
                ratio <= 1.5 ? "met" : "NOT", ratio, tokenAfter, tokenBefore, setAfter / setBefore);
}

std::string PeakJson()
{
    return thePeak;
}

} // namespace lqbench
