#include "foundation/diagnostic.h"

#include "foundation/diagnosticMgr.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

std::string FormatMessage(const char* format, std::va_list args)
{
    if (!format) {
        return std::string();
    }
    std::va_list sizing;
    va_copy(sizing, args);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length <= 0) {
        return std::string();
    }
    std::string message(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(&message[0], message.size() + 1, format, args);
    return message;
}

} // namespace

void Lq_PostWarningHelper(const LqCallContext& context, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::string message = FormatMessage(format, args);
    va_end(args);
    LqDiagnosticMgr::GetInstance().PostWarning(context, message);
}

void Lq_PostErrorHelper(const LqCallContext& context, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::string message = FormatMessage(format, args);
    va_end(args);
    LqDiagnosticMgr::GetInstance().PostError(context, message);
}

bool Lq_FailedVerifyHelper(const LqCallContext& context, const char* condition,
                           const char* message)
{
    std::string text = "Failed verification: '";
    text += condition ? condition : "";
    text += '\'';
    if (message && *message) {
        text += " -- ";
        text += message;
    }
    LqDiagnosticMgr::GetInstance().PostError(context, text);
    return false;
}
