/*
 * Pins down how the interest point filter thins new keypoints: it divides the image into 8 x 6
 * cells and keeps a coarser mask in which old points and static regions block new ones. After
 * setSize, old points stamp the mask, new points are collected per cell, and filter picks the
 * strongest ones within a budget per cell and an optional overall cap. The typed tests run the
 * same rules over several mask shifts and capacities. A last test covers the wrapper that chooses
 * an instance from the parameters.
 */
#include "New6DOF/InterestPointFilterWrapper.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec2I;

// The edge rules hold for every instance in the system.
template <typename F>
struct FilterEdges : ::testing::Test {
    // Belongs to a dependent base class, which is why the test bodies reach it, like L, through
    // this->.
    std::unique_ptr<F> f = std::make_unique<F>();
    static constexpr int L = F::MASK_SHIFT_VALUE;
};

// Exposes the shift as a named constant, so the tests can work out mask sizes and distances for
// each instance.
template <int N, int L>
struct Instance : AR::CV::InterestPointFilter<8, 6, N, L> {
    static constexpr int MASK_SHIFT_VALUE = L;
};
using Instances = ::testing::Types<Instance<64, 1>, Instance<64, 2>, Instance<64, 3>, Instance<256, 2>, Instance<256, 5>>;
TYPED_TEST_SUITE(FilterEdges, Instances);

TYPED_TEST(FilterEdges, CellsAndMaskPositions) {
    auto& f = *this->f;
    f.setSize(Vec2I(640, 480));
    EXPECT_EQ(f.mask.size(), Vec2I(640 >> this->L, 480 >> this->L));
    EXPECT_EQ(f.cellSize, Vec2I(80, 80));
    EXPECT_FALSE(f.addNewPoint(Vec2F(640.0f, 10.0f), 1)); // cx 8
    // A coordinate just below zero truncates to 0 and is still accepted.
    EXPECT_TRUE(f.addNewPoint(Vec2F(-0.5f, 10.0f), 1));   // cell 0
    EXPECT_EQ(f.newCellCount[0][0], 1);
    Vec2I mp;
    EXPECT_TRUE(f.getMaskPos(Vec2F(-0.5f, 10.0f), mp));
    EXPECT_EQ(mp(0), 0);
    LogCapture log(Logger::ERROR);
    // -1.0 becomes -1, which an arithmetic right shift leaves at -1 for any L, so one message text
    // fits all instances.
    EXPECT_FALSE(f.getMaskPos(Vec2F(-1.0f, 10.0f), mp));
    EXPECT_TRUE(log.contains("MaskPos -1 "));
    EXPECT_FALSE(f.addOldPoint(Vec2F(10.0f, 480.0f), 20));
}

TYPED_TEST(FilterEdges, CornerStampIsTheDiscCentredAtTwo) {
    auto& f = *this->f;
    f.setSize(Vec2I(640, 480));
    ASSERT_TRUE(f.addOldPoint(Vec2F(0.0f, 0.0f), 20));
    for (int y = 0; y <= 5; ++y)
        for (int x = 0; x <= 5; ++x) {
            const bool corner = (x == 0 || x == 4) && (y == 0 || y == 4);
            // The stamp is a 5 x 5 block without its four corners. For a point at the image corner
            // it is moved inwards to be centred on mask pixel (2, 2) rather than clipped.
            EXPECT_EQ(f.mask.atInternal(x, y), (x <= 4 && y <= 4 && !corner) ? 128 : 0) << x << " " << y;
        }
    ASSERT_TRUE(f.addOldUntestedPoint(Vec2F(320.0f, 240.0f)));
    Vec2I mp;
    ASSERT_TRUE(f.getMaskPos(Vec2F(320.0f, 240.0f), mp));
    // Untested old points are stamped with 192 instead of 128, so the two kinds can be told apart
    // in the mask.
    EXPECT_EQ(f.mask.atInternal(mp(0), mp(1)), 192);
}

TYPED_TEST(FilterEdges, TheOldPointReachingTheBudgetBlocksItsCell) {
    auto& f = *this->f;
    f.setSize(Vec2I(640, 480));
    // Cell (2, 1): x 160..239, y 80..159; 20 old points along its top rows.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(f.addOldPoint(Vec2F(162.0f + 4 * i, 82.0f), 20));
    Vec2I far;
    ASSERT_TRUE(f.getMaskPos(Vec2F(230.0f, 150.0f), far));
    if (this->L <= 3) { // coarser masks: the stamps already cover the cell
        EXPECT_EQ(f.mask.atInternal(far(0), far(1)), 0);
    }
    // The twentieth point reaches the budget, so the whole cell is marked, even the far corner
    // that no stamp touched on the finer masks.
    ASSERT_TRUE(f.addOldPoint(Vec2F(200.0f, 100.0f), 20));
    EXPECT_EQ(f.mask.atInternal(far(0), far(1)), 128);
    ASSERT_TRUE(f.addOldPoint(Vec2F(230.0f, 150.0f), 20)); // the 21st: added, draws nothing
    EXPECT_EQ(f.oldPtCoords.size(), 21u);
    f.addNewPoint(Vec2F(235.0f, 155.0f), 9);
    f.addNewPoint(Vec2F(400.0f, 300.0f), 9);
    // A cap of -1 means no overall limit. The new point in the full cell is dropped although it
    // scores as high as the survivor.
    f.filter(20, -1);
    ASSERT_EQ(f.filteredNewCoords.size(), 1u);
    EXPECT_EQ(f.filteredNewCoords[0], Vec2F(400.0f, 300.0f));
}

TYPED_TEST(FilterEdges, TiesGoToTheLaterPointAndBudgetsAreKept) {
    auto& f = *this->f;
    f.setSize(Vec2I(640, 480));
    f.addNewPoint(Vec2F(242.0f, 300.0f), 4);
    // Equal scores one mask pixel apart: too close for both to survive. Even at shift 5 the second
    // point, at x = 274, stays in the cell covering 240 to 319.
    f.addNewPoint(Vec2F(242.0f + float(1 << this->L), 300.0f), 4); // one mask pixel over, same cell
    f.filter(20, -1);
    ASSERT_EQ(f.filteredNewCoords.size(), 1u);
    EXPECT_EQ(f.filteredNewCoords[0](0), 242.0f + float(1 << this->L));
    f.clear();
    f.addNewPoint(Vec2F(300.0f, 300.0f), 4);
    // A budget of zero per cell lets nothing through, even with an empty mask.
    f.filter(0, -1);
    EXPECT_TRUE(f.filteredNewCoords.empty());
}

TYPED_TEST(FilterEdges, CapTakesRankByRankColumnByColumn) {
    auto& f = *this->f;
    // Cells are 640 x 640 pixels here. The points in a cell are 200 pixels apart, more than 6 mask
    // pixels even at shift 5, so their stamps do not reach each other and all 144 survive.
    f.setSize(Vec2I(640 << 3, 480 << 3)); // large cells: every instance keeps several per cell
    for (int cx = 0; cx < 8; ++cx)
        for (int cy = 0; cy < 6; ++cy)
            for (int k = 0; k < 3; ++k)
                f.addNewPoint(Vec2F(640.0f * cx + 100.0f + 200.0f * k, 640.0f * cy + 300.0f), unsigned(10 - k));
    f.filter(20, -1);
    ASSERT_EQ(f.filteredNewCoords.size(), 144u);
    f.clear();
    for (int cx = 0; cx < 8; ++cx)
        for (int cy = 0; cy < 6; ++cy)
            for (int k = 0; k < 3; ++k)
                f.addNewPoint(Vec2F(640.0f * cx + 100.0f + 200.0f * k, 640.0f * cy + 300.0f), unsigned(10 - k));
    // 50 is the 48 cells' best points plus two of the second rank, which shows where the cap cuts.
    f.filter(20, 50);
    ASSERT_EQ(f.filteredNewCoords.size(), 50u);
    // Pass 0: every cell's best, cells column by column; then cell (0, 0)'s and (0, 1)'s second.
    EXPECT_EQ(f.filteredNewCoords[0], Vec2F(100.0f, 300.0f));
    EXPECT_EQ(f.filteredNewCoords[1], Vec2F(100.0f, 940.0f));
    EXPECT_EQ(f.filteredNewCoords[6], Vec2F(740.0f, 300.0f));
    EXPECT_EQ(f.filteredNewCoords[48], Vec2F(300.0f, 300.0f));
    EXPECT_EQ(f.filteredNewCoords[49], Vec2F(300.0f, 940.0f));
}

TYPED_TEST(FilterEdges, StaticMaskAndTheFilterBeforeSetSize) {
    auto& fresh = *this->f;
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(fresh.addOldPoint(Vec2F(50.0f, 50.0f), 20)); // no mask yet
    // New points are merely assigned to a cell, which works without a mask; the missing mask shows
    // up later, when filter reports the position as out of bounds and keeps nothing.
    EXPECT_TRUE(fresh.addNewPoint(Vec2F(50.0f, 50.0f), 1));  // cell (0, 0)
    fresh.filter(20, -1);
    EXPECT_TRUE(fresh.filteredNewCoords.empty());
    EXPECT_TRUE(log.contains("out of bounds"));

    auto f = std::make_unique<TypeParam>();
    f->setSize(Vec2I(640, 480));
    // The static mask needs the size of the filter's own mask, so setSize has to come first.
    AR::CV::Image8 stat(f->mask.size(), 0);
    Vec2I mp;
    ASSERT_TRUE(f->getMaskPos(Vec2F(100.0f, 100.0f), mp));
    stat.atInternal(mp(0), mp(1)) = 1;
    f->setStaticMask(stat);
    f->addOldPoint(Vec2F(300.0f, 300.0f), 20);
    // Clearing restores the static mask instead of zeroing everything: the static pixel is back,
    // and the stamp of the old point is gone.
    f->clear();
    EXPECT_EQ(f->mask.atInternal(mp(0), mp(1)), 1);
    Vec2I other;
    ASSERT_TRUE(f->getMaskPos(Vec2F(300.0f, 300.0f), other));
    EXPECT_EQ(f->mask.atInternal(other(0), other(1)), 0);
    // An old point on a statically masked pixel is refused, and a new one there is filtered out
    // below.
    EXPECT_FALSE(f->addOldPoint(Vec2F(100.0f, 100.0f), 20));
    f->addNewPoint(Vec2F(100.0f, 100.0f), 5);
    f->filter(20, -1);
    EXPECT_TRUE(f->filteredNewCoords.empty());
}

TEST(InterestPointFilterWrapper, ShiftsOneToThreeMakeAFilter) {
    New6DOF::New6DOFParams params;
    for (int shift : {1, 2, 3}) {
        params.KeypointDetector.InterestPointFilter.maskShift = shift;
        auto w = New6DOF::InterestPointFilterWrapper::makeInterestPointFilter(params);
        ASSERT_TRUE(w);
        w->setSize(Vec2I(640, 480));
        EXPECT_EQ(w->getMask().width(), 640 >> shift);
        w->addNewPoint(Vec2F(10, 10), 1);
        w->filter(20, -1);
        EXPECT_EQ(w->getUnfilteredPoints().size(), 1u);
        EXPECT_EQ(w->getFilteredPoints().size(), 1u);
    }
    LogCapture log(Logger::ERROR);
    // The template itself works with other shifts, as shift 5 above shows, but the factory handles
    // 1 to 3 and answers anything else with an error and a null pointer.
    params.KeypointDetector.InterestPointFilter.maskShift = 4;
    EXPECT_FALSE(New6DOF::InterestPointFilterWrapper::makeInterestPointFilter(params));
    EXPECT_TRUE(log.contains("0 && \"unhandled maskShift option\""));
}

} // namespace
