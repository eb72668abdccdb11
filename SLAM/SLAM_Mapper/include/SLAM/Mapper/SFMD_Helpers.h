// SLAM::SFMD_Helpers::ICPPoseEstimator: the pose of a depth camera from the ICP
// points of a reference keyframe aligned with the camera's depth image
// (point-to-plane ICP, refined by the pose refiner on the ICP depth-map
// constraint), judged by four gates: the root-mean-square residual, the image
// coverage of the used points (16 x 12 cells holding more than 4 points), the
// ratio of inliers and the condition number of the translational block of
// the normal equations.
//
// Frames: the reference pose carries the reference keyframe's camera frame
// into the common frame; the estimated pose carries the common frame into the
// depth camera. The caller keeps the features and the depth image alive and
// unchanged during a call; the constraint views them without copying. One
// thread at a time.
#pragma once

#include "SLAM/ICPFeatures.h"
#include "SLAM/Types.h"

#include "AR/CV/ICPPoseConstraint.h"
#include "AR/CV/PoseRefiner.h"
#include "AR/Common/Image.h"
#include "AR/Math/Optimization/WeightFunctions.h"

#include <memory>

namespace SLAM {

struct Config_Vesk;

namespace SFMD_Helpers {

class ICPPoseEstimator {
public:
    using Constraint = AR::CV::ICPDepthMapPoseConstraintWithId<float, KeyframeId>;

    explicit ICPPoseEstimator(const Config_Vesk& config);
    ~ICPPoseEstimator();
    ICPPoseEstimator(const ICPPoseEstimator&) = delete;
    ICPPoseEstimator& operator=(const ICPPoseEstimator&) = delete;

    // True when the refined pose (then poseRefiner.pose) passed all four gates.
    bool estimateTransformation(const CameraPtr& camera, ICPFeatures::ConstPtr features, const Pose& referencePose,
                                const KeyframeId& keyframeId, const AR::Common::Image& depthImage,
                                const Pose& initialPose);
    // The fraction of the 192 cells over the constraint camera's image that hold
    // more than 4 of the points the latest evaluation used, seen from pose.
    float computeCoverage(const AR::Math::SE3<float>& pose);
    // 0 none, 1 and 2 Tukey, 3 Huber (each adaptive, from an infinite threshold);
    // an unknown type is reported and the current weight stays.
    void setWeightFunction(const int type);

    // The gates' test (a NaN fails).
    bool passesGates(float rmse, float coverage, float inlierRatio, float conditionNumber) const;
    // sigma1 / sigma3 of the symmetric 3 x 3 from the upper triangle of the
    // translational block; 999 when sigma3 is 0, infinite (failing the gate)
    // when the decomposition fails.
    static float conditionNumber(const AR::Math::Matrix<float, 6, 6>& normalMatrix);

    float maxRMSE;
    float minCoverage;
    float minInlierRatio;
    float maxDistance;
    float maxConditionNumber;
    bool useRapvis;
    int weightFunctionType;
    AR::CV::PoseRefiner<float> poseRefiner;
    Constraint constraint;
    std::unique_ptr<AR::Math::Optimization::WeightFunction<float>> weightFunction;

    // The figures of the latest estimate that reached the gates.
    struct Figures {
        float rmse = 0.f, coverage = 0.f, inlierRatio = 0.f, conditionNumber = 0.f;
    } figures;

private:
    // The camera scaled to the depth size, made once per camera and size.
    std::shared_ptr<AR::CV::Camera<float>> scaledCamera(const CameraPtr& camera, int width, int height);
    CameraPtr mScaledFrom;
    AR::Math::Vec2F mScaledSize;
    unsigned long long mScaledHash = 0;
};

} // namespace SFMD_Helpers
} // namespace SLAM
