/*
 * Checks two routines on 36-element signed byte vectors: an integer dot product, and the squared
 * distances from one query to four candidates after scaling each by a caller-supplied inverse
 * norm. Seeded random vectors are compared with plain loops in wider types, and fixed vectors
 * cover the extreme sum, identical and opposite directions, and null arguments.
 */
#include "rapvis_cv.h"
#include "rapvis_dist36.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Random bytes with the extremes -128 and 127 always among them.
void fill(int8_t* v, std::mt19937& engine) {
    for (int k = 0; k < 36; ++k)
        v[k] = int8_t(int(engine() % 256) - 128);
    v[engine() % 36] = -128;
    v[engine() % 36] = 127;
}

TEST(RapvisDist36, DotProductIsTheIntegerSum) {
    std::mt19937 engine(3);
    for (int trial = 0; trial < 200; ++trial) {
        int8_t a[36], b[36];
        fill(a, engine);
        fill(b, engine);
        long long truth = 0;
        for (int k = 0; k < 36; ++k)
            truth += (long long)a[k] * b[k];
        int32_t dot = 0;
        ASSERT_EQ(rvsDotProduct36x1s8(a, b, &dot), 0);
        EXPECT_EQ(dot, truth);
    }
    // Each product is 16384, the largest two signed bytes can give. Two of them already make
    // 32768, one past the 16-bit signed range, so a too narrow intermediate sum would show here.
    int8_t all[36];
    for (int8_t& x : all)
        x = -128;
    int32_t dot = 0;
    rvsDotProduct36x1s8(all, all, &dot);
    EXPECT_EQ(dot, 36 * 128 * 128);
}

TEST(RapvisDist36, FourDistancesAreThoseOfTheUnitVectors) {
    std::mt19937 engine(4);
    for (int trial = 0; trial < 100; ++trial) {
        int8_t q[36], c[4][36];
        fill(q, engine);
        double qq = 0;
        for (int k = 0; k < 36; ++k)
            qq += double(q[k]) * q[k];
        // The last write in fill leaves a 127 in the vector, so qq is at least 16129 and the
        // division is defined.
        const float iq = float(1.0 / std::sqrt(qq));
        const int8_t* candidates[4];
        float inv[4];
        double truth[4];
        for (int i = 0; i < 4; ++i) {
            fill(c[i], engine);
            candidates[i] = c[i];
            double cc = 0, d2 = 0;
            for (int k = 0; k < 36; ++k)
                cc += double(c[i][k]) * c[i][k];
            inv[i] = float(1.0 / std::sqrt(cc));
            // The squared distance of the unit vectors, in double.
            for (int k = 0; k < 36; ++k) {
                // Uses the same rounded float inverses that the routine receives, so their
                // rounding error does not count against the tolerance.
                const double e = double(q[k]) * iq - double(c[i][k]) * inv[i];
                d2 += e * e;
            }
            truth[i] = d2;
        }
        float d[4];
        ASSERT_EQ(rvsSumOfSquaredDiffs36x4s8(q, iq, candidates, inv, d), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(d[i], truth[i], 2e-5) << trial << " " << i;
    }
}

TEST(RapvisDist36, IdenticalAndOppositeAndNullArguments) {
    int8_t q[36], opposite[36];
    for (int k = 0; k < 36; ++k) {
        // Runs from -120 to 125 and so avoids -128, whose negation does not fit in int8_t.
        q[k] = int8_t(k * 7 - 120);
        opposite[k] = int8_t(-q[k]);
    }
    double qq = 0;
    for (int k = 0; k < 36; ++k)
        qq += double(q[k]) * q[k];
    const float iq = float(1.0 / std::sqrt(qq));
    const int8_t* c[4] = {q, opposite, q, opposite};
    const float inv[4] = {iq, iq, iq, iq};
    float d[4] = {-9, -9, -9, -9};
    ASSERT_EQ(rvsSumOfSquaredDiffs36x4s8(q, iq, c, inv, d), 0);
    EXPECT_NEAR(d[0], 0.0f, 1e-6f);
    // Opposite unit vectors differ by twice a unit vector, so the squared distance is 2 * 2 = 4.
    EXPECT_NEAR(d[1], 4.0f, 1e-5f);
    // One null candidate refuses the whole call: even the slot of the valid candidate before it
    // must keep its 7.
    const int8_t* withNull[4] = {q, nullptr, q, q};
    float untouched[4] = {7, 7, 7, 7};
    EXPECT_EQ(rvsSumOfSquaredDiffs36x4s8(q, iq, withNull, inv, untouched), RVS_ERR_ARGS);
    EXPECT_EQ(untouched[0], 7.0f);
    int32_t dot = 5;
    EXPECT_EQ(rvsDotProduct36x1s8(q, nullptr, &dot), RVS_ERR_ARGS);
    EXPECT_EQ(dot, 5);
}

} // namespace
