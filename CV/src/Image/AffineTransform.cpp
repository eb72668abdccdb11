/*
 * Resamples an 8x8 patch from an 8-bit image through a 2x2 matrix and a centre, with bilinear
 * weights in fixed point. The public overloads differ in source, number type and destination, but
 * they end in transformRaw, with the matrix widened to 64 bits on the way. A patch that does not
 * fit returns false and leaves the destination unwritten.
 */
#include "AR/CV/Image/AffineTransform.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace CV {
namespace ImageOps {

namespace {

// The one sampling rule of every form: 8x8 destination pixels from a source of
// width x height pixels, rows stride bytes apart, at (cx, cy) + M (u - 4, v - 4),
// all 16.16, with the top 8 bits of each fraction as weights.
bool transformRaw(const unsigned char* src, int width, int height, int64_t stride, int64_t cx, int64_t cy,
                  const int64_t m[2][2], unsigned char* dst, bool checkNonZero) {
    if (!src || width < 2 || height < 2)
        return false;
    // A sample also reads the pixels to the right and below, so positions must stay under the last
    // column and row: at width 18, x is below 17.0 and the highest column read is 17.
    const int64_t xLimit = int64_t(width - 1) * 65536, yLimit = int64_t(height - 1) * 65536;
    const auto at = [&](int64_t x, int64_t y) { return int(src[(y >> 16) * stride + (x >> 16)]); };
    const int corners[4][2] = {{-4, -4}, {3, 3}, {-4, 3}, {3, -4}};
    // The map is affine, so the 64 samples lie within the quadrilateral of these four corners and
    // need no bounds test of their own. The zero test looks at just these four pixels.
    for (const auto& c : corners) {
        const int64_t x = cx + m[0][0] * c[0] + m[0][1] * c[1];
        const int64_t y = cy + m[1][0] * c[0] + m[1][1] * c[1];
        if (x < 0 || y < 0 || x >= xLimit || y >= yLimit)
            return false;
        if (checkNonZero && at(x, y) == 0)
            return false;
    }
    // Position of the sample for u = v = -4. The integer steps add up without rounding, so the
    // loop meets the tested corners exactly.
    int64_t rowX = cx - 4 * m[0][0] - 4 * m[0][1], rowY = cy - 4 * m[1][0] - 4 * m[1][1];
    for (int v = 0; v < 8; ++v, rowX += m[0][1], rowY += m[1][1]) {
        int64_t x = rowX, y = rowY;
        for (int u = 0; u < 8; ++u, x += m[0][0], y += m[1][0]) {
            const unsigned char* p = src + (y >> 16) * stride + (x >> 16);
            // For x = 2.5, held as 0x28000, the column is 2 and the weight 128, so neighbours 10
            // and 20 give 10 + (10 * 128 >> 8) = 15.
            const int fx = int((x >> 8) & 255), fy = int((y >> 8) & 255);
            const int top = p[0] + (((p[1] - p[0]) * fx) >> 8);
            const int bottom = p[stride] + (((p[stride + 1] - p[stride]) * fx) >> 8);
            const int value = top + (((bottom - top) * fy) >> 8);
            AR_ASSERT(value >= 0 && value < 256);
            dst[v * 8 + u] = static_cast<unsigned char>(value);
        }
    }
    return true;
}

bool transformImage(const Image8& src, int64_t cx, int64_t cy, const int64_t m[2][2], unsigned char* dst,
                    bool checkNonZero) {
    return transformRaw(src.pixels(), src.width(), src.height(), src.bufferSize()(0), cx, cy, m, dst, checkNonZero);
}

} // namespace

bool transform(const SmallImage<unsigned char, 18, 18>& src, const Math::Vector<int32_t, 2>& refPos,
               const Math::Matrix<int32_t, 2, 2>& M, SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero) {
    const int64_t m[2][2] = {{M(0, 0), M(0, 1)}, {M(1, 0), M(1, 1)}};
    return transformRaw(src.pixels(), 18, 18, 18, refPos(0), refPos(1), m, dst.pixels(), checkNonZero);
}

bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero) {
    const int64_t m[2][2] = {{M(0, 0), M(0, 1)}, {M(1, 0), M(1, 1)}};
    return transformImage(src, refPos(0), refPos(1), m, dst.pixels(), checkNonZero);
}

bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               NCCPatch8x8& dst, bool checkNonZero) {
    // Sampled into a local patch first, so that dst changes only on success.
    SmallImage<unsigned char, 8, 8> patch;
    if (!transform(src, refPos, M, patch, checkNonZero))
        return false;
    dst.setPixels(patch.pixels());
    return true;
}

bool transform(const Image8& src, const Math::Vec2X32& centre, const Math::Matrix22X32& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkCorners) {
    // The raw integers go in unscaled, so these fixed-point types must carry 16 fraction bits.
    const int64_t m[2][2] = {{M(0, 0).raw, M(0, 1).raw}, {M(1, 0).raw, M(1, 1).raw}};
    return transformImage(src, centre(0).raw, centre(1).raw, m, dst.pixels(), checkCorners);
}

} // namespace ImageOps
} // namespace CV
} // namespace AR
