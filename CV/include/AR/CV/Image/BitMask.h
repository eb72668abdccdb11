// AR::CV::BitMask: one bit per pixel, rows of ceil(width / 8) bytes, most
// significant bit first, in 16-byte aligned storage; read by the masked FAST
// kernels of the vision library. Edited by rectangles and rows, combined with
// masks of the same geometry, counted and written as a PGM file.
//
// Threads: one user at a time; the first count builds a table inside the mask.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Path.h"
#include "AR/Common/Vector.h"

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
    // where the byte is non-zero; width or height 0 takes the byte image's size.
    // Window pixels outside the mask give clear bits. Reallocates only when
    // the byte count changes; a mask without pixels leaves this one as it is.
    void createFromByteMask(const Image8& mask, int x, int y, int width, int height);

    // Reallocates only when stride x height changes; the bits are not cleared.
    void setSize(const Math::Vec2I& size);
    void clear();
    // 255 for a set bit, 0 for a clear one. False for an empty mask.
    bool writePGM(const Common::Path& path) const;
    // Set bits, padding bits beyond the width included.
    uint32_t numMaskedPixels() const;
    // ORs the w x h rectangle around (cx, cy) into the mask, clipped to it;
    // an odd width puts the extra column right of the centre.
    void drawRect(int cx, int cy, int w, int h);
    // Row y becomes exactly the run x .. x + n - 1 (clipped); an empty run
    // clears the row, a row outside the mask changes nothing.
    void maskRow(int x, int y, int n);
    // Masks of another geometry are reported and leave this one unchanged.
    BitMask& operator|=(const BitMask& nThat);
    BitMask& operator&=(const BitMask& nThat);

    int width() const { return mWidth; }
    int height() const { return mHeight; }
    int stride() const { return mStride; }
    const uint8_t* data() const { return mData; }
    bool isBitSet(int x, int y) const { return (mData[y * mStride + (x >> 3)] >> (7 - (x & 7))) & 1; }

private:
    bool sameGeometry(const BitMask& nThat) const;
    // Columns [x0, x1) of one row, stored (or ORed) with whole-byte stores between the edges.
    void fillRow(uint8_t* row, int x0, int x1, bool store);

    int mWidth = 0;
    int mHeight = 0;
    int mStride = 0;
    uint8_t* mData = nullptr;
    size_t mBytes = 0;
    mutable Common::Vector<uint8_t> mCountTable;
};

} // namespace CV
} // namespace AR
