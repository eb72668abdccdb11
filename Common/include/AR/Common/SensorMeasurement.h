// One IMU sample as the remote caller delivers it: the wire record of the IMU
// update has this very layout, so samples are handed on without conversion.
#pragma once

#include "AR/Common/Time.h"

#include <cstddef>
#include <cstdint>

namespace AR {
namespace Common {

enum SENSOR_TYPE : int32_t {
    SENSOR_ACCELEROMETER = 0,
    SENSOR_GYRO = 1,
};

template <typename T>
struct alignas(8) SensorMeasurement {
    TimeStamp timeStamp;  // nanoseconds; read as signed
    T x = T(0), y = T(0), z = T(0);
    T noiseCov[9] = {};
    int32_t type = SENSOR_ACCELEROMETER;

    int64_t getNanoSeconds() const { return int64_t(timeStamp.getAsNanoSeconds()); }
};

static_assert(sizeof(SensorMeasurement<float>) == 64, "layout of the remote sensor record");
static_assert(offsetof(SensorMeasurement<float>, noiseCov) == 20 && offsetof(SensorMeasurement<float>, type) == 56,
              "layout of the remote sensor record");

} // namespace Common
} // namespace AR
