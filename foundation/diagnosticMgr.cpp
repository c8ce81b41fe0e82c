#include "foundation/diagnosticMgr.h"

#include "foundation/internal/diagnosticPost.h"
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

} // namespace

std::uint64_t Lq_RecordError() noexcept
{
    // relaxed: the serial only orders errors; marks test their own thread's.
    const std::uint64_t serial =
        LqDiagnosticMgr::GetInstance()._nextErrorSerial.fetch_add(1, std::memory_order_relaxed);
    ThreadErrors& errors = threadErrors;
    if (errors.activeMarks > 0) {
        errors.hasError = true;
        errors.lastSerial = serial;
    }
    return serial;
}

void Lq_DeliverPost(LqDiagnostic::Kind kind, std::uint64_t serial, const LqCallContext& context,
                    const char* condition, std::string_view message, int posterErrno,
                    std::uint64_t suppressed, bool summary)
{
    if (context.hidden) {
        return;
    }
    // The plain name, or the full signature where there is no plain name.
    const char* function =
        context.function && *context.function ? context.function : context.prettyFunction;
    const Lq_DiagnosticRecord record(kind, serial, context.file ? context.file : "", context.line,
                                     function ? function : "", condition ? condition : "", message,
                                     std::this_thread::get_id(), suppressed, summary);
    Lq_DeliverReport(record, posterErrno);
}

LqDiagnosticMgr& LqDiagnosticMgr::GetInstance()
{
    // Never destroyed, so reports posted by late exit handlers still find
    // it. On a cache line of its own: every error writes its serial, and
    // every call reads this static's guard, which the compiler puts beside
    // it (threads posting errors made every other thread's call miss).
    struct alignas(64) Storage {
        LqNeverDestroyed<LqDiagnosticMgr> manager;
    };
    static Storage instance;
    return *instance.manager;
}

void LqDiagnosticMgr::PostWarning(const LqCallContext& context, const std::string& message)
{
    const Lq_ErrnoKeeper posterErrno;
    Lq_DeliverPost(LqDiagnostic::Kind::Warning, LqDiagnostic::NoErrorSerial, context, nullptr,
                   message, posterErrno.Get());
}

void LqDiagnosticMgr::PostError(const LqCallContext& context, const std::string& message)
{
    const Lq_ErrnoKeeper posterErrno;
    const std::uint64_t serial = Lq_RecordError();
    Lq_DeliverPost(LqDiagnostic::Kind::Error, serial, context, nullptr, message, posterErrno.Get());
}

void LqDiagnosticMgr::PostFailedVerification(const LqCallContext& context, const char* condition,
                                             const char* message)
{
    const Lq_ErrnoKeeper posterErrno;
    const std::uint64_t serial = Lq_RecordError();
    Lq_DeliverPost(LqDiagnostic::Kind::FailedVerification, serial, context, condition,
                   message ? std::string_view(message) : std::string_view(), posterErrno.Get());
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
