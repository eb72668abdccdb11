/*
 * Tests the two pieces that run work in parallel: a worker pool that hands the indices 0 to n - 1
 * to SDK threads, and a latch whose waiters pass when its count is down to zero. The pool is tried
 * through both of its shared instances, the latch with real threads.
 */
#include "KPE/CountingSemaphore.h"
#include "KPE/tolvakWorkerPool.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TolvakWorkerPool, RunsEachIndexOnceOnTheSdkThreads) {
    for (tolvakWorkerPool* pool : {&tolvakWorkerPool::get(), &tolvakWorkerPool::getFG()})
        for (int n = 0; n <= 4; ++n) {
            std::atomic<int> runs[4] = {};
            std::atomic<int> wrongId{0}, onCaller{0};
            const std::thread::id caller = std::this_thread::get_id();
            // submit must return after the jobs have finished: they use locals by reference, and
            // the counts are read right after it.
            ASSERT_TRUE(pool->submit(
                [&](int w) {
                    runs[w].fetch_add(1);
                    if (tolvakWorkerPool::worker_id != w)
                        wrongId.fetch_add(1);
                    if (std::this_thread::get_id() == caller)
                        onCaller.fetch_add(1);
                },
                n));
            for (int w = 0; w < 4; ++w)
                EXPECT_EQ(runs[w].load(), w < n ? 1 : 0) << n;
            EXPECT_EQ(wrongId.load(), 0);
            EXPECT_EQ(onCaller.load(), 0);
        }
}

TEST(TolvakWorkerPool, RefusesMoreJobsThanRecords) {
    dsp_sdk_test::setEcho(false);
    std::atomic<int> runs{0};
    // Four jobs are the most accepted above; 5 and -1 are refused as a whole, so not even the
    // first index runs.
    EXPECT_FALSE(tolvakWorkerPool::get().submit([&](int) { runs.fetch_add(1); }, 5));
    EXPECT_FALSE(tolvakWorkerPool::get().submit([&](int) { runs.fetch_add(1); }, -1));
    EXPECT_EQ(runs.load(), 0);
}

TEST(CountingSemaphore, WaitersPassOnceTheCountReachesZero) {
    CountingSemaphore latch;
    latch.wait(); // count 0 passes at once
    latch.set(3);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            latch.wait();
            passed.fetch_add(1);
        });
    latch.down(1);
    latch.down(1);
    // Two of three downs leave the count at 1. A waiter that hasn't started yet also counts as not
    // passed, so no sleep is needed.
    EXPECT_EQ(passed.load(), 0);
    latch.down(1);
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(passed.load(), 4);
    EXPECT_EQ(latch.count(), 0);
}

TEST(CountingSemaphore, NoWakeUpIsLostUnderRacingDowns) {
    for (int round = 0; round < 200; ++round) {
        CountingSemaphore latch;
        latch.set(2);
        std::thread a([&] { latch.down(1); });
        std::thread b([&] { latch.down(1); });
        latch.wait(); // must return: the last down notifies under the mutex
        // Both joins precede the end of latch's scope, since a down may still be using it when
        // wait returns.
        a.join();
        b.join();
    }
}

} // namespace
