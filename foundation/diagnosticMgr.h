/// @file
/// LqDiagnosticMgr: the process-wide receiver of warnings and errors, and the
/// registry of the sinks that reports go to.
///
/// Each report is handed, as an LqDiagnostic, to every registered sink
/// (diagnosticSink.h). The standard error sink is registered from the start;
/// it writes each report as one line, in the form that compilers use so that
/// editors and CI logs link to the place:
///
/// @code{.unparsed}
///   path/to/file.cpp:42: warning: message (in FunctionName)
///   path/to/file.cpp:57: error: message (in FunctionName)
///   path/to/file.cpp:63: error: Failed verification: 'condition' -- message (in FunctionName)
/// @endcode
///
/// A report of a limited call site (diagnostic.h) that carries a count of
/// suppressed posts says so at the end of its line, and a summary adds that
/// it is one (its message is the site's format); a count of 0 adds nothing:
///
/// @code{.unparsed}
///   path/to/file.cpp:42: warning: bad entry 1001 (in Load) [999 suppressed since the previous
///   report from here] path/to/file.cpp:42: warning: bad entry %zu (in Load) [999 suppressed since
///   the previous report from here; a summary]
/// @endcode
///
/// The file name, the message and the function name are escaped, so that a
/// report is one line that shows every byte and cannot rewrite a terminal or
/// a log: a backslash becomes `\\`, newline and tab `\n` and `\t`, other control
/// bytes, DEL and bytes that are not part of valid UTF-8 `\xHH`, and the C1
/// controls U+0080-U+009F, the separators U+2028 and U+2029 and every code
/// point of general category Cf (format: directional marks, embeddings,
/// overrides and isolates, zero-width characters, U+FEFF, tag characters...)
/// `\uXXXX`, or `\UXXXXXXXX` beyond U+FFFF (hex digits in lower case). Other
/// valid UTF-8 is kept as it is.
///
/// Each line goes straight to the standard error descriptor with LqWriteAll,
/// after whatever stdio holds for stderr: nothing waits in a buffer, a full or
/// non-blocking descriptor delays the line instead of losing it, and a line
/// that cannot be written (a broken pipe, the file-size limit) is dropped
/// without a signal ending the process.
///
/// Every error and failed verification takes the next error serial. While an
/// LqErrorMark is active on a thread, errors posted on that thread stay on
/// record for the mark's clean test, whatever sinks are registered (none
/// included). Warnings are never errors and never make a mark unclean. A
/// report whose call context is hidden is recorded the same way and given to
/// no sink.
///
/// Posting leaves errno as the poster had it: each sink is called with the
/// poster's errno, may change it, and the post restores it before returning.
///
/// Sinks are called on the posting thread, before the post returns, in the
/// order they were added. Calls on different threads may overlap, in one
/// sink too: a sink guards its own state (the library's sinks do). A post
/// takes no lock of the registry's; a sink's own lock is the only one its
/// calls share. A report posted from inside a sink's Receive (by the sink or
/// by anything it calls) is recorded as usual and written by the standard
/// error sink alone, if it is registered: no sink is entered again, so a sink
/// that reports its own trouble can neither recurse nor deadlock.
///
/// Thread-safe: reports may be posted, and sinks added and removed, from any
/// thread at once; each line of the standard error sink is written whole
/// under the stderr stream's lock, so lines do not interleave with each other
/// or with stdio output to stderr. A child forked while other threads post or
/// change the sinks can post, add and remove sinks; a fork waits for no post
/// and no write, only for the short critical sections that copy a list of
/// sinks or a captured report. A sink may
/// fork from inside Receive (the child is still inside that Receive: what it
/// posts goes to the standard error sink alone).
///
/// The standard error sink and the JSON Lines sink write their lines without
/// the heap: a report that was posted is written even when memory has run
/// out. A post that cannot allocate its message throws std::bad_alloc
/// before any sink sees it.

#ifndef LQ_FOUNDATION_DIAGNOSTIC_MGR_H
#define LQ_FOUNDATION_DIAGNOSTIC_MGR_H

#include "foundation/api.h"
#include "foundation/callContext.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class LqDiagnosticKinds;
class LqDiagnosticSink;
template <class T>
class LqNeverDestroyed;

/// The process-wide diagnostics manager.
class LqDiagnosticMgr {
public:
    /// The manager; created on first use and never destroyed.
    LQ_API static LqDiagnosticMgr& GetInstance();

    LqDiagnosticMgr(const LqDiagnosticMgr&) = delete;
    LqDiagnosticMgr& operator=(const LqDiagnosticMgr&) = delete;

    /// The serial that the next error posted will take.
    std::uint64_t GetNextErrorSerial() const noexcept
    {
        // relaxed: a mark tests only errors posted on its own thread, whose
        // increments come before this load in that thread's order.
        return _nextErrorSerial.load(std::memory_order_relaxed);
    }

    /// Reports a warning; nothing is recorded.
    LQ_API void PostWarning(const LqCallContext& context, const std::string& message);

    /// Reports an error and records it for the thread's active error marks.
    LQ_API void PostError(const LqCallContext& context, const std::string& message);

    /// Reports that condition did not hold, with message (which may be null),
    /// and records it as an error.
    LQ_API void PostFailedVerification(const LqCallContext& context, const char* condition,
                                       const char* message);

    /// Adds sink at the end of the sinks; a sink registered already (or null)
    /// is left as it is, so a sink added twice is called once. Every post that
    /// starts after AddSink returns calls it; AddSink waits for no post, so a
    /// stalled sink does not delay it.
    ///
    /// Called from inside a sink's Receive, AddSink and RemoveSink take effect
    /// at once: the delivery in progress skips a sink removed meanwhile and
    /// does not call one added meanwhile. AddSink may throw std::bad_alloc,
    /// and changes nothing then.
    LQ_API void AddSink(LqDiagnosticSink* sink);

    /// Adds sink for the reports of the given kinds only, as AddSink(sink)
    /// adds it for all: the kind of a report is tested before anything else
    /// is done for the sink. A sink registered already keeps its place and
    /// is called for these kinds from now on. Each sink has its own kinds;
    /// nothing is filtered for all sinks at once, and a report that no sink
    /// wants is recorded all the same (an error still takes its serial and
    /// makes the thread's marks unclean). A sink added for no kind at all
    /// stays registered and is called for no report. LqDiagnosticKinds is in
    /// diagnosticSink.h.
    ///
    /// @code
    ///   mgr.AddSink(&hostLog, LqDiagnostic::Kind::Warning);  // warnings to the host's log
    ///   mgr.AddSink(&mgr.GetStderrSink(),                   // errors alone on standard error
    ///               LqDiagnostic::Kind::Error | LqDiagnostic::Kind::FailedVerification);
    /// @endcode
    LQ_API void AddSink(LqDiagnosticSink* sink, LqDiagnosticKinds kinds);

    /// Removes sink, if it is registered. Once RemoveSink returns, no post on
    /// any thread calls the sink again, and its owner may destroy it (but not
    /// from inside its own Receive): RemoveSink waits for the calls into this
    /// sink in flight on other threads, and for nothing else, so a stalled
    /// sink delays only its own removal. It must therefore not be called
    /// where such a call waits for the caller (while holding a lock that the
    /// sink's Receive takes, say). It waits for those calls even when the sink
    /// was removed already, so a destructor that calls it is safe.
    ///
    /// A sink that removes itself from inside its own Receive is the one
    /// exception: RemoveSink then waits for no call (two threads inside the
    /// sink that both remove it would wait for each other for good). Its
    /// current call and the calls already started on other threads may
    /// finish; no later one starts. Remove it again from outside any Receive
    /// before destroying it: the destructors of the library's sinks do.
    ///
    /// RemoveSink never throws: when no smaller list of sinks can be
    /// allocated, the sink's entry stays, disabled, until the next change.
    LQ_API void RemoveSink(LqDiagnosticSink* sink);

    /// The sink that writes report lines to standard error: registered from
    /// the start, it can be removed (standard error then gets no report) and
    /// added again. Never destroyed.
    LQ_API LqDiagnosticSink& GetStderrSink() noexcept;

    /// Posts a summary (LqDiagnostic::IsSummary) for every limited call
    /// site that owes one: whose posts suppressed since its last report are
    /// counted by no report yet. Returns the number of summaries posted. A
    /// site is known from its first post on, until its exit handler runs (at
    /// exit, or when the library or program that holds it is unloaded).
    ///
    /// The sites' counts are taken under a lock that is held only while
    /// they are read and their texts copied; the summaries are posted after
    /// it is let go, as any report is. Safe from any thread, from inside a
    /// sink's Receive (the summaries then go to the standard error sink
    /// alone, as any report from there) and at exit. Throws std::bad_alloc
    /// when it cannot copy a site's texts or a summary cannot be delivered;
    /// what it took and did not post is owed again, and carried by the
    /// site's next report.
    LQ_API std::size_t PostSuppressedCounts();

    /// Whether each limited call site posts its summary, if it owes one,
    /// when its exit handler runs: at exit (std::exit, a return from main),
    /// or when the library or program that holds the site is unloaded. Off
    /// until a host turns it on. A process that ends without its exit
    /// handlers (_exit, std::quick_exit, a signal) posts none; a site posted
    /// to after its handler ran counts on, and its next report carries the
    /// count, but no summary follows.
    LQ_API void SetPostSuppressedCountsAtExit(bool post) noexcept;

private:
    friend class LqErrorMark;
    friend class LqNeverDestroyed<LqDiagnosticMgr>;
    // Takes a serial for every error posted, the limited ones included.
    friend std::uint64_t Lq_RecordError() noexcept;

    LqDiagnosticMgr() = default;
    ~LqDiagnosticMgr() = default;

    // Bookkeeping of the calling thread's active marks.
    static void _BeginMark() noexcept;
    static void _EndMark() noexcept;
    static bool _HasErrorSince(std::uint64_t serial) noexcept;

    std::atomic<std::uint64_t> _nextErrorSerial{0};
};

#endif // LQ_FOUNDATION_DIAGNOSTIC_MGR_H
