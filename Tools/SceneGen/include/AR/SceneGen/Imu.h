// IMU readings sampled from a trajectory: closed-form means over each sample
// period, optional white noise and bias random walks (seeded), and gaps for
// fault runs.
#pragma once

#include "AR/SceneGen/Trajectory.h"

#include <cstdint>
#include <vector>

namespace AR {
namespace SceneGen {

struct ImuNoiseConfig {
    // Variance of each sample's white noise, per axis ((rad/s)^2, (m/s^2)^2).
    double gyroNoiseVariance = 0.0;
    double accelNoiseVariance = 0.0;
    // Growth of the bias variance per second of the random walk.
    double gyroBiasWalkVariance = 0.0;
    double accelBiasWalkVariance = 0.0;
    Vec3 gyroBias0;
    Vec3 accelBias0;
    uint32_t seed = 2;
};

// No samples with stamps in [startNs, startNs + durationNs).
struct ImuGap {
    int64_t startNs = 0;
    int64_t durationNs = 0;
};

struct ImuConfig {
    double rateHz = 1000.0;
    // Trajectory time of the first sample and the end (exclusive), in ns.
    int64_t startNs = 0;
    int64_t endNs = 0;
    ImuNoiseConfig noise;
    std::vector<ImuGap> gaps;
};

struct ImuSample {
    int64_t tNs = 0;
    Vec3 gyro;  // rad/s, body
    Vec3 accel; // m/s^2, body
    // The biases included in the reading (truth for the estimator's biases).
    Vec3 gyroBias;
    Vec3 accelBias;
};

// Sample k is at startNs + round(k * 1e9 / rateHz) and reads the mean over
// the sample period that ends there (Trajectory::meanImu). The biases walk on every
// sample, also inside gaps, so a gap does not reset them. Returns false (ERROR
// line, out emptied) on a non-positive or non-finite rate, endNs < startNs,
// more than 1e8 samples, negative variances or a negative gap length.
bool sampleImu(const Trajectory& trajectory, const ImuConfig& config, std::vector<ImuSample>& out);

} // namespace SceneGen
} // namespace AR
