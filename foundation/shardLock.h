// Lq_ShardLock: the mutex of one shard of the token registry. Internal to
// the foundation library; not installed.
//
// Critical sections under it are a few dozen instructions (a chain walk, a
// link), so its uncontended lock and unlock are one atomic instruction each
// and inline. Where Linux's futex is available it is a three-state futex
// mutex; elsewhere it is std::mutex.
//
// Fork: a lock that another thread of the parent held at the fork stays held
// for good in the child, where that thread does not exist. The registry takes
// every shard's lock in a fork handler before the fork and releases it after,
// in the parent and in the child alike; unlock() in the child is sound
// because the child's one thread is the one that locked it, and a waiter that
// the parent had (state 2) costs the child one wake call for nobody.

#ifndef LQ_FOUNDATION_SHARD_LOCK_H
#define LQ_FOUNDATION_SHARD_LOCK_H

#if defined(__linux__)

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// A futex-based mutex. State 0: free; 1: held; 2: held, and a thread may be
// asleep waiting for it. Thread-safe; not recursive.
class Lq_ShardLock {
public:
    constexpr Lq_ShardLock() noexcept = default;

    Lq_ShardLock(const Lq_ShardLock&) = delete;
    Lq_ShardLock& operator=(const Lq_ShardLock&) = delete;

    void lock() noexcept
    {
        std::uint32_t state = 0;
        // acquire: pairs with the release in unlock(), so the previous
        // holder's writes to the shard come before this holder's reads.
        if (_state.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
        _LockContended();
    }

    void unlock() noexcept
    {
        // release: publishes this holder's writes to the next holder.
        if (_state.exchange(0, std::memory_order_release) == 2) {
            syscall(SYS_futex, &_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

private:
    // Marks the lock as waited for, so that the holder's unlock wakes a
    // sleeper, and sleeps until it is free. No spinning: under contention
    // the thread that holds the lock keeps the shard's lines in its cache
    // while the others sleep, which gets through more work than all of
    // them fighting for the lines.
    void _LockContended() noexcept
    {
        // acquire: as in lock(), when the exchange finds the lock free.
        while (_state.exchange(2, std::memory_order_acquire) != 0) {
            syscall(SYS_futex, &_state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }

    std::atomic<std::uint32_t> _state{0};
};

#else

#include <mutex>

// std::mutex where there is no futex. Thread-safe; not recursive.
class Lq_ShardLock {
public:
    Lq_ShardLock() = default;

    Lq_ShardLock(const Lq_ShardLock&) = delete;
    Lq_ShardLock& operator=(const Lq_ShardLock&) = delete;

    void lock() noexcept { _mutex.lock(); }
    void unlock() noexcept { _mutex.unlock(); }

private:
    std::mutex _mutex;
};

#endif

#endif // LQ_FOUNDATION_SHARD_LOCK_H
