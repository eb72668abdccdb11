// VIO::Tracker3_5Core: the tracker back-end "3.5". It tracks the head pose
// against the map of a mapper interface (map cache or mapper bridge): map
// points of the latest slice are tracked as map-point features, a three-point
// pose and the IRLS refiner turn them into pose measurements, and the EKF
// fuses those with the IMU. At IMU rate it answers with the high-rate pose.
//
// Threads: init, cameraUpdate and writeDebugData run on the sensor-fusion
// command thread; imuUpdate, suspendTracking and resumeTracking on the remote
// caller's thread at the same time (suspend and resume wait for the frame in
// progress through mFrameMutex, which cameraUpdate holds for the whole
// frame); the anchor, map-file and point-cloud calls on their callers'
// threads without a lock. Every change of tracker3P5State happens under
// mStateMutex; reads are lock-free 32-bit loads.
// The post-track handler thread "MprPostTrkHdlr" hands each frame to the
// mapper interface off the frame path.
//
// Always created on the heap through createMethod (the object is large).
#pragma once

#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/Results.h"
#include "Common/VIO/TrackingStatus.h"
#include "Common/VIO/VIOTypes.h"
#include "TrackerInterface/HeadTrackerInterface.h"
#include "Tracker3_5/ConstantGravityMeasurement.h"
#include "Tracker3_5/ExposureConvergence.h"
#include "Tracker3_5/IRLSPoseRefiner.h"
#include "Tracker3_5/ImagePoseHistory.h"
#include "Tracker3_5/MapPointFeature.h"
#include "Tracker3_5/MapPointFeatureManager.h"
#include "Tracker3_5/MapperData.h"
#include "Tracker3_5/MapperInterface.h"
#include "Tracker3_5/RecentUpdateHistory.h"
#include "Tracker3_5/StartTiltCheck.h"
#include "VIO/DebugHelper.h"
#include "VIO/DetectZVFromIMU.h"
#include "VIO/DetectZeroVelocity.h"
#include "VIO/EkfManager.h"
#include "VIO/FrameUpkeep.h"
#include "VIO/FrameTime.h"
#include "VIO/GravityFilter.h"
#include "VIO/KPI.h"
#include "VIO/KeypointDetector.h"
#include "VIO/PoseMeasurement.h"
#include "VIO/PropHighRatePose.h"
#include "VIO/PseudoMeasurements.h"
#include "VIO/ResetState.h"
#include "VIO/STATSTATE.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/SensorProcessor.h"
#include "VIO/State.h"
#include "VIO/StateManager.h"
#include "VIO/Stereo.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Correspondence.h"
#include "AR/CV/ThreePointPose.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Thread.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

using FullStereoCameraCalibration = AR::CV::FullStereoCameraCalibration<float>;

class Tracker3_5Core : public TrackerInterface::HeadTrackerInterface {
public:
    // Stored and compared as numbers (JSON log, mapper records).
    enum class Tracker3P5StateType : int32_t {
        TRACKER_UNINIT = 0,
        FILTER_UNINIT = 1,
        SIX_DoF_MOVING = 2,
        SIX_DoF_STATIONARY = 3,
        THREE_DoF_MOVING = 4,
        THREE_DoF_STATIONARY = 5,
        TRACKING_SUSPENDED = 6,
        TRACKING_RESUMED = 7,
    };

    enum class StateTransitionType : int32_t {
        NEW_FRAME = 0,
        INITIALIZED = 1,
        SUSPEND = 2,
        RESUME = 3,
    };

    // What the three-point pose reads of one correspondence.
    struct CorrespondenceMetadata {
        uint32_t strength = 0;
        uint32_t words[4] = {0, 0, 0, 0};
        int32_t pointId = -1;
        int32_t camId = -1;
        int32_t cameraId = -1;
        const AR::Math::SE3<float>* relPose = nullptr;  // into InitialPoseeTPPInput::cameraPoses
    };
    using TPPCorrespondence = AR::CV::Correspondence<V3, V2, CorrespondenceMetadata>;
    using TPPSolver = AR::CV::ThreePointPose<float, float, TPPCorrespondence>;

    struct InitialPoseeTPPInput {
        float pixelToNormalised = 0.0f;  // 1 / mean effective focal length of camera 0
        std::vector<AR::Math::SE3<float>> cameraPoses;  // reference-to-local, camera order
    };

    // Coverage of one camera image by the tracked map-point features.
    struct ImageStats {
        static constexpr int GRID_HEIGHT = 6;
        static constexpr int GRID_WIDTH = 8;
        uint32_t gridCounts[GRID_HEIGHT * GRID_WIDTH] = {};  // cell = column + GRID_WIDTH * row
        float avgSceneDepth = 0.0f;  // m; 0 without features
    };

    // Runs the mapper interface's postTrack on its own thread. It holds one
    // frame: a frame offered while the thread is busy is dropped, not queued.
    class PostTrackHandler : public AR::Common::Thread {
    public:
        PostTrackHandler(std::shared_ptr<MapperInterface> mapperInterface, const SensorFusionParameters* parameters,
                         const FullStereoCameraCalibration* cameras);
        // Stops the thread and joins it; a postTrack call in progress finishes first.
        ~PostTrackHandler() override;
        PostTrackHandler(const PostTrackHandler&) = delete;
        PostTrackHandler& operator=(const PostTrackHandler&) = delete;

        // Camera-update thread: copies the frame for the thread and wakes it,
        // or drops the frame while the thread is not waiting.
        void process(bool stoppedTrackingFromMap, const ImgPyramids& pyramids, const Results& results,
                     const FeaturesDataVIOtoSLAMVector& vio2slam, const FrameIdSmallVector& frameIds,
                     unsigned int lcRevision);

        void work() override;

    private:
        // Deep copies of the frame's camera pyramids into mPyramids, on the
        // shared worker pool; called with mMutex held.
        void clonePyramids(const ImgPyramids& pyramids);

        bool mStoppedTrackingFromMap = false;
        Results mResults;
        FeaturesDataVIOtoSLAMVector mFeaturesDataVIOtoSLAM;
        FrameIdSmallVector mFrameIds;
        uint32_t mLCRevision = 0;
        ImgPyramids mPyramids;
        std::shared_ptr<MapperInterface> mMapperInterface;
        bool mEventPending = true;  // under mMutex
        std::condition_variable mCondition;
        std::mutex mMutex;
        const SensorFusionParameters* mParameters = nullptr;
        const FullStereoCameraCalibration* mCameras = nullptr;
    };

    // Null when init fails.
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                 const TrackerInterface::CamIdView& camIds);

    Tracker3_5Core();
    ~Tracker3_5Core() override;
    Tracker3_5Core(const Tracker3_5Core&) = delete;
    Tracker3_5Core& operator=(const Tracker3_5Core&) = delete;

    // --- back-end slots
    // The shared memory blocks are not used.
    bool init(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
              const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem) override;
    bool imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                   HRpose& pose) override;
    bool cameraUpdate(const CamImageMap& images, TrackingStatus& status) override;
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override;
    bool removeAnchor(const AR::Common::UUID& id) const override;
    std::vector<AnchorPoint> getAnchorData() const override;
    bool saveMap(FileMap::FMapData& mapData) override;
    bool loadMap(const FileMap::FMapData& mapData) override;
    bool saveAnchor(const AR::Common::UUID& id, FileMap::FMapData& mapData) override;
    bool loadAnchor(const AR::Common::UUID& id, const FileMap::FMapData& mapData,
                    std::optional<AR::Math::SE3<float>> pose) override;
    bool getPointCloud(PointCloud& cloud) const override;
    // Bytes written into the buffer; 0 for none.
    int32_t writeDebugData(DebugDataBuffer& buffer) const override;
    bool suspendTracking(TrackingStatus::TrackingQuality& quality) override;
    bool resumeTracking(TrackingStatus::TrackingQuality& quality) override;
    bool isTrackingSuspended() const override;

    // --- state machine
    // Applies one event under mStateMutex; false only when the event is refused.
    bool updateTrackerState(StateTransitionType transition);
    static std::string to_string(Tracker3P5StateType state);
    // Drops the map-based tracking (features, pose scores) until the next slice.
    void stopTrackingFromMap();

private:
    friend struct Tracker3_5CoreTestAccess;

    // --- initialisation
    bool initCameraCalibration(const CalibrationResult& calibration, const TrackerInterface::CamIdView& camIds);
    bool loadDeviceCalibration(const CalibrationResult& calibration, const TrackerInterface::CamIdView& camIds);
    bool initMembers(const FullStereoCameraCalibration& cameras);
    void updateSFParameters();
    // The largest of the tracking levels, the detection levels + 1 and 1.
    uint32_t numPyramidLevels() const;

    // --- camera update pipeline
    void setupPyramids(const ImgPtrVector& images);
    bool predict(const ImgPyramids& pyramids);
    bool update(const ImgPyramids& pyramids);
    bool updatePrepare(const ImgPyramids& pyramids);
    bool validateInput(const ImgPyramids& pyramids, int& checksum) const;
    void validateOutput(const ImgPyramids& pyramids, const int checksum, const unsigned long long startCycles) const;
    bool testForStationary(const ImgPyramids& pyramids);
    void testForStationaryByDirectPatchMatch(const ImgPyramids& pyramids);
    void updateStationaryState(STATSTATE statState);
    void updateSensorFusionResults(bool afterPredict);

    // --- filter bootstrap, update finish, high-rate pose
    bool bootstrapFilter(const ImgPyramids& pyramids);
    bool testIfReadyToBoostrap(const ImgPyramids& pyramids) const;
    int calcImgMean(const ImgPyramids& pyramids) const;
    // A frame of this mean waits for the exposure: over the threshold while
    // the exposure is still converging (ExposureConvergence).
    bool overexposed(int mean) const;
    void updateFinish(const ImgPyramids& pyramids);
    // The attitude contradicts gravity at rest for frames in a row
    // (AttitudeAtRestCheck); logs when it does.
    bool filterDiverged();
    // After a loss: whether the frame's pose can be vouched for again.
    void updateRecovery(Tracker3P5StateType state, int64_t t);
    // After the frame's update: whether the start's tilt is vouched for yet
    // (StartTiltCheck); takes the output's alignment from the filter's gravity
    // when the check says so.
    void checkStartTilt(Tracker3P5StateType state);
    AR::Math::SE3<float> getPose_cs() const;
    void updateHRP();
    void updateRollingShutterCorrector();
    void updateCameras();
    bool realignVIOPose();

    // --- per-frame JSON log
    void logResultsToJSON();

    // --- map-point features and the filter update
    void populateMapPointFeatures(const ImgPyramids& pyramids);
    void updateMapPointFeatures(const ImgPyramids& pyramids);
    void updateEkfFromMapPointFeaturesOnlyAllCameras(const ImgPyramids& pyramids);
    // The IRLS pose as the frame's pose measurement (mMeasurements) and its
    // normalised innovation squared against the state.
    float poseInnovation(const PoseRefinerOutput& output, const State& state);
    // Of two IRLS poses, under the sum of their measurement covariances.
    float squaredPoseDistance(const PoseRefinerOutput& a, const PoseRefinerOutput& b) const;
    void detectZeroVelocityFromFeatures(const ImgPyramids& pyramids, const AR::Math::SE3<float>& T_cs,
                                        bool setupPatches);
    int flagTrackingErrors(const ImgPyramids& pyramids);
    void updateDetectKeypoints(const ImgPyramids& pyramids);
    void storeTrackedPoints(const ImgPyramids& pyramids);

    // --- pose from map points
    std::optional<SE3Pose> getDeltaPose();
    std::optional<SE3Pose> GetInitialPoseUsingTPP(const InitialPoseeTPPInput& input, const bool exportInput);
    bool computeIRLSPose(const PoseRefinerInput& input, const ImgPyramids& pyramids, PoseRefinerOutput& output);
    bool isTrackingWell(const bool poseValid, PoseRefinerOutput& output, const ImgPyramids& pyramids);
    // Of the map points tried this frame (both cameras), the share tracked.
    float mapTrackingRatio() const;
    AR::Math::SE3<float> getPose_oc(const AR::Math::SE3<float>& T_ob) const;
    void selectOutputPose();
    void exportConstraintsForTPP(float pixelToNormalised);

    // --- glTF debug scene
    int32_t writeGLTF(DebugDataBuffer& buffer) const;

    // --- keyframes and tracking results for the mapper
    void postTrackSimplified(const ImgPyramids& pyramids, const SE3Pose& cameraPose);
    bool selectKeyframe(const ImgPyramids& pyramids);
    float computeImageCoverage(const FrameId& frameId, ImageStats& stats) const;
    FrameIdSmallVector makeTrackingResults(const ImgPyramids& pyramids, unsigned int startIndex);
    void makeTrackingResultsOneFrame(const FrameId& frameId, FeaturesDataVIOtoSLAM& data, unsigned int startIndex);

    // The filter's pseudo-measurements, one of each kind.
    struct Measurements {
        PoseMeasurement poseMeasurement;
        GravityLengthMeasurement gravityLengthMeasurement;
        ConstantGravityMeasurement constantGravityMeasurement;
        ZeroVelocityMeasurement zeroVelocityMeasurement;
        const SensorFusionParameters* parameters = nullptr;
        float weight = 1.0f;
    };

    // Timing sections of the frame pipeline.
    enum TimingIdx : int { TIMING_STEPS = 0, TIMING_UPDATE = 1, TIMING_FINISH = 2, TIMING_TOTAL = 3, NUM_TIMINGS = 4 };

    // Declaration order matters: destruction runs in reverse, and the
    // post-track handler (which reads mapperData, mPyramids, mParameters and
    // mCameras and shares mMapperInterface) must go before those; the engine
    // before the feature manager and keypoint detector that were handed it.
    AR::Common::Vector<IDnPos> mDeltaPosePoints;
    StateManager mStateManager;
    FullStereoCameraCalibration mCameras;
    SensorProcessor mSensorProcessor;
    EkfManager mEkfManager;
    Results mResults;
    MapPointFeatureManager mMapPointFeatureManager;
    std::shared_ptr<MapperInterface> mMapperInterface;
    DetectZeroVelocity mDetectZeroVelocity;
    DetectZVFromIMU mDetectZVFromIMU;
    KeypointDetector mKeypointDetector;
    SensorFusionParameters mParameters;
    KPI mKPI;
    Stereo mStereo;
    std::unique_ptr<PropHighRatePose> mPropHighRatePose;
    // Anchors created and removed since the last JSON record.
    mutable std::mutex mAnchorLogMutex;
    mutable std::unordered_map<AR::Common::UUID, AR::Math::SE3<float>, AR::Common::UUIDHash> mCreatedAnchors;
    mutable std::vector<AR::Common::UUID> mRemovedAnchors;
    RecentUpdateHistory mRecentUpdateHistory;
    ResetState mResetState;
    FrameTime mFrameTime;
    DebugHelper mDebugHelper;
    AR::Common::Timing mTimings[NUM_TIMINGS];
    FILE* mJSONFile = nullptr;
    TaskPerCameraVector mTasksPerCamera;
    FeaturesDataVIOtoSLAMVector mFeaturesDataVIOtoSLAM;
    AR::Common::Vector<IDnPos> mTPPPoints;
    AR::Math::SE3<float> mLastCameraPose;
    IRLSPoseRefiner mIRLSPoseRefiner;
    ImgPyramids mPyramids;
    MapperData mapperData;
    bool mStoppedTrackingFromMap = false;
    AR::Common::Vector<int> mErrorCodes;
    std::unique_ptr<PostTrackHandler> mPostTrackHandler;
    FrameIdSmallVector mFrameIds;
    std::unique_ptr<Ilmo::IlmoInterface> mIlmoInterface;
    GravityFilter mGravityFilter;
    bool mSynchronousMapperMode = false;
    TPPSolver mThreePointPose;
    AR::Common::Vector<TPPCorrespondence> mCorrespondences;

    // Map-point bookkeeping.
    int32_t mMapLCRevision = 0;
    int32_t mLastSliceIndex = -1;
    std::atomic<uint32_t> mComponentCounter{0};
    uint32_t mNumMapFeaturesFromSlice = 0;
    bool mMapRevisionChanged = false;
    bool mRealignAttempted = false;
    bool mPoseMeasurementUsed = false;
    uint32_t mFramesSinceKeyframe = 0;
    ThreeDofUpdateInputs mThreeDofInputs;
    AR::Common::Vector<MapPointFeature> mKeptImageFeatures;

    // Update finish and recent history.
    RecentUpdateHistory::HistoryState mHistoryState = RecentUpdateHistory::UPDATE_PENDING;
    int64_t mLastUpdateTimeNs = -1;  // negative while unset
    int64_t mLast6DoFLossTimeNs = -1;  // last time the pose-score product was 0 in a 6DoF state
    // Counts the six-DoF frames whose attitude contradicts gravity at rest; a
    // diverged filter is lost as after a loss.
    AttitudeAtRestCheck mAttitudeAtRest;
    V3 mInitialGravityDirection{0.0f, 0.0f, 0.0f};  // saved at bootstrap
    // No pose is valid before the tilt of the start is vouched for.
    StartTiltCheck mStartTilt;
    // The image means of the last frames, with the over-exposure check on.
    ExposureConvergence mExposure;
    float mMapFeatureRatio = 0.0f;
    int32_t mNumJSONRecords = 0;

    // Recovery after a loss. Orientation-only tracking starts a new map
    // component at the pose the IMU carried, which is not where the device
    // is: from the frame that fell back to orientation only the poses are not
    // valid and the status says so, until the component tracked holds
    // keyframes from before the loss (the mapper joined it to the old map and
    // the pose was realigned) or SFConfig.Reset.maxInRecoveryTimeMs has passed
    // (the new component is then the world, as after the default back-end's
    // map reset).
    bool mWorldEstablished = false;  // a valid six-DoF pose since the last resume
    bool mInRecovery = false;
    int64_t mLossTimeNs = -1;
    bool mSliceHoldsEarlierKeyframes = false;  // of the last slice taken: keyframes before the loss
    // In recovery: this frame's IRLS pose was taken and lies within the
    // prediction's uncertainty (chi-square, 6 degrees of freedom, 99.9 %).
    bool mPoseAgreesWithPrediction = false;
    static constexpr float kReacquiredPoseGate = 22.46f;
    // A six-DoF frame that tracks fewer than this share of its map points
    // from the IMU's prediction is tracked again from the images' last poses,
    // even when the few it found put the pose within the gate.
    static constexpr float kMostMapPointsLost = 0.5f;

    // Of the frame's map-point update: an IRLS pose was taken within that gate
    // of the IMU's prediction, so that the images and the IMU agree on the
    // motion (moving six-DoF frames without it are not valid).
    bool mFrameSupported = false;
    // Where the images put the rig in the last six-DoF frames: the prediction
    // the features are tracked again from when the IMU's is refuted.
    ImagePoseHistory mImagePoses;

    // Held by cameraUpdate for the whole frame and by suspendTracking and
    // resumeTracking; taken before mStateMutex.
    std::mutex mFrameMutex;
    std::mutex mStateMutex;
    // Written only under mStateMutex; read without it.
    std::atomic<Tracker3P5StateType> tracker3P5State{Tracker3P5StateType::TRACKER_UNINIT};
    Measurements mMeasurements;
    uint32_t mCameraUpdateCount = 0;

    // Camera update pipeline.
    int32_t mNumStationaryFrames = 0;  // frames predicted as exactly stationary

    // --- map services (anchors, map files, point cloud) on their callers' threads
    // The frame thread publishes the anchor window of mapperData and the pose
    // validity under mMapServiceMutex; the services read both under it. The
    // mapper side rewrites an anchor half only after the other one has been
    // published, so a window copied under the lock is never torn.
    void retrieveMapperDataForServices();  // frame thread: retrieveMapperData under the lock
    void setPoseValidity(bool valid);      // frame thread: writes mResults' validity flag
    bool poseValidForServices() const;
    // The JSON log is open and records anchor requests.
    bool anchorRequestsLogged() const;
    mutable std::mutex mMapServiceMutex;
};

} // namespace VIO
