/*
 * Compares the reprojection constraint's analytic Jacobians, in float, with central differences of
 * the same functor in double, one distortion model at a time, and checks the prior that ties
 * intrinsics to a starting camera. checkJacobians places a point in the camera frame, evaluates
 * the functor once with Jacobian outputs and once without, then perturbs each variable through its
 * step rule. Further tests pin exact values for simple cases, the columns of held parameters and
 * the handling of tangential terms. The parameter set matters throughout, since it decides which
 * intrinsics columns may be non-zero.
 */
#include "AR/CV/CameraCalibration/CameraConstraint.h"

#include "CalibrationTestScene.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::FixedLengthSE3;
using Functor = FullCameraConstraint<float>;

// Frees every intrinsic, so finite differences through the step rule see the
// column of each entry.
IntrinsicParamSet allFree() {
    IntrinsicParamSet set;
    set.numDistortionParams = 1000;
    set.focalLength = set.principalPoint = set.tangential = true;
    return set;
}

// One scene per point: off-axis, and close to the axis (the series branches
// of the fisheye models).
struct Geometry {
    const char* name;
    V3 X;
};
// In normalised coordinates the first point lies at (0.36, -0.24), a radius of about 0.43, and the
// second at (0.0048, -0.0032), a radius of about 0.006.
const Geometry geometries[] = {{"offAxis", V3(0.9f, -0.6f, 2.5f)}, {"nearAxis", V3(0.012f, -0.008f, 2.5f)}};

// Float Jacobians against central differences of the same functor in double,
// through the step rule the solver applies to each variable.
template <DistortionModel M>
void checkJacobians(const ModelCase& c) {
    using Cam = OptimizableCam<float, M, false>;
    using CamD = OptimizableCam<double, M, false>;
    using SE3D = AR::Math::SE3<double>;
    using V3D = AR::Math::Vector<double, 3>;
    const IntrinsicParamSet set = allFree();
    const Cam cam(makeModel(c), &set);
    // Converted from the float camera rather than rebuilt from the case, so both precisions start
    // from the same rounded values.
    const CamD camD(toDouble(cam.model), &set);
    const Functor f(V2(300, 260));
    const FullCameraConstraint<double> fD(AR::Math::Vector<double, 2>(300, 260));
    const SE3F E = makePose(-0.1f, 0.01f, 0.02f, 0.01f, -0.02f, 0.015f);
    // Taken from E itself, so that the fixed-length forms describe the same transform as E and can
    // share the point and the other variables.
    const float length = std::sqrt(AR::Math::sqrLength(E.translation()));
    const FixedLengthSE3<float> F(E, length);
    const FixedLengthSE3<double> FD{SE3D(E), double(length)};
    const SE3F B = makePose(0.05f, -0.02f, 0.1f, 0.02f, 0.03f, -0.01f);
    const SE3D ED(E), BD(B);
    for (const Geometry& g : geometries) {
        // The point lands at g.X in the camera frame.
        const V3 X = B.inverse() * (E.inverse() * g.X);
        const V3D XD(X[0], X[1], X[2]);
        // Null Jacobian pointers ask for the residual alone. The variables are parameters here so
        // that the differences can vary one at a time with the others fixed.
        const auto residual = [&](const V3D& x, const SE3D& e, const SE3D& b, const CamD& k) {
            AR::Math::Vector<double, 2> r;
            fD.evaluate_int(r, x, e, b, k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            return r;
        };
        typename Functor::PointJ Jx;
        typename Functor::PoseJ Je, Jb;
        typename Functor::FixedPoseJ Jf;
        typename Functor::template IntrinsicsJ<M> Jc;
        V2 r, plain;
        f.evaluate_int(r, X, E, B, cam, &Jx, &Je, nullptr, &Jb, nullptr, &Jc);
        f.evaluate_int(plain, X, E, B, cam, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        // Fisheye4 takes its small-radius factor from the model's series in
        // both paths, so the two residuals agree everywhere.
        EXPECT_NEAR(r[0], plain[0], 1e-3f) << c.name << " " << g.name;
        EXPECT_NEAR(r[1], plain[1], 1e-3f) << c.name << " " << g.name;

        // The step is far below float resolution at pixel magnitudes, about 3e-5 near 300, which
        // is why the differences are taken in double.
        const double h = 1e-6, tol = 1e-4;
        const std::string what = std::string(c.name) + " " + g.name;
        expectColumnsNear(Jx, centralDifferences(XD, 3, [&](const V3D& x) { return residual(x, ED, BD, camD); }, h),
                          tol, what + " point");
        expectColumnsNear(Je, centralDifferences(ED, 6, [&](const SE3D& e) { return residual(XD, e, BD, camD); }, h),
                          tol, what + " extrinsics");
        expectColumnsNear(Jb, centralDifferences(BD, 6, [&](const SE3D& b) { return residual(XD, ED, b, camD); }, h),
                          tol, what + " pose");
        expectColumnsNear(Jc,
                          centralDifferences(camD, Cam::DIMS, [&](const CamD& k) { return residual(XD, ED, BD, k); }, h),
                          tol, what + " intrinsics");
        // Goes through evaluate, which takes the fixed-length form directly. The reference
        // rebuilds a full transform with se3 after each 5-parameter step, so it also covers the
        // step rule of that form.
        f.evaluate(r, X, F, B, cam, nullptr, &Jf, nullptr, nullptr);
        expectColumnsNear(Jf,
                          centralDifferences(
                              FD, 5, [&](const FixedLengthSE3<double>& e) { return residual(XD, e.se3(), BD, camD); }, h),
                          tol, what + " fixed-length extrinsics");
    }
}

class FullCameraConstraintModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FullCameraConstraintModels, JacobiansMatchCentralDifferences) {
    const ModelCase& c = GetParam();
    // Turns the run-time model into the template argument. A model added to modelCases needs its
    // own case here, or the test body runs no comparison for it.
    switch (c.model) {
    case LINEAR: checkJacobians<LINEAR>(c); break;
    case RADIAL_2_PARAMETERS: checkJacobians<RADIAL_2_PARAMETERS>(c); break;
    case RADIAL_3_PARAMETERS: checkJacobians<RADIAL_3_PARAMETERS>(c); break;
    case RADIAL_6_PARAMETERS: checkJacobians<RADIAL_6_PARAMETERS>(c); break;
    case FISHEYE_1_PARAMETER: checkJacobians<FISHEYE_1_PARAMETER>(c); break;
    case FISHEYE_4_PARAMETERS: checkJacobians<FISHEYE_4_PARAMETERS>(c); break;
    }
}

INSTANTIATE_TEST_SUITE_P(AllModels, FullCameraConstraintModels, ::testing::ValuesIn(modelCases()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

TEST(FullCameraConstraint, LinearIntrinsicsJacobianIsThePinholeForm) {
    const IntrinsicParamSet set = allFree();
    const OptimizableCam<float, LINEAR, false> cam(makeModel(modelCases()[0]), &set);
    // With the observed pixel at the origin the residual equals the projected pixel: 410 * 0.25 +
    // 321 = 423.5 and 395 * -0.125 + 238 = 188.625.
    const Functor f(V2(0, 0));
    Functor::IntrinsicsJ<LINEAR> J;
    V2 r;
    f.evaluate_int(r, V3(0.5f, -0.25f, 2.0f), SE3F(), SE3F(), cam, nullptr, nullptr, nullptr, nullptr, nullptr, &J);
    // The columns are focal length, cx and cy. The focal column is x/z = 0.5 / 2 = 0.25 and y/z =
    // -0.25 / 2 = -0.125.
    const float expected[2][3] = {{0.25f, 1, 0}, {-0.125f, 0, 1}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(J(uint32_t(i), uint32_t(j)), expected[i][j]);
    EXPECT_FLOAT_EQ(r[0], 410 * 0.25f + 321);
    EXPECT_FLOAT_EQ(r[1], 395 * -0.125f + 238);
}

// The step rule drops held parameters, so their columns must not steer the
// solver's step: they are zero, the freed ones as computed.
TEST(FullCameraConstraint, HeldIntrinsicsHaveZeroColumns) {
    const IntrinsicParamSet all = allFree();
    IntrinsicParamSet held;
    held.numDistortionParams = 1;
    held.principalPoint = true;
    const CamModel::CameraModel<float> m = makeModel(modelCases()[1]);
    const Functor f(V2(300, 200));
    const V3 X(0.6f, 0.4f, 2.0f);
    Functor::IntrinsicsJ<RADIAL_2_PARAMETERS> Jall, Jheld;
    V2 r;
    f.evaluate_int(r, X, SE3F(), SE3F(), OptimizableCam<float, RADIAL_2_PARAMETERS, false>(m, &all), nullptr, nullptr,
                   nullptr, nullptr, nullptr, &Jall);
    f.evaluate_int(r, X, SE3F(), SE3F(), OptimizableCam<float, RADIAL_2_PARAMETERS, false>(m, &held), nullptr,
                   nullptr, nullptr, nullptr, nullptr, &Jheld);
    for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t j = 0; j < 5; ++j) {
            // Columns 1 and 2 are the principal point and 3 the first coefficient; 0 is the focal
            // length and 4 the second coefficient.
            const bool freed = j == 1 || j == 2 || j == 3;
            EXPECT_EQ(Jheld(i, j), freed ? Jall(i, j) : 0.0f) << i << " " << j;
            // Only the principal-point columns hold structural zeros.
            if (j != 2 - i) {
                // Column 2 in row 0 and column 1 in row 1 are left out, since cy does not affect
                // the x residual nor cx the y residual. The rest must be non-zero, otherwise a
                // zero in the held case would prove nothing.
                EXPECT_NE(Jall(i, j), 0.0f) << i << " " << j;
            }
        }
}

TEST(FullCameraConstraint, Fisheye1OnTheAxisUsesTheSeries) {
    CamModel::CameraModel<float> m = makeModel(modelCases()[4]);
    m.mRadialCoeffs[0] = 1.0f;
    AR::Math::Vector<float, 6> dc;
    float ds;
    // With a coefficient of 1 the distortion factor tends to 2 tan(0.5) = 1.0926 at radius zero,
    // and its derivative by the squared radius to -1.0926^3 / 3 = -0.43478. The closed form would
    // divide zero by zero there.
    EXPECT_NEAR(Functor::distortionWithDerivatives<FISHEYE_1_PARAMETER>(m, 0.0f, dc, ds), 1.0926f, 1e-4f);
    EXPECT_NEAR(ds, -0.43478f, 1e-4f);
}

// The tangential terms are outside the analytic model: reported, then ignored.
TEST(FullCameraConstraint, TangentialCoefficientsAreReportedAndIgnored) {
    const IntrinsicParamSet set = allFree();
    CamModel::CameraModel<float> m = makeModel(modelCases()[1]);
    const OptimizableCam<float, RADIAL_2_PARAMETERS, false> plain(m, &set);
    m.mTangentialCoeffs[0] = 0.001f;
    const OptimizableCam<float, RADIAL_2_PARAMETERS, false> tangential(m, &set);
    const Functor f(V2(300, 200));
    const V3 X(0.3f, 0.2f, 2.0f);
    Functor::IntrinsicsJ<RADIAL_2_PARAMETERS> J0, J1;
    V2 r0, r1;
    f.evaluate_int(r0, X, SE3F(), SE3F(), plain, nullptr, nullptr, nullptr, nullptr, nullptr, &J0);
    // Starts after the plain evaluation, so the single message counted belongs to the camera with
    // the tangential term.
    LogCapture log;
    f.evaluate_int(r1, X, SE3F(), SE3F(), tangential, nullptr, nullptr, nullptr, nullptr, nullptr, &J1);
    EXPECT_EQ(log.count("Analytic derivatives not available for tangential distortion"), 1u);
    EXPECT_EQ(r0[0], r1[0]);
    EXPECT_EQ(r0[1], r1[1]);
    for (uint32_t j = 0; j < 5; ++j) EXPECT_EQ(J0(0, j), J1(0, j));
}

using Radial2 = OptimizableCam<float, RADIAL_2_PARAMETERS, false>;
using Radial2Prior = CameraWeightConstraint<float, RADIAL_2_PARAMETERS, false>;

Radial2Prior makePrior(const Radial2& snapshot) {
    Radial2Prior prior;
    prior.initialCamera = snapshot;
    prior.focalLengthWeight = 100;
    prior.principalPointWeight = 100;
    prior.distortionWeight = 1000;
    return prior;
}

TEST(CameraWeightConstraint, CostOfDeviationsWithTheEngineWeights) {
    const IntrinsicParamSet set = allFree();
    const Radial2 snapshot(makeModel(modelCases()[1]), &set);
    const Radial2Prior prior = makePrior(snapshot);
    const auto cost = [&](const Radial2& c) {
        AR::Math::Vector<float, 5> r;
        prior(r, c);
        return AR::Math::sqrLength(r);
    };
    EXPECT_EQ(cost(snapshot), 0.0f);
    Radial2 moved = snapshot;
    moved.model.mFocalLength[0] += 1;
    EXPECT_NEAR(cost(moved), 10000, 1e-2f);
    moved = snapshot;
    moved.model.mFocalLength[1] += 5; // fy never enters
    EXPECT_EQ(cost(moved), 0.0f);
    moved = snapshot;
    moved.model.mPrincipalPoint[0] += 1;
    moved.model.mPrincipalPoint[1] += 1;
    // Both coordinates are off by one pixel, each costing (1 * 100)^2 = 10000.
    EXPECT_NEAR(cost(moved), 20000, 1e-2f);
    moved = snapshot;
    moved.model.mRadialCoeffs[1] += 0.001f;
    EXPECT_NEAR(cost(moved), 1, 1e-3f);
    moved = snapshot;
    moved.model.mRadialCoeffs[2] += 0.5f; // beyond the model's coefficients
    EXPECT_EQ(cost(moved), 0.0f);
}

// The lifted intrinsics carry a derivative only where the set frees them, so
// frozen parameters give zero Jacobian columns.
TEST(CameraWeightConstraint, FrozenParametersHaveZeroColumns) {
    IntrinsicParamSet set;
    set.numDistortionParams = 1;
    set.focalLength = false;
    set.principalPoint = true;
    const Radial2 snapshot(makeModel(modelCases()[1]), &set);
    const Radial2Prior prior = makePrior(snapshot);
    using Lift = AR::Math::Optimization::ad_traits<5, Radial2>;
    AR::Math::Vector<AR::Math::ad<float, 5>, 5> r;
    // Lifts the snapshot to numbers with five derivative slots. The values equal the anchor, so
    // the residuals are zero and the derivatives carry the whole result.
    prior(r, Lift::make(&snapshot, 0));
    // Each residual depends on one parameter, so its derivative is the weight on the diagonal: 100
    // for the principal point, 1000 for the freed first coefficient, 0 for the held focal length
    // and second coefficient.
    const float diagonal[5] = {0, 100, 100, 1000, 0};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(r[i].d[j], i == j ? diagonal[i] : 0.0f) << i << " " << j;
}

} // namespace
