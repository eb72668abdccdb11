// FAST corner kernels of the detector: whole image or per grid cell, fixed or
// gradient-chosen barriers, with or without a mask, and the sparse-cell boost.
#include "AR/CV/FASTHarris.h"

#include "AR/Math/FixedPoint.h"

#include <rapvis_cv.h>

#include <algorithm>
#include <cstdlib>

namespace AR {
namespace CV {
namespace {

static_assert(sizeof(Math::Vec2I) == 2 * sizeof(uint32_t), "raw corners are written as x, y pairs");

// Average of |right - p| + |below - p| over a window of w x h pixels.
int averageGradient(const unsigned char* p, int rowBytes, int w, int h) {
    // An empty window has gradient 0, which also keeps the division below from dividing by zero.
    if (w < 1 || h < 1 || !p)
        return 0;
    int sum = 0;
    // The loop reads one column to the right of the window and one row below it, so the caller
    // must leave both inside the image.
    for (int r = 0; r < h; ++r) {
        const unsigned char* row = p + size_t(r) * rowBytes;
        for (int c = 0; c < w; ++c)
            sum += std::abs(row[c + 1] - row[c]) + std::abs(row[c + rowBytes] - row[c]);
    }
    // Two differences per pixel are summed but the divisor is the pixel count, so the result is
    // the mean horizontal plus the mean vertical difference, rounded down.
    return sum / (w * h);
}

// A gradient window of an image, shrunk so that it never reads outside it.
int windowGradient(const Image8& im, int x, int y, int w, int h) {
    if (x < 0 || y < 0 || x >= im.width() || y >= im.height())
        return 0;
    // The last column and row have no right or lower neighbour, hence the -1. In an image 640
    // wide, a window of 40 starting at x = 600 shrinks to 39. A start in the last column leaves
    // width 0 and the gradient becomes 0.
    w = std::min(w, im.width() - 1 - x);
    h = std::min(h, im.height() - 1 - y);
    return averageGradient(im.pixels() + size_t(y) * im.stride() + x, im.stride(), w, h);
}

// For example 46 becomes 53 / 8 * 8 = 48, while 48 stays 48.
int smallestMultipleOf8AtLeast(int n) {
    return (n + 7) / 8 * 8;
}

} // namespace

// cw and ch are the cell itself, rw and rh the larger region given to the corner kernel. FAST
// reads a circle of radius 3 around a pixel, so 6 extra pixels leave room for as many centres as
// the cell has columns. For a width of 640, 16 columns and a base of 40, rw is 48, but only 40 in
// the last column, where the image ends. Since neighbouring regions overlap, they must not be
// treated as disjoint.
FASTHarris::CellRegion FASTHarris::cellRegion(const Image8& image, int cx, int cy, int columns, int rows,
                                              int regionBase, int margin) {
    const int W = image.width(), H = image.height();
    CellRegion r;
    // Multiplying before dividing spreads the remainder over the grid: 100 pixels in 16 columns
    // start at 0, 6, 12, 18, 25 and so on, where a fixed step of 6 would drift to the left.
    r.x0 = (W * cx) / columns;
    r.y0 = (H * cy) / rows;
    r.cw = std::min(W / columns, W - r.x0);
    r.ch = std::min(H / rows, H - r.y0);
    r.rw = std::min(smallestMultipleOf8AtLeast(regionBase + 6), W - r.x0);
    r.rh = std::min(H / rows + margin, H - r.y0);
    return r;
}

// The buffer is counted in four-byte words, three per possible corner plus one plus one per row.
// It only grows, so one buffer can serve regions of different heights. Growing may move the
// storage, so take the data pointer after this call.
void FASTHarris::sizeScratch(ScratchVector& scratch, int rows) {
    const unsigned bytes = unsigned(3 * MAX_RAW_CORNERS + 1 + std::max(rows, 0)) * 4u;
    if (scratch.size() < bytes)
        scratch.resize(bytes);
}

// Width and height are reduced by one because the average also reads the right and lower
// neighbours.
int FASTHarris::getGradientResponse(const unsigned char* pixels, int width, int height, int stride) {
    return averageGradient(pixels, stride, width - 1, height - 1);
}

// Maps a gradient to a FAST barrier in steps, each limit belonging to the higher step. The tests
// run upwards, so the sigmas must be in ascending order. A result of 0 means too little contrast,
// and the cell functions then skip the cell.
int FASTHarris::getBarrierFromAvgGrad(int g) const {
    if (g < mConfig.lowSigma)
        return 0;
    if (g < mConfig.medSigma)
        return mConfig.lowBarrier;
    if (g < mConfig.highSigma)
        return mConfig.medBarrier;
    return mConfig.highBarrier;
}

// Same steps as for the average gradient, but the limits are squared to match a variance: a
// lowSigma of 5 is compared as 25.
int FASTHarris::getBarrierFromVariance(int v) const {
    if (v < mConfig.lowSigma * mConfig.lowSigma)
        return 0;
    if (v < mConfig.medSigma * mConfig.medSigma)
        return mConfig.lowBarrier;
    if (v < mConfig.highSigma * mConfig.highSigma)
        return mConfig.medBarrier;
    return mConfig.highBarrier;
}

// The cell's barrier from its average gradient: on the detection image over
// fullResColumns x (ch - 1), or on the half-size image over the half cell.
int FASTHarris::cellBarrier(const Image8& image, const Image8& second, const CellRegion& r, int cx, int cy,
                            int fullResColumns) {
    int g;
    if (mConfig.gradientOnLowerLevel)
        g = windowGradient(second, (image.width() * cx) / 16, (image.height() * cy) / 12, r.cw / 2 - 1,
                           r.ch / 2 - 1);
    else
        g = windowGradient(image, r.x0, r.y0, fullResColumns, r.ch - 1);
    return getBarrierFromAvgGrad(g);
}

// Appends the corners of one cell and never clears the list, so callers can collect several cells.
// It works in coordsTmp, scoresTmp and mScratch, so two calls on one detector must not overlap in
// time, and both temporary arrays must already hold MAX_RAW_CORNERS entries.
void FASTHarris::getFast10CornersInCell(const Image8& image, const Image8& second, const Math::Vec2S& cell,
                                        KeypointVector& keypoints) {
    const int cx = cell(0), cy = cell(1);
    const CellRegion r = cellRegion(image, cx, cy, NUM_CELLS_X, NUM_CELLS_Y, image.width() / NUM_CELLS_X, 6);
    sizeScratch(mScratch, image.height() / NUM_CELLS_Y + 6);
    if (r.rw <= 0 || r.rh <= 0 || !image.pixels())
        return;
    const int barrier = cellBarrier(image, second, r, cx, cy, r.cw - 1);
    if (barrier == 0)
        return;
    uint32_t n = 0;
    rvsCornerFast10Scoreu8(image.pixels() + size_t(r.y0) * image.stride() + r.x0, r.rw, r.rh, image.stride(),
                           barrier, 0, reinterpret_cast<uint32_t*>(coordsTmp.data()), scoresTmp.data(),
                           MAX_RAW_CORNERS, &n, 1, mScratch.data());
    // The kernel saw only the region, so its coordinates start at the region's corner and need the
    // offset to become image positions.
    for (uint32_t i = 0; i < n; ++i)
        keypoints.push_back(
            Keypoint(Math::Vec2I(coordsTmp[i](0) + r.x0, coordsTmp[i](1) + r.y0), scoresTmp[i], cell));
}

// The working buffers come from the caller, so calls that run at the same time can each bring
// their own set. Corners are appended to keypoints.
void FASTHarris::getMaskedFastCornersInCell(int type, const Image8& image, const Image8& second, const Image8& mask,
                                            const Math::Vec2S& cell, KeypointVector& keypoints,
                                            CoordTmpVector& coords, AlignedIntVector& scores, ScratchVector& scratch,
                                            BitMask& bitMask) {
    if (!AR_CHECK(mask.width() > 0 && mask.height() > 0) || !image.pixels())
        return;
    // zoom tells how many image pixels one mask pixel spans: an image 640 wide with a mask 160
    // wide gives 4. The assertion demands the same ratio for the height.
    const int zoom = image.width() / mask.width();
    AR_ASSERT(mask.height() * zoom == image.height());
    // The shift stands in for a division by zoom when region positions are converted to mask
    // positions. A mask wider than the image gives zoom 0, which is raised to 1 first.
    const int shift = int(Math::Integer::getNextPowerOfTwoBitCount(uint32_t(std::max(zoom, 1))));
    // With zoom 4 or 8, a margin of 6 would not divide evenly into mask rows. A cell of 40 rows
    // plus 8 gives 48, exactly 6 mask rows at zoom 8, whereas 46 >> 3 is 5 and covers only 40.
    const int margin = (zoom == 4 || zoom == 8) ? 8 : 6;
    const int cx = cell(0), cy = cell(1);
    const CellRegion r = cellRegion(image, cx, cy, NUM_CELLS_X, NUM_CELLS_Y, image.width() / NUM_CELLS_X, margin);
    sizeScratch(scratch, image.height() / NUM_CELLS_Y + margin);
    if (r.rw <= 0 || r.rh <= 0)
        return;
    bitMask.createFromByteMask(mask, r.x0 >> shift, r.y0 >> shift, r.rw >> shift, r.rh >> shift);
    const int barrier = cellBarrier(image, second, r, cx, cy, r.rw - 1);
    if (barrier == 0)
        return;
    // The kernel receives the mask's width and height but no row stride, so the rows must be
    // packed to whole bytes without padding.
    AR_ASSERT(bitMask.stride() == (bitMask.width() + 7) / 8);
    // Buffers from a caller may be empty. The kernel is told it may write MAX_RAW_CORNERS entries,
    // so both arrays need that size before it runs.
    if (coords.size() < unsigned(MAX_RAW_CORNERS))
        coords.resize(MAX_RAW_CORNERS);
    if (scores.size() < unsigned(MAX_RAW_CORNERS))
        scores.resize(MAX_RAW_CORNERS);
    maskedFast(type, image, r, barrier, cell, keypoints, coords, scores, scratch, bitMask);
}

// Runs the FAST-10 or FAST-9 kernel on a region whose bit mask is already built, then moves the
// results to image coordinates. Any other type leaves n at 0 and appends nothing. The caller must
// have sized coords, scores and scratch.
void FASTHarris::maskedFast(int type, const Image8& image, const CellRegion& r, int barrier, const Math::Vec2S& cell,
                            KeypointVector& keypoints, CoordTmpVector& coords, AlignedIntVector& scores,
                            ScratchVector& scratch, BitMask& bitMask) {
    uint32_t n = 0;
    const unsigned char* first = image.pixels() + size_t(r.y0) * image.stride() + r.x0;
    uint32_t* xy = reinterpret_cast<uint32_t*>(coords.data());
    if (type == 10)
        rvsCornerFast10InMaskScoreu8(first, r.rw, r.rh, image.stride(), barrier, 0, xy, scores.data(),
                                     MAX_RAW_CORNERS, &n, bitMask.data(), bitMask.width(), bitMask.height(), 1,
                                     scratch.data());
    else if (type == 9)
        rvsCornerFast9InMaskScoreu8_v2(first, r.rw, r.rh, image.stride(), barrier, 0, xy, scores.data(),
                                       MAX_RAW_CORNERS, &n, bitMask.data(), bitMask.width(), bitMask.height(), 1,
                                       scratch.data());
    for (uint32_t i = 0; i < n; ++i)
        keypoints.push_back(Keypoint(Math::Vec2I(coords[i](0) + r.x0, coords[i](1) + r.y0), scores[i], cell));
}

// Uses the detector's own buffers, so calls on the same detector have to run one after another.
void FASTHarris::getMaskedFastCornersInCell(int type, const Image8& image, const Image8& second, const Image8& mask,
                                            const Math::Vec2S& cell, KeypointVector& keypoints) {
    getMaskedFastCornersInCell(type, image, second, mask, cell, keypoints, coordsTmp, scoresTmp, mScratch, mBitMask);
}

void FASTHarris::getMaskedFast9CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                             const Math::Vec2S& cell, KeypointVector& keypoints) {
    getMaskedFastCornersInCell(9, image, second, mask, cell, keypoints);
}

// Takes the working buffers from the caller, unlike the shorter overload, which shares the
// detector's.
void FASTHarris::getMaskedFast9CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                             const Math::Vec2S& cell, KeypointVector& keypoints,
                                             CoordTmpVector& coords, AlignedIntVector& scores, ScratchVector& scratch,
                                             BitMask& bitMask) {
    getMaskedFastCornersInCell(9, image, second, mask, cell, keypoints, coords, scores, scratch, bitMask);
}

void FASTHarris::getMaskedFast10CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                              const Math::Vec2S& cell, KeypointVector& keypoints) {
    getMaskedFastCornersInCell(10, image, second, mask, cell, keypoints);
}

void FASTHarris::getMaskedFast10CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                              const Math::Vec2S& cell, KeypointVector& keypoints,
                                              CoordTmpVector& coords, AlignedIntVector& scores,
                                              ScratchVector& scratch, BitMask& bitMask) {
    getMaskedFastCornersInCell(10, image, second, mask, cell, keypoints, coords, scores, scratch, bitMask);
}

// The caller supplies the barrier and the grid, so no gradient is measured and no cell is skipped
// for low contrast. The cell stored in each keypoint counts in this columns by rows grid, which
// may differ from the detector's own.
void FASTHarris::getMaskedFastCornersStaticInCell(int type, const Image8& image, const Image8& mask,
                                                  const Math::Vec2S& cell, int barrier, int columns, int rows,
                                                  KeypointVector& keypoints) {
    if (!AR_CHECK(columns > 0 && rows > 0) || !AR_CHECK(mask.width() > 0 && mask.height() > 0) || !image.pixels())
        return;
    const int zoom = image.width() / mask.width();
    AR_ASSERT(mask.height() * zoom == image.height());
    const int shift = int(Math::Integer::getNextPowerOfTwoBitCount(uint32_t(std::max(zoom, 1))));
    const int margin = (zoom == 4 || zoom == 8) ? 8 : 6;
    const CellRegion r = cellRegion(image, cell(0), cell(1), columns, rows, image.width() / columns, margin);
    // r.ch + margin is at least r.rh, even where the region is cut at the lower image edge, so the
    // scratch covers every row the kernel visits.
    sizeScratch(mScratch, r.ch + margin);
    if (r.rw <= 0 || r.rh <= 0)
        return;
    mBitMask.createFromByteMask(mask, r.x0 >> shift, r.y0 >> shift, r.rw >> shift, r.rh >> shift);
    AR_ASSERT(mBitMask.stride() == (mBitMask.width() + 7) / 8);
    maskedFast(type, image, r, barrier, cell, keypoints, coordsTmp, scoresTmp, mScratch, mBitMask);
}

// second matters only on the dynamic path, where the gradient may be taken from it.
void FASTHarris::getBaseCorners(const Image8& image, const Image8& second, KeypointVector& keypoints) {
    if (mConfig.dynamicEnabled)
        getBaseCornersDynamic(image, second, keypoints);
    else
        getBaseCornersStatic(image, keypoints);
}

// One kernel call covers the whole image with a fixed threshold, so MAX_RAW_CORNERS limits the
// entire image here, while the dynamic path applies it to each cell.
void FASTHarris::getBaseCornersStatic(const Image8& image, KeypointVector& keypoints) {
    sizeScratch(mScratch, image.height());
    AR_ASSERT(coordsTmp.size() == MAX_RAW_CORNERS);
    AR_ASSERT(scoresTmp.size() == MAX_RAW_CORNERS);
    uint32_t n = 0;
    if (image.pixels())
        rvsCornerFast10Scoreu8(image.pixels(), image.width(), image.height(), image.stride(), mFastThreshold, 0,
                               reinterpret_cast<uint32_t*>(coordsTmp.data()), scoresTmp.data(), MAX_RAW_CORNERS, &n,
                               1, mScratch.data());
    // The previous content is replaced. Without pixels n is still 0 and the list ends empty. The
    // cell (-1, -1) marks a keypoint without a grid cell and matches none that boostSparseCells
    // visits.
    keypoints.clear();
    keypoints.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        keypoints[i] = Keypoint(coordsTmp[i], scoresTmp[i], Math::Vec2S(-1, -1));
}

// The time for building the bit mask is added to maskTime, so several calls accumulate; the corner
// search is not part of it.
void FASTHarris::getMaskedBaseCornersStatic(const Image8& image, const Image8& mask, KeypointVector& keypoints,
                                            STATS& stats) {
    mMaskTimer.beginSection(true);
    mBitMask.createFromByteMask(mask, 0, 0, 0, 0);
    stats.maskTime += mMaskTimer.getDuration(true);
    sizeScratch(mScratch, image.height());
    AR_ASSERT(coordsTmp.size() == MAX_RAW_CORNERS);
    AR_ASSERT(scoresTmp.size() == MAX_RAW_CORNERS);
    AR_ASSERT(mBitMask.stride() == (mBitMask.width() + 7) / 8);
    uint32_t n = 0;
    if (image.pixels() && mBitMask.data())
        rvsCornerFast10InMaskScoreu8(image.pixels(), image.width(), image.height(), image.stride(), mFastThreshold,
                                     0, reinterpret_cast<uint32_t*>(coordsTmp.data()), scoresTmp.data(),
                                     MAX_RAW_CORNERS, &n, mBitMask.data(), mBitMask.width(), mBitMask.height(), 1,
                                     mScratch.data());
    keypoints.clear();
    keypoints.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        keypoints[i] = Keypoint(coordsTmp[i], scoresTmp[i], Math::Vec2S(-1, -1));
}

// The list is cleared once here because the cell function only appends. Cells are visited row by
// row, so the keypoints come out grouped by cell in the order that boostSparseCells walks;
// changing the loops here means changing them there.
void FASTHarris::getBaseCornersDynamic(const Image8& image, const Image8& second, KeypointVector& keypoints) {
    keypoints.clear();
    for (int cy = 0; cy < NUM_CELLS_Y; ++cy)
        for (int cx = 0; cx < NUM_CELLS_X; ++cx)
            getFast10CornersInCell(image, second, Math::Vec2S(short(cx), short(cy)), keypoints);
}

void FASTHarris::getMaskedBaseCorners(const Image8& image, const Image8& second, const Image8& mask,
                                      KeypointVector& keypoints, STATS& stats) {
    if (mConfig.dynamicEnabled)
        getMaskedBaseCornersDynamic(image, second, mask, keypoints, stats);
    else
        getMaskedBaseCornersStatic(image, mask, keypoints, stats);
}

// Same row by row order as the unmasked version. Each cell builds its own part of the bit mask,
// and the statistics are left untouched.
void FASTHarris::getMaskedBaseCornersDynamic(const Image8& image, const Image8& second, const Image8& mask,
                                             KeypointVector& keypoints, STATS&) {
    keypoints.clear();
    for (int cy = 0; cy < NUM_CELLS_Y; ++cy)
        for (int cx = 0; cx < NUM_CELLS_X; ++cx)
            getMaskedFastCornersInCell(10, image, second, mask, Math::Vec2S(short(cx), short(cy)), keypoints);
}

// Searches again in cells with few keypoints and appends the verified corners that are not close
// to existing ones. The keypoints of level 0 must be grouped by cell, row by row, since a single
// index moves through them. Appended points go to the end, so afterwards the list is no longer
// grouped.
void FASTHarris::boostSparseCells(const Image8& image, const Image8& second, bool masked) {
    KeypointVector& K = mLevelKeypoints[0];
    // A limit of 20 points per cell gives 6, 28 gives 9 and 35 gives 11. checkMaxPointsPerCell
    // must have replaced a -1 before this, because cast to unsigned it would make every cell count
    // as sparse.
    const unsigned limit = unsigned(mConfig.maxPointsPerCell) / 3u;
    // The count is fixed before the loop so that points appended on the way are not taken for part
    // of a later cell.
    const uint32_t n = K.size();
    uint32_t i = 0;
    for (int cy = 0; cy < NUM_CELLS_Y; ++cy) {
        for (int cx = 0; cx < NUM_CELLS_X; ++cx) {
            const Math::Vec2S cell{short(cx), short(cy)};
            uint32_t j = i;
            // The range [i, j) holds this cell's points and is empty if it has none. A point out
            // of order would stop i there, and the cells after it would look empty.
            while (j < n && K[j].cell == cell)
                ++j;
            if (j - i < limit) {
                mCellNew.clear();
                if (masked)
                    getMaskedFastCornersInCell(10, image, second, mFilter.mask, cell, mCellNew);
                else
                    getFast10CornersInCell(image, second, cell, mCellNew);
                // captureAndCall appends to its output, so results of the previous cell have to be
                // removed first.
                mCellVerified.clear();
                captureAndCall(image, mCellNew, mCellVerified, false, this);
                // The range pointers are formed anew for each cell because K grows and its storage
                // may move. K is both the source of the range and the output, which
                // removeDuplicates handles by copying the range.
                if (!mCellVerified.empty())
                    removeDuplicates(K.data() + i, K.data() + j, mCellVerified, K);
            }
            i = j;
        }
    }
}

} // namespace CV
} // namespace AR
