// Head-motion sequences for fitting and checking the pose predictor: analytic trajectories
// of the scene generator sampled at the IMU rate, with the network input of every sample
// and the true body pose.
#pragma once

#include "VIO/DLPosePrediction.h"

#include "AR/Math/SE3.h"
#include "AR/SceneGen/Imu.h"
#include "AR/SceneGen/Trajectory.h"

#include <cstdint>
#include <vector>

namespace AR {
namespace PosePredTrain {

constexpr double kSampleRateHz = 1000.0;
// Samples per 0.1 s, the forecast's unit of time.
constexpr int kSamplesPerUnit = 100;

struct MotionSequence {
    std::vector<VIO::DLPosePrediction::Input> inputs; // network input of sample i
    std::vector<Math::SE3<double>> poses;             // body to world at sample i
};

// Head-like motion drawn from a seed: per-axis sinusoids of 1-12 cm and 0.05-0.5 rad at
// 0.1-1.2 Hz after a short still start.
SceneGen::TrajectoryConfig headMotion(uint32_t seed);

// The IMU noise the inputs are built with (a phone-grade gyroscope and accelerometer).
SceneGen::ImuNoiseConfig headsetImuNoise(uint32_t seed);

// Samples seconds of the trajectory: input i holds the gyroscope reading, the body-frame
// acceleration R^T (R f + g) from the accelerometer reading f, and the body-frame velocity,
// as the IMU-rate propagation hands them to the predictor. False (ERROR line) when the
// generator refuses the configuration.
bool makeSequence(const SceneGen::TrajectoryConfig& motion, const SceneGen::ImuNoiseConfig& noise, double seconds,
                  MotionSequence& out);

// The true motion from sample i to sample i + lag as a twist (translation, rotation) in
// the body frame of sample i: the value the forecast aims at.
Math::Vector<double, 6> trueTwist(const MotionSequence& s, size_t i, size_t lag);

} // namespace PosePredTrain
} // namespace AR
