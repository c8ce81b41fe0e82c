#include "foundation/diagnosticMgr.h"

#include <cstdio>
#include <string>

namespace {

// The calling thread's error record. Only the owning thread touches it.
struct ThreadErrors {
    std::size_t activeMarks = 0;
    bool hasError = false;          // an error is on record
    std::uint64_t lastSerial = 0;   // the latest error on record
};

thread_local ThreadErrors threadErrors;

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

// Writes "<file>:<line>: <kind>: <message> (in <function>)" to standard error.
void WriteReport(const LqCallContext& context, const char* kind, const std::string& message)
{
    if (context.hidden) {
        return;
    }
    std::string line;
    AppendEscaped(line, context.file ? context.file : "");
    line += ':';
    line += std::to_string(context.line);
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
    // One call per line: stdio locks the stream for it, so concurrent reports
    // do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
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
