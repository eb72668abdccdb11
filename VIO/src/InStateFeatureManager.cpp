/*
 * Holds the features whose positions are part of the estimated state and takes them through
 * prediction, tracking, measurement and removal. Index i stands for the same feature in
 * mInStateFeatures, in the StateManager's state and in a current measurement, and compact keeps
 * them in step when features leave. init has to run first, as it sets the parameters, the
 * measurements and the tracker. Locations are predicted before they are tracked, and the robust
 * weights from the last measurement feed the quality check in removeOldFeatures. That call also
 * leaves copies of out-of-view features for countFoundAwayFromPrediction.
 */
#include "VIO/InStateFeatureManager.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {

// A macro, so that file, function and line are those of the failed check.
#define ISFM_REPORT(text) ::AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

namespace {
bool loggingAt(int level) { return AR::Common::Logger::getInstance().getLevel() >= level; }

bool trackedIn(const FeatureBase& f, const FrameId& frameId) {
    const int c = frameId.getCamIdx();
    // An index outside the track list counts as not tracked, so callers need not check the camera
    // first.
    if (c < 0 || uint32_t(c) >= f.mCurrentTrack.size())
        return false;
    return f.mCurrentTrack[c].getTrackStatus(frameId);
}

bool inViewIn(const FeatureBase& f, int c) {
    return c >= 0 && uint32_t(c) < f.mCurrentTrack.size() && f.mCurrentTrack[c].mInView;
}
} // namespace

// The totals are written when the counter object dies, so they cover every classification made
// during its life. Without a classified feature there is nothing to report, and the percentage
// would divide by zero.
InStateFeatureManager::DebugCountBadFeat::~DebugCountBadFeat() {
    const int weights = numWeightAboveOne + numWeightOne;
    if (weights <= 0 || !loggingAt(AR::Common::Logger::DEBUG))
        return;
    // A feature that fails two checks is counted under both, so this sum can exceed the number of
    // features.
    AR_LOG_DEBUG("Bad features removed: %d (numBadDepth=%d numTooClose=%d numBadDepthSD=%d numHighRobustWeight=%d)",
                 numBadDepth + numTooClose + numBadDepthSD + numHighRobustWeight, numBadDepth, numTooClose,
                 numBadDepthSD, numHighRobustWeight);
    AR_LOG_DEBUG("Robust weights: %d of %d have weight > 1 (%.2f percent)", numWeightAboveOne, weights,
                 100.0 * double(numWeightAboveOne) / double(weights));
}

InStateFeatureManager::InStateFeatureManager(StateManager& stateMgr, AR::CV::FullStereoCameraCalibration<float>& calib)
    : mStateMgrRef(stateMgr), mStereoCalib(calib) {}

// Resetting here writes the summary while the other members still exist.
InStateFeatureManager::~InStateFeatureManager() { mDebugCountBadFeat.reset(); }

// The params pointer is kept and read by later calls, so the object must outlive its use here.
void InStateFeatureManager::init(const SensorFusionParameters* params, Ilmo::IlmoInterface* engine) {
    mParameters = params;
    // Room for the full state up front: the storage is kept when the size drops.
    mInStateFeatures.resize(uint32_t(std::max(params->Features.maxInState, 0)));
    mInStateFeatures.clear();
    // One measurement per calibrated camera. Later calls check their camera index against this
    // size.
    mMeasurements.resize(mStereoCalib.size());
    mTracker = std::make_unique<FeatureTracker>(mStereoCalib, *params, "IS", engine);
}

// For a camera that brings no measurement: its stored measurement is emptied and each feature gets
// the pixel -1, -1, which lies outside any image. A camera index out of range skips the first
// part, but the features are still prepared.
void InStateFeatureManager::noMeasReset(const FrameId& frameId) {
    const int c = frameId.getCamIdx();
    if (c >= 0 && uint32_t(c) < mMeasurements.size())
        mMeasurements[uint32_t(c)].noMeasReset();
    for (InStateFeature& f : mInStateFeatures) f.prepareTrackingNewFrame(frameId, V2(-1.0f, -1.0f), false);
}

void InStateFeatureManager::predictFeatureLocations(const ImgPyramids& pyramids, const ResetState& reset,
                                                    KPI::Stats& stats) {
    const State& state = mStateMgrRef.getState();
    for (int c = 0; c < int(pyramids.numImgPyramids()); ++c) {
        const FrameId frameId(pyramids.getTimestamp(), c);
        // A camera beyond the rig has no measurement to predict into.
        if (uint32_t(c) >= mMeasurements.size() || uint32_t(c) >= mStereoCalib.size())
            continue;
        if (pyramids.isAvailable(c)) {
            // Prediction pairs feature i with entry i of the state, so the counts have to agree. A
            // mismatch is reported and the prediction goes on.
            if (!(state.numFeatures() == (int)mInStateFeatures.size()))
                ISFM_REPORT("state.numFeatures() == (int)mInStateFeatures.size()");
            mTiming.beginSection(true);
            mMeasurements[uint32_t(c)].predict(mInStateFeatures, state, frameId, mStereoCalib[uint32_t(c)],
                                               reset.mResetRotation, reset.mResetPosition, mParameters);
            // Added up because the section is timed once per camera.
            stats.timePredictFeaturesIS += mTiming.getDurationMilliseconds(true);
        } else {
            // Without an image the camera is treated as in noMeasReset, so the prediction of an
            // earlier frame does not stay behind.
            mMeasurements[uint32_t(c)].noMeasReset();
            for (InStateFeature& f : mInStateFeatures) f.prepareTrackingNewFrame(frameId, V2(-1.0f, -1.0f), false);
        }
    }
}

int InStateFeatureManager::trackFeatures(const SE3Pose& pose, const ImgPyramids& pyramids, const TaskPerCameraVector&,
                                         SFType deltaFrameTime, KPI::Stats& stats) {
    if (loggingAt(AR::Common::Logger::VERBOSE))
        AR_LOG_VERBOSE("InStateFeatureManager::trackFeatures()");
    mTiming.beginSection(true);
    // This return leaves the numbers in stats as the caller passed them.
    if (mInStateFeatures.size() == 0 || !mTracker)
        return 0;
    AR::Common::SmallVector<InStateFeature*, FeatureTracker::MAX_FEATURES_TO_TRACK> list;
    // The list points into mInStateFeatures, so tracking results land in the features themselves.
    // The vector must not be resized while the list is in use.
    for (InStateFeature& f : mInStateFeatures) list.push_back(&f);
    mTracker->track(AR::Common::ArrayView<InStateFeature*>(list.data(), list.size()), pyramids, pose, deltaFrameTime);
    stats.numISFeatures = int(mInStateFeatures.size());
    const int tracked = countTracked(pyramids);
    stats.numISFeaturesMatching = tracked;
    stats.timeImageFeatsUpdate = mTiming.getDurationMilliseconds(true);
    return tracked;
}

// Tracks in-state and map features in one tracker call, which is why the list holds base class
// pointers. The return value counts in-state features only; map features appear in stats.
int InStateFeatureManager::trackWithMapFeatures(const FeatureBasePtrVector& mapFeatures, const SE3Pose& pose,
                                                const ImgPyramids& pyramids, const TaskPerCameraVector& tasks,
                                                SFType deltaFrameTime, KPI::Stats& stats) {
    if (loggingAt(AR::Common::Logger::INFO))
        AR_LOG_INFO("InStateFeatureManager::trackWithMapFeatures - mapFeatures %zu, mInStateFeatures %zu",
                    size_t(mapFeatures.size()), size_t(mInStateFeatures.size()));
    mTiming.beginSection(true);
    if ((mInStateFeatures.size() == 0 && mapFeatures.size() == 0) || !mTracker)
        return 0;
    AR::Common::SmallVector<FeatureBase*, FeatureTracker::MAX_FEATURES_TO_TRACK> list;
    if (!(mInStateFeatures.size() + mapFeatures.size() <= list.capacity()))
        ISFM_REPORT("mInStateFeatures.size() + mapFeatures.size() <= features.capacity()");
    // Beyond the capacity the in-state features go first; extra map features are not tracked.
    for (InStateFeature& f : mInStateFeatures)
        if (list.size() < list.capacity())
            list.push_back(&f);
    for (FeatureBase* f : mapFeatures)
        if (list.size() < list.capacity())
            list.push_back(f);
    mTracker->track(AR::Common::ArrayView<FeatureBase*>(list.data(), list.size()), pyramids, pose, deltaFrameTime);
    for (const TaskPerCamera& task : tasks) {
        // The tasks only choose which cameras get statistics. The tracker call above does not
        // receive them.
        if (!task.trackInStateFeatures && !task.trackMapFeatures)
            continue;
        const int c = task.cameraIdx;
        if (!pyramids.isAvailable(c))
            continue;
        const FrameId frameId = pyramids.mImgPyrVector[uint32_t(c)]->getFrameId();
        // In view is the number tried and tracked the number found. Camera 0 fills the left fields
        // and any other camera the right ones.
        int isInView = 0, isTracked = 0, mapInView = 0, mapTracked = 0;
        for (const InStateFeature& f : mInStateFeatures) {
            isInView += inViewIn(f, c);
            isTracked += trackedIn(f, frameId);
        }
        for (const FeatureBase* f : mapFeatures) {
            mapInView += inViewIn(*f, c);
            mapTracked += trackedIn(*f, frameId);
        }
        (c == 0 ? stats.numISTriedTrackL : stats.numISTriedTrackR) = isInView;
        (c == 0 ? stats.numISTrackedL : stats.numISTrackedR) = isTracked;
        (c == 0 ? stats.numMapTriedTrackL : stats.numMapTriedTrackR) = mapInView;
        (c == 0 ? stats.numMapTrackedL : stats.numMapTrackedR) = mapTracked;
        if (loggingAt(AR::Common::Logger::INFO))
            AR_LOG_INFO("InStateFeatureManager::trackWithMapFeatures() camera %d: tracked in %d, map %d", c,
                        isTracked, mapTracked);
    }
    stats.numISFeatures = int(mInStateFeatures.size());
    const int tracked = countTracked(pyramids);
    stats.numISFeaturesMatching = tracked;
    int mapTrackedAny = 0;
    // A map feature counts once here however many cameras track it, unlike in the figures per
    // camera.
    for (const FeatureBase* f : mapFeatures) mapTrackedAny += f->mCurrentTrack.numCamerasTracked() > 0;
    stats.numMapFeaturesMatching = mapTrackedAny;
    stats.timeTrackMapFeatures = mTiming.getDurationMilliseconds(true);
    return tracked;
}

// Counts features that tracking missed in camera 0 but that a second search, started where pose
// projects them, finds beyond the reach of the first one. The search runs on copies, so the
// in-state features keep their tracks.
int InStateFeatureManager::countFoundAwayFromPrediction(const ImgPyramids& pyramids, const SE3Pose& pose) {
    if (!mTracker || !pyramids.isAvailable(0) || mStereoCalib.size() == 0)
        return 0;
    const FrameId frameId = pyramids.mImgPyrVector[0]->getFrameId();
    const AR::CV::FullCamera<float>& camera = mStereoCalib[0];
    const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
    const AR::Math::Vec2F size = intrinsics.getSize();
    // pose takes world points into the camera reference frame, and the calibration takes them on
    // into camera 0.
    const SE3Pose worldToCamera = camera.getCamReferenceToLocal() * pose;
    mSearchedAgain.clear();
    mSearchedAgainIndex.clear();
    const uint32_t held = mInStateFeatures.size();
    // One index runs over both lists. With 40 features held, i = 42 means mRemovedOutOfView[2].
    for (uint32_t i = 0; i < held + mRemovedOutOfView.size(); ++i) {
        const InStateFeature& f = i < held ? mInStateFeatures[i] : mRemovedOutOfView[i - held];
        if (f.mCurrentTrack.size() == 0 || trackedIn(f, frameId) || !f.has3Dlocation())
            continue;
        const V3 p = worldToCamera * f.get3Dlocation();
        V2 pixel;
        // The comparisons are written negated so that a NaN depth or pixel is rejected too.
        if (!(p(2) >= 0.01f) || !intrinsics.tryProjectToPix(p, pixel) ||
            !(pixel(0) >= 0 && pixel(0) < size(0) && pixel(1) >= 0 && pixel(1) < size(1)))
            continue;
        mSearchedAgain.push_back(f);
        mSearchedAgainIndex.push_back(i);
        InStateFeature& copy = mSearchedAgain.back();
        // Camera 0 alone gets a start pixel. The others get -1, -1, so the copies are searched in
        // one image only.
        for (uint32_t c = 0; c < copy.mCurrentTrack.size(); ++c)
            copy.prepareTrackingNewFrame(FrameId(frameId.getTimestamp(), int(c)), c == 0 ? pixel : V2(-1.0f, -1.0f),
                                         c == 0);
    }
    if (mSearchedAgain.empty())
        return 0;
    AR::Common::SmallVector<InStateFeature*, FeatureTracker::MAX_FEATURES_TO_TRACK> list;
    // Pointers are taken once mSearchedAgain is complete, because a later push_back could move its
    // elements.
    for (InStateFeature& f : mSearchedAgain)
        if (list.size() < list.capacity())
            list.push_back(&f);
    mTracker->track(AR::Common::ArrayView<InStateFeature*>(list.data(), list.size()), pyramids, pose, 0.0f);
    const float reach = mTracker->searchReachPixels();
    int away = 0;
    // Runs to list.size(), since copies beyond the list's capacity were not given to the tracker.
    for (uint32_t k = 0; k < list.size(); ++k) {
        if (!trackedIn(mSearchedAgain[k], frameId))
            continue;
        const uint32_t i = mSearchedAgainIndex[k];
        // The first prediction is read from the original, because preparing the copy replaced its
        // own.
        const FeatureBase::TrackInOneCamera& predicted =
            (i < held ? mInStateFeatures[i] : mRemovedOutOfView[i - held]).mCurrentTrack[0];
        const V2 d = mSearchedAgain[k].mCurrentTrack[0].getCurrentMeasurement().pix - predicted.mPredictedLocationPix;
        // A feature predicted out of view counts at any distance. With a reach of 20 pixels, an
        // offset of 12, 16 has length 20 and does not count, while 12, 17 with about 20.8 does.
        away += !predicted.mInView || AR::Math::length(d) > reach;
    }
    return away;
}

int InStateFeatureManager::countTracked(const ImgPyramids& pyramids) const {
    return countTrackedIn(pyramids, false);
}

int InStateFeatureManager::countTrackedAsLastMeasured(const ImgPyramids& pyramids) const {
    return countTrackedIn(pyramids, true);
}

// Counts a feature once if at least one available camera tracks it, so one seen by both cameras of
// a pair adds 1. With anyFrame the time stamp is left out of the question and only the camera
// index matters.
int InStateFeatureManager::countTrackedIn(const ImgPyramids& pyramids, bool anyFrame) const {
    if (!(pyramids.numImgPyramids() > 0)) {
        ISFM_REPORT("frames.numImgPyramids() > 0");
        return 0;
    }
    int n = 0;
    for (const InStateFeature& f : mInStateFeatures) {
        bool any = false;
        for (uint32_t c = 0; c < pyramids.numImgPyramids(); ++c) {
            if (!pyramids.isAvailable(int(c)))
                continue;
            const FrameId frameId = pyramids.mImgPyrVector[c]->getFrameId();
            // The unset time stamp asks for the track's status whatever frame it belongs to.
            any = any || trackedIn(f, anyFrame ? FrameId(AR::Common::UNINIT_TIMESTAMP, frameId.getCamIdx()) : frameId);
        }
        n += any;
    }
    return n;
}

int InStateFeatureManager::countTracked(const FrameId& frameId) const {
    int n = 0;
    for (const InStateFeature& f : mInStateFeatures) n += trackedIn(f, frameId);
    return n;
}

int InStateFeatureManager::countInView(const FrameId& frameId) const {
    int n = 0;
    // Only the camera index of frameId is used. The time stamp plays no part, unlike in
    // countTracked.
    for (const InStateFeature& f : mInStateFeatures) n += inViewIn(f, frameId.getCamIdx());
    return n;
}

// The reference points into mMeasurements, so the next call for the same camera overwrites what it
// shows.
InStateFeatureMeasurement& InStateFeatureManager::setupMeasurementForCamera(
    const AR::CV::FullStereoCameraCalibration<float>& calib, const State& state, const SE3Pose& pose,
    const FrameId& frameId, const AR::Math::Vector<float, 3>& v) {
    const int c = frameId.getCamIdx();
    if (!AR_CHECK(c >= 0 && uint32_t(c) < mMeasurements.size())) {
        // The caller gets a measurement of dimension 0.
        static thread_local InStateFeatureMeasurement none;
        // The object is shared by all such calls on one thread, so it is emptied each time in case
        // an earlier caller wrote to it.
        none.noMeasReset();
        return none;
    }
    mMeasurements[uint32_t(c)].setMeasurements(mInStateFeatures, calib, state, pose, frameId, v);
    return mMeasurements[uint32_t(c)];
}

// Writes robust weights into the features by way of this camera's measurement, so
// setupMeasurementForCamera has to have filled it for the features now held.
void InStateFeatureManager::updateFromLastMesurement(int camIdx) {
    if (AR_CHECK(camIdx >= 0 && uint32_t(camIdx) < mMeasurements.size()))
        mMeasurements[uint32_t(camIdx)].setRobustWeights(mInStateFeatures);
}

// ---------------------------------------------------------------------------
// Quality and removal

int InStateFeatureManager::classifyFeatureQuality(InstateFeatBoolVector& bad) const {
    // Sets one flag for each feature of the state and returns how many have a robust weight of
    // exactly 1. Failing any one of the four tests makes a feature bad.
    const State& state = mStateMgrRef.getState();
    const int N = state.numFeatures();
    bad.resize(uint32_t(N));
    for (uint32_t i = 0; i < bad.size(); ++i) bad[i] = false;
    const int navSize = state.getOffsets().navStateSize();
    if (!(navSize >= MIN_STATE_SIZE))
        ISFM_REPORT("navSize>=MIN_STATE_SIZE");
    DebugCountBadFeat& counts = *mDebugCountBadFeat;
    int numGood = 0;
    // The smallest of the counts limits the loop, so a state out of step with the feature list is
    // not read past its end.
    const int n = std::min(N, int(std::min<uint32_t>(mInStateFeatures.size(), bad.size())));
    for (int i = 0; i < n; ++i) {
        const InStateFeature& f = mInStateFeatures[uint32_t(i)];
        const float z = state.getFeature(i)(2);
        // Index of the feature's third coordinate in the covariance: navigation state first, then
        // 6 entries per sliding window item, then 3 per feature. With navSize 21, 4 window items
        // and i = 2 this is 21 + 24 + 6 + 2 = 53.
        const int k = navSize + 6 * state.numSlidingWindowItems() + 3 * i + 2;
        // A negative inverse depth puts the point behind its camera. It is held against the
        // feature only while some camera has it in view.
        const bool hasBadDepth = f.mIsInverseDepth && z < 0 && f.mCurrentTrack.numCamerasInView() > 0;
        const bool tooClose = !f.mIsInverseDepth && z < -4.6051702f;
        const bool isOutlier = f.mRobustWeight > mParameters->robust.maxRobustWeight;
        // Depth is 1 / z, so to first order its deviation is that of z divided by z squared: 0.05
        // at z = 0.5 gives 0.05 / 0.25 = 0.2. The result is meaningful for inverse depth only, and
        // the test below uses it only there.
        const float depthStd = std::sqrt(state.P()(uint32_t(k), uint32_t(k))) / (z * z);
        const bool depthStdTooHigh = f.mIsInverseDepth && depthStd > mParameters->GN.maxDepthStd;
        bad[uint32_t(i)] = hasBadDepth || tooClose || isOutlier || depthStdTooHigh;
        counts.numTooClose += tooClose;
        counts.numBadDepth += hasBadDepth;
        counts.numHighRobustWeight += isOutlier;
        counts.numBadDepthSD += depthStdTooHigh;
        if (bad[uint32_t(i)] && loggingAt(AR::Common::Logger::INFO))
            AR_LOG_INFO("Bad feature %d hasBadDepth=%d tooClose=%d isOutlier=%d depthStdTooHigh=%d depthStd_m=%f", i,
                        int(hasBadDepth), int(tooClose), int(isOutlier), int(depthStdTooHigh), double(depthStd));
        // The test is exact, so a feature still at the 0 that setMembers writes is not counted as
        // good.
        if (f.mRobustWeight == 1.0f) {
            ++counts.numWeightOne;
            ++numGood;
        } else {
            ++counts.numWeightAboveOne;
        }
    }
    return numGood;
}

// Divides camera 0's image into 4 by 3 cells and marks the surplus of crowded ones. It works only
// when the state is exactly full; otherwise all flags stay false.
void InStateFeatureManager::determinePoorlyDistributedFeat(InstateFeatBoolVector& poor) {
    const int N = int(mInStateFeatures.size());
    poor.resize(uint32_t(N));
    for (uint32_t i = 0; i < poor.size(); ++i) poor[i] = false;
    const int maxInState = mParameters->Features.maxInState;
    if (!mParameters->Features.removePoorlyDistributedInStateFeatures || N != maxInState || mStereoCalib.size() == 0)
        return;
    const AR::Math::Vec2F size = mStereoCalib[0].getIntrinsics().getSize();
    const float width = size(0), height = size(1);
    // Sized for the largest state, so mInStateFeatures must not hold more than MAX_IN_STATE
    // entries.
    int cellOf[InStateFeature::MAX_IN_STATE];
    int counts[12] = {0};
    const int n = std::min(N, int(poor.size()));
    for (int i = 0; i < n; ++i) {
        // -1 means no cell. Such a feature is neither counted nor marked.
        cellOf[i] = -1;
        const InStateFeature& f = mInStateFeatures[uint32_t(i)];
        if (f.mCurrentTrack.size() == 0)
            continue;
        const V2& p = f.mCurrentTrack[0].mLastMeasuredLocationPix;
        // Only locations inside camera 0's image count.
        if (!(p(0) >= 0 && p(1) >= 0 && p(0) < width && p(1) < height))
            continue;
        // At 640x480 the pixel 500, 200 gives cx = int(3.125) = 3 and cy = int(1.25) = 1, which is
        // cell 3 * 3 + 1 = 10.
        const int cx = int(4.0f * p(0) / width), cy = int(3.0f * p(1) / height);
        // Rounding just inside the right or lower edge can give 4 or 3, which would index past the
        // counts.
        if (cx < 0 || cx > 3 || cy < 0 || cy > 2)
            continue;
        cellOf[i] = cx * 3 + cy;
        ++counts[cellOf[i]];
    }
    // An equal share rounded up: 30 features over 12 cells give 3. A cell with 5 then has two
    // marked.
    const int fair = int(std::ceil(float(maxInState) / 12.0f));
    for (int cell = 0; cell < 12; ++cell) {
        int marked = 0;
        while (counts[cell] - fair > marked) {
            int idx = -1;
            // Features that missed their latest measurement go first, in index order. Measured
            // ones are considered only when none of those is left in the cell.
            for (int i = 0; i < n && idx < 0; ++i)
                if (cellOf[i] == cell && !poor[uint32_t(i)] && mInStateFeatures[uint32_t(i)].mTimeSinceMeasured > 0)
                    idx = i;
            if (idx < 0) {
                float best = std::numeric_limits<float>::infinity();
                for (int i = 0; i < n; ++i) {
                    if (cellOf[i] != cell || poor[uint32_t(i)])
                        continue;
                    const auto& cov = mInStateFeatures[uint32_t(i)].mCurrentTrack[0].mCurrentMeasurement.cov;
                    const float trace = cov(0, 0) + cov(1, 1);
                    if (trace <= best) {  // ties go to the later index
                        best = trace;
                        idx = i;
                    }
                }
            }
            // If no trace compares, as with NaN, nothing is chosen. Without the break, marked
            // would never grow and the loop would not end.
            if (idx == -1) {
                ISFM_REPORT("idx != -1");
                break;
            }
            poor[uint32_t(idx)] = true;
            ++marked;
        }
    }
}

// Marks just enough out-of-view features to bring their number down to the places not reserved for
// measuring. Those with the lowest weight go first.
void InStateFeatureManager::selectOOVFeatsForRemoval(const SE3Pose& pose, InstateFeatBoolVector& oov) {
    const int N = int(mInStateFeatures.size());
    oov.resize(uint32_t(N));
    for (uint32_t i = 0; i < oov.size(); ++i) oov[i] = false;
    const auto& fp = mParameters->Features;
    // With the option off all flags stay false, and removeOldFeatures applies its own view test
    // instead.
    if (!fp.noRemIfOutOfView)
        return;
    const int n = std::min(N, int(oov.size()));
    // One clipped camera is enough to count as out of view, even if another camera still has the
    // feature in view.
    const auto outOfView = [](const InStateFeature& f) {
        return f.mCurrentTrack.numCamerasInView() == 0 || f.mCurrentTrack.numCamerasClipped() > 0;
    };
    int numOOV = 0;
    for (int i = 0; i < n; ++i) numOOV += outOfView(mInStateFeatures[uint32_t(i)]);
    // With maxInState 60 and maxInStateMeasure 40 there is room for 20 features out of view, so 25
    // of them give 5 to remove.
    const int numToRemove = numOOV - (fp.maxInState - fp.maxInStateMeasure);
    if (numToRemove <= 0)
        return;
    AR::Common::SmallVector<IndexWeight<float>, InStateFeature::MAX_IN_STATE> entries;
    const M3x3& R = pose.rotation().matrix();
    const V3& t = pose.translation();
    for (int i = 0; i < n; ++i) {
        const InStateFeature& f = mInStateFeatures[uint32_t(i)];
        if (!outOfView(f)) {
            // Infinity sorts features in view behind the weighted ones.
            entries.push_back({i, std::numeric_limits<float>::infinity()});
            continue;
        }
        if (fp.oovFeatureRemovalMethod == 0) {
            const int frames = std::min(f.getNumFramesMeasured(), fp.maxNumConsecFramesMeasured);
            // A long measurement history protects a feature and each clipped frame counts against
            // it. With a factor of 0.5, 10 frames measured and 8 clipped give -3, which goes
            // before 20 measured and 2 clipped with 8.
            entries.push_back({i, fp.numMeasPerFramesSince * float(frames) - float(f.mNumConsecutiveClipped)});
        } else if (fp.oovFeatureRemovalMethod == 1) {
            const V3 p = f.get3Dlocation();
            const V3 q(p(0) - t(0), p(1) - t(1), p(2) - t(2));
            // d = R^T (p - t)
            const V3 d(R(0, 0) * q(0) + R(1, 0) * q(1) + R(2, 0) * q(2), R(0, 1) * q(0) + R(1, 1) * q(1) + R(2, 1) * q(2),
                       R(0, 2) * q(0) + R(1, 2) * q(1) + R(2, 2) * q(2));
            // The cosine of the angle between the pose's third axis and the direction to the
            // feature: 1 straight ahead, -1 straight behind. For d = 3, 0, 4 it is 4 / 5 = 0.8.
            // Features furthest behind go first.
            entries.push_back({i, d(2) / std::sqrt(d(0) * d(0) + d(1) * d(1) + d(2) * d(2))});
        } else {
            AR_LOG_ERROR("InStateFeatureManager::selectOOVFeatsForRemoval() - invalid oovFeatureRemovalMethod");
            ISFM_REPORT("0");
        }
    }
    // A weight that is not a number (no direction to the feature) sorts first:
    // left in, it would break the ordering the sort relies on.
    std::sort(entries.begin(), entries.end(), [](const IndexWeight<float>& a, const IndexWeight<float>& b) {
        const bool aNaN = std::isnan(a.weight), bNaN = std::isnan(b.weight);
        return aNaN != bNaN ? aNaN : a.weight < b.weight;
    });
    const int count = std::min(numToRemove, int(entries.size()));
    for (int k = 0; k < count; ++k) {
        const IndexWeight<float>& e = entries[uint32_t(k)];
        oov[uint32_t(e.index)] = true;
        const InStateFeature& f = mInStateFeatures[uint32_t(e.index)];
        if (loggingAt(AR::Common::Logger::INFO))
            AR_LOG_INFO("removing feature %d not seen since %d frames w/ %u meas, dot %.4f", f.getId(),
                        f.mNumConsecutiveClipped, unsigned(f.getNumFramesMeasured()), double(e.weight));
    }
}

// Judges all features before removing any, so the flags of the three checks refer to the same
// indices. Removed features that have an anchor and a 3D location but are not mapped are copied to
// featInfoDeleted for the caller.
void InStateFeatureManager::removeOldFeatures(ResetState& reset, const SE3Pose& pose,
                                              InStateFeatureVector& featInfoDeleted) {
    if (!(mStateMgrRef.getState().numFeatures() == (int)mInStateFeatures.size()))
        ISFM_REPORT("mStateMgrRef.getState().numFeatures() == (int)mInStateFeatures.size()");
    if (!(featInfoDeleted.size() == 0))
        ISFM_REPORT("featInfoDeleted.size()==0");
    // Both lists are emptied before any early return, so they never carry features over from an
    // earlier call.
    featInfoDeleted.clear();
    mRemovedOutOfView.clear();
    InstateFeatBoolVector bad, poor, oov;
    const int numGood = classifyFeatureQuality(bad);
    determinePoorlyDistributedFeat(poor);
    // The share is taken of the capacity, not of the features held: 30 good ones with room for 60
    // give 0.5, even if no others exist.
    reset.percGoodFeatures = float(numGood) / float(mParameters->Features.maxInState);
    selectOOVFeatsForRemoval(pose, oov);
    const uint32_t N = mInStateFeatures.size();
    if (N == 0)
        return;
    // The removal flags must cover every feature; a state out of step is not cut.
    if (bad.size() != N || poor.size() != N || oov.size() != N)
        return;
    const bool noRem = mParameters->Features.noRemIfOutOfView;
    InstateFeatBoolVector status;
    status.resize(N);
    bool anyRemoved = false;
    for (uint32_t i = 0; i < N; ++i) {
        InStateFeature& f = mInStateFeatures[i];
        const bool tooLong = f.mTimeSinceMeasured >= double(f.mMaxAge);
        // With noRemIfOutOfView a feature may stay unseen until the selection above picks it.
        // Without it, being in no camera's view is enough.
        const bool removeBecauseOOV = noRem ? bool(oov[i]) : f.mCurrentTrack.numCamerasInView() == 0;
        if (loggingAt(AR::Common::Logger::VERBOSE))
            AR_LOG_VERBOSE("removeOldFeatures: Test if feat %zu shoud be removed: tooLongSinceMeasured=%d, "
                           "removeBecauseOOV=%d, featQualityBad(i)=%d, featPoorlyDistributed(i)=%d, "
                           "numCamerasInView()=%d",
                           size_t(i), int(tooLong), int(removeBecauseOOV), int(bad[i]), int(poor[i]),
                           f.mCurrentTrack.numCamerasInView());
        // status is true for features that stay, the meaning compact expects.
        status[i] = !(tooLong || removeBecauseOOV || bad[i] || poor[i]);
        if (status[i])
            continue;
        anyRemoved = true;
        // The copies here and below have to be made before f.clear() wipes the feature.
        if (removeBecauseOOV)
            mRemovedOutOfView.push_back(f);
        if (loggingAt(AR::Common::Logger::INFO))
            AR_LOG_INFO("removeOldFeatures %zu: Time[%d] numCamerasInView[%d] Bad[%d], poorDistr[%d], oldOOV[%d]",
                        size_t(i), int(tooLong), f.mCurrentTrack.numCamerasInView(), int(bad[i]), int(poor[i]),
                        int(oov[i] && noRem));
        if (f.mAnchorPoseIdx != -1 && f.has3Dlocation()) {
            if (!(!f.mapped() || mParameters->MappingCfg.flagMappedFeatures))
                ISFM_REPORT("!rFeatInfo.mapped() || mParameters->MappingCfg.flagMappedFeatures");
            if (!f.mapped())
                featInfoDeleted.push_back(f);
        }
        f.clear();
    }
    if (anyRemoved) {
        // compact also cuts the state and the measurements, so it runs only when a feature really
        // leaves.
        compact(status);
        if (!(mInStateFeatures.size() + featInfoDeleted.size() <= status.size()))
            ISFM_REPORT("mInStateFeatures.size() + featInfoDeleted.size() <= featureStatus.size()");
    }
}

// Closes the gaps while keeping the order. For keep = 1, 0, 1, 1, feature 2 moves to place 1,
// feature 3 to place 2, and the size becomes 3.
void InStateFeatureManager::compact(const InstateFeatBoolVector& keep) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < mInStateFeatures.size() && i < keep.size(); ++i) {
        if (!keep[i])
            continue;
        if (kept != i)
            mInStateFeatures[kept] = mInStateFeatures[i];
        ++kept;
    }
    mInStateFeatures.resize(kept);
    // The state has to lose the same entries in the same call, or index i would mean different
    // features in the two.
    mStateMgrRef.deleteFeatures(keep);
    // A measurement of another size was made for a different set of features, so these flags do
    // not fit it and it is emptied instead.
    for (InStateFeatureMeasurement& m : mMeasurements)
        if (m.measurements.size() == keep.size())
            m.removeFeatures(keep);
        else
            m.noMeasReset();
}

// Removes features by id, and ids that match nothing are ignored. Unlike in removeOldFeatures, no
// copies are kept of what is removed.
void InStateFeatureManager::deleteFeatures(AR::Common::Vector<int>& featureIds) {
    if (featureIds.size() == 0 || mInStateFeatures.size() == 0)
        return;
    InstateFeatBoolVector keep;
    keep.resize(mInStateFeatures.size());
    bool any = false;
    for (uint32_t i = 0; i < mInStateFeatures.size() && i < keep.size(); ++i) {
        keep[i] = true;
        for (int id : featureIds)
            if (mInStateFeatures[i].getId() == id)
                keep[i] = false;
        any = any || !keep[i];
    }
    // Without a match, state and measurements stay untouched.
    if (any)
        compact(keep);
}

} // namespace VIO
