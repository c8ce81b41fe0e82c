// The fork's family: what fork() costs a host that holds the library beside
// the same host without it, measured by benchForkHost (a program that does
// not link the library and loads it for every other phase), run here as a
// child process. Its ratio, without / with per round, is read as the
// others: above 1 the library costs nothing; the target is a fork within
// 1.2x of the host's without the library.

#include "foundation/testenv/bench/benchFamilies.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace lqbench {
namespace {

constexpr int kForkRounds = 21;
constexpr int kForksPerPhase = 200;

std::string theFork = "null";

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

std::vector<FamilyGroup> ForkGroups()
{
    return {};
}

bool ForkWanted(const std::string& filter)
{
    return filter.empty() || std::string("fork").find(filter) != std::string::npos ||
           filter.find("fork") != std::string::npos;
}

void MeasureFork()
{
#if defined(LQ_BENCH_FORK_HOST) && defined(LQ_BENCH_FORK_SHIM)
    const std::string command = std::string("'") + LQ_BENCH_FORK_HOST + "' '" + LQ_BENCH_FORK_SHIM +
                                "' " + std::to_string(kForkRounds) + " " +
                                std::to_string(kForksPerPhase);
    std::FILE* host = popen(command.c_str(), "r");
    if (host == nullptr) {
        std::printf("\nfork: cannot run benchForkHost\n");
        return;
    }
    std::vector<double> without, with, ratios, parent[2], child[2];
    double w0, w1, p0, p1, c0, c1;
    while (std::fscanf(host, "%lf %lf %lf %lf %lf %lf", &w0, &w1, &p0, &p1, &c0, &c1) == 6) {
        without.push_back(w0);
        with.push_back(w1);
        ratios.push_back(w0 / w1);
        parent[0].push_back(p0);
        parent[1].push_back(p1);
        child[0].push_back(c0);
        child[1].push_back(c1);
    }
    if (pclose(host) != 0 || ratios.empty()) {
        std::printf("\nfork: benchForkHost failed\n");
        return;
    }
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    const double ratio = Median(ratios);
    std::printf("\nfork() of a host, %d rounds of %d forks per phase: %.1f us without the "
                "library, %.1f us with it (medians); minor faults per fork %.1f and %.1f in the "
                "parent, %.1f and %.1f in the child\n",
                kForkRounds, kForksPerPhase, Median(without) / 1e3, Median(with) / 1e3,
                Median(parent[0]), Median(parent[1]), Median(child[0]), Median(child[1]));
    std::printf("  %-4s without / with the library: %.3f (%.3f-%.3f), >= 0.83 (fork <= 1.2x)\n",
                ratio >= 1 / 1.2 ? "met" : "NOT", ratio, *range.first, *range.second);
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"rounds\": %d, \"forks\": %d, \"withoutNs\": %.0f, \"withNs\": %.0f, "
                  "\"ratio\": %.4f, \"ratioMin\": %.4f, \"ratioMax\": %.4f, "
                  "\"parentFaults\": [%.2f, %.2f], \"childFaults\": [%.2f, %.2f]}",
                  kForkRounds, kForksPerPhase, Median(without), Median(with), ratio, *range.first,
                  *range.second, Median(parent[0]), Median(parent[1]), Median(child[0]),
                  Median(child[1]));
    theFork = json;
#else
    std::printf("\nfork: not measured (benchForkHost needs ELF and a shared library)\n");
#endif
}

std::string ForkJson()
{
    return theFork;
}

} // namespace lqbench
