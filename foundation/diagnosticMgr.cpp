#include "foundation/diagnosticMgr.h"

#include "foundation/neverDestroyed.h"
#include "foundation/output.h"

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

// The length of the valid UTF-8 sequence that begins at text, with its code
// point in *codePoint; 0 when none begins there (a byte that cannot lead,
// a sequence cut short, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t DecodeUtf8(const unsigned char* text, std::size_t available, char32_t* codePoint)
{
    const unsigned char lead = text[0];
    std::size_t length;
    char32_t value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3fu);
    }
    static const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

// Valid code points that a terminal or viewer acts on instead of showing:
// C1 controls, the line and paragraph separators, and the bidirectional
// overrides and isolates.
bool IsInvisibleControl(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Appends size bytes of text, escaped so that a report stays one line that
// shows every byte and reads back unambiguously: a backslash as \\, newline
// and tab as \n and \t, other C0 controls, DEL and bytes that are not part of
// valid UTF-8 as \xHH, invisible controls as \uXXXX (lower-case hex). Other
// valid UTF-8 is copied unchanged.
void AppendEscaped(std::string& out, const char* text, std::size_t size)
{
    static const char hex[] = "0123456789abcdef";
    const auto appendByte = [&out](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    out.reserve(out.size() + size);
    while (p < end) {
        // Printable ASCII other than the backslash is copied a run at a time.
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\') {
            ++run;
        }
        if (run != p) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
        }
        // What is left of ASCII: the backslash, the C0 controls and DEL.
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                appendByte(c);
            }
            ++p;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(p, static_cast<std::size_t>(end - p), &codePoint);
        if (length == 0) {
            appendByte(c);
            ++p;
        } else if (IsInvisibleControl(codePoint)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hex[(codePoint >> shift) & 0xf];
            }
            p += length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

void AppendEscaped(std::string& out, const char* text)
{
    if (text) {
        AppendEscaped(out, text, std::strlen(text));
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
    AppendEscaped(line, message.data(), message.size());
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
