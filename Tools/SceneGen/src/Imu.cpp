#include "AR/SceneGen/Imu.h"

#include "Gaussian.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace AR {
namespace SceneGen {

namespace {

bool inGap(int64_t t, const std::vector<ImuGap>& gaps) {
    for (const ImuGap& g : gaps)
        if (t >= g.startNs && t - g.startNs < g.durationNs) return true;
    return false;
}

// One draw per axis, z first, in statements of their own: the order in which
// a constructor's arguments are evaluated is the compiler's, and would make a
// seed's recording differ from one compiler to the next. z first is the order
// the recordings so far were made in.
Vec3 draw3(Gaussian& g, double sigma) {
    const double z = g() * sigma;
    const double y = g() * sigma;
    const double x = g() * sigma;
    return Vec3(x, y, z);
}

} // namespace

bool sampleImu(const Trajectory& trajectory, const ImuConfig& config, std::vector<ImuSample>& out) {
    out.clear();
    const ImuNoiseConfig& n = config.noise;
    if (!std::isfinite(config.rateHz) || config.rateHz <= 0.0 || config.rateHz > 1e9) {
        AR_LOG_ERROR("IMU sampling refused: rate %f Hz", config.rateHz);
        return false;
    }
    if (config.endNs < config.startNs) {
        AR_LOG_ERROR("IMU sampling refused: end %lld ns before start %lld ns", (long long)config.endNs,
                     (long long)config.startNs);
        return false;
    }
    if (!(n.gyroNoiseVariance >= 0.0 && n.accelNoiseVariance >= 0.0 && n.gyroBiasWalkVariance >= 0.0 &&
          n.accelBiasWalkVariance >= 0.0) ||
        !std::isfinite(n.gyroNoiseVariance + n.accelNoiseVariance + n.gyroBiasWalkVariance + n.accelBiasWalkVariance)) {
        AR_LOG_ERROR("IMU sampling refused: a negative or non-finite noise variance");
        return false;
    }
    for (const ImuGap& g : config.gaps) {
        if (g.durationNs < 0) {
            AR_LOG_ERROR("IMU sampling refused: gap of %lld ns", (long long)g.durationNs);
            return false;
        }
    }

    const double periodNs = 1e9 / config.rateHz;
    const double count = double(config.endNs - config.startNs) / periodNs;
    if (count > 1e8) {
        AR_LOG_ERROR("IMU sampling refused: %.0f samples asked for, at most 1e8", count);
        return false;
    }
    const double dt = periodNs * 1e-9;
    const double gyroSigma = std::sqrt(n.gyroNoiseVariance);
    const double accelSigma = std::sqrt(n.accelNoiseVariance);
    const double gyroWalkSigma = std::sqrt(n.gyroBiasWalkVariance * dt);
    const double accelWalkSigma = std::sqrt(n.accelBiasWalkVariance * dt);
    Gaussian noise(n.seed);
    Vec3 gyroBias = n.gyroBias0, accelBias = n.accelBias0;

    out.reserve(size_t(count) + 1);
    for (int64_t k = 0;; ++k) {
        const int64_t t = config.startNs + int64_t(std::llround(double(k) * periodNs));
        if (t >= config.endNs) break;
        if (k > 0) {
            gyroBias = gyroBias + draw3(noise, gyroWalkSigma);
            accelBias = accelBias + draw3(noise, accelWalkSigma);
        }
        // Drawn in gaps too: a gap changes no other sample.
        const Vec3 gyroNoise = draw3(noise, gyroSigma);
        const Vec3 accelNoise = draw3(noise, accelSigma);
        if (inGap(t, config.gaps)) continue;
        ImuSample s;
        s.tNs = t;
        // The filter holds a reading over the period that ends at its stamp, as
        // a device's averaging IMU delivers it: a point value at the stamp
        // would put the IMU half a period ahead of the camera.
        trajectory.meanImu(double(t) * 1e-9, dt, s.gyro, s.accel);
        s.gyro = s.gyro + gyroBias + gyroNoise;
        s.accel = s.accel + accelBias + accelNoise;
        s.gyroBias = gyroBias;
        s.accelBias = accelBias;
        out.push_back(s);
    }
    return true;
}

} // namespace SceneGen
} // namespace AR
