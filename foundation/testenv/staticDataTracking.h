// Instance types for the LqStaticData tests that count their constructions
// and destructions.

#ifndef LQ_FOUNDATION_TESTENV_STATIC_DATA_TRACKING_H
#define LQ_FOUNDATION_TESTENV_STATIC_DATA_TRACKING_H

#include <atomic>

struct LifetimeCounters {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
};

// Counts into the counters of its Tag, so that each test has its own.
template <class Tag>
struct Tracked {
    static LifetimeCounters counters;

    Tracked() { ++counters.constructed; }
    ~Tracked() { ++counters.destroyed; }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    int value = 42;
};

template <class Tag>
LifetimeCounters Tracked<Tag>::counters;

#endif // LQ_FOUNDATION_TESTENV_STATIC_DATA_TRACKING_H
