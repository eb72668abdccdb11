// AR::CV::BitMask: one bit per pixel, rows of ceil(width / 8) bytes, most
// significant bit first, in 16-byte aligned storage; read by the masked FAST
// kernels of the vision library.
#pragma once

#include "AR/CV/Image/Image.h"

#include <cstdint>

namespace AR {
namespace CV {

class BitMask {
public:
    BitMask() = default;
    ~BitMask();
    BitMask(const BitMask&) = delete;
    BitMask& operator=(const BitMask&) = delete;

    // Packs the window of width x height mask pixels from (x, y), a bit set
    // where the byte is non-zero; width or height 0 takes the whole mask.
    // Window pixels outside the mask give clear bits. Reallocates only when
    // the byte count changes; a mask without pixels leaves this one as it is.
    void createFromByteMask(const Image8& mask, int x, int y, int width, int height);

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    int stride() const { return mStride; }
    const uint8_t* data() const { return mData; }
    bool isBitSet(int x, int y) const { return (mData[y * mStride + (x >> 3)] >> (7 - (x & 7))) & 1; }

private:
    int mWidth = 0;
    int mHeight = 0;
    int mStride = 0;
    uint8_t* mData = nullptr;
    size_t mBytes = 0;
};

} // namespace CV
} // namespace AR
