/*
 * Turns a seed into a head-motion sequence for the fitting. A seeded configuration gives a
 * trajectory, the trajectory is sampled by a simulated IMU, and each sample becomes one network
 * input and one true pose at the same index. Gyroscope and accelerometer values carry the
 * configured noise, while velocity and pose come from the exact trajectory. The twist between two
 * stored poses then serves as the target.
 */
#include "PosePredTrain/MotionData.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <random>

namespace AR {
namespace PosePredTrain {

namespace {

double uniform(std::mt19937& rng, double lo, double hi) {
    // Not std::uniform_real_distribution: its output may differ between standard libraries.
    return lo + (hi - lo) * (double(rng()) / 4294967296.0);
}

SceneGen::Vec3 uniform3(std::mt19937& rng, double lo, double hi) {
    // Separate declarators fix the order of the draws; as constructor arguments they could be
    // evaluated in any order, and a seed would no longer mean one motion.
    const double a = uniform(rng, lo, hi), b = uniform(rng, lo, hi), c = uniform(rng, lo, hi);
    return SceneGen::Vec3(a, b, c);
}

} // namespace

SceneGen::TrajectoryConfig headMotion(uint32_t seed) {
    // The order of the draws below is part of what a seed means: moving or adding one changes the
    // later values.
    std::mt19937 rng(seed);
    SceneGen::TrajectoryConfig c;
    c.seed = seed;
    c.stillSeconds = 0.5;
    c.blendSeconds = 0.5;
    c.positionAmplitude = uniform3(rng, 0.01, 0.12);
    c.positionFrequency = uniform3(rng, 0.1, 1.2);
    c.attitudeAmplitude = uniform3(rng, 0.05, 0.5);
    c.attitudeFrequency = uniform3(rng, 0.1, 1.2);
    const SceneGen::Vec3 attitude = uniform3(rng, -1.0, 1.0);
    const SceneGen::Vec3 position = uniform3(rng, -1.0, 1.0);
    c.start = Math::SE3<double>(Math::SO3<double>(attitude), position);
    return c;
}

SceneGen::ImuNoiseConfig headsetImuNoise(uint32_t seed) {
    SceneGen::ImuNoiseConfig n;
    n.gyroNoiseVariance = 2e-5;  // (rad/s)^2 per sample at 1 kHz
    n.accelNoiseVariance = 4e-3; // (m/s^2)^2
    n.seed = seed;
    return n;
}

bool makeSequence(const SceneGen::TrajectoryConfig& motion, const SceneGen::ImuNoiseConfig& noise, double seconds,
                  MotionSequence& out) {
    // Cleared first, so a refused configuration leaves the output empty and not holding an older
    // sequence.
    out.inputs.clear();
    out.poses.clear();
    const std::optional<SceneGen::Trajectory> traj = SceneGen::Trajectory::create(motion);
    if (!traj) return false;
    SceneGen::ImuConfig imu;
    imu.rateHz = kSampleRateHz;
    imu.startNs = 0;
    imu.endNs = int64_t(std::llround(seconds * 1e9));
    imu.noise = noise;
    std::vector<SceneGen::ImuSample> samples;
    if (!SceneGen::sampleImu(*traj, imu, samples)) return false;

    const SceneGen::Vec3 g = traj->gravityVector();
    out.inputs.reserve(samples.size());
    out.poses.reserve(samples.size());
    for (const SceneGen::ImuSample& s : samples) {
        const SceneGen::TrajectoryState st = traj->at(double(s.tNs) * 1e-9);
        const SceneGen::Mat3 rt = st.R.T();
        // At rest the accelerometer reads -R^T g, so R f + g cancels and only noise is left.
        const SceneGen::Vec3 accel = rt * (st.R * s.accel + g);
        const SceneGen::Vec3 vel = rt * st.v;
        VIO::DLPosePrediction::Input x;
        for (int k = 0; k < 3; ++k) {
            x[k] = float(s.gyro[k]);
            x[3 + k] = float(accel[k]);
            x[6 + k] = float(vel[k]);
        }
        out.inputs.push_back(x);
        out.poses.push_back(Math::SE3<double>(Math::SO3<double>(st.R), st.p));
    }
    return true;
}

Math::Vector<double, 6> trueTwist(const MotionSequence& s, size_t i, size_t lag) {
    // The caller must keep i + lag below the number of poses; a lag of 100 samples is 0.1 s.
    return Math::SE3<double>::ln(s.poses[i].inverse() * s.poses[i + lag]);
}

} // namespace PosePredTrain
} // namespace AR
