// Reading a descriptor (a pipe's read end) to its end, for tests that take
// what a writer sent. POSIX only.

#ifndef LQ_FOUNDATION_TESTENV_READ_TO_END_H
#define LQ_FOUNDATION_TESTENV_READ_TO_END_H

#include <cerrno>
#include <cstddef>
#include <string>

#include <sys/types.h>
#include <unistd.h>

// Appends what fd gives to text, in reads of at most Chunk bytes, until the
// end of the file or a read that fails for another reason than a signal.
template <std::size_t Chunk>
void ReadToEnd(int fd, std::string& text)
{
    char buffer[Chunk];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            break;
        }
    }
}

#endif // LQ_FOUNDATION_TESTENV_READ_TO_END_H
