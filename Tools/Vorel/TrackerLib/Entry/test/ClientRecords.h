// What the entry tests hand the remote-call client: IMU sample records and
// camera images of a SceneGen recording.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/SceneGen/Sequence.h"
#include "remote_call.h"
#include "remote_clients.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace EntryTesting {

// One sensor record: time stamp, three floats, the sensor type at byte 56.
inline void putSensorRecord(uint8_t* at, int64_t t, const AR::SceneGen::Vec3& v, int32_t type) {
    remote_call::putLE64(at, uint64_t(t));
    for (int i = 0; i < 3; ++i) {
        const float f = float(v[i]);
        std::memcpy(at + 8 + 4 * i, &f, 4);
    }
    remote_call::putLE32(at + 56, uint32_t(type));
}

// The client's view of camera c's image (camera id "cam<c>"); the pixels stay the image's.
inline void fillClientImage(remote_call::ClientImage& im, const AR::CV::Image8& image, int64_t t, int c) {
    im.width = image.width();
    im.height = image.height();
    im.timestamp = t;
    im.pixels = image.pixels();
    im.stride = image.stride();
    im.length = uint32_t(im.stride * im.height);
    std::memset(im.camId, 0, sizeof im.camId);
    std::snprintf(im.camId, sizeof im.camId, "cam%d", c);
}

} // namespace EntryTesting
