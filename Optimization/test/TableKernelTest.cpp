/*
 * Tests the small dense matrix kernels against plain loops, and the symmetric solver and inverse
 * built for the same row-major storage against their defining equations. The tables are indexed by
 * block size minus one and cover sizes 1 to 10, while the solver is also run on larger sizes.
 * Factorising overwrites the input matrix, so the tests keep an original and copy it before each
 * call. Unusable pivots are expected to return false, and negative diagonals to print a warning on
 * standard output.
 */
#include "AR/Math/Optimization/TableKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;

namespace {

// A fixed seed makes every run use the same numbers. They are drawn as double and then converted,
// so float and double tests see the same sequence up to rounding.
template <class T>
std::vector<T> randomValues(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<T> v(n);
    for (T& x : v) x = T(d(gen));
    return v;
}

template <class T>
class TableKernelTyped : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TableKernelTyped, Precisions);

// Every entry of every table against a plain loop over the same sums, bit for bit.
TYPED_TEST(TableKernelTyped, EveryTableEntryMatchesAReferenceLoop) {
    using T = TypeParam;
    using K = TableKernel<T>;
    // 100 values are enough for the largest block, 10 by 10. Smaller sizes use the front of the
    // same arrays.
    const std::vector<T> A = randomValues<T>(100, 1), B = randomValues<T>(100, 2), C0 = randomValues<T>(100, 3);
    for (int M = 1; M <= 10; ++M)
        for (int N = 1; N <= 10; ++N) {
            for (int L = 1; L <= 10; ++L) {
                // the entry index follows plain C nesting
                const size_t idx = size_t(M - 1) * 100 + size_t(N - 1) * 10 + size_t(L - 1);
                // The tables are read as one flat array too, so their layout matters. Sizes M = 2,
                // N = 3, L = 4 give 100 + 20 + 3 = 123.
                ASSERT_EQ((&K::assignMultiplyTable[0][0][0])[idx], K::assignMultiplyTable[M - 1][N - 1][L - 1]);
                std::vector<T> plain(C0), trans(C0), minus(C0);
                K::assignMultiplyTable[M - 1][N - 1][L - 1](A.data(), B.data(), plain.data());
                K::assignMultiplyTransposedTable[M - 1][N - 1][L - 1](A.data(), B.data(), trans.data());
                K::accumulateNegMultiplyTable[M - 1][N - 1][L - 1](A.data(), B.data(), minus.data());
                for (int i = 0; i < M; ++i)
                    for (int j = 0; j < L; ++j) {
                        T s = 0;
                        // The sum runs over n in ascending order from zero. Exact comparison
                        // relies on the kernels adding in the same order, since another order
                        // could round differently.
                        for (int n = 0; n < N; ++n) s += A[i * N + n] * B[n * L + j];
                        ASSERT_EQ(plain[i * L + j], s) << M << N << L;
                        // The transposed kernel stores the same product as an L by M block, so row
                        // and column swap places in the index.
                        ASSERT_EQ(trans[j * M + i], s) << M << N << L;
                        ASSERT_EQ(minus[i * L + j], C0[i * L + j] - s) << M << N << L;
                    }
                // nothing outside the result block is written
                for (int e = M * L; e < 100; ++e) ASSERT_EQ(plain[e], C0[e]);
                // With a single column the block and its transpose have the same layout, so both
                // kernels must agree.
                if (L == 1) {
                    for (int i = 0; i < M; ++i) ASSERT_EQ(plain[i], trans[i]);
                }
            }
            // symrank: the strictly lower triangle of C is garbage and must not matter
            std::vector<T> c(C0);
            // NaN spreads through arithmetic, so any use of the lower entries as input would show
            // up in the results.
            for (int i = 0; i < M; ++i)
                for (int j = 0; j < i; ++j) c[i * M + j] = std::numeric_limits<T>::quiet_NaN();
            K::symmetricRankDowndateTable[M - 1][N - 1](A.data(), B.data(), c.data());
            std::vector<T> r(C0);
            symrank<T, Minus>(M, N, A.data(), B.data(), r.data());
            for (int i = 0; i < M; ++i)
                for (int j = i; j < M; ++j) {
                    // B has M columns here, so its stride is M. The product of two random matrices
                    // is not symmetric, and it is the upper triangle that counts: it is computed
                    // and then mirrored below the diagonal.
                    T s = 0;
                    for (int n = 0; n < N; ++n) s += A[i * N + n] * B[n * M + j];
                    ASSERT_EQ(c[i * M + j], C0[i * M + j] - s);
                    ASSERT_EQ(c[j * M + i], c[i * M + j]);
                    ASSERT_EQ(r[j * M + i], c[i * M + j]);
                }
        }
}

TEST(TableKernelDirect, TransposeScaleAndTheInertialInstance) {
    const std::vector<float> A = randomValues<float>(45, 4), r = randomValues<float>(15, 5);
    std::vector<float> C(45, 7.0f);
    // A is 15 by 3 and C becomes its scaled transpose, 3 by 15, which the next call uses as its
    // left factor.
    tmm<float, 15, 3>(A.data(), 0.5f, C.data());
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(C[j * 15 + i], A[i * 3 + j] * 0.5f);
    std::vector<float> g(3, 1.0f);
    gemm<float, 0, Minus, 3, 15, 1>(C.data(), r.data(), g.data());
    for (int i = 0; i < 3; ++i) {
        float s = 0;
        for (int n = 0; n < 15; ++n) s += C[i * 15 + n] * r[n];
        EXPECT_EQ(g[i], 1.0f - s);
    }
    std::vector<double> c(4, 0.0);
    c[1] = 5;
    c[2] = -1;
    // An inner size of 0 means there is no product, so the null pointers are not read. What
    // remains is the mirroring, which replaces the -1 below the diagonal by the 5 above it.
    symrank<double, Minus>(2, 0, nullptr, nullptr, c.data());
    EXPECT_EQ(c[2], 5.0);
}

// B^T B + I in row-major storage.
template <class T>
std::vector<T> spd(int n, unsigned seed) {
    const std::vector<double> b = randomValues<double>(size_t(n) * n, seed);
    std::vector<T> a(size_t(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? 1 : 0;
            for (int k = 0; k < n; ++k) s += b[k * n + i] * b[k * n + j];
            a[i * n + j] = T(s);
        }
    return a;
}

TYPED_TEST(TableKernelTyped, SolveAndInverseOnRandomSpdMatrices) {
    using T = TypeParam;
    const double tol = std::is_same<T, float>::value ? 5e-4 : 1e-11;
    // Sizes above 10 go beyond the range of the tables and must work as well.
    for (int n : {1, 2, 3, 5, 7, 8, 9, 10, 11, 15, 30}) {
        const std::vector<T> a0 = spd<T>(n, unsigned(n));
        std::vector<T> a = a0, b(n), x(n), inv(size_t(n) * n);
        for (int i = 0; i < n; ++i) b[i] = T(i % 3) - T(0.5);
        ASSERT_TRUE(TableKernel<T>::solveSymmetric(n, a.data(), b.data(), x.data())) << n;
        for (int i = 0; i < n; ++i) {
            double res = -double(b[i]);
            // The residual uses the untouched a0 and is summed in double, so it measures the error
            // of the solution and not that of the check.
            for (int j = 0; j < n; ++j) res += double(a0[i * n + j]) * x[j];
            EXPECT_NEAR(res, 0, tol) << n;
        }
        a = a0;
        ASSERT_TRUE(TableKernel<T>::symmetricInverse(n, a.data(), T(0), REGULARIZATION_ADDITIVE, inv.data())) << n;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double s = 0;
                for (int k = 0; k < n; ++k) s += double(a0[i * n + k]) * inv[k * n + j];
                EXPECT_NEAR(s, i == j ? 1 : 0, tol) << n << " " << i << "," << j;
            }
        // the regulariser acts on the input diagonal: the inverse is that of A + reg I
        // (additive) or A + reg diag(A) (scaling)
        for (RegularizationMethod m : {REGULARIZATION_ADDITIVE, REGULARIZATION_MULTIPLICATIVE}) {
            a = a0;
            ASSERT_TRUE(TableKernel<T>::symmetricInverse(n, a.data(), T(0.25), m, inv.data()));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    double s = 0;
                    for (int k = 0; k < n; ++k) {
                        double aik = a0[i * n + k];
                        // A diagonal entry of 2 becomes 2.25 when 0.25 is added and 2.5 when it is
                        // scaled. Off-diagonal entries stay as they are in both methods.
                        if (i == k) aik = m == REGULARIZATION_ADDITIVE ? aik + 0.25 : aik * 1.25;
                        s += aik * inv[k * n + j];
                    }
                    EXPECT_NEAR(s, i == j ? 1 : 0, tol) << n << " " << i << "," << j;
                }
        }
    }
}

TEST(TableKernelFailures, PivotsThatAreNotPositiveAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        int n;
        std::vector<float> a;
    } cases[] = {
        {"1x1 zero", 1, {0}},
        {"1x1 negative", 1, {-2}},
        {"1x1 NaN", 1, {nan}},
        {"2x2 second pivot negative", 2, {4, 0, 0, -1}},
        {"3x3 NaN pivot", 3, {1, 0, 0, 0, nan, 0, 0, 0, 1}},
        {"3x3 singular", 3, {1, 1, 0, 1, 1, 0, 0, 0, 1}},
        {"11x11 zero pivot", 11, std::vector<float>(121, 0.0f)},
    };
    // The zero pivot of the singular 3x3 case appears only during elimination: the second diagonal
    // entry becomes 1 - 1 * 1 = 0. NaN must be refused too, although it compares false with
    // everything.
    for (const Case& c : cases) {
        std::vector<float> a = c.a, x(c.n), inv(c.a.size());
        const std::vector<float> b(c.n, 1.0f);
        EXPECT_FALSE(TableKernel<float>::solveSymmetric(c.n, a.data(), b.data(), x.data())) << c.what;
        a = c.a;
        // Some cases have a negative diagonal, which makes the inverse print a warning. The output
        // is caught to keep it out of the test log and is not checked here.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(TableKernel<float>::symmetricInverse(c.n, a.data(), 0.0f, REGULARIZATION_ADDITIVE, inv.data()))
            << c.what;
        testing::internal::GetCapturedStdout();
    }
    // the first column is already written when the second fails
    std::vector<float> a = {4, 0, 2, -1}, x(2);
    const float b[2] = {1, 1};
    // The first pivot 4 turns the 2 below it into 2 / 4 = 0.5. The second pivot is -1 - 0.5 * 2 =
    // -2 and is refused. The caller therefore gets back a partly overwritten matrix and must
    // restore it before trying again.
    EXPECT_FALSE(TableKernel<float>::solveSymmetric(2, a.data(), b, x.data()));
    EXPECT_EQ(a[0], 4.0f);
    EXPECT_EQ(a[2], 0.5f);
    EXPECT_EQ(a[3], -1.0f);  // the failing pivot is not stored
    // run-time n = 0 succeeds and touches nothing
    float untouched = 3;
    EXPECT_TRUE(solveLDL<float>(0, &untouched, &untouched, &untouched));
    EXPECT_TRUE(solveLDLInverse<float>(0, &untouched, 1.0f, REGULARIZATION_ADDITIVE, &untouched));
    EXPECT_EQ(untouched, 3.0f);
}

TEST(Regularize, AddsOrScalesAndWarnsOnNegatives) {
    struct Case {
        double d, reg;
        int method;
        double expect;
        bool warns;
    } cases[] = {
        {2, 0.1, 1, 2.2, false},  {0, 0.1, 1, 0.1, false},  {2, 0.1, 0, 2.1, false},
        {0, 0.1, 0, 0.1, false},  {-1, 0.5, 0, -0.5, true}, {-1, 0.5, 3, -1.5, true},
    };
    // Method 0 adds, while 1 and 3 scale by 1 + reg, so -1 with 0.5 becomes -1.5. A zero diagonal
    // would stay zero when scaled, so there reg itself is put in place. The warning shows the
    // value before the change.
    for (const Case& c : cases) {
        double d = c.d;
        testing::internal::CaptureStdout();
        regularize(d, c.reg, RegularizationMethod(c.method));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_DOUBLE_EQ(d, c.expect);
        EXPECT_EQ(out, c.warns ? "WARNING: Negative diagonal in SPD matrix. diag=-1.000000\n" : "");
    }
    // a negative element warns exactly once per regularisation, also when it turns positive
    std::vector<float> a = {-1, 0, 0, 2}, inv(4);
    testing::internal::CaptureStdout();
    // Adding 3 turns the diagonal (-1, 2) into (2, 5), so the inverse exists and has 1/2 and 1/5
    // on its diagonal. The warning alone does not make the call fail.
    EXPECT_TRUE(TableKernel<float>::symmetricInverse(2, a.data(), 3.0f, REGULARIZATION_ADDITIVE, inv.data()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: Negative diagonal in SPD matrix. diag=-1.000000\n");
    EXPECT_FLOAT_EQ(inv[0], 0.5f);
    EXPECT_FLOAT_EQ(inv[3], 0.2f);
}

} // namespace
