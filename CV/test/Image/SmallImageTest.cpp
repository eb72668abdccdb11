/*
 * Cuts 18 by 18 patches out of an 8-bit image and compares each with a crop computed pixel by
 * pixel around the same centre, where positions outside the image must hold the fill value.
 */
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"

#include <gtest/gtest.h>

namespace {

using AR::CV::Image8;
using Patch18 = AR::CV::SmallImage<unsigned char, 18, 18>;

// Patch pixel (c, r) against image pixel (x - 9 + c, y - 9 + r) read one by one.
void expectCrop(const Patch18& p, const Image8& im, int x, int y, unsigned char fill) {
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 18; ++c) {
            const int ix = x - 9 + c, iy = y - 9 + r;
            const bool inside = ix >= 0 && iy >= 0 && ix < im.width() && iy < im.height();
            const unsigned char want = inside ? im.pixels()[iy * im.bufferSize()(0) + ix] : fill;
            ASSERT_EQ(p.at(c, r), want) << "window at " << x << "," << y << " pixel " << c << "," << r;
        }
}

TEST(SmallImage, ExtractFromImageMatchesDirectCrop) {
    Image8 im(AR::Math::Vec2I(40, 30), static_cast<unsigned char>(0));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            im.pixels()[y * im.bufferSize()(0) + x] = static_cast<unsigned char>(x + 40 * y);
    // A window reaches from x - 9 to x + 8, so (9, 9) just fits at the top left and (31, 21) at
    // the bottom right, where 31 + 8 = 39 and 21 + 8 = 29.
    const struct {
        int x, y;
    } cases[] = {{20, 15}, {9, 9}, {0, 0}, {4, 4}, {39, 29}, {31, 21}, {-5, 10}, {20, -8}, {60, 10}, {-20, -20}};
    for (const auto& c : cases) {
        Patch18 p;
        p.extractFromImage(im, c.x, c.y, 128);
        expectCrop(p, im, c.x, c.y, 128);
    }
}

TEST(SmallImage, EmptyImageGivesFill) {
    Image8 empty;
    Patch18 p;
    p.extractFromImage(empty, 5, 5, 7);
    for (unsigned char v : p.data)
        EXPECT_EQ(v, 7);
}

} // namespace
