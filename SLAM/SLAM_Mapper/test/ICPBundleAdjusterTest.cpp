/*
 * Checks the refinement of keyframe poses by pairwise ICP, first in the solver SFMD and then in
 * the synchronous task that drives it on a map. SFMD is loaded with poses, ICP features and depth
 * images, measures the relative pose of each pair once, remembers the outcome and solves over the
 * pairs that succeeded. The task keeps one SFMD per map id, feeds it the keyframes, writes the
 * poses back and raises the map's revisions. The exit flag stops a run and stays set until it is
 * cleared, so a later run needs a reset first. The scenes are ray-cast, which gives a true pose to
 * compare with.
 */
#include "SLAM/Mapper/ICPBundleAdjusterSyncTask.h"
#include "SLAM/Mapper/SFMD.h"

#include "../../../Common/test/LogCapture.h"
#include "ICPMapScene.h"

#include "SLAM/SourceMap.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::ICPBundleAdjusterSyncTask;
using SLAM::Mapper::ICPBundlerStats;
using SLAM::Mapper::SFMD;
using AR::Math::SE3;
using AR::Math::SO3;
using V3d = AR::Math::Vector<double, 3>;

// Into a corner of the box (three walls balance the normals), from (x, y, 0).
SE3<double> cornerView(double x = -0.3, double y = -0.3, double yaw = 0.5) {
    // Tilts the camera about its x axis first and then turns it about the vertical. The placement
    // is written as camera to world, and the inverse is returned because keyframe poses map world
    // to camera.
    const SE3<double> cameraToWorld(SO3<double>::exp(V3d(0, yaw, 0)) * SO3<double>::exp(V3d(-0.35, 0, 0)),
                                    V3d(x, y, 0));
    return cameraToWorld.inverse();
}
// The other way, towards the front wall.
SE3<double> backView() {
    // A yaw of 3.0 against the corner view's 0.5 turns the camera by about 143 degrees, so the two
    // views have no usable overlap.
    const SE3<double> cameraToWorld(SO3<double>::exp(V3d(0, 3.0, 0)) * SO3<double>::exp(V3d(-0.35, 0, 0)),
                                    V3d(0.2, -0.3, 0.3));
    return cameraToWorld.inverse();
}

// Three keyframes: 0 and 2 overlap, 1 looks the other way.
struct ThreeKeyframes : ICPMapScene {
    SFMD sfmd{config, 1e-10, 1e-10, 1e-8};
    explicit ThreeKeyframes(const Pose* believedTwo = nullptr) {
        // The order of the calls matters: each keyframe takes the number of those before it as its
        // id, and the tests address cameras and pairs by the ids 0, 1 and 2.
        add(cornerView());
        add(backView());
        // The small twist is applied on the left, so it moves the camera in its own frame and
        // keeps most of the corner in view.
        add(AR::CV::Testing::poseFromTwist(0.03, -0.02, 0.02, 0.01, -0.02, 0.01) * cornerView(), believedTwo);
        load();
    }
    // Hands the current poses and depth data to the solver and has to be called again after a pose
    // changes. Clearing empties the cameras but not the remembered pairs.
    void load() {
        sfmd.clear(3);
        sfmd.camera = map->getCamera(0);
        for (const auto& k : keyframes) {
            sfmd.addCamera(k->getPose(), k->getId());
            sfmd.addConstraintInfo(k->getICPFeatures(), k->getDepthImage(), k->getId());
        }
    }
};

TEST(SFMD, OnlyTheOverlappingPairIsMeasuredAndSolved) {
    // Keyframe 2 believes itself 2 cm off; the ICP of pair (0, 2) says where it is.
    const Pose believed(AR::CV::Testing::poseFromTwist(0.02, 0, 0, 0, 0, 0) *
                        AR::CV::Testing::poseFromTwist(0.03, -0.02, 0.02, 0.01, -0.02, 0.01) * cornerView());
    ThreeKeyframes s(&believed);
    // A copy taken before the solve, because the camera's pose is compared with it bit for bit
    // below.
    const SE3<double> one = s.sfmd.cameras[1].pose;
    ICPBundlerStats stats;
    const auto result = s.sfmd.optimizeBothKeyframes(stats);
    ASSERT_EQ(s.sfmd.observations.size(), 1u);
    EXPECT_EQ(s.sfmd.observations[0].first, 0u);
    EXPECT_EQ(s.sfmd.observations[0].second, 2u);
    // The pairs (0, 1), (0, 2) and (1, 2) cost one estimate each, though only one of them yields
    // an observation.
    EXPECT_EQ(s.sfmd.getNumEstimates(), 3u);
    EXPECT_GT(result.updates, 0u);
    // Camera 1 is no variable: exactly as loaded.
    for (int i = 0; i < 3; ++i) {
        // Exact equality is meant: a camera without an observation must not even pass through a
        // rounding step.
        EXPECT_EQ(s.sfmd.cameras[1].pose.translation()[i], one.translation()[i]);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(s.sfmd.cameras[1].pose.rotation().matrix()(i, j), one.rotation().matrix()(i, j));
    }
    // The relative pose of 0 and 2 is the true one.
    const Pose relative = Pose(s.sfmd.cameras[2].pose * s.sfmd.cameras[0].pose.inverse());
    // A pair measurement fixes only how the two cameras lie to each other. Both may move together,
    // so their absolute poses are not compared.
    EXPECT_LT(poseDifference(relative, s.truth[2] * s.truth[0].inverse()), 3e-3f);
    EXPECT_EQ(stats.numCameras, 3u);
    EXPECT_EQ(stats.numObservations, 1u);
    EXPECT_LT(stats.finalError, 1e-6f);
    EXPECT_FALSE(stats.interrupted);
    // The cache keeps failures too: state 2 marks the pair that could not be aligned and state 1
    // the one that was.
    EXPECT_EQ(s.sfmd.precomputed(KeyframeId::UniqueId(0), KeyframeId::UniqueId(1)).state, 2);
    EXPECT_EQ(s.sfmd.precomputed(KeyframeId::UniqueId(0), KeyframeId::UniqueId(2)).state, 1);
}

TEST(SFMD, ALaterRunAsksTheCacheOnly) {
    ThreeKeyframes s;
    ICPBundlerStats stats;
    s.sfmd.optimizeBothKeyframes(stats);
    const uint64_t estimates = s.sfmd.getNumEstimates();
    // The poses change; the pairs are not measured again.
    s.keyframes[1]->setPose(Pose(AR::CV::Testing::poseFromTwist(0.1, 0, 0, 0, 0, 0)) * s.keyframes[1]->getPose());
    s.load();
    s.sfmd.optimizeBothKeyframes(stats);
    // An unchanged count covers the failed pairs as well; they are not tried again even though
    // keyframe 1 has moved.
    EXPECT_EQ(s.sfmd.getNumEstimates(), estimates);
    EXPECT_EQ(s.sfmd.observations.size(), 1u);
}

// With the flag set beforehand no pair is measured, so the solver finds no observations. The run
// does not clear the flag itself, which is why the test does so before loading again.
TEST(SFMD, TheExitFlagStopsThePairLoopAndTheSolve) {
    ThreeKeyframes s;
    s.sfmd.exitFlag = true;
    ICPBundlerStats stats;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const auto result = s.sfmd.optimizeBothKeyframes(stats);
    EXPECT_EQ(result.updates, 0u);
    EXPECT_EQ(s.sfmd.getNumEstimates(), 0u);
    EXPECT_EQ(log.count("SFMD::optimizeBothKeyframes() - there is no valid observations"), 1u);
    // The closing line of the pair loop is missing because the loop was left early. With a single
    // camera, in the next test, the loop has nothing to do but does reach that line.
    EXPECT_EQ(log.count("SFMD::computeObservations() - end"), 0u);
    EXPECT_TRUE(s.sfmd.exitFlag);
    s.sfmd.exitFlag = false;
    s.load();
    EXPECT_GT(s.sfmd.optimizeBothKeyframes(stats).updates, 0u);
    EXPECT_FALSE(s.sfmd.exitFlag);
}

TEST(SFMD, OneCameraHasNoPair) {
    ICPMapScene s;
    s.add(cornerView());
    SFMD sfmd(s.config, 1e-10, 1e-10, 1e-8);
    sfmd.clear(1);
    sfmd.addCamera(s.keyframes[0]->getPose(), s.keyframes[0]->getId());
    sfmd.addConstraintInfo(s.keyframes[0]->getICPFeatures(), s.keyframes[0]->getDepthImage(), s.keyframes[0]->getId());
    ICPBundlerStats stats;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const auto result = sfmd.optimizeBothKeyframes(stats);
    EXPECT_EQ(result.iterations, 0u);
    // Without observations the result is the empty one: no iterations and an error of exactly
    // zero.
    EXPECT_EQ(result.error, 0.0);
    EXPECT_EQ(log.count("SFMD::computeObservations() - end"), 1u);
    EXPECT_EQ(log.count("SFMD::optimizeBothKeyframes() - there is no valid observations"), 1u);
}

// The measurement is the pose that takes the first camera's frame to the second's, B * A^-1, so
// the residual is zero for (A, B). Swapping the arguments must give a clear residual, which shows
// that the order of a pair matters.
TEST(SFMD, TheObservationVanishesAtItsMeasurement) {
    const SE3<double> A = AR::CV::Testing::poseFromTwist(0.1, -0.2, 0.3, 0.2, 0.1, -0.3);
    const SE3<double> B = AR::CV::Testing::poseFromTwist(-0.3, 0.1, 0.2, -0.1, 0.4, 0.2);
    SFMD::Observation o;
    o.measurement = B * A.inverse();
    AR::Math::Vector<double, 6> r;
    o(r, A, B);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(r[i], 0.0, 1e-12);
    o(r, B, A);
    EXPECT_GT(std::fabs(r[3]) + std::fabs(r[4]) + std::fabs(r[5]), 0.1);
}

// The pair cost's automatic Jacobians (the solver's step exp(delta) * pose on
// either camera) against central differences in double.
TEST(SFMD, TheObservationsJacobiansMatchCentralDifferences) {
    const SE3<double> A = AR::CV::Testing::poseFromTwist(0.1, -0.2, 0.3, 0.2, 0.1, -0.3);
    const SE3<double> B = AR::CV::Testing::poseFromTwist(-0.3, 0.1, 0.2, -0.1, 0.4, 0.2);
    SFMD::Observation o;
    // The first measurement makes the residual zero, the second leaves it large, so the
    // derivatives are checked both at the solution and away from it.
    for (const SE3<double>& measurement :
         {SE3<double>(B * A.inverse()), AR::CV::Testing::poseFromTwist(0.2, 0.1, -0.1, 0.3, -0.2, 0.1)}) {
        o.measurement = measurement;
        using AD = AR::Math::ad<double, 12>;
        AR::Math::Vector<AD, 6> r;
        // The twelve derivative slots are split: 0 to 5 belong to the first camera and 6 to 11 to
        // the second.
        o(r, AR::Math::makeADSE3<12>(A, 0), AR::Math::makeADSE3<12>(B, 6));
        const double h = 1e-6;
        for (int k = 0; k < 12; ++k) {
            AR::Math::Vector<double, 6> d, plus, minus;
            // Perturbs one twist component at a time. For k = 8 it is component 2 of the second
            // camera.
            d[k % 6] = h;
            const SE3<double> step = SE3<double>::exp(d), back = SE3<double>::exp(-d);
            if (k < 6) {
                o(plus, step * A, B);
                o(minus, back * A, B);
            } else {
                o(plus, A, step * B);
                o(minus, A, back * B);
            }
            for (int i = 0; i < 6; ++i) {
                const double fd = (plus[i] - minus[i]) / (2 * h);
                // The tolerance grows with the derivative: 1e-6 near zero, 1.1e-5 for a value of
                // 10.
                EXPECT_NEAR(r[i].d[k], fd, 1e-6 * (1 + std::fabs(fd))) << i << " " << k;
            }
        }
    }
}

// Switches the task on in the scene's own configuration. This happens after the task is built, so
// the task has to look at the configuration when it runs, not when it is constructed.
struct Task {
    ICPBundleAdjusterSyncTask task;
    explicit Task(Config_Vesk& config) : task(config) {
        config.SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.enabled = true;
    }
};

TEST(ICPBundleAdjusterSyncTask, DisabledDoesNothing) {
    ICPMapScene s;
    s.add(cornerView());
    s.add(cornerView(-0.25));
    ICPBundleAdjusterSyncTask task(s.config);
    EXPECT_FALSE(task.isEnabled());
    EXPECT_STREQ(task.getName(), "ICPBundleAdjusterSyncTask");
    const uint32_t rev = s.map->getMapInfo().rev;
    task.execute(s.map.get());
    // A disabled task returns before it creates any data for the map.
    EXPECT_EQ(task.mapData.size(), 0u);
    EXPECT_EQ(s.map->getMapInfo().rev, rev);
}

TEST(ICPBundleAdjusterSyncTask, OneKeyframeIsTooFew) {
    ICPMapScene s;
    s.add(cornerView());
    Task t(s.config);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    const uint32_t rev = s.map->getMapInfo().rev;
    // Too few keyframes is the case that returns false, and the map's revision then stays as it
    // was.
    EXPECT_FALSE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    EXPECT_EQ(log.count("Not performing bundle adjustment - there are less than 2 keyframes"), 1u);
    EXPECT_EQ(s.map->getMapInfo().rev, rev);
    // The map's entry and its SFMD are created before the keyframes are counted, so they exist
    // even after this refusal.
    ASSERT_EQ(t.task.mapData.size(), 1u);
    const auto& data = t.task.getICPBundleAdjusterData(s.map->getMapInfo().id);
    EXPECT_NE(data.sfmd, nullptr);
    EXPECT_EQ(data.sfmd->maxIterations, 10);
    EXPECT_EQ(data.stats.numCameras, 0u);
    EXPECT_EQ(s.keyframes[0]->getFlags() & 4u, 0u);
}

// Without an overlap there is nothing to solve, yet the run counts as done: the keyframes are
// flagged and both map revisions rise by one, while the poses and the keyframes' own revisions
// stay untouched.
TEST(ICPBundleAdjusterSyncTask, KeyframesThatDoNotOverlapAreFlaggedAndTheRevisionsRise) {
    ICPMapScene s;
    s.add(cornerView());
    s.add(backView());
    const Pose before = s.keyframes[0]->getPose();
    Task t(s.config);
    const uint32_t rev = s.map->getMapInfo().rev, gba = s.map->getMapInfo().gbaRev;
    const uint32_t revision = s.keyframes[0]->revision;
    t.task.execute(s.map.get());
    EXPECT_EQ(s.map->getMapInfo().rev, rev + 1);
    EXPECT_EQ(s.map->getMapInfo().gbaRev, gba + 1);
    for (const auto& k : s.keyframes) {
        EXPECT_TRUE(k->isFlagSet(4u));
        // Or-ed in: the primary bit stays.
        EXPECT_TRUE(k->isFlagSet(KEYFRAME_PRIMARY_CAMERA));
    }
    EXPECT_TRUE(bitIdentical(s.keyframes[0]->getPose(), before));
    EXPECT_EQ(s.keyframes[0]->revision, revision);
}

TEST(ICPBundleAdjusterSyncTask, TheWriteBackRoundsToFloatWithAFreshInverse) {
    const Pose believed(AR::CV::Testing::poseFromTwist(0.015, 0.01, 0, 0, 0.01, 0) *
                        AR::CV::Testing::poseFromTwist(0.03, -0.02, 0.02, 0.01, -0.02, 0.01) * cornerView());
    ThreeKeyframes s(&believed);
    Task t(s.config);
    std::vector<uint32_t> revisions;
    for (const auto& k : s.keyframes) revisions.push_back(k->revision);
    ASSERT_TRUE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    const auto& data = t.task.getICPBundleAdjusterData(s.map->getMapInfo().id);
    for (size_t i = 0; i < s.keyframes.size(); ++i) {
        const SourceKeyframe& k = *s.keyframes[i];
        // The solver works in double. The keyframe gets its pose rounded to float, and the inverse
        // is computed from that rounded pose, so the two agree with each other and not with the
        // double inverse.
        EXPECT_TRUE(bitIdentical(k.getPose(), Pose(data.sfmd->cameras[uint32_t(i)].pose))) << i;
        EXPECT_TRUE(bitIdentical(k.getInversePose(), k.getPose().inverse())) << i;
        // Rises for keyframe 1 too, although it took no part in the solve.
        EXPECT_EQ(k.revision, revisions[i] + 1) << i;
    }
    EXPECT_LT(poseDifference(s.keyframes[2]->getPose() * s.keyframes[0]->getInversePose(),
                             s.truth[2] * s.truth[0].inverse()),
              3e-3f);
    EXPECT_EQ(data.stats.numObservations, 1u);
    EXPECT_GT(data.stats.totalTime, 0.f);
}

// The pair cache is keyed by keyframe ids, which start again at 0 once the map is cleared. The old
// pair (0, 1) had no overlap and the new one has, so a stale entry would wrongly suppress it.
TEST(ICPBundleAdjusterSyncTask, ANewRunTimeNumberEmptiesThePairCache) {
    ThreeKeyframes s;
    Task t(s.config);
    ASSERT_TRUE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    SFMD* sfmd = t.task.getICPBundleAdjusterData(s.map->getMapInfo().id).sfmd;
    const uint64_t estimates = sfmd->getNumEstimates();
    ASSERT_TRUE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    EXPECT_EQ(sfmd->getNumEstimates(), estimates);
    // The same name as a new map: cleared, filled again.
    s.map->clear();
    s.keyframes.clear();
    // The true poses are indexed in step with the keyframes, so both lists are emptied together.
    s.truth.clear();
    s.add(cornerView());
    s.add(AR::CV::Testing::poseFromTwist(0.03, -0.02, 0.02, 0.01, -0.02, 0.01) * cornerView());
    ASSERT_TRUE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    EXPECT_EQ(t.task.mapData.size(), 1u);
    EXPECT_EQ(t.task.getICPBundleAdjusterData(s.map->getMapInfo().id).sfmd, sfmd);
    // Two keyframes make one pair, hence exactly one new estimate; with the old cache it would be
    // none.
    EXPECT_EQ(sfmd->getNumEstimates(), estimates + 1);
}

TEST(ICPBundleAdjusterSyncTask, AKeyframeWithoutDepthIsLeftOut) {
    ICPMapScene s;
    s.add(cornerView());
    s.add(cornerView(-0.25));
    // Dropping the image leaves one usable keyframe of two. The assertion is logged and the run
    // goes on, ending in the ordinary refusal for too few keyframes.
    s.keyframes[1]->depthImage = SourceKeyframe::ImageConstPtr();
    Task t(s.config);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    EXPECT_FALSE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    EXPECT_EQ(log.count("AR_ASSERT kf->getDepthImage()"), 1u);
    EXPECT_EQ(log.count("there are less than 2 keyframes"), 1u);
}

TEST(ICPBundleAdjusterSyncTask, LeavingSetsEverySFMDsExitFlag) {
    ThreeKeyframes s;
    Task t(s.config);
    // Asking for the data creates the map's SFMD before any run, so there is one for the exit flag
    // to reach.
    SFMD* sfmd = t.task.getICPBundleAdjusterData(s.map->getMapInfo().id).sfmd;
    t.task.leaveSubtasks();
    EXPECT_TRUE(sfmd->exitFlag);
    // A run stops before the solve: no pose is written, the revisions rise all the same.
    const uint32_t rev = s.map->getMapInfo().rev;
    const Pose before = s.keyframes[2]->getPose();
    // Being stopped is not reported as a failure: the call still returns true.
    EXPECT_TRUE(t.task.bundleAdjustICPKeyframes(s.map.get()));
    EXPECT_TRUE(bitIdentical(s.keyframes[2]->getPose(), before));
    EXPECT_EQ(s.map->getMapInfo().rev, rev + 1);
    // The flag outlives the run, so a task that is entered again needs this reset before it can
    // solve.
    t.task.resetExitFlagSubtasks();
    EXPECT_FALSE(sfmd->exitFlag);
}

} // namespace
