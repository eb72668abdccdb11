// AR::CV::SmallImage<T, W, H>: W x H pixels held in the object, row-major with
// nothing between rows (the row stride is W), 16-byte aligned for the vision
// library. No header, no allocation.
#pragma once

#include "AR/Common/Logger.h"

#include <cstdint>
#include <cstring>

namespace AR {
namespace CV {

template <typename T, unsigned W, unsigned H>
struct SmallImage {
    static constexpr unsigned WIDTH = W;
    static constexpr unsigned HEIGHT = H;

    static constexpr int width() { return int(W); }
    static constexpr int height() { return int(H); }
    // Row stride in pixels.
    static constexpr int stride() { return int(W); }
    T* pixels() { return data; }
    const T* pixels() const { return data; }
    T& at(int x, int y) { return data[y * int(W) + x]; }
    const T& at(int x, int y) const { return data[y * int(W) + x]; }

    // The W x H window whose top-left pixel is (x - W/2, y - H/2): filled with
    // fill, then the part of the window inside the image copied row by row.
    template <class IMAGE>
    void extractFromImage(const IMAGE& image, int x, int y, T fill) {
        const int wx0 = x - int(W / 2), wy0 = y - int(H / 2);
        // Image columns and rows [c0, c1) land on patch columns and rows [s0, s1).
        const int cCol0 = wx0 < 0 ? 0 : wx0, cRow0 = wy0 < 0 ? 0 : wy0;
        const int cCol1 = wx0 + int(W) > image.width() ? image.width() : wx0 + int(W);
        const int cRow1 = wy0 + int(H) > image.height() ? image.height() : wy0 + int(H);
        // Only a window cut by the border shows fill.
        if (cCol1 - cCol0 != int(W) || cRow1 - cRow0 != int(H) || !image.pixels())
            for (T& p : data)
                p = fill;
        if (cCol1 <= cCol0 || cRow1 <= cRow0 || !image.pixels())
            return;
        const int sCol0 = cCol0 - wx0, sCol1 = cCol1 - wx0, sRow0 = cRow0 - wy0, sRow1 = cRow1 - wy0;
        if (!AR_CHECK(sCol1 - sCol0 == cCol1 - cCol0 && sRow1 - sRow0 == cRow1 - cRow0))
            return;
        const size_t nColPixels = size_t(cCol1 - cCol0);
        for (int r = 0; r < sRow1 - sRow0; ++r) {
            const T* src = image.pixels() + size_t(cRow0 + r) * size_t(image.bufferSize()(0)) + size_t(cCol0);
            if (!AR_CHECK(src+nColPixels <= image.pixels() + image.numPixelsBuffer()))
                return;
            T* dst = &data[(sRow0 + r) * int(W) + sCol0];
            if (nColPixels == W)
                std::memcpy(dst, src, W * sizeof(T));  // fixed size: inlined
            else
                std::memcpy(dst, src, nColPixels * sizeof(T));
        }
    }

    alignas(16) T data[W * H];
};

} // namespace CV
} // namespace AR
