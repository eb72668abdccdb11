// Map copies run on the mapper's threads and on the observation finder's task
// at once; their events all reach the KPI record.
#include "SLAM/KPI.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(KPIThreads, MapCopyEventsFromSeveralThreadsAreAllKept) {
    constexpr int kThreads = 4, kEvents = 500;
    static const char* const kNames[kThreads] = {"copyAll", "copyAroundMaster", "copyFromPoints", "copyFrames"};
    SLAM::KPI kpi;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&kpi, t] {
            for (int i = 0; i < kEvents; ++i)
                kpi.addMapCopyEvent(SLAM::MapCopyEvent{kNames[t], float(i), float(t)});
        });
    for (std::thread& t : threads)
        t.join();
    const AR::Common::Vector<SLAM::MapCopyEvent> events = kpi.getMapCopyEvents();
    ASSERT_EQ(events.size(), uint32_t(kThreads * kEvents));
    std::set<std::pair<int, int>> seen;
    int lastOfThread[kThreads] = {-1, -1, -1, -1};
    for (const SLAM::MapCopyEvent& e : events) {
        const int t = int(e.tOverall);
        EXPECT_EQ(e.name, kNames[t]);
        EXPECT_GT(int(e.timestamp), lastOfThread[t]); // each thread's events in its order
        lastOfThread[t] = int(e.timestamp);
        seen.insert({t, int(e.timestamp)});
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kEvents));
}

} // namespace
