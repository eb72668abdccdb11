// The camera thread feeds and resets the gravity filter while the caller's
// thread reads the alignment for anchors and the point cloud.
#include "VIO/GravityFilter.h"
#include "VIO/SensorFusionParameters.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace VIO {
namespace {

TEST(GravityFilterThreads, AlignmentIsReadWhileTheCameraThreadResetsAndFeeds) {
    SensorFusionParameters params;
    GravityFilter gf;
    gf.setParameters(&params);
    gf.setTargetDirection(V3(0.0f, 0.0f, -1.0f));
    AR::Common::Testing::LogCapture quiet(AR::Common::Logger::ERROR);  // reads before a first sample assert
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const M3x3 r = gf.getAlignment().matrix();
            // Always a rotation: identity after a reset, else one towards the target.
            EXPECT_NEAR(double(AR::Math::dot(V3(r(0, 0), r(1, 0), r(2, 0)), V3(r(0, 0), r(1, 0), r(2, 0)))), 1.0,
                        1e-4);
        }
    });
    for (int i = 0; i < 300; ++i) {
        gf.reset();
        gf.updateAlignment(V3(0.1f, 0.2f, -9.8f), V3(), V3(), V3());
    }
    done = true;
    reader.join();
    const V3 g = gf.getAlignment().matrix() * V3(0.1f, 0.2f, -9.8f);
    EXPECT_NEAR(double(g(2) / AR::Math::length(g)), -1.0, 1e-5);
}

} // namespace
} // namespace VIO
