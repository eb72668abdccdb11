/*
 * Checks a measurement that compares the accelerometer's gravity direction with a reference
 * direction. Its innovation and Jacobian blocks are held against finite differences of a
 * double-precision model, against closed-form tilts, and against a dense product built from the
 * same blocks. Each case fills a state and the inputs, calls setup(), and reads the innovation,
 * blocks, products or noise that come out. The results belong to the last setup() call, so a case
 * that changes the state calls it again before reading. The last case runs the measurement through
 * a whole filter update.
 */
#include "Tracker3_5/ConstantGravityMeasurement.h"

#include "VIO/EkfManager.h"
#include "VIO/PseudoMeasurements.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::M3x3;
using VIO::MatView;
using VIO::V3;
using Params = VIO::SensorFusionParameters;
using D3 = std::array<double, 3>;
using D33 = std::array<D3, 3>;

// Owns everything one case needs: parameters, state, a scratch buffer, the measurement and its
// inputs. The state manager and the measurement are handed the address of params, so the fixture
// is used in place and passed by reference.
struct Fixture {
    Params params;
    std::unique_ptr<VIO::StateManager> sm = std::make_unique<VIO::StateManager>();
    std::unique_ptr<float[]> buf = std::unique_ptr<float[]>(new float[148 * 148]());
    VIO::ConstantGravityMeasurement cg;
    VIO::ThreeDofUpdateInputs in;

    explicit Fixture(bool gravityBlock = true) {
        // Chosen before either object below receives the parameters, so both are configured with
        // the same choice.
        params.Autocal.estimateGravity = gravityBlock;
        sm->setParameters(&params, nullptr);
        cg.setParameters(&params);
        // The fixed seed gives each fixture with the same state size the same covariance, so two
        // fixtures can be compared with each other.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1, 1);
        VIO::State& s = sm->getState();
        // Draws the upper triangle and mirrors it. Symmetry is all the product checks need,
        // because P H^T is linear in P; nothing here makes the matrix positive definite.
        for (int i = 0; i < s.size(); ++i)
            for (int j = i; j < s.size(); ++j) s.P()(i, j) = s.P()(j, i) = u(rng);
        // A general navigation state: tilted, biased, scaled and misaligned accelerometer.
        nav().Rsb = VIO::expRotation(V3(0.3f, -0.2f, 0.5f));
        nav().Abias = V3(0.1f, -0.05f, 0.02f);
        nav().Ka = V3(0.01f, -0.02f, 0.015f);
        nav().Na = V3(0.005f, -0.003f, 0.004f);
        // Must follow Ka and Na: the innovation uses the inverse, and a stale one would not belong
        // to the scale and misalignment set above.
        nav().KaInv = VIO::invertCalibrationMatrix(nav().Ka, nav().Na);
        in.accMeas = V3(0.8f, -1.1f, 9.6f);
        in.gravityRef = V3(0.05f, -0.1f, -9.79f);
    }
    VIO::State& state() { return sm->getState(); }
    VIO::State::NavigationStates& nav() { return sm->getState().getNavStates(); }
};

D3 mul(const D33& A, const D3& x) {
    D3 y{};
    for (int i = 0; i < 3; ++i) y[i] = A[i][0] * x[0] + A[i][1] * x[1] + A[i][2] * x[2];
    return y;
}
// Widens the float entries exactly, so the reference model starts from the same state as the code
// under test and adds no rounding of its own at this point.
D33 toD(const M3x3& m) {
    D33 d;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d[i][j] = m(i, j);
    return d;
}
D3 toD(const V3& v) { return {v(0), v(1), v(2)}; }

// Rodrigues in double.
D33 expD(const D3& t) {
    const double th = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    const D33 K = {{{0, -t[2], t[1]}, {t[2], 0, -t[0]}, {-t[1], t[0], 0}}};
    // The limits 1 and 1/2 stand in for 0/0 at a zero rotation, where K is zero and R becomes the
    // identity. At the step used below, 1e-6, 1 - cos is about 5e-13 and loses some digits, but b
    // multiplies K^2, of order 1e-12, so the loss does not show.
    const double a = th > 1e-12 ? std::sin(th) / th : 1.0, b = th > 1e-12 ? (1 - std::cos(th)) / (th * th) : 0.5;
    D33 R{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double kk = 0;
            // Entry (i, j) of K K, the second-order term of the series.
            for (int k = 0; k < 3; ++k) kk += K[i][k] * K[k][j];
            R[i][j] = (i == j ? 1.0 : 0.0) + a * K[i][j] + b * kk;
        }
    return R;
}

// The innovation in double at the state moved by dtheta (Rsb Exp(dtheta)) and dbias.
D3 innovationD(const Fixture& fx, const D3& dtheta, const D3& dbias) {
    const VIO::State::NavigationStates& n = fx.sm->getState().getNavStates();
    const D33 R = toD(n.Rsb), E = expD(dtheta), M = toD(n.KaInv);
    D3 e;
    // A bias error adds to the estimated bias, so it is subtracted from the reading along with it.
    for (int i = 0; i < 3; ++i) e[i] = fx.in.accMeas(i) - n.Abias(i) - dbias[i];
    D3 w = mul(M, e);
    // At rest an accelerometer reads minus gravity, so the corrected reading is negated to point
    // the way the reference does.
    for (double& x : w) x = -x;
    // The small rotation acts before R, which makes dtheta an error in the body frame. Applied on
    // the left it would be a world-frame error and H_OmSB would not match.
    const D3 a = mul(R, mul(E, w));
    const D3 r = toD(fx.in.gravityRef);
    // Both vectors are reduced to unit length and then scaled by gravityNorm, so their magnitudes
    // drop out and direction alone is compared. Neither may be zero here.
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lr = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const double gn = fx.params.Pseudomeasurements.gravityNorm;
    return {gn * (r[0] / lr - a[0] / la), gn * (r[1] / lr - a[1] / la), gn * (r[2] / lr - a[2] / la)};
}

TEST(ConstantGravityMeasurement, InnovationAndJacobianMatchFiniteDifferences) {
    Fixture fx;
    fx.cg.setup(fx.state(), fx.in);
    const D3 y0 = innovationD(fx, {0, 0, 0}, {0, 0, 0});
    // The tolerance is about ten float steps at 9.8, which leaves room for single-precision
    // rounding and little else.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(fx.cg.getInnovation()[i], y0[i], 1e-5) << i;
    // H = d(prediction)/d(error) = -d(innovation)/d(error).
    const double h = 1e-6;
    // Central differences, one error axis at a time. With steps of 1e-6 in double, the truncation
    // and rounding errors stay far below the 2e-4 allowed for the float Jacobians.
    for (int k = 0; k < 3; ++k) {
        D3 p{}, m{};
        p[k] = h;
        m[k] = -h;
        const D3 yt1 = innovationD(fx, p, {0, 0, 0}), yt0 = innovationD(fx, m, {0, 0, 0});
        const D3 yb1 = innovationD(fx, {0, 0, 0}, p), yb0 = innovationD(fx, {0, 0, 0}, m);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(fx.cg.H_OmSB()(i, k), -(yt1[i] - yt0[i]) / (2 * h), 2e-4) << i << "," << k;
            EXPECT_NEAR(fx.cg.H_abias()(i, k), -(yb1[i] - yb0[i]) / (2 * h), 2e-4) << i << "," << k;
            // Compared with the identity directly, since innovationD takes no gravity error to
            // difference.
            EXPECT_EQ(fx.cg.H_gravity()(i, k), i == k ? 1.0f : 0.0f);
        }
    }
}

// The filter's own error injection moves the innovation by -H dx over the orientation and
// bias blocks; the gravity estimate does not enter the innovation.
TEST(ConstantGravityMeasurement, FilterCorrectionMovesTheInnovationByMinusHdx) {
    Fixture fx;
    // The literal offsets below rely on the layout: orientation error at 3, accelerometer bias at
    // 6, gravity at 15. If the gravity block moved, the 0.05 entries would land on other states.
    ASSERT_EQ(fx.state().getOffsets().Gamma, 15);
    fx.cg.setup(fx.state(), fx.in);
    // The innovation and both blocks are copied, because the second setup() overwrites them in the
    // measurement.
    const VIO::InnovationVector y0 = fx.cg.getInnovation();
    const M3x3 Ht = fx.cg.H_OmSB(), Hb = fx.cg.H_abias();
    const float dt[3] = {2e-3f, -1e-3f, 1.5e-3f}, db[3] = {-3e-3f, 2e-3f, 1e-3f};
    VIO::Vn dx;
    for (int k = 0; k < 3; ++k) {
        dx[3 + k] = dt[k];
        dx[6 + k] = db[k];
        // Deliberately large: through the identity gravity block it would shift the innovation by
        // 0.05, 250 times the tolerance. The prediction below leaves it out, so the test fails if
        // the gravity estimate enters the innovation.
        dx[15 + k] = 0.05f;
    }
    fx.sm->expandStateVector(dx);
    fx.cg.setup(fx.state(), fx.in);
    for (int i = 0; i < 3; ++i) {
        float predicted = y0[i];
        for (int k = 0; k < 3; ++k) predicted -= Ht(i, k) * dt[k] + Hb(i, k) * db[k];
        // The remainder is second order: |dt| is about 2.7e-3, and half its square times 9.8 is
        // about 3.6e-5, well inside the tolerance.
        EXPECT_NEAR(fx.cg.getInnovation()[i], predicted, 2e-4f) << i;
    }
}

TEST(ConstantGravityMeasurement, ClosedFormInnovations) {
    // Has to equal the default gravityNorm in the parameters, as the expected values are scaled by
    // it.
    const float gn = 9.79f;
    const struct {
        const char* name;
        float tilt;  // about x, of the accelerometer's gravity against the reference -z
        float refScale;
    } cases[] = {
        {"level", 0.0f, 1.0f}, {"tilted 0.1", 0.1f, 1.0f}, {"tilted 0.5, small reference", 0.5f, 1e-3f},
        {"tilted 0.5, large reference", 0.5f, 1e4f}, {"upside down", 3.14159265f, 9.79f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        // With identity rotation and calibration the estimated direction is the negated, bias-free
        // reading, which keeps the expected values simple.
        fx.nav().Rsb = M3x3(AR::Math::IdentityMatrix(3));
        fx.nav().Abias = V3(0.2f, -0.1f, 0.3f);
        fx.nav().KaInv = M3x3(AR::Math::IdentityMatrix(3));
        // At rest the accelerometer reads -g in the body (plus its bias).
        fx.in.accMeas = V3(0, gn * std::sin(c.tilt), gn * std::cos(c.tilt)) + fx.nav().Abias;
        fx.in.gravityRef = V3(0, 0, -c.refScale);
        fx.cg.setup(fx.state(), fx.in);
        // Reference minus estimate is gn (0, 0, -1) - gn (0, -sin, -cos). A tilt of 0.1 gives
        // about (0, 0.977, -0.049); upside down gives z = -2 gn, the largest possible innovation.
        const float expected[3] = {0.0f, gn * std::sin(c.tilt), gn * (std::cos(c.tilt) - 1.0f)};
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(fx.cg.getInnovation()[i], expected[i], 2e-5f) << i;
    }
    // Any reference scale gives the same innovation and Jacobians.
    Fixture a, b;
    // The two fixtures hold equal states, so the reference scale is the one difference.
    // Normalising it may round differently, hence the tolerance on the innovation. The orientation
    // and bias blocks come from the accelerometer side and must match exactly.
    b.in.gravityRef = a.in.gravityRef * 123.0f;
    a.cg.setup(a.state(), a.in);
    b.cg.setup(b.state(), b.in);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(a.cg.getInnovation()[i], b.cg.getInnovation()[i], 1e-6f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(a.cg.H_OmSB()(i, k), b.cg.H_OmSB()(i, k));
            EXPECT_EQ(a.cg.H_abias()(i, k), b.cg.H_abias()(i, k));
        }
    }
}

// When either vector has no length there is no direction to compare. The measurement then logs an
// error and leaves a zero innovation with zero blocks, rather than dividing by zero.
TEST(ConstantGravityMeasurement, NoDirectionObservesNothing) {
    const struct {
        const char* name;
        bool zeroAccel;
    } cases[] = {{"accelerometer equals its bias", true}, {"zero reference", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        if (c.zeroAccel)
            fx.in.accMeas = fx.nav().Abias;
        else
            fx.in.gravityRef = V3();
        // Created before setup() so that the message is captured.
        LogCapture log(Logger::ERROR);
        fx.cg.setup(fx.state(), fx.in);
        EXPECT_TRUE(log.contains("ConstantGravityMeasurement::setup() : no gravity direction"));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(fx.cg.getInnovation()[i], 0.0f);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(fx.cg.H_OmSB()(i, k), 0.0f);
                EXPECT_EQ(fx.cg.H_gravity()(i, k), 0.0f);
            }
        }
    }
}

// The filter's products against a second path: dense P H^T and H (P H^T) from the stacked blocks.
TEST(ConstantGravityMeasurement, FilterProductsMatchTheStackedBlocks) {
    for (bool gravityBlock : {true, false}) {
        SCOPED_TRACE(gravityBlock ? "with gravity block" : "without gravity block");
        Fixture fx(gravityBlock);
        // The size is read from the state rather than assumed, as the loop covers configurations
        // with and without gravity estimation.
        const int n = fx.state().size();
        fx.cg.setup(fx.state(), fx.in);
        LogCapture log(Logger::ERROR);
        VIO::Measurement m;
        m.jacobianBlocks.reserve(64, 4);
        fx.cg.addToMeasurement(m, fx.state());
        // Without gravity estimation the gravity block is left out, and the products below must
        // match the two remaining blocks.
        ASSERT_EQ(m.jacobianBlocks.blocks().size(), gravityBlock ? 3u : 2u);
        MatView PHt = VIO::viewOf(fx.buf.get(), n, 3);
        fx.cg.computePHt(PHt, fx.state());
        std::unique_ptr<float[]> ref(new float[148 * 148]());
        MatView PHtRef = VIO::viewOf(ref.get(), n, 3);
        const MatView P = VIO::covarianceView(fx.state());
        VIO::computePHt(PHtRef, m.jacobianBlocks, P);
        for (int r = 0; r < n; ++r)
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(PHt(r, i), PHtRef(r, i), 1e-4f) << r << "," << i;
        float hpht[148 * 3];
        MatView HPHt = VIO::viewOf(hpht, 3, 3);
        // Takes the P H^T computed above, so computePHt has to run first.
        fx.cg.computeHPHt(HPHt, PHt, fx.state());
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double s = 0;
                // Each block covers three state columns from b.col, so its entry k meets row b.col
                // + k of P H^T. Summing over the blocks gives H (P H^T) without forming the full,
                // mostly zero H.
                for (const auto& b : m.jacobianBlocks.blocks())
                    for (int k = 0; k < 3; ++k) s += m.jacobianBlocks.data(b)[i * b.stride + k] * PHt(b.col + k, j);
                EXPECT_NEAR(HPHt(i, j), s, 1e-4) << i << "," << j;
            }
        // The index message is expected exactly when the gravity block is switched off.
        EXPECT_EQ(log.contains("index>=MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE"), !gravityBlock);
    }
}

TEST(ConstantGravityMeasurement, StacksBehindEarlierRowsWithItsNoise) {
    Fixture fx;
    fx.nav().Vsb = V3(0, 0, 0.5f);
    VIO::ZeroVelocityMeasurement zv;
    zv.setup(fx.state(), 1e-8f);
    fx.cg.setup(fx.state(), fx.in);
    VIO::Measurement m;
    m.jacobianBlocks.reserve(64, 4);
    zv.addToMeasurement(m, fx.state());
    fx.cg.addToMeasurement(m, fx.state());
    // One row from the zero-velocity measurement, then three from gravity, which is why the
    // gravity rows start at 1.
    ASSERT_EQ(m.innovation.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.innovation[size_t(1 + i)], fx.cg.getInnovation()[i]);
    const M3x3* H[3] = {&fx.cg.H_OmSB(), &fx.cg.H_abias(), &fx.cg.H_gravity()};
    const int cols[3] = {3, 6, 15};
    ASSERT_EQ(m.jacobianBlocks.blocks().size(), 4u);
    for (int k = 0; k < 3; ++k) {
        // Block 0 belongs to the zero-velocity measurement; the gravity blocks follow in the order
        // orientation, bias, gravity.
        const auto& b = m.jacobianBlocks.blocks()[size_t(1 + k)];
        EXPECT_EQ(b.row, 1);
        EXPECT_EQ(b.col, cols[k]);
        EXPECT_EQ(b.rows, 3);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(m.jacobianBlocks.data(b)[i * b.stride + j], (*H[k])(i, j));
    }
    float r[148 * 4];
    // A nonzero fill shows which entries the setters write: the zeros expected off the diagonal
    // must be written, while the 9 between the two measurements must survive.
    for (float& x : r) x = 9;
    MatView R = VIO::viewOf(r, 4, 4);
    // Each setter receives the whole matrix and must find its own rows, so running them all also
    // checks the offset kept for the gravity rows.
    for (auto& set : m.noiseSetters) set(R, R);
    EXPECT_EQ(R(0, 0), 1e-8f);
    EXPECT_EQ(R(0, 1), 9.0f);  // outside both noise blocks
    for (int i = 1; i < 4; ++i)
        for (int j = 1; j < 4; ++j) EXPECT_EQ(R(i, j), i == j ? 0.01f : 0.0f) << i << "," << j;

    // The sequential path's noise: sigma^2 I whatever H P H^T holds.
    float noise[148 * 3], hpht[148 * 3];
    for (float& x : noise) x = 7;
    for (float& x : hpht) x = 1e6f;
    MatView N = VIO::viewOf(noise, 3, 3), S = VIO::viewOf(hpht, 3, 3);
    fx.params.SimplifiedTracker.gravityUpdateNoiseVar = 0.04f;
    fx.cg.computeRobustMeasurementCovariance(N, S, fx.params);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(N(i, j), i == j ? 0.04f : 0.0f);

    // Without a parameter record nothing is appended.
    VIO::ConstantGravityMeasurement orphan;
    LogCapture log(Logger::ERROR);
    VIO::Measurement empty;
    orphan.addToMeasurement(empty, fx.state());
    EXPECT_TRUE(log.contains("mParameters != nullptr"));
    EXPECT_TRUE(empty.innovation.empty());
    EXPECT_TRUE(empty.noiseSetters.empty());
}

TEST(ConstantGravityMeasurement, InnovationLoggedAtInfoAndAbove) {
    const struct {
        Logger::LEVEL level;
        // DEBUG captures less than INFO in this logger, so the line is absent there and present at
        // VERBOSE.
        bool logged;
    } cases[] = {{Logger::DEBUG, false}, {Logger::INFO, true}, {Logger::VERBOSE, true}};
    for (const auto& c : cases) {
        Fixture fx;
        LogCapture log(c.level);
        fx.cg.setup(fx.state(), fx.in);
        EXPECT_EQ(log.contains("Innovation "), c.logged) << int(c.level);
    }
}

// One filter update while stationary with a small orientation error: the accelerometer's
// gravity direction moves toward the reference.
TEST(ConstantGravityMeasurement, FilterUpdatePullsTowardTheReference) {
    Params params;
    VIO::StateManager sm;
    VIO::EkfManager mgr(sm);
    mgr.setParameters(&params, nullptr);
    VIO::ResetState rs;
    rs.init(&params);
    mgr.init(0, rs, V3(0, 0, 9.81f));
    VIO::State::NavigationStates& nav = sm.getState().getNavStates();
    VIO::ThreeDofUpdateInputs in;
    // Keeps the direction of the filter's own gravity estimate and sets its length to gravityNorm.
    in.gravityRef = nav.Gravity * (params.Pseudomeasurements.gravityNorm / AR::Math::length(nav.Gravity));
    in.gravityRefSet = true;
    VIO::ConstantGravityMeasurement cg;
    cg.setParameters(&params);
    // The transpose of Rsb takes the reference into the body frame, where the accelerometer
    // measures.
    const V3 gBody = nav.Rsb.T() * in.gravityRef;
    // The reading of a rig at rest in the current orientation, KaInv (f - b) = -gBody, then a
    // tilt of the estimate.
    M3x3 K;
    {
        const M3x3& A = nav.KaInv;
        const float det = A(0, 0) * (A(1, 1) * A(2, 2) - A(1, 2) * A(2, 1)) -
                          A(0, 1) * (A(1, 0) * A(2, 2) - A(1, 2) * A(2, 0)) +
                          A(0, 2) * (A(1, 0) * A(2, 1) - A(1, 1) * A(2, 0));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // Inverts KaInv by cofactors. The cyclic indices carry the signs, and taking i1,
                // i2 from j gives the transpose: K(0, 1) is (A(2, 1) A(0, 2) - A(2, 2) A(0, 1)) /
                // det.
                const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
                K(i, j) = (A(i1, j1) * A(i2, j2) - A(i1, j2) * A(i2, j1)) / det;
            }
    }
    // Built from the untilted orientation, so the innovation starts at zero; the reading stays
    // fixed when the estimate is tilted below.
    in.accMeas = nav.Abias - K * gBody;
    cg.setup(sm.getState(), in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cg.getInnovation()[i], 0.0f, 1e-4f);
    // A tilt of about 0.036 rad, which gives an innovation near 0.35 when gravity lies along body
    // z. The z component is zero because turning about gravity leaves its direction unchanged and
    // would not be observed.
    nav.Rsb = nav.Rsb * VIO::expRotation(V3(0.03f, -0.02f, 0));
    cg.setup(sm.getState(), in);
    const float before = AR::Math::length(V3(cg.getInnovation()[0], cg.getInnovation()[1], cg.getInnovation()[2]));
    VIO::IMeasurement* list[1] = {&cg};
    ASSERT_TRUE(mgr.newMeasurementsUpdate(AR::Common::ArrayView<VIO::IMeasurement*>(list, 1)));
    // The update changed the state, so the innovation is recomputed from the same reading before
    // the lengths are compared.
    cg.setup(sm.getState(), in);
    const float after = AR::Math::length(V3(cg.getInnovation()[0], cg.getInnovation()[1], cg.getInnovation()[2]));
    EXPECT_GT(before, 0.2f);
    EXPECT_LT(after, 0.5f * before);
}

} // namespace
