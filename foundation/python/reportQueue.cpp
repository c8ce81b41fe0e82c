#include "foundation/python/reportQueue.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The calling thread's identity, looked up at its first post: a later
// pthread_setname_np is not seen.
struct ThreadIdentity {
    bool known = false;
    long nativeId = 0;
    char name[16] = {};
};

thread_local ThreadIdentity threadIdentity;

} // namespace

LqPy_PostInfo LqPy_PostInfo::Current() noexcept
{
    LqPy_PostInfo info;
    ThreadIdentity& identity = threadIdentity;
    if (!identity.known) {
        identity.nativeId = static_cast<long>(syscall(SYS_gettid));
        if (pthread_getname_np(pthread_self(), identity.name, sizeof identity.name) != 0) {
            identity.name[0] = '\0';
        }
        identity.known = true;
    }
    info.threadIdent = static_cast<unsigned long>(pthread_self());
    info.nativeThreadId = identity.nativeId;
    std::memcpy(info.threadName, identity.name, sizeof info.threadName);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    info.postedNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return info;
}

void LqPy_Report::Assign(const LqDiagnostic& report, const LqPy_PostInfo& postInfo)
{
    kind = report.GetKind();
    errorSerial = report.GetErrorSerial();
    line = report.GetLine();
    info = postInfo;
    droppedBefore = 0;
    // assign() reuses the strings' capacity: no allocation once a slot has
    // held a report as long.
    file.assign(report.GetFile());
    function.assign(report.GetFunction());
    condition.assign(report.GetCondition());
    const std::string_view text = report.GetMessage();
    message.assign(text.data(), text.size());
}

LqPy_ReportQueue::LqPy_ReportQueue(std::size_t capacity)
    : _ring(new LqPy_Report[std::max<std::size_t>(capacity, 1)]),
      _capacity(std::max<std::size_t>(capacity, 1))
{
}

bool LqPy_ReportQueue::Push(const LqDiagnostic& report, const LqPy_PostInfo& info) noexcept
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        if (_stop || _count == _capacity) {
            ++_dropped;
            ++_droppedTotal;
            return false;
        }
        LqPy_Report& slot = _ring[(_head + _count) % _capacity];
        try {
            slot.Assign(report, info);
        } catch (...) {
            // Only std::bad_alloc can come from the copies.
            ++_dropped;
            ++_droppedTotal;
            return false;
        }
        slot.droppedBefore = _dropped;
        _dropped = 0;
        ++_count;
        ++_queued;
        wake = _consumerWaiting;
        _consumerWaiting = false;
    }
    // A consumer that is busy, or already woken, needs no wake-up call: at
    // most one system call per wait of the consumer.
    if (wake) {
        _work.notify_one();
    }
    return true;
}

void LqPy_ReportQueue::CountDropped(std::uint64_t count) noexcept
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _dropped += count;
        _droppedTotal += count;
        wake = _consumerWaiting;
        _consumerWaiting = false;
    }
    if (wake) {
        _work.notify_one();
    }
}

bool LqPy_ReportQueue::_TakeLocked(std::vector<LqPy_Report>& out, std::size_t max,
                                   std::uint64_t& droppedAfter)
{
    droppedAfter = 0;
    if (_count == 0 && _dropped == 0) {
        return false;
    }
    const std::size_t taken = std::min(std::max<std::size_t>(max, 1), _count);
    // out's reports are handed back to the ring: their strings keep their
    // capacity for the next reports. resize may allocate, the first times.
    out.resize(taken);
    for (std::size_t i = 0; i < taken; ++i) {
        std::swap(out[i], _ring[_head]);
        _head = (_head + 1) % _capacity;
    }
    _count -= taken;
    if (_count == 0) {
        droppedAfter = _dropped;
        _dropped = 0;
    }
    return true;
}

bool LqPy_ReportQueue::WaitAndTake(std::vector<LqPy_Report>& out, std::size_t max,
                                   std::uint64_t& droppedAfter)
{
    std::unique_lock<std::mutex> hold(_lock);
    while (_count == 0 && _dropped == 0 && !_stop) {
        _consumerWaiting = true;
        _work.wait(hold);
    }
    _consumerWaiting = false;
    return _TakeLocked(out, max, droppedAfter);
}

bool LqPy_ReportQueue::TryTake(std::vector<LqPy_Report>& out, std::size_t max,
                               std::uint64_t& droppedAfter)
{
    const std::lock_guard<std::mutex> hold(_lock);
    return _TakeLocked(out, max, droppedAfter);
}

void LqPy_ReportQueue::MarkHandled(std::size_t count) noexcept
{
    bool wake = false;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _handedOn += count;
        wake = _handledWaiters > 0;
    }
    if (wake) {
        _handled.notify_all();
    }
}

std::uint64_t LqPy_ReportQueue::GetQueuedCount() noexcept
{
    const std::lock_guard<std::mutex> hold(_lock);
    return _queued;
}

void LqPy_ReportQueue::WaitHandled(std::uint64_t target)
{
    std::unique_lock<std::mutex> hold(_lock);
    ++_handledWaiters;
    while (_handedOn < target && _consumerRunning) {
        _handled.wait(hold);
    }
    --_handledWaiters;
}

void LqPy_ReportQueue::RequestStop() noexcept
{
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _stop = true;
    }
    _work.notify_all();
}

void LqPy_ReportQueue::ClearStop() noexcept
{
    const std::lock_guard<std::mutex> hold(_lock);
    _stop = false;
}

void LqPy_ReportQueue::SetConsumerRunning(bool running) noexcept
{
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _consumerRunning = running;
    }
    // A consumer that stops releases whoever waits for it.
    _handled.notify_all();
}

std::uint64_t LqPy_ReportQueue::GetDroppedTotal() noexcept
{
    const std::lock_guard<std::mutex> hold(_lock);
    return _droppedTotal;
}

void LqPy_ReportQueue::AfterForkInChild(bool consumerRunning) noexcept
{
    if (_lock.try_lock()) {
        _lock.unlock();
    } else {
        // Held by a thread that the fork left behind, in the middle of a
        // push (the slot after the last) or a take (the oldest slot): those
        // two may be torn, so they are made anew and their texts leaked.
        ::new (static_cast<void*>(&_lock)) std::mutex;
        ::new (static_cast<void*>(&_ring[_head])) LqPy_Report;
        ::new (static_cast<void*>(&_ring[(_head + _count) % _capacity])) LqPy_Report;
    }
    // A thread that waited on them is gone too.
    ::new (static_cast<void*>(&_work)) std::condition_variable;
    ::new (static_cast<void*>(&_handled)) std::condition_variable;
    _head = 0;
    _count = 0;
    _dropped = 0;
    _droppedTotal = 0;
    _queued = 0;
    _handedOn = 0;
    _consumerWaiting = false;
    _consumerRunning = consumerRunning;
    _handledWaiters = 0;
}
