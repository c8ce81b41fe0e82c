// Lq_ShardLock on its own: mutual exclusion under contention, waiters that
// get through a holder that relocks at once, and the fork protocol that the
// registry's handlers follow (lock before the fork, unlock in the parent,
// reset in the child), with another thread holding or waiting for the lock.
//
// The lock's sleeps have no timeout, so an unlock that fails to wake a
// sleeper leaves it asleep for good: these tests then hang, and ctest's
// timeout reports them.

#include "foundation/internal/shardLock.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

TEST(LqShardLockTest, ExcludesEveryOtherHolder)
{
    constexpr int NumThreads = 4;
    constexpr int NumIncrements = 100000;
    Lq_ShardLock lock;
    long counter = 0; // plain: only the lock keeps the increments apart
    int inside = 0;
    std::atomic<int> overlaps{0};
    TestLatch start(NumThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < NumThreads; ++t) {
        threads.emplace_back([&] {
            start.ArriveAndWait();
            for (int i = 0; i < NumIncrements; ++i) {
                std::lock_guard<Lq_ShardLock> guard(lock);
                if (++inside != 1) {
                    ++overlaps;
                }
                ++counter;
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long{NumThreads} * NumIncrements);
    EXPECT_EQ(overlaps.load(), 0);
}

// A holder that relocks at once, as a thread with a stream of work on one
// shard does, must not shut the others out for good: a waiter that sleeps
// marks the lock, so that the holder's next unlock wakes it, and a woken
// waiter that finds the lock taken marks it again. Every waiter must get
// through all its turns while the holder keeps relocking (a lost wake-up
// would hang here). The waiters start once the holder is relocking.
TEST(LqShardLockTest, WaitersGetTheLockFromAHolderThatRelocksAtOnce)
{
    constexpr int NumWaiters = 3;
    constexpr int Turns = 200;
    Lq_ShardLock lock;
    std::atomic<bool> stop{false};
    std::atomic<bool> relocking{false};
    std::atomic<int> waitersDone{0};
    long holderTurns = 0; // plain: only the lock keeps the writers apart
    long waiterTurns = 0;
    std::thread holder([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::lock_guard<Lq_ShardLock> guard(lock);
            if (++holderTurns == 100) {
                relocking = true;
            }
        }
    });
    while (!relocking) {
        std::this_thread::yield();
    }
    std::vector<std::thread> waiters;
    for (int t = 0; t < NumWaiters; ++t) {
        waiters.emplace_back([&] {
            for (int i = 0; i < Turns; ++i) {
                std::lock_guard<Lq_ShardLock> guard(lock);
                ++waiterTurns;
            }
            ++waitersDone;
        });
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    stop = true;
    holder.join();
    EXPECT_EQ(waitersDone.load(), NumWaiters);
    EXPECT_EQ(waiterTurns, long{NumWaiters} * Turns);
    EXPECT_GT(holderTurns, 0);
}

#if !defined(_WIN32)
// Forks with the lock taken by the forking thread, as the prepare handler
// takes it, and returns the child's exit status: 0 when the child could
// reset it, then lock and unlock it again, within a few seconds.
int ForkWithLockHeld(Lq_ShardLock& lock)
{
    lock.lock();
    const pid_t child = fork();
    if (child == 0) {
        alarm(5); // a lock that stayed held ends the child instead of the test
        lock.ResetInChild();
        lock.lock();
        lock.unlock();
        _exit(0);
    }
    lock.unlock();
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LqShardLockTest, ChildOfAForkUnlocksWhatThePreparationLocked)
{
    Lq_ShardLock lock;
    EXPECT_EQ(ForkWithLockHeld(lock), 0);

    // Another thread of the parent holds the lock until just before the
    // fork, then waits for it while the fork happens: the child has no such
    // thread, and its reset must leave a lock that neither waits for it nor
    // stays taken.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> waiting{false};
        lock.lock();
        std::thread waiter([&] {
            waiting = true;
            lock.lock(); // sleeps in the kernel until the parent unlocks
            lock.unlock();
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // let it sleep
        const pid_t child = fork();
        if (child == 0) {
            alarm(5);
            lock.ResetInChild();
            lock.lock();
            lock.unlock();
            _exit(0);
        }
        lock.unlock();
        waiter.join();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}
#endif

} // namespace
