// Lq_ForkSafeMutex: a mutex that a forked child finds unlocked, with the
// state it guards whole.
//
// A child forked from a threaded process has the forking thread alone: a
// mutex that another thread held at the fork stays held in the child for
// good, and the child's next post to a sink behind it would hang. Every
// Lq_ForkSafeMutex is on one process-wide list, which pthread_atfork
// handlers walk. What they do with a mutex depends on what it guards:
//
// - State that a fork could tear (a list, a vector): the prepare handler
//   locks the mutex, so that the fork happens while no other thread is
//   inside it, and the parent and child handlers unlock it. Such a mutex's
//   critical sections must never block (no I/O, no waiting for another
//   thread), since every fork waits for them.
// - Only a write to a descriptor (ResetInChild): the fork does not wait for
//   it. The child handler makes the mutex new and unlocked instead, as the C
//   library does with stdio's stream locks: the thread that held it in the
//   parent goes on there, and the child has nothing half done to protect.
//
// The list's order is the lock order: a mutex built TakenFirst goes to the
// front (the sink registry's writer lock), every other one to the back.
// Code that holds one of these mutexes must not wait for another.
//
// Library-internal; the header is not installed. On Windows, which has no
// fork, it is a plain mutex.

#ifndef LQ_FOUNDATION_INTERNAL_FORK_SAFE_MUTEX_H
#define LQ_FOUNDATION_INTERNAL_FORK_SAFE_MUTEX_H

#include <mutex>

class Lq_ForkSafeMutex {
public:
    // What a fork does with the mutex.
    enum class AtFork {
        Taken,        // locked around the fork, after the TakenFirst ones
        TakenFirst,   // locked around the fork, before every other one
        ResetInChild, // not waited for; made new in the child
    };

    explicit Lq_ForkSafeMutex(AtFork atFork = AtFork::Taken);
    ~Lq_ForkSafeMutex();

    Lq_ForkSafeMutex(const Lq_ForkSafeMutex&) = delete;
    Lq_ForkSafeMutex& operator=(const Lq_ForkSafeMutex&) = delete;

    void lock() { _mutex.lock(); }
    void unlock() { _mutex.unlock(); }

private:
    friend struct Lq_ForkSafeMutexList;

    std::mutex _mutex;
    bool _resetInChild = false;
    Lq_ForkSafeMutex* _previous = nullptr;
    Lq_ForkSafeMutex* _next = nullptr;
};

#endif // LQ_FOUNDATION_INTERNAL_FORK_SAFE_MUTEX_H
