// Tokens at the end of the process: the registry and the empty token's text
// outlive everything that may still use them. A counted token released by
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

#include "foundation/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
// static destructors run. The child's status.
int ExitingChild(void (*body)())
{
    const pid_t child = fork();
    if (child == 0) {
        body();
        std::exit(0);
    }
    for (int waited = 0; waited < 2000; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -2; // hung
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

} // namespace
