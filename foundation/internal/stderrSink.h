// The standard error sink: the report line writer, registered from the start
// (LqDiagnosticMgr::GetStderrSink). Each report is one line,
// "<file>:<line>: <warning|error>: <message> (in <function>)", each text
// escaped (reportEscaping.h); a failed verification's message is
// "Failed verification: '<condition>'", then " -- <message>" if it has one.
// A report that carries a count of suppressed posts ends in
// " [<count> suppressed since the previous report from here]", a summary's
// in "...; a summary]".
//
// Library-internal; the header is not installed.

#ifndef LQ_FOUNDATION_INTERNAL_STDERR_SINK_H
#define LQ_FOUNDATION_INTERNAL_STDERR_SINK_H

#include "foundation/diagnosticSink.h"

// The process's one standard error sink; never destroyed.
LqDiagnosticSink& Lq_GetStderrSink() noexcept;

#endif // LQ_FOUNDATION_INTERNAL_STDERR_SINK_H
