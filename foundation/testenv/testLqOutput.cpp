// LqWriteAll: whole buffers on a descriptor that takes them slowly, and
// failures that neither end the process nor change its signal state.

#include "foundation/output.h"
#include "foundation/testenv/readToEnd.h"
#include "foundation/testenv/signalState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The descriptor on which write takes nothing and reports nothing: returns
// 0 for a write of any size, as no file here does, but a driver may. -1: none.
std::atomic<int> takesNothing{-1};

} // namespace

// Interposes the C library's write for the library's calls (and the test's):
// on takesNothing it returns 0, elsewhere it is the C library's.
extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    // relaxed: set before the call on the calling thread.
    if (size > 0 && fd == takesNothing.load(std::memory_order_relaxed)) {
        return 0;
    }
    return next(fd, data, size);
}

namespace {

// A write that takes nothing and reports nothing fails with EIO rather than
// spinning or succeeding, with errno set: the caller always learns why.
TEST(LqWriteAllTest, WriteThatTakesNothingFailsWithAnError)
{
    const int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    takesNothing.store(fd, std::memory_order_relaxed);
    errno = 0;
    const bool written = LqWriteAll(fd, "one line\n", 9);
    const int error = errno;
    takesNothing.store(-1, std::memory_order_relaxed);
    close(fd);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EIO);
}

// The caller's cancellation state is as it was after the write, whichever it
// was and whether the write succeeded or failed.
TEST(LqWriteAllTest, CancellationStateIsLeftAsTheCallerHadIt)
{
    for (const int state : {PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ENABLE}) {
        for (const bool succeeds : {true, false}) {
            SCOPED_TRACE(std::string(state == PTHREAD_CANCEL_DISABLE ? "disabled" : "enabled") +
                         (succeeds ? ", a write that succeeds" : ", a write that fails"));
            int original = 0;
            pthread_setcancelstate(state, &original);
            const int fd = succeeds ? open("/dev/null", O_WRONLY) : open("/dev/full", O_WRONLY);
            const bool written = LqWriteAll(fd, "x", 1);
            int after = -1;
            pthread_setcancelstate(original, &after);
            close(fd);
            EXPECT_EQ(written, succeeds);
            EXPECT_EQ(after, state);
        }
    }
}

TEST(LqWriteAllTest, NonBlockingPipeWithSlowReaderGetsEveryByte)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);

    // Far more than the pipe holds, in a pattern that shows lost or
    // reordered pieces.
    std::string sent(1 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    std::string received;
    std::thread reader([&received, fd = fds[0]] {
        // Small reads: the writer keeps finding the pipe full.
        ReadToEnd<512>(fd, received);
    });
    const bool written = LqWriteAll(fds[1], sent.data(), sent.size());
    const int error = errno;
    close(fds[1]);
    reader.join();
    close(fds[0]);

    EXPECT_TRUE(written) << std::strerror(error);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes arrived changed or out of order";
}

// Descriptors that cannot take the bytes, and the errno each gives.
enum class Target { BrokenPipe, FullDevice, ClosedDescriptor, OverFileSizeLimit };

// The signal state that the host left before the write.
enum class HostSignals {
    Default,                   // SIGPIPE and SIGXFSZ unblocked, default actions
    Blocked,                   // both blocked by the host
    BlockedAndPipePending,     // both blocked, SIGPIPE alone already pending
    BlockedAndFileSizePending, // both blocked, SIGXFSZ alone already pending
    BlockedAndPending,         // both blocked, and one of each already pending
};

int OpenTarget(Target target)
{
    switch (target) {
    case Target::BrokenPipe:
        return OpenBrokenPipe();
    case Target::FullDevice:
        return open("/dev/full", O_WRONLY);
    case Target::ClosedDescriptor: {
        const int fd = open("/dev/null", O_WRONLY);
        close(fd);
        return fd;
    }
    case Target::OverFileSizeLimit:
        return OpenFileOverTheSizeLimit();
    }
    return -1;
}

// Run in a child: a host with the default actions writes to target; the
// write must fail with expectedErrno and leave the signal state as it was.
// Exits 0 when it did; otherwise prints what went wrong and exits 1.
[[noreturn]] void WriteAsHost(Target target, HostSignals host, int expectedErrno)
{
    UseDefaultWriteSignalActions();
    if (host != HostSignals::Default) {
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGPIPE);
        sigaddset(&both, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &both, nullptr);
        // One signal pending alone shows whether the write tests the very
        // signal it raised: it must consume its own and leave the other.
        if (host == HostSignals::BlockedAndPipePending || host == HostSignals::BlockedAndPending) {
            raise(SIGPIPE);
        }
        if (host == HostSignals::BlockedAndFileSizePending ||
            host == HostSignals::BlockedAndPending) {
            raise(SIGXFSZ);
        }
    }
    const int fd = OpenTarget(target);
    const SignalState before = SignalState::Take();
    const bool written = LqWriteAll(fd, "one line\n", 9);
    const int error = errno;
    const SignalState after = SignalState::Take();

    std::string failures;
    if (written) {
        failures += " the write succeeded;";
    } else if (error != expectedErrno) {
        failures += std::string(" failed with ") + std::strerror(error) + ";";
    }
    failures += DescribeSignalStateChange(before, after);
    if (!failures.empty()) {
        std::fprintf(stderr, "changed:%s\n", failures.c_str());
    }
    _exit(failures.empty() ? 0 : 1);
}

TEST(LqWriteAllDeathTest, FailedWriteReturnsFalseAndLeavesSignalStateAlone)
{
    const struct {
        Target target;
        const char* name;
        int expectedErrno;
    } targets[] = {
        {Target::BrokenPipe, "broken pipe", EPIPE},
        {Target::FullDevice, "/dev/full", ENOSPC},
        {Target::ClosedDescriptor, "closed descriptor", EBADF},
        {Target::OverFileSizeLimit, "over the file-size limit", EFBIG},
    };
    const struct {
        HostSignals host;
        const char* name;
    } hosts[] = {
        {HostSignals::Default, "default"},
        {HostSignals::Blocked, "blocked"},
        {HostSignals::BlockedAndPipePending, "blocked, SIGPIPE pending"},
        {HostSignals::BlockedAndFileSizePending, "blocked, SIGXFSZ pending"},
        {HostSignals::BlockedAndPending, "blocked and both pending"},
    };
    for (const auto& target : targets) {
        for (const auto& host : hosts) {
            SCOPED_TRACE(std::string(target.name) + ", signals " + host.name);
            EXPECT_EXIT(WriteAsHost(target.target, host.host, target.expectedErrno),
                        ::testing::ExitedWithCode(0), "");
        }
    }
}

// A thread cancelled while LqWriteAll waits on a full pipe finishes the
// write, and is cancelled at its next cancellation point after it: write and
// poll are cancellation points, and acting on one inside LqWriteAll would
// unwind out of a noexcept function and end the process.
struct CancelledWriter {
    int fd = -1;
    std::string data;
    std::atomic<bool> returned{false};
    bool written = false;
};

// Debian's libc++abi cannot take part in the C library's forced unwinding
// (its personality reads glibc's frames with another unwinder and crashes),
// so under libc++ the pending cancellation is left unacted on.
#if defined(_LIBCPP_VERSION)
constexpr bool kActOnCancellation = false;
#else
constexpr bool kActOnCancellation = true;
#endif

void* WriteThenTestCancel(void* argument)
{
    auto* writer = static_cast<CancelledWriter*>(argument);
    writer->written = LqWriteAll(writer->fd, writer->data.data(), writer->data.size());
    writer->returned = true;
    if (kActOnCancellation) {
        pthread_testcancel();
        ADD_FAILURE() << "the pending cancellation was not acted on";
    }
    return nullptr;
}

TEST(LqWriteAllTest, CancellationWaitsUntilTheWriteIsDone)
{
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "blocking pipe");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0) << std::strerror(errno);
        if (nonBlocking) {
            ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
        }
        const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
        ASSERT_GT(capacity, 0);

        CancelledWriter writer;
        writer.fd = fds[1];
        writer.data.assign(static_cast<std::size_t>(capacity) * 4, 'c');
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, WriteThenTestCancel, &writer), 0);

        // Once the pipe is full the writer waits in write or poll, or is
        // about to: either way its next cancellation point is in there.
        int queued = 0;
        while (ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity) {
            std::this_thread::yield();
        }
        ASSERT_EQ(pthread_cancel(thread), 0);

        std::string received;
        char buffer[4096];
        while (received.size() < writer.data.size()) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        void* result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0);
        close(fds[0]);
        close(fds[1]);

        EXPECT_EQ(result, kActOnCancellation ? PTHREAD_CANCELED : nullptr);
        EXPECT_TRUE(writer.returned.load());
        EXPECT_TRUE(writer.written);
        EXPECT_EQ(received, writer.data);
    }
}

} // namespace
