// Keyframes are released on whichever thread drops the last reference: map
// copies, tasks and the mapper. The pool must take them back from all at once.
#include "SLAM/SourceKeyframe.h"

#include "SLAM/IMUPreintegrator.h"

#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using SLAM::SourceKeyframe;

TEST(SourceKeyframePool, EightThreadsReleaseSharedKeyframesBackToThePool) {
    constexpr int kThreads = 8, kKeyframes = 200, kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<SourceKeyframe::Ptr> keyframes;
        std::set<const SourceKeyframe*> made;
        for (int i = 0; i < kKeyframes; ++i) {
            keyframes.push_back(SourceKeyframe::createEmpty(
                SLAM::Pose(), SLAM::Testing::newPreintegrator(),
                SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uint16_t(i))), AR::Common::UUID::nilUUID,
                SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, SLAM::KEYFRAME_PRIMARY, 0, 0));
            SourceKeyframe::Observation o;
            o.mapPointId = SLAM::MapPointId(SLAM::MapPointId::UniqueId(unsigned(i)));
            keyframes.back()->addObservation(o);
            made.insert(keyframes.back().get());
        }
        // Every thread holds its own references to all of them and drops them in its own order.
        std::vector<std::vector<SourceKeyframe::Ptr>> held(kThreads, keyframes);
        keyframes.clear();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&held, t] {
                std::mt19937 rng{unsigned(t)};
                std::shuffle(held[t].begin(), held[t].end(), rng);
                while (!held[t].empty()) held[t].pop_back();
            });
        for (auto& th : threads) th.join();

        // All of them are back, cleared, and handed out again before any new one is made.
        const uint32_t created = SourceKeyframe::getPoolNumCreated();
        ASSERT_GE(SourceKeyframe::getPoolNumFree(), size_t(kKeyframes));
        std::vector<SourceKeyframe::Ptr> again;
        for (int i = 0; i < kKeyframes; ++i) {
            again.push_back(SourceKeyframe::createEmpty(SLAM::Pose(), SourceKeyframe::IMUPreintegratorPtr(),
                                                        SLAM::KeyframeId(), AR::Common::UUID::nilUUID,
                                                        SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0));
            EXPECT_TRUE(again.back()->getObservations().empty());
            EXPECT_FALSE(again.back()->getIMUPreintegrator());
            EXPECT_EQ(again.back()->getFlags(), 0u);
            made.erase(again.back().get());
        }
        EXPECT_EQ(SourceKeyframe::getPoolNumCreated(), created);
        EXPECT_TRUE(made.empty());
    }
}

} // namespace
