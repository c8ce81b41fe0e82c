// The diagnostics' family: a post through the sinks against a replica of
// the post before sinks existed and against a replica of the registry
// before delivery records (previousSinks.h), the registry's own cost with a
// sink that does nothing, and posts from many threads at once into one
// capture sink.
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

constexpr char kPostFormat[] = "names[%zu]: expected %s, got %s";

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
    return groups;
}

} // namespace lqbench
