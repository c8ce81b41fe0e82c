// Concurrent interning, copying and releasing of the same few texts, with one
// of them turned immortal while the others use it. Run under ThreadSanitizer
// as well: the handle operations must not race on anything but atomics.

#include "foundation/testenv/craftedTexts.h"
#include "foundation/testenv/shardTexts.h"
#include "foundation/testenv/testLatch.h"
#include "foundation/testenv/tokenTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Access = LqToken_TestAccess;

namespace {

constexpr int NumThreads = 8;
constexpr int NumIterations = 20000;

const char* const countedTexts[] = {"race.alpha", "race.beta", "race.gamma"};
constexpr int NumCountedTexts = 3;
const char* const promotedText = "race.promoted";

TEST(LqTokenRaceTest, HandlesStayConsistentUnderConcurrentUse)
{
    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    std::atomic<int> wrongTexts{0};

    auto work = [&](int index) {
        if (!start.ArriveAndWait()) {
            ++lateStarts;
        }
        std::array<LqToken, 4> held;
        for (int i = 0; i < NumIterations; ++i) {
            const char* const text = countedTexts[(i + index) % NumCountedTexts];
            LqToken interned(text);
            if (std::strcmp(interned.GetText(), text) != 0) {
                ++wrongTexts;
            }
            held[static_cast<std::size_t>(i) % held.size()] = interned;
            LqToken copy = held[static_cast<std::size_t>(i + 1) % held.size()];
            LqToken moved = std::move(copy);
            if (!moved.IsEmpty() && std::strncmp(moved.GetText(), "race.", 5) != 0) {
                ++wrongTexts;
            }

            if (index == 0 && i % 256 == 128) {
                const LqToken immortal(promotedText, LqToken::Immortal);
            } else if (i % 4 == 0) {
                const LqToken promoted(promotedText);
                held[static_cast<std::size_t>(i + 2) % held.size()] = promoted;
                if (std::strcmp(promoted.GetText(), promotedText) != 0) {
                    ++wrongTexts;
                }
            }
        }
    };

    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back(work, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lateStarts.load(), 0);
    EXPECT_EQ(wrongTexts.load(), 0);

    // Whatever the releases raced into, a counted record's count is the
    // number of handles on it.
    constexpr std::size_t NumHeld = 5;
    for (const char* text : countedTexts) {
        SCOPED_TRACE(text);
        const std::vector<LqToken> handles(NumHeld, LqToken(text));
        const Access::Rep* const rep = Access::GetRep(handles.front());
        EXPECT_TRUE(Access::IsCounted(rep));
        EXPECT_EQ(Access::Count(rep), NumHeld);
        EXPECT_STREQ(handles.back().GetText(), text);
    }

    const LqToken promoted(promotedText);
    EXPECT_FALSE(Access::IsCounted(Access::GetRep(promoted)));
    EXPECT_EQ(Access::TagBits(promoted), 0u);
    EXPECT_STREQ(promoted.GetText(), promotedText);
}

// A reusable barrier for many short rounds: threads spin until the last of
// them arrives, then sleep on a condition variable, so that a loaded machine,
// where the threads share cores, runs the last arrival instead of yielding
// round after round to spinners.
class RoundBarrier {
public:
    explicit RoundBarrier(int count) : _count(count) {}

    void ArriveAndWait()
    {
        // acquire/release on both: a round's work on every thread comes
        // before any thread's next round.
        const int generation = _generation.load(std::memory_order_acquire);
        if (_arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == _count) {
            _arrived.store(0, std::memory_order_relaxed);
            {
                // Under the lock, so that a waiter that has found the old
                // generation is asleep before the notification.
                const std::lock_guard<std::mutex> lock(_mutex);
                _generation.fetch_add(1, std::memory_order_acq_rel);
            }
            _woken.notify_all();
            return;
        }
        // Spins a while, so that threads on their own cores leave the
        // barrier within nanoseconds of each other.
        for (int spins = 0; spins < 1000; ++spins) {
            if (_generation.load(std::memory_order_acquire) != generation) {
                return;
            }
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _woken.wait(lock,
                    [&] { return _generation.load(std::memory_order_acquire) != generation; });
    }

private:
    const int _count;
    std::atomic<int> _arrived{0};
    std::atomic<int> _generation{0};
    std::mutex _mutex;
    std::condition_variable _woken;
};

// In each round every thread interns the same fresh text, all meet, and all
// let go of it at once, so the last releases race on a count of 2; each
// thread also keeps a few texts alive. Racing releases leave records at
// count 0 that no handle will ever release again; the registry must reclaim
// them.
TEST(LqTokenRaceTest, RegistryStaysBoundedByTheLiveTextsUnderChurn)
{
    constexpr int NumRounds = 20000;
    constexpr std::size_t NumKept = 4;
    // In four shards, so that what a shard may hold at count 0 (16 records
    // while it holds few) stays small beside the texts churned through.
    constexpr std::size_t Shards = 4;
    const std::vector<std::string> texts = TextsInShards("churn.", NumRounds, Shards);
    const std::size_t sizeBefore = LqToken::GetRegistrySize();

    RoundBarrier barrier(NumThreads);
    std::vector<std::array<LqToken, NumKept>> kept(NumThreads);
    auto work = [&](int index) {
        std::array<LqToken, NumKept>& mine = kept[static_cast<std::size_t>(index)];
        for (int round = 0; round < NumRounds; ++round) {
            LqToken token(texts[static_cast<std::size_t>(round)]);
            if (round % 1000 == index) {
                mine[static_cast<std::size_t>(round / 1000) % NumKept] = token;
            }
            barrier.ArriveAndWait();
            token = LqToken();
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back(work, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::size_t live = 0;
    for (const auto& mine : kept) {
        for (const LqToken& token : mine) {
            live += token.IsEmpty() ? 0 : 1; // every kept text is distinct
        }
    }

    // A shard sweeps whenever its index would grow (past 7/8 of its slots,
    // 12 of the static index's 14), and grows by its live records; it keeps
    // fewer than four slots per record, or 14. So it holds at most about
    // five times its live records, or a few when it holds fewer; what it
    // holds does not grow with the number of texts churned through.
    const std::size_t bound = 5 * live + Shards * 16;
    const std::size_t sizeAfter = LqToken::GetRegistrySize();
    EXPECT_LE(sizeAfter - sizeBefore, bound)
        << live << " live texts after churning through " << NumRounds;

    for (const auto& mine : kept) {
        for (const LqToken& token : mine) {
            if (!token.IsEmpty()) {
                EXPECT_EQ(std::strncmp(token.GetText(), "churn.", 6), 0);
                EXPECT_EQ(LqToken::Find(token.GetText()), token);
            }
        }
    }

    // Leaves no garbage behind for the other tests, whose shards may be
    // these: Find reclaims every record left at count 0, and the kept texts
    // alone stay.
    for (const std::string& text : texts) {
        const LqToken found = LqToken::Find(text);
    }
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore + live);
}

// Threads that intern the same new text at the same moment get one record;
// a registry that let two insertions of one text through would hand out two.
TEST(LqTokenRaceTest, SameNewTextInternedAtOnceGivesOneRecord)
{
    constexpr int NumRounds = 500;
    RoundBarrier barrier(NumThreads);
    std::vector<const Access::Rep*> reps(static_cast<std::size_t>(NumThreads * NumRounds));
    auto work = [&](int index) {
        for (int round = 0; round < NumRounds; ++round) {
            barrier.ArriveAndWait();
            const LqToken token("race.fresh." + std::to_string(round));
            reps[static_cast<std::size_t>(round) * NumThreads + static_cast<std::size_t>(index)] =
                Access::GetRep(token);
            // Held until every thread has interned, so that no record is
            // destroyed and made again within the round.
            barrier.ArriveAndWait();
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back(work, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    int splitRounds = 0;
    for (int round = 0; round < NumRounds; ++round) {
        const auto first = reps.begin() + std::ptrdiff_t{round} * NumThreads;
        if (std::count(first, first + NumThreads, *first) != NumThreads) {
            ++splitRounds;
        }
    }
    EXPECT_EQ(splitRounds, 0) << "rounds in which one text got several records";

    // The last releases of a round race on a count of 2: Find reclaims the
    // records they leave at count 0, so that no other test meets them.
    for (int round = 0; round < NumRounds; ++round) {
        EXPECT_TRUE(LqToken::Find("race.fresh." + std::to_string(round)).IsEmpty());
    }
}

// Find on texts that other threads intern and release at the same moment:
// it gives the empty token or a live handle whose text is the one looked
// for, and the records it finds at count 0 (left there by releases racing on
// a count of 2) it reclaims under the lock that interning and release take.
// One text stays held by the test while the threads run, so that a finder
// meets a live record however the threads are scheduled (on a loaded
// machine the finders may run before any interning thread does).
TEST(LqTokenRaceTest, FindRacesInterningAndReleaseOfTheSameTexts)
{
    constexpr int NumTexts = 8;
    constexpr int NumFindIterations = 20000;
    std::vector<std::string> texts;
    for (int i = 0; i < NumTexts; ++i) {
        texts.push_back("race.find." + std::to_string(i));
    }
    const std::size_t sizeBefore = LqToken::GetRegistrySize();
    auto held = std::make_unique<LqToken>(texts[0]);
    TestLatch start(NumThreads);
    std::atomic<int> lateStarts{0};
    std::atomic<int> wrong{0};
    // relaxed: a stop flag; the finders' results reach the test by join.
    std::atomic<int> findersLeft{NumThreads / 2};
    std::atomic<long> found{0};
    auto intern = [&](int index) {
        if (!start.ArriveAndWait()) {
            ++lateStarts;
        }
        LqToken kept;
        for (int i = 0; findersLeft.load(std::memory_order_relaxed) > 0; ++i) {
            const std::string& text = texts[static_cast<std::size_t>(i + index) % NumTexts];
            LqToken token(text);
            if (token.GetString() != text) {
                ++wrong;
            }
            // Now and then held a while and released by a copy, so that
            // releases race on a count of 2 with the other interning threads.
            if (i % 3 == 0) {
                kept = token;
            }
        }
    };
    auto find = [&](int index) {
        if (!start.ArriveAndWait()) {
            ++lateStarts;
        }
        for (int i = 0; i < NumFindIterations; ++i) {
            const std::string& text = texts[static_cast<std::size_t>(i * 3 + index) % NumTexts];
            const LqToken token = LqToken::Find(text);
            if (!token.IsEmpty()) {
                ++found;
                const LqToken copy = token;
                if (copy.GetString() != text || LqToken(text) != token) {
                    ++wrong;
                }
            }
        }
        findersLeft.fetch_sub(1, std::memory_order_relaxed);
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        if (index % 2 == 0) {
            threads.emplace_back(intern, index);
        } else {
            threads.emplace_back(find, index);
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    held.reset();
    EXPECT_EQ(lateStarts.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0) << "Find never met a live record";
    for (const std::string& text : texts) {
        EXPECT_TRUE(LqToken::Find(text).IsEmpty()) << text;
    }
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);
}

// Texts chosen to share one fast hash, interned, found and released from
// every thread at once: their shard switches to the keyed hash while the
// others use it, and each text still has exactly one record.
TEST(LqTokenRaceTest, ChosenTextsSwitchTheirShardWhileInUse)
{
    constexpr std::size_t NumTexts = 3000;
    const std::vector<std::string> texts = crafted::Short(NumTexts, 0x5eed5eed5eed5eedull);
    TestLatch start(NumThreads);
    std::vector<std::vector<LqToken>> kept(NumThreads);
    std::atomic<int> wrong{0};
    auto work = [&](int index) {
        std::vector<LqToken>& mine = kept[static_cast<std::size_t>(index)];
        mine.resize(NumTexts);
        start.ArriveAndWait();
        for (int pass = 0; pass < 3; ++pass) {
            for (std::size_t k = 0; k < NumTexts; ++k) {
                // Each thread in an order of its own.
                const std::size_t i = (k * 7919 + static_cast<std::size_t>(index) * 331) % NumTexts;
                LqToken token(texts[i]);
                if (token.GetString() != texts[i] || LqToken::Find(texts[i]) != token) {
                    ++wrong;
                }
                mine[i] = pass == 1 && i % 2 == 0 ? LqToken() : std::move(token);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < NumThreads; ++index) {
        threads.emplace_back(work, index);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t i = 0; i < NumTexts; ++i) {
        for (int t = 1; t < NumThreads; ++t) {
            ASSERT_EQ(kept[static_cast<std::size_t>(t)][i], kept[0][i]) << "text " << i;
        }
        ASSERT_EQ(LqToken::Find(texts[i]), kept[0][i]);
    }
}

// The registry's size read while other threads intern and release in every
// shard: each shard's count is read under its lock (ThreadSanitizer reports
// a read without it). The shards are read one after the other, so a size is
// no snapshot: it lies between what the registry held before and that plus
// what the threads may hold in each shard at once.
TEST(LqTokenRaceTest, SizeIsReadWhileOtherThreadsInternAndRelease)
{
    constexpr int NumWriters = NumThreads / 2;
    constexpr int NumReads = 500;
    const std::size_t sizeBefore = LqToken::GetRegistrySize();
    TestLatch start(NumWriters + 1);
    // relaxed, both: a stop flag and a progress count, which order nothing
    // (so that they hide no missing lock from ThreadSanitizer).
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    auto work = [&](int index) {
        start.ArriveAndWait();
        const std::string prefix = "race.size." + std::to_string(index) + ".";
        for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const LqToken a(prefix + std::to_string(i));
            const LqToken b(prefix + "b." + std::to_string(i));
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < NumWriters; ++index) {
        threads.emplace_back(work, index);
    }
    start.ArriveAndWait();
    int outside = 0;
    for (int r = 0; r < NumReads; ++r) {
        const long written = writes.load(std::memory_order_relaxed);
        const std::size_t size = LqToken::GetRegistrySize();
        outside +=
            size < sizeBefore || size > sizeBefore + Lq_TokenRegistry::NumShards * 2 * NumWriters
                ? 1
                : 0;
        // Every read has writers' operations before the next.
        while (writes.load(std::memory_order_relaxed) == written) {
            std::this_thread::yield();
        }
    }
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outside, 0) << "sizes beyond what the threads could hold";
    EXPECT_EQ(LqToken::GetRegistrySize(), sizeBefore);
}

} // namespace
