/*
 * Checks forward-mode differentiation against independent numbers. Variables are seeded with
 * derivative 1 in a lane of their own, pushed through functions, operators and vector helpers, and
 * the resulting lanes are compared with central differences or closed forms. Further tests pin the
 * memory layout, comparisons that ignore lanes, and the behaviour at zero, where the norm has no
 * derivative.
 */
#include "AR/Math/ad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <type_traits>

using namespace AR::Math;

namespace {

using AD1 = ad<double, 1>;
using AD2 = ad<double, 2>;

TEST(ADLayout, ValueThenLanesTriviallyCopyable) {
    // 18 lanes plus the value are 19 floats of 4 bytes, so padding or an extra member would break
    // the 76.
    static_assert(sizeof(ad<float, 18>) == 76, "");
    static_assert(std::is_trivially_copyable<ad<double, 12>>::value, "");
    const ad<float, 3> c(0.5);
    EXPECT_EQ(c.v, 0.5f);
    EXPECT_EQ(c.d[2], 0.0f);
}

// Each elementary function's lane against a central difference of the plain function.
TEST(ADFunctions, LanesMatchCentralDifferences) {
    // Pairs the ad version of a function with its plain double counterpart. x must lie inside the
    // domain and away from kinks, since the difference samples both sides of it; fabs is therefore
    // tried at -0.6 and 0.6.
    struct Case {
        const char* name;
        std::function<AD1(const AD1&)> fa;
        std::function<double(double)> fd;
        double x;
    } cases[] = {
        {"sqrt", [](const AD1& a) { return sqrt(a); }, [](double x) { return std::sqrt(x); }, 2.3},
        {"invSqrt", [](const AD1& a) { return invSqrt(a); }, [](double x) { return 1 / std::sqrt(x); }, 0.7},
        {"sin", [](const AD1& a) { return sin(a); }, [](double x) { return std::sin(x); }, 0.9},
        {"cos", [](const AD1& a) { return cos(a); }, [](double x) { return std::cos(x); }, -1.2},
        {"tan", [](const AD1& a) { return tan(a); }, [](double x) { return std::tan(x); }, 0.4},
        {"atan", [](const AD1& a) { return atan(a); }, [](double x) { return std::atan(x); }, 1.7},
        {"asin", [](const AD1& a) { return asin(a); }, [](double x) { return std::asin(x); }, 0.3},
        {"acos", [](const AD1& a) { return acos(a); }, [](double x) { return std::acos(x); }, -0.6},
        {"fabs-", [](const AD1& a) { return fabs(a); }, [](double x) { return std::fabs(x); }, -0.6},
        {"fabs+", [](const AD1& a) { return fabs(a); }, [](double x) { return std::fabs(x); }, 0.6},
        {"c/a", [](const AD1& a) { return 3.0 / a; }, [](double x) { return 3.0 / x; }, 1.3},
        {"a-c", [](const AD1& a) { return 2.0 - a * 4.0 + a / 5.0; }, [](double x) { return 2.0 - x * 4.0 + x / 5.0; },
         1.3},
        {"-a", [](const AD1& a) { return -a + 1; }, [](double x) { return -x + 1; }, 1.3},
    };
    // The truncation error is of order h^2 = 1e-12 and rounding adds roughly 1e-16 / h = 1e-10,
    // both well under the 1e-7 tolerance.
    const double h = 1e-6;
    for (const Case& c : cases) {
        const AD1 r = c.fa(AD1::variable(c.x, 0));
        EXPECT_NEAR(r.v, c.fd(c.x), 1e-15) << c.name;
        EXPECT_NEAR(r.d[0], (c.fd(c.x + h) - c.fd(c.x - h)) / (2 * h), 1e-7) << c.name;
    }
}

TEST(ADArithmetic, ProductAndQuotientRules) {
    // Separate lanes make d[0] the derivative by a and d[1] the derivative by b.
    const AD2 a = AD2::variable(1.5, 0), b = AD2::variable(-0.75, 1);
    const double h = 1e-6;
    // A generic lambda runs the same expression on ad and on double. The denominator is -0.75 -
    // 2.25 = -3, far from zero.
    auto f = [](auto x, auto y) { return (x * y + x) / (y - x * x) - y; };
    const AD2 r = f(a, b);
    EXPECT_NEAR(r.v, f(1.5, -0.75), 1e-15);
    EXPECT_NEAR(r.d[0], (f(1.5 + h, -0.75) - f(1.5 - h, -0.75)) / (2 * h), 1e-7);
    EXPECT_NEAR(r.d[1], (f(1.5, -0.75 + h) - f(1.5, -0.75 - h)) / (2 * h), 1e-7);
    // The compound operators forward to the binary ones, so the same steps in the same order must
    // match e exactly, without a tolerance.
    AD2 c = a;
    c *= b;
    c += a;
    c /= b;
    c -= b;
    const AD2 e = (a * b + a) / b - b;
    EXPECT_EQ(c.v, e.v);
    EXPECT_EQ(c.d[0], e.d[0]);
    EXPECT_EQ(c.d[1], e.d[1]);
}

TEST(ADCompare, ValueOnly) {
    // Equal values with different lanes: a comparison that looked at the lanes would fail here.
    AD2 a = AD2::variable(1.0, 0), b = AD2::variable(1.0, 1);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(a >= b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a < 2.0);
    EXPECT_TRUE(0.5 < a);
    EXPECT_FALSE(a != 1);
}

TEST(ADZero, SqrtOfZeroIsZeroWithZeroLanesAndNormalizeKeepsZero) {
    // The value is 0 but lane 0 is 1, so the plain slope d / (s + s) would divide by zero.
    const AD2 z = AD2::variable(0.0, 0);
    const AD2 s = sqrt(z);
    EXPECT_EQ(s.v, 0.0);
    EXPECT_EQ(s.d[0], 0.0);
    const AD2 i = invSqrt(z);
    EXPECT_EQ(i.v, 0.0);
    EXPECT_EQ(i.d[0], 0.0);
    Vector<AD2, 3> v;
    v[0] = AD2::variable(0.0, 0);
    EXPECT_EQ(length(v).v, 0.0);
    normalize(v);
    EXPECT_TRUE(isZero(v));
    EXPECT_TRUE(isZero(unit(v)));
    // fabs of a zero value keeps the lanes
    EXPECT_EQ(fabs(z).d[0], 1.0);
}

TEST(ADVector, LengthLanesAreTheComponentsOverTheNorm) {
    using A3 = ad<double, 3>;
    Vector<A3, 3> v;
    // The norm is sqrt(1 + 4 + 4) = 3, which is exact, so the length can be compared with
    // EXPECT_EQ.
    const double x[3] = {1, -2, 2};
    for (int i = 0; i < 3; ++i) v[i] = A3::variable(x[i], i);
    const A3 l = length(v);
    EXPECT_EQ(l.v, 3.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(l.d[i], x[i] / 3.0, 1e-15);
    const Vector<A3, 3> u = unit(v);
    // d(v_0/|v|)/dv_0 = (|v|^2 - v_0^2)/|v|^3
    EXPECT_NEAR(u[0].d[0], (9.0 - 1.0) / 27.0, 1e-15);
    // Both magnitudes are 2, so the lower index has to win the tie.
    Vector<A3, 2> tie;
    tie[0] = A3(-2.0);
    tie[1] = A3(2.0);
    EXPECT_EQ(maxAbsValueIdx(tie), 0u);
    // a plain matrix times an ad vector gives an ad vector
    const Vector<float, 3> f(1, 2, 3);
    static_assert(std::is_same<decltype(f * A3(1.0)), Vector<A3, 3>>::value, "");
}

} // namespace
