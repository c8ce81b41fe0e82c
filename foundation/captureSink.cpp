/*
 * Turns each borrowed report into a heap copy that owns its texts, and keeps the copies in arrival
 * order behind one lock. Reports enter through _Keep, which builds the copy and then appends it;
 * the readers take the same lock to count, look up or copy out messages. Clear and _Destroy end
 * the copies' lives, and with them the references that Get returned.
 */
#include "foundation/captureSink.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/diagnosticRecord.h"
#include "foundation/internal/forkSafeMutex.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

// A captured report, which owns its texts, in one buffer: file, function and
// condition, each with its NUL, then the message. It is not moved once
// built: its record refers to its own buffer.
struct Lq_CapturedReport {
    // The offsets mirror the layout that Texts writes. With file "a.cpp" and function "Load", the
    // function starts at 5 + 1 = 6 and the condition at 5 + 4 + 2 = 11. The message is cut from
    // the end by its size, so a NUL inside it does no harm.
    explicit Lq_CapturedReport(const LqDiagnostic& report)
        : texts(Texts(report)),
          record(report.GetKind(), report.GetErrorSerial(), texts.c_str(), report.GetLine(),
                 texts.c_str() + std::strlen(report.GetFile()) + 1,
                 texts.c_str() + std::strlen(report.GetFile()) + std::strlen(report.GetFunction()) +
                     2,
                 std::string_view(texts).substr(texts.size() - report.GetMessage().size()),
                 report.GetThreadId(), report.GetSuppressedCount(), report.IsSummary())
    {
    }

    Lq_CapturedReport(const Lq_CapturedReport&) = delete;
    Lq_CapturedReport& operator=(const Lq_CapturedReport&) = delete;

    static std::string Texts(const LqDiagnostic& report)
    {
        const char* const file = report.GetFile();
        const char* const function = report.GetFunction();
        const char* const condition = report.GetCondition();
        const std::string_view message = report.GetMessage();
        const std::size_t fileSize = std::strlen(file) + 1;
        const std::size_t functionSize = std::strlen(function) + 1;
        const std::size_t conditionSize = std::strlen(condition) + 1;
        std::string texts;
        texts.reserve(fileSize + functionSize + conditionSize + message.size());
        // Each size counts the terminating NUL, so this append copies it too.
        texts.append(file, fileSize);
        texts.append(function, functionSize);
        texts.append(condition, conditionSize);
        texts.append(message.data(), message.size());
        return texts;
    }

    // Must stay declared before record: members are initialised in declaration order, and record
    // takes pointers into this buffer.
    const std::string texts;
    const Lq_DiagnosticRecord record;
};

struct LqCaptureSink::_Impl {
    mutable Lq_ForkSafeMutex mutex;
    std::vector<std::unique_ptr<const Lq_CapturedReport>> reports;
};

LqCaptureSink::LqCaptureSink() : _impl(new _Impl)
{
}

void LqCaptureSink::_Destroy() noexcept
{
    // Comes before the delete, because a Receive still running on another thread uses _impl.
    LqDiagnosticMgr::GetInstance().RemoveSink(this);
    delete _impl;
}

void LqCaptureSink::_Keep(const LqDiagnostic& report) noexcept
{
    try {
        // Copied before the lock is taken, so that copies do not wait for
        // one another.
        auto stored = std::make_unique<const Lq_CapturedReport>(report);
        const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
        // If the vector cannot grow, stored still owns the copy and frees it after the lock is
        // released.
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
    // Outlives the lock: a growing vector moves only its pointers, so later reports leave this
    // record in place.
    return _impl->reports[index]->record;
}

std::vector<std::string> LqCaptureSink::GetMessages() const
{
    const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
    std::vector<std::string> messages;
    messages.reserve(_impl->reports.size());
    for (const auto& report : _impl->reports) {
        messages.emplace_back(report->record.message);
    }
    return messages;
}

void LqCaptureSink::Clear()
{
    // Declared outside the locked block, so the copies are freed after the lock is released and
    // arriving reports do not wait for it.
    std::vector<std::unique_ptr<const Lq_CapturedReport>> dropped;
    {
        const std::lock_guard<Lq_ForkSafeMutex> lock(_impl->mutex);
        dropped.swap(_impl->reports);
    }
}
