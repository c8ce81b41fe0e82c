// Routes reports to a capture sink instead of standard error for the
// lifetime of a scope, for tests that check what was posted; or to a sink of
// the test's own, alone, from what the limited sites owed.

#ifndef LQ_FOUNDATION_TESTENV_REPORT_CAPTURE_H
#define LQ_FOUNDATION_TESTENV_REPORT_CAPTURE_H

#include "foundation/captureSink.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"

// Adds a capture sink and removes the standard error sink on construction;
// puts the standard error sink back (at the end of the sinks) and removes
// the capture on destruction.
class ReportCapture {
public:
    ReportCapture()
    {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        mgr.AddSink(&sink);
        mgr.RemoveSink(&mgr.GetStderrSink());
    }

    ~ReportCapture()
    {
        LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
        mgr.AddSink(&mgr.GetStderrSink());
        mgr.RemoveSink(&sink);
    }

    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;

    LqCaptureSink sink;
};

// Makes sink the only one: the standard error sink is removed, what earlier
// limited sites owe is posted (to the sinks left, if any), and then sink is
// added, so that every count it sees is of what comes after.
inline void RouteReportsOnlyTo(LqDiagnosticSink& sink)
{
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    mgr.RemoveSink(&mgr.GetStderrSink());
    mgr.PostSuppressedCounts();
    mgr.AddSink(&sink);
}

// Undoes RouteReportsOnlyTo(sink): removes sink and puts the standard error
// sink back.
inline void RouteReportsBackToStderr(LqDiagnosticSink& sink)
{
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    mgr.RemoveSink(&sink);
    mgr.AddSink(&mgr.GetStderrSink());
}

#endif // LQ_FOUNDATION_TESTENV_REPORT_CAPTURE_H
