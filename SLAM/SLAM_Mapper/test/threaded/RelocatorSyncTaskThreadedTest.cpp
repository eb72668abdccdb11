// Ids reported from two threads while the command thread runs the relocaliser
// feed: every id is evaluated by exactly one run, none is lost.
#include "SLAM/Mapper/RelocatorSyncTask.h"

#include "RecordingFeatureDatabase.h"
#include "SourceMapFixtures.h"

#include "SLAM/SourceMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

TEST(RelocatorSyncTaskThreads, ListenDuringExecuteLosesAndRepeatsNothing) {
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    constexpr int kPoints = 400;
    std::vector<SLAM::MapPointId> ids;
    for (int i = 0; i < kPoints; ++i)
        ids.push_back(SLAM::Testing::addPoint(*map, AR::Math::Vec3F(0.01f * float(i), 0.f, 3.f))->getId());

    SLAM::Mapper::RelocatorSyncTask task(SLAM::Testing::testConfig());
    AR::Common::SmartPtr<SLAM::Testing::RecordingFeatureDatabase> db(new SLAM::Testing::RecordingFeatureDatabase());
    task.featureDatabase = db;

    std::atomic<int> running{2};
    // Each thread reports every point twice, in its own order, a few at a time.
    auto reporter = [&](bool reverse) {
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < kPoints; i += 4) {
                SLAM::MapPointIdVector batch;
                for (int j = i; j < i + 4; ++j) batch.push_back(ids[size_t(reverse ? kPoints - 1 - j : j)]);
                task.listen(SLAM::KeyframeIdVector(), batch);
                std::this_thread::yield();
            }
        running.fetch_sub(1);
    };
    std::thread first(reporter, false), second(reporter, true);
    while (running.load() > 0) task.execute(map.get());
    first.join();
    second.join();
    task.execute(map.get()); // what came after the last swap

    std::map<uint32_t, int> sentNew;
    for (const auto& package : db->packages)
        for (const auto& m : package.pointsNew) ++sentNew[m.pointId];
    ASSERT_EQ(sentNew.size(), size_t(kPoints));
    for (const auto& entry : sentNew) EXPECT_EQ(entry.second, 1) << entry.first;
    for (const auto& package : db->packages) EXPECT_TRUE(package.pointsUpdated.empty());
}

} // namespace
