// A sink that counts its calls, and those that began after its owner was
// told that RemoveSink had returned. Its counts are kept apart and outlive
// it, so that a call into a sink already deleted is counted too (and, under
// AddressSanitizer, reported as a use after free).

#ifndef LQ_FOUNDATION_TESTENV_WATCHED_SINK_H
#define LQ_FOUNDATION_TESTENV_WATCHED_SINK_H

#include "foundation/diagnostic.h"
#include "foundation/diagnosticSink.h"

#include <atomic>

struct SinkCalls {
    std::atomic<int> calls{0};
    std::atomic<int> lateCalls{0};
    // Set by the owner once RemoveSink has returned.
    std::atomic<bool> removed{false};
};

class WatchedSink final : public LqDiagnosticSink {
public:
    explicit WatchedSink(SinkCalls& counts) : _counts(counts) {}

    void Receive(const LqDiagnostic&) noexcept override
    {
        // seq_cst: against the store made once RemoveSink returned; a call
        // that sees it began after the removal.
        if (_counts.removed.load()) {
            ++_counts.lateCalls;
        }
        ++_counts.calls;
    }

private:
    SinkCalls& _counts;
};

#endif // LQ_FOUNDATION_TESTENV_WATCHED_SINK_H
