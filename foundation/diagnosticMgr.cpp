#include "foundation/diagnosticMgr.h"

#include "foundation/neverDestroyed.h"
#include "foundation/output.h"
#include "foundation/reportEscaping.h"

#include <cstdio>
#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// The calling thread's error record. Only the owning thread touches it.
struct ThreadErrors {
    std::size_t activeMarks = 0;
    bool hasError = false;        // an error is on record
    std::uint64_t lastSerial = 0; // the latest error on record
};

thread_local ThreadErrors threadErrors;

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
    if (text) {
        Lq_AppendLineEscaped(out, text, std::strlen(text));
    }
}

// Holds the stderr stream's lock, which serialises report lines with one
// another and with stdio writers of stderr, so that lines never interleave.
// Where threads can be cancelled, cancellation is held off meanwhile: write
// and poll are cancellation points, and a thread cancelled there would leave
// stderr locked for every later report.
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
void WriteLine(const std::string& line)
{
    const StderrLock lock;
    // Whatever stdio holds for stderr was written before this line.
    std::fflush(stderr);
    const int fd = fileno(stderr);
    if (fd >= 0) {
        LqWriteAll(fd, line.data(), line.size());
    }
}

// Writes "<file>:<line>: <kind>: <message> (in <function>)" to standard error.
void WriteReport(const LqCallContext& context, const char* kind, const std::string& message)
{
    if (context.hidden) {
        return;
    }
    std::string line;
    AppendEscaped(line, context.file);
    line += ':';
    AppendDecimal(line, context.line);
    line += ": ";
    line += kind;
    line += ": ";
    Lq_AppendLineEscaped(line, message.data(), message.size());
    // The plain name, or the full signature where there is no plain name.
    const char* const function =
        context.function && *context.function ? context.function : context.prettyFunction;
    if (function && *function) {
        line += " (in ";
        AppendEscaped(line, function);
        line += ')';
    }
    line += '\n';
    WriteLine(line);
}

} // namespace

LqDiagnosticMgr& LqDiagnosticMgr::GetInstance()
{
    // Never destroyed, so reports posted by late exit handlers still find it.
    static LqNeverDestroyed<LqDiagnosticMgr> instance;
    return *instance;
}

void LqDiagnosticMgr::PostWarning(const LqCallContext& context, const std::string& message)
{
    WriteReport(context, "warning", message);
}

void LqDiagnosticMgr::PostError(const LqCallContext& context, const std::string& message)
{
    // relaxed: the serial only orders errors; marks test their own thread's.
    const std::uint64_t serial = _nextErrorSerial.fetch_add(1, std::memory_order_relaxed);
    ThreadErrors& errors = threadErrors;
    if (errors.activeMarks > 0) {
        errors.hasError = true;
        errors.lastSerial = serial;
    }
    WriteReport(context, "error", message);
}

void LqDiagnosticMgr::_BeginMark() noexcept
{
    ++threadErrors.activeMarks;
}

void LqDiagnosticMgr::_EndMark() noexcept
{
    ThreadErrors& errors = threadErrors;
    // With no mark left, nobody can ask for the record any more.
    if (errors.activeMarks > 0 && --errors.activeMarks == 0) {
        errors.hasError = false;
    }
}

bool LqDiagnosticMgr::_HasErrorSince(std::uint64_t serial) noexcept
{
    const ThreadErrors& errors = threadErrors;
    return errors.hasError && errors.lastSerial >= serial;
}
