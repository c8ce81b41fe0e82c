// The replica of previousSinks.h: the post, the registry of sinks and the
// standard error sink as they were before delivery records, copied from that
// version with what the benchmark does not run (changes from inside Receive,
// fork handlers) left out.

#include "foundation/testenv/bench/previousSinks.h"

#include "foundation/internal/diagnosticRecord.h"
#include "foundation/internal/reportEscaping.h"
#include "foundation/output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>

namespace lqbench::previous {
namespace {

// ---------------------------------------------------------------------------
// The escaping of a report line, into a string.

const char hexDigits[] = "0123456789abcdef";

// Emits the low `digits` nibbles of value, highest first, keeping leading zeros so that an escape
// has a fixed width. With value 0x200b and digits 4 the shifts are 12, 8, 4 and 0, giving "200b";
// with 0x9 and digits 2 it gives "09".
void AppendHex(std::string& out, char32_t value, int digits)
{
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xfu];
    }
}

// Keeps a report to one line of visible text: printable ASCII and visible UTF-8 pass through, the
// rest becomes an escape. A backslash is doubled so that an escape in the output can't be confused
// with the same characters in the input. Each turn of the loop advances p by at least one byte, so
// malformed input can't stall it.
void AppendLineEscaped(std::string& out, const char* text, std::size_t size)
{
    const auto appendByte = [&out](unsigned char c) {
        out += "\\x";
        AppendHex(out, c, 2);
    };
    // The bytes are read as unsigned so that those from 0x80 up fail the c < 0x80 test below; as
    // signed chars they would be negative and pass for ASCII.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    // Only a lower bound: one byte can grow to four characters, as 0x01 does in becoming \x01.
    out.reserve(out.size() + size);
    while (p < end) {
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\') {
            ++run;
        }
        if (run != p) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                appendByte(c);
            }
            ++p;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = Lq_DecodeUtf8(p, static_cast<std::size_t>(end - p), &codePoint);
        // Zero means that no character decodes here. Only this one byte is escaped and decoding
        // starts again at the next, so a stray byte doesn't swallow the valid text behind it.
        if (length == 0) {
            appendByte(c);
            ++p;
        } else if (Lq_IsInvisible(codePoint)) {
            if (codePoint <= 0xffff) {
                out += "\\u";
                AppendHex(out, codePoint, 4);
            } else {
                out += "\\U";
                AppendHex(out, codePoint, 8);
            }
            p += length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

// ---------------------------------------------------------------------------
// The standard error sink: the line built in a string, then written under
// the stderr stream's lock.

void AppendDecimal(std::string& out, std::uint64_t value)
{
    // Twenty digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    std::size_t count = 0;
    // Digits come out lowest first and are appended in reverse: 407 is stored as 7, 0, 4. The test
    // stands at the end so that 0 still yields one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out += digits[--count];
    }
}

void AppendEscaped(std::string& out, const char* text)
{
    AppendLineEscaped(out, text, std::strlen(text));
}

// Cancellation goes off before the stream is locked and comes back only after the unlock, so the
// thread can't be cancelled while it holds stderr's lock. Swapping either pair would open a gap.
class StderrLock {
public:
    StderrLock() noexcept
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &_cancelState);
        flockfile(stderr);
    }
    ~StderrLock()
    {
        funlockfile(stderr);
        pthread_setcancelstate(_cancelState, nullptr);
    }

    StderrLock(const StderrLock&) = delete;
    StderrLock& operator=(const StderrLock&) = delete;

private:
    int _cancelState = 0;
};

void WriteLine(const std::string& line) noexcept
{
    const StderrLock lock;
    // The line goes straight to the descriptor, so text still buffered in stderr is flushed first
    // or it would appear after the line. The flush locks the stream again, which is fine since
    // stdio's lock is recursive.
    std::fflush(stderr);
    const int fd = fileno(stderr);
    // A stream without a descriptor gives -1, and the line is dropped.
    if (fd >= 0) {
        LqWriteAll(fd, line.data(), line.size());
    }
}

void AppendReportLine(std::string& out, const LqDiagnostic& report)
{
    const Lq_DiagnosticRecord& record = Lq_DiagnosticRecord::Of(report);
    AppendEscaped(out, record.file);
    out += ':';
    AppendDecimal(out, record.line);
    if (record.kind == LqDiagnostic::Kind::FailedVerification) {
        out += ": error: Failed verification: '";
        AppendEscaped(out, record.condition);
        out += '\'';
        if (!record.message.empty()) {
            out += " -- ";
            AppendLineEscaped(out, record.message.data(), record.message.size());
        }
    } else {
        out += record.kind == LqDiagnostic::Kind::Warning ? ": warning: " : ": error: ";
        AppendLineEscaped(out, record.message.data(), record.message.size());
    }
    if (*record.function) {
        out += " (in ";
        AppendEscaped(out, record.function);
        out += ')';
    }
    out += '\n';
}

class PreviousStderrSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        // Receive is noexcept, so a failed allocation must be caught here or it would end the
        // process; the report is lost instead.
        try {
            const Lq_DiagnosticRecord& record = Lq_DiagnosticRecord::Of(report);
            std::string line;
            line.reserve(std::strlen(record.file) + std::strlen(record.function) +
                         std::strlen(record.condition) + record.message.size() + 64);
            AppendReportLine(line, report);
            WriteLine(line);
        } catch (const std::bad_alloc&) {
        }
    }
};

// ---------------------------------------------------------------------------
// The registry: an immutable list behind one atomic pointer, and two reader
// counts sharded by thread, the one the epoch names joined by every post.

struct SinkList {
    std::vector<LqDiagnosticSink*> sinks;
};

std::atomic<const SinkList*> published{nullptr};
std::atomic<bool> anySink{false};
// Only the lowest bit counts: it names the row of readers that new posts join.
std::atomic<unsigned> epoch{0};

constexpr unsigned readerShards = 16;
struct alignas(64) ReaderCount {
    std::atomic<std::size_t> value{0};
};
ReaderCount readers[2][readerShards];
std::atomic<unsigned> nextShard{0};

struct PendingChange {
    LqDiagnosticSink* sink;
    bool add;
};

// One thread's state. A non-null list means that the thread is inside a delivery; shard equal to
// readerShards means that none has been assigned yet.
struct ThreadDelivery {
    const SinkList* list = nullptr;
    std::atomic<std::size_t>* count = nullptr;
    std::vector<PendingChange>* pending = nullptr;
    unsigned shard = readerShards;
};

thread_local ThreadDelivery threadDelivery;

// Stands in when nothing is published, so that the thread's list is non-null during every delivery
// and the nested-post test in DeliverReport holds.
const SinkList& EmptyList()
{
    static const SinkList empty;
    return empty;
}

class ReaderScope {
public:
    explicit ReaderScope(ThreadDelivery& delivery) noexcept : _delivery(delivery)
    {
        if (delivery.shard == readerShards) {
            // relaxed: only spreads threads over the shards.
            delivery.shard = nextShard.fetch_add(1, std::memory_order_relaxed) % readerShards;
        }
        // seq_cst: as the replicated registry had them (see its comments).
        const unsigned slot = epoch.load(std::memory_order_seq_cst) & 1u;
        std::atomic<std::size_t>& count = readers[slot][delivery.shard].value;
        // The count must rise before the list is loaded. SetSinks publishes first and reads the
        // counts afterwards, so either it sees this reader and waits, or this reader sees the new
        // list. Loading first could leave the reader with a deleted list.
        count.fetch_add(1, std::memory_order_seq_cst);
        const SinkList* const list = published.load(std::memory_order_seq_cst);
        // Remembered because the epoch may move on during the delivery, and the destructor must
        // lower the same count that was raised here.
        delivery.count = &count;
        delivery.list = list ? list : &EmptyList();
    }

    ~ReaderScope()
    {
        std::atomic<std::size_t>& count = *_delivery.count;
        _delivery.list = nullptr;
        // release: pairs with the acquire in WaitForReaders.
        count.fetch_sub(1, std::memory_order_release);
    }

    ReaderScope(const ReaderScope&) = delete;
    ReaderScope& operator=(const ReaderScope&) = delete;

private:
    ThreadDelivery& _delivery;
};

// Returns once no reader can still hold the list replaced before the call. Each flip sends new
// posts to the other row and drains the one just left, so a steady stream of posts can't keep the
// wait going. Two flips cover both rows, since a reader may have read the epoch before an earlier
// flip and joined late.
void WaitForReaders()
{
    for (int flip = 0; flip < 2; ++flip) {
        // relaxed: only SetSinks stores the epoch.
        const unsigned old = epoch.load(std::memory_order_relaxed);
        // seq_cst: see ReaderScope.
        epoch.store(old + 1, std::memory_order_seq_cst);
        for (const ReaderCount& shard : readers[old & 1u]) {
            while (shard.value.load(std::memory_order_seq_cst) != 0) {
                std::this_thread::yield();
            }
        }
    }
}

[[gnu::noinline]] void DeliverReport(const LqDiagnostic& report, int posterErrno)
{
    ThreadDelivery& delivery = threadDelivery;
    if (delivery.list) {
        return; // the benchmark's sinks post nothing
    }
    // relaxed: as the replicated registry had it.
    if (!anySink.load(std::memory_order_relaxed)) {
        return;
    }
    {
        const ReaderScope reading(delivery);
        for (LqDiagnosticSink* sink : delivery.list->sinks) {
            // Set again for each sink, since the one before may have changed errno.
            errno = posterErrno;
            sink->Receive(report);
        }
    }
    if (delivery.pending) {
        delete delivery.pending;
        delivery.pending = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The post, with the library's calls: the helper formats the message, gets
// the manager and calls its PostWarning, which builds the record and hands
// it to the registry, each keeping errno as the library does.

std::string FormatMessage(const char* format, std::va_list args)
{
    if (!format) {
        return std::string();
    }
    std::va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    bool formatted = length >= 0;
    std::string message;
    // The length leaves out the terminator: 511 characters fit the buffer, while 512 take the
    // second pass.
    if (formatted && static_cast<std::size_t>(length) < sizeof buffer) {
        message.assign(buffer, static_cast<std::size_t>(length));
    } else if (formatted) {
        message.resize(static_cast<std::size_t>(length));
        // The extra byte is for the terminator, which lands on the string's own closing null.
        formatted = std::vsnprintf(&message[0], message.size() + 1, format, again) == length;
    }
    va_end(again);
    if (!formatted) {
        message = format;
        message += " (message could not be formatted)";
    }
    return message;
}

class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : _saved(errno) {}
    ~ErrnoKeeper() { errno = _saved; }

    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

    int Get() const noexcept { return _saved; }
    void Restore() const noexcept { errno = _saved; }

private:
    int _saved;
};

// The manager: reached through a function-local static, as GetInstance is.
class Manager {
public:
    [[gnu::noinline]] static Manager& GetInstance()
    {
        static Manager instance;
        return instance;
    }

    [[gnu::noinline]] void PostWarning(const LqCallContext& context, const std::string& message);

private:
    std::atomic<std::uint64_t> _nextErrorSerial{0};
};

[[gnu::noinline]] void Deliver(LqDiagnostic::Kind kind, std::uint64_t serial,
                               const LqCallContext& context, const char* condition,
                               std::string_view message, const ErrnoKeeper& posterErrno)
{
    if (context.hidden) {
        return;
    }
    // An empty function name counts as missing and falls back to prettyFunction. Remaining nulls
    // become empty strings below, because the sink calls strlen on these fields and dereferences
    // function.
    const char* function =
        context.function && *context.function ? context.function : context.prettyFunction;
    const Lq_DiagnosticRecord record(kind, serial, context.file ? context.file : "", context.line,
                                     function ? function : "", condition ? condition : "", message,
                                     std::this_thread::get_id());
    DeliverReport(record, posterErrno.Get());
}

void Manager::PostWarning(const LqCallContext& context, const std::string& message)
{
    const ErrnoKeeper posterErrno;
    Deliver(LqDiagnostic::Kind::Warning, LqDiagnostic::NoErrorSerial, context, nullptr, message,
            posterErrno);
}

} // namespace

// Calls must not overlap, since each deletes the list it found published. Nor may one come from
// inside a sink's Receive: it would wait for its own thread's count to fall. The sinks stay the
// caller's; only the list is owned here.
void SetSinks(const std::vector<LqDiagnosticSink*>& sinks)
{
    const SinkList* const current = published.load(std::memory_order_relaxed);
    // seq_cst: see ReaderScope.
    published.store(new SinkList{sinks}, std::memory_order_seq_cst);
    // relaxed: as the replicated registry had it.
    anySink.store(!sinks.empty(), std::memory_order_relaxed);
    // Must stand between the publication and the delete: posts already running may still be
    // walking the old list. After it, a sink left out of the new list gets no further reports.
    WaitForReaders();
    delete current;
}

LqDiagnosticSink& StderrSink()
{
    static PreviousStderrSink sink;
    return sink;
}

void PostWarningHelper(const LqCallContext& context, const char* format, ...)
{
    const ErrnoKeeper keeper;
    std::va_list args;
    va_start(args, format);
    const std::string message = FormatMessage(format, args);
    va_end(args);
    // Formatting may have changed errno, and PostWarning saves the value it finds to hand to the
    // sinks, so the caller's value goes back first.
    keeper.Restore();
    Manager::GetInstance().PostWarning(context, message);
}

} // namespace lqbench::previous
