/*
 * Takes a feature that is tracked outside the state through setup from a depth estimate, tracking,
 * depth refinement, rejected measurements and clearing. Every test starts from a fresh Spawned,
 * whose feature s.f has id 11 and sits at depth 2. Measurements are fed by announcing the frame
 * with prepareTrackingNewFrame and then calling applyNewMeasurement; the trajectory tests call
 * track and then prepareForSlidingWindow once per frame. Outcomes are read from the feature's
 * fields and from captured log messages.
 */
#include "VIO/OutStateFeature.h"

#include "FeatureFrames.h"
#include "LogCapture.h"

#include "AR/Math/MathDebugging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FrameId;
using VIO::PointWithCov;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using VIO::Testing::Frame;
using VIO::Testing::meas;
using VIO::Testing::Spawned;
using VIO::DepthEst;
using VIO::OutStateFeature;

TEST(OutStateFeature, InitSetsUpTheInverseDepthFilterFromTheDepthEstimate) {
    Spawned s;
    // The filter holds inverse depth, so depth 2 appears as 1 / 2 = 0.5.
    EXPECT_FLOAT_EQ(s.f.mTriangulationFilter.inverseDepthCoordStateVec(2), 0.5f);
    EXPECT_NEAR(s.f.mTriangulationFilter.P, 0.0025f, 1e-9f);
    EXPECT_FALSE(s.f.hasGN3Dlocation());
    EXPECT_EQ(s.f.getId(), 11);
}

TEST(OutStateFeature, GaussNewtonLocationRefusesZeroAndBrokenVectors) {
    Spawned s;
    LogCapture log;
    s.f.setGN3DLocation(V3(0, 0, 0));
    EXPECT_TRUE(log.contains("loc_s != V3(AR::Math::ZeroVector())"));
    s.f.setGN3DLocation(V3(std::numeric_limits<float>::quiet_NaN(), 1, 1));
    EXPECT_TRUE(log.contains("isGoodVector(loc_s)"));
    // Neither refused vector may leave the location marked as set.
    EXPECT_FALSE(s.f.hasGN3Dlocation());
    // A point 1e-3 from the origin is accepted, so the zero check compares with exact zero and is
    // no minimum depth at this scale.
    s.f.setGN3DLocation(V3(0, 0, 1e-3f));
    EXPECT_TRUE(s.f.hasGN3Dlocation());
}

TEST(OutStateFeature, TrajectoryRecordsRowsAndInfiniteCovarianceWhereUntracked) {
    Spawned s;
    // Camera 0 tracks this frame and camera 1 does not.
    s.track(200, true, false);
    s.f.prepareForSlidingWindow(3, 3, 2);
    ASSERT_EQ(s.f.mUndistortedMeas.size(), 2u);
    // The pixel lies at 80 + 200 % 7 = 84, and (84 - 80) / 100 gives 0.04.
    EXPECT_FLOAT_EQ(s.f.mUndistortedMeas[0](0, 0), (80.0f + float(200 % 7) - 80) / 100);
    EXPECT_FLOAT_EQ(s.f.mUndistortedMeasCov[0][0](0, 0), 1e-4f);
    // Infinite variance is the mark of an untracked frame. The measurement row itself is not
    // rewritten, so a reader has to look at the covariance before using it.
    EXPECT_TRUE(std::isinf(s.f.mUndistortedMeasCov[1][0](0, 0)));
    EXPECT_TRUE(std::isinf(s.f.mUndistortedMeasCov[1][0](1, 1)));
    EXPECT_EQ(s.f.mUndistortedMeas[1](0, 0), 0.0f);  // the row keeps its old value
}

TEST(OutStateFeature, ReadinessFlagsAndTheFullTrajectory) {
    Spawned s;
    // The trajectory has 32 rows, which this loop fills exactly. Full updates become possible with
    // the third frame, partial ones with the fourth.
    for (int k = 1; k <= 32; ++k) {
        s.track(100 + 33 * k, true, true);
        s.f.prepareForSlidingWindow(3, 3, 2);
        EXPECT_EQ(s.f.mReadyForUpdate, k >= 3) << k;
        EXPECT_EQ(s.f.mReadyForPartialUpdate, k >= 4) << k;
    }
    // The last row belongs to time 1156, and 1156 % 7 = 1 gives 0.01.
    EXPECT_EQ(s.f.mUndistortedMeas[1](31, 0), (80.0f + float((100 + 33 * 32) % 7) - 80) / 100);
    // The 33rd frame finds no free row: the current track is emptied and partial updates are
    // switched off, while the feature stays ready for a full update.
    s.track(100 + 33 * 33, true, true);
    LogCapture log(AR::Common::Logger::WARNING);
    s.f.prepareForSlidingWindow(3, 3, 2);
    EXPECT_TRUE(log.contains("Feature 11 tracked for 33 frames. No more space for trajectory. Should be very rare."));
    EXPECT_EQ(s.f.mCurrentTrack.numCamerasTracked(), 0);
    EXPECT_FALSE(s.f.mReadyForPartialUpdate);
    EXPECT_TRUE(s.f.mReadyForUpdate);
}

TEST(OutStateFeature, MeasurementsRefineTheDepthAndANullPoseIsNotFollowed) {
    Spawned s;
    // Camera 0.2 m to the right: the true point (0, 0, 1.5) shows at x = -0.2 / 1.5.
    const SE3Pose moved(AR::Math::SO3<float>(), V3(-0.2f, 0, 0));
    for (int k = 1; k <= 6; ++k) {
        const int64_t t = 100 + 33 * k;
        s.f.prepareTrackingNewFrame(FrameId(t, 0), V2(80, 60), true);
        PointWithCov m = meas(80, 60, t, 0);
        // The starting depth of 2 would predict x = -0.1. The gap to -0.133 pulls the filter
        // towards 1.5, and the small covariance lets six frames suffice.
        m.cam = V2(-0.2f / 1.5f, 0.0f);
        m.cov(0, 0) = m.cov(1, 1) = 1e-6f;
        s.f.applyNewMeasurement(m, true, false, 0.033f, &moved);
    }
    EXPECT_NEAR(1.0f / s.f.mTriangulationFilter.inverseDepthCoordStateVec(2), 1.5f, 0.01f);
    EXPECT_NEAR(s.f.get3Dlocation()(2), 1.5f, 0.01f);
    EXPECT_LT(s.f.mFilterDepthVar, 0.01f);
    EXPECT_EQ(s.f.mNumMissedMeas, 0);

    // The count is taken before the call with a null pose, so an equal count afterwards shows that
    // the filter was not updated.
    const int updates = s.f.mTriangulationFilter.numUpdates;
    LogCapture log;
    s.f.prepareTrackingNewFrame(FrameId(400, 0), V2(80, 60), true);
    s.f.applyNewMeasurement(meas(80, 60, 400, 0), true, false, 0.033f, nullptr);
    EXPECT_TRUE(log.contains("curPose_w2c"));
    EXPECT_EQ(s.f.mTriangulationFilter.numUpdates, updates);
    s.f.prepareTrackingNewFrame(FrameId(433, 0), V2(80, 60), true);
    // A frame without a measurement is counted as missed, even though a pose is given.
    s.f.applyNewMeasurement(PointWithCov(FrameId(433, 0)), false, false, 0.033f, &moved);
    EXPECT_EQ(s.f.mNumMissedMeas, 1);
}

// A camera in whose image plane the point lies (depth 0) gives the depth
// filter no usable geometry: the measurement is dropped like a rejected one and
// the feature keeps its finite location and depth variance.
TEST(OutStateFeature, MeasurementFromACameraAtTheDepthOfThePointIsRejected) {
    Spawned s;
    const V3 before = s.f.get3Dlocation();
    const float varBefore = s.f.mFilterDepthVar;
    const SE3Pose level(AR::Math::SO3<float>(), V3(0, 0, -2));  // the point (0, 0, 2) at z = 0
    s.f.prepareTrackingNewFrame(FrameId(133, 0), V2(80, 60), true);
    PointWithCov m = meas(81, 60, 133, 0);
    m.cam = V2(0.01f, 0.0f);
    LogCapture log(AR::Common::Logger::INFO);
    s.f.applyNewMeasurement(m, true, false, 0.033f, &level);
    EXPECT_TRUE(log.contains("Measurement removed from OOS feature 11"));
    EXPECT_EQ(s.f.mNumMissedMeas, 1);
    // A rejected measurement also loses its tracked status, so the current track no longer counts
    // it.
    EXPECT_FALSE(s.f.mCurrentTrack[0].mTrackStatus);
    EXPECT_TRUE(AR::Math::isGoodVector(s.f.get3Dlocation()));
    // Compared exactly, because a rejection must leave the estimate untouched rather than nearly
    // so.
    EXPECT_EQ(s.f.get3Dlocation()(2), before(2));
    EXPECT_EQ(s.f.mFilterDepthVar, varBefore);
    EXPECT_FLOAT_EQ(s.f.mTriangulationFilter.inverseDepthCoordStateVec(2), 0.5f);
}

TEST(OutStateFeature, ClearRestoresTheRecycledState) {
    Spawned s;
    // The fields are first moved away from their cleared values; otherwise the checks would pass
    // even if clear did nothing.
    s.f.mReadyForUpdate = s.f.mMovedToState = s.f.mIsMapDuplicate = true;
    s.f.mNumAnchorMeas = 5;
    s.f.mFilterDepthVar = 3;
    s.f.clear();
    EXPECT_FALSE(s.f.mReadyForUpdate || s.f.mMovedToState || s.f.mIsMapDuplicate);
    EXPECT_EQ(s.f.mNumAnchorMeas, 0);
    // The cleared variance is 100, not zero, so a recycled feature does not start out looking
    // certain of its depth.
    EXPECT_EQ(s.f.mFilterDepthVar, 100.0f);
    EXPECT_FALSE(s.f.mTriangulationFilter.isSetUp);
    EXPECT_EQ(s.f.getNumObservations(), 0);
}

} // namespace
