#include "AR/Math/Optimization/ADTraits.h"
#include "AR/Math/Optimization/Variable.h"

#include <gtest/gtest.h>

using namespace AR::Math;
using namespace AR::Math::Optimization;

namespace {

// A constraint on (3-D point, fixed-length transform, pose) owns lanes 0-2, 3-7 and 8-13:
// each variable's lanes are filled and every other lane stays zero.
TEST(ADTraits, VariablesOfOneConstraintTakeConsecutiveLanes) {
    constexpr int N = 14;
    const Vec3F point(1, -2, 3);
    const FixedLengthSE3<float> ext(SE3<float>(SO3<float>(Vec3F(0.1f, 0.2f, 0.3f)), Vec3F(0.1f, 0, 0)), 0.1f);
    const SE3<float> pose(SO3<float>(Vec3F(-0.2f, 0.1f, 0.4f)), Vec3F(0.5f, 1, -1));
    const auto p = ad_traits<N, Vec3F>::make(&point, 0);
    const auto e = ad_traits<N, FixedLengthSE3<float>>::make(&ext, 3);
    const auto t = ad_traits<N, SE3<float>>::make(&pose, 8);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i].v, point[i]);
        for (int k = 0; k < N; ++k) EXPECT_EQ(p[i].d[k], k == i ? 1.0f : 0.0f);
    }
    auto onlyIn = [](const float* d, int first, int count) {
        for (int k = 0; k < N; ++k)
            if ((k < first || k >= first + count) && d[k] != 0) return false;
        return true;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(onlyIn(e.translation()[i].d, 3, 2));
        EXPECT_EQ(e.translation()[i].d[3], ext.basis()(i, 0));
        EXPECT_EQ(e.translation()[i].d[4], ext.basis()(i, 1));
        EXPECT_TRUE(onlyIn(t.translation()[i].d, 8, 6));
        EXPECT_EQ(t.translation()[i].d[8 + i], 1.0f);
        for (int j = 0; j < 3; ++j) {
            EXPECT_TRUE(onlyIn(e.rotation().matrix()(i, j).d, 5, 3));
            EXPECT_TRUE(onlyIn(t.rotation().matrix()(i, j).d, 11, 3));
            EXPECT_FLOAT_EQ(e.rotation().matrix()(i, j).v, ext.rotation().matrix()(i, j));
            EXPECT_EQ(t.rotation().matrix()(i, j).v, pose.rotation().matrix()(i, j));
        }
    }
    EXPECT_EQ(e.length().v, 0.1f);
    // the translation lanes of the pose are [I | -[t]x]: element (0, 1) of -[t]x is t2
    EXPECT_EQ(t.translation()[0].d[8 + 3 + 1], pose.translation()[2]);
}

// r = R p + t for a fixed p: depends on every degree of freedom of a fixed-length transform.
struct MovedPoint {
    template <class S>
    void operator()(Vector<S, 3>& r, const FixedLengthSE3<S>& x) const {
        const Vector<S, 3> p(S(0.3f), S(-1.2f), S(2.0f));
        r = x.rotation() * p + x.translation();
    }
};

// The seeded lanes are the first derivatives with respect to the step rule of update_traits:
// central differences of the residual through that rule give the same Jacobian.
TEST(ADTraits, FixedLengthLanesMatchCentralDifferencesOfTheStepRule) {
    constexpr int N = 5;
    const FixedLengthSE3<float> x(SE3<float>(SO3<float>(Vec3F(0.2f, -0.1f, 0.3f)), Vec3F(0.4f, 0.2f, -0.3f)), 0.5f);
    const MovedPoint f;
    Vector<ad<float, N>, 3> ra;
    f(ra, ad_traits<N, FixedLengthSE3<float>>::make(&x, 0));
    const float h = 1e-3f;
    for (int j = 0; j < N; ++j) {
        float step[N] = {};
        FixedLengthSE3<float> plus, minus;
        step[j] = h;
        update_traits<FixedLengthSE3<float>>::update(plus, x, step);
        step[j] = -h;
        update_traits<FixedLengthSE3<float>>::update(minus, x, step);
        Vec3F rp, rm;
        f(rp, plus);
        f(rm, minus);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(ra[i].d[j], (rp[i] - rm[i]) / (2 * h), 5e-4f) << i << "," << j;
    }
}

} // namespace
