/*
 * Checks the windowed optimiser DWO at two levels: prepare() on a slice made by hand, where costs,
 * measurements and scale can be read directly, and a whole DWOSyncTask run on a synthetic stereo
 * map. A slice is cut with the limits in the scene's config, prepare() turns it into measurements
 * and constraints, and execute() then moves keyframes and points in the map. The run tests perturb
 * the map first and record the poses after that, so that only the run's own changes are measured.
 */
#include "SLAM/Mapper/BundleAdjusterSyncTask.h"
#include "SLAM/Mapper/MapOptimizer/DWO.h"

#include "../../../Common/test/LogCapture.h"
#include "BAScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::DWOSyncTask;
using SLAM::Mapper::MapOptimizer::DWO;
using V6 = AR::Math::Vector<float, 6>;

// Keeps a raw pointer to the optimiser given to the task, so that a test can read its state after
// execute(). The fixture itself does not delete it. The enabled flag is written into the caller's
// config, not into a copy.
struct DWOTask {
    DWOSyncTask task;
    DWO* dwo = new DWO();
    explicit DWOTask(Config_Vesk& config) : task(config) {
        task.setOptimizer(dwo);
        config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.enabled = true;
    }
};

// The slice the DWO task makes, for preparing the optimiser by hand.
SourceMapSlice dwoSlice(OwnMap& s) {
    // The limits come from the scene's config at the time of the call, so a test that changes them
    // has to do so before asking for the slice.
    const auto& d = s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO;
    SourceMapSlice slice;
    SourceMapSliceMaker().makeFromLastKeyframeNeighbours(s.map.get(), d.maxNumInnerKeyframes, d.maxNumKeyframes,
                                                        d.minSharedObservations, d.minObservationsRatio, true, slice);
    return slice;
}

TEST(DWO, TransformConstraintsVanishAtTheBuildPosesAndPairUpBothWays) {
    StereoScene s(6, 250, false);
    // The inner window is set twice, here for cutting the slice and below on the DWO made by hand,
    // which has a field of its own. Both must say 1 for five of the six keyframes to become outer
    // ones.
    s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumInnerKeyframes = 1;
    SourceMapSlice slice = dwoSlice(s);
    ASSERT_EQ(slice.getKeyframeIds().size(), 6u);
    DWO dwo;
    dwo.mMaxNumInnerKeyframes = 1;
    dwo.mMinSharedObservations = 100;
    ASSERT_TRUE(dwo.prepare(slice));
    // Five outer keyframes, each tied to the five others: every pair both ways.
    ASSERT_EQ(dwo.mPoseToPoseMeasurements.size(), 25u);
    std::map<std::pair<SourceKeyframe*, SourceKeyframe*>, int> pairs;
    // Counts each ordered pair, so a constraint added twice shows up as 2. A missing pair reads as
    // 0 through operator[] and fails the comparison with 1 as well.
    for (const auto& m : dwo.mPoseToPoseMeasurements) ++pairs[{m.outer, m.sibling}];
    for (const auto& m : dwo.mPoseToPoseMeasurements) {
        EXPECT_EQ((pairs[{m.outer, m.sibling}]), 1);
        // The newest primary is the one inner keyframe and is never the outer side of a pair. Of
        // the 25 constraints 5 lead to it and have no reverse; the other 5 * 4 = 20 must pair up.
        if (m.sibling != s.primaries[5].get()) {
            EXPECT_EQ((pairs[{m.sibling, m.outer}]), 1);
        }
    }
    // Cost i belongs to measurement i: the two arrays run in parallel, and the cost takes the
    // outer pose first, then the sibling's.
    for (uint32_t i = 0; i < dwo.mTransformCosts.size(); ++i) {
        AR::Math::Vector<float, 6> r;
        dwo.mTransformCosts[i](r, dwo.mPoseToPoseMeasurements[i].outer->getPose(),
                               dwo.mPoseToPoseMeasurements[i].sibling->getPose());
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(r[k], 0.f, 2e-6f) << i << " " << k;
    }
    // The scale is the mean world z of the slice's points.
    double z = 0;
    for (const auto& p : s.points) z += p->getPosition()[2];
    EXPECT_NEAR(dwo.mScale, z / double(s.points.size()), 1e-4);
}

// With the inner limit left alone, three keyframes give no outer one, and so nothing to tie with a
// transform constraint.
TEST(DWO, ASliceWithinTheInnerWindowHasReprojectionsOnly) {
    StereoScene s(3, 120, false);
    SourceMapSlice slice = dwoSlice(s);
    ASSERT_EQ(slice.getKeyframeIds().size(), 3u);
    DWO dwo;
    ASSERT_TRUE(dwo.prepare(slice));
    EXPECT_TRUE(dwo.mTransformCosts.empty());
    EXPECT_GT(dwo.mADProjectionCosts.size(), 0u);
}

TEST(DWO, OutlierPointsCountInTheScaleAndOutlierObservationsAddNothing) {
    StereoScene s(2, 20, false);
    // Twenty points give two keyframes few shared observations, so the threshold is lowered to let
    // the slice join them.
    s.config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.minSharedObservations = 5;
    SourceMapSlice slice = dwoSlice(s);
    // The point turns outlier after the slice is made, so the slice was cut while it still
    // counted. At z = 1000 among 20 points it shifts the mean by about 50, far beyond the
    // tolerance, which shows whether the scale includes it.
    s.points[0]->makeOutlier();
    s.points[0]->position = AR::Math::Vec3F(0.f, 0.f, 1000.f);
    // One observation of point 1 an outlier on both sides.
    const SourceMapPoint::Observation* o = s.points[1]->getObservationForKeyframe(s.primaries[0]->getId());
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(s.map->makeObservationOutlier(s.points[1]->getId(), o->getId(), s.primaries[0]->getId()));
    DWO dwo;
    ASSERT_TRUE(dwo.prepare(slice));
    size_t expected = 0;
    // Starts at 1 because point 0 is an outlier as a whole; null entries and the single outlier
    // observation of point 1 are left out by the inlier test.
    for (size_t j = 1; j < s.points.size(); ++j)
        for (const auto* ob : s.points[j]->getObservations()) expected += ob && ob->isInlier() ? 1 : 0;
    EXPECT_EQ(dwo.mActiveMeasurements.size(), expected);
    double z = 0;
    for (const auto& p : s.points) z += p->getPosition()[2];
    EXPECT_NEAR(dwo.mScale, z / double(s.points.size()), 1e-3);
}

TEST(DWO, WithoutPointsNothingBecomesNonFinite) {
    OwnMap m;
    const CameraVectorPtr rig = stereoRig();
    std::vector<SourceKeyframe::Ptr> kfs;
    for (unsigned short uid : {0, 2, 4, 6, 8}) {
        KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.cameraToWorld = poseAt(0.1f * uid, 0, 0);
        recipe.camera = keyframeCamera(rig, 0);
        kfs.push_back(addKeyframe(*m.map, recipe));
    }
    // The keyframes were added by hand, so the voter is brought up to date before the slice and
    // the task use the map.
    m.map->getMapVoter().update(m.map.get());
    DWOTask t(m.config);
    SourceMapSlice slice;
    slice.reset(m.map.get());
    for (const auto& k : kfs) slice.addKeyframe(k->getId());
    // A mean depth over no points would be 0 / 0, and a NaN scale could spread into the poses;
    // hence the finiteness check after the full run as well.
    ASSERT_TRUE(t.dwo->prepare(slice));
    EXPECT_TRUE(t.dwo->mTransformCosts.empty());
    EXPECT_EQ(t.dwo->mSystem.numVariables(), 0u);
    t.task.execute(m.map.get());
    for (const auto& k : kfs)
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(k->getPose().translation()[i]));
}

TEST(DWOSyncTask, ARunMovesTheSliceAndTheKeyframesAroundItConsistently) {
    // Twenty primaries: the slice holds 13 of them, and only they move.
    StereoScene s(20, 400, false);
    DWOTask t(s.config);
    size_t slicePrimaries = 0;
    const SourceMapSlice slice = dwoSlice(s);
    // Unique id 0, the map's first keyframe, stays fixed even when it lies in the slice, so it is
    // not counted among those expected to move.
    for (const KeyframeId& id : slice.getKeyframeIds()) slicePrimaries += id.getUniqueId().get() != 0;
    for (int i = 10; i < 20; ++i) s.perturbPrimary(i, V6(0.004f, -0.003f, 0.002f, 0.001f, 0.f, -0.001f));
    s.perturbPoints(0.005f);
    std::vector<Pose> before;
    for (const auto& k : s.primaries) before.push_back(k->getPose());
    const uint32_t rev = s.map->getMapInfo().rev;
    auto meanError = [&s]() {
        // Returns 0 when nothing was measured, which avoids dividing by zero; the strict
        // comparison below then fails if there was no error to begin with.
        const ReprojErrStat e = s.map->computeReprojectionError();
        return e.numMeasured ? e.sum / float(e.numMeasured) : 0.f;
    };
    const float errorBefore = meanError();
    t.task.execute(s.map.get());
    EXPECT_EQ(s.map->getMapInfo().rev, rev + 1);
    // The map agrees better with its observations afterwards.
    EXPECT_LT(meanError(), 0.5f * errorBefore);
    int moved = 0;
    for (size_t i = 0; i < s.primaries.size(); ++i) {
        const SourceKeyframe& k = *s.primaries[i];
        // Compared bit for bit: a keyframe outside the slice must not be rewritten at all, not
        // even with a rounding difference.
        moved += bitIdentical(k.getPose(), before[i]) ? 0 : 1;
        EXPECT_LT(poseDifference(k.getPose() * k.getInversePose(), Pose()), 1e-5f) << i;
    }
    EXPECT_EQ(size_t(moved), slicePrimaries);
    const SyncEvent::CountingKPIs& k = t.task.syncEvent.counting;
    // DWO has no inertial constraints and reports -1 for them, which differs from a count of 0.
    EXPECT_EQ(k.BA_numInertialConstraintsUsed, -1);
    EXPECT_EQ(k.BA_numInertialConstraintsTotal, -1);
    EXPECT_GT(k.BA_numConstraints, 0);
    // Robust: the shared weight was estimated.
    EXPECT_FALSE(std::isinf(t.dwo->mTukeyWeight.getThresholdSq()));
    EXPECT_STREQ(t.task.getName(), "BundleAdjusterSyncTask_DWO");
}

// A stereo map whose newer half is off and whose points are noisy: a run
// pulls the slice back towards the truth while the keyframes outside it (and
// the map's first keyframe) hold the map's frame, and the rig stays whole, so
// the points come back to their true places, not to a moved or rescaled copy.
TEST(DWOSyncTask, TheMapOutsideTheSliceHoldsItsFrameAndTheSliceComesBackToTheTruth) {
    StereoScene s(20, 400, true);
    DWOTask t(s.config);
    for (int i = 10; i < 20; ++i) s.perturbPrimary(i, V6(0.004f, -0.003f, 0.002f, 0.001f, 0.f, -0.001f));
    s.perturbPoints(0.005f);
    const SourceMapSlice slice = dwoSlice(s);
    std::set<unsigned> inSlice;
    for (const KeyframeId& id : slice.getKeyframeIds()) inSlice.insert(id.getUniqueId().get());
    // Twenty primaries and their secondaries make 40 ids. The slice has to leave some out, or no
    // outside keyframe would be there to hold the frame.
    ASSERT_LT(inSlice.size(), 2 * s.primaries.size());
    std::vector<Pose> before;
    for (const auto& k : s.primaries) before.push_back(k->getPose());
    auto pointError = [&s]() {
        double sum = 0;
        for (size_t j = 0; j < s.points.size(); ++j)
            sum += AR::Math::length(AR::Math::Vec3F(s.points[j]->getPosition() - s.truePoints[j]));
        return sum / double(s.points.size());
    };
    const double pointsBefore = pointError();
    t.task.execute(s.map.get());
    double sliceBefore = 0, sliceAfter = 0;
    for (size_t i = 0; i < s.primaries.size(); ++i) {
        const SourceKeyframe& k = *s.primaries[i];
        const unsigned uid = k.getId().getUniqueId().get();
        if (!inSlice.count(uid) || uid == 0) {
            EXPECT_TRUE(bitIdentical(k.getPose(), before[i])) << "keyframe " << uid << " moved";
            continue;
        }
        sliceBefore += poseDifference(before[i], s.truePoses[i]);
        sliceAfter += poseDifference(k.getPose(), s.truePoses[i]);
    }
    // The error is summed over the slice, so a single keyframe may end slightly worse as long as
    // the total is halved.
    EXPECT_LT(sliceAfter, 0.5 * sliceBefore);
    EXPECT_LT(pointError(), 0.5 * pointsBefore);
}

TEST(DWOSyncTask, OffByDefault) {
    Config_Vesk config;
    DWOSyncTask task(config);
    // An optimiser is set so that a missing one cannot be the reason for the false below.
    task.setOptimizer(new DWO());
    EXPECT_FALSE(task.isEnabled());
}

TEST(DWO, WithTheAnalyticCostSecondariesConstrainTheirPrimary) {
    for (bool stereo : {true, false}) {
        StereoScene s(3, 60);
        SourceMapSlice slice = dwoSlice(s);
        DWO dwo;
        dwo.mUseADProjection = false;
        dwo.mUseStereoObservations = stereo;
        ASSERT_TRUE(dwo.prepare(slice));
        size_t bySecondaries = 0;
        for (const auto& m : dwo.mActiveMeasurements) bySecondaries += m.keyframe->getCameraIndex() == 1 ? 1 : 0;
        size_t constraints = 0;
        for (const auto& e : dwo.mSystem.constraintSets) constraints += e.second->constraintNumbers.size();
        EXPECT_GT(bySecondaries, 0u);
        // Without stereo observations the secondaries' measurements stay in the active list but
        // get no constraint. With 100 measurements, 40 of them by secondaries, 100 constraints are
        // expected with stereo and 60 without.
        EXPECT_EQ(constraints, dwo.mActiveMeasurements.size() - (stereo ? 0 : bySecondaries));
        // The secondary-camera keyframes are no variables either way.
        for (const auto& k : s.secondaries)
            EXPECT_EQ(dwo.mSystem.variables.find(&k->pose), dwo.mSystem.variables.end());
    }
}

} // namespace
