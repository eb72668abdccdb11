/*
 * Pins down the behaviour of the vector template over its storage kinds: owners of fixed size,
 * views into outside memory, and runtime-sized owners with and without a retained buffer. The
 * early tests cover layout, text and arithmetic on small fixed vectors, often with exact
 * comparisons because the inputs are exactly representable. The later ones check where writes
 * land, when memory is reused and what remains after a failed resize.
 */
#include "AR/Math/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <limits>

using namespace AR::Math;

namespace {

TEST(VectorLayout, OwnedFixedVectorsAreJustTheirElements) {
    static_assert(sizeof(Vec3F) == 3 * sizeof(float), "");
    static_assert(sizeof(Vec6D) == 6 * sizeof(double), "");
    // A view stores just the pointer; its size and stride are part of the type.
    static_assert(sizeof(Vector<float, 15, Linear, VectorReference>) == sizeof(float*), "");
    Vec3F v;
    // Default construction zeroes the elements, so they can be read without being set.
    EXPECT_TRUE(isZero(v));
}

TEST(VectorText, ElementsSeparatedByBareCommas) {
    // Floating-point elements print with six decimals, integers with none.
    EXPECT_EQ(to_string(Vec3F(1, 2.5f, -3)), "(1.000000,2.500000,-3.000000)");
    EXPECT_EQ(to_string(Vec2I(4, -7)), "(4,-7)");
    EXPECT_EQ(to_string(Vector<float, -1>()), "()");
}

TEST(VectorArithmetic, SumsProductsAndQuotients) {
    const Vec3F a(1, 2, 3), b(4, -5, 6);
    EXPECT_EQ(a + b, Vec3F(5, -3, 9));
    EXPECT_EQ(a - b, Vec3F(-3, 7, -3));
    EXPECT_EQ(-a, Vec3F(-1, -2, -3));
    EXPECT_EQ(a * 2.0f, Vec3F(2, 4, 6));
    EXPECT_EQ(2.0f * a, Vec3F(2, 4, 6));
    EXPECT_EQ(b / 2.0f, Vec3F(2, -2.5f, 3));
    Vec3I c(6, 9, -3);
    c /= 3;
    EXPECT_EQ(c, Vec3I(2, 3, -1));
    Vec3F d = a;
    d += b;
    d -= a;
    EXPECT_EQ(d, b);
    // float times double promotes to double
    static_assert(std::is_same<decltype(a * 2.0), Vector<double, 3>>::value, "");
}

TEST(VectorArithmetic, DotAccumulatesInIncreasingIndexOrder) {
    // ((0 + 1e8) + 1) - 1e8 is 0 in float; any other order gives 1.
    const Vec3F a(1e8f, 1.0f, -1e8f), ones(1, 1, 1);
    // Floats near 1e8 are 8 apart, so adding 1 there is lost, and subtracting 1e8 then leaves
    // exactly 0.
    EXPECT_EQ(dot(a, ones), 0.0f);
    EXPECT_EQ(sqrLength(Vec3F(1, 2, 2)), 9.0f);
    EXPECT_EQ(length(Vec3F(1, 2, 2)), 3.0f);
    EXPECT_EQ(norm(Vec2D(3, 4)), 5.0);
}

TEST(VectorArithmetic, CrossProductIsRightHandedAndOrthogonal) {
    EXPECT_EQ(cross(Vec3I(1, 0, 0), Vec3I(0, 1, 0)), Vec3I(0, 0, 1));
    const Vec3I a(2, -3, 5), b(-1, 4, 7);
    // c is (-41, -19, 5). Integer elements make the orthogonality and length identities exact:
    // 2067 = 38 * 66 - 21^2.
    const Vec3I c = cross(a, b);
    EXPECT_EQ(dot(a, c), 0);
    EXPECT_EQ(dot(b, c), 0);
    EXPECT_EQ(cross(b, a), -c);
    // |a x b|^2 = |a|^2 |b|^2 - (a.b)^2
    EXPECT_EQ(sqrLength(c), sqrLength(a) * sqrLength(b) - sq(dot(a, b)));
}

TEST(VectorFunctions, NormalizeUnitAndProject) {
    Vec3D v(3, 0, 4);
    EXPECT_NEAR(length(unit(v)), 1.0, 1e-15);
    normalize(v);
    EXPECT_NEAR(v[0], 0.6, 1e-15);
    EXPECT_NEAR(v[2], 0.8, 1e-15);
    Vec3F z;
    // There is no guard for zero length: 0 / 0 gives NaN, so callers must rule out zero vectors
    // themselves.
    normalize(z);
    EXPECT_TRUE(std::isnan(z[0]));
    EXPECT_TRUE(std::isnan(unit(Vec2F())[1]));
    // Projection divides by the last element and drops it: (2/2, 4/2).
    EXPECT_EQ(project(Vec3F(2, 4, 2)), Vec2F(1, 2));
}

TEST(VectorFunctions, MaxAbsValueIdxKeepsTheLowestIndexOnTies) {
    struct Case {
        Vec3F v;
        size_t idx;
    } cases[] = {{Vec3F(-2, 2, 1), 0}, {Vec3F(1, -3, 3), 1}, {Vec3F(0, 0, -0.5f), 2}, {Vec3F(0, 0, 0), 0}};
    // In (-2, 2, 1) the first two magnitudes tie and index 0 wins; an all-zero vector also gives
    // 0.
    for (const Case& c : cases) EXPECT_EQ(maxAbsValueIdx(c.v), c.idx) << to_string(c.v);
}

TEST(VectorFunctions, IsZeroIsExactAndNaNIsNotZero) {
    // Negative zero compares equal to zero and counts, whereas no tolerance is applied to tiny
    // values.
    EXPECT_TRUE(isZero(Vec3F(0, -0.0f, 0)));
    EXPECT_FALSE(isZero(Vec3F(0, 1e-30f, 0)));
    EXPECT_FALSE(isZero(Vec3F(0, std::numeric_limits<float>::quiet_NaN(), 0)));
}

TEST(VectorConversion, ElementWiseCastsAndComparison) {
    const Vector<float, 4> f(1.9f, 255.0f, 0.0f, 7.5f);
    // Conversion to an integer type drops the fraction, so 1.9 becomes 1 and 7.5 becomes 7.
    const Vector<unsigned char, 4> u = f.cast<unsigned char>();
    EXPECT_EQ(u, (Vector<unsigned char, 4>(1, 255, 0, 7)));
    const Vec3D d(Vec3F(1.5f, -2, 3));
    EXPECT_EQ(d, Vec3D(1.5, -2, 3));
    // the right operand is converted to the left's type
    EXPECT_TRUE(Vec2I(1, 2) == Vec2D(1.7, 2.2));
    // Equality is therefore not symmetric across types: here (1, 2) becomes (1.0, 2.0) and differs
    // from (1.7, 2.2), while the line above truncates the doubles first.
    EXPECT_FALSE(Vec2D(1.7, 2.2) == Vec2I(1, 2));
    Vec3F zero(1, 2, 3);
    zero = ZeroVector;
    EXPECT_TRUE(isZero(zero));
}

TEST(VectorViews, StridedViewsReadAndWriteTheirStorage) {
    float raw[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // A stride of 4 visits elements 0, 4 and 8, the diagonal of a 3 by 3 matrix stored in a row.
    Vector<float, 3, VectorSlice<4>, VectorReference> diag(raw);
    EXPECT_EQ(diag, Vec3F(0, 4, 8));
    // Assigning to a view writes through to raw; it does not point the view elsewhere.
    diag = Vec3F(-1, -2, -3);
    EXPECT_EQ(raw[4], -2.0f);
    auto v = asVector<3>(raw + 1);
    EXPECT_EQ(v, Vec3F(1, 2, 3));
    const float craw[3] = {7, 8, 9};
    EXPECT_EQ(asVector<3>(craw), Vec3F(7, 8, 9));
}

TEST(VectorViews, AssignmentFromAnOverlappingViewGoesThroughATemporary) {
    float raw[5] = {0, 1, 2, 3, 4};
    // dst covers raw[1] to raw[4] and src raw[0] to raw[3], so three elements are shared.
    Vector<float, 4, VectorSlice<1>, VectorReference> dst(raw + 1), src(raw);
    dst = src;  // shift right by one: a forward element copy would smear raw[0]
    const float expect[5] = {0, 0, 1, 2, 3};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(raw[i], expect[i]) << i;
}

TEST(VectorRuntime, OwnersCopyDeeplyAndMove) {
    Vector<double, -1> a(3);
    a[0] = 1;
    a[2] = 3;
    Vector<double, -1> b = a;
    b[0] = 5;
    EXPECT_EQ(a[0], 1.0);
    // a[1] was not set, and the expected 0 relies on new elements being zeroed.
    const Vector<double, -1> sum = a + b;
    EXPECT_EQ(sum, Vec3D(6, 0, 6));
    Vector<double, -1> c = std::move(b);
    EXPECT_EQ(c.size(), 3u);
    // Assignment takes over the size of the right side, here shrinking from 3 to 2.
    a = Vec2D(1, 2);
    EXPECT_EQ(a.size(), 2u);
}

TEST(VectorRuntime, BufferedOwnerNeverShrinks) {
    Vector<float, -1, Linear, VectorBufferedOwner> v(10);
    const float* first = v.data();
    // Shrinking changes the size but keeps the ten-element buffer, so growing back to 10 needs no
    // allocation and the data pointer stays the same.
    v.resize(4);
    EXPECT_EQ(v.size(), 4u);
    v.resize(10);
    EXPECT_EQ(v.data(), first);
    EXPECT_EQ(v.capacity(), 10u);
    // Going past the capacity allocates exactly what was asked for, without spare room.
    v.resize(11);
    EXPECT_EQ(v.capacity(), 11u);
    EXPECT_EQ(v.size(), 11u);
}

// An element whose construction can be made to fail, so that a resize throws.
struct Fragile {
    // Shared by all Fragile objects, so it must be cleared again before any later construction.
    static bool fail;
    float x = 0;
    Fragile() {
        if (fail) throw std::bad_alloc();
    }
};
bool Fragile::fail = false;

template <class V>
void expectFailedResizeLeavesAnEmptyVector() {
    V v(3);
    Fragile::fail = true;
    // Eight exceeds the initial three, so even the buffered owner has to construct new elements
    // and meets the failure.
    EXPECT_THROW(v.resize(8), std::bad_alloc);
    Fragile::fail = false;
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.size(), 0u);
    // Two would have fitted the old capacity of three. The buffered owner must have forgotten that
    // capacity, or it would skip the allocation and write through a null pointer.
    v.resize(2);
    v[1].x = 4;
    EXPECT_EQ(v[1].x, 4.0f);
}

TEST(VectorRuntime, FailedAllocationLeavesAnEmptyVector) {
    expectFailedResizeLeavesAnEmptyVector<Vector<Fragile, -1>>();
    expectFailedResizeLeavesAnEmptyVector<Vector<Fragile, -1, Linear, VectorBufferedOwner>>();
}

} // namespace
