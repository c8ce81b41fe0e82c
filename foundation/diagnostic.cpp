#include "foundation/diagnostic.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/diagnosticPost.h"
#include "foundation/internal/errnoKeeper.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Follows the format text of a message that cannot be formatted.
const char unformattedNote[] = " (message could not be formatted)";

// The formatted message, whole: its length is vsnprintf's count, so a NUL
// that an argument put into it stays. A format that vsnprintf cannot apply
// (an encoding error, a message longer than an int can count) gives the
// format text and a note instead, so that the report is not lost.
std::string FormatMessage(const char* format, std::va_list args)
{
    if (!format) {
        return std::string();
    }
    std::va_list again;
    va_copy(again, args);
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    bool formatted = length >= 0;
    std::string message;
    if (formatted && static_cast<std::size_t>(length) < sizeof buffer) {
        message.assign(buffer, static_cast<std::size_t>(length));
    } else if (formatted) {
        message.resize(static_cast<std::size_t>(length));
        formatted = std::vsnprintf(&message[0], message.size() + 1, format, again) == length;
    }
    va_end(again);
    if (!formatted) {
        message = format;
        message += unformattedNote;
    }
    return message;
}

} // namespace

void Lq_PostWarningHelper(const LqCallContext& context, const char* format, ...)
{
    const Lq_ErrnoKeeper keeper;
    std::va_list args;
    va_start(args, format);
    const std::string message = FormatMessage(format, args);
    va_end(args);
    // The sinks see the poster's errno, not what formatting left.
    keeper.Restore();
    LqDiagnosticMgr::GetInstance().PostWarning(context, message);
}

void Lq_PostErrorHelper(const LqCallContext& context, const char* format, ...)
{
    const Lq_ErrnoKeeper keeper;
    std::va_list args;
    va_start(args, format);
    const std::string message = FormatMessage(format, args);
    va_end(args);
    // The sinks see the poster's errno, not what formatting left.
    keeper.Restore();
    LqDiagnosticMgr::GetInstance().PostError(context, message);
}

void Lq_PostLimitedHelper(Lq_DiagnosticSite& site, std::uint64_t index, const char* format, ...)
{
    const Lq_ErrnoKeeper keeper;
    std::va_list args;
    va_start(args, format);
    // Formatted before the site's count is taken, so that a message that
    // cannot be allocated leaves the count to the site's next report.
    const std::string message = FormatMessage(format, args);
    va_end(args);
    // The sinks see the poster's errno, not what formatting left.
    keeper.Restore();
    Lq_PostDelivered(site, index, message, keeper.Get());
}

bool Lq_FailedVerifyHelper(const LqCallContext& context, const char* condition, const char* message)
{
    LqDiagnosticMgr::GetInstance().PostFailedVerification(context, condition, message);
    return false;
}
