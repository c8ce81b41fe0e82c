// The standard error sink: the report line writer, registered from the start
// (LqDiagnosticMgr::GetStderrSink).
//
// Library-internal; the header is not installed.

#ifndef LQ_FOUNDATION_STDERR_SINK_H
#define LQ_FOUNDATION_STDERR_SINK_H

#include "foundation/diagnosticSink.h"

#include <string>

// Appends the report line of report, its newline included:
// "<file>:<line>: <warning|error>: <message> (in <function>)", each text
// escaped (reportEscaping.h). A failed verification's message is
// "Failed verification: '<condition>'", then " -- <message>" if it has one.
void Lq_AppendReportLine(std::string& out, const LqDiagnostic& report);

// The process's one standard error sink; never destroyed.
LqDiagnosticSink& Lq_GetStderrSink() noexcept;

#endif // LQ_FOUNDATION_STDERR_SINK_H
