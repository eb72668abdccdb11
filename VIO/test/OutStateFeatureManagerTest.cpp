/*
 * Exercises the manager of features that are not part of the filter state: predicting their pixels
 * and depths, pruning and deleting them, recycling them through the object pool and tracking them
 * in stereo frames. A typical test builds a fixture, adds features by hand, calls one manager
 * method and then reads the feature tracks, the pool counters or the captured log. Tracks are
 * indexed by camera, 0 for left and 1 for right, and the second number of a FrameId selects the
 * same index. Expected values come from closed forms or small tables, apart from the pool test,
 * which compares two runs of the manager.
 */
#include "VIO/OutStateFeatureManager.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FrameId;
using VIO::OutStateFeature;
using VIO::OutStateFeatureManager;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;

using VIO::Testing::rotation;

AR::CV::FullCamera<float> makeCamera(const char* name, const SE3Pose& extrinsics) {
    AR::CV::FullCamera<float> cam{AR::CV::CamImageId(name)};
    const auto model = AR::CV::Testing::makeRadialModel();
    // Swallows whatever init prints. GoogleTest allows one stdout capture at a time, so the
    // capture has to be closed by GetCapturedStdout before this function can be called again; the
    // captured text is dropped.
    testing::internal::CaptureStdout();
    cam.init(model, extrinsics, AR::CV::CamImageId(name), false, 0, CaptureDetails{}, 0);
    testing::internal::GetCapturedStdout();
    return cam;
}

// Member order matters: mgr is constructed from sm, so sm has to come first, and it is then also
// destroyed after mgr.
struct Fixture {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    OutStateFeatureManager mgr{sm};
    VIO::Testing::Rig rig = VIO::Testing::makeRig();
    Fixture() {
        // The manager gets the address of params, so a test can still change fx.params after
        // construction, as the pruning test does.
        mgr.init(&params, rig, nullptr);
        // Sizes the state before a test writes into it; the pool test fills diagonal entries 0 to
        // 11.
        sm.getState().initSize(15);
    }
    // A feature with two tracks anchored on anchorPose (world to camera) at ray (a, b) and inverse depth rho.
    OutStateFeature* add(const SE3Pose& anchorPose, float a, float b, float rho, float rhoVar, int id) {
        // The feature comes from the manager's own pool because pruning, deletion and reset hand
        // it back there. The returned pointer is only borrowed and must not be used once the
        // manager has removed the feature.
        OutStateFeature* f = mgr.mFeaturePool.getNewObject();
        // One track per camera; tests index both 0 and 1 directly, so both must exist before the
        // feature is used.
        f->mCurrentTrack.mTracks.resize(2);
        f->mId = id;
        f->mTriangulationFilter.setupFilter(anchorPose, V2(a, b), rho, rhoVar);
        mgr.mFeatures.push_back(f);
        return f;
    }
};

// The expected counts fit a rule where the first three slices each take n / 4 rounded to nearest
// and the last takes the rest. For n = 6 that is 2, 2, 2 and an empty slice; for n = 13 it is 3,
// 3, 3 and 4.
TEST(OutStateFeatureManager, PredictionSlices) {
    const struct {
        int n;
        int counts[4];
    } table[] = {{3, {1, 1, 1, 0}}, {4, {1, 1, 1, 1}}, {6, {2, 2, 2, 0}}, {9, {2, 2, 2, 3}}, {13, {3, 3, 3, 4}},
                 {400, {100, 100, 100, 100}}};
    for (const auto& t : table) {
        OutStateFeatureManager::Slice s[4];
        OutStateFeatureManager::predictionSlices(t.n, s);
        // Running end of the previous slice: each start must equal it, so the slices can neither
        // overlap nor leave a gap, and the final sum must be n.
        int next = 0;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(s[i].start, next) << t.n << " slice " << i;
            EXPECT_EQ(s[i].count, t.counts[i]) << t.n << " slice " << i;
            next += s[i].count;
        }
        EXPECT_EQ(next, t.n);
    }
}

TEST(OutStateFeatureManager, PredictedPixelsMatchTheCameraModelClosedForm) {
    Fixture fx;
    const SE3Pose extrinsics(rotation(V3(0.0f, 0.02f, 0.0f)), V3(-0.1f, 0.0f, 0.0f));
    const auto cam = makeCamera("right", extrinsics);
    const SE3Pose pose(rotation(V3(0.1f, -0.05f, 0.02f)), V3(0.2f, 0.1f, -0.3f));
    const SE3Pose anchor(rotation(V3(-0.05f, 0.1f, 0.0f)), V3(0.1f, 0.0f, 0.2f));
    // Each row is a ray (a, b) and an inverse depth. The first gives the point (0.2, -0.1, 2) in
    // the anchor camera, the last a point 10 units straight ahead.
    const float rays[][3] = {{0.1f, -0.05f, 0.5f}, {-0.2f, 0.15f, 0.25f}, {0.3f, 0.2f, 1.0f}, {0.0f, 0.0f, 0.1f}};
    for (int i = 0; i < 4; ++i)
        fx.add(anchor, rays[i][0], rays[i][1], rays[i][2], 1e-4f, i);
    const FrameId frame(1000, 1);
    fx.mgr.predictFeatures(pose, cam, frame);
    for (int i = 0; i < 4; ++i) {
        const float rho = rays[i][2];
        const V3 world = anchor.inverse() * V3(rays[i][0] / rho, rays[i][1] / rho, 1.0f / rho);
        // The order counts: pose takes the world point into the reference frame, then the
        // extrinsics take it into this camera.
        const V3 p = extrinsics * (pose * world);
        const float u = p[0] / p[2], v = p[1] / p[2], r2 = u * u + v * v;
        // Radial distortion of the test model, with focal length 400 and centre (320, 240). For u
        // = 0.5 and v = 0, r2 is 0.25 and k is 0.975625, so the pixel is x = 515.1, y = 240.
        const float k = 1.0f - 0.1f * r2 + 0.01f * r2 * r2;
        const auto& track = fx.mgr.mFeatures[uint32_t(i)]->mCurrentTrack[1];
        ASSERT_TRUE(track.mInView) << i;
        EXPECT_NEAR(track.mPredictedLocationPix[0], 400.0f * k * u + 320.0f, 0.05f) << i;
        EXPECT_NEAR(track.mPredictedLocationPix[1], 400.0f * k * v + 240.0f, 0.05f) << i;
        // The depth is the z coordinate in the camera, not the distance along the ray.
        EXPECT_NEAR(track.mDepthEstimate.depth, p[2], 1e-4f) << i;
        EXPECT_EQ(track.mDepthEstimate.depthSource, VIO::DepthEst::PREDICTED);
        EXPECT_TRUE(track.mDepthEstimate.frameId == frame);
    }
    EXPECT_EQ(fx.mgr.countInView(frame), 4);
    // Only camera 1 was predicted, so the same time stamp with camera 0 must count nothing.
    EXPECT_EQ(fx.mgr.countInView(FrameId(1000, 0)), 0);
}

TEST(OutStateFeatureManager, FeaturesThatCannotBeProjectedAreNotInView) {
    Fixture fx;
    const auto cam = makeCamera("left", SE3Pose());
    // With identity poses the depth is 1 / rho, so rho 200 gives 0.005 and is rejected while rho
    // 100 gives 0.01 and is just accepted. The ray 0.9 has k of about 0.926 and lands near x =
    // 653. For (5, 5), r2 is 50, far outside the range where the distortion polynomial is useful.
    const struct {
        const char* name;
        float a, b, rho;
        bool inView;
    } cases[] = {{"rho 0", 0.0f, 0.0f, 0.0f, false},          {"depth 0.005", 0.0f, 0.0f, 200.0f, false},
                 {"depth 0.01", 0.0f, 0.0f, 100.0f, true},     {"behind", 0.0f, 0.0f, -0.5f, false},
                 {"off the image", 0.9f, 0.0f, 0.5f, false},   {"outside the distortion", 5.0f, 5.0f, 0.5f, false},
                 {"centre", 0.0f, 0.0f, 0.5f, true}};
    for (const auto& c : cases) {
        Fixture one;
        OutStateFeature* f = one.add(SE3Pose(), c.a, c.b, c.rho, 1e-4f, 1);
        // Start from the opposite of the expected flag, so a prediction that leaves the flag
        // untouched fails the test.
        f->mCurrentTrack[0].mInView = !c.inView;
        one.mgr.predictFeatures(SE3Pose(), cam, FrameId(5, 0));
        const auto& t = f->mCurrentTrack[0];
        EXPECT_EQ(t.mInView, c.inView) << c.name;
        if (!c.inView) {
            EXPECT_EQ(t.mPredictedLocationPix, V2(0.0f, 0.0f)) << c.name;
        }
    }
}

// Depth is 1 / rho, so its derivative is -1 / rho^2 and the standard deviation scales by 1 /
// rho^2. Here sqrt(0.0025) = 0.05 divided by 0.25 gives 0.2 at depth 2.
TEST(OutStateFeatureManager, DepthVarianceOnTheAxisIsTheInverseDepthVarianceOverRhoToTheFourth) {
    Fixture fx;
    const auto cam = makeCamera("left", SE3Pose());
    const SE3Pose anchor(rotation(V3(0.1f, 0.2f, 0.0f)), V3(0.3f, 0.0f, 0.1f));
    const float rho = 0.5f, var = 0.0025f;
    OutStateFeature* f = fx.add(anchor, 0.0f, 0.0f, rho, var, 1);
    // Predicting from the anchor pose itself makes the relative motion identity, which leaves the
    // depth at exactly 1 / rho.
    fx.mgr.predictFeatures(anchor, cam, FrameId(5, 0));
    const VIO::DepthEst& d = f->mCurrentTrack[0].mDepthEstimate;
    EXPECT_NEAR(d.depth, 2.0f, 1e-5f);
    EXPECT_NEAR(d.depthStd, std::sqrt(var) / (rho * rho), 1e-5f);
}

// A feature whose inverse depth is still unknown keeps its estimate without a word; a zero
// variance (no uncertainty at all, which no filter gives) is worth the warning.
TEST(OutStateFeatureManager, OnlyAZeroDepthVarianceIsReported) {
    const auto cam = makeCamera("left", SE3Pose());
    const struct {
        const char* name;
        float rhoVar;
        size_t warnings;
    } cases[] = {{"unknown inverse depth", std::numeric_limits<float>::infinity(), 0}, {"certain", 0.0f, 1}};
    for (const auto& c : cases) {
        Fixture fx;
        OutStateFeature* f = fx.add(SE3Pose(), 0.0f, 0.0f, 0.5f, c.rhoVar, 1);
        // Capture starts after the feature is set up, so the count covers the prediction alone.
        LogCapture log(AR::Common::Logger::DEBUG);
        fx.mgr.predictFeatures(SE3Pose(), cam, FrameId(5, 0));
        EXPECT_EQ(log.count("Zero or negative depth or depth variance"), c.warnings) << c.name;
        EXPECT_TRUE(f->mCurrentTrack[0].mInView) << c.name;
        // In both cases the pixel prediction stands and the feature stays in view, but the depth
        // estimate is not overwritten with a predicted one.
        EXPECT_NE(f->mCurrentTrack[0].mDepthEstimate.depthSource, VIO::DepthEst::PREDICTED) << c.name;
    }
}

TEST(OutStateFeatureManager, PoolPredictionEqualsInlinePredictionForAnyThreadCount) {
    const auto cam = makeCamera("left", SE3Pose());
    const SE3Pose pose(rotation(V3(0.02f, 0.01f, 0.0f)), V3(0.05f, 0.0f, 0.0f));
    // Gives both fixtures identical input: 37 features, which do not divide evenly into four
    // slices, with inverse depths from 0.1 to 1.18, and twelve distinct diagonal values in the
    // state.
    auto fill = [](Fixture& fx) {
        for (int i = 0; i < 37; ++i)
            fx.add(SE3Pose(), 0.02f * float(i % 7) - 0.06f, 0.015f * float(i % 5) - 0.03f, 0.1f + 0.03f * float(i),
                   1e-3f, i);
        VIO::State& s = fx.sm.getState();
        for (int i = 0; i < 12; ++i)
            s.P()(size_t(i), size_t(i)) = 1e-4f * float(i + 1);
    };
    Fixture inlineFx;
    fill(inlineFx);
    // Reference result: one direct call covers all 37 features without being split into slices.
    inlineFx.mgr.predictFeaturesLambda(pose, cam, FrameId(5, 0), 0, 37);
    for (unsigned threads : {1u, 4u}) {
        dsp_sdk_test::setWorkerPoolThreads(threads);
        Fixture pooled;
        fill(pooled);
        pooled.mgr.predictFeatures(pose, cam, FrameId(5, 0));
        for (int i = 0; i < 37; ++i) {
            const auto& a = inlineFx.mgr.mFeatures[uint32_t(i)]->mCurrentTrack[0];
            const auto& b = pooled.mgr.mFeatures[uint32_t(i)]->mCurrentTrack[0];
            // Exact equality is intended, since splitting the work must not change the arithmetic
            // done for a single feature.
            EXPECT_EQ(a.mPredictedLocationPix, b.mPredictedLocationPix) << threads << " " << i;
            EXPECT_EQ(a.mDepthEstimate.depthStd, b.mDepthEstimate.depthStd) << threads << " " << i;
            EXPECT_EQ(a.mInView, b.mInView);
        }
    }
    // The thread count does not belong to a fixture, so a value left at 4 would carry over into
    // later tests.
    dsp_sdk_test::setWorkerPoolThreads(0);
}

// Each row changes one condition from the healthy row, or adds an exemption to the update rule. A
// feature goes once it has moved to the state, has 30 anchor measurements or is tracked in neither
// camera. Use in an update removes it only when the delay line is enabled and features are not
// kept till mapped.
TEST(OutStateFeatureManager, PruningRules) {
    const struct {
        const char* name;
        bool movedToState;
        int anchorMeas;
        bool tracked;
        uint32_t updates;
        bool keepTillMap;
        bool delayLine;
        bool removed;
    } table[] = {
        {"healthy", false, 5, true, 0, false, true, false},
        {"moved to state", true, 5, true, 0, false, true, true},
        {"29 anchor measurements", false, 29, true, 0, false, true, false},
        {"30 anchor measurements", false, 30, true, 0, false, true, true},
        {"lost", false, 5, false, 0, false, true, true},
        {"used in an update", false, 5, true, 1, false, true, true},
        {"used, kept till mapped", false, 5, true, 1, true, true, false},
        {"used, no delay line", false, 5, true, 1, false, false, false},
    };
    for (const auto& t : table) {
        Fixture fx;
        fx.params.Delaylineupdate.keepOutStateFeatTillMap = t.keepTillMap;
        fx.params.Delaylineupdate.enabled = t.delayLine;
        // A control feature that must survive each row. It is tracked in camera 0 only and the one
        // under test in camera 1 only, so a track in either camera is enough to stay.
        OutStateFeature* keep = fx.add(SE3Pose(), 0, 0, 0.5f, 1e-4f, 1);
        keep->mCurrentTrack[0].mTrackStatus = true;
        OutStateFeature* f = fx.add(SE3Pose(), 0, 0, 0.5f, 1e-4f, 2);
        f->mMovedToState = t.movedToState;
        f->mNumAnchorMeas = t.anchorMeas;
        f->mCurrentTrack[1].mTrackStatus = t.tracked;
        f->mNumSlidingWindowUpdates = t.updates;
        fx.mgr.pruneFeatures(0);
        ASSERT_EQ(fx.mgr.mFeatures.size(), t.removed ? 1u : 2u) << t.name;
        EXPECT_EQ(fx.mgr.mFeatures[0], keep) << t.name;
        // The pool starts empty, so a count of 1 shows that the pruned feature was returned rather
        // than just dropped from the list.
        EXPECT_EQ(fx.mgr.mFeaturePool.getNumInPool(), t.removed ? 1u : 0u) << t.name;
    }
}

// The ids need not be sorted, and an unknown one such as 99 is ignored. The remaining features
// keep their relative order.
TEST(OutStateFeatureManager, DeleteFeaturesByIdKeepsTheOrder) {
    const struct {
        std::vector<int> ids;
        std::vector<int> left;
    } table[] = {{{}, {0, 1, 2, 3, 4}}, {{3}, {0, 1, 2, 4}}, {{4, 0, 99}, {1, 2, 3}}, {{0, 1, 2, 3, 4}, {}}};
    for (const auto& t : table) {
        Fixture fx;
        for (int i = 0; i < 5; ++i)
            fx.add(SE3Pose(), 0, 0, 0.5f, 1e-4f, i);
        AR::Common::Vector<int> ids;
        for (int id : t.ids)
            ids.push_back(id);
        fx.mgr.deleteFeatures(ids);
        ASSERT_EQ(fx.mgr.mFeatures.size(), t.left.size());
        for (size_t i = 0; i < t.left.size(); ++i)
            EXPECT_EQ(fx.mgr.mFeatures[uint32_t(i)]->getId(), t.left[i]);
        EXPECT_EQ(fx.mgr.mFeaturePool.getNumInPool(), 5 - t.left.size());
        for (size_t i = 0; i < fx.mgr.mFeaturePool.getNumInPool(); ++i) {
            OutStateFeature* back = fx.mgr.mFeaturePool.getNewObject();
            EXPECT_EQ(back->getId(), -1);  // cleared on the way back
            // Returning the object within the same pass keeps the pool count, which is also the
            // loop bound, unchanged between iterations.
            fx.mgr.mFeaturePool.returnObject(back);
        }
    }
}

TEST(OutStateFeatureManager, DeleteFeaturesHandlesMoreThanAHundredFeatures) {
    Fixture fx;
    for (int i = 0; i < 400; ++i)
        fx.add(SE3Pose(), 0, 0, 0.5f, 1e-4f, i);
    AR::Common::Vector<int> ids;
    ids.push_back(150);
    ids.push_back(399);
    LogCapture log;
    fx.mgr.deleteFeatures(ids);
    EXPECT_EQ(fx.mgr.mFeatures.size(), 398u);
    // With 150 removed, the later features move up by one, so index 150 now holds id 151.
    EXPECT_EQ(fx.mgr.mFeatures[150]->getId(), 151);
    EXPECT_EQ(log.count("current_size"), 0u);
}

// Uses a bare manager, so reset has to work without init having been called. The state manager is
// declared outside the inner scope because it must outlive the manager built on it.
TEST(OutStateFeatureManager, ResetReturnsEveryFeatureToThePool) {
    VIO::StateManager sm;
    uint32_t created = 0;
    {
        OutStateFeatureManager mgr(sm);
        for (int i = 0; i < 3; ++i) {
            OutStateFeature* f = mgr.mFeaturePool.getNewObject();
            f->mId = i;
            mgr.mFeatures.push_back(f);
        }
        mgr.reset();
        EXPECT_TRUE(mgr.mFeatures.empty());
        EXPECT_EQ(mgr.mFeaturePool.getNumReturned(), 3u);
        EXPECT_EQ(mgr.mFeaturePool.getNumInPool(), 3u);
        // Recycled, not created anew.
        mgr.mFeatures.push_back(mgr.mFeaturePool.getNewObject());
        mgr.mFeatures.push_back(mgr.mFeaturePool.getNewObject());
        created = mgr.mFeaturePool.getNumCreated();
        // Still three: the two objects just taken came out of the pool, and their id is back to
        // -1.
        EXPECT_EQ(created, 3u);
        EXPECT_EQ(mgr.mFeatures[0]->getId(), -1);
    }  // the destructor returns the two live ones; the pool frees all three (checked under ASan)
}

TEST(OutStateFeatureManager, NoMeasResetMarksEveryFeatureOutOfView) {
    Fixture fx;
    // Set the flag on the camera that is reset below, so the zero count cannot come from the
    // default value.
    for (int i = 0; i < 3; ++i)
        fx.add(SE3Pose(), 0, 0, 0.5f, 1e-4f, i)->mCurrentTrack[1].mInView = true;
    fx.mgr.noMeasReset(FrameId(7, 1));
    EXPECT_EQ(fx.mgr.countInView(FrameId(7, 1)), 0);
    EXPECT_EQ(fx.mgr.countTracked(FrameId(7, 1)), 0);
}

} // namespace

namespace {

TEST(OutStateFeatureManager, TrackingAnEmptyListRecordsNothing) {
    Fixture fx;
    const VIO::Testing::StereoFrame frame(false);
    const VIO::ImgPyramids& pyrs = frame.pyramids;
    const VIO::TaskPerCameraVector& tasks = frame.tasks;
    VIO::KPI::Stats stats;
    // Marker values that tracking would not produce; finding them unchanged shows that an empty
    // list leaves these statistics unwritten.
    stats.numOOSTriedTrackL = -5;
    stats.timeTrackOutOfStateFeat = -1.0f;
    fx.mgr.trackFeatures(SE3Pose(), pyrs, fx.rig, tasks, stats);
    EXPECT_EQ(stats.numOOSTriedTrackL, -5);
    EXPECT_EQ(stats.timeTrackOutOfStateFeat, -1.0f);
}

TEST(OutStateFeatureManager, ACameraWithoutItsImageGetsEveryFeatureOutOfView) {
    Fixture fx;
    for (int i = 0; i < 5; ++i) {
        OutStateFeature* f = fx.add(SE3Pose(), 0.01f * float(i), 0.0f, 0.5f, 1e-4f, i);
        // Stale values from an earlier frame: a camera without an image must have both the flag
        // and the pixel cleared, or later code could take the old prediction for a current one.
        f->mCurrentTrack[1].mInView = true;
        f->mCurrentTrack[1].mPredictedLocationPix = V2(5.0f, 5.0f);
    }
    // Passing false builds a frame whose right image is missing, which the two assertions below
    // confirm before tracking is run.
    const VIO::Testing::StereoFrame frame(false);
    const VIO::ImgPyramids& pyrs = frame.pyramids;
    const VIO::TaskPerCameraVector& tasks = frame.tasks;
    ASSERT_TRUE(pyrs.isAvailable(0));
    ASSERT_FALSE(pyrs.isAvailable(1));
    VIO::KPI::Stats stats;
    LogCapture log(AR::Common::Logger::ERROR);
    fx.mgr.trackFeatures(SE3Pose(), pyrs, fx.rig, tasks, stats);
    for (const OutStateFeature* f : fx.mgr.mFeatures) {
        EXPECT_FALSE(f->mCurrentTrack[1].mInView);
        EXPECT_EQ(f->mCurrentTrack[1].mPredictedLocationPix, V2(0.0f, 0.0f));
        EXPECT_TRUE(f->mCurrentTrack[0].mInView);  // predicted into the left image
    }
    // The missing right image does not stop the left camera: all five features are still tried
    // there and the time is recorded.
    EXPECT_EQ(stats.numOOSTriedTrackL, 5);
    EXPECT_GE(stats.timeTrackOutOfStateFeat, 0.0f);
}

} // namespace
