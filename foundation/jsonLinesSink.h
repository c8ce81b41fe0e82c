// clang-format off
/// @file
/// LqJsonLinesSink: a sink that writes each report as one JSON object on a
/// line of its own (JSON Lines), for log collectors and tools:
///
/// @code
///   LqJsonLinesSink json(logFd);
///   LqDiagnosticMgr::GetInstance().AddSink(&json);
/// @endcode
///
/// @code{.unparsed}
///   {"kind":"warning","serial":null,"file":"src/scene.cpp","line":42,"function":"Load","condition":null,"message":"names[1]: expected rotate, got scale"}
///   {"kind":"failedVerification","serial":7,"file":"src/main.cpp","line":83,"function":"main","condition":"mark.IsClean()","message":""}
///   {"kind":"warning","serial":null,"file":"src/scene.cpp","line":57,"function":"Load","condition":null,"message":"bad entry 1001","suppressed":999}
///   {"kind":"error","serial":null,"file":"src/scene.cpp","line":61,"function":"Load","condition":null,"message":"no material %s","suppressed":12,"summary":true}
/// @endcode
///
/// The members, always in this order: "kind" ("warning", "error" or
/// "failedVerification"); "serial", the error serial, null for a warning
/// and for a summary; "file", "line" and "function" of the call context
/// ("function" the full signature where there is no plain name);
/// "condition", a failed verification's condition, null for other reports;
/// "message", the message as posted (a summary's: its site's format). Then,
/// for a report of a limited call site only (diagnostic.h), and only when
/// they are not 0 and false: "suppressed", the number of the site's posts
/// suppressed since its previous report (LqDiagnostic::GetSuppressedCount),
/// and "summary": true for a summary of them (LqDiagnostic::IsSummary).
/// Every other report's line has the first seven members alone.
///
/// Every line is valid JSON, whatever the bytes: texts are JSON strings with
/// the quote, the backslash and every control character escaped, and the
/// invisible code points that report lines escape (C1 controls, U+2028,
/// U+2029, format characters) as `\uXXXX` escapes, which decode to the same
/// text. Bytes that are not valid UTF-8 cannot be carried by JSON: each
/// maximal ill-formed subsequence becomes U+FFFD, written `\ufffd`, as the
/// Unicode Standard recommends (the same replacement as WHATWG's decoder and
/// Python's errors="replace"). A host that needs those bytes reads
/// LqDiagnostic::GetMessage in a sink of its own.
///
/// Each line is written with LqWriteAll (output.h) under the sink's lock, so
/// lines from threads posting at once do not interleave; a line that the
/// descriptor cannot take (a broken pipe, a full device) is dropped from
/// there on. A line is built without the heap, in a buffer of 4,096 bytes
/// (written in one piece when it fits, else a buffer at a time under the
/// lock), so a report posted when memory has run out is written all the
/// same. A fork does not wait for a line being written (the descriptor may
/// be a stalled pipe): the child gets the lock new.
// clang-format on

#ifndef LQ_FOUNDATION_JSON_LINES_SINK_H
#define LQ_FOUNDATION_JSON_LINES_SINK_H

#include "foundation/api.h"
#include "foundation/diagnosticSink.h"

#include <string>

/// Writes each report as a JSON object and a newline to a descriptor.
class LqJsonLinesSink final : public LqDiagnosticSink {
public:
    /// Writes to fd, which stays the caller's: it must stay open while the
    /// sink is registered, and the sink never closes it.
    LQ_API explicit LqJsonLinesSink(int fd);

    /// Removes the sink first if it is registered (see
    /// LqDiagnosticMgr::RemoveSink: not from inside a Receive).
    ~LqJsonLinesSink() override { _Destroy(); }

    LqJsonLinesSink(const LqJsonLinesSink&) = delete;
    LqJsonLinesSink& operator=(const LqJsonLinesSink&) = delete;

    void Receive(const LqDiagnostic& report) noexcept override { _Write(report); }

    /// Appends report's line, newline included, to out: what Receive writes.
    LQ_API static void AppendLine(std::string& out, const LqDiagnostic& report);

private:
    // Inline virtual members, so that the class has no key function (see
    // LqCaptureSink).
    LQ_API void _Destroy() noexcept;
    LQ_API void _Write(const LqDiagnostic& report) noexcept;

    struct _Impl;
    _Impl* _impl;
};

#endif // LQ_FOUNDATION_JSON_LINES_SINK_H
