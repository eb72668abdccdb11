/*
 * Checks OrientationHistogram, which sorts directions into 20 bins centred on the vertices of a
 * regular dodecahedron and keeps a count per bin and a mean direction. The expected bins come from
 * an independently computed vertex table and from a search over all 20 vertices. Rotating a
 * histogram takes two steps: calculateTranspositions() works out the target bin of each bin, then
 * transform() moves the counts by that table and turns the mean. Rotated vertices need not hit the
 * bins one to one, so the tests also fix what happens to shared, unreached and invalid targets.
 */
#include "SLAM/OrientationHistogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using AR::Math::Vec3F;
using SLAM::OrientationHistogram;

// The bin directions as the vertices of a regular dodecahedron, transcribed:
// (0, ±1/φ, ±φ), (±1, ±1, ±1) and permutations, over √3, in the table's order.
std::vector<Vec3F> dodecahedron() {
    const double phi = (1 + std::sqrt(5.0)) / 2, s = std::sqrt(3.0);
    // Roughly a = 0.357, b = 0.577 and c = 0.934. The division by the square root of 3 makes every
    // vertex a unit vector, for example a * a + c * c = 1, so dot products with them compare
    // angles directly.
    const float a = float(1 / (phi * s)), b = float(1 / s), c = float(phi / s);
    return {{0, a, c},   {-b, b, b},  {-a, c, 0},  {a, c, 0},   {b, b, b},   {c, 0, a},  {c, 0, -a},
            {b, b, -b},  {0, a, -c},  {0, -a, -c}, {b, -b, -b}, {a, -c, 0},  {-a, -c, 0}, {-b, -b, b},
            {0, -a, c},  {b, -b, b},  {-c, 0, a},  {-c, 0, -a}, {-b, b, -b}, {-b, -b, -b}};
}

TEST(OrientationHistogram, TableDirectionsAndAxesFallInTheirBins) {
    const auto dirs = dodecahedron();
    for (uint32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(OrientationHistogram::getBinIndex(dirs[i]), i);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(OrientationHistogram::getNormal(i)[k], dirs[i][k], 1e-6f);
    }
    struct Case {
        Vec3F d;
        // Each axis lies exactly between two bins, so these cases pin the tie rule: (0, 0, 1) is
        // equally close to bin 0 at (0, a, c) and bin 14 at (0, -a, c), and the one with the
        // positive component wins. This is not the lower index in general: +y gives 3, not 2.
        uint32_t bin;
    } const cases[] = {
        {{0, 0, 1}, 0}, {{0, 0, -1}, 8}, {{1, 0, 0}, 5}, {{0, 1, 0}, 3}, {{-1, 0, 0}, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(OrientationHistogram::getBinIndex(c.d), c.bin);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A single NaN component is enough to get 65535, the value for no bin; callers must check for
    // it before using the result as an index.
    EXPECT_EQ(OrientationHistogram::getBinIndex(Vec3F(nan, 0, 1)), 65535u);
    EXPECT_EQ(OrientationHistogram::getBinIndex(Vec3F(nan, nan, nan)), 65535u);
}

// The candidates of an octant are a guess at the nearest vertex: compare with
// the argmax over all 20. A mismatch is reported as a finding, not hidden.
TEST(OrientationHistogram, RandomDirectionsMatchTheNearestOfAllTwentyBins) {
    const auto dirs = dodecahedron();
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    int mismatches = 0;
    for (int i = 0; i < 20000; ++i) {
        // Three independent normal components, once normalised, spread evenly over the sphere. The
        // fixed seed makes a failure repeatable.
        Vec3F d(g(rng), g(rng), g(rng));
        AR::Math::normalize(d);
        uint32_t best = 0;
        for (uint32_t b = 1; b < 20; ++b)
            if (AR::Math::dot(d, dirs[b]) > AR::Math::dot(d, dirs[best])) best = b;
        const uint32_t got = OrientationHistogram::getBinIndex(d);
        // Near the border between two bins rounding may choose either, so a different bin counts
        // as a mismatch only if it is worse by more than 1e-6.
        if (got != best && std::fabs(AR::Math::dot(d, dirs[best]) - AR::Math::dot(d, dirs[got])) > 1e-6f) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(OrientationHistogram, AddingCountsAndTheMeanFollowsNewBinsOnly) {
    OrientationHistogram h;
    EXPECT_TRUE(h.addAndUpdateAverage(Vec3F(0, 0, 1)));
    EXPECT_EQ(h.getBinCounts()[0], 1);
    Vec3F n0 = OrientationHistogram::getNormal(0);
    AR::Math::normalize(n0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.getMeanDirection()[k], n0[k], 1e-6f);
    // The return value tells whether the mean was recomputed. The second hit lands in a bin
    // already in use, so it raises the count to 2 but returns false.
    EXPECT_FALSE(h.addAndUpdateAverage(Vec3F(0, 0, 1)));
    EXPECT_EQ(h.getBinCounts()[0], 2);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.getMeanDirection()[k], n0[k], 1e-6f);

    // A direction in no bin counts nowhere.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(h.add(Vec3F(nan, nan, nan)));
    EXPECT_EQ(h.getTotalCount(), 2);
}

TEST(OrientationHistogram, AverageIsWeightedByCountsOnlyWhenAsked) {
    OrientationHistogram h;
    for (int i = 0; i < 5; ++i) h.add(Vec3F(0, 0, 1));
    h.add(Vec3F(0, 0, -1));
    const Vec3F d0 = OrientationHistogram::getNormal(0), d8 = OrientationHistogram::getNormal(8);
    EXPECT_TRUE(h.updateAverage(false));
    // Bins 0 and 8 are (0, a, c) and (0, a, -c). Unweighted, z cancels and the mean is (0, 1, 0);
    // weighted 5 to 1 it is (0, 6a, 4c), normalised about (0, 0.497, 0.868).
    Vec3F plain = d0 + d8;
    AR::Math::normalize(plain);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.getMeanDirection()[k], plain[k], 1e-6f);
    EXPECT_TRUE(h.updateAverage(true));
    Vec3F weighted = d0 * 5.f + d8;
    AR::Math::normalize(weighted);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.getMeanDirection()[k], weighted[k], 1e-6f);
    h.clear();
    // An empty histogram has no direction to normalise; the update still returns true and the mean
    // must be 0, not NaN.
    EXPECT_TRUE(h.updateAverage(true));
    EXPECT_EQ(h.getMeanDirection()[0], 0.f);
    EXPECT_EQ(h.getTotalCount(), 0);
}

// Half a turn about z, which maps (x, y, z) to (-x, -y, z). It carries the set of vertices onto
// itself, so each bin has an exact partner.
AR::Math::SO3<float> rotationZ180() {
    AR::Math::Matrix<float, 3, 3> m;
    m(0, 0) = -1;
    m(1, 1) = -1;
    m(2, 2) = 1;
    return AR::Math::SO3<float>(m, AR::Math::detail::NoEnforce());
}

TEST(OrientationHistogram, TranspositionsOfKnownRotations) {
    int t[20];
    OrientationHistogram::calculateTranspositions(AR::Math::SO3<float>(), t);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(t[i], i);
    OrientationHistogram::calculateTranspositions(rotationZ180(), t);
    // Entry i is the bin that bin i moves to: bin 0 at (0, a, c) goes to (0, -a, c), which is bin
    // 14, and 14 goes back to 0.
    const int expected[20] = {14, 15, 11, 12, 13, 16, 17, 19, 9, 8, 18, 2, 3, 4, 0, 1, 5, 6, 10, 7};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(t[i], expected[i]) << i;

    OrientationHistogram h;
    h.addAndUpdateAverage(Vec3F(0, 0, 1));
    h.add(Vec3F(0, 0, 1));
    h.transform(rotationZ180(), t);
    // Bin 0 receives the zero count of bin 14 in exchange, so counts must be read from the state
    // before the move, not from bins already overwritten.
    EXPECT_EQ(h.getBinCounts()[14], 2);
    EXPECT_EQ(h.getBinCounts()[0], 0);
    Vec3F n14 = OrientationHistogram::getNormal(14);
    AR::Math::normalize(n14);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(h.getMeanDirection()[k], n14[k], 1e-6f);
}

// The rotated bins are the bins of the rotated directions, and the counts move with them.
TEST(OrientationHistogram, RandomRotationsMoveCountsWithTheirDirections) {
    std::mt19937 rng(11);
    std::normal_distribution<float> g;
    for (int trial = 0; trial < 200; ++trial) {
        const auto r = AR::Math::SO3<float>::exp(Vec3F(g(rng), g(rng), g(rng)));
        int t[20];
        OrientationHistogram::calculateTranspositions(r, t);
        for (int i = 0; i < 20; ++i) {
            // These two checks are fatal because t[i] is used as an array index further down.
            ASSERT_GE(t[i], 0);
            ASSERT_LT(t[i], 20);
            EXPECT_EQ(uint32_t(t[i]), OrientationHistogram::getBinIndex(r * OrientationHistogram::getNormal(i)));
        }
        OrientationHistogram h;
        h.add(OrientationHistogram::getNormal(3));
        h.add(OrientationHistogram::getNormal(3));
        h.add(OrientationHistogram::getNormal(17));
        h.transform(r, t);
        // The last bin that maps onto a target wins it; count the survivors independently.
        int expected[20] = {0};
        const int before[20] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
        bool written[20] = {false};
        for (int i = 0; i < 20; ++i) {
            // Assigns instead of adding, as transform() does. If bins 3 and 4 shared a target and
            // no higher bin did, the 0 of bin 4 would replace the 2 of bin 3, so the total count
            // may change under a rotation.
            expected[t[i]] = before[i];
            written[t[i]] = true;
        }
        // A bin that no source maps onto is not cleared but keeps the count it had before.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(h.getBinCounts()[i], written[i] ? expected[i] : before[i]) << i;
    }
}

TEST(OrientationHistogram, TransformSkipsTargetsOutsideTheBins) {
    OrientationHistogram h;
    h.add(Vec3F(0, 0, 1));
    int t[20];
    for (int i = 0; i < 20; ++i) t[i] = i;
    // The no-bin value as a target: used as an index it would write far outside the 20 counts, so
    // this source has to be passed over.
    t[0] = 65535;
    h.transform(AR::Math::SO3<float>(), t);
    EXPECT_EQ(h.getBinCounts()[0], 1); // nothing maps onto bin 0 now, so it keeps its count
    EXPECT_EQ(h.getTotalCount(), 1);
}

} // namespace
