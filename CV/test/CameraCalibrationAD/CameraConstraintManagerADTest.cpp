// The tangential-distortion camera constraint manager through its base interface: a small
// calibration solved back to the true intrinsics, the depth test and the choice of
// extrinsics, the record store, the sets it fills, the prior, the print-out and the
// conversion back to a camera.
#include "CalibrationFixtures.h"

#include "AR/CV/CameraCalibration/CameraConstraintManagerAD.h"
#include "AR/Math/Optimization/LMSolver.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::CameraCalibration::Testing;
using namespace AR::Math;
using namespace AR::Math::Optimization;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;

namespace {

using Manager = CameraConstraintManager<float, RADIAL_2_PARAMETERS, true>;
using Base = CameraConstraintManagerBase<float>;
using V3f = Vector<float, 3>;

// The model is taken by value, so setting up its valid distortion range leaves the caller's model
// as it was. The range has to be in place before the camera is built from the model.
Camera<float> cameraFrom(CamModel::CameraModel<float> model) {
    model.setupValidDistortionRange(180.f);
    return AR::CV::Testing::makeCamera(model);
}

// Text of the condition that is logged when a record is added to a full store. The tests count log
// lines by this exact text, so it must follow any change to the condition or its names.
const char* const kFullStore = "fullProjectionMemoryOwner.capacity() > fullProjectionMemoryOwner.size()";

// Members are initialised in the order they are declared, and manager is built from camera and
// set, so those two must stay above it.
struct Fixture {
    IntrinsicParamSet set = allFree();
    Camera<float> camera = cameraFrom(cameraOf(RADIAL_2_PARAMETERS));
    std::unique_ptr<Base> manager = std::make_unique<Manager>(camera, set);
    Extrinsics<float> extrinsics; // identity, free form
    SE3<float> pose;
    // A deque keeps its elements in place on push_back. The system knows variables by address, so
    // a vector that reallocates would leave it with stale ones.
    std::deque<V3f> points;
    System<float> system;

    // Stores a new point on every call, also when the constraint is then refused. The stored
    // element is handed on rather than p, because callers usually pass a temporary that is gone
    // after the call.
    bool add(const V3f& p, WeightFunction<float>* w = nullptr, const Vector<float, 2>& pixel = {300.f, 200.f}) {
        points.push_back(p);
        return manager->addConstraint(system, pixel, points.back(), extrinsics, pose, w);
    }
};

template <class Tag>
class ADCameraCalibration : public ::testing::Test {};
TYPED_TEST_SUITE(ADCameraCalibration, AllModels);

// Synthetic points seen by known keyframes through a known camera with tangential
// distortion; from perturbed intrinsics the solve through the manager recovers the truth.
TYPED_TEST(ADCameraCalibration, SolvesASmallCalibrationBackToTheTrueIntrinsics) {
    constexpr DistortionModel M = TypeParam::value;
    constexpr int k = distortionParamCount(M);
    const CamModel::CameraModel<float> truth = cameraOf(M);
    CamModel::CameraModel<float> start = truth;
    // The start is off by 8 pixels in focal length, by 4 and 3 in the principal point and by 0.002
    // in each tangential term, far outside the tolerances checked at the end, so a solve that does
    // nothing cannot pass.
    start.mFocalLength = {408.f, 408.f};
    start.mPrincipalPoint = {318.f, 241.f};
    // The linear model has no distortion coefficient to disturb.
    if (k > 0) start.mRadialCoeffs[0] += 0.03f;
    start.mTangentialCoeffs = {0.f, 0.001f};
    IntrinsicParamSet set = allFree();
    const Camera<float> camera = cameraFrom(start);
    std::unique_ptr<Base> manager = Base::makeOptimizableCamera(camera, set, true);
    ASSERT_TRUE(manager);

    // A 7 x 6 grid of points seen from five keyframes by a camera 0.1 m off the rig centre.
    Extrinsics<float> extrinsics(SE3<float>(), FixedLengthSE3<float>(SE3<float>(SO3<float>(), V3f(0.1f, 0, 0)), 0.1f));
    std::deque<V3f> points;
    // Depths of 4 to 4.6 m keep the points well in front of all five keyframes, so the depth test
    // should refuse none of them.
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 6; ++j)
            points.emplace_back(-1.5f + 0.5f * i, -1.2f + 0.5f * j, 4.f + 0.3f * float((i + j) % 3));
    // The vector is filled completely before any pose is passed to the manager; growing it later
    // would move poses whose addresses the system already holds.
    std::vector<SE3<float>> poses;
    for (int p = 0; p < 5; ++p)
        poses.emplace_back(SO3<float>(V3f(0.05f * p - 0.1f, 0.08f * (p % 2) - 0.04f, 0.03f * p)),
                           V3f(0.2f * p - 0.4f, 0.1f * (p % 3), 0.1f * p));
    const OptimizableCam<float, M, true> trueCam(truth, &set);

    System<float> system;
    // Room for all 42 * 5 = 210 records, so the store does not have to grow during the loop.
    manager->setupConstraintMem(points.size() * poses.size());
    manager->addIntrinsicsVariable(system);
    size_t accepted = 0;
    for (SE3<float>& pose : poses)
        for (V3f& p : points) {
            Vector<float, 2> r;
            // With a measured pixel of (0, 0) the residual is the projection itself. The
            // constraint's own functor thus produces noise-free observations from the true camera,
            // and the true intrinsics leave no error apart from rounding.
            FullCameraConstraint<float>(Vector<float, 2>(0.f, 0.f))(r, p, extrinsics.fixedLengthSE3, pose, trueCam);
            accepted += manager->addConstraint(system, r, p, extrinsics, pose, nullptr) ? 1 : 0;
        }
    // A refused constraint would only weaken the solve without any sign of it, so the count is
    // checked before solving.
    ASSERT_EQ(accepted, points.size() * poses.size());
    // Points, keyframes and extrinsics are held at their true values. Only the intrinsics are left
    // to explain the pixel errors, so the solve cannot hide a wrong focal length in a moved point
    // or pose.
    for (V3f& p : points) system.setConstant(p);
    for (SE3<float>& pose : poses) system.setConstant(pose);
    extrinsics.setVariable(system, false);

    LMSolver<float, SparseLinearSolver, TableKernel> solver;
    solver.maxIterations = 30;
    solver.solve(system);

    FullCamera<float> out(CamImageId("cam0"));
    // Asserted rather than expected, because the checks below read the camera that this call
    // fills.
    ASSERT_TRUE(manager->toCamera(out, 180.f));
    const CamModel::CameraModel<float>& m = out.getIntrinsics().getCamModel();
    EXPECT_NEAR(m.mFocalLength[0], 400.f, 0.05f);
    EXPECT_NEAR(m.mFocalLength[1], 400.f, 0.05f);
    EXPECT_NEAR(m.mPrincipalPoint[0], 322.f, 0.05f);
    EXPECT_NEAR(m.mPrincipalPoint[1], 238.f, 0.05f);
    // Six rational coefficients are not determined by one distortion curve: compare the curve
    // over the observed radii for every model, the coefficients where they are determined.
    for (float r2 : {0.02f, 0.1f, 0.25f}) EXPECT_NEAR(m.distortionFactor(r2), truth.distortionFactor(r2), 1e-4f) << r2;
    if (M != RADIAL_6_PARAMETERS) {
        for (int i = 0; i < k; ++i)
            EXPECT_NEAR(m.mRadialCoeffs[i], truth.mRadialCoeffs[i], 2e-4f) << "coefficient " << i;
    }
    // The tolerance is 200 times smaller than the starting error of 0.002, so these terms must
    // really have been solved for.
    EXPECT_NEAR(m.mTangentialCoeffs[0], 0.002f, 1e-5f);
    EXPECT_NEAR(m.mTangentialCoeffs[1], -0.001f, 1e-5f);
    EXPECT_EQ(m.mModel, M);
}

TEST(ADCameraConstraintManager, DepthTestRejectsAtTheMinimumDepthAndUsesTheChosenExtrinsics) {
    Fixture f;
    f.manager->setupConstraintMem(16);
    // On the axis with identity poses the depth is simply z. Exactly 0.02 is refused and 0.0201
    // accepted, so the bound itself is excluded.
    EXPECT_FALSE(f.add(V3f(0.f, 0.f, 0.02f)));
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 0.0201f)));
    // Comparisons with NaN are false, so this point is refused only if the test asks for a depth
    // above the minimum. Rewritten as a rejection of depths at or below it, the test would let NaN
    // through.
    EXPECT_FALSE(f.add(V3f(0.f, 0.f, std::nanf(""))));

    // A fixed length of 0.5 selects the fixed-length pose (here 0.5 m towards the point)
    // although the free form would accept.
    f.extrinsics.se3 = SE3<float>(SO3<float>(), V3f(0.f, 0.f, 10.f));
    f.extrinsics.fixedLengthSE3 = FixedLengthSE3<float>(SE3<float>(SO3<float>(), V3f(0.f, 0.f, -3.f)), 0.5f);
    // The fixed-length pose keeps the direction of (0, 0, -3) but has length 0.5, so the depth is
    // 0.3 - 0.5 = -0.2. The next point gets 0.6 - 0.5 = 0.1 and passes. The free form would give
    // 10.3 here.
    EXPECT_FALSE(f.add(V3f(0.f, 0.f, 0.3f)));
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 0.6f)));
    // Length 0 or negative: the free form again.
    for (float length : {0.f, -1.f}) {
        f.extrinsics.fixedLengthSE3 = FixedLengthSE3<float>(SE3<float>(SO3<float>(), V3f(0.f, 0.f, -3.f)), length);
        EXPECT_TRUE(f.add(V3f(0.f, 0.f, 0.3f))) << length;
    }
    // Accepted constraints went to two unweighted sets: fixed-length and free extrinsics.
    EXPECT_EQ(f.system.constraintSets.size(), 2u);
    // Variables are keyed by address, so each of the two poses inside extrinsics is looked up as a
    // variable of its own.
    EXPECT_TRUE(f.system.variables.find(static_cast<void*>(&f.extrinsics.fixedLengthSE3)) != f.system.variables.end());
    EXPECT_TRUE(f.system.variables.find(static_cast<void*>(&f.extrinsics.se3)) != f.system.variables.end());
}

TEST(ADCameraConstraintManager, EveryCallUsesARecordAndAFullStoreGrowsWithoutMovingOne) {
    LogCapture capture(Logger::ERROR);
    Fixture f;
    f.manager->setupConstraintMem(3);
    // Refused points take a record too: these three fill the store without registering a
    // constraint. Filling it to the last place is not reported; only the next call, which has to
    // grow it, is.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.add(V3f(0.f, 0.f, -1.f)));
    EXPECT_EQ(capture.count(kFullStore), 0u);
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 2.f)));
    EXPECT_EQ(capture.count(kFullStore), 1u);

    // The registered functor kept its address across the growth.
    const Manager& m = static_cast<const Manager&>(*f.manager);
    EXPECT_EQ(m.projections().size(), 4u);
    // The capacity doubles from 3 to 6, with four records in use.
    EXPECT_EQ(m.projections().capacity(), 6u);
    // All accepted constraints here are unweighted and use the free extrinsics, so they share one
    // set and begin() is that set.
    ConstraintSet<float>& set = *f.system.constraintSets.begin()->second;
    // Two more refused calls bring the store to six of six records, so the next accepted one must
    // grow it.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(f.add(V3f(0.f, 0.f, -1.f)));
    const float before = set.evaluate(f.system, false);
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 3.f))); // grows again, to 12
    EXPECT_EQ(m.projections().capacity(), 12u);
    EXPECT_EQ(capture.count(kFullStore), 2u);
    // A point on the axis projects to (322, 238), which is 22 and 38 pixels away from the default
    // pixel (300, 200). Each accepted constraint therefore adds a positive error, and the sum must
    // rise if the earlier functor is still read correctly.
    EXPECT_GT(set.evaluate(f.system, false), before);

    // clear keeps the capacity: as many records again without a report.
    f.system.clear();
    // The system is cleared first, since its constraints refer to records in the manager's store.
    // Dropping the records while the system still used them would leave it with dangling
    // references.
    f.manager->clear();
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(f.add(V3f(0.f, 0.f, 2.f + float(i))));
    EXPECT_EQ(capture.count(kFullStore), 2u);
}

TEST(ADCameraConstraintManager, PassesWithoutClearReportOnceEachAndRegisterEverything) {
    LogCapture capture(Logger::ERROR);
    Fixture f;
    f.manager->setupConstraintMem(4);
    for (int pass = 0; pass < 3; ++pass) {
        // Only the system is emptied between passes; the manager keeps the records of earlier
        // passes, so the store goes on filling.
        f.system.clear();
        f.manager->addIntrinsicsVariable(f.system);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.add(V3f(0.1f * float(i), 0.f, 2.f)));
        // Pass 0 fills the four places. The fifth record in pass 1 grows the store to 8, and the
        // ninth in pass 2 grows it again, giving 0, 1 and 2 reports in total.
        EXPECT_EQ(capture.count(kFullStore), size_t(pass == 0 ? 0 : pass == 1 ? 1 : 2)) << pass;
        // Four variables per constraint: point, extrinsics, keyframe pose and intrinsics.
        EXPECT_EQ(f.system.constraintSets.begin()->second->numVars(), 4u);
    }
}

TEST(ADCameraConstraintManager, WeightFunctionsChooseTheirOwnSets) {
    Fixture f;
    f.manager->setupConstraintMem(8);
    // Both weights have the same type, so the sets can be told apart only by which weight object
    // they hold.
    FixedHuberWeight<float> a(1.f), b(2.f);
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 2.f)));
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 2.f), &a));
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 3.f), &a));
    EXPECT_TRUE(f.add(V3f(0.f, 0.f, 2.f), &b));
    ASSERT_EQ(f.system.constraintSets.size(), 3u);
    int none = 0, withA = 0, withB = 0;
    for (auto& entry : f.system.constraintSets) {
        // Compared as pointers: the set must hold the very object passed to add, and a null weight
        // marks the unweighted set.
        const WeightFunction<float>* w = entry.second->getWeight();
        const unsigned n = entry.second->constraintNumbers.size();
        (w == nullptr ? none : w == &a ? withA : withB) += int(n);
    }
    EXPECT_EQ(none, 1);
    EXPECT_EQ(withA, 2);
    EXPECT_EQ(withB, 1);
}

TEST(ADCameraConstraintManager, PriorIsASnapshotRegisteredPerCall) {
    Fixture f;
    auto* v = f.manager->addIntrinsicsVariable(f.system);
    // Adding the intrinsics twice must give back the same variable, not a second one for the same
    // camera.
    EXPECT_EQ(v, f.manager->addIntrinsicsVariable(f.system));
    EXPECT_EQ(v->dim(), 7u);
    f.manager->addWeightConstraint(f.system, 100.f, 100.f, 1000.f);
    // Move the intrinsics by one focal pixel, then snapshot them again: both registrations
    // read the one prior, now anchored at the moved value.
    float step[7] = {1.f, 0, 0, 0, 0, 0, 0};
    // Input and output are the same state, so the update works in place on the manager's own
    // intrinsics.
    v->update(v->state(), v->state(), step);
    ConstraintSet<float>& prior = *f.system.constraintSets.begin()->second;
    // One focal pixel times the weight 100 gives a residual of 100, and its square is 10000.
    EXPECT_FLOAT_EQ(prior.evaluate(f.system, false), 10000.f);
    f.manager->addWeightConstraint(f.system, 100.f, 100.f, 1000.f);
    EXPECT_EQ(prior.constraintNumbers.size(), 2u);
    // If each call had made a prior of its own, the first would still be anchored at focal length
    // 400 and add 10000 here.
    EXPECT_EQ(prior.evaluate(f.system, false), 0.f);
}

TEST(ADCameraConstraintManager, InvalidIntrinsicsLeaveTheCameraToFillUntouched) {
    Fixture f;
    auto* v = f.manager->addIntrinsicsVariable(f.system);
    // Takes the focal length from 400 to -100, which toCamera must refuse.
    float step[7] = {-500.f, 0, 0, 0, 0, 0, 0};
    v->update(v->state(), v->state(), step);
    FullCamera<float> out(CamImageId("left"));
    using Text = OptimizableCam<float, RADIAL_2_PARAMETERS, true>;
    // The text is taken before the failing call and compared afterwards, so a camera that was
    // partly filled before the refusal would show up.
    const std::string before = Text(out.getIntrinsics().getCamModel(), nullptr).to_string();
    LogCapture capture(Logger::DEBUG);
    EXPECT_FALSE(f.manager->toCamera(out, 180.f));
    EXPECT_EQ(capture.count("left: FL: -100.000000 PP: Size=2: (322.000000,238.000000)"), 1u);
    EXPECT_EQ(Text(out.getIntrinsics().getCamModel(), nullptr).to_string(), before);
}

TEST(ADCameraConstraintManager, PrintingAndTheStoreMessageFollowTheLogLevel) {
    Fixture f;
    {
        // Each capture lives in its own block, so the first has ended before the second starts
        // with another level.
        LogCapture capture(Logger::WARNING);
        f.manager->printCamera(CamImageId("cam1"));
        f.manager->setupConstraintMem(5);
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        LogCapture capture(Logger::INFO);
        f.manager->printCamera(CamImageId("cam1"));
        f.manager->setupConstraintMem(7);
        // The print-out shows all six coefficient slots even for a model with two; the unused ones
        // are zero.
        EXPECT_EQ(capture.count("cam1: FL: 400.000000 PP: Size=2: (322.000000,238.000000) Distortion: Size=6: "
                                "(-0.100000,0.020000,0.000000,0.000000,0.000000,0.000000) Tangential distortion: "
                                "Size=2: (0.002000,-0.001000)"),
                  1u);
        // Eight bytes are two floats, the size of one pixel. A further field in the record would
        // change this text.
        EXPECT_EQ(capture.count("Allocate space for 7 projection constraints. sizeof(ProjectionFull)=8 bytes"), 1u);
    }
}

TEST(ADCameraConstraintManager, SetVariableOfAnUnregisteredCameraIsReported) {
    Fixture f;
    LogCapture capture(Logger::ERROR);
    // The camera is not in the system yet, so the call must log the failed lookup and return. The
    // same call after addIntrinsicsVariable takes effect, which makes registration a precondition
    // of setVariable.
    f.manager->setVariable(f.system, false);
    EXPECT_EQ(capture.count("l != variables.end()"), 1u);
    auto* v = f.manager->addIntrinsicsVariable(f.system);
    f.manager->setVariable(f.system, false);
    EXPECT_TRUE(v->isConstant());
    // The flag means "free to move": false made the variable constant above, and true must release
    // it again.
    f.manager->setVariable(f.system, true);
    EXPECT_FALSE(v->isConstant());
}

} // namespace
