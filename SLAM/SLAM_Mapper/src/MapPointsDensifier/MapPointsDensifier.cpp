/*
 * Adds map points to an existing SLAM map by matching keypoints of one reference keyframe against
 * neighbouring keyframes. The work runs in three steps that must keep their order: executeReadOut
 * picks the reference and extracts keyframe data from the map, executeProcessing works on that
 * data without touching the map, and executeWriteBack inserts the result. Processing ranks the
 * partner keyframes first, then spreads the keypoints over a worker pool. The steps share member
 * state: the work map id, the reference keyframe, the ranked frames and the new points. The id of
 * the last reference is kept per map, so later runs move on to newer keyframes.
 */
#include "SLAM/Mapper/MapPointsDensifier.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"

#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/CV/Stereo/StereoRigUtils.h"
#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace SLAM {
namespace Mapper {

namespace {

using Helper = MapPointsDensifierHelper;
using AR::Math::Vec2F;
using AR::Math::Vec3F;

constexpr float kDuplicateDistance = 5.0f;
constexpr int kLeastMatchScore = 80;
constexpr size_t kQuadTreeBytes = 65536;

// A keyframe without a camera counts as not rolling shutter, so the corrector is never reached
// through a null camera.
bool isRollingShutter(const Helper::KeyframeInfo& k) {
    return k.camera && k.camera->getRSCorrector().rsCorrectionEnable;
}

// Helper poses map camera to world (their inverse is what yields depths in extractNewPoints), so
// the translations are the camera centres and this is the baseline length.
float distance(const Helper::KeyframeInfo& a, const Helper::KeyframeInfo& b) {
    return AR::Math::length(a.pose.translation() - b.pose.translation());
}

const char* nameOr(const MapId& id) {
    return id.isValid() ? id.id.str().c_str() : "INVALID";
}

// Packs the bit patterns of both floats into one key, so only bit-identical positions match. For
// <1.0, 2.0> the key is 0x3F80000040000000; a position that differs in the last bit gets another
// key.
uint64_t pixelKey(const Vec2F& p) {
    uint32_t x, y;
    std::memcpy(&x, &p[0], 4);
    std::memcpy(&y, &p[1], 4);
    return (uint64_t(x) << 32) | y;
}

} // namespace

MapPointsDensifier::MapPointsDensifier(Config_Vesk& config)
    : mDensifierConfig(config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier),
      mSliceMaker(new SourceMapSliceMaker()), mSlice(new SourceMapSlice()),
      mEpipolarPixDistanceThreshold(config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold) {
    // Helper 0 holds the extracted keyframe data and detects the keypoints; worker slot s uses
    // helper s + 1. The array therefore needs one entry more than NUM_WORKER_SLOTS.
    for (auto& helper : mHelpers)
        helper.reset(new Helper(config));
}

MapPointsDensifier::~MapPointsDensifier() = default;

const char* MapPointsDensifier::getTaskName() const {
    return MapPointsDensifierTypeName;
}

bool MapPointsDensifier::isEnabled() const {
    return mDensifierConfig.enabled;
}

// Returns 0 when there is nothing to do for this map, otherwise a priority that rises with every
// eligible call so that a waiting task gains weight: 0.4 at waitCount 0, 0.45 at 1, 0.55 at 3. The
// call changes state, so asking twice is not the same as asking once.
float MapPointsDensifier::estimatePriority(const MapSummary& summary) {
    mMapSummary = summary;
    const MapData& data = getMapData(summary.mapId);
    // Both sides are widened to a signed 64-bit type, so a negative setting compares as negative
    // and lets any map through instead of turning into a huge unsigned limit.
    if (int64_t(mDensifierConfig.minNumObservations) > int64_t(summary.numKeyframes))
        return 0.f;
    // The invalid id means that no reference has been used for this map yet, so the map is
    // eligible at once. Otherwise a keyframe newer than the last reference must exist: with last
    // 12, a newest keyframe of 12 gives 0 and 13 goes on.
    const unsigned short last = data.lastReferenceKeyframe;
    if (last != KeyframeId::INVALID_UNIQUEID.get() &&
        !(uint32_t(summary.lastKeyframeId.getUniqueId().get()) > uint32_t(last)))
        return 0.f;
    const float priority = 0.4f + 0.05f * float(mStats.waitCount);
    ++mStats.waitCount;
    return priority;
}

// Returns a reference into the stored record, because executeWriteBack writes the used reference
// id through it and the next selection reads it from there.
MapPointsDensifier::MapData& MapPointsDensifier::getMapData(const MapId& mapId) {
    return recordOfGeneration(mMapData, mapId);
}

// Takes the next id above the last reference, so successive runs walk through the keyframes in
// ascending order. The result can be invalid when no such keyframe is left, which the caller has
// to test.
KeyframeId MapPointsDensifier::selectReferenceKeyframe(const MapData& data, const SourceMap& sourceMap) const {
    return sourceMap.getKeyframeSet().getSmallestNonLoadedIdLargerThan(
        KeyframeId::UniqueId(data.lastReferenceKeyframe));
}

void MapPointsDensifier::executeReadOut(SourceMap* sourceMap) {
    if (!sourceMap)
        return;
    // The lowered limit is stored back, so the warning is not repeated on the next run.
    if (mDensifierConfig.maxKeyframes > MAX_SLICE_KEYFRAMES) {
        AR_LOG_WARNING("MapPointsDensifier::executeReadOut(): Reducing MapPointsDensifier.maxKeyframes from %d to %d, "
                       "since this is the compile-time defined maximum",
                       mDensifierConfig.maxKeyframes, MAX_SLICE_KEYFRAMES);
        mDensifierConfig.maxKeyframes = MAX_SLICE_KEYFRAMES;
    }
    const size_t numKeyframes = sourceMap->getNumKeyframes();
    // Tested again on the map itself, since estimatePriority judged only a summary.
    if (int64_t(mDensifierConfig.minNumObservations) > int64_t(numKeyframes)) {
        AR_LOG_VERBOSE("MapPointsDensifier::executeReadOut(): Map is too small with %zu keyframes", numKeyframes);
        return;
    }
    // Emptied before any later exit, so a run that finds no reference or stops early in processing
    // does not write the points of an earlier run a second time.
    mNewPoints.clear();
    const MapId& mapId = sourceMap->getMapInfo().id;
    mReferenceKeyframe = selectReferenceKeyframe(getMapData(mapId), *sourceMap);
    if (!mReferenceKeyframe.isSlotValid() || !mReferenceKeyframe.isUniqueIdValid()) {
        AR_LOG_VERBOSE("MapPointsDensifier::executeReadOut(): Could not find a new reference keyframe");
        return;
    }
    // Ties the coming result to this map; executeWriteBack refuses to insert it into a map with
    // another id.
    mWorkMapId = mapId;
    // A negative limit would be a huge one; no keyframes instead.
    const size_t maxKeyframes = size_t(std::max(0, mDensifierConfig.maxKeyframes));
    mSliceMaker->makeFromKeyframeNeighbours(sourceMap, mReferenceKeyframe, 0, maxKeyframes,
                                            mDensifierConfig.minSharedObservations,
                                            mDensifierConfig.minObservationsRatio, false, *mSlice);
    AR_LOG_VERBOSE("MapPointsDensifier::executeReadOut(): Selecting keyframe %d as reference (created slice with %zu "
                   "keyframes and %zu map points)",
                   int(mReferenceKeyframe.getUniqueId().get()), size_t(mSlice->getKeyframeIds().size()),
                   size_t(mSlice->getMapPointIds().size()));
    // The ranked frame list is filled with pointers obtained from this helper, and the write-back
    // still follows the keyframe pointers of the observations. The extracted infos must therefore
    // stay in place until the write-back has finished.
    mHelpers[0]->extractMapInfos(*sourceMap, mSlice->getKeyframeIds());
}

void MapPointsDensifier::executeProcessing() {
    if (!mWorkMapId.isValid()) {
        AR_LOG_ERROR("MapPointsDensifier::executeProcessing(): currentMapId is invalid");
        return;
    }
    // The exit flag is read before each of the two expensive stages. Leaving here keeps mNewPoints
    // empty, since only extractNewPoints fills it.
    if (mShallExitASAP.load()) {
        AR_LOG_INFO("MapPointsDensifier::executeProcessing(): Leaving early due to shallExitASAP()");
        return;
    }
    getDensificationFrames(mReferenceKeyframe);
    if (mShallExitASAP.load()) {
        AR_LOG_INFO("MapPointsDensifier::executeProcessing(): Leaving early due to shallExitASAP()");
        return;
    }
    extractNewPoints();
}

// Ranks the other keyframes as partners for the reference by a weighted sum of nearness, coverage
// and similar average distance, each scaled to 0..1 over the candidates. The result holds the
// reference first and then the partners, best first; it stays empty if the reference is not among
// the extracted keyframes.
void MapPointsDensifier::getDensificationFrames(const KeyframeId& reference) {
    mDensificationFrames.clear();
    const Helper& helper = *mHelpers[0];
    const Helper::KeyframeInfo* ref = helper.findKeyframeInfo(reference);
    if (!ref)
        return;
    const Vec3F centre = ref->pose.translation();
    const float refDistance = helper.calcAvgDistance(reference);
    float minD = 1e9f, maxD = 0.f, minC = 1e9f, maxC = 0.f, minS = 1e9f, maxS = 0.f;
    AR::Common::Vector<Helper::KeyframeScore> distances, coverages, scales, combined;
    for (const Helper::KeyframeInfo& k : helper.keyframeInfos()) {
        if (mShallExitASAP.load()) {
            AR_LOG_INFO("MapPointsDensifier::getDensificationFrames(): Leaving early due to shallExitASAP()");
            return;
        }
        if (k.id.getSlot() == reference.getSlot() && k.id.getUniqueId() == reference.getUniqueId())
            continue;
        const Vec3F delta = centre - k.pose.translation();
        const float d = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
        distances.push_back(Helper::KeyframeScore{k.id, d});
        minD = std::min(minD, d);
        maxD = std::max(maxD, d);
        float area = 0.f;
        if (k.camera) {
            const Vec2F size = k.camera->getIntrinsics().getSize();
            area = size[0] * size[1];
        }
        // A keyframe without a camera passes an area of 0 but still gets an entry, which keeps the
        // score lists in step.
        const float c = helper.calculateCoverage(reference, k.id, area);
        coverages.push_back(Helper::KeyframeScore{k.id, c});
        minC = std::min(minC, c);
        maxC = std::max(maxC, c);
        const float a = helper.calcAvgDistance(k.id);
        // -1 marks a keyframe without a usable average distance. It cannot clash with a real
        // value, since a squared difference is never negative, and it is kept out of minS and maxS
        // so that it does not distort the scale.
        float s = -1.f;
        if (a > 0.f) {
            s = (refDistance - a) * (refDistance - a);
            minS = std::min(minS, s);
            maxS = std::max(maxS, s);
        }
        scales.push_back(Helper::KeyframeScore{k.id, s});
    }
    // Equal scores would make the range 0 and the division below invalid, so 1 stands in. All
    // candidates then get the same term: 1 for distance and scale, 0 for coverage.
    const float rangeD = maxD - minD != 0.f ? maxD - minD : 1.f;
    const float rangeC = maxC - minC != 0.f ? maxC - minC : 1.f;
    const float rangeS = maxS - minS != 0.f ? maxS - minS : 1.f;
    const auto& weights = mDensifierConfig.KeyframeEval;
    // The lists were filled together in one loop, so index i means the same keyframe in each; the
    // id checks report it if that ever stops being true.
    for (uint32_t i = 0; i < distances.size(); ++i) {
        if (!(distances[i].id == coverages[i].id))
            AR_REPORT("distanceIdMap[i].id == coverageIdMap[i].id");
        if (!(distances[i].id == scales[i].id))
            AR_REPORT("distanceIdMap[i].id == scaleIdMap[i].id");
        // Distance and scale are inverted because small values are better, while coverage is not.
        // Distances 1, 2 and 5 have a range of 4 and give 1, 0.75 and 0.
        const float ds = 1.f - (distances[i].score - minD) / rangeD;
        const float cs = (coverages[i].score - minC) / rangeC;
        const float ss = scales[i].score == -1.f ? 0.f : 1.f - (scales[i].score - minS) / rangeS;
        const float score = (weights.distanceWeight * ds + weights.overlapWeight * cs) + weights.scaleWeight * ss;
        combined.push_back(Helper::KeyframeScore{distances[i].id, score});
    }
    std::sort(combined.begin(), combined.end(),
              [](const Helper::KeyframeScore& a, const Helper::KeyframeScore& b) { return a.score > b.score; });
    // The position matters to extractNewPoints: index 0 is the reference, index 1 the partner
    // searched along the epipolar line, and the rest only verify the candidates found there.
    mDensificationFrames.push_back(ref);
    for (const Helper::KeyframeScore& k : combined)
        mDensificationFrames.push_back(helper.findKeyframeInfo(k.id));
}

// Searches candidates for each keypoint in the best partner, verifies them in the remaining
// frames, keeps the best one and checks it against stereo partners. Keypoints are handled in
// parallel, and the surviving points replace mNewPoints at the end.
void MapPointsDensifier::extractNewPoints() {
    const uint32_t n = mDensificationFrames.size();
    // n includes the reference, so a minimum of 3 asks for two partners. The n <= 1 test also
    // protects the later access to frame 1 when the configured minimum is low.
    if (n <= 1 || int64_t(mDensifierConfig.minNumObservations) > int64_t(n))
        return;
    mTiming.beginSection(true);
    const Helper::KeyframeInfo* reference = mDensificationFrames[0];
    mKeypoints.clear();
    if (reference->camera)
        mHelpers[0]->detectKeypoints(reference, *reference->camera, mKeypoints);
    mAsyncEvent.mappointDensifier_numMappointsCandidate = int32_t(mKeypoints.size());

    // weight_i = 1 - (d_i - dmin) / dmax: the nearest partner 1; every partner
    // on the reference's centre (dmax 0) 1 as well.
    AR::Common::Vector<float> weights;
    weights.resize(n);
    float dmin = 1e9f, dmax = 0.f;
    for (uint32_t i = 1; i < n; ++i) {
        const float d = distance(*reference, *mDensificationFrames[i]);
        weights[i] = d;
        dmin = std::min(dmin, d);
        dmax = std::max(dmax, d);
    }
    // Distances 2, 3 and 5 give 1, 0.8 and 0.4: the farthest partner keeps dmin / dmax and does
    // not drop to 0 here. weights[0] belongs to the reference and is not read.
    for (uint32_t i = 1; i < n; ++i)
        weights[i] = dmax > 0.f ? 1.f - (weights[i] - dmin) / dmax : 1.f;

    Helper::PointDataVector results;
    // One entry per keypoint lets the workers write without a lock, each to its own index. Entries
    // left untouched are dropped later by their position of -1e6 on all axes, so a fresh PointData
    // has to carry that position.
    results.resize(mKeypoints.size());
    Helper::PointDataVector candidates[NUM_WORKER_SLOTS];
    // Scratch lists per worker slot, reused from keypoint to keypoint; that is why perKeypoint
    // clears them before anything else.
    Helper::ScoreIndexMapVector scores[NUM_WORKER_SLOTS], maxima[NUM_WORKER_SLOTS];
    const float nccThreshold = float(mDensifierConfig.PointEval.nccThreshold);
    const float scoreThreshold = float(mDensifierConfig.PointEval.scoreThreshold);
    const int minNumObservations = mDensifierConfig.minNumObservations;
    const float nearFactor = mDensifierConfig.minFactDepth;
    const bool rollingShutter = isRollingShutter(*reference) && isRollingShutter(*mDensificationFrames[1]);

    const auto perKeypoint = [&](size_t k, int slot) {
        Helper& helper = *mHelpers[slot + 1];
        Helper::PointDataVector& list = candidates[slot];
        list.adjustBlock(256);
        list.clear();
        scores[slot].clear();
        maxima[slot].clear();
        const Vec2F keypoint = mKeypoints[uint32_t(k)];
        // After an exit request the remaining keypoints are still drawn, but each returns here at
        // once. Points finished before that are kept.
        if (mShallExitASAP.load()) {
            AR_LOG_INFO("MapPointsDensifier::extractNewPoints(): Leaving early due to shallExitASAP()");
            return;
        }
        if (rollingShutter)
            helper.searchEpipolarLineWithNCCrollingshutter(reference, keypoint, mDensificationFrames[1], weights[1],
                                                           kLeastMatchScore, nearFactor, list);
        else
            helper.searchEpipolarLineWithNCCnew(reference, keypoint, mDensificationFrames[1], weights[1],
                                                kLeastMatchScore, nearFactor, list);
        for (uint32_t j = 2; j < n; ++j)
            helper.verifyCandidatesWithNCC(reference, mDensificationFrames[j], keypoint, weights[j], kLeastMatchScore,
                                           list);
        // An empty score list means that no candidate passed the thresholds; the keypoint then
        // leaves its result entry untouched.
        calculateFinalScores(list, nccThreshold, scoreThreshold, minNumObservations, scores[slot]);
        if (scores[slot].empty())
            return;
        helper.calculateLocalMaxima(scores[slot], maxima[slot]);
        // The index -1 is set beforehand so that a search without a winner can be told from one
        // that picked candidate 0.
        Helper::ScoreIndexMap best;
        best.index = -1;
        helper.fillScoreMap(maxima[slot], best);
        if (best.index == -1)
            return;
        Helper::PointDataVector output;
        output.adjustBlock(1);
        helper.extractPoint(list, best, nccThreshold, output);
        if (output.empty())
            return;
        Helper::PointData& p = output[0];
        // Both views of a stereo pair must agree with the point; each pair is
        // tested from both sides with its own cameras and correctors.
        for (uint32_t i = 0; i < p.observations.size(); ++i) {
            Helper::Observation& oi = p.observations[i];
            const Helper::KeyframeInfo& ki = *oi.keyframe;
            for (const KeyframeId& q : ki.stereoPairIds) {
                if (q == ki.id)
                    continue;
                // Stays null when the stereo partner does not observe this point; the pair then
                // cannot be compared and the observation keeps its score.
                Helper::Observation* oj = nullptr;
                for (Helper::Observation& o : p.observations)
                    if (o.keyframe->id == q) {
                        oj = &o;
                        break;
                    }
                if (!oj)
                    continue;
                const Helper::KeyframeInfo& kj = *oj->keyframe;
                // The inverses map world to camera, so the z component of the transformed point is
                // its depth in each view.
                const Pose wi = ki.pose.inverse(), wj = kj.pose.inverse();
                float error = 0.f;
                const bool ok =
                    ki.camera && kj.camera &&
                    AR::CV::StereoRigUtils<float>::computeStereoCorrespondenceError(
                        oi.pixel, oj->pixel, ki.camera->getIntrinsics(), kj.camera->getIntrinsics(), wi, wj,
                        (wi * p.position)[2], (wj * p.position)[2], error, &ki.camera->getRSCorrector(),
                        &kj.camera->getRSCorrector(), &ki.cameraVelocity, &kj.cameraVelocity);
                // Also taken when a camera is missing, the computation fails or the error is NaN,
                // because the comparison is then not true. Zeroing both scores makes
                // addNewPointsToMap skip these two observations, while the point can live on
                // through its others.
                if (!(ok && mEpipolarPixDistanceThreshold > error)) {
                    oi.score = 0.f;
                    oj->score = 0.f;
                }
            }
        }
        results[uint32_t(k)] = p;
        AR_LOG_VERBOSE("MapPointsDensifier::extractNewPoints(): Found new point at <%3d, %3d> in kf %d",
                       int(list[0].observations[0].pixel[0]), int(list[0].observations[0].pixel[1]),
                       int(reference->id.getUniqueId().get()));
    };

    {
        const unsigned count = unsigned(mKeypoints.size());
        // Shared counter that hands out keypoint indices. Relaxed order is enough because it only
        // has to give each index once; the results are read after the dispatch returns. The
        // dispatch must not return earlier than its workers, since the lambdas hold references to
        // locals.
        std::atomic<unsigned> next{0};
        AR::Common::ScopedObject<AR::Common::SharedWorkerPool> pool =
            AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
        pool->realDispatch(
            [&](int worker) {
                const int slot = worker >= 0 && worker < NUM_WORKER_SLOTS ? worker : 0;
                for (;;) {
                    // With a count of 3 the workers draw 0, 1 and 2 between them; each worker
                    // stops at its first value of 3 or more.
                    const unsigned i = next.fetch_add(1, std::memory_order_relaxed);
                    if (i >= count)
                        return;
                    perKeypoint(i, slot);
                }
            },
            AR::Common::WORKERPOOL_MULTI_THREADED, NUM_WORKER_SLOTS);
    }

    // Closes the gaps in place and keeps the keypoint order. If entries 0, 2 and 3 of four hold
    // points, they end up at 0, 1 and 2 and kept is 3. The exact comparison works because -1e6 is
    // representable as a float.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < results.size(); ++i) {
        const Vec3F& x = results[i].position;
        if (x[0] == -1e6f && x[1] == -1e6f && x[2] == -1e6f)
            continue;
        if (kept != i)
            results[kept] = results[i];
        ++kept;
    }
    results.resize(kept);
    mNewPoints.swap(results);
    mTiming.endSection();
    AR_LOG_INFO("MapPointsDensifier::extractNewPoints(): Found %zu new points in %.2fms using keyframe 1 as reference",
                size_t(mNewPoints.size()), double(mTiming.getDurationMilliseconds()));
}

// Inserts the points only if the map is the one that was read out.
void MapPointsDensifier::executeWriteBack(SourceMap* sourceMap) {
    if (!sourceMap)
        return;
    if (!mWorkMapId.isValid()) {
        AR_LOG_ERROR("MapPointsDensifier::executeWriteBack(): currentMapId is invalid");
        return;
    }
    const MapId& mapId = sourceMap->getMapInfo().id;
    if (!(mWorkMapId.id == mapId.id)) {
        AR_LOG_ERROR("MapPointsDensifier::executeWriteBack(): MapId does not match ('%s' vs '%s')",
                     nameOr(mWorkMapId), nameOr(mapId));
        return;
    }
    addNewPointsToMap(sourceMap, mNewPoints);
    // Stored even when no point was added, so that the next run chooses a larger id instead of
    // repeating this reference.
    getMapData(mWorkMapId).lastReferenceKeyframe = mReferenceKeyframe.getUniqueId().get();
    if (mSliceListener)
        mSliceListener->listen(*mSlice);
}

// Turns the found points into map points with observations. Points close to an existing one in the
// reference image are skipped, and keyframes are looked up again by id, since the map may have
// changed since the read-out.
void MapPointsDensifier::addNewPointsToMap(SourceMap* sourceMap, const Helper::PointDataVector& points) {
    SourceKeyframeSet& keyframes = sourceMap->getKeyframeSet();
    SourceMapPointSet& pointSet = sourceMap->getMapPointSet();
    const SourceKeyframe* ref = keyframes.getKeyframe(mReferenceKeyframe);
    if (!ref) {
        AR_LOG_VERBOSE("MapPointsDensifier::addPointsToMap(): Not adding any of the %zu 3D points, since reference "
                       "keyframe %d has been removed from the map",
                       size_t(points.size()), int(mReferenceKeyframe.getUniqueId().get()));
        return;
    }
    Vec2F size(0.f, 0.f);
    if (ref->getCamera())
        size = ref->getCamera()->getIntrinsics().getSize();
    // Built for the first reference's image size, again for a reference of another size.
    if (!mPointQuadTree || !(mTreeSize == size)) {
        // Without a usable image size no tree is built, and the duplicate test below is skipped
        // for this reference.
        mPointQuadTree.reset();
        if (size[0] > 0.f && size[1] > 0.f) {
            mPointQuadTree.reset(new QuadTree(Vec2F(size[0] * 0.5f, size[1] * 0.5f), size, kQuadTreeBytes,
                                              "MapPointsDensifier"));
            mTreeSize = size;
        }
    }
    std::unordered_set<uint64_t> stored; // the tree does not return a point at the query's own position
    if (mPointQuadTree) {
        // The tree outlives the call, so it is emptied before each refill; points of an earlier
        // reference would otherwise block new ones here.
        mPointQuadTree->reset();
        const auto* root = mPointQuadTree->getRoot();
        for (const SourceKeyframe::Observation& record : ref->getObservations()) {
            // Only a valid map point that is an inlier on both the keyframe's and the map point's
            // side may block a new one; outliers leave their place free.
            if (!record.inlier)
                continue;
            const SourceMapPoint* mp = pointSet.getMapPoint(record.mapPointId);
            if (!mp || !mp->getIsValid())
                continue;
            const SourceMapPoint::Observation* o = mp->getObservation(record.observationId);
            if (!o || !o->isInlier())
                continue;
            const Vec2F& p = o->location;
            // The lower bound is exclusive and the upper one inclusive, so a location exactly on
            // rangeMin is logged instead of added. NaN coordinates fail the comparisons too and
            // never reach the tree.
            const bool inside = root->rangeMin[0] < p[0] && p[0] <= root->rangeMax[0] && root->rangeMin[1] < p[1] &&
                                p[1] <= root->rangeMax[1];
            if (inside && mPointQuadTree->addPoint(&p)) {
                stored.insert(pixelKey(p));
                continue;
            }
            AR_LOG_ERROR("MapPointsDensifier::addNewPointsToMap(): Failed to add point <%.2f, %.2f> to quad-tree",
                         double(p[0]), double(p[1]));
        }
    }

    uint32_t created = 0, totalObservations = 0;
    struct Sighting {
        SourceKeyframe* keyframe;
        Vec2F pixel, ideal;
    };
    AR::Common::SmallVector<Sighting, 32> sightings;
    for (const Helper::PointData& p : points) {
        if (p.observations.empty())
            continue;
        // The first observation has to be the one in the reference keyframe, because its pixel is
        // compared with that keyframe's points. Accepted points are not put into the tree, so new
        // points are not tested against each other.
        const Vec2F& keypoint = p.observations[0].pixel;
        if (mPointQuadTree) {
            const Vec2F* near = nullptr;
            if (stored.count(pixelKey(keypoint)) != 0) {
                near = &keypoint;
            } else {
                const auto& nearest = mPointQuadTree->getKNearestNeighboursWithDistanceNR(&keypoint, 1);
                if (!nearest.empty() && nearest[0].distance < kDuplicateDistance)
                    near = nearest[0].point;
            }
            if (near) {
                AR_LOG_VERBOSE("MapPointsDensifier::addPointsToMap(): Not adding point at <%d, %d>, since there is "
                               "already a point at <%d, %d> in keyframe %d",
                               int(keypoint[0]), int(keypoint[1]), int((*near)[0]), int((*near)[1]),
                               int(mReferenceKeyframe.getUniqueId().get()));
                continue;
            }
        }
        // The observations first: a point whose confirming keyframes have all
        // gone since the read-out (or none of whose sightings undistorts)
        // would be stored with no observation, where no lookup finds it and
        // nothing adjusts it; it is not made.
        sightings.clear();
        for (const Helper::Observation& o : p.observations) {
            // Written as a negation so that a NaN score is skipped along with zero and negative
            // ones. Zero is what a failed stereo check leaves behind.
            if (!(o.score > 0.f))
                continue;
            SourceKeyframe* kf = o.keyframe ? keyframes.getKeyframe(o.keyframe->id) : nullptr;
            if (!kf) {
                AR_LOG_ERROR("MapPointsDensifier::addPointsToMap(): Could not find keyframe %zu",
                             size_t(o.keyframe ? o.keyframe->id.getUniqueId().get() : 0));
                continue;
            }
            // Each observation is undistorted with its own keyframe's camera.
            const FullCameraPtr& camera = kf->getCamera();
            if (!camera)
                continue;
            Vec2F ideal;
            const AR::CV::RollingShutterCorrector<float>& rs = camera->getRSCorrector();
            if (rs.rsCorrectionEnable) {
                // The map keyframe's pose is applied directly to get the depth, unlike the
                // helper's pose, which has to be inverted first.
                const float depth = (kf->getPose() * p.position)[2];
                Vec3F pointGS;
                Vec2F pixelGS;
                // Only the ideal coordinates are used further; the corrected point and pixel are
                // outputs the call requires.
                if (!rs.correct(pointGS, pixelGS, ideal, o.pixel, depth, camera->getIntrinsics(), kf->velocity))
                    continue;
            } else if (!camera->getIntrinsics().tryPixel2ideal(o.pixel, ideal)) {
                continue;
            }
            sightings.push_back(Sighting{kf, o.pixel, ideal});
        }
        if (sightings.empty())
            continue;
        SourceMapPoint::Ptr mp = pointSet.createMapPoint(0, -1, false, true);
        if (!mp) {
            AR_REPORT("tmpPoint");
            AR_LOG_ERROR("MapPointsDensifier::addPointsToMap(): createmappoint returned null");
            continue;
        }
        mp->position = p.position;
        ++mp->positionRevision;
        mp->hasKnownPosition = true;
        mp->originKind = 1;
        // The point joins the set before any observation is linked, so a refused point leaves no
        // trace in the keyframes.
        if (!pointSet.addMapPoint(mp)) {
            AR_LOG_ERROR("MapPointsDensifier::addPointsToMap(): createmappoint returned null");
            continue;
        }
        totalObservations += p.observations.size();
        ++created;
        for (const Sighting& o : sightings)
            MapCommandAddKeyframeBase::addObservationPair(*mp, *o.keyframe, o.pixel, o.ideal, 0.0f);
    }
    if (!points.empty()) {
        sourceMap->mapChangeCount++;
        sourceMap->incMapRev("MapPointsDensifier", false);
    }
    // Counts the points that really entered the map: of 10 points with 3 near existing ones and 1
    // without a usable sighting, 6 are reported if the rest are accepted.
    mAsyncEvent.mappointDensifier_numMappointsAdded = int32_t(created);
    AR_LOG_INFO("MapPointsDensifier::addPointsToMap(): Created %u new MapPoints (%zu keypoints, %zu 3D points) and %u "
                "observations with using ref-kf %d",
                created, size_t(mKeypoints.size()), size_t(points.size()), totalObservations,
                int(mReferenceKeyframe.getUniqueId().get()));
}

} // namespace Mapper
} // namespace SLAM
