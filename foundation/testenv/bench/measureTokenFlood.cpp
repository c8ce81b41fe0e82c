// Interning texts chosen against the registry's fast hash beside random
// texts of the same length, both constructions of craftedTexts.h, at
// n = 10^4, 10^5 and 10^6: the time of interning them all (held), finding
// each and releasing them, and, in the build with the registry's counters
// (measureTokenFloodCounts), the records passed and compared per look-up.
//
//   measureTokenFlood [largest n, default 1000000]
//
// Each set is run in a child process of its own, so that every set meets a
// registry that holds nothing (and no shard already switched).

#include "foundation/testenv/craftedTexts.h"
#include "foundation/token.h"
#if defined(LQ_FOUNDATION_TEST_HOOKS)
#include "foundation/testenv/tokenRegistryTestAccess.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Measure {
    double seconds = 0;
    double visited = 0;     // per look-up
    double comparisons = 0; // per look-up
    unsigned long long switches = 0;
};

Measure Run(const std::vector<std::string>& texts)
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    Lq_TokenRegistry_TestAccess::ResetCounters();
#endif
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<LqToken> held;
        held.reserve(texts.size());
        for (const std::string& text : texts) {
            held.emplace_back(text);
        }
        for (const std::string& text : texts) {
            if (LqToken::Find(text).IsEmpty()) {
                std::fprintf(stderr, "a text was lost\n");
                std::exit(1);
            }
        }
    }
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    const auto counters = Lq_TokenRegistry_TestAccess::AllCounters();
    m.visited = double(counters.visited) / double(counters.lookups);
    m.comparisons = double(counters.comparisons) / double(counters.lookups);
    m.switches = counters.switchesToKeyed;
#endif
    return m;
}

// Runs the set made by make in a child process; the child writes its
// measure through a pipe.
template <class Make>
Measure InChild(Make make)
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const Measure m = Run(make());
        const ssize_t written = write(fds[1], &m, sizeof m);
        _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    Measure m;
    const ssize_t got = read(fds[0], &m, sizeof m);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measuring child failed\n");
        std::exit(1);
    }
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t largest =
        argc > 1 ? static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) : 1000000;
    std::printf("%-8s %-9s %6s %10s %10s %7s", "texts", "n", "bytes", "chosen s", "random s",
                "ratio");
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    std::printf("  %s", "passed/look-up chosen random  compared chosen random  switches");
#endif
    std::printf("\n");
    for (std::size_t n = 10000; n <= largest; n *= 10) {
        for (const bool isLong : {false, true}) {
            const std::size_t size = isLong ? 200 : 16;
            const Measure chosen =
                InChild([&] { return isLong ? crafted::Long(n, size) : crafted::Short(n); });
            const Measure random = InChild([&] { return crafted::Random(n, size); });
            std::printf("%-8s %-9zu %6zu %10.4f %10.4f %7.2f", isLong ? "long" : "short", n, size,
                        chosen.seconds, random.seconds, chosen.seconds / random.seconds);
#if defined(LQ_FOUNDATION_TEST_HOOKS)
            std::printf("  %21.3f %6.3f  %15.3f %6.3f  %llu %llu", chosen.visited, random.visited,
                        chosen.comparisons, random.comparisons, chosen.switches, random.switches);
#endif
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
