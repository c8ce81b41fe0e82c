// Whether a child forked while other threads allocate can allocate itself.
// The C library's allocator takes its locks around a fork, so it can. The
// sanitizers' allocators do not take all of theirs: a child forked while
// another thread was inside one waits for that thread's lock for good,
// whatever the code under test does. Seen in gdb: under AddressSanitizer
// (g++ 12, clang 14) the child in __sanitizer::Mutex::Lock under the
// allocator's refill; under ThreadSanitizer (g++ 12) the child in
// SizeClassAllocator64::ReturnToAllocator's mutex or DenseSlabAlloc::Drain's
// spin lock, freeing a list of sinks, in about one run in ten when seven
// copies of the test ran at once. Tests of forks from a threaded host run
// where the allocator allows it: the default build and the matrix legs.
// ForkWhileThreadsRun below is such a test's loop of forks.

#ifndef LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H
#define LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LQ_TEST_FORK_WHILE_ALLOCATING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LQ_TEST_FORK_WHILE_ALLOCATING 0
#endif
#endif
#if !defined(LQ_TEST_FORK_WHILE_ALLOCATING)
#define LQ_TEST_FORK_WHILE_ALLOCATING 1
#endif

// Skips the calling test where a forked child cannot allocate.
#define LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING() \
    do { \
        if (!LQ_TEST_FORK_WHILE_ALLOCATING) { \
            GTEST_SKIP() << "this sanitizer runtime's allocator is not fork-safe"; \
        } \
    } while (false)

#if !defined(_WIN32)

#include "foundation/testenv/childProcess.h"
#include "foundation/testenv/testLatch.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

// What ForkWhileThreadsRun saw: how many of the threads (the main one
// included) arrived late at the start, and each child's status as
// WaitForChild gives it, -2 where the fork failed.
struct ForkWhileBusyResult {
    int lateStarts = 0;
    std::vector<int> statuses;
};

// Runs each of `busy` again and again on a thread of its own, all started at
// once with the main thread, while the main thread forks `forks` children in
// turn, 2 ms apart: each runs `child` and exits with what it returns, and is
// waited for for up to 10 seconds. Stops forking at the first child that does
// not exit with 0, then stops and joins the threads.
inline ForkWhileBusyResult ForkWhileThreadsRun(int forks,
                                               const std::vector<std::function<void()>>& busy,
                                               const std::function<int()>& child)
{
    ForkWhileBusyResult result;
    TestLatch start(busy.size() + 1);
    std::atomic<int> lateStarts{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (const std::function<void()>& work : busy) {
        threads.emplace_back([&start, &lateStarts, &done, &work] {
            if (!start.ArriveAndWait()) {
                ++lateStarts;
            }
            // relaxed: a stop flag; nothing is published through it.
            while (!done.load(std::memory_order_relaxed)) {
                work();
            }
        });
    }
    if (!start.ArriveAndWait()) {
        ++lateStarts;
    }
    for (int f = 0; f < forks; ++f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(child());
        }
        result.statuses.push_back(pid < 0 ? -2 : WaitForChild(pid, 10));
        if (result.statuses.back() != 0) {
            break;
        }
    }
    done.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) {
        thread.join();
    }
    result.lateStarts = lateStarts.load();
    return result;
}

#endif // !_WIN32

#endif // LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H
