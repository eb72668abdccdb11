// What the sensor-fusion core hands its SLAM mapper outside the frame
// pipeline: the IMU pairs it takes.
#include "ImuSample.h"
#include "SensorFusionCoreFakes.h"

#include <gtest/gtest.h>

namespace VIO {
namespace {

using Testing::FakesCore;
using Testing::imuSample;

TEST(SensorFusionCoreMapping, EveryAcceptedImuPairReachesTheMapper) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    HRpose pose;
    const V3 rest(0.0f, -9.81f, 0.0f);
    int64_t t = 2000000000;
    for (int i = 0; i < 3; ++i, t += 1000000)
        fx.core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, rest, 0), pose);
    EXPECT_EQ(fx.mapper->imuPairs.load(), 3);
    EXPECT_EQ(fx.mapper->lastIMUTimestamp.load(), t - 1000000);

    // A pair beyond the sensor's range is refused before the mapper sees it.
    fx.core->imuUpdate(imuSample(t, V3(1e30f, 0.0f, 0.0f), 1), imuSample(t, rest, 0), pose);
    EXPECT_EQ(fx.mapper->imuPairs.load(), 3);

    // Suspended, nothing is taken.
    TrackingStatus::TrackingQuality quality;
    ASSERT_TRUE(fx.core->suspendTracking(quality));
    fx.core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, rest, 0), pose);
    EXPECT_EQ(fx.mapper->imuPairs.load(), 3);
}

} // namespace
} // namespace VIO
