// What fork() costs a host that holds the foundation library, beside the same
// host without it, in one process: the host does not link the library; in
// each round it forks a number of times without it, then loads it (through
// benchForkShim, which links it and interns the tokens the host holds),
// forks as many times, releases the tokens and unloads it, in an order that
// alternates from round to round. A fork is timed in the parent from the
// call to its return; the child exits at once. Between the two phases only
// the library's presence differs: its mappings, its heap and the fork
// handlers that it registers.
//
//   benchForkHost SHIM ROUNDS FORKS
//
// prints one line per round: the median fork of each phase in ns, without
// and with the library, and the minor page faults per fork of the parent and
// of the children in each phase.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kHeldTokens = 10000;

struct Phase {
    double medianNs = 0;
    double parentFaults = 0; // minor faults per fork
    double childFaults = 0;
};

Phase Forks(int forks)
{
    std::vector<double> ns;
    struct rusage self0, children0, self1, children1;
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_CHILDREN, &children0);
    for (int i = 0; i < forks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        const auto end = std::chrono::steady_clock::now();
        if (child < 0) {
            std::perror("fork");
            std::exit(1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    getrusage(RUSAGE_SELF, &self1);
    getrusage(RUSAGE_CHILDREN, &children1);
    std::sort(ns.begin(), ns.end());
    Phase phase;
    phase.medianNs = ns[ns.size() / 2];
    phase.parentFaults = double(self1.ru_minflt - self0.ru_minflt) / forks;
    phase.childFaults = double(children1.ru_minflt - children0.ru_minflt) / forks;
    return phase;
}

Phase WithLibrary(const char* shim, int forks)
{
    void* const library = dlopen(shim, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "benchForkHost: %s\n", dlerror());
        std::exit(1);
    }
    using Hold = void* (*)(int);
    using Release = void (*)(void*);
    const auto hold = reinterpret_cast<Hold>(dlsym(library, "LqBenchForkHold"));
    const auto release = reinterpret_cast<Release>(dlsym(library, "LqBenchForkRelease"));
    if (hold == nullptr || release == nullptr) {
        std::fprintf(stderr, "benchForkHost: %s\n", dlerror());
        std::exit(1);
    }
    void* const held = hold(kHeldTokens);
    const Phase phase = Forks(forks);
    release(held);
    dlclose(library);
    return phase;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: benchForkHost SHIM ROUNDS FORKS\n");
        return 2;
    }
    const char* const shim = argv[1];
    const int rounds = std::atoi(argv[2]);
    const int forks = std::atoi(argv[3]);
    // A first load and fork outside the rounds: the loader's and the
    // allocator's one-time work.
    WithLibrary(shim, 4);
    Forks(4);
    for (int round = 0; round < rounds; ++round) {
        Phase without, with;
        if (round % 2 == 0) {
            without = Forks(forks);
            with = WithLibrary(shim, forks);
        } else {
            with = WithLibrary(shim, forks);
            without = Forks(forks);
        }
        std::printf("%.0f %.0f %.2f %.2f %.2f %.2f\n", without.medianNs, with.medianNs,
                    without.parentFaults, with.parentFaults, without.childFaults, with.childFaults);
        std::fflush(stdout);
    }
    return 0;
}
