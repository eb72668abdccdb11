/*
 * Blocks waiters until the count falls to zero or below; notifying under the lock keeps a wake-up
 * from being missed.
 */
#include "KPE/CountingSemaphore.h"

void CountingSemaphore::wait() {
    if (mCount.load() <= 0)
        return;
    std::unique_lock<std::mutex> g(mLock);
    mCond.wait(g, [this] { return mCount.load() <= 0; });
}

void CountingSemaphore::down(int32_t n) {
    int32_t old = mCount.fetch_sub(n);
    if (old <= n) {
        std::lock_guard<std::mutex> g(mLock);
        mCond.notify_all();
    }
}
