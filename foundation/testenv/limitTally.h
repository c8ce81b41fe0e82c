// A sink that counts what limited posts deliver, without the heap: the
// reports delivered and the suppressed counts they carry, and the summaries
// and theirs.

#ifndef LQ_FOUNDATION_TESTENV_LIMIT_TALLY_H
#define LQ_FOUNDATION_TESTENV_LIMIT_TALLY_H

#include "foundation/diagnostic.h"
#include "foundation/diagnosticSink.h"

#include <atomic>
#include <cstdint>

class LimitTally final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        // relaxed, all: counts read after the posting threads are joined.
        if (report.IsSummary()) {
            summaries.fetch_add(1, std::memory_order_relaxed);
            summarised.fetch_add(report.GetSuppressedCount(), std::memory_order_relaxed);
        } else {
            delivered.fetch_add(1, std::memory_order_relaxed);
            carried.fetch_add(report.GetSuppressedCount(), std::memory_order_relaxed);
        }
    }

    void Reset()
    {
        delivered = 0;
        carried = 0;
        summaries = 0;
        summarised = 0;
    }

    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> carried{0};
    std::atomic<std::uint64_t> summaries{0};
    std::atomic<std::uint64_t> summarised{0};
};

#endif // LQ_FOUNDATION_TESTENV_LIMIT_TALLY_H
