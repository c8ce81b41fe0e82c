// What every post does once its message is made, for the limited posts
// (diagnosticSite.cpp) as for the manager's own: take an error serial, and
// hand the report to the sinks.
//
// Library-internal; the header is not installed.

#ifndef LQ_FOUNDATION_INTERNAL_DIAGNOSTIC_POST_H
#define LQ_FOUNDATION_INTERNAL_DIAGNOSTIC_POST_H

#include "foundation/callContext.h"
#include "foundation/diagnosticSink.h"
#include "foundation/diagnosticSite.h"

#include <cstdint>
#include <string_view>

// Takes the next error serial and, while the calling thread has an active
// mark, puts the error on the thread's record.
std::uint64_t Lq_RecordError() noexcept;

// Hands the report to every sink, unless its context is hidden, with the
// poster's errno: suppressed is the count of the site's posts that it
// carries (0 for an unlimited post), summary whether it is a summary of
// them. Throws std::bad_alloc as Lq_DeliverReport does, before any sink
// sees the report.
void Lq_DeliverPost(LqDiagnostic::Kind kind, std::uint64_t serial, const LqCallContext& context,
                    const char* condition, std::string_view message, int posterErrno,
                    std::uint64_t suppressed = 0, bool summary = false);

// Delivers the report of a delivered turn of site (index is the turn's)
// with its formatted message and the count of the site's posts suppressed
// since its last report. When the delivery throws std::bad_alloc, the
// count goes back to the site, for its next report.
void Lq_PostDelivered(Lq_DiagnosticSite& site, std::uint64_t index, std::string_view message,
                      int posterErrno);

#if defined(LQ_FOUNDATION_TEST_HOOKS)
// Makes EVERY_N_SEC read clock (nanoseconds) instead of the monotonic
// clock; null puts the real one back.
void Lq_SetDiagnosticSiteClockForTest(std::int64_t (*clock)()) noexcept;
#endif

#endif // LQ_FOUNDATION_INTERNAL_DIAGNOSTIC_POST_H
