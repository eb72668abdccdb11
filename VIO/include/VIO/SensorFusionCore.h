// The default tracker back-end ("3.2"): an EKF visual-inertial odometry
// tracker with an optional SLAM mapper and relocaliser behind it.
//
// Threads: construction, init, cameraUpdate, writeDebugData and destruction
// run on the sensor-fusion command thread; imuUpdate, suspend/resume and the
// anchor and point-cloud queries come from the remote caller's thread and may
// overlap a camera update. The tracking state is an atomic written through
// setVIOState under a small lock, so that a suspension from the caller's
// thread is never overwritten by a frame that was already running.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/Results.h"
#include "Common/VIO/TrackingStatus.h"
#include "Common/VIO/VIOTypes.h"
#include "TrackerInterface/HeadTrackerInterface.h"
#include "VIO/DebugHelper.h"
#include "VIO/DetectZVFromIMU.h"
#include "VIO/DetectZeroVelocity.h"
#include "VIO/EkfManager.h"
#include "VIO/FeatureInfo.h"
#include "VIO/FrameUpkeep.h"
#include "VIO/FrameTime.h"
#include "VIO/GravityFilter.h"
#include "VIO/IVIOMapper.h"
#include "VIO/ImageMotionChecker.h"
#include "VIO/InStateFeature.h"
#include "VIO/InStateFeatureManager.h"
#include "VIO/KPI.h"
#include "VIO/KeypointDetector.h"
#include "VIO/OutStateFeature.h"
#include "VIO/OutStateFeatureManager.h"
#include "VIO/PropHighRatePose.h"
#include "VIO/ResetState.h"
#include "VIO/STATSTATE.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/SensorProcessor.h"
#include "VIO/State.h"
#include "VIO/StateManager.h"
#include "VIO/Stereo.h"
#include "VIO/VIOMapping.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

using FullStereoCameraCalibration = AR::CV::FullStereoCameraCalibration<float>;
using FullCamera = AR::CV::FullCamera<float>;

// Logs each camera measurement at VERBOSE.
void printCamMeasurements(const Vec2Vector& points);

class SensorFusionCore : public TrackerInterface::HeadTrackerInterface {
public:
    enum VIOState : int32_t {
        VIOSTATE_INIT = 0,
        VIOSTATE_TRACKING = 1,
        VIOSTATE_ACTIVATE_RELOCATOR = 2,
        VIOSTATE_RELOCATED = 3,
        VIOSTATE_TESTING_RELOCATED_POSE = 4,
        VIOSTATE_SUSPENDED = 5,
    };

    // Update statistics of the run, reported when the object goes away.
    struct DebugUpdateStatus {
        int32_t numEkfUpdates = 0;
        int32_t numSkippedUpdates = 0;
        int32_t numZeroVelocityFrames = 0;

        void updateStats(bool skipped, STATSTATE statState);
        ~DebugUpdateStatus();
    };

    // The tracking state as the pipeline reads it. It converts to VIOState like
    // the plain variable; only setVIOState (and suspend/resume) write it.
    class TrackingStateVariable {
    public:
        VIOState load() const { return mValue.load(std::memory_order_acquire); }
        operator VIOState() const { return load(); }  // NOLINT: reads like the plain variable

    private:
        friend class SensorFusionCore;
        std::atomic<VIOState> mValue{VIOSTATE_INIT};
    };

    // Null when init fails.
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                 const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem);

    SensorFusionCore();
    ~SensorFusionCore() override;
    SensorFusionCore(const SensorFusionCore&) = delete;
    SensorFusionCore& operator=(const SensorFusionCore&) = delete;

    // The shared memory blocks are not used by this back-end.
    bool init(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
              const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem) override;
    bool imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                   HRpose& pose) override;
    // False only when the frame does not pass the input check.
    bool cameraUpdate(const CamImageMap& images, TrackingStatus& status) override;
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override;
    bool removeAnchor(const AR::Common::UUID& id) const override;
    std::vector<AnchorPoint> getAnchorData() const override;
    bool getPointCloud(PointCloud& cloud) const override;
    int32_t writeDebugData(DebugDataBuffer& buffer) const override;
    bool suspendTracking(TrackingStatus::TrackingQuality& quality) override;
    bool resumeTracking(TrackingStatus::TrackingQuality& quality) override;
    bool isTrackingSuspended() const override;

private:
    friend struct SensorFusionCoreTestAccess;

    // --- lifecycle
    bool initMembers(const FullStereoCameraCalibration& cameras);
    bool initCameraCalibration(const CalibrationResult& calibration, const TrackerInterface::CamIdView& camIds);
    bool loadDeviceCalibration(const CalibrationResult& calibration, const TrackerInterface::CamIdView& camIds);
    bool initMapperAndRelocator(TrackerInterface::SharedMemBlocks* sharedMem);
    void resetStateAndCovariance();
    void reset(bool full);
    void setStateUninitialized();
    void updateRollingShutterCorrector();
    void updateStatState(STATSTATE statState);
    void testForStationaryByDirectPatchMatch(const ImgPyramids& pyramids);
    bool isTracking(bool stationary) const;
    // IMU thread: false (reported once per run) for a pair beyond the sensor's
    // configured range or not finite; no sensor delivers such readings.
    bool imuPairInRange(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel);
    // A filter whose navigation state or covariance diagonal is no longer
    // finite is reset as after a tracking loss; true when that happened.
    bool resetIfStateNotFinite();

    // Writes the tracking state unless the caller's thread suspended or resumed
    // tracking since the current frame began (then the caller's state stands).
    // False when the write was refused.
    bool setVIOState(VIOState next);
    // Applies a pending suspend/resume edit to mResults.trackingStatus (command thread).
    void applyPendingQualityEdit();
    // The process-wide debug frame counter: adds one and logs "Frame# %d".
    static int countDebugFrame();

    // --- camera-frame pipeline
    void setupPyramids(const ImgPtrVector& images);
    bool predict(const ImgPyramids& pyramids, bool& stationary);
    bool update(const ImgPyramids& pyramids, bool stationary, TrackingStatus& status);
    bool updatePrepare(const ImgPyramids& pyramids, int& added);
    bool testForStationary(const ImgPyramids& pyramids);
    void flagTrackingErrors(const ImgPyramids& pyramids);
    int calcImgMean(const ImgPyramids& pyramids);

    // --- filter bootstrap
    bool bootstrapFilter(const ImgPyramids& pyramids);
    // The gravity filter's alignment from the state's gravity, velocity, body
    // rate and gravity variances; nothing without a gravity block.
    void updateGravityAlignment();
    bool bootstrapInitialFeatures(const ImgPyramids& pyramids);
    void bootstrap_addNewInstateFeatures(const FullCamera& camera, const ImgPyramid& pyramid,
                                         const ImgPyramids& pyramids, Stereo::StereoFeatureMatchVector& matches);
    void setupInstateFeatInEKF(const ImgPyramid& pyramid, const Vec2Vector& points);
    void removeFromFront(size_t n, Stereo::StereoFeatureMatchVector& matches) const;

    // --- in-state feature update
    void updateInstateFeatures(const ImgPyramids& pyramids, int& numTracked);
    void doInstateStereoMatch(const ImgPyramids& pyramids, int referenceCameraIdx);
    void detectOutliersAndResetTrackStatus(const ImgPyramids& pyramids, InStateFeatureVector& inStateFeatures,
                                           const FeatureBasePtrVector& mapFeatures);
    void detectZeroVelocityFromFeatures(const ImgPyramids& pyramids, bool flagA, bool flagB);
    void updateEkfFromInstateFeaturesAllCameras(const ImgPyramids& pyramids);
    void updateEkfFromInstateFeaturesOneCamera(const FrameId& frameId);
    void updateEkfFromInstateFeaturesOneCamera_logged(const FrameId& frameId);
    void updateInStateFeatureDepthPoints(const FrameId& frameId);

    // --- out-of-state features and keyframes
    bool checkForNewKeyframe() const;
    bool checkForCornerDetection();
    void updateDetectKeypoints(const ImgPyramids& pyramids);
    void updateOutOfStateFeatures(const ImgPyramids& pyramids, int numTracked);
    int budgetMaxNumNewFeat() const;
    void featureAugmentationAndBatchUpdate(const ImgPyramids& pyramids, int numRanked);
    void doOneBatchUpdate(const FeatWeightsOS& weights, SFType depth, int stateIdx, OutStateFeature& feature);
    void setupFeatureInfo(ARTimestamp t, bool clearOnly);
    void logFeatureInfo(ARTimestamp t);

    // --- update finish, output pose and relocalisation
    void updateSensorFusionResults(bool afterPredict);
    SE3Pose getPose_cs() const;
    SE3Pose getPose_oc(const SE3Pose& T_ob) const;
    void selectOutputPose();
    void updateFinish(const ImgPyramids& pyramids, bool stationary, TrackingStatus& status);
    IVIORelocator::Result updateRelocator(const ImgPyramids& pyramids);
    void resetFromRelocalization();
    int getNumTrackedMapPoints(const ImgPyramids& pyramids, bool stationary);
    void updateHRP();
    void updateDebugData(const ImgPyramids& pyramids, bool writeImages);
    // The relocalisation state machine of the update finish, and its test of a relocated pose.
    void updateTrackingState(int numTrackedMapPoints);
    // The attitude contradicts gravity at rest for frames in a row (AttitudeAtRestCheck).
    bool attitudeContradictsGravity();
    void testRelocatedPose(int numTrackedMapPoints);
    // The filter's rig at a frame.
    struct ConfirmedPose {
        SE3Pose camera_cs;  // world into the reference camera
        SE3Pose body_sb;    // the body in the world
        V3 velocity;        // of the body in the world
        // The filter's variances of its attitude, position and velocity errors.
        V3 attitudeVariance, positionVariance, velocityVariance;
        int mapPointsTracked = 0;
        ARTimestamp t = 0;
    };
    // The poses (and velocity) at time t of a rig that kept the motion between
    // two of the last confirmed frames, for whole steps of theirs up to
    // kMaxKeptMotionNs ahead (the last one's pose when the frames are not
    // evenly spaced or t is farther); false with none confirmed.
    static constexpr int64_t kMaxKeptMotionNs = 250000000;
    bool keptMotionPose(ARTimestamp t, ConfirmedPose& pose) const;
    // A new filter at body (the body in the map's world) moving at velocity;
    // toTest: tested against the map before its poses are valid, as after a
    // relocalisation.
    void startFilterAt(const SE3Pose& body, const V3& velocity, bool toTest);
    // The relocalised start's attitude and position variances: the relocaliser's precision.
    void startAtRelocatedPrecision();
    // The relocalised pose did not stand: the relocaliser is asked again.
    void giveUpRelocatedPose();
    // The frame contradicted the prediction: the filter and its features go,
    // and the next frame starts a new one at the kept motion. The rest of the
    // fault (the samples up to that frame) is not integrated into it.
    void holdForRestart();
    // The new filter at the kept motion at time t, tested against the map
    // when there is one; false with no pose confirmed (a bootstrap instead).
    bool restartAtKeptMotion(ARTimestamp t);
    // The pose scores of a filter whose start the images confirmed: as
    // instantRecovery sets them, whatever it is configured to.
    void resetPoseScoreAtOnce();

    // --- debug scene and per-frame JSON log
    int32_t writeGLTF(DebugDataBuffer& buffer) const;
    void logResultsToJSON(bool stationary);

    // --- frame input and output checks
    bool validateInput(const ImgPyramids& pyramids, int& checksum) const;
    void validateOutput(const ImgPyramids& pyramids, int checksum, uint64_t startCycles) const;
    // The process-wide counts of updates over 30 ms and over 100 ms.
    static void getSlowUpdateCounts(int& over30ms, int& over100ms);

    struct DebugTracks {
        DebugHelper::FeatureTracks featureTracks;
        DebugHelper::HeatMap heatMapInState;
        DebugHelper::HeatMap heatMapOutState;
        DebugHelper::HeatMap heatMapMap;
    };

    // Timing records of mTimings.
    enum TimingIdx { TIMING_PREDICT = 0, TIMING_FEATURES = 1, TIMING_UPDATE = 2, TIMING_PART = 3, TIMING_TOTAL = 4 };

    // Declaration order matters: the managers keep references to mStateManager
    // and mCameras from construction on.
    StateManager mStateManager;
    FullStereoCameraCalibration mCameras;
    FullStereoCameraCalibration mSlidingWindowCameras;
    std::unique_ptr<Ilmo::IlmoInterface> mIlmoInterface;
    SensorProcessor mSensorProcessor;
    InStateFeatureManager mInStateFeatureManager;
    OutStateFeatureManager mOutStateFeatureManager;
    EkfManager mEkfManager;
    DetectZeroVelocity mDetectZeroVelocity;
    DetectZVFromIMU mDetectZVFromIMU;
    GravityFilter mGravityFilter;
    Results mResults;
    // The bridge before its adapters: they are destroyed first and free their
    // payloads through it (and the mapper's thread may still be inside it).
    VIOMapping mVIOMapping;
    std::unique_ptr<IVIORelocator> mVIORelocator;
    std::unique_ptr<IVIOMapper> mVIOMapper;
    // The next relocaliser request runs on the frame's thread: the last answer came too late.
    bool mRelocateOnFrameThread = false;
    AR::Common::Vector<uint32_t> mRelocInlierIds;
    AR::Common::Vector<V3> mRelocInlierPositions;
    KeypointDetector mKeypointDetector;
    SensorFusionParameters mParameters;
    KPI mKPI;
    Stereo mStereo;
    std::unique_ptr<PropHighRatePose> mPropHighRatePose;
    int32_t mNumJSONRecords = 0;
    bool mInitialized = false;
    bool mBootstrapWhileInitialized = false;
    bool mStateVectorInitialized = false;
    // The filter diverged (see attitudeContradictsGravity): its poses are not
    // valid until the filter is initialised again.
    bool mFilterDiverged = false;
    AttitudeAtRestCheck mAttitudeAtRest;
    // The frame's reference-camera measurements against the prediction
    // (PredictionAgreement), and whether they contradicted it; read and
    // cleared at the frame's end.
    PredictionAgreement::Frame mPredictionAgreement;
    bool mPredictionContradicted = false;
    // The last three frames whose images confirmed this filter's prediction
    // (PredictionAgreement::confirms), the last first; none known from a
    // filter's start.
    ConfirmedPose mConfirmed[3];
    int mConfirmedKnown = 0;
    // The frame contradicted the prediction: the filter starts again where the
    // kept motion puts it (holdForRestart) rather than resetting or relocalising.
    bool mRestartAtKeptMotion = false;
    // Set by holdForRestart, served by the next frame's start.
    bool mRestartPending = false;
    // Test seam (set only through the test access): the in-state features are
    // tracked and kept but give the filter no measurement, so that the
    // sliding-window updates carry the estimate alone.
    bool mSkipInStateUpdate = false;
    int32_t mLastKeyframeFrameIdx = 0;
    int32_t mNextFeatureId = 0;
    AR::Common::Vector<FeatureInfo> mFeatureInfos;
    ResetState mResetState;
    ImageMotionChecker mImageMotionChecker;
    FrameTime mFrameTime;
    DebugHelper mDebugHelper;
    AR::Common::Timing mTimings[5];
    FILE* mJSONFile = nullptr;
    Stereo::StereoFeatureMatchVector mStereoMatches;
    bool mNewKeyframe = false;
    bool mDetectKeypoints = false;
    double mRecoveryStartTimeMs = 0.0;
    int32_t mNumMapFeaturesSelectedForTracking = 0;
    TrackingStateVariable mVIOState;
    int32_t mNumFramesWaitedForReloSlice = 0;
    int32_t mNumFramesTestedRelocatedPose = 0;
    float mRelocatedPoseTrackabilityScore = 0.0f;
    // The pose under test is the kept motion's (not the relocaliser's): the
    // map points its source frame tracked, the test frames in which map
    // features were selected to test it with and the map points they tracked.
    bool mTestingKeptMotion = false;
    int32_t mKeptMotionMapPoints = 0;
    int32_t mTestFramesWithMapFeatures = 0, mTestMapPointsTracked = 0;
    TaskPerCameraVector mCameraTasks;
    ImgPyramids mPyramids;
    DebugTracks mDebugTracks;
    DebugUpdateStatus mDebugUpdateStatus;
    AR::Common::Vector<V3> mTrajectory;

    // Suspension bookkeeping shared with the caller's thread (see setVIOState).
    enum QualityEdit : int32_t { QUALITY_EDIT_NONE = 0, QUALITY_EDIT_SUSPEND = 1, QUALITY_EDIT_RESUME = 2 };
    mutable std::mutex mVIOStateLock;
    uint32_t mSuspendEpoch = 0;       // counts suspend/resume calls; under mVIOStateLock
    uint32_t mFrameSuspendEpoch = 0;  // the epoch the running frame began with; under mVIOStateLock
    QualityEdit mPendingQualityEdit = QUALITY_EDIT_NONE;  // under mVIOStateLock
    // Heat-map and JSON writers switched off because their file patterns were refused.
    bool mHeatMapsEnabled = false;
    // A run of IMU pairs refused as beyond the sensor's range is reported once (IMU thread).
    std::atomic<bool> mImuRangeRefusalReported{false};
};

} // namespace VIO
