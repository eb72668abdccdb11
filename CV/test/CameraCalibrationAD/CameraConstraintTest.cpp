// The reprojection residual and the intrinsics prior: their Jacobians on ad scalars against
// central differences of every variable's own step rule (in double), the depth penalty,
// and the prior's contribution to the normal equations.
#include "CalibrationFixtures.h"

#include "AR/CV/CameraCalibration/CameraConstraint.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/VariableSort.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::CameraCalibration::Testing;
using namespace AR::Math;
using namespace AR::Math::Optimization;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;

namespace {

template <class T>
using V3 = Vector<T, 3>;

// A keyframe 3 m from the point, a camera 0.1 m off the rig centre, slightly turned.
struct Scene {
    V3<double> point{0.4, -0.3, 3.0};
    SE3<double> keyframe{SO3<double>(V3<double>(0.05, -0.1, 0.02)), V3<double>(0.1, 0.05, 0.2)};
    SE3<double> extrinsics{SO3<double>(V3<double>(-0.02, 0.03, 0.01)), V3<double>(0.1, -0.01, 0.02)};
};

template <class T>
SE3<T> rigid(const SE3<double>& p) {
    return SE3<T>(p);
}

// Takes the Jacobian of one observation from three sources: ad scalars, the functor's evaluate,
// and central differences in double. The ad result is the hub that the other two are held against.
// extF and extD must describe the same extrinsics, or the differences belong to another function.
template <DistortionModel M, class ExtF, class ExtD>
void checkJacobian(const ExtF& extF, const ExtD& extD, const char* what) {
    using Cam = OptimizableCam<float, M, true>;
    constexpr int E = int(variable_dim<ExtF>::value);
    // Columns run point, extrinsics, keyframe, camera. For RADIAL_2_PARAMETERS with fixed-length
    // extrinsics that is 3 + 5 + 6 + 7 = 21 lanes, and with free extrinsics 22.
    constexpr int N = 3 + E + 6 + Cam::DIMS;
    using A = ad<float, N>;
    const Scene scene;
    const IntrinsicParamSet set = allFree();
    const Cam cam(cameraOf(M), &set);
    const V3<float> point(scene.point);
    const SE3<float> keyframe = rigid<float>(scene.keyframe);
    const FullCameraConstraint<float> f(Vector<float, 2>(300.f, 250.f));

    Vector<A, 2> ra;
    f(ra, ad_traits<N, V3<float>>::make(&point, 0), ad_traits<N, ExtF>::make(&extF, 3), makeADSE3<N>(keyframe, 3 + E),
      ad_traits<N, Cam>::make(&cam, 9 + E));
    Vector<float, 2> rf;
    f(rf, point, extF, keyframe, cam);
    // Built from cam itself, so the float and double sides share the intrinsics. residual(f, j, h)
    // moves lane j by h, numbered like the ad lanes above; a step of 0 gives the unperturbed
    // residual.
    const Perturbed<M, ExtD> d{scene.point, extD, scene.keyframe, toDouble(cam)};
    const Vector<double, 2> r0 = d.residual(f, 0, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(ra[i].v, rf[i], 2e-3f) << what;
        EXPECT_NEAR(rf[i], r0[i], 2e-3) << what;
    }
    // The record's evaluate (the camera part differentiated alone, the
    // transforms chained in closed form) gives the same residual and lanes.
    Vector<float, 2> re;
    Matrix<float, 2, 3> jp;
    Matrix<float, 2, E> je;
    Matrix<float, 2, 6> jb;
    Matrix<float, 2, Cam::DIMS> jc;
    f.evaluate(re, point, extF, keyframe, cam, &jp, &je, &jb, &jc);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(re[i], ra[i].v, 1e-3f) << what;
        for (int j = 0; j < N; ++j) {
            const float lane = ra[i].d[j];
            // Maps a global lane to its block and local column. With E = 5, lane 10 is past the
            // extrinsics (j < 8) and inside the keyframe (j < 14), so it is jb column 10 - 3 - 5 =
            // 2.
            const float got = j < 3 ? jp(i, j) : j < 3 + E ? je(i, j - 3) : j < 9 + E ? jb(i, j - 3 - E) : jc(i, j - 9 - E);
            EXPECT_NEAR(got, lane, 1e-3f * (1.f + std::fabs(lane))) << what << " lane " << j << " row " << i;
        }
    }
    // A step this small needs double: near 300 pixels neighbouring floats are about 3e-5 apart,
    // and dividing such noise by 2e-6 would swamp the derivative.
    const double h = 1e-6;
    for (int j = 0; j < N; ++j) {
        const Vector<double, 2> a = d.residual(f, j, h), b = d.residual(f, j, -h);
        for (int i = 0; i < 2; ++i) {
            const double fd = (a[i] - b[i]) / (2 * h);
            EXPECT_NEAR(ra[i].d[j], fd, 2e-3 * (1 + std::fabs(fd))) << what << " lane " << j << " row " << i;
        }
    }
}

template <class Tag>
class ReprojectionResidual : public ::testing::Test {};
TYPED_TEST_SUITE(ReprojectionResidual, AllModels);

TYPED_TEST(ReprojectionResidual, JacobianMatchesCentralDifferencesForBothExtrinsicsForms) {
    constexpr DistortionModel M = TypeParam::value;
    const Scene scene;
    checkJacobian<M>(rigid<float>(scene.extrinsics), scene.extrinsics, "SE3 extrinsics");
    const double length = 0.1;
    checkJacobian<M>(FixedLengthSE3<float>(rigid<float>(scene.extrinsics), float(length)),
                     FixedLengthSE3<double>(scene.extrinsics, length), "fixed-length extrinsics");
}

// A linear camera with its tangential terms zero: fx 400, fy 380, principal
// point (322, 238).
struct Pinhole {
    // Declared before cam because members are initialised in declaration order and cam keeps a
    // pointer to this set. A copied Pinhole would still point into the original.
    IntrinsicParamSet set = allFree();
    OptimizableCam<float, LINEAR, true> cam{model(), &set};
    static CamModel::CameraModel<float> model() {
        CamModel::CameraModel<float> m = cameraOf(LINEAR);
        m.mTangentialCoeffs = {0, 0};
        m.mFocalLength = {400.f, 380.f};
        return m;
    }
};

TEST(ReprojectionResidual, LinearWithoutTangentialTermsIsThePinholeProjection) {
    const Pinhole pinhole;
    const FullCameraConstraint<float> f(Vector<float, 2>(10.f, 20.f));
    Vector<float, 2> r;
    f(r, V3<float>(0.5f, -0.25f, 2.f), SE3<float>(), SE3<float>(), pinhole.cam);
    // x / z = 0.5 / 2 = 0.25 gives 322 + 100 - 10 = 412; y / z = -0.125 gives 238 - 47.5 - 20 =
    // 170.5.
    EXPECT_FLOAT_EQ(r[0], 322.f + 400.f * 0.25f - 10.f);
    EXPECT_FLOAT_EQ(r[1], 238.f - 380.f * 0.125f - 20.f);
}

// The point goes through the keyframe pose, then the extrinsics: the pinhole
// image of (extrinsics * keyframe) * point, composed in double.
TEST(ReprojectionResidual, GoesThroughTheKeyframePoseThenTheExtrinsics) {
    const Pinhole pinhole;
    const Scene scene;
    const V3<double> q = (scene.extrinsics * scene.keyframe) * scene.point;
    const FullCameraConstraint<float> f(Vector<float, 2>(10.f, 20.f));
    Vector<float, 2> r;
    f(r, V3<float>(scene.point), rigid<float>(scene.extrinsics), rigid<float>(scene.keyframe), pinhole.cam);
    EXPECT_NEAR(r[0], 322.0 + 400.0 * q[0] / q[2] - 10.0, 1e-3);
    EXPECT_NEAR(r[1], 238.0 + 380.0 * q[1] / q[2] - 20.0, 1e-3);
}

TEST(ReprojectionResidual, PointsAtOrBehindTheMinimumDepthGetThePenaltyPair) {
    struct Row {
        float depth;
        float predicted;
    };
    // The predicted value is (0.02 - depth) * 100000 in both components: 0.01 gives 1000 and -1
    // gives 102000. Depth 0.02 itself gives 0 and not a pixel near the principal point, so the
    // limit belongs to the penalty side.
    const Row rows[] = {{0.02f, 0.f}, {0.01f, 1000.f}, {0.f, 2000.f}, {-1.f, 102000.f}};
    const IntrinsicParamSet set = allFree();
    using Cam = OptimizableCam<float, RADIAL_2_PARAMETERS, true>;
    const Cam cam(cameraOf(RADIAL_2_PARAMETERS), &set);
    const FullCameraConstraint<float> f(Vector<float, 2>(5.f, 7.f));
    for (const Row& row : rows) {
        const V3<float> point(0.01f, 0.02f, row.depth);
        Vector<float, 2> r;
        f(r, point, SE3<float>(), SE3<float>(), cam);
        EXPECT_NEAR(r[0], row.predicted - 5.f, 1e-2f) << row.depth;
        EXPECT_NEAR(r[1], row.predicted - 7.f, 1e-2f) << row.depth;

        using A = ad<float, 21>;
        Vector<A, 2> ra;
        const FixedLengthSE3<float> ext(SE3<float>(), -1.f);
        f(ra, ad_traits<21, V3<float>>::make(&point, 0), ad_traits<21, FixedLengthSE3<float>>::make(&ext, 3),
          makeADSE3<21>(SE3<float>(), 8), ad_traits<21, Cam>::make(&cam, 14));
        // The depth is z itself here: its only lane is slot 2.
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(ra[i].v, r[i], 1e-2f);
            // The penalty falls by 100000 per unit of depth, which pulls the point forward. Lane 0
            // (x) and lane 14 (focal length) are 0 because neither enters the penalty.
            EXPECT_FLOAT_EQ(ra[i].d[2], -100000.f);
            EXPECT_EQ(ra[i].d[0], 0.f);
            EXPECT_EQ(ra[i].d[14], 0.f);
        }
    }
    // Just in front of the limit the point is projected again.
    Vector<float, 2> r;
    // With x = y = 0 the image is the principal point, 322. The penalty formula would give -10 at
    // this depth, so the two branches can't be confused.
    f(r, V3<float>(0.f, 0.f, 0.0201f), SE3<float>(), SE3<float>(), cam);
    EXPECT_NEAR(r[0], 322.f - 5.f, 1e-3f);
}

TEST(ReprojectionResidual, PenaltyWarnsOnlyWhileDifferentiatingAndAboveErrorLevel) {
    const std::string text = "Applying penalty function to keep depth>0";
    const V3<float> local(0.f, 0.f, -0.5f);
    {
        LogCapture capture(Logger::WARNING);
        pointBehindCamPenalty(local);
        EXPECT_EQ(capture.count(text), 0u);
        pointBehindCamPenalty(V3<ad<float, 3>>(local));
        EXPECT_EQ(capture.count(text), 1u);
        EXPECT_EQ(capture.count("depth -0.500000 < MIN_DEPTH"), 1u);
    }
    {
        LogCapture capture(Logger::ERROR);
        pointBehindCamPenalty(V3<ad<float, 3>>(local));
        EXPECT_EQ(capture.count(text), 0u);
    }
}

// ---- the intrinsics prior ----

template <DistortionModel M>
struct PriorProblem {
    using Cam = OptimizableCam<float, M, true>;
    using Prior = CameraWeightConstraint<float, M, true>;
    // Registers cam with a prior centred on a copy of its starting value. set must outlive the
    // problem, since cam points at it, and the problem must stay in place, because the system
    // works on cam by address. Constraints are added first, then the system is set up, then the
    // solver.
    explicit PriorProblem(const IntrinsicParamSet& set) : cam(cameraOf(M), &set) {
        prior.initialCamera = cam;
        prior.focalLengthWeight = 100.f;
        prior.principalPointWeight = 100.f;
        prior.distortionWeight = 1000.f;
        system.template addAD<Cam::DIMS>(prior, cam);
        system.setup(OrderOfAdditionSort<float>());
        dense.setup(system);
    }
    float cost() { return system.constraintSets.begin()->second->evaluate(system, false); }
    void linearize() { system.constraintSets.begin()->second->linearize(system, dense); }

    Cam cam;
    Prior prior;
    System<float> system;
    DenseLinearSolver<float, TableKernel> dense;
};

TEST(IntrinsicsPrior, CostAndNormalEquationsAreTheSquaredWeightsOfTheOffsets) {
    IntrinsicParamSet set = allFree();
    PriorProblem<RADIAL_2_PARAMETERS> pb(set);
    EXPECT_EQ(pb.cost(), 0.f);
    // A focal offset of 1 at weight 100 costs (100 * 1)^2 = 10000. The second focal entry stays
    // behind and adds no row of its own.
    pb.cam.model.mFocalLength[0] += 1.f;
    EXPECT_FLOAT_EQ(pb.cost(), 10000.f);
    pb.cam.model.mRadialCoeffs[1] += 0.001f;
    pb.cam.model.mRadialCoeffs[4] = 5.f; // beyond the model's two coefficients: not a row
    EXPECT_NEAR(pb.cost(), 10001.f, 1e-2f);
    pb.linearize();
    // Slot 0 is the focal length, 1 and 2 the principal point, 3 and 4 the coefficients, 5 and 6
    // the tangential pair; the diagonal holds 100^2 and 1000^2. The prior couples no two
    // parameters, so the rest is 0.
    const float diag[7] = {1e4f, 1e4f, 1e4f, 1e6f, 1e6f, 1e6f, 1e6f};
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) EXPECT_FLOAT_EQ(pb.dense.A(i, j), i == j ? diag[i] : 0.f) << i << "," << j;
    // The right-hand side is minus squared weight times offset, which steers the step back to the
    // start: slot 0 solves to -10000 / 10000 = -1.
    EXPECT_FLOAT_EQ(pb.dense.b[0], -10000.f);
    EXPECT_NEAR(pb.dense.b[4], -1e6f * 0.001f, 1e-1f);
    EXPECT_EQ(pb.dense.b[3], 0.f);
}

TEST(IntrinsicsPrior, HeldParametersAddNothingToTheNormalEquationsButStillCost) {
    IntrinsicParamSet set = allFree();
    set.principalPoint = false;
    set.tangential = false;
    PriorProblem<FISHEYE_4_PARAMETERS> pb(set);
    pb.cam.model.mPrincipalPoint[0] += 2.f;
    pb.cam.model.mTangentialCoeffs[0] += 0.01f;
    pb.linearize();
    // With four coefficients the principal point has slots 1 and 2, the coefficients 3 to 6 and
    // the tangential pair 7 and 8. Held parameters keep their rows, which stay 0.
    for (int i : {1, 2, 7, 8}) {
        EXPECT_EQ(pb.dense.A(i, i), 0.f) << i;
        EXPECT_EQ(pb.dense.b[i], 0.f) << i;
    }
    EXPECT_FLOAT_EQ(pb.dense.A(0, 0), 1e4f);
    // Held, its offset still costs: the cost is of the value, not of the step.
    EXPECT_NEAR(pb.cost(), 40000.f + 100.f, 1e-1f);
}

} // namespace
