/*
 * Checks three optimizer constraints: one that holds a pose at a reference, one that scales a
 * velocity, and one that scales the distance of a six-vector from a prior. For the pose
 * constraint, evaluate supplies the analytic Jacobian, while the templated call operator runs the
 * residual on doubles and on automatic-differentiation numbers. A change to only one of these
 * paths therefore shows up as a disagreement between them. The weight tests use inputs whose
 * products can be worked out by hand.
 */
#include "New6DOF/OptimizerConstraints.h"

#include "New6DOF/IMUParamSet.h"

#include "LogCapture.h"

#include "AR/Math/Optimization/ADTraits.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace New6DOF;
using AR::Common::Testing::LogCapture;
using AR::Math::Vector;
using SE3d = AR::Math::SE3<double>;

OptimizablePose somePose(float a, float b, float c, const V3& t) {
    return OptimizablePose(AR::Math::SO3<float>::exp(V3(a, b, c)), t);
}

TEST(FixedPositionConstraint, ResidualAtAndNearTheReference) {
    FixedPositionConstraint f;
    f.pose = somePose(0.3f, -0.2f, 0.5f, V3(1.0f, 2.0f, -0.5f));
    FixedPositionConstraint::Residual r;
    FixedPositionConstraint::Jacobian J;
    f.evaluate(r, f.pose, &J);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(r[i], 0.0f, 1e-4f);
    const auto Rt = f.pose.rotation().matrix().T();
    // Translation is counted in millimetres along the pose's own axes, hence the factor 1000 and
    // the transposed rotation. The sign is negative because moving the pose forward shortens what
    // is left to the reference.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(J(i, j), -1000.0f * Rt(i, j));
    for (int k = 0; k < 3; ++k) {
        // Rows 3 to 11 are a 3x3 matrix flattened row by row, so i / 3 is the row and i % 3 the
        // column.
        const auto D = Rt * rotationGenerator(k) * f.pose.rotation().matrix();
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(J(3 + i, 3 + k), -D(i / 3, i % 3), 1e-6f);
    }
    // 1 mm along the pose's own first axis: a translation residual of 1 on that axis.
    OptimizablePose shifted = f.pose;
    shifted.translation() = f.pose.translation() - f.pose.rotation().matrix() * V3(0.001f, 0.0f, 0.0f);
    f.evaluate(r, shifted, nullptr);
    EXPECT_NEAR(r[0], 1.0f, 1e-3f);
    EXPECT_NEAR(r[1], 0.0f, 1e-3f);
    EXPECT_NEAR(r[2], 0.0f, 1e-3f);
    for (int i = 3; i < 12; ++i) EXPECT_NEAR(r[i], 0.0f, 1e-6f);
    // A reference at the origin: no rotation columns in the translation rows.
    f.pose.translation() = V3(0, 0, 0);
    // A left-multiplied rotation step acts on the reference's translation as seen from the
    // evaluated pose. These columns vanish with that translation, although the evaluated pose
    // itself is still away from the origin.
    f.evaluate(r, shifted, &J);
    for (int i = 0; i < 3; ++i)
        for (int j = 3; j < 6; ++j) EXPECT_EQ(J(i, j), 0.0f);
}

TEST(FixedPositionConstraint, JacobianMatchesCentralDifferencesAndAutomaticDifferentiation) {
    FixedPositionConstraint f;
    f.pose = somePose(0.3f, -0.2f, 0.5f, V3(1.0f, 2.0f, -0.5f));
    const OptimizablePose p = somePose(-0.1f, 0.4f, 0.2f, V3(0.5f, -1.0f, 0.3f));
    FixedPositionConstraint::Residual r;
    FixedPositionConstraint::Jacobian J;
    f.evaluate(r, p, &J);
    using A = AR::Math::ad<float, 6>;
    Vector<A, 12> ra;
    f(ra, AR::Math::Optimization::ad_traits<6, OptimizablePose>::make(&p, 0));
    // A step this small needs double: float resolves about 1e-7 near 1, so the difference of two
    // float residuals would be mostly rounding.
    const double eps = 1e-6;
    for (int d = 0; d < 6; ++d) {
        Vector<double, 6> xi(0, 0, 0, 0, 0, 0);
        Vector<double, 12> rp, rm;
        xi[d] = eps;
        // The step multiplies from the left, as the analytic Jacobian assumes. Multiplying from
        // the right would give other columns.
        f(rp, SE3d(SE3d::exp(xi) * SE3d(p)));
        xi[d] = -eps;
        f(rm, SE3d(SE3d::exp(xi) * SE3d(p)));
        for (int i = 0; i < 12; ++i) {
            const double num = (rp[i] - rm[i]) / (2 * eps);
            EXPECT_NEAR(J(i, d), num, 1e-3 * std::max(1.0, std::fabs(num))) << i << " " << d;
            EXPECT_NEAR(ra[i].d[d], J(i, d), 1e-4f * std::max(1.0f, std::fabs(J(i, d)))) << i << " " << d;
        }
    }
}

TEST(VelocityConstraint, WeightsTheVelocity) {
    New6DOFParams params;
    params.SWOptimization.velocityWeight = 2.0f;
    const VelocityConstraint c(params);
    VelocityConstraint::Residual r;
    VelocityConstraint::Jacobian J;
    c.evaluate(r, V3(1.0f, 0.0f, 0.0f), &J);
    EXPECT_EQ(r, V3(2.0f, 0.0f, 0.0f));
    // The weight enters the cost squared: 2 * 1 gives a residual of 2 and a squared length of 4.
    EXPECT_EQ(AR::Math::sqrLength(r), 4.0f);
    EXPECT_EQ(J(0, 0), 2.0f);
    EXPECT_EQ(J(0, 1), 0.0f);
    c.evaluate(r, V3(0, 0, 0), nullptr);
    EXPECT_TRUE(AR::Math::isZero(r));
    // NaN fails the same check as zero because every ordered comparison with NaN is false.
    for (float w : {0.0f, std::nanf("")}) {
        params.SWOptimization.velocityWeight = w;
        LogCapture log;
        const VelocityConstraint bad(params);
        EXPECT_TRUE(log.contains("weight>0"));
    }
}

TEST(SimpleUnaryConstraint, WeighsEachEntryOfTheBiasPrior) {
    SimpleUnaryConstraint<6> prior;
    const IMUParamSet both(true, true);
    prior.value = Vector<float, 6>(0.1f, 0.2f, 0.3f, 0.01f, 0.02f, 0.03f);
    prior.weights = both.setupWeights();
    Vector<float, 6> r;
    prior(r, prior.value);
    EXPECT_TRUE(AR::Math::isZero(r));
    Vector<float, 6> x = prior.value;
    x[0] += 0.1f;
    x[5] += 0.01f;
    prior(r, x);
    // Each residual is weight times difference: 0.1 at weight 10 gives 1, and 0.01 at weight 1000
    // gives 10.
    const float expected[6] = {1, 0, 0, 0, 0, 10};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(r[i], expected[i], 1e-4f);
    // Only the gyro group: it sits at 0 .. 2, the rest has weight 0.
    prior.weights = IMUParamSet(false, true).setupWeights();
    // A difference of 1 in the unused entries would stand out if they had kept any weight.
    x = prior.value + Vector<float, 6>(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    prior(r, x);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(r[i], 0.0f);
}

} // namespace
