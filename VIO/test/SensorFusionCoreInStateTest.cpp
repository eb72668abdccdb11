// The in-state feature update of the sensor-fusion core on rendered stereo
// frames of a wall 2 m in front of a still rig, after a real bootstrap.
#include "FakeMapper.h"
#include "SensorFusionCoreScene.h"


#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using namespace VIO;
using namespace VIO::Testing;

float distance(const V3& a, const V3& b) { return AR::Math::length(V3(a - b)); }

// A fake mapper bound to the core's parameters, rig and state.
VIO::testing::FakeMapper& installFakeMapper(CoreScene& s) {
    auto fake = std::make_unique<VIO::testing::FakeMapper>();
    AR::Common::ConfigNode none;
    fake->init(Access::parameters(*s.core), Access::cameras(*s.core), Access::stateManager(*s.core), none);
    VIO::testing::FakeMapper& ref = *fake;
    Access::mapper(*s.core) = std::move(fake);
    return ref;
}

// The sliding window is trimmed once it holds delayLineSize (4) poses.
TEST(SensorFusionCoreInState, WindowUpkeepFromFourPoses) {
    const struct {
        int windowPoses, expectedAfter;
    } table[] = {{1, 1}, {3, 3}, {4, 3}, {5, 4}};
    for (const auto& c : table) {
        CoreScene s;
        ASSERT_TRUE(s.bootstrap());
        EkfManager& ekf = Access::ekf(*s.core);
        while (Access::state(*s.core).numSlidingWindowItems() < c.windowPoses)
            ASSERT_TRUE(ekf.getSlidingWindowManager().appendIMUState());
        const InStateFeatureVector& features = Access::inState(*s.core).features();
        s.feedImu(0.033);
        s.frame(TrackingScene::bodyPose(0, 0, 0));
        LogCapture log(AR::Common::Logger::INFO);
        int tracked = -1;
        Access::updateInstateFeatures(*s.core, tracked);
        EXPECT_EQ(Access::state(*s.core).numSlidingWindowItems(), c.expectedAfter) << c.windowPoses;
        EXPECT_EQ(log.contains("DELIMU: " + std::to_string(s.t) + " 0"), c.expectedAfter < c.windowPoses)
            << c.windowPoses;
        EXPECT_GT(tracked, 0);
        EXPECT_EQ(Access::state(*s.core).numFeatures(), int(features.size()));
    }
}

// The mapper is told the pose, offered the removed features and asked for at
// most maxFeaturesToTrack minus the in-state features.
TEST(SensorFusionCoreInState, MapBudgetIsWhatTheInStateFeaturesLeave) {
    const struct {
        int maxFeaturesToTrack;
        bool budgetFromCount;
    } table[] = {{30, true}, {12, false}};
    for (const auto& c : table) {
        CoreScene s("<Mapping maxFeaturesToTrack=\"" + std::to_string(c.maxFeaturesToTrack) + "\"/>");
        ASSERT_TRUE(s.bootstrap());
        VIO::testing::FakeMapper& fake = installFakeMapper(s);
        s.feedImu(0.033);
        s.frame(TrackingScene::bodyPose(0, 0, 0));
        int tracked = -1;
        Access::updateInstateFeatures(*s.core, tracked);
        ASSERT_GE(fake.calls.size(), 4u);
        EXPECT_EQ(fake.calls[1], "preTrack");
        EXPECT_EQ(fake.calls[2], "addFeatures");
        EXPECT_EQ(fake.calls[3], "getFeaturesToTrack");
        EXPECT_EQ(fake.lastInStateCount, Access::inState(*s.core).features().size());
        const int expected = c.budgetFromCount ? 30 - int(fake.lastInStateCount) : 0;  // 20 features > 12
        EXPECT_EQ(fake.lastBudget, expected) << c.maxFeaturesToTrack;
        EXPECT_EQ(Access::numMapFeaturesSelectedForTracking(*s.core), 0);
    }
}

// Right after the bootstrap no in-state feature is measured in camera 1:
// camera 1 gets no update at all (not even the map one), camera 0 still runs
// its map-feature update.
TEST(SensorFusionCoreInState, ACameraAboveZeroWithoutMeasurementsGetsNoUpdate) {
    CoreScene s;
    ASSERT_TRUE(s.bootstrap());
    VIO::testing::FakeMapper& fake = installFakeMapper(s);
    VIO::Testing::PlainFeature mapFeature;
    fake.features.push_back(&mapFeature);
    const State before = Access::state(*s.core);
    LogCapture log(AR::Common::Logger::INFO);
    Access::updateEkfFromInstateFeaturesOneCamera(*s.core, FrameId(s.t, 1));
    EXPECT_TRUE(log.contains("SensorFusionCore::updateEkfFromInstateFeaturesOneCamera: No measurements in Cam 1"));
    EXPECT_TRUE(fake.measurementCameras.empty());
    const State& after = Access::state(*s.core);
    for (int i = 0; i < before.size(); ++i) EXPECT_EQ(after.P()(size_t(i), size_t(i)), before.P()(size_t(i), size_t(i)));

    Access::updateEkfFromInstateFeaturesOneCamera(*s.core, FrameId(s.t, 0));
    ASSERT_EQ(fake.measurementCameras.size(), 1u);
    EXPECT_EQ(fake.measurementCameras[0], 0);
}

// A map-feature measurement with more rows than the filter's matrices hold
// never reaches the filter.
TEST(SensorFusionCoreInState, AMapMeasurementOverTheLargestStateIsSkipped) {
    struct Oversized : FeatureMeasurement {
        mutable bool used = false;
        int dimension() const override { return MAX_STATE_SIZE + 2; }
        void computePHt(MatView&, const State&) const override { used = true; }
    };
    struct OversizedMapper : VIO::testing::FakeMapper {
        Oversized oversized;
        FeatureMeasurement& setupMeasurement(int camIdx, const V3&) override {
            measurementCameras.push_back(camIdx);
            return oversized;
        }
    };
    CoreScene s;
    ASSERT_TRUE(s.bootstrap());
    auto mapper = std::make_unique<OversizedMapper>();
    OversizedMapper& fake = *mapper;
    VIO::Testing::PlainFeature mapFeature;
    fake.features.push_back(&mapFeature);
    Access::mapper(*s.core) = std::move(mapper);
    LogCapture log(AR::Common::Logger::ERROR);
    Access::updateEkfFromInstateFeaturesOneCamera(*s.core, FrameId(s.t, 0));
    ASSERT_EQ(fake.measurementCameras.size(), 1u);
    EXPECT_FALSE(fake.oversized.used);
    EXPECT_TRUE(log.contains("mapperMeas->dimension() <= MAX_STATE_SIZE"));
    EXPECT_TRUE(log.contains("Map-feature measurement of 150 rows in Cam 0 skipped"));
}

// Frames of a still rig run through the steps in the pipeline's order after a
// bootstrap; before each in-state update the filter position is pushed 2 cm
// off the (unchanged) bootstrap position, and each update pulls it back.
// Then one feature's right measurement, moved 5 px across the epipolar line,
// is rejected as a stereo outlier (the mid-point puts it 2.5 px off the
// reprojection, so the limit is 2 px here); the others stay inliers.
TEST(SensorFusionCoreInState, SequenceUpdatesLowerThePoseErrorAndRejectAStereoOutlier) {
    CoreScene s("<Stereo maxStereoFeatureTrackError=\"2.0\"/>");
    ASSERT_TRUE(s.bootstrap());
    VIO::testing::FakeMapper& fake = installFakeMapper(s);  // the mapper path runs the stereo outlier test
    const V3 truth = Access::state(*s.core).getNavStates().Tsb;
    const V3 push(0.012f, -0.01f, 0.012f);
    for (int frame = 0; frame < 3; ++frame) {
        s.feedImu(0.033);
        s.frame(TrackingScene::bodyPose(0, 0, 0));
        V3& Tsb = Access::state(*s.core).getNavStates().Tsb;
        Tsb = truth + push;
        const float before = distance(Tsb, truth);
        int tracked = -1;
        Access::updateInstateFeatures(*s.core, tracked);
        const float after = distance(Access::state(*s.core).getNavStates().Tsb, truth);
        EXPECT_LT(after, 0.75f * before) << "frame " << frame;
        EXPECT_GT(tracked, 10) << "frame " << frame;
        Access::newKeyframe(*s.core) = Access::checkForNewKeyframe(*s.core);
        Access::detectKeypoints(*s.core) = Access::checkForCornerDetection(*s.core);
        Access::updateOutOfStateFeatures(*s.core, tracked);
    }
    EXPECT_EQ(fake.lastBudget, 30 - int(fake.lastInStateCount));

    const ImgPyramids& pyr = Access::pyramids(*s.core);
    const FrameId left = pyr.mImgPyrVector[0]->getFrameId(), right = pyr.mImgPyrVector[1]->getFrameId();
    InStateFeatureVector& features = Access::inState(*s.core).features();
    int moved = -1, bothBefore = 0;
    for (uint32_t i = 0; i < features.size(); ++i) {
        const bool both = features[i].mCurrentTrack[0].getTrackStatus(left) &&
                          features[i].mCurrentTrack[1].getTrackStatus(right);
        bothBefore += both;
        if (both && moved < 0)
            moved = int(i);
    }
    ASSERT_GE(moved, 0);
    V2& pix = features[uint32_t(moved)].mCurrentTrack[1].mCurrentMeasurement.pix;
    pix = V2(pix(0), pix(1) + 5.0f);
    Access::stats(*s.core).numISFeaturesMatching = Access::inState(*s.core).countTracked(pyr);
    Access::detectOutliersAndResetTrackStatus(*s.core, FeatureBasePtrVector());
    int bothAfter = 0;
    for (uint32_t i = 0; i < features.size(); ++i)
        bothAfter += features[i].mCurrentTrack[0].getTrackStatus(left) &&
                     features[i].mCurrentTrack[1].getTrackStatus(right);
    EXPECT_TRUE(features[uint32_t(moved)].mCurrentTrack[1].mOutlier);
    EXPECT_TRUE(features[uint32_t(moved)].mCurrentTrack[0].mOutlier);
    EXPECT_EQ(bothAfter, bothBefore - 1);

    // Without in-state tracking in the right camera's task nothing is rejected.
    int other = -1;
    for (uint32_t i = 0; i < features.size() && other < 0; ++i)
        if (features[i].mCurrentTrack[0].getTrackStatus(left) && features[i].mCurrentTrack[1].getTrackStatus(right))
            other = int(i);
    ASSERT_GE(other, 0);
    V2& otherPix = features[uint32_t(other)].mCurrentTrack[1].mCurrentMeasurement.pix;
    otherPix = V2(otherPix(0), otherPix(1) + 5.0f);
    for (TaskPerCamera& task : Access::cameraTasks(*s.core))
        if (task.cameraIdx == 1)
            task.trackInStateFeatures = false;
    Access::stats(*s.core).numISFeaturesMatching = Access::inState(*s.core).countTracked(pyr);
    Access::detectOutliersAndResetTrackStatus(*s.core, FeatureBasePtrVector());
    EXPECT_FALSE(features[uint32_t(other)].mCurrentTrack[1].mOutlier);
    EXPECT_TRUE(features[uint32_t(other)].mCurrentTrack[1].getTrackStatus(right));
}

// The smallest tracked depth deviation reaches the reset logic from camera 0 only.
TEST(SensorFusionCoreInState, DepthUncertaintyReachesTheResetStateFromCameraZeroOnly) {
    CoreScene s;
    ASSERT_TRUE(s.bootstrap());
    ResetState& rs = Access::resetState(*s.core);
    const float refBefore = rs.mDepthUncRef;
    const int countBefore = rs.mDepthUncCount;
    Access::updateInStateFeatureDepthPoints(*s.core, FrameId(s.t, 1));
    EXPECT_EQ(rs.mDepthUncRef, refBefore);
    EXPECT_EQ(rs.mDepthUncCount, countBefore);
    Access::updateInStateFeatureDepthPoints(*s.core, FrameId(s.t, 0));
    EXPECT_TRUE(rs.mDepthUncRef != refBefore || rs.mDepthUncCount != countBefore);
}

} // namespace
