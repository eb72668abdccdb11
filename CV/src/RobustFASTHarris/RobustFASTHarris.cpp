/*
 * Decides where new corners are wanted and keeps them apart from points that are already tracked.
 * countFeatures sorts the tracked points into a grid of cells, and findCellsToUpdate, which relies
 * on these counts, selects sparse cells that have waited long enough. Independently, mMask is a
 * byte image in which non-zero means occupied: tracked points are stamped into it first, then
 * filterAgainstMask accepts keypoints that still find free space and stamps them too.
 */
#include "AR/CV/RobustFASTHarris.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <cstring>

namespace AR {
namespace CV {

RobustFASTHarris::RobustFASTHarris(FASTHarris::CONFIG& config) : FASTHarris(config) { reset(); }

RobustFASTHarris::~RobustFASTHarris() {}

RobustFASTHarris::DefaultConfig RobustFASTHarris::getDefaultConfig() {
    DefaultConfig c;
    FASTHarris::CONFIG& b = c.base;
    b.mode = 1;
    b.numLevels = 1;
    // Fixed thresholds only serve when the dynamic ones are off.
    b.fastThresholdLevel2 = b.fastThresholdLevel1 = b.fastThresholdLevel0 = 0;
    b.harrisThreshold = 10;
    b.maxPointsPerCell = 50;
    b.maxPoints = 500;
    b.dynamicEnabled = true;
    b.lowSigma = 0;
    b.lowBarrier = 5;
    b.medSigma = 10;
    b.medBarrier = 15;
    b.highSigma = 20;
    b.highBarrier = 25;
    b.gradientOnLowerLevel = true;
    b.boostSparseCells = true;
    b.staticMaskFileName.clear();
    b.useStaticMask = false;
    return c;
}

// Brings the grid to its fixed size and numbers it row by row. Cells that already exist keep their
// counters and tracked points; cellPos is written again and the list of pending cells is emptied.
void RobustFASTHarris::reset() {
    const uint32_t cells = NUM_CELLS_X * NUM_CELLS_Y;
    if (mCells.size() < cells) {
        for (uint32_t i = mCells.size(); i < cells; ++i) mCells.push_back(ImageCell());
    } else {
        mCells.resize(cells);
    }
    for (uint32_t i = 0; i < cells; ++i)
        mCells[i].cellPos = Math::Vec2S(short(i % NUM_CELLS_X), short(i / NUM_CELLS_X));
    mCellsToUpdate.clear();
    mCellsToUpdate.adjustBlock(64);
}

void RobustFASTHarris::countFeatures(const Vec2FVector& trackedPoints, const Math::Vec2I& imageSize) {
    for (ImageCell& cell : mCells) {
        cell.trackedPoints.clear();
        cell.numTracked = 0;
    }
    // The factors 8 and 6 must agree with NUM_CELLS_X and NUM_CELLS_Y. In a 640 x 480 image, the
    // point (300, 200) gives fx = 3.75 and fy = 2.5, hence column 3 and row 2.
    const float sx = 8.0f / float(imageSize(0)), sy = 6.0f / float(imageSize(1));
    for (const Math::Vec2F& p : trackedPoints) {
        const float fx = sx * p(0), fy = sy * p(1);
        // Compare in float: a NaN or huge position must not reach an int conversion or a cell index.
        const bool inside = fx > -1.0f && fx < float(NUM_CELLS_X) && fy > -1.0f && fy < float(NUM_CELLS_Y);
        const Math::Vec2I pos(inside ? int(fx) : -1, inside ? int(fy) : -1);
        if (!AR_CHECK(pos(0) >= 0 && pos(0)<NUM_CELLS_X && pos(1) >= 0 && pos(1)<NUM_CELLS_Y)) continue;
        ImageCell& cell = mCells[uint32_t(pos(0) + NUM_CELLS_X * pos(1))];
        ++cell.numTracked;
        cell.trackedPoints.push_back(Math::Vec2I(int(p(0)), int(p(1))));
    }
}

// Call this once per frame after countFeatures, because each call ages the cells by one. Both
// limits are inclusive. The age is not reset here, so a selected cell is selected again on later
// calls unless its age is cleared or its count rises above the limit.
unsigned RobustFASTHarris::findCellsToUpdate(const DetectorConfig& config) {
    mCellsToUpdate.clear();
    for (uint32_t i = 0; i < mCells.size(); ++i) {
        ImageCell& cell = mCells[i];
        cell.needsUpdate = false;
        ++cell.framesSinceUpdate;
        if (unsigned(cell.numTracked) <= unsigned(config.cellPointLimit) &&
            unsigned(cell.framesSinceUpdate) >= unsigned(config.cellUpdateInterval)) {
            cell.needsUpdate = true;
            mCellsToUpdate.push_back(i);
        }
    }
    return mCellsToUpdate.size();
}

void RobustFASTHarris::fillEmptyMask(int level) {
    const int w = mEmptyMask.width(), h = mEmptyMask.height();
    if (w <= 0 || h <= 0) return;
    const int stride = mEmptyMask.stride();
    unsigned char* px = mEmptyMask.pixels();
    if (stride == w) {
        std::memset(px, 255, size_t(w) * h);
    } else {
        for (int y = 0; y < h; ++y) std::memset(px + size_t(y) * stride, 255, size_t(w));
    }
    // The blocked border shrinks with the pyramid level: 8, 4, 2 and 1 pixels for levels 0 to 3,
    // and none for other levels. A mask too small to have an interior stays blocked throughout.
    const int b = level >= 0 && level < 4 ? 8 >> level : 0;
    if (w <= 2 * b) return;
    for (int y = b; y < h - b; ++y) std::memset(px + size_t(y) * stride + b, 0, size_t(w - 2 * b));
}

// Stamps a square of side 2 * HALF + 1, or a disc for HALF = 2, around p after scaling it down to
// the level: (101, 50) at level 1 becomes (50, 25). It returns false without writing if the
// footprint would leave the mask or, with onlyIfFree, if it touches an occupied pixel. The check
// is finished before the first write, so a refused point leaves no partial stamp.
template <int HALF>
bool RobustFASTHarris::maskPoint(const Math::Vec2I& p, int level, bool onlyIfFree) {
    const int x = p(0) >> level, y = p(1) >> level;
    const int W = mMask.width(), H = mMask.height();
    if (!(x > HALF - 1 && y > HALF - 1 && x + HALF < W && y + HALF < H)) return false;
    const int stride = mMask.stride();
    unsigned char* px = mMask.pixels();
    // The 5x5 form is a disc: its corner pixels are not part of it.
    auto inShape = [](int dx, int dy) { return HALF < 2 || !((dx == -2 || dx == 2) && (dy == -2 || dy == 2)); };
    if (onlyIfFree)
        for (int dy = -HALF; dy <= HALF; ++dy)
            for (int dx = -HALF; dx <= HALF; ++dx)
                if (inShape(dx, dy) && px[size_t(y + dy) * stride + x + dx] != 0) return false;
    for (int dy = -HALF; dy <= HALF; ++dy)
        for (int dx = -HALF; dx <= HALF; ++dx)
            if (inShape(dx, dy)) px[size_t(y + dy) * stride + x + dx] = 255;
    return true;
}

bool RobustFASTHarris::doMaskingPoint3x3(const Math::Vec2I& pos, int level, bool onlyIfFree) {
    return maskPoint<1>(pos, level, onlyIfFree);
}

bool RobustFASTHarris::doMaskingPoint5x5(const Math::Vec2I& pos, int level, bool onlyIfFree) {
    return maskPoint<2>(pos, level, onlyIfFree);
}

void RobustFASTHarris::generateMaskFromTrackedPoints(const Vec2FVector& trackedPoints, int level, int maskSize) {
    if (maskSize != 3 && maskSize != 5) return;
    for (const Math::Vec2F& p : trackedPoints) {
        // The bound also keeps the conversion to int below within range.
        if (!(std::fabs(p(0)) < 1e9f && std::fabs(p(1)) < 1e9f)) continue; // NaN or far outside: nothing to mask
        const Math::Vec2I pos(int(p(0)), int(p(1)));
        if (maskSize == 3)
            maskPoint<1>(pos, level, false);
        else
            maskPoint<2>(pos, level, false);
    }
}

// Each accepted keypoint blocks its surroundings for those after it, so the order of the input
// decides which of two close corners survives. At level 0 with maskSize 3, corners at most 2
// pixels apart on both axes exclude each other. A maskSize other than 3 or 5 empties keypoints.
// After the swap, scratch holds the previous list.
void RobustFASTHarris::filterAgainstMask(KeypointVector& keypoints, int level, int maskSize, unsigned maxCount,
                                         KeypointVector& scratch) {
    scratch.clear();
    if (maskSize == 3 || maskSize == 5)
        for (const Keypoint& k : keypoints) {
            const bool free = maskSize == 3 ? maskPoint<1>(k.pos, level, true) : maskPoint<2>(k.pos, level, true);
            if (!free) continue;
            scratch.push_back(k);
            if (scratch.size() >= maxCount) break;
        }
    keypoints.swap(scratch);
}

void RobustFASTHarris::allowOnlySinglePoint(KeypointVector& keypoints, const Math::Vec2I& pos) {
    if (pos(0) < 0 || pos(1) < 0) return;
    for (const Keypoint& k : keypoints) {
        const int dx = k.pos(0) - pos(0), dy = k.pos(1) - pos(1);
        // A squared distance below 3 accepts pos itself and its eight neighbours: a diagonal step
        // gives 2, two pixels along an axis give 4. The first such keypoint wins, and it is copied
        // because clear would invalidate the reference k.
        if (dx * dx + dy * dy < 3) {
            const Keypoint only = k;
            keypoints.clear();
            keypoints.push_back(only);
            return;
        }
    }
    keypoints.clear();
}

// The distance is measured per axis, so the accepted region is a square that includes its edge.
bool RobustFASTHarris::isClose(const Keypoint& keypoint, const Math::Vec2I& pos, int radius) {
    return std::abs(pos(0) - keypoint.pos(0)) <= radius && std::abs(pos(1) - keypoint.pos(1)) <= radius;
}

void RobustFASTHarris::drawCorners(const Image8& image, const Vec2FVector& points, Image16& picture) {
    const int w = image.width(), h = image.height();
    picture.allocPixels(Math::Vec2I(w, h), Common::MEMORY_ALIGNMENT_16, true);
    picture.setFormat(Common::RGB565);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Grey is repeated in the three channels at 5, 6 and 5 bits: 200 becomes 25, 50 and
            // 25.
            const unsigned v = image.atInternal(x, y);
            picture.atInternal(x, y) = static_cast<unsigned short>(((v >> 3) << 11) | ((v >> 2) << 5) | (v >> 3));
        }
    for (const Math::Vec2F& p : points) {
        if (!(std::fabs(p(0)) < 1e9f && std::fabs(p(1)) < 1e9f)) continue;
        const int x = int(p(0)), y = int(p(1));
        // Points closer than two pixels to the edge are skipped, so the arms of the cross stay
        // inside the picture.
        if (x < 2 || x > w - 3 || y < 2 || y > h - 3) continue;
        for (int d = -2; d <= 2; ++d) {
            picture.atInternal(x + d, y) = 0xFC10;
            picture.atInternal(x, y + d) = 0xFC10;
        }
    }
}

void RobustFASTHarris::writeCornersToPngFile(const std::string& fileName, const Image8& image,
                                             const Vec2FVector& points) {
    Image16 picture;
    drawCorners(image, points, picture);
    ImageIO::writePNG(Common::Path(fileName), picture);
}

} // namespace CV
} // namespace AR
