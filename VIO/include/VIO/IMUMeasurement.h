// One paired IMU sample as the back-ends' IMU entries receive it: time on
// the IMU clock, the accelerometer's specific force and the gyroscope's rate,
// both in the body frame. A plain 32-byte value.
#pragma once

#include "AR/Math/Vector.h"

namespace VIO {

struct IMUMeasurement {
    double timestamp = 0.0;          // s, IMU clock
    AR::Math::Vector<float, 3> accel; // m/s^2
    AR::Math::Vector<float, 3> gyro;  // rad/s
};

static_assert(sizeof(IMUMeasurement) == 32, "the IMU sample record is 32 bytes");

} // namespace VIO
