// VIO::MapPointFeatureManager: the features of the Tracker 3.5 back-end and
// their side of every camera frame. Each frame the core calls, in order:
// predictFeatureLocations, selectMapFeaturesToTrack, trackWithMapFeatures,
// (pose refinement) setInliers, addNewMapPointFeatures and at the end
// pruneImageFeatures.
//
// Owns both feature lists (map features from the mapper's map and those
// made from stereo matches; image features from one-camera keypoints), the
// patch tracker, the stereo matcher and the quadtree of image-feature
// positions. Parameters, calibration, state manager and keypoint detector
// belong to the caller and must outlive the manager. The selection and
// inlier lists point into the feature lists and are valid until those change.
//
// Frame thread only; the parallel steps run on a pool borrowed from the
// shared pool of worker pools, one index per item, each writing only its own
// feature or its own camera's lists.
#pragma once

#include "Tracker3_5/MapPointFeature.h"

#include "Common/VIO/ImgPyramids.h"
#include "VIO/FeatureTracker.h"
#include "VIO/KPI.h"
#include "VIO/KeypointDetector.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/Stereo.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/Orthtree.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <memory>
#include <string>
#include <vector>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

class StateManager;
class IRLSPoseRefiner;

class MapPointFeatureManager {
public:
    static constexpr uint32_t MAX_CAMERAS = 2;
    static constexpr uint32_t MAX_TRACKED = 400;
    static constexpr uint32_t MAX_IMAGE_FEATURE_POSITIONS = 100;
    static constexpr int GRID_COLS = 8;
    static constexpr int GRID_ROWS = 6;
    using Rig = AR::CV::FullStereoCameraCalibration<float>;
    using FeaturePtrVector = AR::Common::Vector<MapPointFeature*>;
    using ImageFeatureTree = AR::CV::Orthtree<V2>;

    MapPointFeatureManager();
    ~MapPointFeatureManager();
    MapPointFeatureManager(const MapPointFeatureManager&) = delete;
    MapPointFeatureManager& operator=(const MapPointFeatureManager&) = delete;

    void init(const SensorFusionParameters* parameters, const Rig& calibration, StateManager* stateManager,
              KeypointDetector& keypointDetector, Ilmo::IlmoInterface* ilmo);
    void setIlmoInterface(Ilmo::IlmoInterface* ilmo);

    void clearMapFeatures() { mMapFeatures.clear(); }

    // pose: world into the rig's camera-reference frame.
    void predictFeatureLocations(const SE3Pose& pose, const ImgPyramids& pyramids, KPI::Stats& stats);
    // The budget comes from the parameters; the argument is not used.
    void selectMapFeaturesToTrack(int unused = 0);
    void trackWithMapFeatures(const SE3Pose& pose, const ImgPyramids& pyramids, float timeSeconds,
                              KPI::Stats& stats);
    // The frame's prediction, selection and tracking again from another pose,
    // as if the first had not been made: each track's measurement of the last
    // frame and the ids tracked in it are those the first prediction found.
    void trackAgainFrom(const SE3Pose& pose, const ImgPyramids& pyramids, float timeSeconds, KPI::Stats& stats);
    void detectOutliersFromCornerness(const ImgPyramids& pyramids, KPI::Stats& stats);
    void detectOutliersFromStereoError(const ImgPyramids& pyramids);
    // Marks the tracked features whose squared pixel error at the refined pose
    // is below threshold; per camera, map features first.
    std::pair<AR::Common::ArrayView<MapPointFeature*>, AR::Common::ArrayView<MapPointFeature*>> setInliers(
        const ImgPyramids& pyramids, const SE3Pose& pose, const float& thresholdSq);
    // all: empty the image features; else keep those tracked in a camera and
    // not promoted.
    void pruneImageFeatures(bool all);

    // New features after the frame's pose is known; true when the frame
    // should become a keyframe. pose: world into the rig reference.
    bool addNewMapPointFeatures(const SE3Pose& pose, const ImgPyramids& pyramids, bool firstKeyframe,
                                bool stereoMapper, KPI::Stats& stats);
    void createMaskForNewFeats(const ImgPyramids& pyramids);
    void spawnNewMapPointFeatureTracks(const Stereo::StereoFeatureMatchVector& matches, const ImgPyramids& pyramids,
                                       const SE3Pose& pose, bool keyframe, KPI::Stats& stats);

    // The frame's features in image coordinates into the debug scene, one
    // scene per camera (with "SFConfig.Visualize.trackingInfo").
    void addToVisualization() const;
    // Per camera image a BMP with the tracked features, their predicted and
    // measured pixels and their IRLS weights (with exportTrackedFeats).
    void exportDebugInfo(const ImgPyramids& pyramids, int frameIndex, const IRLSPoseRefiner& refiner) const;

    // Pixel of X in camera c at the camera pose T (world to camera c) by the
    // still-camera model; false behind the 0.01 m plane or off the spline.
    bool projectStill(int c, const SE3Pose& T, const V3& X, V2& pixel) const;

    // Read by the core and the pose refiner.
    AR::Common::Vector<MapPointFeature> mMapFeatures;
    AR::Common::Vector<MapPointFeature*> mSelectedMapFeatures;
    AR::Common::Vector<MapPointFeature> mImageFeatures;

    // Ids of the selected map features tracked in the last tracked frame;
    // the next selection prefers them.
    AR::Common::FlatSet<int32_t> mTrackedMapFeatureIds;

    // The keyframe rule on the frame's counts: enough new points against the
    // tracked ones.
    static bool keyframeDue(const SensorFusionParameters& parameters, const KPI::Stats& stats,
                            int numTrackedMapFeatures, bool firstKeyframe, bool stereoMapper);

    int numTrackedMapFeatures() const { return mNumTrackedMapFeatures; }
    const FeaturePtrVector& cameraSelection(int c) const { return mCameraSelections[c]; }
    const AR::Common::Vector<V2>& keypointMask(int c) const { return mKeypointMasks[uint32_t(c)]; }
    float meanDepth(int c) const { return mMeanDepth[uint32_t(c)]; }
    int nextImageFeatureId() const { return mNextImageFeatureId; }
    const V2& cameraOffset(int c) const { return mCameraOffsets[uint32_t(c)]; }
    const Stereo& stereo() const { return mStereo; }
    FeatureTracker* featureTracker() { return mFeatureTracker.get(); }
    const AR::Common::SmallVector<AR::Common::Vector<V2>, MAX_CAMERAS>& predictedMapFeaturePixels() const {
        return mPredictedMapFeaturePixels;
    }
    const AR::Common::SmallVector<AR::Common::Vector<V2>, MAX_CAMERAS>& predictedImageFeaturePixels() const {
        return mPredictedImageFeaturePixels;
    }

private:
    SE3Pose cameraPose(int c, const SE3Pose& pose) const;
    // The prediction of one feature list in camera c.
    void predictList(AR::Common::Vector<MapPointFeature>& features, int c, const FrameId& frameId, const SE3Pose& T,
                     bool normalTest, std::atomic<int>* inView);
    void selectForCamera(int c, int budget);
    void markInliers(int c, const ImgPyramids& pyramids, const SE3Pose& pose, float thresholdSq);
    void createSimpleMask(const ImgPyramids& pyramids);
    int gridCell(const V2& pixel) const;

    AR::Common::Timing mTiming;
    AR::Common::Timing mStatsTiming;
    const SensorFusionParameters* mParameters = nullptr;
    StateManager* mStateManager = nullptr;
    const Rig* mCalibration = nullptr;
    KeypointDetector* mKeypointDetector = nullptr;
    int32_t mNextImageFeatureId = 0;
    AR::Common::SmallVector<AR::Common::Vector<V2>, MAX_CAMERAS> mKeypointMasks;
    Stereo mStereo;
    std::unique_ptr<FeatureTracker> mFeatureTracker;
    AR::Common::SmallVector<AR::CV::ImageStackT::ConstPtr, MAX_CAMERAS> mImageStacks;
    AR::Common::SmallVector<float, MAX_CAMERAS> mMeanDepth;
    int32_t mMaskGrid[3][GRID_COLS * GRID_ROWS] = {};
    AR::Common::SmallVector<V2, MAX_CAMERAS> mCameraOffsets;
    int32_t mNumTrackedMapFeatures = 0;
    // Of trackAgainFrom: the ids tracked in the last frame, and each track's
    // last-measured pixel (map features, then image features, camera by camera).
    AR::Common::FlatSet<int32_t> mIdsTrackedBeforeFrame;
    AR::Common::Vector<V2> mLastMeasuredPixels;
    FeaturePtrVector mSelectionCandidates[MAX_CAMERAS];
    FeaturePtrVector mCameraSelections[MAX_CAMERAS];
    FeaturePtrVector mInliers[MAX_CAMERAS];
    struct {
        AR::Common::SmallVector<SE3Pose, MAX_CAMERAS> camFromWorld;
        AR::Common::SmallVector<SE3Pose, MAX_CAMERAS> worldFromCam;
        AR::Common::SmallVector<int, MAX_CAMERAS> numMonoCandidates;
        AR::Common::SmallVector<V2, MAX_IMAGE_FEATURE_POSITIONS> imageFeaturePositions;
    } temporaries;
    std::unique_ptr<ImageFeatureTree> mImageFeatureTree;
    bool mExportTrackedFeats = false;
    bool mPlotOnlyTrackedFeats = false;
    bool mPlotOnlyInliers = false;
    AR::Common::SmallVector<AR::Common::Vector<V2>, MAX_CAMERAS> mPredictedMapFeaturePixels;
    AR::Common::SmallVector<AR::Common::Vector<V2>, MAX_CAMERAS> mPredictedImageFeaturePixels;

    // The debug scene's point lists, refilled on every call; (x, y, layer).
    struct SceneLists {
        using Points = AR::Common::Vector<V3>;
        Points visible[MAX_CAMERAS], selected[MAX_CAMERAS], outliers[MAX_CAMERAS], measured[MAX_CAMERAS],
            errors[MAX_CAMERAS];
        Points imageSelected[MAX_CAMERAS], imageOutliers[MAX_CAMERAS], imageMeasured[MAX_CAMERAS],
            imageErrors[MAX_CAMERAS];
        Points labelPositions[MAX_CAMERAS];
        std::vector<std::string> labelTexts[MAX_CAMERAS];
    };
    mutable SceneLists mSceneLists;
};

} // namespace VIO
