// Host stand-in of the vision library's image routines (see rapvis_cv.h).
#include "rapvis_bounds.h"
#include "rapvis_cv.h"
#include "rapvis_test.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The radius-3 Bresenham circle, clockwise from the top.
const int kCircle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},  {3, 1},  {2, 2},  {1, 3},
                            {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};

struct Mask {
    const uint8_t* bits = nullptr;
    uint32_t width = 0, height = 0, rowBytes = 0;
    int shift = 0;
    bool isSet(uint32_t x, uint32_t y) const {
        if (!bits)
            return false;
        uint32_t bx = std::min(x >> shift, width - 1);
        uint32_t by = std::min(y >> shift, height - 1);
        return (bits[by * rowBytes + (bx >> 3)] >> (7 - (bx & 7))) & 1;
    }
};

// Whether the 16 circle bits hold Arc contiguous ones, wrapping: the bits
// doubled into 32 so that a wrapping arc is a plain run, then runs of 2, 4 and
// 8 by shifting and masking, and the last 1 or 2 appended.
template <int Arc>
inline bool hasArc(uint32_t bits) {
    const uint32_t x = bits | bits << 16;
    const uint32_t r2 = x & x >> 1;
    const uint32_t r4 = r2 & r2 >> 2;
    const uint32_t r8 = r4 & r4 >> 4;
    return (Arc == 9 ? r8 & x >> 8 : r8 & r2 >> 8) != 0;
}

// Pixels of one row handled per pass through the stack buffers below.
constexpr int kFastChunk = 128;

// Scores of row y at columns [x0, x1) into score[x0 ..]: -1 for pixels that
// fail the segment test at barrier b or are masked, else the larger of the
// summed excesses (|v - p| - b) of the circle pixels brighter than p + b and of
// those darker than p - b. Unlike the largest passing barrier this has no
// plateaus along an edge, so suppression keeps the pixel at the tip of a
// corner. The circle comparisons of a whole chunk are made lane by lane into
// two 16-bit masks per pixel (the compiler vectorises these loops); only the
// pixels whose masks hold an arc are summed. b is at most 255: at 255 no
// pixel can pass, as at any larger barrier.
template <int Arc>
inline __attribute__((always_inline)) void scoreRow(const uint8_t* row, const ptrdiff_t (&ring)[16], int x0, int x1,
                                                    int b, const Mask& mask, uint32_t y, int16_t* score) {
    for (int c0 = x0; c0 < x1; c0 += kFastChunk) {
        const int n = std::min(kFastChunk, x1 - c0);
        const uint8_t* p = row + c0;
        int16_t hi[kFastChunk], lo[kFastChunk];
        uint16_t bright[kFastChunk], dark[kFastChunk];
        for (int i = 0; i < n; ++i) {
            hi[i] = static_cast<int16_t>(p[i] + b);
            lo[i] = static_cast<int16_t>(p[i] - b);
            bright[i] = dark[i] = 0;
        }
        for (int k = 0; k < 16; ++k) {
            const uint8_t* q = p + ring[k];
            for (int i = 0; i < n; ++i) {
                bright[i] = static_cast<uint16_t>(bright[i] | (q[i] > hi[i]) << k);
                dark[i] = static_cast<uint16_t>(dark[i] | (q[i] < lo[i]) << k);
            }
        }
        uint8_t pass[kFastChunk];
        for (int i = 0; i < n; ++i)
            pass[i] = uint8_t(int(hasArc<Arc>(bright[i])) | int(hasArc<Arc>(dark[i]))); // no branch: vectorises
        for (int i = 0; i < n; ++i) {
            score[c0 + i] = -1;
            if (!pass[i] || mask.isSet(static_cast<uint32_t>(c0 + i), y))
                continue;
            int sumBright = 0, sumDark = 0;
            for (int k = 0; k < 16; ++k) {
                const int v = p[i + ring[k]];
                sumBright += (bright[i] >> k & 1) ? v - hi[i] : 0;
                sumDark += (dark[i] >> k & 1) ? lo[i] - v : 0;
            }
            score[c0 + i] = static_cast<int16_t>(std::max(sumBright, sumDark));
        }
    }
}

// Rows of scores for suppression live on the stack up to this width; wider
// regions take one heap buffer per call.
constexpr uint32_t kFastStackWidth = 2048;

template <int Arc>
inline __attribute__((always_inline)) int32_t fast(const uint8_t* src, uint32_t width, uint32_t height,
                                                   uint32_t stride, int32_t barrier, uint32_t border, uint32_t* xy,
                                                   int32_t* scores, uint32_t maxCount, uint32_t* count,
                                                   const Mask& mask, int32_t nms) {
    if (!src || !xy || !scores || !count || stride < width || barrier < 0)
        return RVS_ERR_ARGS;
    *count = 0;
    const uint32_t edge = std::max<uint32_t>(3, border);
    // In 64 bits: twice a border past half the range would wrap to a small number.
    if (width <= 2 * uint64_t(edge) || height <= 2 * uint64_t(edge) || maxCount == 0)
        return 0;
    const int b = std::min(barrier, 255);
    ptrdiff_t ring[16];
    for (int k = 0; k < 16; ++k)
        ring[k] = kCircle[k][1] * static_cast<ptrdiff_t>(stride) + kCircle[k][0];
    // Three rows of scores (above, at and below the row at hand), -1 outside
    // the tested columns and rows, so that suppression needs no bounds.
    int16_t stackRows[3 * kFastStackWidth];
    std::vector<int16_t> heapRows;
    int16_t* rows = stackRows;
    const size_t rowsNeeded = (nms ? 3u : 1u) * static_cast<size_t>(width);
    if (width > kFastStackWidth) {
        heapRows.resize(rowsNeeded);
        rows = heapRows.data();
    }
    std::fill(rows, rows + rowsNeeded, int16_t(-1));
    int16_t* above = rows;
    int16_t* at = nms ? rows + width : rows;
    int16_t* below = nms ? rows + 2 * static_cast<size_t>(width) : rows;
    const int x0 = static_cast<int>(edge), x1 = static_cast<int>(width - edge);
    auto rowStart = [&](uint32_t y) { return src + y * static_cast<size_t>(stride); };
    if (nms)
        scoreRow<Arc>(rowStart(edge), ring, x0, x1, b, mask, edge, at);
    for (uint32_t y = edge; y < height - edge; ++y) {
        if (!nms) {
            scoreRow<Arc>(rowStart(y), ring, x0, x1, b, mask, y, at);
        } else if (y + 1 < height - edge) {
            scoreRow<Arc>(rowStart(y + 1), ring, x0, x1, b, mask, y + 1, below);
        } else {
            std::fill(below, below + width, int16_t(-1));
        }
        for (int x = x0; x < x1; ++x) {
            const int s = at[x];
            if (s < 0)
                continue;
            // Greater than every neighbour before it in raster order, not below any after it.
            if (nms && !(s > above[x - 1] && s > above[x] && s > above[x + 1] && s > at[x - 1] && s >= at[x + 1] &&
                         s >= below[x - 1] && s >= below[x] && s >= below[x + 1]))
                continue;
            xy[2 * *count] = static_cast<uint32_t>(x);
            xy[2 * *count + 1] = y;
            scores[*count] = s;
            if (++*count == maxCount)
                return 0;
        }
        if (nms) {
            int16_t* oldest = above;
            above = at;
            at = below;
            below = oldest;
        }
    }
    return 0;
}

// With AVX2 the circle comparisons take twice the lanes; x86 gets a second
// copy of the detector for it (not in sanitizer builds, which do not take
// function copies).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
int32_t fast(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride, int32_t barrier, uint32_t border,
             uint32_t* xy, int32_t* scores, uint32_t maxCount, uint32_t* count, const Mask& mask, int32_t nms,
             int arc) {
    return arc == 9 ? fast<9>(src, width, height, stride, barrier, border, xy, scores, maxCount, count, mask, nms)
                    : fast<10>(src, width, height, stride, barrier, border, xy, scores, maxCount, count, mask, nms);
}

int32_t fastMasked(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride, int32_t barrier,
                   uint32_t border, uint32_t* xy, int32_t* scores, uint32_t maxCount, uint32_t* count,
                   const uint8_t* maskBits, uint32_t maskWidth, uint32_t maskHeight, int32_t nms, int arc) {
    if (!maskBits || maskWidth == 0 || maskHeight == 0)
        return RVS_ERR_ARGS;
    Mask mask;
    mask.bits = maskBits;
    mask.width = maskWidth;
    mask.height = maskHeight;
    mask.rowBytes = (maskWidth + 7) / 8;
    while (mask.shift < 8 && (width >> mask.shift) > maskWidth)
        ++mask.shift;
    if ((width >> mask.shift) != maskWidth)
        return RVS_ERR_ARGS;
    return fast(src, width, height, stride, barrier, border, xy, scores, maxCount, count, mask, nms, arc);
}


struct NccPatchStats {
    int32_t sum = 0;
    int32_t v = 0; // squared sum minus sum^2 / 64
};

NccPatchStats nccPatchStats(const uint8_t* patch) {
    NccPatchStats s;
    int32_t sq = 0;
    for (int i = 0; i < 64; ++i) {
        s.sum += patch[i];
        sq += patch[i] * patch[i];
    }
    s.v = sq - static_cast<int32_t>(static_cast<uint32_t>(s.sum * s.sum) >> 6);
    return s;
}

// The numerator and window variance of the window "at" (x, y).
void nccWindow(const uint8_t* patch, const NccPatchStats& ps, const uint8_t* src, uint16_t stride, int x, int y,
               int32_t& num, int32_t& v) {
    int32_t s = 0, q = 0, dot = 0;
    for (int row = 0; row < 8; ++row) {
        const uint8_t* p = src + (y - 4 + row) * static_cast<size_t>(stride) + (x - 4);
        for (int c = 0; c < 8; ++c) {
            s += p[c];
            q += p[c] * p[c];
            dot += patch[row * 8 + c] * p[c];
        }
    }
    num = dot - ((s * ps.sum) >> 6);
    v = q - static_cast<int32_t>(static_cast<uint32_t>(s * s) >> 6);
}

int32_t nccScore(int32_t num, int32_t winV, int32_t patchV) {
    return static_cast<int32_t>((1.f / sqrtf(static_cast<float>(winV))) * static_cast<float>(num) *
                                (1.f / sqrtf(static_cast<float>(patchV))) * 128.f);
}

// Parabola fits through the scores of the horizontal and vertical neighbours
// of the best offset (bx, by), each limited to [-0.5, 0.5]; 0 on an axis whose
// neighbours leave the disc or do not correlate.
void nccSubPixelOffsets(const uint8_t* patch, const NccPatchStats& ps, const uint8_t* src, uint16_t stride, int cx,
                        int cy, int r, int bx, int by, int32_t centre, float& ox, float& oy) {
    auto scoreAt = [&](int dx, int dy, int32_t& out) {
        if (dx * dx + dy * dy > r * r)
            return false;
        int32_t num = 0, v = 0;
        nccWindow(patch, ps, src, stride, cx + dx, cy + dy, num, v);
        if (num <= 0 || v <= 0)
            return false;
        out = nccScore(num, v, ps.v);
        return true;
    };
    auto fit = [&](int dx, int dy, float& o) {
        int32_t lo = 0, hi = 0;
        o = 0.f;
        if (!scoreAt(bx - dx, by - dy, lo) || !scoreAt(bx + dx, by + dy, hi))
            return;
        const int32_t denom = 4 * centre - 2 * (lo + hi);
        if (denom == 0)
            return;
        o = std::min(0.5f, std::max(-0.5f, static_cast<float>(hi - lo) / static_cast<float>(denom)));
    };
    fit(1, 0, ox);
    fit(0, 1, oy);
}

struct NccCircleForce {
    bool active = false;
    int32_t status = 0, x = 0, y = 0, score = 0;
    float subX = 0.f, subY = 0.f;
};
NccCircleForce gNccForce;

// The test control: the steered result instead of a search.
bool nccCircleForced(uint16_t* bestX, uint16_t* bestY, int32_t* score, int32_t subPixel, float* subX, float* subY,
                     int32_t& status) {
    if (!gNccForce.active)
        return false;
    if (bestX)
        *bestX = static_cast<uint16_t>(gNccForce.x);
    if (bestY)
        *bestY = static_cast<uint16_t>(gNccForce.y);
    if (score)
        *score = gNccForce.score;
    if (subX)
        *subX = subPixel ? gNccForce.subX : static_cast<float>(gNccForce.x);
    if (subY)
        *subY = subPixel ? gNccForce.subY : static_cast<float>(gNccForce.y);
    status = gNccForce.status;
    return true;
}

} // namespace

extern "C" {

int32_t rvsScaleDownBy2u8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                             uint8_t* dst, uint32_t dstStride) {
    if (!src || !dst || srcStride < srcWidth || dstStride < srcWidth / 2)
        return RVS_ERR_ARGS;
    for (uint32_t y = 0; y < srcHeight / 2; ++y) {
        const uint8_t* a = src + 2 * y * static_cast<size_t>(srcStride);
        const uint8_t* b = a + srcStride;
        uint8_t* d = dst + y * static_cast<size_t>(dstStride);
        for (uint32_t x = 0; x < srcWidth / 2; ++x)
            d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
    }
    return 0;
}

int32_t rvsScaleDownBy4u8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                             uint8_t* dst, uint32_t dstStride) {
    if (!src || !dst || srcStride < srcWidth || dstStride < srcWidth / 4)
        return RVS_ERR_ARGS;
    // Column sums of the four rows first, 64 columns at a time, then the
    // horizontal sums of four.
    const uint32_t dw = srcWidth / 4;
    for (uint32_t y = 0; y < srcHeight / 4; ++y) {
        const uint8_t* r0 = src + 4 * y * static_cast<size_t>(srcStride);
        const uint8_t* r1 = r0 + srcStride;
        const uint8_t* r2 = r1 + srcStride;
        const uint8_t* r3 = r2 + srcStride;
        uint8_t* d = dst + y * static_cast<size_t>(dstStride);
        for (uint32_t x0 = 0; x0 < dw; x0 += 16) {
            const uint32_t n = std::min<uint32_t>(16, dw - x0);
            uint16_t column[64];
            for (uint32_t i = 0; i < 4 * n; ++i) {
                const size_t c = 4 * x0 + i;
                column[i] = static_cast<uint16_t>(r0[c] + r1[c] + r2[c] + r3[c]);
            }
            for (uint32_t k = 0; k < n; ++k)
                d[x0 + k] = static_cast<uint8_t>(
                    (column[4 * k] + column[4 * k + 1] + column[4 * k + 2] + column[4 * k + 3]) >> 4);
        }
    }
    return 0;
}

int32_t rvsFilterGaussian3x3u8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                                  uint8_t* dst, uint32_t dstStride, int32_t blurBorder) {
    if (!src || !dst || srcStride < srcWidth || dstStride < srcWidth || srcWidth == 0 || srcHeight == 0)
        return RVS_ERR_ARGS;
    const int w = static_cast<int>(srcWidth), h = static_cast<int>(srcHeight);
    // In place (the template smoothing passes one buffer twice) a row is
    // written after it has been read for the row above, so the rows above and
    // at the one being written are kept: two rows on the stack up to 1024
    // pixels, else on the heap. With a larger destination stride the
    // destination rows would reach source rows not read yet: filter from a
    // copy of the whole source then.
    const bool inPlace = src == dst;
    std::vector<uint8_t> heap;
    if (inPlace && dstStride > srcStride) {
        heap.assign(src, src + (srcHeight - 1) * static_cast<size_t>(srcStride) + srcWidth);
        src = heap.data();
    }
    const bool keepRows = src == dst;
    constexpr int kStackRow = 1024;
    uint8_t stackRows[2][kStackRow];
    uint8_t* kept[2] = {stackRows[0], stackRows[1]};
    if (keepRows && w > kStackRow) {
        heap.resize(2 * static_cast<size_t>(w));
        kept[0] = heap.data();
        kept[1] = heap.data() + w;
    }
    auto srcRow = [&](int y) { return src + std::min(std::max(y, 0), h - 1) * static_cast<size_t>(srcStride); };
    if (keepRows)
        std::memcpy(kept[1], srcRow(0), srcWidth);
    for (int y = 0; y < h; ++y) {
        // Rows y - 1, y and y + 1 as they were before filtering, the border repeated.
        const uint8_t* above = srcRow(y - 1);
        const uint8_t* at = srcRow(y);
        if (keepRows) {
            std::swap(kept[0], kept[1]); // kept[0]: row y - 1 (row 0 for y = 0)
            if (y > 0)
                std::memcpy(kept[1], at, srcWidth);
            else
                std::memcpy(kept[1], kept[0], srcWidth);
            above = kept[0];
            at = kept[1];
        }
        const uint8_t* below = y + 1 < h ? srcRow(y + 1) : at;
        uint8_t* out = dst + y * static_cast<size_t>(dstStride);
        if ((y == 0 || y == h - 1) && !blurBorder) {
            if (out != at)
                std::memcpy(out, at, srcWidth);
            continue;
        }
        auto tap = [&](int x) {
            const int l = std::max(x - 1, 0), r = std::min(x + 1, w - 1);
            const int sum = above[l] + 2 * above[x] + above[r] + 2 * (at[l] + 2 * at[x] + at[r]) + below[l] +
                            2 * below[x] + below[r];
            return static_cast<uint8_t>((sum + 8) >> 4);
        };
        out[0] = blurBorder ? tap(0) : at[0];
        for (int x = 1; x < w - 1; ++x) {
            const int sum = above[x - 1] + 2 * above[x] + above[x + 1] + 2 * (at[x - 1] + 2 * at[x] + at[x + 1]) +
                            below[x - 1] + 2 * below[x] + below[x + 1];
            out[x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
        if (w > 1)
            out[w - 1] = blurBorder ? tap(w - 1) : at[w - 1];
    }
    return 0;
}

int32_t rvsCornerFast10Scoreu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                               int32_t barrier, uint32_t border, uint32_t* xy, int32_t* scores, uint32_t maxCount,
                               uint32_t* count, int32_t nonMaxSuppression, void*) {
    return fast(src, width, height, stride, barrier, border, xy, scores, maxCount, count, Mask(), nonMaxSuppression,
                10);
}

int32_t rvsCornerFast10InMaskScoreu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                     int32_t barrier, uint32_t border, uint32_t* xy, int32_t* scores,
                                     uint32_t maxCount, uint32_t* count, const uint8_t* mask, uint32_t maskWidth,
                                     uint32_t maskHeight, int32_t nonMaxSuppression, void*) {
    return fastMasked(src, width, height, stride, barrier, border, xy, scores, maxCount, count, mask, maskWidth,
                      maskHeight, nonMaxSuppression, 10);
}

int32_t rvsCornerFast9InMaskScoreu8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                       int32_t barrier, uint32_t border, uint32_t* xy, int32_t* scores,
                                       uint32_t maxCount, uint32_t* count, const uint8_t* mask, uint32_t maskWidth,
                                       uint32_t maskHeight, int32_t nonMaxSuppression, void*) {
    return fastMasked(src, width, height, stride, barrier, border, xy, scores, maxCount, count, mask, maskWidth,
                      maskHeight, nonMaxSuppression, 9);
}

int32_t rvsIntegratePatch18x18u8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                    uint32_t x, uint32_t y, int32_t* sums, int32_t* squaredSums) {
    const uint32_t n = 18, t = 19;
    if (!src || !sums || !squaredSums || stride < width || !rapvis_internal::areaFits(x, y, n, width, height))
        return RVS_ERR_ARGS;
    for (uint32_t c = 0; c < t; ++c)
        sums[c] = squaredSums[c] = 0;
    for (uint32_t r = 1; r < t; ++r) {
        const uint8_t* row = src + (y + r - 1) * static_cast<size_t>(stride) + x;
        int32_t rowSum = 0, rowSq = 0;
        sums[r * t] = squaredSums[r * t] = 0;
        for (uint32_t c = 1; c < t; ++c) {
            rowSum += row[c - 1];
            rowSq += row[c - 1] * row[c - 1];
            sums[r * t + c] = sums[(r - 1) * t + c] + rowSum;
            squaredSums[r * t + c] = squaredSums[(r - 1) * t + c] + rowSq;
        }
    }
    return 0;
}

int32_t rvsDotProduct8x8u8(const uint8_t* patch, const uint8_t* src, uint16_t stride, uint16_t height, uint16_t x,
                           uint16_t y, uint32_t count, int32_t* out) {
    if (!patch || !src || !out || count == 0 || x < 4 || y < 4 || y + 4u > height ||
        uint64_t(x) + count - 1 + 4u > stride)
        return RVS_ERR_ARGS;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t dot = 0;
        for (int r = 0; r < 8; ++r) {
            const uint8_t* row = src + (y - 4 + r) * static_cast<size_t>(stride) + (x + i - 4);
            for (int c = 0; c < 8; ++c)
                dot += patch[r * 8 + c] * row[c];
        }
        out[i] = dot;
    }
    return 0;
}

int32_t rvsNCCPatchOnCircle8x8u8(const uint8_t* patch, const uint8_t* src, uint16_t stride, uint16_t height,
                                 uint16_t cx, uint16_t cy, uint16_t radius, uint16_t* bestX, uint16_t* bestY,
                                 int32_t* score, int32_t subPixel, float* subX, float* subY) {
    int32_t forced = 0;
    if (nccCircleForced(bestX, bestY, score, subPixel, subX, subY, forced))
        return forced;
    if (!patch || !src || !bestX || !bestY || !score || radius < 1 || radius > 5)
        return 1;
    const int r = radius;
    if (cx < r + 4 || cy < r + 4 || cx + r + 4 > stride || cy + r + 4 > height)
        return 2;
    const NccPatchStats ps = nccPatchStats(patch);
    float bestNum2 = 1.f, bestV = 1.f;
    int32_t bestNum = 0, bestWinV = 0;
    int bx = 0, by = 0;
    for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) {
            if (dx * dx + dy * dy > r * r)
                continue;
            int32_t num = 0, v = 0;
            nccWindow(patch, ps, src, stride, cx + dx, cy + dy, num, v);
            if (num <= 0)
                continue;
            const float n2 = static_cast<float>(num) * static_cast<float>(num);
            if (n2 * bestV > bestNum2 * static_cast<float>(v)) {
                bestNum2 = n2;
                bestV = static_cast<float>(v);
                bestNum = num;
                bestWinV = v;
                bx = dx;
                by = dy;
            }
        }
    }
    if (bestNum == 0 || ps.v <= 0 || bestWinV <= 0)
        return 3;
    *bestX = static_cast<uint16_t>(cx + bx);
    *bestY = static_cast<uint16_t>(cy + by);
    *score = nccScore(bestNum, bestWinV, ps.v);
    if (subPixel) {
        float ox = 0.f, oy = 0.f;
        nccSubPixelOffsets(patch, ps, src, stride, cx, cy, r, bx, by, *score, ox, oy);
        if (subX)
            *subX = ox;
        if (subY)
            *subY = oy;
        return 0;
    }
    if (subX)
        *subX = static_cast<float>(*bestX);
    if (subY)
        *subY = static_cast<float>(*bestY);
    return 0;
}

} // extern "C"

namespace rapvis_test {

void setNCCCircleResult(int status, int bestX, int bestY, int score, float subX, float subY) {
    gNccForce.active = true;
    gNccForce.status = status;
    gNccForce.x = bestX;
    gNccForce.y = bestY;
    gNccForce.score = score;
    gNccForce.subX = subX;
    gNccForce.subY = subY;
}

void clearNCCCircleResult() { gNccForce.active = false; }

} // namespace rapvis_test
