/*
 * Checks the rotation and rigid-pose maths by comparing it with references built here from plain
 * sines, cosines and matrix products. The helpers at the top supply those references, and maxDiff
 * reduces a matrix comparison to one number. The first tests cover plain values: exp and ln, group
 * products, axis-angle, Euler and quaternion conversions, and the fixed-length pose with its
 * two-column basis. The PoseDerivatives tests then seed ad numbers, whose d lanes carry partial
 * derivatives beside the value v, and mostly compare those lanes with central differences of the
 * same operation in double. Pose vectors hold translation in elements 0 to 2 and rotation in 3 to
 * 5.
 */
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/Quaternion.h"
#include "AR/Math/SE3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

using namespace AR::Math;

namespace {

const double kPi = 3.14159265358979323846;

using M3 = Matrix<double, 3, 3>;
using V3 = Vector<double, 3>;
using V6 = Vector<double, 6>;

// Rodrigues' formula written out independently, in double.
M3 rodrigues(const V3& w) {
    // The angle is the length of w and the axis its direction, so one vector carries both.
    const double th = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    M3 r(IdentityMatrix(3));
    // A zero vector has no direction, and the division below would give 0 / 0.
    if (th == 0) return r;
    const double k[3] = {w[0] / th, w[1] / th, w[2] / th};
    // K is the cross-product matrix of the unit axis: K v equals k x v.
    const double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double kk = 0;
            for (int m = 0; m < 3; ++m) kk += K[i][m] * K[m][j];
            // r starts as the identity, so the sum ends as I + sin(th) K + (1 - cos(th)) K^2,
            // where kk is one element of K^2.
            r(i, j) += std::sin(th) * K[i][j] + (1 - std::cos(th)) * kk;
        }
    return r;
}

// Elements are given row by row, and a positive angle turns counter-clockwise about the axis:
// rz(pi/2) takes x to y, rx(pi/2) takes y to z and ry(pi/2) takes z to x.
M3 rx(double a) { return M3(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)); }
M3 ry(double a) { return M3(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)); }
M3 rz(double a) { return M3(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1); }

// Largest absolute difference over the nine elements. Both sides are widened to double first, so a
// float result can be measured against a double reference without rounding the reference.
template <class A, class B>
double maxDiff(const A& a, const B& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m = std::max(m, std::fabs(double(a(i, j)) - double(b(i, j))));
    return m;
}

// A fixed unit axis with three unequal, non-zero components, so that swapped or sign-flipped
// elements show up. Multiplied by a, it is the rotation vector of a turn by a radians.
V3 dir() {
    V3 d(0.3, -0.5, 0.8);
    normalize(d);
    return d;
}

TEST(SO3Exp, ZeroIsExactlyTheIdentity) {
    // The comparison is exact: a zero vector must not reach a division by the angle, and no
    // rounding residue is allowed.
    const Matrix33F r = SO3<float>::exp(Vec3F()).matrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(r(i, j), i == j ? 1.0f : 0.0f);
}

// Both sides of each series threshold agree with Rodrigues' formula.
TEST(SO3Exp, MatchesRodriguesAcrossTheSeriesThresholds) {
    for (double a : {0.009, 0.0099, 0.01, 0.011, 0.5, 2.0, 3.1}) {
        const V3 w = dir() * a;
        // The reference uses the double w while exp gets its float rounding, so the bound of 2e-7,
        // a little above float's epsilon of about 1.2e-7, has to cover the input rounding as well.
        EXPECT_LT(maxDiff(SO3<float>::exp(Vec3F(w)).matrix(), rodrigues(w)), 2e-7) << a;
    }
    for (double a : {0.9e-5, 1e-5, 1.1e-5, 0.3, 3.0}) {
        const V3 w = dir() * a;
        EXPECT_LT(maxDiff(SO3<double>::exp(w).matrix(), rodrigues(w)), 1e-15) << a;
    }
}

// exp built from the given coefficients, element by element in the written-out order.
template <class T>
Matrix<T, 3, 3> expFrom(const Vector<T, 3>& w, T a, T b) {
    const T w0 = w[0], w1 = w[1], w2 = w[2];
    // Each element is I + a [w]x + b [w]x^2 multiplied out. The grouping matters because
    // expectBranch compares with EXPECT_EQ: regrouping a product or sum could change the last bit
    // and fail the test although the maths is the same.
    return Matrix<T, 3, 3>(T(1) - b * (w1 * w1 + w2 * w2), b * (w0 * w1) - a * w2, b * (w0 * w2) + a * w1,
                           b * (w0 * w1) + a * w2, T(1) - b * (w0 * w0 + w2 * w2), b * (w1 * w2) - a * w0,
                           b * (w0 * w2) - a * w1, b * (w1 * w2) + a * w0, T(1) - b * (w0 * w0 + w1 * w1));
}

// Which branch ran: the result is bit-exact with the series below the threshold and with
// sin and cos above it (the two differ in the last bits at these angles).
template <class T>
void expectBranch(double angle, bool series) {
    // Rounded to T before anything is derived from it, so the references start from the same input
    // bits as exp.
    const Vector<T, 3> w(dir() * angle);
    const T th2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
    const T th = std::sqrt(th2);
    // The coefficients are the first two Taylor terms: sin(th)/th is about 1 - th^2/6, and (1 -
    // cos(th))/th^2 is about 1/2 - th^2/24.
    const Matrix<T, 3, 3> s = expFrom<T>(w, T(1) - th2 / T(6), T(0.5) - th2 / T(24));
    const Matrix<T, 3, 3> g = expFrom<T>(w, std::sin(th) / th, (T(1) - std::cos(th)) / th2);
    // If both formulas gave identical bits at this angle, the checks below could not tell the
    // branches apart, so the helper stops here instead of passing without proof.
    ASSERT_GT(maxDiff(s, g), 0.0) << angle;
    const Matrix<T, 3, 3>& want = series ? s : g;
    const Matrix<T, 3, 3> r = SO3<T>::exp(w).matrix();
    // The same angle runs through ad numbers, with lane i seeded for w[i]. Their value part must
    // take the same branch and round the same way as the plain scalar.
    Vector<ad<T, 3>, 3> wa;
    for (int i = 0; i < 3; ++i) wa[i] = ad<T, 3>::variable(w[i], i);
    const Matrix<ad<T, 3>, 3, 3> ra = SO3<ad<T, 3>>::exp(wa).matrix();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(r(i, j), want(i, j)) << angle << " " << i << j;
            EXPECT_EQ(ra(i, j).v, want(i, j)) << "ad " << angle << " " << i << j;
        }
}

// The switch lies near 0.01 for float and 1e-5 for double. The angle 0.009 shows that it depends
// on the precision: float still uses the series there, double already uses sin and cos.
TEST(SO3Exp, SeriesBranchBelowThePrecisionsThreshold) {
    expectBranch<float>(0.009, true);
    expectBranch<float>(0.0099, true);
    expectBranch<float>(0.0101, false);
    expectBranch<float>(0.011, false);
    expectBranch<double>(0.99e-5, true);
    expectBranch<double>(1.01e-5, false);
    expectBranch<double>(0.009, false);
}

// One orthonormalisation step per product: (1+e) I times I becomes (1+e)(1-e-e^2/2) I; a
// second step, or none, would give another value. The inverse is the plain transpose.
TEST(SO3Group, EveryProductIsEnforcedOnceAndTheInverseNot) {
    // With e = 0.001 this is 1.001 * 0.9989995 = 0.9999984995. Without a step the diagonal would
    // stay 1.001, and after a second step it would be within about 1e-11 of 1, so a tolerance of
    // 1e-15 separates the three cases.
    const double e = 1e-3, once = (1 + e) * (1 - e - e * e / 2);
    SO3<double> a, id;
    // Writing through matrix() stores the scaled identity as it is, which leaves a deliberately
    // off a true rotation until the first product.
    a.matrix() = M3(1 + e, 0, 0, 0, 1 + e, 0, 0, 0, 1 + e);
    const M3 want(once, 0, 0, 0, once, 0, 0, 0, once);
    EXPECT_LT(maxDiff((a * id).matrix(), want), 1e-15);
    EXPECT_LT(maxDiff((id * a).matrix(), want), 1e-15);
    SO3<double> b = a;
    b *= id;
    EXPECT_LT(maxDiff(b.matrix(), want), 1e-15);
    // makeADSO3 at offset 0 has the identity as its value, so the mixed ad and plain product must
    // also show exactly one step in its value part.
    const SO3<ad<double, 3>> mixed = makeADSO3<double, 3>(0) * a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(mixed.matrix()(i, j).v, want(i, j), 1e-15) << i << j;
    const V3 t(1, 2, 3);
    const SE3<double> p(a, t), q(id, V3());
    EXPECT_LT(maxDiff((p * q).rotation().matrix(), want), 1e-15);
    EXPECT_LT(maxDiff((q * p).rotation().matrix(), want), 1e-15);
    const SE3<double> inv = p.inverse();
    EXPECT_EQ(maxDiff(inv.rotation().matrix(), a.matrix()), 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inv.translation()[i], -(1 + e) * t[i]);
}

TEST(SE3ExpLn, RoundTripsAtTheBranchPoints) {
    // The values straddle the float threshold 0.01, the double threshold 1e-5 and the 135 degree
    // switch in the axis-angle extraction. They stop short of pi, because beyond it ln would
    // return the shorter turn about the opposite axis and the vector would not come back.
    const double angles[] = {0,      0.009,          0.011,          1e-5 * (1 - 1e-3), 1e-5 * (1 + 1e-3),
                             3 * kPi / 4 - 1e-3, 3 * kPi / 4 + 1e-3, kPi - 1e-3};
    for (double a : angles) {
        const V3 w = dir() * a;
        const V6 xi(0.2, -0.1, 0.4, w[0], w[1], w[2]);
        const V6 back = SE3<double>::ln(SE3<double>::exp(xi));
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], xi[i], 1e-9) << a << " " << i;
        const Vector<float, 6> xf(xi);
        // The float result is compared with xf, the rounded input, so the rounding of xi itself
        // does not count as error.
        const Vector<float, 6> bf = SE3<float>::ln(SE3<float>::exp(xf));
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(bf[i], xf[i], 2e-4) << a << " " << i;
    }
}

TEST(SE3ExpLn, AngleOfPiStaysFinite) {
    const SE3<double> p(SO3<double>(rz(kPi)), V3(0.1, 0.2, 0.3));
    const V6 xi = SE3<double>::ln(p);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(xi[i])) << i;
    // A half turn about +z and one about -z are the same rotation, so the sign of the result is
    // left open. Mapping xi back through exp below checks that whichever sign was chosen fits the
    // translation part.
    EXPECT_NEAR(std::fabs(xi[5]), kPi, 1e-12);
    const SE3<double> q = SE3<double>::exp(xi);
    EXPECT_LT(maxDiff(q.rotation().matrix(), p.rotation().matrix()), 1e-12);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(q.translation()[i], p.translation()[i], 1e-9);
}

// In float the angle of a half turn is the float pi, whose square lies above pi^2: the
// clamped square keeps tan(theta/2) positive, so the translation part is the half-turn
// closed form (pi/2 t1, -pi/2 t0, t2) about z instead of t itself.
TEST(SE3ExpLn, HalfTurnInFloatUsesTheClampedSquaredAngle) {
    const Vec3F t(0.1f, 0.2f, 0.3f);
    // The half turn is written with exact elements because sin of a rounded pi is not zero and
    // would leave small off-diagonal entries.
    const SE3<float> p(SO3<float>(Matrix33F(-1, 0, 0, 0, -1, 0, 0, 0, 1)), t);
    const Vector<float, 6> xi = SE3<float>::ln(p);
    EXPECT_EQ(xi[3], 0.0f);
    EXPECT_EQ(xi[4], 0.0f);
    EXPECT_EQ(xi[5], float(kPi));
    // For t = (0.1, 0.2, 0.3) this is about (0.314, -0.157, 0.3). Returning t unchanged would miss
    // the first element by 0.21, far outside the tolerance.
    const double u[3] = {kPi / 2 * 0.2, -kPi / 2 * 0.1, 0.3};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(xi[i], u[i], 1e-5) << i;
    const SE3<float> back = SE3<float>::exp(xi);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back.translation()[i], t[i], 1e-5) << i;
}

TEST(AxisAngle, DiagonalBranchAndIdentity) {
    V3 axis;
    double angle;
    // 170 degrees is past the 135 degree switch, so the axis comes from the diagonal.
    matrix2AxisAngle(rz(170 * kPi / 180), axis, angle);
    EXPECT_NEAR(angle, 170 * kPi / 180, 1e-12);
    EXPECT_NEAR(axis[2], 1.0, 1e-12);
    // The diagonal is the same for +170 and -170 degrees, so the axis sign has to come from the
    // off-diagonal elements: the turn is reported about -z.
    matrix2AxisAngle(rz(-170 * kPi / 180), axis, angle);
    EXPECT_NEAR(axis[2], -1.0, 1e-12);
    // The identity has no axis. The result is the zero vector with angle 0, so callers must not
    // expect a unit axis here.
    matrix2AxisAngle(M3(IdentityMatrix(3)), axis, angle);
    EXPECT_TRUE(isZero(axis));
    EXPECT_EQ(angle, 0.0);
    // 0.3 and 1.5 lie below the switch at about 2.356 radians, 2.5 above it.
    for (double a : {0.3, 1.5, 2.5}) {
        matrix2AxisAngle(rodrigues(dir() * a), axis, angle);
        EXPECT_NEAR(angle, a, 1e-12);
        EXPECT_NEAR(dot(axis, dir()), 1.0, 1e-12);
    }
}

TEST(FromTo, OppositeParallelAndGeneral) {
    struct Case {
        // For opposite vectors every perpendicular axis would do, so these rows pin the one
        // chosen: +z for x and -z for y. Parallel vectors and a zero vector give no rotation, and
        // input lengths do not matter, as (2, 0, 0) and (0, 3, 0) show.
        V3 a, b, expect;
    } cases[] = {
        {V3(1, 0, 0), V3(-1, 0, 0), V3(0, 0, kPi)},
        {V3(0, 1, 0), V3(0, -1, 0), V3(0, 0, -kPi)},
        {V3(1, 0, 0), V3(2, 0, 0), V3(0, 0, 0)},
        {V3(0, 0, 0), V3(1, 0, 0), V3(0, 0, 0)},
        {V3(1, 0, 0), V3(0, 3, 0), V3(0, 0, kPi / 2)},
    };
    for (const Case& c : cases) {
        const V3 w = makeso3FromTo(c.a, c.b);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.expect[i], 1e-12) << to_string(c.a) << to_string(c.b);
    }
    const V3 a(0.2, -0.4, 0.9), b(-0.7, 0.1, 0.3);
    // Only directions can match, since a rotation keeps length; hence both a and b are compared as
    // unit vectors.
    const V3 turned = rodrigues(makeso3FromTo(a, b)) * unit(a);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(turned[i], unit(b)[i], 1e-12);
}

TEST(Euler, EqualsTheProductOfAxisRotations) {
    for (const V3& e : {V3(0.3, -0.2, 1.1), V3(0, 0, 0), V3(-2.0, 0.7, 0.1), V3(1.0, 1.2, -2.5)}) {
        // Acting on a column vector, the z rotation comes first and the x rotation last. Reversing
        // the order changes the result as soon as two angles are non-zero.
        const M3 expect = rx(e[0]) * ry(e[1]) * rz(e[2]);
        EXPECT_LT(maxDiff(SO3<double>::fromEulerRadians(e).matrix(), expect), 1e-12) << to_string(e);
        EXPECT_LT(maxDiff(SO3<float>::fromEulerRadians(Vec3F(e)).matrix(), expect), 1e-6) << to_string(e);
    }
}

TEST(QuaternionConversion, RoundTripsThroughEveryBranch) {
    // trace > 0, and rotations by pi about x, y and z for the three diagonal branches
    for (const M3& r : {rodrigues(dir() * 0.7), rx(kPi - 1e-3), ry(kPi - 1e-3), rz(kPi - 1e-3),
                        rodrigues(V3(0.1, 0.9, -0.4) * 2.9)}) {
        // The matrices are compared after the round trip rather than the quaternions, because q
        // and -q describe the same rotation.
        const Quaternion<double> q(r);
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
        M3 back;
        q.toMatrix(back);
        EXPECT_LT(maxDiff(back, r), 1e-12);
    }
    // a known value: 90 degrees about z
    const Quaternion<float> qz(rz(kPi / 2));
    // A quaternion holds half the angle: z = sin(45 degrees) and w = cos(45 degrees), both about
    // 0.7071.
    EXPECT_NEAR(qz.z, std::sqrt(0.5), 1e-7);
    EXPECT_NEAR(qz.w, std::sqrt(0.5), 1e-7);
}

TEST(SE3Group, ProductInverseAndPoints) {
    const SE3<double> a(SO3<double>(dir() * 0.8), V3(1, 2, 3));
    const SE3<double> b(SO3<double>(V3(0.4, -0.3, 0.2)), V3(-0.5, 0.1, 0.7));
    const V3 x(0.3, 0.6, -0.9);
    // b acts on the point first, then a, so the product must agree with applying the two poses in
    // turn.
    const V3 ab = (a * b) * x, seq = a * (b * x);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ab[i], seq[i], 1e-12);
    const SE3<double> id = a * a.inverse();
    EXPECT_LT(maxDiff(id.rotation().matrix(), M3(IdentityMatrix(3))), 1e-14);
    EXPECT_NEAR(length(id.translation()), 0.0, 1e-14);
    // Nine rotation elements and three translation elements, with no padding or extra member.
    static_assert(sizeof(SE3<float>) == 12 * sizeof(float), "");
    // many products stay orthonormal thanks to the step after each
    SO3<float> r;
    const SO3<float> step(Vec3F(0.01f, 0.02f, -0.03f));
    // Each step turns by about 0.037 radians, some 374 radians in total. Without correction, the
    // rounding of 10000 float products would build up in r.
    for (int i = 0; i < 10000; ++i) r = r * step;
    EXPECT_TRUE(isRotationMatrix(r.matrix()));
}

TEST(SE3Group, StreamsThreeLines) {
    std::ostringstream os;
    os << SE3<float>(SO3<float>(), Vec3F(1, 2, 3));
    // Each line is a rotation row followed by that row's translation element, and the last line
    // ends with a newline too.
    EXPECT_EQ(os.str(), "1 0 0 1\n0 1 0 2\n0 0 1 3\n");
}

TEST(FixedLength, BasisSetUpAndNormalisation) {
    const FixedLengthSE3<double> f(SE3<double>(SO3<double>(), V3(0, 0.1, 0)), 0.1);
    // The basis has three rows and two columns; a zero third column pads it so that maxDiff can
    // compare it. For a translation along y the expected columns are x and z.
    const M3 b(f.basis()(0, 0), f.basis()(0, 1), 0, f.basis()(1, 0), f.basis()(1, 1), 0, f.basis()(2, 0),
               f.basis()(2, 1), 0);
    EXPECT_LT(maxDiff(b, M3(1, 0, 0, 0, 0, 0, 0, 1, 0)), 1e-15);
    const FixedLengthSE3<double> g(SE3<double>(SO3<double>(), V3(0.3, 0.4, 0)), 2.0);
    // The input translation has length 0.5 and is rescaled to the requested 2, keeping its
    // direction: (0.3, 0.4, 0) becomes (1.2, 1.6, 0).
    EXPECT_NEAR(length(g.translation()), 2.0, 1e-15);
    const V3 c0(g.basis()(0, 0), g.basis()(1, 0), g.basis()(2, 0)), c1(g.basis()(0, 1), g.basis()(1, 1), g.basis()(2, 1));
    // The columns span the plane perpendicular to the translation, the directions in which it can
    // move without changing length to first order.
    EXPECT_NEAR(dot(c0, g.translation()), 0, 1e-15);
    EXPECT_NEAR(dot(c1, g.translation()), 0, 1e-15);
    EXPECT_NEAR(dot(c0, c1), 0, 1e-15);
    EXPECT_NEAR(length(c1), 1, 1e-15);
    // A length of 0 leaves the translation as given instead of shrinking it to zero, and the first
    // basis column then starts with 0, 1 rather than being perpendicular to the translation.
    const FixedLengthSE3<double> z(SE3<double>(SO3<double>(), V3(0, 0.5, 0)), 0);
    EXPECT_EQ(z.translation()[1], 0.5);
    EXPECT_EQ(z.basis()(0, 0), 0.0);
    EXPECT_EQ(z.basis()(1, 0), 1.0);
}

TEST(FixedLength, ZeroTranslationStaysZeroInsteadOfNaN) {
    // Scaling a zero vector to length 0.5 would divide 0 by 0, so both the translation and the
    // basis are checked for that case.
    const FixedLengthSE3<float> f(SE3<float>(SO3<float>(), Vec3F(0, 0, 0)), 0.5f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(f.translation()[i], 0.0f);
        EXPECT_FALSE(std::isnan(f.basis()(i, 0)) || std::isnan(f.basis()(i, 1)));
    }
    // Nothing to remove from the basis: the columns (1, 1, 0) and (1, 0, 1) of a zero x, made orthonormal.
    EXPECT_NEAR(f.basis()(0, 0), 0.70710678f, 1e-6f);
    EXPECT_NEAR(f.basis()(1, 0), 0.70710678f, 1e-6f);
}

// --- derivatives through poses, against central differences in double ---

const double kH = 1e-6;

// Left increment of a pose: exp(delta) * p.
SE3<double> leftUpdate(const SE3<double>& p, const V6& delta) { return SE3<double>::exp(delta) * p; }

template <class F>
void expectLanesMatch(F pose6, const SE3<ad<double, 6>>& seeded, const char* what) {
    // pose6: delta -> plain pose whose 12 numbers the seeded lanes must differentiate
    for (int k = 0; k < 6; ++k) {
        // Both increments start at zero and differ in component k alone, so the quotient isolates
        // one lane. With kH = 1e-6, rounding adds an error of roughly 1e-10, well inside the
        // tolerance.
        V6 dp, dm;
        dp[k] = kH;
        dm[k] = -kH;
        const SE3<double> p = pose6(dp), m = pose6(dm);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(seeded.rotation().matrix()(i, j).d[k],
                            (p.rotation().matrix()(i, j) - m.rotation().matrix()(i, j)) / (2 * kH), 1e-6)
                    << what << " R" << i << j << " lane " << k;
            EXPECT_NEAR(seeded.translation()[i].d[k], (p.translation()[i] - m.translation()[i]) / (2 * kH), 1e-6)
                << what << " t" << i << " lane " << k;
        }
    }
}

TEST(PoseDerivatives, MakeADSE3IsTheLeftIncrement) {
    const SE3<double> p(SO3<double>(V3(0.3, -0.7, 0.2)), V3(0.5, -1.0, 2.0));
    // Six lanes starting at slot 0: translation increments in lanes 0 to 2, rotation increments in
    // 3 to 5.
    const SE3<ad<double, 6>> s = makeADSE3<6>(p, 0);
    expectLanesMatch([&](const V6& d) { return leftUpdate(p, d); }, s, "seed");
    // translation lanes are [I | -[t]x]
    const V3& t = p.translation();
    // tx v equals t x v. The left increment turns t by the small rotation w, which moves it by w x
    // t = -tx w. For t = (0.5, -1, 2), lane 3 is (0, -2, -1).
    const double tx[3][3] = {{0, -t[2], t[1]}, {t[2], 0, -t[0]}, {-t[1], t[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(s.translation()[i].d[k], i == k ? 1.0 : 0.0);
            EXPECT_NEAR(s.translation()[i].d[3 + k], -tx[i][k], 1e-15);
        }
}

TEST(PoseDerivatives, ProductAndInverse) {
    const SE3<double> a(SO3<double>(V3(0.3, -0.7, 0.2)), V3(0.5, -1.0, 2.0));
    const SE3<double> b(SO3<double>(V3(-0.1, 0.4, 0.9)), V3(0.2, 0.3, -0.4));
    const SE3<ad<double, 6>> sa = makeADSE3<6>(a, 0);
    // Lifting b to ad makes it a constant whose lanes are zero, so the derivatives come from a
    // alone.
    expectLanesMatch([&](const V6& d) { return leftUpdate(a, d) * b; }, sa * SE3<ad<double, 6>>(b), "a*b");
    // Here the increment sits between the factors, as b * exp(d) * a, so b also rotates its
    // effect.
    expectLanesMatch([&](const V6& d) { return b * leftUpdate(a, d); }, SE3<ad<double, 6>>(b) * sa, "b*a");
    expectLanesMatch([&](const V6& d) { return leftUpdate(a, d).inverse(); }, sa.inverse(), "inverse");
}

TEST(PoseDerivatives, SO3ExpLanes) {
    const V3 w0(0.4, -0.2, 0.6);
    Vector<ad<double, 3>, 3> w;
    for (int i = 0; i < 3; ++i) w[i] = ad<double, 3>::variable(w0[i], i);
    const SO3<ad<double, 3>> r = SO3<ad<double, 3>>::exp(w);
    for (int k = 0; k < 3; ++k) {
        V3 wp = w0, wm = w0;
        // The increment is added to the rotation vector itself, unlike the left increments used
        // for poses, because the lanes were seeded on the elements of w.
        wp[k] += kH;
        wm[k] -= kH;
        const M3 p = SO3<double>::exp(wp).matrix(), m = SO3<double>::exp(wm).matrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(r.matrix()(i, j).d[k], (p(i, j) - m(i, j)) / (2 * kH), 1e-8) << i << j << k;
    }
    // seeded at zero the lanes are the generators [e_k]x, in the requested slots
    const SO3<ad<float, 5>> g = makeADSO3<float, 5>(2);
    EXPECT_EQ(g.matrix()(2, 1).d[2], 1.0f);
    EXPECT_EQ(g.matrix()(1, 2).d[2], -1.0f);
    EXPECT_EQ(g.matrix()(0, 2).d[3], 1.0f);
    EXPECT_EQ(g.matrix()(1, 0).d[4], 1.0f);
    EXPECT_EQ(g.matrix()(0, 0).v, 1.0f);
    EXPECT_EQ(g.matrix()(0, 1).d[0], 0.0f);
    // seeded at a rotation R the lanes are those of exp(delta) * R at delta = 0
    const SO3<double> R(V3(0.4, -0.7, 0.25));
    // Offset 1 uses slots 1 to 3, so slots 0 and 5 are checked to be untouched.
    const SO3<ad<double, 6>> s = makeADSO3<6>(R, 1);
    for (int k = 0; k < 3; ++k) {
        V3 dp, dm;
        dp[k] = kH;
        dm[k] = -kH;
        const M3 p = (SO3<double>::exp(dp) * R).matrix(), m = (SO3<double>::exp(dm) * R).matrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // Seeding must return R bit for bit, so the value part may not pass through an
                // orthonormalisation step.
                EXPECT_EQ(s.matrix()(i, j).v, R.matrix()(i, j)) << i << j;
                EXPECT_NEAR(s.matrix()(i, j).d[1 + k], (p(i, j) - m(i, j)) / (2 * kH), 1e-8) << i << j << k;
                EXPECT_EQ(s.matrix()(i, j).d[0], 0.0) << i << j;
                EXPECT_EQ(s.matrix()(i, j).d[5], 0.0) << i << j;
            }
    }
}

TEST(PoseDerivatives, InitADFollowsTheFixedLengthUpdate) {
    const FixedLengthSE3<double> f(SE3<double>(SO3<double>(V3(0.2, 0.1, -0.3)), V3(0.3, -0.1, 0.05)), 0.12);
    FixedLengthSE3<ad<double, 7>> fa;
    // The five parameters take lanes 2 to 6 of seven: two along the basis columns, then three for
    // rotation.
    fa.initAD(f, 2);
    // the update: t + B (d0, d1) then back to length L; rotation exp(d2..d4) * R
    auto update = [&](const Vector<double, 5>& d) {
        FixedLengthSE3<double> g = f;
        // The step uses the basis of the unmodified f, since the derivatives are taken at that
        // point.
        for (int i = 0; i < 3; ++i) g.translation()[i] += f.basis()(i, 0) * d[0] + f.basis()(i, 1) * d[1];
        // The rotation changes without turning the translation, unlike the left increment of an
        // SE3, so the translation has no rotation lanes here.
        g.rotation() = SO3<double>::exp(V3(d[2], d[3], d[4])) * f.rotation();
        // Must follow the translation step, which leaves the sphere of radius 0.12 slightly.
        g.normalize();
        return g;
    };
    for (int k = 0; k < 5; ++k) {
        Vector<double, 5> dp, dm;
        dp[k] = kH;
        dm[k] = -kH;
        const FixedLengthSE3<double> p = update(dp), m = update(dm);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(fa.translation()[i].d[2 + k], (p.translation()[i] - m.translation()[i]) / (2 * kH), 1e-7)
                << i << " " << k;
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(fa.rotation().matrix()(i, j).d[2 + k],
                            (p.rotation().matrix()(i, j) - m.rotation().matrix()(i, j)) / (2 * kH), 1e-7)
                    << i << j << " " << k;
        }
    }
    EXPECT_EQ(fa.length().v, 0.12);
}

TEST(PoseDerivatives, LogarithmLanes) {
    // through matrix2AxisAngle on ad, in both of its branches (below and above 135 degrees),
    // and at the identity rotation, where residuals that vanish at their solution are linearised
    const SE3<double> poses[] = {SE3<double>(SO3<double>(dir() * 0.4), V3(0.3, -0.2, 0.5)),
                                 SE3<double>(SO3<double>(dir() * 2.6), V3(0.3, -0.2, 0.5)), SE3<double>(),
                                 SE3<double>(SO3<double>(), V3(0.3, -0.2, 0.5))};
    for (const SE3<double>& p : poses) {
        // Seeding and then taking ln gives the derivative of ln(exp(d) * p) at d = 0, which the
        // differences below approximate.
        const Vector<ad<double, 6>, 6> xi = SE3<ad<double, 6>>::ln(makeADSE3<6>(p, 0));
        for (int k = 0; k < 6; ++k) {
            V6 dp, dm;
            dp[k] = kH;
            dm[k] = -kH;
            const V6 a = SE3<double>::ln(leftUpdate(p, dp)), b = SE3<double>::ln(leftUpdate(p, dm));
            for (int i = 0; i < 6; ++i) {
                // Exact, because carrying derivatives must not change the arithmetic or the branch
                // of the value part.
                EXPECT_EQ(xi[i].v, SE3<double>::ln(p)[i]);
                EXPECT_NEAR(xi[i].d[k], (a[i] - b[i]) / (2 * kH), 1e-6) << &p - poses << " " << i << k;
            }
        }
    }
}

TEST(PoseDerivatives, FloatLogarithmLanesNearTheIdentity) {
    // Small turns in float, down to the rounding residue of a product of poses that
    // should be the identity: the lanes follow those of double (the translation
    // coefficient's quotient form gave 0 / 0 once the fourth power of the angle underflowed).
    for (double angle : {1e-13, 1e-11, 2e-7, 1e-5, 1e-4, 3e-3, 0.03, 0.2}) {
        // Built in double and rounded to float only for xf, so both logarithms start from the same
        // pose. At 1e-13 the fourth power of the angle is 1e-52, below the smallest float, while
        // double still holds it.
        const SE3<double> p(SO3<double>(dir() * angle), V3(0.3, -0.2, 0.5));
        const Vector<ad<double, 6>, 6> xd = SE3<ad<double, 6>>::ln(makeADSE3<6>(p, 0));
        const Vector<ad<float, 6>, 6> xf = SE3<ad<float, 6>>::ln(makeADSE3<6>(SE3<float>(p), 0));
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(xf[i].v, xd[i].v, 1e-6) << angle << " " << i;
            for (int k = 0; k < 6; ++k) EXPECT_NEAR(xf[i].d[k], xd[i].d[k], 1e-4) << angle << " " << i << k;
        }
    }
}

} // namespace
