// Analytic head motion for synthetic sequences: a still start (the filter's
// bootstrap needs it), then per-axis sinusoids in position and attitude, and
// optionally a walk and a yaw sweep, faded in by a C2 ramp. Everything is closed form, so the IMU readings derived from it
// are exact, not differentiated numerically.
#pragma once

#include "AR/Math/SE3.h"

#include <cstdint>
#include <optional>

namespace AR {
namespace SceneGen {

using Vec3 = Math::Vector<double, 3>;
using Mat3 = Math::Matrix<double, 3, 3>;

struct TrajectoryConfig {
    double stillSeconds = 2.0;
    // Length of the ramp from still to full amplitude (0: motion starts at once,
    // which is only C0 in velocity; use a positive ramp for smooth data).
    double blendSeconds = 1.0;
    Vec3 positionAmplitude{0.10, 0.06, 0.04}; // m, world axes
    Vec3 positionFrequency{0.25, 0.35, 0.45}; // Hz
    Vec3 attitudeAmplitude{0.15, 0.20, 0.10}; // rad, rotation vector in the body frame
    Vec3 attitudeFrequency{0.30, 0.20, 0.40}; // Hz
    // Draws the six phases; the same seed gives the same motion.
    uint32_t seed = 1;
    // Large motions on top, without phase so that they start from the still
    // pose: a path of metres (world axes, A sin(w u)) and a yaw sweep about
    // world z (turns the start attitude from the left). Zero: none.
    Vec3 sweepAmplitude{0.0, 0.0, 0.0}; // m
    Vec3 sweepFrequency{0.0, 0.0, 0.0}; // Hz
    double yawAmplitude = 0.0;          // rad
    double yawFrequency = 0.0;          // Hz
    // A steady turn about world z on top (rad/s, positive to the left),
    // reached over the ramp: the views come round again. Zero: none.
    double yawRate = 0.0;
    double gravity = 9.81; // m/s^2 along world -z
    // Body pose in the world while still (T_WB).
    Math::SE3<double> start;
};

// The body (IMU) frame's state at one time; R maps body to world.
struct TrajectoryState {
    Vec3 p;     // position, world
    Vec3 v;     // velocity, world
    Vec3 a;     // acceleration p'', world
    Mat3 R;     // attitude R_WB
    Vec3 omega; // angular rate vee(R^T R'), body
};

class Trajectory {
public:
    // Refuses (ERROR line, nothing) non-finite values, negative times or
    // frequencies and a non-positive gravity.
    static std::optional<Trajectory> create(const TrajectoryConfig& config);

    // t in seconds from the start; times before 0 are still.
    TrajectoryState at(double t) const;
    Math::SE3<double> pose(double t) const;

    // Gyroscope vee(R^T R') and specific force R^T (p'' - g), body frame, noise free.
    void imu(double t, Vec3& gyro, Vec3& accel) const;
    // The mean of those readings over [t - period, t] (Simpson's rule): what an
    // IMU reading stamped t stands for, the period that ends at its stamp.
    void meanImu(double t, double period, Vec3& gyro, Vec3& accel) const;

    Vec3 gravityVector() const { return Vec3(0.0, 0.0, -mConfig.gravity); }
    const TrajectoryConfig& config() const { return mConfig; }

private:
    explicit Trajectory(const TrajectoryConfig& config);

    TrajectoryConfig mConfig;
    Vec3 mPositionPhase, mAttitudePhase;
};

} // namespace SceneGen
} // namespace AR
