// Keyframes, keypoint detection, the feature budget and the promotion and
// batch updates of out-of-state features in the sensor-fusion core.
#include "SensorFusionCoreScene.h"


#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace {

using namespace VIO;
using namespace VIO::Testing;

const float NaN = std::numeric_limits<float>::quiet_NaN();

// A bare core: default parameters, no initialisation; the rules below read
// only the parameters, the state and the feature lists.
struct BareCore {
    SensorFusionCore core;
    SensorFusionParameters& params() { return Access::parameters(core); }
    State& state() { return Access::state(core); }
};

TEST(SensorFusionCoreKeyframes, KeyframeRule) {
    const struct {
        int window;
        float dx, degrees;  // motion since the newest window pose
        int features;
        bool lastWasKeyframe, consecutive;
        bool expected;
    } table[] = {
        {0, 0, 0, 20, true, true, true},         // no window pose yet
        {1, 0.04f, 0, 20, false, true, true},    // translation at the limit
        {1, 0.039f, 0.9f, 20, false, true, false},
        {1, 0, 1.0f, 20, false, true, true},     // rotation at the limit
        {1, 0.05f, 0, 20, true, true, false},    // never right after a keyframe for motion alone
        {1, NaN, 0, 20, false, true, false},     // no number is no motion
        {1, 0, 0, 14, true, true, true},         // too few features, consecutive allowed
        {1, 0, 0, 14, true, false, false},
        {1, 0, 0, 14, false, false, true},
        {1, 0, 0, 15, false, true, false},
    };
    for (const auto& c : table) {
        BareCore b;
        Access::stateVectorInitialized(b.core) = true;
        b.params().Features.consecutiveFramesVIOKFs = c.consecutive;
        State& st = b.state();
        for (int k = 0; k < c.window; ++k) st.addSlidingWindowItem();
        for (int i = 0; i < c.features; ++i) st.addFeature(V3(0.0f, 0.0f, 1.0f));
        const float a = c.degrees * float(M_PI) / 180.0f;
        st.getNavStates().Rsb = expRotation(V3(0.0f, a, 0.0f));
        st.getNavStates().Tsb = V3(c.dx, 0.0f, 0.0f);
        Access::frameTime(b.core).mFrameIdx = 10;
        Access::lastKeyframeFrameIdx(b.core) = c.lastWasKeyframe ? 9 : 8;
        EXPECT_EQ(Access::checkForNewKeyframe(b.core), c.expected)
            << c.window << " " << c.dx << " " << c.degrees << " " << c.features;
    }
    BareCore b;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(Access::checkForNewKeyframe(b.core));
    EXPECT_TRUE(log.contains("checkForNewKeyframe return false because !mStateVectorInitialized"));
}

TEST(SensorFusionCoreKeyframes, CornerDetectionRule) {
    const struct {
        int option;
        bool listFull, keyframe;
        int stateFeatures;
        bool expected;
    } table[] = {
        {0, false, true, 20, true},   {0, true, false, 20, false}, {1, false, true, 20, true},
        {1, false, false, 20, false}, {2, false, true, 20, false}, {2, false, false, 20, true},
        {2, false, true, 14, true},   {2, true, false, 14, false}, {3, false, false, 0, false},
    };
    for (const auto& c : table) {
        BareCore b;
        b.params().KeypointDetector.frequencyOption = c.option;
        b.params().Features.maxOutState = 3;
        OutStateFeatureManager& os = Access::outState(b.core);
        for (int i = 0; i < (c.listFull ? 3 : 2); ++i) os.mFeatures.push_back(os.mFeaturePool.getNewObject());
        for (int i = 0; i < c.stateFeatures; ++i) b.state().addFeature(V3(0.0f, 0.0f, 1.0f));
        Access::newKeyframe(b.core) = c.keyframe;
        EXPECT_EQ(Access::checkForCornerDetection(b.core), c.expected) << c.option << " " << c.keyframe;
        os.reset();
    }
}

TEST(SensorFusionCoreKeyframes, BudgetOfNewFeatures) {
    const struct {
        int features, inView, clipped;
        bool noRemIfOutOfView;
        int target, expected;
    } table[] = {
        {0, 0, 0, false, 20, 20}, {0, 0, 0, false, -2, 0},  {20, 20, 0, false, 20, 0}, {17, 17, 0, false, 20, 3},
        {20, 15, 0, false, 20, 5}, {20, 20, 4, false, 20, 0}, {20, 20, 4, true, 20, 4},
    };
    for (const auto& c : table) {
        BareCore b;
        b.params().Features.maxInStateMeasure = c.target;
        b.params().Features.noRemIfOutOfView = c.noRemIfOutOfView;
        InStateFeatureVector& v = Access::inState(b.core).features();
        for (int i = 0; i < c.features; ++i) {
            InStateFeature f;
            f.mCurrentTrack.mTracks.resize(2);
            f.mCurrentTrack[1].mInView = i < c.inView;
            f.mCurrentTrack[0].mClipped = i < c.clipped;
            v.push_back(f);
        }
        EXPECT_EQ(Access::budgetMaxNumNewFeat(b.core), c.expected) << c.features << " " << c.inView;
    }
}

TEST(SensorFusionCoreKeyframes, DuplicateMeasurementsAreReported) {
    for (bool tarq : {false, true}) {
        TrackingScene scene;
        BareCore b;
        Access::cameras(b.core) = scene.rig.clone();
        b.params().TarqConfig.enable = tarq;
        const FrameId id(5000, 0);
        InStateFeatureVector& v = Access::inState(b.core).features();
        for (int i = 0; i < 3; ++i) {
            InStateFeature f;
            f.mCurrentTrack.mTracks.resize(2);
            PointWithCov m(id);
            m.pix = i < 2 ? V2(100.5f, 200.25f) : V2(300.0f, 200.25f);
            f.mCurrentTrack[0].init(m);
            v.push_back(f);
        }
        LogCapture log(AR::Common::Logger::ERROR);
        Access::setupFeatureInfo(b.core, 5000, false);
        EXPECT_EQ(Access::featureInfos(b.core).size(), 3u);
        EXPECT_EQ(log.count("Two in-state features have the same measurement (100.500, 200.250)"), tarq ? 0u : 1u);
        Access::setupFeatureInfo(b.core, 5000, true);
        EXPECT_EQ(Access::featureInfos(b.core).size(), 0u);
    }
}

// Every error state estimated and the longest window allowed: the covariance
// holds 40 + 6 W + 3 F states, so with 20 in-state features a window of
// eight poses (its oldest kept by an anchored feature) takes no ninth. Such
// a keyframe adds no observation to the out-of-state features, whose newest
// measurement would otherwise pair with the previous window pose; with room
// left both grow by one.
TEST(SensorFusionCoreKeyframes, AKeyframeThatFindsTheWindowFullAddsNoObservations) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "room left");
        CoreScene s("<Autocal estimateGravity=\"true\" estimateDelta=\"true\" estimateKa=\"true\" "
                    "estimateKg=\"true\" estimateNa=\"true\" estimateNg=\"true\" estimateOmbc=\"true\" "
                    "estimateTbc=\"true\" estimateOmbg=\"true\"/><Delaylineupdate delayLineSize=\"8\"/>");
        ASSERT_TRUE(s.bootstrap());
        s.feedImu(0.033);
        s.frame(TrackingScene::bodyPose(0, 0, 0));
        State& st = Access::state(*s.core);
        ASSERT_EQ(st.getOffsets().navStateSize(), MAX_NAV_STATE_SIZE);
        ASSERT_EQ(st.numFeatures(), 20);
        SlidingWindowManager& window = Access::ekf(*s.core).getSlidingWindowManager();
        while (st.numSlidingWindowItems() < (full ? 8 : 7)) ASSERT_TRUE(window.appendIMUState());
        const int poses = st.numSlidingWindowItems();
        OutStateFeatureVector& os = Access::outState(*s.core).mFeatures;
        ASSERT_GT(os.size(), 0u);
        std::map<int, int> before;
        for (uint32_t i = 0; i < os.size(); ++i) before[os[i]->getId()] = os[i]->mNumAnchorMeas;
        Access::newKeyframe(*s.core) = true;
        Access::detectKeypoints(*s.core) = false;
        LogCapture log(AR::Common::Logger::ERROR);
        Access::updateOutOfStateFeatures(*s.core, 0);
        EXPECT_EQ(st.numSlidingWindowItems(), full ? poses : poses + 1);
        EXPECT_EQ(log.contains("Sliding window full"), full);
        int checked = 0;
        for (uint32_t i = 0; i < os.size(); ++i) {
            const auto it = before.find(os[i]->getId());
            if (it == before.end() || os[i]->mCurrentTrack.numCamerasTracked() == 0) continue;
            EXPECT_EQ(os[i]->mNumAnchorMeas, it->second + (full ? 0 : 1)) << os[i]->getId();
            ++checked;
        }
        EXPECT_GT(checked, 0);
    }
}

// A still filter state with four identical window poses (the current pose)
// and 20 ranked out-of-state features on the wall, each measured at every
// window pose in both cameras exactly and tracked in this frame's left image.
struct RankedScene {
    static constexpr int N = 20;
    static constexpr int W = 4;
    CoreScene s{"<Features maxInStateMeasure=\"3\"/>"};
    std::vector<OutStateFeature*> features;
    std::vector<V3> worldPoints, leftPoints; // each feature's point in the world and in the left camera

    RankedScene() {
        s.feedImu(0.2);
        s.frame(TrackingScene::bodyPose(0, 0, 0));
        EkfManager& ekf = Access::ekf(*s.core);
        ekf.init(s.t, Access::resetState(*s.core), CoreScene::restAccel());
        Access::stateVectorInitialized(*s.core) = true;
        for (int k = 0; k < W; ++k) EXPECT_TRUE(ekf.getSlidingWindowManager().appendIMUState());
        const State& st = Access::state(*s.core);
        const auto& nav = st.getNavStates();
        const SE3Pose bodyInWorld(SO3Pose(nav.Rsb), nav.Tsb), camInBody(SO3Pose(nav.Ombc), nav.Tbc);
        const SE3Pose worldToRig = (bodyInWorld * camInBody).inverse();
        const FullStereoCameraCalibration& rig = Access::cameras(*s.core);
        const ImgPyramids& pyr = Access::pyramids(*s.core);
        const FrameId left = pyr.mImgPyrVector[0]->getFrameId();
        OutStateFeatureManager& os = Access::outState(*s.core);
        os.reset();
        os.mWeightsGN.resize(N);
        for (int i = 0; i < N; ++i) {
            // Points in the rig frame 2 m ahead, spread over the image.
            const V3 pc(-0.6f + 0.06f * float(i), -0.3f + 0.03f * float(i % 7), 2.0f);
            const V3 world = worldToRig.inverse() * pc;
            worldPoints.push_back(world);
            leftPoints.push_back(pc);
            OutStateFeature* f = os.mFeaturePool.getNewObject();
            f->mId = 1000 + 2 * i;
            f->mSourceCameraIndex = 0;
            f->mCurrentTrack.mTracks.resize(2);
            f->mUndistortedMeas.resize(2);
            f->mUndistortedMeasCov.resize(2);
            FeatWeightsOS& r = os.mWeightsGN[uint32_t(i)];
            r = FeatWeightsOS();
            r.validMeasurementIndex.resize(2);
            for (int c = 0; c < 2; ++c) {
                const V3 p = rig[uint32_t(c)].getCamReferenceToLocal() * (worldToRig * world);
                const V2 ideal(p(0) / p(2), p(1) / p(2));
                for (int k = 0; k < W; ++k) {
                    f->mUndistortedMeas[uint32_t(c)](uint32_t(k), 0) = ideal(0);
                    f->mUndistortedMeas[uint32_t(c)](uint32_t(k), 1) = ideal(1);
                    f->mUndistortedMeasCov[uint32_t(c)][uint32_t(k)] = M2x2(1e-5f, 0.0f, 0.0f, 1e-5f);
                    r.validMeasurementIndex[uint32_t(c)].push_back(k);
                }
                if (c == 0) {
                    PointWithCov m(left);
                    m.cam = ideal;
                    EXPECT_TRUE(rig[0].getIntrinsics().tryIdeal2pixel(ideal, m.pix));
                    m.cov = M2x2(1e-5f, 0.0f, 0.0f, 1e-5f);
                    f->mCurrentTrack[0].init(m);
                    r.taucNf = V3(ideal(0), ideal(1), 1.0f / p(2));
                }
            }
            r.tracked = true;
            r.index = i;
            r.numConstraints = W - 1;
            r.beginMeasIndex = 0;
            r.lastMeasIdx = W - 1;
            r.lastMeasCov = M2x2(1e-5f, 0.0f, 0.0f, 1e-5f);
            r.depth = 2.0f;
            r.depthStd = 0.1f;
            os.mFeatures.push_back(f);
            features.push_back(f);
        }
        os.mNumGN = N;
    }

    // Measured only in the right image, as seen from the source camera 1.
    void measureOnlyInRightCamera(int i) {
        OutStateFeature& f = *features[size_t(i)];
        const FrameId right = Access::pyramids(*s.core).mImgPyrVector[1]->getFrameId();
        PointWithCov m = f.mCurrentTrack[0].mCurrentMeasurement;
        m.frameId = right;
        f.mCurrentTrack[1].init(m);
        f.mCurrentTrack[0].mTrackStatus = false;
        f.mSourceCameraIndex = 1;
    }
};

// 20 ranked records, 20 planned window updates, a budget of 3 and at most 8
// batch updates: records 0..2 are promoted and 0..7 used in batch updates,
// unless a row changes one record.
TEST(SensorFusionCoreKeyframes, PromotionsAndBatchUpdates) {
    const struct {
        const char* name;
        bool delayLine;
        int bestCameraOneRecord, nonPositiveRhoRecord, untrackedRecord;
        std::set<int> promoted, batched;
    } table[] = {
        {"plain", true, -1, -1, -1, {0, 1, 2}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"delay line off", false, -1, -1, -1, {0, 1, 2}, {}},
        {"best camera 1", true, 1, -1, -1, {0, 2}, {0, 2, 3, 4, 5, 6, 7}},
        {"rho <= 0", true, -1, 5, -1, {0, 1, 2}, {0, 1, 2, 3, 4, 6, 7}},
        {"untracked", true, -1, -1, 0, {1, 2}, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto& c : table) {
        RankedScene r;
        ASSERT_TRUE(r.s.initialised);
        Access::parameters(*r.s.core).Delaylineupdate.enabled = c.delayLine;
        OutStateFeatureManager& os = Access::outState(*r.s.core);
        if (c.bestCameraOneRecord >= 0)
            r.measureOnlyInRightCamera(c.bestCameraOneRecord);
        if (c.nonPositiveRhoRecord >= 0)
            os.mWeightsGN[uint32_t(c.nonPositiveRhoRecord)].taucNf[2] = -0.1f;
        if (c.untrackedRecord >= 0)
            os.mWeightsGN[uint32_t(c.untrackedRecord)].tracked = false;
        const int stateBefore = Access::state(*r.s.core).size();
        ASSERT_EQ(Access::budgetMaxNumNewFeat(*r.s.core), 3);
        Access::featureAugmentationAndBatchUpdate(*r.s.core, RankedScene::N);
        std::set<int> promoted, batched;
        for (int i = 0; i < RankedScene::N; ++i) {
            if (r.features[size_t(i)]->mMovedToState) promoted.insert(i);
            if (r.features[size_t(i)]->mNumSlidingWindowUpdates > 0) batched.insert(i);
        }
        EXPECT_EQ(promoted, c.promoted) << c.name;
        EXPECT_EQ(batched, c.batched) << c.name;
        EXPECT_EQ(int(Access::inState(*r.s.core).features().size()), int(c.promoted.size())) << c.name;
        EXPECT_EQ(Access::state(*r.s.core).size(), stateBefore + 3 * int(c.promoted.size())) << c.name;
        EXPECT_EQ(Access::stats(*r.s.core).numStateFeaturesAdded, int(c.promoted.size())) << c.name;
        EXPECT_EQ(Access::stats(*r.s.core).numSWUpdateMeas, c.delayLine ? 8 : 0) << c.name;
    }
}

// A promoted feature's reference view is the left camera at this frame: its
// observation maps world points into that camera (first) and holds the
// camera's pose in the world (second, the inverse), also with the
// rolling-shutter correction on (a still head, so the keypoint row's pose is
// the frame's). The patch warp of every later frame starts from these poses;
// with a world-to-camera pose in the second place the warp of a
// rolling-shutter camera fails on every frame.
TEST(SensorFusionCoreKeyframes, PromotedFeaturesSeeFromTheLeftCamera) {
    for (bool rollingShutter : {false, true}) {
        SCOPED_TRACE(rollingShutter ? "rolling shutter" : "global shutter");
        RankedScene r;
        ASSERT_TRUE(r.s.initialised);
        if (rollingShutter)
            for (uint32_t c = 0; c < Access::cameras(*r.s.core).size(); ++c) {
                AR::CV::RollingShutterCorrector<float>& rs = Access::cameras(*r.s.core)[c].getRSCorrector();
                rs.rsCorrectionEnable = true;
                rs.setLineTime(30e-6f);
                rs.setVelocity(V3(0.0f, 0.0f, 0.0f), V3(0.0f, 0.0f, 0.0f), 0);
            }
        Access::featureAugmentationAndBatchUpdate(*r.s.core, RankedScene::N);
        const InStateFeatureVector& promoted = Access::inState(*r.s.core).features();
        ASSERT_EQ(promoted.size(), 3u);
        for (const InStateFeature& f : promoted) {
            const int i = (f.getId() - 1000) / 2;
            ASSERT_TRUE(i >= 0 && i < RankedScene::N) << f.getId();
            ASSERT_GT(f.getNumObservations(), 0);
            const Observation& obs = f.getObservation();
            const V3& world = r.worldPoints[size_t(i)];
            const V3 inCamera = obs.first * world, back = obs.second * inCamera;
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(inCamera[k], r.leftPoints[size_t(i)][k], 1e-4f) << "feature " << i;
                EXPECT_NEAR(back[k], world[k], 1e-4f) << "feature " << i;
            }
        }
    }
}

} // namespace
