// LqNeverDestroyed: built in place from its arguments, never destroyed.

#include "foundation/neverDestroyed.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace {

struct Counted {
    static int constructed;
    static int destroyed;

    Counted(std::string t, int n) : text(std::move(t)), number(n) { ++constructed; }
    ~Counted() { ++destroyed; }

    std::string text;
    int number;
};
int Counted::constructed = 0;
int Counted::destroyed = 0;

static_assert(std::is_trivially_destructible<LqNeverDestroyed<Counted>>::value,
              "nothing to register with the exit handlers");

TEST(LqNeverDestroyedTest, BuildsFromItsArgumentsAndNeverDestroys)
{
    {
        // A short text, kept in the string itself: nothing for a leak check to see.
        LqNeverDestroyed<Counted> wrapped(std::string("seven"), 7);
        EXPECT_EQ(Counted::constructed, 1);
        EXPECT_EQ(wrapped->text, "seven");
        EXPECT_EQ((*wrapped).number, 7);
        wrapped->number = 8;
        const LqNeverDestroyed<Counted>& view = wrapped;
        EXPECT_EQ(view.Get()->number, 8);
        EXPECT_EQ(view.Get(), wrapped.Get());
    }
    EXPECT_EQ(Counted::destroyed, 0);
}

// A type that needs a cache line of its own.
// Counts the copies and moves made of it.
struct Tracked {
    static int copies;
    static int moves;

    Tracked() = default;
    Tracked(const Tracked&) { ++copies; }
    Tracked(Tracked&&) noexcept { ++moves; }
    Tracked& operator=(const Tracked&) = delete;
    Tracked& operator=(Tracked&&) = delete;
};
int Tracked::copies = 0;
int Tracked::moves = 0;

// Takes its arguments as the constructor is given them.
struct Holder {
    Holder(std::unique_ptr<int> owned_, Tracked tracked_)
        : owned(std::move(owned_)), tracked(std::move(tracked_))
    {
    }
    std::unique_ptr<int> owned;
    Tracked tracked;
};

// The arguments reach T's constructor as they were passed: a move-only one
// compiles, and an rvalue is moved on, never copied.
TEST(LqNeverDestroyedTest, ForwardsItsArguments)
{
    Tracked tracked;
    Tracked::copies = 0;
    Tracked::moves = 0;
    static LqNeverDestroyed<Holder> holder(std::make_unique<int>(7), std::move(tracked));
    EXPECT_EQ(*holder->owned, 7);
    EXPECT_EQ(Tracked::copies, 0);
    // Into the parameter and from it into the member: two moves.
    EXPECT_EQ(Tracked::moves, 2);
}

struct alignas(64) CacheLine {
    char bytes[64];
};

// The wrapper one byte after the start of a 64-aligned object: at offset 1 if
// the wrapper does not carry its T's alignment, at offset 64 if it does.
struct AfterOneByte {
    char first;
    LqNeverDestroyed<CacheLine> wrapped;
};

bool IsAligned(const void* address, std::size_t alignment)
{
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

TEST(LqNeverDestroyedTest, KeepsTheAlignmentOfItsType)
{
    EXPECT_EQ(alignof(LqNeverDestroyed<CacheLine>), 64u);
    static LqNeverDestroyed<CacheLine> asStatic;
    EXPECT_TRUE(IsAligned(asStatic.Get(), 64));
    AfterOneByte onStack[3];
    for (const AfterOneByte& holder : onStack) {
        EXPECT_TRUE(IsAligned(holder.wrapped.Get(), 64)) << holder.wrapped.Get();
    }
    const std::unique_ptr<AfterOneByte> onHeap = std::make_unique<AfterOneByte>();
    EXPECT_TRUE(IsAligned(onHeap->wrapped.Get(), 64)) << onHeap->wrapped.Get();
}

TEST(LqNeverDestroyedTest, FunctionLocalStaticIsBuiltOnce)
{
    auto get = []() -> Counted& {
        static LqNeverDestroyed<Counted> instance("once", 1);
        return *instance;
    };
    const int before = Counted::constructed;
    Counted& first = get();
    Counted& second = get();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(Counted::constructed, before + 1);
    EXPECT_EQ(first.text, "once");
}

} // namespace
