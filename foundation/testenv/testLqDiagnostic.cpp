// Diagnostics: the report lines written to standard error, and error marks.

#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/errorMark.h"
#include "foundation/testenv/signalState.h"
#include "foundation/testenv/stderrCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Each helper posts one report and returns the line it was posted from.
std::uint64_t PostsWarning()
{
    const std::uint64_t line = __LINE__; LQ_WARN("%d leaves under %s", 3, "root");
    return line;
}

std::uint64_t PostsError()
{
    const std::uint64_t line = __LINE__; LQ_ERROR("cannot open %s", "/tmp/scene.usda");
    return line;
}

std::uint64_t FailsVerification()
{
    const int count = 1;
    const std::uint64_t line = __LINE__; LQ_VERIFY(count == 2);
    return line;
}

std::uint64_t FailsVerificationWithMessage()
{
    const int count = 1;
    const std::uint64_t line = __LINE__; LQ_VERIFY_MSG(count == 2, "count is off");
    return line;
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
        {FailsVerificationWithMessage,
         "error: Failed verification: 'count == 2' -- count is off"
         " (in FailsVerificationWithMessage)"},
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
        const std::string expected =
            std::string("warning: name [") + c.escaped + "] (in TestBody)";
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

// Error marks. The reports they provoke are captured to keep the log clean.
class LqErrorMarkTest : public ::testing::Test {
protected:
    StderrCapture quiet;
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
