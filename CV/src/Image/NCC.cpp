/*
 * Finds where an 8 x 8 patch fits best in an image by scoring the offsets in a circle around a
 * centre with normalised cross-correlation. The find overloads rest on sweep, which fills
 * summed-area tables and a numerator table; score and sub-pixel fit are then read back from these.
 * The float overload can hand the whole search to the library instead. The tables belong to the
 * object and describe its last sweep, so getNCC and refinement need a sweep first, and one object
 * cannot run two searches at once.
 */
#include "AR/CV/Image/NCC.h"

#include "AR/CV/Fitting.h"
#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Math/Saturate.h"

#include <rapvis_cv.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace AR {
namespace CV {
namespace {

// Returns 64 times the variance, as squared sum minus sum * sum / 64, which keeps it an integer. A
// flat patch of value 10 gives 6400 - 640 * 640 / 64 = 0. The largest sum, 16320, squares to
// 266342400 and fits an int.
int patchVariance(const NCC::Patch& patch) {
    patch.calculateSums();
    const int s = patch.getSum();
    return patch.getSquaredSum() - int(uint32_t(s * s) >> 6);
}

} // namespace

NCC::NCC() {
    for (int i = 0; i < AREA_SIZE; ++i) {
        // The zero row and column form the rim of the summed-area tables, so windows at the top or
        // left edge of the area need no special case.
        sumTable[0][i] = sumTable[i][0] = 0;
        squaredSumTable[0][i] = squaredSumTable[i][0] = 0;
    }
    // Never read before a search writes it; cleared so that it never holds garbage.
    std::memset(numeratorTable, 0, sizeof numeratorTable);
}

// Entry [j][i] becomes the sum over the first j rows and i columns of the area starting at begin.
// The rim takes one extra row and column, hence the area must be smaller than AREA_SIZE. A
// rejected area leaves the previous tables in place.
void NCC::buildSummedAreaTables(const Image8& image, const Math::Vec2I& begin, const Math::Vec2I& end) {
    const int areaW = end(0) - begin(0), areaH = end(1) - begin(1);
    if (!AR_CHECK(areaW<AREA_SIZE && areaH<AREA_SIZE))
        return;
    if (!AR_CHECK(begin(0) >= 0 && begin(1) >= 0 && end(0) <= image.width() && end(1) <= image.height()) ||
        areaW <= 0 || areaH <= 0 || !image.pixels())
        return;
    // 18 is the side for the largest radius that sweep accepts: 2 * 5 + 8.
    if (areaW == 18 && areaH == 18) {
        rvsIntegratePatch18x18u8_v2(image.pixels(), image.width(), image.height(), image.stride(), begin(0),
                                    begin(1), &sumTable[0][0], &squaredSumTable[0][0]);
        return;
    }
    for (int j = 0; j < areaH; ++j) {
        const unsigned char* row = image.pixels() + size_t(begin(1) + j) * image.stride() + begin(0);
        int32_t rowSum = 0, rowSq = 0;
        for (int c = 0; c < areaW; ++c) {
            rowSum += row[c];
            rowSq += row[c] * row[c];
            // Row sum so far plus the entry above. Pixels 3, 5 over 2, 4 give 3, 8 in the first
            // row and 5, 14 in the second, where 14 is 6 + 8.
            sumTable[j + 1][c + 1] = rowSum + sumTable[j][c + 1];
            squaredSumTable[j + 1][c + 1] = rowSq + squaredSumTable[j][c + 1];
        }
    }
}

// Position (x0, y0) is the window's top left corner, counted from the start of the area. In sweep
// the offset (dx, dy) maps to (dx + r, dy + r) here and in numeratorTable alike: with r = 5,
// offset (-2, 3) is column 3, row 8.
void NCC::calcSums(int x0, int y0, int& sum, int& squaredSum) const {
    const int x1 = x0 + 8, y1 = y0 + 8;
    if (!AR_CHECK(x0>=0 && y0>=0 && x1<AREA_SIZE && y1<AREA_SIZE)) {
        sum = squaredSum = 0;
        return;
    }
    // The parts above and to the left are subtracted; their overlap goes away twice and is added
    // back once.
    const int nSum = sumTable[y1][x1] - sumTable[y0][x1] - sumTable[y1][x0] + sumTable[y0][x0];
    const int nSquaredSum =
        squaredSumTable[y1][x1] - squaredSumTable[y0][x1] - squaredSumTable[y1][x0] + squaredSumTable[y0][x0];
    AR_ASSERT(nSum>=0 && nSum<=AREA_SIZE*AREA_SIZE*255);
    AR_ASSERT(nSquaredSum>=0 && nSquaredSum<=AREA_SIZE*AREA_SIZE*255*255);
    sum = nSum;
    squaredSum = nSquaredSum;
}

int NCC::calcDotProduct(const Patch& patch, const Image8& image, int x, int y) const {
    // The window around (x, y) is not symmetric: it spans x - 4 to x + 3 and y - 4 to y + 3.
    if (!AR_CHECK(x >= 4 && y >= 4 && x + 4 <= image.width() && y + 4 <= image.height()) || !image.pixels())
        return 0;
    const unsigned char* p = patch.getPixels();
    int dot = 0;
    for (int r = 0; r < 8; ++r) {
        const unsigned char* row = image.pixels() + size_t(y - 4 + r) * image.stride() + (x - 4);
        for (int c = 0; c < 8; ++c)
            dot += p[8 * r + c] * row[c];
    }
    return dot;
}

void NCC::calcDotProducts(const Patch& patch, const Image8& image, int x, int y, int n, int* out) const {
    for (int i = 0; i < n; ++i)
        out[i] = calcDotProduct(patch, image, x + i, y);
}

bool NCC::tablePositionValid(int col, int row) const {
    return col >= 0 && row >= 0 && col + 8 < AREA_SIZE && row + 8 < AREA_SIZE;
}

// Uses the same 64-fold scale as patchVariance, so one minVariance can be compared with both.
int NCC::windowVariance(int col, int row) const {
    int s, q;
    calcSums(col, row, s, q);
    return q - int(uint32_t(s * s) >> 6);
}

// Scales the correlation so that a perfect match is 128. If half the pixels are 0 and half are 16
// in both patch and window, the variance terms and the numerator are all 4096, giving 4096 / 64 /
// 64 * 128 = 128. The result -127 reports a variance below the minimum.
int NCC::getNCC(int col, int row, float patchInvNorm, bool checkVariance, int minVariance) const {
    if (!AR_CHECK(tablePositionValid(col, row)))
        return 0;
    const int v = windowVariance(col, row);
    if (checkVariance && v < minVariance)
        return -127;
    // A flat window has no defined correlation and would divide by zero, so it scores 0.
    if (v <= 0)
        return 0;
    const float numerator = float(numeratorTable[row][col]);
    return int(((1.f / sqrtf(float(v))) * numerator) * patchInvNorm * 128.f);
}

// Integer counterpart of the float version, without a variance test. Each product is formed in 64
// bits and shifted back by 16 before the next step, so the order of multiplications and shifts
// sets the precision.
int NCC::getNCC(int col, int row, const Math::Fx32_T<16>& patchInvNorm) const {
    if (!AR_CHECK(tablePositionValid(col, row)))
        return 0;
    const int64_t windowInvNorm = Math::FxOps::invSqrt_15dot16(windowVariance(col, row));
    const int64_t numerator = numeratorTable[row][col];
    return int(((((numerator * windowInvNorm) >> 16) * patchInvNorm.raw) >> 16) >> 9);
}

// Tries the offsets inside the circle and leaves the best in best, relative to the centre. The
// return value says whether the search could run; improved says whether an offset with positive
// correlation won. FLOAT selects float comparisons and the library's dot products, otherwise
// 64-bit integers and the plain loop are used.
template <bool FLOAT>
bool NCC::sweep(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius, Math::Vec2I& best,
                bool& improved) {
    best = Math::Vec2I(0, 0);
    improved = false;
    const int r = radius, cx = centre(0), cy = centre(1);
    if (r < 1 || r > 5)
        return false;
    // Windows reach only cx + r + 3, but the bound is strict and keeps one more column: the
    // library call below may be asked for one position past the last offset.
    if (!(cx >= r + 4 && cx < image.width() - (r + 4) && cy >= r + 4 && cy < image.height() - (r + 4)))
        return false;
    const Math::Vec2I begin(cx - r - 4, cy - r - 4);
    buildSummedAreaTables(image, begin, Math::Vec2I(begin(0) + 2 * r + 8, begin(1) + 2 * r + 8));
    patch.calculateSums();
    const int P = patch.getSum();
    float bestNum2F = 1.f, bestVF = 1.f;
    int64_t bestNum2 = 1, bestV = 1;
    const int radrad = r * r;
    for (int dy = -r; dy <= r; ++dy) {
        const int yy = dy * dy;
        int xtest = -r;
        // Finds the left end of the circle on this row. For r = 5 and dy = -4, x * x may be at
        // most 9, so x0 = -3 and the row has 7 offsets.
        while (xtest * xtest + yy > radrad)
            ++xtest;
        AR_ASSERT(xtest<1);
        const int x0 = xtest, row = dy + r;
        // Positions outside the circle get a negative mark, so that refinement never takes a value
        // left over from an earlier search.
        for (int col = 0; col <= 2 * r; ++col)
            if (col < x0 + r || col > r - x0)
                numeratorTable[row][col] = -128;
        const int count = 1 - 2 * x0;
        int dots[12];
        // count is odd and gets rounded up to even, at most from 11 to 12, which sets the size of
        // dots; the extra product is ignored. If the library reports failure, the plain loop
        // computes the row again.
        if (!FLOAT ||
            rvsDotProduct8x8u8(patch.getPixels(), image.pixels(), uint16_t(image.stride()), uint16_t(image.height()),
                               uint16_t(cx + x0), uint16_t(cy + dy), uint32_t((count + 1) & ~1), dots) != 0)
            calcDotProducts(patch, image, cx + x0, cy + dy, count, dots);
        for (int i = 0; i < count; ++i) {
            const int x = x0 + i, col = x + r;
            AR_ASSERT(yy+x*x<=radrad);
            int s, q;
            calcSums(col, row, s, q);
            // 64 times the covariance: the dot product minus the product of both sums / 64. The
            // patch norm is the same for all offsets and can wait until the score is computed.
            const int numerator = dots[i] - ((s * P) >> 6);
            // Zero or negative correlation never wins, and the stored 0 also bars this position
            // from the sub-pixel fit.
            if (numerator <= 0) {
                numeratorTable[row][col] = 0;
                continue;
            }
            numeratorTable[row][col] = numerator;
            // A flat window does not reach this point: with all pixels equal to v, both terms of
            // the numerator are v * P, so it was dropped as 0.
            const int denomImage = q - int(uint32_t(s * s) >> 6);
            AR_ASSERT(denomImage>0);
            if (denomImage <= 0)
                continue;
            bool better;
            if (FLOAT) {
                // Compares numerator squared over variance by cross-multiplying, without roots or
                // divisions. A best of 100 with variance 400 loses to 90 with variance 225, as
                // 8100 * 400 = 3240000 exceeds 10000 * 225 = 2250000. On a tie the earlier offset
                // stays.
                const float refLeft = float(numerator) * float(numerator) * bestVF;
                const float refRight = bestNum2F * float(denomImage);
                AR_ASSERT(refLeft>=0 && refRight>=0);
                better = refLeft > refRight;
                if (better) {
                    bestNum2F = float(numerator) * float(numerator);
                    bestVF = float(denomImage);
                }
            } else {
                const int64_t refLeft = int64_t(numerator) * numerator * bestV;
                const int64_t refRight = bestNum2 * denomImage;
                AR_ASSERT(refLeft>=0 && refRight>=0);
                better = refLeft > refRight;
                if (better) {
                    bestNum2 = int64_t(numerator) * numerator;
                    bestV = denomImage;
                }
            }
            if (better) {
                best = Math::Vec2I(x, dy);
                improved = true;
            }
        }
    }
    return true;
}

// Gives 0 when the circle or radius does not allow a search, 1 when best is valid, and 2 when no
// offset correlates positively. sweepWindow merges 0 and 2 into false.
TRISTATE NCC::sweepWindowFloat(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
                               Math::Vec2I& best) {
    bool improved = false;
    if (!sweep<true>(patch, image, centre, radius, best, improved))
        return 0;
    return improved ? 1 : 2;
}

bool NCC::sweepWindow(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
                      Math::Vec2I& best) {
    bool improved = false;
    return sweep<false>(patch, image, centre, radius, best, improved) && improved;
}

// Returns whole-pixel positions: what the library writes through &out(0) and &out(1) is replaced
// by bestCol and bestRow. Its bounds are one pixel wider than those of sweep: with width 100 and
// radius 5, cx = 91 is accepted here but not there.
int NCC::findWithLibrary(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
                         Math::Vec2F& out) {
    out = Math::Vec2F(0.f, 0.f);
    const int cx = centre(0), cy = centre(1), r = radius;
    // The windows span cx - r - 4 .. cx + r + 3: a circle that does not fit is no match.
    if (!(cx - r >= 4 && cy - r >= 4 && cx + r + 4 <= image.width() && cy + r + 4 <= image.height()))
        return -129;
    uint16_t bestCol = 0, bestRow = 0;
    int32_t score = 0;
    const int result = rvsNCCPatchOnCircle8x8u8(patch.getPixels(), image.pixels(), uint16_t(image.stride()),
                                                uint16_t(image.bufferSize()(1)), uint16_t(cx), uint16_t(cy),
                                                uint16_t(r), &bestCol, &bestRow, &score, 0, &out(0), &out(1));
    out = Math::Vec2F(float(bestCol), float(bestRow));
    return libraryCircleResult(result, score, Math::Vec2I(bestCol, bestRow), out, image);
}

// Maps the library's status to the codes of find: the score on 0, -129 on 1 or 2, and -127 on 3.
int NCC::libraryCircleResult(int result, int32_t score, const Math::Vec2I& bestPos, const Math::Vec2F& nOutputPos,
                             const Image8& nImage) {
    switch (result) {
    case 0:
        AR_ASSERT(bestPos(0)<nImage.width() && bestPos(1)<nImage.height());
        AR_ASSERT(nOutputPos(0)>=0 && nOutputPos(1)>=0 && nOutputPos(0)<nImage.width() && nOutputPos(1)<nImage.height());
        return score;
    case 1:
    case 2:
        return -129;
    case 3:
        return -127;
    default:
        AR_ASSERT(false);
        return -129;
    }
}

// Which fits the neighbourhood of the best offset allows: inside the window
// on an axis means -r < b < r - 1, and every neighbour used must correlate.
NCC::Refinement NCC::refinement(int bx, int by, int r) const {
    const int col = bx + r, row = by + r;
    auto positive = [&](int dx, int dy) { return numeratorTable[row + dy][col + dx] > 0; };
    // Tested before positive() is called, since a best offset on the rim would index outside the
    // table. For r = 5 this allows -4 to 3; for r = 1 it allows nothing, so such a search stays on
    // whole pixels.
    const bool xInside = -r < bx && bx < r - 1, yInside = -r < by && by < r - 1;
    Refinement fit;
    fit.both = xInside && yInside;
    for (int dy = -1; dy <= 1 && fit.both; ++dy)
        for (int dx = -1; dx <= 1 && fit.both; ++dx)
            fit.both = (dx == 0 && dy == 0) || positive(dx, dy);
    // Each axis stands alone here, so x can still be refined when y or a diagonal neighbour rules
    // out the joint fit.
    fit.x = xInside && positive(-1, 0) && positive(1, 0);
    fit.y = yInside && positive(0, -1) && positive(0, 1);
    return fit;
}

// Returns the score, -129 if the circle cannot be searched, or -127 if variance or correlation is
// too low. A match has a positive numerator, so its score cannot be mistaken for either code. On
// failure the sweep path leaves out unchanged, while the library path has already written it.
int NCC::find(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius, Math::Vec2F& out,
              bool subPixel, bool checkVariance, int minVariance) {
    if (checkVariance) {
        // Rejects a weak patch before the costly search; the library route below is open only when
        // no variance check and no sub-pixel fit is asked for.
        if (minVariance > patchVariance(patch))
            return -127;
    } else if (Common::OS::getAlignment(image.pixels()) >= 16 && radius <= 5 && image.stride() % 8 == 0 &&
               !subPixel && image.stride() <= 65535 && image.bufferSize()(1) <= 65535) {
        return findWithLibrary(patch, image, centre, radius, out);
    }
    Math::Vec2I best;
    const TRISTATE t = sweepWindowFloat(patch, image, centre, radius, best);
    if (t == 0)
        return -129;
    if (t == 2)
        return -127;
    // The root is not zero: a flat patch makes all numerators 0 and has already returned -127.
    const float patchInvNorm = 1.f / sqrtf(float(patchVariance(patch)));
    const int r = radius, bx = best(0), by = best(1);
    const int col = bx + r, row = by + r;
    // The patch passed this test earlier; now the winning window must have enough contrast too.
    if (checkVariance && minVariance > windowVariance(col, row))
        return -127;
    const int score = getNCC(col, row, patchInvNorm, false, 0);
    float ox = 0.f, oy = 0.f;
    if (subPixel) {
        auto sc = [&](int dx, int dy) { return getNCC(col + dx, row + dy, patchInvNorm, false, 0); };
        const Refinement fit = refinement(bx, by, r);
        const float M = float(score);
        if (fit.both) {
            const float L = float(sc(-1, 0)), R = float(sc(1, 0)), T = float(sc(0, -1)), B = float(sc(0, 1));
            const float gx = (R - L) / 2.f, gy = (B - T) / 2.f;
            // Fits a quadratic surface to the 3 x 3 scores and moves to its stationary point. With
            // M = 120, L = 90, R = 110 and T = B = 100 and no cross term, gx = 10 and dxx = dyy =
            // -40, so ox = 400 / 1600 = 0.25.
            const float dxx = L + R - 2.f * M, dyy = T + B - 2.f * M;
            const float dxy = (float(sc(1, 1)) - float(sc(1, -1)) - float(sc(-1, 1)) + float(sc(-1, -1))) * 0.25f;
            const float det = dxx * dyy - dxy * dxy;
            if (det != 0.f) {
                ox = -(dyy * gx - dxy * gy) / det;
                oy = -(dxx * gy - dxy * gx) / det;
                // An offset of more than one pixel lies outside the fitted neighbourhood, so that
                // axis falls back to the whole pixel.
                if (!(ox >= -1.f && ox <= 1.f))
                    ox = 0.f;
                if (!(oy >= -1.f && oy <= 1.f))
                    oy = 0.f;
            }
        } else {
            // Without a full neighbourhood, each usable axis gets its own parabola, limited to
            // half a pixel.
            if (fit.x)
                ox = std::max(-0.5f, std::min(0.5f, Fitting::fitParabola(sc(-1, 0), score, sc(1, 0))));
            if (fit.y)
                oy = std::max(-0.5f, std::min(0.5f, Fitting::fitParabola(sc(0, -1), score, sc(0, 1))));
        }
    }
    out = Math::Vec2F(float(centre(0) + bx) + ox, float(centre(1) + by) + oy);
    return score;
}

int NCC::find(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
              Math::Vector<double, 2>& out, bool subPixel) {
    Math::Vec2F f(0.f, 0.f);
    // The search writes to a local, so out keeps its value on failure. The 1500 has no effect
    // because the variance check is off.
    const int result = find(patch, image, centre, radius, f, subPixel, false, 1500);
    if (result != -129 && result != -127)
        out = Math::Vector<double, 2>(double(f(0)), double(f(1)));
    return result;
}

// Fixed-point search without library calls or a variance check. Unlike the float overload it
// returns -129 both for a circle that does not fit and for a search without positive correlation.
int NCC::find(const Patch& patch, const Image8& image, const Math::Vec2I& centre, int radius,
              Math::Vector<Math::Fx32_T<16>, 2>& out, bool subPixel) {
    using Fx = Math::Fx32_T<16>;
    Math::Vec2I best;
    if (!sweepWindow(patch, image, centre, radius, best))
        return -129;
    const Fx patchInvNorm = Fx::fromRaw(Math::FxOps::invSqrt_15dot16(patchVariance(patch)));
    const int r = radius, bx = best(0), by = best(1);
    const int col = bx + r, row = by + r;
    const int score = getNCC(col, row, patchInvNorm);
    int64_t ox = 0, oy = 0;
    if (subPixel) {
        auto sc = [&](int dx, int dy) { return int64_t(getNCC(col + dx, row + dy, patchInvNorm)); };
        const Refinement fit = refinement(bx, by, r);
        const int64_t M = score;
        const int64_t one = int64_t(1) << 16;
        if (fit.both) {
            // 16.16 values in 64 bits, so that products of large curvatures cannot wrap.
            const int64_t L = sc(-1, 0), R = sc(1, 0), T = sc(0, -1), B = sc(0, 1);
            // Multiplying by 32768 halves the difference and converts it to 16.16 at once: 20
            // becomes 655360, which is 10.0. In the same way 16384 stands for a quarter in dxy.
            const int64_t gx = (R - L) * 32768, gy = (B - T) * 32768;
            const int64_t dxx = (L + R - 2 * M) * 65536, dyy = (T + B - 2 * M) * 65536;
            const int64_t dxy = (sc(1, 1) - sc(1, -1) - sc(-1, 1) + sc(-1, -1)) * 16384;
            const int64_t det = (dxx * dyy - dxy * dxy) >> 16;
            if (det != 0) {
                const int64_t invDet = Math::FxOps::inverse15dot16(Math::saturate32(det));
                ox = -((((dyy * gx - dxy * gy) >> 16) * invDet) >> 16);
                oy = -((((dxx * gy - dxy * gx) >> 16) * invDet) >> 16);
                if (ox < -one || ox > one)
                    ox = 0;
                if (oy < -one || oy > one)
                    oy = 0;
            }
        } else {
            const Fx lo(-0.5f), hi(0.5f);
            auto parabola = [&](int64_t left, int64_t right) -> int64_t {
                AR_ASSERT((left<=M && M>=right) || (left>=M && M<=right));
                // The peak lies at (right - left) / (4 * M - 2 * (left + right)): 90, 120, 110
                // give 20 / 80, about 0.25. A zero denominator means the three scores lie on a
                // line, so there is no peak to move to.
                const int64_t denominator = 4 * M - 2 * (left + right);
                if (denominator == 0)
                    return 0;
                const int64_t inv = Math::FxOps::inverse15dot16(Math::saturate32(denominator * 65536));
                return Math::clamp(Fx::fromRaw(Math::saturate32((right - left) * inv)), lo, hi).raw;
            };
            if (fit.x)
                ox = parabola(sc(-1, 0), sc(1, 0));
            if (fit.y)
                oy = parabola(sc(0, -1), sc(0, 1));
        }
    }
    // Whole and fractional parts are joined in 64 bits, then saturated, because 16.16 cannot hold
    // coordinates of 32768 or more.
    out = Math::Vector<Fx, 2>(Fx::fromRaw(Math::saturate32(int64_t(centre(0) + bx) * 65536 + ox)),
                              Fx::fromRaw(Math::saturate32(int64_t(centre(1) + by) * 65536 + oy)));
    return score;
}

} // namespace CV
} // namespace AR
