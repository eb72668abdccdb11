// Test support for the IMU side of the estimator: analytic motions (a body
// turning about a fixed axis while its position follows a closed form), the
// IMU samples they produce at a given rate, their keyframe states, and an IMU
// manager over a default parameter record and its high-rate pose.
#pragma once

#include "New6DOF/HighRatePose.h"
#include "New6DOF/IMUConstraint.h"
#include "New6DOF/IMUManager.h"
#include "New6DOF/New6DOFParams.h"

#include "AR/Math/SE3.h"

#include <cmath>
#include <functional>
#include <memory>

namespace New6DOF {
namespace Testing {

using V3d = AR::Math::Vector<double, 3>;
using SO3d = AR::Math::SO3<double>;

// Orientation exp(theta(t) axis) (body to world), position p(t); the body
// rate is theta'(t) axis because the axis is fixed.
struct Motion {
    V3d axis{0.0, 0.0, 1.0};
    std::function<double(double)> theta = [](double) { return 0.0; };
    std::function<double(double)> thetaRate = [](double) { return 0.0; };
    std::function<V3d(double)> p = [](double) { return V3d(0.0, 0.0, 0.0); };
    std::function<V3d(double)> v = [](double) { return V3d(0.0, 0.0, 0.0); };
    std::function<V3d(double)> a = [](double) { return V3d(0.0, 0.0, 0.0); };

    SO3d Rsb(double t) const { return SO3d::exp(axis * theta(t)); }
    // The keyframe pose: world into body.
    OptimizablePose pose(double t) const {
        const SO3d R = Rsb(t);
        const AR::Math::Matrix<double, 3, 3> Rt = R.matrix().T();
        const V3d tr = -(Rt * p(t));
        return OptimizablePose(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(Rt)), V3(tr));
    }
    // Body to world, as the high-rate pose holds it.
    OptimizablePose bodyToWorld(double t) const {
        return OptimizablePose(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(Rsb(t).matrix())), V3(p(t)));
    }
    V3 velocity(double t) const { return V3(v(t)); }
    // What the IMU reads at t for gravity g (world frame): the body rate and
    // R^T (a + g), with biases added.
    IMUMeasurement sample(double t, const V3& g, const V3& accelBias = V3(0, 0, 0),
                          const V3& gyroBias = V3(0, 0, 0)) const {
        IMUMeasurement m;
        m.timestamp = t;
        const V3d f = Rsb(t).matrix().T() * (a(t) + V3d(g));
        m.accel = V3(f) + accelBias;
        m.gyro = V3(axis * thetaRate(t)) + gyroBias;
        return m;
    }

    static Motion constantRate(const V3d& axis, double rate) {
        Motion m;
        m.axis = axis;
        m.theta = [rate](double t) { return rate * t; };
        m.thetaRate = [rate](double) { return rate; };
        return m;
    }
    static Motion constantForce(const V3d& accel, const V3d& v0) {
        Motion m;
        m.p = [=](double t) { return V3d(v0 * t + accel * (0.5 * t * t)); };
        m.v = [=](double t) { return V3d(v0 + accel * t); };
        m.a = [=](double) { return accel; };
        return m;
    }
    // Turning and moving smoothly: theta = 0.6 sin(1.3 t), p a Lissajous curve.
    static Motion smooth() {
        Motion m;
        m.axis = V3d(0.48, 0.6, 0.64);
        m.theta = [](double t) { return 0.6 * std::sin(1.3 * t); };
        m.thetaRate = [](double t) { return 0.78 * std::cos(1.3 * t); };
        m.p = [](double t) { return V3d(0.3 * std::sin(2.0 * t), 0.2 * std::cos(1.5 * t), 0.1 * t * t); };
        m.v = [](double t) { return V3d(0.6 * std::cos(2.0 * t), -0.3 * std::sin(1.5 * t), 0.2 * t); };
        m.a = [](double t) { return V3d(-1.2 * std::sin(2.0 * t), -0.45 * std::cos(1.5 * t), 0.2); };
        return m;
    }
};

inline TimeStamp ns(double seconds) { return TimeStamp(std::llround(seconds * 1e9)); }

// An IMU manager over the default configuration with its high-rate pose.
struct IMURig {
    IMURig() : hrp(HighRatePose::makeHighRatePose(params.HRP)), manager(params.IMU, *hrp) {}

    // Samples at t1 + k / rate (camera clock) for k = 1 .. n, stamped on the
    // IMU clock (+ delta), in a fresh sample vector.
    IMUMeasVecPtr samples(const Motion& m, double t1, double t2, double rate, double delta = 0.0,
                          const V3& accelBias = V3(0, 0, 0), const V3& gyroBias = V3(0, 0, 0)) const {
        IMUMeasVecPtr meas = makeIMUMeasurements();
        const long n = std::lround((t2 - t1) * rate);
        for (long k = 1; k <= n; ++k) {
            const double t = t1 + double(k) / rate;
            IMUMeasurement s = m.sample(t, manager.getGravity_s(), accelBias, gyroBias);
            s.timestamp = t + delta;
            meas->meas.push_back(s);
        }
        return meas;
    }
    IMUConstraintPtr constraint(const Motion& m, double t1, double t2, double rate,
                                const IMUParams<float>& imuParams, const IMUParamSet& set, double delta = 0.0,
                                const V3& accelBias = V3(0, 0, 0), const V3& gyroBias = V3(0, 0, 0)) const {
        return makePreintIMUConstraint(samples(m, t1, t2, rate, delta, accelBias, gyroBias), ns(t1), ns(t2),
                                       manager, imuParams, set);
    }

    New6DOFParams params;
    std::unique_ptr<HighRatePose> hrp;
    IMUManager manager;
};

} // namespace Testing
} // namespace New6DOF
