/*
 * Checks how GridSort bins points into an 8 x 6 grid with at most 100 items per cell and then
 * lists their indices so that the cells take turns. A round runs setImageSize, addItem with a
 * point and its index, sortCellsByScores with scores looked up by that index, and then reorder,
 * which fills indices. At 640 x 480 a cell is 80 x 80 pixels.
 */
#include "AR/CV/GridSort.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using AR::Common::Testing::LogCapture;

using AR::Math::Vec2I;
using Grid = AR::CV::GridSort<8, 6, 100>;

namespace {

std::vector<uint16_t> indicesOf(const Grid& g) { return std::vector<uint16_t>(g.indices.begin(), g.indices.end()); }

} // namespace

TEST(GridSort, BinsByTruncatedCellAndDropsOutsidePoints) {
    auto g = std::make_unique<Grid>();
    g->setImageSize(640, 480);
    g->addItem(Vec2I(639, 479), 0);
    g->addItem(Vec2I(640, 10), 1);
    g->addItem(Vec2I(10, 480), 2);
    // Division truncates toward zero: -5 / 80 is 0, so this point lands in column 0, while -80 /
    // 80 is -1 and is dropped.
    g->addItem(Vec2I(-5, 10), 3);
    g->addItem(Vec2I(-80, 10), 4);
    g->addItem(Vec2I(2000000000, 10), 5);
    EXPECT_EQ(g->itemCounts[7][5], 1u);
    EXPECT_EQ(g->items[7][5][0], 0);
    EXPECT_EQ(g->itemCounts[0][0], 1u);
    EXPECT_EQ(g->items[0][0][0], 3);
    uint32_t total = 0;
    for (auto& column : g->itemCounts)
        for (uint32_t c : column) total += c;
    EXPECT_EQ(total, 2u);
}

TEST(GridSort, FullCellDropsTheHundredFirstPoint) {
    auto g = std::make_unique<Grid>();
    g->setImageSize(640, 480);
    std::vector<int> scores;
    for (int i = 0; i < 101; ++i) {
        // Index 100 carries the highest score but arrives when cell (0, 0) is full; arrival order,
        // not score, decides what is binned.
        g->addItem(Vec2I(5, 5), uint16_t(i));
        scores.push_back(i);
    }
    g->sortCellsByScores(scores.data());
    g->reorder(101);
    const auto idx = indicesOf(*g);
    ASSERT_EQ(idx.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(idx[size_t(i)], 99 - i); // highest first, 100 never binned
}

TEST(GridSort, ServesEachCellsHighestScoreFirstPassByPass) {
    struct Case {
        std::vector<Vec2I> pos;
        std::vector<int> scores;
        std::vector<uint16_t> expected;
    } cases[] = {
        // One cell with 3, 9, 5.
        {{Vec2I(1, 1), Vec2I(2, 2), Vec2I(3, 3)}, {3, 9, 5}, {1, 2, 0}},
        // Column 0 with 9, 5, 1 and column 1 with 7.
        {{Vec2I(1, 1), Vec2I(2, 1), Vec2I(3, 1), Vec2I(90, 1)}, {9, 5, 1, 7}, {0, 3, 1, 2}},
        // Cells X, Y, Z in row order: X and Z hold one point, Y a high and a low one.
        {{Vec2I(1, 1), Vec2I(85, 1), Vec2I(86, 1), Vec2I(170, 1)}, {4, 8, 2, 6}, {0, 3, 1, 2}},
    };
    auto g = std::make_unique<Grid>();
    for (const Case& c : cases) {
        // The grid is reused, so the exact lists hold only if nothing of the previous case
        // survives into this round.
        g->setImageSize(640, 480);
        for (size_t i = 0; i < c.pos.size(); ++i) g->addItem(c.pos[i], uint16_t(i));
        g->sortCellsByScores(c.scores.data());
        g->reorder(c.pos.size());
        // In the third case the first pass visits X, Z, Y: index 3 from Z comes before index 1,
        // the best of Y.
        EXPECT_EQ(indicesOf(*g), c.expected);
    }
}

TEST(GridSort, EmptyGridReportsOnlyWhenPointsWereOffered) {
    auto g = std::make_unique<Grid>();
    g->setImageSize(640, 480);
    LogCapture log(AR::Common::Logger::ERROR);
    g->reorder(0);
    EXPECT_TRUE(g->indices.empty());
    EXPECT_FALSE(log.contains("indices.size()==numPts"));
    // 700 / 80 is column 8, outside the grid, so one point is offered and none is listed; reorder
    // logs that mismatch.
    g->addItem(Vec2I(700, 5), 0);
    g->reorder(1);
    EXPECT_TRUE(g->indices.empty());
    EXPECT_TRUE(log.contains("indices.size()==numPts"));
}
