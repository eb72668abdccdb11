#include "VIO/ImageMotionChecker.h"

#include "Common/VIO/ImgPyramids.h"

#include "LogCapture.h"
#include "OneLevelPyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace {

using AR::CV::Image8;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;

// Grey of a texture of 8 x 8 cells with random levels, seen shifted by dx.
unsigned char cellTexture(int x, int y, int dx) {
    const uint32_t cx = uint32_t(x + dx + 1000) / 8, cy = uint32_t(y) / 8;
    uint32_t h = cx * 73856093u ^ cy * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<unsigned char>((h >> 15) & 255);
}

Image8 makeImage(int w, int h, const std::function<int(int, int)>& grey) {
    Image8 im(Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.atInternal(x, y) = static_cast<unsigned char>(std::min(255, std::max(0, grey(x, y))));
    return im;
}

Image8 textured(int w, int h, int dx = 0, int add = 0) {
    return makeImage(w, h, [=](int x, int y) { return cellTexture(x, y, dx) + add; });
}


TEST(ImageMotionChecker, VerdictsOnEveryCoarsestLevelSize) {
    // 80 x 60 is compared as it is, 160 x 120 at half and 320 x 240 at a quarter size.
    for (const Vec2I& size : {Vec2I(80, 60), Vec2I(160, 120), Vec2I(320, 240)}) {
        SCOPED_TRACE(size(0));
        const int w = size(0), h = size(1);
        VIO::ImageMotionChecker checker;
        const struct {
            const char* name;
            Image8 image;
            int expected;
        } steps[] = {
            {"first", textured(w, h), 2},
            {"identical", textured(w, h), 0},
            {"shifted one pixel", textured(w, h, 1), 1},
            {"same as the new reference", textured(w, h, 1), 0},
            {"grey", makeImage(w, h, [](int, int) { return 128; }), 1},
            {"grey again: no texture in the reference", makeImage(w, h, [](int, int) { return 128; }), 1},
        };
        for (const auto& s : steps)
            EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(s.image)), s.expected) << s.name;
    }
}

TEST(ImageMotionChecker, StillAnswersKeepTheReference) {
    // +3 is within the unchanged band of the first image; +6 is not, though it
    // is only 3 from the image before it.
    VIO::ImageMotionChecker checker;
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(80, 60, 0, 0))), 2);
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(80, 60, 0, 3))), 0);
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(80, 60, 0, 6))), 1);
}

TEST(ImageMotionChecker, TooLittleTextureIsNoProofOfStillness) {
    // One bright 6 x 6 square on grey: more than 2 textured pixels, far below
    // 0.8 percent of the 79 x 59 compared ones, all unchanged.
    const Image8 im = makeImage(80, 60, [](int x, int y) { return x >= 30 && x < 36 && y >= 20 && y < 26 ? 250 : 60; });
    VIO::ImageMotionChecker checker;
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(im)), 2);
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(im)), 1);
}

TEST(ImageMotionChecker, TheLastRowAndColumnAreNotCompared) {
    // They have no lower or right neighbour for the gradient, so a change
    // confined to them goes unseen; one column further in is seen.
    const int w = 80, h = 60;
    const struct {
        const char* name;
        int fromColumn, fromRow;
        int expected;
    } cases[] = {{"last row and column", w - 1, h - 1, 0}, {"last two columns", w - 2, h, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VIO::ImageMotionChecker checker;
        ASSERT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(w, h))), 2);
        const Image8 edged = makeImage(w, h, [&](int x, int y) {
            return x >= c.fromColumn || y >= c.fromRow ? 255 - cellTexture(x, y, 0) : cellTexture(x, y, 0);
        });
        EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(edged)), c.expected);
    }
}

TEST(ImageMotionChecker, TinyAndEmptyLevelsGiveNoCrash) {
    // Too small to hold a textured pixel: never still.
    for (const Vec2I& size : {Vec2I(1, 1), Vec2I(2, 2), Vec2I(0, 8), Vec2I(8, 0)}) {
        SCOPED_TRACE(testing::Message() << size(0) << "x" << size(1));
        VIO::ImageMotionChecker checker;
        LogCapture log;
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(size(0), size(1)))), 0) << i;
    }
}

TEST(ImageMotionChecker, SizeChangesAndResetStartOver) {
    VIO::ImageMotionChecker checker;
    const struct {
        Vec2I size;
        int expected;
    } steps[] = {
        {Vec2I(80, 60), 2},
        {Vec2I(240, 180), 2},  // factor 3
        {Vec2I(240, 180), 2},  // new reference at a quarter
        {Vec2I(240, 180), 0},
        {Vec2I(60, 40), 2},    // factor 1 by the width, fewer rows than the reference
        {Vec2I(60, 40), 2},
        {Vec2I(60, 40), 0},
    };
    int i = 0;
    for (const auto& s : steps)
        EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(s.size(0), s.size(1)))), s.expected) << i++;
    checker.reset();
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(60, 40))), 2);
    EXPECT_EQ(checker.isMoving(VIO::Testing::oneLevelPyramid(textured(60, 40))), 0);
}

TEST(ImageMotionChecker, MissingLeftImageGivesNoDecision) {
    VIO::ImgPyramids none;
    none.setup(1);
    VIO::ImageMotionChecker checker;
    LogCapture log;
    EXPECT_EQ(checker.isMoving(none), 2);
    EXPECT_TRUE(log.contains("isAvailable(cameraIdx)"));
}

TEST(CreateSmallImage, FactorsAndRefusals) {
    const Image8 src = textured(64, 48);
    const struct {
        unsigned f;
        bool ok;
        Vec2I size;
    } cases[] = {{1, true, Vec2I(64, 48)}, {2, true, Vec2I(32, 24)}, {4, true, Vec2I(16, 12)},
                 {3, false, Vec2I(5, 5)},  {0, false, Vec2I(5, 5)},  {8, false, Vec2I(5, 5)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f);
        Image8 scratch, dst(Vec2I(5, 5), 9);
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(VIO::createSmallImage(src, scratch, dst, c.f), c.ok);
        EXPECT_EQ(dst.size(), c.size);
        EXPECT_EQ(log.contains("Unsupported scale factor"), !c.ok);
        if (c.f == 1) {
            EXPECT_EQ(dst.atInternal(63, 47), src.atInternal(63, 47));
        }
        if (c.f == 4) {
            int sum = 0;
            for (int y = 4; y < 8; ++y)
                for (int x = 60; x < 64; ++x)
                    sum += src.atInternal(x, y);
            EXPECT_EQ(dst.atInternal(15, 1), sum / 16);
        }
    }
    // A size the factor does not divide leaves the destination as it was.
    Image8 scratch, dst(Vec2I(5, 5), 9);
    EXPECT_FALSE(VIO::createSmallImage(textured(66, 48), scratch, dst, 4));
    EXPECT_EQ(dst.size(), Vec2I(5, 5));
}

} // namespace
