// VIO::ImagePoseHistory: the camera poses of the last two frames whose pose
// the map points gave (the IRLS pose taken), and where the images put the rig
// next when the IMU's prediction is refuted: moving on as between those two.
// The frame thread alone uses it.
#pragma once

#include "Common/VIO/VIOTypes.h"

#include <cstdint>
#include <optional>

namespace VIO {

class ImagePoseHistory {
public:
    // worldToCamera: world into the rig's camera reference; t in ns, after
    // the last one added (an earlier or equal time starts the history again).
    void add(const SE3Pose& worldToCamera, int64_t t);
    void clear() { mCount = 0; }

    // The pose at t: the motion from the second last to the last pose, scaled
    // to the time since the last one and applied once more; the last pose
    // alone when it is the only one or more than maxAgeNs lies between the
    // two. None without a pose, or when the last is more than maxAgeNs before t.
    std::optional<SE3Pose> predict(int64_t t, int64_t maxAgeNs) const;

    // The time of the last pose; -1 without one.
    int64_t lastTime() const { return mCount > 0 ? mTime[1] : -1; }

private:
    SE3Pose mPose[2];  // [1] the last
    int64_t mTime[2] = {-1, -1};
    int mCount = 0;
};

} // namespace VIO
