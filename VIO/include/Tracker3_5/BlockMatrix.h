// A block-sparse float matrix: dense blocks placed at (row, column) of a
// larger matrix, their values in one flat store. Blocks not listed are zero.
// Blocks address the store by offset, so growing the store never leaves a
// block pointing at freed memory; reserve first all the same, growth
// allocates.
#pragma once

#include <cstdint>
#include <vector>

namespace VIO {

class BlockMatrix {
public:
    struct Block {
        int row = 0;
        int col = 0;
        int rows = 0;
        int cols = 0;
        int stride = 0;  // floats between rows
        uint32_t offset = 0;  // of the first value in the store
    };

    void reserve(uint32_t floats, uint32_t blocks) {
        matrix_data.reserve(floats);
        mBlocks.reserve(blocks);
    }
    // Appends a rows x cols block at (row, col) and returns it for the caller to fill.
    Block& createBlock(int row, int col, int rows, int cols);
    void clear() {
        matrix_data.clear();
        mBlocks.clear();
    }

    const std::vector<Block>& blocks() const { return mBlocks; }
    float* data(const Block& b) { return matrix_data.data() + b.offset; }
    const float* data(const Block& b) const { return matrix_data.data() + b.offset; }
    uint32_t storeSize() const { return static_cast<uint32_t>(matrix_data.size()); }
    uint32_t storeCapacity() const { return static_cast<uint32_t>(matrix_data.capacity()); }

private:
    std::vector<float> matrix_data;
    std::vector<Block> mBlocks;
};

} // namespace VIO
