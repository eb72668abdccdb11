// The sensor-fusion core: object, lifecycle, suspension and the frame pipeline.
#include "VIO/SensorFusionCore.h"

#include "VIO/FeatureMapper.h"
#include "VIO/FrameUpkeep.h"
#include "VIO/IVIOMapping.h"
#include "VIO/ImageChecks.h"
#include "VIO/SLAMMapper.h"
#include "VIO/SLAMRelocator.h"
#include "VIO/TrackingRig.h"

#include "Common/VIO/Debugging.h"
#include "Common/VIO/FeatureDebugLogger.h"
#include "Visualization/Visualization.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include "IlmoInterface.h"
#include "nubo_pcycles.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <type_traits>
#include <utility>

namespace VIO {

namespace {

// The function-local static is built on the first call, so the lock exists whenever another file's
// static initialiser already needs the factories.
std::mutex& factoriesLock() {
    static std::mutex lock;
    return lock;
}

// Hands out a reference to the shared set, so a caller must hold factoriesLock() for as long as it
// uses it. The set starts as the defaults on the first call.
MappingFactories& installedFactories() {
    static MappingFactories factories = defaultMappingFactories();
    return factories;
}

// The SLAM mapper adapter works on the core's mapping bridge once that is an
// IVIOMapping; a build whose bridge is not has no SLAM mapper.
template <class Mapping>
std::unique_ptr<IVIOMapper> makeSLAMMapper(Mapping& mapping) {
    // The test has to sit in a template: the branch not taken is then discarded without being
    // compiled, so a bridge type unrelated to IVIOMapping still builds. In that case the factory
    // exists but returns null, which initMapperAndRelocator turns into a failed init.
    if constexpr (std::is_base_of<IVIOMapping, Mapping>::value) {
        return std::unique_ptr<IVIOMapper>(new SLAMMapper(&mapping));
    } else {
        (void)mapping;
        AR_LOG_ERROR("The SLAM mapper needs the mapping bridge, which is not part of this build");
        return nullptr;
    }
}

// Compile-time probe: this general form answers false, and the specialisation below is chosen when
// calling setRelocatorFeatureDatabase on the bridge is a valid expression. makeSLAMRelocator can
// thus build against a bridge with or without that method.
template <class Mapping, class = void>
struct TakesFeatureDatabase : std::false_type {};
template <class Mapping>
struct TakesFeatureDatabase<Mapping, std::void_t<decltype(std::declval<Mapping&>().setRelocatorFeatureDatabase(
                                         std::declval<Relocator::IFeatureDatabase::Ptr>()))>> : std::true_type {};

// The relocaliser adapter with its own relocaliser; its feature database goes
// to the bridge, which feeds it the map's changes.
template <class Mapping>
std::unique_ptr<IVIORelocator> makeSLAMRelocator(Mapping& mapping) {
    // Held as the concrete type at first, because the feature database has to be fetched from it
    // before it is handed on as a plain IVIORelocator.
    std::unique_ptr<SLAMRelocator> relocator(new SLAMRelocator());
    if constexpr (TakesFeatureDatabase<Mapping>::value)
        mapping.setRelocatorFeatureDatabase(relocator->getRelocatorFeatureDatabase());
    else
        (void)mapping;
    return std::unique_ptr<IVIORelocator>(std::move(relocator));
}


} // namespace

// Reports a failed check by its text at the caller's place, and goes on.
#define SFC_REPORT(text) AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

// The two SLAM factories take the core's bridge by reference, so what they build must not be used
// after that core's bridge is gone. The feature mapper needs no bridge.
MappingFactories defaultMappingFactories() {
    MappingFactories factories;
    factories.slamMapper = [](VIOMapping& mapping) { return makeSLAMMapper(mapping); };
    factories.slamRelocator = [](VIOMapping& mapping) { return makeSLAMRelocator(mapping); };
    factories.featureMapper = [] { return std::unique_ptr<IVIOMapper>(new FeatureMapper()); };
    return factories;
}

// Replaces the whole set at once. A core reads the set during its init, so a change made here
// affects cores initialised afterwards and leaves existing mappers as they are.
void setMappingFactories(const MappingFactories& factories) {
    std::lock_guard<std::mutex> lock(factoriesLock());
    installedFactories() = factories;
}

// Returns a copy, which lets the caller run the factories after the lock is released. A factory
// may therefore call setMappingFactories itself without deadlocking.
MappingFactories getMappingFactories() {
    std::lock_guard<std::mutex> lock(factoriesLock());
    return installedFactories();
}

// ---------------------------------------------------------------- lifecycle

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
SensorFusionCore::createMethod(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                               const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem) {
    std::unique_ptr<SensorFusionCore> core(new SensorFusionCore());
    // On failure the half-initialised core is destroyed on return, so the destructor must cope
    // with a core whose init stopped at any step.
    if (!core->init(config, calibration, camIds, sharedMem))
        return nullptr;
    return core;
}

// The camera sets are placeholders until initCameraCalibration fills them. The feature and EKF
// managers are constructed on mStateManager, so they all work on one filter state. A result
// timestamp of -1 marks that no frame has produced a result yet.
SensorFusionCore::SensorFusionCore()
    : mCameras(AR::CV::CalibrationInfo()), mSlidingWindowCameras(AR::CV::CalibrationInfo()),
      mInStateFeatureManager(mStateManager, mCameras), mOutStateFeatureManager(mStateManager),
      mEkfManager(mStateManager) {
    mResults.timestamp = -1;
    AR_LOG_DEBUG("VIO::SensorFusionCore compiled for %s", "float");
}

SensorFusionCore::~SensorFusionCore() {
    AR_LOG_INFO("SensorFusionCore::~SensorFusionCore");
    // mHeatMapsEnabled is set once initMembers has sized the maps. Without that test, a core whose
    // init failed early would try to save maps that were never set up.
    if (mParameters.DebugConfig.saveFeatureHeatMaps && mHeatMapsEnabled) {
        const std::string& pattern = mParameters.DebugConfig.featureHeatMapFilename;
        const std::pair<DebugHelper::HeatMap*, const char*> maps[] = {{&mDebugTracks.heatMapInState, "IS"},
                                                                      {&mDebugTracks.heatMapMap, "Map"},
                                                                      {&mDebugTracks.heatMapOutState, "OOS"}};
        for (const auto& map : maps) {
            std::string name;
            if (DebugHelper::formatFilename(pattern, map.second, name))
                map.first->saveStitch(name);
        }
    }
    // With a reset still pending the state is about to be discarded, so it is not logged as the
    // final one.
    if (!mResetState.mResetRequested)
        mDebugHelper.logState("Final EKF State:", mStateManager.getState().getNavStates());
    if (mJSONFile != nullptr) {
        fclose(mJSONFile);
        mJSONFile = nullptr;
    }
}

// A skipped frame returns before the stationarity test, so zero-velocity frames are a subset of
// the EKF updates. The destructor relies on this when it takes their percentage of numEkfUpdates
// and not of the total.
void SensorFusionCore::DebugUpdateStatus::updateStats(bool skipped, STATSTATE statState) {
    if (skipped) {
        ++numSkippedUpdates;
        return;
    }
    ++numEkfUpdates;
    if (statState == NEAR_STATIONARY || statState == EXACTLY_STATIONARY)
        ++numZeroVelocityFrames;
}

SensorFusionCore::DebugUpdateStatus::~DebugUpdateStatus() {
    // With 90 updates, 10 skips and 45 zero-velocity frames the lines read 90.00, 10.00 and 50.00
    // percent. A total of zero prints nothing and avoids the division; the last line has its own
    // guard, since all frames may have been skipped.
    const int32_t total = numEkfUpdates + numSkippedUpdates;
    if (total <= 0)
        return;
    AR_LOG_DEBUG("%d/%d EKF updates (%.2f percent)", numEkfUpdates, total, 100.0 * numEkfUpdates / total);
    AR_LOG_DEBUG("%d/%d updates skipped (%.2f percent)", numSkippedUpdates, total, 100.0 * numSkippedUpdates / total);
    AR_LOG_DEBUG("%d/%d frames have zero velocity (%.2f percent)", numZeroVelocityFrames, numEkfUpdates,
                 numEkfUpdates > 0 ? 100.0 * numZeroVelocityFrames / numEkfUpdates : 0.0);
}

// The order matters. Parameters come first because every later step reads them, and the cameras
// must be loaded before initMembers hands them out. The mapper and relocator are created early but
// initialised last, when cameras and filter state are ready and initMembers has had its chance to
// create the feature mapper. The first failing step ends the sequence with false.
bool SensorFusionCore::init(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                            const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem) {
    FeatureDebugLogger::initLoggingDir();
    if (!mParameters.init(config)) {
        SFC_REPORT("0");
        return false;
    }
    // The adapters this build lacks are refused here rather than missed later.
    if (!initMapperAndRelocator(sharedMem))
        return false;
    if (!initCameraCalibration(calibration, camIds))
        return false;
    if (!createIlmoInterface(mParameters.TarqConfig.enable, config, mIlmoInterface))
        return false;
    if (!initMembers(mCameras))
        return false;
    if (mVIORelocator && !mVIORelocator->init(mParameters, mCameras, config)) {
        AR_LOG_ERROR("Relocator initialization failed");
        return false;
    }
    if (mVIOMapper && !mVIOMapper->init(mParameters, mCameras, mStateManager, config)) {
        AR_LOG_ERROR("Mapper initialization failed (likely allocation failure)");
        return false;
    }
    // The configured gravity direction is normalised before the filter gets it; a direction the
    // helper rejects fails the whole init.
    V3 direction;
    if (!normaliseGravityDirection(mParameters.StateInit.outputGravityDirection,
                                   "SFConfig.Stateinit.outputGravityDirection", direction))
        return false;
    mGravityFilter.setTargetDirection(direction);
    return true;
}

// Creates the objects without initialising them; init does that later. The relocator is considered
// when slice mapping is on, so with slice mapping off both pointers stay null here and the call
// still succeeds. The factories are copied out once, so both come from the same set.
bool SensorFusionCore::initMapperAndRelocator(TrackerInterface::SharedMemBlocks*) {
    if (!mParameters.SliceMappingCfg.enabled)
        return true;
    const MappingFactories factories = getMappingFactories();
    // An empty factory and a factory returning null are separate failures with separate messages:
    // the first means no mapper was installed, the second that building it did not work.
    if (!factories.slamMapper) {
        AR_LOG_ERROR("SFConfig.SliceMapping.enabled needs the SLAM mapper, which is not part of this build");
        return false;
    }
    mVIOMapper = factories.slamMapper(mVIOMapping);
    if (!mVIOMapper) {
        AR_LOG_ERROR("SLAM mapper creation failed");
        return false;
    }
    if (!mParameters.Relocator.enabled)
        return true;
    if (!factories.slamRelocator) {
        AR_LOG_ERROR("SFConfig.Relocator.enabled needs the SLAM relocator, which is not part of this build");
        return false;
    }
    mVIORelocator = factories.slamRelocator(mVIOMapping);
    if (!mVIORelocator) {
        AR_LOG_ERROR("SLAM relocator creation failed");
        return false;
    }
    return true;
}

bool SensorFusionCore::initCameraCalibration(const CalibrationResult& calibration,
                                             const TrackerInterface::CamIdView& camIds) {
    // Cameras may be loaded once per core. The managers are given pointers to mCameras, so
    // replacing the set under them is refused.
    if (mCameras.size() > 0) {
        AR_LOG_ERROR("Cameras already loaded (num cameras=%zu)", size_t(mCameras.size()));
        SFC_REPORT("0");
        return false;
    }
    loadDeviceCalibration(calibration, camIds);
    if (!AR::Math::isZero(mParameters.StateInit.imuCalib.ombc) && mParameters.Autocal.estimateOmbc) {
        AR_LOG_WARNING("Ombc is loaded from config and Ombc autocal is enabled. We recommend IMU calibration, then "
                       "disabling autocal.");
        SFC_REPORT("!AR::Math::isZero(mParameters.StateInit.imuCalib.ombc)");
    }
    // The count must match exactly: stereo with one camera fails, and so does mono with two. This
    // check is what catches a camera missing from the calibration, since the loading step above
    // reports success regardless.
    const size_t wanted = mParameters.StereoCfg.useStereoVIO ? 2 : 1;
    if (mCameras.size() != wanted) {
        AR_LOG_ERROR("Number of cameras loaded doesn't match config (num cameras found=%zu, useStereoVIO=%d",
                     size_t(mCameras.size()), mParameters.StereoCfg.useStereoVIO ? 1 : 0);
        return false;
    }
    // The sliding window may use fewer cameras than the tracker: stereo tracking with GN.useStereo
    // off gives it just the left camera.
    if (mParameters.GN.useStereo)
        mSlidingWindowCameras = mCameras.clone();
    else
        mSlidingWindowCameras = mCameras.selectCameras(mCameras[AR::CV::DEFAULT_LEFT_CAM_IDX].getCamId());
    return true;
}

bool SensorFusionCore::loadDeviceCalibration(const CalibrationResult& calibration,
                                             const TrackerInterface::CamIdView& camIds) {
    // The IMU calibration is taken over on every call, the cameras only before initialisation is
    // complete. After that the tracking parts depend on the camera set, so it stays as it is.
    mParameters.StateInit.imuCalib = calibration.getImuCalibration();
    if (mInitialized)
        return true;
    mCameras = selectTrackingCameras(calibration, camIds);
    return true;
}

// Wires parameters and cameras into the members, then builds the per-camera work list.
// mInitialized is set at the very end, so an early return leaves predict and updatePrepare
// refusing frames.
bool SensorFusionCore::initMembers(const FullStereoCameraCalibration& cameras) {
    mEkfManager.setParameters(&mParameters, &mCameras);
    mResetState.init(&mParameters);
    mGravityFilter.setParameters(&mParameters);
    resetStateAndCovariance();
    mKeypointDetector.init(&mParameters);
    mStereo.init(&mParameters);
    if (cameras.size() > DetectZeroVelocity::MAX_CAMERAS)
        SFC_REPORT("cameras.size() <= DetectZeroVelocity::MAX_CAMERAS");
    mDetectZeroVelocity.init(&mParameters, &mCameras);
    mDetectZVFromIMU.init(&mParameters);
    // Until this point the pointer is null, which imuUpdate uses as its sign that the core is not
    // initialised.
    mPropHighRatePose.reset(new PropHighRatePose(mParameters));

    if (mParameters.Logging.logToJSON) {
        // Closing an earlier log first keeps a repeated call from leaking its handle. Failing to
        // open the new one is a warning and not an init failure, as tracking does not depend on
        // it.
        if (mJSONFile != nullptr)
            fclose(mJSONFile);
        mJSONFile = fopen(mParameters.Logging.JSONfilename.c_str(), "w");
        if (mJSONFile == nullptr)
            AR_LOG_WARNING("Could not open the JSON log \"%s\"; no JSON records are written",
                           mParameters.Logging.JSONfilename.c_str());
    }

    if (mParameters.MappingCfg.enabled) {
        const MappingFactories factories = getMappingFactories();
        if (!factories.featureMapper) {
            AR_LOG_ERROR("SFConfig.Mapping.enabled needs the feature mapper, which is not part of this build");
            return false;
        }
        // Created here but initialised by init after this method returns, through the same
        // mVIOMapper->init call that serves the SLAM mapper.
        mVIOMapper = factories.featureMapper();
        if (!mVIOMapper) {
            AR_LOG_ERROR("Feature mapper creation failed");
            return false;
        }
    }

    mInStateFeatureManager.init(&mParameters, nullptr);
    mOutStateFeatureManager.init(&mParameters, mCameras, nullptr);

    mCameraTasks.clear();
    // One pyramid must serve both tracking and detection, and detection needs one level more than
    // it searches. With 3 tracking levels and 4 detection levels this gives max(3, 5, 1) = 5. The
    // final 1 keeps the base image even if both settings are zero or negative.
    const int levels = std::max(std::max(mParameters.Tracker.numTrackingLevels,
                                         mParameters.KeypointDetector.numDetectionLevels + 1),
                                1);
    TaskPerCamera left;
    left.cameraIdx = 0;
    left.numPyramidLevels = levels;
    left.trackInStateFeatures = true;
    left.trackOutOfStateFeatures = true;
    left.trackMapFeatures = true;
    left.detectKeypoints = true;  // new features start in the left camera
    mCameraTasks.push_back(left);
    if (mParameters.StereoCfg.useStereoVIO) {
        const bool track = mParameters.StereoCfg.useStereoTrack;
        const bool trackOutState = mParameters.StereoCfg.useStereoOutstateTrack;
        TaskPerCamera right;
        right.cameraIdx = 1;
        if (track || trackOutState) {
            right.numPyramidLevels = levels;
            right.trackInStateFeatures = track;
            right.trackOutOfStateFeatures = trackOutState;
            right.trackMapFeatures = track ? true : trackOutState;
        } else {
            // With no stereo tracking the right image still gets its base level, but no coarser
            // levels are built for it.
            right.numPyramidLevels = 1;
        }
        mCameraTasks.push_back(right);
    }

    // The maps take their size from the first camera and have one slot per camera task, so a
    // stereo pair shares the left image's dimensions.
    if (mParameters.DebugConfig.saveFeatureHeatMaps && cameras.size() > 0) {
        const AR::Math::Vector<float, 2> size = cameras[0].getIntrinsics().getSize();
        const AR::Math::Vec2I imageSize(int(size(0)), int(size(1)));
        const int numCameras = int(mCameraTasks.size());
        mDebugTracks.heatMapInState.init(imageSize, numCameras);
        mDebugTracks.heatMapOutState.init(imageSize, numCameras);
        mDebugTracks.heatMapMap.init(imageSize, numCameras);
        mHeatMapsEnabled = true;
    }

    mSensorProcessor.setParameters(&mParameters);
    {
        Visualization::Visualization::VisualizationPointer scene = Visualization::Visualization::getInstance();
        if (scene)
            setupVisualization(scene, mCameras);
    }
    mInitialized = true;
    return true;
}

// Puts the filter at the identity pose with zero vectors and marks it uninitialised, so the next
// tracked frame bootstraps it. The state change goes through setVIOState and is therefore refused
// while tracking is suspended.
void SensorFusionCore::resetStateAndCovariance() {
    mStateManager.resetStateAndCovariance(SE3Pose(), V3(), V3(), true);
    mStateVectorInitialized = false;
    setVIOState(VIOSTATE_INIT);
}

// Discards the filter state and everything derived from it, so that the next tracked frame
// bootstraps again. It changes neither the VIO state nor the frame counter; a caller that needs
// those changed does so itself. The full form also clears the reset bookkeeping and the image
// motion check, which a reset made during running keeps.
void SensorFusionCore::reset(bool full) {
    AR_LOG_DEBUG("SensorFusionCore::reset(): init ");
    mInStateFeatureManager.reset();
    mOutStateFeatureManager.reset();
    // With slice mapping on, the map outlives a filter reset and the mapper is left alone. The
    // feature mapper is reset together with the features it was fed from.
    if (!mParameters.SliceMappingCfg.enabled && mVIOMapper)
        mVIOMapper->reset();
    if (mPropHighRatePose)
        mPropHighRatePose->resetState();
    mSensorProcessor.reset();
    mLastKeyframeFrameIdx = 0;
    mStateManager.setZeroVelocity();
    mStateManager.clearState();
    mStateVectorInitialized = false;
    mRestartPending = false;
    mGravityFilter.reset();
    // This reset serves a pending request. Left set, it would make the next
    // filter reset again on the first quasi-static frame after its bootstrap.
    mResetState.mResetRequested = false;
    if (full) {
        mResetState.reset();
        mImageMotionChecker.reset();
    }
}

// A lighter form of reset: features, gravity filter and buffered sensor data stay. mRestartPending
// is also left as it is, so updatePrepare can still try to restart at the kept motion before it
// falls back to a bootstrap.
void SensorFusionCore::setStateUninitialized() {
    mLastKeyframeFrameIdx = 0;
    mStateManager.clearState();
    mStateVectorInitialized = false;
    if (mPropHighRatePose)
        mPropHighRatePose->resetState();
}

void SensorFusionCore::updateStatState(STATSTATE statState) {
    if (!mPropHighRatePose)
        return;
    // The high-rate pose may answer with a different state from the one passed in, and the
    // decisions below follow its answer. Near-stationary just tells the reset logic that the
    // device rests; exactly stationary may also zero the filter's velocity, if zero-velocity
    // updates are configured.
    const STATSTATE applied = mPropHighRatePose->updateStationaryState(statState);
    if (applied == NEAR_STATIONARY || applied == EXACTLY_STATIONARY)
        mResetState.setStationary();
    if (applied == EXACTLY_STATIONARY && mParameters.Pseudomeasurements.useZeroVelocityUpdate)
        mStateManager.setZeroVelocity();
}

// Reached from testForStationary through the callback given to stationaryAfterPatchMatch. The
// detector's verdict leaves no return value; its effect is seen in the high-rate pose and the
// state manager.
void SensorFusionCore::testForStationaryByDirectPatchMatch(const ImgPyramids& pyramids) {
    updateStatState(mDetectZeroVelocity.testForStationaryByDirectPatchMatch(pyramids));
}

void SensorFusionCore::updateRollingShutterCorrector() {
    // One angular velocity and one navigation state serve all cameras of the frame, so their
    // corrections agree with each other. update calls this before it touches features, because the
    // correction must match the frame's predicted motion.
    const V3 omega = mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro);
    const State::NavigationStates& ns = mStateManager.getState().getNavStates();
    for (uint32_t i = 0; i < mCameras.size(); ++i)
        if (mCameras[i].getRSCorrector().rsCorrectionEnable)
            setRollingShutterVelocity(mCameras[i], ns, omega);
}

// Returns true when it had to reset, so the caller can withdraw the pose. It runs after prediction
// and again at the end of update. An uninitialised state is not examined, as there is no estimate
// in it to judge.
bool SensorFusionCore::resetIfStateNotFinite() {
    if (!mStateVectorInitialized)
        return false;
    const State& state = mStateManager.getState();
    const State::NavigationStates& n = state.getNavStates();
    bool finite = true;
    // The flag latches: once one value is infinite or NaN, no later good value can set it back to
    // true.
    const auto check = [&finite](float v) { finite = finite && std::isfinite(v); };
    for (int i = 0; i < 3; ++i) {
        check(n.Tsb[i]);
        check(n.Vsb[i]);
        check(n.Gravity[i]);
        check(n.WBias[i]);
        check(n.Abias[i]);
        for (int j = 0; j < 3; ++j)
            check(n.Rsb(i, j));
    }
    const auto& P = state.P();
    for (int i = 0; i < state.size() && finite; ++i) {
        // A variance must be a number and not negative; a huge one has diverged as well.
        const float v = P(i, i);
        // Both comparisons are false for NaN, so a NaN variance fails without a test of its own. A
        // variance of 0 passes, while -1e-9 and 2e15 fail. The loop stops at the first bad entry.
        finite = v >= 0.0f && v <= 1e15f;
    }
    if (finite)
        return false;
    AR_LOG_ERROR("Reset because the filter state or its covariance is not finite"); // ours
    ++mResetState.mResetCount;
    reset(false);
    // Nothing of the broken state may seed the next bootstrap, which keeps the
    // current rotation when gravity is estimated.
    State::NavigationStates& fresh = mStateManager.getState().getNavStates();
    // Default values go in first and the configured ones on top, so a field that init does not
    // write cannot keep a broken number.
    fresh = State::NavigationStates();
    fresh.init(mParameters);
    mResults.trackingStatus.quality.pose_valid = false;
    return true;
}

bool SensorFusionCore::isTracking(bool stationary) const {
    // The atomic is read once into a local, so a suspend from another thread cannot change the
    // answer between the comparisons. INIT counts as tracking because the bootstrap runs on the
    // tracking path of update; a stationary frame never does.
    const VIOState state = mVIOState;
    return (state == VIOSTATE_INIT || state == VIOSTATE_TRACKING || state == VIOSTATE_TESTING_RELOCATED_POSE) &&
           !stationary;
}

int32_t SensorFusionCore::writeDebugData(DebugDataBuffer& buffer) const {
    if ((buffer.mask & DebugDataBuffer::kGltfSceneBit) != 0 || mParameters.Visualize.enabled)
        return writeGLTF(buffer);
    return 0;
}

// ---------------------------------------------------------------- suspension

bool SensorFusionCore::setVIOState(VIOState next) {
    // The epoch catches what the state alone would miss. If a suspend and a resume both arrive
    // during one frame, the state is no longer SUSPENDED, but the epoch has gone from, say, 4 to
    // 6. The frame's write is still refused, and the relocator activation is not overwritten.
    // Callers that act on the new state must read it again.
    std::lock_guard<std::mutex> lock(mVIOStateLock);
    // A suspend or resume that came in during this frame wins over the frame.
    if (mSuspendEpoch != mFrameSuspendEpoch || mVIOState.load() == VIOSTATE_SUSPENDED)
        return false;
    mVIOState.mValue.store(next, std::memory_order_release);
    return true;
}

// The caller must hold mVIOStateLock, because the suspend and resume calls write the pending edit
// under it. There is one slot, so the latest request wins: a suspend followed by a resume before
// the next frame applies just the resume. Both edits invalidate the pose, since the last one is
// stale after a pause.
void SensorFusionCore::applyPendingQualityEdit() {
    TrackingStatus::TrackingQuality& quality = mResults.trackingStatus.quality;
    switch (mPendingQualityEdit) {
    case QUALITY_EDIT_SUSPEND:
        quality.pose_valid = false;
        quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
        break;
    case QUALITY_EDIT_RESUME:
        quality.pose_valid = false;
        quality.failStatus.clear(TrackFailStatus::TRACKING_SUSPENDED);
        break;
    case QUALITY_EDIT_NONE:
        break;
    }
    mPendingQualityEdit = QUALITY_EDIT_NONE;
}

// Returns true only when this call made the change; a repeated suspend or a disabled relocator
// gives false and leaves the quality untouched. The relocator is required because resuming goes
// through it. The caller's quality is updated at once, while the core's own results follow on the
// next frame or at the end of the running one.
bool SensorFusionCore::suspendTracking(TrackingStatus::TrackingQuality& quality) {
    if (!mParameters.Relocator.enabled) {
        AR_LOG_ERROR("suspendTracking: called when relocator is not enabled");
        return false;
    }
    std::lock_guard<std::mutex> lock(mVIOStateLock);
    if (mVIOState.load() == VIOSTATE_SUSPENDED) {
        AR_LOG_DEBUG("suspendTracking: Tracking already suspended");
        return false;
    }
    AR_LOG_DEBUG("suspendTracking: Suspending the tracking to save power");
    mVIOState.mValue.store(VIOSTATE_SUSPENDED, std::memory_order_release);
    ++mSuspendEpoch;
    // The results belong to the command thread, which applies the edit there.
    mPendingQualityEdit = QUALITY_EDIT_SUSPEND;
    quality.pose_valid = false;
    quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
    return true;
}

bool SensorFusionCore::resumeTracking(TrackingStatus::TrackingQuality& quality) {
    if (!mParameters.Relocator.enabled) {
        AR_LOG_ERROR("resumeTracking: called when relocator is not enabled");
        return false;
    }
    std::lock_guard<std::mutex> lock(mVIOStateLock);
    if (mVIOState.load() != VIOSTATE_SUSPENDED) {
        AR_LOG_DEBUG("resumeTracking: Resume called while tracking is not suspended");
        return false;
    }
    // Tracking does not continue where it stopped, as the device may have moved during the pause.
    // isTracking is false in this state, so the following frames take the recovery branch of
    // update until the relocator succeeds or time runs out.
    mVIOState.mValue.store(VIOSTATE_ACTIVATE_RELOCATOR, std::memory_order_release);
    ++mSuspendEpoch;
    mPendingQualityEdit = QUALITY_EDIT_RESUME;
    AR_LOG_DEBUG("resumeTracking: Relocator activated");
    quality.failStatus.clear(TrackFailStatus::TRACKING_SUSPENDED);
    return true;
}

bool SensorFusionCore::isTrackingSuspended() const { return mVIOState == VIOSTATE_SUSPENDED; }

int SensorFusionCore::countDebugFrame() {
    // The counter is static and so shared by all cores in the process; the number does not tell
    // how many frames one particular core has seen.
    static std::atomic<int> frames{0};
    const int frame = ++frames;
    AR_LOG_INFO("Frame# %d", frame);
    return frame;
}

// ---------------------------------------------------------------- IMU

bool SensorFusionCore::imuPairInRange(const TrackerInterface::Measurement& gyro,
                                      const TrackerInterface::Measurement& accel) {
    const auto largest = [](const TrackerInterface::Measurement& m) {
        return std::max(std::fabs(m.x), std::max(std::fabs(m.y), std::fabs(m.z)));
    };
    const float g = largest(gyro), a = largest(accel);
    const auto& pn = mParameters.Processnoise;
    // Written so that NaN is out of range. A reading at the range itself is a
    // saturated one: it is kept, with the inflated variance of the sensor processor.
    if (g <= pn.gyroMeasurementRange && a <= pn.accelMeasurementRange) {
        // Re-arms the error message, so that the next run of refused pairs is reported once more.
        mImuRangeRefusalReported.store(false, std::memory_order_relaxed);
        return true;
    }
    // exchange returns the old value, so the first refused pair of a run logs and the rest stay
    // silent even if two threads arrive together.
    if (!mImuRangeRefusalReported.exchange(true, std::memory_order_relaxed))
        AR_LOG_ERROR("IMU pair refused: beyond the sensor's range (gyro %g of %g rad/s, accel %g of %g m/s^2) at "
                     "%lld ns; later ones are refused silently until a pair in range arrives",
                     double(g), double(pn.gyroMeasurementRange), double(a), double(pn.accelMeasurementRange),
                     static_cast<long long>(gyro.getNanoSeconds()));
    return false;
}

// A suspended core returns true without touching the pose: the pair is dropped on purpose, which
// is not an error. The range test comes before any storing, so a refused pair reaches neither the
// filter's buffer, nor the mapper, nor the high-rate pose, and the three stay on the same IMU
// history.
bool SensorFusionCore::imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                                 HRpose& pose) {
    if (mVIOState == VIOSTATE_SUSPENDED)
        return true;
    if (!mPropHighRatePose)
        return false;  // not initialised
    if (!imuPairInRange(gyro, accel))
        return false;
    mSensorProcessor.storeSensorData(mEkfManager, gyro, accel);
    // The map's inertial constraints need every pair the filter takes.
    if (mVIOMapper)
        mVIOMapper->addIMUMeasurements(gyro, accel);
    return mPropHighRatePose->hrpImuUpdate(gyro, accel, pose, false);
}

// ---------------------------------------------------------------- camera frame

bool SensorFusionCore::cameraUpdate(const CamImageMap& images, TrackingStatus& status) {
    {
        std::lock_guard<std::mutex> lock(mVIOStateLock);
        // Fixes the epoch this frame belongs to. setVIOState compares against it, so any suspend
        // or resume after this point makes the frame's own state changes void.
        mFrameSuspendEpoch = mSuspendEpoch;
        applyPendingQualityEdit();
    }
    mKPI.mStats.reset();

    // A suspended frame costs almost nothing: no pyramids and no prediction. It still returns true
    // and records its timestamp, so consumers see that frames keep arriving.
    if (mVIOState == VIOSTATE_SUSPENDED) {
        status.quality.pose_valid = false;
        status.quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
        mResults.trackingStatus = status;
        mResults.timestamp = images.getDataTimestamp();
        logResultsToJSON(false);
        return true;
    }

    setupPyramids(ImgPtrVector(images, mCameras.getCamIds()));
    mSensorProcessor.initFrame(mEkfManager, mResetState, mDetectZVFromIMU, images.getDataTimestamp());

    bool stationary = false;
    bool result = true;
    // A false from predict means the frame gets no update. That alone is no failure, so the result
    // stays true; the caller's pose is withdrawn if an IMU gap was the cause.
    if (predict(mPyramids, stationary))
        result = update(mPyramids, stationary, status);
    else if (mSensorProcessor.gapTooLong())
        status.quality.pose_valid = false;

    // Must come before the pending edit below. It rewrites all fail bits, so in the other order a
    // TRACKING_SUSPENDED flag just applied would be wiped out.
    flagTrackingErrors(mPyramids);

    std::lock_guard<std::mutex> lock(mVIOStateLock);
    applyPendingQualityEdit();
    if (mVIOState == VIOSTATE_SUSPENDED) {
        // Suspended while this frame ran: its answer says so as well.
        mResults.trackingStatus.quality.pose_valid = false;
        mResults.trackingStatus.quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
        status.quality.pose_valid = false;
    }
    // Copied last, so that the caller sees the error flags and any suspension that arrived during
    // the frame.
    status.quality.failStatus = mResults.trackingStatus.quality.failStatus;
    return result;
}

void SensorFusionCore::setupPyramids(const ImgPtrVector& images) {
    // The predict timer is used for pyramid building here and started again in predict, so the two
    // durations are separate and can later be added without counting anything twice.
    mTimings[TIMING_PREDICT].beginSection(true);
    AR_LOG_VERBOSE("SensorFusionCore::updateWithNewFrame(): calling mPyramids.setImages()");
    mPyramids.setImages(images, mCameraTasks, false);
    mKPI.mStats.timePyramidBuilding = mTimings[TIMING_PREDICT].getDurationMilliseconds(true);
}

// Returns whether update should run, not whether anything was predicted: a stationary frame or one
// in recovery returns true without integrating IMU data, because update has branches for both.
bool SensorFusionCore::predict(const ImgPyramids& pyramids, bool& stationary) {
    stationary = false;
    if (!mInitialized) {
        AR_LOG_ERROR("predict() called without initializing SensorFusionCore");
        return false;
    }
    mEkfManager.startFrame();
    const ARTimestamp t = pyramids.getTimestamp();
    // An index of -1 marks that no frame has been accepted yet; the first timestamp then becomes
    // the origin of the frame clock.
    if (mFrameTime.mFrameIdx == -1)
        mFrameTime.setFirstFrameTime(t);
    // Init mode ends once the frame index exceeds initFrames: with initFrames at 30, index 30 is
    // still in it and index 31 leaves it. Clearing inInitMode makes this happen a single time, and
    // the static mask is installed at that moment.
    if (mParameters.VIOMode.useInitMode && mParameters.VIOMode.inInitMode &&
        mFrameTime.mFrameIdx > mParameters.VIOMode.initFrames) {
        mParameters.VIOMode.inInitMode = false;
        AR_LOG_INFO("Setting VIO out of Init mode");
        if (mParameters.KeypointDetector.useStaticMask)
            mKeypointDetector.setStaticMask();
    }
    // A frame stamped no later than the one before has no place on the IMU timeline: taken, its image
    // would update the state at the old time, and whether the prediction took it hinged on the sign of
    // the last change of the estimated camera-IMU offset.
    if (!mFrameTime.newFrameUpdate(t))
        return false;
    mTimings[TIMING_PREDICT].beginSection(true);

    stationary = testForStationary(pyramids);
    // The IMU data buffered for a resting frame is cleaned up instead of integrated, so that
    // sensor noise cannot make the pose drift. update later checks that the velocity set to zero
    // here has stayed zero.
    if (stationary) {
        mStateManager.setZeroVelocity();
        mSensorProcessor.cleanupSensorData(mEkfManager, mStateVectorInitialized, t);
        mResetState.setStationary();
    }
    if (isTracking(stationary)) {
        // The gap must be tested after this call and before anything uses the predicted state. A
        // long gap resets the filter and leaves it uninitialised, so the finiteness check is
        // needed just on the other path.
        const bool ok = mSensorProcessor.predict(mKPI.mStats, mEkfManager, mResetState, mStateVectorInitialized, t,
                                                 false);
        if (mSensorProcessor.gapTooLong()) {
            // The motion across the gap is unknown: start again as after any reset.
            ++mResetState.mResetCount;
            reset(false);
            mResults.trackingStatus.quality.pose_valid = false;
        } else {
            resetIfStateNotFinite();
        }
        updateSensorFusionResults(true);
        mKPI.mStats.timeSensorPropagate = mTimings[TIMING_PREDICT].getDurationMilliseconds(true);
        return ok;
    }
    return true;
}

namespace {

// Being a product, it drops to zero as soon as one score does. Scores of 0.9, 0.8, 1 and 0.5 give
// 0.36. Both uses here are debug messages.
float poseQualityProduct(const ResetState& rs) {
    const ResetState::Scores& s = rs.mScores;
    return s.scorePD * s.scoreFeatTrack * s.scoreDepthVarMin * s.scoreGNSucceed;
}

} // namespace

// Stationarity is judged just for an initialised filter in plain tracking with no reset pending;
// otherwise a bootstrap or a relocation could be held up by a frame treated as resting. The IMU
// test comes first and, if it is positive, spares the image comparison.
bool SensorFusionCore::testForStationary(const ImgPyramids& pyramids) {
    const VIOState state = mVIOState;
    if (!mStateVectorInitialized || mResetState.mResetRequested || state != VIOSTATE_TRACKING) {
        AR_LOG_DEBUG("Not testing stationarity: state %d pq %f", int(state), double(poseQualityProduct(mResetState)));
        return false;
    }
    if (mParameters.Pseudomeasurements.stopUpdatesWhenStationaryFromIMU && mDetectZVFromIMU.isStationaryFromIMU(false))
        return true;
    if (!mParameters.Pseudomeasurements.stopUpdatesWhenStationary)
        return false;
    // Nanoseconds to seconds: 2500000000 becomes 2.5.
    const double t = double(pyramids.getTimestamp()) * 1e-9;
    // The second argument is true when fewer in-state features remain than minInState. The patch
    // match is passed as a callback, so the helper decides whether and when it runs. The high-rate
    // pose is dereferenced without a test, which holds because predict has already required
    // mInitialized.
    return stationaryAfterPatchMatch(t, mParameters.Features.minInState > int(mInStateFeatureManager.features().size()), *mPropHighRatePose, mStateManager,
                                     [this, &pyramids] { testForStationaryByDirectPatchMatch(pyramids); });
}

// Takes one of three ways through a frame: the tracking pipeline, a short finish for a stationary
// frame, or recovery. The ways that do not return early meet again at the finiteness check, which
// decides whether the high-rate pose is refreshed. False is returned for rejected input alone.
bool SensorFusionCore::update(const ImgPyramids& pyramids, bool stationary, TrackingStatus& status) {
    int checksum = 0;
    const uint64_t startCycles = nubo_get_core_pcycles();
    if (mVIOState != VIOSTATE_TRACKING)
        AR_LOG_DEBUG("Tracking state %d pq %f waitTime %d stationary %d", int(mVIOState.load()),
                     double(poseQualityProduct(mResetState)), mNumFramesWaitedForReloSlice, stationary ? 1 : 0);
    mTimings[TIMING_UPDATE].beginSection(true);
    mTimings[TIMING_TOTAL].beginSection(true);
    if (!validateInput(pyramids, checksum))
        return false;
    mEkfManager.setFrameTimestamp(pyramids.getTimestamp());
    updateRollingShutterCorrector();

    const auto storeUpdateTime = [this]() {
        // The prediction ran under another timer, so its time is added here. timeVIOTotalTime
        // below then adds just the pyramid building.
        mKPI.mStats.timeUpdateTotal =
            mTimings[TIMING_UPDATE].getDurationMilliseconds(true) + mKPI.mStats.timeSensorPropagate;
    };
    const ARTimestamp t = pyramids.getTimestamp();

    if (isTracking(stationary) && !mResults.shouldResetMap) {
        int added = 0;
        if (!updatePrepare(pyramids, added)) {
            // No initialised filter was available for this frame, so there are no features to
            // update. That is a normal start and returns true; mBootstrapWhileInitialized decides
            // whether the frame also enters the statistics and the JSON log.
            if (!mBootstrapWhileInitialized)
                return true;
            mKPI.updateStatVectors();
            logResultsToJSON(false);
            return true;
        }
        // In-state features go first because they correct the pose that the keyframe decision and
        // the out-of-state update build on. The same count travels from updatePrepare through both
        // feature updates.
        updateInstateFeatures(pyramids, added);
        // A frame whose images contradict the filter's prediction has no pose
        // to hand the mapper: as a keyframe it would put its points off the map.
        mNewKeyframe = !mPredictionContradicted && checkForNewKeyframe();
        mResults.isKeyframe = mNewKeyframe;
        // Comes after the keyframe decision and before the out-of-state update, so that both
        // results are available to the remaining steps of this frame.
        mDetectKeypoints = checkForCornerDetection();
        updateOutOfStateFeatures(pyramids, added);
        updateDebugData(pyramids, true);
        updateFinish(pyramids, false, status);

        updateGravityAlignment();
    } else if (stationary) {
        if (AR::Math::squaredNorm(mStateManager.getState().getNavStates().Vsb) != 0.0f)
            SFC_REPORT("AR::Math::squaredNorm(getNavState().Vsb) == 0");
        updateFinish(pyramids, true, status);
        countDebugFrame();
    } else {
        const double nowMs = double(t) * 1e-6;
        double elapsedMs = 0.0;
        // Zero means that no recovery is being timed, so the first recovery frame just stores its
        // time. Starting at 1000 ms with a limit of 2000 ms, a frame at 2500 ms has waited 1500 ms
        // and goes on, while one at 3500 ms has waited 2500 ms and asks for a map reset.
        if (mRecoveryStartTimeMs == 0.0) {
            mRecoveryStartTimeMs = nowMs;
        } else {
            elapsedMs = nowMs - mRecoveryStartTimeMs;
            if (elapsedMs > double(mParameters.Reset.maxInRecoveryTimeMs)) {
                mResults.shouldResetMap = true;
                setVIOState(VIOSTATE_INIT);
            }
        }
        if (mVIOState == VIOSTATE_ACTIVATE_RELOCATOR) {
            const int r = updateRelocator(pyramids);
            // A failed attempt leaves the state at ACTIVATE_RELOCATOR, so the next frame tries
            // again until the time limit above is reached.
            if (r == IVIORelocator::FAILED || r == IVIORelocator::FAILED_OTHER) {
                AR_LOG_DEBUG("updateRelocator returned FAILED/AGAIN");
            } else if (r == IVIORelocator::SUCCESS) {
                // The features and the mapper's working data were built around the pose held
                // before relocation, so they are dropped before the state changes to RELOCATED.
                mInStateFeatureManager.reset();
                mOutStateFeatureManager.reset();
                if (mVIOMapper)
                    mVIOMapper->reset();
                setVIOState(VIOSTATE_RELOCATED);
                AR_LOG_DEBUG("updateRelocator returned SUCCESS");
            }
        }
        countDebugFrame();
        // Read again because the timeout or the relocator may have changed it just above, and
        // because setVIOState may have refused either change. If a suspend won, neither of the
        // first two branches applies and the frame merely records its time.
        const VIOState state = mVIOState;
        if (state == VIOSTATE_INIT) {
            AR_LOG_DEBUG("Resetting because in recovery for too long: %fms", elapsedMs);
            mKPI.mStats.numTriggeredMapReset = 1;
            // Back to zero, so that a later recovery gets its full time limit.
            mRecoveryStartTimeMs = 0.0;
            ++mResetState.mResetCount;
            reset(false);
            if (mVIORelocator)
                mVIORelocator->reset();
            updateFinish(pyramids, stationary, status);
        } else if (state == VIOSTATE_RELOCATED) {
            updateFinish(pyramids, stationary, status);
        } else {
            // Still searching: there is no pose to publish, but the timestamp advances so that the
            // results do not look stuck.
            storeUpdateTime();
            mResults.timestamp = t;
        }
    }

    // An update that left the filter broken must not reach the high-rate pose.
    if (resetIfStateNotFinite())
        status.quality.pose_valid = false;
    // A filter that was just reset is uninitialised and is skipped here, so the high-rate pose
    // restarts from the next bootstrap and not from discarded values.
    if (mStateVectorInitialized)
        updateHRP();
    storeUpdateTime();
    // Receives the checksum that validateInput produced and the cycle count taken at entry, so it
    // has to run after all work on the pyramids.
    validateOutput(pyramids, checksum, startCycles);
    mKPI.mStats.timeVIOTotalTime = mKPI.mStats.timeUpdateTotal + mKPI.mStats.timePyramidBuilding;
    mKPI.updateStatVectors();
    logResultsToJSON(stationary);
    return true;
}

// Returns true when the filter is ready for a feature update. On false, this frame was spent on
// starting the filter, or the core is not initialised.
bool SensorFusionCore::updatePrepare(const ImgPyramids& pyramids, int& added) {
    added = 0;
    // The relocation results describe a single frame; clearing them here keeps an earlier
    // relocation from being reported again with this one.
    mResults.relocatedCameraPose = SE3Pose();
    mResults.relocatedCameraPoseInverse = SE3Pose();
    mResults.relocatedBodyPose = SE3Pose();
    mResults.relocNumInliers = 0;
    mResults.relocInlierRatio = 0.0f;
    if (!mInitialized) {
        AR_LOG_ERROR("SFCore: update() called without initializing SensorFusionCore");
        return false;
    }
    mKPI.mStats.frameValue = mFrameTime.mFrameIdx;
    if (!mStateVectorInitialized) {
        // Restarting at the kept motion is tried first because it retains an estimate that a
        // bootstrap would have to rebuild. If none is pending or the attempt fails, control falls
        // through to the bootstrap.
        if (mRestartPending && restartAtKeptMotion(pyramids.getTimestamp())) {
            mKPI.mStats.timeUpdateTotal =
                mTimings[TIMING_UPDATE].getDurationMilliseconds(true) + mKPI.mStats.timeSensorPropagate;
            return false;
        }
        bootstrapFilter(pyramids);
        // The mapper has collected IMU data through imuUpdate since before this state existed. Its
        // integration starts over so that it begins with the new filter state.
        if (mVIOMapper)
            mVIOMapper->resetIMUPreintegrator();
        mKPI.mStats.timeUpdateTotal =
            mTimings[TIMING_UPDATE].getDurationMilliseconds(true) + mKPI.mStats.timeSensorPropagate;
        return false;
    }
    return true;
}

// Builds the fail bits from nothing on every frame, so a cause that has gone disappears without
// being cleared. The light and feature causes are looked for when the pose is invalid, to explain
// the loss; recovery and stereo calibration are reported even with a valid pose.
void SensorFusionCore::flagTrackingErrors(const ImgPyramids& pyramids) {
    TrackingStatus& ts = mResults.trackingStatus;
    const VIOState state = mVIOState;
    const bool inRecovery = state == VIOSTATE_ACTIVATE_RELOCATOR || state == VIOSTATE_RELOCATED ||
                            state == VIOSTATE_TESTING_RELOCATED_POSE || state == VIOSTATE_SUSPENDED;
    ts.quality.failStatus.bits = inRecovery ? uint32_t(TrackFailStatus::IN_RECOVERY) : 0u;
    // Without the left image there is nothing to judge the light by.
    if (!ts.quality.pose_valid && pyramids.isAvailable(AR::CV::DEFAULT_LEFT_CAM_IDX)) {
        const int mean = calcImgMean(pyramids);
        AR_LOG_DEBUG("Im mean %d pq %d", mean, ts.quality.pose_valid ? 1 : 0);
        // Both brightness comparisons are strict: with a minimum of 20, a mean of 20 is accepted
        // and 19 is flagged as low light.
        if (mParameters.PoseQuality.minImageMeanTrackError > mean)
            ts.quality.failStatus.set(TrackFailStatus::LOW_LIGHT_ERROR);
        if (mean > mParameters.PoseQuality.maxImageMeanTrackError)
            ts.quality.failStatus.set(TrackFailStatus::BRIGHT_LIGHT_ERROR);
        size_t keypoints = 0;
        // The count must come from the detector in use, as the other one holds no keypoints of
        // this frame. A robust detector that does not exist yet counts as zero keypoints, which
        // any positive minimum reports as too few.
        if (mParameters.KeypointDetector.useRobustFastHarris) {
            if (mKeypointDetector.robustDetector() != nullptr)
                keypoints = mKeypointDetector.robustDetector()->getKeypoints().size();
        } else if (mInitialized) {
            keypoints = mKeypointDetector.detector().getKeypoints().size();
        }
        if (mParameters.PoseQuality.minFeaturesTrackError > keypoints)
            ts.quality.failStatus.set(TrackFailStatus::LOW_FEATURE_COUNT_ERROR);
    }
    if (mStereo.mCalibFailDetection.calibrationStatus())
        ts.quality.failStatus.set(TrackFailStatus::STEREO_CAMERA_CALIBRATION_ERROR);
}

// Works on level 0, the full-resolution left image. A missing image is reported and gives 0, which
// looks like a black picture, so flagTrackingErrors checks availability before it calls.
int SensorFusionCore::calcImgMean(const ImgPyramids& pyramids) {
    if (!pyramids.isAvailable(AR::CV::DEFAULT_LEFT_CAM_IDX)) {
        SFC_REPORT("pyramids.isAvailable(AR::CV::DEFAULT_LEFT_CAM_IDX)");
        return 0;
    }
    return sampledImageMean(pyramids.mImgPyrVector[AR::CV::DEFAULT_LEFT_CAM_IDX]->level(0));
}

} // namespace VIO
