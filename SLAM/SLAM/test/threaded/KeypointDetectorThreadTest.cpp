// The keyframe creator's and the densifier's detectors run on two mapper
// threads and share one configuration record: the automatic per-cell limit
// is written into it once, and a detector handing over to its robust one
// takes its own lock first.
#include "SLAM/KeypointDetector.h"

#include "DetectorFixture.h"
#include "FinderScenes.h"

#include "SLAM/ConfigDefault.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(KeypointDetectorThreads, DetectorsSharingOneConfiguration) {
    SLAM::Config_Vesk config;
    SLAM::ConfigDefault().set(config);
    ASSERT_EQ(config.SLAM.KeypointDetector.maxPointsPerCell, -1);
    const auto pyramid = DetectorFixture::blocks(320, 240, 3);
    const AR::CV::Camera<float> camera = FinderScenes::camera(200.f, 320.f, 240.f);
    std::vector<size_t> counts(4);
    {
        SLAM::KeypointDetector a(config), b(config);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                SLAM::KeypointDetector& d = t % 2 ? a : b;
                SLAM::KeypointDetectorStats stats;
                for (int round = 0; round < 3; ++round)
                    d.detectAgainstMap(pyramid, SLAM::Pose(), nullptr, camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(),
                                       stats);
                // Read under the same lock the detections take.
                d.robustDetector();
                counts[size_t(t)] = 1;
            });
        for (auto& th : threads) th.join();
    }
    EXPECT_EQ(config.SLAM.KeypointDetector.maxPointsPerCell, 20);
    for (size_t c : counts) EXPECT_EQ(c, 1u);
}

TEST(KeypointDetectorThreads, RobustHandOverFromTwoThreads) {
    SLAM::Config_Vesk config;
    SLAM::ConfigDefault().set(config);
    config.SLAM.KeypointDetector.useRobustFastHarris = true;
    const auto pyramid = DetectorFixture::blocks(320, 240, 4);
    const AR::CV::Camera<float> camera = FinderScenes::camera(200.f, 320.f, 240.f);
    SLAM::KeypointDetector shared(config);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            SLAM::KeypointDetectorStats stats;
            for (int round = 0; round < 3; ++round)
                shared.detectAgainst2DPoints(pyramid, SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), camera,
                                             SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
        });
    for (auto& th : threads) th.join();
    EXPECT_GT(shared.getKeypoints().size(), 0u);
}

} // namespace
