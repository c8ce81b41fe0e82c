// Lq_ForkSafeMutex: a mutex that a forked child finds unlocked, with the
// state it guards whole.
//
// A child forked from a threaded process has the forking thread alone: a
// mutex that another thread held at the fork stays held in the child for
// good, and the child's next post to a sink behind it would hang. Every
// Lq_ForkSafeMutex is on one process-wide list; a pthread_atfork prepare
// handler locks them all, in the list's order, so that the fork happens
// while no other thread is inside any of them, and the parent and child
// handlers unlock them again.
//
// The list's order is the lock order: a mutex built takenFirst goes to the
// front (the sink registry's writer lock, whose holder waits for sinks that
// take the others), every other one to the back. Code that holds one of
// these mutexes must not wait for another.
//
// Library-internal; the header is not installed. On Windows, which has no
// fork, it is a plain mutex.

#ifndef LQ_FOUNDATION_INTERNAL_FORK_SAFE_MUTEX_H
#define LQ_FOUNDATION_INTERNAL_FORK_SAFE_MUTEX_H

#include <mutex>

class Lq_ForkSafeMutex {
public:
    explicit Lq_ForkSafeMutex(bool takenFirst = false);
    ~Lq_ForkSafeMutex();

    Lq_ForkSafeMutex(const Lq_ForkSafeMutex&) = delete;
    Lq_ForkSafeMutex& operator=(const Lq_ForkSafeMutex&) = delete;

    void lock() { _mutex.lock(); }
    void unlock() { _mutex.unlock(); }

private:
    friend struct Lq_ForkSafeMutexList;

    std::mutex _mutex;
    Lq_ForkSafeMutex* _previous = nullptr;
    Lq_ForkSafeMutex* _next = nullptr;
};

#endif // LQ_FOUNDATION_INTERNAL_FORK_SAFE_MUTEX_H
