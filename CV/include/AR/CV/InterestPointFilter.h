// AR::CV::InterestPointFilter: spreads interest points over a grid of cells.
// Points a tracker already follows ("old") take room first; newly detected
// points ("new", with scores) are admitted per cell, strongest first, while the
// cell has room and the point's pixel in `mask` is still free. The masks have
// the image size shifted right by MASK_SHIFT: 0 free, 128 taken by an old
// point or a full cell, 192 taken by an old point added outside the cell
// budget, 255 taken by an admitted new point. `badMask` marks areas where no
// old point is accepted (drawn by the owner). A point's mask pixel is its
// position truncated toward zero and shifted; every stamp is the 5 x 5 block
// without corners, its centre kept at least 2 pixels from the left and top
// edges and the block clipped (filled whole) at the right and bottom ones.
//
// Cycle per frame: clear() (or setSize() when the size changes), addOldPoint,
// addNewPoint, filter, then read filteredNewCoords / filteredNewScores.
// All storage is in the object or reused, so a frame allocates nothing once
// the vectors have grown. One thread at a time.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace AR {
namespace CV {

// The footprint of a mark at mask pixel p in a width x height mask: the 5 x 5
// block around p without its corners, its centre kept at least 2 pixels from
// the left and top edges; where the right or bottom border clips it, the
// clipped rectangle whole, nothing when it has no extent. f(x, y) is called
// for every pixel; false when nothing is drawn. Every mask that marks points
// (the filter's two, the mapper's depth mask) draws this footprint.
template <class F>
bool forEachMarkPixel(int width, int height, const Math::Vec2I& p, F&& f) {
    const int cx = std::max(p(0), 2), cy = std::max(p(1), 2);
    const int x0 = cx - 2, y0 = cy - 2, x1 = std::min(cx + 2, width - 1), y1 = std::min(cy + 2, height - 1);
    if (x1 <= x0 || y1 <= y0)
        return false;
    const bool whole = x1 - x0 == 4 && y1 - y0 == 4;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (!whole || !((x == x0 || x == x1) && (y == y0 || y == y1)))
                f(x, y);
    return true;
}

template <int GRID_WIDTH_, int GRID_HEIGHT_, int MAX_ITEMS_PER_CELL_, int MASK_SHIFT>
class InterestPointFilter {
public:
    static constexpr int GRID_WIDTH = GRID_WIDTH_;
    static constexpr int GRID_HEIGHT = GRID_HEIGHT_;
    static constexpr int MAX_ITEMS_PER_CELL = MAX_ITEMS_PER_CELL_;
    static constexpr int NUM_CELLS = GRID_WIDTH_ * GRID_HEIGHT_;

    InterestPointFilter() {
        std::memset(oldCellIndices, 0, sizeof oldCellIndices);
        std::memset(newCellIndices, 0, sizeof newCellIndices);
        // Zeroed too, so that a filter used before setSize() reads no garbage.
        std::memset(selectedCellIndices, 0, sizeof selectedCellIndices);
        std::memset(oldCellCount, 0, sizeof oldCellCount);
        std::memset(newCellCount, 0, sizeof newCellCount);
        std::memset(selectedCellCount, 0, sizeof selectedCellCount);
        prealloc(2048);
    }

    void prealloc(unsigned int n) {
        reserve(oldPtCoords, n);
        reserve(newPtCoords, n);
        reserve(newPtScores, n);
    }

    void setSize(const Math::Vec2I& size) {
        imageSize = size;
        const bool valid = AR_CHECK(size(0) > 0 && size(1) > 0);
        const Math::Vec2I maskSize(valid ? size(0) >> MASK_SHIFT : 0, valid ? size(1) >> MASK_SHIFT : 0);
        mask.allocPixels(maskSize);
        badMask.allocPixels(maskSize);
        cellScale = valid ? Math::Vec2F(float(GRID_WIDTH) / size(0), float(GRID_HEIGHT) / size(1)) : Math::Vec2F(0, 0);
        cellSize = valid ? Math::Vec2I(size(0) / GRID_WIDTH, size(1) / GRID_HEIGHT) : Math::Vec2I(0, 0);
        clear();
    }

    void clear() {
        oldPtCoords.clear();
        newPtCoords.clear();
        newPtScores.clear();
        std::memset(oldCellCount, 0, sizeof oldCellCount);
        std::memset(newCellCount, 0, sizeof newCellCount);
        if (useBaseMask) {
            mask = baseMask;
            badMask = baseMask;
        } else {
            zero(mask);
            zero(badMask);
        }
    }

    // A mask at the filter's mask resolution whose non-zero pixels block
    // detection from now on; both working masks start from it at every clear.
    void setStaticMask(const Image8& staticMask) {
        baseMask.allocPixels(staticMask.size());
        for (int y = 0; y < staticMask.height(); ++y)
            std::memcpy(baseMask.pixels() + size_t(y) * size_t(baseMask.bufferSize()(0)),
                        staticMask.pixels() + size_t(y) * size_t(staticMask.bufferSize()(0)), size_t(staticMask.width()));
        mask = baseMask;
        badMask = baseMask;
        useBaseMask = true;
    }
    void clearStaticMask() {
        useBaseMask = false;
        baseMask = Image8();
    }

    bool getMaskPos(const Math::Vec2F& pos, Math::Vec2I& maskPos) const {
        // Truncated toward zero: -0.5 is column 0. Out of the int range (or
        // NaN) is outside.
        const bool representable = pos(0) > -2147483648.f && pos(0) < 2147483648.f && pos(1) > -2147483648.f &&
                                   pos(1) < 2147483648.f;
        const int tx = representable ? int(pos(0)) : -1, ty = representable ? int(pos(1)) : -1;
        maskPos = Math::Vec2I(tx >> MASK_SHIFT, ty >> MASK_SHIFT);
        if (tx < 0 || ty < 0 || maskPos(0) >= mask.width() || maskPos(1) >= mask.height()) {
            AR_LOG_ERROR("MaskPos %d %d out of bounds. Pos %f %f MASK_SHIFT %d", maskPos(0), maskPos(1), pos(0),
                         pos(1), MASK_SHIFT);
            return false;
        }
        return true;
    }

    bool addOldPoint(const Math::Vec2F& pos, int maxPerCell) {
        int cx, cy;
        Math::Vec2I mp;
        if (!appendOld(pos, cx, cy, mp))
            return false;
        const int count = oldCellCount[cx][cy];
        if (count < maxPerCell) {
            drawToMask(mp, 128);
        } else if (count == maxPerCell && cellSize(0) >= 2 && cellSize(1) >= 2) {
            const int x0 = (cellSize(0) * cx) >> MASK_SHIFT, y0 = (cellSize(1) * cy) >> MASK_SHIFT;
            const int w = std::max(cellSize(0) >> MASK_SHIFT, 1), h = std::max(cellSize(1) >> MASK_SHIFT, 1);
            fillRect(mask, x0, y0, x0 + w - 1, y0 + h - 1, 128);
        }
        return true;
    }

    // An old point a tracker has not tested (the mapper's keypoint detector),
    // outside the per-cell budget: the refusals of addOldPoint, then its mark
    // with 192 whatever the count; it never blocks its whole cell.
    bool addOldUntestedPoint(const Math::Vec2F& pos) {
        int cx, cy;
        Math::Vec2I mp;
        if (!appendOld(pos, cx, cy, mp))
            return false;
        drawToMask(mp, 192);
        return true;
    }

    bool addNewPoint(const Math::Vec2F& pos, unsigned int score) {
        AR_ASSERT(newPtCoords.size()==newPtScores.size());
        int cx, cy;
        if (!cellOf(pos, cx, cy) || newCellCount[cx][cy] >= MAX_ITEMS_PER_CELL)
            return false;
        newCellIndices[cx][cy][newCellCount[cx][cy]] = static_cast<uint16_t>(newPtCoords.size());
        newPtCoords.push_back(pos);
        newPtScores.push_back(score);
        ++newCellCount[cx][cy];
        return true;
    }

    // The 5 x 5 block without its corners; at the right and bottom border the
    // clipped rectangle whole (nothing when it has no extent).
    void drawToMask(const Math::Vec2I& maskPos, unsigned char value) { drawDisc(mask, maskPos, value); }
    void drawToMaskBad(const Math::Vec2I& maskPos, unsigned char value) { drawDisc(badMask, maskPos, value); }

    void filter(int maxPerCell, int maxPoints) {
        filteredNewCoords.clear();
        filteredNewScores.clear();
        reserve(filteredNewCoords, unsigned(std::max(0, maxPerCell)) * NUM_CELLS);
        reserve(filteredNewScores, unsigned(std::max(0, maxPerCell)) * NUM_CELLS);
        std::memset(selectedCellCount, 0, sizeof selectedCellCount);
        for (int cy = 0; cy < GRID_HEIGHT; ++cy) {
            for (int cx = 0; cx < GRID_WIDTH; ++cx) {
                if (oldCellCount[cx][cy] >= maxPerCell)
                    continue;
                const int newCellSize = newCellCount[cx][cy];
                AR_ASSERT(newCellSize<=MAX_ITEMS_PER_CELL);
                sortBuffer.clear();
                for (int i = 0; i < newCellSize && i < MAX_ITEMS_PER_CELL; ++i) {
                    const int idx = newCellIndices[cx][cy][i];
                    sortBuffer.push_back(std::make_pair(newPtScores[idx], idx));
                }
                std::sort(sortBuffer.begin(), sortBuffer.end());
                unsigned int prevScore = ~0u;
                for (int k = int(sortBuffer.size()) - 1; k >= 0; --k) {
                    if (oldCellCount[cx][cy] + selectedCellCount[cx][cy] >= maxPerCell)
                        break;
                    const unsigned int score = sortBuffer[k].first;
                    const int idx = sortBuffer[k].second;
                    AR_ASSERT(score==newPtScores[idx] && score<=prevScore);
                    prevScore = score;
                    Math::Vec2I mp;
                    if (!getMaskPos(newPtCoords[idx], mp) || mask.atInternal(mp(0), mp(1)) != 0)
                        continue;
                    drawToMask(mp, 255);
                    selectedCellIndices[cx][cy][selectedCellCount[cx][cy]++] = static_cast<uint16_t>(idx);
                    filteredNewCoords.push_back(newPtCoords[idx]);
                    filteredNewScores.push_back(score);
                }
            }
        }
        if (maxPoints > 0 && filteredNewCoords.size() > unsigned(maxPoints))
            cutByRank(maxPoints);
    }

    uint16_t oldCellIndices[GRID_WIDTH_][GRID_HEIGHT_][MAX_ITEMS_PER_CELL_];
    uint16_t newCellIndices[GRID_WIDTH_][GRID_HEIGHT_][MAX_ITEMS_PER_CELL_];
    uint16_t selectedCellIndices[GRID_WIDTH_][GRID_HEIGHT_][MAX_ITEMS_PER_CELL_];
    int32_t oldCellCount[GRID_WIDTH_][GRID_HEIGHT_];
    int32_t newCellCount[GRID_WIDTH_][GRID_HEIGHT_];
    int32_t selectedCellCount[GRID_WIDTH_][GRID_HEIGHT_];
    Math::Vec2I imageSize{0, 0};
    Math::Vec2F cellScale{0.f, 0.f};
    Math::Vec2I cellSize{0, 0};
    Common::Vector<Math::Vec2F> oldPtCoords;
    Common::Vector<Math::Vec2F> newPtCoords;
    Common::Vector<unsigned int> newPtScores;
    Image8 mask;
    Image8 badMask;
    bool useBaseMask = false;
    Image8 baseMask;
    Common::SmallVector<std::pair<unsigned int, int32_t>, MAX_ITEMS_PER_CELL_> sortBuffer;
    Common::Vector<Math::Vec2F> filteredNewCoords;
    Common::Vector<unsigned int> filteredNewScores;

private:
    template <typename V>
    static void reserve(V& v, unsigned int n) {
        if (n > v.capacity())
            v.adjustBlock(n);
    }

    static void zero(Image8& im) {
        for (int y = 0; y < im.height(); ++y)
            std::memset(im.pixelsInternal(0, y), 0, size_t(im.width()));
    }

    static void fillRect(Image8& im, int x0, int y0, int x1, int y1, unsigned char value) {
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, im.width() - 1);
        y1 = std::min(y1, im.height() - 1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                im.atInternal(x, y) = value;
    }

    static void drawDisc(Image8& im, const Math::Vec2I& p, unsigned char value) {
        forEachMarkPixel(im.width(), im.height(), p, [&](int x, int y) { im.atInternal(x, y) = value; });
    }

    // The refusals every old point passes (no cell, outside the masks, a
    // bad-mask pixel, a full cell); otherwise it is appended and counted in
    // its cell.
    bool appendOld(const Math::Vec2F& pos, int& cx, int& cy, Math::Vec2I& mp) {
        if (!cellOf(pos, cx, cy) || !getMaskPos(pos, mp) || badMask.atInternal(mp(0), mp(1)) ||
            oldCellCount[cx][cy] > MAX_ITEMS_PER_CELL - 1)
            return false;
        oldCellIndices[cx][cy][oldCellCount[cx][cy]] = static_cast<uint16_t>(oldPtCoords.size());
        oldPtCoords.push_back(pos);
        ++oldCellCount[cx][cy];
        return true;
    }

    bool cellOf(const Math::Vec2F& pos, int& cx, int& cy) const {
        const float fx = pos(0) * cellScale(0), fy = pos(1) * cellScale(1);
        // Compare as floats first: a huge or NaN position converts to no cell.
        if (!(fx > -1.f && fx < float(GRID_WIDTH)) || !(fy > -1.f && fy < float(GRID_HEIGHT)))
            return false;
        cx = int(fx);
        cy = int(fy);
        return cx >= 0 && cx < GRID_WIDTH && cy >= 0 && cy < GRID_HEIGHT;
    }

    // Rank by rank over the cells, column by column: every cell's best, then
    // every cell's second best, ... until maxPoints are taken. The scores are
    // cut the same way, so both result vectors stay parallel.
    void cutByRank(int maxPoints) {
        cutCoords.clear();
        cutScores.clear();
        for (int rank = 0; rank < MAX_ITEMS_PER_CELL && int(cutCoords.size()) < maxPoints; ++rank)
            for (int cx = 0; cx < GRID_WIDTH && int(cutCoords.size()) < maxPoints; ++cx)
                for (int cy = 0; cy < GRID_HEIGHT && int(cutCoords.size()) < maxPoints; ++cy) {
                    if (selectedCellCount[cx][cy] <= rank)
                        continue;
                    const int idx = selectedCellIndices[cx][cy][rank];
                    cutCoords.push_back(newPtCoords[idx]);
                    cutScores.push_back(newPtScores[idx]);
                }
        if (!(cutCoords.size() == size_t(maxPoints) && cutCoords.size() <= filteredNewCoords.size()))
            AR_REPORT("newPts.size() == (size_t)maxPoints && newPts.size() <= filteredNewCoords.size()");
        filteredNewCoords.swap(cutCoords);
        filteredNewScores.swap(cutScores);
    }

    Common::Vector<Math::Vec2F> cutCoords;
    Common::Vector<unsigned int> cutScores;
};

} // namespace CV
} // namespace AR
