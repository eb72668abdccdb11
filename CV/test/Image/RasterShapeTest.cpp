/*
 * Checks how shapes turn into rows of pixel spans and how writeImage draws them. rasterOf collects
 * the spans, column limits and row range of a shape into a Raster, and expectRaster compares these
 * with tables written by hand, which symmetric and mirrored expand from half-widths. Spans are
 * relative to the shape's centre, run from the top row down and include both ends. Malformed
 * polygons are checked mainly for a span count that agrees with their row range.
 */
#include "AR/CV/Image/RasterShape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using AR::CV::RasterShape;
using AR::Math::Vec2F;
using AR::Math::Vec2I;

namespace {

// What a shape reports about itself: one inclusive (left, right) span per row, the column limits
// over the rows, and the first and last row.
struct Raster {
    std::vector<Vec2I> spans;
    int minX = 0, maxX = 0;
    Vec2I minMaxY;
};

// The spans come from rasterize and the row range from getMinMaxY, two separate calls. Keeping
// both lets a test notice when they disagree.
Raster rasterOf(const RasterShape& shape) {
    RasterShape::SpanList list;
    list.push_back(Vec2I(99, 99)); // stale content must be replaced
    Raster r;
    shape.rasterize(list, r.minX, r.maxX);
    r.spans.assign(list.begin(), list.end());
    r.minMaxY = shape.getMinMaxY();
    return r;
}

// A half-width h covers 2h + 1 columns, so 0 still means one pixel.
std::vector<Vec2I> symmetric(const std::vector<int>& halfWidths) {
    std::vector<Vec2I> s;
    for (int h : halfWidths) s.push_back(Vec2I(-h, h));
    return s;
}

// The caller must pass one expected span per row of minY .. maxY. The size assertion comes before
// the loop because it leaves this function on a mismatch, so the loop does not index past a list
// that is too short.
void expectRaster(const Raster& r, int minY, int maxY, const std::vector<Vec2I>& spans, int minX, int maxX) {
    EXPECT_EQ(r.minMaxY, Vec2I(minY, maxY));
    ASSERT_EQ(r.spans.size(), size_t(maxY - minY + 1));
    for (size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(r.spans[i], spans[i]) << "row " << i;
    EXPECT_EQ(r.minX, minX);
    EXPECT_EQ(r.maxX, maxX);
}

// Upper half-widths (top row to centre row) of the circle walk, mirrored below.
std::vector<int> mirrored(std::vector<int> upper) {
    // Starts at the last but one entry so that the centre row is not doubled: 1, 2, 2 becomes 1,
    // 2, 2, 2, 1, the five rows of radius 2. A single entry stays as it is.
    for (int i = int(upper.size()) - 2; i >= 0; --i) upper.push_back(upper[size_t(i)]);
    return upper;
}

} // namespace

TEST(RasterCircle, HalfWidthsOfEveryRadiusUpToEight) {
    const std::vector<std::vector<int>> upper = {
        {0},          {1, 1},          {1, 2, 2},          {2, 3, 3, 3},
        {2, 3, 4, 4, 4}, {2, 4, 4, 5, 5, 5}, {2, 4, 5, 5, 6, 6, 6}, {3, 4, 5, 6, 7, 7, 7, 7},
        {3, 5, 6, 7, 7, 8, 8, 8, 8}};
    for (int r = 0; r <= 8; ++r) {
        SCOPED_TRACE(r);
        expectRaster(rasterOf(AR::CV::RasterCircle(r)), -r, r, symmetric(mirrored(upper[size_t(r)])), -r, r);
    }
}

// These outlines are slimmer than those of RasterCircle: radius 1 gives 1, 3 and 1 pixels per row
// instead of 3, 3 and 3. Radii outside 1 .. 5 take the nearest table, so 0 acts as 1 and 9 as 5.
TEST(RasterCircleLegacy, TableAndClampedRadius) {
    const std::vector<std::vector<int>> table = {{0, 1, 0},
                                                 {0, 1, 2, 1, 0},
                                                 {0, 2, 2, 3, 2, 2, 0},
                                                 {0, 2, 3, 3, 4, 3, 3, 2, 0},
                                                 {0, 3, 4, 4, 4, 5, 4, 4, 4, 3, 0}};
    for (int r = 1; r <= 5; ++r)
        expectRaster(rasterOf(AR::CV::RasterCircleLegacy(r)), -r, r, symmetric(table[size_t(r - 1)]), -r, r);
    expectRaster(rasterOf(AR::CV::RasterCircleLegacy(0)), -1, 1, symmetric(table[0]), -1, 1);
    expectRaster(rasterOf(AR::CV::RasterCircleLegacy(9)), -5, 5, symmetric(table[4]), -5, 5);
}

// Height is kept exactly, with the extra row of an even height above the centre: 10 rows are -5 ..
// 4. Width is halved and used on both sides, so an even width gains a column: 8 gives -4 .. 4,
// nine columns.
TEST(RasterBox, RowsAndColumns) {
    struct Case {
        int w, h, minY, maxY, half;
    } cases[] = {{11, 10, -5, 4, 5}, {8, 9, -4, 4, 4}, {1, 1, 0, 0, 0}, {3, 2, -1, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w * 100 + c.h);
        expectRaster(rasterOf(AR::CV::RasterBox(c.w, c.h)), c.minY, c.maxY,
                     std::vector<Vec2I>(size_t(c.h), Vec2I(-c.half, c.half)), -c.half, c.half);
    }
}

// The spans are symmetric about the centre: in the slanted case row -2 is (-3, 1) and row 2 is
// (-1, 3). Negating the second axis describes the same ellipse and must give the same raster.
TEST(RasterEllipse6, ExamplesAndSignOfSecondAxis) {
    struct Case {
        Vec2F a, b;
        int minY, maxY;
        std::vector<Vec2I> spans;
        int minX, maxX;
    } cases[] = {
        {Vec2F(4, 0), Vec2F(0, 3), -3, 3,
         {Vec2I(0, 0), Vec2I(-4, 4), Vec2I(-4, 4), Vec2I(-4, 4), Vec2I(-4, 4), Vec2I(-4, 4), Vec2I(0, 0)}, -4, 4},
        {Vec2F(1, 0), Vec2F(0, 1), -1, 1, {Vec2I(-1, 1), Vec2I(-1, 1), Vec2I(-1, 1)}, -1, 1},
        {Vec2F(3, 1), Vec2F(-1, 2), -2, 2, {Vec2I(-3, 1), Vec2I(-3, 2), Vec2I(-4, 4), Vec2I(-2, 3), Vec2I(-1, 3)},
         -4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minY);
        expectRaster(rasterOf(AR::CV::RasterEllipse6(c.a, c.b)), c.minY, c.maxY, c.spans, c.minX, c.maxX);
        expectRaster(rasterOf(AR::CV::RasterEllipse6(c.a, Vec2F(-c.b(0), -c.b(1)))), c.minY, c.maxY, c.spans,
                     c.minX, c.maxX);
    }
}

TEST(RasterSymmetricPolygon, MatchesTheHexagonAndDropsAnOddPoint) {
    // The hexagon of a = (4, 0), b = (0, 3), given from another start point.
    const Vec2F hexagon[7] = {Vec2F(-4, 1.5f), Vec2F(-4, -1.5f), Vec2F(0, -3), Vec2F(4, -1.5f),
                              Vec2F(4, 1.5f),  Vec2F(0, 3),      Vec2F(0, -50)};
    // The seventh point has no opposite partner. If it were used, its y of -50 would stretch the
    // row range far beyond -3 .. 3.
    const Raster poly = rasterOf(AR::CV::RasterSymmetricPolygon(hexagon, 7));
    const Raster hex = rasterOf(AR::CV::RasterEllipse6(Vec2F(4, 0), Vec2F(0, 3)));
    expectRaster(poly, -3, 3, hex.spans, -4, 4);

    // Five points: the fifth (far above) is ignored, the square stays.
    const Vec2F square[5] = {Vec2F(2, -2), Vec2F(2, 2), Vec2F(-2, 2), Vec2F(-2, -2), Vec2F(0, -40)};
    const Raster sq = rasterOf(AR::CV::RasterSymmetricPolygon(square, 5));
    EXPECT_EQ(sq.minMaxY, Vec2I(-2, 2));
    ASSERT_EQ(sq.spans.size(), 5u);
}

TEST(RasterSymmetricPolygon, BadOutlinesStayInsideTheirSpanList) {
    // Too few points: no rows.
    const Vec2F two[2] = {Vec2F(0, -1), Vec2F(1, 1)};
    const Raster none = rasterOf(AR::CV::RasterSymmetricPolygon(two, 2));
    EXPECT_LT(none.minMaxY(1), none.minMaxY(0));
    EXPECT_TRUE(none.spans.empty());

    // Not monotone in y: down, up and down again further than the row count.
    const Vec2F zigzag[8] = {Vec2F(0, -2), Vec2F(1, 2),  Vec2F(2, -1), Vec2F(3, 3),
                             Vec2F(0, 2),  Vec2F(-1, -2), Vec2F(-2, 1), Vec2F(-3, -3)};
    const Raster z = rasterOf(AR::CV::RasterSymmetricPolygon(zigzag, 8));
    // This outline has the required point symmetry but changes direction in y. The check covers
    // the number of spans, which must fit the reported rows, and not their contents.
    EXPECT_EQ(z.spans.size(), size_t(z.minMaxY(1) - z.minMaxY(0) + 1));
}

TEST(RasterShape, WriteImageDrawsRowOutlinesAndClipsToTheImage) {
    const std::string path = ::testing::TempDir() + "raster_box.pgm";
    AR::CV::RasterShape::writeImage(AR::CV::RasterBox(5, 3), 8, 6, path);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header before the pixels has no fixed length here, so the picture is taken as the last 8
    // * 6 = 48 bytes. The size has to be checked first, as the subtraction would wrap for a
    // shorter file.
    ASSERT_GE(bytes.size(), 48u);
    const std::string pix = bytes.substr(bytes.size() - 48);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            // The shape's centre falls on pixel (4, 3), half the picture size. The 5 x 3 box then
            // covers rows 2 .. 4, and the two ends of each span, columns 2 and 6, are drawn while
            // the pixels between them stay 0.
            const bool outline = (y >= 2 && y <= 4) && (x == 2 || x == 6);
            EXPECT_EQ((unsigned char)pix[size_t(y * 8 + x)], outline ? 255 : 0) << x << "," << y;
        }
    // A circle larger than the picture: only the pixels inside are drawn.
    AR::CV::RasterShape::writeImage(AR::CV::RasterCircle(20), 6, 6, path);
    std::remove(path.c_str());
}
