#include "AR/Replay/DurationHistogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using AR::Replay::DurationHistogram;

// The exact k-th smallest at rank ceil(q * n), as the driver ranks its exact percentiles.
double exactQuantile(std::vector<double> v, double q) {
    const size_t k = std::min(v.size() - 1, size_t(std::ceil(q * double(v.size()))) - (q > 0.0 ? 1 : 0));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

TEST(DurationHistogramQuantiles, MatchSortedSamplesWithinOneBin) {
    // Log-normal durations around 1 µs to a few ms, as IMU and camera updates spread.
    std::mt19937 random(7);
    const struct {
        double medianMs;
        double spread;
        size_t n;
    } cases[] = {{0.001, 0.3, 100000}, {0.05, 1.0, 5001}, {12.0, 0.5, 999}, {0.002, 2.0, 20}};
    for (const auto& c : cases) {
        std::lognormal_distribution<double> draw(std::log(c.medianMs), c.spread);
        DurationHistogram h;
        std::vector<double> all;
        for (size_t i = 0; i < c.n; ++i) {
            all.push_back(draw(random));
            h.add(all.back());
        }
        ASSERT_EQ(h.count(), c.n);
        const double binRatio = std::pow(10.0, 1.0 / DurationHistogram::kBinsPerDecade);
        for (double q : {0.1, 0.5, 0.95}) {
            const double exact = exactQuantile(all, q);
            const double binned = h.quantile(q);
            EXPECT_LE(binned, exact * std::sqrt(binRatio) * (1 + 1e-9)) << c.medianMs << " q " << q;
            EXPECT_GE(binned, exact / std::sqrt(binRatio) * (1 - 1e-9)) << c.medianMs << " q " << q;
        }
        EXPECT_EQ(h.quantile(0.0), *std::min_element(all.begin(), all.end()));
        EXPECT_EQ(h.quantile(1.0), *std::max_element(all.begin(), all.end()));
    }
}

TEST(DurationHistogramQuantiles, SmallAndEqualSetsGiveTheirValues) {
    DurationHistogram empty;
    EXPECT_EQ(empty.quantile(0.5), 0.0);

    DurationHistogram one;
    one.add(0.0042);
    for (double q : {0.0, 0.5, 1.0})
        EXPECT_EQ(one.quantile(q), 0.0042);

    // Every sample equal: the bin's centre is held to the exact value.
    DurationHistogram same;
    for (int i = 0; i < 1000; ++i)
        same.add(3.5);
    EXPECT_EQ(same.quantile(0.5), 3.5);

    // Zeros and durations beyond the range land in the end bins, not outside them.
    DurationHistogram ends;
    for (double ms : {0.0, 0.0, 0.0, 2e5, 3e5})
        ends.add(ms);
    EXPECT_EQ(ends.quantile(0.5), 0.0);
    EXPECT_GE(ends.quantile(0.8), DurationHistogram::kHighestMs);
    EXPECT_LE(ends.quantile(0.8), 3e5);
    EXPECT_EQ(ends.quantile(1.0), 3e5);
}

TEST(DurationHistogramQuantiles, DropsNegativeAndNonFiniteDurations) {
    DurationHistogram h;
    for (double ms : {-1.0, std::nan(""), HUGE_VAL, 0.5})
        h.add(ms);
    EXPECT_EQ(h.count(), 1u);
    EXPECT_EQ(h.quantile(0.5), 0.5);
}

} // namespace
