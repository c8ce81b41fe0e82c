#include "foundation/jsonLinesSink.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/forkSafeMutex.h"
#include "foundation/internal/reportEscaping.h"
#include "foundation/output.h"

#include <cstring>
#include <mutex>
#include <new>

namespace {

void AppendString(std::string& out, const char* text)
{
    Lq_AppendJsonString(out, text, std::strlen(text));
}

const char* KindName(LqDiagnostic::Kind kind)
{
    switch (kind) {
    case LqDiagnostic::Kind::Warning:
        return "warning";
    case LqDiagnostic::Kind::Error:
        return "error";
    case LqDiagnostic::Kind::FailedVerification:
        return "failedVerification";
    }
    return "error";
}

} // namespace

struct LqJsonLinesSink::_Impl {
    explicit _Impl(int fd_) : fd(fd_) {}

    const int fd;
    Lq_ForkSafeMutex mutex; // one line at a time on fd
};

LqJsonLinesSink::LqJsonLinesSink(int fd) : _impl(new _Impl(fd))
{
}

void LqJsonLinesSink::_Destroy() noexcept
{
    LqDiagnosticMgr::GetInstance().RemoveSink(this);
    delete _impl;
}

void LqJsonLinesSink::AppendLine(std::string& out, const LqDiagnostic& report)
{
    out += "{\"kind\":\"";
    out += KindName(report.GetKind());
    out += "\",\"serial\":";
    const std::uint64_t serial = report.GetErrorSerial();
    out += report.GetKind() == LqDiagnostic::Kind::Warning ? "null" : std::to_string(serial);
    out += ",\"file\":";
    AppendString(out, report.GetFile());
    out += ",\"line\":";
    out += std::to_string(report.GetLine());
    out += ",\"function\":";
    AppendString(out, report.GetFunction());
    out += ",\"condition\":";
    if (report.GetKind() == LqDiagnostic::Kind::FailedVerification) {
        AppendString(out, report.GetCondition());
    } else {
        out += "null";
    }
    out += ",\"message\":";
    const std::string_view message = report.GetMessage();
    Lq_AppendJsonString(out, message.data(), message.size());
    out += "}\n";
}

void LqJsonLinesSink::_Write(const LqDiagnostic& report) noexcept
{
    try {
        std::string line;
        AppendLine(line, report);
        // LqWriteAll holds cancellation off while it writes, so a thread
        // cancelled meanwhile does not leave the sink locked.
        const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
        LqWriteAll(_impl->fd, line.data(), line.size());
    } catch (const std::bad_alloc&) {
        // A line that cannot be built for want of memory is dropped.
    }
}
