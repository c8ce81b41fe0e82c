// The diagnostics' family: a post through the sinks against a replica of
// the post before sinks existed and against a replica of the registry
// before delivery records (previousSinks.h), the registry's own cost with a
// sink that does nothing, posts from many threads at once into one capture
// sink, and the limited posts' suppressed path beside a delivered post and
// a replica of the lossy counter that other libraries use (a relaxed load
// then a store, which loses counts when threads race).
//
// Each group sets the sinks up for its rows (its set-up and tear-down) and
// the rows post LQ_WARN's call, the check program's element warning, with
// texts of their record.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/output.h"
#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/testenv/bench/previousSinks.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace lqbench {
namespace {

// A post's arguments: the check program's element warning.
struct PostArgs {
    LqCallContext context;
    std::size_t index;
    std::string expected;
    std::string got;
};

std::vector<void*> PostRecords()
{
    return Records<PostArgs>([](int r) {
        return PostArgs{{"imaging/vx/testenv/testVxInstancerDeprecatedPrimvars.cpp",
                         "TestDeprecatedPrimvarNames", 59u + static_cast<unsigned>(r),
                         "bool {anonymous}::TestDeprecatedPrimvarNames()", false},
                        static_cast<std::size_t>(r),
                        "rotate",
                        "scale." + std::to_string(r)};
    });
}

// The element warning's format, a literal for the limited forms.
#define LQ_BENCH_POST_FORMAT "names[%zu]: expected %s, got %s"
constexpr char kPostFormat[] = LQ_BENCH_POST_FORMAT;

// The post before sinks, replayed: the message formatted as diagnostic.cpp
// formats it, then the report line built and escaped by the rules of then
// (C1 controls, separators, bidirectional overrides and isolates) and written
// to standard error under the stream's lock, as diagnosticMgr.cpp did.
namespace beforeSinks {

std::string FormatMessage(const char* format, ...) LQ_PRINTF_ATTRIBUTE(1, 2);

std::string FormatMessage(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    bool formatted = length >= 0;
    std::string message;
    if (formatted && static_cast<std::size_t>(length) < sizeof buffer) {
        message.assign(buffer, static_cast<std::size_t>(length));
    } else if (formatted) {
        message.resize(static_cast<std::size_t>(length));
        formatted = std::vsnprintf(&message[0], message.size() + 1, format, again) == length;
    }
    va_end(again);
    if (!formatted) {
        message = format;
        message += " (message could not be formatted)";
    }
    return message;
}

void AppendDecimal(std::string& out, std::uint64_t value)
{
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out += digits[--count];
    }
}

std::size_t DecodeUtf8(const unsigned char* text, std::size_t available, char32_t* codePoint)
{
    const unsigned char lead = text[0];
    std::size_t length;
    char32_t value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3fu);
    }
    static const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

bool IsInvisibleControl(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

void AppendEscaped(std::string& out, const char* text, std::size_t size)
{
    static const char hex[] = "0123456789abcdef";
    const auto appendByte = [&out](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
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
        const std::size_t length = DecodeUtf8(p, static_cast<std::size_t>(end - p), &codePoint);
        if (length == 0) {
            appendByte(c);
            ++p;
        } else if (IsInvisibleControl(codePoint)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hex[(codePoint >> shift) & 0xf];
            }
            p += length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

void AppendEscaped(std::string& out, const char* text)
{
    if (text) {
        AppendEscaped(out, text, std::strlen(text));
    }
}

void WriteLine(const std::string& line)
{
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    flockfile(stderr);
    std::fflush(stderr);
    const int fd = fileno(stderr);
    if (fd >= 0) {
        LqWriteAll(fd, line.data(), line.size());
    }
    funlockfile(stderr);
    pthread_setcancelstate(cancelState, nullptr);
}

void WriteReport(const LqCallContext& context, const char* kind, const std::string& message)
{
    if (context.hidden) {
        return;
    }
    std::string line;
    AppendEscaped(line, context.file);
    line += ':';
    AppendDecimal(line, context.line);
    line += ": ";
    line += kind;
    line += ": ";
    AppendEscaped(line, message.data(), message.size());
    const char* const function =
        context.function && *context.function ? context.function : context.prettyFunction;
    if (function && *function) {
        line += " (in ";
        AppendEscaped(line, function);
        line += ')';
    }
    line += '\n';
    WriteLine(line);
}

} // namespace beforeSinks

void PostWarning(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        Lq_PostWarningHelper(args.context, kPostFormat, args.index, args.expected.c_str(),
                             args.got.c_str());
        benchmark::ClobberMemory();
    }
}

void PostBeforeSinks(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        const std::string message = beforeSinks::FormatMessage(
            kPostFormat, args.index, args.expected.c_str(), args.got.c_str());
        beforeSinks::WriteReport(args.context, "warning", message);
        benchmark::ClobberMemory();
    }
}

// The post through the registry before delivery records (a replica).
void PostPrevious(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        previous::PostWarningHelper(args.context, kPostFormat, args.index, args.expected.c_str(),
                                    args.got.c_str());
        benchmark::ClobberMemory();
    }
}

// The floor of any post: the message formatted, as the helper does.
void FormatAlone(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::string message = beforeSinks::FormatMessage(kPostFormat, args.index,
                                                         args.expected.c_str(), args.got.c_str());
        benchmark::DoNotOptimize(message);
        benchmark::ClobberMemory();
    }
}

// A sink that does nothing.
class NoOpSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        benchmark::DoNotOptimize(&report);
    }
};

// The capture sink of the capture groups, emptied whenever it holds this many
// reports, by the thread that finds it so, so that memory stays bounded.
constexpr std::size_t kCaptureLimit = 1 << 14;
LqCaptureSink* theCapture = nullptr;

void PostToCapture(void* record, std::size_t iterations, int thread)
{
    PostWarning(record, iterations, thread);
    if (theCapture->GetCount() > kCaptureLimit) {
        theCapture->Clear();
    }
}

// What a test without a capture sink would write: the formatted message kept
// in a vector of strings under one mutex.
struct alignas(64) LockedMessages {
    std::mutex mutex;
    std::vector<std::string> messages;
};

struct MessagesRecord {
    const PostArgs* args;
    LockedMessages* messages;
};

void KeepUnderMutex(void* record, std::size_t iterations, int)
{
    const MessagesRecord& r = As<MessagesRecord>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::string message = beforeSinks::FormatMessage(
            kPostFormat, r.args->index, r.args->expected.c_str(), r.args->got.c_str());
        std::lock_guard<std::mutex> lock(r.messages->mutex);
        r.messages->messages.push_back(std::move(message));
        benchmark::ClobberMemory();
    }
    std::lock_guard<std::mutex> lock(r.messages->mutex);
    if (r.messages->messages.size() > kCaptureLimit) {
        r.messages->messages.clear();
    }
}

std::vector<void*> MessagesRecords(const std::vector<void*>& posts)
{
    std::vector<void*> records;
    for (void* post : posts) {
        records.push_back(
            Keep<MessagesRecord>(MessagesRecord{&As<PostArgs>(post), Keep<LockedMessages>()}));
    }
    return records;
}

// ---------------------------------------------------------------------------
// Limited posts. Each record of a limited row has a site of its own: the
// loop of one instantiation of a template, whose expansion holds it. After
// the site's first posts, a FIRST_N(10) row and an EVERY_N_SEC(3600) row
// suppress every post; an EVERY_N(1000) row delivers one in a thousand to
// the group's sink, as its replica does.

// A limited row's record: the post's arguments and the loop with its site.
struct LimitedRecord {
    PostArgs args;
    void (*loop)(const PostArgs& args, std::size_t iterations);
};

template <int Site>
void EveryNLoop(const PostArgs& args, std::size_t iterations)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LQ_WARN_EVERY_N(1000, LQ_BENCH_POST_FORMAT, args.index, args.expected.c_str(),
                        args.got.c_str());
        benchmark::ClobberMemory();
    }
}

template <int Site>
void FirstNLoop(const PostArgs& args, std::size_t iterations)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LQ_WARN_FIRST_N(10, LQ_BENCH_POST_FORMAT, args.index, args.expected.c_str(),
                        args.got.c_str());
        benchmark::ClobberMemory();
    }
}

template <int Site>
void EveryNSecondsLoop(const PostArgs& args, std::size_t iterations)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LQ_WARN_EVERY_N_SEC(3600, LQ_BENCH_POST_FORMAT, args.index, args.expected.c_str(),
                            args.got.c_str());
        benchmark::ClobberMemory();
    }
}

template <int Site>
void ErrorEveryNLoop(const PostArgs& args, std::size_t iterations)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LQ_ERROR_EVERY_N(1000, LQ_BENCH_POST_FORMAT, args.index, args.expected.c_str(),
                         args.got.c_str());
        benchmark::ClobberMemory();
    }
}

using LimitedLoop = void (*)(const PostArgs&, std::size_t);

// The records of a limited row: kRecordsPerRow sites, one per instantiation.
template <LimitedLoop... loops>
std::vector<void*> LimitedRecords(const std::vector<void*>& posts)
{
    const LimitedLoop all[] = {loops...};
    static_assert(sizeof...(loops) == kRecordsPerRow, "a site per record");
    std::vector<void*> records;
    for (std::size_t r = 0; r < posts.size(); ++r) {
        records.push_back(Keep<LimitedRecord>(LimitedRecord{As<PostArgs>(posts[r]), all[r]}));
    }
    return records;
}

void PostLimited(void* record, std::size_t iterations, int)
{
    const LimitedRecord& r = As<LimitedRecord>(record);
    r.loop(r.args, iterations);
}

// The lossy counter of Abseil's rule: a relaxed load, then a store of the
// next value, which loses the counts of threads that race; EVERY_N posts
// when the value loaded is a multiple of n, FIRST_N stores only while it is
// below n (and then posts).
struct alignas(64) LossyRecord {
    explicit LossyRecord(const PostArgs& args_) : args(args_) {}
    PostArgs args;
    alignas(64) std::atomic<std::uint32_t> counter{0};
};

std::vector<void*> LossyRecords(const std::vector<void*>& posts)
{
    std::vector<void*> records;
    for (void* post : posts) {
        records.push_back(Keep<LossyRecord>(As<PostArgs>(post)));
    }
    return records;
}

void LossyEveryN(void* record, std::size_t iterations, int)
{
    LossyRecord& r = *static_cast<LossyRecord*>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        // relaxed, both: the rule replicated, which loses counts.
        const std::uint32_t value = r.counter.load(std::memory_order_relaxed);
        r.counter.store(value + 1, std::memory_order_relaxed);
        if (value % 1000 == 0) {
            Lq_PostWarningHelper(r.args.context, kPostFormat, r.args.index, r.args.expected.c_str(),
                                 r.args.got.c_str());
        }
        benchmark::ClobberMemory();
    }
}

void LossyFirstN(void* record, std::size_t iterations, int)
{
    LossyRecord& r = *static_cast<LossyRecord*>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        // relaxed, both: as above.
        const std::uint32_t value = r.counter.load(std::memory_order_relaxed);
        if (value < 10) {
            r.counter.store(value + 1, std::memory_order_relaxed);
            Lq_PostWarningHelper(r.args.context, kPostFormat, r.args.index, r.args.expected.c_str(),
                                 r.args.got.c_str());
        }
        benchmark::ClobberMemory();
    }
}

// The floor of an exact count: one relaxed fetch_add on the counter, the
// site's read-modify-write alone, EVERY_N's test of its result and its post.
void ExactEveryN(void* record, std::size_t iterations, int)
{
    LossyRecord& r = *static_cast<LossyRecord*>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        // relaxed: a count, as the site's.
        if (r.counter.fetch_add(1, std::memory_order_relaxed) % 1000 == 0) {
            Lq_PostWarningHelper(r.args.context, kPostFormat, r.args.index, r.args.expected.c_str(),
                                 r.args.got.c_str());
        }
        benchmark::ClobberMemory();
    }
}

// The clocks that EVERY_N_SEC could read on its suppressed path.
void FineClock(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}

void CoarseClock(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        benchmark::DoNotOptimize(now);
    }
}

const char* const kEveryN = "EVERY_N(1000), suppressed";
const char* const kFirstN = "FIRST_N(10), suppressed";
const char* const kEveryNSeconds = "EVERY_N_SEC(3600), suppressed";
const char* const kErrorEveryN = "LQ_ERROR_EVERY_N(1000), suppressed";
const char* const kDelivered = "post delivered to a no-op sink";
const char* const kLossy = "lossy counter, EVERY_N(1000) (replica)";
const char* const kLossyTwin = "lossy counter, EVERY_N(1000) (replica, twin)";
const char* const kLossyFirstN = "lossy counter, FIRST_N(10) (replica)";
const char* const kExact = "fetch_add counter, EVERY_N(1000) (reference)";
const char* const kFineClock = "clock_gettime(CLOCK_MONOTONIC)";
const char* const kCoarseClock = "clock_gettime(CLOCK_MONOTONIC_COARSE)";

const char* const kPost = "post";
const char* const kBefore = "post before sinks (replica)";
const char* const kBeforeTwin = "post before sinks (replica, twin)";
const char* const kPrevious = "post, registry before delivery records (replica)";
const char* const kFormat = "format alone";
const char* const kFormatTwin = "format alone (twin)";
const char* const kByHand = "mutex + vector<string>";
const char* const kByHandTwin = "mutex + vector<string> (twin)";

} // namespace

std::vector<FamilyGroup> DiagnosticGroups()
{
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    static NoOpSink noOp;
    static LqCaptureSink capture;
    static int savedStderr = -1;
    theCapture = &capture;
    const std::vector<void*> posts = PostRecords();
    const std::vector<void*> twinPosts = PostRecords();

    std::vector<FamilyGroup> groups;
    {
        FamilyGroup g;
        g.group.family = "post.stderr";
        g.group.title = "post with the standard error sink alone, to /dev/null, 1 thread";
        g.group.rows = {
            {kPost, PostWarning, posts},
            {kBefore, PostBeforeSinks, posts},
            {kBeforeTwin, PostBeforeSinks, twinPosts},
            {kPrevious, PostPrevious, posts},
        };
        g.group.control = kBefore;
        g.group.twin = kBeforeTwin;
        g.group.ratios = {{kBefore, kPost, 1 / 1.05, "post <= 1.05x before sinks"},
                          {kPrevious, kPost, 1 / 1.05, "post <= 1.05x before delivery records"}};
        g.setUp = [] {
            std::fflush(stderr);
            savedStderr = dup(STDERR_FILENO);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            close(devNull);
            previous::SetSinks({&previous::StderrSink()});
        };
        g.tearDown = [] {
            previous::SetSinks({});
            dup2(savedStderr, STDERR_FILENO);
            close(savedStderr);
        };
        groups.push_back(std::move(g));
    }
    for (int threads : {1, 8}) {
        FamilyGroup g;
        g.group.family = "post.noOp";
        g.group.title = "post with one no-op sink, standard error removed, " +
                        std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        g.group.threads = threads;
        g.group.rows = {
            {kPost, PostWarning, posts},
            {kFormat, FormatAlone, posts},
            {kFormatTwin, FormatAlone, twinPosts},
            {kPrevious, PostPrevious, posts},
        };
        g.group.control = kFormat;
        g.group.twin = kFormatTwin;
        g.group.ratios = {{kFormat, kPost, 0, ""},
                          {kPrevious, kPost, 1 / 1.05, "post <= 1.05x before delivery records"}};
        g.setUp = [&mgr] {
            mgr.AddSink(&noOp);
            mgr.RemoveSink(&mgr.GetStderrSink());
            previous::SetSinks({&noOp});
        };
        g.tearDown = [&mgr] {
            previous::SetSinks({});
            mgr.AddSink(&mgr.GetStderrSink());
            mgr.RemoveSink(&noOp);
        };
        groups.push_back(std::move(g));
    }
    {
        FamilyGroup g;
        g.group.family = "post.noSink";
        g.group.title = "post with no sink at all, 8 threads";
        g.group.threads = 8;
        g.group.rows = {
            {kPost, PostWarning, posts},
            {kFormat, FormatAlone, posts},
            {kFormatTwin, FormatAlone, twinPosts},
            {kPrevious, PostPrevious, posts},
        };
        g.group.control = kFormat;
        g.group.twin = kFormatTwin;
        g.group.ratios = {{kFormat, kPost, 0, ""},
                          {kPrevious, kPost, 1 / 1.05, "post <= 1.05x before delivery records"}};
        g.setUp = [&mgr] { mgr.RemoveSink(&mgr.GetStderrSink()); };
        g.tearDown = [&mgr] { mgr.AddSink(&mgr.GetStderrSink()); };
        groups.push_back(std::move(g));
    }
    for (int threads : {1, 8}) {
        FamilyGroup g;
        g.group.family = "post.capture";
        g.group.title = "post to one capture sink, standard error removed, " +
                        std::to_string(threads) +
                        (threads == 1 ? " thread" : " threads on the same sink");
        g.group.threads = threads;
        g.group.rows = {
            {kPost, PostToCapture, posts},
            {kByHand, KeepUnderMutex, MessagesRecords(posts)},
            {kByHandTwin, KeepUnderMutex, MessagesRecords(twinPosts)},
        };
        g.group.control = kByHand;
        g.group.twin = kByHandTwin;
        g.group.ratios = {{kByHand, kPost, 0, ""}};
        g.setUp = [&mgr] {
            mgr.AddSink(&capture);
            mgr.RemoveSink(&mgr.GetStderrSink());
        };
        g.tearDown = [&mgr] {
            mgr.AddSink(&mgr.GetStderrSink());
            mgr.RemoveSink(&capture);
            capture.Clear();
        };
        groups.push_back(std::move(g));
    }
    for (int threads : {1, 8}) {
        FamilyGroup g;
        g.group.family = threads == 1 ? "limit.one" : "limit.eight";
        g.group.title = threads == 1
                            ? std::string("limited post, suppressed, 1 thread")
                            : std::string("limited post, suppressed, 8 threads on one site");
        g.group.threads = threads;
        g.group.rows = {
            {kEveryN, PostLimited,
             LimitedRecords<EveryNLoop<0>, EveryNLoop<1>, EveryNLoop<2>, EveryNLoop<3>>(posts)},
            {kFirstN, PostLimited,
             LimitedRecords<FirstNLoop<0>, FirstNLoop<1>, FirstNLoop<2>, FirstNLoop<3>>(posts)},
            {kEveryNSeconds, PostLimited,
             LimitedRecords<EveryNSecondsLoop<0>, EveryNSecondsLoop<1>, EveryNSecondsLoop<2>,
                            EveryNSecondsLoop<3>>(posts)},
            {kErrorEveryN, PostLimited,
             LimitedRecords<ErrorEveryNLoop<0>, ErrorEveryNLoop<1>, ErrorEveryNLoop<2>,
                            ErrorEveryNLoop<3>>(posts)},
            {kLossy, LossyEveryN, LossyRecords(posts)},
            {kLossyTwin, LossyEveryN, LossyRecords(twinPosts)},
            {kLossyFirstN, LossyFirstN, LossyRecords(posts)},
            {kExact, ExactEveryN, LossyRecords(posts)},
        };
        g.group.control = kLossy;
        g.group.twin = kLossyTwin;
        if (threads == 1) {
            // The figure: a delivered post of about 143 ns, a
            // suppressed one of at most 10 ns.
            g.group.rows.push_back({kDelivered, PostWarning, posts});
            g.group.rows.push_back({kFineClock, FineClock, posts});
            g.group.rows.push_back({kCoarseClock, CoarseClock, posts});
            for (const char* form : {kEveryN, kFirstN, kEveryNSeconds, kErrorEveryN}) {
                g.group.ratios.push_back({kDelivered, form, 14.3, "<= 10 ns beside 143 ns"});
            }
            g.group.ratios.push_back({kLossy, kEveryN, 0, ""});
            g.group.ratios.push_back({kExact, kEveryN, 0, ""});
        } else {
            g.group.ratios = {{kLossy, kEveryN, 1 / 1.5, "suppressed <= 1.5x the replica"},
                              {kExact, kEveryN, 0, ""},
                              {kLossy, kExact, 0, ""},
                              {kLossyFirstN, kFirstN, 0, ""},
                              {kLossy, kEveryNSeconds, 0, ""},
                              {kLossy, kErrorEveryN, 0, ""}};
        }
        g.setUp = [&mgr] {
            mgr.AddSink(&noOp);
            mgr.RemoveSink(&mgr.GetStderrSink());
        };
        g.tearDown = [&mgr] {
            mgr.AddSink(&mgr.GetStderrSink());
            mgr.RemoveSink(&noOp);
        };
        groups.push_back(std::move(g));
    }
    return groups;
}

} // namespace lqbench
