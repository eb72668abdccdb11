/*
 * Tests the bitmap font against the picture it is drawn from. The helpers build two sets of
 * points, the '1' cells of a glyph in Font::fontBitmap and the non-zero pixels of an image, so a
 * drawing can be compared with the picture point by point. The tests go from the character map to
 * measuring and drawing, and end with the whole set against a stored PNG. A character's position
 * in kLines is its expected glyph number, so the order of those lines matters.
 */
#include "AR/CV/Image/Font.h"

#include "AR/CV/Image/ImageIO.h"

#include "../../../Common/test/LogCapture.h"
#include "ImageFileTestUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>

using namespace AR::CV;
using namespace ImageFileTest;
using AR::Common::Path;
using AR::Math::Vec2I;

namespace {

using Points = std::set<std::pair<int, int>>;

// Every mapped character, in glyph order, as four lines of text.
const char* const kLines[4] = {
    "0123456789abcdefghijklmnopqrstuv",
    "wxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.,",
    ":;'\"*()-/\\<>[]{}$%&?=+#_|~\xf6\xe4\xfc\xd6\xc4\xdc",
    "^\xb0@\xdf\xc1\xc9\xcd\xd3\xda\xe1\xe9\xed\xf3\xfa\xf1\xd1\xbf",
};

std::string mappedCharacters() {
    std::string all;
    for (const char* line : kLines)
        all += line;
    return all;
}

// Ink of a glyph read straight from the picture: (column, row) in its cell.
Points cellInk(int g) {
    Points ink;
    // The picture holds 32 cells of 8 x 16 in a row. Glyph 113 is in cell row 113 / 32 = 3 and
    // column 113 % 32 = 17, so it starts at x = 136, y = 48.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 8; ++c)
            if (Font::fontBitmap[((g / 32) * 16 + r) * Font::BITMAP_WIDTH + (g % 32) * 8 + c] == '1')
                ink.insert({c, r});
    return ink;
}

Points lit(const Image16& image) {
    Points p;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.atInternal(x, y))
                p.insert({x, y});
    return p;
}

} // namespace

TEST(Font, GlyphsLieInTheirRowsAndWidths) {
    const std::string all = mappedCharacters();
    ASSERT_EQ(all.size(), 113u);
    for (size_t i = 0; i < all.size(); ++i) // the lines list the characters in glyph order
        EXPECT_EQ(Font::charMap[static_cast<unsigned char>(all[i])], i) << int(static_cast<unsigned char>(all[i]));
    std::set<int> glyphs;
    for (unsigned char c : all) {
        const int g = Font::charMap[c] & 0xFF;
        ASSERT_NE(Font::charMap[c], 0xFFFF) << int(c);
        glyphs.insert(g);
        const Points ink = cellInk(g);
        ASSERT_FALSE(ink.empty()) << int(c);
        int minC = 8, maxC = -1;
        for (const auto& p : ink) {
            EXPECT_LE(p.second, 11) << int(c);
            minC = std::min(minC, p.first);
            maxC = std::max(maxC, p.first);
        }
        EXPECT_GE(maxC - minC + 1, 3) << int(c);
        EXPECT_LE(maxC - minC + 1, 7) << int(c);
    }
    EXPECT_EQ(glyphs.size(), 113u);
    EXPECT_EQ(*glyphs.rbegin(), 112);
    for (int g = 113; g < 128; ++g)
        EXPECT_TRUE(cellInk(g).empty()) << g;
    for (int c = 0; c < 256; ++c) {
        if (all.find(char(c)) == std::string::npos) {
            EXPECT_EQ(Font::charMap[c], 0xFFFF) << c;
        }
    }

    const Font font;
    for (const char* unmapped : {" ", "!", "`", "\x7f", "\x01", "\xa0", "\xff"})
        EXPECT_EQ(font.getTextWidth(unmapped), 3) << int((unsigned char)unmapped[0]);
    EXPECT_EQ(font.getTextWidth(""), 0);
    // A glyph of width w advances by w + 1, so "1" measures w + 1 and "11" measures 2w + 2.
    const int one = font.getTextWidth("1") - 1;
    EXPECT_EQ(font.getTextWidth("11"), 2 * one + 2);
}

TEST(Font, CellMeasurement) {
    const Font font;
    int left = -7, right = -7, top = -7;
    font.calcCharSymbolBorder(300, left, right, top);
    EXPECT_EQ(left, -7);
    EXPECT_EQ(right, -7);
    EXPECT_EQ(top, -7);
    // Cell 113 is the first blank one. Without ink, left and right both come back as the cell's x,
    // 17 * 8 = 136, and top as its y, 3 * 16 = 48.
    font.calcCharSymbolBorder(113, left, right, top);
    EXPECT_EQ(left, 136);
    EXPECT_EQ(right, 136);
    EXPECT_EQ(top, 48);
    // Cells past the picture are reported and measured on its last row.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    // Cell 200 would start at row 200 / 32 * 16 = 96. Its column is still 200 % 32 * 8 = 64, while
    // top is held at 63.
    font.calcCharSymbolBorder(200, left, right, top);
    EXPECT_TRUE(log.contains("h0<BITMAP_HEIGHT && h1<=BITMAP_HEIGHT"));
    EXPECT_EQ(left, 64);
    EXPECT_EQ(right, 64);
    EXPECT_EQ(top, 63);
}

TEST(Font, DrawSetsExactlyTheInkOfGlyphsThatFit) {
    const Font font;
    for (unsigned char c : mappedCharacters()) {
        Image16 image(Vec2I(20, 20), 0);
        const char text[2] = {char(c), 0};
        font.draw(image, 3, 2, 9, text);
        const Points ink = cellInk(Font::charMap[c] & 0xFF);
        int minC = 8;
        for (const auto& p : ink)
            minC = std::min(minC, p.first);
        // Drawing drops the blank columns left of the ink, so the leftmost ink lands exactly on x
        // = 3. Rows keep their place in the cell.
        Points expected;
        for (const auto& p : ink)
            expected.insert({3 + p.first - minC, 2 + p.second});
        ASSERT_EQ(lit(image), expected) << int(c);
    }
    // Placement limits: a whole cell must fit at (x, y).
    struct Case {
        int x, y;
        bool draws;
    } cases[] = {{0, 20 - 17, true}, {0, 20 - 16, false}, {20 - 9, 0, true}, {20 - 8, 0, false}, {-1, 0, false},
                 {0, -1, false}, {INT_MAX, 0, false}, {0, INT_MAX, false}, {INT_MAX - 4, INT_MAX - 8, false}};
    // One pixel must remain beyond the 8 x 16 cell: in a 20 x 20 image x = 11 draws, since 11 + 8
    // = 19, but x = 12 does not. The INT_MAX cases would overflow a limit computed as x + 8.
    for (const Case& c : cases) {
        Image16 image(Vec2I(20, 20), 0);
        font.draw(image, c.x, c.y, 1, "1");
        EXPECT_EQ(!lit(image).empty(), c.draws) << c.x << "," << c.y;
    }
    // A long text is cut at a glyph: no glyph in part, nothing at the right edge.
    Image16 strip(Vec2I(40, 20), 0);
    font.draw(strip, 0, 0, 1, "MMMM    MMMMMMMM");
    const Points drawn = lit(strip);
    ASSERT_FALSE(drawn.empty());
    int maxX = 0;
    for (const auto& p : drawn)
        maxX = std::max(maxX, p.first);
    EXPECT_LT(maxX, 39);
    const Points m = cellInk(Font::charMap[(unsigned char)'M'] & 0xFF);
    // Spaces add no ink, so the lit pixels must be a whole multiple of one M's ink. A remainder
    // would mean a glyph drawn in part.
    EXPECT_EQ(drawn.size() % m.size(), 0u);
    Image16 empty(Vec2I(40, 20), 0);
    font.draw(empty, 0, 0, 1, "");
    font.draw(empty, 0, 0, 1, "  !");
    EXPECT_TRUE(lit(empty).empty());

    Image<Pixel24> colour(Vec2I(20, 20), Pixel24{{0, 0, 0}});
    font.draw(colour, 1, 1, Pixel24{{10, 20, 30}}, "-");
    EXPECT_EQ(colour.atInternal(1, 6).c[2], 30);
}

// The whole set drawn as four lines, against a reviewed picture.
TEST(Font, GoldenPictureOfTheSet) {
    const Font font;
    // Glyphs are at most 7 wide plus a gap, so 32 of them from x = 1 end by 1 + 32 * 8 = 257 and
    // fit in 260 columns. The fourth line's cells end at row 49 + 16 = 65.
    Image16 image(Vec2I(260, 70), 0);
    for (int i = 0; i < 4; ++i)
        font.draw(image, 1, 1 + 16 * i, 1, kLines[i]);
    Image8 picture(Vec2I(260, 70), 255);
    for (const auto& p : lit(image))
        picture.atInternal(p.first, p.second) = 0;
    // From the source folder, not __FILE__: a compiler cache may make that relative.
    const std::string golden = std::string(AR_CV_TEST_DIR) + "/data/font_golden.png";
    Image8 expected;
    ASSERT_TRUE(ImageIO::readPNG(Path(golden), expected, 1)) << golden;
    ASSERT_EQ(expected.size(), picture.size());
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 260; ++x)
            ASSERT_EQ(picture.atInternal(x, y), expected.atInternal(x, y)) << x << "," << y;
}
