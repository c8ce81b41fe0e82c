#include "foundation/internal/stderrSink.h"

#include "foundation/internal/cancellationHold.h"
#include "foundation/internal/diagnosticRecord.h"
#include "foundation/internal/lineWriter.h"
#include "foundation/internal/reportEscaping.h"
#include "foundation/neverDestroyed.h"

#include <cstdio>
#include <cstring>

namespace {

void AppendEscaped(Lq_TextOut& out, const char* text)
{
    Lq_AppendLineEscaped(out, text, std::strlen(text));
}

// Writes a line to the standard error descriptor under the stderr stream's
// lock, which serialises report lines with one another and with stdio
// writers of stderr, so that lines never interleave; whatever stdio holds
// for stderr is written first. Where threads can be cancelled, cancellation
// is held off meanwhile: write and poll are cancellation points, and a
// thread cancelled there would leave stderr locked for every later report.
// The C library resets the stream's lock in a forked child, so a fork does
// not wait for a line being written, and the child can write its own.
class StderrLineWriter final : public Lq_LineWriter {
public:
    StderrLineWriter() noexcept = default;
    ~StderrLineWriter() { Finish(); }

    StderrLineWriter(const StderrLineWriter&) = delete;
    StderrLineWriter& operator=(const StderrLineWriter&) = delete;

private:
    void Lock() noexcept override
    {
#if defined(_WIN32)
        _lock_file(stderr);
#else
        flockfile(stderr);
#endif
        std::fflush(stderr);
    }

    void Unlock() noexcept override
    {
#if defined(_WIN32)
        _unlock_file(stderr);
#else
        funlockfile(stderr);
#endif
    }

    int Descriptor() noexcept override
    {
        return fileno(stderr);
    }

    Lq_CancellationHold _hold; // from before the lock to after it
};

// Appends the report line of report, its newline included.
void AppendReportLine(Lq_TextOut& out, const LqDiagnostic& report)
{
    // The fields directly: this is the library's own record.
    const Lq_DiagnosticRecord& record = Lq_DiagnosticRecord::Of(report);
    AppendEscaped(out, record.file);
    out.Append(":", 1);
    Lq_AppendDecimal(out, record.line);
    if (record.kind == LqDiagnostic::Kind::FailedVerification) {
        out.AppendText(": error: Failed verification: '");
        AppendEscaped(out, record.condition);
        out.Append("'", 1);
        if (!record.message.empty()) {
            out.AppendText(" -- ");
            Lq_AppendLineEscaped(out, record.message.data(), record.message.size());
        }
    } else {
        out.AppendText(record.kind == LqDiagnostic::Kind::Warning ? ": warning: " : ": error: ");
        Lq_AppendLineEscaped(out, record.message.data(), record.message.size());
    }
    if (*record.function) {
        out.AppendText(" (in ");
        AppendEscaped(out, record.function);
        out.Append(")", 1);
    }
    // A limited site's count, only when there is one: every other line stays
    // as it was.
    if (record.suppressed != 0) {
        out.AppendText(" [");
        Lq_AppendDecimal(out, record.suppressed);
        out.AppendText(" suppressed since the previous report from here");
        if (record.summary) {
            out.AppendText("; a summary");
        }
        out.Append("]", 1);
    }
    out.Append("\n", 1);
}

// Writes each report as one line to standard error. It needs no heap, so a
// report that was posted is written even when memory has run out.
class StderrSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        StderrLineWriter line;
        AppendReportLine(line, report);
    }
};

} // namespace

LqDiagnosticSink& Lq_GetStderrSink() noexcept
{
    static LqNeverDestroyed<StderrSink> sink;
    return *sink;
}
