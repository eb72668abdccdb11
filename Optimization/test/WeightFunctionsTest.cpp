/*
 * Checks the Huber and Tukey robust weights against hand-computed numbers. The first tests feed
 * squared errors to evaluate, which returns a weight and a validity flag, and to weightedErrorSq,
 * which returns the robust cost. The later ones call estimate on an array of squared errors and
 * read back the threshold derived from their median. Huber thresholds are plain errors, while
 * Tukey takes and reports squared ones.
 */
#include "AR/Math/Optimization/WeightFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace AR::Math::Optimization;

namespace {

// One row of expectations: weight and valid are the two halves of evaluate's result, cost is
// weightedErrorSq, and name labels a failing row.
struct WeightCase {
    const char* name;
    double errorSq;
    double weight;
    bool valid;
    double cost;
};

// Beyond threshold k the weight is k/e and the cost k(2e - k): squared error 9 gives e = 3, weight
// 2/3 and cost 2(6 - 2) = 8. At e = 2 both branches give 4, so the cost has no jump.
TEST(WeightFunctions, HuberWithThresholdTwo) {
    const WeightCase cases[] = {
        {"inside", 1.0, 1.0, true, 1.0},
        {"at the threshold", 4.0, 1.0, true, 4.0},
        {"outside", 9.0, 2.0 / 3.0, true, 8.0},
        {"far out", 100.0, 0.2, true, 2.0 * (20.0 - 2.0)},
    };
    const FixedHuberWeight<double> huber(2.0);
    const FixedHuberWeight<float> huberF(2.0f);
    for (const WeightCase& c : cases) {
        const auto w = huber.evaluate(c.errorSq);
        EXPECT_NEAR(w.first, c.weight, 1e-15) << c.name;
        EXPECT_EQ(w.second, c.valid) << c.name;
        EXPECT_NEAR(huber.weightedErrorSq(c.errorSq), c.cost, 1e-12) << c.name;
        EXPECT_NEAR(huberF.weightedErrorSq(float(c.errorSq)), c.cost, 1e-4) << c.name;
    }
    EXPECT_FALSE(huber.isAdaptive());
}

// With u = errorSq/4 the weight is (1 - u)^2, so 1.0 gives 0.75^2 = 0.5625. From the threshold on,
// the sample is invalid and the cost stays at 4/3.
TEST(WeightFunctions, TukeyWithSquaredThresholdFour) {
    const WeightCase cases[] = {
        {"inside", 1.0, 0.5625, true, 1.0 - 0.25 + 1.0 / 48.0},
        {"at the threshold", 4.0, 0.0, false, 4.0 / 3.0},
        {"outside", 9.0, 0.0, false, 4.0 / 3.0},
        {"zero", 0.0, 1.0, true, 0.0},
    };
    const FixedTukeyWeight<double> tukey(4.0);
    for (const WeightCase& c : cases) {
        const auto w = tukey.evaluate(c.errorSq);
        EXPECT_NEAR(w.first, c.weight, 1e-15) << c.name;
        EXPECT_EQ(w.second, c.valid) << c.name;
        EXPECT_NEAR(tukey.weightedErrorSq(c.errorSq), c.cost, 1e-15) << c.name;
    }
    // NaN must come out as weight 0 and invalid, not as a NaN weight.
    const auto nan = tukey.evaluate(std::nan(""));
    EXPECT_EQ(nan.first, 0.0);
    EXPECT_FALSE(nan.second);
}

TEST(WeightFunctions, DefaultAdaptiveTukeyAcceptsEverything) {
    const TukeyWeight<float> tukey;
    for (float e : {0.0f, 1.0f, 1e6f}) {
        const auto w = tukey.evaluate(e);
        EXPECT_EQ(w.first, 1.0f);
        EXPECT_TRUE(w.second);
        EXPECT_EQ(tukey.weightedErrorSq(e), e);
    }
    EXPECT_TRUE(tukey.isAdaptive());
}

TEST(WeightFunctions, EstimateFromAMedianOfFour) {
    std::vector<double> errors = {16.0, 1.0, 9.0, 4.0};
    HuberWeight<double> huber(1.0);
    huber.estimate(errors.data(), errors.data() + errors.size());
    // The median is taken on the squares, (4 + 9)/2 = 6.5, and the root follows; averaging the
    // errors 2 and 3 would give 2.5 instead. The factor 3.5 is 1 + 5/2 for four samples.
    const double sigma = 1.4826 * 3.5 * std::sqrt(6.5);
    EXPECT_NEAR(huber.getThreshold(), 1.345 * sigma, 1e-12);
    // Reordered, not changed.
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<double>{1.0, 4.0, 9.0, 16.0}));

    TukeyWeight<double> tukey;
    tukey.estimate(errors.data(), errors.data() + errors.size());
    const double c = 4.6851 * sigma;
    EXPECT_NEAR(tukey.getThresholdSq(), c * c, 1e-10);
}

TEST(WeightFunctions, EstimateOfAnOddCountTakesTheMiddle) {
    std::vector<float> errors = {25.0f, 1.0f, 4.0f, 100.0f, 9.0f};
    HuberWeight<float> huber;
    huber.estimate(errors.data(), errors.data() + errors.size());
    // Sorted, the middle of 1, 4, 9, 25, 100 is 9, whose root is 3.
    const float sigma = 1.4826f * (1.0f + 5.0f / 4.0f) * 3.0f;
    EXPECT_NEAR(huber.getThreshold(), 1.345f * sigma, 1e-5f);
}

TEST(WeightFunctions, ThreeSamplesOrFewerGiveAnInfiniteThreshold) {
    std::vector<double> errors = {1.0, 2.0, 3.0};
    HuberWeight<double> huber(1.0);
    huber.estimate(errors.data(), errors.data() + 3);
    EXPECT_TRUE(std::isinf(huber.getThreshold()));
    TukeyWeight<double> tukey(1.0);
    tukey.estimate(errors.data(), errors.data() + 3);
    EXPECT_TRUE(std::isinf(tukey.getThresholdSq()));
    // An infinite threshold must return the error itself rather than a NaN.
    EXPECT_EQ(tukey.weightedErrorSq(5.0), 5.0);
}

TEST(WeightFunctions, ZeroMedianKeepsTheOldThreshold) {
    std::vector<double> errors = {0.0, 0.0, 0.0, 0.0, 7.0};
    HuberWeight<double> huber(2.0);
    huber.estimate(errors.data(), errors.data() + errors.size());
    EXPECT_EQ(huber.getThreshold(), 2.0);
    TukeyWeight<double> tukey(9.0);
    tukey.estimate(errors.data(), errors.data() + errors.size());
    EXPECT_EQ(tukey.getThresholdSq(), 9.0);
    // A squared threshold of zero would turn errorSq/threshold into 0/0 here.
    EXPECT_TRUE(std::isfinite(tukey.weightedErrorSq(0.0)));
}

TEST(WeightFunctions, NanErrorsAreLeftOutOfTheMedian) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> errors = {nan, 16.0, 1.0, nan, 9.0, 4.0};
    HuberWeight<double> huber;
    huber.estimate(errors.data(), errors.data() + errors.size());
    // Same result as for the four finite values alone, so NaNs count neither towards the median
    // nor towards the sample size behind 3.5.
    EXPECT_NEAR(huber.getThreshold(), 1.345 * 1.4826 * 3.5 * std::sqrt(6.5), 1e-12);
}

} // namespace
