/*
 * Checks how a camera's intrinsics become a variable in a least-squares system, from the factory
 * that picks a manager for the distortion model through to a full calibration. The usual path is
 * make, setupConstraintMem, addConstraint per observation, a solve, then toCamera, which writes
 * the refined intrinsics back. The system finds variables by the address of the caller's object,
 * so points, poses and extrinsics must stay in place while it is in use. An IntrinsicParamSet
 * decides which parameters a step may move; optimizable cameras keep a pointer to it, so it has to
 * outlive them.
 */
#include "AR/CV/CameraCalibration/CameraConstraintManager.h"

#include "CalibrationTestScene.h"
#include "LogCapture.h"

#include "AR/Math/Optimization/DenseLinearSolver.h"
#include "AR/Math/Optimization/LMSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::Testing;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::FixedLengthSE3;
using AR::Math::Optimization::System;
using Base = CameraConstraintManagerBase<float>;

// The default of 1000 exceeds the coefficient count of the models used here, so it frees all of
// their coefficients. Smaller counts free just the leading ones: 1 frees the first, and 0 or a
// negative count frees none.
IntrinsicParamSet allFree(int numDistortionParams = 1000) {
    IntrinsicParamSet set;
    set.numDistortionParams = numDistortionParams;
    set.focalLength = set.principalPoint = set.tangential = true;
    return set;
}

// Fixes the tangential flag to false, which the static_casts to a concrete manager below rely on,
// since that flag is their last template argument. The caller owns the result and gets null when
// the model is unsupported.
std::unique_ptr<Base> make(const Camera<float>& camera, const IntrinsicParamSet& set) {
    return Base::makeOptimizableCamera(camera, set, false);
}

// Tangential distortion selects the automatically differentiated family, whose
// intrinsics block has p1 and p2 as well.
TEST(MakeOptimizableCamera, EveryModelGetsItsIntrinsicsBlock) {
    // Indexed by the enum value of the model. An entry is one focal step, two principal-point
    // coordinates and the model's coefficients, so a model with two coefficients has 1 + 2 + 2 =
    // 5, and 7 with the tangential pair.
    const size_t dims[] = {3, 5, 6, 9, 4, 7};
    const IntrinsicParamSet set = allFree();
    for (const ModelCase& c : modelCases()) {
        const Camera<float> camera = makeCamera(makeModel(c));
        for (const bool tangential : {false, true}) {
            std::unique_ptr<Base> manager = Base::makeOptimizableCamera(camera, set, tangential);
            ASSERT_TRUE(manager) << c.name;
            System<float> system;
            AR::Math::Optimization::Variable<float>* v = manager->addIntrinsicsVariable(system);
            EXPECT_EQ(v->dim(), dims[c.model] + (tangential ? 2 : 0)) << c.name;
            EXPECT_EQ(manager->addIntrinsicsVariable(system), v) << c.name;
        }
    }
}

TEST(MakeOptimizableCamera, UnsupportedModelGetsNoManager) {
    const IntrinsicParamSet set = allFree();
    CamModel::CameraModel<float> m = makeModel(modelCases()[1]);
    m.mModel = DistortionModel(7);
    Camera<float> unknown;
    testing::internal::CaptureStdout();
    unknown.init(m);
    testing::internal::GetCapturedStdout();
    // Guards the premise: had init replaced the unknown type, the loop below would test a
    // supported camera.
    ASSERT_EQ(unknown.getRadialDistortionModel(), DistortionModel(7));
    for (const bool tangential : {false, true}) {
        LogCapture log;
        EXPECT_FALSE(Base::makeOptimizableCamera(unknown, set, tangential));
        // The failed assertion is logged and execution goes on to return null, so callers have to
        // test the pointer.
        EXPECT_TRUE(log.contains("0 && \"Unsupported enum option\""));
    }
}

// A manager of a RADIAL_3_PARAMETERS camera and the objects a system optimises.
struct CameraManagerFixture : ::testing::Test {
    // Members initialise in declaration order: the manager is built from the camera and the set,
    // so both must come first, and they are destroyed after it.
    IntrinsicParamSet set = allFree();
    Camera<float> camera = makeCamera(makeModel(modelCases()[2]));
    std::unique_ptr<Base> manager = make(camera, set);
    using Manager = CameraConstraintManager<float, RADIAL_3_PARAMETERS, false>;
    // The cast holds just as long as the camera above uses the three-coefficient case and make
    // passes false; change one and the Manager alias has to follow.
    Manager& concrete() { return static_cast<Manager&>(*manager); }
    System<float> system;
    Extrinsics<float> extrinsics;
    SE3F pose;
    // Sized up front because addConstraint registers the address of an element, and growing the
    // vector would move it. Indices passed to addAtDepth must stay below 16.
    std::vector<V3> points = std::vector<V3>(16);

    // With the identity pose and default extrinsics, z is the depth in the camera frame, so the
    // result reflects the depth test as long as storage is left.
    bool addAtDepth(size_t i, float z) {
        points[i] = V3(0.01f, 0, z);
        return manager->addConstraint(system, V2(330, 240), points[i], extrinsics, pose, nullptr);
    }
    size_t constraintCount() const { return system.constraintOffsets.size() - 1; }
};

TEST_F(CameraManagerFixture, PointMustLieMoreThanTheMinimumDepthInFront) {
    manager->setupConstraintMem(10);
    // The limit is exclusive: 0.02 is refused and 0.0201 passes. With -1 and 0 also refused, 10 -
    // 3 = 7 remain.
    const float depths[10] = {2, 0.02f, 3, 0.0201f, -1, 4, 5, 0, 6, 7};
    size_t accepted = 0;
    for (size_t i = 0; i < 10; ++i) accepted += addAtDepth(i, depths[i]);
    EXPECT_EQ(accepted, 7u);
    // A refused point still uses up a slot, so the storage must be sized for attempted
    // observations, not accepted ones.
    EXPECT_EQ(concrete().fullProjectionMemoryOwner.size(), 10u);
    EXPECT_EQ(constraintCount(), 7u);
}

TEST_F(CameraManagerFixture, ExtrinsicsFormFollowsTheFixedLength) {
    manager->setupConstraintMem(2);
    // A positive length makes the fixed-length form the one registered. It has 5 degrees of
    // freedom instead of 6 because the translation may turn but not change its length.
    extrinsics = Extrinsics<float>(makePose(0.1f, 0, 0, 0, 0, 0), FixedLengthSE3<float>(makePose(0.1f, 0, 0, 0, 0, 0), 0.1f));
    ASSERT_TRUE(addAtDepth(0, 2));
    EXPECT_EQ(system.variables.at(&extrinsics.fixedLengthSE3)->dim(), 5u);
    EXPECT_TRUE(system.variables.find(&extrinsics.se3) == system.variables.end());
    // Length zero switches the same object to the free form. The choice is made when a constraint
    // is added, so the system now holds a variable for both forms.
    extrinsics.fixedLengthSE3 = FixedLengthSE3<float>(SE3F(), 0.0f);
    ASSERT_TRUE(addAtDepth(1, 2));
    EXPECT_EQ(system.variables.at(&extrinsics.se3)->dim(), 6u);
}

TEST_F(CameraManagerFixture, FullStorageRefusesWithoutMovingStoredFunctors) {
    manager->setupConstraintMem(2);
    ASSERT_TRUE(addAtDepth(0, 2));
    ASSERT_TRUE(addAtDepth(1, 2));
    // Growing the vector would move the functors, so the address of its data is compared before
    // and after the refused call.
    const FullCameraConstraint<float>* stored = concrete().fullProjectionMemoryOwner.data();
    LogCapture log;
    EXPECT_FALSE(addAtDepth(2, 2));
    EXPECT_TRUE(log.contains("fullProjectionMemoryOwner.capacity() > fullProjectionMemoryOwner.size()"));
    EXPECT_EQ(concrete().fullProjectionMemoryOwner.data(), stored);
    EXPECT_EQ(constraintCount(), 2u);

    // Emptied, the same storage takes observations again from its first slot.
    system.clear();
    // Called after the system is emptied, so no constraint there can outlast the functors dropped
    // here. The storage itself is kept, as the unchanged address shows.
    manager->clear();
    ASSERT_TRUE(addAtDepth(3, 2));
    EXPECT_EQ(concrete().fullProjectionMemoryOwner.data(), stored);
    EXPECT_EQ(concrete().fullProjectionMemoryOwner.size(), 1u);
}

TEST_F(CameraManagerFixture, MakingRoomNeverShrinksAndLogsEachTime) {
    LogCapture log(Logger::INFO);
    manager->setupConstraintMem(10);
    manager->setupConstraintMem(5);
    EXPECT_EQ(concrete().fullProjectionMemoryOwner.capacity(), 10u);
    EXPECT_EQ(log.count("Allocate space for 10 projection constraints. sizeof(ProjectionFull)=8 bytes"), 1u);
    EXPECT_EQ(log.count("Allocate space for 5 projection constraints"), 1u);
    // In this logger a DEBUG capture leaves out the message that an INFO capture shows, so the
    // levels do not follow the common order with DEBUG as the more verbose.
    LogCapture quiet(Logger::DEBUG);
    manager->setupConstraintMem(3);
    EXPECT_FALSE(quiet.contains("Allocate space"));
}

TEST_F(CameraManagerFixture, SetVariableFreesAndHoldsTheRegisteredIntrinsics) {
    LogCapture log;
    // The flag is true to free and false to hold. Before registration there is nothing to switch,
    // so the system logs its failed lookup and carries on.
    manager->setVariable(system, false);
    EXPECT_TRUE(log.contains("l != variables.end()"));
    AR::Math::Optimization::Variable<float>* v = manager->addIntrinsicsVariable(system);
    manager->setVariable(system, false);
    EXPECT_TRUE(v->isConstant());
    manager->setVariable(system, true);
    EXPECT_FALSE(v->isConstant());
}

TEST_F(CameraManagerFixture, PriorRegisteredTwiceDoublesItsCost) {
    manager->addIntrinsicsVariable(system);
    // One pixel of focal error times the weight 100, squared, costs 10000, the value expected
    // after the first registration.
    manager->addWeightConstraint(system, 100, 100, 1000);
    concrete().optimizableCamera.model.mFocalLength[0] += 1;
    const auto cost = [&] {
        float sum = 0;
        for (auto& entry : system.constraintSets) sum += entry.second->evaluate(system, false);
        return sum;
    };
    system.setup(AR::Math::Optimization::OrderOfAdditionSort<float>());
    EXPECT_NEAR(cost(), 10000, 1e-2f);
    // A second call re-anchors the one prior object at the moved value and holds it twice.
    concrete().optimizableCamera.model.mFocalLength[0] -= 1;
    // By this line the focal length is back at its starting value, so the prior anchors there. The
    // + 1 that follows is again one pixel off, and two registrations at 10000 each give 20000.
    manager->addWeightConstraint(system, 100, 100, 1000);
    concrete().optimizableCamera.model.mFocalLength[0] += 1;
    system.setup(AR::Math::Optimization::OrderOfAdditionSort<float>());
    EXPECT_NEAR(cost(), 20000, 1e-2f);
}

TEST(OptimizableCamStep, OnlyFreedParametersMove) {
    const struct {
        const char* name;
        IntrinsicParamSet set;
        float fx, fy, cx, cy, c0, c1;
    } rows[] = {
        {"all", allFree(1000), 411, 396, 323, 241, -0.12f + 0.01f, 0.03f + 0.02f},
        {"firstCoefficient", allFree(1), 411, 396, 323, 241, -0.12f + 0.01f, 0.03f},
        {"noCoefficient", allFree(0), 411, 396, 323, 241, -0.12f, 0.03f},
        {"negativeCount", allFree(-3), 411, 396, 323, 241, -0.12f, 0.03f},
        {"nothing", IntrinsicParamSet{}, 410, 395, 321, 238, -0.12f, 0.03f},
    };
    // Entry 0 is added to both focal lengths (410 + 1 and 395 + 1), entries 1 and 2 to the
    // principal point, and the rest to the coefficients in order.
    const float step[5] = {1, 2, 3, 0.01f, 0.02f};
    for (const auto& row : rows) {
        using Cam = OptimizableCam<float, RADIAL_2_PARAMETERS, false>;
        const Cam source(makeModel(modelCases()[1]), &row.set);
        // Starts without a model or set, so update has to carry over the held values and the set
        // pointer as well as the moved parameters.
        Cam destination;
        AR::Math::Optimization::update_traits<Cam>::update(destination, source, step);
        const auto& m = destination.model;
        EXPECT_FLOAT_EQ(m.mFocalLength[0], row.fx) << row.name;
        EXPECT_FLOAT_EQ(m.mFocalLength[1], row.fy) << row.name;
        EXPECT_FLOAT_EQ(m.mPrincipalPoint[0], row.cx) << row.name;
        EXPECT_FLOAT_EQ(m.mPrincipalPoint[1], row.cy) << row.name;
        EXPECT_FLOAT_EQ(m.mRadialCoeffs[0], row.c0) << row.name;
        EXPECT_FLOAT_EQ(m.mRadialCoeffs[1], row.c1) << row.name;
        EXPECT_EQ(destination.paramSet, &row.set) << row.name;
    }
    // LINEAR has no coefficient to move.
    using Linear = OptimizableCam<float, LINEAR, false>;
    const IntrinsicParamSet set = allFree();
    const Linear source(makeModel(modelCases()[0]), &set);
    Linear destination;
    // The step array still has five entries while this model uses the first three; the remaining
    // 0.01 and 0.02 must not reach the coefficient array.
    AR::Math::Optimization::update_traits<Linear>::update(destination, source, step);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(destination.model.mRadialCoeffs[size_t(i)], 0.0f);
}

TEST(CameraConstraintManager, PrintsTheIntrinsicsUnderTheCameraName) {
    const IntrinsicParamSet set = allFree();
    CamModel::CameraModel<float> m = makeModel(modelCases()[1]);
    m.mFocalLength = {500, 500};
    m.mPrincipalPoint = {320, 240};
    m.mRadialCoeffs = {0.1f, 0, 0, 0, 0, 0};
    LogCapture log;
    make(makeCamera(m), set)->printCamera(CamImageId("cam0"));
    EXPECT_TRUE(log.contains("cam0: FL: 500.000000 PP: Size=2: (320.000000,240.000000) Distortion: Size=6: "
                             "(0.100000,0.000000,0.000000,0.000000,0.000000,0.000000)"));

    const OptimizableCam<float, LINEAR, false> linear(makeModel(modelCases()[0]), &set);
    EXPECT_EQ(linear.to_string(), "FL: 410.000000 PP: Size=2: (321.000000,238.000000)");
    const OptimizableCam<float, FISHEYE_1_PARAMETER, false> fisheye(makeModel(modelCases()[4]), &set);
    EXPECT_NE(fisheye.to_string().find("Distortion: Size=6: (0.900000,0.000000,0.000000,0.000000,0.000000,0.000000)"),
              std::string::npos);

    LogCapture quiet(Logger::WARNING);
    make(makeCamera(m), set)->printCamera(CamImageId("cam1"));
    EXPECT_FALSE(quiet.contains("cam1"));
}

TEST(CameraConstraintManager, InvalidIntrinsicsLeaveTheOutputCamera) {
    const IntrinsicParamSet set = allFree();
    const Camera<float> camera = makeCamera(makeModel(modelCases()[1]));
    std::unique_ptr<Base> manager = make(camera, set);
    auto& concrete = static_cast<CameraConstraintManager<float, RADIAL_2_PARAMETERS, false>&>(*manager);
    FullCamera<float> out(CamImageId("cam0"));
    ASSERT_TRUE(out.initIntrinsics(makeModel(modelCases()[0])));
    // Written straight into the optimised camera to imitate a solve that ended at an impossible
    // focal length. toCamera then logs the values, returns false and leaves the output as it was.
    concrete.optimizableCamera.model.mFocalLength[0] = -5;
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager->toCamera(out, 180));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("cam0: FL: -5.000000"));
    EXPECT_EQ(out.getIntrinsics().getRadialDistortionModel(), LINEAR);
    EXPECT_EQ(out.getIntrinsics().getOriginalFocalLength()[0], 410.0f);
}

// Synthetic points seen from known keyframe poses through a known camera; the
// manager starts from perturbed intrinsics and the solve brings them back.
struct SolverCase {
    const char* name;
    int kind; // 0 sparse, 1 multi-threaded sparse, 2 sparse with block-diagonal inner steps
};

template <class LM>
void solveWith(System<float>& system, bool innerLoops) {
    LM lm;
    lm.innerLoops = innerLoops;
    testing::internal::CaptureStdout();
    lm.solve(system);
    testing::internal::GetCapturedStdout();
}

// Turns the run-time kind into a solver type. Kind 2 is the default branch and shares the type of
// kind 0, differing in the inner-step flag alone.
void solve(System<float>& system, int kind) {
    using namespace AR::Math::Optimization;
    switch (kind) {
    case 0: solveWith<LMSolver<float, SparseLinearSolver, TableKernel>>(system, false); break;
    case 1: solveWith<LMSolver<float, SparseLinearSolverMT, TableKernel>>(system, false); break;
    default: solveWith<LMSolver<float, SparseLinearSolver, TableKernel>>(system, true); break;
    }
}

class IntrinsicsCalibration : public ::testing::TestWithParam<std::tuple<ModelCase, SolverCase>> {};

TEST_P(IntrinsicsCalibration, RecoversPerturbedIntrinsics) {
    const ModelCase& c = std::get<0>(GetParam());
    const SolverCase& s = std::get<1>(GetParam());
    ModelCase scene = c;
    // The Jacobian cases' rational model nearly cancels numerator against
    // denominator, which leaves its leading coefficients poorly determined.
    if (c.model == RADIAL_6_PARAMETERS) scene.coeffs = {-0.12f, 0.02f, -0.003f, 0.02f, 0.001f, 0};
    const CamModel::CameraModel<float> truth = makeModel(scene);
    const Camera<float> trueCamera = makeCamera(truth);
    CamModel::CameraModel<float> start = truth;
    // Both focal lengths move by the same amount because a single focal parameter adds one step to
    // both; unequal offsets could not be undone by the solve.
    start.mFocalLength[0] += 6;
    start.mFocalLength[1] += 6;
    start.mPrincipalPoint[0] -= 4;
    start.mPrincipalPoint[1] += 3;
    // The rational model's denominator trades against its numerator, so only
    // the leading three are refined: the held ones must not steer the step.
    const int refined = c.model == RADIAL_6_PARAMETERS ? 3 : 1000;
    // Scales the refined coefficients alone, for example -0.12 to -0.138. Those held stay at the
    // truth, since the solve cannot bring them back.
    for (int i = 0; i < std::min(refined, distortionParamCount(c.model)); ++i) start.mRadialCoeffs[size_t(i)] *= 1.15f;
    const Camera<float> startCamera = makeCamera(start);

    const IntrinsicParamSet set = allFree(refined);
    std::unique_ptr<Base> manager = make(startCamera, set);
    ASSERT_TRUE(manager);
    std::vector<SE3F> poses = {SE3F(), makePose(0.4f, 0, 0, 0, -0.08f, 0), makePose(-0.3f, 0.2f, 0.1f, 0.05f, 0.06f, 0),
                               makePose(0.1f, -0.3f, -0.2f, -0.06f, 0, 0.1f)};
    std::vector<V3> points = makePoints(60, 11);
    Extrinsics<float> extrinsics;
    manager->setupConstraintMem(poses.size() * points.size());
    System<float> system;
    manager->addIntrinsicsVariable(system);
    size_t added = 0;
    for (SE3F& pose : poses)
        for (V3& point : points) {
            V2 pixel;
            // Pixels come from the true camera without noise, so the true intrinsics give
            // residuals near zero and tight tolerances make sense.
            if (!trueCamera.tryProjectToPix(pose * point, pixel)) continue;
            added += manager->addConstraint(system, pixel, point, extrinsics, pose, nullptr);
        }
    ASSERT_GT(added, 150u);
    // Holding comes after addConstraint, which is what registers these variables. Fixed poses and
    // extrinsics pin the frame and the scale; the points stay free and are refined together with
    // the intrinsics.
    for (SE3F& pose : poses) system.setConstant(pose);
    system.setConstant(extrinsics.se3);
    solve(system, s.kind);

    FullCamera<float> out(CamImageId("cam0"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager->toCamera(out, 180));
    testing::internal::GetCapturedStdout();
    const CamModel::CameraModel<float>& result = out.getIntrinsics().getCamModel();
    EXPECT_NEAR(result.mFocalLength[0], truth.mFocalLength[0], 0.05f);
    EXPECT_NEAR(result.mFocalLength[1], truth.mFocalLength[1], 0.05f);
    EXPECT_NEAR(result.mPrincipalPoint[0], truth.mPrincipalPoint[0], 0.05f);
    EXPECT_NEAR(result.mPrincipalPoint[1], truth.mPrincipalPoint[1], 0.05f);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(result.mRadialCoeffs[i], truth.mRadialCoeffs[i], 2e-3f) << i;
    EXPECT_EQ(result.mModel, c.model);
}

const SolverCase solverCases[] = {{"Sparse", 0}, {"SparseMT", 1}, {"InnerLoops", 2}};

INSTANTIATE_TEST_SUITE_P(AllModelsAndSolvers, IntrinsicsCalibration,
                         ::testing::Combine(::testing::ValuesIn(modelCases()), ::testing::ValuesIn(solverCases)),
                         [](const ::testing::TestParamInfo<std::tuple<ModelCase, SolverCase>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// The dense normal equations of one observation with every variable free:
// A = J^T J and b = -J^T r, with J from central differences in double.
TEST(CameraConstraintManager, DenseNormalEquationsMatchFiniteDifferences) {
    using Cam = OptimizableCam<float, RADIAL_2_PARAMETERS, false>;
    using CamD = OptimizableCam<double, RADIAL_2_PARAMETERS, false>;
    using SE3D = AR::Math::SE3<double>;
    using V3D = AR::Math::Vector<double, 3>;
    const IntrinsicParamSet set = allFree();
    const Camera<float> camera = makeCamera(makeModel(modelCases()[1]));
    std::unique_ptr<Base> manager = make(camera, set);
    auto& concrete = static_cast<CameraConstraintManager<float, RADIAL_2_PARAMETERS, false>&>(*manager);
    manager->setupConstraintMem(1);
    V3 point(0.5f, -0.4f, 3.0f);
    // A default fixed-length form has length zero, so the free form with 6 parameters is the
    // active one.
    Extrinsics<float> extrinsics(makePose(-0.1f, 0.01f, 0.02f, 0.01f, -0.02f, 0.015f), FixedLengthSE3<float>());
    SE3F pose = makePose(0.05f, -0.02f, 0.1f, 0.02f, 0.03f, -0.01f);
    const V2 pixel(333, 211);
    System<float> system;
    ASSERT_TRUE(manager->addConstraint(system, pixel, point, extrinsics, pose, nullptr));
    // The dense solver is set up from the system, so the system has to be ready first; linearize
    // then adds the observation's terms to A and b.
    system.setup(AR::Math::Optimization::OrderOfAdditionSort<float>());
    AR::Math::Optimization::DenseLinearSolver<float, AR::Math::Optimization::TableKernel> dense;
    dense.setup(system);
    for (auto& e : system.constraintSets) e.second->linearize(system, dense);

    const FullCameraConstraint<double> fD(AR::Math::Vector<double, 2>(pixel[0], pixel[1]));
    const V3D XD(point[0], point[1], point[2]);
    const SE3D ED(extrinsics.se3), BD(pose);
    const CamD camD(toDouble(concrete.optimizableCamera.model), &set);
    const auto residual = [&](const V3D& x, const SE3D& e, const SE3D& b, const CamD& k) {
        AR::Math::Vector<double, 2> r;
        fD.evaluate_int(r, x, e, b, k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return r;
    };
    // A step this small needs double: near a focal length of 410, neighbouring floats are about
    // 3e-5 apart and the step would vanish.
    const double h = 1e-6;
    std::vector<AR::Math::Vector<double, 2>> J;
    // These addresses are the keys of the system's variables. Their order must match the blocks
    // below, whose sizes 3, 6, 6 and 5 give 20 unknowns.
    const void* order[4] = {&point, &extrinsics.se3, &pose, &concrete.optimizableCamera};
    std::vector<std::vector<AR::Math::Vector<double, 2>>> blocks = {
        centralDifferences(XD, 3, [&](const V3D& x) { return residual(x, ED, BD, camD); }, h),
        centralDifferences(ED, 6, [&](const SE3D& e) { return residual(XD, e, BD, camD); }, h),
        centralDifferences(BD, 6, [&](const SE3D& b) { return residual(XD, ED, b, camD); }, h),
        centralDifferences(camD, Cam::DIMS, [&](const CamD& k) { return residual(XD, ED, BD, k); }, h)};
    std::vector<unsigned> offset(4);
    for (int v = 0; v < 4; ++v) {
        const AR::Math::Optimization::Variable<float>* var = system.variables.at(const_cast<void*>(order[v]));
        // Unknowns are placed by variable index, which need not follow the order above, so each
        // block looks up its first row.
        offset[size_t(v)] = dense.offsets[unsigned(var->index())];
    }
    const AR::Math::Vector<double, 2> r = residual(XD, ED, BD, camD);
    for (int vi = 0; vi < 4; ++vi)
        for (size_t a = 0; a < blocks[size_t(vi)].size(); ++a) {
            const auto& Ja = blocks[size_t(vi)][a];
            const unsigned ra = offset[size_t(vi)] + unsigned(a);
            const double g = -(Ja[0] * r[0] + Ja[1] * r[1]);
            EXPECT_NEAR(dense.b[ra], g, 1e-3 * (1 + std::fabs(g))) << vi << " " << a;
            for (int vj = 0; vj < 4; ++vj)
                for (size_t c = 0; c < blocks[size_t(vj)].size(); ++c) {
                    // Skips the upper half between different variables: row 3 against column 10 of
                    // another block is passed over, while inside a diagonal block both halves are
                    // checked.
                    const unsigned rc = offset[size_t(vj)] + unsigned(c);
                    // Couplings live below the diagonal; diagonal blocks are complete.
                    if (ra < rc && vi != vj) continue;
                    const auto& Jc = blocks[size_t(vj)][c];
                    const double expected = Ja[0] * Jc[0] + Ja[1] * Jc[1];
                    EXPECT_NEAR(dense.A(ra, rc), expected, 1e-3 * (1 + std::fabs(expected))) << vi << " " << a << " "
                                                                                             << vj << " " << c;
                }
        }
}

} // namespace
