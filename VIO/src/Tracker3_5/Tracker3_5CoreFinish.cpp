// Filter bootstrap, the end of every tracked frame (validity, failure, output
// pose), the camera pose, the high-rate pose hand-over, the rolling-shutter
// velocities and the adoption of online-calibrated cameras.
#include "Tracker3_5/Tracker3_5Core.h"

#include "VIO/FrameUpkeep.h"
#include "VIO/ImageChecks.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <limits>

namespace VIO {

using StateType = Tracker3_5Core::Tracker3P5StateType;

namespace {

// Logs a failed condition and returns, so the code after it still runs. A caller that cannot go on
// must test again, as updateRollingShutterCorrector does for isInitialized().
void assertThat(bool condition, const char* expression, const char* function, int line) {
    if (!condition)
        AR::Common::logError(expression, __FILE__, function, line);
}

bool isThreeDoF(StateType s) { return s == StateType::THREE_DoF_MOVING || s == StateType::THREE_DoF_STATIONARY; }

// The tracked-feature factor of the pose score: in this back-end the
// map-feature score that the IRLS pose step sets.
float featTrackScore(const ResetState& rs) { return rs.mScores.scoreMapFeatTrack; }

} // namespace

// Starts the filter on the first frame that passes testIfReadyToBoostrap. Outside FILTER_UNINIT it
// returns true at once, so it can be called on every frame; false means that the filter is still
// waiting and a later frame may try again.
bool Tracker3_5Core::bootstrapFilter(const ImgPyramids& pyramids) {
    if (tracker3P5State.load() != StateType::FILTER_UNINIT)
        return true;
    if (!testIfReadyToBoostrap(pyramids))
        return false;
    const ARTimestamp t = pyramids.getTimestamp();
    // The filter is initialised from the averaged accelerometer before its gravity is read back.
    // That one vector then goes to the reset state and is kept as mInitialGravityDirection,
    // against which checkStartTilt later reports the angle.
    mEkfManager.init(t, mResetState, mSensorProcessor.getAveragedAccel());
    const V3 gravity = mStateManager.getState().getNavStates().Gravity;
    mResetState.reset(gravity, t);
    mAttitudeAtRest.reset();
    mInitialGravityDirection = gravity;
    mGravityFilter.setParameters(&mParameters);
    const V3 omega = mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro);
    // The alignment update is an argument of a plain function, not of a macro, so it runs in every
    // build; only its result is checked. The filter needs its parameters first.
    assertThat(VIO::updateGravityAlignment(mGravityFilter, mStateManager.getState(), omega),
               "index>=MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE", __PRETTY_FUNCTION__, __LINE__);
    // Withdraws any earlier vouching, so updateFinish marks poses invalid until checkStartTilt has
    // vouched for this start.
    mStartTilt.restart();
    updateTrackerState(StateTransitionType::INITIALIZED);
    AR_LOG_DEBUG("Tracker3_5Core::updatePrepare: Tracker bootstrap successful at timestamp = %lld",
                 static_cast<long long>(t));
    return true;
}

// Holds the start back while the device moves or the image is too bright, each only where its
// Reset flag asks for it. Motion is tested first, so a moving device never has its image mean
// computed.
bool Tracker3_5Core::testIfReadyToBoostrap(const ImgPyramids& pyramids) const {
    if (mParameters.Reset.quasiStatCheck && !mPropHighRatePose->isQuasiStat()) {
        AR_LOG_WARNING("Tracker3_5Core::bootstrapFilter: cannot initialize filter while moving");
        return false;
    }
    if (!mParameters.Reset.overexposureCheck)
        return true;
    const int mean = calcImgMean(pyramids);
    const int threshold = mParameters.Reset.overexposureThreshold;
    if (!overexposed(mean)) {
        if (mean > threshold)
            AR_LOG_DEBUG("Image mean %d over threshold %d has held still: the exposure has converged on a bright scene",
                         mean, threshold);
        return true;
    }
    AR_LOG_DEBUG("Delaying bootstrap until autoexposure has converged. Current image mean %d over threshold %d", mean,
                 threshold);
    return false;
}

// Brightness counts only above the threshold and only until the exposure has converged. With a
// threshold of 200, a mean of 200 passes at once, while 201 waits for convergence. Without the
// second condition a scene that is simply bright would block the start for good.
bool Tracker3_5Core::overexposed(int mean) const {
    return mean > mParameters.Reset.overexposureThreshold && !mExposure.converged();
}

// Looks at camera 0 alone. Without an image or a pyramid level it returns 0, which does not exceed
// a threshold of zero or more and so does not delay the start.
int Tracker3_5Core::calcImgMean(const ImgPyramids& pyramids) const {
    if (!pyramids.isAvailable(0)) {
        AR::Common::logError("isAvailable(cameraIdx)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return 0;
    }
    const ImgPyramid8UWithIdx& pyramid = *pyramids.mImgPyrVector[0];
    // Level 2 (a quarter of the resolution) where it exists, else the coarsest level built.
    const int level = std::min(2, pyramid.numLevels() - 1);
    // With 5 levels this reads level 2, with 2 levels level 1; an empty pyramid gives -1 and a
    // mean of 0.
    return level < 0 ? 0 : sampledImageMean(pyramid.level(level));
}

// Closes the frame: it updates the failure history and the start's tilt, runs the post-track step,
// judges the pose's validity and writes the output pose. The state is loaded once, so all branches
// work with the same value even if a call in between changes it.
void Tracker3_5Core::updateFinish(const ImgPyramids& pyramids) {
    const ARTimestamp t = mFrameTime.mFrameTime;
    const StateType state = tracker3P5State.load();
    const auto& tracker = mParameters.SimplifiedTracker;
    KPI::Stats& stats = mKPI.mStats;
    TrackingStatus::TrackingQuality& quality = mResults.trackingStatus.quality;

    // A negative mLastUpdateTimeNs means there is no earlier frame. The duration is then 0;
    // otherwise the whole timestamp would enter the history as elapsed time. The member must
    // therefore be overwritten only after this call.
    mRecentUpdateHistory.update(mHistoryState, mLastUpdateTimeNs < 0 ? 0 : t - mLastUpdateTimeNs,
                                tracker.thresholdonRecentHistoryToCheckFailure);
    // Comes before the output pose is composed, so gravity samples replaced here already count for
    // this frame's alignment.
    if (state != StateType::FILTER_UNINIT)
        checkStartTilt(state);
    mLastUpdateTimeNs = t;
    mResults.messages.clear();
    updateSensorFusionResults(false);
    mResults.timestamp = t;

    AR::Common::Timing& timing = mTimings[TIMING_FINISH];
    // A stationary six-DoF frame skips the post-track step here, and the scores, validity checks
    // and recovery further down.
    if (state != StateType::SIX_DoF_STATIONARY) {
        if (state == StateType::SIX_DoF_MOVING)
            storeTrackedPoints(pyramids);
        if (mParameters.Logging.logMapFeatsTracked) {
            AR::Common::Vector<int64_t>& stamps = mResults.imageTimestampsMapFeatsTracked;
            AR::Common::Vector<uint32_t>& counts = mResults.numMapFeatsTracked;
            stamps.clear();
            counts.clear();
            const AR::Common::Vector<MapPointFeature>& features = mMapPointFeatureManager.mMapFeatures;
            // Collects the distinct frame stamps of the features in ascending order, with a
            // parallel array of counts. Stamps 30, 10, 30 become 10, 30, and if all three features
            // are tracked the counts are 1, 2.
            for (const MapPointFeature& f : features)
                stamps.push_back(f.mObservation.frameId.getTimestamp());
            std::sort(stamps.begin(), stamps.end());
            stamps.resize(uint32_t(std::unique(stamps.begin(), stamps.end()) - stamps.begin()));
            counts.resize(stamps.size());
            std::fill(counts.begin(), counts.end(), 0u);
            for (const MapPointFeature& f : features) {
                bool tracked = false;
                // Stops at the first camera that tracked the feature, so one seen in both cameras
                // counts once.
                for (uint32_t c = 0; c < pyramids.numImgPyramids() && !tracked; ++c)
                    tracked = pyramids.isAvailable(int(c)) &&
                              f.getTrackStatus(pyramids.mImgPyrVector[c]->getFrameId());
                if (!tracked)
                    continue;
                const int64_t stamp = f.mObservation.frameId.getTimestamp();
                // The stamp was collected from this same feature list, so lower_bound finds an
                // exact match and the index is in range.
                counts[uint32_t(std::lower_bound(stamps.begin(), stamps.end(), stamp) - stamps.begin())] += 1;
            }
        }
        AR::Common::Timing postTrackTiming;
        postTrackTiming.beginSection(true);
        postTrackSimplified(pyramids, getPose_cs());
        stats.timePostTrack = postTrackTiming.getDurationMilliseconds(true);
    }

    timing.beginSection(true);
    accumulateMotion(mResults);

    if (state != StateType::SIX_DoF_STATIONARY) {
        const float pdScore = mResetState.mScores.scorePD;
        // Negative means no verdict from the score. It stays so in FILTER_UNINIT, where the state
        // alone makes the pose invalid.
        float score = -1.0f;
        if (isThreeDoF(state)) {
            // The score is read after this step, so a reset on a keyframe already counts in this
            // frame's verdict.
            if (mResults.isKeyframe)
                mResetState.resetMapFeatScore();
            else
                mMapFeatureRatio = 0.0f;
            score = featTrackScore(mResetState);
            // Orientation only: a new map component, the tilt held to gravity.
            mAttitudeAtRest.reset();
        } else if (state == StateType::SIX_DoF_MOVING || state == StateType::FILTER_UNINIT) {
            // Compared in the threshold's own precision: 264 ms does not exceed 0.264 s.
            const bool failure =
                float(double(mRecentUpdateHistory.failedNs()) * 1e-9) > tracker.thresholdonTimeToTriggerNewMapComp;
            if (failure)
                AR_LOG_ERROR("Tracking Failure Has Occurred");
            // A diverged filter still tracks its map points, so the IRLS pose
            // keeps the score up: it is taken as lost, and recovers as after a loss.
            const bool diverged = state == StateType::SIX_DoF_MOVING && filterDiverged();
            if (state != StateType::FILTER_UNINIT) {
                // Failure and divergence lead down the same path, so a score of 0 marks the pose
                // invalid further down whichever of them caused it.
                score = mResetState.updatePoseScore3x(failure || diverged);
                if (score == 0.0f)
                    AR_LOG_INFO("Should start new component since IRLS based pose update is not successful for a "
                                "while");
            }
            // The camera that attempted more map features (camera 1 on a tie).
            const bool left = stats.numMapTriedTrackL > stats.numMapTriedTrackR;
            const int attempted = left ? stats.numMapTriedTrackL : stats.numMapTriedTrackR;
            const int tracked = left ? stats.numMapTrackedL : stats.numMapTrackedR;
            // Attempts per tracked feature: 40 tried and 20 tracked give 2. With none tracked the
            // ratio is 0, which avoids the division and does not mean a good result.
            mMapFeatureRatio = tracked > 0 ? float(attempted) / float(tracked) : 0.0f;
        }
        // Written through the map services' lock: they read it on their callers' threads.
        if (pdScore == 0.0f || state == StateType::FILTER_UNINIT)
            setPoseValidity(false);
        else if (score == 0.0f)
            setPoseValidity(false);
        else if (score > 0.0f)
            setPoseValidity(true);
        // The score stays up for a while after the map points are lost, and a
        // refuted prediction leaves it up: a moving six-DoF pose is valid only
        // where the images gave it and the IMU foresaw it.
        if (state == StateType::SIX_DoF_MOVING && !mFrameSupported)
            setPoseValidity(false);
        // From here on validity is only withdrawn, never granted, so these checks must follow the
        // score's verdict or it would overrule them.
        if (!mStartTilt.vouched())
            setPoseValidity(false);
        // Reads pose_valid to decide whether a world is established, so it has to run after all
        // the checks above.
        updateRecovery(state, t);

        // The product is zero as soon as either score is, so losing one of them is enough to
        // record the loss time.
        if (!isThreeDoF(state) && mResetState.mScores.scorePD * featTrackScore(mResetState) == 0.0f)
            mLast6DoFLossTimeNs = t;

        mMapPointFeatureManager.pruneImageFeatures(isThreeDoF(state));
        if (state != StateType::FILTER_UNINIT && mResetState.checkForStateCovReset(mStateManager.getState())) {
            const State::NavigationStates& n = mStateManager.getState().getNavStates();
            // The pose passed in is the filter's own current one, not one found by relocation.
            mEkfManager.initFromRelocatedPose(t, n.Tsb, n.Rsb, mResetState, true);
        }
    }

    stats.mapFeatScoreRelativeLevel = quality.pose_valid;
    stats.mapFeatScoreZero = featTrackScore(mResetState) == 0.0f;
    // Written in every state, the stationary one included, and after the possible restart above,
    // so it shows the state as this frame leaves it.
    mResults.trackingStatus.pose =
        gravityAlignedBodyPose(mGravityFilter.getAlignment(), mStateManager.getState().getNavStates());

    // An interval of 0 or less turns the output off, and testing it first keeps the modulo from
    // dividing by zero. An interval of 30 writes at frames 0, 30 and 60.
    const int kpiInterval = mParameters.Logging.logSensorsKPI;
    if (kpiInterval > 0 && mFrameTime.mFrameIdx % kpiInterval == 0)
        mKPI.writeStats();
    stats.timeUpdateFinishMiscTask = timing.getDurationMilliseconds(true);
}

// More than a query: on divergence it also marks the attitude in the filter state as unknown.
// updateFinish calls it only in SIX_DoF_MOVING. Without a high-rate pose object the device counts
// as not at rest.
bool Tracker3_5Core::filterDiverged() {
    const State::NavigationStates& n = mStateManager.getState().getNavStates();
    const V3 meanSpecificForce = mSensorProcessor.getAveragedAccel();
    if (!mAttitudeAtRest.contradicts(n, meanSpecificForce, mPropHighRatePose && mPropHighRatePose->isQuasiStat()))
        return false;
    AR_LOG_ERROR("Tracker3_5Core: the filter diverged: its attitude makes %.1f m/s^2 of the IMU at rest, moving at "
                 "%.2f m/s",
                 double(AR::Math::length(AttitudeAtRestCheck::stateAcceleration(n, meanSpecificForce))),
                 double(AR::Math::length(n.Vsb)));
    // Its covariance still says the attitude is known to a fraction of a
    // degree: the gravity measurement of orientation-only tracking would take
    // seconds to level it, and each new map component in between started from
    // the wrong attitude and was lost again.
    mStateManager.setUnknownAttitude(mParameters.Initialuncertainty.var0OmSB);
    return true;
}

// Gathers this frame's evidence for StartTiltCheck and carries out its verdict. A moving six-DoF
// frame counts as six DoF only if mFrameSupported holds; a stationary one always does.
void Tracker3_5Core::checkStartTilt(StateType state) {
    const State& s = mStateManager.getState();
    const State::NavigationStates& n = s.getNavStates();
    StartTiltCheck::Frame frame;
    frame.sixDoF = state == StateType::SIX_DoF_STATIONARY || (state == StateType::SIX_DoF_MOVING && mFrameSupported);
    frame.speed = AR::Math::length(n.Vsb);
    // Stands for gravity not being in the state: infinity fails the check's comparisons with
    // finite variance limits, so such a frame cannot be vouched for by its variance.
    frame.gravityVariance = std::numeric_limits<float>::infinity();
    const int g = s.getOffsets().Gamma;
    // All three diagonal entries must lie inside the covariance. The largest is used, so the
    // worst-known axis decides: 1e-4, 2e-4 and 5e-4 give 5e-4.
    if (g >= 0 && g + 2 < s.size())
        frame.gravityVariance = std::max(s.P()(g, g), std::max(s.P()(g + 1, g + 1), s.P()(g + 2, g + 2)));
    frame.tilt =
        StartTiltCheck::tilt(mGravityFilter.getAlignment().matrix(), n.Gravity, mGravityFilter.getTargetDirection());
    const bool vouchedBefore = mStartTilt.vouched();
    const StartTiltCheck::Verdict verdict = mStartTilt.update(
        frame, mParameters.GravityFilter.staticThr, mParameters.GravityFilter.minGravityVarThreshForOneShotUpdate);
    // The verdict can be TakeFilterGravity on the very frame that vouches for the start, so the
    // samples are replaced whatever vouched() says.
    if (verdict == StartTiltCheck::Verdict::TakeFilterGravity)
        mGravityFilter.replaceSamples(n.Gravity);
    // Logged once, on the change. The identity matrix leaves gravity unturned, so the angle is the
    // plain one between the two directions; the factor turns radians into degrees.
    if (mStartTilt.vouched() && !vouchedBefore)
        AR_LOG_INFO("Tracker3_5Core: the start's tilt is vouched for; the filter's gravity lies %.2f degrees from the "
                    "start's",
                    double(StartTiltCheck::tilt(M3x3(AR::Math::IdentityMatrix(3)), n.Gravity,
                                                mInitialGravityDirection)) *
                        57.2957795);
}

// Recovery begins when tracking falls to three DoF after a world was established, and ends either
// back in the earlier map or by taking the new component as the world. In between every pose is
// marked invalid. A loss before any valid six-DoF pose does not start it.
void Tracker3_5Core::updateRecovery(StateType state, int64_t t) {
    const bool sixDoF = state == StateType::SIX_DoF_MOVING || state == StateType::SIX_DoF_STATIONARY;
    if (!mInRecovery) {
        if (isThreeDoF(state) && mWorldEstablished) {
            mInRecovery = true;
            mLossTimeNs = t;
            AR_LOG_INFO("Tracker3_5Core: tracking lost at %lld, in recovery", (long long)t);
        } else if (sixDoF && mResults.trackingStatus.quality.pose_valid) {
            mWorldEstablished = true;
        }
        // On the frame of the loss itself the code goes on, so that pose is already marked invalid
        // below.
        if (!mInRecovery)
            return;
    }
    // Returns without touching the validity, so the verdict of the earlier checks stands for this
    // frame.
    if (sixDoF && mSliceHoldsEarlierKeyframes && mPoseAgreesWithPrediction) {
        mInRecovery = false;
        AR_LOG_INFO("Tracker3_5Core: back in the map tracked before the loss %.3f s ago", double(t - mLossTimeNs) * 1e-9);
        return;
    }
    // Not back in time, the new component becomes the world, but only on a
    // frame whose pose the images give and the IMU foresaw: a state that runs
    // away from what the images show is never taken as the world.
    if (sixDoF && mFrameSupported &&
        double(t - mLossTimeNs) * 1e-6 > double(mParameters.Reset.maxInRecoveryTimeMs)) {
        // The limit must be exceeded, not just reached: with 5000 ms, a frame exactly 5 s after
        // the loss is still in recovery.
        mInRecovery = false;
        AR_LOG_INFO("Tracker3_5Core: not back in the map after %d ms: the new map component is the world",
                    mParameters.Reset.maxInRecoveryTimeMs);
        return;
    }
    setPoseValidity(false);
}

AR::Math::SE3<float> Tracker3_5Core::getPose_cs() const {
    return cameraFromSpatialPose(mStateManager.getState().getNavStates());
}

void Tracker3_5Core::updateHRP() {
    const StateType state = tracker3P5State.load();
    mPropHighRatePose->addCameraPose(highRatePoseStates(mStateManager.getState().getNavStates(), mFrameTime.mFrameTime),
                                     mGravityFilter.getAlignment(), isThreeDoF(state), mPoseMeasurementUsed);
}

// Gives each camera with correction enabled the velocity of the current state. The cameras are
// changed in place in mCameras, whose address initMembers handed to other members.
void Tracker3_5Core::updateRollingShutterCorrector() {
    const V3 omega = mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro);
    const State::NavigationStates& n = mStateManager.getState().getNavStates();
    for (uint32_t i = 0; i < mCameras.size(); ++i) {
        AR::CV::FullCamera<float>& camera = mCameras[i];
        if (!camera.getRSCorrector().rsCorrectionEnable)
            continue;
        // A missing name is only logged, whereas an uninitialised camera is logged and then
        // skipped.
        assertThat(!camera.getName().empty(), "!camera.getName().empty()", __PRETTY_FUNCTION__, __LINE__);
        assertThat(camera.isInitialized(), "isInitialized()", __PRETTY_FUNCTION__, __LINE__);
        if (!camera.isInitialized())
            continue;
        setRollingShutterVelocity(camera, n, omega);
    }
}

// Takes over the cameras calibrated online by the mapper. Without records the current cameras
// stay; an origin other than ONLINE_CALIBRATION is logged, but the records are still adopted.
void Tracker3_5Core::updateCameras() {
    if (mapperData.cameraCalibrations.size() == 0)
        return;
    AR_LOG_DEBUG("Updating tracker cameras from SLAM online camera calibration");
    assertThat(mapperData.calibrationOrigin.getOrigin() == AR::CV::CalibrationInfo::ONLINE_CALIBRATION,
               "mapperData.calibrationOrigin.getOrigin() == AR::CV::CalibrationInfo::ONLINE_CALIBRATION",
               __PRETTY_FUNCTION__, __LINE__);
    // A view, not a copy: mapperData.cameraCalibrations must not change until setFromIdl has
    // returned.
    const AR::Common::ArrayView<const CameraCalibrationWQT> records(mapperData.cameraCalibrations.data(),
                                                                    uint32_t(mapperData.cameraCalibrations.size()));
    mCameras.setFromIdl(records, mapperData.calibrationOrigin);
}

// Moves the tracker into a new frame when getDeltaPose supplies an offset, and returns whether it
// did. State, stored image poses and gravity samples must change together, or later steps would
// mix two frames.
bool Tracker3_5Core::realignVIOPose() {
    const std::optional<SE3Pose> delta = getDeltaPose();
    if (!delta)
        return false;
    AR_LOG_DEBUG("realignVIOPose:: realignment triggered");
    mStateManager.realignPose(*delta);
    // The images' earlier poses are in the frame before the realignment.
    mImagePoses.clear();
    // Gravity samples are directions, so only the rotation of the offset applies to them.
    mGravityFilter.transformGravitySamplesInFilter(delta->rotation());
    return true;
}

} // namespace VIO
