/*
 * Checks two steps that belong together: finding the direction of the brighter side around a
 * pixel, and copying a 17 x 17 patch turned by such an angle. Angles count 1024 steps to a full
 * turn. The turning uses tables of offsets prepared by setup for one row stride, so a table serves
 * only images of that stride and must be set up again for another. Refused calls are checked to
 * leave their output alone, and some are also checked through the logged condition.
 */
#include "AR/CV/Image/FindOrientation.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using AR::CV::Image8;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;
using OFE = AR::CV::OrientedFeatureExtractor;

// A ramp rising along (dx, dy) on the image (rows going down).
Image8 ramp(int w, int h, int dx, int dy) {
    // One axis on a 21-pixel image spans 128 - 40 to 128 + 40, and the diagonal ramp 48 to 208, so
    // no value wraps in a byte.
    Image8 im(Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.atInternal(x, y) = static_cast<unsigned char>(128 + 4 * (dx * (x - w / 2) + dy * (y - h / 2)));
    return im;
}

TEST(FindOrientation, DirectionsOfTheBrighterSide) {
    const struct {
        int dx, dy, angle;
    } cases[] = {{1, 0, 0}, {0, -1, 256}, {-1, 0, 512}, {0, 1, 768}};
    for (const auto& c : cases) {
        Image8 im = ramp(21, 21, c.dx, c.dy);
        int angle = -1;
        ASSERT_TRUE(OFE::findOrientation(im, Vec2I(10, 10), angle, 100));
        EXPECT_EQ(angle, c.angle) << c.dx << "," << c.dy;
    }
    // A diagonal: brighter towards the upper right, 128 steps.
    Image8 diag = ramp(21, 21, 1, -1);
    int angle = -1;
    ASSERT_TRUE(OFE::findOrientation(diag, Vec2I(10, 10), angle, 100));
    EXPECT_NEAR(angle, 128, 1);
}

TEST(FindOrientation, ThresholdAndBounds) {
    Image8 flat(Vec2I(20, 20), 90);
    int angle = 77;
    // A flat image has no direction: threshold 1 refuses it and keeps the 77, while threshold 0
    // accepts it and reports angle 0.
    EXPECT_FALSE(OFE::findOrientation(flat, Vec2I(10, 10), angle, 1));
    EXPECT_EQ(angle, 77);
    EXPECT_TRUE(OFE::findOrientation(flat, Vec2I(10, 10), angle, 0));
    EXPECT_EQ(angle, 0);
    Image8 im = ramp(20, 20, 1, 0);
    const struct {
        int x;
        bool runs;
    } cases[] = {{3, false}, {4, true}, {15, true}, {16, false}};
    for (const auto& c : cases) {
        angle = -5;
        EXPECT_EQ(OFE::findOrientation(im, Vec2I(c.x, 10), angle, 1), c.runs) << c.x;
        EXPECT_EQ(angle == -5, !c.runs);
    }
    // The region form agrees with the image form at the region's centre.
    OFE::Region region;
    std::mt19937 rng(3);
    for (auto& p : region.data)
        p = static_cast<unsigned char>(rng() & 255);
    Image8 copy(Vec2I(25, 25), 0);
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 25; ++x)
            copy.atInternal(x, y) = region.at(x, y);
    // The two start values differ, so the comparison cannot succeed with both angles left
    // untouched.
    int a = -1, b = -2;
    ASSERT_TRUE(OFE::findOrientation(region, a, 0));
    ASSERT_TRUE(OFE::findOrientation(copy, Vec2I(12, 12), b, 0));
    EXPECT_EQ(a, b);
}

class RotationTables : public ::testing::Test {
protected:
    void SetUp() override {
        lut = std::make_unique<OFE::RotationLUT>();
        // The stride has to be 25 because the region is 25 pixels wide and its rows follow without
        // padding.
        lut->setup(25);
        std::mt19937 rng(5);
        for (auto& p : region.data)
            p = static_cast<unsigned char>(rng() & 255);
    }
    std::unique_ptr<OFE::RotationLUT> lut;
    OFE::Region region;
};

// The shared sine table holds 1.0 as 65535/65536, so a sample point meant to
// be a whole pixel lands 1/65536 short of it and both interpolation steps
// truncate: exact turns agree within 2 grey levels.
constexpr int kTurnTolerance = 2;

TEST_F(RotationTables, QuarterTurnMatchesTheExactRotation) {
    // The patch centre (8, 8) stands for the region centre (12, 12), so u and v run from -8 to 8
    // in both.
    OFE::Patch p;
    lut->copyRotated(region, p, 0);
    for (int v = -8; v <= 8; ++v)
        for (int u = -8; u <= 8; ++u)
            EXPECT_NEAR(p.at(u + 8, v + 8), region.at(12 + u, 12 + v), kTurnTolerance);
    // At a quarter turn the patch pixel (8, 0) right of the centre reads region (12, 20), below
    // the centre.
    lut->copyRotated(region, p, 256);
    for (int v = -8; v <= 8; ++v)
        for (int u = -8; u <= 8; ++u)
            EXPECT_NEAR(p.at(u + 8, v + 8), region.at(12 - v, 12 + u), kTurnTolerance) << u << "," << v;
    lut->copyRotated(region, p, -512); // half a turn
    for (int v = -8; v <= 8; ++v)
        for (int u = -8; u <= 8; ++u)
            EXPECT_NEAR(p.at(u + 8, v + 8), region.at(12 - u, 12 - v), kTurnTolerance);
}

TEST_F(RotationTables, OrientationPicksTheNearestTable) {
    auto patchOf = [&](int o) {
        OFE::Patch p;
        lut->copyRotated(region, p, o);
        return std::vector<unsigned char>(p.data, p.data + 289);
    };
    // The cases fit tables four steps apart: -1 and 1 round to 0, 1023 wraps round to 0, and 2 and
    // 5 both round to 4.
    EXPECT_EQ(patchOf(-1), patchOf(0));
    EXPECT_EQ(patchOf(1), patchOf(0));
    EXPECT_EQ(patchOf(1023), patchOf(0));
    EXPECT_EQ(patchOf(2), patchOf(5));
    EXPECT_NE(patchOf(2), patchOf(0));
    LogCapture log;
    OFE::Patch p;
    for (auto& v : p.data)
        v = 3;
    // The accepted range is -1024 to 1023, so these are the first values outside it on both sides.
    EXPECT_FALSE(lut->extractPatch_int(region.pixels(), p, 1024));
    EXPECT_FALSE(lut->extractPatch_int(region.pixels(), p, -1025));
    EXPECT_TRUE(log.contains("nOri >= DESC_ORI_MIN && nOri < DESC_ORI_MAX"));
    EXPECT_EQ(p.data[100], 3);
}

TEST_F(RotationTables, ImageBoundsAndStrides) {
    Image8 im(Vec2I(40, 30), 0);
    std::mt19937 rng(6);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            im.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    OFE::Patch p;
    LogCapture log;
    // The table still holds offsets for rows of 25 pixels, which would address wrong pixels in
    // this wider image.
    EXPECT_FALSE(lut->copyRotated(im, Vec2I(20, 15), p, 0)) << "built for stride 25";
    EXPECT_TRUE(log.contains("stride == nSrc.stride()"));
    log.clear();
    // Setting up a ready table for another stride logs the condition but still takes effect, as
    // the copies below show; repeating the same stride logs nothing.
    lut->setup(40);
    EXPECT_TRUE(log.contains("!isInit()"));
    log.clear();
    lut->setup(40);
    EXPECT_FALSE(log.contains("!isInit()"));
    const struct {
        int x, y;
        bool ok;
    } cases[] = {{12, 15, false}, {13, 15, true}, {26, 15, true}, {27, 15, false}, {20, 12, false}, {20, 16, true},
                 {20, 17, false}};
    // The centre needs 13 pixels on each side whatever the angle: 13 to 26 fits 40 columns (26 +
    // 13 = 39), and row 16 is the last for 30 rows (16 + 13 = 29).
    for (const auto& c : cases)
        EXPECT_EQ(lut->copyRotated(im, Vec2I(c.x, c.y), p, 100), c.ok) << c.x << "," << c.y;
    ASSERT_TRUE(lut->copyRotated(im, Vec2I(20, 15), p, 0));
    for (int v = -8; v <= 8; ++v)
        for (int u = -8; u <= 8; ++u)
            EXPECT_NEAR(p.at(u + 8, v + 8), im.atInternal(20 + u, 15 + v), kTurnTolerance);
    // A stride whose offsets do not fit 16 bits is refused.
    OFE::RotationLUT wide;
    // At 45 degrees the patch corners reach about 11 rows up and down. At this stride that spans
    // some 88000 bytes, more than 16 bits can count.
    wide.setup(4000);
    EXPECT_FALSE(wide.isInit());
}

} // namespace
