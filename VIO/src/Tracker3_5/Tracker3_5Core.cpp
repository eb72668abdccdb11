// Construction, initialisation and teardown of the Tracker 3.5 back-end.
#include "Tracker3_5/Tracker3_5Core.h"

#include "Tracker3_5/MapCache/MapCache.h"
#include "Tracker3_5/MapperBridge.h"
#include "VIO/TrackingRig.h"

#include "Common/VIO/Debugging.h"
#include "Common/VIO/FeatureDebugLogger.h"
#include "Visualization/Visualization.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include "IlmoInterface.h"

#include <algorithm>

namespace VIO {

namespace {

// Variance of a configured standard deviation.
constexpr float sq(float x) { return x * x; }

} // namespace

// Builds the core and runs init in one go. When init fails, the half-built core is destroyed on
// return and the caller gets null, so it never holds a tracker that is not initialised.
std::unique_ptr<TrackerInterface::HeadTrackerInterface>
Tracker3_5Core::createMethod(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                             const TrackerInterface::CamIdView& camIds) {
    std::unique_ptr<TrackerInterface::HeadTrackerInterface> core(new Tracker3_5Core());
    if (!core->init(config, calibration, camIds, nullptr))
        return nullptr;
    return core;
}

Tracker3_5Core::Tracker3_5Core() : mCameras(AR::CV::CalibrationInfo()), mEkfManager(mStateManager) {
    AR_LOG_DEBUG("VIO::Tracker3_5Core compiled for %s", "float");
}

// Logs the final filter state unless a reset is still requested, then closes the JSON log that
// initMembers may have opened.
Tracker3_5Core::~Tracker3_5Core() {
    AR_LOG_INFO("Tracker3_5Core::~Tracker3_5Core");
    if (!mResetState.mResetRequested)
        mDebugHelper.logState("Final EKF State:", mStateManager.getState().getNavStates());
    if (mJSONFile != nullptr) {
        fclose(mJSONFile);
        mJSONFile = nullptr;
    }
}

// The larger of the tracking levels and the detection levels plus one, but at least 1: with 4 of
// each the result is 5. It reads mParameters, so it gives the configured number only after
// mParameters.init. The mapper and the per-camera tasks both take their level count from here and
// so agree.
uint32_t Tracker3_5Core::numPyramidLevels() const {
    return uint32_t(std::max(std::max(mParameters.Tracker.numTrackingLevels,
                                      mParameters.KeypointDetector.numDetectionLevels + 1),
                             1));
}

// Sets this back-end's own parameter values. init calls it before mParameters.init(config), so
// these values are already in place when the config is read, and the later steps of init work with
// whatever that leaves.
void Tracker3_5Core::updateSFParameters() {
    SensorFusionParameters& p = mParameters;
    p.KeypointDetector.harrisThreshold = 200;
    p.KeypointDetector.fastThreshold = SensorFusionParameters::Vec3i(80, 60, 3);
    p.KeypointDetector.maskFullCells = false;
    p.Tracker.minNCCVal = 85;
    p.Tracker.minNCCDifference = 5.0f;
    p.Tracker.minContrast = 0;
    p.Tracker.thresholdNCCAtTopLevels = true;
    // The patch tracker warps from the 18x18 reference patches that map-point
    // features cut around their pixel: positions inside them need patchBased.
    p.Tracker.patchBased = true;
    p.Measurementnoise.varPixelNoise = 1.0f;
    // The var fields hold variances while the literals inside sq are standard deviations: the 0.1
    // below is stored as 0.01.
    p.Processnoise.varWBias = sq(1.5e-8f);
    p.Initialuncertainty.var0Vsb = sq(0.1f);
    p.Initialuncertainty.var0Kg = SensorFusionParameters::Vec3f(sq(0.0005f), sq(0.0005f), sq(0.0005f));
    p.Initialuncertainty.var0Ka = SensorFusionParameters::Vec3f(sq(0.002f), sq(0.002f), sq(0.002f));
    p.Autocal.estimateDelta = false;
    p.Autocal.estimateKa = false;
    p.Autocal.estimateKg = false;
    p.StereoCfg.minScoreDiffForAccept = 5;
    p.StereoCfg.matchingMeasure = 0;
    p.TarqConfig.HcdParams.StartLevel = 0;
    p.TarqConfig.HcdParams.ThresholdL0 = 11;
    p.TarqConfig.HcdParams.bAsyncEnable = true;
    if (!p.SliceMappingCfg.synchronousPostTrack)
        p.SimplifiedTracker.framesDelayBeforeMapperChecks = 0;
    p.PoseQuality.zeroInitialScore = true;
    p.SimplifiedTracker.useGridMask = true;
}

// Sets everything up in order of dependency: parameters first, then cameras, mapper, Ilmo
// interface and members, and last the post-track thread, the pose refiner and the gravity filter.
// Each failing step returns false before the tracker state is advanced. Once cameras are loaded, a
// further call fails in initCameraCalibration.
bool Tracker3_5Core::init(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                          const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks*) {
    FeatureDebugLogger::initLoggingDir();
    updateSFParameters();

    bool useMapCache = false;
    // Only a parse error stops init here. With any other result useMapCache keeps false unless the
    // call has set it, and the bridge is chosen below.
    if (config.ifExistsGetDescendentAttribute("Tracker3_5.mapCache", useMapCache, "") ==
        AR::Common::ParseResult::ParseError) {
        AR_LOG_ERROR("Error parsing Tracker3_5.mapCache attribute in config");
        return false;
    }
    if (!mParameters.init(config)) {
        AR_REPORT("0");
        return false;
    }
    if (!initCameraCalibration(calibration, camIds))
        return false;

    if (useMapCache)
        mMapperInterface = std::make_shared<MapCache>(mCameras);
    else
        mMapperInterface = std::make_shared<MapperBridge>(mCameras);
    // The level count depends on the parsed config, so this has to follow mParameters.init.
    if (!mMapperInterface->init(numPyramidLevels(), mParameters.SimplifiedTracker.minNewFeaturesForFirstKf, config)) {
        AR_LOG_ERROR("Mapper initialization failed (likely allocation failure)");
        return false;
    }

    if (!createIlmoInterface(mParameters.TarqConfig.enable, config, mIlmoInterface))
        return false;
    if (!initMembers(mCameras))
        return false;

    if (config.ifExistsGetDescendentAttribute("Vesk.SLAM.Mapper.synchronousMode", mSynchronousMapperMode, "") ==
        AR::Common::ParseResult::ParseError)
        return false;

    AR_LOG_WARNING("Tracker 3.5 always creates a relocator and ignores SFConfig.Relocator.enabled!");
    // Reported but not fatal: init carries on with the flag set.
    if (mParameters.VIOMode.useInitMode) {
        AR_LOG_ERROR("Tracker 3.5 does not use SFConfig.VIOMode.useInitMode - make sure to remove it from your "
                     "config file!");
        AR_REPORT("!mParameters.VIOMode.useInitMode");
    }

    // The gravity direction is checked before the post-track thread starts, so
    // that a refused direction never leaves a thread behind to stop.
    V3 gravityDirection;
    if (!normaliseGravityDirection(mParameters.StateInit.outputGravityDirection,
                                   "SFConfig.Stateinit.gravityDirection_b", gravityDirection))
        return false;

    // One slot per camera, so the camera count must be final by now.
    mFeaturesDataVIOtoSLAM.resize(mCameras.size());
    mFrameIds.resize(mCameras.size());

    // With synchronousPostTrack set, no handler is created here. If the thread does not start, the
    // handler is dropped again, so a handler that remains has been started.
    if (!mParameters.SliceMappingCfg.synchronousPostTrack) {
        mPostTrackHandler.reset(new PostTrackHandler(mMapperInterface, &mParameters, &mCameras));
        if (!mPostTrackHandler->start()) {
            AR_LOG_ERROR("Tracker3_5Core: the post-track thread could not be started");
            mPostTrackHandler.reset();
            return false;
        }
    }
    mIRLSPoseRefiner.init(&mParameters, mCameras);
    mGravityFilter.setTargetDirection(gravityDirection);

    // Advancing the state comes last. loadDeviceCalibration takes cameras only in TRACKER_UNINIT,
    // so an earlier change of state would leave the rig empty.
    updateTrackerState(StateTransitionType::INITIALIZED);
    return true;
}

// Loads the calibration once and checks that it fits the configuration: an IMU calibration or a
// way to estimate it, and the exact number of cameras. Cameras that are already loaded are
// refused, not replaced.
bool Tracker3_5Core::initCameraCalibration(const CalibrationResult& calibration,
                                           const TrackerInterface::CamIdView& camIds) {
    if (mCameras.size() > 0) {
        AR_LOG_ERROR("Cameras already loaded (num cameras=%zu)", size_t(mCameras.size()));
        AR_REPORT("0");
        return false;
    }
    // The result is not looked at because loadDeviceCalibration returns true on both of its paths;
    // a rig without usable cameras shows up in the count below.
    loadDeviceCalibration(calibration, camIds);

    const V3& ombc = mParameters.StateInit.imuCalib.ombc;
    // An all-zero ombc counts as no IMU calibration. That is an error unless estimateOmbc is on or
    // the dataset is simulated; a non-zero one together with estimateOmbc only draws a warning.
    if (AR::Math::isZero(ombc)) {
        if (!mParameters.Autocal.estimateOmbc && !mParameters.DebugConfig.isSimulatedDataset) {
            AR_LOG_ERROR("No IMU calibration loaded, and estimateOmbc disabled. If no IMU calibration is available "
                         "then estimateOmbc/estimateTbc (Autocal) must be enabled.");
            return false;
        }
    } else if (mParameters.Autocal.estimateOmbc) {
        AR_LOG_WARNING("Ombc is loaded from config and Ombc autocal is enabled. We recommend IMU calibration, then "
                       "disabling autocal.");
    }

    const bool stereo = mParameters.StereoCfg.useStereoVIO;
    // The count must match exactly: two cameras without useStereoVIO fail just as one camera with
    // it does.
    if (mCameras.size() != (stereo ? 2u : 1u)) {
        AR_LOG_ERROR("Number of cameras loaded doesn't match config (num cameras found=%zu, useStereoVIO=%d",
                     size_t(mCameras.size()), stereo ? 1 : 0);
        AR_REPORT("0");
        return false;
    }
    return true;
}

// The IMU calibration is taken on each call, but the cameras only while the tracker is in
// TRACKER_UNINIT, so a later call cannot swap the rig under a running tracker.
bool Tracker3_5Core::loadDeviceCalibration(const CalibrationResult& calibration,
                                           const TrackerInterface::CamIdView& camIds) {
    mParameters.StateInit.imuCalib = calibration.getImuCalibration();
    if (tracker3P5State.load() != Tracker3P5StateType::TRACKER_UNINIT)
        return true;
    mCameras = selectTrackingCameras(calibration, camIds);
    return true;
}

// Hands mParameters, mCameras and mStateManager to the members by address, so these objects must
// stay where they are for as long as the members use them. It runs after createIlmoInterface
// because it passes that interface on.
bool Tracker3_5Core::initMembers(const FullStereoCameraCalibration& cameras) {
    mEkfManager.setParameters(&mParameters, &mCameras);
    mResetState.init(&mParameters);
    mKeypointDetector.init(&mParameters);

    // A borrowed pointer: mIlmoInterface keeps the ownership. It is null unless both TARQ and its
    // NCC tracking are enabled.
    Ilmo::IlmoInterface* const nccEngine =
        mParameters.TarqConfig.enable && mParameters.TarqConfig.enableNccTrack ? mIlmoInterface.get() : nullptr;
    mMapPointFeatureManager.init(&mParameters, cameras, &mStateManager, mKeypointDetector, nccEngine);

    mStereo.init(&mParameters);
    if (cameras.size() > DetectZeroVelocity::MAX_CAMERAS)
        AR_REPORT("cameras.size() <= DetectZeroVelocity::MAX_CAMERAS");
    mDetectZeroVelocity.init(&mParameters, &mCameras);
    mDetectZVFromIMU.init(&mParameters);
    mMeasurements.parameters = &mParameters;
    mMeasurements.constantGravityMeasurement.setParameters(&mParameters);

    mPropHighRatePose.reset(new PropHighRatePose(mParameters));

    if (mParameters.Logging.logToJSON) {
        // Closes a log left from an earlier call, which would otherwise leak. If the new file
        // cannot be opened, mJSONFile stays null and set-up goes on without it.
        if (mJSONFile != nullptr)
            fclose(mJSONFile);
        mJSONFile = fopen(mParameters.Logging.JSONfilename.c_str(), "w");
        if (mJSONFile == nullptr)
            AR_LOG_WARNING("Could not open the JSON log \"%s\"; no JSON records are written",
                           mParameters.Logging.JSONfilename.c_str());
    }

    mTasksPerCamera.clear();
    const int32_t levels = int32_t(numPyramidLevels());
    // Two tasks are made whatever the number of cameras, with the same level count that the mapper
    // was given.
    for (int32_t camera = 0; camera < 2; ++camera) {
        TaskPerCamera task;
        task.cameraIdx = camera;
        task.numPyramidLevels = levels;
        task.trackInStateFeatures = true;
        task.trackOutOfStateFeatures = true;
        task.trackMapFeatures = true;
        // Keypoints for new map-point candidates are wanted in every camera.
        task.detectKeypoints = true;
        mTasksPerCamera.push_back(task);
    }

    // The interface has to initialise before the feature manager and the keypoint detector receive
    // it, and before it sets up mPyramids. The image size comes from camera 0 alone.
    if (mParameters.TarqConfig.enable && mIlmoInterface) {
        AR_LOG_DEBUG("Ilmo init - entering");
        const AR::Math::Vector<float, 2> size = cameras[0].getIntrinsics().getSize();
        if (!mIlmoInterface->init(mParameters.StereoCfg.useStereoVIO, mParameters, int(size(0)), int(size(1)))) {
            AR_LOG_ERROR("Ilmo init failed despite being enabled!");
            AR_REPORT("false");
            return false;
        }
        AR_LOG_DEBUG("Ilmo init success!");
        mMapPointFeatureManager.setIlmoInterface(mIlmoInterface.get());
        if (mParameters.TarqConfig.enableHCD) {
            mKeypointDetector.setIlmoInterface(mIlmoInterface.get());
            AR_LOG_DEBUG("TARQ HCD enabled for key point detection");
        }
        if (!mIlmoInterface->setupPyramidsForTARQ(mTasksPerCamera.data(), mTasksPerCamera.size(), mPyramids,
                                                  mParameters.TarqConfig.ScalerParams.octaves)) {
            AR_LOG_ERROR("Ilmo setupPyramidsForTARQ failed!");
            return false;
        }
    }

    mSensorProcessor.setParameters(&mParameters);
    {
        // The scene is optional; without one, initialisation still succeeds.
        Visualization::Visualization::VisualizationPointer scene = Visualization::Visualization::getInstance();
        if (scene)
            setupVisualization(scene, mCameras);
    }
    return true;
}

} // namespace VIO
