// The plain forms of the stand-in's rewritten kernels: straight loops over
// every tap with a clamp on each, as the kernels were first written. The
// tests hold the fast kernels to these bit for bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rapvis_plain {

// Patch rows 12 bytes apart; planes 9 rows of 12, columns 9..11 zero.
inline void harrisGrad(const uint8_t* patch, int16_t* xx, int16_t* yy, int16_t* xy) {
    // Gradients are taken for the inner 9 x 9 pixels of an 11 x 11 area; its outer ring serves
    // only as neighbours.
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 12; ++c) {
            const int o = r * 12 + c;
            if (c >= 9) {
                xx[o] = yy[o] = xy[o] = 0;
                continue;
            }
            const uint8_t* p = patch + (r + 1) * 12 + (c + 1);
            // The halved difference lies in -128 to 127, so products reach at most 16384 and fit
            // int16_t. The shift rounds down: 3 gives 1, but -3 gives -2.
            const int ix = (p[1] - p[-1]) >> 1;
            const int iy = (p[12] - p[-12]) >> 1;
            xx[o] = static_cast<int16_t>(ix * ix);
            yy[o] = static_cast<int16_t>(iy * iy);
            xy[o] = static_cast<int16_t>(ix * iy);
        }
}

// Planes 12 apart; the first largest positive response of the 5 x 5 candidates.
inline void harrisCornerScore(const int16_t* xx, const int16_t* xy, const int16_t* yy, int* index, int* score) {
    // Starting from 0 lets only positive responses win. 64 bits are needed because the squared
    // trace can pass 2^32 / 2.
    long long best = 0;
    int bestIndex = -1;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            const int o = r * 12 + c;
            const long long a = xx[o], b = xy[o], d = yy[o];
            const long long tr = a + d;
            // Determinant minus a sixteenth of the squared trace. With b = 0, a = d = 100 scores
            // 10000 - 2500 = 7500, while a = 100, d = 0 scores -625 and is passed over.
            const long long s = a * d - b * b - (tr * tr) / 16;
            if (s > best) {
                best = s;
                bestIndex = r * 5 + c;
            }
        }
    // With no positive response, index and score keep the caller's values.
    if (bestIndex < 0)
        return;
    *index = bestIndex;
    *score = static_cast<int>(std::min<long long>(best, 2147483647));
}

// Sums all 25 products before rounding once; rounding after a horizontal and again after a
// vertical pass could give other values.
inline void gaussian5x5s16(const int16_t* src, int width, int height, int16_t* dst, int srcStride, int dstStride) {
    static const int k[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int sum = 0;
            for (int i = 0; i < 5; ++i) {
                const int sy = std::min(std::max(y + i - 2, 0), height - 1);
                for (int j = 0; j < 5; ++j) {
                    const int sx = std::min(std::max(x + j - 2, 0), width - 1);
                    sum += k[i] * k[j] * src[sy * srcStride + sx];
                }
            }
            // The weights add up to 256, and 128 rounds halves up: a constant 100 gives (25600 +
            // 128) >> 8 = 100.
            dst[y * dstStride + x] = static_cast<int16_t>((sum + 128) >> 8);
        }
}

// The 3x3 binomial as first written: every tap clamped, from a copy of the
// whole source when filtering in place.
inline int32_t gaussian3x3u8(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                             uint8_t* dst, uint32_t dstStride, int32_t blurBorder) {
    if (!src || !dst || srcStride < srcWidth || dstStride < srcWidth || srcWidth == 0 || srcHeight == 0)
        return -1;
    std::vector<uint8_t> copy;
    if (src == dst) {
        // The copy ends at the last pixel of the last row, because the padding after it need not
        // exist.
        copy.assign(src, src + (srcHeight - 1) * static_cast<size_t>(srcStride) + srcWidth);
        src = copy.data();
    }
    const int w = static_cast<int>(srcWidth), h = static_cast<int>(srcHeight);
    const int k[3] = {1, 2, 1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // With blurBorder zero the outermost pixels are copied; otherwise the clamps below
            // repeat the edge for them.
            const bool isBorder = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            if (isBorder && !blurBorder) {
                dst[y * static_cast<size_t>(dstStride) + x] = src[y * static_cast<size_t>(srcStride) + x];
                continue;
            }
            int sum = 0;
            for (int i = -1; i <= 1; ++i) {
                const int sy = std::min(std::max(y + i, 0), h - 1);
                for (int j = -1; j <= 1; ++j) {
                    const int sx = std::min(std::max(x + j, 0), w - 1);
                    sum += k[i + 1] * k[j + 1] * src[sy * static_cast<size_t>(srcStride) + sx];
                }
            }
            // The weights add up to 16, so 8 rounds to nearest: a sum of 24 gives 32 >> 4 = 2.
            dst[y * static_cast<size_t>(dstStride) + x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
    return 0;
}

// FAST as first written: the segment test by counting runs over two turns of
// the circle, the score summed over all 16 pixels, and suppression scoring
// each neighbour again. The mask zoom is the s with width >> s == maskWidth;
// the argument checks are the kernel's.
struct FastMask {
    const uint8_t* bits = nullptr;
    uint32_t width = 0, height = 0, rowBytes = 0;
    int shift = 0;
    // A set bit excludes the pixel, as scoreAt treats it like one outside the scan area; without
    // bits nothing is excluded.
    bool isSet(uint32_t x, uint32_t y) const {
        if (!bits)
            return false;
        // The clamp gives leftover pixels to the last cell: width 41 at shift 2 has 10 mask
        // columns, and x = 40 would fall in column 10 but uses 9.
        const uint32_t bx = std::min(x >> shift, width - 1);
        const uint32_t by = std::min(y >> shift, height - 1);
        // The highest bit is the leftmost pixel: bx = 10 reads bit 5 of byte 1.
        return (bits[by * rowBytes + (bx >> 3)] >> (7 - (bx & 7))) & 1;
    }
};

// Returns -1 for a non-corner. Otherwise the pixels of the passing run add at least 1 each, so the
// score is no less than arc.
inline int fastScore(const uint8_t* p, uint32_t stride, int b, int arc) {
    static const int circle[16][2] = {{0, -3}, {1, -3}, {2, -2}, {3, -1}, {3, 0},   {3, 1},   {2, 2},   {1, 3},
                                      {0, 3},  {-1, 3}, {-2, 2}, {-3, 1}, {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}};
    const int c = p[0];
    int brighter = 0, darker = 0;
    bool passes = false;
    // Two turns let a run cross the table's end: with arc 9, entries 12 to 15 and then 0 to 4
    // complete the run at k = 20.
    for (int k = 0; k < 32 && !passes; ++k) {
        // The stride is made signed before the product, because the row offsets can be negative.
        const int v = p[circle[k & 15][1] * static_cast<long>(stride) + circle[k & 15][0]];
        brighter = v > c + b ? brighter + 1 : 0;
        darker = v < c - b ? darker + 1 : 0;
        passes = brighter >= arc || darker >= arc;
    }
    if (!passes)
        return -1;
    int bright = 0, dark = 0;
    // Only the excess over the barrier counts: c = 100, b = 10 and v = 130 add 20 to bright.
    for (const auto& o : circle) {
        const int v = p[o[1] * static_cast<long>(stride) + o[0]];
        if (v > c + b)
            bright += v - c - b;
        else if (v < c - b)
            dark += c - v - b;
    }
    return std::max(bright, dark);
}

// maskBits null: the unmasked entry.
inline int32_t fast(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride, int32_t barrier,
                    uint32_t border, uint32_t* xy, int32_t* scores, uint32_t maxCount, uint32_t* count,
                    const uint8_t* maskBits, uint32_t maskWidth, uint32_t maskHeight, int32_t nms, int arc) {
    FastMask mask;
    if (maskBits) {
        if (maskWidth == 0 || maskHeight == 0)
            return -1;
        mask.bits = maskBits;
        mask.width = maskWidth;
        mask.height = maskHeight;
        mask.rowBytes = (maskWidth + 7) / 8;
        // Finds the zoom by halving: width 64 with maskWidth 16 stops at shift 2. A width that no
        // shift reaches, such as 15, is refused below.
        while (mask.shift < 8 && (width >> mask.shift) > maskWidth)
            ++mask.shift;
        if ((width >> mask.shift) != maskWidth)
            return -1;
    }
    if (!src || !xy || !scores || !count || stride < width || barrier < 0)
        return -1;
    *count = 0;
    // The circle reaches 3 pixels out, so a smaller border is raised to 3.
    const uint32_t edge = std::max<uint32_t>(3, border);
    if (width <= 2 * edge || height <= 2 * edge)
        return 0;
    // Excluded neighbours score -1 like non-corners, so they can never suppress a corner.
    auto scoreAt = [&](uint32_t x, uint32_t y) -> int {
        if (x < edge || y < edge || x >= width - edge || y >= height - edge || mask.isSet(x, y))
            return -1;
        return fastScore(src + y * static_cast<size_t>(stride) + x, stride, barrier, arc);
    };
    for (uint32_t y = edge; y < height - edge && *count < maxCount; ++y)
        for (uint32_t x = edge; x < width - edge && *count < maxCount; ++x) {
            const int s = scoreAt(x, y);
            if (s < 0)
                continue;
            bool keep = true;
            for (int dy = -1; dy <= 1 && keep && nms; ++dy)
                for (int dx = -1; dx <= 1 && keep; ++dx) {
                    if (!dx && !dy)
                        continue;
                    const int n = scoreAt(x + dx, y + dy);
                    // Ties go to the pixel met first in the scan: it needs only >= against later
                    // neighbours, while the later one needs > against it. Two equal adjacent
                    // corners thus leave one.
                    keep = (dy < 0 || (dy == 0 && dx < 0)) ? s > n : s >= n;
                }
            if (!keep)
                continue;
            xy[2 * *count] = x;
            xy[2 * *count + 1] = y;
            scores[*count] = s;
            ++*count;
        }
    return 0;
}

} // namespace rapvis_plain
