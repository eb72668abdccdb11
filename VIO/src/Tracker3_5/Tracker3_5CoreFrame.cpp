// Camera update pipeline of the Tracker 3.5 back-end: the per-frame driver,
// the input and output checks, the prediction, the order of the update steps
// and the stationarity test.
#include "Tracker3_5/Tracker3_5Core.h"

#include "VIO/FrameUpkeep.h"
#include "VIO/ImageChecks.h"

#include "IlmoInterface.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Math/Vector.h"

#include "nubo_pcycles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace VIO {

using StateType = Tracker3_5Core::Tracker3P5StateType;

namespace {

// Fail bit of the tracking status set while the vision engine reports an error.
constexpr uint32_t kHardwareEngineError = 0x80;
// After this long without 6DoF measurements a 3DoF tracker stops integrating velocity.
constexpr float kZeroVelocityAfter6DoFLossSeconds = 0.099f;

// Only logs: a failed condition does not stop the frame, so execution goes on past every call.
// Code that cannot work when the condition is false needs its own test and return, as the camera
// index check in validateInput() shows.
void assertThat(bool condition, const char* expression, const char* function, int line) {
    if (!condition)
        AR::Common::logError(expression, __FILE__, function, line);
}

// Largest magnitude of the three components, sign ignored: (-0.9, 0.2, 0.1) gives 0.9, which is
// over the 0.8 bias limit in validateOutput().
float maxAbs(const V3& v) { return std::max(std::fabs(v(0)), std::max(std::fabs(v(1)), std::fabs(v(2)))); }

// The 100.0 factor comes first so that the division is done in double: 3 of 200 gives 1.5. No
// frames gives 0 instead of a division by zero.
double percentOf(int count, int frames) { return frames > 0 ? 100.0 * count / frames : 0.0; }

// Frame-time statistics of the whole process, reported when it ends.
struct TimingStats {
    // A frame over 100 ms is counted here as well as in over100ms, so the two counts overlap.
    int over30ms = 0;
    int over100ms = 0;
    int frames = 0;
    float maxFrameMs = 0.0f;
    double sumFrameMs = 0.0;
    // Starts at infinity so that the first measured frame always replaces it; the maxima start at
    // 0 for the same reason.
    float minMHz = std::numeric_limits<float>::infinity();
    float maxMHz = 0.0f;
    double sumMHz = 0.0;

    // The one instance is a function-local static in validateOutput(), so this report appears at
    // process end only if at least one frame got that far. The averages guard against a frame
    // count of zero.
    ~TimingStats() {
        AR_LOG_DEBUG("%d/%d frames>30ms (%.2f percent), %d/%d frames>100ms (%.2f percent)", over30ms, frames,
                     percentOf(over30ms, frames), over100ms, frames, percentOf(over100ms, frames));
        AR_LOG_DEBUG("Average frame time %.1fms. Maximum frame time %.1fms.",
                     frames > 0 ? sumFrameMs / frames : 0.0, double(maxFrameMs));
        AR_LOG_DEBUG("Frequency min %.1fMHz, max %.1fMHz, average %.1fMHz", double(minMHz), double(maxMHz),
                     frames > 0 ? sumMHz / frames : 0.0);
    }
};

} // namespace

// Takes one set of camera images through pyramid building, prediction and update, and hands the
// resulting status back. Suspended and resumed trackers leave early with true and without
// estimating anything. False means that the frame was refused, either for its timestamp or by the
// input checks in update(). The lasting status lives in mResults; the caller's copy is written
// from it at the end.
bool Tracker3_5Core::cameraUpdate(const CamImageMap& images, TrackingStatus& status) {
    // Suspend and resume wait for the frame in progress.
    std::lock_guard<std::mutex> frameLock(mFrameMutex);
    // Counts every call, including suspended, resumed and refused frames, so it can run ahead of
    // the number of frames the filter has used.
    ++mCameraUpdateCount;
    assertThat(tracker3P5State.load() != StateType::TRACKER_UNINIT,
               "tracker3P5State != Tracker3P5StateType::TRACKER_UNINIT", __PRETTY_FUNCTION__, __LINE__);
    // Reset ahead of the early returns and of setupPyramids(), which stores its building time in
    // these statistics; a later reset would lose that time.
    mKPI.mStats.reset();
    mKPI.mStats.mapFeatScoreRelativeLevel = true;  // pose valid
    mKPI.mStats.mapFeatScoreZero = false;          // 3DoF

    TrackingStatus& own = mResults.trackingStatus;
    const ARTimestamp frameTime = images.getDataTimestamp();

    // Here the status flows the other way from the normal path: the flags are set on the caller's
    // object, which is then copied into mResults. No pyramids are built and no prediction is made,
    // but the frame clock still advances and a JSON record is still written.
    if (tracker3P5State.load() == StateType::TRACKING_SUSPENDED) {
        status.quality.pose_valid = false;
        status.quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
        {
            // The pose validity inside is read by the map services on their callers' threads.
            std::lock_guard<std::mutex> lock(mMapServiceMutex);
            own = status;
        }
        mResults.timestamp = frameTime;
        mFrameTime.newFrameUpdate(frameTime);
        mKPI.mStats.mapFeatScoreRelativeLevel = own.quality.pose_valid;
        mKPI.mStats.mapFeatScoreZero = mResetState.mScores.scoreMapFeatTrack == 0.0f;
        mKPI.updateStatVectors();
        logResultsToJSON();
        // The IMU samples before the frame go, so that they do not pile up while suspended.
        mSensorProcessor.initFrame(mEkfManager, mResetState, mDetectZVFromIMU, frameTime);
        mSensorProcessor.cleanupSensorData(mEkfManager, tracker3P5State.load() != StateType::FILTER_UNINIT,
                                           frameTime);
        return true;
    }

    setupPyramids(ImgPtrVector(images, mCameras.getCamIds()));
    mSensorProcessor.initFrame(mEkfManager, mResetState, mDetectZVFromIMU, frameTime);

    // The first frame after a resume only restarts things: exposure history and queued sensor data
    // are dropped, so that samples from before the pause are not integrated across it. The
    // transition must leave TRACKING_RESUMED, or every later frame would end here too.
    if (tracker3P5State.load() == StateType::TRACKING_RESUMED) {
        mExposure.reset();
        mResults.timestamp = frameTime;
        mFrameTime.newFrameUpdate(frameTime);
        mSensorProcessor.cleanupAllSensorDataAndReset();
        updateTrackerState(StateTransitionType::INITIALIZED);
        logResultsToJSON();
        return true;
    }

    // A frame without a time after the previous one has no place on the IMU
    // timeline: predicting to it would run the filter backwards.
    const ARTimestamp t = mPyramids.getTimestamp();
    // Before the first frame the index is -1, so only the sign of the time is tested. Afterwards
    // an equal time is refused as well: with the previous frame at 5000000 ns, 5000000 fails and
    // 5000001 passes.
    if (t < 0 || (mFrameTime.mFrameIdx >= 0 && t <= mFrameTime.mFrameTime)) {
        AR_LOG_ERROR("Frame time %lld is not after the previous frame time %lld: frame not used",
                     static_cast<long long>(t), static_cast<long long>(mFrameTime.mFrameTime));
        status = own;
        return false;
    }

    // The transition comes before predict() and update(), because both load the tracker state to
    // choose their branch.
    updateTrackerState(StateTransitionType::NEW_FRAME);
    // The short circuit matters: update() runs only when the prediction succeeded, so images are
    // never applied to a state that did not reach the frame time.
    if (predict(mPyramids) && !update(mPyramids)) {
        status = own;
        return false;
    }
    // The status in mResults persists from frame to frame, so the bit has to be cleared explicitly
    // once the engine reports no error; setting it alone would make one error permanent. This
    // precedes the final copy so that the caller sees the current bit.
    if (mParameters.TarqConfig.enable && mIlmoInterface) {
        if (mIlmoInterface->getErrorStatus() != 0)
            own.quality.failStatus.set(kHardwareEngineError);
        else
            own.quality.failStatus.clear(kHardwareEngineError);
    }
    status = own;
    return true;
}

// Fills mPyramids from the images in one of two ways: through the plain path, or with the vision
// engine when it is both enabled in the parameters and present. The last argument of setImages()
// tells which. The time taken goes into the frame statistics and is added to the total in
// update().
void Tracker3_5Core::setupPyramids(const ImgPtrVector& images) {
    AR::Common::Timing& timing = mTimings[TIMING_STEPS];
    timing.beginSection(true);
    if (!mParameters.TarqConfig.enable || !mIlmoInterface) {
        AR_LOG_INFO("Tracker3_5Core::updateWithNewFrame(): calling mPyramids.setImages()");
        mPyramids.setImages(images, mTasksPerCamera, false);
    } else {
        AR_LOG_INFO("Tracker3_5Core::updateWithNewFrame(): calling mPyramids.setImages() - TARQ");
        mPyramids.setImages(images, mTasksPerCamera, true);
        if (mPyramids.isAvailable(0)) {
            static const char* const kLevelFormats[3] = {"Left image PL0 - W(%d) H(%d) BW(%d) BH(%d) S(%d)",
                                                         "Left image PL1 - W(%d) H(%d) BW(%d) BH(%d) S(%d)",
                                                         "Left image PL2 - W(%d) H(%d) BW(%d) BH(%d) S(%d)"};
            const ImgPyramid8UWithIdx& pyramid = *mPyramids.mImgPyrVector[0];
            // Bounded by the number of format strings as well as by the levels that exist, so a
            // pyramid with two levels logs PL0 and PL1 only. A larger bound needs more entries in
            // kLevelFormats.
            for (int level = 0; level < 3 && level < pyramid.numLevels(); ++level) {
                const AR::CV::Image8& image = pyramid.level(level);
                AR_LOG_VERBOSE(kLevelFormats[level], image.width(), image.height(), image.bufferSize()(0),
                               image.bufferSize()(1), image.stride());
            }
        }
        AR_LOG_VERBOSE("calling runZeltConverter()");
        // Comes after setImages(), so that mPyramids already holds this frame's images when the
        // converter starts.
        mIlmoInterface->runZeltConverter(0);
    }
    mKPI.mStats.timePyramidBuilding = timing.getDurationMilliseconds(true);
}

// Moves the filter from the previous frame to the time of this one and returns whether update()
// may follow. A stationary tracker consumes its IMU samples without integrating them; otherwise
// the sensor processor propagates the state. It also advances the frame clock, so afterwards
// mFrameTime describes the current frame and the index tests in the input and output checks refer
// to it.
bool Tracker3_5Core::predict(const ImgPyramids& pyramids) {
    mEkfManager.startFrame();
    const ARTimestamp t = pyramids.getTimestamp();
    // An index of -1 means that no frame has been taken yet. The first frame time has to be set
    // before newFrameUpdate() moves the index on.
    if (mFrameTime.mFrameIdx == -1)
        mFrameTime.setFirstFrameTime(t);
    mFrameTime.newFrameUpdate(t);
    AR::Common::Timing& timing = mTimings[TIMING_STEPS];
    timing.beginSection(true);

    const StateType state = tracker3P5State.load();
    if (state == StateType::SIX_DoF_STATIONARY) {
        // The samples up to the frame are consumed without propagation.
        mStateManager.setZeroVelocity();
        // This path returns before updateSensorFusionResults(), and always with true, so a
        // stationary frame still goes through update().
        mSensorProcessor.cleanupSensorData(mEkfManager, true, t);
        mResetState.setStationary();
        ++mNumStationaryFrames;
        return true;
    }
    // The two flags tell the sensor processor whether the filter is running and whether the
    // tracker is in 3DoF motion. The result is held back until the velocity handling and the
    // published results are done, so both happen even if the prediction fails.
    const bool ok = mSensorProcessor.predict(mKPI.mStats, mEkfManager, mResetState, state != StateType::FILTER_UNINIT,
                                             t, state == StateType::THREE_DoF_MOVING);
    // Never lost (-1) counts as lost long ago: 3DoF right after the bootstrap integrates no velocity either.
    // The velocity is then unknown, not known to be zero: with its variance
    // kept, the filter would trust it once map points come back and lag behind
    // the images for many frames.
    if (state == StateType::THREE_DoF_MOVING &&
        double(t - mLast6DoFLossTimeNs) * 1e-9 > double(kZeroVelocityAfter6DoFLossSeconds))
        mStateManager.setUnknownVelocity(mParameters.Initialuncertainty.var0Vsb);
    // Published after the velocity reset, so that the results carry the velocity the filter really
    // holds. Example of that reset: with 6DoF lost at 1.00 s, a frame at 1.09 s keeps its
    // velocity, while one at 1.10 s exceeds the 0.099 s limit and has it marked unknown.
    updateSensorFusionResults(true);
    mKPI.mStats.timeSensorPropagate = timing.getDurationMilliseconds(true);
    return ok;
}

// Returns true when the filter is running, bootstrapping it first if needed. False means that the
// bootstrap did not succeed with this frame and the next one has to try again.
bool Tracker3_5Core::updatePrepare(const ImgPyramids& pyramids) {
    if (tracker3P5State.load() != StateType::FILTER_UNINIT)
        return true;
    if (!bootstrapFilter(pyramids))
        return false;
    // A negative time means that there was no update so far; the bootstrap frame then counts as
    // the first. A later bootstrap keeps the time already stored.
    if (mLastUpdateTimeNs < 0)
        mLastUpdateTimeNs = mFrameTime.mFrameTime;
    return true;
}

// Corrects the predicted state with the images of the frame. It returns false only when the input
// is refused; a frame that merely fails to bootstrap the filter returns true. A stationary tracker
// skips the map-point update and goes straight to updateFinish(); a moving one runs both and then
// refreshes the gravity alignment.
bool Tracker3_5Core::update(const ImgPyramids& pyramids) {
    int checksum = 0;
    // Checked before anything below is touched, so a refused frame leaves the update history,
    // exposure and filter timestamp as they were.
    if (!validateInput(pyramids, checksum))
        return false;
    AR_LOG_INFO("frameTimeStamp = %lld", static_cast<long long>(pyramids.getTimestamp()));
    const unsigned long long startCycles = nubo_get_core_pcycles();

    mEkfManager.setFrameTimestamp(pyramids.getTimestamp());
    mHistoryState = RecentUpdateHistory::UPDATE_PENDING;
    if (mParameters.Reset.overexposureCheck)
        mExposure.add(calcImgMean(pyramids));
    // What the map-point update finds of this frame; a stationary frame has none.
    mFrameSupported = false;
    mPoseAgreesWithPrediction = false;
    updateRollingShutterCorrector();

    AR::Common::Timing& updateTiming = mTimings[TIMING_UPDATE];
    AR::Common::Timing& steps = mTimings[TIMING_STEPS];
    updateTiming.beginSection(true);
    retrieveMapperDataForServices();  // the anchor window is read by the map services' callers

    KPI::Stats& stats = mKPI.mStats;
    // Until the bootstrap succeeds the frame ends here, without output checks, KPI vectors or a
    // JSON record. When it succeeds, the state is loaded afresh below, since the value read here
    // may be out of date.
    if (tracker3P5State.load() == StateType::FILTER_UNINIT && !updatePrepare(pyramids)) {
        stats.timeVIOTotalTime = updateTiming.getDurationMilliseconds(true) + stats.timeSensorPropagate;
        return true;
    }
    // The comparison with exactly 0 is meant: predict() set the velocity to zero for this state,
    // and nothing should have changed it since.
    if (tracker3P5State.load() == StateType::SIX_DoF_STATIONARY) {
        assertThat(AR::Math::squaredNorm(mStateManager.getState().getNavStates().Vsb) == 0.0f,
                   "AR::Math::squaredNorm(getNavState().Vsb) == 0", __PRETTY_FUNCTION__, __LINE__);
        steps.beginSection(true);
        updateFinish(pyramids);
        stats.timeUpdateFinish = steps.getDurationMilliseconds(true);
    } else {
        stats.frameValue = mFrameTime.mFrameIdx;
        steps.beginSection(true);
        updateMapPointFeatures(pyramids);
        stats.timeUpdateMapFeat = steps.getDurationMilliseconds(true);
        steps.beginSection(true);
        updateFinish(pyramids);
        stats.timeUpdateFinish = steps.getDurationMilliseconds(true);
        // Taken after updateFinish(), so that the angular velocity and the gravity filter use the
        // state as this frame's update left it, not the predicted one.
        const V3 omega = mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro);
        assertThat(VIO::updateGravityAlignment(mGravityFilter, mStateManager.getState(), omega),
                   "index>=MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE", __PRETTY_FUNCTION__, __LINE__);
    }

    // The state is read once more because the steps above may have changed it; a filter that is no
    // longer initialised gets neither a high-rate pose nor error flags.
    if (tracker3P5State.load() != StateType::FILTER_UNINIT) {
        steps.beginSection(true);
        updateHRP();
        stats.timeUpdateHRP = steps.getDurationMilliseconds(true);
        flagTrackingErrors(pyramids);
    }
    // The total adds the parts timed elsewhere: 12 ms of update, 3 ms of propagation and 5 ms of
    // pyramid building give 20 ms. It must be set before validateOutput(), which judges the frame
    // by it, and before the KPI vectors are filled for the log.
    stats.timeUpdateTotal = updateTiming.getDurationMilliseconds(true);
    stats.timeVIOTotalTime = stats.timeUpdateTotal + stats.timeSensorPropagate + stats.timePyramidBuilding;

    validateOutput(pyramids, checksum, startCycles);
    mKPI.updateStatVectors();
    logResultsToJSON();
    return true;
}

// Decides whether the images can be used at all. A wrong image size, an image beyond the
// calibrated cameras or a missing left image refuses the frame; a differing camera count or camera
// id is only logged. The checksum is written only with validateOnline set and otherwise keeps the
// caller's value.
bool Tracker3_5Core::validateInput(const ImgPyramids& pyramids, int& checksum) const {
    assertThat(pyramids.numImgPyramids() == mCameras.size(), "cameraFrames.numImgPyramids() == mCameras.size()",
               __PRETTY_FUNCTION__, __LINE__);
    // Runs over the images, not the cameras, and the count check above only logs. The index
    // therefore has to be tested before mCameras[i] is used. Absent images are skipped here; only
    // the left one is required, further down.
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        if (!pyramids.isAvailable(int(i)))
            continue;
        // An image without a calibrated camera can be neither checked nor used.
        if (i >= mCameras.size()) {
            AR_LOG_ERROR("Input frame has an image for camera %u of %zu calibrated cameras", unsigned(i),
                         size_t(mCameras.size()));
            return false;
        }
        const AR::CV::Image8& image = pyramids.mImgPyrVector[i]->level(0);
        if (!matchesCalibrationSize(image, mCameras[i]))
            return false;
        assertThat(mCameras[i].getCamId() == image.getCamId(),
                   "mCameras[i].getCamId() == cameraFrames.getImgPyramid(i).level(0).getCamId()", __PRETTY_FUNCTION__,
                   __LINE__);
    }
    if (mParameters.Logging.validateOnline) {
        // True for frames 2, 32, 62 and so on. The periodic report in validateOutput() falls on
        // frames 1, 31 and 61, so the two do not burden the same frame.
        if (mFrameTime.mFrameIdx % 30 == 2) {
            validateImages(pyramids);
            AR_LOG_DEBUG("Max Abias %f", double(maxAbs(mStateManager.getState().getNavStates().Abias)));
        }
        // Compared again at the end of the update, to notice image data that changed while the
        // frame was being processed.
        checksum = imageChecksum(pyramids);
    }
    if (!pyramids.isAvailable(0)) {
        AR_LOG_WARNING("Left frame missing--no update");
        return false;
    }
    return true;
}

// Reports on the finished frame and changes nothing in the tracker. Position and timing are
// handled for every frame that gets here; the checksum comparison and the periodic report need
// validateOnline.
void Tracker3_5Core::validateOutput(const ImgPyramids& pyramids, const int checksum,
                                    const unsigned long long startCycles) const {
    // The level is tested first so that the text is not put together when it would not be printed.
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO) {
        const ARTimestamp t = pyramids.getTimestamp();
        std::string text = "Update complete ";
        text += t == -1 ? std::string("Time?") : AR::Common::StringTool::format_string("Time=%.3fs", double(t) * 1e-9);
        text += " position ";
        text += AR::Math::to_string(getPose_cs().translation());
        AR::Common::logMultilineString(text, AR::Common::Logger::INFO);
    }
    // One instance for the process, shared by all trackers; it is created by the first frame to
    // reach this line and reports from its destructor.
    static TimingStats timing;
    timing.frames += 1;
    const float total = mKPI.mStats.timeVIOTotalTime;
    const unsigned long long cycles = nubo_get_core_pcycles() - startCycles;
    // Cycles divided by microseconds give MHz: 20000000 cycles in 20 ms are 20000000 / 20000 =
    // 1000 MHz. A total of zero gives 0 instead of a division by zero.
    const float mhz = total > 0.0f ? float(double(cycles) / (double(total) * 1000.0)) : 0.0f;
    if (total > 30.0f) {
        AR_LOG_WARNING("Camera update total time too long: %.1fms. %.1fMHz (%d cycles)", double(total), double(mhz),
                       int(cycles));
        timing.over30ms += 1;
        if (total > 100.0f)
            timing.over100ms += 1;
    }
    timing.maxFrameMs = std::max(timing.maxFrameMs, total);
    timing.sumFrameMs += double(total);
    timing.minMHz = std::min(timing.minMHz, mhz);
    timing.maxMHz = std::max(timing.maxMHz, mhz);
    timing.sumMHz += double(mhz);

    if (!mParameters.Logging.validateOnline)
        return;
    // Valid only behind the validateOnline test above, because validateInput() fills the checksum
    // under that same setting.
    if (imageChecksum(pyramids) != checksum)
        AR_LOG_ERROR("VALIDATE_ONLINE: Image data changed/corrupted during update loop!");
    const int frame = mFrameTime.mFrameIdx;
    if (frame % 30 != 1)
        return;
    AR_LOG_DEBUG("%d/%d frames>30ms (%.2f percent), %d/%d frames>100ms (%.2f percent). %.1fMHz (%d cycles in %.1fms)",
                 timing.over30ms, frame, percentOf(timing.over30ms, frame), timing.over100ms, frame,
                 percentOf(timing.over100ms, frame), double(mhz), int(cycles), double(total));
    const State::NavigationStates& ns = mStateManager.getState().getNavStates();
    if (maxAbs(ns.Abias) > 0.8f)
        AR_LOG_DEBUG("High biases: Abias %f %f %f g %f %f %f", double(ns.Abias(0)), double(ns.Abias(1)),
                     double(ns.Abias(2)), double(ns.Gravity(0)), double(ns.Gravity(1)), double(ns.Gravity(2)));
    mEkfManager.getZeroVelStats().print();
    AR::Common::printMaxAllocation();
}

// Goes from cheap evidence to expensive: no test without a running filter or with a reset pending,
// then the IMU verdict, which is enough by itself, and only then a patch match on the images, if
// the parameters allow it.
bool Tracker3_5Core::testForStationary(const ImgPyramids& pyramids) {
    const StateType state = tracker3P5State.load();
    const ResetState::Scores& s = mResetState.mScores;
    if (state == StateType::FILTER_UNINIT || mResetState.mResetRequested) {
        AR_LOG_DEBUG("Not testing stationarity: pq %f",
                     double(s.scorePD * s.scoreFeatTrack * s.scoreDepthVarMin * s.scoreGNSucceed));
        return false;
    }
    if (mParameters.Pseudomeasurements.stopUpdatesWhenStationaryFromIMU && mDetectZVFromIMU.isStationaryFromIMU(false))
        return true;
    if (!mParameters.Pseudomeasurements.stopUpdatesWhenStationary)
        return false;
    const double t = double(pyramids.getTimestamp()) * 1e-9;
    // Selected map features and image features count together: 12 and 5 make 17, which with a
    // minFeats of 20 tells the call below that there are too few.
    const int features = int(mMapPointFeatureManager.mSelectedMapFeatures.size()) +
                         int(mMapPointFeatureManager.mImageFeatures.size());
    // The patch match is passed as a callback, so the helper decides whether to run it. Its
    // outcome does not come back as a return value but through updateStationaryState(), which
    // stores it in mPropHighRatePose. The lambda holds pyramids by reference and must not outlive
    // this call.
    return stationaryAfterPatchMatch(t, mParameters.SimplifiedTracker.minFeats > uint32_t(features), *mPropHighRatePose, mStateManager,
                                     [this, &pyramids] { testForStationaryByDirectPatchMatch(pyramids); });
}

void Tracker3_5Core::testForStationaryByDirectPatchMatch(const ImgPyramids& pyramids) {
    updateStationaryState(mDetectZeroVelocity.testForStationaryByDirectPatchMatch(pyramids));
}

// The high-rate pose has the last word: what it returns may differ from the requested state, and
// only the returned value is acted on. Near and exact stationarity both mark the reset state, but
// the velocity is zeroed only for the exact one, and only if the parameters allow it.
void Tracker3_5Core::updateStationaryState(STATSTATE statState) {
    const STATSTATE applied = mPropHighRatePose->updateStationaryState(statState);
    if (applied == NEAR_STATIONARY || applied == EXACTLY_STATIONARY)
        mResetState.setStationary();
    if (applied == EXACTLY_STATIONARY && mParameters.Pseudomeasurements.useZeroVelocityUpdate)
        mStateManager.setZeroVelocity();
}

// Copies the filter state into mResults, the copy that the JSON log reads. predict() calls it with
// true, which leaves out the calibration copied further down.
void Tracker3_5Core::updateSensorFusionResults(bool afterPredict) {
    const StateType state = tracker3P5State.load();
    const bool initialised = state != StateType::TRACKER_UNINIT;
    // Relies on the order of the enumerators: every state after FILTER_UNINIT counts as running. A
    // new state has to be placed on the correct side of it.
    const bool filterRunning = int32_t(state) > int32_t(StateType::FILTER_UNINIT);
    mResults.isValid = initialised && filterRunning;
    mResults.isTracking = true;
    AR_LOG_INFO("Set isvalid flag %d && %d = %d", int(initialised), int(filterRunning), int(mResults.isValid));
    AR_LOG_INFO("Set tracking flag %d", int(mResults.isTracking));

    const State& s = mStateManager.getState();
    copyFilterMotion(mResults, s, mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro));
    mResults.cameraFromWorldPose = getPose_cs();
    // The world-to-camera pose that keyframe selection and the mapper read:
    // left at identity, the mapper would place every keyframe at the origin.
    mResults.keyframePose = mResults.cameraFromWorldPose;
    selectOutputPose();
    const State::NavigationStates& n = s.getNavStates();
    mResults.Tbc = n.Tbc;
    mResults.Rbc = n.Ombc;
    // After a prediction these calibration results keep the values of the last full copy; the
    // camera pose relative to the body and the inverse corrections are refreshed on every call.
    if (!afterPredict)
        copyFilterCalibration(mResults, s);
    mResults.accelCorrection = n.KaInv;
    mResults.gyroCorrection = n.KgInv;
}

} // namespace VIO
