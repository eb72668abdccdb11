// The end of a camera frame: the frame's results, the output poses, the pose
// validity, the hand-over to the mapper and to the IMU-rate pose, and the
// relocalisation state machine.
#include "VIO/FrameUpkeep.h"
#include "VIO/SensorFusionCore.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"

#include <cmath>
#include <cstdlib>

namespace VIO {
namespace {

// The oldest frame whose relocalised pose is still carried to the current
// one. The filter starts at that pose with the velocity unknown (zero) and
// integrates the IMU samples held since that frame, so the started pose is off
// by the head's speed times the answer's age: a tenth of a second (two or
// three frames) leaves centimetres that the map's points pull back; at 0.3 s
// the filter settles tens of centimetres off in a world of its own, and the
// relocated-pose test still passes on the map points tracked nearby.
constexpr ARTimestamp kMaxRelocatedAnswerAgeNs = 100000000;

const FeatureBasePtrVector& noFeatures() {
    static const FeatureBasePtrVector empty;
    return empty;
}

} // namespace

void printCamMeasurements(const Vec2Vector& points) {
    if (AR::Common::Logger::getInstance().getLevel() < AR::Common::Logger::VERBOSE) return;
    for (uint32_t i = 0; i < points.size(); ++i)
        AR_LOG_VERBOSE("Cam measurement %zu: (%f,%f)", size_t(i), double(points[i](0)), double(points[i](1)));
}

SE3Pose SensorFusionCore::getPose_cs() const {
    return cameraFromSpatialPose(mStateManager.getState().getNavStates());
}

SE3Pose SensorFusionCore::getPose_oc(const SE3Pose& T_ob) const {
    const State::NavigationStates& n = mStateManager.getState().getNavStates();
    n.validate();
    return T_ob * orthonormalPose(n.Ombc, n.Tbc);
}

void SensorFusionCore::selectOutputPose() {
    if (!mStateVectorInitialized) return;
    HRpose hrp;
    if (mParameters.Logging.outputCameraPoseFromHRP && mPropHighRatePose && mPropHighRatePose->getPose(hrp)) {
        const SE3Pose T_oc = getPose_oc(SE3Pose(hrp.Rsb, hrp.Tsb));
        mResults.cameraPose = orthonormalPose(T_oc.rotation().matrix(), T_oc.translation());
        mResults.outputTimestamp = ARTimestamp(AR::Common::TimeStamp::fromSeconds(hrp.timeStamp).getAsNanoSeconds());
        return;
    }
    if (mParameters.Autocal.estimateGravity) {
        mResults.cameraPose =
            getPose_oc(gravityAlignedBodyPose(mGravityFilter.getAlignment(), mStateManager.getState().getNavStates()));
    } else {
        mResults.cameraPose = mResults.cameraFromWorldPose.inverse();
    }
    mResults.outputTimestamp = mFrameTime.mFrameTime;
}

void SensorFusionCore::updateSensorFusionResults(bool afterPredict) {
    const bool valid = mInitialized && mStateVectorInitialized;
    AR_LOG_INFO("Set isvalid flag %d && %d = %d", int(mInitialized), int(mStateVectorInitialized), int(valid));
    mResults.isValid = valid;
    mResults.isTracking = true;
    AR_LOG_INFO("Set tracking flag %d", int(mResults.isTracking));

    const State& state = mStateManager.getState();
    copyFilterMotion(mResults, state, mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro));
    mResults.cameraFromWorldPose = getPose_cs();
    selectOutputPose();
    if (afterPredict) return;

    copyFilterCalibration(mResults, state);
    if (mVIOState == VIOSTATE_RELOCATED) {
        const SE3Pose& relocated = mResults.relocatedCameraPose;
        mResults.cameraFromWorldPose = orthonormalPose(relocated.rotation().matrix(), relocated.translation());
    }
}

void SensorFusionCore::updateFinish(const ImgPyramids& pyramids, bool stationary, TrackingStatus& status) {
    AR::Common::Timing& timing = mTimings[TIMING_PART];
    timing.beginSection(true);
    mResults.messages.clear();
    const ARTimestamp ts = mFrameTime.mFrameTime;

    if (!stationary)
        for (uint32_t i = 0; i < mCameras.size(); ++i)
            if (pyramids.isAvailable(int(i)) && (i == 0 || mParameters.StereoCfg.useStereoUpdate))
                updateInStateFeatureDepthPoints(FrameId(ts, int(i)));

    updateSensorFusionResults(false);
    mResults.timestamp = ts;
    const int numTracked = getNumTrackedMapPoints(pyramids, stationary);
    if (mConfirmedKnown > 0 && mConfirmed[0].t == ts)
        mConfirmed[0].mapPointsTracked = numTracked;

    if (mVIOMapper && !stationary) {
        AR_LOG_INFO("SensorFusionCore::updateFinish::postTrack shouldResetMap %d", int(mResults.shouldResetMap));
        AR::Common::Timing mapperTiming;
        mapperTiming.beginSection(true);
        mKPI.mStats.numAllTrackedMapPoints = numTracked;
        mResults.vioState = int32_t(mVIOState.load());
        // Counted before postTrack, which ends the frame's selection of map features.
        mResults.numMapFeatsTracked.clear();
        mResults.imageTimestampsMapFeatsTracked.clear();
        for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
            const FrameId frameId =
                pyramids.isAvailable(int(i)) ? pyramids.mImgPyrVector[i]->getFrameId() : FrameId(-1, int(i));
            mResults.imageTimestampsMapFeatsTracked.push_back(frameId.getTimestamp());
            mResults.numMapFeatsTracked.push_back(uint32_t(mVIOMapper->countTracked(frameId)));
        }
        mVIOMapper->postTrack(pyramids, mResults, mInStateFeatureManager.features(), mOutStateFeatureManager.mFeatures,
                              mRelocInlierIds, mRelocInlierPositions);
        mKPI.mStats.timePostTrack = mapperTiming.getDurationMilliseconds(true);
    }

    mRelocInlierIds.clear();
    mRelocInlierPositions.clear();
    // The mapping bridge has seen the request; with no bridge nobody would ever clear it and every
    // later frame would take the recovery branch.
    if (mResults.shouldResetMap) {
        mResults.shouldResetMap = false;
        if (mVIOMapper) return;
    }

    accumulateMotion(mResults);

    mOutStateFeatureManager.pruneFeatures(ts);
    mKPI.mStats.timeCleanup = timing.getDurationMilliseconds(true);
    setupFeatureInfo(ts, stationary);
    mKPI.mStats.timeUpdateFinishMiscTask = timing.getDurationMilliseconds(true);

    const FeatureBasePtrVector& mapFeatures = mVIOMapper ? mVIOMapper->getFeatures() : noFeatures();
    if (stationary) {
        mDebugUpdateStatus.updateStats(true, mPropHighRatePose->stationaryState());
    } else {
        const STATSTATE verdict = mDetectZeroVelocity.detectFromFeatureTracksAndSetupStationaryDetection(
            pyramids, mInStateFeatureManager.features(), mOutStateFeatureManager.mFeatures, &mapFeatures,
            mParameters.Pseudomeasurements.stopUpdatesWhenStationary, true);
        const STATSTATE applied = mPropHighRatePose->updateStationaryState(verdict);
        if (applied == STATSTATE::NEAR_STATIONARY || applied == STATSTATE::EXACTLY_STATIONARY)
            mResetState.setStationary();
        if (applied == STATSTATE::EXACTLY_STATIONARY && mParameters.Pseudomeasurements.useZeroVelocityUpdate)
            mStateManager.setZeroVelocity();
        mDebugUpdateStatus.updateStats(false, mPropHighRatePose->stationaryState());
    }

    // Pose validity.
    TrackingStatus::TrackingQuality& quality = mResults.trackingStatus.quality;
    const float threshold = mParameters.PoseQuality.thresholdForGoodTracking;
    // A stationary frame tracked nothing: its tracks still hold the last tracked
    // frame's measurements, which are what the device sees.
    const int inStateTracked = stationary ? mInStateFeatureManager.countTrackedAsLastMeasured(pyramids)
                                          : mInStateFeatureManager.countTracked(pyramids);
    const int mapTracked = mVIOMapper ? mVIOMapper->countTracked(pyramids) : 0;
    if (mVIORelocator) {
        if (mVIOState == VIOSTATE_TRACKING) {
            const int keyframes = mVIORelocator->getNumKeyframes();
            const float p = mResetState.updatePoseScore(inStateTracked, mapTracked, mStateVectorInitialized);
            const bool smallMap = keyframes <= mParameters.Reset.maxKeyframesForSmallMap;
            const float m = mResetState.updateMapFeatScore(mVIOMapper && mVIOMapper->isSourceMapInitialized(),
                                                           numTracked, smallMap, mStateVectorInitialized);
            quality.pose_valid = !(threshold > p * m);
        } else {
            AR_ASSERT(mResults.trackingStatus.quality.pose_valid == false);
        }
    } else {
        const float p = mResetState.updatePoseScore(inStateTracked, mapTracked, mStateVectorInitialized);
        quality.pose_valid = !(threshold > p);
    }

    // A diverged filter still tracks features, so its scores stay high: it
    // is taken as lost, and recovers as after a loss (reset or relocalisation).
    if (mStateVectorInitialized && !mFilterDiverged && attitudeContradictsGravity()) {
        mFilterDiverged = true;
        const State::NavigationStates& n = mStateManager.getState().getNavStates();
        AR_LOG_ERROR("Reset because the filter diverged: its attitude makes %.1f m/s^2 of the IMU at rest, moving "
                     "at %.2f m/s",
                     double(AR::Math::length(
                         AttitudeAtRestCheck::stateAcceleration(n, mSensorProcessor.getAveragedAccel()))),
                     double(AR::Math::length(n.Vsb)));
    }
    mRestartAtKeptMotion = false;
    if (mStateVectorInitialized && !mFilterDiverged && mPredictionContradicted) {
        mFilterDiverged = true;
        mRestartAtKeptMotion = true;
        const PredictionAgreement::Frame& a = mPredictionAgreement;
        AR_LOG_ERROR("Reset because the IMU prediction and the images disagree: %d of the %d features held agree "
                     "with it, %d of %d measured far outside their gate, %d found away from it where the old motion "
                     "puts them, %d predicted out of view",
                     a.agreeing, a.held, a.far, a.measured, a.foundAway, a.outOfView);
    }
    mPredictionContradicted = false;
    if (mFilterDiverged) {
        mResetState.mScores.scoreFeatTrack = 0.0f;
        quality.pose_valid = false;
    }

    // The output pose, in the gravity-aligned frame.
    mResults.trackingStatus.pose =
        gravityAlignedBodyPose(mGravityFilter.getAlignment(), mStateManager.getState().getNavStates());

    const int kpiInterval = mParameters.Logging.logSensorsKPI;
    if (kpiInterval > 0 && mFrameTime.mFrameIdx % kpiInterval == 0) mKPI.writeStats();

    updateTrackingState(numTracked);
    // A filter that this frame reset or handed to the relocaliser is gone: its pose is not one to
    // use, nor are the IMU-rate poses after it, which wait for the next filter states.
    if (!mStateVectorInitialized) quality.pose_valid = false;

    mKPI.mStats.timeUpdateFinish = timing.getDurationMilliseconds(true);
    status = mResults.trackingStatus;
}

bool SensorFusionCore::attitudeContradictsGravity() {
    return mAttitudeAtRest.contradicts(mStateManager.getState().getNavStates(), mSensorProcessor.getAveragedAccel(),
                                       mPropHighRatePose && mPropHighRatePose->isQuasiStat());
}

void SensorFusionCore::updateTrackingState(int numTrackedMapPoints) {
    State& state = mStateManager.getState();
    // Only the prediction went wrong (the images contradicted it): the device
    // is where the motion the images last confirmed puts it, in the world (and
    // the map) the filter tracked. A filter started there keeps that world; with
    // a map it is tested against the map first, and a wrong start goes to the
    // relocaliser. Reset, the filter would start a world of its own, and wait
    // for keyframes before its poses are valid (a device held still makes none).
    ConfirmedPose kept;
    const bool restart =
        mStateVectorInitialized && mRestartAtKeptMotion && keptMotionPose(mFrameTime.mFrameTime, kept);
    if (!mVIORelocator) {
        if (restart)
            holdForRestart();
        else if (mStateVectorInitialized && !mResetState.checkAndUpdate(state) && mPropHighRatePose->isQuasiStat())
            reset(false);
        return;
    }
    switch (mVIOState.load()) {
    case VIOSTATE_INIT:
        AR_LOG_ERROR("Entered updateFinish without initializing state");
        break;
    case VIOSTATE_TRACKING:
        if (mStateVectorInitialized && !mResetState.checkIfRelocateAndUpdate(state)) {
            if (restart) {
                holdForRestart();
            } else if (mVIORelocator->getNumKeyframes() > mParameters.Reset.maxKeyframesForSmallMap) {
                setVIOState(VIOSTATE_ACTIVATE_RELOCATOR);
                mLastKeyframeFrameIdx = 0;
                mStateManager.clearState();
                mStateVectorInitialized = false;
                mPropHighRatePose->resetState();
                mKPI.mStats.numTriggeredRelocalization = 1;
                ++mResetState.mRelocalizationCount;
                AR_LOG_DEBUG("Start relocating.  Number of relocalizations = %d", mResetState.mRelocalizationCount);
            } else {
                mResults.shouldResetMap = true;
                setVIOState(VIOSTATE_INIT);
                mResetState.setPose(V3(), M3x3(AR::Math::IdentityMatrix(3)));
                AR_LOG_DEBUG("Number of map resets = %d", mResetState.mOtherResetCount);
            }
        }
        break;
    case VIOSTATE_ACTIVATE_RELOCATOR:
        AR_LOG_INFO("VIOState = VIOSTATE_ACTIVATE_RELOCATOR");
        break;
    case VIOSTATE_RELOCATED:
        startFilterAt(mResults.relocatedBodyPose, V3(), true);
        startAtRelocatedPrecision();
        break;
    case VIOSTATE_TESTING_RELOCATED_POSE:
        testRelocatedPose(numTrackedMapPoints);
        break;
    default:
        AR_LOG_ERROR("SensorFusionCore::updateFinish: VIOState not matching valid states");
        break;
    }
    AR_LOG_INFO("numFramesTestedRelocatedPose = %d, relocatedPoseTrackabilityScore = %f",
                mNumFramesTestedRelocatedPose, double(mRelocatedPoseTrackabilityScore));
}

void SensorFusionCore::startFilterAt(const SE3Pose& body, const V3& velocity, bool toTest) {
    mStateManager.clearState();
    mLastKeyframeFrameIdx = 0;
    mStateVectorInitialized = false;
    mPropHighRatePose->resetState();
    mEkfManager.initFromRelocatedPose(mFrameTime.mFrameTime, body.translation(), body.rotation().matrix(),
                                      mResetState, false);
    // Its variance stays the start's initial one.
    mStateManager.getState().getNavStates().Vsb = velocity;
    mStateVectorInitialized = true;
    mConfirmedKnown = 0;
    mFilterDiverged = false;  // a new filter
    mAttitudeAtRest.reset();
    mPropHighRatePose->resetState();
    mTestingKeptMotion = false;
    mTestFramesWithMapFeatures = mTestMapPointsTracked = 0;
    if (toTest) {
        setVIOState(VIOSTATE_TESTING_RELOCATED_POSE);
        AR_LOG_INFO("VIOState = VIOSTATE_TESTING_RELOCATED_POSE");
    }
}

// The relocaliser's pose was fitted to a hundred or so map points: started
// with the initial attitude and position variances (a radian, a quarter of a
// metre), the first frames' few map features could pull it along the
// rotation-translation ambiguity and settle it, and the velocity with it,
// tens of centimetres off while they tracked. Its own precision holds it,
// also for an answer a frame or three old (older ones are not taken): the
// spread of the unknown velocity over that age on its position let the first
// frames pull it off again.
void SensorFusionCore::startAtRelocatedPrecision() {
    const float precision = mParameters.Relocator.noiseDiagVar;
    const float velocity = mParameters.Initialuncertainty.var0Vsb;
    mStateManager.setNavigationVariances(V3(precision, precision, precision), V3(precision, precision, precision),
                                         V3(velocity, velocity, velocity));
}

void SensorFusionCore::holdForRestart() {
    AR_LOG_INFO("The filter starts again at the next frame, where the motion the images last confirmed puts the "
                "device");
    mInStateFeatureManager.reset();
    mOutStateFeatureManager.reset();
    if (mVIOMapper)
        mVIOMapper->reset();
    mLastKeyframeFrameIdx = 0;
    mStateManager.clearState();
    mStateVectorInitialized = false;
    mPropHighRatePose->resetState();
    mRestartPending = true;
}

bool SensorFusionCore::restartAtKeptMotion(ARTimestamp t) {
    mRestartPending = false;
    ConfirmedPose kept;
    if (!keptMotionPose(t, kept))
        return false;
    // Without keyframes there is no map to test against.
    const bool toTest = mVIORelocator && mVIORelocator->getNumKeyframes() > 0;
    AR_LOG_INFO("Restarting where the motion the images last confirmed puts the device%s",
                toTest ? "; testing that pose against the map" : "");
    startFilterAt(kept.body_sb, kept.velocity, toTest);
    mTestingKeptMotion = toTest;
    mKeptMotionMapPoints = kept.mapPointsTracked;
    // The start is known as well as the confirmed frame's filter knew it: with
    // a relocalisation's initial uncertainties a few wrong map points could
    // carry the new filter away.
    mStateManager.setNavigationVariances(kept.attitudeVariance, kept.positionVariance, kept.velocityVariance);
    // Untested, the start is the pose the images confirmed: its scores start
    // and the loss's request is served as after a relocalisation the map
    // confirmed (the test's success does both otherwise); left, they would
    // reset the new filter at its next frame.
    if (!toTest) {
        resetPoseScoreAtOnce();
        mResetState.mResetRequested = false;
    }
    return true;
}

void SensorFusionCore::resetPoseScoreAtOnce() {
    bool& instant = mParameters.PoseQuality.instantRecovery;
    const bool saved = instant;
    instant = true;
    mResetState.resetPoseScore();
    instant = saved;
}

bool SensorFusionCore::keptMotionPose(ARTimestamp t, ConfirmedPose& pose) const {
    if (mConfirmedKnown == 0)
        return false;
    pose = mConfirmed[0];
    pose.t = t;
    // Left where it last was, the rig may have moved on at its velocity.
    const float gap = float(double(t - mConfirmed[0].t) * 1e-9);
    for (uint32_t i = 0; i < 3; ++i)
        pose.positionVariance(i) += gap * gap * (pose.velocity(i) * pose.velocity(i) + pose.velocityVariance(i));
    // The last confirmed frame's prediction may already hold the first
    // samples of a fault (its last step takes the reading after its stamp):
    // with three known, the motion of the two before it is carried on.
    const int from = mConfirmedKnown == 3 ? 1 : 0;
    if (mConfirmedKnown < 2)
        return true;
    const ConfirmedPose& a = mConfirmed[from];
    const ConfirmedPose& b = mConfirmed[from + 1];
    const int64_t step = a.t - b.t;
    if (!(step > 0))
        return true;
    // Whole steps ahead, a quarter of a step either way; for frames spaced
    // otherwise the rig is taken where it last was.
    const int64_t steps = (t - a.t + step / 2) / step;
    if (steps < 1 || steps * step > kMaxKeptMotionNs || 4 * std::abs(t - a.t - steps * step) > step)
        return true;
    pose = a;
    pose.t = t;
    // The velocity's error over the steps carried on adds to the position's.
    const float ahead = float(double(steps * step) * 1e-9);
    for (uint32_t i = 0; i < 3; ++i) pose.positionVariance(i) += ahead * ahead * a.velocityVariance(i);
    const SE3Pose cameraStep = a.camera_cs * b.camera_cs.inverse(), bodyStep = b.body_sb.inverse() * a.body_sb;
    for (int64_t k = 0; k < steps; ++k) {
        pose.camera_cs = cameraStep * pose.camera_cs;
        pose.body_sb = pose.body_sb * bodyStep;
    }
    return true;
}

void SensorFusionCore::testRelocatedPose(int numTrackedMapPoints) {
    int32_t& waited = mNumFramesWaitedForReloSlice;
    int32_t& tested = mNumFramesTestedRelocatedPose;
    float& score = mRelocatedPoseTrackabilityScore;
    const int32_t maxDelay = mParameters.Relocator.maxDelayToReceiveReloSlice;
    const int32_t numFrames = mParameters.Relocator.numFramesAccTrackScore;

    mKPI.mStats.numTestingRelocatedPose = 1;
    // The relocaliser's map slice may take a few frames to arrive: until then nothing is tracked.
    const bool nothingTracked = tested <= 0 && numTrackedMapPoints <= 0;
    const bool waiting = nothingTracked && waited <= maxDelay;
    // A relocalised start the map's features have not reached by the end of
    // the wait ran those frames on the IMU alone from no velocity, while the
    // device moved on: the filter's own new features would then hold it where
    // it coasted to (up to 0.3 m off, reported tracked). It is given up and
    // the relocaliser asked again. A restart at the kept motion carries its
    // velocity, and stands with no map feature in view.
    if (nothingTracked && !waiting && !mTestingKeptMotion) {
        AR_LOG_DEBUG("No map feature tracked from the relocalised pose within %d frames", int(maxDelay) + 1);
        giveUpRelocatedPose();
        waited = 0;
        return;
    }
    if (!waiting && tested < numFrames) {
        ++tested;
        const int32_t selected = mNumMapFeaturesSelectedForTracking;
        score += selected != 0 ? float(numTrackedMapPoints) / float(selected) : 0.0f;
        mTestFramesWithMapFeatures += selected != 0;
        mTestMapPointsTracked += numTrackedMapPoints;
        AR_LOG_DEBUG("Testing relocated pose. relocatedPoseTrackabilityScore=%f, "
                     "mNumMapFeaturesSelectedForTracking=%d, numTrackedMapPoints=%d",
                     double(score), selected, numTrackedMapPoints);
        return;
    }
    if (tested != numFrames) {
        ++waited;
        return;
    }
    // The kept motion's start was confirmed by the images: the map can only
    // speak against it where it has features in view. It stands when none of
    // the map is in view in any test frame (the device turned to what it has
    // not mapped yet), when the frames that selected map features tracked
    // them as a relocalisation's must, or when its frames tracked at least
    // half the map points its source frame did (a filter without features of
    // its own selects the map's whole budget, harder points included, of
    // which the device tracked a third before).
    const int32_t withFeatures = mTestFramesWithMapFeatures;
    const float thresh = mParameters.Relocator.trackabilityScoreThresh;
    const bool keptMotionStands =
        mTestingKeptMotion &&
        (withFeatures == 0 || score >= thresh * float(withFeatures) ||
         (mKeptMotionMapPoints > 0 && 2 * mTestMapPointsTracked >= mKeptMotionMapPoints * numFrames));
    const bool nothingToTestWith = mTestingKeptMotion && withFeatures == 0;
    mTestingKeptMotion = false;
    mTestFramesWithMapFeatures = mTestMapPointsTracked = 0;
    if (score >= thresh * float(numFrames) || keptMotionStands) {
        if (nothingToTestWith)
            AR_LOG_DEBUG("No map feature in view to test the restart against: it stands");
        AR_LOG_DEBUG("Relocate succeeded");
        setVIOState(VIOSTATE_TRACKING);
        mRecoveryStartTimeMs = 0.0;
        mKPI.mStats.numIsSuccessfullyRelocated = 1;
        resetPoseScoreAtOnce();
        // The request that started the relocation is served: left set, the
        // next frame's check would start relocating again at once.
        mResetState.mResetRequested = false;
    } else {
        giveUpRelocatedPose();
    }
    score = 0.0f;
    waited = 0;
    tested = 0;
}

void SensorFusionCore::giveUpRelocatedPose() {
    AR_LOG_DEBUG("Relocate failed, relocatedPoseTrackabilityScore=%f", double(mRelocatedPoseTrackabilityScore));
    mLastKeyframeFrameIdx = 0;
    mStateManager.clearState();
    mPropHighRatePose->resetState();
    mStateVectorInitialized = false;
    setVIOState(VIOSTATE_ACTIVATE_RELOCATOR);
}

IVIORelocator::Result SensorFusionCore::updateRelocator(const ImgPyramids& pyramids) {
    mRelocInlierIds.clear();
    mRelocInlierPositions.clear();
    ARTimestamp timestamp = -1;
    SE3Pose pose;
    IVIORelocator::Result r = IVIORelocator::FAILED;
    if (!mVIORelocator)
        AR_LOG_ERROR("SensorFusionCore::updateRelocator called without relocator enabled.");
    else if (mParameters.Relocator.asynchronousMode && !mRelocateOnFrameThread)
        r = mVIORelocator->relocateAsync(pyramids, timestamp, mResults.relocInlierRatio, pose, mRelocInlierIds,
                                         mRelocInlierPositions);
    else {
        r = mVIORelocator->relocate(pyramids, timestamp, mResults.relocInlierRatio, pose, mRelocInlierIds,
                                    mRelocInlierPositions);
        if (r != IVIORelocator::PENDING) mRelocateOnFrameThread = false;
    }

    // A query that reports no time stamp would move the integration start back to the clock's origin:
    // the samples up to this frame are discarded instead.
    if (timestamp < 0) timestamp = pyramids.getTimestamp();
    if (timestamp >= 0) mSensorProcessor.cleanupSensorData(mEkfManager, mStateVectorInitialized, timestamp);

    mResults.relocNumInliers = int32_t(mRelocInlierIds.size());
    // A relocaliser that answers late (its thread lagging, or the answer held
    // back) answers an older frame: too old, its pose is not taken, and the
    // next request runs on this thread, so that a relocaliser thread that
    // always lags cannot keep tracking lost (no pose is reported meanwhile).
    const ARTimestamp age = pyramids.getTimestamp() - timestamp;
    if (r == IVIORelocator::SUCCESS && age > kMaxRelocatedAnswerAgeNs) {
        AR_LOG_INFO("SensorFusionCore::updateRelocator - the relocalised frame is %.3f s old, too old to carry to "
                    "this frame: relocalising again",
                    double(age) * 1e-9);
        mRelocInlierIds.clear();
        mRelocInlierPositions.clear();
        r = IVIORelocator::FAILED;
        mRelocateOnFrameThread = true;
    }
    if (r != IVIORelocator::SUCCESS) {
        if (pyramids.isAvailable(0)) mKeypointDetector.bootStrap(*pyramids.mImgPyrVector[0]);
        mResults.relocNumInliers = 0;
        const SE3Pose zero{SO3Pose(M3x3(), AR::Math::detail::NoEnforce()), V3()};
        mResults.relocatedCameraPose = zero;
        mResults.relocatedCameraPoseInverse = zero;
        return r;
    }
    AR_LOG_DEBUG("SensorFusionCore::updateRelocator - # inliers %d, inlier ratio %.4f", mResults.relocNumInliers,
                 double(mResults.relocInlierRatio));
    if (mResults.relocNumInliers > mParameters.Relocator.minNumofInliers &&
        mResults.relocInlierRatio > mParameters.Relocator.minInlierRatio) {
        // The relocaliser answers the camera's pose in its map (T_sc).
        mResults.relocatedCameraPoseInverse = pose;
        mResults.relocatedCameraPose = pose.inverse();
        mResults.relocatedBodyPose = pose * mResults.cameraToBodyPose;
        return IVIORelocator::SUCCESS;
    }
    return IVIORelocator::FAILED;
}

void SensorFusionCore::resetFromRelocalization() {
    mRecoveryStartTimeMs = 0.0;
    mKPI.mStats.numTriggeredMapReset = 1;
    ++mResetState.mOtherResetCount;
    reset(false);
    if (mVIORelocator) mVIORelocator->reset();
}

int SensorFusionCore::getNumTrackedMapPoints(const ImgPyramids& pyramids, bool stationary) {
    const int mapperCount = mVIOMapper ? mVIOMapper->countTracked(pyramids) : 0;
    const int inliers = int(mRelocInlierIds.size());
    if (!mVIORelocator) return mapperCount + inliers;

    AR::Common::FlatMap<uint32_t, bool> mapPoints;
    auto collect = [&](const FeatureBase& f) {
        for (uint32_t c = 0; c < pyramids.numImgPyramids(); ++c) {
            if (!pyramids.isAvailable(int(c)) || c >= f.mCurrentTrack.size()) continue;
            // A stationary frame's tracks were last measured in an earlier frame: the
            // unset time stamp asks for their status as it stands.
            const FrameId frameId = pyramids.mImgPyrVector[c]->getFrameId();
            if (f.mCurrentTrack[int(c)].getTrackStatus(
                    stationary ? FrameId(AR::Common::UNINIT_TIMESTAMP, frameId.getCamIdx()) : frameId)) {
                mapPoints.insert(std::make_pair(uint32_t(f.getId()), false));
                return;
            }
        }
    };
    for (const InStateFeature& f : mInStateFeatureManager.features()) collect(f);
    for (const OutStateFeature* f : mOutStateFeatureManager.mFeatures) collect(*f);
    mVIORelocator->markMapPoints(mapPoints);
    int marked = 0;
    for (const auto& entry : mapPoints) marked += entry.second ? 1 : 0;
    const int total = marked + mapperCount + inliers;
    AR_LOG_INFO("# tracked map points: %d + %d + %d = %d", marked, mapperCount, inliers, total);
    return total;
}

void SensorFusionCore::updateHRP() {
    mPropHighRatePose->addCameraPose(highRatePoseStates(mStateManager.getState().getNavStates(), mFrameTime.mFrameTime),
                                     mGravityFilter.getAlignment(), false, false);
}

void SensorFusionCore::updateDebugData(const ImgPyramids& pyramids, bool writeImages) {
    const int frame = countDebugFrame();
    if (!writeImages) return;
    const InStateFeatureVector& inState = mInStateFeatureManager.features();
    const OutStateFeatureVector& outState = mOutStateFeatureManager.mFeatures;
    const FeatureBasePtrVector& mapFeatures = mVIOMapper ? mVIOMapper->getFeatures() : noFeatures();
    const auto& config = mParameters.DebugConfig;
    if (config.saveFeatureOverlayImages) {
        DebugHelper::DebugImageWriterSFC writer(true, pyramids, config.featureOverlayFilename);
        DebugHelper::FeatureTracks& tracks = mDebugTracks.featureTracks;
        tracks.add(pyramids, frame, inState);
        if (mVIOMapper) tracks.add(pyramids, frame, mapFeatures);
        tracks.add(pyramids, frame, outState);
        const FeatureBasePtrVector mapCopy = mapFeatures;
        writer.draw(tracks, frame, inState, outState, mapCopy);
        writer.draw(pyramids, inState);
        if (mVIOMapper) writer.draw(pyramids, mapFeatures, mVIOMapper->getSelectedFeatures());
        writer.draw(pyramids, outState, mKPI.mStats.oosFeatIdsAdded);
    }
    if (config.saveFeatureHeatMaps && mHeatMapsEnabled) {
        mDebugTracks.heatMapInState.add(pyramids, inState);
        if (mVIOMapper) mDebugTracks.heatMapMap.add(pyramids, mapFeatures);
        mDebugTracks.heatMapOutState.add(pyramids, outState);
    }
}

} // namespace VIO
