// One IMU record of the imuupdate call as the service packs it: stamp,
// three floats, the sensor type (0 accelerometer, 1 gyroscope), little-endian
// at the offsets of tracker_6dof_sensor_data.
#pragma once

#include "AR/SceneGen/Imu.h"
#include "remote_call.h"

#include <cstdint>
#include <cstring>

namespace remote_call {
namespace testing {

inline void putSensorRecord(uint8_t* at, int64_t t, const AR::SceneGen::Vec3& v, int32_t type) {
    putLE64(at, uint64_t(t));
    for (int i = 0; i < 3; ++i) {
        const float f = float(v[i]);
        std::memcpy(at + 8 + 4 * i, &f, 4);
    }
    putLE32(at + 56, uint32_t(type));
}

} // namespace testing
} // namespace remote_call
