#include "SLAM/Mapper/BundleAdjusterSyncTask.h"
#include "SLAM/Mapper/MapOptimizer/BA.h"

#include "../../../Common/test/LogCapture.h"
#include "BAScene.h"
#include "RecordingSliceListener.h"

#include "SLAM/SourceAnchor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::LocalBASyncTask;
using SLAM::Mapper::MapOptimizer::BA;
using V6 = AR::Math::Vector<float, 6>;

struct LocalTask {
    LocalBASyncTask task;
    RecordingListener listener;
    explicit LocalTask(Config_Vesk& config) : task(config) {
        task.setOptimizer(new BA());
        task.sliceListener = &listener;
    }
};

// The largest distance of a point from its true position.
float pointError(const StereoScene& s) {
    float e = 0.f;
    for (size_t j = 0; j < s.points.size(); ++j)
        e = std::max(e, AR::Math::length(s.points[j]->getPosition() - s.truePoints[j]));
    return e;
}

// The primaries (indices into the scene) in the order the local task's slice lists them.
std::vector<int> slicePrimaryOrder(StereoScene& s) {
    const auto& local = s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local;
    SourceMapSlice slice;
    SourceMapSliceMaker().makeFromLastKeyframeNeighbours(s.map.get(), local.maxMovableKeyframes, local.maxKeyframes,
                                                        local.minSharedObservations, local.minObservationsRatio,
                                                        true, slice);
    std::vector<int> order;
    for (const KeyframeId& id : slice.getKeyframeIds())
        if (id.getUniqueId().get() % 2 == 0) order.push_back(id.getUniqueId().get() / 2);
    return order;
}

TEST(LocalBASyncTask, MovablePosesConvergeWhileTheHeldOnesStayBitIdentical) {
    StereoScene s(6, 300);
    s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.maxMovableKeyframes = 4;
    s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.maxNumIterations = 10;
    LocalTask t(s.config);
    const std::vector<int> order = slicePrimaryOrder(s);
    ASSERT_EQ(order.size(), 6u);
    // The first four primaries of the slice are movable, but unique id 0 is held when observed.
    std::vector<int> movable, held(order.begin() + 4, order.end());
    for (int k = 0; k < 4; ++k) (order[size_t(k)] == 0 ? held : movable).push_back(order[size_t(k)]);
    ASSERT_GE(movable.size(), 3u);
    for (int i : movable) s.perturbPrimary(i, V6(0.01f, -0.008f, 0.012f, 0.004f, -0.003f, 0.002f));
    s.perturbPoints(0.01f);
    std::vector<Pose> before;
    for (const auto& k : s.primaries) before.push_back(k->getPose());

    t.task.execute(s.map.get());

    for (int i : held) EXPECT_TRUE(bitIdentical(s.primaries[size_t(i)]->getPose(), before[size_t(i)])) << i;
    for (int i : movable)
        EXPECT_LT(poseDifference(s.primaries[size_t(i)]->getPose(), s.truePoses[size_t(i)]), 1e-3f) << i;
    EXPECT_LT(pointError(s), 2e-3f);
    for (auto* list : {&s.primaries, &s.secondaries})
        for (const auto& k : *list) {
            // pose * inverse = I, for every keyframe.
            EXPECT_LT(poseDifference(k->getPose() * k->getInversePose(), Pose()), 1e-5f) << k->getId().getUniqueId().get();
        }
    // The secondaries follow their primaries rigidly.
    for (size_t i = 0; i < s.secondaries.size(); ++i)
        EXPECT_LT(poseDifference(s.secondaries[i]->getPose(), s.rightOfLeft * s.primaries[i]->getPose()), 1e-6f);
    EXPECT_EQ(t.listener.slices, 1);
    EXPECT_EQ(t.listener.keyframes.size(), 12u);
    EXPECT_TRUE(t.task.getSlice().getKeyframeIds().empty());
}

// Matches a fraction of a pixel off, as real ones are, and one in forty a
// wrong match 8 pixels off: the robust weights keep the wrong ones from
// pulling the window, and the movable poses come out nearer the truth than
// they went in. Without them the window follows the wrong matches.
TEST(LocalBASyncTask, AFewWrongMatchesDoNotPullTheWindow) {
    StereoScene s(6, 300);
    s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.maxNumIterations = 10;
    LocalTask t(s.config);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.f, 0.2f);
    size_t n = 0;
    for (const auto& p : s.points)
        for (SourceMapPoint::Observation* o : p->getObservations()) {
            if (!o) continue;
            o->location = o->location + AR::Math::Vec2F(noise(rng), noise(rng));
            if (++n % 40 == 0) o->location = o->location + AR::Math::Vec2F(8.f, -6.f);
        }
    for (int i = 1; i < 6; ++i) s.perturbPrimary(i, V6(0.004f, -0.003f, 0.005f, 0.001f, -0.001f, 0.0008f));
    s.perturbPoints(0.005f);
    float before = 0.f;
    for (int i = 1; i < 6; ++i) before = std::max(before, poseDifference(s.primaries[size_t(i)]->getPose(), s.truePoses[size_t(i)]));
    t.task.execute(s.map.get());
    float after = 0.f;
    for (int i = 1; i < 6; ++i) after = std::max(after, poseDifference(s.primaries[size_t(i)]->getPose(), s.truePoses[size_t(i)]));
    std::printf("worst pose difference %.5f before, %.5f after\n", double(before), double(after));
    EXPECT_LT(after, 0.3f * before);
}

TEST(LocalBASyncTask, KeyframeZeroIsHeldWhenObservedAndNotCounted) {
    StereoScene s(4, 200);
    LocalTask t(s.config);
    // Every primary is movable; only unique id 0 holds the gauge.
    for (int i = 0; i < 4; ++i) s.perturbPrimary(i, V6(0.005f, 0.004f, -0.006f, 0.002f, 0.001f, -0.002f));
    const Pose zero = s.primaries[0]->getPose();
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    t.task.execute(s.map.get());
    EXPECT_TRUE(bitIdentical(s.primaries[0]->getPose(), zero));
    EXPECT_FALSE(bitIdentical(s.primaries[1]->getPose(), s.truePoses[1]));
    // "(0 constant)": the reference keyframe is not among the constant keyframes.
    EXPECT_EQ(log.count("BundleAdjusterSyncTask: Slice [200 MapPoints (0 constant), 8 Keyframes (0 constant)] "
                        "SourceMap [200 MapPoints, 8 Keyframes] CostFunctions ["),
              1u);
}

// A slice whose keyframes may all move and that does not see keyframe 0 has
// nothing to hold the gauge: the oldest keyframe of the problem holds it, so
// that the window does not float with the solver's steps. The others then
// converge to the truth it fixes.
TEST(LocalBASyncTask, WithNothingHeldTheOldestKeyframeHoldsTheGauge) {
    StereoScene s(4, 200);
    LocalTask t(s.config);
    // Keyframe 0 and its partner see nothing the problem takes.
    for (const auto& p : s.points)
        for (SourceMapPoint::Observation* o : p->getObservations())
            if (o && o->getKeyframeId().getUniqueId().get() <= 1) o->inlier = 0;
    for (int i = 2; i < 4; ++i) s.perturbPrimary(i, V6(0.01f, -0.008f, 0.012f, 0.004f, -0.003f, 0.002f));
    s.perturbPoints(0.01f);
    const Pose oldest = s.primaries[1]->getPose();
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    t.task.execute(s.map.get());
    EXPECT_TRUE(bitIdentical(s.primaries[1]->getPose(), oldest));
    for (int i = 2; i < 4; ++i) EXPECT_LT(poseDifference(s.primaries[size_t(i)]->getPose(), s.truePoses[size_t(i)]), 1e-3f) << i;
    EXPECT_EQ(log.count("BundleAdjusterSyncTask: no keyframe held; keyframe 2 holds the gauge"), 1u);

    // With keyframe 0 seen nothing more is held.
    StereoScene seen(4, 200);
    LocalTask u(seen.config);
    for (int i = 1; i < 4; ++i) seen.perturbPrimary(i, V6(0.005f, 0.004f, -0.006f, 0.002f, 0.001f, -0.002f));
    AR::Common::Testing::LogCapture quiet(AR::Common::Logger::INFO);
    u.task.execute(seen.map.get());
    EXPECT_EQ(quiet.count("holds the gauge"), 0u);
    EXPECT_FALSE(bitIdentical(seen.primaries[1]->getPose(), seen.truePoses[1]));
}

TEST(LocalBASyncTask, ARunRaisesBothRevisionsMovesAnchorsAndFillsTheKPIs) {
    StereoScene s(4, 150);
    LocalTask t(s.config);
    s.perturbPrimary(3, V6(0.02f, 0.f, 0.f, 0.f, 0.01f, 0.f));
    s.map->incMapRev("setup", false);
    const SourceAnchor::Ptr anchor(
        new SourceAnchor(poseAt(0.75f, 0.f, 0.5f), SourceAnchor::createUniqueId(), *s.map));
    ASSERT_TRUE(s.map->addAnchor(anchor));
    const SourceKeyframe* reference = anchor->getReferenceKeyframe().get();
    ASSERT_NE(reference, nullptr);
    const uint32_t rev = s.map->getMapInfo().rev, gba = s.map->getMapInfo().gbaRev;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    t.task.execute(s.map.get());
    EXPECT_EQ(s.map->getMapInfo().rev, rev + 1);
    EXPECT_EQ(s.map->getMapInfo().gbaRev, gba + 1);
    // The anchor follows its keyframe.
    EXPECT_LT(poseDifference(anchor->getWorldPose(), reference->getInversePose() * anchor->getRelativePose()), 1e-5f);

    const SyncEvent::CountingKPIs& k = t.task.syncEvent.counting;
    const Mapper::MapOptimizer::Base& ba = *t.task.getOptimizer();
    EXPECT_EQ(size_t(k.BA_numVariables), ba.mSystem.numVariables());
    EXPECT_GT(k.BA_numConstraints, 0);
    EXPECT_EQ(size_t(k.BA_numIterations), ba.mLastResult.inversions);
    EXPECT_EQ(k.BA_convergence.rfind("convergence because: ", 0), 0u);
    EXPECT_EQ(k.BA_numInertialConstraintsUsed, 0);
    EXPECT_EQ(k.BA_numInertialConstraintsTotal, 0);
    EXPECT_EQ(k.mapReprojectionError, 0.f);
    EXPECT_EQ(k.sliceReprojectionError, 0.f);
    // The robust update has estimated the shared weight's threshold.
    EXPECT_TRUE(std::isfinite(ba.mTukeyWeight.getThresholdSq()));
    // The report names constraints first, then variables; no reprojection check by default.
    const std::string first = "with " + std::to_string(k.BA_numConstraints) + " constrains and " +
                              std::to_string(k.BA_numVariables) + " variables";
    EXPECT_EQ(log.count(first), 1u);
    EXPECT_EQ(log.count("BA rev"), 0u);
    EXPECT_EQ(log.count("BundleAdjusterSyncTask [") , 1u);
    EXPECT_EQ(log.count("BundleAdjusterSyncTask:: PrepareTime:"), 1u);
}

// The longest integration is configured in nanoseconds, like the IMU stamps
// the mapping bridge compares it with; the bundle adjuster skips longer
// intervals in seconds.
TEST(LocalBASyncTask, TheIntegrationLimitIsReadInNanoseconds) {
    for (float ns : {2e9f, 1.5e9f}) {
        StereoScene s(4, 150);
        s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat5 = ns;
        LocalTask t(s.config);
        t.task.execute(s.map.get());
        const auto& ba = dynamic_cast<const Mapper::MapOptimizer::BA&>(*t.task.getOptimizer());
        EXPECT_FLOAT_EQ(ba.mMaxIntegratedTime, ns * 1e-9f);
    }
}

TEST(LocalBASyncTask, OneKeyframeIsTooFewAndTheListenerHearsOfIt) {
    OwnMap m;
    KeyframeRecipe recipe;
    recipe.camera = keyframeCamera(stereoRig(), 0);
    addKeyframe(*m.map, recipe);
    m.map->getMapVoter().update(m.map.get());
    LocalTask t(m.config);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const uint32_t rev = m.map->getMapInfo().rev;
    t.task.execute(m.map.get());
    EXPECT_EQ(log.count("Two few keyframes 1 to run BA"), 1u);
    EXPECT_EQ(t.listener.slices, 1);
    EXPECT_EQ(t.listener.keyframes, std::set<unsigned>{0});
    EXPECT_EQ(m.map->getMapInfo().rev, rev);
    EXPECT_EQ(t.task.syncEvent.counting.BA_numVariables, -1);
    EXPECT_TRUE(t.task.syncEvent.counting.BA_convergence.empty());
    t.task.execute(nullptr);
    EXPECT_EQ(t.listener.slices, 1);
}

TEST(LocalBASyncTask, ASliceOfOneKeyframeFailsToSetUp) {
    // Two keyframes that share no point: the slice of the newest holds it alone.
    OwnMap m;
    const CameraVectorPtr rig = stereoRig();
    for (unsigned short uid : {0, 1}) {
        KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.cameraToWorld = poseAt(float(uid) * 100.f, 0, 0);
        recipe.camera = keyframeCamera(rig, 0);
        auto k = addKeyframe(*m.map, recipe);
        auto p = addPoint(*m.map, AR::Math::Vec3F(float(uid) * 100.f, 0.f, 5.f));
        observe(*k, *p);
    }
    m.map->getMapVoter().update(m.map.get());
    LocalTask t(m.config);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const uint32_t rev = m.map->getMapInfo().rev;
    t.task.execute(m.map.get());
    EXPECT_EQ(log.count("MapOptimizer::BA::prepare: Not enough neighbors (1)"), 1u);
    EXPECT_EQ(log.count("BundleAdjusterSyncTask: Setting up failed"), 1u);
    EXPECT_EQ(m.map->getMapInfo().rev, rev);
    EXPECT_EQ(t.listener.slices, 1);
    // A fresh result: no solve.
    EXPECT_EQ(t.task.syncEvent.counting.BA_numIterations, 0);
    EXPECT_EQ(t.task.syncEvent.counting.BA_numVariables, 0);
    EXPECT_EQ(t.task.syncEvent.counting.BA_convergence, "convergence because: ");
}

TEST(LocalBASyncTask, TheReprojectionCheckMeasuresSliceAndMap) {
    StereoScene s(3, 120);
    s.config.SLAM.computeReprojectionErrorOnRevision = true;
    LocalTask t(s.config);
    s.perturbPrimary(2, V6(0.01f, 0.f, 0.f, 0.f, 0.f, 0.005f));
    // Every residual off zero: on exact points the robust weights would take
    // the one moved keyframe's observations for wrong matches.
    s.perturbPoints(0.003f);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    t.task.execute(s.map.get());
    EXPECT_EQ(log.count("BA rev "), 1u);
    const SyncEvent::CountingKPIs& k = t.task.syncEvent.counting;
    EXPECT_GT(k.sliceReprojectionError, 0.f);
    EXPECT_LT(k.sliceReprojectionError, 0.05f);
    EXPECT_GT(k.mapReprojectionError, 0.f);
}

// "Local.maxKeyframes" only sizes the working sets; a value far beyond any map
// must neither exhaust memory nor wrap the sets' size, and the run is the run
// of a sane value.
TEST(LocalBASyncTask, AHugeMaxKeyframesIsOnlyRoom) {
    std::vector<Pose> result[2];
    for (int huge = 0; huge < 2; ++huge) {
        StereoScene s(4, 150);
        s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.maxKeyframes = huge ? 0xFFFFFFFFu : 32u;
        LocalTask t(s.config);
        s.perturbPrimary(3, V6(0.01f, -0.008f, 0.012f, 0.004f, -0.003f, 0.002f));
        t.task.execute(s.map.get());
        EXPECT_GT(t.task.syncEvent.counting.BA_numConstraints, 0) << huge;
        for (const auto& k : s.primaries) result[huge].push_back(k->getPose());
    }
    for (size_t i = 0; i < result[0].size(); ++i) EXPECT_TRUE(bitIdentical(result[0][i], result[1][i])) << i;
}

TEST(LocalBASyncTask, EnabledFollowsTheKeyAtEveryCall) {
    OwnMap m;
    LocalTask t(m.config);
    EXPECT_STREQ(t.task.getName(), "BundleAdjusterSyncTask_Local");
    EXPECT_TRUE(t.task.isEnabled());
    m.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.enabled = false;
    EXPECT_FALSE(t.task.isEnabled());
}

TEST(SliceReprojectionError, DepthLimitAndLargeErrors) {
    OwnMap m;
    const CameraVectorPtr rig = stereoRig();
    m.map->initCameras(rig);
    KeyframeRecipe recipe;
    recipe.camera = keyframeCamera(rig, 0);
    auto k0 = addKeyframe(*m.map, recipe);
    recipe.uid = 1;
    recipe.cameraToWorld = poseAt(0.1f, 0, 0);
    addKeyframe(*m.map, recipe);
    struct Case {
        AR::Math::Vec3F point;
        float offsetX; // pixels between the observation and the projection
    } cases[] = {{AR::Math::Vec3F(0.f, 0.f, 0.01f), 0.f},  // measured
                 {AR::Math::Vec3F(0.f, 0.f, 0.0099f), 0.f}, // not projected
                 {AR::Math::Vec3F(0.f, 0.f, 3.f), 5.f},    // exactly 5: not large
                 {AR::Math::Vec3F(0.1f, 0.f, 3.f), 6.f}};  // large
    for (const Case& c : cases) {
        auto p = addPoint(*m.map, c.point);
        observe(*k0, *p, 400.f, AR::Math::Vec2F(c.offsetX, 0.f));
    }
    m.map->getMapVoter().update(m.map.get());
    // A task whose slice is the whole map, to measure it.
    m.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Local.sliceSelectionMethod = 3;
    struct Measuring : LocalBASyncTask {
        using LocalBASyncTask::LocalBASyncTask;
        ReprojErrStat measure(SourceMap* map) {
            makeLocalSlice(map);
            return checkSliceReprojectionError();
        }
    } task(m.config);
    task.setOptimizer(new BA());
    const ReprojErrStat stat = task.measure(m.map.get());
    EXPECT_EQ(stat.numMeasured, 3u);
    EXPECT_EQ(stat.numUnmeasured, 1u);
    EXPECT_EQ(stat.numLarge, 1u);
    EXPECT_NEAR(stat.sum, 11.f, 1e-3f);
}

} // namespace
