// The camera-frame pipeline driven as the head-tracker front drives it:
// 1 kHz IMU pairs through imuUpdate and rendered stereo frames of a wall
// 2 m away through cameraUpdate.
#include "SensorFusionCoreScene.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace VIO {
namespace {

using AR::Common::Testing::LogCapture;
using Testing::Access;
using Testing::CoreScene;
using Testing::TrackingScene;
using Testing::imuSample;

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

// A frame stamped like the one before, handed over once the IMU has gone on,
// is refused before the prediction, whichever way the last update moved the
// camera-IMU offset estimate: no pose and no update, named once; the next
// frame tracks on.
TEST(SensorFusionCorePipeline, AFrameStampedLikeTheOneBeforeIsRefused) {
    for (float offsetStep : {1e-6f, -1e-6f}) {
        SCOPED_TRACE(offsetStep);
        Driver d;
        ASSERT_TRUE(d.s.initialised);
        d.s.feedImu(1.0);
        const AR::Math::SE3<double> still = TrackingScene::bodyPose(0, 0, 0);
        TrackingStatus status;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.step(still, status)) << i;
        ASSERT_TRUE(status.quality.pose_valid);
        const int32_t frames = Access::frameTime(*d.s.core).mFrameIdx;

        Access::state(*d.s.core).getNavStates().Delta += offsetStep;
        d.s.feedImu(0.033);
        LogCapture log;
        CamImageMap images;
        for (int c = 0; c < 2; ++c) images.addImage(d.frame.images[c].get());
        TrackingStatus repeated;
        EXPECT_TRUE(d.s.core->cameraUpdate(images, repeated));
        EXPECT_FALSE(repeated.quality.pose_valid);
        EXPECT_EQ(log.count("FrameTime::newFrameUpdate: Time is not increasing"), 1u);
        EXPECT_EQ(Access::stats(*d.s.core).timeUpdateTotal, 0.0f) << "the update ran";
        EXPECT_EQ(Access::frameTime(*d.s.core).mFrameIdx, frames + 1);

        TrackingStatus next;
        ASSERT_TRUE(d.step(still, next));
        EXPECT_TRUE(next.quality.pose_valid);
    }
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

// No sensor reads beyond its range: such pairs (and NaN) are refused before
// they are stored or propagated, reported once per run. A reading at the range
// itself is a saturated one and is kept.
TEST(SensorFusionCorePipeline, ImuPairsBeyondTheSensorRangeAreRefused) {
    CoreScene s;
    ASSERT_TRUE(s.initialised);
    const float gyroRange = Access::parameters(*s.core).Processnoise.gyroMeasurementRange;
    const float accelRange = Access::parameters(*s.core).Processnoise.accelMeasurementRange;
    const struct {
        V3 gyro, accel;
        bool kept;
    } cases[] = {
        {V3(0, 0, 0), CoreScene::restAccel(), true},
        {V3(1e30f, 0, 0), CoreScene::restAccel(), false},
        {V3(0, -1e10f, 0), CoreScene::restAccel(), false},
        {V3(0, 0, gyroRange * 1.001f), CoreScene::restAccel(), false},
        {V3(std::nanf(""), 0, 0), CoreScene::restAccel(), false},
        {V3(0, 0, 0), V3(0, 0, -accelRange * 1.001f), false},
        {V3(gyroRange, 0, 0), V3(accelRange, 0, 0), true},
    };
    for (const auto& c : cases) {
        HRpose pose;
        // A pair in range between the cases: each refusal starts a run of its own.
        s.t += 1000000;
        ASSERT_TRUE(s.core->imuUpdate(imuSample(s.t, V3(0, 0, 0), 1), imuSample(s.t, CoreScene::restAccel(), 0), pose));
        s.t += 1000000;
        LogCapture log;
        EXPECT_EQ(s.core->imuUpdate(imuSample(s.t, c.gyro, 1), imuSample(s.t, c.accel, 0), pose), c.kept)
            << c.gyro(0) << " " << c.gyro(1) << " " << c.gyro(2) << " / " << c.accel(2);
        EXPECT_EQ(log.contains("IMU pair refused: beyond the sensor's range"), !c.kept);
    }
    // A run of refused pairs logs once.
    LogCapture log;
    for (int i = 0; i < 20; ++i) {
        s.t += 1000000;
        HRpose pose;
        EXPECT_FALSE(s.core->imuUpdate(imuSample(s.t, V3(1e30f, 0, 0), 1), imuSample(s.t, CoreScene::restAccel(), 0), pose));
    }
    EXPECT_EQ(log.count("IMU pair refused: beyond the sensor's range"), 1u);
}

// A filter whose state or covariance is no longer finite (whatever slipped in)
// is reset as after a loss, at the next frame's prediction: the frame's pose is
// not valid, and the filter bootstraps again from the still frames that follow.
TEST(SensorFusionCorePipeline, NonFiniteFilterStateIsReset) {
    const struct {
        const char* what;
        void (*plant)(SensorFusionCore&);
    } cases[] = {
        {"position", [](SensorFusionCore& c) { Access::state(c).getNavStates().Tsb[1] = std::nanf(""); }},
        {"rotation", [](SensorFusionCore& c) { Access::state(c).getNavStates().Rsb(2, 0) = INFINITY; }},
        {"covariance", [](SensorFusionCore& c) { Access::state(c).P()(0, 0) = std::nanf(""); }},
        {"negative variance", [](SensorFusionCore& c) { Access::state(c).P()(3, 3) = -1.0f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        ASSERT_TRUE(d.s.initialised);
        d.s.feedImu(1.0);
        const AR::Math::SE3<double> still = TrackingScene::bodyPose(0, 0, 0);
        TrackingStatus status;
        for (int i = 0; i < 3 && !status.quality.pose_valid; ++i) {
            status = TrackingStatus();
            ASSERT_TRUE(d.step(still, status));
        }
        ASSERT_TRUE(status.quality.pose_valid) << "tracking before the fault";
        const int resets = Access::resetState(*d.s.core).mResetCount;
        c.plant(*d.s.core);
        LogCapture log;
        status = TrackingStatus();
        ASSERT_TRUE(d.step(still, status));
        EXPECT_TRUE(log.contains("Reset because the filter state or its covariance is not finite"));
        EXPECT_FALSE(status.quality.pose_valid);
        EXPECT_EQ(Access::resetState(*d.s.core).mResetCount, resets + 1);
        bool again = false;
        for (int i = 0; i < 4 && !again; ++i) {
            status = TrackingStatus();
            ASSERT_TRUE(d.step(still, status));
            again = status.quality.pose_valid;
        }
        EXPECT_TRUE(again) << "tracks again after the reset";
        const auto& t = status.pose.translation();
        EXPECT_TRUE(std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]));
    }
}

} // namespace
} // namespace VIO
