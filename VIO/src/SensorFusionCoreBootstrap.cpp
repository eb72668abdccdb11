// Filter bootstrap of the sensor-fusion core: wait for a still device, start
// the filter at the frame time, take the first features from left-camera
// keypoints (those with a stereo depth first) and open the sliding window.
#include "VIO/FrameUpkeep.h"
#include "VIO/SensorFusionCore.h"

#include "Common/VIO/Debugging.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace VIO {

namespace {

// Starts the filter from one set of camera images and keeps the start all-or-nothing. The
// stillness checks come first, then the EKF is initialised, then one list of keypoint matches is
// built from the left image and passed through a series of minimum tests. Matches at the front of
// that list become in-state features and are removed, and what remains goes to the out-of-state
// features. Each refusal inside the feature step comes before any feature is added, so a later
// frame can simply try again. mStateVectorInitialized is set only after the whole chain has
// succeeded.
constexpr int COVERAGE_COLS = 16;
constexpr int COVERAGE_ROWS = 12;

// Calls of bootstrapFilter on an uninitialised state since the last success, for all instances.
int gBootstrapAttempts = 0;

// Share of the 16 x 12 cells over the image that hold a match; a pixel on or
// past the border counts in the border cell.
float keypointCoverage(const Stereo::StereoFeatureMatchVector& matches, int width, int height) {
    // Avoids dividing by zero below; an image without a size counts as uncovered.
    if (width <= 0 || height <= 0)
        return 0.0f;
    bool occupied[COVERAGE_ROWS][COVERAGE_COLS] = {};
    // Cells per pixel: at a width of 640, sx is 16 / 640 = 0.025, so x = 100 gives 2.5 and falls
    // in column 2.
    const float sx = float(COVERAGE_COLS) / float(width), sy = float(COVERAGE_ROWS) / float(height);
    const auto cell = [](float v, int n) {
        // The comparison is negated so that NaN, for which every comparison is false, also lands
        // in cell 0. Converting NaN to int would be undefined.
        if (!(v >= 0.0f))
            return 0;  // also NaN
        // The upper bound is tested before the conversion, so x = 640 at that width gives 16.0 and
        // is put in column 15, not past the array.
        return v >= float(n) ? n - 1 : int(v);
    };
    int count = 0;
    for (const Stereo::StereoFeatureMatch& m : matches) {
        bool& c = occupied[cell(m.mKeypoint(1) * sy, COVERAGE_ROWS)][cell(m.mKeypoint(0) * sx, COVERAGE_COLS)];
        // Adds one only the first time a cell is hit, so a cluster of keypoints in one cell counts
        // once.
        count += !c;
        c = true;
    }
    return float(count) / float(COVERAGE_COLS * COVERAGE_ROWS);
}

} // namespace

// Returns true only when the filter was already running. A bootstrap that succeeds returns false
// like a refused one, so success has to be read from mStateVectorInitialized.
bool SensorFusionCore::bootstrapFilter(const ImgPyramids& pyramids) {
    if (mStateVectorInitialized) {
        mBootstrapWhileInitialized = true;
        return true;
    }
    // Counted before the stillness checks, so frames refused for motion are part of the number
    // logged on success.
    ++gBootstrapAttempts;
    if (mParameters.Reset.imageMotionCheck && mImageMotionChecker.isMoving(pyramids) == ImageMotionChecker::MOVING) {
        AR_LOG_ERROR("SensorFusionCore::bootstrapFilter): cannot initialize filter while moving");
        return false;
    }
    // Needs mPropHighRatePose to be set whenever quasiStatCheck is on, as it is dereferenced
    // without a test.
    if (mParameters.Reset.quasiStatCheck && !mPropHighRatePose->isQuasiStat()) {
        AR_LOG_DEBUG("SensorFusionCore::bootstrapFilter: cannot initialize filter while moving");
        return false;
    }
    const ARTimestamp t = pyramids.getTimestamp();
    // Runs again on each attempt that gets past the stillness checks. If the features then fail,
    // mStateVectorInitialized stays false and the next attempt initialises at its own frame time.
    mEkfManager.init(t, mResetState, mSensorProcessor.getAveragedAccel());
    if (!bootstrapInitialFeatures(pyramids))
        return false;

    const V3 gravity = mStateManager.getState().getNavStates().Gravity;
    mResetState.reset(gravity, t);
    mResetState.mSavedGravity = gravity;
    // The gravity filter gets its parameters before updateGravityAlignment uses it for the first
    // time.
    mGravityFilter.setParameters(&mParameters);
    updateGravityAlignment();

    mImageMotionChecker.reset();
    mStateVectorInitialized = true;
    // Forgets the confirmed poses of an earlier filter; with a count of 0, keptMotionPose has
    // nothing to restart from.
    mConfirmedKnown = 0;
    mFilterDiverged = false;  // a new filter
    mAttitudeAtRest.reset();
    mRecoveryStartTimeMs = 0.0;
    setVIOState(VIOSTATE_TRACKING);
    mKPI.mStats.bootstrapDone = 1;
    AR_LOG_DEBUG("Bootstrap succeeded after %d attempts", gBootstrapAttempts);
    gBootstrapAttempts = 0;
    return false;
}

// The VIO:: qualifier is needed: inside the class the plain name finds this member and hides the
// free function that does the work.
void SensorFusionCore::updateGravityAlignment() {
    // Without a gravity block there is no variance to read.
    VIO::updateGravityAlignment(mGravityFilter, mStateManager.getState(),
                                mStateManager.computeAngularVelocity(mEkfManager.mCurrentGyro));
}

// Returns false while the images do not give enough to start from. The tests run from cheap to
// costly, keypoint count, coverage, then stereo matches, and nothing is added to either feature
// list until all have passed.
bool SensorFusionCore::bootstrapInitialFeatures(const ImgPyramids& pyramids) {
    OutStateFeatureVector& outState = mOutStateFeatureManager.mFeatures;
    if (!(outState.size() == 0))
        AR::Common::logError("mOutStateFeatureManager.getFeatures().size() == 0", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    mLastKeyframeFrameIdx = mFrameTime.mFrameIdx;
    // Camera 0 and its image are indexed without further tests from here on.
    if (!AR_CHECK(pyramids.isAvailable(0) && mCameras.size() > 0))
        return false;
    const ImgPyramid& left = *pyramids.mImgPyrVector[0];
    const SensorFusionParameters::FeatureParams& fp = mParameters.Features;

    if (mParameters.KeypointDetector.minTrackabilityScore == -1)
        AR::Common::logError("mParameters.KeypointDetector.minTrackabilityScore != -1", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    mKeypointDetector.bootStrap(left);
    // The cast gives both branches one pointer type. The robust detector may be null, which is
    // handled below.
    const AR::CV::FASTHarris* detector = mParameters.KeypointDetector.useRobustFastHarris
                                             ? static_cast<const AR::CV::FASTHarris*>(mKeypointDetector.robustDetector())
                                             : &mKeypointDetector.detector();
    // Leftovers would use up places counted against maxInState and would put the features out of
    // step with the points given to the EKF.
    mInStateFeatureManager.features().clear();
    if (!detector) {
        AR_LOG_ERROR("Bootstrap: no robust FAST-Harris detector to take keypoints from");
        return false;
    }
    const Vec2FVector& coords = detector->getKeypoints();
    const UIntVector& scores = detector->getScores();
    if (int(coords.size()) < mParameters.StateInit.minNumInitFeat)
        return false;

    KeypointDetector::KeypointVec keypoints;
    mKeypointDetector.selectSortedKeypoints(&mParameters, scores, coords, keypoints, left);
    // Twice the places there are to fill, so keypoints that fail later have spares: 20 in-state
    // and 40 out-of-state places keep 120. The cut is made at the end of the sorted list, and a
    // negative product cuts nothing.
    const int keep = 2 * (fp.maxInState + fp.maxOutState);
    if (keep >= 0 && keypoints.size() > uint32_t(keep))
        keypoints.resize(uint32_t(keep));
    Stereo::StereoFeatureMatchVector matches;
    mKeypointDetector.setupFeaturesToMatch(0, keypoints, &mParameters, matches);

    // Zero or less turns the test off. It is made before stereo matching, on all keypoints kept: a
    // minimum of 0.25 needs 48 of the 192 cells, and 47 are refused.
    const float minCoverage = mParameters.BootstrapFilterParams.minCoverageToBootstrap;
    if (minCoverage > 0.0f) {
        const FullCamera& cam0 = mCameras[0];
        const auto size = cam0.getIntrinsics().getSize();
        const float coverage = keypointCoverage(matches, int(size(0)), int(size(1)));
        if (minCoverage > coverage) {
            AR_LOG_DEBUG("coverage (%f) of keypoints too low to bootstrap filter", double(coverage));
            return false;
        }
    }

    // Takes the first available camera after the left one; -1 means there is none.
    int cameraIdx = -1;
    for (int i = 1; i < int(pyramids.numImgPyramids()); ++i)
        if (pyramids.isAvailable(i)) {
            cameraIdx = i;
            break;
        }
    // Only camera 1 can serve as the second camera, and it needs a calibration. AR_CHECK is
    // reached only when another image exists, so a frame with the left image alone does not
    // trigger it.
    const bool stereo = cameraIdx > 0 && AR_CHECK(cameraIdx < 2) && uint32_t(cameraIdx) < mCameras.size();
    if (stereo) {
        mStereo.matchStereoKeypointsNew(left, *pyramids.mImgPyrVector[uint32_t(cameraIdx)], mCameras, nullptr,
                                        matches);
        if (mParameters.Logging.validateOnline)
            mStereo.printInitMatchInfo(matches);
        // Must come before the in-state features are taken, because they are taken from the front
        // of this list.
        mStereo.resortFeatures(fp.maxInState + fp.maxOutState, 0, matches);
    }
    int numStereo = 0;
    for (const Stereo::StereoFeatureMatch& m : matches) numStereo += m.foundMatch();
    // A minimum of 0 lets the filter start without stereo; with a higher one, a frame short of
    // stereo matches is refused here.
    if (mParameters.BootstrapFilterParams.minStereoMatchedFeaturesToBootstrap > numStereo) {
        AR_LOG_DEBUG("Too few stereo matches %d for bootstrap", numStereo);
        return false;
    }

    // Shortens matches by the entries it tried, so the spawning below sees only the rest.
    bootstrap_addNewInstateFeatures(mCameras[0], left, pyramids, matches);

    // Stays at 1 when the median is switched off, without stereo, or with fewer than two usable
    // depths.
    float medianDepth = 1.0f;
    if (mParameters.EKF1D.useMedianDepth && stereo) {
        const FrameId frameId = left.getFrameId();
        AR::Common::Vector<float> depths;
        for (const InStateFeature& f : mInStateFeatureManager.features()) {
            if (f.mCurrentTrack.size() == 0)
                continue;
            const FeatureBase::TrackInOneCamera& track = f.mCurrentTrack[0];
            const DepthEst& e = track.mDepthEstimate;
            // Takes only depths measured in this very frame whose source ranks at least as high as
            // stereo.
            if (track.mCurrentMeasurement.frameId == frameId && e.depthEstValid() &&
                e.depthSource >= DepthEst::SET_FROM_STEREO)
                depths.push_back(e.depth);
        }
        const uint32_t n = depths.size();
        if (n > 1) {
            std::sort(depths.begin(), depths.end());
            // Depths 1, 2, 4 give 2; depths 1, 2, 4, 8 give the mean of the middle two, 3.
            medianDepth = n % 2 ? depths[n / 2] : 0.5f * (depths[n / 2 - 1] + depths[n / 2]);
        }
        AR_LOG_INFO("Init depths from stereo: Size %d Median %f", int(n), double(medianDepth));
    }

    mKeypointDetector.spawnNewFeatureTracksNew(&mParameters, mCameras, medianDepth, matches, outState,
                                               mOutStateFeatureManager.mFeaturePool, mNextFeatureId, pyramids,
                                               getPose_cs(), mKPI.mStats);

    // No return of false follows, so the window is opened only for a bootstrap that goes through.
    mEkfManager.getSlidingWindowManager().appendIMUState();
    if (mParameters.Logging.level > 3)
        mDebugHelper.logSlidingWindow(mStateManager.getState(), pyramids.getTimestamp());
    const int numCameras = mParameters.GN.useStereo ? int(mCameras.size()) : 1;
    for (uint32_t k = 0; k < outState.size(); ++k) {
        OutStateFeature* f = outState[k];
        f->prepareForSlidingWindow(mParameters.EKF1D.minNumMeasForTriangulation,
                                   mParameters.Delaylineupdate.delayLineSize, numCameras);
        // A track that has just been spawned is not expected to be ready for an update yet.
        if (f->mReadyForUpdate)
            AR::Common::logError("!outStateFeatures[k]->isReadyForSWUpdate()", __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
        if (!(f->mCurrentTrack.numCamerasTracked() > 0))
            AR::Common::logError("outStateFeatures[k]->numCamerasTracked() > 0", __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
    }
    return true;
}

// Fills the in-state list from the front of matches until maxInState features exist or the matches
// run out. points grows only together with features, so index i means the same feature in both
// when they reach the EKF.
void SensorFusionCore::bootstrap_addNewInstateFeatures(const FullCamera& camera, const ImgPyramid& pyramid,
                                                       const ImgPyramids& pyramids,
                                                       Stereo::StereoFeatureMatchVector& matches) {
    const SensorFusionParameters::FeatureParams& fp = mParameters.Features;
    const int maxInState = fp.maxInState;
    AR_LOG_VERBOSE("Bootstrap: Adding up-to %d new instate features from %d detected keypoints", maxInState,
                   int(matches.size()));
    // The reference observation holds world-to-camera and its inverse.
    const SE3Pose worldToCamera = camera.getWorldInCamLocal(getPose_cs());
    const SE3Pose cameraToWorld = worldToCamera.inverse();
    Vec2Vector points;
    reserveAtLeast(points, uint32_t(std::max(maxInState, 0)));
    InStateFeatureVector& features = mInStateFeatureManager.features();
    const FrameId frameId = pyramid.getFrameId();
    const AR::CV::RollingShutterCorrector<float>& rs = camera.getRSCorrector();
    size_t attempts = 0;
    for (uint32_t k = 0; k < matches.size() && int(features.size()) < maxInState; ++k) {
        // Set before any of the skips below, so rejected matches count as used: if 3 of the first
        // 23 fail with maxInState 20, 23 are removed.
        attempts = k + 1;
        const Stereo::StereoFeatureMatch& m = matches[k];
        // This depth serves only the rolling-shutter correction. Without a stereo match it is the
        // exponential of a log depth, so 0 means a depth of 1, and it is not stored in the
        // feature.
        float depth = std::exp(fp.logDepthBootstrap);
        if (m.foundMatch()) {
            depth = m.mDepthEst.depth;
            AR_ASSERT(m.mDepthEst.depthEstValid());
        }
        V2 pixel = m.mKeypoint;
        SE3Pose rsPose;
        const SE3Pose* rsPosePtr = nullptr;
        if (rs.rsCorrectionEnable) {
            V3 pointGS;
            V2 idealGS;
            if (!rs.correct(pointGS, pixel, idealGS, m.mKeypoint, depth, camera.getIntrinsics(), 0))
                continue;
            // Uses the row of the keypoint as detected, since the row decides when a rolling
            // shutter exposed it. With correction off, the pointer stays null.
            rsPose = rs.getRSTransform(m.mKeypoint(1), false, 0);
            rsPosePtr = &rsPose;
        }
        PointWithCov meas(frameId);
        if (!getMeasurementWithCov(pixel, mParameters.Measurementnoise.varPixelNoise, camera.getIntrinsics(), frameId,
                                   meas))
            continue;
        // Taken before init, so a feature that fails leaves a gap and its id is not given to the
        // next: from 10, the ids run 12, 14, 16.
        mNextFeatureId += 2;
        InStateFeature feat;
        if (feat.init(meas, pyramids, worldToCamera, cameraToWorld, -1, mNextFeatureId, fp.bootstrapFeatureFlag,
                      feat.getFASTHarrisScore(), fp.maxAgeBootstrap, rsPosePtr)) {
            if (!(feat.mCurrentTrack.numCamerasTracked() > 0))
                AR::Common::logError("feat.numCamerasTracked() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            if (m.foundMatch())
                feat.setDepthEstimate(m.mDepthEst);
            points.push_back(meas.cam);
            AR_LOG_INFO("Bootstrap: Add feature %d coordToMatch=%f,%f featureVector[k]=%f,%f", int(attempts),
                        double(m.mKeypoint(0)), double(m.mKeypoint(1)), double(meas.cam(0)), double(meas.cam(1)));
            features.push_back(feat);
        } else {
            AR_LOG_INFO("Bootstrap: Add instate feature failed (too close to edge). Attempt %d "
                        "coordsToMatch[k]=%f,%f featureVector[k]=%f,%f",
                        int(attempts), double(m.mKeypoint(0)), double(m.mKeypoint(1)), double(meas.cam(0)),
                        double(meas.cam(1)));
        }
    }
    // Matches that failed go too, so they are not tried again as out-of-state features.
    removeFromFront(attempts, matches);
    setupInstateFeatInEKF(pyramid, points);
    mKPI.mStats.numStateFeaturesBeforeAddition = 0;
    mKPI.mStats.numStateFeaturesAdded = int(features.size());
}

// Hands the EKF lists that run parallel to the in-state features: points and covariances have one
// entry per feature, and depthMap is either empty or just as long.
void SensorFusionCore::setupInstateFeatInEKF(const ImgPyramid& pyramid, const Vec2Vector& points) {
    const InStateFeatureVector& features = mInStateFeatureManager.features();
    const FrameId frameId = pyramid.getFrameId();
    const int cam = frameId.getCamIdx();
    Cov2Vector covariances;
    DepthEstimateVector depthMap;
    int numStereo = 0;
    for (uint32_t i = 0; i < features.size(); ++i) {
        const InStateFeature& f = features[i];
        if (cam < 0 || uint32_t(cam) >= f.mCurrentTrack.size()) {
            AR::Common::logError("mTrackStatus || mOutlier", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            covariances.push_back(M2x2());  // keeps the list in step with the points
            continue;
        }
        const FeatureBase::TrackInOneCamera& track = f.mCurrentTrack[cam];
        if (!(track.mTrackStatus || track.mOutlier))
            AR::Common::logError("mTrackStatus || mOutlier", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        covariances.push_back(track.mCurrentMeasurement.cov);
        if (track.mCurrentMeasurement.frameId == frameId && track.mDepthEstimate.depthEstValid()) {
            while (depthMap.size() < features.size()) depthMap.push_back(DepthEst());
            depthMap[i] = track.mDepthEstimate;
            ++numStereo;
            if (!(depthMap[i].depthSource == DepthEst::SET_FROM_STEREO))
                AR::Common::logError("depthMap[i].depthSource == DepthEst::SET_FROM_STEREO", __FILE__,
                                     __PRETTY_FUNCTION__, __LINE__);
        }
    }
    if (mParameters.Logging.level > 3) {
        mDebugHelper.logCAM(points, features, frameId);
        mDebugHelper.logPIX(points, features, frameId);
    }
    AR_LOG_INFO("%d bootstrap instate features have stereo depth", numStereo);
    mEkfManager.setInitialCamMeasurements(points, depthMap, covariances);
    const int reparametrized = mInStateFeatureManager.robustFeatureParameterization();
    AR_LOG_INFO("setupInstateFeatInEKF: added %d features, %d features reparametrized", numStereo, reparametrized);
}

// Drops the first n matches and keeps the order of the rest. Copying upwards is sound because each
// target lies at or before its source: with 5 matches and n = 2, entries 2, 3, 4 move to 0, 1, 2.
// An n beyond the size empties the list.
void SensorFusionCore::removeFromFront(size_t n, Stereo::StereoFeatureMatchVector& matches) const {
    const uint32_t size = matches.size();
    const uint32_t k = n < size ? uint32_t(n) : size;
    for (uint32_t i = k; i < size; ++i) matches[i - k] = matches[i];
    matches.resize(size - k);
}

} // namespace VIO
