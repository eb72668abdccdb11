// The exit flags of the ICP bundle adjuster's SFMDs are raised and lowered
// from another thread while the mapper's thread runs the task on new maps.
#include "SLAM/Mapper/ICPBundleAdjusterSyncTask.h"

#include "ICPMapScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;

TEST(ICPBundleAdjusterThreads, ExitFlagsFromAnotherThreadWhileMapsAreAdded) {
    Config_Vesk config;
    config.SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.enabled = true;
    Mapper::ICPBundleAdjusterSyncTask task(config);
    std::vector<std::unique_ptr<ICPMapScene>> scenes;
    for (int i = 0; i < 6; ++i) {
        scenes.emplace_back(new ICPMapScene());
        scenes.back()->add(AR::CV::Testing::poseFromTwist(-0.2, -0.2, 0, 0, 0.5, 0));
        scenes.back()->add(AR::CV::Testing::poseFromTwist(-0.17, -0.22, 0.02, 0, 0.52, 0));
    }
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) {
            task.leaveSubtasks();
            task.resetExitFlagSubtasks();
        }
    });
    for (auto& s : scenes) EXPECT_TRUE(task.bundleAdjustICPKeyframes(s->map.get()));
    done = true;
    other.join();
    EXPECT_EQ(task.mapData.size(), scenes.size());
}

} // namespace
