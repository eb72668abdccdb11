#include "AR/CV/RANSAC.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using AR::CV::RANSAC;

// Expected counts from an independent evaluation of
// floor(log(1 - p) / log(1 - (1 - e)^s) + 0.5), log(1 - p) rounded to single precision.
TEST(RANSACUpdate, IterationCountFromOutlierRatio) {
    const struct {
        float p, e;
        unsigned s, cap, maxRatioIterations;
        float maxRatio;
        unsigned expected;
    } cases[] = {
        {0.99f, 0.5f, 3, 0, 1000000000u, 0.9999f, 34},
        {0.99f, 0.7f, 3, 0, 1000000000u, 0.9999f, 168},
        {0.995f, 0.3f, 3, 0, 1000000000u, 0.9999f, 13},
        {0.99f, 0.5f, 1, 0, 1000000000u, 0.9999f, 7},
        {0.99f, 0.9f, 3, 0, 1000000000u, 0.9999f, 4603},
        {0.995f, 0.99f, 3, 0, 1000000000u, 0.9999f, 5298331},
        {0.99f, 0.9f, 3, 500, 1000000000u, 0.9999f, 500},  // capped
        {0.99f, 0.5f, 3, 500, 1000000000u, 0.9999f, 34},   // below the cap
        {0.99f, 0.0f, 3, 500, 1000000000u, 0.9999f, 0},    // no outliers: log(0) in the denominator
        {0.99f, 0.8f, 3, 0, 777u, 0.8f, 777},              // at the largest usable ratio
        {0.99f, 0.95f, 3, 0, 777u, 0.8f, 777},             // above it
        {0.99f, 0.95f, 3, 100, 777u, 0.8f, 100},           // above it, capped
    };
    for (const auto& c : cases) {
        RANSAC r;
        r.probability = c.p;
        r.sampleSize = c.s;
        r.maxIterations = c.cap;
        r.maxOutlierRatio = c.maxRatio;
        r.iterationsAboveMaxOutlierRatio = c.maxRatioIterations;
        r.update(c.e);
        EXPECT_EQ(r.numIterations, c.expected) << "p " << c.p << " e " << c.e << " s " << c.s << " cap " << c.cap;
        EXPECT_EQ(r.outlierRatio, c.e);
    }
}

// Ratios outside [0, 1) and a certainty of 1 have no finite count: the largest count is
// taken (then the cap), never an undefined conversion.
TEST(RANSACUpdate, RatiosWithoutAFiniteCountSaturate) {
    const struct {
        float p, e;
    } cases[] = {
        {0.99f, std::numeric_limits<float>::quiet_NaN()},
        {0.99f, -0.5f},
        {0.99f, 1.5f},
        {1.0f, 0.5f},
    };
    for (const auto& c : cases) {
        RANSAC r;
        r.probability = c.p;
        r.maxOutlierRatio = 2.0f;
        r.update(c.e);
        EXPECT_EQ(r.numIterations, UINT32_MAX) << c.p << " " << c.e;
        r.maxIterations = 321;
        r.update(c.e);
        EXPECT_EQ(r.numIterations, 321u) << c.p << " " << c.e;
    }
}

} // namespace
