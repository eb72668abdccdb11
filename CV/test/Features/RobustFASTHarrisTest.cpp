/*
 * Drives RobustFASTHarris, a corner detector that works cell by cell, through its single steps and
 * through update as a whole. update takes an image pyramid, the points already tracked, a total
 * budget and a DetectorConfig; it masks the surroundings of tracked points, refreshes chosen cells
 * and leaves new corners and their scores in getKeypoints and getScores. Cells and masks live on
 * in the detector between calls, so tests build a fresh Detector or run update on a flat image to
 * reset the mask. The images are synthetic: flat areas, dark squares with known corners, seeded
 * noise and repeating tiles.
 */
#include "AR/CV/RobustFASTHarris.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using AR::Common::Testing::LogCapture;

using AR::CV::FASTHarris;
using AR::CV::Image8;
using AR::CV::RobustFASTHarris;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using AR::Math::Vec2S;
using RFH = RobustFASTHarris;

namespace {

// Pairs the default configuration with a detector built from its base part. Members are
// initialised in declaration order, so defaults must stay above rfh, whose initialiser reads it.
struct Detector {
    RFH::DefaultConfig defaults = RFH::getDefaultConfig();
    std::unique_ptr<RFH> rfh{new RFH(defaults.base)};
};

// Builds a pyramid whose levels shrink by half, with setup fixing the number of levels before
// setImage fills them. The default of 3 is the least that update accepts.
FASTHarris::ImagePyramid pyramidOf(const Image8& img, int levels = 3) {
    FASTHarris::ImagePyramid p;
    p.setup(levels, 0.5f, true, AR::CV::CamImageId());
    p.setImage(img);
    return p;
}

// Dark squares of 9 x 9 pixels on a bright background, 40 pixels apart, each
// shifted a little so the corners do not fall on one raster: 4 true corners each.
Image8 squares(int w, int h, std::vector<Vec2I>& corners) {
    Image8 img(Vec2I(w, h), 200);
    std::mt19937 rng(3);
    // The 30 pixels kept free cover the shift of up to 6 and the square itself, whose last pixel
    // lies at most 6 + 8 = 14 past sx or sy.
    for (int sy = 20; sy + 30 < h; sy += 40)
        for (int sx = 20; sx + 30 < w; sx += 40) {
            const int ox = sx + int(rng() % 7), oy = sy + int(rng() % 7);
            for (int y = oy; y < oy + 9; ++y)
                for (int x = ox; x < ox + 9; ++x) img.atInternal(x, y) = 40;
            // A square adds its corners as top left, top right, bottom left, bottom right, and
            // tests index by that order: corners[3] is the bottom right of the first square. The
            // vector is appended to, not cleared.
            corners.push_back(Vec2I(ox, oy));
            corners.push_back(Vec2I(ox + 8, oy));
            corners.push_back(Vec2I(ox, oy + 8));
            corners.push_back(Vec2I(ox + 8, oy + 8));
        }
    return img;
}

// Scores fall by one per position from 100, so list order is also score order.
FASTHarris::KeypointVector keypointsAt(const std::vector<Vec2I>& positions) {
    FASTHarris::KeypointVector k;
    for (size_t i = 0; i < positions.size(); ++i) k.push_back(FASTHarris::Keypoint(positions[i], int(100 - i), Vec2S(0, 0)));
    return k;
}

} // namespace

// Pins the defaults because later tests take their expected numbers from them: 20 for both the
// score threshold and the points per cell, level 1 and size 5 for the mask. The -1 in debugPointX
// leaves the debug point off.
TEST(RobustFASTHarrisConfig, Defaults) {
    const RFH::DefaultConfig c = RFH::getDefaultConfig();
    EXPECT_EQ(c.detector.trackabilityThreshold, 20);
    EXPECT_EQ(c.detector.cellPointLimit, 20);
    EXPECT_EQ(c.detector.maskLevel, 1);
    EXPECT_EQ(c.detector.maskSize, 5);
    EXPECT_EQ(c.detector.debugPointX, -1);
    EXPECT_EQ(c.base.harrisThreshold, 10);
    EXPECT_EQ(c.base.maxPointsPerCell, 50);
    EXPECT_EQ(c.base.maxPoints, 500);
    EXPECT_EQ(c.base.lowBarrier, 5);
    EXPECT_EQ(c.base.medBarrier, 15);
    EXPECT_EQ(c.base.highBarrier, 25);
    EXPECT_TRUE(c.base.dynamicEnabled);
    EXPECT_FALSE(c.base.useStaticMask);
}

TEST(RobustFASTHarrisCells, CountingAndChoosingCells) {
    Detector d;
    RFH& r = *d.rfh;
    ASSERT_EQ(r.cells().size(), 48u);
    // Cells are stored row by row, eight to a row: index 13 is 1 * 8 + 5, and 47 is the last cell,
    // (7, 5).
    EXPECT_EQ(r.cells()[13].cellPos, Vec2S(5, 1));
    RFH::Vec2FVector pts;
    pts.push_back(Vec2F(639.9f, 479.9f));
    pts.push_back(Vec2F(80.0f, 0.0f));
    LogCapture log(AR::Common::Logger::ERROR);
    pts.push_back(Vec2F(-200.0f, 5.0f)); // outside: reported, no cell
    pts.push_back(Vec2F(NAN, 5.0f));
    // Two of the four points count: (639.9, 479.9) truncates to (639, 479) in cell 47, and (80, 0)
    // is the first pixel of cell 1. NaN belongs to no cell either.
    r.countFeatures(pts, Vec2I(640, 480));
    EXPECT_TRUE(log.contains("pos(0) >= 0 && pos(0)<NUM_CELLS_X"));
    EXPECT_EQ(r.cells()[47].numTracked, 1);
    EXPECT_EQ(r.cells()[47].trackedPoints[0], Vec2I(639, 479));
    EXPECT_EQ(r.cells()[1].numTracked, 1);
    int total = 0;
    for (const auto& c : r.cells()) total += c.numTracked;
    EXPECT_EQ(total, 2);

    RFH::DetectorConfig cfg = d.defaults.detector;
    EXPECT_EQ(r.findCellsToUpdate(cfg), 48u);
    // Exactly the limit is still chosen, one more is not.
    RFH::Vec2FVector many;
    for (int i = 0; i < 21; ++i) many.push_back(Vec2F(10.0f + i, 10.0f));
    for (int i = 0; i < 20; ++i) many.push_back(Vec2F(90.0f + i, 10.0f));
    // Cell 0 gets 21 points, one over cellPointLimit, and cell 1 exactly 20. Cell 1 already held
    // one point from the first call, so it can be chosen only because countFeatures begins its
    // counts afresh.
    r.countFeatures(many, Vec2I(640, 480));
    EXPECT_EQ(r.findCellsToUpdate(cfg), 47u);
    EXPECT_FALSE(r.cells()[0].needsUpdate);
    EXPECT_TRUE(r.cells()[1].needsUpdate);

    // Interval 3: a cell re-detected now is chosen again at the third update after.
    cfg.cellUpdateInterval = 3;
    r.countFeatures(RFH::Vec2FVector(), Vec2I(640, 480));
    // Only findCellsToUpdate runs after this reset, so it is what advances the counter: from 0 it
    // reaches the interval of 3 at the third call.
    for (auto& c : r.cells()) c.framesSinceUpdate = 0;
    EXPECT_EQ(r.findCellsToUpdate(cfg), 0u);
    EXPECT_EQ(r.findCellsToUpdate(cfg), 0u);
    EXPECT_EQ(r.findCellsToUpdate(cfg), 48u);
}

TEST(RobustFASTHarrisMasks, EmptyMaskTrackedPointsAndFiltering) {
    Detector d;
    RFH& r = *d.rfh;
    // A flat image has no corners: the update only builds the masks.
    const Image8 flat(Vec2I(640, 480), 120);
    r.update(pyramidOf(flat), RFH::Vec2FVector(), 10, d.defaults.detector);
    const Image8& empty = r.emptyMask();
    ASSERT_EQ(empty.size(), Vec2I(320, 240));
    EXPECT_EQ(empty.stride(), 320);
    // The border is 4 pixels wide at level 1, which is 8 in the full image. The sampled columns
    // are the outermost ones and those on either side of both border edges.
    for (int y = 0; y < 240; y += 1)
        for (int x : {0, 3, 4, 315, 316, 319}) {
            const bool band = y < 4 || y >= 236 || x < 4 || x >= 316;
            ASSERT_EQ(empty.atInternal(x, y), band ? 255 : 0) << x << "," << y;
        }

    RFH::Vec2FVector pts;
    // Truncated to (10, 20) and shifted by one level, this point lies at mask pixel (5, 10).
    pts.push_back(Vec2F(10.7f, 20.2f));
    pts.push_back(Vec2F(2.0f, 50.0f)); // shifted x = 1: too near the edge, nothing
    r.update(pyramidOf(flat), pts, 10, d.defaults.detector);
    const Image8& m = r.mask();
    for (int y = 7; y <= 13; ++y)
        for (int x = 2; x <= 8; ++x) {
            const int dx = std::abs(x - 5), dy = std::abs(y - 10);
            // The disc is a 5 x 5 block without its corners. The mask starts as a copy of the
            // empty one, so the border shows up in columns 2 and 3 as well.
            const bool disc = dx <= 2 && dy <= 2 && !(dx == 2 && dy == 2);
            EXPECT_EQ(m.atInternal(x, y), disc || empty.atInternal(x, y) ? 255 : 0) << x << "," << y;
        }
    for (int y = 23; y <= 27; ++y) EXPECT_EQ(m.atInternal(5, y), 0);

    // Two keypoints in a row at mask distance 4 conflict in the 5x5 disc, 5 do not; diagonals 3 / 4.
    struct Case {
        Vec2I second;
        // A keypoint is kept if its whole disc is free, and it then marks that disc. At size 5,
        // centres 50 and 54 share column 52, while 50 and 55 share none; at a diagonal distance of
        // 4 the only common pixel, (52, 52), is a corner missing from both. Size 3 reaches one
        // pixel, so 50 and 52 meet in column 51. Size 4 keeps nothing.
        int maskSize;
        size_t kept;
    } cases[] = {{Vec2I(108, 100), 5, 1}, {Vec2I(110, 100), 5, 2}, {Vec2I(106, 106), 5, 1},
                 {Vec2I(108, 108), 5, 2}, {Vec2I(106, 100), 3, 2}, {Vec2I(104, 100), 3, 1},
                 {Vec2I(120, 100), 4, 0}};
    for (const Case& c : cases) {
        r.update(pyramidOf(flat), RFH::Vec2FVector(), 10, d.defaults.detector); // fresh mask
        FASTHarris::KeypointVector k = keypointsAt({Vec2I(100, 100), c.second});
        FASTHarris::KeypointVector scratch;
        // Accepted keypoints stay marked in the mask of the detector, so without the update before
        // this call the next case would find (100, 100) taken.
        r.filterAgainstMask(k, 1, c.maskSize, 10, scratch);
        EXPECT_EQ(k.size(), c.kept) << c.second(0) << "," << c.second(1) << " size " << c.maskSize;
        if (!k.empty()) {
            EXPECT_EQ(k[0].pos, Vec2I(100, 100));
        }
    }
    r.update(pyramidOf(flat), RFH::Vec2FVector(), 10, d.defaults.detector);
    FASTHarris::KeypointVector k = keypointsAt({Vec2I(100, 100), Vec2I(200, 100)});
    FASTHarris::KeypointVector scratch;
    // The two points are 50 mask pixels apart, so only the count limit can drop the second.
    r.filterAgainstMask(k, 1, 5, 0, scratch);
    ASSERT_EQ(k.size(), 1u); // maxCount 0 keeps the first accepted
}

TEST(RobustFASTHarrisMasks, MasksFollowTheImageSizeAndLevel) {
    Detector d;
    RFH& r = *d.rfh;
    r.update(pyramidOf(Image8(Vec2I(640, 480), 120)), RFH::Vec2FVector(), 10, d.defaults.detector);
    ASSERT_EQ(r.mask().size(), Vec2I(320, 240));
    // The same detector gets a smaller image: the masks must be rebuilt, since their size depends
    // on both the image and maskLevel.
    r.update(pyramidOf(Image8(Vec2I(320, 240), 120)), RFH::Vec2FVector(), 10, d.defaults.detector);
    EXPECT_EQ(r.mask().size(), Vec2I(160, 120));
    RFH::DetectorConfig cfg = d.defaults.detector;
    cfg.maskLevel = 0;
    r.update(pyramidOf(Image8(Vec2I(320, 240), 120)), RFH::Vec2FVector(), 10, cfg);
    EXPECT_EQ(r.mask().size(), Vec2I(320, 240));
    EXPECT_EQ(r.emptyMask().atInternal(7, 100), 255); // border 8 at level 0
    EXPECT_EQ(r.emptyMask().atInternal(8, 100), 0);
}

TEST(RobustFASTHarrisUtil, SinglePointAndCloseness) {
    FASTHarris::KeypointVector k = keypointsAt({Vec2I(12, 10), Vec2I(11, 11), Vec2I(10, 10)});
    // A debug point with a negative x switches the restriction off, so the list stays whole.
    RFH::allowOnlySinglePoint(k, Vec2I(-1, 7));
    EXPECT_EQ(k.size(), 3u);
    // Keeps the first entry within one pixel per axis, not the nearest: (12, 10) is two off, and
    // (11, 11) matches before the exact (10, 10) is reached.
    RFH::allowOnlySinglePoint(k, Vec2I(10, 10));
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0].pos, Vec2I(11, 11));
    k = keypointsAt({Vec2I(12, 10)});
    RFH::allowOnlySinglePoint(k, Vec2I(10, 10));
    EXPECT_TRUE(k.empty());
    const FASTHarris::Keypoint p(Vec2I(50, 50), 1, Vec2S(0, 0));
    // Closeness is measured per axis and includes the limit: offsets of 2 and 2 pass at limit 2,
    // an offset of 3 does not.
    EXPECT_TRUE(RFH::isClose(p, Vec2I(52, 48), 2));
    EXPECT_FALSE(RFH::isClose(p, Vec2I(53, 50), 2));
    EXPECT_EQ(RFH::getCoord(p), Vec2I(50, 50));
}

TEST(RobustFASTHarrisUpdate, DuplicatesAndWideCellKeys) {
    Detector d;
    FASTHarris::KeypointVector k = keypointsAt({Vec2I(165, 83), Vec2I(170, 83), Vec2I(165, 83)});
    FASTHarris::KeypointVector scratch;
    RFH::UInt16Set set;
    // A position repeated within the list is dropped and its first occurrence stays; the result is
    // the number removed.
    EXPECT_EQ(d.rfh->removeDuplicates(set, k, Vec2S(2, 1), Vec2I(80, 80), scratch), 1);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[1].pos, Vec2I(170, 83));
    // The starting set names (165, 83) of cell (2, 1) in 80 x 80 cells by its key 3665.
    RFH::UInt16Set start;
    start.insert(3665u);
    k = keypointsAt({Vec2I(166, 83), Vec2I(165, 83), Vec2I(165, 84)});
    EXPECT_EQ(d.rfh->removeDuplicates(start, k, Vec2S(2, 1), Vec2I(80, 80), scratch), 1);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].pos, Vec2I(166, 83));
    EXPECT_EQ(k[1].pos, Vec2I(165, 84));
    // Keys 3665 and 3665 + 65536 name two positions; both stay.
    k = keypointsAt({Vec2I(165, 83), Vec2I(165 + 86, 83 + 595)});
    // 86 + 595 * 110 = 65536, so with 110 keys to a row these two agree in their low 16 bits, and
    // comparing only those would lose the second. This also shows that the first call, made with
    // the same set, did not leave (165, 83) in it.
    EXPECT_EQ(d.rfh->removeDuplicates(set, k, Vec2S(2, 1), Vec2I(80, 80), scratch), 0);
    EXPECT_EQ(k.size(), 2u);
}

TEST(RobustFASTHarrisUpdate, VerificationBordersAndUpscale) {
    Detector d;
    std::vector<Vec2I> corners;
    const Image8 img = squares(200, 160, corners);
    FASTHarris::KeypointVector in = keypointsAt({Vec2I(4, 100), Vec2I(195, 100), corners[0], Vec2I(corners[3](0) / 2, corners[3](1) / 2)});
    FASTHarris::KeypointVector out;
    // With false the positions are pixels of img; with true, further down, they are
    // half-resolution ones and get doubled. Halving an odd coordinate loses a pixel, 33 / 2 * 2 =
    // 32, which the tolerance of 2 there allows for.
    d.rfh->verifyKeypoints(img, in, out, false);
    ASSERT_GE(out.size(), 1u);
    for (const auto& k : out) {
        EXPECT_GE(k.pos(0), 5);
        EXPECT_LT(k.pos(0), 195);
    }
    EXPECT_LE(std::abs(out[0].pos(0) - corners[0](0)) + std::abs(out[0].pos(1) - corners[0](1)), 4);
    FASTHarris::KeypointVector half = keypointsAt({Vec2I(corners[3](0) / 2, corners[3](1) / 2), Vec2I(2, 50)});
    // out still holds the first result and must be replaced, not extended: corners[3] is 8 pixels
    // from corners[0] on both axes, so an old out[0] would fail the checks.
    d.rfh->verifyKeypoints(img, half, out, true);
    ASSERT_GE(out.size(), 1u);
    EXPECT_LE(std::abs(out[0].pos(0) - corners[3](0)), 2);
    EXPECT_LE(std::abs(out[0].pos(1) - corners[3](1)), 2);
}

TEST(RobustFASTHarrisUpdate, NewCornersOnKnownCornersWithinBudgetAndOffTrackedPoints) {
    std::vector<Vec2I> corners;
    const Image8 img = squares(640, 480, corners);
    const auto pyr = pyramidOf(img);
    for (int useGridSort : {0, 1}) {
        // A fresh detector for each setting keeps the cell counters of one run out of the other.
        Detector d;
        RFH::DetectorConfig cfg = d.defaults.detector;
        cfg.useGridSort = useGridSort;
        // Track the corners of the first squares; ask for 40 more.
        RFH::Vec2FVector tracked;
        for (size_t i = 0; i < 16; ++i) tracked.push_back(Vec2F(float(corners[i](0)), float(corners[i](1))));
        // The budget of 56 includes the 16 tracked points, which are the corners of the first four
        // squares, so at most 40 may be new.
        d.rfh->update(pyr, tracked, 56, cfg);
        const auto& kp = d.rfh->getKeypoints();
        const auto& sc = d.rfh->getScores();
        ASSERT_EQ(kp.size(), sc.size());
        ASSERT_GT(kp.size(), 10u);
        EXPECT_LE(kp.size(), 40u);
        for (uint32_t i = 0; i < kp.size(); ++i) {
            double best = 1e9;
            // Measures to the closest true corner, so any detection more than 2 pixels away from
            // all of them fails.
            for (const Vec2I& c : corners) best = std::min(best, double(std::hypot(kp[i](0) - float(c(0)), kp[i](1) - float(c(1)))));
            EXPECT_LE(best, 2.0) << kp[i](0) << "," << kp[i](1);
            // At mask level 1 a disc reaches 2 mask pixels, which is 4 in the image, from a
            // tracked point.
            for (const Vec2F& t : tracked) EXPECT_GT(std::hypot(kp[i](0) - t(0), kp[i](1) - t(1)), 4.0);
            EXPECT_GE(int(sc[i]), cfg.trackabilityThreshold);
        }
        // The per-cell cap and the limit after masking hold in every chosen cell.
        for (unsigned idx : d.rfh->cellsToUpdate())
            EXPECT_LE(d.rfh->cells()[idx].keypoints.size(), uint32_t(cfg.cellPointLimit));

        // Nothing wanted beyond the tracked points: empty lists, cells untouched.
        const int before = d.rfh->cells()[0].framesSinceUpdate;
        // The 16 tracked points use up the whole budget of 16. The unchanged counter shows that
        // update stops before it chooses cells.
        d.rfh->update(pyr, tracked, 16, cfg);
        EXPECT_TRUE(d.rfh->getKeypoints().empty());
        EXPECT_EQ(d.rfh->cells()[0].framesSinceUpdate, before);
    }
}

TEST(RobustFASTHarrisUpdate, DenoiseHalfResolutionAndEmptyCells) {
    std::vector<Vec2I> corners;
    const Image8 img = squares(640, 480, corners);
    const auto pyr = pyramidOf(img);
    Detector d;
    RFH::DetectorConfig cfg = d.defaults.detector;
    cfg.denoise = 1;
    d.rfh->update(pyr, RFH::Vec2FVector(), 60, cfg);
    EXPECT_GT(d.rfh->getKeypoints().size(), 10u);
    cfg.denoise = 0;
    cfg.detectOnHalfResolution = 1;
    d.rfh->update(pyr, RFH::Vec2FVector(), 60, cfg);
    EXPECT_GT(d.rfh->getKeypoints().size(), 10u);
    cfg.detectOnHalfResolution = 0;
    cfg.fillEmptyCells = 1;
    const Image8 flatPlus = squares(160, 120, corners);
    // 160 x 120 split into 8 x 6 gives cells of 20 x 20, far more of them than the six squares can
    // supply, so with 500 wanted the weak corners come in.
    d.rfh->update(pyramidOf(flatPlus), RFH::Vec2FVector(), 500, cfg);
    bool filled = false;
    // A score of 10 tells a weak corner of an empty cell from the others, whose scores reach the
    // threshold of 20.
    for (uint32_t i = 0; i < d.rfh->getScores().size(); ++i) filled = filled || d.rfh->getScores()[i] == 10u;
    EXPECT_TRUE(filled);

    // The weak corners of empty cells only fill what the budget leaves, after the
    // merged corners, with or without the grid sort.
    for (int useGridSort : {0, 1}) {
        cfg.useGridSort = useGridSort;
        RFH::Vec2FVector tracked;
        tracked.push_back(Vec2F(80.0f, 60.0f));
        // One tracked point leaves 6 - 1 = 5 places. The merged corners fill these on their own,
        // so without the grid sort no score of 10 may appear.
        d.rfh->update(pyramidOf(flatPlus), tracked, 6, cfg);
        const auto& sc = d.rfh->getScores();
        ASSERT_EQ(d.rfh->getKeypoints().size(), 5u) << useGridSort;
        if (!useGridSort) {
            for (uint32_t i = 0; i < sc.size(); ++i) EXPECT_NE(sc[i], 10u) << i;
        }
    }
}

TEST(RobustFASTHarrisUpdate, DebugPointKeepsOnlyTheCornerAtIt) {
    std::vector<Vec2I> corners;
    const auto pyr = pyramidOf(squares(640, 480, corners));
    Detector d;
    RFH::DetectorConfig cfg = d.defaults.detector;
    d.rfh->update(pyr, RFH::Vec2FVector(), 60, cfg);
    ASSERT_GT(d.rfh->getKeypoints().size(), 2u);
    // Copied, because the next update rewrites the list. Taking the second entry means that simply
    // keeping the first one would not pass.
    const Vec2F picked = d.rfh->getKeypoints()[1];
    cfg.debugPointX = int(picked(0)) + 1; // within one pixel, diagonals included
    cfg.debugPointY = int(picked(1)) - 1;
    d.rfh->update(pyr, RFH::Vec2FVector(), 60, cfg);
    ASSERT_EQ(d.rfh->getKeypoints().size(), 1u);
    EXPECT_EQ(d.rfh->getKeypoints()[0], picked);
}

TEST(RobustFASTHarrisUpdate, TooFewLevelsIsRefused) {
    Detector d;
    std::vector<Vec2I> corners;
    LogCapture log(AR::Common::Logger::ERROR);
    // Two levels are one too few: update leaves the list empty and logs the condition it found
    // broken.
    d.rfh->update(pyramidOf(squares(320, 240, corners), 2), RFH::Vec2FVector(), 50, d.defaults.detector);
    EXPECT_TRUE(d.rfh->getKeypoints().empty());
    EXPECT_TRUE(log.contains("numLevels() >= 3"));
}

TEST(RobustFASTHarrisTrackability, BordersContrastAndRepeatingTexture) {
    Detector d;
    Image8 img(Vec2I(100, 100), 0);
    std::mt19937 rng(9);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) img.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    AR::CV::PatchMatch8x8 matcher;
    struct Case {
        Vec2I pos;
        // The window is 17 x 17 and reaches 8 pixels each way: 8 - 8 = 0 and 91 + 8 = 99 just fit
        // into 100 pixels, while 7 and 92 do not. A score of -1 stands for a keypoint that could
        // not be scored.
        bool scored;
    } cases[] = {{Vec2I(8, 8), true}, {Vec2I(91, 91), true}, {Vec2I(7, 8), false}, {Vec2I(92, 50), false},
                 {Vec2I(3, 50), false}};
    for (int method : {0, 2})
        for (bool blur : {false, true})
            for (const Case& c : cases) {
                FASTHarris::KeypointVector k = keypointsAt({c.pos});
                d.rfh->scoreByTrackability(img, k, method, 0, 3, blur, matcher);
                if (c.scored) {
                    EXPECT_GT(k[0].score, 20) << c.pos(0) << "," << c.pos(1); // random texture: distinctive
                    EXPECT_LE(k[0].score, 256);
                } else {
                    EXPECT_EQ(k[0].score, -1) << c.pos(0) << "," << c.pos(1);
                }
            }

    // Level 1: level-0 (−3, 10) lies at (−2, 5): unscorable.
    FASTHarris::KeypointVector neg = keypointsAt({Vec2I(-3, 10)});
    d.rfh->scoreByTrackability(img, neg, 2, 1, 3, false, matcher);
    EXPECT_EQ(neg[0].score, -1);

    const Image8 grey(Vec2I(100, 100), 77);
    FASTHarris::KeypointVector g = keypointsAt({Vec2I(50, 50)});
    // A patch without contrast cannot be told from its surroundings, so it gets -1 although it
    // lies well inside the image.
    d.rfh->scoreByTrackability(grey, g, 0, 0, 1, false, matcher);
    EXPECT_EQ(g[0].score, -1);

    Image8 periodic(Vec2I(100, 100), 0);
    unsigned char tile[3][3];
    for (auto& row : tile)
        for (auto& v : row) v = static_cast<unsigned char>(rng() & 255);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) periodic.atInternal(x, y) = tile[y % 3][x % 3];
    FASTHarris::KeypointVector p = keypointsAt({Vec2I(50, 50)});
    // The texture repeats every 3 pixels, so the patch matches exactly at a shift of 3. It does
    // have contrast and therefore gets the low score 1, not -1.
    d.rfh->scoreByTrackability(periodic, p, 0, 0, 1, false, matcher);
    EXPECT_EQ(p[0].score, 1);
}

// The level is a shift of the coordinates taken from the detector's configuration:
// one without a meaning scores nothing and keeps nothing, with a log line.
TEST(RobustFASTHarrisTrackability, LevelsOutsideTheShiftRangeAreRefused) {
    Detector d;
    Image8 img(Vec2I(100, 100), 0);
    std::mt19937 rng(11);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) img.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    AR::CV::PatchMatch8x8 matcher;
    // Shifting an int by a negative count or by 32 or more is undefined in C++. The list takes
    // values from both sides, and 31 is refused as well.
    for (int level : {-1, -40, 31, 64}) {
        // A new capture for each level, so that a line logged for an earlier one cannot satisfy
        // the check.
        LogCapture log(AR::Common::Logger::ERROR);
        FASTHarris::KeypointVector k = keypointsAt({Vec2I(50, 50)});
        d.rfh->scoreByTrackability(img, k, 2, level, 3, false, matcher);
        EXPECT_EQ(k[0].score, -1) << level;
        FASTHarris::KeypointVector t = keypointsAt({Vec2I(50, 50)});
        // Where scoreByTrackability keeps the keypoint and sets -1, testTrackability removes it
        // from the list.
        d.rfh->testTrackability(img, level, 6, 3, 60, t);
        EXPECT_TRUE(t.empty()) << level;
        EXPECT_TRUE(log.contains("Trackability on pyramid level")) << level;
    }
    // Level 0 still scores normally after the refusals, so they leave no lasting state in the
    // detector.
    FASTHarris::KeypointVector k = keypointsAt({Vec2I(50, 50)});
    d.rfh->scoreByTrackability(img, k, 2, 0, 3, false, matcher);
    EXPECT_GT(k[0].score, 20);
}

TEST(RobustFASTHarrisTrackability, MultiLevelAndTest) {
    Detector d;
    Image8 img(Vec2I(100, 100), 0);
    std::mt19937 rng(10);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) img.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    Image8 half(Vec2I(50, 50), 0);
    // Plain subsampling without smoothing: pixel (x, y) here is pixel (2x, 2y) of img, so level-0
    // position 40 becomes 20.
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) half.atInternal(x, y) = img.atInternal(2 * x, 2 * y);
    AR::Common::Vector<const Image8*> levels;
    levels.push_back(&img);
    levels.push_back(&half);

    // 999 stands for a keypoint that no level could score. In 100 pixels, coordinates 12 and 87
    // are still scored, 11 and 88 no longer.
    FASTHarris::KeypointVector k = keypointsAt({Vec2I(12, 12), Vec2I(87, 87), Vec2I(11, 50), Vec2I(50, 88)});
    d.rfh->scoreByMultiLevelTrackability(levels, k, false, false, 0);
    EXPECT_LT(k[0].score, 999);
    EXPECT_LT(k[1].score, 999);
    EXPECT_EQ(k[2].score, 999);
    EXPECT_EQ(k[3].score, 999);
    // A single level from level 1: (40, 40) is scored there at (20, 20) and the
    // descent stops; (20, 20) lies at (10, 10), too near the border of the 50 x 50
    // level for the 17x17 window, so level 0 supplies the only value.
    AR::Common::Vector<const Image8*> halfOnly;
    halfOnly.push_back(&half);
    FASTHarris::KeypointVector s = keypointsAt({Vec2I(40, 40), Vec2I(20, 20)});
    FASTHarris::KeypointVector levelOne = keypointsAt({Vec2I(20, 20)});
    FASTHarris::KeypointVector levelZero = keypointsAt({Vec2I(20, 20)});
    // s takes its two values from different levels in one call; the next two calls produce each
    // value alone, so that the results can be compared exactly.
    d.rfh->scoreByMultiLevelTrackability(levels, s, true, true, 1);
    d.rfh->scoreByMultiLevelTrackability(halfOnly, levelOne, true, true, 0);
    d.rfh->scoreByMultiLevelTrackability(levels, levelZero, true, true, 0);
    ASSERT_LT(levelOne[0].score, 999);
    ASSERT_LT(levelZero[0].score, 999);
    EXPECT_EQ(s[0].score, levelOne[0].score);
    EXPECT_EQ(s[1].score, levelZero[0].score);
    FASTHarris::KeypointVector e = keypointsAt({Vec2I(40, 40)});
    d.rfh->scoreByMultiLevelTrackability(AR::Common::Vector<const Image8*>(), e, false, false, 0);
    EXPECT_EQ(e[0].score, 999);

    // Random texture: found again at itself; a repeating texture is ambiguous.
    FASTHarris::KeypointVector t = keypointsAt({Vec2I(50, 50), Vec2I(2, 50)});
    // (50, 50) matches only at its own place and stays, while (2, 50) is too near the border to be
    // tested and is removed.
    d.rfh->testTrackability(img, 0, 6, 3, 60, t);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].pos, Vec2I(50, 50));
    Image8 periodic(Vec2I(100, 100), 0);
    // Repeats one 2 x 2 block of the noise, so the patch recurs exactly every 2 pixels in both
    // directions.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) periodic.atInternal(x, y) = img.atInternal(x % 2, y % 2 + 40);
    FASTHarris::KeypointVector pt = keypointsAt({Vec2I(50, 50)});
    d.rfh->testTrackability(periodic, 0, 6, 3, 60, pt);
    EXPECT_TRUE(pt.empty());
}

TEST(RobustFASTHarrisUpdate, MergeOneCornerPerCellAndPass) {
    AR::Common::Vector<RFH::ImageCell> cells;
    cells.resize(3);
    // Within a list the scores fall, because mergeCells takes the keypoints of a cell from the
    // front. The x position encodes the origin as cell * 100 + rank, so (1, 7) is the second
    // keypoint of cell 0.
    const std::vector<std::vector<int>> lists = {{90, 80, 70}, {60}, {50, 40}};
    for (uint32_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < lists[c].size(); ++i)
            cells[c].keypoints.push_back(FASTHarris::Keypoint(Vec2I(int(c * 100 + i), 7), lists[c][i], Vec2S(short(c), 0)));
    AR::Common::Vector<unsigned int> chosen;
    for (unsigned c : {0u, 1u, 2u}) chosen.push_back(c);
    AR::Common::Vector<Vec2I> pos;
    AR::Common::Vector<int> scores;
    // The first pass takes 90, 60 and 50; the second starts with 80 and reaches the limit of 4.
    RFH::mergeCells(cells, chosen, 4, false, pos, scores);
    EXPECT_EQ(std::vector<int>(scores.begin(), scores.end()), (std::vector<int>{90, 60, 50, 80}));
    EXPECT_EQ(pos[3], Vec2I(1, 7));
    pos.clear();
    scores.clear();
    // With true the cells are appended whole, one after the other, and the 4 does not cut the
    // list: all six come out.
    RFH::mergeCells(cells, chosen, 4, true, pos, scores);
    EXPECT_EQ(std::vector<int>(scores.begin(), scores.end()), (std::vector<int>{90, 80, 70, 60, 50, 40}));
}

TEST(RobustFASTHarrisUpdate, ScoreModes) {
    // The numbers fit integer arithmetic with 40 * (100 / 32) = 40 * 3 = 120; 31 / 32 is 0, which
    // makes the second result 0. Mode 1 hands back the last argument alone.
    EXPECT_EQ(RFH::combinedScore(2, 40, 100), 120);
    EXPECT_EQ(RFH::combinedScore(2, 40, 31), 0);
    EXPECT_EQ(RFH::combinedScore(1, 40, 31), 31);
}

TEST(RobustFASTHarrisUtil, CornerPicture) {
    Image8 img(Vec2I(12, 10), 0);
    img.atInternal(0, 0) = 255;
    img.atInternal(1, 0) = 100;
    RFH::Vec2FVector pts;
    // Truncates to (5, 4), the centre of the sign drawn into the picture.
    pts.push_back(Vec2F(5.7f, 4.2f));
    pts.push_back(Vec2F(1.0f, 5.0f)); // too near the edge for the sign
    AR::CV::Image16 pic;
    RFH::drawCorners(img, pts, pic);
    ASSERT_EQ(pic.size(), Vec2I(12, 10));
    EXPECT_EQ(pic.getFormat(), AR::Common::RGB565);
    EXPECT_EQ(pic.atInternal(0, 0), 0xFFFF);
    // Grey 100 in RGB565: 100 >> 3 = 12 for red and blue, 100 >> 2 = 25 for green.
    EXPECT_EQ(pic.atInternal(1, 0), (12 << 11) | (25 << 5) | 12);
    for (int d = -2; d <= 2; ++d) {
        EXPECT_EQ(pic.atInternal(5 + d, 4), 0xFC10);
        EXPECT_EQ(pic.atInternal(5, 4 + d), 0xFC10);
    }
    // The sign is a cross with arms of two pixels, so the diagonal neighbour of its centre keeps
    // the image value.
    EXPECT_EQ(pic.atInternal(6, 5), 0);
    // Around (1, 5) the left arm would start at column -1, so the whole sign is left out, both its
    // centre and the arm end at (3, 5).
    EXPECT_EQ(pic.atInternal(1, 5), 0);
    EXPECT_EQ(pic.atInternal(3, 5), 0);
}
