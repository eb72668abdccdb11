// AR::CV::HermiteSplineInterpolation: a piecewise cubic Hermite spline over
// uniform bins, fitted once to a function and its derivative, then evaluated
// with one index computation and a cubic. The camera's distortion and
// undistortion tables are two of these.
//
// evaluate covers [x0, x1): the upper end is refused. After a fit that dropped
// its last bin the last bin is served by the cubic of the one before it.
// Fitting writes the spline; evaluating is const and may run on any thread.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace AR {
namespace CV {

template <class PREC>
class HermiteSplineInterpolation {
public:
    static constexpr size_t INIT_BINS = 1;

    struct Segment {
        PREC a0 = PREC(0), a1 = PREC(0), a2 = PREC(0), a3 = PREC(0);
        PREC start = PREC(-1);
    };

    bool isInit() const { return !segments.empty() && invBinWidth > PREC(0); }
    PREC rangeStart() const { return x0; }
    PREC rangeEnd() const { return x1; }
    size_t numSegments() const { return segments.size(); }
    const Segment& segment(size_t i) const { return segments[i]; }
    void clear() {
        segments.clear();
        x0 = x1 = invBinWidth = PREC(0);
    }

    bool evaluate(const PREC x, PREC& y) const {
        if (!isInit()) {
            AR_ASSERT(isInit());
            AR_LOG_ERROR("HermiteSplineInterpolation::Evaluate() - not initialized");
            return false;
        }
        // Written so that a NaN abscissa is outside the range too.
        if (!(x >= x0 && x < x1)) return false;
        size_t i = size_t((x - x0) * invBinWidth);
        if (i > segments.size() - 1) i = segments.size() - 1;
        const Segment& sg = segments[i];
        const PREC t = x - sg.start;
        y = sg.a0 + t * (sg.a1 + t * (sg.a2 + t * sg.a3));
        return true;
    }

    // Doubles the bin count from 1 until the error is below eps or maxBins is
    // reached; from lastBinExemptFrom bins on the last bin is tested apart and
    // dropped when it alone misses the target. Returns the achieved error.
    template <class FN>
    PREC setupHermiteCoeffs(const FN& fn, const AR::Math::Vector<PREC, 2>& rangeForApprox, bool weightBySqrt,
                            size_t MAX_BINS, PREC eps, size_t lastBinExemptFrom) {
        AR_ASSERT(rangeForApprox(1) > rangeForApprox(0));
        AR_ASSERT(MAX_BINS >= INIT_BINS);
        AR_ASSERT(eps > 0);
        segments.clear();
        invBinWidth = PREC(0);
        x0 = rangeForApprox(0);
        x1 = rangeForApprox(1);
        PREC error = std::numeric_limits<PREC>::infinity();
        // An empty or reversed range has no bin to fit; it reports as a failed fit.
        if (MAX_BINS == 0 || !(x1 > x0)) {
            AR_LOG_DEBUG("Fitted Hermite spline with %zu bins, maximum approximation error %f", segments.size(),
                         double(error));
            return error;
        }
        size_t n = 1;
        bool success = false;
        for (;;) {
            setupHermiteCoeffsInt(fn, n);
            error = testAccuracy(fn, weightBySqrt, 0, n < lastBinExemptFrom ? n : n - 1);
            if (error < eps) {
                success = true;
                break;
            }
            if (2 * n > MAX_BINS) break;
            n *= 2;
        }
        if (success && n >= lastBinExemptFrom) {
            const PREC lastError = testAccuracy(fn, weightBySqrt, n - 1, n);
            if (!(lastError < eps)) segments.pop_back();
        }
        AR_LOG_DEBUG("Fitted Hermite spline with %zu bins, maximum approximation error %f", segments.size(),
                     double(error));
        return error;
    }

    template <class FN>
    void setupHermiteCoeffsInt(const FN& fn, size_t n) {
        segments.assign(n, Segment());
        const PREC h = (x1 - x0) / PREC(n);
        invBinWidth = PREC(1) / h;
        const PREC q = PREC(1) / h;
        const PREC q2 = q * q;
        const PREC q3 = q2 * q;
        const AR::Math::Matrix<PREC, 4, 4> basis(PREC(1), PREC(0), PREC(0), PREC(0), //
                                                 PREC(0), PREC(0), PREC(1), PREC(0), //
                                                 -PREC(3) * q2, PREC(3) * q2, -PREC(2) * q, -q, //
                                                 PREC(2) * q3, -PREC(2) * q3, q2, q2);
        PREC g0(0);
        PREC f0 = fn(x0, g0);
        for (size_t i = 0; i < n; ++i) {
            const PREC start = x0 + PREC(i) * h;
            const PREC end = x0 + PREC(i + 1) * h;
            PREC g1(0);
            const PREC f1 = fn(end, g1);
            AR_LOG_VERBOSE("Hermite approximation v0:%e v0.d:%e v1:%e v1.d:%e", double(f0), double(g0), double(f1),
                           double(g1));
            const AR::Math::Vector<PREC, 4> a = basis * AR::Math::Vector<PREC, 4>(f0, f1, g0, g1);
            segments[i].a0 = a[0];
            segments[i].a1 = a[1];
            segments[i].a2 = a[2];
            segments[i].a3 = a[3];
            segments[i].start = start;
            f0 = f1;
            g0 = g1;
        }
        AR_ASSERT(isInit());
    }

    // The largest error at the bin centres of segments [first, end); a NaN
    // stays the answer whatever follows, so a broken fit never reads as accurate.
    template <class FN>
    PREC testAccuracy(const FN& fn, bool weightBySqrt, size_t first, size_t end) const {
        using std::fabs;
        using std::sqrt;
        PREC maxError(0);
        if (first >= end) return maxError;
        const PREC h = PREC(1) / invBinWidth;
        for (size_t i = first; i < end && i < segments.size(); ++i) {
            const PREC x = segments[i].start + h / PREC(2);
            PREC y(0);
            const bool result = evaluate(x, y);
            AR_ASSERT(result);
            PREC d(0);
            const PREC f = fn(x, d);
            PREC err = fabs(f - y);
            if (weightBySqrt) err = err * sqrt(x);
            AR_LOG_INFO("Hermite approximation errors:\t%f\t%f\t%f\t%f", double(x), double(y), double(f),
                        double(err));
            if (std::isnan(err) || err > maxError) maxError = err;
        }
        return maxError;
    }

private:
    std::vector<Segment> segments;
    PREC x0 = PREC(0);
    PREC x1 = PREC(0);
    PREC invBinWidth = PREC(0);
};

} // namespace CV
} // namespace AR
