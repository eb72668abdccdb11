/*
 * Picks matches from the score tables of an 8x8 patch search and refines them. The suppression
 * routines append strict local extrema to a list, and findMaximumBorderNCC then weighs that list
 * against scores at the row ends. The refine routines compute a sub-pixel offset around a peak,
 * while calculateMeasNoiseCov estimates its position uncertainty from two Gaussian tables. The
 * score tables and tableWidth are shared members that must already be filled for the same
 * SearchArea, because positions are turned into indices relative to its minX and minY.
 */
#include "AR/CV/Image/PatchMatch8x8.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace CV {

namespace {

// Samples the normal distribution from z = -6 to 6 in steps of 0.1, so entry 70 belongs to z = 1.
// calculateMeasNoiseCov computes its index with the same scale, so range, step and size have to
// change together.
PatchMatch8x8::LookupTable normalTable(bool densityOverDistribution) {
    PatchMatch8x8::LookupTable t;
    for (int i = 0; i < 121; ++i) {
        const double z = -6.0 + 0.1 * i;
        const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
        const double pdf = std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI);
        t.values[i] = float(densityOverDistribution ? pdf / cdf : cdf);
    }
    return t;
}

} // namespace

const PatchMatch8x8::LookupTable PatchMatch8x8::cdfGaussLookupTable = normalTable(false);
const PatchMatch8x8::LookupTable PatchMatch8x8::pdfDivCdfLookupTable = normalTable(true);

// Fits a parabola through the score at p and its two neighbours, separately for x and y. Where a
// neighbour is out of range or unsearched, offset keeps the caller's value for that axis.
void PatchMatch8x8::refineToSubPixelSSD(const SearchArea& area, const Math::Vec2I& p, float score,
                                        Math::Vec2F& offset) const {
    const uint32_t unsearched = 0xFFFFFFFFu;
    auto ssdAt = [&](int x, int y) { return ssdTable[uint32_t(tableIndex(area, x, y))]; };
    // The right and lower bounds come from minX and minY: for a symmetric
    // area the last refinable column is maxX - 2.
    if (area.minX < p(0) && p(0) < -area.minX - 1) {
        const uint32_t l = ssdAt(p(0) - 1, p(1)), r = ssdAt(p(0) + 1, p(1));
        if (l != unsearched && r != unsearched) Fitting::fitParabola(ssdScore(l), score, ssdScore(r), offset(0));
    }
    if (area.minY < p(1) && p(1) < -area.minY - 1) {
        const uint32_t u = ssdAt(p(0), p(1) - 1), d = ssdAt(p(0), p(1) + 1);
        if (u != unsearched && d != unsearched) Fitting::fitParabola(ssdScore(u), score, ssdScore(d), offset(1));
    }
}

// Uses a joint quadratic in x and y when all eight neighbours have a positive numerator, and
// otherwise tries one parabola per axis. If neither applies, offset is not written, so the caller
// has to initialise it.
void PatchMatch8x8::refineToSubPixelNCC(const SearchArea& area, const Math::Vec2I& p, float patchNorm,
                                        bool integerScore, Math::Vec2F& offset) const {
    auto scoreAt = [&](int x, int y) {
        if (patchNorm == 0.0f) return nccScoreTable[uint32_t(tableIndex(area, x, y))];
        return calcScoreNCC(x - area.minX, y - area.minY, patchNorm, integerScore);
    };
    auto positive = [&](int x, int y) { return nccNumTable[uint32_t(tableIndex(area, x, y))] > 0; };
    const float c = scoreAt(p(0), p(1));
    const bool insideX = area.minX < p(0) && p(0) < area.maxX;
    const bool insideY = area.minY < p(1) && p(1) < area.maxY;
    if (insideX && insideY) {
        bool all = true;
        for (int dy = -1; dy <= 1 && all; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if ((dx != 0 || dy != 0) && !positive(p(0) + dx, p(1) + dy)) {
                    all = false;
                    break;
                }
        if (all) {
            auto s = [&](int dx, int dy) { return scoreAt(p(0) + dx, p(1) + dy); };
            // The extremum lies at minus the inverse Hessian times the gradient. With neighbours
            // 80 and 90 around c = 100 and no cross term, gx = 5 and hxx = -30, so ox is 5 / 30,
            // about 0.17 towards the higher side.
            const float gx = (s(1, 0) - s(-1, 0)) / 2.0f;
            const float gy = (s(0, 1) - s(0, -1)) / 2.0f;
            const float hxx = s(1, 0) + s(-1, 0) - 2.0f * c;
            const float hyy = s(0, 1) + s(0, -1) - 2.0f * c;
            const float hxy = (s(1, 1) + s(-1, -1) - s(1, -1) - s(-1, 1)) / 4.0f;
            const float det = hxx * hyy - hxy * hxy;
            if (det == 0.0f) {
                offset = Math::Vec2F(0.0f, 0.0f);
                return;
            }
            float ox = (hxy * gy - hyy * gx) / det;
            float oy = (hxy * gx - hxx * gy) / det;
            // A step beyond one pixel is not trusted, axis by axis.
            if (!(ox >= -1.0f && ox <= 1.0f)) ox = 0.0f;
            // The negated range test is also true for NaN, which therefore becomes 0 as well.
            if (!(oy >= -1.0f && oy <= 1.0f)) oy = 0.0f;
            offset = Math::Vec2F(ox, oy);
            return;
        }
    }
    // Capping the neighbours at c keeps the centre the highest sample, so the fit does not see a
    // slope that runs on past a neighbour.
    if (insideX && positive(p(0) - 1, p(1)) && positive(p(0) + 1, p(1)))
        Fitting::fitParabola(std::min(scoreAt(p(0) - 1, p(1)), c), c, std::min(scoreAt(p(0) + 1, p(1)), c), offset(0));
    if (insideY && positive(p(0), p(1) - 1) && positive(p(0), p(1) + 1))
        Fitting::fitParabola(std::min(scoreAt(p(0), p(1) - 1), c), c, std::min(scoreAt(p(0), p(1) + 1), c), offset(1));
}

namespace {

// Visits the interior positions (rows 1 .. n-2, columns x0+1 .. x1-1) left to
// right; visit answers how many columns to advance.
template <class T, class VISIT>
void forInteriorPositions(const PatchMatch8x8::SearchArea& area, int tableWidth, const T* table, VISIT visit) {
    const int rows = int(area.spans.size());
    // The outermost rows are left out so that a visitor may read the rows above and below its
    // element. The step returned by visit must be at least 1, or the inner loop would not end.
    for (int r = 1; r < rows - 1; ++r) {
        const Math::Vec2I& span = area.spans[uint32_t(r)];
        for (int x = span(0) + 1; x <= span(1) - 1;)
            x += visit(x, area.minY + r, table + (x - area.minX) + tableWidth * r);
    }
}

PatchMatch8x8::Match matchAt(int x, int y, float score) {
    return PatchMatch8x8::Match{Math::Vec2F(float(x), float(y)), score, Math::Matrix<float, 2, 2>(0.0f, 0.0f, 0.0f, 0.0f)};
}

} // namespace

// Equal neighbouring minima rule each other out, so a flat bottom yields no match. An unsearched
// neighbour holds the largest possible value and does not prevent one.
void PatchMatch8x8::supressNonMaxSSD(const SearchArea& area, float threshold, MatchVector& list) const {
    const float t = 128.0f - threshold;
    // Turns the score threshold into a bound on the raw sum, so scores are computed for accepted
    // positions alone. A threshold of 120 gives t = 8 and a limit of 64 * 64 = 4096.
    const uint32_t limit = 64u * static_cast<uint32_t>(t * t + 0.5f);
    const int W = tableWidth;
    forInteriorPositions(area, W, ssdTable.data(), [&](int x, int y, const uint32_t* e) {
        const uint32_t v = *e;
        if (v <= limit && v < e[1] && v < e[-1] && v < e[-W - 1] && v < e[-W] && v < e[-W + 1] && v < e[W - 1] &&
            v < e[W] && v < e[W + 1])
            list.push_back(matchAt(x, y, ssdScore(v)));
        return e[1] > v ? 2 : 1; // a larger right neighbour cannot be a minimum
    });
}

void PatchMatch8x8::supressNonMaxNCC(const SearchArea& area, float threshold, MatchVector& list) const {
    const int W = tableWidth;
    forInteriorPositions(area, W, nccScoreTable.data(), [&](int x, int y, const float* e) {
        const float s = *e;
        if (s >= threshold && s > e[1] && s > e[-1] && s > e[-W - 1] && s > e[-W] && s > e[-W + 1] && s > e[W - 1] &&
            s > e[W] && s > e[W + 1])
            list.push_back(matchAt(x, y, s));
        return s > e[1] ? 2 : 1;
    });
}

// Run this after supressNonMaxNCC: ref is the best score already in list, or the threshold if list
// is empty, and the first and last column of each row are compared with it.
void PatchMatch8x8::findMaximumBorderNCC(const SearchArea& area, float threshold, const CONFIG& config,
                                         MatchVector& list) const {
    float ref = threshold;
    if (!list.empty()) {
        ref = list[0].score;
        for (const Match& m : list) ref = std::max(ref, m.score);
    }
    float bestBorder = ref;
    Math::Vec2I bestPos(0, 0);
    auto scoreAt = [&](int x, int y) { return nccScoreTable[uint32_t(tableIndex(area, x, y))]; };
    for (int r = 0; r < int(area.spans.size()); ++r) {
        const int y = area.minY + r;
        const Math::Vec2I& span = area.spans[uint32_t(r)];
        const int ends[2] = {span(0), span(1)};
        for (int k = 0; k < (span(0) == span(1) ? 1 : 2); ++k) {
            const int x = ends[k];
            const float s = scoreAt(x, y);
            if (s > bestBorder) {
                bestBorder = s;
                bestPos = Math::Vec2I(x, y);
            }
            // Border peaks are appended while spare capacity lasts, so this push_back does not
            // reallocate the list.
            if (s > threshold && (config.flags & FLAG_BORDER_MAXIMA) && list.capacity() > list.size()) {
                const bool peak = (x == area.minX || s > scoreAt(x - 1, y)) && (x == area.maxX || s > scoreAt(x + 1, y)) &&
                                  (y == area.minY || s > scoreAt(x, y - 1)) && (y == area.maxY || s > scoreAt(x, y + 1));
                if (peak) list.push_back(matchAt(x, y, s));
            }
        }
    }
    // A better score on the border discards the whole list, including border peaks added above.
    // With an interior best of 80 and a border score of 85, the result is that border position or
    // an empty list, depending on FLAG_BORDER_REPLACES.
    if (bestBorder > ref) {
        list.clear();
        if (config.flags & FLAG_BORDER_REPLACES)
            list.push_back(matchAt(bestPos(0), bestPos(1), bestBorder));
    }
}

// Weights each candidate position by the probability that its true score is the highest, then adds
// the spread of the weighted positions to cov. The weight is an integral over t, approximated by a
// sum with step sigma. varTable doubles as working storage: dropped candidates are set to 0 in the
// caller's table.
void PatchMatch8x8::calculateMeasNoiseCov(Math::Matrix<float, 2, 2>& cov, const SearchArea& area, float q, int m,
                                          float n, Common::Vector<int32_t>& varTable, float maxNcc,
                                          const CONFIG& config) const {
    const float N = config.noiseScoreScale;
    const float A = (N / std::sqrt(float(m))) * n;
    const float K = (1.0f / n) * (1.0f / n) + N * N;
    const float sigma = std::sqrt(q * q * K + 1.0f) * A;
    // Without a finite positive spread the levels cannot advance; only the floors apply.
    if (std::isfinite(sigma) && sigma > 0.0f) {
        const uint32_t size = nccScoreTable.size();
        AlignedVector<float> weight, spread;
        AlignedVector<int32_t> level;
        weight.assign(size, 0.0f);
        spread.assign(size, 0.0f);
        level.assign(size, 0);
        const float lo = maxNcc - 3.0f * sigma, hi = maxNcc + 3.0f * sigma;
        for (float t = lo; double(t) <= double(hi) + 0.00001;) {
            float P = 1.0f;
            for (int r = 0; r < int(area.spans.size()); ++r) {
                const int y = area.minY + r;
                for (int x = area.spans[uint32_t(r)](0); x <= area.spans[uint32_t(r)](1); ++x) {
                    const uint32_t i = uint32_t(tableIndex(area, x, y));
                    const int32_t var = varTable[i];
                    if (var <= 0) continue;
                    const float rho = nccScoreTable[i] / 128.0f;
                    // A spread of zero marks the first visit. The tests that drop a candidate do
                    // not depend on t, so the first pass settles the set and P covers the same
                    // candidates in later passes.
                    if (spread[i] == 0.0f) {
                        if (double(rho) < double(maxNcc) - 0.625) {
                            varTable[i] = 0;
                            continue;
                        }
                        spread[i] = A * std::sqrt(K / float(var) + 1.0f);
                    }
                    if (rho <= maxNcc - 3.0f * spread[i]) {
                        varTable[i] = 0;
                        continue;
                    }
                    const float z = (t - rho) / spread[i];
                    // Clamping happens in double because a far-off z could exceed the int range. z
                    // = 1.27 gives 72.7 and hence entry 72.
                    const double li = std::trunc(10.0 * double(z) + 60.0);
                    const int idx = li < 0.0 ? 0 : (li > 120.0 ? 120 : int(li));
                    level[i] = idx;
                    P *= cdfGaussLookupTable[idx];
                }
            }
            for (int r = 0; r < int(area.spans.size()); ++r) {
                const int y = area.minY + r;
                for (int x = area.spans[uint32_t(r)](0); x <= area.spans[uint32_t(r)](1); ++x) {
                    const uint32_t i = uint32_t(tableIndex(area, x, y));
                    if (varTable[i] <= 0) continue;
                    // P contains the cdf of each remaining candidate, so the pdf / cdf ratio
                    // cancels the candidate's own factor and leaves its density times the cdfs of
                    // the others. This needs the finished product, hence a second pass.
                    weight[i] += (sigma * P / spread[i]) * pdfDivCdfLookupTable[level[i]];
                }
            }
            const float next = t + sigma;
            if (next == t) break; // a step lost to rounding would never end
            t = next;
        }
        float mx = 0.0f, my = 0.0f;
        for (int r = 0; r < int(area.spans.size()); ++r) {
            const int y = area.minY + r;
            for (int x = area.spans[uint32_t(r)](0); x <= area.spans[uint32_t(r)](1); ++x) {
                const float w = weight[uint32_t(tableIndex(area, x, y))];
                if (w <= 0.0f) continue;
                mx += w * float(x);
                my += w * float(y);
            }
        }
        float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
        for (int r = 0; r < int(area.spans.size()); ++r) {
            const int y = area.minY + r;
            for (int x = area.spans[uint32_t(r)](0); x <= area.spans[uint32_t(r)](1); ++x) {
                const float w = weight[uint32_t(tableIndex(area, x, y))];
                if (w <= 0.0f) continue;
                sxx += w * (float(x) - mx) * (float(x) - mx);
                sxy += w * (float(x) - mx) * (float(y) - my);
                syy += w * (float(y) - my) * (float(y) - my);
            }
        }
        cov(0, 0) += sxx;
        cov(0, 1) += sxy;
        cov(1, 0) += sxy;
        cov(1, 1) += syy;
    }
    // The floor equals a standard deviation of a quarter pixel, so one dominant candidate with
    // almost no spread does not claim an exact position.
    if (cov(0, 0) < 0.0625f) cov(0, 0) = 0.0625f;
    if (cov(1, 1) < 0.0625f) cov(1, 1) = 0.0625f;
}

} // namespace CV
} // namespace AR
