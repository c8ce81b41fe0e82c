#include "foundation/diagnosticMgr.h"

#include "foundation/output.h"

#include <cstdio>
#include <string>

#include <pthread.h>

namespace {

// The calling thread's error record. Only the owning thread touches it.
struct ThreadErrors {
    std::size_t activeMarks = 0;
    bool hasError = false;          // an error is on record
    std::uint64_t lastSerial = 0;   // the latest error on record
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

// Appends text with control characters escaped, so that a report stays on
// one line whatever its arguments held.
void AppendEscaped(std::string& out, const char* text)
{
    static const char hex[] = "0123456789abcdef";
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
}

// Writes one whole line to the standard error descriptor, or drops it when
// the descriptor cannot take it.
void WriteLine(const std::string& line)
{
    // write and poll are cancellation points; cancelled there, the thread
    // would leave stderr locked for every later report.
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    // The stream's lock: serialises report lines with one another and with
    // stdio writers of stderr, so that lines never interleave.
    flockfile(stderr);
    // Whatever stdio holds for stderr was written before this line.
    std::fflush(stderr);
    const int fd = fileno(stderr);
    if (fd >= 0) {
        LqWriteAll(fd, line.data(), line.size());
    }
    funlockfile(stderr);
    pthread_setcancelstate(cancelState, nullptr);
}

// Writes "<file>:<line>: <kind>: <message> (in <function>)" to standard error.
void WriteReport(const LqCallContext& context, const char* kind, const std::string& message)
{
    if (context.hidden) {
        return;
    }
    std::string line;
    AppendEscaped(line, context.file ? context.file : "");
    line += ':';
    AppendDecimal(line, context.line);
    line += ": ";
    line += kind;
    line += ": ";
    AppendEscaped(line, message.c_str());
    if (context.function && *context.function) {
        line += " (in ";
        AppendEscaped(line, context.function);
        line += ')';
    }
    line += '\n';
    WriteLine(line);
}

} // namespace

LqDiagnosticMgr& LqDiagnosticMgr::GetInstance()
{
    static LqDiagnosticMgr* const instance = new LqDiagnosticMgr;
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
