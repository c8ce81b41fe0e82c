#include "foundation/diagnosticMgr.h"

#include "foundation/internal/diagnosticRecord.h"
#include "foundation/internal/errnoKeeper.h"
#include "foundation/internal/sinkRegistry.h"
#include "foundation/internal/stderrSink.h"
#include "foundation/neverDestroyed.h"

#include <string>
#include <thread>

namespace {

// The calling thread's error record. Only the owning thread touches it.
struct ThreadErrors {
    std::size_t activeMarks = 0;
    bool hasError = false;        // an error is on record
    std::uint64_t lastSerial = 0; // the latest error on record
};

thread_local ThreadErrors threadErrors;

// Takes the next error serial and puts the error on the thread's record for
// its active marks.
std::uint64_t TakeErrorSerial(std::atomic<std::uint64_t>& nextErrorSerial) noexcept
{
    // relaxed: the serial only orders errors; marks test their own thread's.
    const std::uint64_t serial = nextErrorSerial.fetch_add(1, std::memory_order_relaxed);
    ThreadErrors& errors = threadErrors;
    if (errors.activeMarks > 0) {
        errors.hasError = true;
        errors.lastSerial = serial;
    }
    return serial;
}

// Hands the report to the sinks, unless its context is hidden.
void Deliver(LqDiagnostic::Kind kind, std::uint64_t serial, const LqCallContext& context,
             const char* condition, std::string_view message, const Lq_ErrnoKeeper& posterErrno)
{
    if (context.hidden) {
        return;
    }
    // The plain name, or the full signature where there is no plain name.
    const char* function =
        context.function && *context.function ? context.function : context.prettyFunction;
    const Lq_DiagnosticRecord record(kind, serial, context.file ? context.file : "", context.line,
                                     function ? function : "", condition ? condition : "", message,
                                     std::this_thread::get_id());
    Lq_DeliverReport(record, posterErrno.Get());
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
    const Lq_ErrnoKeeper posterErrno;
    Deliver(LqDiagnostic::Kind::Warning, LqDiagnostic::NoErrorSerial, context, nullptr, message,
            posterErrno);
}

void LqDiagnosticMgr::PostError(const LqCallContext& context, const std::string& message)
{
    const Lq_ErrnoKeeper posterErrno;
    const std::uint64_t serial = TakeErrorSerial(_nextErrorSerial);
    Deliver(LqDiagnostic::Kind::Error, serial, context, nullptr, message, posterErrno);
}

void LqDiagnosticMgr::PostFailedVerification(const LqCallContext& context, const char* condition,
                                             const char* message)
{
    const Lq_ErrnoKeeper posterErrno;
    const std::uint64_t serial = TakeErrorSerial(_nextErrorSerial);
    Deliver(LqDiagnostic::Kind::FailedVerification, serial, context, condition,
            message ? std::string_view(message) : std::string_view(), posterErrno);
}

void LqDiagnosticMgr::AddSink(LqDiagnosticSink* sink)
{
    Lq_AddSink(sink, LqDiagnosticKinds::All());
}

void LqDiagnosticMgr::AddSink(LqDiagnosticSink* sink, LqDiagnosticKinds kinds)
{
    Lq_AddSink(sink, kinds);
}

void LqDiagnosticMgr::RemoveSink(LqDiagnosticSink* sink)
{
    Lq_RemoveSink(sink);
}

LqDiagnosticSink& LqDiagnosticMgr::GetStderrSink() noexcept
{
    return Lq_GetStderrSink();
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
