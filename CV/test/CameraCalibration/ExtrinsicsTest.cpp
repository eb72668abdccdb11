/*
 * Tests the extrinsics, which hold a rigid transform in two forms and let the length pick the one
 * that is optimised, and the prior that pulls a transform towards a held one. A positive length
 * makes the fixed-length form active, otherwise the free form is; setVariable then frees or holds
 * that form alone. The active form has to be in the system first, or the system logs a failed
 * lookup. The prior is checked for its residual values and then in a solve of its own.
 */
#include "AR/CV/CameraCalibration/Extrinsics.h"

#include "CalibrationTestScene.h"
#include "LogCapture.h"

#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/LMSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace AR::CV::CameraCalibration;
using namespace AR::CV::Testing;
using AR::Math::FixedLengthSE3;
using AR::Math::Optimization::System;
using AR::Common::Testing::LogCapture;

Extrinsics<float> makeExtrinsics(const SE3F& pose, float length) {
    return Extrinsics<float>(pose, FixedLengthSE3<float>(pose, length));
}

bool isRegistered(System<float>& system, void* object) { return system.variables.find(object) != system.variables.end(); }

TEST(Extrinsics, ActiveFormFollowsThePositiveLength) {
    const SE3F pose = makePose(0.1f, 0, 0, 0, 0.02f, 0);
    const struct {
        float length;
        bool fixed;
    } rows[] = {{0.1f, true}, {0.0f, false}, {-1.0f, false}, {std::numeric_limits<float>::quiet_NaN(), false}};
    // NaN fails a greater-than-zero comparison, so it selects the free form just as zero and
    // negative lengths do.
    for (const auto& row : rows) {
        Extrinsics<float> e = makeExtrinsics(pose, row.length);
        EXPECT_EQ(e.isFixedLength(), row.fixed) << row.length;
        System<float> system;
        if (row.fixed)
            system.addVariable(e.fixedLengthSE3);
        else
            system.addVariable(e.se3);
        e.setVariable(system, false);
        void* active = row.fixed ? static_cast<void*>(&e.fixedLengthSE3) : static_cast<void*>(&e.se3);
        EXPECT_TRUE(system.variables.at(active)->isConstant()) << row.length;
        e.setVariable(system, true);
        EXPECT_FALSE(system.variables.at(active)->isConstant()) << row.length;
    }
}

TEST(Extrinsics, SetVariableTouchesOnlyTheActiveForm) {
    Extrinsics<float> e = makeExtrinsics(makePose(0.1f, 0, 0, 0, 0, 0), 0.1f);
    System<float> system;
    system.addVariable(e.se3);
    // Both forms are registered here, so a change to the inactive one would show.
    system.addVariable(e.fixedLengthSE3);
    e.setVariable(system, false);
    EXPECT_TRUE(system.variables.at(&e.fixedLengthSE3)->isConstant());
    EXPECT_FALSE(system.variables.at(&e.se3)->isConstant());

    // An unregistered active form is reported by the system and nothing is registered.
    System<float> empty;
    LogCapture log;
    e.setVariable(empty, true);
    EXPECT_TRUE(log.contains("l != variables.end()"));
    EXPECT_FALSE(isRegistered(empty, &e.fixedLengthSE3));
    EXPECT_FALSE(isRegistered(empty, &e.se3));
}

TEST(Extrinsics, DefaultHoldsTheIdentityWithTheFreeFormActive) {
    const Extrinsics<float> e;
    EXPECT_FALSE(e.isFixedLength());
    EXPECT_EQ(e.fixedLengthSE3.length(), 0.0f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e.se3.translation()[i], 0.0f);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(e.se3.rotation().matrix()(i, j), i == j ? 1.0f : 0.0f);
    }
    EXPECT_EQ(e.fixedLengthSE3.basis()(1, 0), 1.0f);
    EXPECT_EQ(e.fixedLengthSE3.basis()(2, 1), 1.0f);
}

TEST(Extrinsics, OptimizableSE3OfAFixedLengthFormIsReported) {
    Extrinsics<float> e = makeExtrinsics(makePose(0.1f, 0, 0, 0, 0, 0), 0.1f);
    LogCapture log;
    // The failed check is logged and the free form is returned all the same.
    EXPECT_EQ(&e.getOptimizableSE3(), &e.se3);
    EXPECT_TRUE(log.contains("!isFixedLength()"));
}

TEST(SE3Constraint, ResidualMeasuresTheChangeSinceTheHeldTransform) {
    const SE3Constraint<float> prior(SE3F(), 100, 100);
    // Entries 0 to 8 are the rotation matrix row by row and 9 to 11 the translation, so a shift of
    // 0.01 along x times 100 gives 1 at index 9.
    AR::Math::Vector<float, 12> r;
    prior(r, SE3F());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r[i], 0.0f) << i;

    prior(r, makePose(0.01f, 0, 0, 0, 0, 0));
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(r[i], i == 9 ? 1.0f : 0.0f, 1e-5f) << i;

    const float theta = 1e-3f;
    prior(r, makePose(0, 0, 0, 0, 0, theta));
    // For a small turn about z the off-diagonal entries are -sin and +sin times 100, here -0.1 and
    // 0.1. The diagonal ones are 100 * (cos - 1), about -50 * theta^2 = -5e-5.
    EXPECT_NEAR(r[1], -100 * theta, 1e-5f);
    EXPECT_NEAR(r[3], 100 * theta, 1e-5f);
    EXPECT_NEAR(r[0], -50 * theta * theta, 1e-5f);
    EXPECT_NEAR(r[4], -50 * theta * theta, 1e-5f);

    // Held away from the identity: zero exactly at the held transform.
    const SE3F held = makePose(0.2f, -0.1f, 0.05f, 0.1f, -0.2f, 0.3f);
    const SE3Constraint<float> away(held, 100, 100);
    away(r, held);
    // The weight of 100 magnifies float rounding, hence a tolerance above zero even at the held
    // transform.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(r[i], 0.0f, 1e-4f) << i;
}

// The prior alone pulls a moved transform back to the held one through the
// automatically differentiated set.
TEST(SE3Constraint, SolvePullsTheTransformBack) {
    const SE3F held = makePose(0.2f, -0.1f, 0.05f, 0.1f, -0.2f, 0.3f);
    const SE3Constraint<float> prior(held, 100, 100);
    SE3F x = makePose(0.05f, 0.02f, -0.03f, 0.04f, 0.02f, -0.05f) * held;
    System<float> system;
    // Twelve is the residual length. The system works on x in place, so the solve leaves its
    // result there, and with no competing constraint the residual can reach zero.
    system.addAD<12>(prior, x);
    AR::Math::Optimization::LMSolver<float, AR::Math::Optimization::SparseLinearSolver,
                                     AR::Math::Optimization::TableKernel>
        lm;
    lm.solve(system);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(x.translation()[i], held.translation()[i], 1e-4f);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(x.rotation().matrix()(i, j), held.rotation().matrix()(i, j), 1e-4f);
    }
}

} // namespace
