/*
 * Checks three parts of the stereo matcher that need no images: the fallback of the depth search
 * range, the defaults and text of a weight record, and what init binds to the caller's parameters.
 */
#include "VIO/Stereo.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::DepthEst;
using VIO::FrameId;
using VIO::PointWithCov;
using VIO::Stereo;

// Two tracks are made up front because the range test writes to mCurrentTrack[0] directly, with no
// measurement applied before.
struct TestFeature : VIO::FeatureBase {
    TestFeature() { mCurrentTrack.mTracks.resize(2); }
    void applyNewMeasurement(const PointWithCov& m, bool status, bool clipped, float, const VIO::SE3Pose*) override {
        applyNewMeasurementInternal(m, status, clipped);
    }
};

// Each case breaks one condition: frame number 999 against 1000, no estimate at all, or a depth
// below zero. If the first estimate were used, the predicted depth would come out as 2 instead of
// 1.
TEST(StereoDepthRange, AnEstimateNotValidForTheFrameGivesTheFixedRange) {
    const VIO::SensorFusionParameters::StereoConfig config;
    const struct {
        const char* name;
        DepthEst est;
    } cases[] = {{"other frame", DepthEst(2.0f, 0.5f, DepthEst::SET_FROM_STEREO, FrameId(999, 0))},
                 {"unset", DepthEst()},
                 {"negative depth", DepthEst(-2.0f, 0.5f, DepthEst::SET_FROM_STEREO, FrameId(1000, 0))}};
    for (const auto& c : cases) {
        TestFeature f;
        f.mCurrentTrack[0].mDepthEstimate = c.est;
        LogCapture log;
        const Stereo::DepthRange r(config, f, FrameId(1000, 0));
        EXPECT_FLOAT_EQ(r.getMinDepth(), 0.3f) << c.name;
        EXPECT_FLOAT_EQ(r.getMaxDepth(), 1000.0f) << c.name;
        EXPECT_FLOAT_EQ(r.getPredictedDepth(), 1.0f) << c.name;
        // Either logged condition will do, since the cases fail for different reasons.
        EXPECT_GT(log.count("depthEstValid()") + log.count("frameId == frameId"), 0u) << c.name;
    }
}

TEST(FeatWeightsOS, DefaultsAndText) {
    VIO::FeatWeightsOS w;
    EXPECT_EQ(w.index, -1);
    EXPECT_EQ(w.numConstraints, -1);
    EXPECT_EQ(w.beginMeasIndex, -1);
    EXPECT_EQ(w.score, -1.0f);
    EXPECT_EQ(w.depthStd, -1.0f);
    EXPECT_EQ(w.depth, -1.0f);
    EXPECT_TRUE(w.validMeasurementIndex.empty());
    w.index = 3;
    w.depth = 2.5f;
    w.depthStd = 0.25f;
    w.taucNf = VIO::V3(0.1f, -0.2f, 0.4f);
    EXPECT_EQ(w.to_string(), "index=3 depth=2.500000 depthStd=0.250000  TaucNf=(0.100000,-0.200000,0.400000)");
}

TEST(Stereo, InitBindsTheStereoSectionAndTheDetector) {
    VIO::SensorFusionParameters params;
    Stereo s;
    s.init(&params);
    EXPECT_EQ(s.mParams, &params);
    EXPECT_EQ(s.mStereoConfig, &params.StereoCfg);
    // The detector is bound to the same parameters' section.
    params.StereoCfg.StereoCalibFailDetect.numFailuresRequired = 11;
    LogCapture log;
    s.init(&params);
    // 11 required failures are one more than the 10 places in the message, so this init must log
    // it exactly once and leave the status false.
    EXPECT_EQ(log.count("exceeds the 10 failure places"), 1u);
    EXPECT_FALSE(s.mCalibFailDetection.calibrationStatus());
}

} // namespace
