// The per-camera pyramid builds run on the shared worker pool's threads while
// the calling thread waits; frame after frame they must give what the
// calling-thread build gives.
#include "Common/VIO/ImgPyramids.h"

#include <gtest/gtest.h>

#include <memory>

namespace VIO {
namespace {

using AR::CV::Image8;
using AR::Math::Vec2I;

// The value mixes x, y and the seed, so a shifted, swapped or stale image is likely to differ.
// Rows are addressed through the buffer width, which may be larger than w.
std::unique_ptr<Image8> textured(const char* cam, int64_t t, int w, int h, int seed) {
    auto im = std::make_unique<Image8>(Vec2I(w, h), static_cast<unsigned char>(0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>((x * 5 + y * 11 + seed * 29) ^ (x * y));
    im->setCamId(AR::CV::CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

// Level counts and sizes are compared before pixels, which keeps the reads within both images.
// Each image uses its own row stride, and only visible pixels count, not padding.
bool sameLevels(const ImgPyramid& a, const ImgPyramid& b) {
    if (a.numLevels() != b.numLevels())
        return false;
    for (int l = 0; l < a.numLevels(); ++l) {
        const Image8 &la = a.level(l), &lb = b.level(l);
        if (la.size() != lb.size() || la.getDataTimestamp() != lb.getDataTimestamp())
            return false;
        for (int y = 0; y < la.height(); ++y)
            for (int x = 0; x < la.width(); ++x)
                if (la.pixels()[y * la.bufferSize()(0) + x] != lb.pixels()[y * lb.bufferSize()(0) + x])
                    return false;
    }
    return true;
}

TEST(ImgPyramidsThreads, PoolBuildEqualsTheCallingThreadBuildFrameAfterFrame) {
    TaskPerCameraVector tasks;
    tasks.push_back(TaskPerCamera{0, 4});
    tasks.push_back(TaskPerCamera{1, 4});
    // Kept for all 20 frames, so data left over from an earlier frame would show, while the
    // reference below is new each time.
    ImgPyramids pooled;
    for (int frame = 0; frame < 20; ++frame) {
        // Different seeds for the two cameras expose swapped results. These pointers own the
        // images, and the vector below holds only raw pointers to them.
        auto left = textured("left", 100 + frame, 160, 96, frame), right = textured("right", 100 + frame, 160, 96, frame + 7);
        ImgPtrVector images;
        images.mImages.push_back(left.get());
        images.mImages.push_back(right.get());
        // The last argument alternates from frame to frame, and the result must be the same for
        // both values.
        pooled.setImages(images, tasks, frame % 2 == 1);
        ImgPyramids single;
        single.setImages(images, true, 4);
        ASSERT_EQ(pooled.numValidImgPyramids(), 2u);
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_TRUE(sameLevels(*pooled.mImgPyrVector[c], *single.mImgPyrVector[c])) << "frame " << frame << " camera " << c;
        EXPECT_EQ(pooled.getTimestamp(), 100 + frame);
    }
}

} // namespace
} // namespace VIO
