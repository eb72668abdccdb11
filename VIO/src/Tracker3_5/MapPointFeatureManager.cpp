/*
 * Runs the tracking of map points and image features through one frame. Predicted pixels and
 * in-view flags come first, since the selection reads them; the tracker then measures the selected
 * map features and the image features, and outlier tests withdraw bad tracks. setInliers
 * afterwards compares the surviving measurements with a given pose. The stages communicate through
 * the per-camera track entries inside the features and through lists of pointers into the feature
 * vectors, so those vectors must not be resized between selecting and reading the lists. The ids
 * tracked in one frame steer the selection in the next.
 */
#include "Tracker3_5/MapPointFeatureManager.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>

namespace VIO {

namespace {
const V2 kUnset(-1.0f, -1.0f);

bool loggingAbove(int level) { return int(AR::Common::Logger::getInstance().getLevel()) > level; }

// Runs f for the indices 0 to count - 1 on several threads. A callback may therefore write just to
// what belongs to its own index, or to atomics. Callers capture locals by reference and use the
// results right after the call.
template <class F>
void forEachIndex(F&& f, uint32_t count) {
    if (count == 0)
        return;
    AR::Common::SharedPoolOfWorkerPool::dispatch(std::forward<F>(f), unsigned(count),
                                                 AR::Common::WORKERPOOL_MULTI_THREADED);
}

// The frame id of pyramid i, reported when the frame has no such pyramid.
bool pyramidFrameId(const ImgPyramids& pyramids, uint32_t i, FrameId& frameId) {
    // The order matters: the range is checked before the element is read, and the pointer before
    // the frame id is taken from it.
    if (i >= pyramids.mImgPyrVector.size() || !pyramids.mImgPyrVector[i] || !pyramids.isAvailable(int(i))) {
        AR_REPORT("isAvailable(cameraIdx)");
        frameId = FrameId();
        return false;
    }
    frameId = pyramids.mImgPyrVector[i]->getFrameId();
    return true;
}

// std::less gives a total order for any two pointers, which the built-in comparison does not
// promise. The sort and the merge of the selections must both use this same order.
bool lessByAddress(const MapPointFeature* a, const MapPointFeature* b) { return std::less<const MapPointFeature*>()(a, b); }
} // namespace

MapPointFeatureManager::MapPointFeatureManager() = default;
MapPointFeatureManager::~MapPointFeatureManager() = default;

// Keeps pointers to the parameters, the calibration and the detector rather than copies, so these
// must outlive the manager. Has to run before the other stages, which read them without a check.
void MapPointFeatureManager::init(const SensorFusionParameters* parameters, const Rig& calibration,
                                  StateManager* stateManager, KeypointDetector& keypointDetector,
                                  Ilmo::IlmoInterface* ilmo) {
    mParameters = parameters;
    mCalibration = &calibration;
    mStateManager = stateManager;
    mKeypointDetector = &keypointDetector;
    mNextImageFeatureId = 2000;

    const uint32_t n = calibration.size();
    mImageStacks.resize(n);
    mKeypointMasks.resize(n);
    mMeanDepth.resize(n);
    mCameraOffsets.clear();
    // Offsets add up in both coordinates: two cameras of 640 x 480 get (0, 0) and (640, 480), so
    // their pixel ranges do not overlap.
    for (uint32_t k = 0; k < n && k < MAX_CAMERAS; ++k) {
        if (k == 0) {
            mCameraOffsets.push_back(V2(0.0f, 0.0f));
        } else {
            const V2 size = calibration[k].getIntrinsics().getSize();
            mCameraOffsets.push_back(mCameraOffsets[k - 1] + size);
        }
    }

    mFeatureTracker = std::make_unique<FeatureTracker>(calibration, *parameters, "IS", ilmo);
    // A negative setting is raised to 0 first, since converting it to unsigned would ask for an
    // enormous block.
    mSelectedMapFeatures.adjustBlock(uint32_t(std::max(0, parameters->SimplifiedTracker.maxSliceFeaturesToTrack)));
    mStereo.init(parameters);

    mExportTrackedFeats = parameters->MapPointFeatures.debugInfo.exportTrackedFeats;
    mPlotOnlyTrackedFeats = parameters->MapPointFeatures.debugInfo.plotOnlytrackedFeats;
    mPlotOnlyInliers = parameters->MapPointFeatures.debugInfo.plotOnlyInliers;

    mImageFeatureTree.reset();
    // The tree takes its dimensions from camera 0, so without cameras it stays null.
    if (n > 0) {
        const V2 size0 = calibration[0].getIntrinsics().getSize();
        mImageFeatureTree = std::make_unique<ImageFeatureTree>(size0, size0 * 2.0f, size_t(262144),
                                                               "MapCommandAddKeyFrame");
    }
}

// Has an effect after init alone, because the parameters decide whether the interface is passed on
// to the stereo matcher.
void MapPointFeatureManager::setIlmoInterface(Ilmo::IlmoInterface* ilmo) {
    if (loggingAbove(4))
        AR_LOG_VERBOSE("MapPointFeatureManager::setIlmoInterface()");
    if (!mParameters || !mParameters->TarqConfig.enableNccStereo)
        return;
    mStereo.mIlmoInterface = ilmo;
    if (loggingAbove(2))
        AR_LOG_DEBUG("MapPointFeatureManager::setIlmoInterface() - TARQ NCC enabled for stereo matching");
}

// The pose is applied first and the camera's own transform second, giving one transform from world
// to camera c.
SE3Pose MapPointFeatureManager::cameraPose(int c, const SE3Pose& pose) const {
    return (*mCalibration)[uint32_t(c)].getCamReferenceToLocal() * pose;
}

bool MapPointFeatureManager::projectStill(int c, const SE3Pose& T, const V3& X, V2& pixel) const {
    // Behind the 0.01 m plane or off the distortion spline: no pixel.
    return (*mCalibration)[uint32_t(c)].getIntrinsics().tryProjectToPix(T * X, pixel);
}

// Projects every feature of the list into camera c and starts its track entry for the new frame. A
// feature that is too far away or does not project gets the unset pixel and is out of view. One
// that projects outside the image, or faces away, keeps its pixel but is also out of view.
void MapPointFeatureManager::predictList(AR::Common::Vector<MapPointFeature>& features, int c, const FrameId& frameId,
                                         const SE3Pose& T, bool normalTest, std::atomic<int>* inViewCount) {
    const AR::CV::FullCamera<float>& camera = (*mCalibration)[uint32_t(c)];
    const auto& intrinsics = camera.getIntrinsics();
    const auto& rs = camera.getRSCorrector();
    // Switched on without a velocity entry the corrector has nothing to
    // correct with: such a camera projects like a still one.
    const bool rollingShutter = rs.rsCorrectionEnable && !rs.velocities().empty();
    const float width = intrinsics.getSize()(0), height = intrinsics.getSize()(1);
    const float maxDistance = mParameters->SliceMappingCfg.Management.maxDistance;
    const auto& R = T.rotation().matrix();
    const V3& t = T.translation();
    // Camera centre in the world, -R^T t, needed for the direction from a point to the camera.
    const V3 centre(-(R(0, 0) * t(0) + R(1, 0) * t(1) + R(2, 0) * t(2)),
                    -(R(0, 1) * t(0) + R(1, 1) * t(1) + R(2, 1) * t(2)),
                    -(R(0, 2) * t(0) + R(1, 2) * t(1) + R(2, 2) * t(2)));

    forEachIndex(
        [&](unsigned i) {
            MapPointFeature& f = features[i];
            const V3& X = f.pos3D();
            const V3 p = T * X;
            const float z = p(2);
            V2 pix = kUnset;
            // The distance limit is tested first, so points beyond it cost no projection.
            bool projected = maxDistance > z;
            if (projected)
                projected = rollingShutter ? rs.distort(pix, p, intrinsics, 0) : intrinsics.tryProjectToPix(p, pix);
            if (!projected) {
                f.prepareTrackingNewFrame(frameId, kUnset, false);
                return;
            }
            bool normalOk = true;
            // Features without a patch normal pass, as does the whole list when normalTest is off.
            if (normalTest && f.mHasPatchNormal) {
                const V3 toCamera = centre - X;
                const float len = std::sqrt(toCamera(0) * toCamera(0) + toCamera(1) * toCamera(1) +
                                            toCamera(2) * toCamera(2));
                const V3& n = f.mPatchNormal;
                const float cosTheta = (n(0) * toCamera(0) + n(1) * toCamera(1) + n(2) * toCamera(2)) / len;
                // A cosine above 0.5 means the patch is seen at less than 60 degrees from its
                // normal. A cosine of exactly 0 is let through too, which is what a zero normal
                // vector gives.
                normalOk = cosTheta > 0.5f || cosTheta == 0.0f;
            }
            // The upper bounds are exclusive: in an image 640 wide, 639.9 is inside and 640 is
            // not.
            const bool inView = pix(0) >= 0.0f && pix(0) < width && pix(1) >= 0.0f && pix(1) < height && normalOk;
            f.prepareTrackingNewFrame(frameId, pix, inView);
            if (inView) {
                // Has to follow prepareTrackingNewFrame, which starts the entry for this frame id.
                f.setPredictedDepth(frameId, z);
                // The threads share this counter, hence the atomic. Relaxed order is enough
                // because it is a plain sum that no other data depends on.
                if (inViewCount)
                    inViewCount->fetch_add(1, std::memory_order_relaxed);
            }
        },
        features.size());
}

// Predicts both feature lists for each available pyramid. The in-view count is restarted here and
// summed over cameras, so a map feature seen by two cameras counts twice; the time is added to
// what stats already holds.
void MapPointFeatureManager::predictFeatureLocations(const SE3Pose& pose, const ImgPyramids& pyramids,
                                                     KPI::Stats& stats) {
    stats.numMapFeaturesInFrustrum = 0;
    for (uint32_t k = 0; k < pyramids.mImgPyrVector.size(); ++k) {
        const auto& pyr = pyramids.mImgPyrVector[k];
        // Without a pyramid there is no camera index to ask for, so the position in the list
        // stands in for it in the warning.
        const int c = pyr ? pyr->getCameraIdx() : int(k);
        if (!pyr || !pyramids.isAvailable(c) || c < 0 || uint32_t(c) >= mCalibration->size()) {
            if (loggingAbove(1))
                AR_LOG_WARNING("Frame %d not available in MapPointFeatureManager::predicTfeatureLocations()", c);
            continue;
        }
        const FrameId frameId = pyr->getFrameId();
        const SE3Pose T = cameraPose(c, pose);
        mStatsTiming.beginSection(true);
        std::atomic<int> inView{0};
        predictList(mMapFeatures, c, frameId, T, true, &inView);
        predictList(mImageFeatures, c, frameId, T, false, nullptr);
        stats.timePredictMapFeatureLocations += mStatsTiming.getDurationMilliseconds(true);
        stats.numMapFeaturesInFrustrum += inView.load();
    }
}

// Picks at most budget map features for camera c. Runs in parallel for several cameras, which
// works because it writes just to the lists of camera c and reads the features and the tracked
// ids.
void MapPointFeatureManager::selectForCamera(int c, int budget) {
    FeaturePtrVector& candidates = mSelectionCandidates[c];
    FeaturePtrVector& selection = mCameraSelections[c];
    candidates.clear();
    selection.clear();
    // Comes after the clearing, so a camera that the rig lacks contributes an empty list to the
    // merge.
    if (uint32_t(c) >= mCalibration->size()) {
        AR_REPORT("index<current_size");
        return;
    }
    const V2 size = (*mCalibration)[uint32_t(c)].getIntrinsics().getSize();
    for (MapPointFeature& f : mMapFeatures) {
        if (uint32_t(c) >= f.mCurrentTrack.size() || !f.mCurrentTrack[c].mInView)
            continue;
        const V2& p = f.mCurrentTrack[c].mPredictedLocationPix;
        // Keeps 32 pixels clear of the image edge; at width 640 the predicted x must be from 32 up
        // to, but not including, 608.
        if (p(0) >= 32.0f && p(0) < size(0) - 32.0f && p(1) >= 32.0f && p(1) < size(1) - 32.0f)
            candidates.push_back(&f);
    }
    const uint32_t n = candidates.size();
    const uint32_t b = uint32_t(std::max(0, budget));
    if (n <= b) {
        for (MapPointFeature* f : candidates)
            selection.push_back(f);
    } else {
        // Those tracked last frame first: they keep the track alive.
        const auto trackedBefore = [this](const MapPointFeature* f) { return mTrackedMapFeatureIds.count(f->mId) != 0; };
        // Partitions in place from both ends so that the features tracked before come first and lo
        // ends as their number. With untracked, tracked, untracked, tracked, the outer two are
        // swapped, lo then moves on to 2, hi comes down to 2 and the loop stops.
        uint32_t lo = 0, hi = n;
        for (;;) {
            while (lo < hi && trackedBefore(candidates[lo]))
                ++lo;
            while (lo < hi && !trackedBefore(candidates[hi - 1]))
                --hi;
            if (lo >= hi)
                break;
            std::swap(candidates[lo], candidates[hi - 1]);
            ++lo;
            --hi;
        }
        const uint32_t tracked = lo;
        // Enough were tracked before to use up the budget, so no new feature gets a place.
        if (tracked >= b) {
            for (uint32_t i = 0; i < b; ++i)
                selection.push_back(candidates[i]);
        } else {
            for (uint32_t i = 0; i < tracked; ++i)
                selection.push_back(candidates[i]);
            // A fixed partial shuffle of the others: equal inputs select alike.
            MapPointFeature** others = candidates.data() + tracked;
            const uint32_t r = n - tracked;
            // The budget is below n, so k stays below r and the divisor r - k is at least 1.
            for (uint32_t k = 0; k < b - tracked; ++k) {
                // Draws from the part not yet chosen, k to r - 1, so no feature is taken twice.
                // With r = 10, the steps k = 0, 1, 2 pick j = 0, 3 and 8.
                const uint32_t j = k + (5987u * k) % (r - k);
                std::swap(others[k], others[j]);
                selection.push_back(others[k]);
            }
        }
        if (selection.size() != b)
            AR_REPORT("selectedList.size() == numToSelect");
    }
    // The merge in selectMapFeaturesToTrack relies on both lists being sorted in this order.
    std::sort(selection.begin(), selection.end(), lessByAddress);
}

// Selects for each camera and merges the two sorted lists into one without duplicates. The budget
// holds per camera, so the union can reach twice that number. Its entries point into mMapFeatures.
void MapPointFeatureManager::selectMapFeaturesToTrack(int) {
    const int budget = mParameters->SimplifiedTracker.maxSliceFeaturesToTrack;
    forEachIndex([&](unsigned c) { selectForCamera(int(c), budget); }, MAX_CAMERAS);
    mSelectedMapFeatures.clear();
    const FeaturePtrVector& a = mCameraSelections[0];
    const FeaturePtrVector& b = mCameraSelections[1];
    uint32_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j >= b.size() || (i < a.size() && lessByAddress(a[i], b[j]))) {
            mSelectedMapFeatures.push_back(a[i++]);
        } else if (i >= a.size() || lessByAddress(b[j], a[i])) {
            mSelectedMapFeatures.push_back(b[j++]);
        } else {
            // Equal pointers: both cameras chose this feature. It is added once and both lists
            // advance, so {A, C} and {B, C} become A, B, C.
            mSelectedMapFeatures.push_back(a[i++]);
            ++j;
        }
    }
}

// Tracks the selected map features and the image features, applies the outlier tests and fills the
// statistics. Needs the prediction and the selection for this frame. With nothing to track it
// returns early and leaves the set of tracked ids and the statistics as they were.
void MapPointFeatureManager::trackWithMapFeatures(const SE3Pose& pose, const ImgPyramids& pyramids, float timeSeconds,
                                                  KPI::Stats& stats) {
    // Kept so that trackAgainFrom can repeat the selection with the preferences this frame started
    // with.
    mIdsTrackedBeforeFrame = mTrackedMapFeatureIds;
    if (mSelectedMapFeatures.empty() && mImageFeatures.empty())
        return;
    AR::Common::SmallVector<MapPointFeature*, MAX_TRACKED> list;
    // A selection that is too long is reported and cut, not refused. Map features go in first, so
    // image features get whatever room is left.
    if (mSelectedMapFeatures.size() > MAX_TRACKED)
        AR_REPORT("new_size<=MAX_SIZE");
    for (uint32_t i = 0; i < mSelectedMapFeatures.size() && list.size() < MAX_TRACKED; ++i)
        list.push_back(mSelectedMapFeatures[i]);
    for (uint32_t i = 0; i < mImageFeatures.size() && list.size() < MAX_TRACKED; ++i)
        list.push_back(&mImageFeatures[i]);

    if (mExportTrackedFeats) {
        const uint32_t np = std::min<uint32_t>(uint32_t(pyramids.mImgPyrVector.size()), MAX_CAMERAS);
        mPredictedMapFeaturePixels.resize(np);
        mPredictedImageFeaturePixels.resize(np);
        for (uint32_t k = 0; k < np; ++k) {
            if (!pyramids.mImgPyrVector[k])
                continue;
            const int c = pyramids.mImgPyrVector[k]->getCameraIdx();
            if (c < 0 || uint32_t(c) >= MAX_CAMERAS || uint32_t(c) >= np)
                continue;
            // Indexed by position in the selection, so entry i belongs to selected feature i.
            // Features out of view are skipped but still occupy an entry, which keeps the two
            // aligned.
            AR::Common::Vector<V2>& mapPixels = mPredictedMapFeaturePixels[uint32_t(c)];
            mapPixels.resize(mSelectedMapFeatures.size());
            for (uint32_t i = 0; i < mSelectedMapFeatures.size(); ++i)
                if (mSelectedMapFeatures[i]->inView(c))
                    mapPixels[i] = mSelectedMapFeatures[i]->predictedPixel(c);
            AR::Common::Vector<V2>& imagePixels = mPredictedImageFeaturePixels[uint32_t(c)];
            imagePixels.resize(mImageFeatures.size());
            for (uint32_t i = 0; i < mImageFeatures.size(); ++i)
                if (mImageFeatures[i].inView(c))
                    imagePixels[i] = mImageFeatures[i].predictedPixel(c);
        }
    }

    mFeatureTracker->track(AR::Common::ArrayView<MapPointFeature*>(list.data(), list.size()), pyramids, pose,
                           timeSeconds);

    // Runs before the tracked ids are gathered, so a feature that fails in all its cameras gets no
    // preference in the next selection.
    if (mParameters->SimplifiedTracker.enableHarrisCornerCheckOnTrackedFeats)
        detectOutliersFromCornerness(pyramids, stats);

    FrameId f0, f1;
    pyramidFrameId(pyramids, 0, f0);
    pyramidFrameId(pyramids, 1, f1);
    mTrackedMapFeatureIds.clear();
    // A track in either camera is enough. The camera index is tested first because getTrackStatus
    // reports an error for a negative one.
    for (MapPointFeature* f : mSelectedMapFeatures)
        if ((f0.getCamIdx() >= 0 && f->getTrackStatus(f0)) || (f1.getCamIdx() >= 0 && f->getTrackStatus(f1)))
            mTrackedMapFeatureIds.insert(f->mId);
    mNumTrackedMapFeatures = int32_t(mTrackedMapFeatureIds.size());

    // The id set is already built, so a feature rejected here keeps its place in it for the next
    // selection.
    detectOutliersFromStereoError(pyramids);

    if (pyramids.mImgPyrVector.size() == 0) {
        addToVisualization();
        return;
    }
    for (uint32_t k = 0; k < pyramids.mImgPyrVector.size() && k < MAX_CAMERAS; ++k) {
        const auto& pyr = pyramids.mImgPyrVector[k];
        if (!pyr)
            continue;
        const int c = pyr->getCameraIdx();
        const FrameId frameId = pyr->getFrameId();
        int triedMap = 0, trackedMap = 0, triedImage = 0, trackedImage = 0, converged = 0;
        for (const MapPointFeature* f : mSelectedMapFeatures) {
            // Booleans added as 0 or 1.
            triedMap += f->inView(c);
            trackedMap += f->getTrackStatus(frameId);
        }
        for (const MapPointFeature& f : mImageFeatures) {
            triedImage += f.inView(c);
            if (f.getTrackStatus(frameId)) {
                ++trackedImage;
                converged += f.isFilterConverged();
            }
        }
        // Left and right are decided by position in the pyramid list, not by camera index.
        if (k == 0) {
            stats.numMapTriedTrackL = triedMap;
            stats.numMapTrackedL = trackedMap;
            stats.numImageFeatsTriedTrackingL = triedImage;
            stats.numImageFeatsTrackedL = trackedImage;
            stats.numImageFeatsCorresForIRLSL = converged;
        } else {
            stats.numMapTriedTrackR = triedMap;
            stats.numMapTrackedR = trackedMap;
            stats.numImageFeatsTriedTrackingR = triedImage;
            stats.numImageFeatsTrackedR = trackedImage;
            stats.numImageFeatsCorresForIRLSR = converged;
        }
    }
    addToVisualization();
}

// Repeats prediction, selection and tracking on the same frame from another pose. State that the
// first pass changed is put back along the way, so the second pass compares with the previous
// frame and not with the first attempt.
void MapPointFeatureManager::trackAgainFrom(const SE3Pose& pose, const ImgPyramids& pyramids, float timeSeconds,
                                            KPI::Stats& stats) {
    // A new prediction moves the first one's measurements into the
    // last-measured pixels, which the stationarity test compares with.
    mLastMeasuredPixels.clear();
    // Flattens the pixels of all tracks into one list. The restoring loop below walks the same
    // lists in the same order, so no feature or track may be added or removed in between.
    for (AR::Common::Vector<MapPointFeature>* list : {&mMapFeatures, &mImageFeatures})
        for (const MapPointFeature& f : *list)
            for (uint32_t c = 0; c < f.mCurrentTrack.size(); ++c)
                mLastMeasuredPixels.push_back(f.mCurrentTrack[int(c)].mLastMeasuredLocationPix);
    predictFeatureLocations(pose, pyramids, stats);
    uint32_t k = 0;
    for (AR::Common::Vector<MapPointFeature>* list : {&mMapFeatures, &mImageFeatures})
        for (MapPointFeature& f : *list)
            for (uint32_t c = 0; c < f.mCurrentTrack.size(); ++c)
                f.mCurrentTrack[int(c)].mLastMeasuredLocationPix = mLastMeasuredPixels[k++];
    // The first pass replaced this set with its own results. Putting the earlier one back makes
    // the selection prefer the features tracked in the frame before. The next call saves the same
    // set again, so another repeat would start from it as well.
    mTrackedMapFeatureIds = mIdsTrackedBeforeFrame;
    selectMapFeaturesToTrack();
    trackWithMapFeatures(pose, pyramids, timeSeconds, stats);
}

// Withdraws the track of a selected map feature in a camera where the measured pixel does not pass
// the detector's corner test. Image features are not tested.
void MapPointFeatureManager::detectOutliersFromCornerness(const ImgPyramids& pyramids, KPI::Stats& stats) {
    mStatsTiming.beginSection(true);
    const int threshold = mParameters->SimplifiedTracker.harrisCornerCheckThreshold;
    for (uint32_t k = 0; k < pyramids.mImgPyrVector.size(); ++k) {
        const auto& pyr = pyramids.mImgPyrVector[k];
        if (!pyr || !pyramids.isAvailable(pyr->getCameraIdx()))
            continue;
        const FrameId frameId = pyr->getFrameId();
        const int c = frameId.getCamIdx();
        // The merged selection holds no feature twice, so no two threads write to the same track
        // entry.
        forEachIndex(
            [&](unsigned i) {
                MapPointFeature& f = *mSelectedMapFeatures[i];
                if (!f.getTrackStatus(frameId))
                    return;
                const V2& pix = f.mCurrentTrack[c].mCurrentMeasurement.pix;
                // Converting NaN to int is undefined, so it becomes -1. Other values are truncated
                // towards zero, 12.9 to 12.
                const auto toInt = [](float v) { return std::isnan(v) ? -1 : int(v); };
                if (!mKeypointDetector->verifyTrackedPointAsCorner(
                        *pyr, AR::Math::Vec2I(toInt(pix(0)), toInt(pix(1))), threshold)) {
                    // Just this camera's entry changes; a track of the same feature in the other
                    // camera stays.
                    f.mCurrentTrack[c].mTrackStatus = false;
                    f.mCurrentTrack[c].mOutlier = true;
                }
            },
            mSelectedMapFeatures.size());
    }
    stats.timeHCC = mStatsTiming.getDurationMilliseconds(true);
}

// Compares the two measurements of features tracked in both cameras. If either of the first two
// pyramids is unavailable there is nothing to compare, and the tracks stay as they are.
void MapPointFeatureManager::detectOutliersFromStereoError(const ImgPyramids& pyramids) {
    FrameId f0, f1;
    if (!pyramidFrameId(pyramids, 0, f0) || !pyramidFrameId(pyramids, 1, f1))
        return;
    const float maxError = mParameters->StereoCfg.maxStereoFeatureTrackError;
    for (MapPointFeature* f : mSelectedMapFeatures) {
        if (!f->getTrackStatus(f0) || !f->getTrackStatus(f1))
            continue;
        // The check must stay on the left of the &&: it has to run for every such feature, while
        // the log level decides just about the message.
        if (!Stereo::checkStereoCorrespondenceInlier(*f, *mCalibration, maxError, f0, f1) && loggingAbove(4))
            AR_LOG_VERBOSE("Feat %d is marked untracked", f->mId);
    }
}

// Collects the features whose measurement in camera c lies close to where the given pose projects
// them. Runs in parallel for several cameras and writes just the inlier list and the track entries
// of camera c.
void MapPointFeatureManager::markInliers(int c, const ImgPyramids& pyramids, const SE3Pose& pose, float thresholdSq) {
    FeaturePtrVector& inliers = mInliers[c];
    // Emptied before the early return, so a missing camera yields no inliers rather than those of
    // an earlier frame.
    inliers.clear();
    FrameId frameId;
    if (!pyramidFrameId(pyramids, uint32_t(c), frameId) || uint32_t(c) >= mCalibration->size())
        return;
    const SE3Pose T = cameraPose(c, pose);
    const auto test = [&](MapPointFeature& f) {
        V2 pix;
        if (!projectStill(c, T, f.pos3D(), pix))
            return;
        const V2& m = f.mCurrentTrack[c].mCurrentMeasurement.pix;
        const float dx = m(0) - pix(0), dy = m(1) - pix(1);
        // Compares squared distances and so needs no root. With a threshold of 4, an offset of (1,
        // 1.5) gives 3.25 and is an inlier, while (2, 0) gives 4 and is not.
        if (thresholdSq > dx * dx + dy * dy) {
            f.mCurrentTrack[c].mInlier = true;
            inliers.push_back(&f);
        }
    };
    for (MapPointFeature* f : mSelectedMapFeatures)
        if (f->getTrackStatus(frameId))
            test(*f);
    // An image feature takes part after its filter has converged; before that its position is
    // still an estimate and would distort the comparison.
    for (MapPointFeature& f : mImageFeatures)
        if (f.getTrackStatus(frameId) && f.isFilterConverged())
            test(f);
}

// Returns the inliers of the two cameras as views into mInliers, without copying. They are valid
// until the next call, which refills these lists.
std::pair<AR::Common::ArrayView<MapPointFeature*>, AR::Common::ArrayView<MapPointFeature*>>
MapPointFeatureManager::setInliers(const ImgPyramids& pyramids, const SE3Pose& pose, const float& thresholdSq) {
    const float t = thresholdSq;
    forEachIndex([&](unsigned c) { markInliers(int(c), pyramids, pose, t); }, MAX_CAMERAS);
    return {AR::Common::ArrayView<MapPointFeature*>(mInliers[0].data(), mInliers[0].size()),
            AR::Common::ArrayView<MapPointFeature*>(mInliers[1].data(), mInliers[1].size())};
}

// Drops image features that are marked for removal or tracked by no camera, or the whole list when
// asked. The survivors move to other slots, so pointers into mImageFeatures taken before, such as
// those in the inlier lists, must not be used afterwards.
void MapPointFeatureManager::pruneImageFeatures(bool all) {
    if (all) {
        mImageFeatures.clear();
        return;
    }
    uint32_t kept = 0;
    // Closes the gaps in one pass and keeps the order: if 1 and 3 of five features go, 0, 2 and 4
    // end in slots 0, 1 and 2.
    for (uint32_t i = 0; i < mImageFeatures.size(); ++i) {
        const MapPointFeature& f = mImageFeatures[i];
        if (f.mMarkedForRemoval || f.mCurrentTrack.numCamerasTracked() == 0)
            continue;
        // Up to the first dropped feature the slots coincide, and copying a feature onto itself is
        // avoided.
        if (kept != i)
            mImageFeatures[kept] = f;
        ++kept;
    }
    mImageFeatures.resize(kept);
}

} // namespace VIO
