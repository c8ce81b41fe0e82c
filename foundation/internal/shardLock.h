// Lq_ShardLock: the mutex of one shard of the token registry. Internal to
// the foundation library; not installed.
//
// Critical sections under it are a few dozen instructions (a chain walk, a
// link), so its uncontended lock and unlock are one atomic instruction each
// and inline. Where Linux's futex is available it is a three-state futex
// mutex whose waiters, once woken and beaten to the lock, poll for it rather
// than ask to be woken again; elsewhere it is std::mutex.
//
// Fork: a lock that another thread of the parent held at the fork stays held
// for good in the child, where that thread does not exist. The registry takes
// every shard's lock in a fork handler before the fork and releases it after,
// in the parent and in the child alike; unlock() in the child is sound
// because the child's one thread is the one that locked it, and a waiter that
// the parent had (state 2) costs the child one wake call for nobody.
//
// Fairness: none is promised, as with the C library's mutexes. A waiter that
// loses the lock to a holder that relocks it at once looks again every
// PollNs, and takes it the first time it finds it free.

#ifndef LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H
#define LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H

#if defined(__linux__)

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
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
    // sleeper, and sleeps until it is woken. No spinning: under contention
    // the thread that holds the lock keeps the shard's lines in its cache
    // while the others sleep, which gets through more work than all of them
    // fighting for the lines.
    //
    // A thread woken to find the lock taken again (its holder relocked it
    // first, as a holder with work to do does) sleeps again without marking
    // it, for PollNs at most, and then looks again: marking it would make
    // every unlock of that holder a wake call (a system call each, most of
    // the holder's time under contention) only to wake threads that find it
    // taken. Every sleep is bounded, so no wake-up a thread does not ask for
    // can be lost: it looks again when its sleep ends.
    void _LockContended() noexcept
    {
        // acquire: as in lock(), when the exchange finds the lock free.
        if (_state.exchange(2, std::memory_order_acquire) == 0) {
            return;
        }
        _Sleep(2, MarkedSleepNs);
        for (;;) {
            // relaxed: only picks between trying and sleeping; the exchange
            // orders the shard's data.
            const std::uint32_t state = _state.load(std::memory_order_relaxed);
            // acquire: as above. Taken as 2, since other threads may sleep
            // on the mark.
            if (state == 0 && _state.exchange(2, std::memory_order_acquire) == 0) {
                return;
            }
            if (state == 2) {
                _Sleep(2, MarkedSleepNs);
            } else if (state != 0) {
                // Not on the futex: a wait there takes the kernel's lock of
                // the futex's hash bucket, which the holder's wake calls
                // need too.
                const struct timespec poll = {0, PollNs};
                nanosleep(&poll, nullptr);
            }
        }
    }

    // Sleeps while the state is `state`, until woken or for ns at most.
    void _Sleep(std::uint32_t state, long ns) noexcept
    {
        const struct timespec limit = {0, ns};
        syscall(SYS_futex, &_state, FUTEX_WAIT_PRIVATE, state, &limit, nullptr, 0);
    }

    // The longest sleeps: on the mark, where an unlock wakes a sleeper, and
    // without it, where none does.
    static constexpr long MarkedSleepNs = 1000000;
    static constexpr long PollNs = 50000;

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

#endif // LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H
