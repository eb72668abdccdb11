#include "SLAM/Mapper/MapLoader.h"

#include "FMapTestDocument.h"
#include "MapFileScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapLoader;

// Callers race to schedule loads while the task thread ranks and runs the
// loader: a job is read by the task thread only after it was published, and
// every accepted job ends with the loader idle and the file's keyframes in the map.
TEST(MapLoaderThreads, RacingSchedulersAndTheTaskThread) {
    ConfiguredMapper configured;
    StandInMapper mapper(configured.config);
    MapFileScene target(mapper, "raced");
    target.keyframe(100, poseAt(0, 0, 0), true);
    target.finish();
    FileMap::FMapData written;
    FileMap::Testing::writeTestMap(FileMap::Testing::makeRoundTripMap(), written);
    const FileMap::FMapData data(written.addr(), written.size());
    MapLoader loader(configured.config);
    std::atomic<bool> done{false};
    std::thread task([&] {
        SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
        summary.mapId = target.id();
        summary.numKeyframes = 1;
        while (!done.load()) {
            if (loader.estimatePriority(summary) > 0.f)
                loader.execute(target.id(), &mapper, nullptr);
            std::this_thread::yield();
        }
    });
    std::atomic<int> accepted{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                if (loader.scheduleLoadMap(target.id(), data, 1))
                    ++accepted;
                std::this_thread::yield();
            }
        });
    for (std::thread& t : callers)
        t.join();
    while (loader.getStatus() != MapLoader::IDLE)
        std::this_thread::yield();
    done = true;
    task.join();
    EXPECT_GE(accepted.load(), 1);
    EXPECT_EQ(target.map->getNumKeyframes(), 5u) << "the file's four keyframes, once";
}

} // namespace
