/*
 * Checks the projection constraint from its parts up to a full solve. It starts with the depth
 * correction and the residual of one observation, moves on to the Jacobian blocks, and then covers
 * how the manager stores constraints and registers their variables with a System. The last test
 * runs the whole path: a manager with reserved storage fills the system, the poses are set
 * constant, and the solver moves the extrinsics in place. Variables are looked up in the system by
 * address, so points, poses and extrinsics have to stay where they are while the system is in use.
 */
#include "AR/CV/CameraCalibration/IdealProjection.h"

#include "CalibrationTestScene.h"
#include "LogCapture.h"

#include "AR/Math/Optimization/DiagonalSolver.h"
#include "AR/Math/Optimization/LMSolver.h"
#include "AR/Math/Optimization/WeightFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::FixedLengthSE3;
using AR::Math::Optimization::System;
using Constraint = ProjectionConstraint<float>;
using LM = AR::Math::Optimization::LMSolver<float, AR::Math::Optimization::SparseLinearSolver,
                                            AR::Math::Optimization::TableKernel>;

TEST(CorrectPointsBehindCamera, DepthBelowTheMinimumIsReplacedSmoothly) {
    // The expected depths follow min * exp(z / min - 1) below the minimum, which meets z with
    // equal value and slope at z = min. With min = 0.02, z = 0.01 gives 0.02 * exp(-0.5) =
    // 0.0121306 and z = 0 gives 0.02 * exp(-1) = 0.0073576. At z = -1 the exponential is far below
    // 1e-8, and the row expects that floor, so the depth stays positive for the later division.
    const struct {
        float z, corrected;
    } rows[] = {{0.5f, 0.5f}, {0.02f, 0.02f}, {0.01f, 0.0121306f}, {0.0f, 0.0073576f}, {-1.0f, 1e-8f}};
    for (const auto& row : rows) {
        V3 X(0.3f, -0.2f, row.z);
        correctPointsBehindCamera(X, 0.02f);
        EXPECT_NEAR(X[2], row.corrected, 1e-5f * row.corrected) << row.z;
        EXPECT_EQ(X[0], 0.3f);
        EXPECT_EQ(X[1], -0.2f);
    }
    // NaN fails every comparison, so no correction can repair it: it must come out still NaN, with
    // the failed positivity check in the log.
    LogCapture log;
    V3 X(0, 0, std::numeric_limits<float>::quiet_NaN());
    correctPointsBehindCamera(X, 0.02f);
    EXPECT_TRUE(std::isnan(X[2]));
    EXPECT_TRUE(log.contains("X_l(2)>0"));
}

// Without distortion the information is diag(fx, fy)^2, so the residual is the
// pixel error of the pinhole projection, predicted minus measured.
TEST(ProjectionConstraint, LinearCameraResidualIsThePixelError) {
    const Camera<float> camera = makeCamera(makeModel(modelCases()[0]));
    const V2 m(300, 250);
    const Constraint c(m, camera);
    ASSERT_TRUE(c.isValid());
    EXPECT_NEAR(c.sqrtFeatMeasInfo(0, 0), 410, 0.5f);
    EXPECT_NEAR(c.sqrtFeatMeasInfo(1, 1), 395, 0.5f);
    EXPECT_NEAR(c.sqrtFeatMeasInfo(0, 1), 0, 1e-3f);

    const V3 X(0.2f, -0.1f, 2.0f);
    V2 r;
    // The five null pointers ask for the residual alone. In order they are the point, free
    // extrinsics, fixed-length extrinsics and pose Jacobians, then the basis that goes with the
    // fixed-length block.
    c.evaluate_int(r, X, SE3F(), SE3F(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // X projects to 0.2 / 2 = 0.1 and -0.1 / 2 = -0.05, hence u = 362 and v = 218.25. Against the
    // measurement (300, 250) the residuals are 62 and -31.75, each allowed 0.2 % of error.
    const float u = 410 * 0.1f + 321, v = 395 * -0.05f + 238;
    EXPECT_NEAR(r[0], u - m[0], 2e-3f * std::fabs(u - m[0]));
    EXPECT_NEAR(r[1], v - m[1], 2e-3f * std::fabs(v - m[1]));
}

TEST(ProjectionConstraint, MeasurementThatCannotBeUndistortedFails) {
    const Camera<float> camera = makeCamera(makeModel(modelCases()[4]));
    const Constraint c(V2(1e7f, 1e7f), camera);
    EXPECT_FALSE(c.isValid());
    EXPECT_EQ(c.idealObservation[0], -1.0f);
}

// A camera trusted only within a narrow field of view: measurements far from
// the centre cannot be undistorted. Failures within 50 pixels of the border
// are common and stay silent; further in they are logged at INFO.
TEST(ProjectionConstraint, UndistortionFailuresAreLoggedAwayFromTheBorder) {
    CamModel::CameraModel<float> m = makeModel(modelCases()[1]);
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(30);
    testing::internal::GetCapturedStdout();
    const Camera<float> camera = makeCamera(m);
    const struct {
        float u;
        size_t lines;
    } rows[] = {{30, 0}, {49.9f, 0}, {50, 1}, {600, 0}};
    for (const auto& row : rows) {
        // A fresh capture per row keeps the counts separate. The rows bracket the border rule:
        // 49.9 is silent and 50 already logs, while 600 is silent again because it is 40 pixels
        // from the right edge of a 640 pixel wide image.
        LogCapture log(AR::Common::Logger::INFO);
        const Constraint c(V2(row.u, 238), camera);
        EXPECT_FALSE(c.isValid()) << row.u;
        EXPECT_EQ(log.count("Cannot undistort"), row.lines) << row.u;
    }
    // The pixel that logged under INFO leaves nothing in a DEBUG capture, so of these two levels
    // DEBUG is the one that lets less through.
    LogCapture debug(AR::Common::Logger::DEBUG);
    EXPECT_FALSE(Constraint(V2(50, 238), camera).isValid());
    EXPECT_FALSE(debug.contains("Cannot undistort"));
}

struct JacobianScene {
    Constraint constraint;
    V3 X;
    SE3F E, Pose;
};

JacobianScene makeJacobianScene() {
    const Camera<float> camera = makeCamera(makeModel(modelCases()[1]));
    // The camera is a local of this function, so the constraint has to carry all it needs for
    // later evaluation. Neither transform is the identity, since an identity could hide a wrong
    // order of multiplication.
    return {Constraint(V2(350, 220), camera), V3(0.4f, -0.3f, 3.0f), makePose(-0.1f, 0.02f, 0.01f, 0.02f, -0.03f, 0.01f),
            makePose(0.2f, -0.1f, 0.3f, 0.05f, 0.1f, -0.08f)};
}

// Every block against central differences of the residual through the step
// rule the solver applies to that variable.
TEST(ProjectionConstraint, JacobiansMatchCentralDifferences) {
    const JacobianScene s = makeJacobianScene();
    ASSERT_TRUE(s.constraint.isValid());
    const Constraint& c = s.constraint;
    const auto residual = [&](const V3& X, const SE3F& E, const SE3F& P) {
        V2 r;
        c.evaluate_int(r, X, E, P, nullptr, nullptr, nullptr, nullptr, nullptr);
        return r;
    };
    Constraint::PointJ Jx;
    Constraint::PoseJ Je, Jp;
    V2 r;
    c.evaluate_int(r, s.X, s.E, s.Pose, &Jx, &Je, nullptr, &Jp, nullptr);
    // Asking for Jacobians must not change the residual, hence the exact comparison.
    const V2 r0 = residual(s.X, s.E, s.Pose);
    EXPECT_EQ(r[0], r0[0]);
    EXPECT_EQ(r[1], r0[1]);
    // The step is a compromise: the truncation error of central differences shrinks with h
    // squared, while float rounding in the residual is magnified by 1 / h.
    const double h = 1e-3, tol = 2e-3;
    expectColumnsNear(Jx, centralDifferences(s.X, 3, [&](const V3& X) { return residual(X, s.E, s.Pose); }, h), tol,
                      "point");
    expectColumnsNear(Je, centralDifferences(s.E, 6, [&](const SE3F& E) { return residual(s.X, E, s.Pose); }, h), tol,
                      "extrinsics");
    expectColumnsNear(Jp, centralDifferences(s.Pose, 6, [&](const SE3F& P) { return residual(s.X, s.E, P); }, h), tol,
                      "pose");

    // The length is taken from E's own translation, about 0.1025, so that F stands for the same
    // transform as E. Holding that length leaves five columns instead of six.
    const FixedLengthSE3<float> F(s.E, std::sqrt(AR::Math::sqrLength(s.E.translation())));
    Constraint::FixedPoseJ Jf;
    c.evaluate(r, s.X, F, s.Pose, nullptr, &Jf, nullptr);
    expectColumnsNear(
        Jf,
        centralDifferences(F, 5, [&](const FixedLengthSE3<float>& G) { return residual(s.X, G.se3(), s.Pose); }, h),
        tol, "fixed-length extrinsics");
}

TEST(ProjectionConstraint, BothExtrinsicsBlocksAreReportedAndFilled) {
    const JacobianScene s = makeJacobianScene();
    const FixedLengthSE3<float> F(s.E, 0.1f);
    Constraint::PoseJ Je;
    Constraint::FixedPoseJ Jf;
    V2 r;
    LogCapture log;
    // One call requesting both extrinsics blocks reports twice. The fixed-length block also needs
    // the basis, which is why the last argument is set here.
    s.constraint.evaluate_int(r, s.X, s.E, s.Pose, nullptr, &Je, &Jf, nullptr, &F.basis());
    EXPECT_EQ(log.count("Compute either fixed or free extrinsics, not both"), 2u);
    EXPECT_NE(Je(0, 0), 0.0f);
    EXPECT_NE(Jf(0, 2), 0.0f);
}

struct ProjectionManagerFixture : ::testing::Test {
    Camera<float> camera = makeCamera(makeModel(modelCases()[2]));
    ProjectionConstraintManager<float> manager;
    System<float> system;
    Extrinsics<float> extrinsics;
    SE3F pose;

    // A point at depth z on the optical axis, measured at the principal point.
    bool addAtDepth(V3& point, float z) {
        point = V3(0, 0, z);
        // The first flag frees the extrinsics and the second frees the point; false registers the
        // variable as constant. The pose has no flag.
        return manager.addConstraint(system, V2(321, 238), camera, point, extrinsics, pose, true, true, nullptr);
    }
};

TEST_F(ProjectionManagerFixture, PointMustLieMoreThanTheMinimumDepthInFront) {
    manager.projectionMemoryOwner.reserve(3);
    V3 a, b, c;
    EXPECT_FALSE(addAtDepth(a, 0.02f));
    EXPECT_TRUE(addAtDepth(b, 0.0201f));
    EXPECT_FALSE(addAtDepth(c, -1.0f));
    // Refused points still take a slot: three are stored although one reaches the system. Storage
    // must therefore be reserved for the attempts, not for the expected successes. The offsets
    // hold one entry more than there are constraints.
    EXPECT_EQ(manager.projectionMemoryOwner.size(), 3u);
    EXPECT_EQ(system.constraintOffsets.size() - 1, 1u);
}

TEST_F(ProjectionManagerFixture, FullStorageRefusesWithoutMovingStoredConstraints) {
    manager.projectionMemoryOwner.reserve(1);
    V3 a, b;
    EXPECT_TRUE(addAtDepth(a, 2.0f));
    const Constraint* stored = manager.projectionMemoryOwner.data();
    LogCapture log;
    EXPECT_FALSE(addAtDepth(b, 2.0f));
    EXPECT_TRUE(log.contains("projectionMemoryOwner.size() < projectionMemoryOwner.capacity()"));
    // Growing the storage would move its elements and break pointers to them, so a full store has
    // to refuse instead.
    EXPECT_EQ(manager.projectionMemoryOwner.data(), stored);
    EXPECT_EQ(manager.projectionMemoryOwner.size(), 1u);
}

TEST_F(ProjectionManagerFixture, HeldExtrinsicsAndPointBecomeConstantAndThePoseIsLeftAlone) {
    manager.projectionMemoryOwner.reserve(2);
    // With a fixed length of 0.1 supplied, the manager registers fixedLengthSE3 and leaves se3 out
    // of the system.
    extrinsics = Extrinsics<float>(makePose(0.1f, 0, 0, 0, 0, 0), FixedLengthSE3<float>(makePose(0.1f, 0, 0, 0, 0, 0), 0.1f));
    V3 point(0.1f, 0.1f, 2.0f);
    ASSERT_TRUE(manager.addConstraint(system, V2(330, 250), camera, point, extrinsics, pose, false, false, nullptr));
    EXPECT_TRUE(system.variables.at(&extrinsics.fixedLengthSE3)->isConstant());
    EXPECT_EQ(system.variables.at(&extrinsics.fixedLengthSE3)->dim(), 5u);
    EXPECT_TRUE(system.variables.find(&extrinsics.se3) == system.variables.end());
    EXPECT_TRUE(system.variables.at(&point)->isConstant());
    // A caller that wants the pose held must do so itself with setConstant, as the solve test
    // below does.
    EXPECT_FALSE(system.variables.at(&pose)->isConstant());
}

// The block-diagonal solver expects one handled variable per member; with two
// it reports and still fills both diagonal blocks.
TEST_F(ProjectionManagerFixture, DiagonalSolverReportsTwoHandledVariables) {
    manager.projectionMemoryOwner.reserve(1);
    V3 point(0.2f, 0.1f, 2.0f);
    ASSERT_TRUE(manager.addConstraint(system, V2(330, 250), camera, point, extrinsics, pose, false, true, nullptr));
    // The order matters: setup determines the active variables, the labels need one entry for each
    // of them, and the solver must be set up before linearize writes into it. The extrinsics are
    // held, which leaves the point and the pose as the two handled variables.
    system.setup(AR::Math::Optimization::OrderOfAdditionSort<float>());
    AR::Math::Optimization::DiagonalSolver<float> diagonal;
    AR::Common::Vector<uint32_t> labels;
    for (size_t i = 0; i < system.activeVariables.size(); ++i) labels.push_back(0);
    diagonal.setup(system, labels);
    LogCapture log;
    for (auto& e : system.constraintSets) e.second->linearize(system, diagonal);
    EXPECT_EQ(log.count("int(v0Check) + int(v1Check) + int(v2Check) == 1"), 1u);
    float pointBlock = 0, poseBlock = 0;
    // The point's 3x3 block fills values 0 to 8 and the pose's 6x6 block starts at 12, not 9.
    // Absolute values are summed so that entries of opposite sign cannot cancel to zero.
    for (size_t k = 0; k < 9; ++k) pointBlock += std::fabs(diagonal.values[unsigned(k)]);
    for (size_t k = 12; k < 12 + 36; ++k) poseBlock += std::fabs(diagonal.values[unsigned(k)]);
    EXPECT_GT(pointBlock, 0.0f);
    EXPECT_GT(poseBlock, 0.0f);
}

// Observations made through a known rig; the camera's extrinsics start about
// a pixel off (inside the Tukey threshold) and are solved back with fixed
// poses and points.
TEST(ProjectionConstraintSolve, RecoversPerturbedExtrinsics) {
    const Camera<float> camera = makeCamera(makeModel(modelCases()[3]));
    const SE3F trueExtrinsics = makePose(-0.08f, 0.01f, 0.0f, 0.01f, -0.02f, 0.005f);
    std::vector<SE3F> poses = {SE3F(), makePose(0.3f, 0, 0, 0, 0.05f, 0), makePose(-0.2f, 0.1f, 0.1f, 0.03f, 0, 0.02f)};
    std::vector<V3> points = makePoints(40, 7);
    ProjectionConstraintManager<float> manager;
    // Three poses times 40 points gives 120 slots, an upper bound, because a full store refuses
    // constraints.
    manager.projectionMemoryOwner.reserve(poses.size() * points.size());
    Extrinsics<float> extrinsics(makePose(0.003f, -0.002f, 0.004f, 0.0f, 0.002f, -0.002f) * trueExtrinsics,
                                 FixedLengthSE3<float>());
    AR::Math::Optimization::FixedTukeyWeight<float> tukey(9.0f);
    System<float> system;
    size_t added = 0;
    // Iterating by reference is required: a copy would register the address of a loop variable
    // instead of the element.
    for (SE3F& pose : poses)
        for (V3& point : points) {
            V2 pixel;
            if (!camera.tryProjectToPix(trueExtrinsics * (pose * point), pixel)) continue;
            added += manager.addConstraint(system, pixel, camera, point, extrinsics, pose, true, false, &tukey);
        }
    ASSERT_GT(added, 60u);
    // This comes after the constraints are added, since adding them registers the poses as free.
    // With free poses the extrinsics would be undetermined: replacing E by E * D and every pose P
    // by inverse(D) * P leaves all projections unchanged.
    for (SE3F& pose : poses) system.setConstant(pose);
    LM lm;
    const LM::Result result = lm.solve(system);
    // The pixels are exact projections through the true extrinsics, so the error can fall almost
    // to zero.
    EXPECT_LT(result.error, 1e-3f * result.initialError);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(extrinsics.se3.translation()[i], trueExtrinsics.translation()[i], 1e-3f) << i;
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(extrinsics.se3.rotation().matrix()(i, j), trueExtrinsics.rotation().matrix()(i, j), 1e-3f);
    }
}

} // namespace
