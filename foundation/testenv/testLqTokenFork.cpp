// Forks of a host whose threads intern, release, look up and post reports
// while it forks: every child interns in every shard of the registry, finds
// the tokens it inherited valid and equal to those it interns, posts a
// report and exits 0 within a deadline. Without the registry's fork handlers
// a child finds the shard locks that the parent's threads held at the fork
// held for good.

#include "foundation/diagnostic.h"
#include "foundation/internal/textHash.h"
#include "foundation/internal/tokenRegistry.h"
#include "foundation/testenv/forkWhileAllocating.h"
#include "foundation/testenv/testLatch.h"
#include "foundation/token.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t NumShards = Lq_TokenRegistry::NumShards;
constexpr int NumThreads = 4;
constexpr int NumForks = 40;
constexpr int NewTextsPerChild = 2000;
constexpr auto Deadline = std::chrono::seconds(20);

// Texts for every shard, found by the registry's own fast hash: texts[s] are
// texts of shard s.
std::array<std::vector<std::string>, NumShards> TextsByShard(std::size_t perShard)
{
    std::array<std::vector<std::string>, NumShards> texts;
    std::size_t full = 0;
    for (int i = 0; full < NumShards; ++i) {
        std::string text = "fork.shard." + std::to_string(i);
        std::vector<std::string>& mine = texts[Lq_TokenRegistry::ShardIndex(Lq_HashText(text))];
        if (mine.size() < perShard) {
            mine.push_back(std::move(text));
            full += mine.size() == perShard ? 1 : 0;
        }
    }
    return texts;
}

// What a child does; its exit status says what went wrong (0: nothing).
int RunChild(const std::array<std::vector<std::string>, NumShards>& texts,
             const std::vector<LqToken>& inherited, int fork)
{
    for (std::size_t s = 0; s < NumShards; ++s) {
        // The inherited token: valid, and the one that interning gives.
        const std::string& text = texts[s][0];
        if (inherited[s].GetString() != text || LqToken(text) != inherited[s] ||
            LqToken::Find(text) != inherited[s]) {
            return 2;
        }
        // A new text of the shard, interned, found and released.
        const std::string fresh = texts[s][1] + ".child." + std::to_string(fork);
        const LqToken made(texts[s][1]);
        if (made.GetString() != texts[s][1] || LqToken::Find(texts[s][1]) != made) {
            return 3;
        }
        const LqToken other(fresh);
        if (other.GetString() != fresh) {
            return 3;
        }
    }
    for (int i = 0; i < NewTextsPerChild; ++i) {
        const LqToken token("fork.child.new." + std::to_string(i));
        if (LqToken::Find(token.GetString()) != token) {
            return 4;
        }
    }
    LQ_WARN("child %d interned in every shard", fork);
    return 0;
}

TEST(LqTokenForkTest, ChildrenOfAThreadedHostUseTheRegistry)
{
    LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING();
    const auto texts = TextsByShard(2);
    std::vector<LqToken> inherited;
    for (std::size_t s = 0; s < NumShards; ++s) {
        inherited.emplace_back(texts[s][0]);
    }

    // Reports of the threads and the children go nowhere.
    std::fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devNull, 0);
    ASSERT_GE(dup2(devNull, STDERR_FILENO), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> operations{0};
    TestLatch start(NumThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < NumThreads; ++t) {
        threads.emplace_back([&, t] {
            start.ArriveAndWait();
            for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const std::vector<std::string>& mine =
                    texts[static_cast<std::size_t>(i) % NumShards];
                const LqToken held(mine[1]); // the same texts as the children's
                const LqToken fresh("fork.parent." + std::to_string(t) + "." + std::to_string(i));
                LqToken copy = held;
                if (LqToken::Find(mine[0]).IsEmpty()) {
                    ADD_FAILURE() << "an inherited text was lost";
                }
                if (i % 64 == 0) {
                    LQ_WARN("thread %d at %ld", t, i);
                }
                ++operations;
            }
        });
    }
    start.ArriveAndWait();

    int exitedZero = 0;
    int failed = 0;
    int hung = 0;
    for (int f = 0; f < NumForks; ++f) {
        const pid_t child = fork();
        if (child == 0) {
            _exit(RunChild(texts, inherited, f));
        }
        ASSERT_GT(child, 0) << std::strerror(errno);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + Deadline;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done == 0) {
            ++hung;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break; // the others would hang as well
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++exitedZero;
        } else {
            ++failed;
        }
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    close(devNull);

    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(exitedZero, NumForks);
    std::printf("%d of %d children exited 0 (%d hung, %d failed) while the parent's %d threads "
                "made %ld operations\n",
                exitedZero, exitedZero + hung + failed, hung, failed, NumThreads,
                operations.load());
}

} // namespace
