// Waiting for a child process under a deadline, so that a child that hangs
// fails its test instead of hanging the suite. POSIX only.

#ifndef LQ_FOUNDATION_TESTENV_CHILD_PROCESS_H
#define LQ_FOUNDATION_TESTENV_CHILD_PROCESS_H

#include <chrono>
#include <thread>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

// Waits for a child for up to `seconds`, looking every 10 ms; kills it if it
// is still running then. Returns its exit status, or -1 if it hung or did
// not exit normally.
inline int WaitForChild(pid_t child, int seconds)
{
    for (int waited = 0; waited < seconds * 100; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

#endif // LQ_FOUNDATION_TESTENV_CHILD_PROCESS_H
