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

#ifndef LQ_FOUNDATION_DIAGNOSTIC_H
#define LQ_FOUNDATION_DIAGNOSTIC_H

#include "foundation/api.h"
#include "foundation/callContext.h"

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

/// Evaluates cond once; reports it as a failed verification when false.
/// The value is cond's, as bool (converted the way an if statement converts
/// it, without a cast that strict warnings call useless when cond is bool).
/// @{
#define LQ_VERIFY(cond) Lq_Verify((cond) ? true : false, LQ_CALL_CONTEXT, #cond, nullptr)
#define LQ_VERIFY_MSG(cond, message) \
    Lq_Verify((cond) ? true : false, LQ_CALL_CONTEXT, #cond, (message))
/// @}

#endif // LQ_FOUNDATION_DIAGNOSTIC_H
