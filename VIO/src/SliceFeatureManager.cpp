/*
 * Decides which map points are searched for in each camera image and predicts where they should
 * appear. For each frame, predictFeatureLocations() writes a pixel and an in-view flag into every
 * slice feature, and the selection then reads these to fill mSelectedFeatures. Tracking counts and
 * measurement setup work on that list afterwards. The candidate and selection lists hold plain
 * pointers into mSliceFeatures, so refilling the slice invalidates them until the next selection.
 * init() has to come first, since it supplies the image sizes that every selection tests against.
 */
#include "VIO/SliceFeatureManager.h"

#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace VIO {

namespace {

// The task of a camera, null when the frame has none.
const TaskPerCamera* taskOf(const TaskPerCameraVector& tasks, int camIdx) {
    for (const TaskPerCamera& t : tasks)
        if (t.cameraIdx == camIdx) return &t;
    return nullptr;
}

// A camera without a task counts as not tracking.
bool taskTracks(const TaskPerCameraVector& tasks, int camIdx) {
    const TaskPerCamera* t = taskOf(tasks, camIdx);
    return t != nullptr && t->trackInStateFeatures;
}

// The range is tested before the track is read, and the test for a negative index comes before the
// cast, which would turn -1 into a huge number.
bool inViewOf(const FeatureBase& f, int camIdx) {
    return camIdx >= 0 && uint32_t(camIdx) < f.mCurrentTrack.size() && f.mCurrentTrack[camIdx].mInView;
}

// Does no range check of its own. Callers go through inViewOf() first, directly or by way of
// qualifies().
const V2& predictedIn(const FeatureBase& f, int camIdx) {
    return f.mCurrentTrack[camIdx].getCurrentPredictedLocationPix();
}

// Room for n without keeping the elements (the vector keeps its capacity on clear).
template <class T>
void reserve(AR::Common::Vector<T>& v, uint32_t n) {
    // Returns without touching the elements when there is already room, so callers clear the
    // vector themselves beforehand.
    if (v.capacity() >= n) return;
    v.resize(n);
    v.clear();
}

} // namespace

SliceFeatureManager::SliceFeatureManager() = default;

SliceFeatureManager::~SliceFeatureManager() {
    // The final tally covers only the features in the slice at this moment. Those replaced earlier
    // are not listed.
    for (const SliceFeature& f : mSliceFeatures)
        AR_LOG_INFO("map feature,%d,,tried,%zu,tracked,%zu", f.getId(), size_t(f.mNumTrials), size_t(f.mNumTracked));
    AR_LOG_INFO("number of map features: %zu", size_t(mSliceFeatures.size()));
}

// Only the addresses of the parameters, the calibration and the state manager are kept, so all
// three must outlive this object or the next init().
void SliceFeatureManager::init(const SensorFusionParameters* params, const Calibration& calibration,
                               const StateManager* stateManager) {
    mParams = params;
    mStateManager = stateManager;
    mCalibration = &calibration;
    mNumCameras = calibration.size();
    // The per-camera arrays have MAX_CAMERAS entries, so further cameras are reported and left
    // out.
    if (mNumCameras > MAX_CAMERAS) {
        AR_REPORT("new_size<=MAX_SIZE");
        mNumCameras = MAX_CAMERAS;
    }
    // Runs over all slots and not just the used ones, so that a second init() with fewer cameras
    // leaves no old image size behind.
    for (uint32_t c = 0; c < MAX_CAMERAS; ++c) {
        mMeasurements[c].noMeasReset();
        mImageSizes[c] = AR::Math::Vector<float, 2>(0.0f, 0.0f);
        if (c >= mNumCameras) continue;
        const AR::Math::Vector<float, 2> size = calibration[c].getIntrinsics().getSize();
        mImageSizes[c] = AR::Math::Vector<float, 2>(float(int(size(0))), float(int(size(1))));
        mSelectors[c].setup(mImageSizes[c](0), mImageSizes[c](1));
    }
    // Comes last because it reads mParams to decide how much room to reserve.
    reset();
}

void SliceFeatureManager::reset() {
    // The pointer lists go together with the slice, since their entries point into it.
    mSelectedFeatures.clear();
    for (FeatureBasePtrVector& list : mCandidates) list.clear();
    mSliceFeatures.clear();
    mSliceFeatureIds.clear();
    const int32_t room = mParams ? mParams->SliceMappingCfg.maxMapFeatures : 4000;
    // Reserving the full size up front avoids reallocation while the slice is filled, which would
    // move the features and break pointers to them. A negative setting counts as zero.
    reserve(mSliceFeatures, uint32_t(std::max(room, 0)));
}

void SliceFeatureManager::setupIds() {
    mSliceFeatureIds.clear();
    for (const SliceFeature& f : mSliceFeatures) mSliceFeatureIds.insert(f.getId());
}

// Collects the ids that are being tracked already, so that selection does not pick the same point
// a second time. Entries of the out-of-state list may be null.
void SliceFeatureManager::fillExcludedIds(const InStateFeatureVector& inState, const OutStateFeatureVector& outState) {
    mExcludedIds.clear();
    for (const InStateFeature& f : inState) mExcludedIds.insert(f.getId());
    for (const OutStateFeature* f : outState)
        if (f != nullptr) mExcludedIds.insert(f->getId());
}

// True when the predicted pixel keeps a margin to the image edge. With a margin of 10 and a width
// of 640, x may run from 10 up to but not including 630. The in-view test comes first because
// predictedIn() relies on it.
bool SliceFeatureManager::qualifies(const FeatureBase& f, int camIdx) const {
    if (!isCamera(camIdx) || !inViewOf(f, camIdx)) return false;
    const V2& p = predictedIn(f, camIdx);
    const AR::Math::Vector<float, 2>& size = mImageSizes[uint32_t(camIdx)];
    return p(0) >= BORDER && p(0) < size(0) - BORDER && p(1) >= BORDER && p(1) < size(1) - BORDER;
}

// Serves a single camera, that of the first pyramid, or camera 0 when there is none. The result
// refers to a member and changes with the next selection.
const FeatureBasePtrVector& SliceFeatureManager::selectFeaturesToTrackOld(const InStateFeatureVector& inState,
                                                                          const OutStateFeatureVector& outState,
                                                                          int maxFeatures, const ImgPyramids& pyramids,
                                                                          const TaskPerCameraVector&,
                                                                          KPI::Stats& stats) {
    mSelectedFeatures.clear();
    if (mSliceFeatures.empty()) return mSelectedFeatures;
    mSelectionTiming.beginSection(true);
    // A negative limit becomes zero; converted directly it would turn into a huge count.
    const uint32_t m = uint32_t(std::max(maxFeatures, 0));
    fillExcludedIds(inState, outState);
    const int c = pyramids.numImgPyramids() > 0 && pyramids.mImgPyrVector[0] ? pyramids.mImgPyrVector[0]->getCameraIdx()
                                                                             : 0;
    for (SliceFeature& f : mSliceFeatures) {
        if (!qualifies(f, c) || mExcludedIds.count(f.getId()) != 0) continue;
        mSelectedFeatures.push_back(&f);
        // Should the slice hold an id twice, only its first entry is taken.
        mExcludedIds.insert(f.getId());
    }

    if (mSelectedFeatures.size() > m) {
        const bool management = mParams == nullptr || mParams->SliceMappingCfg.Management.enabled;
        if (management) {
            AR::Common::Timing sampling;
            sampling.beginSection(true);
            // The first selector is used whichever camera this is, so it has to be given that
            // camera's image size.
            GridSelector& grid = mSelectors[0];
            grid.setup(mImageSizes[uint32_t(c)](0), mImageSizes[uint32_t(c)](1));
            // Features that are tracked already go in without a pointer: their positions count for
            // the spread, but they are no candidates themselves.
            for (const InStateFeature& f : inState)
                if (inViewOf(f, c)) grid.addSample(nullptr, predictedIn(f, c), true);
            for (FeatureBase* f : mSelectedFeatures) grid.addSample(f, predictedIn(*f, c), false);
            const float samplingMs = sampling.getDurationMilliseconds(true);
            mSelectionTiming.beginSection(true);
            grid.select(m, mSelectedFeatures);
            AR_LOG_VERBOSE("select slice features old timing,%.4f,%.4f, selected, %zu ,%d, %zu", double(samplingMs),
                           double(mSelectionTiming.getDurationMilliseconds(true)), size_t(mSelectedFeatures.size()),
                           maxFeatures, size_t(mSliceFeatures.size()));
        } else {
            // Without management, the first m features in slice order remain.
            mSelectedFeatures.resize(m);
        }
    }
    checkSelectedForTracking(mSelectedFeatures);
    stats.timeSelectMapFeatures = mSelectionTiming.getDurationMilliseconds(true);
    return mSelectedFeatures;
}

// Works in stages: collect the candidates of each camera, join them without duplicates, and return
// at once if they fit the limit. Only a surplus goes through the grids, one per camera, whose
// picks are then merged in turns.
const FeatureBasePtrVector& SliceFeatureManager::selectFeaturesToTrack(const InStateFeatureVector& inState,
                                                                       const OutStateFeatureVector& outState,
                                                                       int maxFeatures, const ImgPyramids& pyramids,
                                                                       const TaskPerCameraVector& tasks,
                                                                       KPI::Stats& stats) {
    mSelectedFeatures.clear();
    if (mSliceFeatures.empty()) return mSelectedFeatures;
    mSelectionTiming.beginSection(true);
    const uint32_t m = uint32_t(std::max(maxFeatures, 0));
    uint32_t numPyramids = uint32_t(pyramids.numImgPyramids());
    if (numPyramids > MAX_CAMERAS) {
        AR_REPORT("new_size<=MAX_SIZE");
        numPyramids = MAX_CAMERAS;
    }
    mCandidates.resize(numPyramids);
    // A list that no pyramid refills below must not carry the last frame's
    // pointers, which a refilled slice has invalidated.
    for (FeatureBasePtrVector& list : mCandidates) list.clear();
    reserve(mSelectedFeatures, mSliceFeatures.size());
    fillExcludedIds(inState, outState);

    // The cameras in pyramid order; a camera beyond the candidate lists takes no part.
    int cameras[MAX_CAMERAS] = {-1, -1};
    // The position of a pyramid need not match its camera index. One without an image is taken to
    // belong to the camera at its own position.
    for (uint32_t i = 0; i < numPyramids; ++i) {
        const int c = pyramids.mImgPyrVector[i] ? pyramids.mImgPyrVector[i]->getCameraIdx() : int(i);
        if (c < 0 || uint32_t(c) >= numPyramids) {
            AR_REPORT("index<current_size");
            continue;
        }
        cameras[i] = c;
        FeatureBasePtrVector& list = mCandidates[uint32_t(c)];
        list.clear();
        if (!taskTracks(tasks, c)) continue;
        // A point seen by two cameras enters both lists here. Duplicates are removed when the
        // lists are joined.
        for (SliceFeature& f : mSliceFeatures)
            if (qualifies(f, c) && mExcludedIds.count(f.getId()) == 0) list.push_back(&f);
    }
    // Skipped pyramids keep -1 in cameras, which this rejects before looking for a task.
    auto tracking = [&](uint32_t i) { return cameras[i] >= 0 && taskTracks(tasks, cameras[i]); };

    // Insertion succeeds only the first time, which leaves one entry per point. It also marks
    // every candidate id as excluded, and the grid stage below depends on these marks.
    for (uint32_t i = 0; i < numPyramids; ++i) {
        if (!tracking(i)) continue;
        for (FeatureBase* f : mCandidates[uint32_t(cameras[i])])
            if (mExcludedIds.insert(f->getId()).second) mSelectedFeatures.push_back(f);
    }

    // Everything fits, so spreading would change nothing and the grids are left alone.
    if (mSelectedFeatures.size() <= m) {
        checkSelectedForTracking(mSelectedFeatures);
        stats.timeSelectMapFeatures = mSelectionTiming.getDurationMilliseconds(true);
        return mSelectedFeatures;
    }
    const bool management = mParams == nullptr || mParams->SliceMappingCfg.Management.enabled;
    if (!management) {
        // Cuts from the end, so candidates of later pyramids are the first to go.
        mSelectedFeatures.resize(m);
        checkSelectedForTracking(mSelectedFeatures);
        stats.timeSelectMapFeatures = mSelectionTiming.getDurationMilliseconds(true);
        return mSelectedFeatures;
    }

    AR::Common::Timing step;
    step.beginSection(true);
    for (uint32_t c = 0; c < numPyramids; ++c) mSelectors[c].setup(mImageSizes[c](0), mImageSizes[c](1));
    for (const TaskPerCamera& task : tasks) {
        const int c = task.cameraIdx;
        if (!task.trackInStateFeatures || c < 0 || uint32_t(c) >= numPyramids) continue;
        GridSelector& grid = mSelectors[uint32_t(c)];
        for (const InStateFeature& f : inState)
            if (inViewOf(f, c)) grid.addSample(nullptr, predictedIn(f, c), true);
        // Earlier cameras' candidates hold their cells here, so both cameras spread together.
        for (int earlier = 0; earlier < c; ++earlier) {
            if (!taskTracks(tasks, earlier)) continue;
            for (FeatureBase* f : mCandidates[uint32_t(earlier)])
                if (inViewOf(*f, c)) grid.addSample(nullptr, predictedIn(*f, c), true);
        }
        // Each id was marked once during the join, and erasing the mark claims the point for this
        // grid. If point 7 is visible in cameras 0 and 1 and camera 0 has the first task, grid 0
        // takes it and grid 1 finds no mark left.
        for (FeatureBase* f : mCandidates[uint32_t(c)]) {
            if (mExcludedIds.erase(f->getId()) == 0) continue;  // offered to an earlier camera
            grid.addSample(f, predictedIn(*f, c), false);
        }
    }
    const float samplingMs = step.getDurationMilliseconds(true);
    step.beginSection(true);
    for (const TaskPerCamera& task : tasks) {
        const int c = task.cameraIdx;
        if (!task.trackInStateFeatures || c < 0 || uint32_t(c) >= numPyramids) continue;
        // Each camera may fill the whole limit by itself, so that one with few candidates leaves
        // its share to the other. The total is cut in the merge.
        mSelectors[uint32_t(c)].select(m, mCandidates[uint32_t(c)]);
    }
    const float selectMs = step.getDurationMilliseconds(true);
    mSelectionTiming.beginSection(true);
    selectFeaturesFromCandidates(mCandidates, maxFeatures, mSelectedFeatures);
    checkSelectedForTracking(mSelectedFeatures);
    const float mergeMs = mSelectionTiming.getDurationMilliseconds(true);
    stats.timeSelectMapFeatures = mergeMs;
    AR_LOG_VERBOSE("select slice features timing,%.4f,%.4f,%.4f, selected, %zu ,%d, %zu", double(samplingMs),
                   double(selectMs), double(mergeMs), size_t(mSelectedFeatures.size()), maxFeatures,
                   size_t(mSliceFeatures.size()));
    return mSelectedFeatures;
}

// Takes one feature from each list in turn, so no camera uses up the limit alone. Lists {a, b, c}
// and {x} with a limit of 3 give a, x, b. The output must not be one of the candidate lists,
// because it is cleared before they are read.
void SliceFeatureManager::selectFeaturesFromCandidates(const CandidateLists& candidates, int maxFeatures,
                                                       FeatureBasePtrVector& out) {
    uint32_t total = 0;
    for (const FeatureBasePtrVector& list : candidates) total += list.size();
    // Capped by what is available. With at most MAX_CAMERAS lists, each round then finds at least
    // one element and the loop below ends.
    const uint32_t n = std::min(uint32_t(std::max(maxFeatures, 0)), total);
    out.clear();
    reserve(out, n);
    uint32_t positions[MAX_CAMERAS] = {0, 0};
    const uint32_t numLists = std::min<uint32_t>(candidates.size(), MAX_CAMERAS);
    while (out.size() < n) {
        for (uint32_t l = 0; l < numLists && out.size() < n; ++l) {
            if (positions[l] < candidates[l].size()) out.push_back(candidates[l][positions[l]++]);
        }
    }
}

// Called once on each path that returns a fresh selection, so a feature gains one trial per
// selection. The cast holds because the pointers in these lists were taken from mSliceFeatures.
void SliceFeatureManager::checkSelectedForTracking(const FeatureBasePtrVector& features) {
    for (FeatureBase* f : features) static_cast<SliceFeature*>(f)->mNumTrials++;
}

// Projects every slice feature into one camera and records the result for that frame. It has to
// run for a camera before the selection, which reads these predictions.
void SliceFeatureManager::predictFeatureLocations(const SE3Pose& pose, const FrameId& frameId, KPI::Stats& stats) {
    const int c = frameId.getCamIdx();
    if (!AR_CHECK(isCamera(c)) || mCalibration == nullptr) return;
    mSelectionTiming.beginSection(true);
    const AR::CV::FullCamera<float>& camera = (*mCalibration)[uint32_t(c)];
    AR_ASSERT(camera.isInitialized());
    // The pose is applied first and the camera's own mounting second, so one transform takes a
    // stored location straight into camera coordinates.
    const SE3Pose T = camera.getCamReferenceToLocal() * pose;
    const float maxDistance = mParams ? mParams->SliceMappingCfg.Management.maxDistance : 10.0f;
    const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
    const AR::CV::RollingShutterCorrector<float>& rs = camera.getRSCorrector();
    const float width = mImageSizes[uint32_t(c)](0), height = mImageSizes[uint32_t(c)](1);
    // Blocks may run on several threads and add to the same total.
    std::atomic<int> inView{0};

    // One feature's prediction; true when it lies in view.
    auto predictOne = [&](SliceFeature& f) {
        // The location as stored: the checks of get3Dlocation cost more than the projection.
        const V3 Xc = T * f.mSpatialFrame3Dlocation;
        V2 pixel(-1.0f, -1.0f);
        // Beyond the depth window (or NaN): not in view, nothing projected.
        if (!(Xc(2) < maxDistance)) {
            // The feature is told about the frame even when it is out of view. Otherwise its track
            // would keep the flag and pixel of an earlier frame.
            f.prepareTrackingNewFrame(frameId, pixel, false);
            return false;
        }
        bool projected;
        if (rs.rsCorrectionEnable)
            projected = rs.distort(pixel, Xc, intrinsics, 0);
        else
            projected = intrinsics.tryProjectToPix(Xc, pixel);
        // Accepts the whole image. The stricter margin is applied later in qualifies().
        if (projected && pixel(0) >= 0.0f && pixel(0) < width && pixel(1) >= 0.0f && pixel(1) < height) {
            f.prepareTrackingNewFrame(frameId, pixel, true);
            f.setPredictedDepth(frameId, Xc(2));
            return true;
        }
        // A pixel outside the image is kept as information, while a failed projection may have
        // left anything in the variable and is replaced by -1, -1.
        f.prepareTrackingNewFrame(frameId, projected ? pixel : V2(-1.0f, -1.0f), false);
        return false;
    };
    // Jobs of a block of features each: a job per feature would cost more in
    // hand-over than the projection itself. Each job writes only its own features.
    const uint32_t n = mSliceFeatures.size();
    // Rounds up so that the remainder gets its own block: 130 features in blocks of 64 make 3
    // blocks, the last with 2. An empty slice makes none.
    const uint32_t numBlocks = (n + PREDICTION_BLOCK - 1) / PREDICTION_BLOCK;
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned b) {
            int count = 0;
            const uint32_t end = std::min(n, (b + 1) * PREDICTION_BLOCK);
            for (uint32_t i = b * PREDICTION_BLOCK; i < end; ++i) count += predictOne(mSliceFeatures[i]) ? 1 : 0;
            // Adding once per block keeps the threads from contending for each feature. Relaxed
            // order is enough for a plain count, provided that dispatch() returns only after all
            // blocks are done.
            inView.fetch_add(count, std::memory_order_relaxed);
        },
        numBlocks, numBlocks > 1 ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED);
    stats.numMapFeaturesInFrustrum = inView.load();
    stats.timePredictMapFeatureLocations += mSelectionTiming.getDurationMilliseconds(true);
}

void SliceFeatureManager::noMeasReset(int camIdx) { measurement(camIdx).noMeasReset(); }

FeatureMeasurement& SliceFeatureManager::measurement(int camIdx) {
    if (!AR_CHECK(isCamera(camIdx))) {
        mNoMeasurement.noMeasReset();
        return mNoMeasurement;
    }
    return mMeasurements[uint32_t(camIdx)];
}

// Counts the selected features tracked in this one camera frame. Passing the frame id lets the
// track tell this frame's result from an older one.
int SliceFeatureManager::countTracked(const FrameId& frameId) const {
    const int c = frameId.getCamIdx();
    int n = 0;
    for (const FeatureBase* f : mSelectedFeatures) {
        if (!AR_CHECK(c >= 0 && uint32_t(c) < f->mCurrentTrack.size())) continue;
        n += f->mCurrentTrack[c].getTrackStatus(frameId) ? 1 : 0;
    }
    return n;
}

// Counts features over all cameras of the frame, each at most once however many cameras tracked
// it.
int SliceFeatureManager::countTracked(const ImgPyramids& frames) const {
    if (!AR_CHECK(frames.numImgPyramids() > 0)) return 0;
    AR::Common::SmallVector<FrameId, MAX_CAMERAS> ids;
    // Gathers the ids of the available frames first, so that the loop over the features does not
    // have to look at the pyramids again.
    for (uint32_t i = 0; i < frames.numImgPyramids() && ids.size() < MAX_CAMERAS; ++i) {
        const int c = frames.mImgPyrVector[i] ? frames.mImgPyrVector[i]->getCameraIdx() : int(i);
        if (frames.isAvailable(c)) ids.push_back(frames.mImgPyrVector[i]->getFrameId());
    }
    int n = 0;
    for (const FeatureBase* f : mSelectedFeatures) {
        for (const FrameId& id : ids) {
            const int c = id.getCamIdx();
            if (c >= 0 && uint32_t(c) < f->mCurrentTrack.size() && f->mCurrentTrack[c].getTrackStatus(id)) {
                ++n;
                // One success is enough, and going on would count a point seen by both cameras
                // twice.
                break;
            }
        }
    }
    return n;
}

// Fills the camera's measurement from the current selection, so selection and tracking have to be
// finished before this call.
FeatureMeasurement& SliceFeatureManager::setupMeasurementForCamera(int camIdx, const V3& gyro) {
    FeatureMeasurement& m = measurement(camIdx);
    // The index is tested again because measurement() hides a bad one behind its substitute, while
    // the calibration below is indexed directly.
    if (!isCamera(camIdx) || mStateManager == nullptr || mCalibration == nullptr) {
        m.noMeasReset();
        return m;
    }
    m.setup(mSelectedFeatures, mStateManager->getState(), (*mCalibration)[uint32_t(camIdx)], camIdx, gyro, mParams);
    return m;
}

} // namespace VIO
