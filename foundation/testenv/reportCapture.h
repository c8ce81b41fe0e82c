// Routes reports to a capture sink instead of standard error for the
// lifetime of a scope, for tests that check what was posted.

#ifndef LQ_FOUNDATION_TESTENV_REPORT_CAPTURE_H
#define LQ_FOUNDATION_TESTENV_REPORT_CAPTURE_H

#include "foundation/captureSink.h"
#include "foundation/diagnosticMgr.h"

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

#endif // LQ_FOUNDATION_TESTENV_REPORT_CAPTURE_H
