// VIO::InStateFeature: a feature whose parameters (alpha, beta, depth
// parameter) are part of the filter state, expressed against one pose of the
// sliding window (its anchor) or, with anchor -1, against the reference pose
// the caller passes in. Held by value in the in-state manager's vector in
// state order; copying copies everything. One thread at a time.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "VIO/State.h"

#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

namespace VIO {

class OutStateFeature;

class InStateFeature : public FeatureBase {
public:
    static constexpr int MAX_IN_STATE = 20;

    InStateFeature();
    InStateFeature(const InStateFeature&) = default;
    InStateFeature& operator=(const InStateFeature&) = default;

    void clear() override;

    // Bootstrap form, from a stereo-matched measurement.
    bool init(const PointWithCov& meas, const ImgPyramids& pyramids, const SE3Pose& poseA, const SE3Pose& poseB,
              int anchorPoseIdx, int id, bool isInverseDepth, unsigned int score, float maxAge,
              const SE3Pose* rollingShutterPose);
    // Promotion form: keeps the out-of-state feature's id and score. False
    // when that feature is tracked in no camera of the frame.
    bool init(const OutStateFeature& osFeat, const ImgPyramids& pyramids, const SE3Pose& poseA, const SE3Pose& poseB,
              int anchorPoseIdx, bool isInverseDepth, float maxAge, const SE3Pose* rollingShutterPose);

    // Once per camera and frame. A clipped attempt freezes the age.
    void applyNewMeasurement(const PointWithCov& meas, bool status, bool clipped, SFType deltaFrameTime,
                             const SE3Pose* pose) override;

    int getAnchorIndex() const { return mAnchorPoseIdx; }
    void setAnchorIndex(int index) { mAnchorPoseIdx = index; }

    int mAnchorPoseIdx = -1;
    float mRobustWeight = 0.0f;
    double mTimeSinceMeasured = -1.0;
    bool mIsInverseDepth = false;
    float mMaxAge = 0.5f;
    int mNumConsecutiveClipped = 0;
    bool mIsMapDuplicate = false;

private:
    void setMembers(int anchorPoseIdx, bool isInverseDepth, float maxAge);
};

using InStateFeatureVector = AR::Common::Vector<InStateFeature>;
// One flag per in-state feature, in state order.
using InstateFeatBoolVector = AR::Common::SmallVector<bool, InStateFeature::MAX_IN_STATE>;

} // namespace VIO
