// The Tracker 3.5 back-end's entries that other threads reach: IMU pairs from
// the remote caller's thread while suspension and resumption come from another.
#include "Tracker3_5/Tracker3_5Core.h"

#include "ImuSample.h"
#include "Tracker3_5CoreScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace VIO {
namespace {

TEST(Tracker3_5CoreThreads, ImuPairsOverlapSuspendAndResume) {
    auto core = Testing::makeCore();
    ASSERT_NE(core, nullptr);
    std::atomic<int> refused{0};
    std::thread imu([&] {
        HRpose pose;
        for (int i = 1; i <= 2000; ++i) {
            const int64_t t = int64_t(1000000000) + int64_t(i) * 1000000;
            if (!core->imuUpdate(Testing::imuSample(t, V3(0.0f, 0.0f, 0.1f), 1),
                                 Testing::imuSample(t, V3(0.0f, 0.0f, 9.81f), 0), pose))
                ++refused;
        }
    });
    int toggles = 0;
    for (int k = 0; k < 50; ++k) {
        TrackingStatus::TrackingQuality quality;
        toggles += core->suspendTracking(quality) ? 1 : 0;
        toggles += core->resumeTracking(quality) ? 1 : 0;
    }
    imu.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(toggles, 100);
    EXPECT_FALSE(core->isTrackingSuspended());
}

} // namespace
} // namespace VIO
