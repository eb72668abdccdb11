/*
 * Sets up an in-state feature and keeps track of how long it has gone without a measurement. Both
 * init overloads write this class's own fields through setMembers and leave the rest to
 * FeatureBase::init; one is given a measurement, the other picks the best current one of an
 * out-of-state feature. After that, applyNewMeasurement takes in each tracking result.
 */
#include "VIO/InStateFeature.h"

#include "VIO/OutStateFeature.h"

#include "AR/Common/Logger.h"

namespace VIO {

InStateFeature::InStateFeature() { clear(); }

void InStateFeature::clear() {
    FeatureBase::clear();
    // -1 means no anchor pose. removeOldFeatures does not hand on a feature in that condition.
    mAnchorPoseIdx = -1;
    mRobustWeight = 0.0f;
    mTimeSinceMeasured = -1.0;
    mIsInverseDepth = false;
    mMaxAge = 0.5f;
    mNumConsecutiveClipped = 0;
    mIsMapDuplicate = false;
}

// mNumConsecutiveClipped is not touched here, so it keeps the value from the last clear or
// applyNewMeasurement.
void InStateFeature::setMembers(int anchorPoseIdx, bool isInverseDepth, float maxAge) {
    mAnchorPoseIdx = anchorPoseIdx;
    mRobustWeight = 0.0f;
    mTimeSinceMeasured = 0.0;
    mIsInverseDepth = isInverseDepth;
    mMaxAge = maxAge;
    mIsMapDuplicate = false;
}

bool InStateFeature::init(const PointWithCov& meas, const ImgPyramids& pyramids, const SE3Pose& poseA,
                          const SE3Pose& poseB, int anchorPoseIdx, int id, bool isInverseDepth, unsigned int score,
                          float maxAge, const SE3Pose* rollingShutterPose) {
    setMembers(anchorPoseIdx, isInverseDepth, maxAge);
    return FeatureBase::init(meas, V3(0.0f, 0.0f, 0.0f), id, score, pyramids, poseA, poseB, rollingShutterPose);
}

bool InStateFeature::init(const OutStateFeature& osFeat, const ImgPyramids& pyramids, const SE3Pose& poseA,
                          const SE3Pose& poseB, int anchorPoseIdx, bool isInverseDepth, float maxAge,
                          const SE3Pose* rollingShutterPose) {
    // Both checks come before setMembers, so a refused start leaves this feature as it was.
    if (!(osFeat.mCurrentTrack.numCamerasTracked() > 0)) {
        AR::Common::logError("osFeat.numCamerasTracked() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    const int measCamIdx = osFeat.getBestMeasurementCameraIndex(pyramids);
    if (measCamIdx == -1) {
        AR::Common::logError("measCamIdx != AR::CV::UNINIT_CAM_IDX", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    const PointWithCov meas = osFeat.mCurrentTrack[measCamIdx].getCurrentMeasurement();
    setMembers(anchorPoseIdx, isInverseDepth, maxAge);
    return FeatureBase::init(meas, V3(0.0f, 0.0f, 0.0f), osFeat.getId(), osFeat.getFASTHarrisScore(), pyramids, poseA,
                             poseB, rollingShutterPose);
}

void InStateFeature::applyNewMeasurement(const PointWithCov& meas, bool status, bool clipped, SFType deltaFrameTime,
                                         const SE3Pose*) {
    if (!(status || deltaFrameTime >= 0))
        AR::Common::logError("status || deltaFrameTime>=0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    applyNewMeasurementInternal(meas, status, clipped);
    // A clipped result leaves mTimeSinceMeasured alone, so the feature does not age towards
    // mMaxAge while it is clipped. Without clipping, misses 0.05 s apart reach the default age of
    // 0.5 after about ten frames.
    if (clipped) {
        ++mNumConsecutiveClipped;
        return;
    }
    mNumConsecutiveClipped = 0;
    if (status)
        mTimeSinceMeasured = 0.0;
    else
        mTimeSinceMeasured += double(deltaFrameTime);
}

} // namespace VIO
