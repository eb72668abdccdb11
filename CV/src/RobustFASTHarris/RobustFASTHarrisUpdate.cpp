/*
 * Collects new corners for one frame, as many as the tracked points leave room for in the
 * requested total. After counting the tracked points and choosing the cells to refresh, it builds
 * a mask from those points and runs FAST, Harris verification and trackability scoring cell by
 * cell. The cells' corners are then merged, topped up from empty grid cells and cut to the budget.
 * Results go to mKeypoints and mScores, where equal indices belong together. The mask and scratch
 * buffers are shared by the cells, so the mask must be ready before the first cell is detected.
 */
#include "AR/CV/RobustFASTHarris.h"

#include "AR/CV/Image/ImageOps.h"
#include "AR/Common/Logger.h"

#include <rapvis_patch.h>

#include <algorithm>
#include <cmath>

namespace AR {
namespace CV {

namespace {

// A default-constructed Keypoint serves as the comparison object. Callers cut lists from the back
// and therefore rely on the best score coming first.
void sortByScore(FASTHarris::KeypointVector& keypoints) {
    std::sort(keypoints.begin(), keypoints.end(), FASTHarris::Keypoint());
}

} // namespace

void RobustFASTHarris::update(const ImagePyramid& pyramid, const Vec2FVector& trackedPoints,
                              unsigned int maxTotalPoints, const DetectorConfig& config) {
    mKeypoints.clear();
    mScores.clear();
    // Also protects the unsigned subtraction that forms the budget: 100 requested with 120 tracked
    // would wrap to a huge number.
    if (maxTotalPoints <= trackedPoints.size()) return;
    // Levels 1 and 2 are read whatever the configuration.
    if (!AR_CHECK(pyramid.numLevels() >= 3)) return;
    const Image8& level0 = pyramid.level(0);
    if (!AR_CHECK(level0.pixels() != nullptr && level0.width() >= 8 && level0.height() >= 6)) return;
    if (!AR_CHECK(config.maskLevel >= 0 && config.maskLevel <= 3)) return;

    countFeatures(trackedPoints, level0.size());
    const unsigned n = findCellsToUpdate(config);
    if (n == 0) return;
    const unsigned budget = maxTotalPoints - trackedPoints.size();
    // A cell may deliver about twice its even share, so rich cells can make up for poor ones. A
    // budget of 100 over 8 cells gives 2 * 12 + 2 = 26; a budget of 3 still gives 2.
    const int perCell = int(2 * (budget / n) + 2);
    const Math::Vec2I cellSize(level0.width() / NUM_CELLS_X, level0.height() / NUM_CELLS_Y);

    const Image8* img0 = &level0;
    const Image8* img1 = &pyramid.level(1);
    const Image8* img2 = &pyramid.level(2);
    Image8 denoised, denoisedHalf;
    if (config.denoise) {
        denoised.allocPixels(level0.size(), Common::MEMORY_ALIGNMENT_16, true);
        if (!AR_CHECK(rvsBilateralFilter5x5u8_v2(level0.pixels(), uint32_t(level0.width()), uint32_t(level0.height()),
                                                 uint32_t(level0.stride()), denoised.pixels(),
                                                 uint32_t(denoised.stride()), 5.0f, 1.0f) == 0))
            return;
        // Level 1 is rebuilt from the filtered image so that it matches the new level 0; level 2
        // remains the pyramid's own.
        ImageOps::downScaleToHalf(denoised, denoisedHalf);
        img0 = &denoised;
        img1 = &denoisedHalf;
    }

    // Masks keep their size until the image size or the mask level changes.
    const Math::Vec2I maskSize(img0->width() >> config.maskLevel, img0->height() >> config.maskLevel);
    // The level is compared as well as the size: a 1280 wide image at level 1 and a 640 wide one
    // at level 0 both need a 640 wide mask.
    if (mMask.size() != maskSize || mEmptyMask.size() != maskSize || mMaskLevel != config.maskLevel) {
        mMask.allocPixels(maskSize, Common::MEMORY_ALIGNMENT_16, true);
        mEmptyMask.allocPixels(maskSize, Common::MEMORY_ALIGNMENT_16, true);
        fillEmptyMask(config.maskLevel);
        mMaskLevel = config.maskLevel;
    }
    // Starting from the blank mask drops the marks of the previous call's tracked points.
    mMask.copyPixelsFrom(mEmptyMask);
    generateMaskFromTrackedPoints(trackedPoints, config.maskLevel, config.maskSize);

    PatchMatch8x8 matcher;
    for (unsigned idx : mCellsToUpdate)
        detectCell(mCells[idx], config, cellSize, *img0, *img1, *img2, coordsTmp, scoresTmp, mScratch, matcher,
                   mBitMask, perCell);

    // A separate pass, so that every chosen cell has been detected before the first one is
    // filtered.
    for (unsigned idx : mCellsToUpdate) {
        ImageCell& cell = mCells[idx];
        filterAgainstMask(cell.keypoints, config.maskLevel, config.maskSize, unsigned(config.cellPointLimit),
                          cell.scratchKeypoints);
        cell.framesSinceUpdate = 0;
    }

    Common::Vector<Math::Vec2I> positions;
    Common::Vector<int> scores;
    // With grid sorting the merge keeps everything and the selection happens further down; without
    // it the merge itself stops at the budget.
    mergeCells(mCells, mCellsToUpdate, budget, config.useGridSort != 0, positions, scores);

    // Has to follow the merge, because merged corners count as occupying their grid cell.
    detectOnEmptyCells(trackedPoints, *img0, config, positions, scores);

    if (config.useGridSort && positions.size() > budget) {
        mGridSort.setImageSize(img0->width(), img0->height());
        // Items carry 16-bit indices, so at most 65536 corners take part; a larger index would
        // wrap and point to another corner.
        for (uint32_t i = 0; i < positions.size() && i <= 0xFFFFu; ++i) mGridSort.addItem(positions[i], uint16_t(i));
        mGridSort.sortCellsByScores(scores.data());
        mGridSort.reorder(positions.size());
        const uint32_t count = std::min<uint32_t>(mGridSort.indices.size(), budget);
        for (uint32_t k = 0; k < count; ++k) {
            const uint16_t i = mGridSort.indices[k];
            mKeypoints.push_back(Math::Vec2F(float(positions[i](0)), float(positions[i](1))));
            mScores.push_back(unsigned(scores[i]));
        }
        return;
    }
    // The empty-cell corners come after the merged ones and only fill what the
    // budget leaves: a caller never gets more new corners than it asked for.
    for (uint32_t i = 0; i < positions.size() && i < budget; ++i) {
        mKeypoints.push_back(Math::Vec2F(float(positions[i](0)), float(positions[i](1))));
        mScores.push_back(unsigned(scores[i]));
    }
}

// Without grid sorting, lists of 3, 1 and 2 corners come out as A1 B1 C1 A2 C2 A3, and a budget of
// 4 keeps A1 B1 C1 A2. The lists must be sorted best first, and positions must be empty on entry
// because its size is compared with the total.
void RobustFASTHarris::mergeCells(const Common::Vector<ImageCell>& cells, const Common::Vector<unsigned int>& chosen,
                                  unsigned budget, bool useGridSort, Common::Vector<Math::Vec2I>& positions,
                                  Common::Vector<int>& scores) {
    if (useGridSort) {
        for (unsigned idx : chosen)
            for (const Keypoint& k : cells[idx].keypoints) {
                positions.push_back(k.pos);
                scores.push_back(k.score);
            }
        return;
    }
    uint32_t total = 0;
    for (unsigned idx : chosen) total += cells[idx].keypoints.size();
    // One corner per cell and pass: every cell's best first, then the second best...
    Common::Vector<uint32_t> taken;
    // taken[c] is the index of the next unread corner of chosen cell c.
    taken.assign(chosen.size(), 0u);
    while (positions.size() < total)
        for (uint32_t c = 0; c < chosen.size(); ++c) {
            const KeypointVector& list = cells[chosen[c]].keypoints;
            if (list.size() <= taken[c]) continue;
            positions.push_back(list[taken[c]].pos);
            scores.push_back(list[taken[c]].score);
            ++taken[c];
        }
    if (positions.size() > budget) {
        positions.resize(budget);
        scores.resize(budget);
    }
}

// Leaves the cell's corners in cell.keypoints, best first. Corner scores decide the trimming and
// are then overwritten by trackability scores, which is why a copy is saved in between for the
// combined modes.
void RobustFASTHarris::detectCell(ImageCell& cell, const DetectorConfig& config, const Math::Vec2I& cellSize,
                                  const Image8& image0, const Image8& image1, const Image8& image2,
                                  CoordTmpVector& coords, AlignedIntVector& scores, ScratchVector& scratch,
                                  PatchMatch8x8& matcher, BitMask& bitMask, int maxPerCell) {
    cell.coordSet.clear();
    cell.fastKeypoints.clear();
    cell.keypoints.clear();
    cell.scratchKeypoints.clear();
    cell.numDuplicates = 0;

    const bool half = config.detectOnHalfResolution != 0;
    getMaskedFast9CornersInCell(half ? image1 : image0, half ? image2 : image1, mMask, cell.cellPos,
                                cell.fastKeypoints, coords, scores, scratch, bitMask);
    if (config.verifyCorners) {
        verifyKeypoints(image0, cell.fastKeypoints, cell.keypoints, half);
        // Verification moves corners to a nearby Harris maximum, so neighbouring FAST corners can
        // meet on one pixel and would use up the cell's limit twice.
        cell.numDuplicates +=
            removeDuplicates(cell.coordSet, cell.keypoints, cell.cellPos, cellSize, cell.scratchKeypoints);
    } else {
        cell.keypoints = cell.fastKeypoints;
    }
    if (maxPerCell > 0) {
        sortByScore(cell.keypoints);
        // Trimming before the trackability step also bounds the number of patch searches per cell.
        if (cell.keypoints.size() > uint32_t(maxPerCell)) cell.keypoints.resize(uint32_t(maxPerCell));
        cell.scratchKeypoints = cell.keypoints; // keeps the corner scores
    }
    if (config.debugPointX >= 0 && config.debugPointY >= 0)
        allowOnlySinglePoint(cell.keypoints, Math::Vec2I(config.debugPointX, config.debugPointY));

    scoreByTrackability(config.trackabilityLevel == 0 ? image0 : image1, cell.keypoints, config.trackabilityMethod,
                        config.trackabilityLevel, config.trackabilityMinContrast, config.trackabilityBlur != 0,
                        matcher);

    if (config.scoreMode == 0) {
        sortByScore(cell.keypoints);
        // The prefix scan needs the fresh sort above. With a threshold of 20, scores 40, 25 and 9
        // give keep = 2.
        uint32_t keep = 0;
        while (keep < cell.keypoints.size() && cell.keypoints[keep].score >= config.trackabilityThreshold) ++keep;
        cell.keypoints.resize(keep);
        return;
    }
    KeypointVector rescored;
    for (uint32_t i = 0; i < cell.keypoints.size(); ++i) {
        const Keypoint& k = cell.keypoints[i];
        // The threshold applies to trackability alone, before the corner score is mixed in.
        if (k.score < config.trackabilityThreshold) continue;
        const int corner = i < cell.scratchKeypoints.size() ? cell.scratchKeypoints[i].score : 0;
        Keypoint r = k;
        r.score = combinedScore(config.scoreMode, k.score, corner);
        rescored.push_back(r);
    }
    sortByScore(rescored);
    cell.keypoints.swap(rescored);
}

void RobustFASTHarris::verifyKeypoints(const Image8& image, const KeypointVector& input, KeypointVector& output,
                                       bool upscale) {
    output.clear();
    for (const Keypoint& k : input) {
        // Half-resolution pixel 10 covers full-resolution pixels 20 and 21 and maps to 21.
        const int x = upscale ? 2 * k.pos(0) + 1 : k.pos(0);
        const int y = upscale ? 2 * k.pos(1) + 1 : k.pos(1);
        // The margin keeps the search origin (x - 5, y - 5) and its mirror point (x + 5, y + 5)
        // inside the image.
        if (x < 5 || x >= image.width() - 5 || y < 5 || y >= image.height() - 5) continue;
        Math::Vec2I pos;
        int response = 0;
        if (mTinyHarris.getMax(image, Math::Vec2I(x - 5, y - 5), false, pos, response) &&
            response > mConfig.harrisThreshold)
            output.push_back(Keypoint(pos, response, k.cell));
    }
}

int RobustFASTHarris::removeDuplicates(UInt16Set coordSet, KeypointVector& keypoints, const Math::Vec2S& cellPos,
                                       const Math::Vec2I& cellSize, KeypointVector& scratch) {
    scratch.clear();
    int dropped = 0;
    // With 80x80 cells, position (85, 10) in cell (1, 0) gives 35 + 110 * 40 = 4435.
    const int64_t cw = cellSize(0), ch = cellSize(1);
    for (const Keypoint& k : keypoints) {
        // The window starts 30 pixels left of and above the cell and is cw + 30 wide.
        const int64_t idx = (k.pos(0) - cellPos(0) * cw + 30) + (cw + 30) * (k.pos(1) - cellPos(1) * ch + 30);
        const uint32_t key = static_cast<uint32_t>(idx);
        if (coordSet.count(key) != 0) {
            ++dropped;
            continue;
        }
        coordSet.insert(key);
        scratch.push_back(k);
    }
    // The first of several equal positions survives and the order is kept; scratch ends up with
    // the unfiltered list.
    keypoints.swap(scratch);
    return dropped;
}

void RobustFASTHarris::detectOnEmptyCells(const Vec2FVector& trackedPoints, const Image8& image,
                                          const DetectorConfig& config, Common::Vector<Math::Vec2I>& positions,
                                          Common::Vector<int>& scores) {
    if (!config.fillEmptyCells) return;
    const int GX = 16, GY = 12;
    int counts[GY][GX] = {};
    const float w = float(image.width()), h = float(image.height());
    auto count = [&](float x, float y) {
        // In a 640x480 image the point (100, 100) gives 2.5 and 2.5, hence column 2, row 2.
        const float cx = x * 16.0f / w, cy = y * 12.0f / h;
        // Points outside the image must not index outside the grid.
        if (!(cx > -1.0f && cx < float(GX) && cy > -1.0f && cy < float(GY))) return;
        // The cast truncates toward zero, so values between -1 and 0 count for the first row or
        // column.
        ++counts[int(cy)][int(cx)];
    };
    for (const Math::Vec2F& p : trackedPoints) count(p(0), p(1));
    for (const Math::Vec2I& p : positions) count(float(p(0)), float(p(1)));
    KeypointVector local;
    for (int row = 0; row < GY; ++row)
        for (int col = 0; col < GX; ++col) {
            if (counts[row][col] != 0) continue;
            local.clear();
            local.adjustBlock(50);
            getMaskedFastCornersStaticInCell(9, image, mMask, Math::Vec2S(short(col), short(row)), 7, GX, GY, local);
            sortByScore(local);
            for (uint32_t k = 0; k < local.size() && k < 2; ++k) {
                positions.push_back(local[k].pos);
                // All fill-in corners get the same score, not their FAST score, which is on
                // another scale than the merged ones.
                scores.push_back(10);
            }
        }
}

} // namespace CV
} // namespace AR
