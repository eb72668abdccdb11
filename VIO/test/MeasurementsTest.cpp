/*
 * Checks the filter's measurement models against values worked out by hand, direct covariance
 * products and central differences. A test builds a state with a known covariance, calls a
 * measurement's setup so that it holds its innovation and Jacobian row or blocks, and then asks it
 * for P H^T, H P H^T, R or a normalised distance. Setup has to come first, because the products
 * use the Jacobian it left behind. The error-state columns used throughout are rotation from 3,
 * position from 9, velocity from 12 and gravity from 15. The sign convention is innovation =
 * measured minus predicted, so H is minus the derivative of the innovation over the error state.
 */
#include "VIO/PoseMeasurement.h"
#include "VIO/PseudoMeasurements.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "DenseProducts.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::M3x3;
using VIO::MatView;
using VIO::V3;
using Params = VIO::SensorFusionParameters;

// Owns a state manager with its parameters and a scratch buffer for the P H^T views. Tests
// overwrite single navigation states afterwards; the covariance stays as filled here unless a test
// replaces it.
struct Fixture {
    // Declared before sm, so it is destroyed after it: setParameters is handed this member's
    // address.
    Params params;
    std::unique_ptr<VIO::StateManager> sm = std::make_unique<VIO::StateManager>();
    // The trailing parentheses zero the floats. The array is large enough for a full 148 by 148
    // matrix, and tests lay smaller views of 1, 3 or 6 columns over it.
    std::unique_ptr<float[]> buf = std::unique_ptr<float[]>(new float[148 * 148]());
    explicit Fixture(bool allBlocks = false) {
        // The calibration switches are set before setParameters, since the set of blocks in the
        // state, and with it size() and the offsets, follows from them.
        if (allBlocks) params.Autocal.setAll(true);
        sm->setParameters(&params, nullptr);
        // A random symmetric covariance.
        std::mt19937 rng(5);
        // Symmetric is all that the linear products need. Such a matrix need not be positive
        // definite, so the test of the Mahalanobis distance puts in another covariance.
        std::uniform_real_distribution<float> u(-1, 1);
        VIO::State& s = sm->getState();
        for (int i = 0; i < s.size(); ++i)
            for (int j = i; j < s.size(); ++j) s.P()(i, j) = s.P()(j, i) = u(rng);
    }
    VIO::State& state() { return sm->getState(); }
    VIO::State::NavigationStates& nav() { return sm->getState().getNavStates(); }
};

TEST(PseudoMeasurements, ZeroVelocity) {
    Fixture fx;
    // The speed is sqrt(9 + 16) = 5, so the innovation is 0 - 5 = -5 and the row is the unit
    // direction (3, 0, 4) / 5 = (0.6, 0, 0.8).
    fx.nav().Vsb = V3(3, 0, 4);
    VIO::ZeroVelocityMeasurement zv;
    zv.setup(fx.state(), 1e-8f);
    EXPECT_FLOAT_EQ(zv.getInnovation()[0], -5.0f);
    EXPECT_FLOAT_EQ(zv.row()(0), 0.6f);
    EXPECT_FLOAT_EQ(zv.row()(2), 0.8f);
    // P H^T is the covariance along the direction of motion.
    MatView PHt = VIO::viewOf(fx.buf.get(), fx.state().size(), 1);
    zv.computePHt(PHt, fx.state());
    // The row sits on the velocity columns 12 to 14 and its middle entry is zero, which leaves 0.6
    // times row 12 plus 0.8 times row 14. Reading P(12, i) for P(i, 12) relies on the symmetric
    // fill.
    for (int i = 0; i < fx.state().size(); ++i)
        EXPECT_NEAR(PHt(i, 0), 0.6f * fx.state().P()(12, i) + 0.8f * fx.state().P()(14, i), 1e-6f);
    // At rest: a zero row and a zero innovation, no NaN.
    fx.nav().Vsb = V3();
    zv.setup(fx.state(), 1e-8f);
    EXPECT_EQ(zv.getInnovation()[0], 0.0f);
    EXPECT_EQ(zv.row()(0), 0.0f);
    // Speeds so small that 1/(v.v) overflows still give the unit direction of motion.
    const struct {
        // For the first speed v.v is 2.5e-41 and its inverse 4e40, above the float maximum of
        // about 3.4e38. For the second, v.v = 1e-60 underflows to zero.
        V3 v, direction;
    } tiny[] = {{V3(3e-21f, 0, 4e-21f), V3(0.6f, 0, 0.8f)}, {V3(0, -1e-30f, 0), V3(0, -1, 0)}};
    for (const auto& c : tiny) {
        fx.nav().Vsb = c.v;
        zv.setup(fx.state(), 1e-8f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(zv.row()(k), c.direction(k), 1e-6f) << k;
        // The exact value is as small as the speed itself, so the test settles for the sign and
        // for being finite.
        EXPECT_LE(zv.getInnovation()[0], 0.0f);
        EXPECT_TRUE(std::isfinite(zv.getInnovation()[0]));
    }
}

TEST(PseudoMeasurements, ConstantVelocityAlongTheOpticalAxis) {
    Fixture fx;
    fx.nav().Vsb = V3(1, 2, 3);
    VIO::ConstantVelocity1DMeasurement cv;
    cv.setup(fx.state(), 1e-4f);
    EXPECT_FLOAT_EQ(cv.getInnovation()[0], -3.0f);
    EXPECT_EQ(cv.row()(2), 1.0f);
    // A quarter turn about x takes the z axis to -y. The velocity (1, 2, 3) then has the component
    // -2 along the axis, and the innovation becomes +2.
    fx.nav().Rsb = VIO::expRotation(V3(0.5f * 3.14159265f, 0, 0));  // camera axis now along -y
    cv.setup(fx.state(), 1e-4f);
    EXPECT_NEAR(cv.getInnovation()[0], 2.0f, 1e-5f);
}

TEST(PseudoMeasurements, GravityLength) {
    Fixture fx;
    fx.nav().Gravity = V3(0, 0, -9.7f);
    VIO::GravityLengthMeasurement gl;
    gl.setup(fx.state(), 9.81f, 10);
    // The length of the state's gravity is 9.7, so the innovation is 9.81 - 9.7 = 0.11. The row is
    // the unit gravity direction (0, 0, -1), which makes P H^T minus column 17, the z entry of the
    // gravity block.
    EXPECT_NEAR(gl.getInnovation()[0], 0.11f, 1e-5f);
    EXPECT_FLOAT_EQ(gl.row()(2), -1.0f);
    MatView PHt = VIO::viewOf(fx.buf.get(), fx.state().size(), 1);
    gl.computePHt(PHt, fx.state());
    EXPECT_FLOAT_EQ(PHt(4, 0), -fx.state().P()(17, 4));

    LogCapture log(Logger::ERROR);
    // A zero vector has no direction to linearise along. The failed check is logged and the
    // innovation is left at zero instead of the full 9.81.
    fx.nav().Gravity = V3();
    gl.setup(fx.state(), 9.81f, 10);
    EXPECT_TRUE(log.contains("AR::Math::squaredNorm(state.getNavStates().Gravity)>0"));
    EXPECT_EQ(gl.getInnovation()[0], 0.0f);

    // Without a gravity block the row observes nothing and never indexes column -1.
    Fixture none;
    // Fixture's constructor has already configured the state, so the changed switch needs a second
    // setParameters before the gravity block is gone.
    none.params.Autocal.estimateGravity = false;
    none.sm->setParameters(&none.params, nullptr);
    none.nav().Gravity = V3(0, 0, -9.7f);
    gl.setup(none.state(), 9.81f, 10);
    MatView PHt2 = VIO::viewOf(none.buf.get(), none.state().size(), 1);
    gl.computePHt(PHt2, none.state());
    for (int i = 0; i < none.state().size(); ++i) EXPECT_EQ(PHt2(i, 0), 0.0f);
    EXPECT_TRUE(log.contains("index>=MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE"));
}

TEST(PseudoMeasurements, PositionAndStacking) {
    Fixture fx;
    fx.nav().Tsb = V3(1, 2, 3);
    fx.nav().Vsb = V3(0, 0, 2);
    VIO::PositionMeasurement pos;
    pos.setup(V3(1, 2, 3), fx.state(), 6.25e-8f);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pos.getInnovation()[k], 0.0f);
    float r[148 * 3];
    // Filled with a value other than zero, so that the zero off the diagonal proves that the call
    // wrote it.
    for (float& x : r) x = 9;
    MatView R = VIO::viewOf(r, 3, 3);
    pos.computeRobustMeasurementCovariance(R, R, fx.params);
    EXPECT_EQ(R(0, 1), 0.0f);
    EXPECT_EQ(R(2, 2), fx.params.Measurementnoise.varZeroPositionNoise);

    // An output without storage becomes a view of rows 9..11.
    MatView PHt = VIO::viewOf(fx.buf.get(), fx.state().size(), 3);
    pos.computePHt(PHt, fx.state());
    // For a position, H is the identity on columns 9 to 11, so H P H^T is already present as three
    // rows of P H^T. The address comparison below shows that the view points into PHt and nothing
    // is copied; PHt must therefore outlive it.
    MatView empty = VIO::viewOf(nullptr, 0, 3);
    pos.computeHPHt(empty, PHt, fx.state());
    EXPECT_EQ(empty.rows(), 3u);
    EXPECT_EQ(&empty(0, 0), &PHt(9, 0));

    VIO::ZeroVelocityMeasurement zv;
    zv.setup(fx.state(), 1e-8f);
    VIO::Measurement m;
    // Room is reserved up front because createBlock reports a block that does not fit, as the
    // BlockMatrix test shows.
    m.jacobianBlocks.reserve(64, 4);
    // The order of the two calls fixes the stacking: position takes rows 0 to 2 and the velocity
    // row follows as row 3.
    pos.addToMeasurement(m, fx.state());
    zv.addToMeasurement(m, fx.state());
    ASSERT_EQ(m.innovation.size(), 4u);
    EXPECT_EQ(m.innovation[3], -2.0f);
    ASSERT_EQ(m.jacobianBlocks.blocks().size(), 2u);
    const auto& b0 = m.jacobianBlocks.blocks()[0];
    const auto& b1 = m.jacobianBlocks.blocks()[1];
    EXPECT_EQ(b0.row, 0);
    EXPECT_EQ(b0.col, 9);
    EXPECT_EQ(b0.rows, 3);
    EXPECT_EQ(b1.row, 3);
    EXPECT_EQ(b1.col, 12);
    EXPECT_EQ(b1.rows, 1);
    // The velocity is (0, 0, 2), so the stacked row is the unit vector (0, 0, 1) and its
    // innovation is -2.
    EXPECT_EQ(m.jacobianBlocks.data(b1)[2], 1.0f);
    float rr[148 * 4] = {};
    MatView R4 = VIO::viewOf(rr, 4, 4);
    // Each setter gets the whole stacked matrix and fills the diagonal block of its own
    // measurement. The coupling between the two, such as (0, 3), stays zero.
    for (auto& set : m.noiseSetters) set(R4, R4);
    EXPECT_EQ(R4(1, 1), 6.25e-8f);
    EXPECT_EQ(R4(3, 3), 1e-8f);
    EXPECT_EQ(R4(0, 3), 0.0f);
}

TEST(BlockMatrix, GrowthKeepsEarlierBlocks) {
    VIO::BlockMatrix H;
    LogCapture log(Logger::ERROR);
    auto& a = H.createBlock(0, 9, 3, 3);  // no room reserved: reported, grown
    H.data(a)[4] = 5;
    EXPECT_TRUE(log.contains("matrix_data.capacity() > matrix_data.size() + numElements"));
    // Adding blocks makes the storage grow, so the first block is looked up again through blocks()
    // below instead of through the earlier reference.
    for (int i = 0; i < 20; ++i) H.createBlock(3 + i, 12, 1, 3);
    EXPECT_EQ(H.data(H.blocks()[0])[4], 5.0f);
    // One 3 by 3 block holds 9 floats and twenty 1 by 3 blocks hold 60, which makes 69 without
    // padding.
    EXPECT_EQ(H.storeSize(), 9u + 60u);
}

TEST(PoseMeasurement, BodyPoseInnovation) {
    Fixture fx;
    fx.nav().Rsb = VIO::expRotation(V3(0.2f, -0.3f, 0.1f));
    fx.nav().Tsb = V3(1, 2, 3);
    VIO::PoseMeasurement pm;
    const struct {
        // Zero, a small angle and one close to pi, where recovering a rotation vector from a
        // matrix is most delicate.
        float angle;
    } cases[] = {{0.0f}, {0.1f}, {3.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        // The turn is multiplied on the right, so it is an error in the body frame. The rotation
        // innovation is then (0, 0, angle) whatever Rsb is, while the position part is 1.5 - 1 =
        // 0.5.
        const VIO::SO3Pose R(M3x3(fx.nav().Rsb * VIO::expRotation(V3(0, 0, c.angle))), AR::Math::detail::NoEnforce());
        pm.setPose(VIO::SE3Pose(R, V3(1.5f, 2, 3)), VIO::PoseMeasurement::M6x6(AR::Math::IdentityMatrix(6)));
        pm.setupBodyPoseMeasurement(fx.state());
        EXPECT_NEAR(pm.getInnovation()[0], 0.5f, 1e-6f);
        EXPECT_NEAR(pm.getInnovation()[3], 0.0f, 1e-5f);
        EXPECT_NEAR(pm.getInnovation()[4], 0.0f, 1e-5f);
        EXPECT_NEAR(pm.getInnovation()[5], c.angle, 2e-5f);
    }
    // Only the rotation and position columns are touched without calibration blocks.
    MatView PHt = VIO::viewOf(fx.buf.get(), fx.state().size(), 6);
    // The measurement is still set up with the 3 radian error. Even so the columns are exact
    // copies of P, column 9 for position x and column 5 for rotation z, so the Jacobian blocks are
    // identities that do not depend on the innovation.
    pm.computePHt(PHt, fx.state());
    for (int i = 0; i < fx.state().size(); ++i) {
        EXPECT_EQ(PHt(i, 0), fx.state().P()(i, 9));
        EXPECT_EQ(PHt(i, 5), fx.state().P()(i, 5));
    }
    float r[148 * 6];
    MatView R = VIO::viewOf(r, 6, 6);
    VIO::PoseMeasurement::M6x6 cov;
    // i and 5 - i are never equal, so 0.1 lands off the diagonal, and in symmetric pairs such as
    // (0, 5) and (5, 0). The diagonal is 1 to 6. This shows that the full covariance is handed on
    // and not its diagonal alone.
    for (int i = 0; i < 6; ++i) cov(i, i) = float(i + 1), cov(i, 5 - i) += 0.1f;
    pm.setPose(pm.pose, cov);
    pm.computeRobustMeasurementCovariance(R, R, fx.params);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(R(i, j), cov(i, j));
}

// Innovation of the camera-pose form as a function of the state, for finite differences.
void camInnovation(VIO::PoseMeasurement& pm, VIO::StateManager sm, int j, float e, float* out) {
    // Entry j is the one that is set; the difference relies on the others starting at zero.
    VIO::Vn dx;
    dx[j] = e;
    // sm was passed by value, so the step moves a copy and the caller's state stays at the
    // linearisation point. pm is a reference, and its setup is overwritten by the next line.
    sm.expandStateVector(dx);
    pm.setupCamPoseMeasurement(sm.getState());
    for (int k = 0; k < 6; ++k) out[k] = pm.getInnovation()[k];
}

TEST(PoseMeasurement, CameraPoseJacobianMatchesFiniteDifferences) {
    Fixture fx(true);
    fx.nav().Rsb = VIO::expRotation(V3(0.2f, -0.3f, 0.1f));
    fx.nav().Tsb = V3(1, 2, 3);
    fx.nav().Ombc = VIO::expRotation(V3(1.4f, 0.1f, -0.2f));
    fx.nav().Tbc = V3(0.05f, -0.02f, 0.01f);
    VIO::PoseMeasurement pm;
    const M3x3 Rc = fx.nav().Rsb * fx.nav().Ombc * VIO::expRotation(V3(0.02f, -0.01f, 0.03f));
    pm.setPose(VIO::SE3Pose(VIO::SO3Pose(Rc, AR::Math::detail::NoEnforce()), V3(1.1f, 2.05f, 2.9f)),
               VIO::PoseMeasurement::M6x6(AR::Math::IdentityMatrix(6)));
    pm.setupCamPoseMeasurement(fx.state());
    // A copy, because camInnovation sets pm up again for each shifted state and would replace the
    // Jacobian being checked.
    const VIO::PoseMeasurement H = pm;
    const VIO::EKFOffsets& o = fx.state().getOffsets();
    const struct {
        const VIO::PoseMeasurement::M6x3* block;
        // First error-state column of the block. The two calibration offsets exist because the
        // fixture was made with all blocks on.
        int start;
    } blocks[] = {{&H.Hpos, 9}, {&H.Hrot, 3}, {&H.Hombc, o.Ombc}, {&H.Htbc, o.Tbc}};
    const float eps = 1e-3f;
    for (const auto& b : blocks)
        for (int k = 0; k < 3; ++k) {
            float plus[6], minus[6];
            // A central difference: the second-order terms cancel between plus and minus. It is
            // negated when compared, since the innovation falls as the predicted pose moves toward
            // larger values.
            camInnovation(pm, *fx.sm, b.start + k, eps, plus);
            camInnovation(pm, *fx.sm, b.start + k, -eps, minus);
            for (int r = 0; r < 6; ++r)
                EXPECT_NEAR((*b.block)(r, k), -(plus[r] - minus[r]) / (2 * eps), 2e-3f)
                    << "block at " << b.start << " col " << k << " row " << r;
        }
}

// y^T S^-1 y in double, S = H P H^T + R formed through the measurement's
// own P H^T and H P H^T products.
double referenceDistance(const VIO::PoseMeasurement& pm, const VIO::State& s, float* buf) {
    MatView PHt = VIO::viewOf(buf, s.size(), 6);
    pm.computePHt(PHt, s);
    float hpht[148 * 6];
    MatView HPHt = VIO::viewOf(hpht, 6, 6);
    pm.computeHPHt(HPHt, PHt, s);
    // The sum and the solve run in double, so the reference adds little rounding of its own to the
    // float products it starts from.
    double S[6][6], y[6];
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) S[r][c] = double(HPHt(r, c)) + double(pm.poseCov(r, c));
        y[r] = pm.getInnovation()[r];
    }
    return VIO::Testing::quadraticFormOfInverse<6>(S, y);
}

TEST(PoseMeasurement, NormalisedInnovationSquaredIsTheMahalanobisDistanceOfTheInnovation) {
    for (const bool camera : {false, true}) {
        SCOPED_TRACE(camera ? "camera pose" : "body pose");
        Fixture fx(camera);
        VIO::State& s = fx.state();
        // The distance needs an invertible, positive definite S, which the fixture's random
        // symmetric fill does not guarantee.
        VIO::Testing::randomCovariance(s, 11);
        fx.nav().Rsb = VIO::expRotation(V3(0.2f, -0.3f, 0.1f));
        fx.nav().Tsb = V3(1, 2, 3);
        VIO::PoseMeasurement pm;
        VIO::PoseMeasurement::M6x6 cov;
        // Variances rise from 1e-4 to 6e-4. The coupling of 2e-5 between x and y is well below
        // sqrt(1e-4 * 2e-4), about 1.4e-4, so the matrix remains a valid covariance.
        for (int i = 0; i < 6; ++i) cov(i, i) = 1e-4f * float(i + 1);
        cov(0, 1) = cov(1, 0) = 2e-5f;
        pm.setPose(VIO::SE3Pose(VIO::SO3Pose(M3x3(fx.nav().Rsb * VIO::expRotation(V3(0.1f, 0.2f, -0.15f))),
                                             AR::Math::detail::NoEnforce()),
                                V3(1.3f, 1.8f, 3.25f)),
                   cov);
        if (camera)
            pm.setupCamPoseMeasurement(s);
        else
            pm.setupBodyPoseMeasurement(s);
        const double expected = referenceDistance(pm, s, fx.buf.get());
        EXPECT_GT(expected, 1.0);  // not a trivial case
        EXPECT_NEAR(pm.normalisedInnovationSquared(s), expected, 1e-3 * expected);
    }
}

TEST(PoseMeasurement, NormalisedInnovationSquaredOfANoiseThatIsNoCovarianceIsInfinite) {
    Fixture fx;
    VIO::State& s = fx.state();
    // With P zero and a default noise matrix, S = H P H^T + R cannot be factorised. The distance
    // must then come out infinite, so that no threshold can accept the measurement.
    for (int i = 0; i < s.size(); ++i)
        for (int j = 0; j < s.size(); ++j) s.P()(i, j) = 0.0f;
    VIO::PoseMeasurement pm;
    pm.setPose(VIO::SE3Pose(VIO::SO3Pose(), V3(0.1f, 0, 0)), VIO::PoseMeasurement::M6x6());
    pm.setupBodyPoseMeasurement(s);
    EXPECT_TRUE(std::isinf(pm.normalisedInnovationSquared(s)));
}

// Orientation-only tracking zeroes a velocity it never measured, and a
// diverged filter's attitude is far off: the error block goes back to the
// given variance and no longer correlates with the rest; an unknown velocity
// is zero, an unknown attitude keeps its value.
TEST(StateManager, AnUnknownBlockHasItsOwnVarianceAlone) {
    struct Case {
        const char* name;
        int start;  // of the error block
        // The setter under test; its argument is the new variance for the three diagonal entries.
        void (VIO::StateManager::*set)(float);
    } cases[] = {
        {"velocity", 12, &VIO::StateManager::setUnknownVelocity},
        {"attitude", 3, &VIO::StateManager::setUnknownAttitude},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        VIO::State& s = fx.state();
        fx.nav().Vsb = V3(0.4f, -0.2f, 0.1f);
        fx.nav().Rsb = VIO::expRotation(V3(0.2f, -0.3f, 0.1f));
        // Copies of the navigation states and of P are taken before the call, as the setter
        // changes both in place.
        const VIO::State::NavigationStates n = fx.nav();
        std::vector<float> before(size_t(s.size() * s.size()));
        for (int i = 0; i < s.size(); ++i)
            for (int j = 0; j < s.size(); ++j) before[size_t(i * s.size() + j)] = s.P()(i, j);
        (fx.sm.get()->*c.set)(2.5f);
        // Tells the two cases apart: the velocity case expects zeros in Vsb, the attitude case
        // expects Vsb and Rsb as they were.
        const bool velocity = c.start == 12;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(fx.nav().Vsb(k), velocity ? 0.0f : n.Vsb(k)) << k;
        for (int k = 0; k < 9; ++k) EXPECT_EQ(fx.nav().Rsb(k / 3, k % 3), n.Rsb(k / 3, k % 3)) << k;
        const auto inBlock = [&c](int i) { return i >= c.start && i < c.start + 3; };
        for (int i = 0; i < s.size(); ++i)
            for (int j = 0; j < s.size(); ++j) {
                // For the velocity case (12, 12) must be 2.5, while (12, 13) and (12, 0) must be 0
                // and (0, 1) must be as before.
                const float expected =
                    inBlock(i) || inBlock(j) ? (i == j ? 2.5f : 0.0f) : before[size_t(i * s.size() + j)];
                EXPECT_EQ(s.P()(i, j), expected) << i << "," << j;
            }
    }
}

} // namespace

namespace {

// Every measurement's H against finite differences of its innovation over the
// error state (H = -d innovation / d error). With P = I, P H^T is H^T itself.
TEST(Measurements, JacobiansMatchFiniteDifferences) {
    Fixture fx(true);
    VIO::State& s = fx.state();
    const int n = s.size();
    fx.nav().Rsb = VIO::expRotation(V3(0.2f, -0.3f, 0.1f));
    fx.nav().Tsb = V3(1, 2, 3);
    fx.nav().Vsb = V3(0.3f, -0.4f, 0.5f);
    fx.nav().Gravity = V3(0.2f, -0.1f, -9.7f);
    fx.nav().Ombc = VIO::expRotation(V3(1.4f, 0.1f, -0.2f));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s.P()(i, j) = i == j ? 1.0f : 0.0f;
    // The measured pose equals the state's, so the rotation innovation is zero at the
    // linearisation point, where an identity rotation Jacobian is exact to first order.
    const VIO::SE3Pose measured(VIO::SO3Pose(fx.nav().Rsb, AR::Math::detail::NoEnforce()), fx.nav().Tsb);
    const VIO::PoseMeasurement::M6x6 cov(AR::Math::IdentityMatrix(6));
    const V3 position(1.1f, 1.9f, 3.2f);

    VIO::ZeroVelocityMeasurement zv;
    VIO::ConstantVelocity1DMeasurement cv;
    VIO::GravityLengthMeasurement gl;
    VIO::PositionMeasurement pos;
    VIO::PoseMeasurement body;
    body.setPose(measured, cov);
    const int omsb = 3, ombc = s.getOffsets().Ombc;
    const struct Case {
        const char* name;
        VIO::IMeasurement* m;
        // Runs the setup again for any given state, so that the loop can treat measurements with
        // different setup arguments alike.
        std::function<void(const VIO::State&)> setup;
        std::vector<int> notLinearised;  // columns the model leaves out on purpose
    } cases[] = {
        {"zero velocity", &zv, [&](const VIO::State& st) { zv.setup(st, 1e-8f); }, {}},
        {"constant velocity 1D", &cv, [&](const VIO::State& st) { cv.setup(st, 1e-4f); },
         {omsb, omsb + 1, omsb + 2, ombc, ombc + 1, ombc + 2}},
        {"gravity length", &gl, [&](const VIO::State& st) { gl.setup(st, 9.81f, 1e-4f); }, {}},
        {"position", &pos, [&](const VIO::State& st) { pos.setup(position, st, 1e-6f); }, {}},
        {"body pose at the state pose", &body, [&](const VIO::State& st) { body.setupBodyPoseMeasurement(st); }, {}},
    };
    const float eps = 1e-3f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int d = c.m->dimension();
        c.setup(s);
        // With P = I, entry (j, r) is H(r, j), so the view has one row for each error state and
        // one column for each measurement row. It is filled before the setups on moved states
        // replace the Jacobian.
        MatView Ht = VIO::viewOf(fx.buf.get(), n, d);
        c.m->computePHt(Ht, s);
        for (int j = 0; j < n; ++j) {
            if (std::find(c.notLinearised.begin(), c.notLinearised.end(), j) != c.notLinearised.end()) continue;
            // Six is the largest dimension in the table, that of the body pose.
            float plus[6], minus[6];
            for (float sign : {1.0f, -1.0f}) {
                // A fresh copy for each sign, so that the two steps start from the same state and
                // do not add up.
                VIO::StateManager moved = *fx.sm;
                VIO::Vn dx;
                dx[j] = sign * eps;
                moved.expandStateVector(dx);
                c.setup(moved.getState());
                for (int r = 0; r < d; ++r) (sign > 0 ? plus : minus)[r] = c.m->getInnovation()[uint32_t(r)];
            }
            for (int r = 0; r < d; ++r)
                EXPECT_NEAR(Ht(j, r), -(plus[r] - minus[r]) / (2 * eps), 2e-3f) << "row " << r << " column " << j;
        }
    }
}

} // namespace
