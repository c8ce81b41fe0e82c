// Lq_ErrnoKeeper: gives a poster its errno back.
//
// Code that posts a report and then reports errno must print its own
// cause, not one that formatting, a sink or a failed write left behind.
// Every posting entry point keeps errno with one of these.
//
// Library-internal; the header is not installed.

#ifndef LQ_FOUNDATION_INTERNAL_ERRNO_KEEPER_H
#define LQ_FOUNDATION_INTERNAL_ERRNO_KEEPER_H

#include <cerrno>

// Saves errno on construction and restores it on destruction.
class Lq_ErrnoKeeper {
public:
    Lq_ErrnoKeeper() noexcept : _saved(errno) {}
    ~Lq_ErrnoKeeper() { errno = _saved; }

    Lq_ErrnoKeeper(const Lq_ErrnoKeeper&) = delete;
    Lq_ErrnoKeeper& operator=(const Lq_ErrnoKeeper&) = delete;

    // The value saved.
    int Get() const noexcept { return _saved; }

    // Puts the value saved back now.
    void Restore() const noexcept { errno = _saved; }

private:
    int _saved;
};

#endif // LQ_FOUNDATION_INTERNAL_ERRNO_KEEPER_H
