/*
 * Carries the navigation state forward from IMU samples, applies the filter's corrections to it,
 * and sets up or edits the matching covariance. Parameters have to be set first, because they fix
 * the index layout and many methods read them. rungeKutta moves the state,
 * computeStateTransitionMatrix supplies the linearised step for the covariance, and
 * expandStateVector folds an estimated error back in. Attitude errors act as a small rotation on
 * the right of Rsb, a convention that the transition matrix and the correction share. The
 * calibration inverses are cached and have to be refreshed after the values behind them change.
 */
#include "VIO/StateManager.h"

#include "VIO/SensorFusionParameters.h"

#include "Small3.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>

namespace VIO {

namespace {

// Rsb is brought back onto the rotations once R^T R - I shows an entry this large.
constexpr float kRotationDriftLimit = 3e-5f;

// Component of v orthogonal to the unit vector n, normalised; the fallback
// axes when v is parallel to n.
V3 orthonormalTo(const V3& v, const V3& n) {
    // If v is parallel to n the X axis is tried, then Y: with v and n both along X, the first two
    // leave nothing and Y is returned. A unit n cannot be parallel to both axes, so one candidate
    // works.
    const V3 candidates[3] = {v, V3(1, 0, 0), V3(0, 1, 0)};
    for (const V3& c : candidates) {
        const V3 o = c - n * AR::Math::dot(c, n);
        const float l = AR::Math::length(o);
        if (l > 1e-6f) return o * (1.0f / l);
    }
    return V3(0, 0, 1);
}

void reportUnless(bool holds, const char* text) {
    if (!holds) AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

M3x3 fromColumns(const V3& a, const V3& b, const V3& c) {
    return M3x3(a(0), b(0), c(0), a(1), b(1), c(1), a(2), b(2), c(2));
}

// One IMU sample through the calibration: u = KgInv (gyro - wbias), the body
// rate w = Ombg u and the specific force a = KaInv (acc - abias).
void calibratedImu(const State::NavigationStates& n, const V3& acc, const V3& gyro, float (&u)[3], float (&w)[3],
                   float (&a)[3]) {
    using namespace small3;
    float d[3];
    for (int i = 0; i < 3; ++i) d[i] = gyro(i) - n.WBias(i);
    mulMV(&n.KgInv(0, 0), d, u);
    mulMV(&n.Ombg(0, 0), u, w);
    for (int i = 0; i < 3; ++i) d[i] = acc(i) - n.Abias(i);
    mulMV(&n.KaInv(0, 0), d, a);
}

} // namespace

M3x3 expRotation(const V3& w) { return SO3Pose::exp(w).matrix(); }

M3x3 skew(const V3& v) { return M3x3(0.0f, -v(2), v(1), v(2), 0.0f, -v(0), -v(1), v(0), 0.0f); }

void StateManager::setParameters(const SensorFusionParameters* params, const Rig* rig) {
    mParams = params;
    mRig = rig;
    if (mParams) mState.init(*mParams);
}

// v holds variances indexed like the state vector, but those for attitude, position and velocity
// come from the configuration instead. Velocity, gravity and the cached inverses are not copied
// from ns. Only diagonal entries of P are written.
void StateManager::init(const State::NavigationStates& ns, const Vn& v, const M3x3& Rsb, bool withGravity) {
    ns.validate();
    State::NavigationStates& n = mState.getNavStates();
    n.Tsb = ns.Tsb;
    n.WBias = ns.WBias;
    n.Abias = ns.Abias;
    n.Delta = ns.Delta;
    n.Kg = ns.Kg;
    n.Ka = ns.Ka;
    n.Ng = ns.Ng;
    n.Na = ns.Na;
    n.Ombg = ns.Ombg;
    n.Ombc = ns.Ombc;
    n.Tbc = ns.Tbc;
    n.Rsb = Rsb;
    updateCalibrationCache();
    n.validate();

    Mnxn& P = mState.P();
    const auto& u = mParams->Initialuncertainty;
    for (int i = 0; i < 3; ++i) {
        P(i, i) = v[i];
        P(6 + i, 6 + i) = v[6 + i];
        P(3 + i, 3 + i) = u.var0OmSB;
        P(9 + i, 9 + i) = u.var0Tsb;
        P(12 + i, 12 + i) = u.var0Vsb;
    }
    const EKFOffsets& o = mState.getOffsets();
    auto fromV = [&](int start, int dim) {
        // A disabled variable has start -1, which ends the loop before its first pass.
        for (int i = start; start >= 0 && i < start + dim; ++i) P(i, i) = v[i];
    };
    fromV(o.Delta, 1);
    for (int start : {o.Kg, o.Ka, o.Ng, o.Na, o.Ombg, o.Ombc, o.Tbc}) fromV(start, 3);
    if (withGravity && mParams->Autocal.estimateGravity) fromV(o.Gamma, 3);
    mState.initSize(o.navStateSize());
}

void StateManager::init(const V3& Tsb, const M3x3& Rsb) {
    AR_ASSERT(AR::Math::isGoodVector(Tsb));
    mState.getNavStates().Tsb = Tsb;
    mState.getNavStates().Rsb = Rsb;
}

void StateManager::initGravity(const V3& g) {
    AR_LOG_DEBUG("initGravity: Bias-corrected accel for gravity %.6e %.6e %.6e. Norm=%f", g(0), g(1), g(2),
                 AR::Math::length(g));
    mState.getNavStates().Gravity = g;
    mState.getNavStates().validate();
}

V3 angularVelocity(const State::NavigationStates& n, const V3& gyro) { return n.Ombg * (n.KgInv * (gyro - n.WBias)); }

V3 StateManager::computeAngularVelocity(const V3& gyro) const { return angularVelocity(mState.getNavStates(), gyro); }

V3 StateManager::specificForce(const V3& acc) const {
    const State::NavigationStates& n = mState.getNavStates();
    return n.KaInv * (acc - n.Abias);
}

// Advances the state by one sample, holding body rate and specific force constant over dt. The
// rotations at the start, middle and end of the step give three accelerations, which are blended
// with Runge-Kutta weights. A zero, negative or NaN dt leaves the state as it was.
void StateManager::rungeKutta(float dt, const V3& acc, const V3& gyro, bool rotationOnly) {
    using namespace small3;
    if (!(dt > 0.0f)) return;
    State::NavigationStates& n = mState.getNavStates();
    n.validate();
    float u[3], w[3], a[3], d[3];
    calibratedImu(n, acc, gyro, u, w, a);
    float R0[9], Eh[9], E1[9], Rh[9];
    for (int i = 0; i < 9; ++i) R0[i] = (&n.Rsb(0, 0))[i];
    const float h = 0.5f * dt;
    expRot(w[0] * h, w[1] * h, w[2] * h, Eh);
    expRot(w[0] * dt, w[1] * dt, w[2] * dt, E1);
    mulMV(R0, a, d);  // R0 a, kept for a_A
    mulMM(R0, Eh, Rh);
    mulMM(R0, E1, &n.Rsb(0, 0));
    // The rounding of thousands of samples piles up: one step back onto the
    // rotations once it shows, well before the state check's 1e-4.
    if (!isRotationWithin(n.Rsb, kRotationDriftLimit)) n.Rsb = reorthonormalise(n.Rsb);
    if (!rotationOnly) {
        float aA[3], aB[3], aC[3];
        const float* R1 = &n.Rsb(0, 0);
        mulMV(Rh, a, aB);
        mulMV(R1, a, aC);
        // The position weights add up to 1/2 and the velocity weights to 1, as constant
        // acceleration requires. From rest, with all three accelerations 2 and dt = 0.1, position
        // gains 0.01 and velocity 0.2.
        for (int i = 0; i < 3; ++i) {
            aA[i] = d[i] + n.Gravity(i);
            aB[i] += n.Gravity(i);
            aC[i] += n.Gravity(i);
            // Position goes before velocity because it needs the velocity at the start of the
            // step.
            n.Tsb(i) += n.Vsb(i) * dt + (aA[i] * (1.0f / 6.0f) + aB[i] * (1.0f / 3.0f)) * (dt * dt);
            n.Vsb(i) += (aA[i] * (1.0f / 6.0f) + aB[i] * (2.0f / 3.0f) + aC[i] * (1.0f / 6.0f)) * dt;
        }
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE) {
            const ARTimestamp t = mState.getFrameTimestamp();
            const std::string time =
                t == -1 ? std::string("Time?") : AR::Common::StringTool::format_string("Time=%.3fs", double(t) * 1e-9);
            AR_LOG_VERBOSE("%s Accelerations %s\n%s\n%s", time.c_str(),
                           AR::Math::to_string(V3(aA[0], aA[1], aA[2])).c_str(),
                           AR::Math::to_string(V3(aB[0], aB[1], aB[2])).c_str(),
                           AR::Math::to_string(V3(aC[0], aC[1], aC[2])).c_str());
        }
    }
    n.validate();
}

// Writes only the blocks that differ from the identity; other entries keep what the caller put
// there, so phi has to arrive as the identity. R is the attitude to linearise about and need not
// equal the stored Rsb. Delta, Ombc and Tbc get no entries, since they play no part in the motion.
void StateManager::computeStateTransitionMatrix(float dt, const M3x3& R, const V3& acc, const V3& gyro,
                                                PhiMatrix& phi) const {
    using namespace small3;
    const State::NavigationStates& n = mState.getNavStates();
    const EKFOffsets& o = mState.getOffsets();
    float u[3], w[3], a[3], OK[9], RK[9], E[9], Rs[9], Os[9];
    calibratedImu(n, acc, gyro, u, w, a);
    mulMM(&n.Ombg(0, 0), &n.KgInv(0, 0), OK);
    mulMM(&R(0, 0), &n.KaInv(0, 0), RK);
    const float sa[9] = {0, -a[2], a[1], a[2], 0, -a[0], -a[1], a[0], 0};
    mulMM(&R(0, 0), sa, Rs);
    auto put = [&](int r, int c, const float* m, float f) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) phi(r + i, c + j) = f * m[3 * i + j];
    };
    // Column i of m times f into column c of the rows r..r+2.
    auto col = [&](int r, int c, const float* m, int i, float f) {
        for (int k = 0; k < 3; ++k) phi(r + k, c) = f * m[3 * k + i];
    };
    // The error sits on the right of the attitude, so over the step it is turned by the inverse of
    // the body's own rotation.
    expRot(-w[0] * dt, -w[1] * dt, -w[2] * dt, E);
    put(3, 3, E, 1.0f);
    put(3, 0, OK, -dt);
    // d/dk_i = -M e_i v_i; d/dn_x = -M e_x v_y, d/dn_y = -M e_x v_z, d/dn_z = -M e_y v_z
    // (the closed-form inverse of the triangular calibration matrix).
    auto calibration = [&](int r, int kIndex, int nIndex, const float* M, const float* v) {
        if (kIndex >= 0) {
            const int c = EKFOffsets::checkAndReturn(kIndex);
            for (int i = 0; i < 3; ++i) col(r, c + i, M, i, -dt * v[i]);
        }
        if (nIndex >= 0) {
            const int c = EKFOffsets::checkAndReturn(nIndex);
            col(r, c, M, 0, -dt * v[1]);
            col(r, c + 1, M, 0, -dt * v[2]);
            col(r, c + 2, M, 1, -dt * v[2]);
        }
    };
    calibration(3, o.Kg, o.Ng, OK, u);
    if (o.Ombg >= 0) {
        const float su[9] = {0, -u[2], u[1], u[2], 0, -u[0], -u[1], u[0], 0};
        mulMM(&n.Ombg(0, 0), su, Os);
        put(3, EKFOffsets::checkAndReturn(o.Ombg), Os, -dt);
    }
    for (int i = 0; i < 3; ++i) phi(9 + i, 12 + i) = dt;
    put(12, 3, Rs, -dt);
    put(12, 6, RK, -dt);
    calibration(12, o.Ka, o.Na, RK, a);
    if (o.Gamma >= 0) {
        const int c = EKFOffsets::checkAndReturn(o.Gamma);
        for (int i = 0; i < 3; ++i) phi(12 + i, c + i) = dt;
    }
}

// dx is laid out like the state vector. Vectors are corrected by addition, rotations by
// multiplying with the exponential on the right. Variables with index -1 have no entries in dx and
// are passed over.
void StateManager::expandStateVector(const Vn& dx) {
    State::NavigationStates& n = mState.getNavStates();
    const EKFOffsets& o = mState.getOffsets();
    auto seg = [&](int s) { return V3(dx[s], dx[s + 1], dx[s + 2]); };
    n.WBias += seg(0);
    n.Rsb = n.Rsb * expRotation(seg(3));
    n.Abias += seg(6);
    n.Tsb += seg(9);
    n.Vsb += seg(12);
    if (o.Gamma >= 0) n.Gravity += seg(o.Gamma);
    if (o.Delta >= 0) {
        // The limit is applied on both sides: with maxDelta 0.02, a Delta of 0.015 corrected by
        // 0.01 ends at 0.02.
        const float m = std::fabs(mParams->EKF.maxDelta);
        n.Delta = std::min(std::max(n.Delta + dx[o.Delta], -m), m);
    }
    if (o.Kg >= 0) n.Kg += seg(o.Kg);
    if (o.Ka >= 0) n.Ka += seg(o.Ka);
    if (o.Ng >= 0) n.Ng += seg(o.Ng);
    if (o.Na >= 0) n.Na += seg(o.Na);
    if (o.Ombg >= 0) n.Ombg = reorthonormalise(n.Ombg * expRotation(seg(o.Ombg)));
    if (o.Ombc >= 0) n.Ombc = reorthonormalise(n.Ombc * expRotation(seg(o.Ombc)));
    if (o.Tbc >= 0) n.Tbc += seg(o.Tbc);
    n.validate();

    const int nav = o.navStateSize();
    State::WindowVector& window = mState.getSlidingWindow();
    for (uint32_t k = 0; k < window.size(); ++k) {
        // Window poses keep position errors first and attitude errors second, the order in which
        // appendIMUState clones them.
        const int s = nav + 6 * static_cast<int>(k);
        window[k].Tsb += seg(s);
        window[k].Rsb = window[k].Rsb * expRotation(seg(s + 3));
    }
    const int f0 = nav + 6 * static_cast<int>(window.size());
    for (int i = 0; i < mState.numFeatures(); ++i) {
        const V3 slice = seg(f0 + 3 * i);
        AR_ASSERT(AR::Math::isGoodVector(slice));
        mState.getFeature(i) += slice;
        AR_ASSERT(AR::Math::isGoodVector(mState.getFeature(i)));
        const float depthParam = mState.getFeature(i)(2);
        if (depthParam < -20.0f || depthParam > 300.0f)
            AR_LOG_ERROR("Bad feature paramterization %f. TODO: restore assertion", depthParam);
    }
    // This has to follow the corrections above; otherwise the next IMU sample would be calibrated
    // with the old inverses.
    updateCalibrationCache();
}

// Starts again from the given pose and velocity and the configured calibration, with a diagonal
// covariance. With gravityGiven, g is gravity in the reference frame; otherwise it is a raw
// accelerometer reading from which gravity, and the tilt if gravity is not estimated, are derived.
void StateManager::resetStateAndCovariance(const SE3Pose& pose, const V3& velocity, const V3& g, bool gravityGiven) {
    const SensorFusionParameters& p = *mParams;
    const auto& u = p.Initialuncertainty;
    const EKFOffsets& o = mState.getOffsets();
    const int nav = o.navStateSize();
    float var[MAX_NAV_STATE_SIZE] = {};
    auto put = [&](int start, const V3& v) {
        if (start < 0) return;
        for (int i = 0; i < 3; ++i) var[start + i] = v(i);
    };
    put(0, u.var0wbias);
    put(3, V3(u.var0OmSB, u.var0OmSB, u.var0OmSB));
    put(6, u.var0abias);
    put(9, V3(u.var0Tsb, u.var0Tsb, u.var0Tsb));
    put(12, V3(u.var0Vsb, u.var0Vsb, u.var0Vsb));
    put(o.Gamma, V3(u.var0Gamma, u.var0Gamma, u.var0Gamma));
    if (o.Delta >= 0) var[o.Delta] = u.var0Delta;
    put(o.Kg, u.var0Kg);
    put(o.Ka, u.var0Ka);
    put(o.Ng, u.var0Ng);
    put(o.Na, u.var0Na);
    put(o.Ombg, u.var0Ombg);
    put(o.Ombc, u.var0Ombc);
    put(o.Tbc, u.var0Tbc);
    mState.setErrorCovarMatrix(var, nav);

    State::NavigationStates& n = mState.getNavStates();
    const IMUCalibration& c = p.StateInit.imuCalib;
    n.Vsb = velocity;
    n.WBias = c.wBias;
    n.Abias = c.aBias;
    n.Delta = c.delta;
    n.Kg = c.kg;
    n.Ka = c.ka;
    n.Ng = c.ng;
    n.Na = c.na;
    n.Tbc = c.tbc;
    n.Ombg = expRotation(c.ombg);
    n.Ombc = expRotation(c.ombc);
    n.validate();
    // KaInv has to be current before it is applied to the accelerometer reading below.
    updateCalibrationCache();

    if (gravityGiven) {
        n.Rsb = pose.rotation().matrix();
        initGravity(g);
    } else {
        // At rest an accelerometer reads the opposite of gravity, so the corrected reading is
        // negated: (0, 0, 9.81) with no bias or scale error gives g_b = (0, 0, -9.81).
        V3 g_b = n.KaInv * (n.Abias - g);
        const float norm = AR::Math::length(g_b);
        if (norm == 0.0f) {
            AR_LOG_ERROR("Initial gravity vector is 0");
            // No direction to align with: the given rotation stands (aligning would give NaN).
            if (!p.Autocal.estimateGravity) n.Rsb = pose.rotation().matrix();
        } else {
            g_b = g_b * (p.Pseudomeasurements.gravityNorm / norm);
            // With gravity estimated the current rotation is kept and the given one ignored.
            if (!p.Autocal.estimateGravity) n.Rsb = makeGravityAlignedRsb(g_b, pose.rotation());
        }
        // Gravity is turned into the reference frame with whichever Rsb was settled above, so the
        // alignment has to come first.
        initGravity(n.Rsb * g_b);
    }
    n.Tsb = pose.translation();
    mState.clearInStateFeatures();
    mState.clearSlidingWindow();
}

// Finds the attitude that turns the measured gravity onto a target direction and takes the heading
// from R0. Each frame gets a triad of gravity, forward and their cross product, and V_s U_b^T maps
// one triad onto the other. g_b must not be zero, since it is divided by its length.
M3x3 StateManager::makeGravityAlignedRsb(const V3& g_b, const SO3Pose& R0) const {
    const State::NavigationStates& n = mState.getNavStates();
    const V3& out = mParams->StateInit.outputGravityDirection;
    V3 G_s, F_s;
    if (AR::Math::length(out) > 0.0f) {
        G_s = out * (1.0f / AR::Math::length(out));
        F_s = orthonormalTo(V3(1, 0, 0), G_s);
    } else {
        G_s = n.Ombc * V3(0, 1, 0);
        F_s = n.Ombc * V3(0, 0, 1);
    }
    AR_LOG_DEBUG("targetGravityDir_s=%s", AR::Math::to_string(G_s).c_str());
    AR_LOG_DEBUG("targetForwardDir_s=%s", AR::Math::to_string(F_s).c_str());
    const V3 measuredGravityDir_b = g_b * (1.0f / AR::Math::length(g_b));
    const V3 measuredForwardDir_b = orthonormalTo(R0.matrix().T() * F_s, measuredGravityDir_b);
    reportUnless(std::fabs(AR::Math::dot(measuredForwardDir_b, measuredGravityDir_b)) < 1e-4f,
                 "AR::Math::fabs(AR::Math::dot(measuredForwardDir_b, measuredGravityDir_b)) < 1e-4");
    // Both triads form their third axis with the same cross product, which gives them the same
    // handedness and makes the result a rotation instead of a reflection.
    const M3x3 U_b = fromColumns(measuredGravityDir_b, measuredForwardDir_b,
                                 AR::Math::cross(measuredGravityDir_b, measuredForwardDir_b));
    const M3x3 V_s = fromColumns(G_s, F_s, AR::Math::cross(G_s, F_s));
    const M3x3 Rsb = V_s * U_b.T();
    const M3x3 residual = Rsb * U_b - V_s;
    float sumSquared = 0.0f;
    AR::Math::detail::forEachElement(residual, [&](auto i, auto j) { sumSquared += residual(i, j) * residual(i, j); });
    reportUnless(sumSquared < 1e-4f, "AR::Math::sumSquared(Rsb * U_b - V_s) < 1e-4");
    AR_ASSERT(AR::Math::isRotationMatrix(Rsb));
    return Rsb;
}

// Re-expresses the navigation state in a new reference frame. The translation affects position
// alone, while velocity and gravity only turn. Window poses, features and covariance are not
// changed here.
void StateManager::realignPose(const SE3Pose& T) {
    State::NavigationStates& n = mState.getNavStates();
    const M3x3& R = T.rotation().matrix();
    n.Rsb = R * n.Rsb;
    n.Tsb = R * n.Tsb + T.translation();
    n.Vsb = R * n.Vsb;
    n.Gravity = R * n.Gravity;
}

void StateManager::forgetErrorBlock(int start, float variance) { forgetErrorBlock(start, V3(variance, variance, variance)); }

// Makes a three-entry block independent of the rest of the state: its rows and columns are zeroed,
// then the new variances go on the diagonal. start must be a real index, not the -1 of a disabled
// variable.
void StateManager::forgetErrorBlock(int start, const V3& variances) {
    Mnxn& P = mState.P();
    const int n = mState.size();
    for (int k = start; k < start + 3 && k < n; ++k) {
        for (int i = 0; i < n; ++i) {
            P(k, i) = 0.0f;
            P(i, k) = 0.0f;
        }
        P(k, k) = variances(k - start);
    }
}

void StateManager::setNavigationVariances(const V3& attitude, const V3& position, const V3& velocity) {
    forgetErrorBlock(3, attitude);
    forgetErrorBlock(9, position);
    forgetErrorBlock(12, velocity);
}

void StateManager::setUnknownVelocity(float variance) {
    setZeroVelocity();
    forgetErrorBlock(12, variance);
}

void StateManager::setUnknownAttitude(float variance) { forgetErrorBlock(3, variance); }

void StateManager::enforceRotation() { mState.getNavStates().Rsb = reorthonormalise(mState.getNavStates().Rsb); }

void StateManager::clearState() {
    mState.clearSlidingWindow();
    mState.clearInStateFeatures();
}

// Replaces the in-state features with a first set of measurements. Navigation variances are kept,
// but their correlations are dropped. The features are placed straight after the navigation
// entries, so the sliding window has to be empty. The shorter of points and covariances, or
// MAX_STATE_SIZE, limits how many are taken.
void StateManager::setInitialCamMeasurements(const Vec2Vector& points, const DepthEstimateVector& sparseDepthMap,
                                             const Cov2Vector& covariances) {
    const bool depthAvailable = sparseDepthMap.size() == points.size();
    AR_ASSERT(depthAvailable || sparseDepthMap.size() == 0);
    const uint32_t count = std::min(points.size(), covariances.size());
    const int nav = mState.getOffsets().navStateSize();
    float var[MAX_STATE_SIZE] = {};
    for (int i = 0; i < nav; ++i) var[i] = mState.P()(i, i);
    const auto& u = mParams->Initialuncertainty;
    mState.clearInStateFeatures();
    mState.initSize(nav);
    uint32_t added = 0;
    for (uint32_t i = 0; i < count && nav + 3 * static_cast<int>(added + 1) <= MAX_STATE_SIZE; ++i, ++added) {
        const bool depthOk = depthAvailable && sparseDepthMap[i].depthEstValid();
        const V3 pointWithLogDepth(points[i](0), points[i](1),
                                   depthOk ? std::log(sparseDepthMap[i].depth) : mParams->Features.logDepthBootstrap);
        AR_ASSERT(isGoodVector(pointWithLogDepth));
        mState.addFeature(pointWithLogDepth);
    }
    mState.setErrorCovarMatrix(var, nav + 3 * static_cast<int>(added));
    Mnxn& P = mState.P();
    for (uint32_t i = 0; i < added; ++i) {
        const int s = nav + 3 * static_cast<int>(i);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) P(s + r, s + c) = covariances[i](r, c);
        const bool depthOk = depthAvailable && sparseDepthMap[i].depthEstValid();
        // To first order the deviation of log depth is depthStd / depth: depth 2 with deviation
        // 0.1 gives 0.05, and so a variance of 0.0025.
        const float rel = depthOk ? sparseDepthMap[i].depthStd / sparseDepthMap[i].depth : 0.0f;
        P(s + 2, s + 2) = depthOk ? rel * rel : u.var0DepthFeat;
    }
}

// Returns the new state size. An unchanged size tells the caller that nothing was added, either
// because the depth is not positive (NaN included) or because three more entries do not fit.
int StateManager::appendNewFeature(const V3& point, float sigma, const M2x2& C) {
    const int s = mState.size();
    const float d = point(2);
    if (!(d > 0.0f)) {
        AR_LOG_ERROR("appendNewFeature: depth %f is not positive; feature not added", d);
        return s;
    }
    if (s + 3 > MAX_STATE_SIZE) {
        AR_LOG_ERROR("appendNewFeature: state size %d is full; feature not added", s);
        return s;
    }
    float rho, sigmaRho;
    // sigma is scaled by the derivative of the chosen parameter. Depth 2 with sigma 0.1 becomes
    // 0.5 and 0.025 as inverse depth, or 0.693 and 0.05 as log depth.
    if (d >= mParams->robust.depthParamThreshold) {
        rho = 1.0f / d;
        sigmaRho = sigma / (d * d);
    } else {
        rho = std::log(d);
        sigmaRho = sigma / d;
    }
    Mnxn& P = mState.P();
    // Correlations with the existing states start at zero, written in the upper triangle only, the
    // half that appendIMUState mirrors.
    for (int r = 0; r < s; ++r)
        for (int c = 0; c < 3; ++c) P(r, s + c) = 0.0f;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) P(s + r, s + c) = C(r, c);
    P(s, s + 2) = P(s + 1, s + 2) = P(s + 2, s) = P(s + 2, s + 1) = 0.0f;
    P(s + 2, s + 2) = sigmaRho * sigmaRho;
    mState.addFeature(V3(point(0), point(1), rho));
    return mState.size();
}

// A true entry keeps its feature. Once the list has shrunk, the covariance is packed to match:
// dropping feature 1 of 4 keeps 0, 2 and 3, so columns from b + 6 move to b + 3 and those from b +
// 9 to b + 6.
void StateManager::deleteFeatures(const InstateFeatBoolVector& featureStatus) {
    if (!AR_CHECK(featureStatus.size() == (size_t)mState.numFeatures())) return;
    const int count = mState.numFeatures();
    int featIndexToKeep[MAX_STATE_SIZE / 3];
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (featureStatus[static_cast<uint32_t>(i)]) featIndexToKeep[kept++] = i;
    if (kept == count) return;
    // Deleting from the back keeps the indices still to be visited valid.
    for (int i = count - 1; i >= 0; --i)
        if (!featureStatus[static_cast<uint32_t>(i)]) mState.deleteFeature(i);

    Mnxn& P = mState.P();
    const int b = mState.getOffsets().navStateSize() + 6 * mState.numSlidingWindowItems();
    for (int k = 0; k < kept; ++k) {
        const int from = b + 3 * featIndexToKeep[k], to = b + 3 * k;
        if (from == to) continue;
        for (int r = 0; r < b; ++r)
            for (int c = 0; c < 3; ++c) P(r, to + c) = P(r, from + c);
    }
    // Kept blocks move only towards lower indices, so ascending order reads each source before
    // anything is written over it. Blocks below the diagonal are not filled.
    for (int i = 0; i < kept; ++i)
        for (int j = i; j < kept; ++j) {
            AR_ASSERT(featIndexToKeep[j] >= featIndexToKeep[i]);
            const int fr = b + 3 * featIndexToKeep[i], fc = b + 3 * featIndexToKeep[j];
            const int tr = b + 3 * i, tc = b + 3 * j;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) P(tr + r, tc + c) = P(fr + r, fc + c);
        }
}

void StateManager::setFeature(int index, const V3& feature) {
    AR_ASSERT(AR::Math::isGoodVector(feature));
    if (!AR_CHECK(index >= 0 && index < mState.numFeatures())) return;
    mState.getFeature(index) = feature;
}

CovDiagonalView StateManager::getErrorCovarDiagonal() {
    return CovDiagonalView(&mState.P()(0, 0), static_cast<uint32_t>(mState.size()));
}

// Variables that are not estimated keep the inverse set in State::init. If only one of a k and n
// pair is estimated, the inverse is still rebuilt from both.
void StateManager::updateCalibrationCache() {
    State::NavigationStates& n = mState.getNavStates();
    const auto& a = mParams->Autocal;
    if (a.estimateKa || a.estimateNa) n.KaInv = invertCalibrationMatrix(n.Ka, n.Na);
    if (a.estimateKg || a.estimateNg) n.KgInv = invertCalibrationMatrix(n.Kg, n.Ng);
}

// Moves linearly with speed from covDampingFactor at standstill to 1 at the threshold: with
// threshold 0.5, factor 1.02 and speed 0.25 the result is 1.01. A threshold of zero or less turns
// damping off.
float StateManager::covDampingFactor() const {
    const float t = mParams->EKF.dampUpdateBelowSpeed;
    const float c = mParams->EKF.covDampingFactor;
    const float s = AR::Math::length(mState.getNavStates().Vsb);
    if (t <= 0.0f || s >= t) return 1.0f;
    const float f = 1.0f + (t - s) * (c - 1.0f) / t;
    AR_LOG_VERBOSE("Damping cov by factor %f at speed %f", f, s);
    return f;
}

} // namespace VIO
