// The online calibration task on its own thread while another thread reads
// the map under the map lock, as the tracker and the synchronous tasks do:
// the task touches the map only in its read-out and write-back.
#include "SLAM/Mapper/OnlineCalibrationAsyncTask.h"

#include "BAScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;

// Lends its one map under a mutex.
struct LockedMap : Mapper::ExclusiveSourceMapAccessProvider {
    explicit LockedMap(SourceMap* map) : map(map) {}
    bool requestExclusiveSourceMapAccess(const MapId& mapId, Mapper::ExclusiveSourceMapAccessor* accessor) override {
        if (!accessor || !(mapId.id == map->getMapInfo().id.id)) return false;
        std::lock_guard<std::mutex> lock(mutex);
        accessor->onExclusiveSourceMapAccess(map, nullptr);
        return true;
    }
    SourceMap* map;
    std::mutex mutex;
};

TEST(OnlineCalibrationThreads, RunBesideReadersOfTheLockedMap) {
    StereoScene scene(12, 150);
    scene.config.SLAM.isTracker3_5 = true;
    for (uint32_t i = 0; i < 2; ++i) {
        AR::CV::FullCamera<float>& camera = (*scene.map->getCameras())[i];
        CamModel::CameraModel<float> m = camera.getIntrinsics().getCamModel();
        m.mFocalLength = {396.f + 8.f * float(i), 396.f + 8.f * float(i)};
        ASSERT_TRUE(camera.initIntrinsics(m));
    }
    LockedMap provider(scene.map.get());
    Mapper::OnlineCalibrationAsyncTask task(scene.config);
    const MapId mapId = scene.map->getMapInfo().id;

    std::atomic<bool> done{false};
    std::thread taskThread([&] {
        // One run per round, as the task manager makes them.
        do {
            task.execute(mapId, &provider, nullptr);
        } while (task.isRunning());
        done = true;
    });
    float sum = 0.f;
    while (!done) {
        std::lock_guard<std::mutex> lock(provider.mutex);
        sum += (*scene.map->getCameras())[1].getIntrinsics().getCamModel().mFocalLength[0];
        sum += scene.secondaries[0]->getPose().translation()[0];
    }
    taskThread.join();
    EXPECT_TRUE(sum == sum);
    EXPECT_TRUE(task.needsMapperWakeUp());
    for (uint32_t i = 0; i < 2; ++i)
        EXPECT_NEAR((*scene.map->getCameras())[i].getIntrinsics().getCamModel().mFocalLength[0], 400.f, 1.5f) << i;
}

} // namespace
