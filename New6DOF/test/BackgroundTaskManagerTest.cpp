// The background task manager: nothing without task kinds, the rotation of
// kinds (resuming after the last one started), one task at a time through
// the deterministic mapper, and the bundle adjustment's size rule and frame
// estimate.
#include "New6DOF/BackgroundTaskManager.h"

#include "ComponentFixture.h"
#include "ConfigFixture.h"
#include "LogCapture.h"

#include "NewRelocator/NewRelocatorParams.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace New6DOF {
namespace {

using AR::Common::Testing::LogCapture;
using Testing::ComponentFixture;
using Testing::kMs;
using Testing::poseAt;

// Supplies a map, an exporter and relocator parameters for building managers. The fixture member
// is declared before the exporter because the exporter is initialised from it.
class Manager : public Testing::ScratchDirTest {
protected:
    // The mode in which every kind of task exists on this host.
    Manager() {
        f.params.NCC.enabled = true;
        f.params.Descriptor.useNewRelocatorDescriptor = false;
    }
    ComponentFixture f;
    ExportMap exporter{f.params, f.cameras()};
    std::shared_ptr<NewRelocator::NewRelocatorParams> nrParams = std::make_shared<NewRelocator::NewRelocatorParams>();

    // Keyframes are 50 ms apart and the pose argument rises by 0.02 each time. Twelve of them run
    // from 100 ms to 650 ms, with a last argument of 0.22.
    void grow(int keyframes) {
        for (int k = 0; k < keyframes; ++k)
            f.add(TimeStamp(100 + 50 * k) * kMs, poseAt(0.02f * float(k)));
    }
};

TEST_F(Manager, WithoutTaskKindsNothingStartsNotEvenLoopClosure) {
    grow(12);
    f.map.addNewMapComponent(f.imu.manager); // two components: the detector could run
    BackgroundTaskManager manager(f.params, nrParams, f.cameras(), f.map, exporter);
    // Cleared after construction, so that the test and not the constructor decides which kinds
    // exist. The twelve keyframes would be enough for a bundle adjustment.
    manager.taskOrder.clear();
    manager.tryStartTask();
    EXPECT_TRUE(manager.idle());
    EXPECT_EQ(manager.mapperThread->task, nullptr);
    EXPECT_EQ(manager.loopClosureDetector->map, nullptr);
}

// Only the bundle adjustment can start here (no images for patch normals,
// no keypoints to describe): whatever the kinds, the attempt order starts
// after the last kind started, and one task runs at a time.
TEST_F(Manager, TheRotationResumesAfterTheLastKindStarted) {
    grow(12);
    using K = BackgroundTaskManager::TaskKind;
    const std::vector<std::vector<uint8_t>> orders = {
        {K::BUNDLE_ADJUSTMENT},
        {K::BUNDLE_ADJUSTMENT, K::PATCH_NORMALS},
        {K::BUNDLE_ADJUSTMENT, K::PATCH_NORMALS, K::DESCRIPTORS},
    };
    for (const auto& order : orders) {
        BackgroundTaskManager manager(f.params, nrParams, f.cameras(), f.map, exporter);
        manager.taskOrder.clear();
        for (uint8_t k : order)
            manager.taskOrder.push_back(k);
        // The second round shows the wrap. With three kinds the attempts go to index 1, then 2,
        // and come back to 0, the only one able to start, so the last index reads 0 both times.
        for (int round = 0; round < 2; ++round) {
            manager.tryStartTask(); // frame k: started
            EXPECT_EQ(manager.mapperThread->task, &manager.backgroundBA) << order.size();
            EXPECT_EQ(manager.lastTaskIndex, 0u) << order.size();
            // Frame k + 1 (an estimate of 0 frames): the result is due, nothing new starts.
            manager.tryStartTask();
            // Finished work still occupies the mapper thread; only tryFinishTask below frees it
            // for the next round.
            EXPECT_EQ(manager.lastState, ConditionVble::FinishedWork);
            EXPECT_TRUE(manager.tryFinishTask());
            EXPECT_EQ(manager.mapperThread->task, nullptr);
        }
    }
}

TEST_F(Manager, NothingToDoIsLoggedWhenNoKindCanStart) {
    grow(4); // too few keyframes for the bundle adjustment
    BackgroundTaskManager manager(f.params, nrParams, f.cameras(), f.map, exporter);
    manager.taskOrder.clear();
    manager.taskOrder.push_back(BackgroundTaskManager::BUNDLE_ADJUSTMENT);
    // The message is expected at debug level, so the capture has to be in place before the call.
    LogCapture log(AR::Common::Logger::DEBUG);
    manager.tryStartTask();
    EXPECT_TRUE(log.contains("Nothing to do"));
    EXPECT_TRUE(manager.idle());
}

// The limit is exclusive: with windows adding up to 8, eight keyframes are refused and nine
// accepted. The frame estimate is an integer division, so 9 / 15 gives 0, 15 / 15 gives 1 and 31 /
// 15 gives 2.
TEST_F(Manager, BundleAdjustmentNeedsMoreThanBothWindowsAndEstimatesItsFrames) {
    const size_t minimum =
        size_t(f.params.Map.minActiveWindowLength + f.params.SWOptimization.slidingWindowLength);
    ASSERT_EQ(minimum, 8u);
    const struct {
        int keyframes;
        bool starts;
        int frames; // min(K, 100) / 15
    } table[] = {{8, false, 0}, {9, true, 0}, {15, true, 1}, {31, true, 2}};
    for (const auto& row : table) {
        // A fresh component per row keeps the keyframe count exact and free of what an earlier
        // adjustment wrote back.
        ComponentFixture g;
        for (int k = 0; k < row.keyframes; ++k)
            g.add(TimeStamp(100 + 50 * k) * kMs, poseAt(0.02f * float(k)));
        ExportMap e(g.params, g.cameras());
        BackgroundBA ba(g.params, g.map, e);
        EXPECT_EQ(ba.setup(g.component), row.starts) << row.keyframes;
        // A refused setup leaves no job to run; an accepted one is carried through to finish
        // before its objects go out of scope.
        if (row.starts) {
            EXPECT_EQ(ba.estimateNumFrames(), row.frames) << row.keyframes;
            ba.runAsync();
            ba.finish();
        }
    }
}

// Counts directory entries by name ending; a directory that cannot be opened counts as 0.
size_t filesEndingIn(const char* dir, const std::string& suffix) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The size test must come first: for a name shorter than the suffix the unsigned
            // subtraction would wrap and compare would throw. The condition adds 0 or 1.
            n += name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        closedir(d);
    }
    return n;
}

TEST_F(Manager, BundleAdjustmentTimesItsStepsRendersAfterAndBeforeOnlyOnRequestAndLetsGo) {
    // The pass without the Before image goes first: nothing in the loop deletes files, so one
    // written earlier would break the expected count of 0.
    for (bool beforeAfter : {false, true}) {
        ComponentFixture g;
        g.params.Logging.logMapFrequency = 1;
        g.params.Logging.logMapBeforeAfter = beforeAfter;
        for (int k = 0; k < 12; ++k)
            g.add(TimeStamp(100 + 50 * k) * kMs, poseAt(0.02f * float(k)));
        // Each feature is seen by three neighbouring keyframes, the first at 100, 150 and 200 ms.
        // The bound k + 2 < 12 gives ten features, the last ending at 650 ms, the time of the
        // final keyframe.
        for (int k = 0; k + 2 < 12; ++k)
            g.feature({TimeStamp(100 + 50 * k) * kMs, TimeStamp(150 + 50 * k) * kMs, TimeStamp(200 + 50 * k) * kMs},
                      V3(0.1f * float(k % 3), 0.05f * float(k % 2), 2.0f));
        ExportMap e(g.params, g.cameras());
        BackgroundBA ba(g.params, g.map, e);
        ASSERT_TRUE(ba.setup(g.component)) << beforeAfter;
        EXPECT_EQ(ba.mapComp, g.component);
        // The task is new in each pass, so a count of 1 means that the step was timed exactly
        // once.
        EXPECT_EQ(ba.statistics.timingStats.getTotal("SetupMapOptimizer").count, 1);
        ba.runAsync();
        EXPECT_EQ(ba.statistics.timingStats.getTotal("RunMapOptimizer").count, 1);
        ba.finish();
        EXPECT_FALSE(ba.mapComp);
        // Still one file after the second pass, so both passes are expected to write the same
        // name.
        EXPECT_EQ(filesEndingIn("Map", "-MapOptAfter.png"), 1u) << beforeAfter;
        EXPECT_EQ(filesEndingIn("Map", "-MapOptBefore.png"), beforeAfter ? 1u : 0u) << beforeAfter;
        // Everything the job took is written back or let go.
        for (const auto& entry : g.component->keyframes) {
            EXPECT_FALSE(entry.second->pose_s.debugIsLocked());
            EXPECT_FALSE(entry.second->velocity_s.debugIsLocked());
            for (const MapFeaturePtr& feat : entry.second->anchoredMapFeatures)
                EXPECT_FALSE(feat->optimizableLocation().debugIsLocked());
        }
    }
}

// Two separate components are used so that locks left by the first job can be told apart from
// those of the second. Replacing a held job is reported as an error, but setup must still succeed
// and release the first component's values.
TEST_F(Manager, ASecondSetupReplacesTheHeldJobAndLetsGoOfItsValues) {
    ComponentFixture a, b;
    for (ComponentFixture* g : {&a, &b}) {
        for (int k = 0; k < 12; ++k)
            g->add(TimeStamp(100 + 50 * k) * kMs, poseAt(0.02f * float(k)));
        for (int k = 0; k + 2 < 12; ++k)
            g->feature({TimeStamp(100 + 50 * k) * kMs, TimeStamp(150 + 50 * k) * kMs, TimeStamp(200 + 50 * k) * kMs},
                       V3(0.1f * float(k % 3), 0.05f * float(k % 2), 2.0f));
    }
    // Looks at the values a job may hold: keyframe poses, velocities and the locations of anchored
    // features. It stops at the first locked one.
    const auto anyLocked = [](const MapComponent& component) {
        for (const auto& entry : component.keyframes) {
            if (entry.second->pose_s.debugIsLocked() || entry.second->velocity_s.debugIsLocked()) return true;
            for (const MapFeaturePtr& feat : entry.second->anchoredMapFeatures)
                if (feat->optimizableLocation().debugIsLocked()) return true;
        }
        return false;
    };
    ExportMap e(a.params, a.cameras());
    BackgroundBA ba(a.params, a.map, e);
    ASSERT_TRUE(ba.setup(a.component));
    // Without this check the later test for released values would also pass if setup had locked
    // nothing.
    ASSERT_TRUE(anyLocked(*a.component));
    {
        LogCapture log(AR::Common::Logger::ERROR);
        ASSERT_TRUE(ba.setup(b.component));
        // One report of the failed condition is expected, and the ASSERT above shows that it does
        // not stop the setup.
        EXPECT_EQ(log.count("!mapComp"), 1u);
    }
    EXPECT_EQ(ba.mapComp, b.component);
    EXPECT_FALSE(anyLocked(*a.component)) << "the replaced job holds nothing";
    ba.runAsync();
    ba.finish();
    EXPECT_FALSE(anyLocked(*b.component));
    // The first component is checked again because finishing the second job must not lock or take
    // back anything in it.
    EXPECT_FALSE(anyLocked(*a.component));
}

} // namespace
} // namespace New6DOF
