// Tokens at the start and the end of the process: the empty token's text is
// made when the library loads, and the registry and that text outlive
// everything that may still use them. A counted token released by
// an exit handler that runs after every static destructor of the library,
// tokens interned and released by a thread that still runs while exit()
// runs, and the empty token's text read there, touch no freed memory
// (AddressSanitizer reports it otherwise) and end the process with status 0.
// Each case runs in a child process, under a deadline. The first case sees a
// registry that an exit handler destroys (one made on first use by an
// ordinary function-local static, say): its own handler is registered before
// any code of the libraries runs, so it runs after theirs. The libraries'
// static destructors run after every exit handler, so a library that freed
// its registry there is seen only by the second case, and only when the
// running thread's fault beats the process's end.

#include "foundation/testenv/childProcess.h"
#include "foundation/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The one-time initialisations of function-local statics, counted: this
// program's definition comes before the C++ runtime's, for the libraries'
// code too, and passes each call on to it. libstdc++'s form, without
// ThreadSanitizer, whose runtime defines it as well.
#if defined(__GLIBCXX__) && !defined(__SANITIZE_THREAD__)
#define LQ_TEST_COUNTS_GUARDS 1
// relaxed: read by the thread that made the calls it counts.
std::atomic<long> guardAcquisitions{0};
// The objects whose destructors are registered to run at exit.
constexpr int MaxRecorded = 4096;
const void* destroyedAtExit[MaxRecorded];
std::atomic<int> numDestroyedAtExit{0};

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
namespace __cxxabiv1 {
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __cxa_guard_acquire(__guard* guard)
{
    guardAcquisitions.fetch_add(1, std::memory_order_relaxed);
    // The runtime's, found once. No function-local static here: its
    // initialisation would call this. relaxed: every thread finds the same.
    using Acquire = int (*)(__guard*);
    static std::atomic<Acquire> next{nullptr};
    Acquire acquire = next.load(std::memory_order_relaxed);
    if (acquire == nullptr) {
        acquire = reinterpret_cast<Acquire>(dlsym(RTLD_NEXT, "__cxa_guard_acquire"));
        next.store(acquire, std::memory_order_relaxed);
    }
    return acquire(guard);
}

// The C library's registrations of destructors to run at exit, recorded
// (the first of them) and passed on.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" int __cxa_atexit(void (*destructor)(void*), void* object, void* dso) noexcept
{
    const int i = numDestroyedAtExit.fetch_add(1, std::memory_order_relaxed);
    if (i < MaxRecorded) {
        destroyedAtExit[i] = object;
    }
    // relaxed: as for __cxa_guard_acquire.
    using Register = int (*)(void (*)(void*), void*, void*);
    static std::atomic<Register> next{nullptr};
    Register registerIt = next.load(std::memory_order_relaxed);
    if (registerIt == nullptr) {
        registerIt = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
        next.store(registerIt, std::memory_order_relaxed);
    }
    return registerIt(destructor, object, dso);
}
} // namespace __cxxabiv1
#else
#define LQ_TEST_COUNTS_GUARDS 0
#endif

namespace {

// The token that the first exit handler releases, if a test set it.
LqToken* releasedLast = nullptr;

void ReleaseLast()
{
    if (releasedLast) {
        // The empty token's text, read here too.
        const bool empty = *LqToken().GetText() == '\0' && LqToken().GetString().empty();
        delete releasedLast;
        releasedLast = nullptr;
        if (!empty) {
            _exit(3);
        }
    }
}

// Registered before any library's constructor runs (the executable's
// preinit array runs first), so that it runs after every exit handler and
// static destructor that the libraries register: the last of all.
void RegisterFirst(int, char**, char**)
{
    std::atexit(ReleaseLast);
}

__attribute__((section(".preinit_array"),
               used)) void (*const registerFirst)(int, char**, char**) = RegisterFirst;

// Runs body in a child, which then calls exit(0): its exit handlers and
// static destructors run. The child's exit status; -1 if it hung (killed
// after 20 seconds) or did not exit normally.
int ExitingChild(void (*body)())
{
    const pid_t child = fork();
    if (child == 0) {
        body();
        std::exit(0);
    }
    return WaitForChild(child, 20);
}

TEST(LqTokenExitTest, CountedTokenReleasedByTheLastExitHandler)
{
    EXPECT_EQ(ExitingChild([] {
                  releasedLast = new LqToken(std::string("exit.released last"));
                  const LqToken copy = *releasedLast; // a count of 2, then 1 at exit
              }),
              0);
}

TEST(LqTokenExitTest, ThreadInterningWhileExitRuns)
{
    EXPECT_EQ(ExitingChild([] {
                  static std::atomic<bool> started{false};
                  std::thread([] {
                      for (unsigned i = 0;; ++i) {
                          const LqToken token("exit.thread " + std::to_string(i % 64));
                          const LqToken found = LqToken::Find("exit.thread 1");
                          if (*LqToken().GetText() != '\0') {
                              _exit(3);
                          }
                          // relaxed: tells the main thread that the loop runs.
                          started.store(true, std::memory_order_relaxed);
                      }
                  }).detach();
                  while (!started.load(std::memory_order_relaxed)) {
                      std::this_thread::yield();
                  }
              }),
              0);
}

// The empty token's text was made when the library loaded: a child forked
// from a process that never read it reads it without a one-time
// initialisation (which a fork could find half done in another thread, or
// a signal handler in its own). And it is never destroyed: its destructor
// is not among those registered to run at exit.
TEST(LqTokenExitTest, EmptyTextIsMadeWhenTheLibraryLoads)
{
#if !LQ_TEST_COUNTS_GUARDS
    GTEST_SKIP() << "counts the C++ runtime's one-time initialisations: libstdc++ only";
#else
    const pid_t child = fork();
    if (child == 0) {
        const long before = guardAcquisitions.load(std::memory_order_relaxed);
        const bool empty = LqToken().GetString().empty() && *LqToken().GetText() == '\0';
        const long during = guardAcquisitions.load(std::memory_order_relaxed) - before;
        _exit(!empty ? 3 : during != 0 ? 4 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "the empty token's text is not empty";
    EXPECT_NE(WEXITSTATUS(status), 4) << "the empty token's text was made on first use";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // And no destructor of it is registered to run at exit.
    const int recorded = numDestroyedAtExit.load(std::memory_order_relaxed);
    ASSERT_GT(recorded, 0) << "no registration reached this program's __cxa_atexit";
    ASSERT_LE(recorded, MaxRecorded);
    const LqToken empty;
    const void* const text = &empty.GetString();
    for (int i = 0; i < recorded; ++i) {
        EXPECT_NE(destroyedAtExit[i], text) << "the empty token's text is destroyed at exit";
    }
#endif
}

} // namespace
