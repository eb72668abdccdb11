// Tracking results are taken on the trackers' threads and dropped on the
// mapper's; the pool's lock must keep its list and counts whole, and records
// still held when the process ends must find their pool alive.
#include "SLAM/TrackingResults.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using SLAM::TrackingResults;

// Held past main: the pool is never destroyed, so this release at exit is safe.
TrackingResults::Ptr gHeldAtExit;

TEST(TrackingResultsPoolThreads, RecordsDroppedFromEightThreads) {
    TrackingResults::Pool& pool = TrackingResults::getTypepool();
    gHeldAtExit = TrackingResults::Ptr(TrackingResults::makeTrackingResults());
    constexpr int kThreads = 8, kPerThread = 300;
    const uint32_t issued = pool.getNumIssued(), returned = pool.getNumReturned();
    std::vector<std::vector<TrackingResults::Ptr>> batches(kThreads);
    for (auto& b : batches)
        for (int i = 0; i < kPerThread; ++i) b.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&batches, t] {
            // Take a few more on this thread while dropping the batch.
            for (int i = 0; i < kPerThread; ++i) {
                batches[size_t(t)][size_t(i)] = TrackingResults::Ptr();
                if (i % 10 == 0) { TrackingResults::Ptr dropped(TrackingResults::makeTrackingResults()); }
            }
        });
    for (auto& th : threads) th.join();
    const uint32_t taken = kThreads * kPerThread + kThreads * (kPerThread / 10);
    EXPECT_EQ(pool.getNumIssued() - issued, taken);
    EXPECT_EQ(pool.getNumReturned() - returned, taken);
    // Every free record is a distinct object.
    std::set<TrackingResults*> seen;
    std::vector<TrackingResults::Ptr> all;
    const size_t free = pool.getNumInPool();
    for (size_t i = 0; i < free; ++i) {
        all.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
        EXPECT_TRUE(seen.insert(all.back().get()).second);
    }
}

} // namespace
