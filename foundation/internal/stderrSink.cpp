#include "foundation/internal/stderrSink.h"

#include "foundation/internal/diagnosticRecord.h"
#include "foundation/internal/reportEscaping.h"
#include "foundation/neverDestroyed.h"
#include "foundation/output.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// Appends value in decimal.
void AppendDecimal(std::string& out, std::uint64_t value)
{
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out += digits[--count];
    }
}

void AppendEscaped(std::string& out, const char* text)
{
    Lq_AppendLineEscaped(out, text, std::strlen(text));
}

// Holds the stderr stream's lock, which serialises report lines with one
// another and with stdio writers of stderr, so that lines never interleave.
// Where threads can be cancelled, cancellation is held off meanwhile: write
// and poll are cancellation points, and a thread cancelled there would leave
// stderr locked for every later report. The C library resets the stream's
// lock in a forked child, so a child forked while a line is written can
// still write its own.
class StderrLock {
public:
#if defined(_WIN32)
    StderrLock() noexcept
    {
        _lock_file(stderr);
    }
    ~StderrLock()
    {
        _unlock_file(stderr);
    }
#else
    StderrLock() noexcept
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &_cancelState);
        flockfile(stderr);
    }
    ~StderrLock()
    {
        funlockfile(stderr);
        pthread_setcancelstate(_cancelState, nullptr);
    }

private:
    int _cancelState = 0;
#endif

public:
    StderrLock(const StderrLock&) = delete;
    StderrLock& operator=(const StderrLock&) = delete;
};

// Writes one whole line to the standard error descriptor, or drops it when
// the descriptor cannot take it.
void WriteLine(const std::string& line) noexcept
{
    const StderrLock lock;
    // Whatever stdio holds for stderr was written before this line.
    std::fflush(stderr);
    const int fd = fileno(stderr);
    if (fd >= 0) {
        LqWriteAll(fd, line.data(), line.size());
    }
}

// Appends the report line of report, its newline included.
void AppendReportLine(std::string& out, const LqDiagnostic& report)
{
    // The fields directly: this is the library's own record.
    const Lq_DiagnosticRecord& record = Lq_DiagnosticRecord::Of(report);
    AppendEscaped(out, record.file);
    out += ':';
    AppendDecimal(out, record.line);
    if (record.kind == LqDiagnostic::Kind::FailedVerification) {
        out += ": error: Failed verification: '";
        AppendEscaped(out, record.condition);
        out += '\'';
        if (!record.message.empty()) {
            out += " -- ";
            Lq_AppendLineEscaped(out, record.message.data(), record.message.size());
        }
    } else {
        out += record.kind == LqDiagnostic::Kind::Warning ? ": warning: " : ": error: ";
        Lq_AppendLineEscaped(out, record.message.data(), record.message.size());
    }
    if (*record.function) {
        out += " (in ";
        AppendEscaped(out, record.function);
        out += ')';
    }
    out += '\n';
}

// Writes each report as one line to standard error.
class StderrSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        // A line that cannot be built for want of memory is dropped, as one
        // that cannot be written is.
        try {
            // One allocation for the line as it comes out when nothing in
            // it needs escaping, instead of one for each text appended.
            const Lq_DiagnosticRecord& record = Lq_DiagnosticRecord::Of(report);
            std::string line;
            line.reserve(std::strlen(record.file) + std::strlen(record.function) +
                         std::strlen(record.condition) + record.message.size() + 64);
            AppendReportLine(line, report);
            WriteLine(line);
        } catch (const std::bad_alloc&) {
        }
    }
};

} // namespace

LqDiagnosticSink& Lq_GetStderrSink() noexcept
{
    static LqNeverDestroyed<StderrSink> sink;
    return *sink;
}
