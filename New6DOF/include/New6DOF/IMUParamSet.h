// New6DOF::IMUParamSet: which of the two groups of three IMU bias parameters
// (gyroscope and accelerometer) the sliding-window optimisation estimates,
// where each group sits in the optimised parameter vector (-1 when off) and
// how many parameters that makes. A plain value, fixed at construction.
#pragma once

namespace New6DOF {

struct IMUParamSet {
    IMUParamSet(bool gyroBias, bool accelBias)
        : optimizeGyroBias(gyroBias), optimizeAccelBias(accelBias), gyroBiasOffset(gyroBias ? 0 : -1),
          accelBiasOffset(accelBias ? (gyroBias ? 3 : 0) : -1), numParams((gyroBias ? 3 : 0) + (accelBias ? 3 : 0)) {}

    bool optimizeGyroBias;
    bool optimizeAccelBias;
    int gyroBiasOffset;
    int accelBiasOffset;
    int numParams;
};

} // namespace New6DOF
