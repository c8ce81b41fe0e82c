/*
 * Gathers a line's pieces in the buffer and flushes it under the destination's lock, taken at the
 * first flush.
 */
#include "foundation/internal/lineWriter.h"

#include "foundation/output.h"

#include <cstring>

void Lq_LineWriter::Append(const char* data, std::size_t size) noexcept
{
    while (size > 0) {
        // Flushes only when more bytes follow, so a line of exactly 4096 still goes out in one
        // write.
        if (_used == Capacity) {
            _WriteBuffer();
        }
        const std::size_t room = Capacity - _used;
        const std::size_t piece = size < room ? size : room;
        std::memcpy(_buffer + _used, data, piece);
        _used += piece;
        data += piece;
        size -= piece;
    }
}

void Lq_LineWriter::Finish() noexcept
{
    if (_used > 0) {
        _WriteBuffer();
    }
    if (_locked) {
        _locked = false;
        Unlock();
    }
}

void Lq_LineWriter::_WriteBuffer() noexcept
{
    if (!_locked) {
        Lock();
        _locked = true;
    }
    if (!_failed) {
        const int fd = Descriptor();
        _failed = fd < 0 || !LqWriteAll(fd, _buffer, _used);
    }
    // Emptied even after a failure, or Append would loop forever without room.
    _used = 0;
}
