// Runs the check program, and its builds against the rendering library's
// test double, as child processes, and checks each one's standard output,
// standard error and exit status separately.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// Where the child's standard output and standard error go. Unless named,
// each goes to a pipe that the test reads.
enum class Output {
    Captured,
    StdoutClosed,
    StdoutFullDevice,    // /dev/full: every write fails with ENOSPC
    StdoutBrokenPipe,    // a pipe with no reader: EPIPE and SIGPIPE
    StdoutOverSizeLimit, // a regular file, file-size limit 0: EFBIG and SIGXFSZ
    StdoutNonBlocking,   // a non-blocking pipe, full until the child waits on it
    StderrBrokenPipe,
};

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

// The write end of a pipe whose read end is already closed.
int BrokenPipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    close(fds[0]);
    return fds[1];
}

// Fills a non-blocking pipe until it takes no more. Returns the byte count.
std::size_t FillPipe(int fd)
{
    static const std::string filler(4096, 'x');
    std::size_t total = 0;
    for (std::size_t chunk : {filler.size(), std::size_t{1}}) {
        ssize_t n;
        while ((n = write(fd, filler.data(), chunk)) > 0) {
            total += static_cast<std::size_t>(n);
        }
    }
    return total;
}

// Waits until the child is asleep in the program (blocked on its full
// standard output) or has ended, so that the test reads only once the
// program has tried to write its verdict.
void WaitUntilAsleepOrEnded(pid_t pid, const std::string& program)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    char programPath[PATH_MAX];
    if (!realpath(program.c_str(), programPath)) {
        return;
    }
    for (;;) {
        std::ifstream statFile(proc + "/stat");
        std::string stat;
        std::getline(statFile, stat);
        const std::size_t name = stat.rfind(')');
        if (name == std::string::npos || name + 2 >= stat.size()) {
            return; // no process information: read at once
        }
        const char state = stat[name + 2];
        if (state == 'Z' || state == 'X') {
            return;
        }
        char exe[PATH_MAX];
        const ssize_t length = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (state == 'S' && length > 0 &&
            std::string(exe, static_cast<std::size_t>(length)) == programPath) {
            return;
        }
        sched_yield();
    }
}

// Runs program with no arguments and the test's environment, with the
// default actions of SIGPIPE and SIGXFSZ and no signal blocked, as a shell
// starts it.
ChildResult RunChild(const std::string& program, Output output)
{
    ChildResult result;
    int outRead = -1;  // what the test reads of the child's standard output
    int outChild = -1; // the child's standard output; -1: closed
    int errRead = -1;
    int errChild = -1;
    std::FILE* outFile = nullptr;
    std::size_t filler = 0;

    if (output == Output::StderrBrokenPipe) {
        errChild = BrokenPipe();
    } else {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            errRead = fds[0];
            errChild = fds[1];
        }
    }
    switch (output) {
    case Output::Captured:
    case Output::StderrBrokenPipe:
    case Output::StdoutNonBlocking: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            outRead = fds[0];
            outChild = fds[1];
        }
        if (output == Output::StdoutNonBlocking) {
            fcntl(outChild, F_SETFL, fcntl(outChild, F_GETFL) | O_NONBLOCK);
            filler = FillPipe(outChild);
        }
        break;
    }
    case Output::StdoutClosed:
        break;
    case Output::StdoutFullDevice:
        outChild = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
    case Output::StdoutBrokenPipe:
        outChild = BrokenPipe();
        break;
    case Output::StdoutOverSizeLimit:
        outFile = std::tmpfile();
        outChild = outFile ? fileno(outFile) : -1;
        fcntl(outChild, F_SETFD, FD_CLOEXEC);
        break;
    }
    if (errChild < 0 || (output != Output::StdoutClosed && outChild < 0)) {
        ADD_FAILURE() << "cannot set up the child's output: " << std::strerror(errno);
        return result;
    }

    // Everything the child needs is prepared here: between fork and exec it
    // calls only async-signal-safe functions.
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    rlimit fileSizeLimit;
    getrlimit(RLIMIT_FSIZE, &fileSizeLimit);
    fileSizeLimit.rlim_cur = 0;
    const rlimit noCore = {0, 0};
    // Under a cross build's emulator, given by its path.
    std::vector<std::string> command = {VX_EMULATOR program};
    std::vector<char*> argv;
    for (std::string& word : command) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGPIPE, &defaultAction, nullptr);
        sigaction(SIGXFSZ, &defaultAction, nullptr);
        sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        if (outChild >= 0) {
            dup2(outChild, STDOUT_FILENO);
        } else {
            close(STDOUT_FILENO);
        }
        dup2(errChild, STDERR_FILENO);
        // A program killed by SIGXFSZ would dump core.
        setrlimit(RLIMIT_CORE, &noCore);
        if (output == Output::StdoutOverSizeLimit) {
            setrlimit(RLIMIT_FSIZE, &fileSizeLimit);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    if (outChild >= 0 && output != Output::StdoutOverSizeLimit) {
        close(outChild);
    }
    close(errChild);
    if (pid < 0) {
        ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(errno);
        if (outRead >= 0) {
            close(outRead);
        }
        if (errRead >= 0) {
            close(errRead);
        }
        return result;
    }

    if (output == Output::StdoutNonBlocking) {
        WaitUntilAsleepOrEnded(pid, program);
    }
    ReadAll(outRead, errRead, result.out, result.err);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);

    if (outFile) {
        std::rewind(outFile);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, outFile)) > 0) {
            result.out.append(buffer, n);
        }
        std::fclose(outFile);
    }
    if (filler > 0) {
        const bool fillerFirst =
            result.out.size() >= filler && result.out.find_first_not_of('x') >= filler;
        EXPECT_TRUE(fillerFirst) << "the pipe's filler did not come out first";
        result.out.erase(0, fillerFirst ? filler : 0);
    }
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

const Report failedVerification = {programSource, "error", "Failed verification: 'mark.IsClean()'",
                                   "main"};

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
        Scenario{"Empty",
                 VX_SCENARIO_Empty,
                 Output::Captured,
                 "FAILED\n",
                 {Warning(sizeWarning4And0)},
                 1},
        Scenario{"Five",
                 VX_SCENARIO_Five,
                 Output::Captured,
                 "FAILED\n",
                 {Warning("Unexpected response size from GetBuiltinPrimvarNames; "
                          "expected 4, got 5")},
                 1},
        Scenario{"Swapped",
                 VX_SCENARIO_Swapped,
                 Output::Captured,
                 "FAILED\n",
                 {Warning("names[1]: expected rotate, got scale")},
                 1},
        Scenario{"EmptyToken",
                 VX_SCENARIO_EmptyToken,
                 Output::Captured,
                 "FAILED\n",
                 {Warning("names[1]: expected rotate, got ")},
                 1},
        Scenario{"ErrorPosted",
                 VX_SCENARIO_ErrorPosted,
                 Output::Captured,
                 "FAILED\n",
                 {doubleError, failedVerification},
                 1},
        Scenario{"WrongAndError",
                 VX_SCENARIO_WrongAndError,
                 Output::Captured,
                 "FAILED\n",
                 {doubleError, Warning("names[1]: expected rotate, got scale"), failedVerification},
                 1},
        Scenario{"FourthWrong",
                 VX_SCENARIO_FourthWrong,
                 Output::Captured,
                 "FAILED\n",
                 {Warning("names[3]: expected instanceTransform, got instancer")},
                 1},
        // The verdict line cannot be written, or only late: the status is
        // the same, and the program is not killed.
        Scenario{"RealLibraryStdoutClosed", VX_CHECK_PROGRAM, Output::StdoutClosed, "", {}, 0},
        Scenario{"RealLibraryStdoutFull", VX_CHECK_PROGRAM, Output::StdoutFullDevice, "", {}, 0},
        Scenario{
            "RealLibraryStdoutBrokenPipe", VX_CHECK_PROGRAM, Output::StdoutBrokenPipe, "", {}, 0},
        Scenario{"RealLibraryStdoutOverSizeLimit",
                 VX_CHECK_PROGRAM,
                 Output::StdoutOverSizeLimit,
                 "",
                 {},
                 0},
        Scenario{"RealLibraryStdoutNonBlocking",
                 VX_CHECK_PROGRAM,
                 Output::StdoutNonBlocking,
                 "OK\n",
                 {},
                 0},
        Scenario{"EmptyStdoutClosed",
                 VX_SCENARIO_Empty,
                 Output::StdoutClosed,
                 "",
                 {Warning(sizeWarning4And0)},
                 1},
        Scenario{"EmptyStdoutFull",
                 VX_SCENARIO_Empty,
                 Output::StdoutFullDevice,
                 "",
                 {Warning(sizeWarning4And0)},
                 1},
        Scenario{"EmptyStdoutBrokenPipe",
                 VX_SCENARIO_Empty,
                 Output::StdoutBrokenPipe,
                 "",
                 {Warning(sizeWarning4And0)},
                 1},
        Scenario{"EmptyStdoutOverSizeLimit",
                 VX_SCENARIO_Empty,
                 Output::StdoutOverSizeLimit,
                 "",
                 {Warning(sizeWarning4And0)},
                 1},
        Scenario{"EmptyStdoutNonBlocking",
                 VX_SCENARIO_Empty,
                 Output::StdoutNonBlocking,
                 "FAILED\n",
                 {Warning(sizeWarning4And0)},
                 1},
        // The reports cannot be written: the verdict and status are the same.
        Scenario{"EmptyStderrBrokenPipe",
                 VX_SCENARIO_Empty,
                 Output::StderrBrokenPipe,
                 "FAILED\n",
                 {},
                 1},
        Scenario{"ErrorPostedStderrBrokenPipe",
                 VX_SCENARIO_ErrorPosted,
                 Output::StderrBrokenPipe,
                 "FAILED\n",
                 {},
                 1}),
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
