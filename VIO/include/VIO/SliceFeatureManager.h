// VIO::SliceFeatureManager: the slice features of the SLAM mapper adapter.
// It holds one SliceFeature per map point of the newest slice, predicts where
// they lie in each camera of the frame, picks the ones to track (a one-camera
// and a two-camera variant, both spread over the image by a grid selector and
// both leaving out points the filter already holds) and sets up the
// per-camera filter measurement of the picked ones.
//
// Owned by the adapter and used on the tracker's thread only; the prediction
// borrows the shared worker pool, one job per feature. Selected pointers stay
// valid until the slice features are refilled.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/VIOTypes.h"
#include "VIO/FeatureMeasurement.h"
#include "VIO/InStateFeature.h"
#include "VIO/KPI.h"
#include "VIO/KeypointSelector.h"
#include "VIO/OutStateFeatureManager.h"
#include "VIO/SliceFeature.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <array>
#include <cstdint>

namespace VIO {

class SensorFusionParameters;
class StateManager;

class SliceFeatureManager {
public:
    static constexpr uint32_t MAX_CAMERAS = 2;
    // A feature qualifies for tracking only this far inside the image.
    static constexpr float BORDER = 32.0f;
    // Nearer than this a point is not projected.
    static constexpr float MIN_DEPTH = 0.01f;
    // Features per prediction job on the worker pool.
    static constexpr uint32_t PREDICTION_BLOCK = 256;

    using GridSelector = KeypointSelector<FeatureBase*, 8, 8, 20>;
    using CandidateLists = AR::Common::SmallVector<FeatureBasePtrVector, MAX_CAMERAS>;
    using Calibration = AR::CV::FullStereoCameraCalibration<float>;

    SliceFeatureManager();
    SliceFeatureManager(const SliceFeatureManager&) = delete;
    SliceFeatureManager& operator=(const SliceFeatureManager&) = delete;
    // Logs each feature's trial and tracked counts.
    ~SliceFeatureManager();

    void init(const SensorFusionParameters* params, const Calibration& calibration, const StateManager* stateManager);
    // Drops the slice features (and the selection that pointed into them).
    void reset();
    // Rebuilds the id set after the slice features were refilled.
    void setupIds();
    bool isSliceFeatureId(int id) const { return mSliceFeatureIds.count(id) != 0; }

    AR::Common::Vector<SliceFeature>& getFeatures() { return mSliceFeatures; }
    const AR::Common::Vector<SliceFeature>& getFeatures() const { return mSliceFeatures; }
    const FeatureBasePtrVector& getSelectedFeatures() const { return mSelectedFeatures; }
    void clearSelectedFeatures() { mSelectedFeatures.clear(); }

    // One camera: the camera of pyramid 0.
    const FeatureBasePtrVector& selectFeaturesToTrackOld(const InStateFeatureVector& inState,
                                                         const OutStateFeatureVector& outState, int maxFeatures,
                                                         const ImgPyramids& pyramids,
                                                         const TaskPerCameraVector& tasks, KPI::Stats& stats);
    // Every camera whose task tracks: the union of their choices, camera 0's first.
    const FeatureBasePtrVector& selectFeaturesToTrack(const InStateFeatureVector& inState,
                                                      const OutStateFeatureVector& outState, int maxFeatures,
                                                      const ImgPyramids& pyramids, const TaskPerCameraVector& tasks,
                                                      KPI::Stats& stats);
    // Interleaves the lists (list 0, list 1, list 0, ...) into out, at most maxFeatures.
    static void selectFeaturesFromCandidates(const CandidateLists& candidates, int maxFeatures,
                                             FeatureBasePtrVector& out);
    // One more trial for every listed feature.
    static void checkSelectedForTracking(const FeatureBasePtrVector& features);

    // Pixel, in-view flag and predicted depth of every slice feature in the
    // frame's camera; pose maps world coordinates into the rig's reference frame.
    void predictFeatureLocations(const SE3Pose& pose, const FrameId& frameId, KPI::Stats& stats);
    void noMeasReset(int camIdx);

    // Selected features tracked in that camera image / in any image of the frame.
    int countTracked(const FrameId& frameId) const;
    int countTracked(const ImgPyramids& pyramids) const;

    // The camera's measurement over the selected features.
    FeatureMeasurement& setupMeasurementForCamera(int camIdx, const V3& gyro);
    // The camera's measurement as it stands (a reported empty one for a bad index).
    FeatureMeasurement& getMeasurement(int camIdx) { return measurement(camIdx); }

private:
    void fillExcludedIds(const InStateFeatureVector& inState, const OutStateFeatureVector& outState);
    bool qualifies(const FeatureBase& feature, int camIdx) const;
    bool isCamera(int camIdx) const { return camIdx >= 0 && uint32_t(camIdx) < mNumCameras; }
    FeatureMeasurement& measurement(int camIdx);

    AR::Common::Timing mTiming;
    AR::Common::Timing mSelectionTiming;  // the prediction and the selection steps
    const SensorFusionParameters* mParams = nullptr;
    const StateManager* mStateManager = nullptr;
    const Calibration* mCalibration = nullptr;
    AR::Common::Vector<SliceFeature> mSliceFeatures;
    AR::Common::FlatSet<int> mSliceFeatureIds;
    FeatureBasePtrVector mSelectedFeatures;
    CandidateLists mCandidates;
    AR::Common::FlatSet<int> mExcludedIds;
    uint32_t mNumCameras = 0;
    std::array<FeatureMeasurement, MAX_CAMERAS> mMeasurements;
    std::array<GridSelector, MAX_CAMERAS> mSelectors;
    std::array<AR::Math::Vector<float, 2>, MAX_CAMERAS> mImageSizes;
    FeatureMeasurement mNoMeasurement;  // answered for a camera index out of range
};

} // namespace VIO
