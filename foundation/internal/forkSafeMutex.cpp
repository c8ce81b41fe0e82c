#include "foundation/internal/forkSafeMutex.h"

#if defined(_WIN32)

Lq_ForkSafeMutex::Lq_ForkSafeMutex(AtFork)
{
}

Lq_ForkSafeMutex::~Lq_ForkSafeMutex() = default;

#else

#include "foundation/neverDestroyed.h"

#include <new>

#include <pthread.h>

// The process-wide list of fork-safe mutexes, and the fork handlers that
// take them. The list's own mutex is taken first and released last, so the
// list does not change while a fork walks it.
struct Lq_ForkSafeMutexList {
    static std::mutex& Mutex() noexcept
    {
        // Never destroyed: fork-safe mutexes of other never-destroyed
        // objects outlive static destruction.
        static LqNeverDestroyed<std::mutex> mutex;
        return *mutex;
    }

    static Lq_ForkSafeMutex* first;
    static Lq_ForkSafeMutex* last;

    static void Prepare() noexcept
    {
        Mutex().lock();
        for (Lq_ForkSafeMutex* m = first; m; m = m->_next) {
            if (!m->_resetInChild) {
                m->_mutex.lock();
            }
        }
    }

    static void ReleaseInParent() noexcept
    {
        for (Lq_ForkSafeMutex* m = first; m; m = m->_next) {
            if (!m->_resetInChild) {
                m->_mutex.unlock();
            }
        }
        Mutex().unlock();
    }

    // The child's single thread is the one that took the others. A mutex
    // left alone by the fork may be held by a thread of the parent: a new
    // one takes its place (the held one is never used again, so nothing
    // needs its destructor).
    static void ReleaseInChild() noexcept
    {
        for (Lq_ForkSafeMutex* m = first; m; m = m->_next) {
            if (m->_resetInChild) {
                new (&m->_mutex) std::mutex;
            } else {
                m->_mutex.unlock();
            }
        }
        Mutex().unlock();
    }

    static void RegisterHandlers() noexcept
    {
        static const int registered = pthread_atfork(Prepare, ReleaseInParent, ReleaseInChild);
        (void)registered;
    }
};

Lq_ForkSafeMutex* Lq_ForkSafeMutexList::first = nullptr;
Lq_ForkSafeMutex* Lq_ForkSafeMutexList::last = nullptr;

Lq_ForkSafeMutex::Lq_ForkSafeMutex(AtFork atFork) : _resetInChild(atFork == AtFork::ResetInChild)
{
    Lq_ForkSafeMutexList::RegisterHandlers();
    const std::lock_guard<std::mutex> lock(Lq_ForkSafeMutexList::Mutex());
    Lq_ForkSafeMutex*& first = Lq_ForkSafeMutexList::first;
    Lq_ForkSafeMutex*& last = Lq_ForkSafeMutexList::last;
    if (atFork == AtFork::TakenFirst) {
        _next = first;
        (first ? first->_previous : last) = this;
        first = this;
    } else {
        _previous = last;
        (last ? last->_next : first) = this;
        last = this;
    }
}

Lq_ForkSafeMutex::~Lq_ForkSafeMutex()
{
    const std::lock_guard<std::mutex> lock(Lq_ForkSafeMutexList::Mutex());
    (_previous ? _previous->_next : Lq_ForkSafeMutexList::first) = _next;
    (_next ? _next->_previous : Lq_ForkSafeMutexList::last) = _previous;
}

#endif
