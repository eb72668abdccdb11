// The camera-frame pipeline driven as the head-tracker front drives it:
// 1 kHz IMU pairs through imuUpdate and rendered stereo frames of a wall
// 2 m away through cameraUpdate.
#include "SensorFusionCoreScene.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace VIO {
namespace {

using AR::Common::Testing::LogCapture;
using Testing::Access;
using Testing::CoreScene;
using Testing::TrackingScene;

struct Driver {
    CoreScene s;
    Testing::RenderedFrame frame;

    // 33 ms of pairs, then one frame at the body pose.
    bool step(const AR::Math::SE3<double>& body, TrackingStatus& status, int numCameras = 2) {
        s.feedImu(0.033);
        s.scene.render(body, s.t, frame, numCameras);
        CamImageMap images;
        for (int c = 0; c < numCameras; ++c) images.addImage(frame.images[c].get());
        return s.core->cameraUpdate(images, status);
    }
};

// The first frame that gets past the prediction bootstraps; later frames run
// the odometry branch, numbered and timed.
TEST(SensorFusionCorePipeline, StillFramesBootstrapThenTrack) {
    Driver d;
    ASSERT_TRUE(d.s.initialised);
    d.s.feedImu(1.0);
    const AR::Math::SE3<double> still = TrackingScene::bodyPose(0, 0, 0);
    int bootstrappedAt = -1;
    for (int i = 0; i < 3; ++i) {
        TrackingStatus status;
        LogCapture log;
        ASSERT_TRUE(d.step(still, status)) << i;
        if (bootstrappedAt < 0 && Access::stateVectorInitialized(*d.s.core)) {
            bootstrappedAt = i;
            EXPECT_TRUE(log.contains("Bootstrap succeeded after")) << i;
            continue;
        }
        if (bootstrappedAt < 0)
            continue;
        // Still in front of the textured wall the pose is good from the frame after the bootstrap on.
        EXPECT_TRUE(status.quality.pose_valid) << i;
        EXPECT_EQ(Access::stats(*d.s.core).frameValue, Access::frameTime(*d.s.core).mFrameIdx) << i;
        EXPECT_GT(Access::stats(*d.s.core).timeUpdateTotal, 0.0f) << i;
        EXPECT_GE(Access::stats(*d.s.core).timeVIOTotalTime, Access::stats(*d.s.core).timeUpdateTotal) << i;
        EXPECT_FALSE(log.contains("Left frame missing")) << i;
    }
    ASSERT_GE(bootstrappedAt, 0) << "never bootstrapped";
    EXPECT_LE(bootstrappedAt, 1);
    EXPECT_EQ(Access::vioState(*d.s.core), SensorFusionCore::VIOSTATE_TRACKING);
    EXPECT_GT(Access::inState(*d.s.core).features().size(), 0u);
}

// A frame without its left image is refused after the prediction: false, and
// the failure word is still rewritten (no light bits without an image).
TEST(SensorFusionCorePipeline, MissingLeftFrameIsRefused) {
    Driver d;
    ASSERT_TRUE(d.s.initialised);
    d.s.feedImu(1.0);
    TrackingStatus first;
    // The first frame only sets the camera clock: its prediction refuses.
    ASSERT_TRUE(d.step(TrackingScene::bodyPose(0, 0, 0), first));
    d.s.feedImu(0.033);
    d.s.scene.render(TrackingScene::bodyPose(0, 0, 0), d.s.t, d.frame, 2);
    CamImageMap images;
    images.addImage(d.frame.images[1].get());
    Access::results(*d.s.core).trackingStatus.quality.failStatus.bits = 0x07;
    TrackingStatus status;
    LogCapture log;
    EXPECT_FALSE(d.s.core->cameraUpdate(images, status));
    EXPECT_TRUE(log.contains("Left frame missing--no update"));
    EXPECT_FALSE(log.contains("Time is not increasing"));  // the frame clock took the right image's time
    EXPECT_EQ(status.quality.failStatus.bits & 0x07u, 0u);
}

} // namespace
} // namespace VIO
