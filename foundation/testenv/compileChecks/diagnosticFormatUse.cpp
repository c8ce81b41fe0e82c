// Uses of the posting macros, compiled one case at a time by
// checkDiagnosticFormats.cmake and never linked.
//
// Case 0 uses every macro as intended and must compile without a warning
// under strict flags. Cases 1 to 4 pass a format that is not a literal and
// must not compile; with BYPASS they call the helpers directly and must, so
// that they fail for the format alone. Cases 5 and 6 pass arguments that do
// not fit the format and must not compile with -Werror=format.
//
// The limited forms: cases 7 to 9 pass a format that is not a literal, 10
// arguments that do not fit it (refused with -Werror=format), and 11 to 16
// a limit that is not a constant or not one that the form takes; each must
// not compile, and must with GOOD, which puts that one thing right.

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"

#include <cstddef>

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
    LQ_WARN_FIRST_N(10, "%s has %d", text, count);
    LQ_WARN_FIRST_N(0, "never delivered");
    LQ_WARN_EVERY_N(1000u, "%d", count);
    LQ_WARN_EVERY_N_SEC(1, "plain");
    LQ_ERROR_FIRST_N(std::size_t{3}, "%s", text);
    LQ_ERROR_EVERY_N(7,
                     "joined "
                     "literals %d",
                     count);
    LQ_ERROR_EVERY_N_SEC(0.25, "%p", static_cast<const void*>(pointer));
    if (flag)
        LQ_WARN_EVERY_N(2, "a statement of its own");
    else
        LQ_WARN_FIRST_N(1, "in either branch");
    constexpr int limit = 5;
    LQ_WARN_FIRST_N(limit, "a named constant");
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
#elif DIAGNOSTIC_CASE == 7
#ifdef GOOD
    LQ_WARN_FIRST_N(3, "%s", text);
#else
    LQ_WARN_FIRST_N(3, text);
#endif
#elif DIAGNOSTIC_CASE == 8
#ifdef GOOD
    LQ_ERROR_EVERY_N(2, "%s %d", text, 0);
#else
    LQ_ERROR_EVERY_N(2, text, 0);
#endif
#elif DIAGNOSTIC_CASE == 9
#ifdef GOOD
    LQ_WARN_EVERY_N_SEC(1, "%s", text);
#else
    LQ_WARN_EVERY_N_SEC(1, text);
#endif
#elif DIAGNOSTIC_CASE == 10
    LQ_WARN_EVERY_N(4, "%s", count);
#elif DIAGNOSTIC_CASE == 11
#ifdef GOOD
    LQ_ERROR_FIRST_N(3, "x");
#else
    LQ_ERROR_FIRST_N(count, "x");
#endif
#elif DIAGNOSTIC_CASE == 12
#ifdef GOOD
    LQ_WARN_EVERY_N(1, "x");
#else
    LQ_WARN_EVERY_N(0, "x");
#endif
#elif DIAGNOSTIC_CASE == 13
#ifdef GOOD
    LQ_WARN_FIRST_N(0, "x");
#else
    LQ_WARN_FIRST_N(-1, "x");
#endif
#elif DIAGNOSTIC_CASE == 14
#ifdef GOOD
    LQ_WARN_EVERY_N_SEC(0.5, "x");
#else
    LQ_WARN_EVERY_N_SEC(0, "x");
#endif
#elif DIAGNOSTIC_CASE == 15
#ifdef GOOD
    LQ_WARN_FIRST_N(2, "x");
#else
    LQ_WARN_FIRST_N(2.5, "x");
#endif
#elif DIAGNOSTIC_CASE == 16
#ifdef GOOD
    LQ_ERROR_EVERY_N_SEC(2.0, "x");
#else
    const double seconds = count * 0.5;
    LQ_ERROR_EVERY_N_SEC(seconds, "x");
#endif
#endif
    return flag || count > 0 || pointer || text;
}
