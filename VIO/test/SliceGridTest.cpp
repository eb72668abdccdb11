/*
 * Checks which points a grid over x / z admits, given each point and the running number passed
 * with it. Numbers below 1500 enter even a full cell but still count there; from 1500 on a cell
 * takes ten. The counters persist between calls, so results depend on the calls before them and a
 * check of an empty cell needs a new grid.
 */
#include "Tracker3_5/SliceSelection.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using VIO::SliceGrid;
using V3 = AR::Math::Vec3F;

// Boundaries [-1, 1] x [-0.5, 0.5]: cells 2.5 / 16 wide and 1.5 / 12 high
// from (-1.25, -0.75).
AR::Math::Rectangle<float> boundaries() {
    AR::Math::Rectangle<float> b;
    b.minX = -1.f;
    b.maxX = 1.f;
    b.minY = -0.5f;
    b.maxY = 0.5f;
    return b;
}

TEST(SliceGrid, ACellTakesTenPointsOnceTheFirst1500AreTaken) {
    SliceGrid grid(boundaries(), SliceGrid::NegativeInfinity::Outside);
    const V3 centre(0.f, 0.f, 2.f);
    for (uint32_t n = 0; n < 1500; ++n)
        ASSERT_TRUE(grid.admit(centre, n)) << n;
    // The cell's counter now stands at 1500 mod 256 = 220, past the cap.
    EXPECT_FALSE(grid.admit(centre, 1500));
    // An empty grid shows the cap alone. Number 1510 still enters at x / z = 0.5, since (0.5 +
    // 1.25) / 0.15625 = 11.2 is column 11, not 8.
    SliceGrid fresh(boundaries(), SliceGrid::NegativeInfinity::Outside);
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_TRUE(fresh.admit(centre, 1500 + k)) << k;
    EXPECT_FALSE(fresh.admit(centre, 1510));
    EXPECT_TRUE(fresh.admit(V3(0.5f, 0.f, 1.f), 1510)) << "another cell";
}

TEST(SliceGrid, OutsideThePointsStopOnlyPast1501) {
    SliceGrid grid(boundaries(), SliceGrid::NegativeInfinity::Outside);
    const V3 right(1.25f, 0.f, 1.f);  // x / z at right + 0.25: column 16
    EXPECT_TRUE(grid.admit(right, 1500));
    EXPECT_FALSE(grid.admit(right, 1501));
    const V3 leftAbove(-5.f, -5.f, 1.f);  // negative cell coordinates: cell (0, 0)
    for (uint32_t k = 0; k < 10; ++k)
        EXPECT_TRUE(grid.admit(leftAbove, 1600 + k)) << k;
    EXPECT_FALSE(grid.admit(leftAbove, 1610));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(grid.admit(V3(nan, 0.f, 1.f), 1501)) << "NaN is outside";
}

TEST(SliceGrid, MinusInfinityCountsInTheFirstCellOnlyForTheMapCache) {
    const float inf = std::numeric_limits<float>::infinity();
    // Outside points are refused from number 1501, so that number reveals whether a grid put the
    // point in a cell.
    const V3 farLeft(-inf, 0.f, 1.f);
    SliceGrid cache(boundaries(), SliceGrid::NegativeInfinity::FirstCell);
    SliceGrid bridge(boundaries(), SliceGrid::NegativeInfinity::Outside);
    EXPECT_TRUE(cache.admit(farLeft, 1501));
    EXPECT_FALSE(bridge.admit(farLeft, 1501));
    EXPECT_FALSE(cache.admit(V3(inf, 0.f, 1.f), 1501)) << "plus infinity is outside for both";
}

} // namespace
