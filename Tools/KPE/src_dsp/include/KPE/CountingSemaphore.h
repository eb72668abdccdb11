// A count-down latch for the vector kernels' workers.
//
// The arming thread sets the count before any waiter can see the latch; then
// waiters block while the count is above 0, and each down() subtracts. The
// predicate is checked under the mutex and the last down() notifies under it,
// so no wake-up is lost. Any thread may wait or count down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CountingSemaphore {
public:
    void set(int32_t count) { mCount.store(count); }
    int32_t count() const { return mCount.load(); }
    // Returns at once when the count is 0 or below.
    void wait();
    // The caller whose subtraction leaves the count at 0 or below wakes every waiter.
    void down(int32_t n = 1);

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::atomic<int32_t> mCount{0};
};
