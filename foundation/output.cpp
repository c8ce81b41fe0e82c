#include "foundation/output.h"

#include "foundation/internal/cancellationHold.h"

#include <cerrno>
#include <climits>

#if defined(_WIN32)

#include <io.h>

// Windows has neither SIGPIPE nor SIGXFSZ, and its C runtime's descriptors
// do not take signals or report EAGAIN: a loop over partial writes is all.
bool LqWriteAll(int fd, const void* data, std::size_t size) noexcept
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const unsigned chunk = size < INT_MAX ? static_cast<unsigned>(size) : INT_MAX;
        const int written = _write(fd, next, chunk);
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

#else

#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Blocks SIGPIPE and SIGXFSZ in the calling thread for its lifetime, so that
// a write to a broken pipe or past the file-size limit fails with an error
// instead of ending the process, and restores the thread's mask after.
class WriteSignalGuard {
public:
    WriteSignalGuard() noexcept
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        sigaddset(&blocked, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &blocked, &_saved);
        // Taken once they are blocked: what is pending now was not raised by
        // these writes, and is left for the caller.
        sigpending(&_pendingBefore);
    }

    ~WriteSignalGuard() { pthread_sigmask(SIG_SETMASK, &_saved, nullptr); }

    WriteSignalGuard(const WriteSignalGuard&) = delete;
    WriteSignalGuard& operator=(const WriteSignalGuard&) = delete;

    // Consumes the signal that a write failing with error raised: SIGPIPE
    // with EPIPE, SIGXFSZ with EFBIG. One that was pending before stays.
    void ConsumeRaisedBy(int error) noexcept
    {
        const int raised = error == EPIPE ? SIGPIPE : error == EFBIG ? SIGXFSZ : 0;
        if (raised == 0 || sigismember(&_pendingBefore, raised) == 1) {
            return;
        }
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, raised);
        // A zero timeout: take it if it is pending, never wait for one.
        const timespec zero = {0, 0};
        while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

private:
    sigset_t _saved;
    sigset_t _pendingBefore;
};

// Waits until fd can take more bytes. Returns 0, or poll's error.
int WaitUntilWritable(int fd) noexcept
{
    pollfd entry = {fd, POLLOUT, 0};
    while (poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    // Readiness or an error condition: the next write tells which.
    return 0;
}

// Writes the whole buffer. Returns 0, or the error that ended the writing.
int WriteLoop(int fd, const char* next, std::size_t size) noexcept
{
    while (size > 0) {
        const std::size_t chunk = size < SSIZE_MAX ? size : SSIZE_MAX;
        const ssize_t written = ::write(fd, next, chunk);
        if (written > 0) {
            next += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0) {
            // Nothing taken and no error: give up rather than spin.
            return EIO;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            const int waitError = WaitUntilWritable(fd);
            if (waitError != 0) {
                return waitError;
            }
            continue;
        }
        return error;
    }
    return 0;
}

} // namespace

bool LqWriteAll(int fd, const void* data, std::size_t size) noexcept
{
    // write and poll are cancellation points, and this is noexcept.
    const Lq_CancellationHold hold;
    int error = 0;
    {
        WriteSignalGuard guard;
        error = WriteLoop(fd, static_cast<const char*>(data), size);
        guard.ConsumeRaisedBy(error);
    }
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

#endif
