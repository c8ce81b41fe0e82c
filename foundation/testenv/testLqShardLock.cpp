// Lq_ShardLock on its own: mutual exclusion under contention, and the fork
// protocol that the registry's handlers follow (lock before the fork, unlock
// in the parent and in the child), with another thread holding or waiting
// for the lock.

#include "foundation/shardLock.h"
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

#if !defined(_WIN32)
// Forks with the lock taken by the forking thread, as the prepare handler
// takes it, and returns the child's exit status: 0 when the child could
// unlock it, then lock and unlock it again, within a few seconds.
int ForkWithLockHeld(Lq_ShardLock& lock)
{
    lock.lock();
    const pid_t child = fork();
    if (child == 0) {
        alarm(5); // a lock that stayed held ends the child instead of the test
        lock.unlock();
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
    // thread, and its unlock must neither wait for it nor lose the lock.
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
            lock.unlock();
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
