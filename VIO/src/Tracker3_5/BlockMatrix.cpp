/*
 * Appends zero-filled blocks to one shared element array and records where each block lies in it.
 */
#include "Tracker3_5/BlockMatrix.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace VIO {

BlockMatrix::Block& BlockMatrix::createBlock(int row, int col, int rows, int cols) {
    const size_t numElements = static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(cols, 0));
    if (!AR_CHECK(matrix_data.capacity() > matrix_data.size() + numElements))
        matrix_data.reserve(std::max(2 * matrix_data.capacity(), matrix_data.size() + numElements));
    Block b;
    b.row = row;
    b.col = col;
    b.rows = rows;
    b.cols = cols;
    b.stride = cols;
    // An offset rather than a pointer is kept, because growing matrix_data for a later block can
    // move the elements.
    b.offset = static_cast<uint32_t>(matrix_data.size());
    matrix_data.resize(matrix_data.size() + numElements, 0.0f);
    mBlocks.push_back(b);
    return mBlocks.back();
}

} // namespace VIO
