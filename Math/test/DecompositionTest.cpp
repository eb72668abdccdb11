/*
 * Tests the Jacobi SVD, the 2x2 inverse square root and the LU solver through the identities their
 * results must satisfy. Seeded random matrices are factored, multiplied back together and compared
 * with the input, and the factors are checked for orthonormal rows. Hand-made matrices cover the
 * edges: nearly orthogonal rows, rank loss, zero and NaN input, and condition ratios on either
 * side of the accepted limit. In these tests jacobi overwrites its input a, so the original is
 * kept apart wherever it is needed later.
 */
#include "AR/Math/LU.h"
#include "AR/Math/SVD.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace AR::Math;

namespace {

// The seed fixes the generator, so a given seed yields the same matrix on every run with the same
// library.
template <int R>
Matrix<float, R, R> randomMatrix(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    Matrix<float, R, R> m;
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < R; ++j) m(i, j) = d(gen);
    return m;
}

template <int R>
void expectOrthonormalRows(const Matrix<float, R, R>& m, float tol) {
    // Entry (i, j) is the dot product of rows i and j, so orthonormal rows give the identity.
    const Matrix<float, R, R> g = m * m.T();
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < R; ++j) EXPECT_NEAR(g(i, j), i == j ? 1.0f : 0.0f, tol) << i << "," << j;
}

template <int R>
void expectReconstructs(const Matrix<float, R, R>& in, const Matrix<float, R, R>& a, const Vector<float, R>& w,
                        const Matrix<float, R, R>& v, float tol) {
    // Scaling row i of a by w[i] forms diag(w) * a, and v.T() in front completes the product. The
    // rows of v and a, not their columns, hold the singular vectors.
    Matrix<float, R, R> wa = a;
    for (int i = 0; i < R; ++i)
        for (int k = 0; k < R; ++k) wa(i, k) *= w[i];
    const Matrix<float, R, R> back = v.T() * wa;
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < R; ++j) EXPECT_NEAR(back(i, j), in(i, j), tol) << i << "," << j;
}

TEST(SVDJacobi, IdentityNeedsNoRotation) {
    Matrix<float, 9, 9> a(IdentityMatrix(9)), v;
    Vector<float, 9> w;
    // The extra parentheses keep the commas of the template arguments from splitting the macro
    // argument.
    ASSERT_TRUE((SVD<float, 9, 9>::jacobi(a, w, v, 3)));
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(w[i], 1.0f);
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(a(i, j), i == j ? 1.0f : 0.0f);
            EXPECT_EQ(v(i, j), i == j ? 1.0f : 0.0f);
        }
    }
}

TEST(SVDJacobi, ReconstructsWithOrthonormalFactorsAndSortedValues) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const Matrix<float, 9, 9> in = randomMatrix<9>(seed);
        Matrix<float, 9, 9> a = in, v;
        Vector<float, 9> w;
        ASSERT_TRUE((SVD<float, 9, 9>::jacobi(a, w, v, 3)));
        expectReconstructs(in, a, w, v, 2e-5f);
        expectOrthonormalRows(a, 2e-6f);
        expectOrthonormalRows(v, 2e-6f);
        // Orthogonal factors preserve the sum of squared entries, so it must equal the sum of the
        // squared singular values. This catches a wrong w without knowing the true values.
        double frob = 0, sumSq = 0;
        for (int i = 0; i < 9; ++i) {
            if (i) {
                EXPECT_GE(w[i - 1], w[i]);
            }
            sumSq += double(w[i]) * w[i];
            for (int j = 0; j < 9; ++j) frob += double(in(i, j)) * in(i, j);
        }
        EXPECT_NEAR(sumSq, frob, 1e-4);
    }
    // 3x3: |det| is the product of the singular values
    const Matrix33F in = randomMatrix<3>(11);
    Matrix33F a = in, v;
    Vec3F w;
    ASSERT_TRUE((SVD<float, 3, 3>::jacobi(a, w, v, 3)));
    EXPECT_NEAR(std::fabs(determinant(in)), w[0] * w[1] * w[2], 1e-6);
    expectReconstructs(in, a, w, v, 1e-6f);
}

// Rows (1, 0) and (x, 1) have equal norms in float, so a rotation is a half-quarter turn:
// the pair is left alone while x^2 <= 1.44e-12 (rows orthogonal to a relative 1.2e-6).
TEST(SVDJacobi, NearlyOrthogonalRowsAreSkipped) {
    // The squares are 1.21e-12 and 1.69e-12, on either side of the 1.44e-12 limit, and both signs
    // are tried because the test must depend on the magnitude alone.
    const struct {
        float x;
        bool rotates;
    } cases[] = {{1.1e-6f, false}, {-1.1e-6f, false}, {1.3e-6f, true}, {-1.3e-6f, true}};
    for (const auto& c : cases) {
        Matrix22F a(1, 0, c.x, 1), v;
        Vec2F w;
        ASSERT_TRUE((SVD<float, 2, 2>::jacobi(a, w, v, 2)));
        if (c.rotates) {
            // A turn of 45 degrees makes the entries of v about sqrt(0.5) = 0.707 in magnitude,
            // whatever their sign.
            EXPECT_NEAR(std::fabs(v(0, 1)), std::sqrt(0.5f), 1e-3f) << c.x;
        } else {
            // Exact comparison is right here: a skipped pair leaves v at the identity and the row
            // as it was given.
            EXPECT_EQ(v(0, 1), 0.0f) << c.x;
            EXPECT_EQ(v(0, 0), 1.0f) << c.x;
            EXPECT_EQ(a(1, 0), c.x) << c.x;
        }
    }
}

TEST(SVDJacobi, RankTwoCompletionTriesE2ThenE0ThenE1) {
    // rows span the x-z plane: e2 and e0 lie in it, so e1 completes the basis
    const Matrix33F in(1, 0, 2, 3, 0, -1, 4, 0, 1);
    Matrix33F a = in, v;
    Vec3F w;
    ASSERT_TRUE((SVD<float, 3, 3>::jacobi(a, w, v, 3)));
    // The third singular value counts as zero relative to the first, which is what calls for a
    // completed third row.
    EXPECT_LT(w[2], w[0] * 1.2e-6f);
    EXPECT_EQ(a(2, 0), 0.0f);
    // The input has exact zeros in y and rotations of its rows keep them, so the completing row is
    // exactly plus or minus e1.
    EXPECT_EQ(std::fabs(a(2, 1)), 1.0f);
    EXPECT_EQ(a(2, 2), 0.0f);
    expectOrthonormalRows(a, 1e-6f);
    expectReconstructs(in, a, w, v, 2e-6f);
    // e2 itself completes a basis of rows in the x-y plane
    const Matrix33F xy(1, 2, 0, -2, 1, 0, -1, 3, 0);
    a = xy;
    ASSERT_TRUE((SVD<float, 3, 3>::jacobi(a, w, v, 3)));
    EXPECT_NEAR(std::fabs(a(2, 2)), 1.0f, 1e-6f);
}

TEST(SVDJacobi, WithoutFlagsRowsAreOrthogonalButNotNormalised) {
    const Matrix33F in = randomMatrix<3>(21);
    // v starts as the identity so that the last check can tell whether jacobi wrote to it.
    Matrix33F a = in, v(IdentityMatrix(3));
    Vec3F w;
    ASSERT_TRUE((SVD<float, 3, 3>::jacobi(a, w, v, 0)));
    const Matrix33F g = a * a.T();
    for (int i = 0; i < 3; ++i) {
        // Without normalisation the length of row i is still its singular value, so the diagonal
        // of a * a.T() holds the squares of w.
        EXPECT_NEAR(std::sqrt(g(i, i)), w[i], 1e-6f);
        for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(g(i, j), 0.0f, 1e-6f);
    }
    // rotations of the rows keep the Gram matrix of the columns
    const Matrix33F c0 = in.T() * in, c1 = a.T() * a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(c0(i, j), c1(i, j), 1e-5f);
    EXPECT_EQ(v(0, 1), 0.0f);  // V untouched without the accumulate flag
}

TEST(SVDJacobi, ZeroMatrixGivesIdentityFactorsAndNaNFails) {
    Matrix33F a, v;
    Vec3F w;
    ASSERT_TRUE((SVD<float, 3, 3>::jacobi(a, w, v, 3)));
    // With no direction to recover, the factors are expected to fall back to the identity instead
    // of dividing by a zero length.
    EXPECT_TRUE(isZero(w));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(a(i, j), i == j ? 1.0f : 0.0f);
            EXPECT_EQ(v(i, j), i == j ? 1.0f : 0.0f);
        }
    a = randomMatrix<3>(3);
    // A single NaN entry has to be reported as failure, not returned as a factorisation.
    a(1, 2) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE((SVD<float, 3, 3>::jacobi(a, w, v, 3)));
}

TEST(MatrixInvSqrt, DiagonalCasesOnBothPaths) {
    // ok is the expected return value and expect is read only when ok is true. Diagonal input
    // makes the answer readable: 1e4 gives 1 / sqrt(1e4) = 0.01. The singular values of diag(1,
    // -1) are both 1, so the general path accepts it and keeps the sign in the result.
    struct Case {
        Matrix22F m;
        bool symmetric, ok;
        Matrix22F expect;
    } cases[] = {
        {Matrix22F(4, 0, 0, 1), true, true, Matrix22F(0.5f, 0, 0, 1)},
        {Matrix22F(4, 0, 0, 1), false, true, Matrix22F(0.5f, 0, 0, 1)},
        {Matrix22F(1, 0, 0, 1e-5f), true, false, Matrix22F()},
        {Matrix22F(1, 0, 0, 1e-5f), false, false, Matrix22F()},
        // either side of a condition ratio of 1e4
        {Matrix22F(1e4f, 0, 0, 1.1f), true, true, Matrix22F(0.01f, 0, 0, float(1 / std::sqrt(1.1)))},
        {Matrix22F(1e4f, 0, 0, 1.1f), false, true, Matrix22F(0.01f, 0, 0, float(1 / std::sqrt(1.1)))},
        {Matrix22F(0.9f, 0, 0, 1e4f), true, false, Matrix22F()},
        {Matrix22F(1e4f, 0, 0, 0.9f), false, false, Matrix22F()},
        {Matrix22F(1, 0, 0, -1), true, false, Matrix22F()},  // indefinite: no inverse square root
        {Matrix22F(1, 0, 0, -1), false, true, Matrix22F(1, 0, 0, -1)},
        {Matrix22F(0, 0, 0, 0), true, false, Matrix22F()},
    };
    for (const Case& c : cases) {
        // The sevens are a marker: matrixInvSqrt must not write to out when it returns false.
        Matrix22F out(7, 7, 7, 7);
        EXPECT_EQ(matrixInvSqrt(c.m, out, c.symmetric), c.ok) << to_string(c.m) << c.symmetric;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_NEAR(out(i, j), c.ok ? c.expect(i, j) : 7.0f, 1e-6f);
    }
}

TEST(MatrixInvSqrt, WhitensSymmetricPositiveDefiniteMatrices) {
    // The last two have equal diagonal entries, which makes the symmetric path rotate by 45
    // degrees. The closest to singular has eigenvalues 1.9 and 0.1, a ratio of 19 that is far
    // inside the limit.
    const Matrix22F spd[] = {Matrix22F(2, 0.5f, 0.5f, 1), Matrix22F(3, -1, -1, 2), Matrix22F(1, 0.9f, 0.9f, 1),
                             Matrix22F(5, 2, 2, 5)};
    for (const Matrix22F& m : spd) {
        for (bool symmetric : {true, false}) {
            Matrix22F out;
            ASSERT_TRUE(matrixInvSqrt(m, out, symmetric)) << to_string(m);
            // The inverse square root of a symmetric matrix is itself symmetric, so no transpose
            // is needed on either side.
            const Matrix22F id = out * m * out;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) EXPECT_NEAR(id(i, j), i == j ? 1 : 0, 1e-5f) << to_string(m) << symmetric;
        }
    }
}

TEST(LUSolve, IdentityAndRandomSystems) {
    const LU<float, 9> id{Matrix<float, 9, 9>(IdentityMatrix(9))};
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(id.lower()(i, j), i == j ? 1.0f : 0.0f);
            EXPECT_EQ(id.upper()(i, j), i == j ? 1.0f : 0.0f);
        }
    // Solving through a copy also checks that the factors survive copying.
    LU<float, 9> copy = id;
    const Vector<float, 9> b(1, 2, 3, 4, 5, 6, 7, 8, 9);
    Vector<float, 9> x;
    copy.solve(b, x);
    EXPECT_EQ(x, b);

    Matrix<float, 9, 9> a = randomMatrix<9>(31);
    for (int i = 0; i < 9; ++i) a(i, i) += 5;  // well conditioned, as its users guarantee
    LU<float, 9> lu(a);
    Matrix<float, 9, 9> inv;
    // Solving for each unit vector yields one column of the inverse. e is declared inside the loop
    // so that the 1 from the previous column does not remain.
    for (int j = 0; j < 9; ++j) {
        Vector<float, 9> e, col;
        e[j] = 1;
        lu.solve(e, col);
        for (int i = 0; i < 9; ++i) inv(i, j) = col[i];
    }
    const Matrix<float, 9, 9> p = a * inv;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
    // L U reproduces A
    const Matrix<float, 9, 9> back = lu.lower() * lu.upper();
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) EXPECT_NEAR(back(i, j), a(i, j), 1e-5f);
}

} // namespace
