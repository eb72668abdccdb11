// The Tracker 3.5 mapper bridge with its mapper on its own threads: frames
// on a post-track thread, slice reads and mapper conditions on a frame
// thread and anchor and point-cloud calls on a caller's thread at once; a
// reset while the callers are busy; destruction while the mapper is busy.
#include "MapperBridgeScene.h"

#include "SLAM/SourceAnchor.h"

#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace VIO {
namespace {

using Testing::Sequence;

constexpr const char* kThreadedMono =
    "<Root><Vesk><SLAM><Mapper><Stereo enabled=\"false\"/></Mapper></SLAM></Vesk></Root>";

// Keyframes every third frame, each with a plane of new points, while the
// camera moves 5 cm a frame. Runs on the post-track thread: it never
// retrieves (that is the frame thread's call).
void runFrames(Sequence& s, int frames) {
    for (int k = 0; k < frames; ++k) {
        const float x = 0.05f * float(k);
        std::vector<size_t> fresh;
        if (k % 3 == 0 && k / 3 < 4)
            for (size_t i = 48 * size_t(k / 3); i < 48 * size_t(k / 3 + 1); ++i)
                fresh.push_back(i);
        s.frame(x, k % 3 == 0, s.features(Sequence::worldToCamera(x), fresh, {}));
    }
}

TEST(MapperBridgeThreads, FramesSlicesConditionsAndAnchorsRunSideBySide) {
    Sequence s(kThreadedMono);
    ASSERT_TRUE(s.b.initialised);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> slicesRead{0};
    float checksum = 0.f;

    std::thread postTrack([&] {
        runFrames(s, 12);
        done = true;
    });
    std::thread frame([&] {
        auto data = std::make_unique<MapperData>();
        while (!done) {
            s.b.bridge->retrieveMapperData(data.get());
            if (data->mapPointsDataOffset >= 0) {
                // The published half, read while the next one may be written.
                for (uint32_t i = 0; i < data->mapPointsDataSize; ++i)
                    checksum += data->mapPointsData[uint32_t(data->mapPointsDataOffset) + i].pos3D[2];
                ++slicesRead;
            }
            s.b.bridge->getMapperCondition(SE3Pose(), 0);
            std::this_thread::yield();
        }
        // The post-track thread's record stays the one it writes into.
        s.b.bridge->retrieveMapperData(s.data.get());
    });
    std::vector<AR::Common::UUID> anchors;
    std::thread caller([&] {
        std::vector<tracker_6dof_mappoint> points(100);
        while (!done) {
            const AR::Common::UUID id = s.b.bridge->addAnchor(SE3Pose());
            if (id != SLAM::SourceAnchor::InvalidId)
                anchors.push_back(id);
            s.b.bridge->getAnchorData();
            PointCloud cloud{0, 0, points.data(), uint32_t(points.size())};
            s.b.bridge->updatePointCloud(cloud);
            EXPECT_LE(cloud.numPoints, 100u);
        }
    });
    postTrack.join();
    frame.join();
    caller.join();

    EXPECT_TRUE(s.b.bridge->isMappingStarted());
    EXPECT_GE(s.b.size().numKeyframes, 1u);
    EXPECT_GT(slicesRead.load(), 0u);
    EXPECT_TRUE(std::isfinite(checksum));
    EXPECT_EQ(s.b.bridge->getAnchorData().size(), anchors.size());
}

TEST(MapperBridgeThreads, AResetWhileCallersWaitLeavesThemWithRefusals) {
    Sequence s(kThreadedMono);
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
        while (!stop) {
            s.b.bridge->addAnchor(SE3Pose());
            s.b.bridge->getAnchorData();
            ++calls;
        }
    });
    std::thread frame([&] {
        auto data = std::make_unique<MapperData>();
        while (!stop) {
            s.b.bridge->retrieveMapperData(data.get());
            s.b.bridge->getMapperCondition(SE3Pose(), 0);
        }
        s.b.bridge->retrieveMapperData(s.data.get());
    });
    while (calls < 3)
        std::this_thread::yield();
    s.b.bridge->reset();
    EXPECT_EQ(s.b.bridge->addAnchor(SE3Pose()), SLAM::SourceAnchor::InvalidId);
    EXPECT_TRUE(s.b.bridge->getAnchorData().empty());
    stop = true;
    caller.join();
    frame.join();
    // A frame after the reset finds no map and makes no keyframe.
    s.frame(0.1f, true, s.features(Sequence::worldToCamera(0.1f), {48, 49, 50}, {}));
    EXPECT_EQ(s.b.bridge->getMapper(), nullptr);
}

TEST(MapperBridgeThreads, DestructionWhileTheMapperWorksJoinsItsThreads) {
    for (int round = 0; round < 3; ++round) {
        Sequence s(kThreadedMono);
        ASSERT_TRUE(s.b.initialised);
        runFrames(s, 7);
        // The keyframes just added keep the mapper's tasks busy: destroy now.
        s.b.bridge.reset();
    }
}

} // namespace
} // namespace VIO
