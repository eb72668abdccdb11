// The pose at IMU rate: what every back-end's IMU update hands back and the
// entry layer turns into the remote-call pose record. A plain value.
#pragma once

#include "AR/Math/SO3.h"
#include "AR/Math/Vector.h"

#include <string>

namespace VIO {

struct HRpose {
    static constexpr int kNumPredCoeffs = 24;

    double timeStamp = 0.0;               // s, newest IMU sample propagated
    AR::Math::SO3<float> Rsb;             // body to world
    AR::Math::Vector<float, 3> Tsb;       // m, world frame
    AR::Math::Vector<float, 3> Vsb;       // m/s, world frame
    float DLPosePredCoeffs[kNumPredCoeffs] = {};  // learned predictor output

    // "HRP state: time=… Tsb=(…) Omsb=(…) Vsb=(…)", Omsb the rotation vector of Rsb.
    std::string to_string() const;
};

} // namespace VIO
