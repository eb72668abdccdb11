/*
 * Checks the dense LDL factorisation for compile-time sizes, the separate three-row form and the
 * run-time size, written as -1. The usual path is compute on a symmetric positive definite matrix,
 * then solve or inverse from the stored factor, with results multiplied back by the double
 * original. The other tests fix the contract at the edges: regularisation of the diagonal,
 * warnings on stdout, refused shapes and pivots, and reuse of storage. Refusals are detected by
 * placing known values in an output and finding them unchanged.
 */
#include "AR/Math/LDL.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace AR::Math;

namespace {

// B^T B + I: symmetric positive definite, built in double.
Matrix<double, -1, -1> randomSpd(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    Matrix<double, -1, -1> b(n, n), a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) b(i, j) = d(gen);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? 1 : 0;
            // Elements (i, j) and (j, i) sum the same products in the same order, so the result is
            // exactly symmetric.
            for (int k = 0; k < n; ++k) s += b(k, i) * b(k, j);
            a(i, j) = s;
        }
    return a;
}

template <int N>
void checkSolveAndInverse(int n, unsigned seed) {
    const Matrix<double, -1, -1> ad = randomSpd(n, seed);
    Matrix<float, N, N> a;
    // A run-time matrix starts without the needed size; the test gives it one before the double
    // values are converted to float.
    a.sizeIfOwner(n, n);
    a = ad;
    LDL<float, N> ldl;
    ASSERT_TRUE(ldl.compute(a, 0.0f, REGULARIZATION_ADDITIVE)) << n;
    Vector<float, N> b, x;
    // Only the run-time vector needs a size before b is written. x is left unsized on purpose, so
    // solve has to size it.
    if constexpr (N == -1) b.resize(n);
    for (int i = 0; i < n; ++i) b[i] = float(i + 1) * (i % 2 ? -1.0f : 1.0f);
    ldl.solve(b, x);
    for (int i = 0; i < n; ++i) {
        // The residual A x - b is summed in double with the unrounded matrix, so the limit covers
        // the rounding of the input as well as that of the solver.
        double r = -b[i];
        for (int j = 0; j < n; ++j) r += ad(i, j) * x[j];
        EXPECT_NEAR(r, 0, 2e-4) << n << " row " << i;
    }
    Matrix<float, N, N> inv;
    ldl.inverse(inv);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            // A times the computed inverse must give the identity, so an error in any column shows
            // up.
            for (int k = 0; k < n; ++k) s += ad(i, k) * inv(k, j);
            EXPECT_NEAR(s, i == j ? 1 : 0, 2e-4) << n << " " << i << "," << j;
        }
}

TEST(DenseLDL, SolvesAndInvertsRandomSpdMatrices) {
    checkSolveAndInverse<4>(4, 1);
    checkSolveAndInverse<5>(5, 2);
    checkSolveAndInverse<6>(6, 3);
    checkSolveAndInverse<8>(8, 4);
    checkSolveAndInverse<9>(9, 5);
    for (int n : {1, 2, 7, 8, 9, 11, 15, 30}) checkSolveAndInverse<-1>(n, 10 + n);
}

TEST(DenseLDL, ThreeByThreeFormMatchesTheGeneralOne) {
    const Matrix<double, -1, -1> ad = randomSpd(3, 7);
    const Matrix33F a(ad);
    LDL<float, 3> small;
    LDL<float, -1> general;
    ASSERT_TRUE(small.compute(a, 0.0f, REGULARIZATION_ADDITIVE));
    ASSERT_TRUE(general.compute(a, 0.0f, REGULARIZATION_ADDITIVE));
    // The two forms may round differently, so the lower triangles are compared with a tolerance.
    // The strict upper triangle is not part of the factor and its content depends on the form, as
    // the last two checks show.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) EXPECT_NEAR(small.factor(i, j), general.factor(i, j), 1e-6f) << i << j;
    EXPECT_EQ(small.factor(0, 2), 0.0f);
    EXPECT_EQ(general.factor(0, 2), a(0, 2));  // the general form keeps the input's upper triangle
}

TEST(DenseLDL, RegularisationOfTheDiagonal) {
    // With no off-diagonal entries the stored diagonal is just the regularised input. Multiplying
    // by 1.1 gives 2.2 and 3.3, while the zero entry, which scaling could not lift, becomes 0.1.
    // Adding gives 2.1, 0.1 and 3.1. A method value outside the enum gives the multiplicative
    // result.
    const Matrix33F diag(2, 0, 0, 0, 0, 0, 0, 0, 3);
    struct Case {
        RegularizationMethod method;
        float d0, d1, d2;
    } cases[] = {{REGULARIZATION_MULTIPLICATIVE, 2.2f, 0.1f, 3.3f}, {REGULARIZATION_ADDITIVE, 2.1f, 0.1f, 3.1f},
                 {RegularizationMethod(7), 2.2f, 0.1f, 3.3f}};
    for (const Case& c : cases) {
        LDL<float, 3> small;
        LDL<float, -1> general;
        ASSERT_TRUE(small.compute(diag, 0.1f, c.method));
        ASSERT_TRUE(general.compute(diag, 0.1f, c.method));
        // Converting the run-time factor to a fixed 3 x 3 lets one loop check both forms.
        for (const Matrix33F& f : {small.factor, Matrix33F(general.factor)}) {
            EXPECT_FLOAT_EQ(f(0, 0), c.d0);
            EXPECT_FLOAT_EQ(f(1, 1), c.d1);
            EXPECT_FLOAT_EQ(f(2, 2), c.d2);
        }
    }
}

TEST(DenseLDL, NegativeDiagonalWarnsOnlyWhenRegularising) {
    const Matrix33F a(1, 0, 0, 0, -2, 0, 0, 0, 1);
    LDL<float, -1> general;
    // Each capture must be read back before the next one starts. With a regularisation of 0 the
    // general form fails silently, whereas the three-row form below prints the warning even then.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(general.compute(a, 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    LDL<float, 3> small;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(small.compute(a, 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Negative diagonal in SPD matrix. diag=-2.000000\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(general.compute(a, 3.0f, REGULARIZATION_ADDITIVE));  // -2 + 3 > 0: warned, then fine
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Negative diagonal in SPD matrix. diag=-2.000000\n");
}

// A matrix the factor cannot hold is refused (and logged) before anything is written.
TEST(DenseLDL, InputOfTheWrongShapeIsRefused) {
    const Matrix<float, -1, -1> wide(2, 3), small(2, 2), five(5, 5);
    LDL<float, -1> general;
    // A valid factor of the identity is stored first, so the refused call has something to damage.
    ASSERT_TRUE(general.compute(Matrix33F(IdentityMatrix(3)), 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_FALSE(general.compute(wide, 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_EQ(general.factor.rows(), 3u);
    EXPECT_EQ(general.factor(2, 2), 1.0f);
    LDL<float, 4> fixed;
    // 7 is a marker. A fixed-size factor must refuse both a larger and a smaller square matrix,
    // since neither matches its own dimension.
    fixed.factor(0, 0) = 7;
    EXPECT_FALSE(fixed.compute(five, 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_FALSE(fixed.compute(small, 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_EQ(fixed.factor(0, 0), 7.0f);
    LDL<float, 3> three;
    three.factor(0, 0) = 7;
    EXPECT_FALSE(three.compute(small, 1.0f, REGULARIZATION_ADDITIVE));
    EXPECT_FALSE(three.compute(Matrix<float, -1, -1>(3, 2), 1.0f, REGULARIZATION_ADDITIVE));
    EXPECT_EQ(three.factor(0, 0), 7.0f);
}

TEST(DenseLDL, EdgeCases) {
    // only the lower triangle is read
    Matrix33F lower(4, 99, -99, 1, 3, 77, 0.5f, 0.2f, 2);
    const Matrix33F sym(4, 1, 0.5f, 1, 3, 0.2f, 0.5f, 0.2f, 2);
    LDL<float, -1> l1, l2;
    ASSERT_TRUE(l1.compute(lower, 0.0f, REGULARIZATION_ADDITIVE));
    ASSERT_TRUE(l2.compute(sym, 0.0f, REGULARIZATION_ADDITIVE));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) EXPECT_EQ(l1.factor(i, j), l2.factor(i, j));
    // 0 x 0
    LDL<float, -1> empty;
    EXPECT_TRUE(empty.compute(Matrix<float, -1, -1>(0, 0), 0.0f, REGULARIZATION_ADDITIVE));
    // a NaN pivot is refused
    Matrix33F nan = sym;
    // A NaN makes every ordered comparison false, so the pivot test has to accept only values
    // known to be positive instead of rejecting those found to be negative.
    nan(1, 1) = std::numeric_limits<float>::quiet_NaN();
    LDL<float, 3> n3;
    EXPECT_FALSE(n3.compute(nan, 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_FALSE(l1.compute(nan, 0.0f, REGULARIZATION_ADDITIVE));
    // the inverse of a diagonal matrix
    LDL<float, 4> d;
    ASSERT_TRUE(d.compute(Matrix<float, 4, 4>(2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0.5f), 0.0f,
                          REGULARIZATION_ADDITIVE));
    Matrix<float, 4, 4> inv;
    d.inverse(inv);
    // The diagonal holds powers of two, whose reciprocals are exact in float: 2, 4, 8 and 0.5 give
    // 0.5, 0.25, 0.125 and 2. That is why equality is used here.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(inv(i, j), i != j ? 0.0f : (i == 3 ? 2.0f : 1.0f / float(2 << i)));
    // the run-time form keeps its allocation for a smaller matrix
    LDL<float, -1> grow;
    ASSERT_TRUE(grow.compute(Matrix<float, -1, -1>(randomSpd(10, 3)), 0.0f, REGULARIZATION_ADDITIVE));
    // The address is taken after the 10 x 10 factorisation; an unchanged address after the 4 x 4
    // one shows that the storage was reused while the row count shrank.
    const float* block = grow.factor.data();
    ASSERT_TRUE(grow.compute(Matrix<float, -1, -1>(randomSpd(4, 4)), 0.0f, REGULARIZATION_ADDITIVE));
    EXPECT_EQ(grow.factor.data(), block);
    EXPECT_EQ(grow.factor.rows(), 4u);
    checkSolveAndInverse<-1>(4, 4);
}

} // namespace

TEST(DenseLDL, SolveAndInverseRefuseSizesOtherThanTheFactor) {
    const Matrix<double, -1, -1> ad = randomSpd(4, 3);
    Matrix<float, -1, -1> a(4, 4);
    a = ad;
    LDL<float, -1> ldl;
    ASSERT_TRUE(ldl.compute(a, 0.0f, REGULARIZATION_ADDITIVE));

    // Both vectors disagree with the 4 x 4 factor. x must keep its size of 2 as well as its
    // values, so the size check has to come before solve resizes its output.
    Vector<float, -1> shortB(3), x(2);
    for (uint32_t i = 0; i < 3; ++i) shortB[i] = 1.0f;
    x[0] = 7.0f;
    x[1] = 8.0f;
    ldl.solve(shortB, x);  // reading 4 elements of a 3-vector would run past it
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0], 7.0f);
    EXPECT_EQ(x[1], 8.0f);

    Vector<float, -1> b(4);
    for (uint32_t i = 0; i < 4; ++i) b[i] = 1.0f;
    // A fixed vector of 3 cannot be resized to 4, so here the output alone forces the refusal,
    // although b is valid.
    Vector<float, 3> fixedX(5.0f, 5.0f, 5.0f);
    ldl.solve(b, fixedX);
    EXPECT_EQ(fixedX[2], 5.0f);

    Matrix33F smallInv(1, 2, 3, 4, 5, 6, 7, 8, 9);
    ldl.inverse(smallInv);
    EXPECT_EQ(smallInv(2, 2), 9.0f);
}
