// New6DOF::IMUParamSet: which of the two groups of three IMU bias parameters
// the sliding-window optimisation estimates and where each sits in the
// six-entry bias vector (the accelerometer group first; -1 when off), with
// the number of optimised entries. A plain value.
#pragma once

#include "AR/Math/Vector.h"

namespace New6DOF {

struct IMUParamSet {
    static constexpr int MAX_DIMENSION = 6;
    using Params = AR::Math::Vector<float, MAX_DIMENSION>;

    IMUParamSet(bool accelBias, bool gyroBias) : optimizeAbias(accelBias), optimizeWbias(gyroBias) { setupIndices(); }

    // The offsets and the dimension from the two flags; reports "dimension==0"
    // when called on a set that already has its indices.
    void setupIndices();
    // The bias prior's weight per entry: 10 on the accelerometer group, 1000
    // on the gyro group, 0 on entries of no group.
    Params setupWeights() const;

    bool optimizeAbias;
    bool optimizeWbias;
    int abiasOffset = -1;
    int wbiasOffset = -1;
    int dimension = 0;
};

} // namespace New6DOF
