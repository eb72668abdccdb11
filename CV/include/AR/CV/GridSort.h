// Order in which scored image points are taken so that the first ones spread
// over the whole image: points are binned into GRID_WIDTH_ x GRID_HEIGHT_
// cells of at most MAX_ITEMS_PER_CELL_ points, each cell is ordered by score
// and the cells are visited in turn, one point per cell per pass.
//
// Use: setImageSize, addItem for each point, sortCellsByScores, reorder, then
// read indices. One thread at a time; binning allocates nothing.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace AR {
namespace CV {

template <int GRID_WIDTH_, int GRID_HEIGHT_, int MAX_ITEMS_PER_CELL_>
class GridSort {
public:
    struct SortItem {
        uint16_t index;
        int32_t score;
    };
    struct Cell {
        uint16_t* items; // the cell's next point to take
        uint32_t size;   // points not yet taken
    };

    GridSort() {
        std::memset(items, 0, sizeof(items));
        cells.adjustBlock(GRID_WIDTH_ * GRID_HEIGHT_); // reserved once for every cell
    }

    void setImageSize(int width_, int height_) {
        width = width_;
        height = height_;
        scaleX = float(GRID_WIDTH_) / float(width_);
        scaleY = float(GRID_HEIGHT_) / float(height_);
        std::memset(itemCounts, 0, sizeof(itemCounts));
    }

    // Points outside the grid or beyond a full cell are dropped silently.
    // Truncation toward zero puts points less than a cell left of or above the
    // image into column or row 0.
    void addItem(const Math::Vec2I& pos, uint16_t index) {
        const float fy = scaleY * float(pos(1));
        const float fx = scaleX * float(pos(0));
        // Compare in float first so huge or NaN products never reach an int conversion.
        if (!(fy > -1.0f && fy < float(GRID_HEIGHT_)) || !(fx > -1.0f && fx < float(GRID_WIDTH_))) return;
        const int cy = int(fy), cx = int(fx);
        uint32_t& count = itemCounts[cx][cy];
        if (count >= uint32_t(MAX_ITEMS_PER_CELL_)) return;
        items[cx][cy][count++] = index;
    }

    // scores[i] is the score of point i; every added index must be covered.
    // Afterwards slot 0 of each cell holds its highest score.
    void sortCellsByScores(const int* scores) {
        for (int cy = 0; cy < GRID_HEIGHT_; ++cy)
            for (int cx = 0; cx < GRID_WIDTH_; ++cx) {
                const uint32_t n = itemCounts[cx][cy];
                if (n < 2) continue;
                sortItems.resize(n);
                for (uint32_t k = 0; k < n; ++k) {
                    sortItems[k].index = items[cx][cy][k];
                    sortItems[k].score = scores[items[cx][cy][k]];
                }
                std::sort(sortItems.begin(), sortItems.end(),
                          [](const SortItem& a, const SortItem& b) { return a.score < b.score; });
                for (uint32_t k = 0; k < n; ++k) items[cx][cy][k] = sortItems[n - 1 - k].index;
            }
    }

    // Fills indices with every binned point, taking each cell's highest
    // remaining score per pass. numPts is the number of points offered.
    void reorder(size_t numPts) {
        indices.clear();
        indices.adjustBlock(uint32_t(numPts));
        cells.clear();
        for (int cy = 0; cy < GRID_HEIGHT_; ++cy)
            for (int cx = 0; cx < GRID_WIDTH_; ++cx)
                if (itemCounts[cx][cy] > 0) cells.push_back(Cell{items[cx][cy], itemCounts[cx][cy]});
        if (cells.empty()) {
            AR_ASSERT(indices.size()==numPts);
            return;
        }
        for (;;) {
            size_t i = 0;
            while (i < cells.size()) {
                Cell& cell = cells[i];
                indices.push_back(*cell.items);
                ++cell.items;
                --cell.size;
                if (cell.size > 0) {
                    ++i;
                    continue;
                }
                if (cells.size() == 1) return;
                // The moved cell is served next in this pass.
                cells[i] = cells[cells.size() - 1];
                cells.pop_back();
            }
        }
    }

    uint16_t items[GRID_WIDTH_][GRID_HEIGHT_][MAX_ITEMS_PER_CELL_];
    uint32_t itemCounts[GRID_WIDTH_][GRID_HEIGHT_];
    int32_t width = 0;
    int32_t height = 0;
    float scaleX;
    float scaleY;
    Common::Vector<uint16_t> indices;
    Common::Vector<SortItem> sortItems;
    Common::Vector<Cell> cells;
};

} // namespace CV
} // namespace AR
