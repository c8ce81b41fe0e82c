#include "foundation/python/reportQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How long the consumer, once it has emptied the queue, waits for more
// before it asks to be woken: posts that come meanwhile are taken without a
// wake-up call each (a system call, some microseconds on the posting thread).
constexpr std::chrono::milliseconds linger(1);

// Spins a while for the mutex before sleeping on it: the consumer holds it
// for a few hundred nanoseconds at most, far less than a sleep and a wake-up
// cost the posting thread.
void LockForPost(std::mutex& lock)
{
    for (int spin = 0; spin < 256; ++spin) {
        if (lock.try_lock()) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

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
    : _capacity(std::max<std::size_t>(capacity, 1))
{
    _ring.reserve(_capacity);
    for (std::size_t i = 0; i < _capacity; ++i) {
        _ring.push_back(std::make_unique<LqPy_Report>());
    }
}

bool LqPy_ReportQueue::Push(const LqDiagnostic& report, const LqPy_PostInfo& info) noexcept
{
    bool wake = false;
    {
        LockForPost(_lock);
        const std::lock_guard<std::mutex> hold(_lock, std::adopt_lock);
        if (_stop || _count == _capacity) {
            ++_dropped;
            ++_droppedTotal;
            return false;
        }
        LqPy_Report* const slot = _ring[(_head + _count) % _capacity].get();
        if (!slot) {
            ++_dropped;
            ++_droppedTotal;
            return false;
        }
        try {
            slot->Assign(report, info);
        } catch (...) {
            // Only std::bad_alloc can come from the copies.
            ++_dropped;
            ++_droppedTotal;
            return false;
        }
        slot->droppedBefore = _dropped;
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

void LqPy_ReportQueue::_Size(LqPy_ReportBatch& batch, std::size_t max)
{
    // Outside the lock: the allocations are the consumer's alone.
    batch.size = 0;
    batch.droppedAfter = 0;
    if (batch.reports.size() < max) {
        batch.reports.resize(max);
    }
    for (std::unique_ptr<LqPy_Report>& report : batch.reports) {
        if (!report) {
            report = std::make_unique<LqPy_Report>();
        }
    }
}

bool LqPy_ReportQueue::_TakeLocked(LqPy_ReportBatch& batch, std::size_t max)
{
    if (_count == 0 && _dropped == 0) {
        return false;
    }
    const std::size_t taken = std::min(std::min(max, batch.reports.size()), _count);
    for (std::size_t i = 0; i < taken; ++i) {
        batch.reports[i].swap(_ring[_head]);
        _head = (_head + 1) % _capacity;
    }
    _count -= taken;
    batch.size = taken;
    if (_count == 0) {
        batch.droppedAfter = _dropped;
        _dropped = 0;
    }
    return true;
}

bool LqPy_ReportQueue::WaitAndTake(LqPy_ReportBatch& batch, std::size_t max)
{
    _Size(batch, max);
    std::unique_lock<std::mutex> hold(_lock);
    const auto ready = [this] { return _count > 0 || _dropped > 0 || _stop; };
    if (!ready()) {
        // Nobody wakes this wait but a stop: it only gives posts time to come.
        _work.wait_for(hold, linger, ready);
    }
    while (!ready()) {
        _consumerWaiting = true;
        _work.wait(hold);
    }
    _consumerWaiting = false;
    return _TakeLocked(batch, max);
}

bool LqPy_ReportQueue::TryTake(LqPy_ReportBatch& batch, std::size_t max)
{
    _Size(batch, max);
    const std::lock_guard<std::mutex> hold(_lock);
    return _TakeLocked(batch, max);
}

void LqPy_ReportQueue::MarkHandled(std::size_t count) noexcept
{
    // seq_cst, this increment and the load of the waiters, against
    // WaitHandled's increment of the waiters and load of the count: either
    // the waiter sees the count or this sees the waiter, who then waits
    // under the lock taken here before the notification.
    _handedOn.fetch_add(count, std::memory_order_seq_cst);
    if (_handledWaiters.load(std::memory_order_seq_cst) > 0) {
        {
            const std::lock_guard<std::mutex> hold(_lock);
        }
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
    // seq_cst: see MarkHandled.
    _handledWaiters.fetch_add(1, std::memory_order_seq_cst);
    while (_handedOn.load(std::memory_order_seq_cst) < target && _consumerRunning) {
        _handled.wait(hold);
    }
    // relaxed: only MarkHandled's test reads it, and a stale count there
    // costs one needless notification.
    _handledWaiters.fetch_sub(1, std::memory_order_relaxed);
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
        // push (the slot after the last: its report may be torn, so it is
        // made anew and its texts leaked) or of a take (an exchange of
        // pointers cut short may leave a slot null: it gets a new report if
        // one can be had, or drops its posts).
        ::new (static_cast<void*>(&_lock)) std::mutex;
        if (LqPy_Report* const pushed = _ring[(_head + _count) % _capacity].get()) {
            ::new (static_cast<void*>(pushed)) LqPy_Report;
        }
        for (std::unique_ptr<LqPy_Report>& slot : _ring) {
            if (!slot) {
                slot.reset(new (std::nothrow) LqPy_Report);
            }
        }
    }
    // A thread that waited on them is gone too.
    ::new (static_cast<void*>(&_work)) std::condition_variable;
    ::new (static_cast<void*>(&_handled)) std::condition_variable;
    _head = 0;
    _count = 0;
    _dropped = 0;
    _droppedTotal = 0;
    _queued = 0;
    // relaxed: the child has one thread.
    _handedOn.store(0, std::memory_order_relaxed);
    _consumerWaiting = false;
    _consumerRunning = consumerRunning;
    _handledWaiters.store(0, std::memory_order_relaxed);
}
