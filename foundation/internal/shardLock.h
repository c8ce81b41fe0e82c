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
// Where Linux's futex is available it is a futex mutex whose waiters sleep
// until woken, with no timeout: a wake-up that an unlock failed to make would
// leave its waiter asleep for good, which the lock's tests would see hang.
// Elsewhere it is std::mutex.
//
// Waiting: an unlock wakes one sleeper, who then competes for the lock with
// threads that arrive meanwhile, as with the C library's mutexes. A sleeper
// that has been woken and beaten to the lock HandOffAfter times asks for the
// lock to be handed over: the next unlock leaves it locked and wakes a
// sleeper, who owns it on waking. A waiter therefore waits for a bounded
// number of other holders, however busy they keep the lock, and a holder
// with a stream of work does not shut the others out.
//
// Fork: a lock that another thread of the parent held at the fork stays held
// for good in the child, where that thread does not exist. The registry takes
// every shard's lock in a fork handler before the fork, unlocks it after in
// the parent, and resets it in the child (ResetInChild), whose one thread is
// the one that locked it: the parent's waiters do not exist there, so a
// hand-over to one of them must not be left pending.

#ifndef LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H
#define LQ_FOUNDATION_INTERNAL_SHARD_LOCK_H

#if defined(__linux__)

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// A futex-based mutex whose beaten waiters get the lock handed over.
// Thread-safe; not recursive.
class Lq_ShardLock {
public:
    // Times a sleeper is woken to find the lock taken again before it asks
    // for a hand-over.
    static constexpr int HandOffAfter = 2;
    // Looks at a taken lock that nobody sleeps on this many times, a pause
    // apart (a few microseconds in all), before it sleeps.
    static constexpr int SpinTries = 128;

    constexpr Lq_ShardLock() noexcept = default;

    Lq_ShardLock(const Lq_ShardLock&) = delete;
    Lq_ShardLock& operator=(const Lq_ShardLock&) = delete;

    void lock() noexcept
    {
        std::uint32_t state = 0;
        // acquire: pairs with the release in unlock(), so the previous
        // holder's writes to the shard come before this holder's reads.
        if (_state.compare_exchange_strong(state, Locked, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
        _LockContended();
    }

    void unlock() noexcept
    {
        std::uint32_t state = Locked;
        // release: publishes this holder's writes to the next holder.
        if (_state.compare_exchange_strong(state, 0, std::memory_order_release,
                                           std::memory_order_relaxed)) {
            return;
        }
        _UnlockContended(state);
    }

    // In a forked child, on a lock that the child's thread took before the
    // fork: free, with no waiter, as a new lock.
    void ResetInChild() noexcept
    {
        // relaxed: the child has one thread.
        _state.store(0, std::memory_order_relaxed);
    }

private:
    // The state's bits. Handed is only ever set with Locked, and so is
    // HandOff, whose setter is still waiting.
    static constexpr std::uint32_t Locked = 1;
    static constexpr std::uint32_t Waiters = 2; // a thread may sleep on the futex
    static constexpr std::uint32_t HandOff = 4; // the next unlock hands the lock over
    static constexpr std::uint32_t Handed = 8;  // handed over: the woken thread owns it

    void _LockContended() noexcept
    {
        // relaxed: only picks the next step; the exchanges that take the
        // lock order the shard's data.
        std::uint32_t state = _state.load(std::memory_order_relaxed);
        // A short spin while nobody sleeps on the lock: its holder is most
        // likely running and about to let go (see the head of this file).
        for (int spin = 0; spin < SpinTries && state == Locked; ++spin) {
            _Pause();
            state = _state.load(std::memory_order_relaxed);
            // acquire: as in lock().
            if (state == 0 && _state.compare_exchange_weak(state, Locked,
                                                           std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
                return;
            }
        }
        int beaten = 0;
        bool woken = false;
        for (;;) {
            if (woken && (state & Handed) != 0) {
                // acquire: pairs with the release of the hand-over.
                if (_state.compare_exchange_weak(state, state & ~Handed,
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
                continue;
            }
            if ((state & Locked) == 0) {
                // Taken marked, since others may sleep on the futex; a
                // pending request for a hand-over may be this thread's, and
                // its setter is no longer waiting once it has the lock.
                // acquire: as in lock().
                if (_state.compare_exchange_weak(state, (state | Locked | Waiters) & ~HandOff,
                                                 std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
                continue;
            }
            if (woken) {
                ++beaten;
            }
            const std::uint32_t marked =
                state | Waiters | (beaten >= HandOffAfter ? HandOff : 0);
            // relaxed: a mark, which publishes nothing.
            if (marked != state && !_state.compare_exchange_weak(state, marked,
                                                                 std::memory_order_relaxed,
                                                                 std::memory_order_relaxed)) {
                continue;
            }
            // Returns at once if the state is no longer `marked`. No timeout:
            // see the head of this file.
            syscall(SYS_futex, &_state, FUTEX_WAIT_PRIVATE, marked, nullptr, nullptr, 0);
            woken = true;
            state = _state.load(std::memory_order_relaxed);
        }
    }

    void _UnlockContended(std::uint32_t state) noexcept
    {
        for (;;) {
            if ((state & HandOff) != 0) {
                // Stays locked, for a sleeper to own when woken. release: the
                // hand-over publishes this holder's writes to the next.
                if (_state.compare_exchange_weak(state, Locked | Waiters | Handed,
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                    _Wake();
                    return;
                }
                continue;
            }
            // release: as in unlock().
            if (_state.compare_exchange_weak(state, 0, std::memory_order_release,
                                             std::memory_order_relaxed)) {
                if ((state & Waiters) != 0) {
                    _Wake();
                }
                return;
            }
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

    void _Wake() noexcept
    {
        syscall(SYS_futex, &_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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
