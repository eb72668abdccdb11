/*
 * Checks the rules that decide when a new keyframe is due. One rule counts feature points in a
 * grid of image cells and compares the covered share with a limit; the other relates the camera's
 * motion to scene depth and field of view. Both have separate limits for monocular and stereo use,
 * and the tables place values just on either side of them.
 */
#include "Tracker3_5/KeyframeRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace VIO {
namespace {

using namespace KeyframeRules;

// Cells are numbered row by row, so the remainder gives the column and the quotient the row: with
// 8 columns, cell 42 is column 2 of row 5.
bool isBorder(int cell) {
    const int col = cell % GRID_WIDTH, row = cell / GRID_WIDTH;
    return row == 0 || row == GRID_HEIGHT - 1 || col == 0 || col == GRID_WIDTH - 1;
}

// Every cell at its minimum, then the first n cells one point short.
void fillWithShortCells(uint32_t (&counts)[GRID_CELLS], int n) {
    for (int c = 0; c < GRID_CELLS; ++c) counts[c] = isBorder(c) ? 2u : 4u;
    // Taking one point from a cell at its minimum is just enough to make it uncovered.
    for (int c = 0; c < n; ++c) --counts[c];
}

// Each short cell costs 1/48 of the coverage. In the monocular case 24 short cells give exactly
// 0.5, which is not yet due; 25 give 23/48, which is.
TEST(KeyframeRulesCoverage, UncoveredCellsAgainstTheMonocularAndStereoLimits) {
    struct Case {
        int shortCells;
        float coverage;
        bool monoDue;
    } cases[] = {
        {0, 1.0f, false},
        {24, 0.5f, false},
        {25, 23.0f / 48.0f, true},
        {48, 0.0f, true},
    };
    for (const Case& c : cases) {
        uint32_t counts[GRID_CELLS];
        fillWithShortCells(counts, c.shortCells);
        const float cov = coverage(counts);
        EXPECT_FLOAT_EQ(cov, c.coverage) << c.shortCells;
        EXPECT_EQ(coverageDue(cov, false), c.monoDue) << c.shortCells;
    }
    // Stereo sums two images: 0.6 + 0.5 is too well covered, 0.5 + 0.4 is not.
    EXPECT_FALSE(coverageDue(0.6f + 0.5f, true));
    EXPECT_TRUE(coverageDue(0.5f + 0.4f, true));
}

TEST(KeyframeRulesCoverage, BorderCellsNeedTwoInnerCellsFour) {
    uint32_t counts[GRID_CELLS];
    fillWithShortCells(counts, 0);
    counts[0] = 1;                   // corner: border
    // With 3 points this inner cell is short, although the same number would satisfy a border
    // cell. Together with the corner, 2 of 48 cells are uncovered.
    counts[1 + GRID_WIDTH * 1] = 3;  // (1, 1): inner
    EXPECT_FLOAT_EQ(coverage(counts), 1.0f - 2.0f / 48.0f);
    counts[1 + GRID_WIDTH * 1] = 4;
    counts[2 + GRID_WIDTH * 5] = 2;  // bottom row: border, 2 is enough
    EXPECT_FLOAT_EQ(coverage(counts), 1.0f - 1.0f / 48.0f);
}

// For 640 x 480 a cell is 80 pixels wide and high. A u of -0.5 still lands in column 0, while -80,
// the far edges 640 and 480, and NaN give -1.
TEST(KeyframeRulesCoverage, GridCellOfAPixel) {
    struct Case {
        float u, v;
        int cell;
    } cases[] = {
        {0.0f, 0.0f, 0},       {639.9f, 0.0f, 7},   {0.0f, 479.9f, 40},
        {80.0f, 80.0f, 9},     {639.9f, 479.9f, 47}, {-0.5f, 10.0f, 0},
        {640.0f, 10.0f, -1},   {10.0f, 480.0f, -1},  {-80.0f, 10.0f, -1},
        {std::numeric_limits<float>::quiet_NaN(), 1.0f, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(gridCell(c.u, c.v, 640, 480), c.cell) << c.u << "," << c.v;
}

TEST(KeyframeRulesMotion, ThresholdsOfMonocularAndStereoMappers) {
    const float deg = 3.1415f / 180.0f;  // the constant the angle is converted with
    struct Case {
        float distance, angle, depth, fov;
        bool stereo, due;
    } cases[] = {
        // relative distance 0.025 against 0.02 (mono) and 0.04 (stereo)
        {0.05f, 0.0f, 2.0f, 90.0f, false, true},
        {0.05f, 0.0f, 2.0f, 90.0f, true, false},
        {0.09f, 0.0f, 2.0f, 90.0f, true, true},
        {0.03f, 0.0f, 2.0f, 90.0f, false, false},
        // relative angle: 10 degrees of 90 is above 0.1, 8 is below
        {0.0f, 10.0f * deg, 2.0f, 90.0f, false, true},
        {0.0f, 8.0f * deg, 2.0f, 90.0f, true, false},
        // no depth: the distance does not count
        {5.0f, 0.0f, 0.0f, 90.0f, false, false},
        {5.0f, 10.0f * deg, 0.0f, 90.0f, false, true},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 2.0f, 90.0f, false, false},
    };
    // The distance is divided by the depth: 0.05 / 2 = 0.025 exceeds the monocular limit of 0.02
    // but not the stereo limit of 0.04, while 0.09 / 2 = 0.045 exceeds both. A NaN distance does
    // not trigger a keyframe.
    for (const Case& c : cases) {
        const Motion m = motion(c.distance, c.angle, c.depth, c.fov);
        EXPECT_EQ(motionDue(m, c.stereo, 0.02f, 0.1f), c.due)
            << c.distance << " " << c.angle << " " << c.depth << " " << c.stereo;
    }
    // Checks the intermediate values: 0.5 / 2 = 0.25 for the distance, and 45 degrees of a 90
    // degree field of view = 0.5 for the angle.
    const Motion m = motion(0.5f, 3.1415f / 4.0f, 2.0f, 90.0f);
    EXPECT_FLOAT_EQ(m.relativeDistance, 0.25f);
    EXPECT_FLOAT_EQ(m.angleDegrees, 45.0f);
    EXPECT_FLOAT_EQ(m.relativeAngle, 0.5f);
}

} // namespace
} // namespace VIO
