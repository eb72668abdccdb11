#include "SLAM/Mapper/MapOptimizer/CostFunctions.h"

#include "../../../Common/test/LogCapture.h"
#include "BAScene.h"

#include "AR/Math/Optimization/ADTraits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace SLAM;
using namespace SLAM::Mapper::MapOptimizer;
using AR::Math::Matrix;
using AR::Math::SE3;
using AR::Math::SO3;
using AR::Math::Vector;
using V3 = Vector<float, 3>;
using V6 = Vector<float, 6>;
using ProjectionCost = DerivedCosts::ProjectionToInvSqrtCovImage<float>;

// exp(delta) * p in double, then back to float.
Pose leftStep(const Pose& p, int k, double h) {
    Vector<double, 6> d;
    d[k] = h;
    return Pose(SE3<double>::exp(d) * SE3<double>(p));
}

Pose somePose(float a, float b, float c) {
    return Pose(SO3<float>::exp(V3(a, b, c)), V3(0.1f * a - 0.2f, 0.3f * b + 0.05f, 0.2f * c - 0.1f));
}

// A camera with radial distortion, so that the whitening matrix is not the identity.
AR::CV::Camera<float> distortedCamera() {
    using Cam = AR::CV::Camera<float>;
    Cam camera;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(camera.init(Cam::Vec2(640, 480), Cam::Vec2(420, 410), Cam::Vec2(318, 243),
                            Vector<float, 6>(-0.2f, 0.05f, 0, 0, 0, 0), Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS));
    testing::internal::GetCapturedStdout();
    return camera;
}

// Central differences (double steps on float values) of the analytic cost's
// residual against its Jacobians, with and without a rig transform.
TEST(ProjectionToInvSqrtCovImage, JacobiansMatchCentralDifferences) {
    const AR::CV::Camera<float> camera = distortedCamera();
    const Pose rig = somePose(0.02f, -0.03f, 0.01f);
    // The whitened entries are in the hundreds: a wide step keeps the float rounding
    // of the stepped pose small against the difference.
    const float h = 1e-2f;
    for (const Pose* reference : {static_cast<const Pose*>(nullptr), &rig}) {
        const Pose pose = somePose(0.1f, -0.2f, 0.15f);
        const V3 point(0.4f, -0.3f, 5.f);
        // Observed a few pixels off the projection: residuals of a few units keep the
        // float differences accurate.
        Vector<float, 2> pixel;
        const Pose cameraPose = reference ? *reference * pose : pose;
        ASSERT_TRUE(camera.tryProjectToPix(cameraPose * point, pixel));
        ProjectionCost cost;
        ASSERT_TRUE(cost.setConstraint(pixel + Vector<float, 2>(3.f, -2.f), Matrix<float, 2, 2>(1.f, 0.f, 0.f, 1.f),
                                       camera, reference));
        EXPECT_NE(cost.invSqrtCov(0, 0), 1.f);
        Vector<float, 2> r;
        Matrix<float, 2, 6> Jp;
        Matrix<float, 2, 3> Jx;
        cost.evaluate(r, pose, point, &Jp, &Jx);
        for (int k = 0; k < 6; ++k) {
            Vector<float, 2> a, b;
            cost.evaluate(a, leftStep(pose, k, h), point, nullptr, nullptr);
            cost.evaluate(b, leftStep(pose, k, -h), point, nullptr, nullptr);
            for (int i = 0; i < 2; ++i)
                EXPECT_NEAR(Jp(i, k), (a[i] - b[i]) / (2 * h), 3e-3 + 1e-3 * std::fabs(Jp(i, k))) << i << k;
        }
        for (int k = 0; k < 3; ++k) {
            V3 p = point, m = point;
            p[k] += h;
            m[k] -= h;
            Vector<float, 2> a, b;
            cost.evaluate(a, pose, p, nullptr, nullptr);
            cost.evaluate(b, pose, m, nullptr, nullptr);
            for (int i = 0; i < 2; ++i)
                EXPECT_NEAR(Jx(i, k), (a[i] - b[i]) / (2 * h), 3e-3 + 1e-3 * std::fabs(Jx(i, k))) << i << k;
        }
    }
}

TEST(ProjectionToInvSqrtCovImage, AnIdentityReferencePoseIsNone) {
    const AR::CV::Camera<float> camera = distortedCamera();
    const Pose identity;
    ProjectionCost a, b;
    ASSERT_TRUE(a.setConstraint(Vector<float, 2>(250.f, 200.f), Matrix<float, 2, 2>(1.f, 0.f, 0.f, 1.f), camera,
                                nullptr));
    ASSERT_TRUE(b.setConstraint(Vector<float, 2>(250.f, 200.f), Matrix<float, 2, 2>(1.f, 0.f, 0.f, 1.f), camera,
                                &identity));
    const Pose pose = somePose(-0.1f, 0.05f, 0.2f);
    const V3 point(-0.5f, 0.2f, 3.f);
    Vector<float, 2> ra, rb;
    Matrix<float, 2, 6> Pa, Pb;
    Matrix<float, 2, 3> Xa, Xb;
    a.evaluate(ra, pose, point, &Pa, &Xa);
    b.evaluate(rb, pose, point, &Pb, &Xb);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FLOAT_EQ(ra[i], rb[i]);
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(Pa(i, k), Pb(i, k), 1e-5f * (1 + std::fabs(Pa(i, k))));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(Xa(i, k), Xb(i, k), 1e-5f * (1 + std::fabs(Xa(i, k))));
    }
}

// The analytic cost with the identity whitening is the automatically
// differentiated reprojection, residual and Jacobians alike.
TEST(ProjectionCosts, AnalyticAgreesWithAutomaticDifferentiation) {
    ADCosts::Projection ad;
    ad.mObservation = AR::Math::Vec2F(0.07f, -0.04f);
    ProjectionCost analytic;
    analytic.measurement = ad.mObservation;
    const Pose rig = somePose(0.0f, 0.04f, -0.02f);
    const Pose pose = somePose(0.2f, 0.1f, -0.1f);
    const V3 point(0.3f, 0.2f, 4.f);
    // With a rig transform the automatic form runs on the composed pose.
    for (const Pose* reference : {static_cast<const Pose*>(nullptr), &rig}) {
        analytic.referencePose = reference;
        Vector<float, 2> r;
        Matrix<float, 2, 6> Jp;
        Matrix<float, 2, 3> Jx;
        analytic.evaluate(r, pose, point, &Jp, &Jx);
        using A = AR::Math::ad<float, 9>;
        const SE3<A> p = AR::Math::makeADSE3<9>(pose, 0);
        const SE3<A> camera = reference ? SE3<A>(*reference) * p : p;
        const Vector<A, 3> x = AR::Math::Optimization::ad_traits<9, V3>::make(&point, 6);
        Vector<A, 2> ra;
        ad(ra, camera, x);
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(r[i], ra[i].v, 1e-6);
            for (int k = 0; k < 6; ++k) EXPECT_NEAR(Jp(i, k), ra[i].d[k], 1e-4 * (1 + std::fabs(Jp(i, k))));
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(Jx(i, k), ra[i].d[6 + k], 1e-4 * (1 + std::fabs(Jx(i, k))));
        }
    }
}

TEST(ProjectionCosts, DepthClampAndTheZeroPlane) {
    ProjectionCost cost; // never set: zero measurement, no rig transform, identity whitening
    const Pose pose;
    struct Case {
        const char* what;
        V3 point;
        float expectedX;
    } cases[] = {
        {"in front: the plain projection", V3(1.f, -2.f, 4.f), 0.25f},
        {"behind the camera: w = 0.001", V3(1.f, -2.f, -4.f), 0.001f},
        {"beyond 1000 m: w = 0.001", V3(2000.f, 0.f, 2000.f), 2.f},
        {"in the z = 0 plane: w = 0.001", V3(1.f, 1.f, 0.f), 0.001f},
    };
    for (const Case& c : cases) {
        Vector<float, 2> r;
        cost.evaluate(r, pose, c.point, nullptr, nullptr);
        EXPECT_FLOAT_EQ(r[0], c.expectedX) << c.what;
    }
    // The automatic form keeps the negative depth and guards only the zero plane.
    ADCosts::Projection ad;
    Vector<float, 2> r;
    ad(r, pose, V3(1.f, -2.f, -4.f));
    EXPECT_FLOAT_EQ(r[0], -0.25f);
    ad(r, pose, V3(1.f, 1.f, 0.f));
    EXPECT_TRUE(std::isfinite(r[0]) && std::isfinite(r[1]));
    EXPECT_FLOAT_EQ(r[0], 0.001f);
    // Exactly on the observation: nothing.
    ad.mObservation = AR::Math::Vec2F(0.25f, -0.5f);
    ad(r, pose, V3(1.f, -2.f, 4.f));
    EXPECT_EQ(r[0], 0.f);
    EXPECT_EQ(r[1], 0.f);
}

TEST(ProjectionToInvSqrtCovImage, RefusesWhatTheCalibrationCannotCarry) {
    const AR::CV::Camera<float> camera = distortedCamera();
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    ProjectionCost cost;
    EXPECT_FALSE(cost.setConstraint(Vector<float, 2>(-5000.f, 9000.f), Matrix<float, 2, 2>(1.f, 0.f, 0.f, 1.f),
                                    camera, nullptr));
    EXPECT_EQ(log.count("BA Constraint Validity Check: Perturbed map point observation in pixel co-ordinates (used "
                        "to estimate undistort Jacobian) falls outside the region where calibration is valid"),
              1u);
    // Its smaller eigenvalue below 1e-4 of the larger: no inverse square root.
    EXPECT_FALSE(cost.setConstraint(Vector<float, 2>(300.f, 200.f), Matrix<float, 2, 2>(1.f, 0.f, 0.f, 1e-6f),
                                    camera, nullptr));
    EXPECT_EQ(log.count("BA Constraint Validity Check: Calculating inverse square root of ideal covariance matrix "
                        "fails"),
              1u);
}

// A preintegration record: square-root precision S (lower triangular) and body motion D^-1.
struct InertialCase {
    IMUPreintegrator::M9x9 S;
    ADCosts::Inertial cost;
    InertialCase(const Pose& body, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j <= i; ++j) S(i, j) = i == j ? 2.f + u(rng) : u(rng);
        cost.mBodyPoseInverse = body.inverse();
        cost.mSquaredPrecision = &S;
    }
};

TEST(InertialCost, VanishesWhenTheSecondPoseCarriesTheFirstAlongTheMotion) {
    const Pose D = somePose(0.05f, -0.1f, 0.2f);
    InertialCase c(D.inverse(), 3);
    for (const Pose& a : {Pose(), somePose(0.3f, 0.2f, -0.4f)}) {
        Vector<float, 9> r;
        c.cost(r, a, a * D);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], 0.f, 2e-6f) << i;
    }
    // D the identity, a = b.
    InertialCase still(Pose(), 4);
    Vector<float, 9> r;
    const Pose a = somePose(-0.2f, 0.1f, 0.3f);
    still.cost(r, a, a);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i], 0.f) << i;
}

TEST(InertialCost, ResidualsThreeToFiveDependOnThePositionAlone) {
    InertialCase c(Pose(), 5);
    // A pure rotation of the camera about its own centre: no position error.
    // S is lower triangular over (rotation, velocity, position) and the
    // velocity error is zero.
    const Pose a = somePose(0.1f, 0.2f, 0.3f);
    const Pose turned = Pose(SO3<float>::exp(V3(0.1f, -0.05f, 0.02f)), V3(0.f, 0.f, 0.f)) * a;
    Vector<float, 9> r;
    c.cost(r, a, turned);
    for (int i = 3; i < 6; ++i) EXPECT_NEAR(r[i], 0.f, 1e-6f) << i;
    // With a translation they are not zero.
    const Pose b(a.rotation(), a.translation() + V3(0.3f, -0.2f, 0.1f));
    c.cost(r, a, b);
    EXPECT_NE(r[3] * r[3] + r[4] * r[4] + r[5] * r[5], 0.f);
    // Residual i is column i of S times e, e = (omega, 0, p): omega from the
    // logarithm, p the move of the centre (no body motion here).
    const V6 xi = Pose::ln(b.inverse() * a);
    const V3 p = b.inverse().translation() - a.inverse().translation();
    const float e[9] = {xi[3], xi[4], xi[5], 0, 0, 0, p[0], p[1], p[2]};
    for (int i = 0; i < 9; ++i) {
        double s = 0;
        for (int j = 0; j < 9; ++j) s += double(c.S(j, i)) * e[j];
        EXPECT_NEAR(r[i], s, 1e-6) << i;
    }
}

// Where the map puts its origin must not change the error: moving the world
// by a translation moves both keyframes and the integrated motion with it.
// The translation of the logarithm fails this by the rotation error times the
// distance to the origin, a weight that grows as a lap leaves its start.
TEST(InertialCost, ErrorDoesNotDependOnWhereTheMapHasItsOrigin) {
    const Pose D = somePose(0.05f, -0.1f, 0.2f);
    InertialCase c(D.inverse(), 9);
    const Pose a = somePose(0.3f, 0.2f, -0.4f);
    // b a few milliradians and millimetres off the integrated motion.
    const Pose b = Pose(SO3<float>::exp(V3(0.003f, -0.002f, 0.001f)), V3(0.002f, 0.f, -0.001f)) * (a * D);
    Vector<float, 9> here;
    c.cost(here, a, b);
    for (const V3& s : {V3(2.f, 0.f, 0.f), V3(0.f, -3.f, 1.f)}) {
        const Pose shift(SO3<float>(), s);
        InertialCase moved(shift * D.inverse() * shift.inverse(), 9);
        Vector<float, 9> there;
        moved.cost(there, a * shift.inverse(), b * shift.inverse());
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(there[i], here[i], 2e-4f * (1.f + std::fabs(here[i]))) << i;
    }
}

TEST(InertialCost, RotationsBeyond135DegreesTakeTheAxisBranch) {
    InertialCase c(Pose(), 6);
    for (float angle : {2.5f, 3.0f, 3.1f}) {
        const V3 axis = V3(0.3f, -0.5f, 0.8f) * (1.f / std::sqrt(0.98f));
        const Pose b(SO3<float>::exp(axis * angle), V3(0.f, 0.f, 0.f));
        const V6 xi = Pose::ln(b.inverse());
        // The angle is close to the true one and the axis sign agrees with the skew part.
        EXPECT_NEAR(std::sqrt(xi[3] * xi[3] + xi[4] * xi[4] + xi[5] * xi[5]), angle, 2e-3) << angle;
        const Pose inverse = b.inverse();
        const AR::Math::Matrix<float, 3, 3>& R = inverse.rotation().matrix();
        const V3 skew(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
        EXPECT_GE(skew[0] * xi[3] + skew[1] * xi[4] + skew[2] * xi[5], 0.f) << angle;
        Vector<float, 9> r;
        c.cost(r, Pose(), b);
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(r[i]));
    }
}

// The preintegrator keeps its error state as rotation, velocity, position. A
// relative motion that is off by a pure translation or a pure rotation must
// be weighed by that part's own variance: |rho|^2 / var(position) and
// |omega|^2 / var(rotation), the Mahalanobis distance of the error.
TEST(InertialCost, WeighsEachPartByItsOwnPreintegrationVariance) {
    IMUPreintegrator::Ptr p = Testing::newPreintegrator();
    const float rotationVar = 1e-4f, velocityVar = 1e-2f, positionVar = 0.25f;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) p->mCovariance(i, j) = 0.f;
    for (int i = 0; i < 3; ++i) {
        p->mCovariance(i, i) = rotationVar;
        p->mCovariance(3 + i, 3 + i) = velocityVar;
        p->mCovariance(6 + i, 6 + i) = positionVar;
    }
    p->finalizeIntegration();
    ADCosts::Inertial cost;
    cost.mSquaredPrecision = &p->getSquaredPrecisionMatrix();
    const Pose a = somePose(0.3f, -0.2f, 0.1f);
    auto squaredNorm = [&cost, &a](const Pose& b) {
        Vector<float, 9> r;
        cost(r, a, b);
        double n = 0;
        for (int i = 0; i < 9; ++i) n += double(r[i]) * r[i];
        return n;
    };
    const V3 d(0.03f, -0.04f, 0.12f); // |d| = 0.13
    const Pose shifted(a.rotation(), a.translation() + d);
    EXPECT_NEAR(squaredNorm(shifted), 0.0169 / positionVar, 1e-3 * 0.0169 / positionVar);
    const V3 w(0.002f, -0.001f, 0.002f); // |w| = 0.003
    const Pose turned = a * Pose(SO3<float>::exp(-w), V3(0.f, 0.f, 0.f));
    EXPECT_NEAR(squaredNorm(turned), 9e-6 / rotationVar, 1e-2 * 9e-6 / rotationVar);
}

// The framework's automatic Jacobians of a two-pose cost against central differences.
template <int DIM, class C>
void expectPosePairJacobians(const C& cost, const Pose& a, const Pose& b, double tolerance) {
    using A = AR::Math::ad<float, 12>;
    Vector<A, DIM> r;
    cost(r, AR::Math::makeADSE3<12>(a, 0), AR::Math::makeADSE3<12>(b, 6));
    const double h = 1e-3;
    for (int k = 0; k < 12; ++k) {
        Vector<float, DIM> plus, minus;
        if (k < 6) {
            cost(plus, leftStep(a, k, h), b);
            cost(minus, leftStep(a, k, -h), b);
        } else {
            cost(plus, a, leftStep(b, k - 6, h));
            cost(minus, a, leftStep(b, k - 6, -h));
        }
        for (int i = 0; i < DIM; ++i) {
            const double fd = (double(plus[i]) - minus[i]) / (2 * h);
            EXPECT_NEAR(r[i].d[k], fd, tolerance * (1 + std::fabs(fd))) << i << " " << k;
        }
    }
}

TEST(InertialCost, AutomaticJacobiansMatchCentralDifferences) {
    const Pose D = somePose(0.05f, -0.1f, 0.2f);
    InertialCase c(D.inverse(), 8);
    const Pose a = somePose(0.3f, 0.2f, -0.4f);
    // Away from and at the solution.
    expectPosePairJacobians<9>(c.cost, a, somePose(0.4f, -0.1f, 0.1f), 5e-3);
    expectPosePairJacobians<9>(c.cost, a, a * D, 5e-3);
}

TEST(TransformCost, ZeroAtTheBuildPosesWithDerivativesThere) {
    const Pose a = somePose(0.1f, -0.3f, 0.2f), b = somePose(-0.2f, 0.1f, 0.4f);
    ADCosts::Transform cost;
    cost.mTransform = b * a.inverse();
    cost.s = 2.5f;
    Vector<float, 6> r;
    cost(r, a, b);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(r[i], 0.f, 1e-6f) << i;
    expectPosePairJacobians<6>(cost, a, b, 5e-3);
    expectPosePairJacobians<6>(cost, a, somePose(0.0f, 0.2f, 0.3f), 5e-3);
    // The translation residuals are divided by the scale.
    const Pose moved(b.rotation(), b.translation() + V3(0.f, 0.f, 0.5f));
    ADCosts::Transform unit = cost;
    unit.s = 1.f;
    Vector<float, 6> rs, r1;
    cost(rs, a, moved);
    unit(r1, a, moved);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rs[i], r1[i] / 2.5f, 1e-6f);
    for (int i = 3; i < 6; ++i) EXPECT_EQ(rs[i], r1[i]);
}

// The pose-graph edge: both poses' automatic Jacobians, at the build poses and
// away from them (the edge keeps P_from P_to^-1; first variable `to`).
TEST(PoseGraphTransformCost, AutomaticJacobiansMatchCentralDifferences) {
    const Pose to = somePose(0.1f, -0.3f, 0.2f), from = somePose(-0.2f, 0.1f, 0.4f);
    ADCosts::PoseGraph_Transform cost;
    cost.mTransform = from * to.inverse();
    expectPosePairJacobians<12>(cost, to, from, 5e-3);
    expectPosePairJacobians<12>(cost, to, somePose(0.3f, 0.2f, -0.1f), 5e-3);
}

TEST(BodyPoseTransform, AFreshPreintegratorHasNoMotion) {
    IMUPreintegrator::Ptr p = Testing::newPreintegrator();
    p->mStartPose = somePose(0.2f, 0.1f, -0.3f);
    p->mRotation = p->mStartPose.rotation().matrix();
    p->mPosition = p->mStartPose.translation();
    const Pose body = p->getBodyPoseTransform();
    EXPECT_LT(Testing::poseDifference(body, Pose()), 1e-6f);
}

} // namespace
