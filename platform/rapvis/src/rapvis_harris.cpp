/*
 * Finds corners as strict local maxima of a Harris response. Both entry points run the same
 * detector, which computes the response of the whole image first, then scans it in raster order
 * and hands each peak to the caller's emit function. One entry point stores whole pixel positions,
 * the other refines them by parabola fits through the neighbouring responses. The response lives
 * in a per-thread buffer that the next call on that thread overwrites.
 */
#include "rapvis_harris.h"

#include "rapvis_cv.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// R of every pixel (0 where it does not exist), in a per-thread buffer.
const std::vector<int64_t>& response(const uint8_t* src, int w, int h, int stride) {
    static thread_local std::vector<int32_t> p[3], v[3];
    static thread_local std::vector<int64_t> r;
    const size_t n = size_t(w) * size_t(h);
    for (int k = 0; k < 3; ++k) {
        p[k].assign(n, 0);
        v[k].assign(n, 0);
    }
    r.assign(n, 0);
    const auto I = [&](int x, int y) { return int32_t(src[size_t(y) * size_t(stride) + size_t(x)]); };
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            // Halving keeps the differences within -128..127, so a product is at most 16384 and
            // the first weighted sum of five at most 262144.
            const int32_t gx = (I(x - 1, y) - I(x + 1, y)) >> 1, gy = (I(x, y - 1) - I(x, y + 1)) >> 1;
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            p[0][i] = gx * gx;
            p[1][i] = gx * gy;
            p[2][i] = gy * gy;
        }
    static const int32_t wt[5] = {1, 4, 6, 4, 1};
    // Vertical 1-4-6-4-1 pass. It starts at row 3 because row 1 is the first with gradients;
    // columns from 1 are kept for the horizontal pass, which reaches two to each side.
    for (int k = 0; k < 3; ++k)
        for (int y = 3; y < h - 3; ++y)
            for (int x = 1; x < w - 1; ++x) {
                int32_t s = 0;
                for (int j = 0; j < 5; ++j) s += wt[j] * p[k][size_t(y - 2 + j) * size_t(w) + size_t(x)];
                v[k][size_t(y) * size_t(w) + size_t(x)] = s;
            }
    for (int y = 3; y < h - 3; ++y)
        for (int x = 3; x < w - 3; ++x) {
            int64_t S[3];
            for (int k = 0; k < 3; ++k) {
                int64_t s = 0;
                for (int j = 0; j < 5; ++j) s += wt[j] * int64_t(v[k][size_t(y) * size_t(w) + size_t(x - 2 + j)]);
                S[k] = s >> 8;
            }
            // Determinant minus a sixteenth of the squared trace: S = {100, 0, 100} gives 10000 -
            // 2500 = 7500, while an edge with {100, 0, 0} gives -625.
            const int64_t t = S[0] + S[2];
            r[size_t(y) * size_t(w) + size_t(x)] = S[0] * S[2] - S[1] * S[1] - ((t * t) >> 4);
        }
    return r;
}

template <typename EMIT>
int32_t detect(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride, uint32_t border,
               uint32_t maxCorners, uint32_t* numCorners, int32_t threshold, EMIT emit) {
    if (!src || !numCorners || width == 0 || height == 0 || stride < width || width > 65536 || height > 65536)
        return RVS_ERR_ARGS;
    *numCorners = 0;
    // Responses exist from 3 pixels inside the image, so a border of at least 4 gives every tested
    // pixel eight computed neighbours. The cap keeps 2 * b within int.
    const int w = int(width), h = int(height), b = std::max(int(std::min<uint32_t>(border, 65536)), 4);
    if (w <= 2 * b || h <= 2 * b)
        return 0;
    const std::vector<int64_t>& r = response(src, w, h, int(stride));
    const auto R = [&](int x, int y) { return r[size_t(y) * size_t(w) + size_t(x)]; };
    // The scan stops at maxCorners, so a full list holds the first peaks from the top, not the
    // strongest.
    for (int y = b; y < h - b && *numCorners < maxCorners; ++y)
        for (int x = b; x < w - b && *numCorners < maxCorners; ++x) {
            const int64_t c = R(x, y);
            if (c < threshold)
                continue;
            // A peak must exceed all eight neighbours; two equal adjacent maxima therefore yield
            // no corner.
            bool peak = true;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1 && peak; ++dx)
                    peak = (dx == 0 && dy == 0) || c > R(x + dx, y + dy);
            if (peak)
                emit((*numCorners)++, x, y, R);
        }
    return 0;
}

// The vertex offset of the parabola through (-1, a), (0, b), (1, c).
float vertex(int64_t a, int64_t b, int64_t c) {
    // Without downward curvature there is no maximum to move to, hence offset 0. For 10, 20, 16
    // den is -14 and the offset 0.5 * -6 / -14, about 0.21 towards the larger neighbour.
    const double den = double(a) - 2.0 * double(b) + double(c);
    if (den >= 0.0)
        return 0.0f;
    const double off = 0.5 * (double(a) - double(c)) / den;
    return float(std::max(-0.5, std::min(0.5, off)));
}

} // namespace

extern "C" int32_t rvsCornerHarrisu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                     uint32_t border, uint32_t* xy, uint32_t maxCorners, uint32_t* numCorners,
                                     int32_t threshold) {
    if (!xy)
        return RVS_ERR_ARGS;
    return detect(src, width, height, stride, border, maxCorners, numCorners, threshold,
                  [&](uint32_t i, int x, int y, const auto&) {
                      xy[2 * i] = uint32_t(x);
                      xy[2 * i + 1] = uint32_t(y);
                  });
}

extern "C" int32_t rvsCornerHarrisAdaptiveu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                             uint32_t border, float* xy, uint32_t maxCorners, uint32_t* numCorners,
                                             int32_t threshold) {
    if (!xy)
        return RVS_ERR_ARGS;
    return detect(src, width, height, stride, border, maxCorners, numCorners, threshold,
                  [&](uint32_t i, int x, int y, const auto& R) {
                      xy[2 * i] = float(x) + vertex(R(x - 1, y), R(x, y), R(x + 1, y));
                      xy[2 * i + 1] = float(y) + vertex(R(x, y - 1), R(x, y), R(x, y + 1));
                  });
}
