/*
 * Estimates quantiles of durations in fixed memory, by counting them in bins of equal width on a
 * logarithmic scale. add keeps the exact smallest and largest value beside the bins, and quantile
 * uses these for the end ranks and as bounds for what it reads from a bin.
 */
#include "AR/Replay/DurationHistogram.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace Replay {

namespace {

// Bin 0 holds everything below kLowestMs; bin k >= 1 holds
// [kLowestMs * 10^((k-1)/kBinsPerDecade), kLowestMs * 10^(k/kBinsPerDecade)).
const size_t kDecades = size_t(std::lround(std::log10(DurationHistogram::kHighestMs / DurationHistogram::kLowestMs)));
// The two extra bins take what lies below kLowestMs and from kHighestMs upwards.
const size_t kBins = 2 + kDecades * size_t(DurationHistogram::kBinsPerDecade);

size_t binOf(double ms) {
    if (ms < DurationHistogram::kLowestMs)
        return 0;
    const double k = std::floor(std::log10(ms / DurationHistogram::kLowestMs) * DurationHistogram::kBinsPerDecade);
    return std::min(kBins - 1, size_t(k) + 1);
}

double centreOf(size_t bin) {
    if (bin == 0)
        return 0.0;
    return DurationHistogram::kLowestMs * std::pow(10.0, (double(bin) - 0.5) / DurationHistogram::kBinsPerDecade);
}

} // namespace

DurationHistogram::DurationHistogram() : mBins(kBins, 0) {}

void DurationHistogram::add(double ms) {
    if (!std::isfinite(ms) || ms < 0.0)
        return;
    ++mBins[binOf(ms)];
    mMin = mCount == 0 ? ms : std::min(mMin, ms);
    mMax = mCount == 0 ? ms : std::max(mMax, ms);
    ++mCount;
}

double DurationHistogram::quantile(double q) const {
    if (mCount == 0)
        return 0.0;
    // A q outside 0 to 1 is clamped and a non-finite one counts as 0. With 5 values and q 0.5 the
    // rank is ceil(2.5) - 1 = 2, the third smallest.
    q = std::min(1.0, std::max(0.0, std::isfinite(q) ? q : 0.0));
    // The same rank as the driver's exact percentiles: the k-th smallest, 0-based.
    const uint64_t rank = q > 0.0 ? std::min<uint64_t>(mCount - 1, uint64_t(std::ceil(q * double(mCount))) - 1) : 0;
    if (rank == 0)
        return mMin;
    if (rank == mCount - 1)
        return mMax;
    uint64_t seen = 0;
    for (size_t b = 0; b < mBins.size(); ++b) {
        seen += mBins[b];
        // A bin's centre can lie beyond the recorded values, hence the bounds.
        if (seen > rank)
            return std::min(mMax, std::max(mMin, centreOf(b)));
    }
    return mMax;
}

} // namespace Replay
} // namespace AR
