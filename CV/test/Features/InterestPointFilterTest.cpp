/*
 * Exercises a filter that thins image points with a mask of one pixel per 4 x 4 image pixels and a
 * grid of 8 x 6 cells. Old points mark the mask as they are added; new points are collected per
 * cell until filter admits them by score, and an admitted point marks a disc that shuts out later
 * ones close by. clear starts another round and refills both mask and badMask from baseMask if
 * useBaseMask is set. The draw functions take mask coordinates, the add functions image
 * coordinates.
 */
#include "AR/CV/InterestPointFilter.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec2I;
using Filter = AR::CV::InterestPointFilter<8, 6, 256, 2>;

std::unique_ptr<Filter> makeFilter(int w = 640, int h = 480) {
    auto f = std::make_unique<Filter>();
    // The cell and mask sizes follow from this call: 640 x 480 gives cells of 80 x 80 and a mask
    // of 160 x 120.
    f->setSize(Vec2I(w, h));
    return f;
}

TEST(InterestPointFilterTest, CellsAndMaskBounds) {
    auto f = makeFilter();
    EXPECT_EQ(f->mask.size(), Vec2I(160, 120));
    EXPECT_EQ(f->cellSize, Vec2I(80, 80));
    EXPECT_TRUE(f->addNewPoint(Vec2F(639.5f, 10.f), 1));
    EXPECT_EQ(f->newCellCount[7][0], 1);
    EXPECT_TRUE(f->addOldPoint(Vec2F(639.5f, 10.f), 5));
    EXPECT_FALSE(f->addOldPoint(Vec2F(640.f, 10.f), 5));
    EXPECT_FALSE(f->addNewPoint(Vec2F(700.f, 10.f), 1));
    // Refused although 1e30 fits no int; converting such a float to int is undefined in C++.
    EXPECT_FALSE(f->addNewPoint(Vec2F(1e30f, 10.f), 1));
    // The 256 points take x from 5 to 74 and y from 5 to 8, so they all land in cell (0, 0) and
    // fill it; the next one is refused.
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(f->addNewPoint(Vec2F(5.f + (i % 70), 5.f + (i / 70)), 1));
    EXPECT_FALSE(f->addNewPoint(Vec2F(6.f, 6.f), 1));
}

TEST(InterestPointFilterTest, FullCellOfOldPointsBlocksNewOnes) {
    auto f = makeFilter();
    // Cell (1, 1): x 80..159, y 80..159.
    ASSERT_TRUE(f->addOldPoint(Vec2F(90.f, 90.f), 3));
    ASSERT_TRUE(f->addOldPoint(Vec2F(120.f, 120.f), 3));
    EXPECT_EQ(f->mask.atInternal(40, 40), 0);
    ASSERT_TRUE(f->addOldPoint(Vec2F(150.f, 150.f), 3));
    // The cell spans mask pixels 80 / 4 = 20 to 39 each way. After the third old point the whole
    // block reads 128, the discs included, while (40, 40), the first pixel of the next cell, stays
    // free.
    for (int y = 20; y < 40; ++y)
        for (int x = 20; x < 40; ++x)
            ASSERT_EQ(f->mask.atInternal(x, y), 128) << x << "," << y;
    EXPECT_EQ(f->mask.atInternal(40, 40), 0);
    // (100, 130) maps to mask pixel (25, 32) inside the filled cell, so only the second point gets
    // through filter.
    f->addNewPoint(Vec2F(100.f, 130.f), 50);
    f->addNewPoint(Vec2F(300.f, 300.f), 50);
    f->filter(3, -1);
    ASSERT_EQ(f->filteredNewCoords.size(), 1u);
    EXPECT_EQ(f->filteredNewCoords[0], Vec2F(300.f, 300.f));
    // A bad area refuses old points.
    f->clear();
    // In its middle row the bad disc covers mask columns 48 to 52. 200 / 4 = 50 hits it, 212 / 4 =
    // 53 is the first column past it.
    f->drawToMaskBad(Vec2I(50, 50), 1);
    EXPECT_FALSE(f->addOldPoint(Vec2F(200.f, 200.f), 3));
    EXPECT_TRUE(f->addOldPoint(Vec2F(212.f, 200.f), 3));
}

TEST(InterestPointFilterTest, DiscExcludesCloseNeighboursOnly) {
    const struct {
        int dx, dy;
        // Offsets count mask pixels. (1, 2) lies in the disc, (2, 2) is one of the corners missing
        // from its 5 x 5 block and (3, 0) is past its reach, so in these last two cases both
        // points stay.
        size_t admitted;
    } cases[] = {{1, 2, 1}, {2, 2, 2}, {3, 0, 2}, {0, 0, 1}};
    for (const auto& c : cases) {
        auto f = makeFilter();
        f->addNewPoint(Vec2F(200.f, 200.f), 10);
        f->addNewPoint(Vec2F(200.f + 4 * c.dx, 200.f + 4 * c.dy), 20);
        f->filter(5, 0);
        ASSERT_EQ(f->filteredNewCoords.size(), c.admitted) << c.dx << "," << c.dy;
        // The point with score 20 was added second but is served first, so it is the one that
        // survives a conflict.
        EXPECT_EQ(f->filteredNewScores[0], 20u);
    }
}

// At the left and top edge the disc moves in to centre 2; at the right and
// bottom edge the clipped block is filled whole, corners included.
TEST(InterestPointFilterTest, EdgeStampsMoveInOrFillTheClippedRectangle) {
    auto f = makeFilter();
    f->drawToMask(Vec2I(0, 0), 9);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            const bool corner = (x == 0 || x == 4) && (y == 0 || y == 4);
            EXPECT_EQ(f->mask.atInternal(x, y), (x <= 4 && y <= 4 && !corner) ? 9 : 0) << x << "," << y;
        }
    f->drawToMask(Vec2I(-2, 70), 9); // drawn as if at column 2
    EXPECT_EQ(f->mask.atInternal(4, 70), 9);
    EXPECT_EQ(f->mask.atInternal(0, 68), 0);
    f->drawToMask(Vec2I(159, 60), 8); // last column: columns 157..159, corners too
    for (int y = 58; y <= 62; ++y)
        for (int x = 157; x <= 159; ++x) EXPECT_EQ(f->mask.atInternal(x, y), 8) << x << "," << y;
    EXPECT_EQ(f->mask.atInternal(156, 60), 0);
    f->drawToMask(Vec2I(80, 60), 7); // whole: the corners stay free
    EXPECT_EQ(f->mask.atInternal(78, 58), 0);
    EXPECT_EQ(f->mask.atInternal(79, 58), 7);
    EXPECT_EQ(f->mask.atInternal(82, 62), 0);
    // A mask one pixel wide takes no stamp at all.
    auto narrow = makeFilter(4, 480);
    ASSERT_EQ(narrow->mask.width(), 1);
    narrow->drawToMask(Vec2I(0, 50), 9);
    for (int y = 0; y < narrow->mask.height(); ++y) ASSERT_EQ(narrow->mask.atInternal(0, y), 0);
}

TEST(InterestPointFilterTest, MaxPointsCutsRankByRankInColumnOrder) {
    auto f = makeFilter();
    // Two points in each of cells (0, 0), (0, 1) and (3, 0).
    const Vec2F pts[] = {{10.f, 10.f}, {40.f, 40.f}, {10.f, 90.f}, {40.f, 120.f}, {250.f, 10.f}, {290.f, 40.f}};
    const unsigned scores[] = {5, 9, 7, 3, 8, 6};
    for (int i = 0; i < 6; ++i)
        f->addNewPoint(pts[i], scores[i]);
    // A limit of 0 lets all six through; they lie too far apart to shut each other out.
    f->filter(4, 0);
    EXPECT_EQ(f->filteredNewCoords.size(), 6u);
    // Empties the first round, so that only the six points added next compete.
    f->clear();
    for (int i = 0; i < 6; ++i)
        f->addNewPoint(pts[i], scores[i]);
    f->filter(4, 4);
    // The fourth place goes to score 5 in cell (0, 0) and not to 6 in cell (3, 0), because the
    // second rank begins again at the first cell.
    ASSERT_EQ(f->filteredNewCoords.size(), 4u);
    // Rank 0 in column order: (0,0) best 9, (0,1) best 7, (3,0) best 8; then (0,0)'s second.
    const Vec2F expected[] = {{40.f, 40.f}, {10.f, 90.f}, {250.f, 10.f}, {10.f, 10.f}};
    const unsigned expectedScores[] = {9, 7, 8, 5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f->filteredNewCoords[i], expected[i]) << i;
        EXPECT_EQ(f->filteredNewScores[i], expectedScores[i]) << i;
    }
}

TEST(InterestPointFilterTest, EqualScoresPreferTheLaterPointAndClearUsesTheBaseMask) {
    auto f = makeFilter();
    f->addNewPoint(Vec2F(100.f, 100.f), 4);
    f->addNewPoint(Vec2F(101.f, 100.f), 4);
    // 100 / 4 and 101 / 4 both truncate to mask column 25, so only one of the two can be admitted.
    f->filter(1, 0);
    ASSERT_EQ(f->filteredNewCoords.size(), 1u);
    EXPECT_EQ(f->filteredNewCoords[0], Vec2F(101.f, 100.f));

    f->clear();
    for (int y = 0; y < f->mask.height(); ++y)
        for (int x = 0; x < f->mask.width(); ++x)
            ASSERT_EQ(f->mask.atInternal(x, y) | f->badMask.atInternal(x, y), 0);
    f->baseMask = AR::CV::Image8(Vec2I(160, 120), 0);
    f->baseMask.atInternal(3, 4) = 200;
    f->useBaseMask = true;
    f->clear();
    EXPECT_EQ(f->mask.atInternal(3, 4), 200);
    EXPECT_EQ(f->badMask.atInternal(3, 4), 200);
    // clear has to copy the pixels: with a shared buffer, marks drawn into mask would end up in
    // baseMask and return in every later round.
    EXPECT_NE(f->mask.pixels(), f->baseMask.pixels());
}

TEST(InterestPointFilterTest, UntestedOldPointsMarkWith192AndNeverFillTheirCell) {
    Filter f;
    // 320 x 240 gives cells of 40 x 40 and a mask of 80 x 60: -50 / 40 is column -1, and 41 / 4 is
    // mask pixel 10, the centre of the bad disc.
    f.setSize(Vec2I(320, 240));
    // Refusals: no cell, a bad-mask pixel.
    EXPECT_FALSE(f.addOldUntestedPoint(Vec2F(-50, 10)));
    f.drawToMaskBad(Vec2I(10, 10), 64);
    EXPECT_FALSE(f.addOldUntestedPoint(Vec2F(41, 41)));
    // Far more than the per-cell limit of addOldPoint: every one is marked 192, the cell is never filled.
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(f.addOldUntestedPoint(Vec2F(100.f + float(i % 6), 100.f + float(i / 6))));
    EXPECT_EQ(f.oldPtCoords.size(), 30u);
    EXPECT_EQ(f.mask.atInternal(25, 25), 192);
    // Cell (2, 2) covers mask pixels 20 to 29 each way, so its first pixel would be set if the
    // cell had been filled.
    EXPECT_EQ(f.mask.atInternal(20, 20), 0);
    EXPECT_EQ(f.oldCellCount[2][2], 30);
}

TEST(InterestPointFilterTest, MarkFootprintTable) {
    struct Case {
        Vec2I p;
        // A whole disc is 5 x 5 less four corners = 21. (9, 7) clips to columns 7 to 9 and rows 5
        // to 7 = 9 pixels, (10, 4) to two columns of five rows = 10. At (11, 4) only column 9
        // would be left, and nothing is drawn.
        int pixels; // drawn in a 10 x 8 mask
    };
    // Left and top: the disc moves in to centre 2; right and bottom: the
    // clipped rectangle whole, nothing once it has no extent.
    const Case cases[] = {{Vec2I(5, 4), 21},  {Vec2I(0, 4), 21},  {Vec2I(9, 7), 9}, {Vec2I(-1, 4), 21},
                          {Vec2I(-2, -9), 21}, {Vec2I(10, 4), 10}, {Vec2I(11, 4), 0}, {Vec2I(4, 8), 10}};
    for (const Case& c : cases) {
        int n = 0;
        const bool drew = AR::CV::forEachMarkPixel(10, 8, c.p, [&](int x, int y) {
            EXPECT_TRUE(x >= 0 && x < 10 && y >= 0 && y < 8);
            ++n;
        });
        EXPECT_EQ(n, c.pixels) << c.p[0] << "," << c.p[1];
        EXPECT_EQ(drew, c.pixels > 0);
    }
}

} // namespace
