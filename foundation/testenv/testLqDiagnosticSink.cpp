// Sinks: the record they receive, their registration and order, the
// standard error sink as one of them, errno across posts, sinks that post or
// change the sinks from inside Receive, and the capture and JSON Lines sinks.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"
#include "foundation/jsonLinesSink.h"
#include "foundation/testenv/headerPoster.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/stderrCapture.h"
#include "foundation/testenv/tempFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

using Kind = LqDiagnostic::Kind;

// Runs the posting statement and gives the line it was posted from (see
// testLqDiagnostic.cpp).
#define POSTED_LINE(statement) ((statement), std::uint64_t{__LINE__})

// A sink that calls a function with each report.
class CallbackSink final : public LqDiagnosticSink {
public:
    explicit CallbackSink(std::function<void(const LqDiagnostic&)> callback)
        : _callback(std::move(callback))
    {
    }

    void Receive(const LqDiagnostic& report) noexcept override { _callback(report); }

private:
    std::function<void(const LqDiagnostic&)> _callback;
};

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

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

std::uint64_t PostsNul()
{
    return POSTED_LINE(LQ_WARN("a%cb\n", 0));
}

TEST(LqDiagnosticSinkTest, RecordCarriesEveryFieldOfTheReport)
{
    struct Case {
        std::uint64_t (*post)();
        Kind kind;
        const char* function;
        const char* condition;
        std::string message;
    };
    const Case cases[] = {
        {PostsWarning, Kind::Warning, "PostsWarning", "", "3 leaves under root"},
        {PostsError, Kind::Error, "PostsError", "", "cannot open /tmp/scene.usda"},
        {FailsVerification, Kind::FailedVerification, "FailsVerification", "count == 2", ""},
        {FailsVerificationWithMessage, Kind::FailedVerification, "FailsVerificationWithMessage",
         "count == 2", "count is off"},
        // The bytes as posted: a NUL and a newline stay, unescaped.
        {PostsNul, Kind::Warning, "PostsNul", "", std::string("a\0b\n", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        ReportCapture capture;
        const std::uint64_t nextSerial = Mgr().GetNextErrorSerial();
        const std::uint64_t postedFrom = c.post();
        ASSERT_EQ(capture.sink.GetCount(), 1u);
        const LqDiagnostic& report = capture.sink.Get(0);
        EXPECT_EQ(report.GetKind(), c.kind);
        EXPECT_EQ(report.GetErrorSerial(),
                  c.kind == Kind::Warning ? LqDiagnostic::NoErrorSerial : nextSerial);
        EXPECT_STREQ(report.GetFile(), __FILE__);
        EXPECT_EQ(report.GetLine(), postedFrom);
        EXPECT_STREQ(report.GetFunction(), c.function);
        EXPECT_STREQ(report.GetCondition(), c.condition);
        EXPECT_EQ(report.GetMessage(), c.message);
        EXPECT_EQ(report.GetThreadId(), std::this_thread::get_id());
    }
}

// A report posted from inline code in a header names the header, where the
// statement is, not the file that was being compiled.
TEST(LqDiagnosticSinkTest, RecordNamesTheHeaderOfInlineCodeAsItsFile)
{
    ReportCapture capture;
    LqTest_PostFromAHeader();
    ASSERT_EQ(capture.sink.GetCount(), 1u);
    const std::string file = capture.sink.Get(0).GetFile();
    const std::string header = "headerPoster.h";
    ASSERT_GE(file.size(), header.size()) << file;
    EXPECT_EQ(file.compare(file.size() - header.size(), header.size(), header), 0) << file;
    EXPECT_STREQ(capture.sink.Get(0).GetFunction(), "LqTest_PostFromAHeader");
}

TEST(LqDiagnosticSinkTest, RecordNamesTheFunctionAsTheLineDoes)
{
    struct Case {
        const char* file;
        const char* function;
        const char* prettyFunction;
        const char* expectedFile;
        const char* expectedFunction;
    };
    const Case cases[] = {
        {"scene.cpp", "Load", "bool Load(int)", "scene.cpp", "Load"},
        {"scene.cpp", "", "bool Load(int)", "scene.cpp", "bool Load(int)"},
        {"scene.cpp", nullptr, "auto <lambda()>", "scene.cpp", "auto <lambda()>"},
        {nullptr, nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedFunction);
        ReportCapture capture;
        const LqCallContext context{c.file, c.function, 7, c.prettyFunction, false};
        Lq_PostErrorHelper(context, "posted");
        ASSERT_EQ(capture.sink.GetCount(), 1u);
        EXPECT_STREQ(capture.sink.Get(0).GetFile(), c.expectedFile);
        EXPECT_STREQ(capture.sink.Get(0).GetFunction(), c.expectedFunction);
        EXPECT_EQ(capture.sink.Get(0).GetLine(), 7u);
    }
}

TEST(LqDiagnosticSinkTest, SinksAreCalledInTheOrderAddedAndOnceEach)
{
    std::vector<std::string> calls;
    CallbackSink a(
        [&](const LqDiagnostic& r) { calls.push_back("a:" + std::string(r.GetMessage())); });
    CallbackSink b(
        [&](const LqDiagnostic& r) { calls.push_back("b:" + std::string(r.GetMessage())); });
    CallbackSink c(
        [&](const LqDiagnostic& r) { calls.push_back("c:" + std::string(r.GetMessage())); });
    ReportCapture quiet;
    Mgr().AddSink(&a);
    Mgr().AddSink(&b);
    Mgr().AddSink(&a); // registered already: stays where it was
    Mgr().AddSink(&c);
    Mgr().AddSink(nullptr);
    LQ_WARN("one");
    Mgr().RemoveSink(&b);
    Mgr().RemoveSink(&b); // not registered: nothing happens
    LQ_WARN("two");
    Mgr().RemoveSink(&a);
    Mgr().RemoveSink(&c);
    LQ_WARN("three");
    const std::vector<std::string> expected = {"a:one", "b:one", "c:one", "a:two", "c:two"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(quiet.sink.GetMessages(), (std::vector<std::string>{"one", "two", "three"}));
}

// Sinks registered for some kinds of report: each gets those kinds alone,
// whatever the others want; adding a registered sink again changes its kinds
// and keeps its place; a sink for no kind gets nothing. Reports that no sink
// wants are recorded all the same: an error takes its serial and makes the
// thread's marks unclean.
TEST(LqDiagnosticSinkTest, SinksGetTheKindsTheyWereAddedFor)
{
    using Kinds = LqDiagnosticKinds;
    std::vector<std::string> calls;
    auto record = [&calls](const char* name) {
        return [&calls, name](const LqDiagnostic& r) {
            calls.push_back(name + (":" + std::string(r.GetMessage())));
        };
    };
    CallbackSink warnings(record("w"));
    CallbackSink errors(record("e"));
    CallbackSink none(record("n"));
    CallbackSink all(record("a"));
    ReportCapture quiet;
    Mgr().RemoveSink(&quiet.sink);
    Mgr().AddSink(&warnings, Kind::Warning);
    Mgr().AddSink(&errors, Kind::Error | Kind::FailedVerification);
    Mgr().AddSink(&none, Kinds());
    Mgr().AddSink(&all);
    LQ_WARN("warning");
    LQ_ERROR("error");
    LQ_VERIFY_MSG(false, "verification");
    // warnings now takes errors too, in its place before the others.
    Mgr().AddSink(&warnings, Kinds::All());
    LQ_ERROR("again");
    EXPECT_EQ(calls, (std::vector<std::string>{"w:warning", "a:warning", "e:error", "a:error",
                                               "e:verification", "a:verification", "w:again",
                                               "e:again", "a:again"}));

    // No sink wants an error: it is recorded all the same.
    for (LqDiagnosticSink* sink :
         {static_cast<LqDiagnosticSink*>(&errors), static_cast<LqDiagnosticSink*>(&all)}) {
        Mgr().RemoveSink(sink);
    }
    Mgr().AddSink(&warnings, Kind::Warning);
    calls.clear();
    const std::uint64_t before = Mgr().GetNextErrorSerial();
    bool clean = true;
    {
        LqErrorMark mark;
        LQ_ERROR("wanted by nobody");
        clean = mark.IsClean();
    }
    EXPECT_FALSE(clean);
    EXPECT_EQ(Mgr().GetNextErrorSerial(), before + 1);
    EXPECT_TRUE(calls.empty());
    Mgr().RemoveSink(&warnings);
    Mgr().RemoveSink(&none);
    Mgr().AddSink(&quiet.sink);
}

// The standard error sink for errors alone while a host's sink takes the
// warnings, then all kinds again.
TEST(LqDiagnosticSinkTest, StandardErrorSinkCanBeLimitedToErrors)
{
    LqCaptureSink host;
    Mgr().AddSink(&host, Kind::Warning);
    Mgr().AddSink(&Mgr().GetStderrSink(), Kind::Error | Kind::FailedVerification);
    StderrCapture captured;
    LQ_WARN("to the host");
    LQ_ERROR("to standard error");
    const std::vector<std::string> lines = captured.FinishLines();
    Mgr().AddSink(&Mgr().GetStderrSink());
    Mgr().RemoveSink(&host);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(": error: to standard error"), std::string::npos) << lines[0];
    EXPECT_EQ(host.GetMessages(), std::vector<std::string>{"to the host"});
}

TEST(LqDiagnosticSinkTest, StandardErrorSinkCanBeRemovedAndAddedAgain)
{
    LqDiagnosticSink& stderrSink = Mgr().GetStderrSink();
    const LqCallContext context{"scene.cpp", "Load", 7, "", false};
    StderrCapture captured;
    Lq_PostWarningHelper(context, "first");
    Mgr().RemoveSink(&stderrSink);
    Lq_PostWarningHelper(context, "while removed");
    LQ_VERIFY_MSG(false, "while removed");
    Mgr().AddSink(&stderrSink);
    Mgr().AddSink(&stderrSink);
    Lq_PostWarningHelper(context, "back");
    EXPECT_EQ(captured.Finish(),
              "scene.cpp:7: warning: first (in Load)\nscene.cpp:7: warning: back (in Load)\n");
}

// Serials and marks are the manager's, whatever sinks there are: with none
// at all, a mark still sees its thread's errors.
TEST(LqDiagnosticSinkTest, MarksAndSerialsDoNotDependOnSinks)
{
    LqCaptureSink sink;
    std::vector<bool> cleanAfterError;
    for (int sinks = 0; sinks < 2; ++sinks) {
        Mgr().RemoveSink(&Mgr().GetStderrSink());
        if (sinks == 1) {
            Mgr().AddSink(&sink);
        }
        const std::uint64_t serial = Mgr().GetNextErrorSerial();
        {
            LqErrorMark mark;
            LQ_WARN("a warning");
            EXPECT_TRUE(mark.IsClean());
            LQ_ERROR("an error");
            cleanAfterError.push_back(mark.IsClean());
            EXPECT_FALSE(LQ_VERIFY(sinks < 0));
        }
        EXPECT_EQ(Mgr().GetNextErrorSerial(), serial + 2);
        Mgr().RemoveSink(&sink);
        Mgr().AddSink(&Mgr().GetStderrSink());
    }
    EXPECT_EQ(cleanAfterError, (std::vector<bool>{false, false}));
    EXPECT_EQ(sink.GetMessages(), (std::vector<std::string>{"a warning", "an error", ""}));
}

TEST(LqDiagnosticSinkTest, HiddenReportReachesNoSink)
{
    ReportCapture capture;
    const LqCallContext hidden{__FILE__, __func__, __LINE__, __PRETTY_FUNCTION__, true};
    LqErrorMark mark;
    Lq_PostWarningHelper(hidden, "hidden warning");
    Lq_PostErrorHelper(hidden, "hidden error");
    Lq_FailedVerifyHelper(hidden, "hidden", nullptr);
    EXPECT_FALSE(mark.IsClean());
    EXPECT_EQ(capture.sink.GetCount(), 0u);
}

// Every posting entry point, each posting one report.
struct EntryPoint {
    const char* name;
    void (*post)(const LqCallContext& context);
};
const EntryPoint entryPoints[] = {
    {"Lq_PostWarningHelper", [](const LqCallContext& c) { Lq_PostWarningHelper(c, "w %d", 1); }},
    {"Lq_PostErrorHelper", [](const LqCallContext& c) { Lq_PostErrorHelper(c, "e %d", 2); }},
    {"Lq_FailedVerifyHelper", [](const LqCallContext& c) { Lq_FailedVerifyHelper(c, "v", "m"); }},
    {"PostWarning", [](const LqCallContext& c) { Mgr().PostWarning(c, "w"); }},
    {"PostError", [](const LqCallContext& c) { Mgr().PostError(c, "e"); }},
    {"PostFailedVerification",
     [](const LqCallContext& c) { Mgr().PostFailedVerification(c, "v", nullptr); }},
#if !defined(_WIN32)
    // Messages that vsnprintf refuses (EILSEQ: a wide character with no
    // multibyte form in the "C" locale), posted as their format text.
    {"Lq_PostWarningHelper, unformattable",
     [](const LqCallContext& c) { Lq_PostWarningHelper(c, "w %ls", L"\u00e9"); }},
    {"Lq_PostErrorHelper, unformattable",
     [](const LqCallContext& c) { Lq_PostErrorHelper(c, "e %ls", L"\u00e9"); }},
#endif
};

// Each sink sees the poster's errno and may change it; the poster gets its
// own back.
TEST(LqDiagnosticSinkTest, PostKeepsErrnoWhateverSinksDoWithIt)
{
    std::vector<int> seen;
    CallbackSink clobbers([&](const LqDiagnostic&) {
        seen.push_back(errno);
        errno = EIO;
    });
    CallbackSink looks([&](const LqDiagnostic&) { seen.push_back(errno); });
    ReportCapture quiet;
    Mgr().AddSink(&clobbers);
    Mgr().AddSink(&looks);
    const LqCallContext context{"a.cpp", "F", 7, "void F()", false};
    for (const EntryPoint& entry : entryPoints) {
        SCOPED_TRACE(entry.name);
        seen.clear();
        errno = ENOENT;
        entry.post(context);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(seen, (std::vector<int>{ENOENT, ENOENT}));
    }
    Mgr().RemoveSink(&looks);
    Mgr().RemoveSink(&clobbers);
}

#if !defined(_WIN32)
// A warning to a closed standard error fails its write with EBADF; the
// poster's errno is untouched.
TEST(LqDiagnosticSinkTest, PostToAClosedStderrKeepsErrno)
{
    const LqCallContext context{"a.cpp", "F", 7, "void F()", false};
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    close(STDERR_FILENO);
    std::vector<int> after;
    for (const EntryPoint& entry : entryPoints) {
        errno = ENOENT;
        entry.post(context);
        after.push_back(errno);
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(after, std::vector<int>(std::size(entryPoints), ENOENT));
}
#endif

// A sink that reports its own trouble from inside Receive: the report is
// recorded (the mark sees it) and goes to standard error alone, once; no
// sink is entered again.
TEST(LqDiagnosticSinkTest, ReportPostedFromInsideASinkGoesToStandardErrorAlone)
{
    int calls = 0;
    CallbackSink reposts([&](const LqDiagnostic& report) {
        ++calls;
        LQ_ERROR("sink failed on '%s'", std::string(report.GetMessage()).c_str());
    });
    LqCaptureSink capture;
    for (const bool withStderr : {true, false}) {
        SCOPED_TRACE(withStderr ? "with the standard error sink" : "without it");
        const LqCallContext context{"scene.cpp", "Load", 7, "", false};
        calls = 0;
        StderrCapture captured;
        if (!withStderr) {
            Mgr().RemoveSink(&Mgr().GetStderrSink());
        }
        Mgr().AddSink(&reposts);
        Mgr().AddSink(&capture);
        bool clean = true;
        {
            LqErrorMark mark;
            Lq_PostWarningHelper(context, "outer");
            clean = mark.IsClean();
        }
        Mgr().RemoveSink(&capture);
        Mgr().RemoveSink(&reposts);
        Mgr().AddSink(&Mgr().GetStderrSink());
        const std::string text = captured.Finish();

        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(clean);
        EXPECT_EQ(capture.GetMessages(), std::vector<std::string>{"outer"});
        capture.Clear();
        const std::string outer = "scene.cpp:7: warning: outer (in Load)\n";
        if (withStderr) {
            ASSERT_EQ(text.compare(0, outer.size(), outer), 0) << text;
            EXPECT_NE(text.find(": error: sink failed on 'outer' (in operator())\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

// Changes asked for from inside Receive take effect at once: a sink that
// removes itself gets no later report, a sink that it adds sees the next
// post and not this one, which was being delivered already.
TEST(LqDiagnosticSinkTest, SinkMayChangeTheSinksFromInsideReceive)
{
    ReportCapture quiet;
    LqCaptureSink added;
    std::vector<std::string> oneShotSaw;
    CallbackSink* oneShotSelf = nullptr;
    CallbackSink oneShot([&](const LqDiagnostic& report) {
        oneShotSaw.emplace_back(report.GetMessage());
        Mgr().RemoveSink(oneShotSelf);
        Mgr().AddSink(&added);
    });
    oneShotSelf = &oneShot;
    Mgr().AddSink(&oneShot);
    LQ_WARN("first");
    LQ_WARN("second");
    Mgr().RemoveSink(&added);
    EXPECT_EQ(oneShotSaw, std::vector<std::string>{"first"});
    EXPECT_EQ(added.GetMessages(), std::vector<std::string>{"second"});
    EXPECT_EQ(quiet.sink.GetMessages(), (std::vector<std::string>{"first", "second"}));
}

TEST(LqDiagnosticSinkTest, CaptureSinkKeepsCopiesUntilCleared)
{
    ReportCapture quiet;
    LqCaptureSink capture;
    Mgr().AddSink(&capture);
    {
        // The texts of the call context and the message die with the post.
        const std::string file = "transient.cpp";
        const std::string function = "Transient";
        const LqCallContext context{file.c_str(), function.c_str(), 3, "", false};
        Lq_PostErrorHelper(context, "%s", std::string(40, 'x').c_str());
    }
    Mgr().RemoveSink(&capture);
    LQ_WARN("not captured");
    ASSERT_EQ(capture.GetCount(), 1u);
    const LqDiagnostic& kept = capture.Get(0);
    EXPECT_STREQ(kept.GetFile(), "transient.cpp");
    EXPECT_STREQ(kept.GetFunction(), "Transient");
    EXPECT_EQ(kept.GetMessage(), std::string(40, 'x'));
    EXPECT_THROW(capture.Get(1), std::out_of_range);
    capture.Clear();
    EXPECT_EQ(capture.GetCount(), 0u);
    EXPECT_TRUE(capture.GetMessages().empty());
}

TEST(LqDiagnosticSinkTest, DestroyedCaptureSinkRemovesItself)
{
    ReportCapture quiet;
    {
        LqCaptureSink shortLived;
        Mgr().AddSink(&shortLived);
        LQ_WARN("seen");
        EXPECT_EQ(shortLived.GetCount(), 1u);
    }
    LQ_WARN("after it went"); // would reach a destroyed sink
    EXPECT_EQ(quiet.sink.GetCount(), 2u);
}

// Each kind's line, and the texts as JSON strings (the escaping's own cases
// are in testLqReportEscaping.cpp; checkJsonLines.py parses lines of every
// sort with a JSON parser).
TEST(LqDiagnosticSinkTest, JsonLineHoldsEveryMember)
{
    struct Case {
        void (*post)();
        const char* line; // from "function" on
    };
    const Case cases[] = {
        {[] {
             Lq_PostWarningHelper({"a.cpp", "F", 7, "", false}, "say \"hi\"\n");
         },
         "\"function\":\"F\",\"condition\":null,\"message\":\"say \\\"hi\\\"\\n\"}\n"},
        {[] {
             Lq_PostErrorHelper({"a.cpp", "F", 7, "", false}, "%c\xff", 0);
         },
         "\"function\":\"F\",\"condition\":null,\"message\":\"\\u0000\\ufffd\"}\n"},
        {[] {
             Lq_FailedVerifyHelper({"a.cpp", "", 7, "int F()", false}, "x < \"y\"", nullptr);
         },
         "\"function\":\"int F()\",\"condition\":\"x < \\\"y\\\"\",\"message\":\"\"}\n"},
    };
    const char* const kinds[] = {"warning", "error", "failedVerification"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].line);
        ReportCapture capture;
        const std::uint64_t serial = Mgr().GetNextErrorSerial();
        cases[i].post();
        ASSERT_EQ(capture.sink.GetCount(), 1u);
        std::string line;
        LqJsonLinesSink::AppendLine(line, capture.sink.Get(0));
        EXPECT_EQ(line, std::string("{\"kind\":\"") + kinds[i] +
                            "\",\"serial\":" + (i == 0 ? "null" : std::to_string(serial)) +
                            ",\"file\":\"a.cpp\",\"line\":7," + cases[i].line);
    }
}

TEST(LqDiagnosticSinkTest, JsonLinesSinkWritesWholeLinesToItsDescriptor)
{
    std::FILE* file = LqOpenTempFile();
    ASSERT_NE(file, nullptr);
    ReportCapture quiet;
    {
        LqJsonLinesSink json(fileno(file));
        Mgr().AddSink(&json);
        const LqCallContext context{"a.cpp", "F", 7, "", false};
        Lq_PostWarningHelper(context, "one");
        Lq_PostWarningHelper(context, "two");
        // Destroyed still registered: it removes itself.
    }
    LQ_WARN("after it went");
    std::rewind(file);
    std::string text;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    const std::string prefix =
        "{\"kind\":\"warning\",\"serial\":null,\"file\":\"a.cpp\",\"line\":7,\"function\":\"F\","
        "\"condition\":null,\"message\":";
    EXPECT_EQ(text, prefix + "\"one\"}\n" + prefix + "\"two\"}\n");
}

} // namespace
