/// @file
/// Posting warnings, errors and failed verifications.
///
/// @code
///   LQ_WARN("names[%zu]: expected %s, got %s", i, want.GetText(), got.GetText());
///   LQ_ERROR("cannot open %s", path);
///   if (!LQ_VERIFY(index < size)) { return; }
/// @endcode
///
/// Formats are printf-style string literals, checked by the compiler; pass
/// outside text (token texts, paths) as an argument, `LQ_WARN("%s", text)`,
/// never as the format. A message is posted whole, a NUL that an argument put
/// into it included (the report escapes it). A message that cannot be
/// formatted (vsnprintf fails, as on a wide character with no multibyte form
/// in the current locale) is posted as the format text followed by
/// " (message could not be formatted)".
///
/// Limited forms post only some of a call site's posts, exactly whatever
/// the number of threads, and count the rest:
///
/// @code
///   for (const Entry& entry : scene.entries) {
///       if (!entry.IsValid()) {
///           // The first 10 bad entries, then a count of the others.
///           LQ_WARN_FIRST_N(10, "bad entry %zu: %s", entry.index, entry.Why());
///       }
///   }
///   LQ_ERROR_EVERY_N(1000, "cache miss for %s", key);   // posts 1, 1001, 2001...
///   LQ_WARN_EVERY_N_SEC(1.0, "queue full (%zu)", size); // at most once a second
/// @endcode
///
/// The limit (n, or the period in seconds) is a constant expression, checked
/// by the compiler: an integer of at least 0 for FIRST_N, at least 1 for
/// EVERY_N, a number of seconds above 0 for EVERY_N_SEC. Each expansion of
/// a limited form is its own call site, with its state in a function-local
/// static of the expansion (one per instantiation of a template). A post
/// that is not delivered is suppressed: its arguments are not evaluated, its
/// message is not formatted and no sink sees it, but a suppressed error is
/// still an error (it takes its serial and makes the thread's error marks
/// unclean). The next report of the site carries the number of its posts
/// suppressed since its last report (LqDiagnostic::GetSuppressedCount);
/// LqDiagnosticMgr::PostSuppressedCounts posts what every site still owes,
/// and LqDiagnosticMgr::SetPostSuppressedCountsAtExit has that done at exit.
/// The limited forms are statements, not expressions.

#ifndef LQ_FOUNDATION_DIAGNOSTIC_H
#define LQ_FOUNDATION_DIAGNOSTIC_H

#include "foundation/api.h"
#include "foundation/callContext.h"
#include "foundation/diagnosticSite.h"

#include <cstdint>
#include <cstdlib>

// Posts a warning with the formatted message; the caller carries on.
LQ_API void Lq_PostWarningHelper(const LqCallContext& context, const char* format, ...)
    LQ_PRINTF_ATTRIBUTE(2, 3);

// Posts an error with the formatted message.
LQ_API void Lq_PostErrorHelper(const LqCallContext& context, const char* format, ...)
    LQ_PRINTF_ATTRIBUTE(2, 3);

// Reports that condition did not hold, as an error; message may be null.
// Returns false, the value of the condition.
LQ_API bool Lq_FailedVerifyHelper(const LqCallContext& context, const char* condition,
                                  const char* message);

// Returns ok; reports a failed verification when ok is false.
inline bool Lq_Verify(bool ok, const LqCallContext& context, const char* condition,
                      const char* message)
{
    return ok || Lq_FailedVerifyHelper(context, condition, message);
}

/// Post a warning or an error; the format must be a string literal. The empty
/// literal pasted in front of it makes any other format (a variable holding
/// outside text) a compile error.
/// @{
#define LQ_WARN(...) Lq_PostWarningHelper(LQ_CALL_CONTEXT, "" __VA_ARGS__)
#define LQ_ERROR(...) Lq_PostErrorHelper(LQ_CALL_CONTEXT, "" __VA_ARGS__)
/// @}

/// Limited posts: FIRST_N delivers a site's first n posts; EVERY_N its
/// posts 1, n+1, 2n+1...; EVERY_N_SEC its first post, then the first post
/// at least `seconds` after the last one it delivered, on a monotonic
/// clock, so at most one a period. Formats are string literals, as for
/// LQ_WARN.
/// @{
#define LQ_WARN_FIRST_N(n, ...) \
    LQ_LIMITED_COUNT_(Warning, FirstN, IsFirstN(n), (n), static_cast<void>(0), \
                      "LQ_WARN_FIRST_N: n must be an integer constant of at least 0", __VA_ARGS__)
#define LQ_WARN_EVERY_N(n, ...) \
    LQ_LIMITED_COUNT_(Warning, EveryN, IsEveryN(n), (n), static_cast<void>(0), \
                      "LQ_WARN_EVERY_N: n must be an integer constant of at least 1", __VA_ARGS__)
#define LQ_WARN_EVERY_N_SEC(seconds, ...) \
    LQ_LIMITED_TIMED_(Warning, (seconds), static_cast<void>(0), \
                      "LQ_WARN_EVERY_N_SEC: seconds must be a constant above 0", __VA_ARGS__)
#define LQ_ERROR_FIRST_N(n, ...) \
    LQ_LIMITED_COUNT_(Error, FirstN, IsFirstN(n), (n), Lq_SuppressedErrorHelper(), \
                      "LQ_ERROR_FIRST_N: n must be an integer constant of at least 0", \
                      __VA_ARGS__)
#define LQ_ERROR_EVERY_N(n, ...) \
    LQ_LIMITED_COUNT_(Error, EveryN, IsEveryN(n), (n), Lq_SuppressedErrorHelper(), \
                      "LQ_ERROR_EVERY_N: n must be an integer constant of at least 1", \
                      __VA_ARGS__)
#define LQ_ERROR_EVERY_N_SEC(seconds, ...) \
    LQ_LIMITED_TIMED_(Error, (seconds), Lq_SuppressedErrorHelper(), \
                      "LQ_ERROR_EVERY_N_SEC: seconds must be a constant above 0", __VA_ARGS__)
/// @}

// The limited forms' expansion. The site is a constant-initialised static
// of the expansion; the limit is checked and made a constant first. The
// exit handler is registered here, in the poster's own code, so that it
// belongs to the module that holds the site: the C library runs it when
// that module is unloaded (or at exit), before the site goes away.
#define LQ_LIMITED_COUNT_(kind, form, check, n, onSuppressed, complaint, ...) \
    do { \
        static_assert(Lq_DiagnosticSite::check, complaint); \
        constexpr std::uint64_t lqLimit_ = Lq_DiagnosticSite::Count(n); \
        LQ_LIMITED_POST_(kind, form, lqLimit_, Take##form<lqLimit_>(), onSuppressed, __VA_ARGS__); \
    } while (false)
#define LQ_LIMITED_TIMED_(kind, seconds, onSuppressed, complaint, ...) \
    do { \
        static_assert(Lq_DiagnosticSite::IsPeriod(seconds), complaint); \
        LQ_LIMITED_POST_(kind, EveryNSeconds, Lq_DiagnosticSite::PeriodNanoseconds(seconds), \
                         TakeTimed(), onSuppressed, __VA_ARGS__); \
    } while (false)
#define LQ_LIMITED_POST_(kind, form, limit, take, onSuppressed, ...) \
    do { \
        LQ_SITE_CONSTANT_INIT_ static Lq_DiagnosticSite lqSite_( \
            LQ_CALL_CONTEXT, Lq_DiagnosticSite::Kind::kind, Lq_DiagnosticSite::Form::form, limit, \
            "" LQ_FORMAT_OF_(__VA_ARGS__)); \
        if (lqSite_.NeedsRegistration()) { \
            lqSite_.Register(std::atexit(+[] { lqSite_.Leave(); }) == 0); \
        } \
        const Lq_DiagnosticSite::Turn lqTurn_ = lqSite_.take; \
        if (lqTurn_.delivered) { \
            Lq_PostLimitedHelper(lqSite_, lqTurn_.index, "" __VA_ARGS__); \
        } else { \
            onSuppressed; \
        } \
    } while (false)
// The format, the first of a post's arguments.
#define LQ_FORMAT_OF_(...) LQ_FIRST_OF_(__VA_ARGS__, 0)
#define LQ_FIRST_OF_(first, ...) first

/// Evaluates cond once; reports it as a failed verification when false.
/// The value is cond's, as bool (converted the way an if statement converts
/// it, without a cast that strict warnings call useless when cond is bool).
/// @{
#define LQ_VERIFY(cond) Lq_Verify((cond) ? true : false, LQ_CALL_CONTEXT, #cond, nullptr)
#define LQ_VERIFY_MSG(cond, message) \
    Lq_Verify((cond) ? true : false, LQ_CALL_CONTEXT, #cond, (message))
/// @}

#endif // LQ_FOUNDATION_DIAGNOSTIC_H
