/*
 * Checks matrix storage, views, products, conversions and the small dense functions for fixed and
 * run-time sizes. Owners hold their elements, while transposes, blocks, rows and diagonals are
 * views that reach the same elements through strides, so many tests write through one and read
 * through the other. Products are first compared with an independent double sum; the library's
 * variants are then compared with each other exactly, because they must add the same terms in the
 * same order. The run-time tests follow the storage of owners through resizing and failed
 * allocation.
 */
#include "AR/Math/Matrix.h"

#include <gtest/gtest.h>

#include <new>

#include <cmath>
#include <limits>
#include <random>

using namespace AR::Math;

namespace {

template <class M>
void fillRandom(M& m, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (uint32_t i = 0; i < m.rows(); ++i)
        for (uint32_t j = 0; j < m.cols(); ++j) m(i, j) = d(gen);
}

// A reference product written independently of the library (double accumulation).
template <class MA, class MB>
double refProduct(const MA& a, const MB& b, uint32_t i, uint32_t j) {
    double s = 0;
    // The sum is kept in double so that its own rounding stays far below the tolerance used by the
    // callers.
    for (uint32_t k = 0; k < a.cols(); ++k) s += double(a(i, k)) * double(b(k, j));
    return s;
}

template <class MA, class MB>
void expectSameElements(const MA& a, const MB& b) {
    // Sizes are asserted first, because the element loop indexes b with the dimensions of a.
    ASSERT_EQ(a.rows(), b.rows());
    ASSERT_EQ(a.cols(), b.cols());
    for (uint32_t i = 0; i < a.rows(); ++i)
        for (uint32_t j = 0; j < a.cols(); ++j) EXPECT_EQ(a(i, j), b(i, j)) << i << "," << j;
}

TEST(MatrixLayout, OwnersAreInlineRowMajor) {
    static_assert(sizeof(Matrix33F) == 9 * sizeof(float), "");
    const Matrix<int, 2, 3> m(1, 2, 3, 4, 5, 6);
    // In a row-major 2 x 3 matrix, element (1, 1) is at 1 * 3 + 1 = 4.
    EXPECT_EQ(m.data()[4], 5);
    EXPECT_EQ(m(1, 0), 4);
    // A transpose moves no data. It swaps the strides, so the next row is 1 element away and the
    // next column 9.
    static_assert(std::is_same<decltype(Matrix<float, 3, 9>().T()),
                               Matrix<float, 9, 3, MatrixSlice<1, 9>, MatrixReference>>::value,
                  "");
    static_assert(std::is_same<decltype(Matrix<float, 9, 9>().block<3, 3>(0, 0)),
                               Matrix<float, 3, 3, MatrixSlice<9, 1>, MatrixReference>>::value,
                  "");
}

TEST(MatrixText, OneLinePerRow) {
    EXPECT_EQ(to_string(Matrix22F(IdentityMatrix(2))), "(1.000000, 0.000000)\n(0.000000, 1.000000)\n");
    EXPECT_EQ(to_string(Matrix<float, -1, -1>(0, 3)), "");
}

TEST(MatrixProduct, MatchesAReferenceLoopForAllShapes) {
    Matrix<float, 3, 6> a;
    Matrix<float, 6, 4> b;
    fillRandom(a, 1);
    fillRandom(b, 2);
    const Matrix<float, 3, 4> c = a * b;
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 4; ++j) EXPECT_NEAR(c(i, j), refProduct(a, b, i, j), 1e-5);
    // the same product through run-time sized operands and views
    Matrix<float, -1, -1> ad(a), bd(b);
    const Matrix<float, -1, -1> cd = ad * bd;
    expectSameElements(cd, c);
    // B^T A^T is the transpose of A B. Each element sums the same products in the same order, so
    // exact equality still holds.
    const Matrix<float, 4, 3> ct = b.T() * a.T();
    expectSameElements(ct.T(), c);
    const Vec6F v(1, 2, 3, 4, 5, 6);
    const Vec3F av = a * v;
    for (uint32_t i = 0; i < 3; ++i) {
        double s = 0;
        for (int k = 0; k < 6; ++k) s += a(i, k) * v[k];
        EXPECT_NEAR(av[i], s, 1e-5);
    }
}

TEST(MatrixProduct, IntoBlocksOfALargerMatrix) {
    Matrix<float, 3, 3> a, b;
    fillRandom(a, 3);
    fillRandom(b, 4);
    Matrix<float, 9, 9> big;
    // The block covers rows 3 to 5 and columns 6 to 8. Assigning and then adding leaves twice the
    // product there, while the zero at (0, 0) shows that the writes stayed inside the block.
    assignMatrixMultiply(big.block<3, 3>(3, 6), a, b);
    addMatrixMultiply(big.block<3, 3>(3, 6), a, b);
    const Matrix33F ab = a * b;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(big(3 + i, 6 + j), ab(i, j) + ab(i, j));
    EXPECT_EQ(big(0, 0), 0.0f);
    // a fixed-size block with a run-time row stride
    Matrix<float, -1, -1> wide(4, 148);
    // The view starts at (1, 100) and steps a whole row of the wide matrix at a time, so its
    // element (2, 2) is wide(3, 102).
    Matrix<float, 3, 3, MatrixSlice<-1, 1>, MatrixReference> blk(&wide(1, 100), 3, 3, wide.rowStride(), 1);
    assignMatrixMultiply(blk, a, b);
    EXPECT_EQ(wide(3, 102), ab(2, 2));
}

TEST(MatrixProduct, TransformEqualsTheTwoProducts) {
    Matrix<float, 3, 6> a;
    Matrix<float, 6, 6> b;
    fillRandom(a, 5);
    fillRandom(b, 6);
    Matrix33F c;
    // This computes A B A^T in one call. A is 3 x 6 and B is 6 x 6, so the result is 3 x 3.
    assignTransformMatrix(c, a, b);
    const Matrix33F two = (a * b) * a.T();
    expectSameElements(c, two);  // same sums in the same order: bit-exact
    addTransformMatrix(c, a, b);
    EXPECT_EQ(c(2, 1), two(2, 1) + two(2, 1));
    // The 15 x 15 case repeats the bit-exact check at a larger, square size.
    Matrix<float, 15, 15> a15, b15;
    fillRandom(a15, 7);
    fillRandom(b15, 8);
    Matrix<float, 15, 15> c15;
    assignTransformMatrix(c15, a15, b15);
    expectSameElements(c15, (a15 * b15) * a15.T());
}

TEST(MatrixAssignment, OwnTransposeAndSquareProductUseATemporary) {
    Matrix<float, 9, 9> m, orig;
    fillRandom(m, 9);
    orig = m;
    // Source and destination share storage. Copying in place would overwrite (0, 1) with (1, 0)
    // and later read the new value back for (1, 0), leaving a symmetric matrix.
    m = m.T();
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) EXPECT_EQ(m(i, j), orig(j, i));
    Matrix<float, 3, 3> p, n;
    fillRandom(p, 10);
    fillRandom(n, 11);
    const Matrix33F expect = p * n;
    // A row of p is needed until all columns of its product are done, so the result cannot be
    // written straight into p.
    p *= n;
    expectSameElements(p, expect);
    // a 9x9 owner assigned from a transposed view of other storage
    Matrix<float, 9, 9> t = orig.T();
    // t(2, 7) is orig(7, 2), stored at 7 * 9 + 2 = 65.
    EXPECT_EQ(t(2, 7), orig.data()[2 * 1 + 7 * 9]);
}

TEST(MatrixConversion, ElementWiseBetweenTypesAndViews) {
    const Matrix33F f(1, 2, 3, 4, 5, 6, 7, 8, 9.5f);
    const Matrix<double, 3, 3> d(f);
    EXPECT_EQ(d(2, 2), 9.5);
    const Matrix<int, 3, 3> i = f.cast<int>();
    EXPECT_EQ(i(2, 2), 9);
    // The diagonal of a 3 x 3 matrix is every fourth element: 0, 4 and 8. The cast is needed
    // because f is const and this view type gives writable access; the test only reads through it.
    Vector<float, 3, VectorSlice<4>, VectorReference> diag = const_cast<Matrix33F&>(f).diagonal();
    EXPECT_EQ(diag, Vec3F(1, 5, 9.5f));
    EXPECT_EQ(f.row(1), Vec3F(4, 5, 6));
    EXPECT_EQ(f.col(2), Vec3F(3, 6, 9.5f));
}

TEST(MatrixFunctions, NormMaxSkipsNaNExceptAsFirstElement) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The result depends on where the NaN is, because a comparison with NaN is false: as the
    // starting value it is never replaced, and later it never replaces the maximum. The norm uses
    // magnitudes, so -5 counts as 5.
    EXPECT_TRUE(std::isnan(norm_max(Matrix22F(nan, 1, -5, 2))));
    EXPECT_EQ(norm_max(Matrix22F(1, nan, -5, 2)), 5.0f);
    EXPECT_EQ(norm_max(Matrix22F(1, 3, -2, 2)), 3.0f);
}

TEST(MatrixFunctions, DeterminantAndInverse) {
    // triangular: the product of the diagonal; a row swap negates
    EXPECT_EQ(determinant(Matrix<double, 3, 3>(2, 7, 1, 0, 3, -4, 0, 0, 5)), 30.0);
    EXPECT_EQ(determinant(Matrix<double, 3, 3>(0, 3, -4, 2, 7, 1, 0, 0, 5)), -30.0);
    // 3 * 2 - 1 * 4 = 2.
    EXPECT_EQ(determinant(Matrix<double, 2, 2>(3, 1, 4, 2)), 2.0);
    const Matrix<double, 2, 2> m(3, 1, 4, 2);
    const Matrix<double, 2, 2> p = m * inverse(m);
    EXPECT_NEAR(p(0, 0), 1, 1e-15);
    EXPECT_NEAR(p(0, 1), 0, 1e-15);
    EXPECT_NEAR(p(1, 0), 0, 1e-15);
    EXPECT_NEAR(p(1, 1), 1, 1e-15);
    // The determinant is 1 * 4 - 2 * 2 = 0 and there is no error return: the division gives
    // infinity, so callers must examine the result themselves.
    EXPECT_TRUE(std::isinf(inverse(Matrix22F(1, 2, 2, 4))(0, 0)));
    // 3 x 3: both products give the identity for a full matrix.
    const Matrix<double, 3, 3> g(2, 7, 1, -1, 3, -4, 0.5, 2, 5);
    const Matrix<double, 3, 3> gi = inverse(g);
    const Matrix<double, 3, 3> left = gi * g, right = g * gi;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(left(i, j), i == j ? 1 : 0, 1e-14);
            EXPECT_NEAR(right(i, j), i == j ? 1 : 0, 1e-14);
        }
    // The second row is twice the first, so the determinant is 0 again.
    EXPECT_FALSE(std::isfinite(inverse(Matrix<float, 3, 3>(1, 2, 3, 2, 4, 6, 0, 0, 1))(0, 0)));
}

TEST(MatrixFunctions, IsRotationMatrixToleranceAndReflections) {
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The tolerance lies between the two scaled cases, whose first row has a squared length of
    // about 1.00008 and 1.0002. A NaN must fail, so the comparison has to be one that NaN cannot
    // satisfy.
    struct Case {
        Matrix33F m;
        bool ok;
    } cases[] = {
        {Matrix33F(c, -s, 0, s, c, 0, 0, 0, 1), true},
        {Matrix33F(1, 0, 0, 0, 1, 0, 0, 0, -1), true},  // reflection: determinant not examined
        {Matrix33F(1.00004f, 0, 0, 0, 1, 0, 0, 0, 1), true},
        {Matrix33F(1.0001f, 0, 0, 0, 1, 0, 0, 0, 1), false},
        {Matrix33F(1, 0, 0, 0, 1, 0, 0, 0, nan), false},
    };
    for (const Case& k : cases) EXPECT_EQ(isRotationMatrix(k.m), k.ok) << to_string(k.m);
}

TEST(MatrixFunctions, EnforceRotationRemovesTheErrorToFirstOrder) {
    for (double e : {1e-3, 1e-2}) {
        Matrix<double, 3, 3> m = Matrix<double, 3, 3>(IdentityMatrix(3)) * (1 + e);
        enforceRotation(m);
        // This is (1 + e)(3 - (1 + e)^2) / 2 multiplied out. The terms in e cancel, so a scale
        // error of 0.01 shrinks to about 0.00015 after one call, and a larger error would need
        // more calls.
        const double expect = 1 - 1.5 * e * e - 0.5 * e * e * e;
        EXPECT_NEAR(m(0, 0), expect, 1e-15);
        EXPECT_NEAR(m(1, 1), expect, 1e-15);
        EXPECT_EQ(m(0, 1), 0.0);
    }
}

TEST(MatrixRuntime, BufferedOwnerKeepsItsArrayWithinCapacity) {
    Matrix<float, -1, -1, RowMajor, MatrixBufferedOwner> m(4, 6);
    const float* first = m.data();
    m.resize(2, 3);
    // Shrinking keeps the stride of the 6 allocated columns, so (1, 2) is at 1 * 6 + 2 = 8, not at
    // 5. Code that walks the raw array must use rowStride and not cols.
    EXPECT_EQ(m.rowStride(), 6u);
    m(1, 2) = 7;
    EXPECT_EQ(first[1 * 6 + 2], 7.0f);
    m.resize(4, 6);
    EXPECT_EQ(m.data(), first);
    // Five rows exceed the capacity of four, so this call has to allocate.
    m.resize(5, 6);
    EXPECT_EQ(m.capacityRows(), 5u);
    EXPECT_EQ(m.rowStride(), 6u);
    m.resize(0, 0);
    EXPECT_EQ(m.rows(), 0u);
    Matrix<float, -1, -1, RowMajor, MatrixBufferedOwner> e;
    e.resize(0, 4);
    EXPECT_EQ(e.data(), nullptr);
}

// An impossible size throws from the allocation; the matrix must stay usable and be
// destroyed without freeing its old array a second time.
template <class M>
void expectFailedResizeLeavesAnEmptyMatrix() {
    M m(3, 4);
    m(2, 3) = 1.0f;
    // The element count must be formed in more than 32 bits: 0xFFFFFFFF * 0xFFFFFFFF wraps to 1
    // there, and the allocation would succeed with a single element.
    EXPECT_THROW(m.resize(0xFFFFFFFFu, 0xFFFFFFFFu), std::bad_alloc);
    EXPECT_EQ(m.data(), nullptr);
    EXPECT_EQ(size_t(m.rows()) * m.cols(), 0u);
    // Resizing again shows that the pointer, sizes and capacity were left consistent with each
    // other.
    m.resize(2, 2);
    m(1, 1) = 5.0f;
    EXPECT_EQ(m(1, 1), 5.0f);
}

TEST(MatrixRuntime, FailedAllocationLeavesAnEmptyMatrix) {
    expectFailedResizeLeavesAnEmptyMatrix<Matrix<float, -1, -1>>();
    expectFailedResizeLeavesAnEmptyMatrix<Matrix<float, -1, -1, RowMajor, MatrixBufferedOwner>>();
}

TEST(MatrixRuntime, IdentityAndSums) {
    Matrix<double, -1, -1> i(IdentityMatrix(4));
    EXPECT_EQ(i.rows(), 4u);
    EXPECT_EQ(i(3, 3), 1.0);
    EXPECT_EQ(i(3, 2), 0.0);
    const Matrix<double, -1, -1> two = i + i;
    EXPECT_EQ(two(2, 2), 2.0);
    EXPECT_EQ((two - i)(1, 1), 1.0);
    Matrix<double, -1, -1> s = two * 0.5;
    s += i;
    s -= i;
    s *= 3.0;
    EXPECT_EQ(s(0, 0), 3.0);
}

TEST(MatrixViews, RunTimeBlocksOfAWideMatrix) {
    Matrix<float, -1, -1> f(10, 148);
    auto blk = f.block(2, 100, 3, 4);
    static_assert(std::is_same<decltype(blk), Matrix<float, -1, -1, MatrixSlice<-1, 1>, MatrixReference>>::value, "");
    Matrix<float, 3, 4> src;
    fillRandom(src, 12);
    // Assigning to a view writes into f and does not rebind the view. Its last element (2, 3)
    // lands on (4, 103), and the zero beside it shows that the row was not overrun.
    blk = src;
    EXPECT_EQ(f(4, 103), src(2, 3));
    EXPECT_EQ(f(4, 104), 0.0f);
    // a fixed 148-column owner gives compile-time strides
    static_assert(std::is_same<decltype(Matrix<float, 4, 148>().block(0, 0, 2, 2)),
                               Matrix<float, -1, -1, MatrixSlice<148, 1>, MatrixReference>>::value,
                  "");
    // The diagonal of a matrix with 148 columns advances by one row and one column, 148 + 1 = 149
    // elements.
    static_assert(std::is_same<decltype(Matrix<float, 148, 148>().diagonal()),
                               Vector<float, 148, VectorSlice<149>, VectorReference>>::value,
                  "");
    // the sum of a block and an owner is an owner of the fixed size
    const Matrix<float, 3, 4> twice = blk + src;
    EXPECT_EQ(twice(1, 1), 2 * src(1, 1));
    static_assert(ResultSize(-1, 4) == 4 && ResultSize(-1, -1) == -1, "");
}

} // namespace
