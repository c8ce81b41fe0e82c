/// @file
/// LqCaptureSink: a sink that keeps a copy of every report it receives, for
/// tests that check what code posts without reading standard error.
///
/// @code
///   LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
///   LqCaptureSink capture;
///   mgr.AddSink(&capture);
///   mgr.RemoveSink(&mgr.GetStderrSink()); // a quiet log, if wanted
///   CheckTheNames();
///   mgr.AddSink(&mgr.GetStderrSink());
///   mgr.RemoveSink(&capture);
///
///   ASSERT_EQ(capture.GetCount(), 1u);
///   const LqDiagnostic& report = capture.Get(0);
///   EXPECT_EQ(report.GetKind(), LqDiagnostic::Kind::Warning);
///   EXPECT_EQ(report.GetMessage(), "names[1]: expected rotate, got scale");
/// @endcode
///
/// The copies hold every field of the reports, texts included, and stay valid
/// until Clear or the sink's destruction.
///
/// Thread-safe: reports may arrive on several threads at once while others
/// read; they are kept in the order they arrived, so one thread's reports in
/// the order it posted them. Every member takes the sink's one lock, which a
/// fork leaves usable in the child. One limit: a reference from Get is valid
/// only until Clear (see Get). A report that cannot be copied for want of
/// memory is not kept.

#ifndef LQ_FOUNDATION_CAPTURE_SINK_H
#define LQ_FOUNDATION_CAPTURE_SINK_H

#include "foundation/api.h"
#include "foundation/diagnosticSink.h"

#include <cstddef>
#include <string>
#include <vector>

/// Keeps every report it receives.
class LqCaptureSink final : public LqDiagnosticSink {
public:
    LQ_API LqCaptureSink();

    /// Removes the sink first if it is registered (see
    /// LqDiagnosticMgr::RemoveSink: not from inside a Receive).
    ~LqCaptureSink() override { _Destroy(); }

    LqCaptureSink(const LqCaptureSink&) = delete;
    LqCaptureSink& operator=(const LqCaptureSink&) = delete;

    /// Keeps a copy of report. A report that cannot be copied for want of
    /// memory is not kept.
    void Receive(const LqDiagnostic& report) noexcept override { _Keep(report); }

    /// The number of reports kept.
    LQ_API std::size_t GetCount() const;

    /// The index-th report kept, from 0, in the order they arrived. Throws
    /// std::out_of_range past the end. The reference is valid until Clear or
    /// the sink's destruction, and Clear frees it at once: a thread that may
    /// Clear while another uses a report from Get must be kept apart from it
    /// by the caller (GetMessages and GetCount return values, and are safe
    /// at any time).
    LQ_API const LqDiagnostic& Get(std::size_t index) const;

    /// The messages of the reports kept, in order: a copy.
    LQ_API std::vector<std::string> GetMessages() const;

    /// Drops every report kept.
    LQ_API void Clear();

private:
    // The virtual members are inline, so that the class has no key function
    // and its vtable and type information are emitted wherever they are
    // used (sanitizers' type checks in users' code use the latter); their
    // work is done by the library.
    LQ_API void _Destroy() noexcept;
    LQ_API void _Keep(const LqDiagnostic& report) noexcept;

    struct _Impl;
    _Impl* _impl;
};

#endif // LQ_FOUNDATION_CAPTURE_SINK_H
