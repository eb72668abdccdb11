// The frame clock of a back-end: first and current frame time, the interval
// between the last two frames and the frame counter (-1 before the first).
#pragma once

#include "Common/VIO/VIOTypes.h"

#include <cstdint>

namespace VIO {

class FrameTime {
public:
    FrameTime() = default;
    void reset() { *this = FrameTime(); }

    // Once; a second call only sets the index back to 0.
    void setFirstFrameTime(ARTimestamp t);
    // A time not later than the current one is logged and gives false; the clock advances all the same.
    bool newFrameUpdate(ARTimestamp t);

    int32_t mFrameIdx = -1;
    ARTimestamp mFrameTime = 0;
    int64_t mFrameInterval = 0;
    ARTimestamp mFirstFrameTime = 0;
    bool mFirstFrameTimeSet = false;
};

} // namespace VIO
