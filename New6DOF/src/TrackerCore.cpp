// The New6DOF tracker core: construction, initialisation, the frame entry and
// the per-frame pass (prediction, tracking, the sliding window, relocation
// attempts, map management and the state decision).
#include "New6DOF/TrackerCore.h"

#include "New6DOF/DebugDraw.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "Common/VIO/Debugging.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace New6DOF {

namespace {

using AR::Common::Logger;

// Log text here is often put together from matrices, so callers test the level first and spend
// nothing on formatting when the message would be dropped.
bool levelAtLeast(int level) { return Logger::getInstance().getLevel() >= level; }
// Time stamps are integer nanoseconds, so 1,500,000,000 gives 1.5.
double seconds(TimeStamp t) { return double(t) * 1e-9; }

// Prints the pose as the upper three rows of its 4x4 matrix: row i holds the three rotation
// entries and then t[i]. Each row ends in a line break, so the result is meant for multi-line
// logging.
std::string poseText(const OptimizablePose& p) {
    std::string s;
    const auto& R = p.rotation().matrix();
    const V3& t = p.translation();
    for (int i = 0; i < 3; ++i)
        s += AR::Common::StringTool::format_string("%f %f %f %f\n", double(R(i, 0)), double(R(i, 1)),
                                                   double(R(i, 2)), double(t[i]));
    return s;
}

// The zero translation only fills the fourth column, so that rotations print in the same layout as
// poses.
std::string rotationText(const OptimizableRotation& R) { return poseText(OptimizablePose(R, V3(0, 0, 0))); }

// Hashes by object identity: two pointers to one keyframe fall together, while two keyframes with
// equal contents stay apart.
struct KeyframeAddressHash {
    uint32_t operator()(const KeyframePtr& k) const { return AR::Common::hash<void*>()(k.get()); }
};

// A measurement whose square-root information is exactly zero has no weight and stands for
// "visible, but not measured". A single nonzero entry makes it count as real, so the exact
// comparison with zero is intended and must not become a tolerance.
bool isPlaceholder(const PointWithSqrtInfo& m) {
    return m.sqrtInfo(0, 0) == 0.0f && m.sqrtInfo(0, 1) == 0.0f && m.sqrtInfo(1, 0) == 0.0f &&
           m.sqrtInfo(1, 1) == 0.0f;
}

// One hook for the whole process, shared by all trackers. It is atomic because it may be set on
// one thread while a frame pass on another reads it.
std::atomic<TrackerCore::RelocationHook> relocationHook{nullptr};

} // namespace

// Passing nullptr switches the hook off, since manageNewMap tests the pointer it loads. A pass
// that has already loaded the old hook may still call it after this returns.
void TrackerCore::setRelocationHook(RelocationHook hook) { relocationHook.store(hook); }

// --- construction and initialisation ---

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
TrackerCore::createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                          const TrackerInterface::CamIdView& camIds) {
    // Construction cannot report failure, so the work that can fail sits in init. When init
    // returns false the half-built core is destroyed here, which is why the destructor must cope
    // with members that were never created.
    auto core = std::make_unique<TrackerCore>();
    if (!core->init(config, calibration, camIds, nullptr))
        return nullptr;
    return core;
}

TrackerCore::TrackerCore()
    : statistics(parameters, "Tracker", parameters.Logging.statsName), workerPool3(), workerPool4() {}

TrackerCore::~TrackerCore() {
    finishEndFrame();
    map.logFinalComponentStats(statistics);
    if (highRatePose)
        highRatePose->logStats(statistics);
    // The destructor also runs after an init that stopped early, so each part is tested before
    // use. This closing save passes true where the save after each window optimisation passes
    // false.
    if (logJson && highRatePose && !calibration.empty())
        logJson->saveJSON(map, calibration[0].getCamReferenceToLocal(), *highRatePose, true, statistics);
    // The mapper thread may run a task on the map: it stops before anything
    // the task reads goes.
    backgroundTasks.reset();
}

// The order of the steps matters: the parameters are read by nearly everything after them, the
// high-rate pose must exist before the IMU manager, and the camera calibration must be final
// before the extractors, finders and exporters receive it. A false return leaves the core partly
// built and fit only for destruction.
bool TrackerCore::init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibrationResult,
                       const TrackerInterface::CamIdView& cameraIds, TrackerInterface::SharedMemBlocks*) {
    if (!parameters.init(config)) {
        AR_LOG_ERROR("Load config failed");
        return false;
    }
    AR_ASSERT(parameters.isInit);
    relocatorParams = std::make_shared<NewRelocator::NewRelocatorParams>();
    if (!relocatorParams->init(config)) {
        AR_LOG_ERROR("Load NewRelocator config failed");
        return false;
    }
    highRatePose = HighRatePose::makeHighRatePose(parameters.HRP);
    if (!highRatePose) {
        // Nothing could answer the IMU: a configuration fault like any other.
        AR_LOG_ERROR("Load config failed");
        return false;
    }
    // The IMU manager is handed a reference to the high-rate pose object, so that object must
    // already exist and must not be replaced while the manager lives.
    imuManager = std::make_unique<IMUManager>(parameters.IMU, *highRatePose);
    if (!imuManager->loadDeviceCalibration(calibrationResult)) {
        AR_LOG_ERROR("Load device config failed");
        return false;
    }
    calibration = calibrationResult.getCameraCalibration().selectCameras(cameraIds);
    // The extrinsics are changed to take points in body coordinates: a point first goes through
    // bodyToCamera and then through the camera's own transform. With an identity camera transform
    // the new extrinsics are just bodyToCamera. Keyframe poses can then be combined directly with
    // these cameras. It must happen exactly once, and before the calibration is passed on below.
    const OptimizablePose bodyToCamera = imuManager->getPc2b().inverse();
    for (auto& camera : calibration)
        if (camera.isInitialized())
            camera.setExtrinsics(camera.getCamReferenceToLocal() * bodyToCamera);
    // Besides being needed for tracking, camera 0 supplies the reference transform for the JSON
    // log, so an uninitialised first camera is refused even if others are usable.
    if (!AR_CHECK(calibration.size() > 0 && calibration[0].isInitialized()))
        return false; // no camera to track with
    if (parameters.isUsingIlmo())
        session.init();

    featureExtracter = FeatureDetectorExtracter::makeFeatureExtracter(parameters, relocatorParams, calibration, session);
    correspondenceFinder = CorrespondenceFinder::makeCorrespondenceFinder(parameters);
    visibleFeatureFinder = FindVisibleFeat::makeFindVisibleFeat(parameters, calibration);
    uncertaintyPredictor = std::make_unique<LocalizationUncertaintyPredictor>(parameters);
    featureInitializer = InitFeatures::makeFeatureInitializer(parameters, calibration);
    optimizer = Optimizer::makeOptimizer(parameters, false);
    logJson = std::make_unique<LogJson>(parameters.Logging);
    // The trackers are keyed by camera id, the same key visibleFeatures uses. nccTrack and
    // nccAssignMeas depend on that to pair a camera's features with its tracker.
    if (parameters.NCC.enabled)
        for (const auto& camera : calibration)
            nccTrackers[camera.getCamId()] =
                NCCTracker::makeNCCTracker(parameters, calibration, camera.getCamId(), session);
    exportMap = std::make_unique<ExportMap>(parameters, calibration);
    exportMap2 = std::make_unique<ExportMap2>(parameters, calibration);
    // The manager receives the map and the exporter by reference and may work on them from its
    // mapper thread. The exporter is therefore built first, and the destructor stops the manager
    // before either of them goes.
    backgroundTasks = std::make_unique<BackgroundTaskManager>(parameters, relocatorParams, calibration, map, *exportMap);
    if (!backgroundTasks->mapperThread) {
        AR_LOG_ERROR("Load config failed");
        return false;
    }
    stateManager = std::make_unique<TrackingStateManager>(parameters);
    Logger::getInstance().initializeLogSettingsFromConfiguration(config);
    return true;
}

// Lambdas given to a pool with this mode may run at the same time when multithreading is on. Jobs
// dispatched together must therefore not write anything another of them reads, even if a
// single-threaded run hides the conflict.
AR::Common::WorkerPoolMultithreadMode TrackerCore::poolMode() const {
    return parameters.multithreaded ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED;
}

// --- the IMU and frame entries ---

VIO::IMUMeasurement TrackerCore::makeIMUMeasurement(const TrackerInterface::Measurement& accel,
                                                    const TrackerInterface::Measurement& gyro) {
    // The accelerometer sample alone gives the measurement its time: 2,500,000,000 ns becomes 2.5
    // s. The gyro time stamp only takes part in the checks below, and those report a problem
    // without withholding the measurement.
    VIO::IMUMeasurement m;
    m.timestamp = double(accel.getNanoSeconds()) * 1e-9;
    m.accel = V3(accel.x, accel.y, accel.z);
    m.gyro = V3(gyro.x, gyro.y, gyro.z);
    AR_ASSERT(accel.type == AR::Common::SENSOR_ACCELEROMETER);
    AR_ASSERT(gyro.type == AR::Common::SENSOR_GYRO);
    if (accel.getNanoSeconds() == -1)
        AR_REPORT("accel.timeStamp != AR::Common::UNINIT_TIMESTAMP");
    if (gyro.getNanoSeconds() == -1)
        AR_REPORT("gyro.timeStamp != AR::Common::UNINIT_TIMESTAMP");
    if (!(double(accel.getNanoSeconds() - gyro.getNanoSeconds()) * 1e-9 < 0.01f))
        AR_REPORT("AR::Common::TimeStamp(accel.timeStamp - gyro.timeStamp).getAsSeconds() < 0.01f");
    return m;
}

// The gyro comes first here, but makeIMUMeasurement takes the accelerometer first. Both have the
// same type, so the compiler would not notice a swap.
bool TrackerCore::imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                            VIO::HRpose& hrPose) {
    if (!highRatePose)
        return false;
    return highRatePose->imuHrpUpdate(makeIMUMeasurement(accel, gyro), hrPose);
}

// Checks the match in both directions: each image must belong to a calibrated camera, exist and
// have the calibrated size, and then each calibrated camera must have an image. A frame that
// passes has exactly the calibrated set of cameras. Nothing is modified, so a refused frame leaves
// the tracker as it was.
bool TrackerCore::validateInputs(const VIO::CamImageMap& images) const {
    if (images.size() == 0) {
        // Nothing to track: refused rather than run as a frame without images.
        AR_REPORT("img.size() > 0");
        return false;
    }
    for (const auto& entry : images.mImageMap) {
        const AR::CV::FullCamera<float>* camera = nullptr;
        for (const auto& c : calibration)
            if (c.getCamId() == entry.first)
                camera = &c;
        if (!camera) {
            AR_LOG_ERROR("Image of camera %s is not in the calibration", std::string(entry.first.getName()).c_str());
            return false;
        }
        if (!entry.second) {
            AR_LOG_ERROR("Frame has no image of camera %s", std::string(entry.first.getName()).c_str());
            return false;
        }
        const AR::Math::Vector<float, 2> size = camera->getIntrinsics().getSize();
        const float w = float(entry.second->width()), h = float(entry.second->height());
        // The test is written as "not equal on both axes" so that a NaN in the calibrated size is
        // refused too, as NaN compares equal to nothing.
        if (!(w == size[0] && h == size[1])) {
            if (Logger::getInstance().getLevel() != Logger::OFF)
                AR::Common::logMultilineString(
                    "Image size does not match calibration size. Image size " +
                        AR::Common::StringTool::format_string("%d x %d", entry.second->width(),
                                                              entry.second->height()) +
                        ", calibration size " +
                        AR::Common::StringTool::format_string("%g x %g", double(size[0]), double(size[1])),
                    Logger::ERROR);
            return false;
        }
    }
    // A camera without its image would be tracked in the pixels its pooled
    // pyramid kept from an earlier frame.
    for (const auto& camera : calibration) {
        const auto el = images.mImageMap.find(camera.getCamId());
        if (el == images.mImageMap.end()) {
            AR_LOG_ERROR("Frame has no image of camera %s", std::string(camera.getCamId().getName()).c_str());
            return false;
        }
    }
    return true;
}

// Turns the outcome of a frame pass into the new state and the reported validity. STAY keeps the
// state, and there as in TO_RESTART the pose is reported valid only if pqIn3dof is set. The loop
// closure case changes the state alone and leaves pose_valid as the caller passed it in.
void TrackerCore::applyTransition(TrackingStateTransitions code, VIO::TrackingStatus& status) {
    switch (code) {
    case TO_TRY_START_TRACKING:
        status.quality.pose_valid = false;
        trackingState = TRY_START_TRACKING;
        break;
    case STAY:
        status.quality.pose_valid = parameters.Reset.pqIn3dof;
        break;
    case TO_TRACKING:
        status.quality.pose_valid = true;
        trackingState = TRACKING;
        break;
    case TO_TRACKING_FOR_LOOP_CLOSURE:
        trackingState = TRACKING_FOR_LOOP_CLOSURE;
        break;
    case TO_RESTART:
        status.quality.pose_valid = parameters.Reset.pqIn3dof;
        // Only the state changes here. The reset itself waits for the next accepted frame in
        // cameraUpdate, so until then the old component can still be read, for instance by
        // writeDebugData.
        trackingState = RESTART;
        break;
    default:
        AR_REPORT("0 && \"Unhandled enum\"");
        break;
    }
}

// False means the frame was refused before the tracking state or the map was touched. A frame that
// was accepted but could not be tracked still returns true, so callers must look at pose_valid as
// well.
bool TrackerCore::cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) {
    finishEndFrame();
    if (!validateInputs(images) || !isInTimeOrder(images.getDataTimestamp()))
        return false;
    // The restart comes after validation, so a refused frame does not use it up. The state is
    // moved on here because restartTracking does not do it itself.
    if (trackingState == RESTART) {
        restartTracking();
        trackingState = TRY_START_TRACKING;
    }
    const int32_t code = cameraTrackingUpdate(images, status.pose);
    applyTransition(TrackingStateTransitions(code), status);
    {
        Timer timer(statistics.timingStats, "EndFrame");
        statistics.endFrame(&workerPool3, map);
    }
    return true;
}

// The latest time is the last keyframe of the active component or, if later, the end of the
// pending IMU constraint. Equal times are refused too, because keyframes are keyed by their time.
// With neither of the two, any frame time is accepted.
bool TrackerCore::isInTimeOrder(TimeStamp time) const {
    // A keyframe before the latest one would break the constraint chain and
    // the active window, which both run in time order.
    TimeStamp latest = AR::Common::UNINIT_TIMESTAMP;
    if (const MapComponentPtr& active = map.getActiveMapComp())
        if (!active->keyframes.empty())
            latest = active->keyframes.rbegin()->first;
    // After a failed relocation attempt the active component has no keyframe for that frame, but
    // the pending constraint already reaches up to it. With the last keyframe at 10.00 s and a
    // failed attempt at 10.05 s, a frame at 10.03 s is refused and one at 10.10 s is accepted.
    if (pendingImuConstraint)
        latest = std::max(latest, TimeStamp(pendingImuConstraint->t2_camTimeStamp));
    if (latest == AR::Common::UNINIT_TIMESTAMP || time > latest)
        return true;
    AR_LOG_ERROR("Frame time %.3fs is not after the latest keyframe %.3fs: frame refused", seconds(time),
                 seconds(latest));
    return false;
}

// Starts over by adding a component to the map instead of emptying the current one. State that
// refers to the old component has to be dropped here; a new member of that kind must be reset here
// as well.
void TrackerCore::restartTracking() {
    if (levelAtLeast(Logger::DEBUG))
        AR_LOG_DEBUG("Reset tracker");
    // A relation or a pending constraint of the component left behind would
    // tie the new one to it.
    if (map.getReloPose().isInit()) {
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Relocation from %d to %d dropped: tracker restarted", map.getReloPose().componentId2,
                         map.getReloPose().componentId1);
        map.resetReloPose();
    }
    pendingImuConstraint.reset();
    map.addNewMapComponent(*imuManager);
    stateManager->clearReference();
    highRatePose->set3dof();
}

// May be called repeatedly: the pointer is reset after the join, so a second call finds nothing to
// do. Both the frame entry and the destructor call it before anything else.
void TrackerCore::finishEndFrame() {
    if (sideThread) {
        if (sideThread->joinable())
            sideThread->join();
        sideThread.reset();
    }
}

// Draws on the visibleFeatures left by the latest frame pass, which each new pass clears and
// refills. The result is 0 if there is no active component or init has not created the exporter
// yet.
int32_t TrackerCore::writeDebugData(VIO::DebugDataBuffer& buffer) const {
    const MapComponentPtr& active = map.getActiveMapComp();
    if (!active || !exportMap2)
        return 0;
    return exportMap2->renderMap(*active, visibleFeatures, buffer);
}

// The answer depends on trackingState, which manageNewMap and abortLoopClosure change within a
// frame. Code that needs one component throughout a step takes a copy of the pointer, as
// trackAndOptimize does. During a relocation attempt this is the older component, although the
// newer one is still the active one.
const MapComponentPtr& TrackerCore::trackedComponent() const {
    return trackingState == TRACKING_FOR_LOOP_CLOSURE ? map.getCandidateMapComp() : map.getActiveMapComp();
}

// --- the frame pass ---

int32_t TrackerCore::cameraTrackingUpdate(const VIO::CamImageMap& images, OptimizablePose& pose) {
    // The frame goes from prediction to a new keyframe, then to placeholder assignments, tracking
    // and window optimisation, map upkeep and finally the state decision. Each step reads what the
    // one before left in the keyframe, visibleFeatures and masks, so the order is fixed.
    Timer timer(statistics.timingStats, "Update");
    const TimeStamp time = images.getDataTimestamp();
    if (levelAtLeast(Logger::DEBUG))
        AR_LOG_DEBUG("State %s time %.3fs active component %d (total %zu)", to_string(trackingState).c_str(),
                     seconds(time), map.getActiveMapComp() ? map.getActiveMapComp()->id : -1, map.numComponents());
    // This returns before the per-frame members are cleared and before a keyframe is made. The map
    // and a pending IMU constraint are untouched, and the next frame with IMU data continues from
    // them.
    if (!highRatePose->hasIMU(time))
        return TO_TRY_START_TRACKING;
    TrackerCoreDebugInfo debugInfo(parameters, images);
    // The visible features and masks are members that outlive the frame. Left uncleared, the last
    // frame's features would be tracked again, and its masks would still apply to this frame's
    // images.
    visibleFeatures.clear(calibration);
    for (const auto& camera : calibration)
        masks[camera.getCamId()].clear();
    FullImageData imageData(tarqImages);
    const KeyframePtr keyframe = predict(images, debugInfo, imageData);
    if (!AR_CHECK(keyframe))
        return TO_TRY_START_TRACKING;
    addAssignmentsToAllVisibleFeat(KeyframePtr(keyframe));
    const int32_t numInliers = trackAndOptimize(imageData, keyframe, debugInfo);
    // Remembered now because manageNewMap leaves the loop closure state whether the attempt
    // succeeds or fails. An attempt given up during prediction has already switched to TRACKING,
    // so it counts as an ordinary frame here.
    const bool relocating = trackingState == TRACKING_FOR_LOOP_CLOSURE;
    manageNewMap(numInliers, debugInfo);
    // A background task may be working on the map, so the older components are tidied only while
    // none is running. If the manager is busy, the work simply waits for a later frame.
    if (backgroundTasks->idle())
        map.manageOldMap(calibration, statistics, exportMap.get());
    visualizeTracks(debugInfo.fullTracksImages, trackedComponent());
    // After a successful attempt the older component is active and its latest keyframe is this
    // frame's, so the comparison is equal. After a failed one that keyframe has been erased, and
    // the active component still ends at an earlier frame.
    if (relocating && map.getActiveMapComp()->getLatestKeyframe() != keyframe) {
        // A failed relocation attempt: the frame was tracked only in the
        // older component's frame, and the active component has no keyframe
        // of it. Like a frame without IMU, it is not tracked.
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Frame of the failed relocation attempt not reported");
        return TO_TRY_START_TRACKING;
    }
    // Keyframes store the transform from map to body, while callers get body to map, hence the
    // inverse. It is read after the optimisation, so it is the refined pose and not the
    // prediction.
    pose = keyframe->pose_s.get(false).inverse();
    if (levelAtLeast(Logger::VERBOSE))
        AR::Common::logMultilineString("State " + to_string(trackingState) + " pose\n" + poseText(pose),
                                       Logger::VERBOSE);
    const TrackingStateTransitions code = stateManager->decideState_int(numInliers, *map.getActiveMapComp());
    // A relation waiting in the map turns ordinary tracking into a relocation attempt. The state
    // is applied only after this pass, so the attempt is made with the next frame. Other codes
    // leave the relation waiting.
    if (code == TO_TRACKING && map.getReloPose().isInit())
        return TO_TRACKING_FOR_LOOP_CLOSURE;
    return code;
}

KeyframePtr TrackerCore::predict(const VIO::CamImageMap& images, TrackerCoreDebugInfo& debugInfo,
                                 FullImageData& imageData) {
    // The two jobs can overlap because they write different things: one fills the prediction, the
    // constraint, visibleFeatures and masks, the other only imageData. Both capture locals by
    // reference, and the results are used as soon as the dispatch returns.
    Timer timer(statistics.timingStats, "PredictAndPyramids");
    Prediction prediction;
    IMUConstraintPtr imuConstraint;
    workerPool3.dispatch2([&] { predictPoseAndVisPoints(images, prediction, imuConstraint, debugInfo); },
                          [&] {
                              imageData.imageData = ImageData::make(calibration, parameters, images);
                              imageData.set(parameters, imageData.imageData, session);
                          },
                          poolMode());
    // The state must be read after the dispatch and not before: the prediction job gives up the
    // attempt if too few features are visible, and the keyframe then belongs in the active
    // component.
    if (trackingState != TRACKING_FOR_LOOP_CLOSURE)
        return map.getActiveMapComp()->initNewKeyframe(prediction, imageData.imageData, imuConstraint);
    AR_ASSERT(map.getReloPose().isInit());
    const MapComponentPtr candidate = map.getComponent(map.getReloPose().componentId1);
    if (!AR_CHECK(candidate)) {
        AR_REPORT("el != end()");
        abortLoopClosure();
        return map.getActiveMapComp()->initNewKeyframe(prediction, imageData.imageData, imuConstraint);
    }
    // The frame's constraint belongs to the active component: it waits for
    // the attempt's outcome, and the candidate's keyframe links to nothing.
    pendingImuConstraint = imuConstraint;
    return candidate->initNewKeyframe(prediction, imageData.imageData, nullptr);
}

void TrackerCore::predictPoseAndVisPoints(const VIO::CamImageMap& images, Prediction& prediction,
                                          IMUConstraintPtr& imuConstraint, TrackerCoreDebugInfo& debugInfo) {
    MapComponent& active = *map.getActiveMapComp();
    const TimeStamp time = images.getDataTimestamp();
    // The first frame of a component has no earlier keyframe to link to, so its constraint stays
    // null and predictPose takes its initial branch.
    if (!active.keyframes.empty()) {
        // Continues where the pending constraint ends, so that no IMU data is counted twice. With
        // the keyframe at 10.00 s, a failed attempt at 10.05 s and this frame at 10.10 s, the new
        // piece covers 10.05 to 10.10 s, and appending it gives one constraint from 10.00 to 10.10
        // s.
        const TimeStamp start =
            pendingImuConstraint ? pendingImuConstraint->t2_camTimeStamp : active.keyframes.rbegin()->first;
        imuConstraint = imuManager->makeIMUConstraint(start, time, active.imuParams, parameters.imuParamSet);
    }
    if (pendingImuConstraint) {
        if (imuConstraint)
            pendingImuConstraint->append(*imuConstraint);
        else
            AR_REPORT("imuConstr");
        imuConstraint = pendingImuConstraint;
        // The joined constraint now belongs to this frame alone. predict either attaches it to the
        // new keyframe or, in another relocation attempt, puts it back as pending.
        pendingImuConstraint.reset();
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Joining IMU constraint to predict pose across relocation attempt");
    }
    // The prediction is made in the active component even during a relocation attempt, because the
    // latest pose, velocity and biases live there. It is carried over to the older component
    // afterwards.
    prediction = predictPose(time, imuConstraint);
    if (trackingState == TRACKING_FOR_LOOP_CLOSURE && map.getReloPose().isInit()) {
        const RegisteredComponents& reloPose = map.getReloPose();
        if (reloPose.componentId2 != active.id)
            AR_REPORT("reloPose.componentId2 == mapComponent->id");
        // Kept so that an attempt given up below can return to the active component's frame
        // exactly, without applying the relation backwards.
        const OptimizablePose own = prediction.pose;
        const V3 ownVelocity = prediction.velocity;
        // The relation maps the older component into this one, the prediction
        // goes the other way. A metric relation carries the whole drift of
        // the new component (its position too); a direction alone cannot,
        // and only the rotation is taken.
        const OptimizablePose toOlder = reloPose.pose.inverse();
        // With a metric relation that shifts the older frame by (1, 0, 0), a predicted position of
        // (3, 0, 0) becomes (2, 0, 0) in the older component. The velocity is only rotated, since
        // a constant offset between frames does not change it.
        if (reloPose.metricTranslation) {
            prediction.pose = toOlder * prediction.pose;
            prediction.velocity = toOlder.rotation().matrix() * prediction.velocity;
        } else {
            prediction.pose.rotation() = toOlder.rotation() * prediction.pose.rotation();
        }
        const MapComponentPtr candidate = map.getComponent(reloPose.componentId1);
        if (candidate) {
            findVisibleFeatPredictions(prediction, *candidate, debugInfo);
            const size_t visible = visibleFeatures.totalSize();
            if (levelAtLeast(Logger::DEBUG))
                AR_LOG_DEBUG("%zu features are visible in map component %d", visible, candidate->id);
            // The attempt goes on only if as many features are visible as manageNewMap will later
            // demand as inliers. The max with 0 protects the conversion: a setting of -1 cast
            // straight to size_t would become a huge number and stop every attempt.
            if (visible >= size_t(std::max(parameters.LoopCloser.minTrackablePoints, 0)))
                return;
        }
        // The search above has filled these with the older component's features. They must be
        // empty before the active component is searched, or features of both components would be
        // tracked in one frame.
        visibleFeatures.clear(calibration);
        for (const auto& camera : calibration)
            masks[camera.getCamId()].clear();
        abortLoopClosure();
        // The frame goes on in the active component, in its own frame.
        prediction.pose = own;
        prediction.velocity = ownVelocity;
    }
    findVisibleFeatPredictions(prediction, active, debugInfo);
}

Prediction TrackerCore::predictPose(TimeStamp timestamp, const IMUConstraintPtr& imuConstraint) {
    // There are three ways to a prediction: integrating the IMU from the latest keyframe, constant
    // velocity if that is switched off or there is no constraint, and a fresh orientation with
    // zero velocity for a component without keyframes.
    Prediction prediction;
    MapComponent& component = *map.getActiveMapComp();
    if (!component.keyframes.empty()) {
        const Keyframe& kf = *component.keyframes.rbegin()->second;
        const OptimizablePose start = kf.pose_s.get(false).inverse();
        const V3 velocity = kf.velocity_s.get(false);
        if (parameters.IMU.useIMUPredictions && imuConstraint) {
            // The biases are passed in the parameter layout that imuParamSet defines, so the
            // offsets must come from the same set. An entry whose bias is not being optimised
            // stays zero, and its offset is not used.
            IMUParamSet::Params x(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
            const IMUParamSet& set = parameters.imuParamSet;
            for (int k = 0; k < 3; ++k) {
                if (set.optimizeWbias)
                    x[set.wbiasOffset + k] = component.imuParams.getWbias()[k];
                if (set.optimizeAbias)
                    x[set.abiasOffset + k] = component.imuParams.getAbias()[k];
            }
            imuConstraint->integrate(&x, start, velocity, prediction.pose, prediction.velocity);
            if (levelAtLeast(Logger::INFO))
                AR::Common::logMultilineString("KF pose before int \n" + poseText(start) + "New pose after int \n" +
                                                   poseText(prediction.pose),
                                               Logger::INFO);
        } else {
            // Constant velocity (also when the IMU gave no constraint).
            const float dt = float(seconds(timestamp - kf.getTimeStamp()));
            // The orientation is held and the position moves in a straight line: at 1 m/s along x
            // and 0.05 s between frames, the prediction lies 5 cm further along x.
            prediction.pose = OptimizablePose(start.rotation(), start.translation() + velocity * dt);
            prediction.velocity = velocity;
        }
    } else {
        if (levelAtLeast(Logger::DEBUG))
            AR::Common::logMultilineString("Initialising new pose at time " + timeText(timestamp), Logger::DEBUG);
        OptimizablePose hrpPose;
        OptimizableRotation R;
        V3 translation(0.0f, 0.0f, 0.0f);
        // If the high-rate pose can answer for this time, the new component starts from its
        // orientation and position, so the map continues near the pose already in use. Otherwise
        // the orientation comes from the IMU manager and the position is the origin.
        if (highRatePose->get3DOFPoseAtTime(timestamp, hrpPose)) {
            if (levelAtLeast(Logger::DEBUG))
                AR::Common::logMultilineString("R_b2s from HRP before correction\n" + rotationText(hrpPose.rotation()),
                                               Logger::DEBUG);
            R = imuManager->initOrientationNearCurrentOrientation(timestamp, hrpPose.rotation());
            translation = hrpPose.translation();
        } else {
            V3 forward;
            const OptimizableRotation aligned = imuManager->initOrientation(timestamp, forward);
            if (levelAtLeast(Logger::DEBUG))
                AR::Common::logMultilineString("R_b2s (gravityAligned) before correction\n" + rotationText(aligned),
                                               Logger::DEBUG);
            R = imuManager->initOrientationNearCurrentOrientation(timestamp, aligned);
        }
        if (levelAtLeast(Logger::DEBUG)) {
            AR::Common::logMultilineString("Initial R_b2s after correction\n" + rotationText(R), Logger::DEBUG);
            AR::Common::logMultilineString("R_b2s_init after correction\n" + rotationText(R), Logger::DEBUG);
        }
        prediction.pose = OptimizablePose(R, translation);
        prediction.velocity = V3(0.0f, 0.0f, 0.0f);
        // Stored as map to body like the keyframe poses, hence the inverse. This ties the
        // component's fixed position to its very first pose, so the two must be set from the same
        // prediction.
        component.fixedPositionConstraint.pose = prediction.pose.inverse();
        // The reset has to follow the query for the 3DOF pose above, because both go to the same
        // object.
        highRatePose->resetState();
    }
    prediction.unknownScale = 10.0f;
    prediction.timestamp = timestamp;
    return prediction;
}

void TrackerCore::findVisibleFeatPredictions(const Prediction& prediction, MapComponent& component,
                                             TrackerCoreDebugInfo& debugInfo) {
    // This runs inside a job of workerPool3, so the search is given workerPool4 and does not queue
    // on the pool that is already busy. The uncertainty step works on the features found here and
    // must come second.
    visibleFeatureFinder->findVisibleMapPoints(prediction, component, visibleFeatures, masks, debugInfo, statistics,
                                               workerPool4);
    uncertaintyPredictor->predictTrackingUncertainty(prediction, visibleFeatures);
}

void TrackerCore::addAssignmentsToAllVisibleFeat(const KeyframePtr& keyframe) {
    // Gives each visible feature an entry for this keyframe before anything has been measured.
    // With NCC on, the optimiser's constraints are set up while tracking is still running, so the
    // entries have to exist by then. Only the frame id is filled in; isPlaceholder later tells
    // entries without a measurement from real ones.
    for (const auto& camera : calibration) {
        std::shared_ptr<VisibleFeatureSet>& set = visibleFeatures[camera.getCamId()];
        // Cameras without a set get an empty one, so that the loop below can use it without a
        // further test.
        if (!set)
            set = VisibleFeatureSet::makeVisibleFeatureSet();
        for (const VisibleFeaturePtr& visible : set->features) {
            const MapFeaturePtr feature = visible->mapFeat.lock();
            if (!feature)
                continue;
            PointWithSqrtInfo placeholder;
            placeholder.frameId.timestamp = keyframe->getTimeStamp();
            placeholder.frameId.camId = camera.getCamId();
            feature->assign(*keyframe, placeholder, calibration);
        }
    }
}

int32_t TrackerCore::trackAndOptimize(const FullImageData& imageData, const KeyframePtr& keyframe,
                                      TrackerCoreDebugInfo& debugInfo) {
    // Both trackers return how many measurements were assigned, which is not the inlier count:
    // that one is known only after the optimisation.
    const int32_t tracked = parameters.NCC.enabled ? nccTrackAndOptimizeMap(imageData, keyframe, debugInfo)
                                                   : descriptorTrack(imageData, keyframe, debugInfo);
    Timer timer(statistics.timingStats, "CornerDetectOptimizeSW");
    int32_t numInliers = 0;
    const MapComponentPtr component = trackedComponent();
    // The optimisation and the search for new feature candidates overlap. The candidate job is
    // therefore given the tracked count and not the inliers, which are still being computed. It
    // only collects candidates; manageNewMap turns them into map points once both jobs are done.
    workerPool3.dispatch2([&] { numInliers = optimizeSW(component); },
                          [&] {
                              if (parameters.NCC.enabled) {
                                  // With NCC on, the features go into a member that is reused from
                                  // frame to frame, so the last frame's descriptors are removed
                                  // first. In the other mode descriptorTrack has already extracted
                                  // them into the keyframe.
                                  for (auto& cam : extractedFeat.featuresAllFrames)
                                      cam.second.descriptors.clear();
                                  featureExtracter->extractDescriptors(imageData, keyframe, masks, calibration,
                                                                       parameters, extractedFeat, debugInfo,
                                                                       statistics);
                                  featureInitializer->makeNewFeatureCandidates(tracked, extractedFeat,
                                                                               newMapPointCandidates, debugInfo,
                                                                               statistics);
                              } else {
                                  featureInitializer->makeNewFeatureCandidates(tracked, keyframe->extractedFeat,
                                                                               newMapPointCandidates, debugInfo,
                                                                               statistics);
                              }
                          },
                          poolMode());
    return numInliers;
}

int32_t TrackerCore::nccTrackAndOptimizeMap(const FullImageData& imageData, const KeyframePtr& keyframe,
                                            TrackerCoreDebugInfo& debugInfo) {
    {
        Timer timer(statistics.timingStats, "nccTrackAndOptimizeMap");
        const MapComponentPtr component = trackedComponent();
        const bool relocating = trackingState == TRACKING_FOR_LOOP_CLOSURE;
        // The optimiser is prepared while tracking runs, which works because tracking does not yet
        // assign its results to the keyframe. That is left to nccAssignMeas, after all three jobs
        // have finished.
        workerPool3.dispatch(
            [&] {
                nccTrack(imageData, keyframe->pose_s.get(false).inverse(), debugInfo);
                if (levelAtLeast(Logger::DEBUG))
                    AR_LOG_DEBUG("NCC tracking finished with %zu predictions", visibleFeatures.totalSize());
            },
            [&] {
                // Background tasks are neither started nor finished during a relocation attempt,
                // so the relation being tried is not disturbed by the result of another task.
                if (!relocating)
                    backgroundTasks->tryStartTask();
                if (levelAtLeast(Logger::DEBUG))
                    AR_LOG_DEBUG("Background setup done with state %d", int(trackingState));
            },
            [&] {
                optimizer->setupConstraints(component, statistics);
                if (levelAtLeast(Logger::DEBUG))
                    AR_LOG_DEBUG("SWBA optimization setup done");
            },
            poolMode());
    }
    const int32_t measured = nccAssignMeas(keyframe);
    if (trackingState != TRACKING_FOR_LOOP_CLOSURE)
        backgroundTasks->tryFinishTask();
    return measured;
}

void TrackerCore::nccTrack(const FullImageData& imageData, const OptimizablePose& predictedPose,
                           TrackerCoreDebugInfo& debugInfo) {
    for (auto& entry : visibleFeatures) {
        // These conditions must match the ones in nccAssignMeas. If they differed, a tracker that
        // did not run for this frame could be asked for its results.
        if (!entry.second || entry.second->numVisibleFeat() == 0)
            continue;
        auto el = nccTrackers.find(entry.first);
        if (el == nccTrackers.end()) {
            AR_REPORT("el != end()");
            continue;
        }
        el->second->doNCCTracking(imageData, *entry.second, predictedPose, debugInfo, statistics);
    }
}

int32_t TrackerCore::nccAssignMeas(const KeyframePtr& keyframe) {
    // Adds up the cameras: 40 measurements in one and 25 in another give 65. A camera without a
    // tracker is skipped silently here, as nccTrack has already reported it.
    int32_t n = 0;
    for (auto& entry : visibleFeatures) {
        if (!entry.second || entry.second->numVisibleFeat() == 0)
            continue;
        auto el = nccTrackers.find(entry.first);
        if (el == nccTrackers.end())
            continue;
        n += int32_t(el->second->assignMeasurementsToMapPoints(keyframe, statistics));
    }
    return n;
}

int32_t TrackerCore::descriptorTrack(const FullImageData& imageData, const KeyframePtr& keyframe,
                                     TrackerCoreDebugInfo& debugInfo) {
    // Unlike the NCC path this runs strictly in sequence: matching needs the extracted
    // descriptors, and the constraints are set up only once the matches have been assigned.
    featureExtracter->extractDescriptors(imageData, keyframe, masks, calibration, parameters, keyframe->extractedFeat,
                                         debugInfo, statistics);
    correspondenceFinder->findCorrespondencesToMap(*keyframe, calibration, visibleFeatures, keyframe->extractedFeat,
                                                   debugInfo, statistics);
    optimizer->setupConstraints(trackedComponent(), statistics);
    int32_t assigned = 0;
    for (const auto& cam : keyframe->extractedFeat.featuresAllFrames)
        for (const DescriptorPtr& d : cam.second.descriptors)
            assigned += d && d->getAssignmentStatus() == AssignmentStatus::ASSIGNED ? 1 : 0;
    return assigned;
}

int32_t TrackerCore::optimizeSW(const MapComponentPtr& component) {
    // With fewer than two keyframes the window is not optimised, and the real measurements of the
    // latest keyframe stand in for the inlier count. A feature measured in two cameras adds 2, one
    // with a measurement and a placeholder adds 1, and one with only placeholders adds 0. The
    // high-rate pose gets no update on this path.
    if (component->numKeyframes() < 2) {
        const KeyframePtr latest = component->getLatestKeyframe();
        int32_t measurements = 0;
        if (latest)
            for (const MapFeatureWeakPtr& w : latest->trackedMapFeatures)
                if (const MapFeaturePtr f = w.lock())
                    if (const ObservationsOneFrame* obs = f->getTrajectory().find(latest->getTimeStamp()))
                        for (const auto& cam : *obs)
                            measurements += isPlaceholder(cam.second.meas) ? 0 : 1;
        return measurements;
    }
    if (parameters.Logging.logMapBeforeAfter)
        exportMap->renderMap(component, nullptr, "SWOptBefore");
    const KeyframePtr latest = component->getLatestKeyframe();
    // Taken as body to map, so that the logged shift is the movement of the body itself. The same
    // form is needed for the high-rate pose further down.
    const OptimizablePose before = latest->pose_s.get(false).inverse();
    const int32_t inliers = optimizer->optimizeWithOutlierRemoval(statistics);
    const OptimizablePose after = latest->pose_s.get(false).inverse();
    const V3 velocity = latest->velocity_s.get(false);
    if (levelAtLeast(Logger::DEBUG)) {
        const AR::Math::SO3<float> relative(before.rotation().matrix().T() * after.rotation().matrix(),
                                            AR::Math::detail::NoEnforce());
        AR_LOG_DEBUG("Optimizer moved pose %.4fm, angle %.2f degrees. New speed %.4fm/s. New position %s",
                     double(AR::Math::norm(after.translation() - before.translation())),
                     double(VIO::degrees(relative)), double(AR::Math::norm(velocity)),
                     AR::Math::to_string(after.translation()).c_str());
    }
    // Passes on the optimised state with the biases of the same component, so that pose, velocity
    // and IMU parameters belong together. The time is the keyframe's own, not the current time.
    highRatePose->addCameraPose(after, velocity, latest->getTimeStamp(), component->imuParams,
                                imuManager->getGravity_s());
    if (parameters.Logging.logMapBeforeAfter)
        exportMap->renderMap(component, optimizer.get(), "SWOptAfter");
    if (parameters.Logging.logJson)
        logJson->saveJSON(map, calibration[0].getCamReferenceToLocal(), *highRatePose, false, statistics);
    return inliers;
}

void TrackerCore::manageNewMap(int32_t numInliers, TrackerCoreDebugInfo& debugInfo) {
    Timer timer(statistics.timingStats, "UpdateFinish");
    if (trackingState != TRACKING_FOR_LOOP_CLOSURE) {
        map.getActiveMapComp()->pruneActiveKeyframes(calibration, statistics, exportMap.get());
    } else {
        AR_ASSERT(map.getReloPose().isInit());
        // The limit is inclusive: with a minimum of 20, an attempt with 20 inliers succeeds and
        // one with 19 fails.
        const bool success = numInliers >= parameters.LoopCloser.minTrackablePoints;
        const RegisteredComponents relation = map.getReloPose();
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Relocation %s from %d to %d. numInliers=%d", success ? "succeeded" : "failed",
                         relation.componentId1, relation.componentId2, numInliers);
        // The pointer is loaded once, so the test and the call see the same hook even if it is
        // replaced in between. The call runs inside the frame pass and before the outcome is
        // applied, so the newer component is still active at that point.
        if (const RelocationHook hook = relocationHook.load())
            hook(success, relation.componentId1, relation.componentId2, numInliers);
        const MapComponentPtr candidateComp = map.getComponent(relation.componentId1);
        if (!candidateComp) {
            AR_REPORT("el != end()");
            abortLoopClosure();
        } else if (success) {
            AR_ASSERT(candidateComp->activeKeyframes().size() == 1);
            AR_ASSERT(map.getActiveMapComp()->id == map.getReloPose().componentId2);
            // The frame's keyframe was created in the older component by predict, so switching the
            // active component is enough and nothing has to be copied. The pending constraint
            // would link back to the component just left, so it is dropped below.
            map.setActiveMapComp(candidateComp);
            AR_ASSERT(map.getActiveMapComp()->id == map.getReloPose().componentId1);
            map.resetReloPose();
            pendingImuConstraint.reset();
            trackingState = TRACKING;
            AR_ASSERT(map.getActiveMapComp()->activeKeyframes().size() == 1);
        } else {
            AR_ASSERT(candidateComp->activeKeyframes().size() == 1);
            // Takes back the keyframe that predict added, which empties the older component's
            // active window again. The pending IMU constraint is kept on purpose: the next frame
            // extends it and bridges the gap in the active component.
            if (const KeyframePtr latest = candidateComp->getLatestKeyframe())
                candidateComp->eraseKF(*latest, calibration, true, exportMap.get());
            AR_ASSERT(candidateComp->activeKeyframes().size() == 0);
            abortLoopClosure();
            // These candidates were found in a frame that the active component has no keyframe
            // for. If kept, they would be added below to its latest keyframe, which is a different
            // image.
            newMapPointCandidates.clear();
        }
    }
    AR_ASSERT(trackingState!=TrackingState::TRACKING_FOR_LOOP_CLOSURE);
    removeMapFeatures(numInliers);
    // Tops the map up to the target: with a target of 100 and 70 inliers, 30 new points are
    // requested. At or above the target the candidates found for this frame are just discarded.
    if (numInliers < parameters.Map.targetAssignedFeatures) {
        if (const KeyframePtr latest = map.getActiveMapComp()->getLatestKeyframe())
            latest->initNewMapPoints(calibration, parameters, newMapPointCandidates,
                                     parameters.Map.targetAssignedFeatures - numInliers, debugInfo, statistics);
    }
    newMapPointCandidates.clear();
    updateDescriptors();
}

void TrackerCore::removeMapFeatures(int32_t numInliers) {
    // Features are judged only by a frame that was itself tracked with at least six inliers. While
    // tracking is still being started, nothing is removed.
    if (numInliers > 5 && trackingState == TRACKING) {
        MapComponent& active = *map.getActiveMapComp();
        if (const KeyframePtr latest = active.getLatestKeyframe())
            active.removeBadMapFeat(*latest, visibleFeatures, calibration, statistics);
    }
}

// The relation and the state must go together. If the relation stayed, the next TO_TRACKING
// decision would begin the same attempt again. The older component's keyframe and the pending
// constraint are not handled here, so a caller that has added a keyframe must erase it first.
TrackerCore::TrackingState TrackerCore::abortLoopClosure() {
    AR_ASSERT(trackingState==TrackingState::TRACKING_FOR_LOOP_CLOSURE);
    map.resetReloPose();
    trackingState = TRACKING;
    return TRACKING;
}

// --- earlier correspondences and descriptor updates ---

void TrackerCore::findEarlierCorrespondences(TrackerCoreDebugInfo& debugInfo) {
    // Takes the oldest keyframe of the active window, collects earlier keyframes that share
    // features with it, projects its long-lived features into them and matches these against the
    // descriptors stored there. New features thereby gain observations from before they were
    // created. Without inactive keyframes there is nothing earlier to search.
    MapComponent& component = *map.getActiveMapComp();
    if (component.numInactiveKeyframes() == 0)
        return;
    const auto first = component.getActiveWindowBegin();
    // An empty window with inactive keyframes has no oldest active keyframe.
    if (first == component.keyframes.end())
        return;
    const Keyframe& kf = *first->second;
    AR::Common::FlatSet<KeyframePtr, KeyframeAddressHash> overlap;
    for (const MapFeatureWeakPtr& w : kf.trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        // Only a feature first seen before this keyframe leads back to an earlier one. For a
        // keyframe at 10.0 s, a trajectory that begins at 9.2 s counts and one that begins at 10.0
        // s does not.
        if (!f || f->getTrajectory().empty() || !(f->getTrajectory().front().first < kf.getTimeStamp()))
            continue;
        // An expired descriptor keyframe shares nothing any more.
        if (const DescriptorPtr& d = f->getDescriptorPtr())
            if (const KeyframePtr other = d->getKeyframe())
                overlap.insert(other);
    }
    if (levelAtLeast(Logger::DEBUG))
        AR_LOG_DEBUG("%zu keyframes have overlap with this frame", overlap.size());
    AR::Common::FlatMap<TimeStamp, std::shared_ptr<VisibleFeatureSetAllCams>> predictions;
    for (const KeyframePtr& other : overlap) {
        // Each overlapping keyframe needs an entry prepared for all cameras before the projection
        // starts, because the loop below uses the per-camera sets without testing them.
        std::shared_ptr<VisibleFeatureSetAllCams>& entry = predictions[other->getTimeStamp()];
        if (!entry)
            entry = std::make_shared<VisibleFeatureSetAllCams>();
        entry->clear(calibration);
    }
    const size_t n = component.activeKeyframes().size();
    for (const MapFeaturePtr& feature : kf.anchoredMapFeatures) {
        const Trajectory& traj = feature->getTrajectory();
        // Keeps features that start at this keyframe and have as many observations as the window
        // has keyframes: with five active keyframes, five entries. These have lasted the whole
        // window and are the ones worth looking for further back.
        if (traj.size() != n || traj.empty() || traj.front().first != kf.getTimeStamp())
            continue;
        int counter = 0;
        for (const KeyframePtr& other : overlap) {
            for (const auto& camera : calibration) {
                // The keyframe pose maps to body coordinates, which is what the cameras expect
                // since init changed their extrinsics.
                const V3 inRig = other->pose_s.get(false) * feature->getLocation_s(false);
                AR::Math::Vector<float, 2> pixel;
                if (!camera.projectCameraToDevicePix(inRig, pixel))
                    continue;
                const AR::Math::Vector<float, 2> size = camera.getIntrinsics().getSize();
                const float w = float(int(size[0])), h = float(int(size[1]));
                // Leaves out a border of 8 pixels: for a width of 640, positions from 8 up to but
                // not including 632 are accepted. Being written as a negated range, the test also
                // drops a NaN pixel.
                if (!(pixel[0] >= 8.0f && pixel[0] < w - 8.0f && pixel[1] >= 8.0f && pixel[1] < h - 8.0f))
                    continue;
                auto& set = (*predictions[other->getTimeStamp()])[camera.getCamId()];
                set->addFeature(VisibleFeature::make(feature, pixel, camera.getCamId(), 3.0f));
                ++counter;
            }
        }
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Map feature %llu visible in %d other frames", (unsigned long long)feature->getId(), counter);
    }
    for (const KeyframePtr& other : overlap) {
        for (const auto& camera : calibration)
            for (const DescriptorPtr& d : other->extractedFeat.featuresAllFrames[camera.getCamId()].descriptors)
                if (d->getAssignmentStatus() == AssignmentStatus::AMBIGUOUS)
                    d->setAssignmentStatus(AssignmentStatus::UNASSIGNED);
        const size_t before = other->trackedMapFeatures.size();
        VisibleFeatureSetAllCams& predicted = *predictions[other->getTimeStamp()];
        const size_t count = predicted.totalSize();
        if (count == 0)
            continue;
        correspondenceFinder->findCorrespondencesToMap(*other, calibration, predicted, other->extractedFeat,
                                                       debugInfo, statistics);
        if (levelAtLeast(Logger::DEBUG))
            AR_LOG_DEBUG("Tracking %zu map features in kf %.3fs. %d new features tracked", count,
                         seconds(other->getTimeStamp()), int(other->trackedMapFeatures.size() - before));
    }
}

void TrackerCore::updateDescriptors() const {
    // Mode 0 leaves descriptors alone, mode 1 keeps the better of the old and the new one, and
    // mode 2 takes the newest. It needs descriptor tracking: with NCC on, the extracted features
    // go into a member and not into the keyframe read here.
    const int mode = parameters.Descriptor.updateMode;
    if (mode == 0)
        return;
    AR_ASSERT(!parameters.NCC.enabled);
    const MapComponentPtr& active = map.getActiveMapComp();
    if (!active)
        return;
    const KeyframePtr kf = active->getLatestKeyframe();
    if (!kf)
        return;
    for (const auto& cam : kf->extractedFeat.featuresAllFrames) {
        for (const DescriptorPtr& d : cam.second.descriptors) {
            if (!d || d->getAssignmentStatus() != AssignmentStatus::ASSIGNED)
                continue;
            MapFeaturePtr feature;
            // A descriptor knows only the id of its feature, so the feature itself is looked up
            // among those the keyframe tracks. Expired entries are passed over.
            for (const MapFeatureWeakPtr& w : kf->trackedMapFeatures) {
                const MapFeaturePtr f = w.lock();
                if (f && f->getId() == d->getAssignedMapFeatureId()) {
                    feature = f;
                    break;
                }
            }
            // An assignment alone is not enough: if the trajectory has no observation at the
            // descriptor's time, the descriptor must not come to represent the feature.
            if (!feature || !feature->getTrajectory().find(d->getFrameId().timestamp))
                continue;
            const DescriptorPtr& current = feature->getDescriptorPtr();
            // Compares by frame time and index, so two objects describing the same detection are
            // equal. A null on either side counts as different, so in mode 2 a feature without a
            // descriptor receives one.
            const auto same = [](const DescriptorPtr& a, const DescriptorPtr& b) {
                return a && b && a->getFrameId().timestamp == b->getFrameId().timestamp &&
                       a->getIndex() == b->getIndex();
            };
            if (mode == 2) {
                if (!same(current, d))
                    feature->updateDescriptorPtr(d);
            } else if (mode == 1) {
                const DescriptorPtr better = bestDescriptor(current, d);
                if (!same(better, current))
                    feature->updateDescriptorPtr(better);
            }
        }
    }
}

// --- debug drawing ---

void TrackerCore::visualizeTracks(const std::shared_ptr<DebugImages>& images, const MapComponentPtr& component) const {
    // Without debug images there is nothing to draw on, so the pass over all trajectories is
    // skipped in normal operation.
    if (!images || calibration.empty() || !component)
        return;
    const AR::CV::Pixel24 green{{0, 255, 0}};
    for (const auto& camera : calibration) {
        const AR::CV::CamImageId& cam = camera.getCamId();
        for (const auto& entry : component->keyframes) {
            for (const MapFeaturePtr& feature : entry.second->anchoredMapFeatures) {
                bool hasPrevious = false;
                AR::Math::Vec2I previous(0, 0);
                for (const auto& obs : feature->getTrajectory()) {
                    auto it = obs.second->insert({cam, PointObsConstraint()}).first;
                    const V2& p = it->second.meas.pix;
                    // A pixel of (-1, -1) marks an observation without a measurement in this
                    // camera. The previous point is kept, so the next line bridges the gap.
                    if (p(0) == -1.0f && p(1) == -1.0f)
                        continue;
                    AR::CV::Image<AR::CV::Pixel24>& image = (*images)[cam];
                    const int u = farPixel(p(0)), v = farPixel(p(1));
                    // The square reaches 2 pixels to each side. For a width of 640, u may run from
                    // 3 to 636, and the square then covers columns 1 to 638, inside the image.
                    if (2 < u && u < image.width() - 3 && 2 < v && v < image.height() - 3) {
                        // Draws the outline of a 5x5 square: the top and bottom rows with 5 pixels
                        // each, then the 3 remaining pixels on each side.
                        for (int k = -2; k <= 2; ++k) {
                            AR::CV::Draw::set(image, u + k, v - 2, green);
                            AR::CV::Draw::set(image, u + k, v + 2, green);
                        }
                        for (int k = -1; k <= 1; ++k) {
                            AR::CV::Draw::set(image, u - 2, v + k, green);
                            AR::CV::Draw::set(image, u + 2, v + k, green);
                        }
                    }
                    if (hasPrevious)
                        AR::CV::Draw::drawLine(image, previous, AR::Math::Vec2I(u, v), green, true);
                    // Also updated when the square was left out near the border, so the track line
                    // still follows the feature there.
                    previous = AR::Math::Vec2I(u, v);
                    hasPrevious = true;
                }
            }
        }
    }
}

} // namespace New6DOF
