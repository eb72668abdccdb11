#include "VIO/Stereo.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::DepthEst;
using VIO::FrameId;
using VIO::PointWithCov;
using VIO::Stereo;
using VIO::V2;

struct TestFeature : VIO::FeatureBase {
    TestFeature() { mCurrentTrack.mTracks.resize(2); }
    void applyNewMeasurement(const PointWithCov& m, bool status, bool clipped, float, const VIO::SE3Pose*) override {
        applyNewMeasurementInternal(m, status, clipped);
    }
};

TEST(StereoDepthRange, FromTheConfigurationAndTheFeaturePrior) {
    const FrameId frame(1000, 0);
    const struct {
        bool prior;
        float d, s;
        float min, max, predicted;
    } cases[] = {
        {false, 2.0f, 0.5f, 0.3f, 1000.0f, 1.0f}, {true, 2.0f, 0.5f, 0.5f, 3.5f, 2.0f},
        {true, 0.2f, 0.1f, 0.2f, 0.5f, 0.2f},     {true, 2000.0f, 1.0f, 1997.0f, 2000.0f, 2000.0f},
        {true, 1.0f, 0.1f, 0.7f, 1.3f, 1.0f},     {true, 1.0f, 1.0f, 0.3f, 4.0f, 1.0f},
    };
    for (const auto& c : cases) {
        VIO::SensorFusionParameters::StereoConfig config;
        config.useDepthPrior = c.prior;
        TestFeature f;
        f.mCurrentTrack[0].mDepthEstimate = DepthEst(c.d, c.s, DepthEst::SET_FROM_STEREO, frame);
        const Stereo::DepthRange r(config, f, frame);
        EXPECT_FLOAT_EQ(r.getMinDepth(), c.min) << c.d << " " << c.s;
        EXPECT_FLOAT_EQ(r.getMaxDepth(), c.max) << c.d << " " << c.s;
        EXPECT_FLOAT_EQ(r.getPredictedDepth(), c.predicted) << c.d << " " << c.s;
    }
}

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
        EXPECT_GT(log.count("depthEstValid()") + log.count("frameId == frameId"), 0u) << c.name;
    }
}

TEST(StereoDepthRange, ExplicitRangeTakesTheMiddleForAnUnknownPrediction) {
    const Stereo::DepthRange r(1.0f, 3.0f, -1.0f);
    EXPECT_FLOAT_EQ(r.getPredictedDepth(), 2.0f);
    LogCapture log;
    const Stereo::DepthRange bad(3.0f, 1.0f, 2.0f);
    EXPECT_EQ(log.count("maxDepth > minDepth"), 1u);
}

TEST(StereoFeatureMatch, FoundOnceUntilCleared) {
    const Stereo::DepthRange range(VIO::SensorFusionParameters::StereoConfig{});
    Stereo::StereoFeatureMatch m(AR::CV::DEFAULT_RIGHT_CAM_IDX, V2(10.0f, 20.0f), 7, range, "");
    EXPECT_FALSE(m.foundMatch());
    EXPECT_EQ(m.mDepthEst.depthStd, -1.0f);
    PointWithCov right{FrameId(5, 1)};
    right.pix = V2(3.0f, 4.0f);
    const DepthEst depth(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, FrameId(5, 1));
    m.setMatchFound(right, depth);
    EXPECT_TRUE(m.foundMatch());
    EXPECT_EQ(m.getKeypointCovRight().pix(0), 3.0f);
    EXPECT_EQ(m.getDepthEst().depth, 2.0f);
    EXPECT_EQ(m.getKeypointScore(), 7);
    {
        LogCapture log;
        m.setMatchFound(right, depth);
        EXPECT_EQ(log.count("!foundMatch()"), 1u);
    }
    m.clearSolution();
    EXPECT_FALSE(m.foundMatch());
    EXPECT_FALSE(m.mKeypointCovRight.isInit());
    EXPECT_FALSE(m.mDepthEst.depthEstValid());

    LogCapture log;
    m.clearSolution();
    m.setMatchFound(right, DepthEst());
    Stereo::StereoFeatureMatch third(2, V2(), 0, range, "");
    third.getKeypointScore();
    EXPECT_EQ(log.count("foundMatch()"), 1u);
    EXPECT_EQ(log.count("newDepthEst.depthEstValid()"), 1u);
    EXPECT_EQ(log.count("DEFAULT_RIGHT_CAM_IDX"), 1u);
    EXPECT_EQ(log.count("keypointScore > 0"), 1u);
}

TEST(StereoFeatureMatch, FromAFeatureTakesItsMeasurementScoreAndPrior) {
    VIO::SensorFusionParameters::StereoConfig config;
    TestFeature f;
    f.mFASTHarrisScore = 42;
    f.setDebugDirectory("dir");
    const FrameId frame(1000, 1);
    PointWithCov m{frame};
    m.pix = V2(100.0f, 50.0f);
    f.mCurrentTrack[1].mCurrentMeasurement = m;
    f.mCurrentTrack[1].mTrackStatus = true;
    f.mCurrentTrack[1].mDepthEstimate = DepthEst(2.0f, 0.5f, DepthEst::PREDICTED, frame);
    const Stereo::StereoFeatureMatch s(&f, config, frame);
    EXPECT_EQ(s.mSourceCameraIdx, 1);
    EXPECT_EQ(s.mFeature, &f);
    EXPECT_EQ(s.mKeypoint(0), 100.0f);
    EXPECT_EQ(s.mKeypointScore, 42);
    EXPECT_EQ(s.mDebugLogDir, f.getDebugLogDir());
    EXPECT_FLOAT_EQ(s.mDepthRange.getMinDepth(), 0.5f);
    EXPECT_FALSE(s.foundMatch());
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
    EXPECT_EQ(s.mDebugStats.numMatched.load(), 0);
    EXPECT_FALSE(s.mCalibFailDetection.calibrationStatus());
}

} // namespace
