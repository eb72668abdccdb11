// VIO::IRLSPoseRefiner: the rig pose from 3-D map points and their 2-D
// observations in both cameras, by iteratively re-weighted least squares:
// the damped pose refinement run on the Tukey-weighted IRLSConstraint. From
// the refined pose it derives a pose measurement covariance and inlier counts
// and hands out each camera's final weights.
//
// Per use: computeCorrespondences, computeIRLSPose, then optionally
// computePoseMeasurementCov and getWeightsForCamera. The constraint's views
// point into the camera lists, which are rebuilt only after the views are
// emptied. init binds the calibration, which must outlive the refiner.
//
// Calling thread only (the constraint spreads its per-correspondence work over
// the shared worker pool and waits); one caller at a time.
#pragma once

#include "Tracker3_5/IRLSConstraint.h"
#include "Tracker3_5/MapPointFeature.h"

#include "Common/VIO/VIOTypes.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/PoseRefiner.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"

#include <memory>
#include <optional>

namespace VIO {

struct PoseRefinerInput {
    SE3Pose initialPose;  // body into world
    SE3Pose B;            // body into the rig's camera-reference frame
};

struct PoseRefinerOutput {
    SE3Pose pose;
    int32_t numInliersTrackedL = 0;
    int32_t numInliersTrackedR = 0;
    int32_t numInliersUntrackedL = 0;
    int32_t numInliersUntrackedR = 0;
    int32_t numInliers = 0;
    int32_t numCorrespondences = 0;
    float inlierRatio = 0.0f;  // filled by the caller
    // Translation first, then rotation, as the pose increment.
    AR::Math::Matrix<float, 6, 6> covariance;
};

// A map point with its normalised observation in one camera.
struct IDnPos {
    int32_t id = -1;
    V3 pos3D{0.0f, 0.0f, 0.0f};  // world
    V2 pos2D{0.0f, 0.0f};        // normalised camera coordinates
    // The old observation still fits the point's old position (realignment).
    bool valid = false;
    int32_t camIdx = 0;
};

class IRLSPoseRefiner : public AR::CV::PoseRefiner<float> {
public:
    static constexpr int NUM_CAMERAS = IRLSConstraint::NUM_CAMERAS;
    using M6x6 = AR::Math::Matrix<float, 6, 6>;
    using Rig = AR::CV::FullStereoCameraCalibration<float>;
    using CorrespondenceVector = AR::Common::Vector<IRLSCorrespondence>;

    IRLSPoseRefiner();
    ~IRLSPoseRefiner();
    IRLSPoseRefiner(const IRLSPoseRefiner&) = delete;
    IRLSPoseRefiner& operator=(const IRLSPoseRefiner&) = delete;

    void init(const SensorFusionParameters* parameters, const Rig& calibration);

    // Appends the feature's measurement in frameId's camera when it is tracked there.
    void addCorrespondence(const MapPointFeature& feature, bool tracked, const FrameId& frameId);
    // The tracked list, then the untracked one, per camera below numCameras;
    // true with at least 6 correspondences in all.
    bool computeCorrespondences(const MapPointFeaturePtrVector& tracked, const MapPointFeatureVector& untracked,
                                int numCameras, ARTimestamp timestamp);
    void computeCorrespondences(const AR::Common::Vector<IDnPos>& records, unsigned numCameras);

    // True when a refined pose was written to out.
    bool computeIRLSPose(const PoseRefinerInput& input, SE3Pose& out, bool exportInput, int frameIndex);
    void exportInputToFile(const PoseRefinerInput& input, const char* fileName) const;
    // The information matrix at output.pose (whose counts it writes); empty
    // with fewer than 6 inliers.
    std::optional<M6x6> accumulateJacobians(const PoseRefinerInput& input, PoseRefinerOutput& output);
    bool computePoseMeasurementCov(const PoseRefinerInput& input, PoseRefinerOutput& output);
    // Feature id to the weight at the last evaluated pose; the first of a
    // repeated id wins. Empty while no pose was evaluated on the lists of the
    // last computeCorrespondences (computeIRLSPose refused them).
    AR::Common::FlatMap<int, SFType> getWeightsForCamera(int camIdx) const;

    // Only written empty here and read by the export.
    CorrespondenceVector mCorrespondences;
    CorrespondenceVector camCorrespondences[NUM_CAMERAS];
    float mPixelErrorVar = 0.0f;
    float minTukeyOutlierThreshSq = 0.0f;
    float maxTukeyOutlierThreshSq = 0.0f;
    const Rig* cameras = nullptr;
    bool applyLensDistortionCorrectionInIRLS = true;
    std::unique_ptr<IRLSConstraint> mConstraint;

private:
    uint32_t totalCorrespondences() const {
        return camCorrespondences[0].size() + camCorrespondences[1].size();
    }
    float meanFocalLength(int camIdx) const;
    // The constraint's records were set up on the current camera lists.
    bool mListsEvaluated = false;
    // Views of both camera lists at the cameras' offsets from input.B.
    void setupConstraint(const PoseRefinerInput& input);
};

} // namespace VIO
