/*
 * Tests the steps that thin out keypoints: the per-cell limit, the overall budget shared over a
 * grid, the strongest-first cut, the image margin and the removal of near duplicates. Points get
 * distinct scores where order matters, so the output scores show which points survived and in what
 * order. The grid cases use a 640 x 480 image with 8 x 6 cells of 80 pixels. The detector works on
 * the fixture's config itself, so changes on either side are seen by the other.
 */
#include "FASTHarrisTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace fastharris_test;
using AR::Math::Vec2F;
using AR::Math::Vec2S;
using Keypoint = FASTHarris::Keypoint;

// The detector refers to config instead of keeping its own copy: the tests read back a value it
// wrote there and set limits after construction. So config must be declared first, to be built
// before the detector and destroyed after it.
struct Fixture {
    FASTHarris::CONFIG config = sceneConfig(2, true);
    std::unique_ptr<FASTHarris> detector = std::make_unique<FASTHarris>(config);
};

TEST(FASTHarrisConfig, AutomaticPointsPerCellFromTheHeight) {
    const struct {
        int rows, expected;
    } cases[] = {{480, 20}, {599, 20}, {600, 28}, {799, 28}, {800, 35}};
    for (const auto& c : cases) {
        // A new fixture for each case is needed, because the first call replaces the -1 from
        // sceneConfig and later calls leave the chosen value alone, even for a height of 1000.
        Fixture f;
        f.detector->checkMaxPointsPerCell(Vec2I(640, c.rows));
        EXPECT_EQ(f.config.maxPointsPerCell, c.expected) << c.rows;
        f.detector->checkMaxPointsPerCell(Vec2I(640, 1000));
        EXPECT_EQ(f.config.maxPointsPerCell, c.expected) << "chosen once";
    }
}

// Points in cell (cx, cy) of a 640 x 480 image (cells 80 x 80).
void addPoints(FASTHarris::KeypointCoordVector& coords, FASTHarris::ScoreVector& scores, int cx, int cy, int n,
               int firstScore) {
    for (int i = 0; i < n; ++i) {
        // Offsets run from 1 to 78 in both directions, so points stay clear of the cell edges.
        // With n = 100, points 0 to 77 fill the first row and point 78 starts the second at offset
        // (1, 2). Scores rise by one per point.
        coords.push_back(Vec2F(float(cx * 80 + 1 + i % 78), float(cy * 80 + 1 + i / 78)));
        scores.push_back(unsigned(firstScore + i));
    }
}

TEST(FASTHarrisFilters, MaxWithGridSharesTheBudget) {
    const Vec2I size(640, 480);
    {
        Fixture f;
        FASTHarris::KeypointCoordVector c, oc;
        FASTHarris::ScoreVector s, os;
        addPoints(c, s, 3, 2, 100, 0);
        // An even split of 48 over 48 cells would leave one point here. The empty cells pass their
        // share on, so the one occupied cell keeps 48 of its 100 points, scores 99 down to 52.
        f.detector->filterAgainstMaxWithGrid(c, s, size, 48, oc, os);
        ASSERT_EQ(oc.size(), 48u);
        for (uint32_t i = 0; i < 48; ++i)
            EXPECT_EQ(os[i], 99u - i) << "strongest first";
    }
    {
        Fixture f;
        FASTHarris::KeypointCoordVector c, oc;
        FASTHarris::ScoreVector s, os;
        for (int cell = 0; cell < 48; ++cell)
            addPoints(c, s, cell % 8, cell / 8, 10, cell * 100);
        // 400 / 48 gives 8 whole points per cell, so 48 * 8 = 384 come out and the remaining 16
        // are not handed out. The first cell has scores 0 to 9 and keeps 9 down to 2.
        f.detector->filterAgainstMaxWithGrid(c, s, size, 400, oc, os);
        ASSERT_EQ(oc.size(), 384u);
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(os[i], 9u - i);
    }
    {
        // Fewer points allowed than occupied cells: the strongest are kept.
        Fixture f;
        FASTHarris::KeypointCoordVector c, oc;
        FASTHarris::ScoreVector s, os;
        // One point in each of 20 cells with scores 0 to 19. A budget of 10 cannot give each cell
        // a point, so the choice is made over the whole image and returns 19 down to 10.
        for (int cell = 0; cell < 20; ++cell)
            addPoints(c, s, cell % 8, cell / 8, 1, cell);
        f.detector->filterAgainstMaxWithGrid(c, s, size, 10, oc, os);
        ASSERT_EQ(oc.size(), 10u);
        for (uint32_t i = 0; i < 10; ++i)
            EXPECT_EQ(os[i], 19u - i);
    }
    {
        Fixture f;
        FASTHarris::KeypointCoordVector c, oc;
        FASTHarris::ScoreVector s, os;
        addPoints(c, s, 0, 0, 5, 1);
        addPoints(c, s, 7, 5, 3, 50);
        // The 5 + 3 points just fit the budget of 8, so nothing is sorted: the rising scores come
        // out in input order.
        f.detector->filterAgainstMaxWithGrid(c, s, size, 8, oc, os);
        ASSERT_EQ(oc.size(), 8u);
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(oc[i], c[i]) << "copied unchanged";
        // Leaves 8 coordinates but 7 scores. The call must then return without touching the
        // outputs, which the single entry planted in oc shows.
        s.pop_back();
        oc.clear();
        oc.push_back(Vec2F(1.f, 1.f));
        f.detector->filterAgainstMaxWithGrid(c, s, size, 4, oc, os);
        EXPECT_EQ(oc.size(), 1u) << "mismatched lists leave the outputs";
        // A point outside the image has no cell and is dropped.
        s.push_back(52);
        // The outside point has by far the highest score, so it would surely be kept if it were
        // ranked. Nine points exceed the budget of 8, which rules out the plain copy. The old
        // entry in oc is replaced, not added to.
        s.push_back(1000);
        c.push_back(Vec2F(700.f, 10.f));
        f.detector->filterAgainstMaxWithGrid(c, s, size, 8, oc, os);
        EXPECT_EQ(oc.size(), 8u);
        for (uint32_t i = 0; i < oc.size(); ++i)
            EXPECT_LT(oc[i](0), 640.f);
    }
}

TEST(FASTHarrisFilters, StrongestPeripheralAndDuplicates) {
    Fixture f;
    FASTHarris::KeypointVector k;
    const int scores[] = {3, 9, 1, 7, 5};
    for (int i = 0; i < 5; ++i)
        k.push_back(Keypoint(Vec2I(i, i), scores[i], Vec2S(0, 0)));
    FASTHarris::KeypointCoordVector oc;
    FASTHarris::ScoreVector os;
    // With as many points allowed as given, the input order stays. One fewer and the list is
    // sorted by falling score: 9, 7, 5, 3, with 1 dropped.
    f.detector->filterAgainstMax(k, 5, oc, os);
    ASSERT_EQ(os.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(os[i], unsigned(scores[i]));
    f.detector->filterAgainstMax(k, 4, oc, os);
    ASSERT_EQ(os.size(), 4u);
    EXPECT_EQ(os[0], 9u);
    EXPECT_EQ(os[3], 3u);
    EXPECT_EQ(oc[0], Vec2F(1.f, 1.f));
    f.detector->filterAgainstMax(k, 0, oc, os);
    EXPECT_TRUE(oc.empty());

    FASTHarris::KeypointVector p, out;
    p.push_back(Keypoint(Vec2I(575, 240), 1, Vec2S(0, 0)));
    p.push_back(Keypoint(Vec2I(576, 240), 1, Vec2S(0, 0)));
    p.push_back(Keypoint(Vec2I(320, 30), 1, Vec2S(0, 0)));
    p.push_back(Keypoint(Vec2I(320, 60), 1, Vec2S(0, 0)));
    // The margin is a strict boundary near a tenth of the size: 640 - 64 = 576, so x = 575 stays
    // and 576 goes. In height, y = 30 lies inside the 48 pixel margin and y = 60 beyond it.
    f.detector->filterPeripheral(p, out, Vec2I(640, 480));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pos, Vec2I(575, 240));
    EXPECT_EQ(out[1].pos, Vec2I(320, 60));

    FASTHarris::KeypointVector existing, candidates;
    existing.push_back(Keypoint(Vec2I(100, 100), 1, Vec2S(1, 1)));
    candidates.push_back(Keypoint(Vec2I(103, 104), 2, Vec2S(1, 1))); // distance^2 25: kept
    candidates.push_back(Keypoint(Vec2I(104, 102), 3, Vec2S(1, 1))); // 20: dropped
    for (int i = 0; i < 40; ++i) // enough to move the vector's storage
        candidates.push_back(Keypoint(Vec2I(200 + 10 * i, 300), 4, Vec2S(1, 1)));
    // The range lives in the output vector itself.
    existing.push_back(Keypoint(Vec2I(0, 0), 1, Vec2S(0, 0)));
    // The range covers only the first keypoint, and results are appended to the vector that holds
    // it. Growth may move the storage and leave the passed pointers dangling, so the range must
    // not be read through them afterwards. Of 42 candidates 41 are kept, after the 2 entries
    // already there.
    f.detector->removeDuplicates(existing.data(), existing.data() + 1, candidates, existing);
    ASSERT_EQ(existing.size(), 2u + 41u);
    EXPECT_EQ(existing[2].pos, Vec2I(103, 104));
    EXPECT_EQ(existing[3].pos, Vec2I(200, 300));
    FASTHarris::KeypointVector all;
    // An empty range given as null pointers keeps all candidates. The first two are only 5 apart
    // in squared distance and both stay, so candidates are not compared with each other.
    f.detector->removeDuplicates(nullptr, nullptr, candidates, all);
    EXPECT_EQ(all.size(), candidates.size());
}

TEST(FASTHarrisFilters, GridFilterFeedsTheInterestPointFilter) {
    Fixture f;
    f.config.maxPointsPerCell = 2;
    FASTHarris::KeypointVector k;
    for (int i = 0; i < 5; ++i)
        k.push_back(Keypoint(Vec2I(10 + 20 * i, 10), 10 + i, Vec2S(0, 0)));
    k.push_back(Keypoint(Vec2I(600, 400), 3, Vec2S(7, 5)));
    FASTHarris::STATS stats{};
    f.detector->filterAgainstGrid(k, Vec2I(640, 480), stats);
    const auto& filter = f.detector->interestPointFilter();
    // Cell (0, 0) holds x = 10 .. 70 and keeps its best two; x = 90 is cell (1, 0).
    const unsigned expected[] = {13, 12, 14, 3};
    ASSERT_EQ(filter.filteredNewScores.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(filter.filteredNewScores[i], expected[i]);
}

} // namespace

namespace {

// Converting a NaN or a float beyond the range of int to an integer is undefined in C++, so such
// points must be rejected while still floats. Their score of 1000 would put them first; instead
// the six real points, scores 10 to 15, give 15 down to 12.
TEST(FASTHarrisFilters, MaxWithGridDropsPointsBeyondAnyIntegerWithoutConvertingThem) {
    Fixture f;
    FASTHarris::KeypointCoordVector c, oc;
    FASTHarris::ScoreVector s, os;
    addPoints(c, s, 2, 1, 6, 10);
    const float far[][2] = {{1e20f, 10.f}, {10.f, -1e20f}, {std::nanf(""), 10.f}, {-100.f, 10.f}};
    for (const auto& p : far) {
        c.push_back(Vec2F(p[0], p[1]));
        s.push_back(1000);
    }
    f.detector->filterAgainstMaxWithGrid(c, s, Vec2I(640, 480), 4, oc, os);
    ASSERT_EQ(os.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(os[i], 15u - i);
}

} // namespace

namespace {

// Cells in grid order (row by row); a cut cell strongest first, the others in input order.
TEST(FASTHarrisFilters, MaxWithGridOrdersByCellAndKeepsUncutCellsAsGiven) {
    Fixture f;
    FASTHarris::KeypointCoordVector c, oc;
    FASTHarris::ScoreVector s, os;
    addPoints(c, s, 7, 5, 1, 300);  // cell 47
    addPoints(c, s, 0, 1, 2, 200);  // cell 8, scores rising: kept as given
    addPoints(c, s, 1, 0, 5, 100);  // cell 1: over its quota of 4
    // Sizes 0 (45 times), 1, 2, 5: quotas 7/3 = 2, 6/2 = 3, then 4 / 1 = 4 < 5.
    f.detector->filterAgainstMaxWithGrid(c, s, Vec2I(640, 480), 7, oc, os);
    // Eight points meet a budget of 7, so only score 100, the weakest of the cut cell 1, is lost.
    // Cells 1, 8 and 47 follow in that order although they were added the other way round.
    const unsigned expected[] = {104, 103, 102, 101, 200, 201, 300};
    ASSERT_EQ(os.size(), 7u);
    ASSERT_EQ(oc.size(), 7u);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(os[i], expected[i]) << i;
    // Coordinates must move together with their scores: c[1] is the first point of cell 8 and c[0]
    // the point of cell 47.
    EXPECT_EQ(oc[4], c[1]);
    EXPECT_EQ(oc[6], c[0]);
}

} // namespace
