/*
 * Computes a smooth body motion in closed form: a still start that blends into sine motions of
 * position, attitude, sweep and yaw, plus a steady turn. create is the checked way in, and the
 * constructor draws the random phases once from the seed. After that, at() depends on the time
 * alone and may be asked for times in whatever order. It combines ramp and blendedSine into pose,
 * velocity, acceleration and turn rate, and pose, imu and meanImu are all derived from its result.
 */
#include "AR/SceneGen/Trajectory.h"

#include "Gaussian.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace AR {
namespace SceneGen {

namespace {

constexpr double kTwoPi = 6.283185307179586;

bool finite3(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool nonNegative3(const Vec3& v) { return v[0] >= 0.0 && v[1] >= 0.0 && v[2] >= 0.0; }

// Quintic smoothstep and its first two time derivatives: zero value, slope and
// curvature at the start, full value with zero slope and curvature at the end.
struct Ramp {
    double s = 0.0, ds = 0.0, dds = 0.0;
};

// A length of 0 makes a step at u = 0 and avoids the division. Halfway, at x = 0.5, s is 0.125 * 4
// = 0.5, the slope is at its peak of 1.875 / length, and the curvature is 0.
Ramp ramp(double u, double length) {
    Ramp r;
    if (u < 0.0) return r;
    if (length <= 0.0 || u >= length) {
        r.s = 1.0;
        return r;
    }
    const double x = u / length;
    const double x2 = x * x;
    r.s = x2 * x * (10.0 - 15.0 * x + 6.0 * x2);
    r.ds = 30.0 * x2 * (1.0 - 2.0 * x + x2) / length;
    r.dds = 60.0 * x * (1.0 - 3.0 * x + 2.0 * x2) / (length * length);
    return r;
}

// The integral of the ramp from 0 to u: the angle a steady turn at rate 1
// blended in by the ramp has made by u.
double rampIntegral(double u, double length) {
    if (u <= 0.0) return 0.0;
    if (length <= 0.0) return u;
    // The blend covers half of its length, then the angle grows at rate 1: for length 2 and u = 5
    // it is 1 + 3 = 4. The polynomial below also reaches 0.5 * length at x = 1, so there is no
    // jump.
    if (u >= length) return 0.5 * length + (u - length);
    const double x = u / length;
    const double x4 = x * x * x * x;
    return length * x4 * (2.5 - 3.0 * x + x * x);
}

// s(t) * A sin(w u + phase) per axis, with its first two derivatives.
void blendedSine(const Ramp& r, double u, const Vec3& amplitude, const Vec3& frequency, const Vec3& phase, Vec3& x,
                 Vec3& dx, Vec3& ddx) {
    for (int i = 0; i < 3; ++i) {
        const double w = kTwoPi * frequency[i];
        const double sn = std::sin(w * u + phase[i]);
        const double cs = std::cos(w * u + phase[i]);
        const double f = amplitude[i] * sn;
        const double df = amplitude[i] * w * cs;
        const double ddf = -amplitude[i] * w * w * sn;
        x[i] = r.s * f;
        // This and the next line are the product rule for s * f. Without the terms in r.ds and
        // r.dds, velocity and acceleration would disagree with the position during the blend.
        dx[i] = r.ds * f + r.s * df;
        ddx[i] = r.dds * f + 2.0 * r.ds * df + r.s * ddf;
    }
}

} // namespace

// The finite check has to come first, because a NaN would pass the comparisons with 0 that follow.
std::optional<Trajectory> Trajectory::create(const TrajectoryConfig& c) {
    const bool finite = std::isfinite(c.stillSeconds) && std::isfinite(c.blendSeconds) && std::isfinite(c.gravity) &&
                        finite3(c.positionAmplitude) && finite3(c.positionFrequency) &&
                        finite3(c.attitudeAmplitude) && finite3(c.attitudeFrequency) &&
                        finite3(c.sweepAmplitude) && finite3(c.sweepFrequency) && std::isfinite(c.yawAmplitude) &&
                        std::isfinite(c.yawFrequency) && std::isfinite(c.yawRate);
    if (!finite) {
        AR_LOG_ERROR("Trajectory refused: a non-finite parameter");
        return std::nullopt;
    }
    if (c.stillSeconds < 0.0 || c.blendSeconds < 0.0 || !nonNegative3(c.positionFrequency) ||
        !nonNegative3(c.attitudeFrequency) || !nonNegative3(c.sweepFrequency) || c.yawFrequency < 0.0 ||
        c.gravity <= 0.0) {
        AR_LOG_ERROR("Trajectory refused: negative time or frequency, or gravity %f not positive", c.gravity);
        return std::nullopt;
    }
    return Trajectory(c);
}

// The order of the draws is part of the result: swapping the loops would give another motion for
// the same seed.
Trajectory::Trajectory(const TrajectoryConfig& config) : mConfig(config) {
    Gaussian draw(config.seed);
    for (int i = 0; i < 3; ++i) mPositionPhase[i] = kTwoPi * draw.uniform();
    for (int i = 0; i < 3; ++i) mAttitudePhase[i] = kTwoPi * draw.uniform();
}

TrajectoryState Trajectory::at(double t) const {
    // u is negative during the still start. The ramp is then 0, so the state is the start pose
    // with no velocity, acceleration or turn rate.
    const double u = t - mConfig.stillSeconds;
    const Ramp r = ramp(u, mConfig.blendSeconds);
    TrajectoryState st;
    Vec3 x, dx, ddx;
    blendedSine(r, u, mConfig.positionAmplitude, mConfig.positionFrequency, mPositionPhase, x, dx, ddx);
    Vec3 w, dw, ddw;
    blendedSine(r, u, mConfig.sweepAmplitude, mConfig.sweepFrequency, Vec3(0.0, 0.0, 0.0), w, dw, ddw);
    st.p = mConfig.start.translation() + x + w;
    st.v = dx + dw;
    st.a = ddx + ddw;

    // R = Rz(psi) R0 exp(theta); R^T R' = [Jr(theta) theta']x + [B^T z psi']x
    // with B = R0 exp(theta) and the right Jacobian Jr = I - b [theta]x + c [theta]x^2.
    Vec3 theta, dtheta, unused;
    blendedSine(r, u, mConfig.attitudeAmplitude, mConfig.attitudeFrequency, mAttitudePhase, theta, dtheta, unused);
    Vec3 psi, dpsi;
    blendedSine(r, u, Vec3(0.0, 0.0, mConfig.yawAmplitude), Vec3(0.0, 0.0, mConfig.yawFrequency), Vec3(0.0, 0.0, 0.0), psi, dpsi,
                unused);
    // The angle takes the ramp's integral and the rate takes the ramp itself, so one stays the
    // derivative of the other. With a yawRate of 0.1, a blend of 2 s and u = 5, the angle is 0.4
    // rad.
    psi[2] += mConfig.yawRate * rampIntegral(u, mConfig.blendSeconds);
    dpsi[2] += mConfig.yawRate * r.s;
    const Mat3 B = mConfig.start.rotation().matrix() * Math::SO3<double>::exp(theta).matrix();
    st.R = Math::SO3<double>::exp(psi).matrix() * B;
    const Math::detail::ExpCoefficients<double> k(Math::sqrLength(theta));
    const Vec3 td = Math::cross(theta, dtheta);
    // The last term turns the yaw rate, given about the world's z axis, into body axes.
    st.omega = dtheta - td * k.b + Math::cross(theta, td) * k.c + B.T() * dpsi;
    return st;
}

Math::SE3<double> Trajectory::pose(double t) const {
    const TrajectoryState st = at(t);
    return Math::SE3<double>(Math::SO3<double>(st.R, Math::detail::NoEnforce()), st.p);
}

// The accelerometer reading is acceleration minus gravity in body axes, so a body at rest reads
// the reverse of gravity, not 0.
void Trajectory::imu(double t, Vec3& gyro, Vec3& accel) const {
    const TrajectoryState st = at(t);
    gyro = st.omega;
    accel = st.R.T() * (st.a - gravityVector());
}

// Averages the readings over the period ending at t by Simpson's rule, with weights 1, 4, 1 over
// 6. Readings of 0, 1 and 4 give 8 / 6 = 1.333, the exact mean of a square law.
void Trajectory::meanImu(double t, double period, Vec3& gyro, Vec3& accel) const {
    Vec3 g0, a0, gh, ah, g1, a1;
    imu(t - period, g0, a0);
    imu(t - 0.5 * period, gh, ah);
    imu(t, g1, a1);
    gyro = (g0 + gh * 4.0 + g1) * (1.0 / 6.0);
    accel = (a0 + ah * 4.0 + a1) * (1.0 / 6.0);
}

} // namespace SceneGen
} // namespace AR
