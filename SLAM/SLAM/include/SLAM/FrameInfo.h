// SLAM::FrameInfo: what the keyframe creator knows of one camera frame besides
// its images, passed through the mapper unchanged: the time stamp and the
// frame number stamp new map points and the keyframe statistics. A plain
// value, copied freely.
#pragma once

#include <cstdint>

namespace SLAM {

struct FrameInfo {
    int64_t timestamp = 0;
    int32_t frameNumber = -1;
    int32_t sourceIndex = -1; // carried, not read by the mapper
    uint32_t flags = 0;       // carried, not read by the mapper
};

} // namespace SLAM
