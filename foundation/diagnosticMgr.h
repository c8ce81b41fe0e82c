// LqDiagnosticMgr: the process-wide receiver of warnings and errors.
//
// Reports are written to standard error, one line each, in the form that
// compilers use so that editors and CI logs link to the place:
//
//   path/to/file.cpp:42: warning: message (in FunctionName)
//   path/to/file.cpp:57: error: message (in FunctionName)
//
// Every error takes the next error serial. While an LqErrorMark is active on
// a thread, errors posted on that thread stay on record for the mark's clean
// test. Warnings are never errors and never make a mark unclean.
//
// Thread-safe: reports may be posted from any thread at once; each line is
// written by a single call, so lines do not interleave.

#ifndef LQ_FOUNDATION_DIAGNOSTIC_MGR_H
#define LQ_FOUNDATION_DIAGNOSTIC_MGR_H

#include "foundation/api.h"
#include "foundation/callContext.h"

#include <atomic>
#include <cstdint>
#include <string>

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

    LqDiagnosticMgr() = default;
    ~LqDiagnosticMgr() = default;

    // Bookkeeping of the calling thread's active marks.
    static void _BeginMark() noexcept;
    static void _EndMark() noexcept;
    static bool _HasErrorSince(std::uint64_t serial) noexcept;

    std::atomic<std::uint64_t> _nextErrorSerial{0};
};

#endif // LQ_FOUNDATION_DIAGNOSTIC_MGR_H
