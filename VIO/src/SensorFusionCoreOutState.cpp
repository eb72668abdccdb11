// Out-of-state features and keyframes of the sensor-fusion core: the keyframe
// and keypoint-detection rules, tracking and stereo checks of the features
// outside the state, and on keyframes their promotion into the state or their
// sliding-window (batch) updates.
#include "VIO/SensorFusionCore.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace VIO {

namespace {

// Calls of updateOutOfStateFeatures, for all instances.
int gOutStateUpdateCalls = 0;

// Tells whether the feature was tracked in exactly this frame by the frame's camera. The index is
// checked against the track first, so a feature with a single-camera track answers false for
// camera 1 instead of being read out of range.
bool trackedIn(const FeatureBase& f, const FrameId& frameId) {
    const int cam = frameId.getCamIdx();
    return cam >= 0 && uint32_t(cam) < f.mCurrentTrack.size() && f.mCurrentTrack[cam].getTrackStatus(frameId);
}

// One matching task is enough, as a camera may appear in several tasks. With no task for the
// camera the answer is false.
bool tasksTrackOutState(const TaskPerCameraVector& tasks, int cam) {
    for (const TaskPerCamera& t : tasks)
        if (t.cameraIdx == cam && t.trackOutOfStateFeatures)
            return true;
    return false;
}

} // namespace

// Decides without recording anything; the index of the last keyframe is written by
// updateOutOfStateFeatures once it acts on a keyframe. Before initialization the answer is no, and
// with an empty sliding window it is yes.
bool SensorFusionCore::checkForNewKeyframe() const {
    if (!mStateVectorInitialized) {
        AR_LOG_ERROR("checkForNewKeyframe return false because !mStateVectorInitialized");
        return false;
    }
    const State& state = mStateManager.getState();
    const int W = state.numSlidingWindowItems();
    // An empty window has no earlier keyframe to measure displacement from, so this case must be
    // settled before the displacement is computed.
    if (W <= 0) {
        AR_LOG_VERBOSE("checkForNewKeyframe return true because mEkfManager.getNumSlidingWindowPoses()=%d <= 0", W);
        return true;
    }
    SFType T = 0.0f, R = 0.0f;
    // T and R are filled by reference. The casts let this const method reach a call on the
    // non-const window manager.
    const_cast<SlidingWindowManager&>(const_cast<EkfManager&>(mEkfManager).getSlidingWindowManager())
        .computeDisplacementFromLastKeyframe(T, R);
    const int n = state.numFeatures();
    AR_LOG_VERBOSE("checkForNewKeyframe: T=%f, R=%f, Nfeat=%d", double(T), double(R), n);
    // Either threshold is enough, and reaching it exactly counts: with minTranslation 0.1, T = 0.1
    // qualifies even when R is 0.
    const bool motionLarge = T >= mParameters.Keyframeselection.minTranslation ||
                             R >= mParameters.Keyframeselection.minRotation;
    const bool tooFew = n < mParameters.Features.minInState;
    // True when the frame directly before this one was a keyframe: a last index of 41 at frame 42.
    const bool lastWasKeyframe = mLastKeyframeFrameIdx + 1 == mFrameTime.mFrameIdx;
    // A shortage of features decides alone, and motion is then not consulted. With minInState 10
    // and 9 features, a frame right after a keyframe is taken only if consecutiveFramesVIOKFs is
    // on; one frame later it is taken regardless. With enough features, large motion never makes
    // two keyframes in a row.
    const bool add = tooFew ? (mParameters.Features.consecutiveFramesVIOKFs || !lastWasKeyframe)
                            : (motionLarge && !lastWasKeyframe);
    AR_LOG_VERBOSE("addBecauseTooFewFeatures=%d, addBecauseMotionLarge=%d, lastFrameWasKeyframe=%d, addNewKeyframe=%d",
                   int(tooFew), int(motionLarge), int(lastWasKeyframe), int(add));
    return add;
}

// The cap on out-of-state features comes before the frequency option, so a full list stops
// detection in every mode. Options 1 and 2 read mNewKeyframe, so the keyframe decision for this
// frame has to be made first.
bool SensorFusionCore::checkForCornerDetection() {
    if (int(mOutStateFeatureManager.mFeatures.size()) >= mParameters.Features.maxOutState)
        return false;
    switch (mParameters.KeypointDetector.frequencyOption) {
    case 0:
        return true;
    case 1:
        return mNewKeyframe;
    case 2:
        // Ordinary frames always detect; keyframes detect only while the state is short of
        // features. With minInState 20 and 25 features in the state, a keyframe gives false and
        // the next ordinary frame true.
        return mParameters.Features.minInState > mStateManager.getState().numFeatures() || !mNewKeyframe;
    default:
        return false;
    }
}

void SensorFusionCore::updateDetectKeypoints(const ImgPyramids& pyramids) {
    if (mDetectKeypoints && pyramids.isAvailable(0))
        mKeypointDetector.detectKeypoints(&mParameters, mCameraTasks, pyramids, mKPI.mStats);
}

// Number of features the state can still take: the target less those that are in view now. With a
// target of 30, 22 in view and 4 of these clipped while noRemIfOutOfView is on, 18 are usable and
// the budget is 12. The result is never negative, so 35 usable features give 0.
int SensorFusionCore::budgetMaxNumNewFeat() const {
    const int target = mParameters.Features.maxInStateMeasure;
    const InStateFeatureVector& features = mInStateFeatureManager.features();
    if (features.size() == 0)
        return std::max(target, 0);
    int usable = 0;
    for (const InStateFeature& f : features) {
        const bool inView = f.mCurrentTrack.numCamerasInView() > 0;
        // Clipped features are discounted only under noRemIfOutOfView; otherwise being in view is
        // enough to use up budget.
        const bool clipped = mParameters.Features.noRemIfOutOfView && f.mCurrentTrack.numCamerasClipped() > 0;
        usable += inView && !clipped;
    }
    return std::max(target - usable, 0);
}

// The order matters: existing features are tracked, stereo outliers are checked, new features are
// spawned, and stereo matching then covers old and new alike. Only a keyframe goes on to the
// sliding window, the ranking and the promotion into the state. Without an image from camera 0
// nothing happens at all, and the last keyframe index is left alone.
void SensorFusionCore::updateOutOfStateFeatures(const ImgPyramids& pyramids, int numTracked) {
    if (!pyramids.isAvailable(0))
        return;
    KPI::Stats& stats = mKPI.mStats;
    const SE3Pose cameraPose = getPose_cs();
    OutStateFeatureVector& features = mOutStateFeatureManager.mFeatures;
    mOutStateFeatureManager.trackFeatures(cameraPose, pyramids, mCameras, mCameraTasks, stats);

    const FrameId left = pyramids.mImgPyrVector[0]->getFrameId();
    const bool haveRight = pyramids.isAvailable(1);
    // Without a right image its frame id is built from the left timestamp and camera index 1, so
    // the prediction for the second camera below still has a frame to refer to.
    const FrameId right = haveRight ? pyramids.mImgPyrVector[1]->getFrameId() : FrameId(left.getTimestamp(), 1);
    // The pair check makes sense only when both cameras have a task that tracks out-of-state
    // features; otherwise one side would carry no fresh track.
    if (mParameters.StereoCfg.enableStereoTrackOutlierRejection && pyramids.numValidImgPyramids() > 1 &&
        tasksTrackOutState(mCameraTasks, 0) && tasksTrackOutState(mCameraTasks, 1)) {
        for (uint32_t i = 0; i < features.size(); ++i) {
            OutStateFeature& f = *features[i];
            if (!trackedIn(f, left) || !trackedIn(f, right))
                continue;
            if (!Stereo::checkStereoCorrespondenceInlier(f, mCameras, mParameters.StereoCfg.maxStereoFeatureTrackError,
                                                         left, right))
                AR_LOG_VERBOSE("OOS feat %d is marked untracked", f.getId());
        }
    }

    ++gOutStateUpdateCalls;
    AR_LOG_VERBOSE("SensorFusionCore::updateOutOfStateFeatures %d - frame cam %d ts %.4f, # outStateFeatures %zu, ",
                   gOutStateUpdateCalls, 0, double(mFrameTime.mFrameTime) * 1e-9, size_t(features.size()));
    if (mParameters.Logging.level > 3)
        mDebugHelper.logOutStatePIX(features, left);
    stats.numTotalOSFeatures = int(features.size());

    // Detection runs after tracking and receives the in-state, mapper and out-of-state features
    // together. An empty list stands in when there is no mapper.
    if (mDetectKeypoints) {
        const FeatureBasePtrVector noMapFeatures;
        mKeypointDetector.detectKeypointsAndSpawnNewOutStateFeatures(
            &mParameters, mCameras, mCameraTasks, mStereo, cameraPose, mInStateFeatureManager.features(),
            mVIOMapper ? mVIOMapper->getFeatures() : noMapFeatures, features, mOutStateFeatureManager.mFeaturePool,
            mNextFeatureId, pyramids, stats);
    }

    if (mParameters.StereoCfg.useStereoVIO && mParameters.StereoCfg.useStereoOutstateUpdate && mCameras.size() > 1) {
        mOutStateFeatureManager.predictFeatures(cameraPose, mCameras[1], right);
        if (haveRight) {
            // The entries are built from addresses of features, so those of an earlier frame must
            // not remain.
            mStereoMatches.clear();
            for (uint32_t i = 0; i < features.size(); ++i) {
                OutStateFeature& f = *features[i];
                // The size test has to precede the read of track 1, because a feature may have a
                // track for one camera only.
                if (!trackedIn(f, left) || f.mCurrentTrack.size() < 2 || !f.mCurrentTrack[1].mInView)
                    continue;
                mStereoMatches.push_back(Stereo::StereoFeatureMatch(&f, mParameters.StereoCfg, left));
            }
            const int matched = int(mStereo.matchStereoKeypointsNew(*pyramids.mImgPyrVector[0],
                                                                    *pyramids.mImgPyrVector[1], mCameras,
                                                                    &cameraPose, mStereoMatches));
            int withDepth = 0;
            // The matcher's return value is recorded as the number tried, and the entries that
            // found a partner are counted here. If it returns 40 and 31 have a partner, the
            // calibration check is told 40 and 31.
            for (const Stereo::StereoFeatureMatch& m : mStereoMatches) withDepth += m.foundMatch();
            stats.numOOSTriedStereoMatchL = matched;
            stats.numOSFeatStereoMatched = withDepth;
            const ResetState::Scores& q = mResetState.mScores;
            mStereo.mCalibFailDetection.notifyMatchRate(
                matched, withDepth, q.scorePD * q.scoreFeatTrack * q.scoreDepthVarMin * q.scoreGNSucceed, pyramids,
                cameraPose.inverse(), StereoCalibFailDetection::EVENT_OUTSTATE_UPDATE, mCameras);
        }
    }

    if (!mNewKeyframe)
        return;
    AR::Common::Timing& part = mTimings[TIMING_PART];
    // Set before the window is tried, so the frame counts as the last keyframe for
    // checkForNewKeyframe even when its pose cannot be appended.
    mLastKeyframeFrameIdx = mFrameTime.mFrameIdx;
    part.beginSection(true);
    // A window too full for this keyframe's pose must not take its observations either:
    // each feature's newest measurement would then pair with the previous pose.
    if (features.size() > 0 && mEkfManager.getSlidingWindowManager().appendIMUState()) {
        if (mParameters.Logging.level > 3)
            mDebugHelper.logSlidingWindow(mStateManager.getState(), mFrameTime.mFrameTime);
        const int numCameras = mParameters.GN.useStereo ? int(mCameras.size()) : 1;
        // Only features tracked by some camera in this frame are prepared; the others have no new
        // measurement to go with the pose just appended.
        for (uint32_t i = 0; i < features.size(); ++i)
            if (features[i]->mCurrentTrack.numCamerasTracked() > 0)
                features[i]->prepareForSlidingWindow(mParameters.EKF1D.minNumMeasForTriangulation,
                                                     mParameters.Delaylineupdate.delayLineSize, numCameras);
    }
    // Closes the section opened above. The same timer is used again for feature addition and batch
    // updates, so each section must end before the next begins.
    stats.timeReanchoring += part.getDurationMilliseconds(true);

    const int budget = budgetMaxNumNewFeat();
    const int n = mOutStateFeatureManager.rankOutStateFeatures(numTracked, mFrameTime.mFrameTime, stats,
                                                               mSlidingWindowCameras, budget);
    int& gnFails = mResetState.mGNFailCount;
    // The failure count falls by one, not below 0, whenever something was ranked or the state
    // holds features: 3 becomes 2. It rises only when refinements ran, none was usable and the
    // state is empty. With no refinements it stays as it is.
    if (n > 0 || mStateManager.getState().numFeatures() > 0)
        gnFails = std::max(gnFails - 1, 0);
    else if (mOutStateFeatureManager.mNumGNRefinements > 0)
        ++gnFails;
    featureAugmentationAndBatchUpdate(pyramids, n);
    if (mParameters.Logging.level == 5)
        mDebugHelper.logSWDisplacement(mStateManager.getState(), mFrameTime.mFrameTime);
}

// Walks the records left by the ranking in order and may promote each feature into the state, run
// a batch update with it, or both. Records name features by position, so the feature list must not
// be reordered between the ranking and this call.
void SensorFusionCore::featureAugmentationAndBatchUpdate(const ImgPyramids& pyramids, int numRanked) {
    KPI::Stats& stats = mKPI.mStats;
    const auto& dl = mParameters.Delaylineupdate;
    const int budget = budgetMaxNumNewFeat();
    const int w = mOutStateFeatureManager.mNumGN;
    const int n = numRanked;
    int nBatch = 0, nAugment = 0;
    // Promotions are limited before maxBatchUpdates is applied, so that cap cuts batch updates
    // only. With 12 refined, 10 ranked, a budget of 4 and a cap of 3, nBatch goes from 10 to 3 and
    // nAugment stays 4: records 0 to 2 get both steps and record 3 is only promoted.
    if (dl.enabled) {
        nBatch = std::min(w, n);
        nAugment = std::min(nBatch, budget);
        if (dl.useMaxBatchUpdates)
            nBatch = std::min(nBatch, dl.maxBatchUpdates);
    } else {
        nAugment = std::min(budget, n);
        nBatch = dl.useMaxBatchUpdates ? std::min(0, dl.maxBatchUpdates) : 0;
    }
    const int m = mCameras.size() > 0 ? std::max(nAugment, nBatch) : 0;
    const AR::Common::Vector<FeatWeightsOS>& weights = mOutStateFeatureManager.mWeightsGN;
    OutStateFeatureVector& features = mOutStateFeatureManager.mFeatures;
    AR::Common::Timing& part = mTimings[TIMING_PART];
    const SE3Pose leftWorldToCamera = mCameras[0].getWorldInCamLocal(getPose_cs());
    for (int j = 0; j < m && uint32_t(j) < weights.size(); ++j) {
        const FeatWeightsOS& record = weights[uint32_t(j)];
        if (record.index < 0 || uint32_t(record.index) >= features.size()) {
            AR_LOG_ERROR("Ranked out-of-state record %d names no feature (%d); skipped", j, record.index);
            continue;
        }
        const float rho = record.taucNf[2];
        // Written as a negated comparison so that NaN is rejected too. Infinity needs its own
        // test, since it would pass as positive and yield a depth of 0. A valid 0.25 gives depth
        // 4.
        if (!(rho > 0.0f) || !std::isfinite(rho)) {
            // No depth to promote or update with.
            AR_LOG_ERROR("Ranked out-of-state record %d has inverse depth %f; skipped", j, double(rho));
            continue;
        }
        OutStateFeature& f = *features[uint32_t(record.index)];
        const SFType depth = 1.0f / rho;
        // Stays -1 unless the feature is promoted, which is how the batch update learns that it
        // has no place in the state.
        int s = -1;
        if (j < nAugment && record.tracked) {
            // A feature whose best measurement is not from camera 0 drops out of the whole
            // iteration, so it gets no batch update either.
            if (f.getBestMeasurementCameraIndex(pyramids) != 0)
                continue;
            part.beginSection(true);
            float u;
            // Turns a deviation of inverse depth into one of depth by dividing by the inverse
            // depth squared. With P 0.0001, inverse depth 0.5 and factor 1, this is 0.01 / 0.25 =
            // 0.04.
            if (dl.useEKF1DStdDev) {
                const float invDepth = f.mTriangulationFilter.inverseDepthCoordStateVec(2);
                u = dl.EKF1DStdDevFactor * std::sqrt(f.mTriangulationFilter.P) / (invDepth * invDepth);
            } else {
                // Records that also get a batch update start from depth squared, which is the same
                // conversion for an inverse-depth deviation of 1: depth 4 gives 16. The others use
                // the deviation stored in their record.
                u = j < nBatch ? depth * depth : record.depthStd;
            }
            // The reference view's two poses: world into the left camera and its
            // inverse, the camera in the world (the rolling-shutter pose of the
            // keypoint's row is put on the latter).
            s = mInStateFeatureManager.appendFeature(f, pyramids, record, u, leftWorldToCamera,
                                                     leftWorldToCamera.inverse());
            // The feature is flagged and not erased, because later records still address the list
            // by index. A negative result means it was not appended, and it then remains an
            // ordinary out-of-state feature.
            if (s >= 0) {
                ++stats.numStateFeaturesAdded;
                f.mMovedToState = true;
            }
            stats.timeFeatAddition += part.getDurationMilliseconds(true);
        }
        // Comes after the promotion so that the index of a feature just added can be passed on.
        if (j < nBatch)
            doOneBatchUpdate(record, depth, s, f);
    }
    stats.numSWUpdateMeas = nBatch;
    mInStateFeatureManager.featureParametrizationSanityCheck();
}

// Times a single sliding-window update and adds it to the frame's total. A negative stateIdx
// stands for a feature outside the state. The caller must have closed its own section on the
// shared timer.
void SensorFusionCore::doOneBatchUpdate(const FeatWeightsOS& weights, SFType depth, int stateIdx,
                                        OutStateFeature&) {
    AR::Common::Timing& part = mTimings[TIMING_PART];
    part.beginSection(true);
    mOutStateFeatureManager.slidingWindowUpdate(mEkfManager, weights, stateIdx, depth, mSlidingWindowCameras);
    mKPI.mStats.timeSWupt += part.getDurationMilliseconds(true);
}

// Rebuilds the list from tracked in-state features followed by out-of-state ones that have a
// Gauss-Newton location. With clearOnly the list is just emptied.
void SensorFusionCore::setupFeatureInfo(ARTimestamp t, bool clearOnly) {
    mFeatureInfos.adjustBlock(0);  // FeatureInfo has no default, so no clear()
    if (clearOnly)
        return;
    const bool checkDuplicates = !mParameters.TarqConfig.enable;
    V2 previous[MAX_NUM_CAMERAS];
    // Each measurement is compared only with the last one seen in the same camera, and by exact
    // equality. Two neighbours at (10, 5) are reported, but not if another feature lies between
    // them. Reporting drops nothing: the feature is added either way.
    const auto add = [&](const FeatureInfo& info, const char* message) {
        for (uint32_t c = 0; c < info.mCams.size() && c < uint32_t(MAX_NUM_CAMERAS); ++c) {
            if (!info.mCams[c].mTracked)
                continue;
            const V2& p = info.mCams[c].mMeasuredPix;
            if (checkDuplicates && p(0) == previous[c](0) && p(1) == previous[c](1))
                AR_LOG_ERROR(message, double(p(0)), double(p(1)));
            previous[c] = p;
        }
        mFeatureInfos.push_back(info);
    };
    for (const InStateFeature& f : mInStateFeatureManager.features())
        if (f.mCurrentTrack.numCamerasTracked() > 0)
            add(FeatureInfo(f, mCameras, t), "Two in-state features have the same measurement (%.3f, %.3f)");
    // Starts the second list afresh, so its first feature is not compared with the last in-state
    // one.
    for (V2& p : previous) p = V2(0.0f, 0.0f);
    const OutStateFeatureVector& outState = mOutStateFeatureManager.mFeatures;
    for (uint32_t i = 0; i < outState.size(); ++i)
        if (outState[i]->hasGN3Dlocation())
            add(FeatureInfo(*outState[i], mCameras, t),
                "Two out-state Gauss-Newton features have the same measurement (%.3f, %.3f)");
}

void SensorFusionCore::logFeatureInfo(ARTimestamp) {}

} // namespace VIO
