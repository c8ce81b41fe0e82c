// Runs the check program, and its builds against the rendering library's
// test double, as child processes, and checks each one's standard output,
// standard error and exit status separately.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// A cross build's emulator, its words as string literals each followed by a
// comma: the programs of the build run under it.
#ifndef VX_EMULATOR
#define VX_EMULATOR
#endif

namespace {

// Where the child's standard output goes.
enum class Output { Captured, Closed, FullDevice };

struct ChildResult {
    std::string out;
    std::string err;
    bool exited = false; // ended by exit rather than by a signal
    int status = -1;     // the exit status, or the signal number
};

void ReadAll(int outFd, int errFd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = (outFd >= 0) + (errFd >= 0);
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            ASSERT_EQ(errno, EINTR) << std::strerror(errno);
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Runs program with no arguments and the test's environment.
ChildResult RunChild(const std::string& program, Output output)
{
    ChildResult result;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0 ||
        (output == Output::Captured && pipe2(outPipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (output) {
    case Output::Captured:
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        break;
    case Output::Closed:
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        break;
    case Output::FullDevice:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> command = {VX_EMULATOR program};
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (outPipe[1] >= 0) {
        close(outPipe[1]);
    }
    close(errPipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(spawned);
        if (outPipe[0] >= 0) {
            close(outPipe[0]);
        }
        close(errPipe[0]);
        return result;
    }

    ReadAll(outPipe[0], errPipe[0], result.out, result.err);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    return result;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A report line as the diagnostics print it:
// "<dir>/<file>:<line>: <kind>: <message> (in <function>)".
struct Report {
    std::string file;
    std::string kind;
    std::string message;
    std::string function;

    bool Matches(const std::string& line) const
    {
        const std::string place = file + ":";
        const std::size_t at = line.find(place);
        if (at == std::string::npos || (at > 0 && line[at - 1] != '/')) {
            return false;
        }
        std::size_t pos = at + place.size();
        const std::size_t digits = line.find_first_not_of("0123456789", pos);
        if (digits == pos || digits == std::string::npos) {
            return false;
        }
        return line.compare(digits, std::string::npos,
                            ": " + kind + ": " + message + " (in " + function + ")") == 0;
    }
};

std::ostream& operator<<(std::ostream& os, const Report& report)
{
    return os << ".../" << report.file << ":<line>: " << report.kind << ": " << report.message
              << " (in " << report.function << ")";
}

const std::string programSource = "testVxInstancerDeprecatedPrimvars.cpp";

Report Warning(const std::string& message)
{
    return {programSource, "warning", message, "TestDeprecatedPrimvarNames"};
}

const Report failedVerification = {programSource, "error",
                                   "Failed verification: 'mark.IsClean()'", "main"};

const Report doubleError = {"vxInstancerDouble.cpp", "error",
                            "builtin primvar names of the test double are incomplete",
                            "GetBuiltinPrimvarNames"};

struct Scenario {
    const char* name;
    const char* program;
    Output output;
    std::string expectedOut;
    std::vector<Report> expectedErrLines; // one report per line, in order
    int expectedStatus;
};

std::ostream& operator<<(std::ostream& os, const Scenario& scenario)
{
    return os << scenario.name;
}

class CheckProgram : public ::testing::TestWithParam<Scenario> {};

TEST_P(CheckProgram, ReportsVerdictDiagnosticsAndStatus)
{
    const Scenario& scenario = GetParam();
    const ChildResult result = RunChild(scenario.program, scenario.output);

    EXPECT_EQ(result.out, scenario.expectedOut);
    const std::vector<std::string> lines = Lines(result.err);
    ASSERT_EQ(lines.size(), scenario.expectedErrLines.size()) << "stderr:\n" << result.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(scenario.expectedErrLines[i].Matches(lines[i]))
            << "line " << i << ": " << lines[i] << "\nexpected: " << scenario.expectedErrLines[i];
    }
    EXPECT_TRUE(result.exited) << "killed by signal " << result.status;
    EXPECT_EQ(result.status, scenario.expectedStatus);
}

const char* const sizeWarning4And0 =
    "Unexpected response size from GetBuiltinPrimvarNames; expected 4, got 0";

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CheckProgram,
    ::testing::Values(
        Scenario{"RealLibrary", VX_CHECK_PROGRAM, Output::Captured, "OK\n", {}, 0},
        Scenario{"Match", VX_SCENARIO_Match, Output::Captured, "OK\n", {}, 0},
        Scenario{"Empty", VX_SCENARIO_Empty, Output::Captured, "FAILED\n",
                 {Warning(sizeWarning4And0)}, 1},
        Scenario{"Five", VX_SCENARIO_Five, Output::Captured, "FAILED\n",
                 {Warning("Unexpected response size from GetBuiltinPrimvarNames; "
                          "expected 4, got 5")},
                 1},
        Scenario{"Swapped", VX_SCENARIO_Swapped, Output::Captured, "FAILED\n",
                 {Warning("names[1]: expected rotate, got scale")}, 1},
        Scenario{"EmptyToken", VX_SCENARIO_EmptyToken, Output::Captured, "FAILED\n",
                 {Warning("names[1]: expected rotate, got ")}, 1},
        Scenario{"ErrorPosted", VX_SCENARIO_ErrorPosted, Output::Captured, "FAILED\n",
                 {doubleError, failedVerification}, 1},
        Scenario{"WrongAndError", VX_SCENARIO_WrongAndError, Output::Captured, "FAILED\n",
                 {doubleError, Warning("names[1]: expected rotate, got scale"),
                  failedVerification},
                 1},
        // The verdict line cannot be written: the status is the same.
        Scenario{"RealLibraryStdoutClosed", VX_CHECK_PROGRAM, Output::Closed, "", {}, 0},
        Scenario{"RealLibraryStdoutFull", VX_CHECK_PROGRAM, Output::FullDevice, "", {}, 0},
        Scenario{"EmptyStdoutClosed", VX_SCENARIO_Empty, Output::Closed, "",
                 {Warning(sizeWarning4And0)}, 1},
        Scenario{"EmptyStdoutFull", VX_SCENARIO_Empty, Output::FullDevice, "",
                 {Warning(sizeWarning4And0)}, 1}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return std::string(p.param.name); });

// An exception from the token set's constructor ends the process through the
// standard termination path: no verdict, and neither status 0 nor 1.
TEST(CheckProgramTermination, ThrowingTokenSetEndsWithoutVerdict)
{
    const ChildResult result = RunChild(VX_SCENARIO_ConstructorThrows, Output::Captured);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find("warning:"), std::string::npos) << result.err;
    EXPECT_FALSE(result.exited && (result.status == 0 || result.status == 1))
        << "exited with " << result.status;
    EXPECT_FALSE(result.exited) << "expected an abort, got exit status " << result.status;
}

} // namespace
