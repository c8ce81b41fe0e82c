// Diagnostics posted from several threads at once: whole report lines, and
// marks that see only their own thread's errors.

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"
#include "foundation/testenv/stderrCapture.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int NumThreads = 4;
constexpr int NumReports = 100;

// Posts NumReports reports: errors on even-numbered threads, warnings on the
// others. Returns whether its mark stayed clean.
bool Reporter(int index, TestLatch& start, std::atomic<int>& lateStarts)
{
    LqErrorMark mark;
    if (!start.ArriveAndWait()) {
        ++lateStarts;
    }
    for (int i = 0; i < NumReports; ++i) {
        if (index % 2 == 0) {
            LQ_ERROR("thread %d report %d", index, i);
        } else {
            LQ_WARN("thread %d report %d", index, i);
        }
    }
    return mark.IsClean();
}

TEST(LqDiagnosticRaceTest, ConcurrentReportsStayWholeAndMarksStayPerThread)
{
    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    std::vector<char> clean(NumThreads, 0);

    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back([&, index] {
            clean[static_cast<std::size_t>(index)] = Reporter(index, start, lateStarts);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = capture.FinishLines();

    EXPECT_EQ(lateStarts.load(), 0);
    for (int index = 0; index < NumThreads; ++index) {
        EXPECT_EQ(clean[static_cast<std::size_t>(index)] != 0, index % 2 != 0) << index;
    }

    std::vector<int> perThread(NumThreads, 0);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(NumThreads * NumReports));
    for (const std::string& line : lines) {
        std::string file;
        std::uint64_t number = 0;
        std::string rest;
        char kind[8] = {};
        int index = -1;
        int report = -1;
        int consumed = 0;
        const bool parsed =
            SplitReport(line, &file, &number, &rest) &&
            std::sscanf(rest.c_str(), "%7[a-z]: thread %d report %d (in Reporter)%n", kind,
                        &index, &report, &consumed) == 3 &&
            static_cast<std::size_t>(consumed) == rest.size();
        if (!parsed || index < 0 || index >= NumThreads) {
            ADD_FAILURE() << "malformed report: " << line;
            continue;
        }
        EXPECT_EQ(std::string(kind), index % 2 == 0 ? "error" : "warning") << line;
        ++perThread[static_cast<std::size_t>(index)];
    }
    for (int index = 0; index < NumThreads; ++index) {
        EXPECT_EQ(perThread[static_cast<std::size_t>(index)], NumReports) << index;
    }
}

} // namespace
