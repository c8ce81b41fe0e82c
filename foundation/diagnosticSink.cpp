/*
 * Out-of-line getters through which a sink reads a report: each has Lq_DiagnosticRecord::Of turn
 * the opaque LqDiagnostic into the library's record and returns one field, so the record's layout
 * stays out of user code.
 */
#include "foundation/diagnosticSink.h"

#include "foundation/internal/diagnosticRecord.h"

LqDiagnostic::Kind LqDiagnostic::GetKind() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).kind;
}

std::uint64_t LqDiagnostic::GetErrorSerial() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).errorSerial;
}

// A summary from PostSuppressedCounts is posted with copied texts, since the site's module may be
// unloaded by then.
const char* LqDiagnostic::GetFile() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).file;
}

std::uint64_t LqDiagnostic::GetLine() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).line;
}

const char* LqDiagnostic::GetFunction() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).function;
}

const char* LqDiagnostic::GetCondition() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).condition;
}

std::string_view LqDiagnostic::GetMessage() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).message;
}

std::thread::id LqDiagnostic::GetThreadId() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).threadId;
}

// Claimed before delivery: with EVERY_N at 3, the post at index 3 moves the mark from 1 to 4 and
// carries 2, for posts 1 and 2.
std::uint64_t LqDiagnostic::GetSuppressedCount() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).suppressed;
}

bool LqDiagnostic::IsSummary() const noexcept
{
    return Lq_DiagnosticRecord::Of(*this).summary;
}
