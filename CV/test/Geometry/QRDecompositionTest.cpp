/*
 * Checks a 3x3 float QR factorisation whose q is the transpose of the usual factor, so that q
 * times the input gives the upper triangular r. Small helpers multiply, transpose and compare
 * matrices, and the tests use them to rebuild both r and the input from the outputs. Fixed
 * matrices cover exact signs and singular input, while seeded random ones check the general
 * identities.
 */
#include "AR/CV/QRDecomposition.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using M3 = AR::Math::Matrix<float, 3, 3>;

M3 product(const M3& a, const M3& b) {
    M3 c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0;
            for (int k = 0; k < 3; ++k) s += a(i, k) * b(k, j);
            c(i, j) = s;
        }
    return c;
}

M3 transpose(const M3& a) {
    M3 t;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t(i, j) = a(j, i);
    return t;
}

void expectMatrixNear(const M3& a, const M3& b, float tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << "(" << i << ", " << j << ")";
}

TEST(QRDecomposition, IdentityGivesTheReflectedIdentity) {
    const M3 a(1, 0, 0, 0, 1, 0, 0, 0, 1);
    M3 q, r;
    // The return value flags a singular input, so false is the good outcome here.
    EXPECT_FALSE((AR::Math::qrdcmp<float, 3>)(a, q, r));
    // Compared with zero tolerance: the first two diagonal entries come out negated and the last
    // keeps its sign, so a caller cannot count on a positive diagonal in r.
    const M3 expected(-1, 0, 0, 0, -1, 0, 0, 0, 1);
    expectMatrixNear(q, expected, 0);
    expectMatrixNear(r, expected, 0);
}

TEST(QRDecomposition, ZeroColumnOrZeroLastPivotIsSingular) {
    const M3 zeroFirst(0, 1, 2, 0, 3, 4, 0, 5, 7);
    const M3 rankTwo(1, 2, 3, 4, 5, 6, 7, 8, 9); // third column = 2 x second - first
    M3 q, r;
    EXPECT_TRUE((AR::Math::qrdcmp<float, 3>)(zeroFirst, q, r));
    // The skipped column leaves an orthogonal q that still triangularises the rest.
    expectMatrixNear(product(q, transpose(q)), M3(1, 0, 0, 0, 1, 0, 0, 0, 1), 1e-6f);
    EXPECT_FALSE((AR::Math::qrdcmp<float, 3>)(M3(2, 0, 0, 0, 3, 0, 0, 0, 4), q, r));
    // rank two: the last diagonal comes out as rounding noise, not necessarily exactly 0
    (AR::Math::qrdcmp<float, 3>)(rankTwo, q, r);
    EXPECT_NEAR(r(2, 2), 0.0f, 1e-5f);
}

TEST(QRDecomposition, RandomMatricesFactorIntoOrthogonalAndUpperTriangular) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int trial = 0; trial < 20; ++trial) {
        M3 a;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) a(i, j) = u(rng);
        M3 q, r;
        (AR::Math::qrdcmp<float, 3>)(a, q, r);
        expectMatrixNear(product(q, transpose(q)), M3(1, 0, 0, 0, 1, 0, 0, 0, 1), 1e-5f);
        expectMatrixNear(product(q, a), r, 1e-5f);
        expectMatrixNear(product(transpose(q), r), a, 1e-5f);
        // Compared exactly, because entries below the diagonal must be true zeros; the tolerance
        // of the product checks above would let rounding residue through.
        EXPECT_EQ(r(1, 0), 0.0f);
        EXPECT_EQ(r(2, 0), 0.0f);
        EXPECT_EQ(r(2, 1), 0.0f);
        // the last row of q is orthogonal to the first two columns of a
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(q(2, 0) * a(0, c) + q(2, 1) * a(1, c) + q(2, 2) * a(2, c), 0.0f, 1e-5f);
    }
}

} // namespace
