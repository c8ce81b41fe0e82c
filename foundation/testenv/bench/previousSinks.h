// The post as it was before delivery records (benchDiagnostics.cpp's
// baseline): the registry that counted every post in a reader count, sharded
// by thread, that every change waited on, and the standard error sink that
// built its line in a string. A replica, built as a shared library of its
// own (previousSinks.cpp) so that it pays what the library pays: calls
// through the PLT and thread-local storage reached through the dynamic
// model.

#ifndef LQ_FOUNDATION_TESTENV_BENCH_PREVIOUS_SINKS_H
#define LQ_FOUNDATION_TESTENV_BENCH_PREVIOUS_SINKS_H

#include "foundation/api.h"
#include "foundation/callContext.h"
#include "foundation/diagnosticSink.h"

#include <vector>

#define LQ_BENCH_PREVIOUS_API __attribute__((visibility("default")))

namespace lqbench::previous {

// Publishes sinks as the replica's list, as a change did (it waits for the
// posts that read the list it replaces). Not while posts run.
LQ_BENCH_PREVIOUS_API void SetSinks(const std::vector<LqDiagnosticSink*>& sinks);

// The replica's standard error sink.
LQ_BENCH_PREVIOUS_API LqDiagnosticSink& StderrSink();

// Lq_PostWarningHelper as it was, into the replica's list.
LQ_BENCH_PREVIOUS_API void PostWarningHelper(const LqCallContext& context, const char* format, ...)
    LQ_PRINTF_ATTRIBUTE(2, 3);

} // namespace lqbench::previous

#endif // LQ_FOUNDATION_TESTENV_BENCH_PREVIOUS_SINKS_H
