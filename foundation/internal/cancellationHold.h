// Lq_CancellationHold: holds the calling thread's cancellation off for a
// scope.
//
// write, poll and nanosleep are cancellation points. A thread cancelled in
// one of them unwinds from where it is, and in the library that is inside
// noexcept code (a sink's Receive, a sink's destructor, LqWriteAll), where
// the unwinding ends the process, or halfway through a change that leaves a
// lock held or a list leaked. Every wait and write of the library's report
// path holds cancellation off instead: a request that comes meanwhile stays
// pending, and the thread acts on it at its next cancellation point after
// the scope.
//
// Library-internal; the header is not installed. Windows has no
// cancellation: there it does nothing.

#ifndef LQ_FOUNDATION_INTERNAL_CANCELLATION_HOLD_H
#define LQ_FOUNDATION_INTERNAL_CANCELLATION_HOLD_H

#if !defined(_WIN32)
#include <pthread.h>
#endif

class Lq_CancellationHold {
public:
#if defined(_WIN32)
    // User-provided, so that a hold is not taken for an unused variable.
    Lq_CancellationHold() noexcept
    {
    }
    ~Lq_CancellationHold()
    {
    }
#else
    Lq_CancellationHold() noexcept
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &_saved);
    }
    ~Lq_CancellationHold()
    {
        pthread_setcancelstate(_saved, nullptr);
    }
#endif

    Lq_CancellationHold(const Lq_CancellationHold&) = delete;
    Lq_CancellationHold& operator=(const Lq_CancellationHold&) = delete;

#if !defined(_WIN32)
private:
    int _saved = PTHREAD_CANCEL_ENABLE;
#endif
};

#endif // LQ_FOUNDATION_INTERNAL_CANCELLATION_HOLD_H
