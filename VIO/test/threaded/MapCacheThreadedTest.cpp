// The map cache and its manager between the frame thread (mapper data, mapper
// condition) and the post-track thread (postTrack), as the back-end runs them.
#include "MapCacheScene.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace {

using namespace VIO;
using namespace VIO::Testing;

constexpr int kFrames = 2000;

// Hands post one result per frame, with every third a keyframe, and two frame ids that share the
// timestamp 1000 + f and differ in the camera.
void postTrackFrames(const std::function<void(const Results&, const FrameIdSmallVector&)>& post) {
    for (int f = 0; f < kFrames; ++f) {
        Results results;
        results.isKeyframe = f % 3 == 0;
        FrameIdSmallVector frames;
        frames.push_back(FrameId(1000 + f, 0));
        frames.push_back(FrameId(1000 + f, 1));
        post(results, frames);
    }
}

// The mapper publishes the keyframes of the frames the tracker made keyframes of.
void publishKeyframe(FakeMapper& mapper, int f) {
    // Each call replaces the script with one new keyframe and one new point. The keyframe id f + 1
    // is also used by the point's observation and must fit an unsigned short, which 2000 frames
    // do. The timestamp follows the same 1000 + f as the tracker's frames.
    mapper.script.keyframes = {makeKeyframe(static_cast<unsigned short>(f + 1), SE3Pose(), 1000 + f, 0)};
    mapper.script.points = {makePoint(uint32_t(2 * f), V3(0.f, 0.f, 5.f),
                                      {observation(static_cast<unsigned short>(f + 1), 320.f, 240.f)})};
    mapper.script.sliceIds = {uint32_t(2 * f)};
}

TEST(MapCacheThreaded, ManagerRecordsTrackerKeyframesWhileTheFrameThreadDiffs) {
    const SliceRig rig = makeCacheRig();
    auto mapper = std::make_shared<FakeMapper>();
    SLAM::MapCacheManager manager(rig, factoryOf(mapper));
    ASSERT_TRUE(manager.init(1, 1, AR::Common::ConfigNode(), true));
    ImgPyramids pyramids;
    pyramids.setup(2);
    const FeaturesDataVIOtoSLAMVector features;

    // The lambda captures by reference, so what it uses is declared above it and has to live until
    // the join.
    std::thread post([&] {
        postTrackFrames([&](const Results& r, const FrameIdSmallVector& frames) {
            manager.postTrack(r.isKeyframe, pyramids, r, features, frames, 0, rig);
        });
    });
    auto data = std::make_unique<MapperData>();
    size_t packages = 0;
    for (int f = 0; f < kFrames; ++f) {
        publishKeyframe(*mapper, f);
        // Every round publishes a keyframe and point not seen before, so each retrieval must
        // report a package.
        if (manager.retrieveMapperData(data.get()))
            ++packages;
    }
    // Joining first makes the call count written by the other thread complete and readable here.
    post.join();
    EXPECT_EQ(packages, size_t(kFrames));
    EXPECT_EQ(mapper->postTrackCalls, kFrames);
}

TEST(MapCacheThreaded, CacheServesTheFrameThreadWhilePostTrackLogs) {
    AR::Common::Testing::TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    // Files written under relative paths during the test now land in the temporary directory.
    std::filesystem::current_path(dir.path());
    {
        const SliceRig rig = makeCacheRig();
        auto mapper = std::make_shared<FakeMapper>();
        auto cache = std::make_shared<MapCache>(rig, factoryOf(mapper));
        ASSERT_TRUE(cache->init(1, 1, AR::Common::ConfigNode()));
        ImgPyramids pyramids;
        pyramids.setup(2);
        const FeaturesDataVIOtoSLAMVector features;

        std::thread post([&] {
            postTrackFrames([&](const Results& r, const FrameIdSmallVector& frames) {
                // Passes false for every frame, whatever the result's own keyframe flag says.
                cache->postTrack(false, pyramids, r, features, frames, 0, rig);
            });
        });
        auto out = std::make_unique<MapperData>();
        for (int f = 0; f < kFrames; ++f) {
            publishKeyframe(*mapper, f);
            cache->getMapperCondition(SE3Pose(), 1000 + f);
            cache->retrieveMapperData(out.get());
        }
        post.join();
        // One update per published keyframe: frames handled on the other thread must not change
        // this count.
        EXPECT_EQ(cache->getLocalMap().mUpdateCount, uint32_t(kFrames));
        EXPECT_EQ(mapper->postTrackCalls, kFrames);
    }
    // Restored after the inner block, so the cache is released while the temporary directory is
    // still the current one.
    std::filesystem::current_path(old);
}

} // namespace
