/*
 * Checks how FeatureInfo condenses a feature for one time stamp into pixels, depth and deviation
 * per camera, a weight and a 3-D position. The tests fill a feature by hand through setTracks,
 * build a FeatureInfo from it with a rig and the time kT, and compare the public fields. Neither
 * images nor a filter take part, so the expected numbers follow from what setTracks wrote.
 * Assertions raised during construction are read from a LogCapture, which has to exist before the
 * FeatureInfo is built.
 */
#include "VIO/FeatureInfo.h"

#include "VIO/InStateFeature.h"
#include "VIO/OutStateFeature.h"

#include "LogCapture.h"
#include "../../CV/test/Camera/TestCameraModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FeatureInfo;
using VIO::V2;
using VIO::V3;
using Rig = AR::CV::FullStereoCameraCalibration<float>;

constexpr long long kT = 2000000000;

// The cameras share one model and differ in name only; what the tests vary is how many of them the
// rig holds.
Rig rigOf(int numCameras) {
    Rig rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    const auto model = AR::CV::Testing::makeRadialModel();
    for (int i = 0; i < numCameras; ++i) {
        const char* name = i == 0 ? "left" : "right";
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId(name)};
        // What init prints is captured and dropped to keep the test output readable. gtest allows
        // one stdout capture at a time, so it is ended before the next pass of the loop starts
        // another.
        testing::internal::CaptureStdout();
        cam.init(model, AR::Math::SE3<float>(), AR::CV::CamImageId(name), false, 0,
                 CaptureDetails{}, 0);
        testing::internal::GetCapturedStdout();
        rig.push_back(cam);
    }
    return rig;
}

// Camera c: predicted at (10c + 1, 2), measured at (10c + 3, 4) when tracked,
// depth 2 + c with deviation 0.1 for the frame at `depthTime`.
template <class F>
void setTracks(F& f, const bool tracked[2], const long long depthTime[2]) {
    // Two tracks exist whatever the size of the rig, so a one-camera rig meets a feature with one
    // track too many.
    f.mCurrentTrack.mTracks.resize(2);
    for (int c = 0; c < 2; ++c) {
        auto& t = f.mCurrentTrack[c];
        const VIO::FrameId id(kT, c);
        t.mPredictedLocationPix = V2(10.0f * c + 1.0f, 2.0f);
        t.mCurrentMeasurement.frameId = id;
        // An untracked camera gets (-1, -1), which differs from the (0, 0) that FeatureInfo has to
        // report; a measurement copied without looking at the status would show.
        t.mCurrentMeasurement.pix = tracked[c] ? V2(10.0f * c + 3.0f, 4.0f) : V2(-1.0f, -1.0f);
        t.mTrackStatus = tracked[c];
        t.mDepthEstimate = VIO::DepthEst(2.0f + c, 0.1f, VIO::DepthEst::SET_FROM_STEREO, VIO::FrameId(depthTime[c], c));
    }
    f.mId = 17;
    f.mFASTHarrisScore = 345;
    f.mNumFramesMeasured = 6;
}

TEST(FeatureInfo, PerCameraEntries) {
    // The later rows each change one thing against the first: the age of a depth estimate, the
    // track status, or the rig's size.
    struct Case {
        const char* name;
        int rigCameras;
        bool tracked[2];
        long long depthTime[2];
    } cases[] = {
        {"both current", 2, {true, true}, {kT, kT}},
        {"old estimate in camera 1", 2, {true, true}, {kT, kT - 33000000}},
        {"camera 0 untracked", 2, {false, true}, {kT, kT}},
        {"one-camera rig", 1, {true, true}, {kT, kT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VIO::InStateFeature f;
        setTracks(f, c.tracked, c.depthTime);
        const FeatureInfo info(FeatureInfo::POINT_IN_STATE, f, rigOf(c.rigCameras), kT);
        EXPECT_EQ(info.mId, 17);
        EXPECT_EQ(info.mScore, 345u);
        EXPECT_EQ(info.mNumFramesMeasured, 6);
        // This constructor is given the type and leaves the weight infinite; the ones without a
        // type argument fill it in, as the next two tests check.
        EXPECT_TRUE(std::isinf(info.mWeight));
        ASSERT_EQ(info.mCams.size(), 2u);
        ASSERT_EQ(info.mDepth.size(), 2u);
        ASSERT_EQ(info.mDepthStd.size(), 2u);
        for (int cam = 0; cam < 2; ++cam) {
            SCOPED_TRACE(cam);
            const bool inRig = cam < c.rigCameras;
            // Depth counts only when it was estimated for the very time asked for. In the second
            // case camera 1 is 33000000 too old and reports -1 for depth and deviation, while its
            // pixels are still filled in.
            const bool depthNow = inRig && c.depthTime[cam] == kT;
            EXPECT_EQ(info.mDepth[cam], depthNow ? 2.0f + cam : -1.0f);
            EXPECT_EQ(info.mDepthStd[cam], depthNow ? 0.1f : -1.0f);
            const auto& e = info.mCams[cam];
            EXPECT_EQ(e.mPredictedPix, inRig ? V2(10.0f * cam + 1.0f, 2.0f) : V2(0.0f, 0.0f));
            const bool tracked = inRig && c.tracked[cam];
            EXPECT_EQ(e.mTracked, tracked);
            EXPECT_EQ(e.mMeasuredPix, tracked ? V2(10.0f * cam + 3.0f, 4.0f) : V2(0.0f, 0.0f));
        }
    }
}

TEST(FeatureInfo, InStateWeightAndPosition) {
    const bool tracked[2] = {true, false};
    const long long depthTime[2] = {kT, kT};
    VIO::InStateFeature f;
    setTracks(f, tracked, depthTime);
    f.mRobustWeight = 0.625f;
    const Rig rig = rigOf(2);
    const FeatureInfo without(f, rig, kT);
    EXPECT_EQ(without.mType, FeatureInfo::POINT_IN_STATE);
    EXPECT_EQ(without.mWeight, 0.625f);
    // No location has been set so far, and the position then reads as zero.
    EXPECT_EQ(without.mPos3D, V3(0.0f, 0.0f, 0.0f));
    f.set3DLocation(V3(1.0f, -2.0f, 3.0f));
    EXPECT_EQ(FeatureInfo(f, rig, kT).mPos3D, V3(1.0f, -2.0f, 3.0f));
}

TEST(FeatureInfo, OutOfStateWeightOneAndGaussNewtonPosition) {
    const bool tracked[2] = {true, true};
    const long long depthTime[2] = {kT, kT};
    VIO::OutStateFeature f;
    setTracks(f, tracked, depthTime);
    f.setGN3DLocation(V3(0.5f, 0.25f, 4.0f));
    const Rig rig = rigOf(2);
    LogCapture log;
    const FeatureInfo info(f, rig, kT);
    EXPECT_EQ(info.mType, FeatureInfo::POINT_OUT_OF_STATE);
    EXPECT_EQ(info.mWeight, 1.0f);
    EXPECT_EQ(info.mPos3D, V3(0.5f, 0.25f, 4.0f));
    EXPECT_FALSE(log.contains("AR_ASSERT"));

    // Without a Gauss-Newton position the assertion is logged but construction goes on, and the
    // weight is still 1. The log was checked for silence before this, as it keeps what it
    // captured.
    VIO::OutStateFeature noPosition;
    setTracks(noPosition, tracked, depthTime);
    EXPECT_EQ(FeatureInfo(noPosition, rig, kT).mWeight, 1.0f);
    EXPECT_TRUE(log.contains("hasGN3Dlocation()"));
}

TEST(FeatureInfo, MeasurementInColumnZeroIsValid) {
    const bool tracked[2] = {true, false};
    const long long depthTime[2] = {kT, kT};
    VIO::InStateFeature f;
    setTracks(f, tracked, depthTime);
    // Column 0 lies inside the image. A validity test of x > 0 instead of x >= 0 would refuse this
    // pixel.
    f.mCurrentTrack[0].mCurrentMeasurement.pix = V2(0.0f, 12.0f);
    LogCapture log;
    const FeatureInfo info(FeatureInfo::POINT_IN_STATE, f, rigOf(2), kT);
    EXPECT_EQ(info.mCams[0].mMeasuredPix, V2(0.0f, 12.0f));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

} // namespace
