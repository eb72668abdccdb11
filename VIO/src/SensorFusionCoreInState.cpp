// In-state feature update of the sensor-fusion core: window upkeep, feature
// prediction and tracking (alone or with the mapper's features), stereo
// outlier rejection, stationarity, and the per-camera filter updates.
#include "VIO/SensorFusionCore.h"

#include "VIO/FeatureMeasurement.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {

namespace {

// Strictly greater: a threshold of 3 takes effect from logging level 4 upward.
bool levelAbove(const SensorFusionParameters& p, int level) { return p.Logging.level > level; }

// A feature holding fewer per-camera tracks than the camera index counts as untracked, not as an
// error. The sign test comes before the unsigned cast, and callers rely on a true result to index
// mCurrentTrack[cam] without another range check.
bool trackedIn(const FeatureBase& f, const FrameId& frameId) {
    const int cam = frameId.getCamIdx();
    return cam >= 0 && uint32_t(cam) < f.mCurrentTrack.size() && f.mCurrentTrack[cam].getTrackStatus(frameId);
}

// Features removed from the state this frame; kept so no frame allocates it again.
InStateFeatureVector& removedFeatures() {
    // One vector for the whole process, shared by all SensorFusionCore objects. It still holds the
    // previous frame's features on return, so the caller has to clear it before filling it.
    static InStateFeatureVector removed;
    return removed;
}

} // namespace

// The order matters: window upkeep, prediction, removal, tracking and stereo matching prepare the
// tracks, the filter updates consume them, and only then is the outcome judged and the confirmed
// pose stored. numTracked is written only when the state vector is initialized; otherwise it keeps
// the caller's value.
void SensorFusionCore::updateInstateFeatures(const ImgPyramids& pyramids, int& numTracked) {
    AR::Common::Timing& step = mTimings[TIMING_FEATURES];
    // This timer is restarted by each sub-step, including the stereo matching and the per-camera
    // updates called below. A duration has to be read from it before the next of those calls.
    AR::Common::Timing& part = mTimings[TIMING_PART];
    KPI::Stats& stats = mKPI.mStats;
    step.beginSection(true);
    InStateFeatureVector& features = mInStateFeatureManager.features();
    mPredictionAgreement = PredictionAgreement::Frame();
    // Counted before old features are removed, so it is the number the state held on entering the
    // frame.
    mPredictionAgreement.held = mStateVectorInitialized ? int(features.size()) : 0;
    // The interval is in nanoseconds: 50,000,000 becomes 0.05 s.
    mPredictionAgreement.secondsSinceLast = double(mFrameTime.mFrameInterval) * 1e-9;
    mPredictionAgreement.longestImuStep = mSensorProcessor.longestStepOfLastPredict();
    if (mStateVectorInitialized) {
        const ARTimestamp t = pyramids.getTimestamp();
        part.beginSection(true);
        // Runs as soon as the window reaches delayLineSize, not one item later. Reanchoring and
        // reparametrization go first, so deleteIMUState is handed features that have already been
        // reanchored.
        if (mStateManager.getState().numSlidingWindowItems() >= mParameters.Delaylineupdate.delayLineSize) {
            mInStateFeatureManager.reanchorOldFeatures();
            const int n = mInStateFeatureManager.robustFeatureParameterization();
            if (n > 0)
                AR_LOG_INFO("updateInstateFeatures reanchor: %d features reparametrized following reanchor", n);
            if (mEkfManager.deleteIMUState(features))
                AR_LOG_INFO("DELIMU: %lld 0", static_cast<long long>(t));
        }
        // Added rather than assigned, because the reparametrization at the end of the frame
        // contributes to the same figure.
        stats.timeReanchoring += part.getDurationMilliseconds(true);

        mInStateFeatureManager.predictFeatureLocations(pyramids, mResetState, stats);
        // Has to follow the prediction, and precede the removal below so that features about to be
        // dropped are still counted against the held total.
        for (const InStateFeature& f : features)
            mPredictionAgreement.outOfView += f.mCurrentTrack.numCamerasInView() == 0;
        // World into the reference camera; the removal rules take the camera in the world.
        const SE3Pose cameraPose = getPose_cs();
        InStateFeatureVector& removed = removedFeatures();
        removed.clear();
        mInStateFeatureManager.removeOldFeatures(mResetState, cameraPose.inverse(), removed);
        // Features leaving the state are offered to the mapper instead of being lost. Without a
        // mapper they just stay in the buffer until the next clear.
        if (mVIOMapper) {
            mVIOMapper->preTrack(pyramids, cameraPose, stats);
            mVIOMapper->addFeatures(removed, stats);
        }
        if (levelAbove(mParameters, 3))
            mDebugHelper.logFeatInState(features, int(features.size()), t);

        const float dt = float(double(mFrameTime.mFrameInterval) * 1e-9);
        if (mVIOMapper) {
            // A state holding more features than the shared budget leaves none for the map.
            const int budget = mParameters.MappingCfg.maxFeaturesToTrack - int(features.size());
            // The map gets what the in-state features leave of the limit: with a limit of 100 and
            // 70 in the state it may pick 30, while 120 in the state would give -20, which is
            // passed as 0.
            const FeatureBasePtrVector& mapFeatures =
                mVIOMapper->getFeaturesToTrack(features, mOutStateFeatureManager.mFeatures, budget > 0 ? budget : 0,
                                               pyramids, mCameraTasks, stats);
            numTracked = mInStateFeatureManager.trackWithMapFeatures(mapFeatures, cameraPose, pyramids, mCameraTasks,
                                                                     dt, stats);
            mNumMapFeaturesSelectedForTracking = int(mapFeatures.size());
            // Runs after numTracked was set, so tracks rejected here are not subtracted from the
            // number returned to the caller.
            detectOutliersAndResetTrackStatus(pyramids, features, mapFeatures);
            stats.numMapFeatures = int(mVIOMapper->getFeatures().size());
        } else {
            numTracked = mInStateFeatureManager.trackFeatures(cameraPose, pyramids, mCameraTasks, dt, stats);
            // Both checks only log; the frame carries on with the counts as they are.
            if (!(stats.numISFeaturesMatching == numTracked))
                AR::Common::logError("mKPI.getStats().IS.trackedAll == numCurrentFrameTrackedFeatures", __FILE__,
                                     __PRETTY_FUNCTION__, __LINE__);
            if (!(numTracked <= mParameters.MappingCfg.maxFeaturesToTrack))
                AR::Common::logError("numCurrentFrameTrackedFeatures <= mParameters.MappingCfg.maxFeaturesToTrack",
                                     __FILE__, __PRETTY_FUNCTION__, __LINE__);
        }
        // Placed after tracking and outlier rejection, so stationarity is judged on the tracks
        // that survived.
        detectZeroVelocityFromFeatures(pyramids, false, false);
        stats.numISFeatures = int(features.size());
    }

    // Camera 0 is the reference. Matching comes before the filter updates because those read the
    // tracks of each camera.
    if (mParameters.StereoCfg.useStereoUpdate)
        doInstateStereoMatch(pyramids, 0);
    updateEkfFromInstateFeaturesAllCameras(pyramids);
    // Too few features agreed: whether the images show them where the rig
    // would be had it kept the motion of the frames before decides between a
    // lost frame and a wrong prediction.
    ConfirmedPose kept;
    // keptMotionPose stands last so it is evaluated only when the other conditions hold, and it
    // fills kept for the block. A frame that camera 0's update already found contradicted is not
    // examined again.
    if (mStateVectorInitialized && !mSkipInStateUpdate && !mPredictionContradicted &&
        PredictionAgreement::unconfirmed(mPredictionAgreement) && keptMotionPose(pyramids.getTimestamp(), kept)) {
        mPredictionAgreement.foundAway =
            mInStateFeatureManager.countFoundAwayFromPrediction(pyramids, kept.camera_cs);
        // Evaluates the same rule as camera 0's update did, now with foundAway filled in, and
        // replaces the earlier verdict.
        mPredictionContradicted = PredictionAgreement::contradicts(mPredictionAgreement);
    }
    if (mStateVectorInitialized && PredictionAgreement::confirms(mPredictionAgreement)) {
        const State::NavigationStates& n = mStateManager.getState().getNavStates();
        // The history runs from newest at 0 to oldest at 2. Shifting starts at the old end; the
        // other way round, the newest entry would be copied into every slot.
        mConfirmed[2] = mConfirmed[1];
        mConfirmed[1] = mConfirmed[0];
        mConfirmed[0].camera_cs = getPose_cs();
        mConfirmed[0].body_sb = orthonormalPose(n.Rsb, n.Tsb);
        mConfirmed[0].velocity = n.Vsb;
        const Mnxn& P = mStateManager.getState().P();
        // Only diagonal entries are kept, from three blocks of the error state: attitude at 3 to
        // 5, position at 9 to 11, velocity at 12 to 14. For i = 2 these are P(5,5), P(11,11) and
        // P(14,14).
        for (uint32_t i = 0; i < 3; ++i) {
            mConfirmed[0].attitudeVariance(i) = P(3 + i, 3 + i);
            mConfirmed[0].positionVariance(i) = P(9 + i, 9 + i);
            mConfirmed[0].velocityVariance(i) = P(12 + i, 12 + i);
        }
        mConfirmed[0].t = pyramids.getTimestamp();
        // Number of usable history entries, capped at the three slots: after one confirmed frame
        // it goes from 0 to 1 and only mConfirmed[0] means anything.
        mConfirmedKnown = std::min(mConfirmedKnown + 1, 3);
    }
    // The failure is handed over to the reset state and the flag is cleared, so one failed update
    // is reported once.
    if (!mEkfManager.lastUpdateSucceeded()) {
        // Not retried: the reset logic takes the filter as broken.
        mEkfManager.setLastUpdateSucceeded(true);
        mResetState.mIsPosDef = false;
    }
    part.beginSection(true);
    // A second pass, since the updates above may have moved the features since the pass during
    // window upkeep.
    mInStateFeatureManager.robustFeatureParameterization();
    stats.timeReanchoring += part.getDurationMilliseconds(true);
    updateHRP();
    stats.timeCameraUpdate = step.getDurationMilliseconds(true);
}

// Matches every other available camera against ref, first for in-state features and then, if
// either mapping configuration asks for it, for map features. The matching works for any number of
// cameras, but only camera 1 has counters in the statistics.
void SensorFusionCore::doInstateStereoMatch(const ImgPyramids& pyramids, int ref) {
    AR::Common::Timing& part = mTimings[TIMING_PART];
    KPI::Stats& stats = mKPI.mStats;
    part.beginSection(true);
    // The timing is still written on this path, so the statistic does not keep the value of an
    // earlier frame.
    if (pyramids.numValidImgPyramids() == 0) {
        stats.timeStereoMatchingIS = part.getDurationMilliseconds(true);
        return;
    }
    const bool mapStereo =
        mParameters.MappingCfg.enableStereoUpdates || mParameters.SliceMappingCfg.enableStereoUpdates;
    // Stands in for the map's features when there is no mapper; the matcher then gets an empty
    // list.
    const FeatureBasePtrVector noMapFeatures;
    for (int i = 0; i < int(pyramids.numImgPyramids()); ++i) {
        if (i == ref || !pyramids.isAvailable(i))
            continue;
        // Tested inside the loop, so a missing reference image is reported only if another camera
        // has an image to match. No pair can be formed without it, hence break and not continue.
        if (!AR_CHECK(pyramids.isAvailable(ref)))
            break;
        const ImgPyramid& refPyr = *pyramids.mImgPyrVector[uint32_t(ref)];
        const ImgPyramid& pyr = *pyramids.mImgPyrVector[uint32_t(i)];
        const FrameId frameId = pyr.getFrameId();
        const bool right = i == 1;
        const int matched =
            int(mStereo.stereoMatchInstateFeatures(refPyr, pyr, mCameras, mInStateFeatureManager.features()));
        // Counted after matching, so it reflects the tracks as the matcher left them in this
        // camera.
        const int tracked = mInStateFeatureManager.countTracked(frameId);
        if (right) {
            stats.numStereoMatchIS = matched;
            stats.numISTrackedR = tracked;
        }
        if (mapStereo) {
            const int mapMatched = int(mStereo.stereoMatchMapFeatures(
                refPyr, pyr, mCameras, mVIOMapper ? mVIOMapper->getFeatures() : noMapFeatures));
            if (right)
                stats.numStereoMatchMap = mapMatched;
            if (mVIOMapper && right)
                stats.numMapTrackedR = mVIOMapper->countTracked(frameId);
        }
    }
    stats.timeStereoMatchingIS = part.getDurationMilliseconds(true);
}

// Checks features tracked in both the left and right image for stereo consistency. The loops only
// count and log; the bookkeeping at the end relies on checkStereoCorrespondenceInlier itself
// having cleared the track of each rejected feature.
void SensorFusionCore::detectOutliersAndResetTrackStatus(const ImgPyramids& pyramids,
                                                         InStateFeatureVector& inStateFeatures,
                                                         const FeatureBasePtrVector& mapFeatures) {
    if (!mParameters.StereoCfg.enableStereoTrackOutlierRejection || pyramids.numValidImgPyramids() <= 1)
        return;
    const int L = AR::CV::DEFAULT_LEFT_CAM_IDX, R = AR::CV::DEFAULT_RIGHT_CAM_IDX;
    if (!(pyramids.isAvailable(L) && pyramids.isAvailable(R))) {
        AR::Common::logError("frames.isAvailable(AR::CV::DEFAULT_LEFT_CAM_IDX) && "
                             "frames.isAvailable(AR::CV::DEFAULT_RIGHT_CAM_IDX)",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    const FrameId left = pyramids.mImgPyrVector[uint32_t(L)]->getFrameId();
    const FrameId right = pyramids.mImgPyrVector[uint32_t(R)]->getFrameId();
    // Features are tested only if separate entries or one entry per camera show that both left and
    // right tracked in-state features. Otherwise the loops are skipped, and the count checks below
    // run with zero exclusions.
    bool bothTasks = false;
    if (mCameraTasks.size() >= 2) {
        bool trackL = false, trackR = false;
        for (const TaskPerCamera& t : mCameraTasks) {
            trackL = trackL || (t.cameraIdx == L && t.trackInStateFeatures);
            trackR = trackR || (t.cameraIdx == R && t.trackInStateFeatures);
        }
        bothTasks = trackL && trackR;
    }
    const float maxError = mParameters.StereoCfg.maxStereoFeatureTrackError;
    int numExcludedIS = 0, numExcludedMap = 0;
    if (bothTasks) {
        for (InStateFeature& f : inStateFeatures) {
            if (!trackedIn(f, left) || !trackedIn(f, right))
                continue;
            if (!Stereo::checkStereoCorrespondenceInlier(f, mCameras, maxError, left, right)) {
                ++numExcludedIS;
                AR_LOG_VERBOSE("IS feat %d is marked untracked", f.getId());
            }
        }
        for (FeatureBase* f : mapFeatures) {
            // The list holds pointers, and null entries are tolerated.
            if (!f || !trackedIn(*f, left) || !trackedIn(*f, right))
                continue;
            if (!Stereo::checkStereoCorrespondenceInlier(*f, mCameras, maxError, left, right)) {
                ++numExcludedMap;
                AR_LOG_VERBOSE("map feat %d is marked untracked", f->getId());
            }
        }
    }
    const KPI::Stats& stats = mKPI.mStats;
    // Every matched feature must be either still tracked or rejected here: 80 matched with 5
    // rejected requires 75 tracked.
    if (!(stats.numISFeaturesMatching == mInStateFeatureManager.countTracked(pyramids) + numExcludedIS))
        AR::Common::logError("mKPI.getStats().numInStateFeaturesMatching == "
                             "mInStateFeatureManager.countTracked(frames) + numExcludedISfeat",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // Looser than the in-state check: the map may have matched more features than are now tracked
    // or rejected, but not fewer.
    if (mVIOMapper && !(stats.numMapFeaturesMatching >= mVIOMapper->countTracked(pyramids) + numExcludedMap))
        AR::Common::logError("mKPI.getStats().Map.trackedAll >= mVIOMapper->countTracked(frames) + numExcludedMapfeat",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// Combines in-state, out-of-state and, if a mapper exists, map feature tracks into one
// stationarity verdict. A null pointer tells the detector there are no map features.
void SensorFusionCore::detectZeroVelocityFromFeatures(const ImgPyramids& pyramids, bool flagA, bool flagB) {
    const STATSTATE fromTracks = mDetectZeroVelocity.detectFromFeatureTracksAndSetupStationaryDetection(
        pyramids, mInStateFeatureManager.features(), mOutStateFeatureManager.mFeatures,
        mVIOMapper ? &mVIOMapper->getFeatures() : nullptr, flagA, flagB);
    updateStatState(fromTracks);
}

// Cameras are applied one after another, so each update starts from the state and covariance left
// by the previous one.
void SensorFusionCore::updateEkfFromInstateFeaturesAllCameras(const ImgPyramids& pyramids) {
    AR_ASSERT(mStateVectorInitialized);
    State& state = mStateManager.getState();
    state.assertCovIsSymmetric(SymmetryRequired::YES);
    Mnxn& P = mStateManager.getFullErrorCovarMatrix(SymmetryRequired::YES);
    const int n = state.size();
    // Copies the upper triangle onto the lower so both halves are exactly equal before the
    // updates. For n = 3, (0,1), (0,2) and (1,2) are written to (1,0), (2,0) and (2,1).
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j) P(size_t(i), size_t(j)) = P(size_t(j), size_t(i));
    mInStateFeatureManager.featureParametrizationSanityCheck();
    // Camera 0 is processed even without an image, because its pass also adds the pseudo
    // measurements and evaluates the prediction agreement.
    for (int c = 0; c < int(mCameras.size()); ++c)
        if (c == 0 || pyramids.isAvailable(c))
            updateEkfFromInstateFeaturesOneCamera_logged(FrameId(pyramids.getTimestamp(), c));
}

// Makes up to two filter updates: one with the in-state features plus, for camera 0, the pseudo
// measurements, then a separate one with the map features.
void SensorFusionCore::updateEkfFromInstateFeaturesOneCamera(const FrameId& frameId) {
    const int cam = frameId.getCamIdx();
    const InStateFeatureVector& features = mInStateFeatureManager.features();
    // Logging only; the points gathered here do not enter the filter.
    if (levelAbove(mParameters, 3)) {
        Vec2Vector points;
        for (const InStateFeature& f : features) {
            if (int(points.size()) >= mParameters.Features.maxInStateMeasure)
                break;
            if (trackedIn(f, frameId))
                points.push_back(f.mCurrentTrack[cam].getCurrentMeasurement().cam);
        }
        if (mStateVectorInitialized || points.size() > 0) {
            mDebugHelper.logCAM(points, features, frameId);
            mDebugHelper.logPIX(points, features, frameId);
        }
        if (levelAbove(mParameters, 4))
            printCamMeasurements(points);
    }
    // The rotation is made orthonormal here, which is why the pose can be built with NoEnforce.
    const M3x3 R = reorthonormalise(mResetState.mResetRotation);
    const SE3Pose resetPose(SO3Pose(R, AR::Math::detail::NoEnforce()), mResetState.mResetPosition);
    InStateFeatureMeasurement& isMeas = mInStateFeatureManager.setupMeasurementForCamera(
        mCameras, mStateManager.getState(), resetPose, frameId, mEkfManager.mCurrentGyro);
    MeasurementList list;
    if (isMeas.dimension() > 0 && !mSkipInStateUpdate)
        list.push_back(&isMeas);
    // Leaves before the map features too, so a further camera without in-state rows contributes
    // nothing. Camera 0 goes on, since pseudo measurements may still apply.
    if (cam > 0 && isMeas.dimension() == 0) {
        AR_LOG_INFO("SensorFusionCore::updateEkfFromInstateFeaturesOneCamera: No measurements in Cam %d", cam);
        return;
    }
    // Tied to one camera so that they enter the filter once per frame and not once per image.
    if (cam == 0)
        mEkfManager.appendPseudoMeasurements(mPropHighRatePose->stationaryState(), list);
    AR_LOG_INFO("SensorFusionCore::updateEkfFromInstateFeaturesOneCamera: ISF measurements size = %zu",
                size_t(list.size()));
    // isMeas is pushed before the pseudo measurements, so being at the front shows that it takes
    // part in this update.
    const bool measured = !list.empty() && list.front() == &isMeas;
    // Cleared so that the distances read below can only come from this update.
    isMeas.normInnovSq.clear();
    mEkfManager.newMeasurementsUpdate(AR::Common::ArrayView<IMeasurement*>(list.data(), list.size()));
    mInStateFeatureManager.updateFromLastMesurement(cam);
    // The prediction's distances, taken before the update moved the state.
    if (cam == 0 && !mSkipInStateUpdate) {
        // Without in-state rows an empty list is counted, so distances are never taken from a
        // measurement that was not applied.
        PredictionAgreement::count(measured ? isMeas.normInnovSq : std::vector<float>(),
                                   mParameters.robust.robustThreshold, mPredictionAgreement);
        mPredictionContradicted = PredictionAgreement::contradicts(mPredictionAgreement);
    }

    if (!mVIOMapper || mVIOMapper->getFeatures().size() == 0)
        return;
    FeatureMeasurement& mapMeas = mVIOMapper->setupMeasurement(cam, mEkfManager.mCurrentGyro);
    const int rows = mapMeas.dimension();
    if (rows <= 0)
        return;
    // Exactly MAX_STATE_SIZE rows are still accepted. A larger measurement is dropped whole, while
    // the in-state update made above stays in effect.
    if (rows > MAX_STATE_SIZE) {
        // More rows than the filter's matrices hold: the update would write past them.
        AR::Common::logError("mapperMeas->dimension() <= MAX_STATE_SIZE", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        AR_LOG_ERROR("Map-feature measurement of %d rows in Cam %d skipped", rows, cam);
        return;
    }
    IMeasurement* single[1] = {&mapMeas};
    mEkfManager.newMeasurementsUpdate(AR::Common::ArrayView<IMeasurement*>(single, 1));
}

// Times one camera's update. Cameras beyond index 1 are updated as well, but their time is not
// stored.
void SensorFusionCore::updateEkfFromInstateFeaturesOneCamera_logged(const FrameId& frameId) {
    AR::Common::Timing& part = mTimings[TIMING_PART];
    part.beginSection(true);
    updateEkfFromInstateFeaturesOneCamera(frameId);
    const float ms = part.getDurationMilliseconds(true);
    if (frameId.getCamIdx() == 0)
        mKPI.mStats.timeUpdateEKFLeftFeatIS = ms;
    else if (frameId.getCamIdx() == 1)
        mKPI.mStats.timeUpdateEKFRightFeatIS = ms;
}

// Finds the smallest depth standard deviation among features tracked in this camera with a valid
// depth estimate: 0.4, 0.15 and 0.3 give 0.15. Infinity remains if none qualifies.
void SensorFusionCore::updateInStateFeatureDepthPoints(const FrameId& frameId) {
    float d = std::numeric_limits<float>::infinity();
    const int cam = frameId.getCamIdx();
    if (mStateVectorInitialized) {
        for (const InStateFeature& f : mInStateFeatureManager.features()) {
            if (!trackedIn(f, frameId))
                continue;
            const DepthEst& e = f.mCurrentTrack[cam].mDepthEstimate;
            if (!e.depthEstValid())
                continue;
            const float s = f.getDepthEstimate(frameId).getDepthStd();
            if (s < d)
                d = s;
        }
    }
    // The camera test comes first, so other cameras never touch the score. The flag is only ever
    // raised here, not lowered.
    if (cam == 0 && mResetState.updateDepthUncertScore(d))
        mEkfManager.mUseConstantVelocity1D = true;
}

} // namespace VIO
