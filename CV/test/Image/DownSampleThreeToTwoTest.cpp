/*
 * Checks an image reduction that turns each 3 x 3 source block into 2 x 2 pixels, so both sides
 * shrink to two thirds, rounded down. A slow filter written from the block weights gives the
 * expected value of each pixel that comes from a complete block. Output beyond the complete blocks
 * is checked for its size but not for its content.
 */
#include "AR/CV/Image/ImageOps.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using AR::CV::Image8;
using AR::Math::Vec2I;

unsigned char pixel(const Image8& im, int x, int y) { return im.pixels()[size_t(y) * size_t(im.stride()) + size_t(x)]; }

// The output pixel (ox, oy) from first principles: its 3 x 3 source block,
// weight 9 for the block corner it stands for, 3 for the two edge
// neighbours of that corner, 1 for the centre.
int expected(const Image8& src, int ox, int oy) {
    // Two output pixels share a block, and odd ones take its far corner: ox = 3 gives bx = 3 and
    // cx = 2, so the heaviest source column is 5.
    const int bx = 3 * (ox / 2), by = 3 * (oy / 2);
    const int cx = ox % 2 ? 2 : 0, cy = oy % 2 ? 2 : 0;
    int sum = 0;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            int w = 0;
            if (x == cx && y == cy)
                w = 9;
            else if ((x == 1 && y == cy) || (y == 1 && x == cx))
                w = 3;
            else if (x == 1 && y == 1)
                w = 1;
            sum += w * pixel(src, bx + x, by + y);
        }
    // The weights are 9 + 3 + 3 + 1 = 16, so the shift by 4 normalises the sum, rounding down.
    return sum >> 4;
}

TEST(DownSampleThreeToTwo, SizesAndTheBlockFilter) {
    struct Case {
        int w, h, dw, dh;
    };
    // Sizes that are not multiples of 3 test the rounding: 640 * 2 / 3 gives 426, and 11 x 8 gives
    // 7 x 5.
    const Case cases[] = {{640, 480, 426, 320}, {4, 4, 2, 2}, {9, 6, 6, 4}, {11, 8, 7, 5}};
    std::mt19937 engine(1);
    for (const Case& c : cases) {
        Image8 src(Vec2I(c.w, c.h), static_cast<unsigned char>(0));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                src.pixels()[size_t(y) * size_t(src.stride()) + size_t(x)] = static_cast<unsigned char>(engine());
        // Starting from 1 x 1 shows that the call sizes the destination itself.
        Image8 dst(Vec2I(1, 1), static_cast<unsigned char>(77));
        ASSERT_TRUE(AR::CV::ImageOps::downSampleThreeToTwo(src, dst));
        ASSERT_EQ(dst.size(), Vec2I(c.dw, c.dh)) << c.w << "x" << c.h;
        // This is the number of complete blocks. For 11 x 8 it is 3 x 2, so 6 x 4 pixels are
        // compared, although the output is 7 x 5.
        const int blocksX = (c.w - 2 + 2) / 3, blocksY = (c.h - 2 + 2) / 3;
        for (int oy = 0; oy < 2 * blocksY; ++oy)
            for (int ox = 0; ox < 2 * blocksX; ++ox)
                ASSERT_EQ(pixel(dst, ox, oy), expected(src, ox, oy)) << ox << "," << oy;
    }
}

TEST(DownSampleThreeToTwo, UniformStaysUniformAndShortImagesAreOnlySized) {
    const Image8 grey(Vec2I(30, 21), static_cast<unsigned char>(201));
    Image8 dst;
    // 30 x 21 divides evenly into blocks, so every output pixel is defined and can be compared.
    ASSERT_TRUE(AR::CV::ImageOps::downSampleThreeToTwo(grey, dst));
    for (int y = 0; y < dst.height(); ++y)
        for (int x = 0; x < dst.width(); ++x)
            EXPECT_EQ(pixel(dst, x, y), 201 * 16 >> 4);
    // Two rows hold no complete block. The call still succeeds and sets the size, 2 * 2 / 3 = 1
    // row, and only that size is checked.
    const Image8 low(Vec2I(30, 2), static_cast<unsigned char>(5));
    Image8 out;
    EXPECT_TRUE(AR::CV::ImageOps::downSampleThreeToTwo(low, out));
    EXPECT_EQ(out.size(), Vec2I(20, 1));
}

} // namespace
