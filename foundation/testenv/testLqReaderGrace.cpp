// Lq_Readers on its own: a wait for readers returns only once every read
// section that had entered when it began has left, through the threads' own
// slots, a nested section and the shared slots of the threads beyond them;
// retired memory is freed by such a wait; and a child forked while a thread
// of the parent reads does not wait for that thread.

#include "foundation/internal/readerGrace.h"
#include "foundation/testenv/testLatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

Lq_Readers& Readers()
{
    Lq_Readers& readers = Lq_Readers::GetInstance();
    readers.Prepare(); // as the library does when it loads
    return readers;
}

// A thread that reads in a section until told to leave, and says whether
// it had left when a waiter came back.
class Reader {
public:
    // inner: a second section inside the first, left before the wait, as a
    // signal handler's would be.
    explicit Reader(bool inner = false)
        : _thread([this, inner] {
              const Lq_ReadSection outer;
              if (inner) {
                  const Lq_ReadSection nested;
              }
              _inside = true;
              while (!_leave.load(std::memory_order_acquire)) {
                  std::this_thread::yield();
              }
              _left = true; // then the section's destructor leaves
          })
    {
        while (!_inside.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~Reader()
    {
        _leave = true;
        _thread.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void Leave() { _leave = true; }
    bool Left() const { return _left.load(std::memory_order_acquire); }

private:
    std::atomic<bool> _inside{false};
    std::atomic<bool> _leave{false};
    std::atomic<bool> _left{false};
    std::thread _thread;
};

// Waits for readers on another thread while `reader` reads, lets the reader
// go only after the waiter has had many chances to return, and reports
// whether the waiter returned before the reader left.
bool WaitReturnedEarly(Reader& reader)
{
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> early{false};
    std::thread waiter([&] {
        waiting = true;
        Readers().WaitForReaders();
        early = !reader.Left();
        returned = true;
    });
    while (!waiting.load()) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 2000 && !returned.load(); ++i) {
        std::this_thread::yield();
    }
    reader.Leave();
    waiter.join();
    return early.load();
}

TEST(LqReaderGraceTest, WaitOutlastsASectionThatHadEntered)
{
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "nested section" : "one section");
        Reader reader(nested);
        EXPECT_FALSE(WaitReturnedEarly(reader));
    }
    // With no section anywhere the wait returns at once.
    Readers().WaitForReaders();
}

// The waiter scans while a nested section (a signal handler's) is open
// inside an outer one; the nested one then leaves, which changes the slot's
// word: the outer section, entered before the wait, is still waited for.
TEST(LqReaderGraceTest, WaitOutlastsTheOuterSectionWhenANestedOneLeaves)
{
    if (!Readers().UsesOwnSlots()) {
        GTEST_SKIP() << "no membarrier here: every section counts in the shared slots";
    }
    std::atomic<bool> inside{false}, leaveNested{false}, leaveOuter{false};
    std::atomic<bool> nestedLeft{false}, outerLeft{false};
    std::thread reader([&] {
        const Lq_ReadSection outer;
        {
            const Lq_ReadSection nested;
            inside = true;
            while (!leaveNested.load()) {
                std::this_thread::yield();
            }
        }
        nestedLeft = true;
        while (!leaveOuter.load()) {
            std::this_thread::yield();
        }
        outerLeft = true; // then the outer section's destructor leaves
    });
    while (!inside.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> returned{false}, early{false};
    std::thread waiter([&] {
        Readers().WaitForReaders();
        early = !outerLeft.load();
        returned = true;
    });
    // Time for the waiter to scan the nested word, then the nested section
    // leaves and the waiter has many more chances to return early.
    for (int i = 0; i < 2000 && !returned.load(); ++i) {
        std::this_thread::yield();
    }
    leaveNested = true;
    while (!nestedLeft.load()) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 2000 && !returned.load(); ++i) {
        std::this_thread::yield();
    }
    leaveOuter = true;
    waiter.join();
    reader.join();
    EXPECT_FALSE(early.load());
}

// More threads than own slots, all holding theirs: the last ones count in
// the shared slots, and a wait outlasts their sections too. Threads that
// exit give their slots back.
TEST(LqReaderGraceTest, ThreadsBeyondTheOwnSlotsAreWaitedForToo)
{
    constexpr std::size_t NumHolders = Lq_Readers::NumOwnSlots;
    TestLatch held(NumHolders + 1);
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (std::size_t i = 0; i < NumHolders; ++i) {
        holders.emplace_back([&] {
            {
                const Lq_ReadSection section;
            } // claims a slot
            held.ArriveAndWait();
            while (!release.load()) {
                std::this_thread::yield();
            }
        });
    }
    ASSERT_TRUE(held.ArriveAndWait());
    {
        Reader beyond; // no own slot is left for it
        EXPECT_FALSE(WaitReturnedEarly(beyond));
    }
    release = true;
    for (std::thread& holder : holders) {
        holder.join();
    }
    // Their slots are free again: a new thread reads in one of its own.
    Reader again;
    EXPECT_FALSE(WaitReturnedEarly(again));
}

struct Counted {
    Lq_Retired retired;
    std::atomic<int>* freed;
};

TEST(LqReaderGraceTest, RetiredBlocksAreFreedAfterTheReaders)
{
    std::atomic<int> freed{0};
    auto* const block = new Counted{{nullptr, 64,
                                     [](Lq_Retired* b) noexcept {
                                         Counted* const c = reinterpret_cast<Counted*>(b);
                                         ++*c->freed;
                                         delete c;
                                     }},
                                    &freed};
    Lq_Readers& readers = Readers();
    const std::size_t before = readers.RetiredBytes();
    readers.Retire(&block->retired);
    EXPECT_EQ(readers.RetiredBytes(), before + 64); // below the threshold: kept
    EXPECT_EQ(freed.load(), 0);
    const std::uint64_t graces = readers.Graces();
    readers.FreeRetired();
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(readers.RetiredBytes(), 0u);
    EXPECT_GT(readers.Graces(), graces);
}

#if !defined(_WIN32)
// The child of a fork has no reader but the forking thread: after the reset
// that the registry's fork handler makes, a wait there returns at once
// although a thread of the parent was in a section at the fork.
TEST(LqReaderGraceTest, ChildDoesNotWaitForTheParentsReaders)
{
    Reader reader;
    const pid_t child = fork();
    if (child == 0) {
        alarm(5); // a wait that never returns ends the child instead of the test
        Lq_Readers::GetInstance().ResetInChild();
        Lq_Readers::GetInstance().WaitForReaders();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

} // namespace
