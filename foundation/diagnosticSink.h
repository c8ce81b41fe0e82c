/// @file
/// LqDiagnosticSink: where reports go, and LqDiagnostic, the report a sink
/// receives.
///
/// Every report posted (LQ_WARN, LQ_ERROR, a failed LQ_VERIFY) is handed to
/// each registered sink in turn, as a structured record. The standard error
/// sink, which writes the report lines, is registered from the start. A host
/// that keeps its own log routes reports there instead:
///
/// @code
///   class HostLogSink final : public LqDiagnosticSink {
///   public:
///       void Receive(const LqDiagnostic& report) noexcept override
///       {
///           const bool warning = report.GetKind() == LqDiagnostic::Kind::Warning;
///           hostLog.Write(warning ? HostLog::Warning : HostLog::Error,
///                         report.GetFile(), report.GetLine(),
///                         report.GetMessage()); // the bytes as posted, unescaped
///       }
///   };
///
///   HostLogSink sink;
///   LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
///   mgr.AddSink(&sink);                    // from now on sink gets every report
///   mgr.RemoveSink(&mgr.GetStderrSink());  // and standard error none
///   ...
///   mgr.AddSink(&mgr.GetStderrSink());     // report lines again
///   mgr.RemoveSink(&sink);                 // never called after this returns
/// @endcode
///
/// Receive runs on the posting thread, before the post returns, and may run
/// on several threads at once: a sink guards its own state (see
/// diagnosticMgr.h for the registry's rules, re-entrant posts included).

#ifndef LQ_FOUNDATION_DIAGNOSTIC_SINK_H
#define LQ_FOUNDATION_DIAGNOSTIC_SINK_H

#include "foundation/api.h"

#include <cstdint>
#include <string_view>
#include <thread>

/// One posted report, as a sink receives it. It is valid, with every text it
/// gives, only during the Receive call that it is passed to: a sink that
/// keeps a report copies what it needs. Its layout is the library's own, so
/// that a field added later changes nothing that users compile in.
class LqDiagnostic {
public:
    /// What was posted.
    enum class Kind {
        Warning,            ///< LQ_WARN, Lq_PostWarningHelper
        Error,              ///< LQ_ERROR, Lq_PostErrorHelper
        FailedVerification, ///< LQ_VERIFY, LQ_VERIFY_MSG, Lq_FailedVerifyHelper
    };

    /// The serial of a report that is no error: a warning's.
    static constexpr std::uint64_t NoErrorSerial = ~std::uint64_t{0};

    LqDiagnostic(const LqDiagnostic&) = delete;
    LqDiagnostic& operator=(const LqDiagnostic&) = delete;

    /// The kind of report: a warning, an error or a failed verification.
    LQ_API Kind GetKind() const noexcept;

    /// The error serial that an error or failed verification took (the one
    /// that LqErrorMark compares with); NoErrorSerial for a warning, and for
    /// a summary (the errors it counts took theirs when they were posted).
    LQ_API std::uint64_t GetErrorSerial() const noexcept;

    /// The source file of the call context, as the compiler named it; "" if
    /// the context has none.
    LQ_API const char* GetFile() const noexcept;

    /// The line of the reporting statement.
    LQ_API std::uint64_t GetLine() const noexcept;

    /// The enclosing function's plain name, or its full signature where it
    /// has no plain name (as in a report line); "" if the context has neither.
    LQ_API const char* GetFunction() const noexcept;

    /// The source text of the condition that a failed verification tested;
    /// "" for other reports.
    LQ_API const char* GetCondition() const noexcept;

    /// The message as posted: every byte of the formatted message, a NUL
    /// included, unescaped. A failed verification's is its message argument
    /// ("" when it has none); its condition is GetCondition().
    LQ_API std::string_view GetMessage() const noexcept;

    /// The thread that posted the report.
    LQ_API std::thread::id GetThreadId() const noexcept;

    /// For a report of a limited call site (LQ_WARN_EVERY_N and the other
    /// limited forms of diagnostic.h), the number of the site's posts that
    /// were suppressed since its previous report and are counted by no other
    /// report; 0 for a report of any other post. Every suppressed post is
    /// counted by exactly one report: a later one of the site, or a summary.
    LQ_API std::uint64_t GetSuppressedCount() const noexcept;

    /// Whether the report is a summary of a limited site's suppressed posts
    /// rather than a post: LqDiagnosticMgr::PostSuppressedCounts, or its call
    /// at exit, posts one for each site that owes a count. A summary has the
    /// site's kind, file, line and function; its message is the site's
    /// format, unformatted; GetSuppressedCount() is what it owed (at least
    /// 1); its error serial is NoErrorSerial, and it makes no mark unclean.
    LQ_API bool IsSummary() const noexcept;

private:
    // Only the library builds reports (Lq_DiagnosticRecord).
    friend struct Lq_DiagnosticRecord;
    LqDiagnostic() = default;
    ~LqDiagnostic() = default;
};

/// A set of kinds of report, for a sink that wants some kinds only
/// (LqDiagnosticMgr::AddSink). Built from kinds with `|`:
///
/// @code
///   mgr.AddSink(&errorLog, LqDiagnostic::Kind::Error | LqDiagnostic::Kind::FailedVerification);
/// @endcode
class LqDiagnosticKinds {
public:
    /// No kind at all.
    constexpr LqDiagnosticKinds() noexcept = default;

    /// The one kind (implicit, so that a kind can stand for its set).
    constexpr LqDiagnosticKinds(LqDiagnostic::Kind kind) noexcept : _bits(_Bit(kind)) {}

    /// Every kind: what a sink added without kinds is registered for.
    static constexpr LqDiagnosticKinds All() noexcept
    {
        return LqDiagnosticKinds(LqDiagnostic::Kind::Warning) | LqDiagnostic::Kind::Error |
               LqDiagnostic::Kind::FailedVerification;
    }

    /// Whether the set holds kind.
    constexpr bool Has(LqDiagnostic::Kind kind) const noexcept { return (_bits & _Bit(kind)) != 0; }

    /// The kinds of either set.
    friend constexpr LqDiagnosticKinds operator|(LqDiagnosticKinds a, LqDiagnosticKinds b) noexcept
    {
        LqDiagnosticKinds both;
        both._bits = a._bits | b._bits;
        return both;
    }

    /// Whether two sets hold the same kinds.
    /// @{
    friend constexpr bool operator==(LqDiagnosticKinds a, LqDiagnosticKinds b) noexcept
    {
        return a._bits == b._bits;
    }
    friend constexpr bool operator!=(LqDiagnosticKinds a, LqDiagnosticKinds b) noexcept
    {
        return a._bits != b._bits;
    }
    /// @}

private:
    static constexpr unsigned _Bit(LqDiagnostic::Kind kind) noexcept
    {
        return 1u << static_cast<unsigned>(kind);
    }

    unsigned _bits = 0;
};

/// Two kinds as a set.
constexpr LqDiagnosticKinds operator|(LqDiagnostic::Kind a, LqDiagnostic::Kind b) noexcept
{
    return LqDiagnosticKinds(a) | LqDiagnosticKinds(b);
}

/// A receiver of reports. Derive from it, override Receive, and register the
/// sink with LqDiagnosticMgr::AddSink.
class LqDiagnosticSink {
public:
    virtual ~LqDiagnosticSink() = default;

    /// Called with each report posted while the sink is registered, on the
    /// posting thread. Calls on different threads may overlap. It must not
    /// throw: the compiler holds an override to noexcept, and an exception
    /// that reaches it ends the process.
    virtual void Receive(const LqDiagnostic& report) noexcept = 0;

protected:
    /// Built, copied and assigned only as the base of a sink, so never sliced.
    /// @{
    LqDiagnosticSink() = default;
    LqDiagnosticSink(const LqDiagnosticSink&) = default;
    LqDiagnosticSink& operator=(const LqDiagnosticSink&) = default;
    /// @}
};

#endif // LQ_FOUNDATION_DIAGNOSTIC_SINK_H
