/*
 * Keeps the collection of map features and decides which of them are tracked in a new image. For
 * each frame, predictFeatureLocations projects the features into a camera, selectFeaturesToTrack
 * picks from those in view, and setupMeasurementForCamera passes the picked ones on for
 * measurement. Trials counted at selection and successes counted by the features give a score,
 * which manageMap refreshes and removeBadFeatures uses to make room. The selection and the
 * candidate pairs hold raw pointers into mMapFeatures, so code that moves or removes features must
 * clear both.
 */
#include "VIO/MapFeatureManager.h"

#include "VIO/DebugImageWriter.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace VIO {

namespace {

template <class T>
void reserve(AR::Common::Vector<T>& v, uint32_t n) {
    // Only grows: a request at or below the current capacity, including 0, does nothing.
    if (n > v.capacity())
        v.adjustBlock(n);
}

uint32_t capacityOf(const SensorFusionParameters& params) {
    // A negative limit would turn into a huge unsigned number, so it becomes 0.
    return params.MappingCfg.maxMapFeatures > 0 ? uint32_t(params.MappingCfg.maxMapFeatures) : 0u;
}

float pixelDistance(const V2& a, const V2& b) {
    const float dx = a(0) - b(0), dy = a(1) - b(1);
    return std::sqrt(dx * dx + dy * dy);
}

// The track of camera camIdx, or null when the feature has none.
const FeatureBase::TrackInOneCamera* trackOf(const FeatureBase& feature, int camIdx) {
    if (camIdx < 0 || uint32_t(camIdx) >= feature.mCurrentTrack.size())
        return nullptr;
    return &feature.mCurrentTrack[camIdx];
}

} // namespace

MapFeatureManager::~MapFeatureManager() {
    for (const MapFeature& f : mMapFeatures)
        AR_LOG_INFO("map feature,%d,,tried,%zu,tracked,%zu", f.getId(), size_t(f.mNumTrials), size_t(f.mNumTracked));
    AR_LOG_INFO("number of map features: %zu", size_t(mMapFeatures.size()));
}

// Keeps the addresses of the parameters, cameras and state manager, so all three must outlive this
// object or the next init. With null parameters the measurements are still built, but the feature
// buffers are left alone and management stays off.
void MapFeatureManager::init(const SensorFusionParameters* params, const Rig& cameras, StateManager* stateManager) {
    mParams = params;
    mCameras = &cameras;
    mStateManager = stateManager;
    AR_ASSERT(params != nullptr);
    AR_ASSERT(mCameras != nullptr);
    if (stateManager == nullptr)
        AR_REPORT("ref != nullptr");
    mMeasurements.clear();
    // One measurement per camera, in rig order, because noMeasReset and setupMeasurementForCamera
    // use the camera index as the position in this list.
    for (uint32_t c = 0; c < cameras.size(); ++c)
        mMeasurements.push_back(std::make_unique<FeatureMeasurement>());
    if (mParams == nullptr)
        return;
    reserve(mCandidatePairs, capacityOf(*mParams));
    reserve(mScores, capacityOf(*mParams));
    reserve(mSpreadScores, capacityOf(*mParams));
    mMapFeatures.clear();
    mSelectedFeatures.clear();
    reserve(mMapFeatures, capacityOf(*mParams));
}

void MapFeatureManager::reset() {
    if (mParams == nullptr)
        return;
    // The selection and the pairs point into mMapFeatures, so they are emptied together with it.
    mSelectedFeatures.clear();
    mCandidatePairs.clear();
    mMapFeatures.clear();
    reserve(mMapFeatures, capacityOf(*mParams));
}

bool MapFeatureManager::managementEnabled() const { return mParams != nullptr && mParams->MappingCfg.Management.enabled; }

// Compacts the collection in place and keeps the order of the survivors. With A, B, C, D and only
// B rejected, C moves to slot 1, D to slot 2, and the size becomes 3. The predicate runs exactly
// once per feature, from first to last, which the countdown in removeBadFeatures depends on.
template <class Remove>
int MapFeatureManager::removeIf(Remove remove) {
    // Any removal moves features, so an earlier selection would dangle.
    uint32_t out = 0;
    for (uint32_t i = 0; i < mMapFeatures.size(); ++i) {
        if (remove(mMapFeatures[i]))
            continue;
        if (out != i)
            mMapFeatures[out] = mMapFeatures[i];
        ++out;
    }
    const int removed = int(mMapFeatures.size() - out);
    // If nothing was removed, no feature has moved and an existing selection stays valid.
    if (removed > 0) {
        mMapFeatures.resize(out);
        mSelectedFeatures.clear();
        mCandidatePairs.clear();
    }
    return removed;
}

void MapFeatureManager::addFeatures(const InStateFeatureVector& features, KPI::Stats& stats) {
    // Room is made before appending, so the new features themselves cannot be picked for removal.
    // With management disabled nothing is removed and the collection may grow past maxMapFeatures.
    removeBadFeatures(int(features.size()), stats);
    if (features.size() > 0) {
        // Appending may move the collection.
        mSelectedFeatures.clear();
        mCandidatePairs.clear();
    }
    for (const InStateFeature& f : features)
        mMapFeatures.push_back(MapFeature(&f));
}

// Removes in two passes: first the features whose score is too low after enough trials, then, if
// the new ones still do not fit, as many more as are needed. The statistic receives the sum of
// both passes.
void MapFeatureManager::removeBadFeatures(int numToAdd, KPI::Stats& stats) {
    if (!managementEnabled() || mMapFeatures.empty())
        return;
    const auto& m = mParams->MappingCfg.Management;
    const float minScore = m.minFeatureTrackScore;
    const uint32_t minTrials = m.minNumTrialForTrackScore > 0 ? uint32_t(m.minNumTrialForTrackScore) : 0u;
    // The trial count must exceed the minimum, while updateMapFeatureScores already scores at the
    // minimum itself. A feature with exactly minTrials trials is therefore scored but not yet
    // removed by this pass.
    const int removedLow =
        removeIf([&](const MapFeature& f) { return f.mScore < minScore && f.mNumTrials > minTrials; });

    // How many features are over the limit once the new ones are in: 95 present, a limit of 100
    // and 10 to add give 5. Signed 64-bit arithmetic lets the result go negative when there is
    // room.
    const long long excess =
        (long long)mMapFeatures.size() - (long long)mParams->MappingCfg.maxMapFeatures + (long long)numToAdd;
    if (excess < 1 || mMapFeatures.empty()) {
        stats.numMapFeaturesRemovedBad = removedLow;
        if (removedLow > 0)
            AR_LOG_INFO("MapFeatureManager::removeBadFeatures() - removed %d features, asked %d, threshold score %.4f, "
                        "num map features, %zu",
                        removedLow, numToAdd, double(minScore), size_t(mMapFeatures.size()));
        return;
    }

    // The score at position excess of an ascending order of the scores that
    // are numbers (a NaN score never goes); with more to add than that, the
    // largest one, so that every such feature may go.
    mScores.clear();
    for (const MapFeature& f : mMapFeatures)
        if (!std::isnan(f.mScore))
            mScores.push_back(f.mScore);
    // Stays NaN if no feature has a numeric score; the comparison below is then false for each
    // feature and none is removed.
    float threshold = std::numeric_limits<float>::quiet_NaN();
    if (!mScores.empty()) {
        // The index is capped at the last element, as nth_element needs a valid position. For
        // scores 0.9, 0.2, 0.5 and an excess of 1, index 1 of the ascending order gives a
        // threshold of 0.5.
        const uint32_t nth = uint32_t(std::min<long long>(excess, (long long)mScores.size() - 1));
        std::nth_element(mScores.begin(), mScores.begin() + nth, mScores.end());
        threshold = mScores[nth];
    }

    // Several features can share the threshold score, so the countdown limits the removal. If all
    // scores are 1.0 and the excess is 3, all of them meet the threshold but only the first three
    // in storage order go.
    long long toRemove = excess;
    const int removedExcess = removeIf([&](const MapFeature& f) {
        if (toRemove > 0 && f.mScore <= threshold) {
            --toRemove;
            return true;
        }
        return false;
    });
    const int total = removedLow + removedExcess;
    stats.numMapFeaturesRemovedBad = total;
    if (total > 0)
        AR_LOG_INFO("MapFeatureManager::removeBadFeatures() - removed %d features, asked %d, threshold score %.4f, "
                    "num map features, %zu",
                    total, numToAdd, double(threshold), size_t(mMapFeatures.size()));
}

void MapFeatureManager::updateMapFeatureScores() {
    if (mParams == nullptr)
        return;
    // Below this number of trials a feature keeps the score it had. From there on the score is the
    // success rate, for example 3 tracked out of 12 trials gives 0.25.
    const int32_t minTrials = mParams->MappingCfg.Management.minNumTrialForTrackScore;
    for (MapFeature& f : mMapFeatures)
        // A zero trial count gives no score, whatever the configured minimum.
        if (f.mNumTrials > 0 && (long long)f.mNumTrials >= (long long)minTrials)
            f.mScore = float(f.mNumTracked) / float(f.mNumTrials);
}

// Refreshes the scores and then culls by geometry only. Removal by score happens in
// removeBadFeatures, which addFeatures calls, so it works with the scores from the latest refresh.
void MapFeatureManager::manageMap(const SE3Pose& devicePose, KPI::Stats& stats) {
    if (!managementEnabled() || mMapFeatures.empty())
        return;
    updateMapFeatureScores();
    if (mParams->MappingCfg.Management.enableDistanceCulling)
        removeDistantFeatures(devicePose, stats);
    if (mParams->MappingCfg.Management.enableBacksideCulling)
        removeBackfacingFeatures(devicePose, stats);
}

void MapFeatureManager::removeDistantFeatures(const SE3Pose& devicePose, KPI::Stats& stats) {
    if (mParams == nullptr)
        return;
    const V3& p = devicePose.translation();
    const float maxDistance = mParams->MappingCfg.Management.maxDistance;
    // Comparing squares avoids a square root per feature. A feature exactly at maxDistance stays.
    const float maxSq = maxDistance * maxDistance;
    const int removed = removeIf([&](const MapFeature& f) {
        const V3 x = f.get3Dlocation();
        const float dx = x(0) - p(0), dy = x(1) - p(1), dz = x(2) - p(2);
        return dx * dx + dy * dy + dz * dz > maxSq;
    });
    stats.numMapFeaturesRemovedFar = removed;
    if (removed > 0)
        AR_LOG_INFO("MapFeatureManager::removeDistantFeatures() - removed %d features, num map features %zu", removed,
                    size_t(mMapFeatures.size()));
}

// Removes features whose stored view direction points the same way as the ray from the device to
// the feature, meaning less than 90 degrees apart. With the device at the origin and a feature at
// (0, 0, 2), a direction of (0, 0, 1) gives 1 and is removed, while (0, 0, -1) gives -1 and is
// kept.
void MapFeatureManager::removeBackfacingFeatures(const SE3Pose& devicePose, KPI::Stats& stats) {
    const V3& p = devicePose.translation();
    const int removed = removeIf([&](const MapFeature& f) {
        const V3 x = f.get3Dlocation();
        const float dx = x(0) - p(0), dy = x(1) - p(1), dz = x(2) - p(2);
        const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
        const V3& n = f.mViewDirection;
        // At the device position the direction is undefined (NaN): kept.
        return (dx * n(0) + dy * n(1) + dz * n(2)) / len > 0.0f;
    });
    stats.numMapFeaturesRemovedBackFace = removed;
    if (removed > 0)
        AR_LOG_INFO("MapFeatureManager::removeBackfacingFeatures() - removed %d features, num map features, %zu",
                    removed, size_t(mMapFeatures.size()));
}

// Decides by address alone whether the pointer lies inside the storage of mMapFeatures; the
// feature itself is not read. An in-state feature, which is stored elsewhere, fails the test.
bool MapFeatureManager::isOwnFeature(const FeatureBase* feature) const {
    const MapFeature* first = mMapFeatures.data();
    const MapFeature* f = static_cast<const MapFeature*>(feature);
    return feature != nullptr && first != nullptr && f >= first && f < first + mMapFeatures.size();
}

void MapFeatureManager::checkSelectedForTracking(const FeatureBasePtrVector& selected, const FrameId&) {
    for (FeatureBase* feature : selected) {
        // Only a MapFeature has a trial counter, so the cast below must not be applied to a
        // feature from another collection.
        if (!isOwnFeature(feature)) {
            AR_REPORT("isOwnFeature(feature)");
            continue;
        }
        ++static_cast<MapFeature*>(feature)->mNumTrials;
    }
}

// Picks at most maxNum features for the camera of the first pyramid and counts a trial for each.
// It reads the in-view flags and predicted pixels of the tracks, so predictFeatureLocations has to
// run for that camera first. The returned reference is to a member that the next call overwrites
// and that adding or removing features empties.
const FeatureBasePtrVector& MapFeatureManager::selectFeaturesToTrack(const InStateFeatureVector& inState,
                                                                     const OutStateFeatureVector&, int maxNum,
                                                                     const ImgPyramids& pyramids) {
    mSelectedFeatures.clear();
    mCandidatePairs.clear();
    if (pyramids.numImgPyramids() == 0 || !pyramids.mImgPyrVector[0])
        return mSelectedFeatures;
    const ImgPyramid8UWithIdx& pyramid = *pyramids.mImgPyrVector[0];
    const int camIdx = pyramid.getCameraIdx();
    if (pyramid.numLevels() == 0 || pyramid.level(0).pixels() == nullptr)
        return mSelectedFeatures;
    // A negative limit is treated as 0, which keeps the conversion to unsigned below valid.
    const int m = maxNum > 0 ? maxNum : 0;

    const bool writeImages = mParams != nullptr && mParams->MappingCfg.writeDebugImages;
    static const std::string kNoPattern;
    DebugImageWriter writer(writeImages, pyramid, mParams ? mParams->MappingCfg.debugImageFilenameFormat : kNoPattern);
    writer.drawInstateFeatures(camIdx, inState);

    for (MapFeature& f : mMapFeatures) {
        const FeatureBase::TrackInOneCamera* track = trackOf(f, camIdx);
        if (track != nullptr && track->mInView)
            mSelectedFeatures.push_back(&f);
    }

    if (int(mSelectedFeatures.size()) > m) {
        if (!managementEnabled()) {
            // Without management the first m features in storage order are taken, regardless of
            // where they lie in the image.
            mSelectedFeatures.resize(uint32_t(m));
        } else {
            spreadSelection(inState, camIdx, m);
            // After spreadSelection the pairs hold just the candidates that were not chosen.
            writer.drawMapFeatures(camIdx, mCandidatePairs);
        }
    }
    writer.drawMapFeatures(camIdx, mSelectedFeatures, true);
    // Every feature offered for tracking counts one trial: its score is
    // tracked / trials.
    checkSelectedForTracking(mSelectedFeatures, pyramid.getFrameId());
    return mSelectedFeatures;
}

// Greedy choice that spreads features over the image: each step takes the candidate with the
// largest summed pixel distance to the in-state features and to those already chosen. Take one
// in-state feature at (0, 0), candidates A (10, 0), B (9, 0), C (0, 8), and maxNum 2. A wins with
// 10; then B rises to 9 + 1 = 10 and C to about 8 + 12.8 = 20.8, so C is chosen over the nearby B.
void MapFeatureManager::spreadSelection(const InStateFeatureVector& inState, int camIdx, int maxNum) {
    // Key: summed distance to the in-state features; each step then adds the
    // distances to the features chosen so far (kept as a running sum, the
    // same additions in the same order as recomputing them).
    mCandidatePairs.clear();
    mSpreadScores.clear();
    for (FeatureBase* candidate : mSelectedFeatures) {
        // The track can be indexed directly because selectFeaturesToTrack only lets in features
        // that have a track for this camera.
        const V2& pix = candidate->mCurrentTrack[camIdx].getCurrentPredictedLocationPix();
        float key = 0.0f;
        for (const InStateFeature& s : inState)
            if (const FeatureBase::TrackInOneCamera* t = trackOf(s, camIdx))
                key += pixelDistance(pix, t->getCurrentPredictedLocationPix());
        mCandidatePairs.push_back(CandidatePair(key, static_cast<MapFeature*>(candidate)));
        mSpreadScores.push_back(key);
    }
    mSelectedFeatures.clear();
    while (int(mSelectedFeatures.size()) < maxNum) {
        int best = -1;
        float bestScore = 0.0f;
        for (uint32_t i = 0; i < mSpreadScores.size(); ++i)
            if (mSpreadScores[i] > bestScore) {
                bestScore = mSpreadScores[i];
                best = int(i);
            }
        if (best < 0)
            break;
        // Must be read before the slot is overwritten with the last pair.
        MapFeature* chosen = mCandidatePairs[uint32_t(best)].second;
        mSelectedFeatures.push_back(chosen);
        // Fills the gap with the last element and shortens both arrays alike, so index i keeps
        // meaning the same candidate in each. The order of the candidates is not preserved.
        mCandidatePairs[uint32_t(best)] = mCandidatePairs.back();
        mSpreadScores[uint32_t(best)] = mSpreadScores.back();
        mCandidatePairs.pop_back();
        mSpreadScores.pop_back();
        const V2& chosenPix = chosen->mCurrentTrack[camIdx].getCurrentPredictedLocationPix();
        for (uint32_t i = 0; i < mCandidatePairs.size(); ++i)
            mSpreadScores[i] += pixelDistance(
                mCandidatePairs[i].second->mCurrentTrack[camIdx].getCurrentPredictedLocationPix(), chosenPix);
    }
}

void MapFeatureManager::predictFeatureLocations(const SE3Pose& trackingPose, const FrameId& frameId,
                                                KPI::Stats& stats) {
    mTiming.beginSection(true);
    const int camIdx = frameId.getCamIdx();
    if (mCameras == nullptr || camIdx < 0 || uint32_t(camIdx) >= mCameras->size()) {
        AR_REPORT("camIdx < int(mCameras->size())");
        return;
    }
    const AR::CV::FullCamera<float>& camera = (*mCameras)[uint32_t(camIdx)];
    // Takes a point from the coordinates of the map into those of this camera: first the tracking
    // pose, then the camera's own offset in the rig.
    const SE3Pose T = camera.getCamReferenceToLocal() * trackingPose;
    const float farPlane = mParams ? mParams->MappingCfg.farPlane : 10.0f;
    AR::CV::CameraFrustum<float> frustum;
    // The inverse pose places the frustum in map coordinates, so features can be tested without
    // transforming them first.
    frustum.set(camera.getIntrinsics(), T.inverse(), 0.1f, farPlane);

    const auto& intrinsics = camera.getIntrinsics();
    const auto& rs = camera.getRSCorrector();
    // Switched on without a velocity entry the corrector has nothing to
    // correct with: the point is projected as by a still camera.
    const bool rollingShutter = rs.rsCorrectionEnable && !rs.velocities().empty();
    const float width = intrinsics.getSize()[0], height = intrinsics.getSize()[1];
    // A pixel outside any image, used where there is no valid projection.
    const V2 none(-1.0f, -1.0f);
    std::atomic<int> inFrustum{0};

    // Runs in parallel on the worker pool. Each job writes only to its own feature and to the
    // atomic counter, and it uses locals by reference, so all jobs have to be finished when
    // dispatch returns.
    auto job = [&](unsigned i) {
        MapFeature& f = mMapFeatures[i];
        const V3 X = f.get3Dlocation();
        if (!frustum.contains(X)) {
            // Features outside the frustum are prepared too, otherwise their track would keep the
            // prediction from an earlier frame.
            f.prepareTrackingNewFrame(frameId, none, false);
            return;
        }
        inFrustum.fetch_add(1, std::memory_order_relaxed);
        const V3 Xc = T * X;
        V2 pix = none;
        bool projected;
        if (rollingShutter) {
            projected = rs.distort(pix, Xc, intrinsics, 0);
        } else {
            // The camera applies its own reference-to-local transform.
            projected = camera.projectCameraToDevicePix(trackingPose * X, pix);
        }
        if (!projected)
            pix = none;
        // The upper bounds are exclusive: at a width of 640, x = 639.9 is in view and x = 640 is
        // not.
        const bool inView = projected && pix(0) >= 0.0f && pix(0) < width && pix(1) >= 0.0f && pix(1) < height;
        f.prepareTrackingNewFrame(frameId, pix, inView);
        if (inView)
            f.setPredictedDepth(frameId, Xc(2));
    };
    AR::Common::SharedPoolOfWorkerPool::dispatch(job, unsigned(mMapFeatures.size()),
                                                 AR::Common::WORKERPOOL_MULTI_THREADED);

    // Counts features inside the frustum, including those whose projection failed or fell outside
    // the image.
    stats.numMapFeaturesInFrustrum = inFrustum.load();
    stats.timePredictMapFeatureLocations = mTiming.getDurationMilliseconds(true);
}

void MapFeatureManager::noMeasReset(int camIdx) {
    if (camIdx < 0 || size_t(camIdx) >= mMeasurements.size()) {
        AR_REPORT("index<current_size");
        return;
    }
    mMeasurements[size_t(camIdx)]->noMeasReset();
}

// Asks each track for its status in the given frame, whereas the overload below reads the current
// status flag for the cameras of a pyramid set.
int MapFeatureManager::countTracked(const FrameId& frameId) const {
    int n = 0;
    for (const MapFeature& f : mMapFeatures) {
        const FeatureBase::TrackInOneCamera* track = trackOf(f, frameId.getCamIdx());
        if (track != nullptr && track->getTrackStatus(frameId))
            ++n;
    }
    return n;
}

int MapFeatureManager::countTracked(const ImgPyramids& pyramids) const {
    if (!AR_CHECK(pyramids.numImgPyramids() > 0))
        return 0;
    int cameras[ImgPyramids::MAX_PYRAMIDS];
    int numCameras = 0;
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        const auto& p = pyramids.mImgPyrVector[i];
        // Cameras that delivered no pixels are left out, so a status remaining from an earlier
        // image of theirs does not count.
        if (p && p->numLevels() > 0 && p->level(0).pixels() != nullptr)
            cameras[numCameras++] = p->getCameraIdx();
    }
    int n = 0;
    for (const MapFeature& f : mMapFeatures)
        for (int k = 0; k < numCameras; ++k) {
            const FeatureBase::TrackInOneCamera* track = trackOf(f, cameras[k]);
            if (track != nullptr && track->mTrackStatus) {
                ++n;
                // A feature tracked by several cameras counts once.
                break;
            }
        }
    return n;
}

// Works on the current selection, so it belongs after selectFeaturesToTrack and before any call
// that empties the selection. On a bad index or missing setup the caller gets the shared, freshly
// reset mNoMeasurement instead of a null.
FeatureMeasurement& MapFeatureManager::setupMeasurementForCamera(int camIdx, const V3& gyro) {
    if (camIdx < 0 || size_t(camIdx) >= mMeasurements.size() || mCameras == nullptr || mStateManager == nullptr) {
        AR_REPORT("index<current_size");
        mNoMeasurement.noMeasReset();
        return mNoMeasurement;
    }
    FeatureMeasurement& m = *mMeasurements[size_t(camIdx)];
    m.setup(mSelectedFeatures, mStateManager->getState(), (*mCameras)[uint32_t(camIdx)], camIdx, gyro, mParams);
    return m;
}

} // namespace VIO
