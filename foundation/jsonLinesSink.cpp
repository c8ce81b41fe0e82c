#include "foundation/jsonLinesSink.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/forkSafeMutex.h"
#include "foundation/internal/lineWriter.h"
#include "foundation/internal/reportEscaping.h"

#include <cstring>

namespace {

void AppendString(Lq_TextOut& out, const char* text)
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

void AppendJsonLine(Lq_TextOut& out, const LqDiagnostic& report)
{
    out.AppendText("{\"kind\":\"");
    out.AppendText(KindName(report.GetKind()));
    out.AppendText("\",\"serial\":");
    if (report.GetErrorSerial() == LqDiagnostic::NoErrorSerial) {
        out.AppendText("null");
    } else {
        Lq_AppendDecimal(out, report.GetErrorSerial());
    }
    out.AppendText(",\"file\":");
    AppendString(out, report.GetFile());
    out.AppendText(",\"line\":");
    Lq_AppendDecimal(out, report.GetLine());
    out.AppendText(",\"function\":");
    AppendString(out, report.GetFunction());
    out.AppendText(",\"condition\":");
    if (report.GetKind() == LqDiagnostic::Kind::FailedVerification) {
        AppendString(out, report.GetCondition());
    } else {
        out.AppendText("null");
    }
    out.AppendText(",\"message\":");
    const std::string_view message = report.GetMessage();
    Lq_AppendJsonString(out, message.data(), message.size());
    // A limited site's count, only when there is one, and whether the report
    // is a summary, only when it is: every other line stays as it was.
    if (report.GetSuppressedCount() != 0) {
        out.AppendText(",\"suppressed\":");
        Lq_AppendDecimal(out, report.GetSuppressedCount());
    }
    if (report.IsSummary()) {
        out.AppendText(",\"summary\":true");
    }
    out.AppendText("}\n");
}

} // namespace

struct LqJsonLinesSink::_Impl {
    explicit _Impl(int fd_) : fd(fd_) {}

    const int fd;
    // One line at a time on fd. It guards only the writes, so a fork does
    // not wait for a line (the descriptor may be a stalled pipe): the child
    // gets the lock new.
    Lq_ForkSafeMutex mutex{Lq_ForkSafeMutex::AtFork::ResetInChild};
};

namespace {

// A line written to the sink's descriptor under its lock. LqWriteAll holds
// cancellation off while it writes, so a thread cancelled meanwhile does
// not leave the sink locked.
class JsonLineWriter final : public Lq_LineWriter {
public:
    JsonLineWriter(Lq_ForkSafeMutex& mutex, int fd) noexcept : _mutex(mutex), _fd(fd) {}
    ~JsonLineWriter() { Finish(); }

    JsonLineWriter(const JsonLineWriter&) = delete;
    JsonLineWriter& operator=(const JsonLineWriter&) = delete;

private:
    void Lock() noexcept override { _mutex.lock(); }
    void Unlock() noexcept override { _mutex.unlock(); }
    int Descriptor() noexcept override { return _fd; }

    Lq_ForkSafeMutex& _mutex;
    const int _fd;
};

} // namespace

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
    Lq_StringOut stringOut(out);
    AppendJsonLine(stringOut, report);
}

void LqJsonLinesSink::_Write(const LqDiagnostic& report) noexcept
{
    // Built without the heap, so that a report posted when memory has run
    // out is written all the same.
    JsonLineWriter line(_impl->mutex, _impl->fd);
    AppendJsonLine(line, report);
}
