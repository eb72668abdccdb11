// Map copies run on the mapper's threads and on the observation finder's task
// at once; their events all reach the KPI record.
#include "SLAM/KPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Several threads append events to one KPI record, and the tests check that none is lost, doubled
// or reordered within its thread. The first test reads one copy of the list after the appenders
// have joined; the second drains the output lists again and again while three appenders still run.
// Both store the loop index as the timestamp, so the checks can tell which event is missing or out
// of place.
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
    // Starts below the first timestamp, so event 0 of each thread passes the strictly-greater
    // check.
    int lastOfThread[kThreads] = {-1, -1, -1, -1};
    for (const SLAM::MapCopyEvent& e : events) {
        // The appending thread put its own index into tOverall, so an event leads back to its
        // thread after the lists have interleaved.
        const int t = int(e.tOverall);
        EXPECT_EQ(e.name, kNames[t]);
        EXPECT_GT(int(e.timestamp), lastOfThread[t]); // each thread's events in its order
        lastOfThread[t] = int(e.timestamp);
        seen.insert({t, int(e.timestamp)});
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kEvents));
}

// The mapper's three kinds of events appended while the owner swaps the
// buffers: each event reaches exactly one output list, once, in order.
TEST(KPIThreads, EventsAppendedWhileTheOwnerSwapsAppearOnce) {
    constexpr int kEvents = 3000;
    SLAM::KPI kpi;
    // One count per appending thread, lowered only after that thread's last append; at 0 nothing
    // more can arrive.
    std::atomic<int> running{3};
    std::vector<float> asyncSeen, syncSeen, copySeen;
    // Each call swaps first and then reads the output lists. It writes the three plain vectors
    // without a lock, so only one thread at a time may call it.
    auto collect = [&] {
        kpi.fillSLAMKPIBuffers();
        for (const SLAM::AsyncEvent& e : kpi.outAsyncEvents)
            asyncSeen.push_back(e.timestamp);
        for (const SLAM::SyncEvent& e : kpi.outSyncEvents)
            syncSeen.push_back(e.timestamp);
        for (const SLAM::MapCopyEvent& e : kpi.outMapCopyEvents)
            copySeen.push_back(e.timestamp);
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) {
            SLAM::AsyncEvent e;
            e.name = "OutlierDetector";
            e.timestamp = float(i);
            kpi.addAsyncEvent(e);
        }
        --running;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) {
            SLAM::SyncEvent e;
            e.name = "LocalBA";
            e.timestamp = float(i);
            kpi.addSyncEvent(e);
        }
        --running;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i)
            kpi.addMapCopyEvent(SLAM::MapCopyEvent{"copyAroundMaster", float(i), 0.f});
        --running;
    });
    std::thread owner([&] {
        while (running.load() > 0)
            collect();
    });
    for (std::thread& t : threads)
        t.join();
    // The owner must have ended before the main thread calls collect and reads the vectors it
    // filled.
    owner.join();
    collect(); // what came after the owner's last swap
    for (const std::vector<float>* seen : {&asyncSeen, &syncSeen, &copySeen}) {
        ASSERT_EQ(seen->size(), size_t(kEvents));
        // With the size equal to kEvents, finding value i at index i rules out loss, repetition
        // and reordering together.
        for (int i = 0; i < kEvents; ++i)
            ASSERT_EQ((*seen)[size_t(i)], float(i));
    }
}

} // namespace
