// Lq_DiagnosticRecord: the fields behind LqDiagnostic's accessors.
//
// Library-internal: a post builds one on its stack, referring to the
// caller's texts, and hands it to the sinks; the capture sink keeps copies
// whose texts it owns. The header is not installed.

#ifndef LQ_FOUNDATION_INTERNAL_DIAGNOSTIC_RECORD_H
#define LQ_FOUNDATION_INTERNAL_DIAGNOSTIC_RECORD_H

#include "foundation/diagnosticSink.h"

#include <cstdint>
#include <string_view>
#include <thread>

// A report's fields. The texts are never null.
struct Lq_DiagnosticRecord final : LqDiagnostic {
    Lq_DiagnosticRecord(Kind kind_, std::uint64_t errorSerial_, const char* file_,
                        std::uint64_t line_, const char* function_, const char* condition_,
                        std::string_view message_, std::thread::id threadId_,
                        std::uint64_t suppressed_ = 0, bool summary_ = false) noexcept
        : kind(kind_), errorSerial(errorSerial_), file(file_), line(line_), function(function_),
          condition(condition_), message(message_), threadId(threadId_), suppressed(suppressed_),
          summary(summary_)
    {
    }

    // The record behind a report that the library built.
    static const Lq_DiagnosticRecord& Of(const LqDiagnostic& report) noexcept
    {
        return static_cast<const Lq_DiagnosticRecord&>(report);
    }

    Kind kind;
    std::uint64_t errorSerial;
    const char* file;
    std::uint64_t line;
    const char* function;
    const char* condition;
    std::string_view message;
    std::thread::id threadId;
    std::uint64_t suppressed; // the site's posts suppressed since its last report
    bool summary;             // a summary of them, not a post
};

#endif // LQ_FOUNDATION_INTERNAL_DIAGNOSTIC_RECORD_H
