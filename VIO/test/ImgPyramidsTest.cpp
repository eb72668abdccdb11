/*
 * Checks how image pyramids are built, reused and refused through two forms of setImages: one
 * takes a stereo flag and a level cap, the other a list of per-camera tasks and a copy flag.
 * Helpers make patterned images, wrap raw pointers to them in the input types and verify levels
 * pixel by pixel. The tests own the images, and level 0 may look straight at their pixels, so an
 * image has to outlive the set viewing it. Refusals are observed through a LogCapture opened
 * before the call, together with what is still available afterwards.
 */
#include "Common/VIO/ImgPyramids.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using AR::CV::CamImageId;
using AR::CV::Image8;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;

// A textured image so that every level differs from its neighbours.
std::unique_ptr<Image8> makeImage(const char* cam, int64_t t, int w, int h, int seed) {
    auto im = std::make_unique<Image8>(Vec2I(w, h), static_cast<unsigned char>(0));
    // The index steps by the buffer width and not by w, so the pattern lands in the right pixels
    // even if rows are padded. The cast keeps the low 8 bits: with seed 1, pixel (1, 1) is (7 + 13
    // + 31) ^ 1 = 50.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>((x * 7 + y * 13 + seed * 31) ^ (x * y));
    im->setCamId(CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

// Passes raw pointers on, a null one included. The images stay owned by the callers' unique
// pointers, which must live as long as the pointers are used.
VIO::ImgPtrVector vectorOf(std::initializer_list<const Image8*> images) {
    VIO::ImgPtrVector v;
    for (const Image8* im : images)
        v.mImages.push_back(im);
    return v;
}

VIO::TaskPerCameraVector tasksOf(std::initializer_list<VIO::TaskPerCamera> list) {
    VIO::TaskPerCameraVector tasks;
    for (const auto& t : list)
        tasks.push_back(t);
    return tasks;
}

// Each side is indexed with its own buffer width, so builds with different row padding still
// compare equal if their visible pixels do. A failed ASSERT returns from this helper alone; the
// calling test is marked as failed but carries on.
void expectSameLevels(const VIO::ImgPyramid& a, const VIO::ImgPyramid& b) {
    ASSERT_EQ(a.numLevels(), b.numLevels());
    for (int l = 0; l < a.numLevels(); ++l) {
        const Image8 &la = a.level(l), &lb = b.level(l);
        ASSERT_EQ(la.size(), lb.size()) << "level " << l;
        for (int y = 0; y < la.height(); ++y)
            for (int x = 0; x < la.width(); ++x)
                ASSERT_EQ(la.pixels()[y * la.bufferSize()(0) + x], lb.pixels()[y * lb.bufferSize()(0) + x])
                    << "level " << l << " at " << x << "," << y;
        EXPECT_EQ(la.getDataTimestamp(), lb.getDataTimestamp());
        EXPECT_EQ(la.getCamId(), lb.getCamId());
    }
}

TEST(ImgPyramids, NewPyramidIsEmpty) {
    VIO::ImgPyramid8UWithIdx p(1);
    EXPECT_EQ(p.numLevels(), 4);
    EXPECT_EQ(p.scale, 0.5f);
    EXPECT_FALSE(p.copyInput);
    EXPECT_EQ(p.getCameraIdx(), 1);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(p.level(l).pixels(), nullptr);
        EXPECT_EQ(p.level(l).getDataTimestamp(), -1);
        EXPECT_FALSE(p.level(l).getCamId().isInit());
    }
}

TEST(ImgPyramids, LevelCountRules) {
    // built is the level count after setImages, tracked the answer of getTrackingLevels, both
    // capped by maxLevels. With a cap of 6, a deciding side of 1280 gives 5 levels, and 480, 640
    // or 800 gives 4. For 480 x 1280 the larger side therefore builds 5 while the width tracks 4.
    struct Case {
        int w, h, maxLevels, built, tracked;
    } cases[] = {
        {1280, 800, 6, 5, 5}, {640, 480, 6, 4, 4}, {1280, 800, 3, 3, 3}, {640, 480, 3, 3, 3},
        // Portrait: the build looks at the larger side, tracking at the width.
        {480, 1280, 6, 5, 4}, {800, 800, 6, 4, 4},
    };
    for (const Case& c : cases) {
        auto im = makeImage("left", 10, c.w, c.h, 0);
        VIO::ImgPyramids pyrs;
        pyrs.setImages(vectorOf({im.get()}), false, c.maxLevels);
        ASSERT_EQ(pyrs.numImgPyramids(), 1u);
        EXPECT_EQ(pyrs.mImgPyrVector[0]->numLevels(), c.built) << c.w << "x" << c.h;
        EXPECT_EQ(pyrs.getTrackingLevels(c.w, c.h, c.maxLevels), c.tracked) << c.w << "x" << c.h;
    }
}

TEST(ImgPyramids, SingleThreadBuildViewsCallerPixels) {
    auto left = makeImage("left", 77, 64, 48, 1);
    VIO::ImgPyramids pyrs;
    pyrs.setImages(vectorOf({left.get()}), true, 4);
    ASSERT_TRUE(pyrs.isAvailable(0));
    const VIO::ImgPyramid& p = *pyrs.mImgPyrVector[0];
    // The same address without ownership means that level 0 is a view. Level 3 has been halved
    // three times, 64 / 8 by 48 / 8, and the stamp is read from level 2 to show that it is handed
    // down to reduced levels.
    EXPECT_EQ(p.level(0).pixels(), left->pixels());
    EXPECT_FALSE(p.level(0).isOwner());
    EXPECT_EQ(p.level(3).size(), Vec2I(8, 6));
    EXPECT_EQ(p.level(2).getDataTimestamp(), 77);
    EXPECT_TRUE(pyrs.isAvailable(CamImageId("left")));
    EXPECT_FALSE(pyrs.isAvailable(CamImageId("right")));
    EXPECT_EQ(pyrs.getTimestamp(), 77);
}

TEST(ImgPyramids, MonoUsesFirstImageAndWarnsOnce) {
    auto left = makeImage("left", 5, 64, 48, 1), right = makeImage("right", 5, 64, 48, 2);
    VIO::ImgPyramids pyrs;
    {
        LogCapture log;
        pyrs.setImages(vectorOf({left.get(), right.get()}), false, 4);
        EXPECT_EQ(log.count("2 images loaded, but only 1 will be passed to VIO"), 1u);
    }
    EXPECT_EQ(pyrs.numValidImgPyramids(), 1u);
    EXPECT_TRUE(pyrs.isAvailable(CamImageId("left")));
    LogCapture log;
    pyrs.setImages(vectorOf({left.get(), right.get()}), false, 4);
    EXPECT_FALSE(log.contains("will be passed to VIO"));
}

TEST(ImgPyramids, PoolFormWarnsOnceAboutUnusedImages) {
    auto left = makeImage("left", 5, 64, 48, 1), right = makeImage("right", 5, 64, 48, 2);
    VIO::ImgPyramids pyrs;
    const auto tasks = tasksOf({{0, 3}, {1, 0}});  // a task without levels is no camera in use
    {
        LogCapture log;
        pyrs.setImages(vectorOf({left.get(), right.get()}), tasks, false);
        EXPECT_EQ(log.count("ImgPyramids::setImages: 2 images loaded, but only 1 will be passed to VIO because "
                            "useStereoVIO=false"),
                  1u);
    }
    // Two tasks were passed but one pyramid exists: the count follows the tasks that have levels,
    // not the length of the list.
    EXPECT_EQ(pyrs.numImgPyramids(), 1u);
    EXPECT_TRUE(pyrs.isAvailable(0));
    LogCapture log;
    pyrs.setImages(vectorOf({left.get(), right.get()}), tasks, false);
    EXPECT_FALSE(log.contains("will be passed to VIO"));
}

TEST(ImgPyramids, EmptyImageIsReportedNotRead) {
    // Has a camera id and a stamp but null pixels. The metadata alone must not make the camera
    // available in either form of setImages.
    Image8 empty;
    empty.setCamId(CamImageId("left"));
    empty.setDataTimestamp(3);
    VIO::ImgPyramids pyrs;
    LogCapture log;
    pyrs.setImages(vectorOf({&empty}), tasksOf({{0, 3}}), false);
    EXPECT_TRUE(log.contains("im->pixels()"));
    EXPECT_FALSE(pyrs.isAvailable(0));
    pyrs.setImages(vectorOf({&empty}), true, 3);
    EXPECT_FALSE(pyrs.isAvailable(0));
}

TEST(ImgPyramids, PoolFormMatchesSingleThreadForm) {
    auto left = makeImage("left", 1000, 64, 48, 1), right = makeImage("right", 1000, 64, 48, 2);
    const VIO::ImgPtrVector images = vectorOf({left.get(), right.get()});
    VIO::ImgPyramids single, pooled, copied;
    single.setImages(images, true, 4);
    const auto tasks = tasksOf({{0, 4, true, true, true}, {1, 4, true, true, true}});
    for (int frame = 0; frame < 3; ++frame)  // the pool form reuses its pyramids
        pooled.setImages(images, tasks, false);
    // The last argument asks for a copy of level 0. The pixels have to agree with the viewing
    // builds; only the owner of the buffer differs, as checked at the end.
    copied.setImages(images, tasks, true);
    ASSERT_EQ(pooled.numValidImgPyramids(), 2u);
    for (uint32_t c = 0; c < 2; ++c) {
        expectSameLevels(*single.mImgPyrVector[c], *pooled.mImgPyrVector[c]);
        expectSameLevels(*single.mImgPyrVector[c], *copied.mImgPyrVector[c]);
        EXPECT_EQ(pooled.mImgPyrVector[c]->getCameraIdx(), int(c));
    }
    EXPECT_EQ(pooled.mImgPyrVector[1]->level(0).pixels(), right->pixels());
    EXPECT_NE(copied.mImgPyrVector[1]->level(0).pixels(), right->pixels());
    EXPECT_TRUE(copied.mImgPyrVector[1]->level(0).isOwner());
}

TEST(ImgPyramids, MissingImageMakesCameraUnavailable) {
    auto right = makeImage("right", 42, 64, 48, 2), left = makeImage("left", 42, 64, 48, 1);
    VIO::ImgPyramids pyrs;
    const auto tasks = tasksOf({{0, 3, true, true, true}, {1, 3, true, true, true}});
    // A complete frame comes first so that camera 0 holds a valid pyramid. The null image of the
    // next frame must withdraw it, or the old picture would pass for part of the new frame.
    pyrs.setImages(vectorOf({left.get(), right.get()}), tasks, false);
    ASSERT_EQ(pyrs.numValidImgPyramids(), 2u);
    LogCapture log;
    pyrs.setImages(vectorOf({nullptr, right.get()}), tasks, false);
    EXPECT_TRUE(log.contains("ImgPyramids::setImages() - camera 0 image pointer"));
    EXPECT_FALSE(pyrs.isAvailable(0));
    EXPECT_TRUE(pyrs.isAvailable(1));
    EXPECT_FALSE(pyrs.isAvailable(CamImageId("left")));
    EXPECT_EQ(pyrs.numValidImgPyramids(), 1u);
    EXPECT_EQ(pyrs.getTimestamp(), 42);
}

TEST(ImgPyramids, BadTasksAreRefused) {
    auto left = makeImage("left", 3, 64, 48, 1), right = makeImage("right", 3, 64, 48, 2);
    VIO::ImgPyramids pyrs;
    {
        // A camera beyond the pyramids is reported and skipped.
        LogCapture log;
        pyrs.setImages(vectorOf({left.get(), right.get()}), tasksOf({{0, 3}, {5, 3}}), false);
        EXPECT_TRUE(log.contains("mImgPyrVector.size() >= (size_t(imageIdx) + 1)"));
        EXPECT_TRUE(pyrs.isAvailable(0));
        EXPECT_FALSE(pyrs.isAvailable(1));
    }
    {
        // Two tasks on one camera would race on its pyramid: the second is refused.
        LogCapture log;
        pyrs.setImages(vectorOf({left.get(), right.get()}), tasksOf({{1, 3}, {1, 2}}), false);
        EXPECT_TRUE(log.contains("!taken[c]"));
        // Three levels belong to the first task; two would mean that the refused one had got
        // through.
        EXPECT_EQ(pyrs.mImgPyrVector[1]->numLevels(), 3);
        EXPECT_TRUE(pyrs.isAvailable(1));
    }
    {
        LogCapture log;
        pyrs.setImages(vectorOf({left.get()}), tasksOf({{0, 3}, {1, 3}}), false);
        EXPECT_TRUE(log.contains("images.numImages() >= numImagesToUse"));
        EXPECT_TRUE(log.contains("index<current_size"));
        EXPECT_TRUE(pyrs.isAvailable(0));
        EXPECT_FALSE(pyrs.isAvailable(1));
    }
}

TEST(ImgPyramids, SetupSizesAndCaps) {
    VIO::ImgPyramids pyrs;
    pyrs.setup(1);
    const VIO::ImgPyramid* first = pyrs.mImgPyrVector[0].get();
    pyrs.setup(2);
    EXPECT_EQ(pyrs.mImgPyrVector[0].get(), first);
    EXPECT_EQ(pyrs.mImgPyrVector[1]->getCameraIdx(), 1);
    {
        LogCapture log;
        pyrs.setup(3);
        EXPECT_TRUE(log.contains("new_size<=MAX_SIZE"));
        EXPECT_EQ(pyrs.numImgPyramids(), 2u);
    }
    LogCapture log;
    // Zero is reported as a bad argument and still empties the set. Queries on the empty set then
    // log a report and fall back, to false for availability and to -1 for the time.
    pyrs.setup(0);
    EXPECT_TRUE(log.contains("numPyramids > 0"));
    EXPECT_EQ(pyrs.numImgPyramids(), 0u);
    EXPECT_FALSE(pyrs.isAvailable(0));
    EXPECT_TRUE(log.contains("index<current_size"));
    EXPECT_EQ(pyrs.getTimestamp(), -1);
    EXPECT_TRUE(log.contains("AR_ASSERT 0"));
}

TEST(ImgPyramids, HeldPyramidIsNotOverwritten) {
    auto frame1 = makeImage("left", 1, 64, 48, 1), frame2 = makeImage("left", 2, 64, 48, 2);
    VIO::ImgPyramids pyrs;
    pyrs.setImages(vectorOf({frame1.get()}), true, 3);
    const VIO::ImgPyramid* reused = pyrs.mImgPyrVector[0].get();
    pyrs.setImages(vectorOf({frame1.get()}), true, 3);
    EXPECT_EQ(pyrs.mImgPyrVector[0].get(), reused);  // nobody else holds it: rewritten in place

    AR::Common::SmartPtr<VIO::ImgPyramid> held = pyrs.mImgPyrVector[0];
    // Level 1 is the one to watch, since level 0 merely looks at frame1. Its first pixel is the
    // truncated mean of a 2 x 2 block: (31 + 38 + 44 + 50) / 4 = 40 for seed 1 against (62 + 69 +
    // 75 + 83) / 4 = 72 for seed 2, so an overwrite would show.
    const unsigned char before = held->level(1).pixels()[0];
    pyrs.setImages(vectorOf({frame2.get()}), tasksOf({{0, 3}}), false);
    EXPECT_NE(pyrs.mImgPyrVector[0].get(), held.get());
    EXPECT_EQ(held->getDataTimestamp(), 1);
    EXPECT_EQ(held->level(1).pixels()[0], before);
    EXPECT_EQ(pyrs.getTimestamp(), 2);
}

// A copying build after a frame whose level 0 looked at the caller's pixels
// must copy into a buffer of its own, never into that earlier frame's image.
TEST(ImgPyramids, CopyAfterAViewLeavesTheEarlierImageAlone) {
    auto frame1 = makeImage("left", 1, 64, 48, 1), frame2 = makeImage("left", 2, 64, 48, 2);
    // A twin of frame1 from the same seed, against which frame1 is compared after the second build
    // to detect a write into it.
    const auto before = makeImage("left", 1, 64, 48, 1);
    VIO::ImgPyramids pyrs;
    pyrs.setImages(vectorOf({frame1.get()}), tasksOf({{0, 3}}), false);
    ASSERT_EQ(pyrs.mImgPyrVector[0]->level(0).pixels(), frame1->pixels());
    pyrs.setImages(vectorOf({frame2.get()}), tasksOf({{0, 3}}), true);
    const Image8& l0 = pyrs.mImgPyrVector[0]->level(0);
    EXPECT_TRUE(l0.isOwner());
    EXPECT_NE(l0.pixels(), frame1->pixels());
    EXPECT_EQ(std::memcmp(frame1->pixels(), before->pixels(), 64 * 48), 0);
    EXPECT_EQ(std::memcmp(l0.pixels(), frame2->pixels(), 64 * 48), 0);
    EXPECT_EQ(pyrs.getTimestamp(), 2);
}

TEST(ImgPyramids, TestSetOwnsItsPixels) {
    LogCapture log;
    VIO::ImgPyramids pyrs = VIO::ImgPyramids::makeEmpty1CamImgPyramidForTesting();
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    ASSERT_EQ(pyrs.numValidImgPyramids(), 1u);
    const VIO::ImgPyramid& p = *pyrs.mImgPyrVector[0];
    EXPECT_EQ(p.numLevels(), 3);
    EXPECT_TRUE(pyrs.isAvailable(CamImageId("left")));
    EXPECT_EQ(pyrs.getTimestamp(), 99);
    const Image8& l0 = p.level(0);
    // No caller image stands behind this set, so level 0 has to own its pixels. A stride of 100 is
    // what lets the loop below run over 100 * 100 bytes as one block.
    EXPECT_TRUE(l0.isOwner());
    ASSERT_EQ(l0.size(), Vec2I(100, 100));
    EXPECT_EQ(l0.stride(), 100);
    for (int i = 0; i < 100 * 100; ++i)
        ASSERT_EQ(l0.pixels()[i], 99);
}

} // namespace

namespace {

// Level sizes are the floor halves of the level above; below a parent of even
// size a level is the truncated mean of each 2x2 block (an odd parent leaves
// its child unfilled, which the image layer reports).
void expectHalvedLevels(const VIO::ImgPyramid& p, const Vec2I& size0) {
    Vec2I expected = size0;
    // Tells whether the level about to be checked has defined pixels. 33 x 17 is odd, so its 16 x
    // 8 child is unfilled, and the flag stays false for 8 x 4 and 4 x 2 although their parents
    // have even sizes, because they derive from unfilled data.
    bool filled = true;
    for (int l = 0; l < p.numLevels(); ++l) {
        const Image8& level = p.level(l);
        ASSERT_EQ(level.size(), expected) << "level " << l;
        if (l > 0 && filled) {
            const Image8& up = p.level(l - 1);
            const int su = up.bufferSize()(0), sl = level.bufferSize()(0);
            for (int y = 0; y < level.height(); ++y)
                for (int x = 0; x < level.width(); ++x) {
                    // Points at the top left pixel of the parent's 2 x 2 block, with a[su] one row
                    // below. The sum is formed in int, at most 4 * 255 = 1020, so it cannot wrap,
                    // and the division drops the remainder.
                    const unsigned char* a = up.pixels() + (2 * y) * su + 2 * x;
                    ASSERT_EQ(level.pixels()[y * sl + x], (a[0] + a[1] + a[su] + a[su + 1]) / 4)
                        << "level " << l << " at " << x << "," << y;
                }
        }
        filled = filled && expected(0) % 2 == 0 && expected(1) % 2 == 0;
        // Halving runs down to zero, as in 7 x 5, 3 x 2, 1 x 1, 0 x 0. An empty level has no
        // pixels to compare, which leaves the size check.
        expected = Vec2I(expected(0) / 2, expected(1) / 2);
    }
}

TEST(ImgPyramids, OddAndTinySizes) {
    const Vec2I sizes[] = {{1, 1}, {2, 2}, {3, 3}, {7, 5}, {1, 64}, {64, 1}, {33, 17}, {641, 481}};
    for (const Vec2I& s : sizes) {
        SCOPED_TRACE(testing::Message() << s(0) << "x" << s(1));
        auto left = makeImage("left", 5, s(0), s(1), 3);
        const VIO::ImgPtrVector images = vectorOf({left.get()});
        VIO::ImgPyramids single, pooled, copied;
        single.setImages(images, true, 4);
        pooled.setImages(images, tasksOf({{0, 4}}), false);
        copied.setImages(images, tasksOf({{0, 4}}), true);
        for (const VIO::ImgPyramids* pyrs : {&single, &pooled, &copied}) {
            ASSERT_TRUE(pyrs->isAvailable(0));
            EXPECT_EQ(pyrs->getTimestamp(), 5);
            ASSERT_EQ(pyrs->mImgPyrVector[0]->numLevels(), 4);
            expectHalvedLevels(*pyrs->mImgPyrVector[0], s);
        }
    }
}

} // namespace
