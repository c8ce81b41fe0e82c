// Limited posts on one thread: which posts each form delivers, the counts
// that the reports carry, summaries, suppressed errors and error marks, the
// words on the standard error line and the JSON Lines members, posts from
// inside a sink, and the summaries that a host asks for at exit.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/errorMark.h"
#include "foundation/jsonLinesSink.h"
#include "foundation/testenv/reportCapture.h"
#include "foundation/testenv/stderrCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Kind = LqDiagnostic::Kind;

LqDiagnosticMgr& Mgr()
{
    return LqDiagnosticMgr::GetInstance();
}

// What a report of a limited site says, copied out of the capture sink.
struct Seen {
    Kind kind;
    std::string message;
    std::uint64_t suppressed;
    bool summary;
    std::uint64_t serial;
    std::uint64_t line;
};

std::vector<Seen> SeenBy(const LqCaptureSink& sink)
{
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < sink.GetCount(); ++i) {
        const LqDiagnostic& r = sink.Get(i);
        seen.push_back({r.GetKind(), std::string(r.GetMessage()), r.GetSuppressedCount(),
                        r.IsSummary(), r.GetErrorSerial(), r.GetLine()});
    }
    return seen;
}

// Reports go to a capture sink; what earlier tests' sites owe is posted
// first, so that each test's summaries are its own.
class LqDiagnosticLimitTest : public ::testing::Test {
protected:
    LqDiagnosticLimitTest()
    {
        Mgr().PostSuppressedCounts();
        capture.sink.Clear();
    }

    ReportCapture capture;
};

// Each poster posts `posts` times through one limited site, numbering its
// posts from 0 in the message; the argument counts its evaluations.
struct Poster {
    const char* name;
    void (*post)(int number, int* evaluations);
    std::vector<int> delivered;            // the numbers of the posts delivered
    std::vector<std::uint64_t> suppressed; // the count each delivered report carries
    std::uint64_t owed;                    // the summary's count after the posts
};

int Counted(int number, int* evaluations)
{
    ++*evaluations;
    return number;
}

TEST_F(LqDiagnosticLimitTest, EachFormDeliversItsPostsAndCountsTheOthers)
{
    const Poster posters[] = {
        {"FIRST_N(3)",
         [](int number, int* evaluations) {
             LQ_WARN_FIRST_N(3, "post %d", Counted(number, evaluations));
         },
         {0, 1, 2},
         {0, 0, 0},
         7},
        {"FIRST_N(0)",
         [](int number, int* evaluations) {
             LQ_WARN_FIRST_N(0, "post %d", Counted(number, evaluations));
         },
         {},
         {},
         10},
        {"FIRST_N(20)",
         [](int number, int* evaluations) {
             LQ_WARN_FIRST_N(20, "post %d", Counted(number, evaluations));
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         std::vector<std::uint64_t>(10, 0),
         0},
        {"EVERY_N(4)",
         [](int number, int* evaluations) {
             LQ_WARN_EVERY_N(4, "post %d", Counted(number, evaluations));
         },
         {0, 4, 8},
         {0, 3, 3},
         1},
        {"EVERY_N(1)",
         [](int number, int* evaluations) {
             LQ_WARN_EVERY_N(1, "post %d", Counted(number, evaluations));
         },
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         std::vector<std::uint64_t>(10, 0),
         0},
        {"EVERY_N(5)",
         [](int number, int* evaluations) {
             LQ_WARN_EVERY_N(5, "post %d", Counted(number, evaluations));
         },
         {0, 5},
         {0, 4},
         4},
        // An hour's period: the first post, then none in the test's time.
        {"EVERY_N_SEC(3600)",
         [](int number, int* evaluations) {
             LQ_WARN_EVERY_N_SEC(3600, "post %d", Counted(number, evaluations));
         },
         {0},
         {0},
         9},
    };
    for (const Poster& p : posters) {
        SCOPED_TRACE(p.name);
        capture.sink.Clear();
        int evaluations = 0;
        for (int number = 0; number < 10; ++number) {
            p.post(number, &evaluations);
        }
        // A suppressed post evaluates no argument and formats nothing.
        EXPECT_EQ(evaluations, static_cast<int>(p.delivered.size()));
        std::vector<std::string> messages;
        std::vector<std::uint64_t> counts;
        for (const Seen& s : SeenBy(capture.sink)) {
            EXPECT_EQ(s.kind, Kind::Warning);
            EXPECT_FALSE(s.summary);
            messages.push_back(s.message);
            counts.push_back(s.suppressed);
        }
        std::vector<std::string> expected;
        for (int number : p.delivered) {
            expected.push_back("post " + std::to_string(number));
        }
        EXPECT_EQ(messages, expected);
        EXPECT_EQ(counts, p.suppressed);

        // The summary: one report with what is owed, if anything, and none
        // the next time.
        capture.sink.Clear();
        EXPECT_EQ(Mgr().PostSuppressedCounts(), p.owed != 0 ? 1u : 0u);
        const std::vector<Seen> summaries = SeenBy(capture.sink);
        ASSERT_EQ(summaries.size(), p.owed != 0 ? 1u : 0u);
        if (p.owed != 0) {
            EXPECT_TRUE(summaries[0].summary);
            EXPECT_EQ(summaries[0].kind, Kind::Warning);
            EXPECT_EQ(summaries[0].suppressed, p.owed);
            EXPECT_EQ(summaries[0].message, "post %d"); // the format, unformatted
            EXPECT_EQ(summaries[0].serial, LqDiagnostic::NoErrorSerial);
        }
        capture.sink.Clear();
        EXPECT_EQ(Mgr().PostSuppressedCounts(), 0u);
        EXPECT_EQ(capture.sink.GetCount(), 0u);
    }
}

// A summary in the middle: the next delivered report carries only what was
// suppressed after it.
TEST_F(LqDiagnosticLimitTest, ReportAfterASummaryCarriesOnlyWhatCameAfterIt)
{
    const auto post = [](int number) { LQ_WARN_EVERY_N(10, "post %d", number); };
    for (int number = 0; number < 4; ++number) {
        post(number); // 0 delivered, 1-3 suppressed
    }
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 1u);
    for (int number = 4; number < 21; ++number) {
        post(number); // 10 and 20 delivered
    }
    const std::vector<Seen> seen = SeenBy(capture.sink);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].message, "post 0");
    EXPECT_TRUE(seen[1].summary);
    EXPECT_EQ(seen[1].suppressed, 3u);
    EXPECT_EQ(seen[2].message, "post 10");
    EXPECT_EQ(seen[2].suppressed, 6u); // 4 to 9
    EXPECT_EQ(seen[3].message, "post 20");
    EXPECT_EQ(seen[3].suppressed, 9u);
}

// Every suppressed error is an error: it takes its serial and makes the
// thread's marks unclean, in every form, on every one of 10^6 posts.
TEST_F(LqDiagnosticLimitTest, SuppressedErrorMakesTheMarkUncleanEveryTime)
{
    struct Case {
        const char* name;
        void (*post)(int);
    };
    const Case cases[] = {
        {"ERROR_FIRST_N(1)", [](int i) { LQ_ERROR_FIRST_N(1, "error %d", i); }},
        {"ERROR_EVERY_N(1000)", [](int i) { LQ_ERROR_EVERY_N(1000, "error %d", i); }},
        {"ERROR_EVERY_N_SEC(3600)", [](int i) { LQ_ERROR_EVERY_N_SEC(3600, "error %d", i); }},
    };
    constexpr int Posts = 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink.Clear();
        const std::uint64_t before = Mgr().GetNextErrorSerial();
        int clean = 0;
        for (int i = 0; i < Posts; ++i) {
            const LqErrorMark mark;
            c.post(i);
            clean += mark.IsClean() ? 1 : 0;
        }
        EXPECT_EQ(clean, 0);
        // One serial per post, delivered or not.
        EXPECT_EQ(Mgr().GetNextErrorSerial() - before, static_cast<std::uint64_t>(Posts));
        const std::vector<Seen> seen = SeenBy(capture.sink);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].kind, Kind::Error);
        EXPECT_EQ(seen[0].serial, before);
        EXPECT_EQ(seen[0].message, "error 0");
    }
    // A warning's form leaves the mark clean, suppressed or not.
    const LqErrorMark mark;
    for (int i = 0; i < 3; ++i) {
        LQ_WARN_FIRST_N(1, "warning %d", i);
    }
    EXPECT_TRUE(mark.IsClean());
}

// A summary of errors is no error: it takes no serial and leaves the marks
// of the thread that posts it clean.
TEST_F(LqDiagnosticLimitTest, SummaryOfErrorsIsNoNewError)
{
    for (int i = 0; i < 5; ++i) {
        LQ_ERROR_FIRST_N(2, "error %d", i);
    }
    capture.sink.Clear();
    const LqErrorMark mark;
    const std::uint64_t before = Mgr().GetNextErrorSerial();
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 1u);
    EXPECT_EQ(Mgr().GetNextErrorSerial(), before);
    EXPECT_TRUE(mark.IsClean());
    const std::vector<Seen> seen = SeenBy(capture.sink);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, Kind::Error);
    EXPECT_TRUE(seen[0].summary);
    EXPECT_EQ(seen[0].suppressed, 3u);
    EXPECT_EQ(seen[0].serial, LqDiagnostic::NoErrorSerial);
    EXPECT_EQ(seen[0].message, "error %d");
}

// The report line: words only when there is a count, so that every other
// line is as it was.
TEST(LqDiagnosticLimitLineTest, LineSaysTheCountOnlyWhenThereIsOne)
{
    Mgr().PostSuppressedCounts();
    StderrCapture stderrCapture;
    std::uint64_t line = 0;
    for (int i = 0; i < 4; ++i) {
        line = __LINE__ + 1;
        LQ_WARN_EVERY_N(3, "entry %d\tbad", i);
    }
    Mgr().PostSuppressedCounts();
    LQ_WARN("unlimited");
    const std::vector<std::string> lines = stderrCapture.FinishLines();
    const std::string at = std::string(__FILE__) + ":" + std::to_string(line) + ": warning: ";
    const std::vector<std::string> expected = {
        at + "entry 0\\tbad (in TestBody)",
        at + "entry 3\\tbad (in TestBody) [2 suppressed since the previous report from here]",
    };
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], expected[0]);
    EXPECT_EQ(lines[1], expected[1]);
    EXPECT_NE(lines[2].find(": warning: unlimited (in TestBody)"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].find('['), std::string::npos) << lines[2];
}

TEST(LqDiagnosticLimitLineTest, SummaryLineShowsTheFormatAndSaysItIsASummary)
{
    Mgr().PostSuppressedCounts();
    StderrCapture stderrCapture;
    std::uint64_t line = 0;
    for (int i = 0; i < 6; ++i) {
        line = __LINE__ + 1;
        LQ_ERROR_FIRST_N(1, "no material %s", "steel");
    }
    Mgr().PostSuppressedCounts();
    const std::vector<std::string> lines = stderrCapture.FinishLines();
    const std::string at = std::string(__FILE__) + ":" + std::to_string(line) + ": error: ";
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], at + "no material steel (in TestBody)");
    EXPECT_EQ(lines[1], at + "no material %s (in TestBody) [5 suppressed since the previous "
                             "report from here; a summary]");
}

// The JSON Lines members after "message": "suppressed" when there is a
// count, "summary" on a summary; other lines keep their seven members.
TEST_F(LqDiagnosticLimitTest, JsonLineCarriesTheCountAndTheSummary)
{
    const auto post = [](int i) { LQ_WARN_EVERY_N(2, "entry %d", i); };
    for (int i = 0; i < 4; ++i) {
        post(i); // 0 and 2 delivered, 1 and 3 suppressed
    }
    Mgr().PostSuppressedCounts();
    ASSERT_EQ(capture.sink.GetCount(), 3u);
    std::vector<std::string> lines(3);
    for (std::size_t i = 0; i < 3; ++i) {
        LqJsonLinesSink::AppendLine(lines[i], capture.sink.Get(i));
        const std::size_t message = lines[i].find(",\"message\":");
        ASSERT_NE(message, std::string::npos) << lines[i];
        lines[i] = lines[i].substr(message);
    }
    EXPECT_EQ(lines[0], ",\"message\":\"entry 0\"}\n");
    EXPECT_EQ(lines[1], ",\"message\":\"entry 2\",\"suppressed\":1}\n");
    EXPECT_EQ(lines[2], ",\"message\":\"entry %d\",\"suppressed\":1,\"summary\":true}\n");
    std::string summary;
    LqJsonLinesSink::AppendLine(summary, capture.sink.Get(2));
    const std::string head = "{\"kind\":\"warning\",\"serial\":null,";
    EXPECT_EQ(summary.compare(0, head.size(), head), 0) << summary;
}

// A sink that posts through a limited site, and asks for the summaries,
// from inside its Receive: the counts stay exact and nothing deadlocks (the
// nested reports go to standard error alone).
TEST_F(LqDiagnosticLimitTest, SinkMayPostLimitedReportsAndSummariesFromInsideReceive)
{
    class PostingSink final : public LqDiagnosticSink {
    public:
        void Receive(const LqDiagnostic& report) noexcept override
        {
            if (report.GetMessage() == "outer") {
                for (int i = 0; i < 5; ++i) {
                    LQ_WARN_FIRST_N(2, "from the sink %d", i);
                }
                summaries += LqDiagnosticMgr::GetInstance().PostSuppressedCounts();
            }
        }
        std::size_t summaries = 0;
    };
    PostingSink posting;
    Mgr().AddSink(&posting);
    Mgr().AddSink(&Mgr().GetStderrSink());
    StderrCapture stderrCapture;
    LQ_WARN("outer");
    const std::vector<std::string> lines = stderrCapture.FinishLines();
    Mgr().RemoveSink(&Mgr().GetStderrSink());
    Mgr().RemoveSink(&posting);
    EXPECT_EQ(posting.summaries, 1u);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("warning: from the sink 0 (in Receive)"), std::string::npos);
    EXPECT_NE(lines[1].find("warning: from the sink 1 (in Receive)"), std::string::npos);
    EXPECT_NE(lines[2].find("warning: from the sink %d (in Receive) [3 suppressed since the "
                            "previous report from here; a summary]"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find("warning: outer (in TestBody)"), std::string::npos);
}

// The capture sink keeps the count and the summary flag with its copy.
TEST_F(LqDiagnosticLimitTest, CaptureSinkCopiesTheCountAndTheSummary)
{
    for (int i = 0; i < 3; ++i) {
        LQ_WARN_EVERY_N(2, "copied %d", i);
    }
    Mgr().PostSuppressedCounts(); // nothing owed: no summary
    for (int i = 3; i < 5; ++i) {
        LQ_WARN_FIRST_N(1, "first %d", i);
    }
    Mgr().PostSuppressedCounts();
    const std::vector<Seen> seen = SeenBy(capture.sink);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].message, "copied 2");
    EXPECT_EQ(seen[1].suppressed, 1u);
    EXPECT_FALSE(seen[1].summary);
    EXPECT_EQ(seen[3].message, "first %d");
    EXPECT_EQ(seen[3].suppressed, 1u);
    EXPECT_TRUE(seen[3].summary);
}

// Each expansion is a site of its own, and so is each instantiation of a
// template.
template <int Which>
void PostFromTemplate()
{
    LQ_WARN_FIRST_N(1, "instantiation %d", Which);
}

TEST_F(LqDiagnosticLimitTest, EachExpansionAndInstantiationIsASiteOfItsOwn)
{
    for (int i = 0; i < 3; ++i) {
        PostFromTemplate<1>();
        PostFromTemplate<2>();
        LQ_WARN_FIRST_N(1, "one");
        LQ_WARN_FIRST_N(1, "two");
    }
    EXPECT_EQ(capture.sink.GetMessages(),
              (std::vector<std::string>{"instantiation 1", "instantiation 2", "one", "two"}));
    EXPECT_EQ(Mgr().PostSuppressedCounts(), 4u);
}

// Exit: with the host's consent, each site that owes posts its summary from
// its exit handler; without it, none. Run in children, which exit through
// std::exit.
#if !defined(_WIN32)
[[noreturn]] void PostThenExit(bool summariesAtExit)
{
    LqDiagnosticMgr::GetInstance().SetPostSuppressedCountsAtExit(summariesAtExit);
    for (int i = 0; i < 4; ++i) {
        LQ_WARN_FIRST_N(1, "before exit %d", i);
        LQ_ERROR_EVERY_N(3, "error before exit %d", i);
    }
    std::exit(0);
}

TEST(LqDiagnosticLimitDeathTest, SummariesAtExitWhenTheHostAsksForThem)
{
    EXPECT_EXIT(PostThenExit(true), ::testing::ExitedWithCode(0),
                "warning: before exit 0 \\(in PostThenExit\\)\n"
                "[^\n]*error: error before exit 0 \\(in PostThenExit\\)\n"
                "[^\n]*error: error before exit 3 \\(in PostThenExit\\) \\[2 suppressed since "
                "the previous report from here\\]\n"
                "[^\n]*warning: before exit %d \\(in PostThenExit\\) \\[3 suppressed since the "
                "previous report from here; a summary\\]\n$");
    EXPECT_EXIT(PostThenExit(false), ::testing::ExitedWithCode(0),
                "error before exit 3 \\(in PostThenExit\\) \\[2 suppressed since the previous "
                "report from here\\]\n$");
}

// Posts from an exit handler: a site whose first post comes then registers
// its handler during exit, which the C library runs next; a site whose
// handler ran already counts on, and its next report carries the count,
// but no summary follows.
void PostFromAnExitHandler()
{
    for (int i = 0; i < 3; ++i) {
        LQ_WARN_FIRST_N(1, "first posted at exit %d", i);
    }
}

void PostToALeftSite()
{
    for (int i = 0; i < 3; ++i) {
        LQ_WARN_EVERY_N(2, "posted after its handler %d", i);
    }
}

[[noreturn]] void ExitWithPostingHandlers()
{
    LqDiagnosticMgr::GetInstance().SetPostSuppressedCountsAtExit(true);
    // Registered before the site's first post below, so run after its
    // handler.
    std::atexit(PostToALeftSite);
    std::atexit(PostFromAnExitHandler);
    PostToALeftSite(); // 0 and 2 delivered; 1 suppressed, counted by 2
    std::exit(0);
}

TEST(LqDiagnosticLimitDeathTest, PostsFromExitHandlersAreCountedAndSummarised)
{
    EXPECT_EXIT(ExitWithPostingHandlers(), ::testing::ExitedWithCode(0),
                "posted after its handler 0 \\(in PostToALeftSite\\)\n"
                "[^\n]*posted after its handler 2 \\(in PostToALeftSite\\) \\[1 suppressed "
                "since the previous report from here\\]\n"
                // At exit, last registered first: the site's handler, which
                // owes nothing; PostFromAnExitHandler, whose site registers
                // its handler then, which runs next with its summary.
                "[^\n]*first posted at exit 0 \\(in PostFromAnExitHandler\\)\n"
                "[^\n]*first posted at exit %d \\(in PostFromAnExitHandler\\) \\[2 suppressed "
                "since the previous report from here; a summary\\]\n"
                // Then PostToALeftSite on the site that left: 3 suppressed,
                // 4 delivered with its count, 5 suppressed and owed for good.
                "[^\n]*posted after its handler 1 \\(in PostToALeftSite\\) \\[1 suppressed "
                "since the previous report from here\\]\n$");
}
#endif

} // namespace
