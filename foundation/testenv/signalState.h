// The calling thread's signal state as far as writing output touches it:
// mask, pending set, and the dispositions of SIGPIPE and SIGXFSZ. Tests take
// it before and after an operation that must leave it alone, and write to the
// descriptors below, whose writes raise those signals.

#ifndef LQ_FOUNDATION_TESTENV_SIGNAL_STATE_H
#define LQ_FOUNDATION_TESTENV_SIGNAL_STATE_H

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

struct SignalState {
    sigset_t mask;
    sigset_t pending;
    struct sigaction pipeAction;
    struct sigaction fileSizeAction;

    static SignalState Take()
    {
        SignalState state;
        std::memset(&state, 0, sizeof state);
        pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
        sigpending(&state.pending);
        sigaction(SIGPIPE, nullptr, &state.pipeAction);
        sigaction(SIGXFSZ, nullptr, &state.fileSizeAction);
        return state;
    }
};

// What differs between two states, as text; empty when nothing does.
inline std::string DescribeSignalStateChange(const SignalState& before, const SignalState& after)
{
    std::string changes;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&before.mask, signal) != sigismember(&after.mask, signal)) {
            changes += " mask(" + std::string(strsignal(signal)) + ")";
        }
        if (sigismember(&before.pending, signal) != sigismember(&after.pending, signal)) {
            changes += " pending(" + std::string(strsignal(signal)) + ")";
        }
    }
    const struct {
        const char* name;
        const struct sigaction& before;
        const struct sigaction& after;
    } actions[] = {{"SIGPIPE", before.pipeAction, after.pipeAction},
                   {"SIGXFSZ", before.fileSizeAction, after.fileSizeAction}};
    for (const auto& action : actions) {
        if (action.before.sa_handler != action.after.sa_handler ||
            action.before.sa_flags != action.after.sa_flags) {
            changes += std::string(" disposition(") + action.name + ")";
        }
    }
    return changes;
}

// Gives the calling thread the default actions of SIGPIPE and SIGXFSZ, as a
// host application that never touches them has.
inline void UseDefaultWriteSignalActions()
{
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
}

// The write end of a pipe whose read end is closed: writes fail with EPIPE
// and raise SIGPIPE. -1 on failure.
inline int OpenBrokenPipe()
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    close(fds[0]);
    return fds[1];
}

// A temporary regular file, with the process's file-size limit set to 0:
// writes fail with EFBIG and raise SIGXFSZ. For child processes only, as the
// limit stays. -1 on failure.
inline int OpenFileOverTheSizeLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return -1;
    }
    limit.rlim_cur = 0;
    std::FILE* file = std::tmpfile();
    if (!file || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return -1;
    }
    return fileno(file);
}

#endif // LQ_FOUNDATION_TESTENV_SIGNAL_STATE_H
