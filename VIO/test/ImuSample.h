// One IMU sample for tests: stamp, three values and the sensor type (0 accelerometer, 1 gyroscope).
#pragma once

#include "AR/Common/SensorMeasurement.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace VIO {
namespace Testing {

inline AR::Common::SensorMeasurement<float> imuSample(int64_t ns, const AR::Math::Vector<float, 3>& v, int type) {
    AR::Common::SensorMeasurement<float> m;
    m.timeStamp.setAsNanoSeconds(uint64_t(ns));
    m.x = v(0);
    m.y = v(1);
    m.z = v(2);
    m.type = type;
    return m;
}

} // namespace Testing
} // namespace VIO
