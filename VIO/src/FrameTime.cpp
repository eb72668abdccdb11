/*
 * Keeps the latest frame's time, index and interval, with the first frame time seeding the value
 * that the first update measures from.
 */
#include "VIO/FrameTime.h"

#include "AR/Common/Logger.h"

namespace VIO {

void FrameTime::setFirstFrameTime(ARTimestamp t) {
    mFrameIdx = 0;
    if (mFirstFrameTimeSet) {
        AR_ASSERT(!mFirstFrameTimeSet);
        return;
    }
    mFirstFrameTime = mFrameTime = t;
    mFirstFrameTimeSet = true;
}

bool FrameTime::newFrameUpdate(ARTimestamp t) {
    // At index 0 an equal time passes, so the first frame may repeat the seed.
    const bool increasing = mFrameIdx == 0 || t > mFrameTime;
    if (!increasing) {
        AR_LOG_ERROR("FrameTime::newFrameUpdate: Time is not increasing. This can happen if timestamps are broken, "
                     "or if we call predict 2x, or if stereo='true' is missing from the end of Camera/MetaInfo.xml. "
                     "mFrameIdx=%d newFrameTime=%lld mFrameTime=%lld",
                     mFrameIdx, static_cast<long long>(t), static_cast<long long>(mFrameTime));
        AR_ASSERT(0);
    }
    // A rejected time is stored too, and the next frame is compared with it.
    mFrameInterval = t - mFrameTime;
    mFrameTime = t;
    mFrameIdx += 1;
    return increasing;
}

} // namespace VIO
