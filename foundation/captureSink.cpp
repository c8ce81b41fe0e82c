#include "foundation/captureSink.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticRecord.h"
#include "foundation/forkSafeMutex.h"

#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// A report whose texts it owns. It is not moved once built: its record
// refers to its own strings.
struct StoredReport {
    explicit StoredReport(const LqDiagnostic& report)
        : file(report.GetFile()), function(report.GetFunction()), condition(report.GetCondition()),
          message(report.GetMessage()),
          record(report.GetKind(), report.GetErrorSerial(), file.c_str(), report.GetLine(),
                 function.c_str(), condition.c_str(), message, report.GetThreadId())
    {
    }

    StoredReport(const StoredReport&) = delete;
    StoredReport& operator=(const StoredReport&) = delete;

    const std::string file;
    const std::string function;
    const std::string condition;
    const std::string message;
    const Lq_DiagnosticRecord record;
};

} // namespace

struct LqCaptureSink::_Impl {
    mutable Lq_ForkSafeMutex mutex;
    std::vector<std::unique_ptr<const StoredReport>> reports;
};

LqCaptureSink::LqCaptureSink() : _impl(new _Impl)
{
}

void LqCaptureSink::_Destroy() noexcept
{
    LqDiagnosticMgr::GetInstance().RemoveSink(this);
    delete _impl;
}

void LqCaptureSink::_Keep(const LqDiagnostic& report) noexcept
{
    try {
        // Copied before the lock is taken, so that copies do not wait for
        // one another.
        auto stored = std::make_unique<const StoredReport>(report);
        const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
        _impl->reports.push_back(std::move(stored));
    } catch (const std::bad_alloc&) {
    }
}

std::size_t LqCaptureSink::GetCount() const
{
    const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
    return _impl->reports.size();
}

const LqDiagnostic& LqCaptureSink::Get(std::size_t index) const
{
    const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
    if (index >= _impl->reports.size()) {
        throw std::out_of_range("LqCaptureSink::Get: no report at this index");
    }
    return _impl->reports[index]->record;
}

std::vector<std::string> LqCaptureSink::GetMessages() const
{
    const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
    std::vector<std::string> messages;
    messages.reserve(_impl->reports.size());
    for (const auto& report : _impl->reports) {
        messages.push_back(report->message);
    }
    return messages;
}

void LqCaptureSink::Clear()
{
    std::vector<std::unique_ptr<const StoredReport>> dropped;
    {
        const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
        dropped.swap(_impl->reports);
    }
}
