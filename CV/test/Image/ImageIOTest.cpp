/*
 * Checks the packing of a byte mask into bits and the exact bytes of image files written as PGM
 * and BMP. In a packed mask, rows begin on a byte boundary, the leftmost pixel is the highest bit
 * and any nonzero byte counts as set. The file tests write into a scratch directory, read the file
 * back and compare header fields and pixels at fixed offsets.
 */
#include "AR/CV/Image/BitMask.h"
#include "AR/CV/Image/ImageIO.h"

#include "../../../Common/test/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using AR::CV::BitMask;
using AR::CV::Image8;
using AR::Math::Vec2I;

TEST(BitMaskTest, PacksAWindowMostSignificantBitFirst) {
    Image8 mask(Vec2I(20, 6), 0);
    mask.atInternal(3, 1) = 1;
    mask.atInternal(12, 2) = 255;
    mask.atInternal(19, 5) = 7;
    BitMask bits;
    // Eleven columns need two bytes per row. Column 3 is window bit 1, 0x80 >> 1 = 0x40; column 12
    // is bit 10, so bit 2 of the second byte, 0x20. The pixel at (19, 5) lies outside the window
    // and must not appear.
    bits.createFromByteMask(mask, 2, 1, 11, 3); // columns 2..12, rows 1..3
    ASSERT_EQ(bits.width(), 11);
    ASSERT_EQ(bits.height(), 3);
    ASSERT_EQ(bits.stride(), 2);
    EXPECT_EQ(bits.data()[0], 0x40); // column 3 is bit 1 of the window
    EXPECT_EQ(bits.data()[1], 0x00);
    EXPECT_EQ(bits.data()[2], 0x00);
    EXPECT_EQ(bits.data()[3], 0x20); // column 12 is window bit 10
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bits.data()) % 16, 0u);

    // A width and height of 0 stand for the full mask, here 20 columns in three bytes per row.
    bits.createFromByteMask(mask, 0, 0, 0, 0); // the whole mask
    ASSERT_EQ(bits.width(), 20);
    ASSERT_EQ(bits.stride(), 3);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(bits.isBitSet(x, y), mask.atInternal(x, y) != 0) << x << "," << y;
}

TEST(BitMaskTest, WindowBeyondTheMaskReadsNothingOutside) {
    Image8 mask(Vec2I(8, 4), 1);
    BitMask bits;
    // The window covers columns 6 to 13 and rows 2 to 5, but the mask ends at column 7 and row 3.
    // Only two bits in each of two rows can be set, 0xC0, and the rest must be zero.
    bits.createFromByteMask(mask, 6, 2, 8, 4);
    ASSERT_EQ(bits.width(), 8);
    EXPECT_EQ(bits.data()[0], 0xC0);
    EXPECT_EQ(bits.data()[1], 0xC0);
    EXPECT_EQ(bits.data()[2], 0x00);
    Image8 empty;
    bits.createFromByteMask(empty, 0, 0, 0, 0);
    EXPECT_EQ(bits.width(), 0);
}

class ImageIOTest : public ::testing::Test {
protected:
    // Must stay declared before dir: members are initialised in declaration order, and dir takes
    // its path from this one.
    AR::Common::Testing::TempDir scratch;
    const std::string dir = scratch.path();
    std::string read(const char* name) { return AR::Common::Testing::readFile(dir + name); }
    // Reads a little-endian number. The casts to uint8_t stop bytes above 127 from extending their
    // sign, and the top byte is widened first so that the shift by 24 cannot overflow an int.
    static uint32_t u32(const std::string& s, size_t o) {
        return uint8_t(s[o]) | uint8_t(s[o + 1]) << 8 | uint8_t(s[o + 2]) << 16 | uint32_t(uint8_t(s[o + 3])) << 24;
    }
};

TEST_F(ImageIOTest, PgmHoldsTheImageRowsWithoutPadding) {
    Image8 im(Vec2I(3, 2), 0);
    ASSERT_TRUE(im.allocPixels(Vec2I(3, 2)));
    const unsigned char px[2][3] = {{1, 2, 3}, {250, 0, 128}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            im.atInternal(x, y) = px[y][x];
    ASSERT_TRUE(AR::CV::ImageIO::writePGM(AR::Common::Path(dir + "/a.pgm"), im, false));
    // The length is given because the pixel data contains a zero byte, which would otherwise end
    // the string early.
    EXPECT_EQ(read("/a.pgm"), std::string("P5\n# Created by Brevant\n3 2\n255\n\x01\x02\x03\xfa\x00\x80", 38));
    EXPECT_FALSE(AR::CV::ImageIO::writePGM(AR::Common::Path(dir + "/missing/a.pgm"), im, false));
}

TEST_F(ImageIOTest, BmpIn24And16Bits) {
    AR::CV::Image<unsigned short> im(Vec2I(3, 2), 0);
    im.atInternal(0, 0) = 0xF800; // red
    im.atInternal(1, 0) = 0x07E0; // green
    im.atInternal(2, 0) = 0x001F; // blue
    im.atInternal(0, 1) = 0xFC10; // the corner mark
    ASSERT_TRUE(AR::CV::ImageIO::writeBMP(AR::Common::Path(dir + "/a.bmp"), im, true));
    std::string b = read("/a.bmp");
    // A row of 3 pixels takes 9 bytes and is padded to a multiple of 4, so 12; the headers take
    // 54.
    ASSERT_EQ(b.size(), 54u + 2 * 12);
    EXPECT_EQ(b.substr(0, 2), "BM");
    EXPECT_EQ(u32(b, 2), b.size());
    EXPECT_EQ(u32(b, 10), 54u);
    EXPECT_EQ(u32(b, 18), 3u);
    EXPECT_EQ(u32(b, 22), 2u);
    EXPECT_EQ(uint8_t(b[28]), 24);
    // Bottom row first, BGR, each channel shifted into the top bits: the mark is red 31, green 32, blue 16.
    EXPECT_EQ(std::string(b.data() + 54, 3), std::string("\x80\x80\xf8", 3));
    // The top row of the image is the second in the file, at 54 + 12 = 66. Pure green is 63 << 2 =
    // 0xFC.
    EXPECT_EQ(std::string(b.data() + 66, 9), std::string("\x00\x00\xf8\x00\xfc\x00\xf8\x00\x00", 9));

    ASSERT_TRUE(AR::CV::ImageIO::writeBMP(AR::Common::Path(dir + "/b.bmp"), im, false));
    b = read("/b.bmp");
    // Here a row takes 6 bytes padded to 8, and three 4-byte channel masks follow the headers: 54
    // + 12 = 66.
    ASSERT_EQ(b.size(), 66u + 2 * 8);
    EXPECT_EQ(u32(b, 10), 66u);
    EXPECT_EQ(uint8_t(b[28]), 16);
    // Compression value 3 tells readers that the channel masks are stored in the file.
    EXPECT_EQ(u32(b, 30), 3u);
    EXPECT_EQ(u32(b, 54), 0xF800u);
    EXPECT_EQ(u32(b, 58), 0x07E0u);
    EXPECT_EQ(u32(b, 62), 0x001Fu);
    // Pixels are stored low byte first, so 0xFC10 from the bottom row appears as 0x10, 0xFC; the
    // top row starts 8 bytes later with 0xF800.
    EXPECT_EQ(uint8_t(b[66]), 0x10);
    EXPECT_EQ(uint8_t(b[67]), 0xFC);
    EXPECT_EQ(uint8_t(b[74]), 0x00);
    EXPECT_EQ(uint8_t(b[75]), 0xF8);
}

} // namespace
