// Host stand-in of the vision library's patch routines (see rapvis_patch.h).
#include "rapvis_patch.h"

#include "rapvis_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Tables of tableW x (h + 1) entries, rows tableStride entries apart;
// columns past w repeat column w.
template <class T>
void integrate(const uint8_t* src, size_t srcStride, uint32_t w, uint32_t h, uint32_t tableW, T* sums, T* sq,
               size_t tableStride) {
    // Row 0 is all zero, so row 1 can add to the row above like the others.
    for (uint32_t c = 0; c < tableW; ++c)
        sums[c] = sq[c] = 0;
    for (uint32_t r = 1; r <= h; ++r) {
        const uint8_t* row = src + (r - 1) * srcStride;
        T* s = sums + r * tableStride;
        T* q = sq + r * tableStride;
        const T* sAbove = s - tableStride;
        const T* qAbove = q - tableStride;
        T rowSum = 0, rowSq = 0;
        s[0] = q[0] = 0;
        // Entry (r, c) becomes the sum of the first r rows and c columns: the running sum of this
        // row plus the entry above. Source rows 1 2 and 3 4 give table rows 0 0 0, 0 1 3 and 0 4
        // 10, and four lookups then give the sum of a rectangle.
        for (uint32_t c = 1; c < tableW; ++c) {
            if (c <= w) {
                rowSum += row[c - 1];
                rowSq += T(row[c - 1]) * row[c - 1];
            }
            s[c] = sAbove[c] + rowSum;
            q[c] = qAbove[c] + rowSq;
        }
    }
}

// The patch is packed 8 bytes per row while the image uses its own stride. The largest result is
// 64 * 255 * 255 = 4161600, far inside int32_t.
int32_t dot8x8(const uint8_t* patch, const uint8_t* topLeft, size_t stride) {
    int32_t dot = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            dot += patch[r * 8 + c] * topLeft[r * stride + c];
    return dot;
}

} // namespace

int32_t rvsIntegrateImageLine64u8(const uint8_t* src, uint16_t* sum, uint32_t* squaredSum) {
    if (!src || !sum || !squaredSum)
        return RVS_ERR_ARGS;
    // Sums in 32 bits and narrows at the end without loss, since 64 * 255 = 16320 fits in 16 bits.
    uint32_t s = 0, q = 0;
    for (int i = 0; i < 64; ++i) {
        s += src[i];
        q += uint32_t(src[i]) * src[i];
    }
    *sum = static_cast<uint16_t>(s);
    *squaredSum = q;
    return 0;
}

int32_t rvsIntegratePatch12x12u8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                    uint32_t x, uint32_t y, int32_t* sums, int32_t* squaredSums) {
    if (!src || !sums || !squaredSums || stride < width || !rapvis_internal::areaFits(x, y, 12, width, height))
        return RVS_ERR_ARGS;
    // Twelve pixels a side need 13 entries a side because of the zero row and column, so each
    // table takes 169 entries.
    integrate(src + y * static_cast<size_t>(stride) + x, stride, 12, 12, 13, sums, squaredSums, 13);
    return 0;
}

int32_t rvsIntegratePatchu8_v3(const uint8_t* src, uint32_t srcStride, uint32_t regionWidth, uint32_t regionHeight,
                               uint32_t tableWidth, uint32_t* sums, uint32_t* squaredSums, uint32_t tableStride) {
    // tableStride is in bytes here, while integrate counts entries, hence the divisibility test.
    // The table must be wider than the region to hold the zero column: a region 12 wide needs
    // tableWidth 13 and a tableStride of at least 52.
    if (!src || !sums || !squaredSums || tableWidth <= regionWidth || srcStride < regionWidth ||
        tableStride % sizeof(uint32_t) != 0 || tableStride / sizeof(uint32_t) < tableWidth)
        return RVS_ERR_ARGS;
    integrate(src, srcStride, regionWidth, regionHeight, tableWidth, sums, squaredSums,
              tableStride / sizeof(uint32_t));
    return 0;
}

int32_t rvsDotProduct11x12u8(const uint8_t* patch, const uint8_t* src, uint16_t stride, uint16_t height, uint16_t x,
                             uint16_t y, int32_t* out) {
    // A window reaches from 4 before its position to 3 after it. The last column position is x +
    // 11, whose window ends at x + 14, so x + 15 must not exceed the stride; likewise the last row
    // position y + 10 needs y + 14 rows.
    if (!patch || !src || !out || x < 4 || y < 4 || x + 11u + 4u > stride || y + 10u + 4u > height)
        return RVS_ERR_ARGS;
    for (int row = 0; row < 11; ++row)
        for (int col = 0; col < 12; ++col)
            out[12 * row + col] = dot8x8(patch, src + (y + row - 4) * static_cast<size_t>(stride) + (x + col - 4), stride);
    return 0;
}

int32_t rvsBilateralFilter5x5u8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t srcStride,
                                   uint8_t* dst, uint32_t dstStride, float sigmaRange, float sigmaSpace) {
    // Written as negated comparisons so that a NaN sigma is refused as well.
    if (!src || !dst || width == 0 || height == 0 || srcStride < width || dstStride < width ||
        !(sigmaRange > 0.0f) || !(sigmaSpace > 0.0f))
        return RVS_ERR_ARGS;
    float spatial[5][5];
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            spatial[dy + 2][dx + 2] = std::exp(-float(dx * dx + dy * dy) / (2.0f * sigmaSpace * sigmaSpace));
    // Both weights come from tables, so the pixel loop needs no exp; this one is indexed by the
    // absolute grey difference, 0 to 255.
    float range[256];
    for (int d = 0; d < 256; ++d)
        range[d] = std::exp(-float(d * d) / (2.0f * sigmaRange * sigmaRange));
    const int w = int(width), h = int(height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Neighbours are read from src while dst is being filled, so the two buffers must not
            // overlap.
            const int centre = src[y * size_t(srcStride) + x];
            float num = 0.0f, den = 0.0f;
            for (int dy = -2; dy <= 2; ++dy) {
                // Clamping repeats the edge pixels: at y = 0 the taps for dy = -2, -1 and 0 all
                // read row 0.
                const int sy = std::min(std::max(y + dy, 0), h - 1);
                for (int dx = -2; dx <= 2; ++dx) {
                    const int sx = std::min(std::max(x + dx, 0), w - 1);
                    const int v = src[sy * size_t(srcStride) + sx];
                    const float wgt = spatial[dy + 2][dx + 2] * range[std::abs(v - centre)];
                    num += wgt * float(v);
                    den += wgt;
                }
            }
            // Dividing by the summed weights gives a weighted mean of the pixels read, which
            // rounds to a value within a byte.
            dst[y * size_t(dstStride) + x] = static_cast<uint8_t>(std::lround(num / den));
        }
    return 0;
}
