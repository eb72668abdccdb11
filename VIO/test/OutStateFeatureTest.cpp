#include "VIO/InStateFeature.h"
#include "VIO/OutStateFeature.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::DepthEst;
using VIO::FrameId;
using VIO::InStateFeature;
using VIO::OutStateFeature;
using VIO::PointWithCov;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;

std::unique_ptr<AR::CV::Image8> texture(const char* cam, int64_t t) {
    auto im = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(160, 120), static_cast<unsigned char>(0));
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>((x * 7) ^ (y * 13));
    im->setCamId(AR::CV::CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

struct Frame {
    std::unique_ptr<AR::CV::Image8> left = texture("left", 100), right = texture("right", 100);
    VIO::ImgPyramids pyramids;
    Frame() {
        VIO::ImgPtrVector v;
        v.mImages.push_back(left.get());
        v.mImages.push_back(right.get());
        VIO::TaskPerCameraVector tasks;
        tasks.push_back({0, 3, true, true, true});
        tasks.push_back({1, 3, true, true, true});
        pyramids.setImages(v, tasks, false);
    }
};

PointWithCov meas(float x, float y, int64_t t, int cam) {
    PointWithCov m{FrameId(t, cam)};
    m.pix = V2(x, y);
    m.cam = V2((x - 80) / 100, (y - 60) / 100);
    m.cov(0, 0) = m.cov(1, 1) = 1e-4f;
    m.cov(0, 1) = m.cov(1, 0) = 0.0f;
    return m;
}

// A feature at 2 m +- 0.2 m seen by camera 0 at the origin.
struct Spawned {
    Frame frame;
    OutStateFeature f;
    Spawned() {
        EXPECT_TRUE(f.init(meas(80, 60, 100, 0), V3(0, 0, 2), DepthEst(2.0f, 0.2f, DepthEst::SET_FROM_STEREO, FrameId(100, 0)),
                           7, frame.pyramids, SE3Pose(), SE3Pose(), 11, nullptr));
    }
    // Marks the feature measured in the given cameras for frame t.
    void track(int64_t t, bool cam0, bool cam1) {
        const bool on[2] = {cam0, cam1};
        for (int c = 0; c < 2; ++c) {
            f.prepareTrackingNewFrame(FrameId(t, c), V2(80, 60), true);
            if (on[c]) {
                PointWithCov m = meas(80.0f + float(t % 7), 60, t, c);
                f.applyNewMeasurementInternal(m, true, false);
            }
        }
    }
};

TEST(OutStateFeature, InitSetsUpTheInverseDepthFilterFromTheDepthEstimate) {
    Spawned s;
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
    EXPECT_FALSE(s.f.hasGN3Dlocation());
    s.f.setGN3DLocation(V3(0, 0, 1e-3f));
    EXPECT_TRUE(s.f.hasGN3Dlocation());
}

TEST(OutStateFeature, TrajectoryRecordsRowsAndInfiniteCovarianceWhereUntracked) {
    Spawned s;
    s.track(200, true, false);
    s.f.prepareForSlidingWindow(3, 3, 2);
    ASSERT_EQ(s.f.mUndistortedMeas.size(), 2u);
    EXPECT_FLOAT_EQ(s.f.mUndistortedMeas[0](0, 0), (80.0f + float(200 % 7) - 80) / 100);
    EXPECT_FLOAT_EQ(s.f.mUndistortedMeasCov[0][0](0, 0), 1e-4f);
    EXPECT_TRUE(std::isinf(s.f.mUndistortedMeasCov[1][0](0, 0)));
    EXPECT_TRUE(std::isinf(s.f.mUndistortedMeasCov[1][0](1, 1)));
    EXPECT_EQ(s.f.mUndistortedMeas[1](0, 0), 0.0f);  // the row keeps its old value
}

TEST(OutStateFeature, ReadinessFlagsAndTheFullTrajectory) {
    Spawned s;
    for (int k = 1; k <= 32; ++k) {
        s.track(100 + 33 * k, true, true);
        s.f.prepareForSlidingWindow(3, 3, 2);
        EXPECT_EQ(s.f.mReadyForUpdate, k >= 3) << k;
        EXPECT_EQ(s.f.mReadyForPartialUpdate, k >= 4) << k;
    }
    EXPECT_EQ(s.f.mUndistortedMeas[1](31, 0), (80.0f + float((100 + 33 * 32) % 7) - 80) / 100);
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
        m.cam = V2(-0.2f / 1.5f, 0.0f);
        m.cov(0, 0) = m.cov(1, 1) = 1e-6f;
        s.f.applyNewMeasurement(m, true, false, 0.033f, &moved);
    }
    EXPECT_NEAR(1.0f / s.f.mTriangulationFilter.inverseDepthCoordStateVec(2), 1.5f, 0.01f);
    EXPECT_NEAR(s.f.get3Dlocation()(2), 1.5f, 0.01f);
    EXPECT_LT(s.f.mFilterDepthVar, 0.01f);
    EXPECT_EQ(s.f.mNumMissedMeas, 0);

    const int updates = s.f.mTriangulationFilter.numUpdates;
    LogCapture log;
    s.f.prepareTrackingNewFrame(FrameId(400, 0), V2(80, 60), true);
    s.f.applyNewMeasurement(meas(80, 60, 400, 0), true, false, 0.033f, nullptr);
    EXPECT_TRUE(log.contains("curPose_w2c"));
    EXPECT_EQ(s.f.mTriangulationFilter.numUpdates, updates);
    s.f.prepareTrackingNewFrame(FrameId(433, 0), V2(80, 60), true);
    s.f.applyNewMeasurement(PointWithCov(FrameId(433, 0)), false, false, 0.033f, &moved);
    EXPECT_EQ(s.f.mNumMissedMeas, 1);
}

TEST(OutStateFeature, ClearRestoresTheRecycledState) {
    Spawned s;
    s.f.mReadyForUpdate = s.f.mMovedToState = s.f.mIsMapDuplicate = true;
    s.f.mNumAnchorMeas = 5;
    s.f.mFilterDepthVar = 3;
    s.f.clear();
    EXPECT_FALSE(s.f.mReadyForUpdate || s.f.mMovedToState || s.f.mIsMapDuplicate);
    EXPECT_EQ(s.f.mNumAnchorMeas, 0);
    EXPECT_EQ(s.f.mFilterDepthVar, 100.0f);
    EXPECT_FALSE(s.f.mTriangulationFilter.isSetUp);
    EXPECT_EQ(s.f.getNumObservations(), 0);
}

// ---------------------------------------------------------------------------

TEST(InStateFeature, ConstructionAndClearGiveTheUnsetValues) {
    InStateFeature f;
    const auto expectUnset = [](const InStateFeature& g) {
        EXPECT_EQ(g.mAnchorPoseIdx, -1);
        EXPECT_EQ(g.mTimeSinceMeasured, -1.0);
        EXPECT_EQ(g.mRobustWeight, 0.0f);
        EXPECT_FALSE(g.mIsInverseDepth);
        EXPECT_EQ(g.mMaxAge, 0.5f);
        EXPECT_EQ(g.mNumConsecutiveClipped, 0);
        EXPECT_FALSE(g.mIsMapDuplicate);
    };
    expectUnset(f);
    f.mAnchorPoseIdx = 3;
    f.mTimeSinceMeasured = 2;
    f.mNumConsecutiveClipped = 4;
    f.mIsInverseDepth = f.mIsMapDuplicate = true;
    f.clear();
    expectUnset(f);
}

TEST(InStateFeature, AgeIsSummedPerCameraCallAndFrozenByClipping) {
    Frame frame;
    InStateFeature f;
    ASSERT_TRUE(f.init(meas(80, 60, 100, 0), frame.pyramids, SE3Pose(), SE3Pose(), -1, 4, true, 9, 0.5f, nullptr));
    EXPECT_EQ(f.mTimeSinceMeasured, 0.0);
    EXPECT_EQ(f.mRobustWeight, 0.0f);
    struct Step {
        bool status, clipped;
        float dt;
        double age;
        int clippedCount;
    };
    const Step steps[] = {
        {false, false, 0.033f, double(0.033f), 0},
        {false, false, 0.033f, double(0.033f) * 2, 0},
        {false, true, 0.033f, double(0.033f) * 2, 1},
        {false, true, 0.033f, double(0.033f) * 2, 2},
        {false, true, 0.033f, double(0.033f) * 2, 3},
        {true, false, 0.033f, 0.0, 0},
    };
    int64_t t = 100;
    for (const Step& s : steps) {
        t += 33;
        f.prepareTrackingNewFrame(FrameId(t, 0), V2(80, 60), true);
        f.applyNewMeasurement(s.status ? meas(80, 60, t, 0) : PointWithCov(FrameId(t, 0)), s.status, s.clipped, s.dt,
                              nullptr);
        EXPECT_DOUBLE_EQ(f.mTimeSinceMeasured, s.age) << t;
        EXPECT_EQ(f.mNumConsecutiveClipped, s.clippedCount) << t;
    }
    LogCapture log;
    f.prepareTrackingNewFrame(FrameId(t + 33, 0), V2(80, 60), true);
    f.applyNewMeasurement(PointWithCov(FrameId(t + 33, 0)), false, false, -0.01f, nullptr);
    EXPECT_TRUE(log.contains("status || deltaFrameTime>=0"));
    EXPECT_DOUBLE_EQ(f.mTimeSinceMeasured, double(-0.01f));
}

TEST(InStateFeature, PromotionKeepsIdentityAndRefusesAnUntrackedFeature) {
    Spawned s;
    s.track(200, false, true);
    InStateFeature f;
    Frame later;
    for (auto& p : later.pyramids.mImgPyrVector) p->level(0).setDataTimestamp(200);
    ASSERT_TRUE(f.init(s.f, later.pyramids, SE3Pose(), SE3Pose(), 2, false, 0.7f, nullptr));
    EXPECT_EQ(f.getId(), 11);
    EXPECT_EQ(f.getFASTHarrisScore(), 7u);
    EXPECT_EQ(f.mAnchorPoseIdx, 2);
    EXPECT_EQ(f.mMaxAge, 0.7f);
    EXPECT_EQ(f.getSourceCameraIndex(), 1);

    OutStateFeature lost;
    LogCapture log;
    InStateFeature g;
    EXPECT_FALSE(g.init(lost, later.pyramids, SE3Pose(), SE3Pose(), 0, false, 0.5f, nullptr));
    EXPECT_TRUE(log.contains("osFeat.numCamerasTracked() > 0"));
}

} // namespace
