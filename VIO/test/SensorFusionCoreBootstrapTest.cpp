// The filter bootstrap of the sensor-fusion core on rendered stereo frames of
// a textured wall 2 m in front of the rig.
#include "SensorFusionCoreScene.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace VIO;
using namespace VIO::Testing;

// A 0.3 m textured patch 2 m ahead, seen only in the top-left corner of the left image.
AR::SceneGen::Scene cornerScene() {
    AR::SceneGen::Scene s;
    AR::SceneGen::TexturedRect r;
    r.origin = AR::SceneGen::Vec3(-1.15, -0.85, 2.0);
    r.axisU = AR::SceneGen::Vec3(1, 0, 0);
    r.axisV = AR::SceneGen::Vec3(0, 1, 0);
    r.sizeU = r.sizeV = 0.3;
    r.texture = 7;
    r.cellSize = 0.05;
    EXPECT_TRUE(s.addRect(r));
    return s;
}

// Each row: IMU seconds before the frames, the frames (camera count, body
// rotation about y in degrees), and the text of the last attempt's refusal.
TEST(SensorFusionCoreBootstrap, RefusalsLeaveTheFilterUninitialised) {
    struct Frame {
        int numCameras;
        double degrees;
    };
    const struct {
        const char* name;
        const char* sfConfig;
        double imuSeconds;
        bool corner;
        std::vector<Frame> frames;
        const char* message;
    } table[] = {
        {"no IMU yet, so not still", "", 0.0, false, {{2, 0}},
         "SensorFusionCore::bootstrapFilter: cannot initialize filter while moving"},
        {"left image moved", "<Reset imageMotionCheck=\"true\"/>", 1.0, false, {{1, 0}, {2, 3.0}},
         "SensorFusionCore::bootstrapFilter): cannot initialize filter while moving"},
        {"texture in one corner", "", 1.0, true, {{2, 0}}, "of keypoints too low to bootstrap filter"},
        {"mono", "", 1.0, false, {{1, 0}}, "Too few stereo matches 0 for bootstrap"},
    };
    for (const auto& c : table) {
        CoreScene s(c.sfConfig);
        ASSERT_TRUE(s.initialised);
        if (c.corner)
            s.scene.setScene(cornerScene());
        s.feedImu(c.imuSeconds);
        LogCapture log;
        for (const Frame& f : c.frames) {
            log.clear();
            if (c.imuSeconds > 0)
                s.feedImu(0.033);
            s.frame(TrackingScene::bodyPose(0, 0, 0, 0, f.degrees * M_PI / 180.0, 0), f.numCameras);
            EXPECT_FALSE(Access::bootstrapFilter(*s.core)) << c.name;
        }
        EXPECT_TRUE(log.contains(c.message)) << c.name;
        EXPECT_FALSE(log.contains("Bootstrap succeeded")) << c.name;
        EXPECT_FALSE(Access::stateVectorInitialized(*s.core)) << c.name;
        EXPECT_EQ(Access::vioState(*s.core), SensorFusionCore::VIOSTATE_INIT) << c.name;
        if (c.corner) {
            float coverage = -1.0f;
            for (const std::string& line : log.lines()) {
                const size_t at = line.find("coverage (");
                if (at != std::string::npos)
                    std::sscanf(line.c_str() + at, "coverage (%f)", &coverage);
            }
            // A handful of the 192 cells; 39 are needed.
            EXPECT_GT(coverage, 0.0f) << c.name;
            EXPECT_LT(coverage, 10.0f / 192.0f) << c.name;
        }
    }
}

// Truth: every wall point lies 2 m along the optical axis of both cameras.
TEST(SensorFusionCoreBootstrap, SuccessOnAStillStereoFrame) {
    {
        // A first success clears the process-wide attempt count.
        CoreScene first;
        ASSERT_TRUE(first.bootstrap());
    }
    CoreScene s;
    ASSERT_TRUE(s.initialised);
    s.frame(TrackingScene::bodyPose(0, 0, 0));
    EXPECT_FALSE(Access::bootstrapFilter(*s.core));  // refused: no IMU yet, so not known to be still
    s.feedImu(1.0);
    s.frame(TrackingScene::bodyPose(0, 0, 0));
    const int firstId = Access::nextFeatureId(*s.core);
    LogCapture log(AR::Common::Logger::INFO);
    // Called here the step answers false after a success too: the frame ends.
    EXPECT_FALSE(Access::bootstrapFilter(*s.core));
    ASSERT_TRUE(Access::stateVectorInitialized(*s.core));
    EXPECT_TRUE(log.contains("Bootstrap succeeded after 2 attempts"));
    EXPECT_EQ(Access::vioState(*s.core), SensorFusionCore::VIOSTATE_TRACKING);
    const State& state = Access::state(*s.core);
    EXPECT_EQ(state.numSlidingWindowItems(), 1);
    EXPECT_EQ(Access::lastKeyframeFrameIdx(*s.core), Access::frameTime(*s.core).mFrameIdx);
    EXPECT_EQ(Access::stats(*s.core).bootstrapDone, 1);

    const InStateFeatureVector& features = Access::inState(*s.core).features();
    const int maxInState = Access::parameters(*s.core).Features.maxInState;
    EXPECT_EQ(int(features.size()), maxInState);
    EXPECT_EQ(state.numFeatures(), int(features.size()));
    // Ids advance by two per attempt; a failed attempt uses its id up.
    const int failed = int(log.count("Bootstrap: Add instate feature failed"));
    for (uint32_t i = 1; i < features.size(); ++i)
        EXPECT_EQ((features[i].getId() - features[i - 1].getId()) % 2, 0);
    ASSERT_GT(features.size(), 0u);
    EXPECT_EQ(features[0].getId() % 2, firstId % 2);
    EXPECT_EQ(features.back().getId(), firstId + 2 * (int(features.size()) + failed));
    if (failed == 0) {
        for (uint32_t i = 0; i < features.size(); ++i)
            EXPECT_EQ(features[i].getId(), firstId + 2 * int(i + 1));
    }

    // The logged median of the stereo depths, and the depths themselves.
    float median = -1.0f;
    int size = -1;
    for (const std::string& line : log.lines()) {
        const size_t at = line.find("Init depths from stereo: Size ");
        if (at != std::string::npos)
            std::sscanf(line.c_str() + at, "Init depths from stereo: Size %d Median %f", &size, &median);
    }
    EXPECT_GT(size, 1);
    EXPECT_NEAR(median, 2.0f, 0.04f);
    for (const InStateFeature& f : features) {
        const DepthEst& d = f.mCurrentTrack[0].mDepthEstimate;
        ASSERT_TRUE(d.depthEstValid());
        EXPECT_EQ(d.depthSource, DepthEst::SET_FROM_STEREO);
        EXPECT_NEAR(d.depth, 2.0f, 0.1f);
    }
    // The rest of the matches seed out-of-state features, none ready for a window update yet.
    const OutStateFeatureVector& os = Access::outState(*s.core).mFeatures;
    EXPECT_GT(os.size(), 0u);
    for (uint32_t k = 0; k < os.size(); ++k) EXPECT_FALSE(os[k]->mReadyForUpdate);

    // Once initialised the step changes nothing and answers true.
    const int window = state.numSlidingWindowItems();
    EXPECT_TRUE(Access::bootstrapFilter(*s.core));
    EXPECT_TRUE(Access::bootstrapWhileInitialized(*s.core));
    EXPECT_EQ(state.numSlidingWindowItems(), window);
}

// One camera and no stereo demand: the filter starts, every in-state feature
// at the configured depth, and no median is taken (it stays 1 m for the
// out-of-state seeds).
TEST(SensorFusionCoreBootstrap, MonoStartsAtTheConfiguredDepth) {
    CoreScene s("<BootstrapFilterParams minStereoMatchedFeaturesToBootstrap=\"0\"/>"
                "<Features logDepthBootstrap=\"1.0986123\"/>");
    ASSERT_TRUE(s.initialised);
    s.feedImu(1.0);
    s.frame(TrackingScene::bodyPose(0, 0, 0), 1);
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_FALSE(Access::bootstrapFilter(*s.core));
    ASSERT_TRUE(Access::stateVectorInitialized(*s.core));
    EXPECT_TRUE(log.contains("0 bootstrap instate features have stereo depth"));
    EXPECT_FALSE(log.contains("Init depths from stereo"));
    const State& state = Access::state(*s.core);
    ASSERT_EQ(state.numFeatures(), Access::parameters(*s.core).Features.maxInState);
    const InStateFeatureVector& features = Access::inState(*s.core).features();
    ASSERT_EQ(int(features.size()), state.numFeatures());
    for (int i = 0; i < state.numFeatures(); ++i) {
        // 3 m, as log depth or (re-parametrised) inverse depth.
        const float z = state.getFeature(i)(2);
        EXPECT_NEAR(features[uint32_t(i)].mIsInverseDepth ? 1.0f / z : std::exp(z), 3.0f, 1e-5f) << i;
        EXPECT_FALSE(features[uint32_t(i)].mCurrentTrack[0].mDepthEstimate.depthEstValid()) << i;
    }
}

TEST(SensorFusionCoreBootstrap, RemoveFromFrontKeepsTheOrderOfTheRest) {
    CoreScene s;
    const struct {
        size_t size, n;
    } table[] = {{5, 0}, {5, 2}, {5, 5}, {5, 7}, {0, 1}};
    for (const auto& c : table) {
        Stereo::StereoFeatureMatchVector m;
        for (size_t i = 0; i < c.size; ++i) {
            Stereo::StereoFeatureMatch x;
            x.mKeypointScore = int(i);
            m.push_back(x);
        }
        Access::removeFromFront(*s.core, c.n, m);
        const size_t left = c.n < c.size ? c.size - c.n : 0;
        ASSERT_EQ(m.size(), left);
        for (size_t i = 0; i < left; ++i) EXPECT_EQ(m[uint32_t(i)].mKeypointScore, int(c.n + i));
    }
}

} // namespace
