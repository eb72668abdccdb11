// Scores of an N x N byte template against an image window: normalised
// cross-correlation scaled to 128 and sums of absolute differences. Pure
// functions; the caller keeps the window inside the image.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Math/Vector.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace VIO {

// Below this contrast (N^2 sum x^2 - (sum x)^2) a block correlates as 0.
constexpr int64_t NCC_MIN_CONTRAST = 102399;

// 8 x 8: unsigned 32-bit sums (no intermediate exceeds 2^32 for 8-bit
// pixels) and a single-precision score, the form every 8 x 8 patch tracker
// shares.
inline float getNCC8x8(const unsigned char* p, const unsigned char* w, int stride) {
    uint32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int r = 0; r < 8; ++r, w += stride, p += 8)
        for (int c = 0; c < 8; ++c) {
            const uint32_t a = p[c], b = w[c];
            sa += a;
            sb += b;
            saa += a * a;
            sbb += b * b;
            sab += a * b;
        }
    const uint32_t vp = 64u * saa - sa * sa, vw = 64u * sbb - sb * sb;
    if (vp <= uint32_t(NCC_MIN_CONTRAST) || vw <= uint32_t(NCC_MIN_CONTRAST))
        return 0.0f;
    const float numerator = float(64u * sab) - float(sa * sb);
    return numerator * (1.0f / std::sqrt(float(vw) * float(vp))) * 128.0f;
}

// 128 x the NCC of the patch and the window whose top-left pixel is topLeft;
// 0 when either block is too flat. The window must lie inside the image.
template <class PATCH>
float getNCC(const PATCH& patch, const AR::Math::Vec2I& topLeft, const AR::CV::Image8& image) {
    constexpr int N = int(PATCH::WIDTH);
    static_assert(PATCH::WIDTH == PATCH::HEIGHT, "square patches only");
    const int stride = image.bufferSize()(0);
    const unsigned char* w = image.pixels() + size_t(topLeft(1)) * size_t(stride) + size_t(topLeft(0));
    if constexpr (N == 8)
        return getNCC8x8(patch.pixels(), w, stride);
    int64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int r = 0; r < N; ++r, w += stride) {
        const unsigned char* p = patch.pixels() + r * N;
        for (int c = 0; c < N; ++c) {
            const int64_t a = p[c], b = w[c];
            sa += a;
            sb += b;
            saa += a * a;
            sbb += b * b;
            sab += a * b;
        }
    }
    const int64_t n2 = int64_t(N) * N;
    const int64_t ca = n2 * saa - sa * sa, cb = n2 * sbb - sb * sb;
    if (ca <= NCC_MIN_CONTRAST || cb <= NCC_MIN_CONTRAST)
        return 0.0f;
    const double cov = double(n2 * sab - sa * sb);
    return float(128.0 * cov / std::sqrt(double(ca) * double(cb)));
}

// Sum of |a - b| over two N x N blocks, each advancing by its own stride.
template <class PATCH>
float rvsSumOfAbsoluteDiff_u8(const unsigned char* a, int strideA, const unsigned char* b, int strideB) {
    constexpr int N = int(PATCH::WIDTH);
    int32_t sum = 0;
    for (int r = 0; r < N; ++r, a += strideA, b += strideB)
        for (int c = 0; c < N; ++c)
            sum += std::abs(int(a[c]) - int(b[c]));
    return float(sum);
}

// 127 minus the mean absolute difference (the 12 x 12 response).
template <class PATCH>
float getSAD(const PATCH& patch, const AR::Math::Vec2I& topLeft, const AR::CV::Image8& image) {
    const int stride = image.bufferSize()(0);
    const unsigned char* w = image.pixels() + size_t(topLeft(1)) * size_t(stride) + size_t(topLeft(0));
    constexpr float inv = 1.0f / float(PATCH::WIDTH * PATCH::HEIGHT);
    return 127.0f - rvsSumOfAbsoluteDiff_u8<PATCH>(patch.pixels(), PATCH::stride(), w, stride) * inv;
}

} // namespace VIO
