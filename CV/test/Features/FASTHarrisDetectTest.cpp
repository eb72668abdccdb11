/*
 * Runs the corner detector on synthetic images of squares, whose true corners are known, from its
 * single kernels up to whole detections. The kernel cases call the cell and whole-image functions
 * directly and look at the keypoints, cells and bit mask they fill in. The detection cases build a
 * pyramid, run detect or getMaskedPoints and compare the result with the scene's corners, then
 * cover bad level counts, the object mode, point limits and boosting. The detector follows its
 * CONFIG after construction: several cases change the config between calls, so it must outlive the
 * detector.
 */
#include "FASTHarrisTestSupport.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace fastharris_test;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec2S;

bool nearAny(const Vec2F& p, const std::vector<Vec2I>& truth, float tol) {
    for (const Vec2I& t : truth)
        if (std::abs(p(0) - t(0)) <= tol && std::abs(p(1) - t(1)) <= tol)
            return true;
    return false;
}

TEST(FASTHarrisKernels, GradientAndBarrierBands) {
    const unsigned char px[] = {0, 10, 20, 30};
    EXPECT_EQ(FASTHarris::getGradientResponse(px, 2, 2, 2), 30);
    EXPECT_EQ(FASTHarris::getGradientResponse(px, 1, 1, 1), 0);
    EXPECT_EQ(FASTHarris::getGradientResponse(px, 1, 4, 1), 0);
    FASTHarris::CONFIG c = sceneConfig(1, true);
    c.lowSigma = 4;
    c.medSigma = 10;
    c.highSigma = 20;
    FASTHarris d(c);
    // Lower bounds belong to the higher band: 9 is still low (15), 10 is medium (25). Below
    // lowSigma the barrier is 0.
    const struct {
        int g, barrier;
    } bands[] = {{3, 0}, {4, 15}, {9, 15}, {10, 25}, {19, 25}, {20, 35}, {1000, 35}};
    for (const auto& b : bands)
        EXPECT_EQ(d.getBarrierFromAvgGrad(b.g), b.barrier) << b.g;
    // The variance is compared with the squared sigmas: 4^2 = 16, 10^2 = 100 and 20^2 = 400.
    EXPECT_EQ(d.getBarrierFromVariance(15), 0);
    EXPECT_EQ(d.getBarrierFromVariance(16), 15);
    EXPECT_EQ(d.getBarrierFromVariance(100), 25);
    EXPECT_EQ(d.getBarrierFromVariance(400), 35);
}

TEST(FASTHarrisKernels, StaticWholeImageCornersHaveNoCell) {
    SquareScene scene(160, 120, 20, 40);
    FASTHarris::CONFIG c = sceneConfig(1, false);
    FASTHarris d(c);
    FASTHarris::KeypointVector k;
    // Order matters: the static kernel uses the threshold chosen by an earlier detection, and
    // before one there is none, so the result is empty. getPoints then settles on 40, and the same
    // call finds corners.
    d.getBaseCornersStatic(scene.image, k);
    EXPECT_TRUE(k.empty()) << "no threshold chosen yet (65535)";
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 1);
    FASTHarris::STATS stats{};
    d.getPoints(p, stats);
    EXPECT_EQ(d.fastThreshold(), 40);
    d.getBaseCornersStatic(scene.image, k);
    ASSERT_FALSE(k.empty());
    for (const auto& kp : k) {
        // The cell is a pair of signed shorts, where 65535 is stored as -1; the cast brings back
        // the marker for no cell.
        EXPECT_EQ(uint16_t(kp.cell(0)), 65535);
        EXPECT_EQ(uint16_t(kp.cell(1)), 65535);
    }
}

TEST(FASTHarrisKernels, DynamicCellsAreGroupedAndLowTextureYieldsNothing) {
    SquareScene scene(640, 480, 24, 60);
    FASTHarris::CONFIG c = sceneConfig(1, true);
    c.gradientOnLowerLevel = false;
    FASTHarris d(c);
    FASTHarris::KeypointVector k;
    d.getBaseCornersDynamic(scene.image, AR::CV::Image8(), k);
    ASSERT_FALSE(k.empty());
    int last = -1;
    for (const auto& kp : k) {
        // Cells are numbered row by row, 640 / 80 = 8 to a row. Equal neighbours are allowed,
        // since a cell can hold several corners.
        const int order = kp.cell(1) * 8 + kp.cell(0);
        EXPECT_GE(order, last);
        last = order;
        // Cells are 80 x 80; the region reaches 8 columns and 6 rows further.
        EXPECT_GE(kp.pos(0), kp.cell(0) * 80);
        EXPECT_LT(kp.pos(0), kp.cell(0) * 80 + 88);
        EXPECT_LT(kp.pos(1), kp.cell(1) * 80 + 86);
    }
    // A barrier band of 0 yields nothing.
    c.lowBarrier = c.medBarrier = c.highBarrier = 0;
    d.getBaseCornersDynamic(scene.image, AR::CV::Image8(), k);
    EXPECT_TRUE(k.empty());
}

TEST(FASTHarrisKernels, MaskedCellKernelObeysTheMask) {
    SquareScene scene(640, 480, 24, 60);
    FASTHarris::CONFIG c = sceneConfig(1, true);
    FASTHarris d(c);
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 2);
    // The mask is a quarter of the image size, so 40 mask columns cover 160 image columns. Cell
    // (1, 1) starts at column 80 and its own 80 columns end at 159. Non-zero excludes.
    AR::CV::Image8 mask(Vec2I(160, 120), 0);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 40; ++x)
            mask.atInternal(x, y) = 255; // excludes image columns 0 .. 159
    FASTHarris::KeypointVector free, masked;
    d.getMaskedFast10CornersInCell(p.level(0), p.level(1), AR::CV::Image8(Vec2I(160, 120), 0), Vec2S(1, 1), free);
    d.getMaskedFast10CornersInCell(p.level(0), p.level(1), mask, Vec2S(1, 1), masked);
    ASSERT_FALSE(free.empty());
    EXPECT_TRUE(masked.empty());
    FASTHarris::KeypointVector nine;
    d.getMaskedFast9CornersInCell(p.level(0), p.level(1), AR::CV::Image8(Vec2I(160, 120), 0), Vec2S(1, 1), nine);
    EXPECT_GE(nine.size(), free.size());
    FASTHarris::KeypointVector eight;
    // Arc length 8 is not supported and gives nothing. Cell (3, 3) starts at column 240, clear of
    // the masked columns, so the mask is not the reason.
    d.getMaskedFastCornersInCell(8, p.level(0), p.level(1), mask, Vec2S(3, 3), eight);
    EXPECT_TRUE(eight.empty());
    // A mask of the wrong height is reported and detection still runs.
    LogCapture log;
    FASTHarris::KeypointVector odd;
    d.getMaskedFast10CornersInCell(p.level(0), p.level(1), AR::CV::Image8(Vec2I(160, 100), 0), Vec2S(1, 1), odd);
    EXPECT_TRUE(log.contains("mask.height() * zoom == image.height()"));
    EXPECT_FALSE(odd.empty());
    // The fixed-threshold cell kernel on a caller's 10 x 8 grid.
    FASTHarris::KeypointVector grid;
    // On a 10 x 8 grid the cells are 64 x 60, so cell (2, 1) starts at (128, 60) and reaches 64 +
    // 8 = 72 columns and 60 + 6 = 66 rows.
    d.getMaskedFastCornersStaticInCell(10, p.level(0), AR::CV::Image8(Vec2I(640, 480), 0), Vec2S(2, 1), 40, 10, 8,
                                       grid);
    for (const auto& kp : grid) {
        EXPECT_GE(kp.pos(0), 128);
        EXPECT_LT(kp.pos(0), 128 + 72);
        EXPECT_GE(kp.pos(1), 60);
        EXPECT_LT(kp.pos(1), 60 + 66);
        EXPECT_EQ(kp.cell, Vec2S(2, 1));
    }
}

// The bit mask handed to the library is the cell's region at mask resolution:
// 88 columns (80 + 6 rounded up to 8) and 80 + margin rows from (80 cx, 80 cy),
// clamped at the image edge; margin 8 at zoom 4 and 8, else 6.
TEST(FASTHarrisKernels, MaskedCellRegionAtEachZoom) {
    // At zoom 2, cell (1, 2) gives 88 / 2 = 44 by 86 / 2 = 43 bits. Cell (7, 5) starts at (560,
    // 400) and has just 80 x 80 pixels left, so at zoom 2 it is 40 x 40.
    const struct {
        int zoom, cx, cy, bitsW, bitsH;
    } cases[] = {{1, 0, 0, 88, 86}, {1, 7, 5, 80, 80}, {2, 1, 2, 44, 43}, {2, 7, 5, 40, 40},
                 {4, 1, 0, 22, 22}, {4, 7, 5, 20, 20}, {8, 3, 1, 11, 11}, {8, 7, 5, 10, 10}};
    FASTHarris::CONFIG c = sceneConfig(1, true);
    FASTHarris d(c);
    const AR::CV::Image8 image(Vec2I(640, 480), 90), half(Vec2I(320, 240), 90);
    for (const auto& tc : cases) {
        const int shift = tc.zoom == 1 ? 0 : tc.zoom == 2 ? 1 : tc.zoom == 4 ? 2 : 3;
        AR::CV::Image8 mask(Vec2I(640 / tc.zoom, 480 / tc.zoom), 0);
        // Marks diagonals five columns apart, so a region read one column or one row off would not
        // match.
        for (int y = 0; y < mask.height(); ++y)
            for (int x = 0; x < mask.width(); ++x)
                mask.atInternal(x, y) = (x * 7 + y * 3) % 5 == 0 ? 255 : 0;
        FASTHarris::KeypointVector k;
        FASTHarris::CoordTmpVector coords;
        FASTHarris::AlignedIntVector scores;
        FASTHarris::ScratchVector scratch;
        AR::CV::BitMask bits;
        d.getMaskedFast10CornersInCell(image, half, mask, Vec2S(short(tc.cx), short(tc.cy)), k, coords, scores,
                                       scratch, bits);
        ASSERT_EQ(bits.width(), tc.bitsW) << tc.zoom << " " << tc.cx;
        ASSERT_EQ(bits.height(), tc.bitsH) << tc.zoom << " " << tc.cx;
        const int mx = (80 * tc.cx) >> shift, my = (80 * tc.cy) >> shift;
        for (int y = 0; y < tc.bitsH; ++y)
            for (int x = 0; x < tc.bitsW; ++x)
                ASSERT_EQ(bits.isBitSet(x, y), mask.atInternal(mx + x, my + y) != 0) << x << "," << y;
        EXPECT_TRUE(k.empty()) << "a flat image has no gradient";
    }
}

struct DetectCase {
    int levels;
    bool dynamic, masked;
};

class FASTHarrisDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(FASTHarrisDetect, FindsTheSquareCornersAtFullResolution) {
    const DetectCase tc = GetParam();
    SquareScene scene(640, 480, 40, 80);
    FASTHarris::CONFIG c = sceneConfig(tc.levels, tc.dynamic);
    auto d = std::make_unique<FASTHarris>(c);
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 4);
    FASTHarris::STATS stats{};
    std::vector<Vec2F> found;
    if (tc.masked) {
        // The masked path has its filter sized to the image first, and leaves its result per level
        // with a valid flag, so rejected keypoints are dropped here; detect returns the finished
        // list.
        d->interestPointFilter().setSize(Vec2I(640, 480));
        d->getMaskedPoints(p, stats);
        for (const auto& k : d->levelKeypoints(0))
            if (k.valid)
                found.push_back(Vec2F(float(k.pos(0)), float(k.pos(1))));
    } else {
        d->detect(p, stats, true);
        for (const auto& k : d->getKeypoints())
            found.push_back(k);
    }
    EXPECT_EQ(c.maxPointsPerCell, 20);
    ASSERT_FALSE(found.empty());
    size_t hits = 0;
    for (const Vec2I& t : scene.corners) {
        bool hit = false;
        for (const Vec2F& f : found)
            hit |= std::abs(f(0) - t(0)) <= 1.f && std::abs(f(1) - t(1)) <= 1.f;
        hits += hit;
    }
    // At least nine in ten true corners must be hit within 1 pixel, in integers to avoid rounding;
    // the loop below bounds false finds, at 2 pixels.
    EXPECT_GE(hits * 10, scene.corners.size() * 9) << hits << " of " << scene.corners.size();
    for (const Vec2F& f : found)
        EXPECT_TRUE(nearAny(f, scene.corners, 2.f)) << f(0) << "," << f(1);
}

INSTANTIATE_TEST_SUITE_P(Levels, FASTHarrisDetect,
                         ::testing::Values(DetectCase{1, false, false}, DetectCase{2, true, false},
                                           DetectCase{3, true, false}, DetectCase{2, false, false},
                                           DetectCase{1, true, true}, DetectCase{2, true, true},
                                           DetectCase{3, true, true}, DetectCase{3, false, true}));

TEST(FASTHarrisDetectEdges, BadLevelCountsGiveNothing) {
    SquareScene scene(320, 240, 30, 60);
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 4);
    for (int levels : {0, 4}) {
        FASTHarris::CONFIG c = sceneConfig(levels, true);
        FASTHarris d(c);
        FASTHarris::STATS stats{};
        // A stale time, so the zero below shows that stats are reset even when nothing is
        // detected.
        stats.timeLevel0 = 9.f;
        d.detect(p, stats, false);
        EXPECT_TRUE(d.getKeypoints().empty());
        EXPECT_TRUE(d.getScores().empty());
        EXPECT_EQ(stats.timeLevel0, 0.f);
        EXPECT_EQ(stats.timeLevel1, 0.f);
        EXPECT_EQ(stats.gridTime, 0.f);
    }
    // A pyramid shorter than the configuration is reported and gives nothing.
    FASTHarris::CONFIG c = sceneConfig(3, true);
    FASTHarris d(c);
    FASTHarris::ImagePyramid shallow = pyramidOf(scene.image, 2);
    LogCapture log;
    FASTHarris::STATS stats{};
    d.detect(shallow, stats, true);
    EXPECT_TRUE(d.getKeypoints().empty());
    EXPECT_TRUE(log.contains("pyramid.numLevels() >= numLevels"));
}

TEST(FASTHarrisDetectEdges, ObjectModeKeepsTheCentralEllipse) {
    SquareScene scene(640, 480, 40, 80);
    FASTHarris::CONFIG c = sceneConfig(3, false);
    c.mode = FASTHarris::OBJECT;
    FASTHarris d(c);
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 3);
    FASTHarris::STATS stats{};
    d.detect(p, stats, false);
    ASSERT_FALSE(d.getKeypoints().empty());
    size_t outside = 0;
    for (const auto& t : scene.corners) {
        // The ellipse has half axes 256 and 192, which is 80 % of half the image size. A corner at
        // (40, 40) would give 1.20 + 1.09, well outside.
        const float dx = (t(0) - 320.f) / 256.f, dy = (t(1) - 240.f) / 192.f;
        outside += dx * dx + dy * dy >= 1.f;
    }
    // Without a true corner outside, the loop below would pass with no filtering at all.
    ASSERT_GT(outside, 0u);
    for (const Vec2F& k : d.getKeypoints()) {
        const float dx = (k(0) - 320.f) / 256.f, dy = (k(1) - 240.f) / 192.f;
        EXPECT_LT(dx * dx + dy * dy, 1.f);
    }
}

TEST(FASTHarrisDetectEdges, MaxPointsWithoutGridCopiesOrSorts) {
    SquareScene scene(320, 240, 30, 60);
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 3);
    FASTHarris::CONFIG c = sceneConfig(1, false);
    c.maxPoints = 10000;
    FASTHarris d(c);
    FASTHarris::STATS stats{};
    d.detect(p, stats, false);
    const uint32_t n = d.getKeypoints().size();
    ASSERT_GT(n, 4u);
    const FASTHarris::KeypointCoordVector all = d.getKeypoints();
    c.maxPoints = int(n);
    d.detect(p, stats, false);
    ASSERT_EQ(d.getKeypoints().size(), n);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(d.getKeypoints()[i], all[i]) << "kept in order";
    // One below the count is the first limit that bites: one point has to go, and the result comes
    // sorted by score. At exactly n the list was kept in detection order.
    c.maxPoints = int(n) - 1;
    d.detect(p, stats, false);
    ASSERT_EQ(d.getScores().size(), n - 1);
    for (uint32_t i = 1; i < n - 1; ++i)
        EXPECT_GE(d.getScores()[i - 1], d.getScores()[i]) << "strongest first";
    // detectOnLevel on level 0 without verification.
    d.detectOnLevel(p, 0, stats, false);
    EXPECT_FALSE(d.getKeypoints().empty());
}

TEST(FASTHarrisDetectEdges, BoostingAddsVerifiedCornersOfSparseCellsOnce) {
    SquareScene scene(640, 480, 40, 80);
    FASTHarris::ImagePyramid p = pyramidOf(scene.image, 3);
    FASTHarris::CONFIG c = sceneConfig(2, true);
    c.maxPointsPerCell = 2; // limit 0: nothing is sparse
    FASTHarris d(c);
    d.boostSparseCells(p.level(0), p.level(1), false);
    EXPECT_TRUE(d.levelKeypoints(0).empty());
    c.maxPointsPerCell = 20;
    // Cell (0, 0) already holds one keypoint at the first square's corner.
    d.levelKeypoints(0).push_back(FASTHarris::Keypoint(scene.corners[0], 5, Vec2S(0, 0)));
    d.boostSparseCells(p.level(0), p.level(1), false);
    const auto& k = d.levelKeypoints(0);
    ASSERT_GT(k.size(), 1u);
    for (uint32_t i = 1; i < k.size(); ++i) {
        EXPECT_TRUE(k[i].valid);
        if (k[i].cell == Vec2S(0, 0)) {
            const int dx = k[i].pos(0) - scene.corners[0](0), dy = k[i].pos(1) - scene.corners[0](1);
            // New points in the seeded cell keep at least 5 pixels (25 squared) from the one
            // already there.
            EXPECT_GE(dx * dx + dy * dy, 25);
        }
        // Cell regions overlap, so the same position may occur once per cell; a repeat is the same
        // position in the same cell.
        for (uint32_t j = 1; j < i; ++j)
            EXPECT_FALSE(k[i].pos == k[j].pos && k[i].cell == k[j].cell) << "appended once";
    }
}

} // namespace
