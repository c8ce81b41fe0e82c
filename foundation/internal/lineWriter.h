// Lq_LineWriter: one report line built in a fixed buffer on the writer's
// stack and written to a descriptor, without the heap.
//
// A report matters most when memory runs out, so the sinks that write lines
// (standard error, JSON Lines) build them here rather than in a string. A
// line that fits the buffer (Capacity bytes, PIPE_BUF on Linux, so that a
// pipe takes it in one piece) is built before the destination's lock is
// taken and written with one write; a longer one takes the lock when the
// buffer first fills and is written a buffer at a time, the lock held until
// the line ends, so that no other line comes between its pieces. A piece
// that the descriptor cannot take drops the rest of the line.
//
// Library-internal; the header is not installed.

#ifndef LQ_FOUNDATION_INTERNAL_LINE_WRITER_H
#define LQ_FOUNDATION_INTERNAL_LINE_WRITER_H

#include "foundation/internal/reportEscaping.h"

#include <cstddef>

class Lq_LineWriter : public Lq_TextOut {
public:
    static constexpr std::size_t Capacity = 4096;

    Lq_LineWriter() noexcept = default;

    Lq_LineWriter(const Lq_LineWriter&) = delete;
    Lq_LineWriter& operator=(const Lq_LineWriter&) = delete;

    // Appends to the line, writing the buffer out first when it is full.
    void Append(const char* data, std::size_t size) noexcept override;

    // Writes what is left of the line and lets the destination go.
    void Finish() noexcept;

protected:
    // Never destroyed through the base; a derived writer calls Finish.
    ~Lq_LineWriter() = default;

    // The destination's lock, taken before the first piece is written and
    // held until the line ends; and the descriptor to write to, asked for
    // under it.
    virtual void Lock() noexcept = 0;
    virtual void Unlock() noexcept = 0;
    virtual int Descriptor() noexcept = 0;

private:
    // Writes the buffer out, the lock taken if it is not yet.
    void _WriteBuffer() noexcept;

    char _buffer[Capacity];
    std::size_t _used = 0;
    bool _locked = false;
    bool _failed = false; // a piece was dropped: so is the rest of the line
};

#endif // LQ_FOUNDATION_INTERNAL_LINE_WRITER_H
