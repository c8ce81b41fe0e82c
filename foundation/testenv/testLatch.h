// A single-use latch for race tests: threads meet at ArriveAndWait() so that
// the code under test starts at once on all of them.

#ifndef LQ_FOUNDATION_TESTENV_TEST_LATCH_H
#define LQ_FOUNDATION_TESTENV_TEST_LATCH_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class TestLatch {
public:
    explicit TestLatch(std::size_t count) : _remaining(count) {}

    TestLatch(const TestLatch&) = delete;
    TestLatch& operator=(const TestLatch&) = delete;

    // Counts this thread in and waits for the others. Returns false if they
    // did not all arrive within the timeout, so a code path that serialises
    // what should run concurrently fails the test instead of hanging it.
    bool ArriveAndWait(std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_remaining > 0 && --_remaining == 0) {
            _allArrived.notify_all();
            return true;
        }
        return _allArrived.wait_for(lock, timeout, [this] { return _remaining == 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _allArrived;
    std::size_t _remaining;
};

#endif // LQ_FOUNDATION_TESTENV_TEST_LATCH_H
