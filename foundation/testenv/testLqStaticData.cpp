// LqStaticData on one thread: creation on first access, one instance for
// every later access, and a retry after a failed creation.

#include "foundation/staticData.h"
#include "foundation/testenv/staticDataTracking.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct FirstAccessTag {};
using FirstAccessData = Tracked<FirstAccessTag>;

// Holders are namespace-scope objects with constant initialisation, as in
// real use; their instances are never destroyed.
LqStaticData<FirstAccessData> firstAccessHolder;

TEST(LqStaticDataTest, FirstAccessCreatesTheOnlyInstance)
{
    ASSERT_FALSE(firstAccessHolder.IsInitialized());
    EXPECT_EQ(FirstAccessData::counters.constructed.load(), 0);

    FirstAccessData* const instance = firstAccessHolder.Get();
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(firstAccessHolder.IsInitialized());
    EXPECT_EQ(FirstAccessData::counters.constructed.load(), 1);
    EXPECT_EQ(instance->value, 42);

    EXPECT_EQ(firstAccessHolder.Get(), instance);
    EXPECT_EQ(firstAccessHolder.operator->(), instance);
    EXPECT_EQ(&*firstAccessHolder, instance);
    firstAccessHolder->value = 7;
    EXPECT_EQ((*firstAccessHolder).value, 7);

    EXPECT_EQ(FirstAccessData::counters.constructed.load(), 1);
    EXPECT_EQ(FirstAccessData::counters.destroyed.load(), 0);
}

// Throws from its constructor while failuresLeft is positive.
struct Flaky {
    static int failuresLeft;
    static LifetimeCounters counters;

    Flaky()
    {
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("not yet");
        }
        ++counters.constructed;
    }
    ~Flaky() { ++counters.destroyed; }
};
int Flaky::failuresLeft = 0;
LifetimeCounters Flaky::counters;

LqStaticData<Flaky> flakyHolder;

TEST(LqStaticDataTest, ThrowingConstructorLeavesTheHolderEmptyForARetry)
{
    Flaky::failuresLeft = 2;
    EXPECT_THROW(flakyHolder.Get(), std::runtime_error);
    EXPECT_FALSE(flakyHolder.IsInitialized());
    EXPECT_THROW(flakyHolder.Get(), std::runtime_error);
    EXPECT_FALSE(flakyHolder.IsInitialized());

    Flaky* const instance = flakyHolder.Get();
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(flakyHolder.IsInitialized());
    EXPECT_EQ(flakyHolder.Get(), instance);
    EXPECT_EQ(Flaky::counters.constructed.load(), 1);
    EXPECT_EQ(Flaky::counters.destroyed.load(), 0);
}

// A factory that builds the instance its own way and fails on first use.
struct Configured {
    explicit Configured(int v) : value(v) {}
    int value;
};

struct ConfiguredFactory {
    static int calls;
    static Configured* New()
    {
        if (++calls == 1) {
            throw std::runtime_error("first call fails");
        }
        return new Configured(calls * 100);
    }
};
int ConfiguredFactory::calls = 0;

LqStaticData<Configured, ConfiguredFactory> configuredHolder;

TEST(LqStaticDataTest, CustomFactoryBuildsTheInstance)
{
    EXPECT_THROW(configuredHolder.Get(), std::runtime_error);
    EXPECT_FALSE(configuredHolder.IsInitialized());

    EXPECT_EQ(configuredHolder->value, 200);
    EXPECT_EQ(configuredHolder->value, 200);
    EXPECT_EQ(ConfiguredFactory::calls, 2);
}

} // namespace
