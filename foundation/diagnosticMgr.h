// LqDiagnosticMgr: the process-wide receiver of warnings and errors.
//
// Reports are written to standard error, one line each, in the form that
// compilers use so that editors and CI logs link to the place:
//
//   path/to/file.cpp:42: warning: message (in FunctionName)
//   path/to/file.cpp:57: error: message (in FunctionName)
//
// The file name, the message and the function name are escaped, so that a
// report is one line that shows every byte and cannot rewrite a terminal or
// a log: a backslash becomes \\, newline and tab \n and \t, other control
// bytes, DEL and bytes that are not part of valid UTF-8 \xHH, and the C1
// controls U+0080-U+009F, the separators U+2028 and U+2029 and every code
// point of general category Cf (format: directional marks, embeddings,
// overrides and isolates, zero-width characters, U+FEFF, tag characters...)
// \uXXXX, or \UXXXXXXXX beyond U+FFFF (hex digits in lower case). Other
// valid UTF-8 is kept as it is.
//
// Each line goes straight to the standard error descriptor with LqWriteAll,
// after whatever stdio holds for stderr: nothing waits in a buffer, a full or
// non-blocking descriptor delays the line instead of losing it, and a line
// that cannot be written (a broken pipe, the file-size limit) is dropped
// without a signal ending the process.
//
// Every error takes the next error serial. While an LqErrorMark is active on
// a thread, errors posted on that thread stay on record for the mark's clean
// test. Warnings are never errors and never make a mark unclean.
//
// Thread-safe: reports may be posted from any thread at once; each line is
// written whole under the stderr stream's lock, so lines do not interleave
// with each other or with stdio output to stderr.

#ifndef LQ_FOUNDATION_DIAGNOSTIC_MGR_H
#define LQ_FOUNDATION_DIAGNOSTIC_MGR_H

#include "foundation/api.h"
#include "foundation/callContext.h"

#include <atomic>
#include <cstdint>
#include <string>

template <class T>
class LqNeverDestroyed;

// The process-wide diagnostics manager.
class LqDiagnosticMgr {
public:
    // The manager; created on first use and never destroyed.
    LQ_API static LqDiagnosticMgr& GetInstance();

    LqDiagnosticMgr(const LqDiagnosticMgr&) = delete;
    LqDiagnosticMgr& operator=(const LqDiagnosticMgr&) = delete;

    // The serial that the next error posted will take.
    std::uint64_t GetNextErrorSerial() const noexcept
    {
        // relaxed: a mark tests only errors posted on its own thread, whose
        // increments come before this load in that thread's order.
        return _nextErrorSerial.load(std::memory_order_relaxed);
    }

    // Reports a warning; nothing is recorded.
    LQ_API void PostWarning(const LqCallContext& context, const std::string& message);

    // Reports an error and records it for the thread's active error marks.
    LQ_API void PostError(const LqCallContext& context, const std::string& message);

private:
    friend class LqErrorMark;
    friend class LqNeverDestroyed<LqDiagnosticMgr>;

    LqDiagnosticMgr() = default;
    ~LqDiagnosticMgr() = default;

    // Bookkeeping of the calling thread's active marks.
    static void _BeginMark() noexcept;
    static void _EndMark() noexcept;
    static bool _HasErrorSince(std::uint64_t serial) noexcept;

    std::atomic<std::uint64_t> _nextErrorSerial{0};
};

#endif // LQ_FOUNDATION_DIAGNOSTIC_MGR_H
