// Uses of the posting macros, compiled one case at a time by
// checkDiagnosticFormats.cmake and never linked.
//
// Case 0 uses every macro as intended and must compile without a warning
// under strict flags. Cases 1 to 4 pass a format that is not a literal and
// must not compile; with BYPASS they call the helpers directly and must, so
// that they fail for the format alone. Cases 5 and 6 pass arguments that do
// not fit the format and must not compile with -Werror=format.

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"

#ifdef BYPASS
#define POST_WARNING(...) Lq_PostWarningHelper(LQ_CALL_CONTEXT, __VA_ARGS__)
#define POST_ERROR(...) Lq_PostErrorHelper(LQ_CALL_CONTEXT, __VA_ARGS__)
#else
#define POST_WARNING LQ_WARN
#define POST_ERROR LQ_ERROR
#endif

bool Uses(const char* text, bool flag, int count, const int* pointer)
{
#if DIAGNOSTIC_CASE == 0
    LqErrorMark mark;
    POST_WARNING("plain");
    POST_WARNING("%s has %d", text, count);
    POST_ERROR("%s", text);
    POST_ERROR("joined "
               "literals %d",
               count);
    LQ_VERIFY(flag);
    LQ_VERIFY(count == 2);
    LQ_VERIFY(pointer);
    LQ_VERIFY_MSG(flag && count > 0, "with a message");
    return mark.IsClean() && LQ_VERIFY(flag);
#elif DIAGNOSTIC_CASE == 1
    POST_WARNING(text, 0);
#elif DIAGNOSTIC_CASE == 2
    POST_ERROR(text, 0);
#elif DIAGNOSTIC_CASE == 3
    POST_WARNING(text);
#elif DIAGNOSTIC_CASE == 4
    POST_ERROR(text);
#elif DIAGNOSTIC_CASE == 5
    POST_WARNING("%s", count);
#elif DIAGNOSTIC_CASE == 6
    POST_ERROR("%d", text);
#endif
    return flag || count > 0 || pointer || text;
}
