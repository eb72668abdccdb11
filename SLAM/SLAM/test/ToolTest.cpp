/*
 * Checks how an image pyramid level is chosen for a scale, how a warped 8x8 patch is cut from that
 * level, and how a patch is searched for within a circle. The images are pseudo-random textures,
 * so a patch matches clearly only at the place it was cut from. Log output is captured where a
 * call is expected to report a problem as well as return a status. One test replaces the library's
 * search result with a preset one; that setting outlives the call, so it has to be cleared before
 * other searches run.
 */
#include "SLAM/Tool.h"

#include "SLAM/Keyframe.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/WarpingMatrix.h"

#include "FinderScenes.h"
#include "LogCapture.h"

#include "rapvis_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using AR::CV::Image8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using SLAM::Tool;

// A linear congruential generator, so the same seed always gives the same image. The value is
// taken from bit 16 upwards because the low bits of such a generator repeat quickly, and it falls
// in 30 to 229. Rows are addressed through bufferSize()(0), since a row in memory may be longer
// than the image is wide.
Image8 textured(int w, int h, unsigned seed) {
    Image8 im;
    im.allocPixels(Vec2I(w, h));
    unsigned s = seed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            im.pixels()[y * im.bufferSize()(0) + x] = (unsigned char)(30 + ((s >> 16) % 200));
        }
    return im;
}

TEST(SLAMTool, FindBestScaleTable) {
    struct Case {
        unsigned levels;
        float scale;
        unsigned level;
        float levelScale;
    };
    // Level n has scale 1 / 2^n. 0.375 lies midway between 0.25 and 0.5 and goes to the larger
    // one, and 0.75 goes to 1 in the same way. The result stops at the last level, and at level 7
    // however many are given: 0.001 with 20 levels yields 2^-7 = 0.0078125. Zero levels count as
    // one.
    const Case cases[] = {
        {8, 0.3f, 2, 0.25f},   {8, 0.375f, 1, 0.5f},   {1, 0.1f, 0, 1.f},   {0, 0.1f, 0, 1.f},
        {20, 0.001f, 7, 0.0078125f}, {8, 1.7f, 0, 1.f}, {3, 0.01f, 2, 0.25f}, {8, 0.75f, 0, 1.f},
    };
    for (const Case& c : cases) {
        // Both outputs start at values the function cannot produce, so one left unwritten fails
        // the comparison.
        unsigned level = 99;
        float levelScale = -1;
        Tool::findBestScale(c.levels, c.scale, level, levelScale);
        EXPECT_EQ(level, c.level) << c.levels << " " << c.scale;
        EXPECT_EQ(levelScale, c.levelScale) << c.levels << " " << c.scale;
    }
}

TEST(SLAMTool, KeyframeScaleUsesTheCameraImageStack) {
    Image8 level0 = textured(64, 48, 1);
    // With three levels the coarsest scale is 0.25, so a request for 0.1 ends at level 2 although
    // a level at 0.125 would be nearer.
    const AR::CV::ImageStackT::Ptr stack = AR::CV::ImageStackT::createWithOwnership(level0, 3);
    ASSERT_TRUE(stack);
    unsigned level = 9;
    float s = 0;
    EXPECT_TRUE(Tool::findBestKeyframeScale(stack.get(), 0.1f, level, s));
    EXPECT_EQ(level, 2u);
    SLAM::Keyframe keyframe;
    EXPECT_TRUE(Tool::findBestKeyframeScale(keyframe, 0.1f, level, s));
    EXPECT_EQ(level, 0u); // no image: one level
    keyframe.cameraImage = stack;
    EXPECT_TRUE(Tool::findBestKeyframeScale(keyframe, 0.6f, level, s));
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(s, 0.5f);
    const SLAM::SourceKeyframe::Ptr source = SLAM::SourceKeyframe::createEmpty(
        SLAM::Pose(), SLAM::SourceKeyframe::IMUPreintegratorPtr(), SLAM::KeyframeId(), AR::Common::UUID::nilUUID,
        SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0);
    ASSERT_TRUE(source);
    source->cameraImage = stack;
    EXPECT_TRUE(Tool::findBestKeyframeScale(*source, 0.2f, level, s));
    EXPECT_EQ(level, 2u);
    source->cameraImage = AR::CV::ImageStackT::Ptr();
}

TEST(SLAMTool, WarpedPatchFromBestScaleSamplesTheChosenLevel) {
    Image8 level0 = textured(64, 48, 2);
    const AR::CV::ImageStackT::ConstPtr stack(AR::CV::ImageStackT::createWithOwnership(level0, 3).get());
    // A = 0.5 I: level 1, B = identity, centre halved.
    AR::CV::NCCPatch8x8 patch;
    ASSERT_TRUE(SLAM::WarpingMatrix::getWarpedPatchFromBestScale(stack, SLAM::WarpingMatrix::Mat22(0.5f, 0, 0, 0.5f),
                                                                 Vec2F(40, 30), patch));
    const Image8& l1 = stack->level(1);
    // The centre (40, 30) becomes (20, 15) on level 1, and the patch covers four pixels before it
    // and three after: x from 16 to 23, y from 11 to 18. The remaining warp is the identity and
    // the centre is whole, so no interpolation takes place and the bytes must be equal.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            EXPECT_EQ(patch.getPixels()[v * 8 + u], l1.pixels()[(15 + v - 4) * l1.bufferSize()(0) + 20 + u - 4]) << u << v;
    struct Case {
        const char* name;
        SLAM::WarpingMatrix::Mat22 A;
        Vec2F c;
    };
    // On the 64 pixel wide level 0, a patch centred at x = 62 would need column 65. 40000 is above
    // 32767, the largest whole part of a signed 16.16 fixed-point number.
    const Case refused[] = {
        {"degenerate", SLAM::WarpingMatrix::Mat22(0.03f, 0, 0, 0.03f), Vec2F(40, 30)},
        {"NaN", SLAM::WarpingMatrix::Mat22(NAN, 0, 0, 1), Vec2F(40, 30)},
        {"leaves the level", SLAM::WarpingMatrix::Mat22(1, 0, 0, 1), Vec2F(62, 30)},
        {"beyond 16.16", SLAM::WarpingMatrix::Mat22(1, 0, 0, 1), Vec2F(40000, 30)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(SLAM::WarpingMatrix::getWarpedPatchFromBestScale(stack, c.A, c.c, patch)) << c.name;
    // Capturing starts only here, so the count of one belongs to the missing stack and not to the
    // refusals above.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(SLAM::WarpingMatrix::getWarpedPatchFromBestScale(AR::CV::ImageStackT::ConstPtr(),
                                                                  SLAM::WarpingMatrix::Mat22(1, 0, 0, 1), Vec2F(20, 20),
                                                                  patch));
    EXPECT_EQ(log.count("no image stack"), 1u);
}

AR::CV::NCCPatch8x8 cut(const Image8& im, int x, int y) {
    AR::CV::NCCPatch8x8 p;
    EXPECT_TRUE(p.extractFromImage(im, unsigned(x), unsigned(y)));
    return p;
}

TEST(SLAMTool, NCCOnCircleFindsTheCutPatch) {
    const Image8 im = textured(40, 40, 3);
    Vec2F pos(-1, -1);
    // (22, 18) is offset by (2, -2) from the centre; its squared distance 8 is below 3 * 3 = 9, so
    // the true position lies inside the disc.
    const int score = SLAM::getNCCPatchOnCircle(cut(im, 22, 18), im, Vec2I(20, 20), 3, pos);
    EXPECT_GE(score, 127);
    EXPECT_EQ(pos, Vec2F(22, 18));
}

TEST(SLAMTool, NCCOnCircleMarginBeforeAndAfterTheDisc) {
    const Image8 im = textured(40, 40, 4);
    const AR::CV::NCCPatch8x8 p = cut(im, 20, 20);
    struct Case {
        int cx, cy, r, result;
    };
    // 3 before and 4 after the disc; radius 0 reaches the library, which refuses it.
    const Case cases[] = {{3, 20, 0, -129}, {2, 20, 0, 2},  {20, 2, 0, 2},   {36, 20, 0, -129},
                          {37, 20, 0, 2},   {20, 37, 0, 2}, {7, 20, 4, -129}, {6, 20, 4, 2}};
    // A result of 2 means the margin check refused the call, while -129 shows that it got past
    // that check to the library. With width 40, x = 36 and radius 0 still fits because 36 + 0 + 4
    // = 40, and 37 does not. On the other side 7 - 4 = 3 fits and 6 - 4 = 2 does not.
    for (const Case& c : cases) {
        // Starts away from zero, so the check below proves that a margin refusal resets the
        // position.
        Vec2F pos(5, 5);
        EXPECT_EQ(SLAM::getNCCPatchOnCircle(p, im, Vec2I(c.cx, c.cy), c.r, pos), c.result) << c.cx << "," << c.cy;
        if (c.result == 2) {
            EXPECT_EQ(pos, Vec2F(0, 0));
        }
    }
}

TEST(SLAMTool, NCCOnCircleStatusAndOffsetTable) {
    const Image8 im = textured(40, 40, 5);
    const AR::CV::NCCPatch8x8 p = cut(im, 20, 20);
    struct Case {
        int status;
        float ox, oy;
        int result;
        Vec2F pos;
        bool logsFalse;
    };
    // An offset is added to the best pixel only when it is strictly within half a pixel, and each
    // axis is judged alone: with NaN in x, x stays 21 while y still becomes 20.1. Statuses 1, 2
    // and 5 give -129 and status 3 gives -127, with the whole-pixel position kept; only 5 is also
    // logged.
    const Case cases[] = {
        {0, 0.25f, -0.49f, 111, Vec2F(21.25f, 19.51f), false}, {0, 0.5f, -0.5f, 111, Vec2F(21, 20), false},
        {0, NAN, 0.1f, 111, Vec2F(21, 20.1f), false},          {1, 0, 0, -129, Vec2F(21, 20), false},
        {2, 0, 0, -129, Vec2F(21, 20), false},                 {3, 0, 0, -127, Vec2F(21, 20), false},
        {5, 0, 0, -129, Vec2F(21, 20), true},
    };
    for (const Case& c : cases) {
        rapvis_test::setNCCCircleResult(c.status, 21, 20, 111, c.ox, c.oy);
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        Vec2F pos;
        EXPECT_EQ(SLAM::getNCCPatchOnCircle(p, im, Vec2I(20, 20), 2, pos), c.result) << c.status;
        EXPECT_NEAR(pos[0], c.pos[0], 1e-5f) << c.status;
        EXPECT_NEAR(pos[1], c.pos[1], 1e-5f) << c.status;
        EXPECT_EQ(log.contains("false"), c.logsFalse) << c.status;
    }
    // A best position the library puts outside the image is reported.
    rapvis_test::setNCCCircleResult(0, 45, 20, 100, 0, 0);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    Vec2F pos;
    EXPECT_EQ(SLAM::getNCCPatchOnCircle(p, im, Vec2I(20, 20), 2, pos), 100);
    EXPECT_TRUE(log.contains("bestPos(0)<nImage.width()"));
    EXPECT_TRUE(log.contains("nOutputPos(0)>=0"));
    // The checks above do not abort the test when they fail, so this line is reached either way
    // and the preset result does not leak into later searches.
    rapvis_test::clearNCCCircleResult();
}

TEST(SLAMTool, AffinityAndAccelerationSwitchesOnlyReport) {
    EXPECT_EQ(Tool::getCPUAffinity(), 0);
    EXPECT_EQ(Tool::getCPUId(), 0);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::INFO);
    // The request is logged but not stored: the getter still answers 0 afterwards.
    Tool::setCPUAffinity(3);
    EXPECT_TRUE(log.contains("Tool::setCPUAffinity 3"));
    EXPECT_EQ(Tool::getCPUAffinity(), 0);
    Tool::enableRapvisAcceleration();
    Tool::disableRapvisAcceleration();
}

} // namespace
