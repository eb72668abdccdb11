#include "Tracker3_5/ImagePoseHistory.h"

namespace VIO {

void ImagePoseHistory::add(const SE3Pose& worldToCamera, int64_t t) {
    if (mCount > 0 && !(t > mTime[1]))
        mCount = 0;
    mPose[0] = mPose[1];
    mTime[0] = mTime[1];
    mPose[1] = worldToCamera;
    mTime[1] = t;
    if (mCount < 2)
        ++mCount;
}

std::optional<SE3Pose> ImagePoseHistory::predict(int64_t t, int64_t maxAgeNs) const {
    if (mCount == 0 || t < mTime[1] || t - mTime[1] > maxAgeNs)
        return std::nullopt;
    const int64_t between = mTime[1] - mTime[0];
    if (mCount < 2 || between > maxAgeNs)
        return mPose[1];
    // The step in the camera frame, D = T1 T0^-1, as a twist scaled to the time ahead.
    AR::Math::Vector<float, 6> step = SE3Pose::ln(mPose[1] * mPose[0].inverse());
    const float s = float(double(t - mTime[1]) / double(between));
    for (int i = 0; i < 6; ++i) step[i] *= s;
    return SE3Pose::exp(step) * mPose[1];
}

} // namespace VIO
