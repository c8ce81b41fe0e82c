// Lq_ShardLock: the mutex of one shard of the token registry. Internal to
// the foundation library; not installed.
//
// Critical sections under it are short: a probe of the shard's index, a
// record taken from a slab and linked, or one unlinked; nothing allocates or
// frees under it (interning allocates before it takes the lock and frees
// after it lets go), except that a shard's index is rebuilt under it once
// per as many insertions and removals as the index has slots. Look-ups of
// texts that the registry holds take no lock at all. So its uncontended lock
// and unlock are one atomic instruction each and inline.
//
// Where Linux's futex is available it is a three-state futex mutex, as the
// C library's are: 0 free, 1 held, 2 held and maybe waited for. A thread
// that finds it held spins for a few microseconds while nobody sleeps on it
// (its holder is most likely running and about to let go), then marks it 2
// and sleeps on the futex until woken, with no timeout: a wake-up that an
// unlock failed to make would leave its waiter asleep for good, which the
// lock's tests would see hang. An unlock that finds the mark wakes one
// sleeper, who takes the lock marked, since others may still sleep.
// On Windows it is a slim reader/writer lock taken exclusively, elsewhere
// std::mutex.
//
// Waiting: a woken sleeper competes for the lock with threads that arrive
// meanwhile, as with the C library's mutexes, so a waiter's longest wait and
// the CPU that waiting takes are theirs (the registry's benchmarks measure
// both beside std::mutex).
//
// Fork: a lock that another thread of the parent held at the fork stays held
// for good in the child, where that thread does not exist. The registry takes
// every shard's lock in a fork handler before the fork, unlocks it after in
// the parent, and resets it in the child (ResetInChild), whose one thread is
// the one that locked it: the parent's sleepers do not exist there.

#ifndef LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H
#define LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H

#if defined(__linux__)

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// A three-state futex mutex. Thread-safe; not recursive.
class Lq_ShardLock {
public:
    // Looks at a taken lock that nobody sleeps on this many times, a pause
    // apart (a few microseconds in all), before it sleeps.
    static constexpr int SpinTries = 32;

    constexpr Lq_ShardLock() noexcept = default;

    Lq_ShardLock(const Lq_ShardLock&) = delete;
    Lq_ShardLock& operator=(const Lq_ShardLock&) = delete;

    void lock() noexcept
    {
        std::uint32_t state = Free;
        // acquire: pairs with the release in unlock(), so the previous
        // holder's writes to the shard come before this holder's reads.
        if (_state.compare_exchange_strong(state, Held, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
        _LockContended();
    }

    void unlock() noexcept
    {
        // release: publishes this holder's writes to the next holder.
        if (_state.exchange(Free, std::memory_order_release) == Waited) {
            syscall(SYS_futex, &_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

    // In a forked child, on a lock that the child's thread took before the
    // fork: free, with no sleeper, as a new lock.
    void ResetInChild() noexcept
    {
        // relaxed: the child has one thread.
        _state.store(Free, std::memory_order_relaxed);
    }

private:
    static constexpr std::uint32_t Free = 0;
    static constexpr std::uint32_t Held = 1;
    static constexpr std::uint32_t Waited = 2; // held, and a thread may sleep on the futex

    void _LockContended() noexcept
    {
        for (int spin = 0; spin < SpinTries; ++spin) {
            _Pause();
            // relaxed: only picks the next step; the exchange that takes the
            // lock orders the shard's data.
            std::uint32_t state = _state.load(std::memory_order_relaxed);
            if (state == Waited) {
                break; // others sleep already: so does this thread
            }
            // acquire: as in lock().
            if (state == Free &&
                _state.compare_exchange_weak(state, Held, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
        }
        // acquire: as in lock(), when the exchange finds the lock free. Taken
        // marked, since others may sleep on the futex; the sleep returns at
        // once if the state is no longer the mark. No timeout: see the head
        // of this file.
        while (_state.exchange(Waited, std::memory_order_acquire) != Free) {
            syscall(SYS_futex, &_state, FUTEX_WAIT_PRIVATE, Waited, nullptr, nullptr, 0);
        }
    }

    static void _Pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<std::uint32_t> _state{Free};
};

#elif defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// A slim reader/writer lock, taken exclusively: constant-initialised (the
// readers' state is, and holds one), which std::mutex is not with
// mingw-w64's threads. Thread-safe; not recursive. Windows has no fork.
class Lq_ShardLock {
public:
    constexpr Lq_ShardLock() noexcept = default;

    Lq_ShardLock(const Lq_ShardLock&) = delete;
    Lq_ShardLock& operator=(const Lq_ShardLock&) = delete;

    void lock() noexcept { AcquireSRWLockExclusive(&_lock); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&_lock); }

    // A new lock (there is no fork; kept for the registry's handlers).
    void ResetInChild() noexcept { _lock = SRWLOCK_INIT; }

private:
    SRWLOCK _lock = SRWLOCK_INIT;
};

#else

#include <mutex>

// std::mutex where there is neither futex nor Windows. Thread-safe; not
// recursive.
class Lq_ShardLock {
public:
    Lq_ShardLock() = default;

    Lq_ShardLock(const Lq_ShardLock&) = delete;
    Lq_ShardLock& operator=(const Lq_ShardLock&) = delete;

    void lock() noexcept { _mutex.lock(); }
    void unlock() noexcept { _mutex.unlock(); }

    // In a forked child (where there is fork), on a lock the child's thread
    // took: a new lock.
    void ResetInChild() noexcept
    {
        _mutex.~mutex();
        new (&_mutex) std::mutex();
    }

private:
    std::mutex _mutex;
};

#endif

#endif // LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H
