/// @file
/// LqWriteAll: writing a whole buffer to a descriptor, whatever the
/// descriptor's state.
///
/// @code
///   if (!LqWriteAll(STDOUT_FILENO, "OK\n", 3)) { ... dropped; errno says why ... }
/// @endcode
///
/// Standard output and standard error are whatever the caller was given: a
/// pipe whose reader has gone, a file at its size limit, a non-blocking pipe
/// that is full, a descriptor that a signal interrupts. LqWriteAll writes the
/// whole buffer or reports that it could not, and leaves the process running
/// with its signal state as it was.

#ifndef LQ_FOUNDATION_OUTPUT_H
#define LQ_FOUNDATION_OUTPUT_H

#include "foundation/api.h"

#include <cstddef>

/// Writes size bytes from data to fd. Continues partial writes, retries writes
/// interrupted by a signal, and when fd is non-blocking and full waits with
/// poll until it takes more. Returns true when every byte was written; false
/// on any other error (a broken pipe, the file-size limit, a full device, a
/// bad descriptor), with errno set by the failed write and the rest dropped.
///
/// SIGPIPE and SIGXFSZ are blocked in the calling thread while it writes; a
/// SIGPIPE or SIGXFSZ that a failed write raised is consumed before they are
/// unblocked, unless one was already pending. Dispositions, other threads'
/// masks and the process's pending signals are left alone.
///
/// Cancellation is held off while it writes (write and poll are cancellation
/// points): a pthread_cancel that comes meanwhile is acted on at the thread's
/// next cancellation point after it returns.
///
/// Thread-safe: it keeps no state; concurrent calls on one descriptor may
/// interleave.
LQ_API bool LqWriteAll(int fd, const void* data, std::size_t size) noexcept;

#endif // LQ_FOUNDATION_OUTPUT_H
