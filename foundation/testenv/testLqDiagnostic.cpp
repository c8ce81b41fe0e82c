// Diagnostics: the report lines written to standard error, and error marks.

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/errorMark.h"
#if !defined(_WIN32)
#include "foundation/testenv/signalState.h"
#endif
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/stderrCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "foundation/output.h"
#include "foundation/testenv/readToEnd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Runs the posting statement and gives the line it was posted from: one
// macro expansion, so the statement's own __LINE__ and this one agree however
// the statement is laid out.
#define POSTED_LINE(statement) ((statement), std::uint64_t{__LINE__})

// Each helper posts one report and returns the line it was posted from.
std::uint64_t PostsWarning()
{
    return POSTED_LINE(LQ_WARN("%d leaves under %s", 3, "root"));
}

std::uint64_t PostsError()
{
    return POSTED_LINE(LQ_ERROR("cannot open %s", "/tmp/scene.usda"));
}

std::uint64_t FailsVerification()
{
    const int count = 1;
    return POSTED_LINE(LQ_VERIFY(count == 2));
}

std::uint64_t FailsVerificationWithMessage()
{
    const int count = 1;
    return POSTED_LINE(LQ_VERIFY_MSG(count == 2, "count is off"));
}

std::uint64_t FailsVerificationWithEmptyMessage()
{
    const int count = 1;
    return POSTED_LINE(LQ_VERIFY_MSG(count == 2, ""));
}

// The condition's source text holds a newline (a raw string literal that
// spans two lines): the line escapes it as it escapes a message.
std::uint64_t FailsVerificationOfTwoLines()
{
    return POSTED_LINE(LQ_VERIFY(std::strlen(R"(a
b)") == 0));
}

TEST(LqDiagnosticTest, ReportIsOneLineNamingTheCallSite)
{
    struct Case {
        std::uint64_t (*post)();
        const char* expected; // after "<file>:<line>: "
    };
    const Case cases[] = {
        {PostsWarning, "warning: 3 leaves under root (in PostsWarning)"},
        {PostsError, "error: cannot open /tmp/scene.usda (in PostsError)"},
        {FailsVerification, "error: Failed verification: 'count == 2' (in FailsVerification)"},
        {FailsVerificationWithMessage, "error: Failed verification: 'count == 2' -- count is off"
                                       " (in FailsVerificationWithMessage)"},
        // An empty message is none: no separator.
        {FailsVerificationWithEmptyMessage,
         "error: Failed verification: 'count == 2' (in FailsVerificationWithEmptyMessage)"},
        {FailsVerificationOfTwoLines, "error: Failed verification: 'std::strlen(R\"(a\\nb)\") == 0'"
                                      " (in FailsVerificationOfTwoLines)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        StderrCapture capture;
        const std::uint64_t postedFrom = c.post();
        const std::vector<std::string> lines = capture.FinishLines();
        ASSERT_EQ(lines.size(), 1u);

        std::string file;
        std::uint64_t number = 0;
        std::string rest;
        ASSERT_TRUE(SplitReport(lines[0], &file, &number, &rest)) << lines[0];
        EXPECT_EQ(file, __FILE__);
        EXPECT_EQ(number, postedFrom);
        EXPECT_EQ(rest, c.expected);
    }
}

TEST(LqDiagnosticTest, ControlCharactersAreEscaped)
{
    struct Case {
        const char* argument;
        const char* escaped;
    };
    const Case cases[] = {
        {"two\nlines", "two\\nlines"},
        {"a\tb", "a\\tb"},
        {"cr\r", "cr\\x0d"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"}, // UTF-8 is not control characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        StderrCapture capture;
        LQ_WARN("name [%s]", c.argument);
        const std::vector<std::string> lines = capture.FinishLines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string expected = std::string("warning: name [") + c.escaped + "] (in TestBody)";
        std::string file;
        std::uint64_t number = 0;
        std::string rest;
        ASSERT_TRUE(SplitReport(lines[0], &file, &number, &rest)) << lines[0];
        EXPECT_EQ(rest, expected);
    }

    // The format's own text is escaped as well.
    StderrCapture capture;
    LQ_ERROR("first\nsecond");
    const std::vector<std::string> lines = capture.FinishLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": error: first\\nsecond (in TestBody)"), std::string::npos)
        << lines[0];
}

// Hostile text in each field of a report, and the exact line it gives. The
// escaping reads back unambiguously: a backslash is doubled, a byte that is
// not part of valid UTF-8 is \xHH, and a valid code point that moves the
// cursor or reorders text is \uXXXX.
TEST(LqDiagnosticTest, HostileTextIsEscapedInEveryField)
{
    struct Case {
        const char* file;
        const char* function;
        const char* argument; // the message, through "%s"
        const char* line;     // the whole report line, newline left out
    };
    const Case cases[] = {
        // Backslash, C0 controls and DEL.
        {"a.cpp", "F", "back\\slash", "a.cpp:7: warning: back\\\\slash (in F)"},
        {"a.cpp", "F", "not a\\nnewline", "a.cpp:7: warning: not a\\\\nnewline (in F)"},
        {"a.cpp", "F", "new\nline\ttab", "a.cpp:7: warning: new\\nline\\ttab (in F)"},
        {"a.cpp", "F", "\r\x1b[2J\x01\x1f\x7f",
         "a.cpp:7: warning: \\x0d\\x1b[2J\\x01\\x1f\\x7f (in F)"},
        // C1 controls, the separators, bidirectional overrides and isolates.
        {"a.cpp", "F", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f",
         "a.cpp:7: warning: \\u0080\\u0085\\u009b\\u009f (in F)"},
        {"a.cpp", "F", "\xe2\x80\xa8\xe2\x80\xa9", "a.cpp:7: warning: \\u2028\\u2029 (in F)"},
        {"a.cpp", "F", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "a.cpp:7: warning: \\u202a\\u202b\\u202c\\u202d\\u202e (in F)"},
        {"a.cpp", "F", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "a.cpp:7: warning: \\u2066\\u2067\\u2068\\u2069 (in F)"},
        // Their neighbours and other valid UTF-8 pass unchanged: U+00A0,
        // U+2027, U+202F, U+2065, U+2070, U+D7FF, U+E000, U+FFFF, e-acute,
        // the euro sign, an emoji, U+10FFFF. (U+206A-U+206F are format
        // characters, escaped.)
        {"a.cpp", "F", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0",
         "a.cpp:7: warning: \xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0 (in F)"},
        {"a.cpp", "F", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
         "a.cpp:7: warning: \xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf (in F)"},
        {"a.cpp", "F", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "a.cpp:7: warning: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf (in F)"},
        // Not UTF-8: stray continuation bytes (a raw 0x85 is not U+0085),
        // bytes that never occur, overlong forms, surrogates, beyond U+10FFFF.
        {"a.cpp", "F", "\x80\x85\xbf", "a.cpp:7: warning: \\x80\\x85\\xbf (in F)"},
        {"a.cpp", "F", "\xfe\xff\xf8\x88", "a.cpp:7: warning: \\xfe\\xff\\xf8\\x88 (in F)"},
        {"a.cpp", "F", "\xc0\xaf\xc1\xbf", "a.cpp:7: warning: \\xc0\\xaf\\xc1\\xbf (in F)"},
        {"a.cpp", "F", "\xe0\x80\xaf\xf0\x80\x80\xaf",
         "a.cpp:7: warning: \\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf (in F)"},
        {"a.cpp", "F", "\xed\xa0\x80\xed\xbf\xbf",
         "a.cpp:7: warning: \\xed\\xa0\\x80\\xed\\xbf\\xbf (in F)"},
        {"a.cpp", "F", "\xf4\x90\x80\x80\xf5\x80\x80\x80",
         "a.cpp:7: warning: \\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80 (in F)"},
        // Truncated sequences: each byte escaped, what follows kept.
        {"a.cpp", "F", "\xe2\x82x\xf0\x9f\x98",
         "a.cpp:7: warning: \\xe2\\x82x\\xf0\\x9f\\x98 (in F)"},
        {"a.cpp", "F", "\xc3\xc3\xa9\xc3", "a.cpp:7: warning: \\xc3\xc3\xa9\\xc3 (in F)"},
        // The file and function names are escaped the same way, so that
        // neither can forge a line or reorder one.
        {"dir/evil\n.cpp", "F\x1b[2J", "m", "dir/evil\\n.cpp:7: warning: m (in F\\x1b[2J)"},
        {"c:\\src\\\xe2\x80\xae\x70\x70\x63.cpp", "G\xc2\x9b\xff", "m",
         "c:\\\\src\\\\\\u202eppc.cpp:7: warning: m (in G\\u009b\\xff)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const LqCallContext context{c.file, c.function, 7, "void F()", false};
        StderrCapture capture;
        Lq_PostWarningHelper(context, "%s", c.argument);
        const std::vector<std::string> lines = capture.FinishLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }

    // A failed verification's condition and message, escaped alike.
    const LqCallContext context{"a.cpp", "F", 7, "void F()", false};
    StderrCapture capture;
    Lq_FailedVerifyHelper(context, "x\n\xe2\x80\xae == y\x1b", "m\n\xe2\x80\xae");
    const std::vector<std::string> lines = capture.FinishLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "a.cpp:7: error: Failed verification: 'x\\n\\u202e == y\\x1b' -- m\\n\\u202e (in F)");
}

// Messages that printf cannot carry as a C string still arrive.
TEST(LqDiagnosticTest, MessageIsNeitherCutNorDropped)
{
    // In the "C" locale a wide character beyond ASCII has no multibyte form,
    // so the message cannot be formatted: the format is posted instead.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    struct Case {
        void (*post)();
        const char* expected; // after "<file>:<line>: "
    };
    const Case cases[] = {
        {[] { LQ_WARN("a%cb", 0); }, "warning: a\\x00b (in operator())"},
        {[] { LQ_ERROR("%c%c tail", 0, 0); }, "error: \\x00\\x00 tail (in operator())"},
#if !defined(_WIN32)
        // A wide character with no multibyte form in the "C" locale: the C
        // library refuses it (Windows's writes its low byte instead).
        {[] { LQ_WARN("wide %ls", L"\u00e9"); },
         "warning: wide %ls (message could not be formatted) (in operator())"},
        {[] { LQ_ERROR("names[%zu]: %ls", std::size_t{3}, L"\u00e9"); },
         "error: names[%zu]: %ls (message could not be formatted) (in operator())"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        StderrCapture capture;
        c.post();
        const std::vector<std::string> lines = capture.FinishLines();
        ASSERT_EQ(lines.size(), 1u);
        std::string file;
        std::uint64_t number = 0;
        std::string rest;
        ASSERT_TRUE(SplitReport(lines[0], &file, &number, &rest)) << lines[0];
        EXPECT_EQ(rest, c.expected);
    }
}

// The empty format, and the empty message however it comes, is an empty
// message: vsnprintf's count of 0 is a formatted message like any other.
TEST(LqDiagnosticTest, EmptyMessageIsPostedEmpty)
{
    ReportCapture capture;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#endif
    LQ_WARN("");
    LQ_ERROR("");
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    LQ_WARN("%s", "");
    EXPECT_EQ(capture.sink.GetMessages(), std::vector<std::string>(3, ""));
}

// Messages of every length around the formatting buffer's size, below it, at
// it and above it, arrive whole: the bytes at either side of the edge are
// where a message formatted once into the buffer and again into a string of
// its own would be cut or carry the terminating NUL.
TEST(LqDiagnosticTest, MessageOfAnyLengthArrivesWhole)
{
    ReportCapture capture;
    std::string text;
    for (std::size_t length = 0; length <= 1100; ++length) {
        LQ_WARN("%s", text.c_str());
        text += static_cast<char>('a' + length % 26);
    }
    const std::vector<std::string> messages = capture.sink.GetMessages();
    ASSERT_EQ(messages.size(), 1101u);
    for (std::size_t length = 0; length < messages.size(); ++length) {
        ASSERT_EQ(messages[length], text.substr(0, length)) << length << " bytes";
    }
}

// The line number in decimal, 0 included: a report from line 0 (generated
// code, a context built by hand) reads "file:0:".
TEST(LqDiagnosticTest, LineNumberIsWrittenInDecimal)
{
    const struct {
        std::uint64_t line;
        const char* expected;
    } cases[] = {
        {0, "scene.cpp:0: warning: posted (in Load)\n"},
        {9, "scene.cpp:9: warning: posted (in Load)\n"},
        {10, "scene.cpp:10: warning: posted (in Load)\n"},
        {4294967296u, "scene.cpp:4294967296: warning: posted (in Load)\n"},
        {UINT64_MAX, "scene.cpp:18446744073709551615: warning: posted (in Load)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const LqCallContext context{"scene.cpp", "Load", c.line, "void Load()", false};
        StderrCapture capture;
        Lq_PostWarningHelper(context, "posted");
        EXPECT_EQ(capture.Finish(), c.expected);
    }
}

// Broken pipes, the file-size limit, signal state and _exit are POSIX's.
#if !defined(_WIN32)

// Debian's libc++abi cannot take part in the C library's forced unwinding,
// so under libc++ the pending cancellation is left unacted on (as in
// testLqOutput.cpp).
#if defined(_LIBCPP_VERSION)
constexpr bool kActOnCancellation = false;
#else
constexpr bool kActOnCancellation = true;
#endif

std::string CancelledPayload()
{
    return std::string(1000, 'c');
}

void* PostThenTestCancel(void* argument)
{
    // relaxed: only tells the test that the post is about to start.
    static_cast<std::atomic<bool>*>(argument)->store(true, std::memory_order_relaxed);
    LQ_WARN("cancelled while blocked %s", CancelledPayload().c_str());
    if (kActOnCancellation) {
        pthread_testcancel();
        ADD_FAILURE() << "the pending cancellation was not acted on";
    }
    return nullptr;
}

// A thread cancelled while its report waits for a full standard error: the
// cancellation waits until the post is done (acted on inside it, it would
// unwind out of noexcept code and end the process, or leave the stderr
// stream locked), the report arrives whole once the pipe drains, and so does
// the next one.
TEST(LqDiagnosticTest, ReporterCancelledOnAFullStderrLeavesTheProcessReporting)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fds[1], STDERR_FILENO), 0);
    close(fds[1]);
    const std::string filler(static_cast<std::size_t>(capacity), '.');
    const bool filled = LqWriteAll(STDERR_FILENO, filler.data(), filler.size());

    std::atomic<bool> posting{false};
    pthread_t thread;
    const int created = pthread_create(&thread, nullptr, PostThenTestCancel, &posting);
    if (created == 0) {
        while (!posting.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        // Most likely blocked in the write by now; cancelled before it, the
        // thread meets no cancellation point until the write either.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_cancel(thread);
    }
    std::string received;
    std::thread reader([&received, fd = fds[0]] { ReadToEnd<4096>(fd, received); });
    void* result = nullptr;
    if (created == 0) {
        pthread_join(thread, &result);
    }
    LQ_WARN("after the cancelled report");
    dup2(saved, STDERR_FILENO); // closes the pipe's last write end
    close(saved);
    reader.join();
    close(fds[0]);

    ASSERT_EQ(created, 0);
    ASSERT_TRUE(filled);
    EXPECT_EQ(result, kActOnCancellation ? PTHREAD_CANCELED : nullptr);
    ASSERT_GE(received.size(), filler.size());
    EXPECT_EQ(received.compare(0, filler.size(), filler), 0);
    const std::string after = received.substr(filler.size());
    const std::size_t split = after.find('\n');
    ASSERT_NE(split, std::string::npos) << after;
    const std::string lines[] = {after.substr(0, split), after.substr(split + 1)};
    const std::string expected[] = {
        "warning: cancelled while blocked " + CancelledPayload() + " (in PostThenTestCancel)",
        "warning: after the cancelled report (in TestBody)\n",
    };
    for (int i = 0; i < 2; ++i) {
        std::string file;
        std::uint64_t number = 0;
        std::string rest;
        ASSERT_TRUE(SplitReport(lines[i], &file, &number, &rest)) << lines[i];
        EXPECT_EQ(file, __FILE__);
        EXPECT_EQ(rest, expected[i]);
    }
}

// Run in a child: a host with the default actions of SIGPIPE and SIGXFSZ
// posts reports to a standard error that cannot take them, then one to a
// working standard error. Exits 0 unless the signal state changed.
[[noreturn]] void ReportAsHost(int (*openStderr)())
{
    UseDefaultWriteSignalActions();
    rlimit fileSizeLimit;
    getrlimit(RLIMIT_FSIZE, &fileSizeLimit);
    const int saved = dup(STDERR_FILENO);
    const int broken = openStderr();
    if (saved < 0 || broken < 0 || dup2(broken, STDERR_FILENO) < 0) {
        _exit(2);
    }
    close(broken);
    const SignalState before = SignalState::Take();
    LQ_WARN("a warning nobody reads");
    LQ_ERROR("an error nobody reads");
    const SignalState after = SignalState::Take();
    dup2(saved, STDERR_FILENO);
    setrlimit(RLIMIT_FSIZE, &fileSizeLimit);

    const std::string changes = DescribeSignalStateChange(before, after);
    if (!changes.empty()) {
        std::fprintf(stderr, "changed:%s\n", changes.c_str());
        _exit(1);
    }
    LQ_WARN("still reporting");
    _exit(0);
}

TEST(LqDiagnosticDeathTest, ReportThatCannotBeWrittenLeavesTheHostRunningAsItWas)
{
    EXPECT_EXIT(ReportAsHost(OpenBrokenPipe), ::testing::ExitedWithCode(0),
                ": warning: still reporting \\(in ReportAsHost\\)");
    EXPECT_EXIT(ReportAsHost(OpenFileOverTheSizeLimit), ::testing::ExitedWithCode(0),
                ": warning: still reporting \\(in ReportAsHost\\)");
}

// A host that makes standard error fully buffered and ends with _exit, which
// flushes nothing: the report still arrives, after what the host had
// buffered before it.
TEST(LqDiagnosticDeathTest, ReportArrivesFromAFullyBufferedStderrBeforeExit)
{
    EXPECT_EXIT(
        {
            std::setvbuf(stderr, nullptr, _IOFBF, BUFSIZ);
            std::fputs("buffered by the host\n", stderr);
            LQ_WARN("posted before _exit");
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "buffered by the host\n[^\n]*: warning: posted before _exit \\(in TestBody\\)\n");
}

#endif // !_WIN32

TEST(LqDiagnosticTest, ReportNamesTheFunctionByItsSignatureWithoutAPlainName)
{
    struct Case {
        const char* function;
        const char* prettyFunction;
        const char* expected; // after "<file>:7: "
    };
    const Case cases[] = {
        {"Load", "bool Load(int)", "warning: posted (in Load)"},
        {"", "bool Load(int)", "warning: posted (in bool Load(int))"},
        {nullptr, "auto Scene::<lambda()>::operator()() const",
         "warning: posted (in auto Scene::<lambda()>::operator()() const)"},
        {nullptr, nullptr, "warning: posted"},
        {"", "", "warning: posted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const LqCallContext context{"scene.cpp", c.function, 7, c.prettyFunction, false};
        StderrCapture capture;
        Lq_PostWarningHelper(context, "posted");
        EXPECT_EQ(capture.Finish(), std::string("scene.cpp:7: ") + c.expected + "\n");
    }
}

TEST(LqDiagnosticTest, HiddenContextIsRecordedButNotPrinted)
{
    const LqCallContext hidden{__FILE__, __func__, __LINE__, __PRETTY_FUNCTION__, true};
    StderrCapture capture;
    {
        LqErrorMark mark;
        Lq_PostWarningHelper(hidden, "hidden warning %d", 1);
        EXPECT_TRUE(mark.IsClean());
        Lq_PostErrorHelper(hidden, "hidden error %d", 2);
        EXPECT_FALSE(mark.IsClean());
    }
    {
        LqErrorMark mark;
        EXPECT_FALSE(Lq_FailedVerifyHelper(hidden, "hidden", "condition"));
        EXPECT_FALSE(mark.IsClean());
    }
    EXPECT_EQ(capture.Finish(), "");
}

// Error marks. The reports they provoke go to a capture sink instead of
// standard error, to keep the log clean.
class LqErrorMarkTest : public ::testing::Test {
protected:
    ReportCapture quiet;
};

TEST_F(LqErrorMarkTest, CleanUntilAnErrorIsPosted)
{
    LqErrorMark mark;
    EXPECT_TRUE(mark.IsClean());
    LQ_WARN("only a warning");
    EXPECT_TRUE(mark.IsClean());
    LQ_ERROR("an error");
    EXPECT_FALSE(mark.IsClean());
    LQ_WARN("a warning after it");
    EXPECT_FALSE(mark.IsClean());
}

TEST_F(LqErrorMarkTest, MarksNest)
{
    LqErrorMark outer;
    {
        LqErrorMark inner;
        LQ_ERROR("seen by both");
        EXPECT_FALSE(inner.IsClean());
        EXPECT_FALSE(outer.IsClean());
    }
    EXPECT_FALSE(outer.IsClean());
    {
        // Set after the error: clean until an error of its own.
        LqErrorMark inner;
        EXPECT_TRUE(inner.IsClean());
        LQ_WARN("a warning");
        EXPECT_TRUE(inner.IsClean());
        LQ_ERROR("another error");
        EXPECT_FALSE(inner.IsClean());
    }
    EXPECT_FALSE(outer.IsClean());
}

TEST_F(LqErrorMarkTest, MarkSetAfterAnErrorIsClean)
{
    LQ_ERROR("posted with no mark active");
    {
        LqErrorMark mark;
        EXPECT_TRUE(mark.IsClean());
    }
    {
        LqErrorMark earlier;
        LQ_ERROR("seen by an earlier mark");
        EXPECT_FALSE(earlier.IsClean());
    }
    LqErrorMark mark;
    EXPECT_TRUE(mark.IsClean());

    // An error elsewhere moves the serial past the mark, so the clean test
    // has to consult this thread's record, which holds no error since.
    const std::uint64_t serial = LqDiagnosticMgr::GetInstance().GetNextErrorSerial();
    std::thread([] { LQ_ERROR("posted on another thread"); }).join();
    ASSERT_GT(LqDiagnosticMgr::GetInstance().GetNextErrorSerial(), serial);
    EXPECT_TRUE(mark.IsClean());
}

TEST_F(LqErrorMarkTest, InnerMarkIgnoresErrorsOnRecordFromBeforeIt)
{
    LqErrorMark outer;
    LQ_ERROR("on record for the outer mark");
    LqErrorMark inner;

    // Another thread's error moves the serial past the inner mark, so its
    // clean test consults this thread's record: the error there is older.
    std::thread([] { LQ_ERROR("posted on another thread"); }).join();
    EXPECT_TRUE(inner.IsClean());
    EXPECT_FALSE(outer.IsClean());

    LQ_ERROR("posted under the inner mark");
    EXPECT_FALSE(inner.IsClean());
}

TEST_F(LqErrorMarkTest, ErrorOnAnotherThreadLeavesThisMarkClean)
{
    LqErrorMark mark;
    bool otherMarkClean = true;
    std::thread([&otherMarkClean] {
        LqErrorMark otherMark;
        LQ_ERROR("posted under the other thread's mark");
        otherMarkClean = otherMark.IsClean();
    }).join();
    EXPECT_FALSE(otherMarkClean);
    EXPECT_TRUE(mark.IsClean());

    LQ_ERROR("posted on this thread");
    EXPECT_FALSE(mark.IsClean());
}

TEST_F(LqErrorMarkTest, VerificationIsTheConditionsValue)
{
    int evaluations = 0;
    {
        LqErrorMark mark;
        EXPECT_TRUE(LQ_VERIFY(++evaluations == 1));
        EXPECT_TRUE(LQ_VERIFY_MSG(evaluations == 1, "holds"));
        EXPECT_TRUE(mark.IsClean());
    }
    EXPECT_EQ(evaluations, 1);
    {
        LqErrorMark mark;
        EXPECT_FALSE(LQ_VERIFY(++evaluations == 1));
        EXPECT_FALSE(mark.IsClean());
    }
    EXPECT_EQ(evaluations, 2);
    {
        LqErrorMark mark;
        EXPECT_FALSE(LQ_VERIFY_MSG(evaluations == 1, "does not hold"));
        EXPECT_FALSE(mark.IsClean());
    }
}

TEST(LqDiagnosticTest, PassingVerificationPrintsNothing)
{
    StderrCapture capture;
    const bool ok = LQ_VERIFY(1 + 1 == 2);
    EXPECT_TRUE(ok);
    EXPECT_EQ(capture.Finish(), "");
}

} // namespace
