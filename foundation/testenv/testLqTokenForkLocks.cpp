// The registry's fork handlers take every shard's lock, the first and the
// last included: a thread holds one shard's lock (as an interning does) when
// another thread forks, and lets go only once the fork's preparation waits
// for it, or once the fork is over in the parent if the preparation never
// did. The child finds that shard's lock free and interns there; a handler
// that skipped the shard would leave it held for good in the child.
//
// Built with the library's own sources (HOOKS), for the shard's lock and its
// state.

#include "foundation/testenv/tokenRegistryTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Access = Lq_TokenRegistry_TestAccess;

constexpr std::uint32_t Waited = 2;

// A text of shard s, by the registry's own hash.
std::string TextOfShard(std::size_t s)
{
    for (int i = 0;; ++i) {
        std::string text = "forkLocks." + std::to_string(i);
        if (Access::ShardOf(text) == s) {
            return text;
        }
    }
}

// The child's exit status, or -1 if it did not exit within the deadline
// (it is killed then).
int StatusOf(pid_t child)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LqTokenForkLocksTest, ChildForkedWhileAShardIsLockedInternsThere)
{
#if !defined(__linux__)
    GTEST_SKIP() << "the lock's state is the futex lock's";
#else
    for (const std::size_t s : {std::size_t{0}, Access::NumShards - 1}) {
        SCOPED_TRACE("shard " + std::to_string(s));
        const std::string text = TextOfShard(s);
        // relaxed, both: each is polled; the lock orders the shard's data.
        std::atomic<bool> held{false};
        std::atomic<bool> forked{false};
        std::atomic<bool> sawWaiter{false};
        std::thread holder([&] {
            Access::LockOf(s).lock();
            held.store(true, std::memory_order_relaxed);
            while (!forked.load(std::memory_order_relaxed)) {
                if (Access::LockState(s) == Waited) {
                    sawWaiter.store(true, std::memory_order_relaxed);
                    break;
                }
                std::this_thread::yield();
            }
            Access::LockOf(s).unlock();
        });
        while (!held.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        const pid_t child = fork();
        if (child == 0) {
            if (Access::LockState(s) != 0) {
                _exit(2); // held for good: interning there would hang
            }
            const LqToken token(text);
            _exit(token.GetString() == text && LqToken::Find(text) == token ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        forked.store(true, std::memory_order_relaxed);
        holder.join();
        EXPECT_TRUE(sawWaiter.load()) << "the fork did not wait for the shard's lock";
        EXPECT_EQ(StatusOf(child), 0);
    }
#endif
}

} // namespace
