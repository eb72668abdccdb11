// The scalar, vector, pose, rotation and time types of the New6DOF estimator,
// and the conversions between its nanosecond time stamps and seconds.
#pragma once

#include "New6DOF/New6DOFParams.h"
#include "New6DOF/PointWithSqrtInfo.h"

#include "AR/Common/PL/ARPlatform.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SO3.h"
#include "VIO/IMUMeasurement.h"

namespace New6DOF {

using OptimizablePose = AR::Math::SE3<float>;
using OptimizableRotation = AR::Math::SO3<float>;
using TimeReal = double; // seconds
using IMUMeasurement = VIO::IMUMeasurement;

inline double toSeconds(TimeStamp t) { return double(t) / 1e9; }
// Truncated toward zero, saturated (as every time stamp made from seconds).
inline TimeStamp fromSeconds(double seconds) { return arTimeGetTimestampFromSeconds(seconds); }

// The generator of rotations about axis k: G_k x = e_k x x. Jacobian columns
// of a pose under exp(delta) T are built from it.
inline AR::Math::Matrix<float, 3, 3> rotationGenerator(int k) {
    AR::Math::Matrix<float, 3, 3> g(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    const int a = (k + 1) % 3, b = (k + 2) % 3;
    g(b, a) = 1.0f;
    g(a, b) = -1.0f;
    return g;
}

// "Time=%.3fs", or "Time?" for an unset time stamp: the prefix of the
// estimator's debug lines.
std::string timeText(TimeStamp t);

} // namespace New6DOF
