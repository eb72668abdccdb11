/*
 * Searches for map points in keyframes that do not observe them yet and adds the matches as
 * observations. estimatePriority tells whether a keyframe is waiting, executeReadOut copies the
 * surroundings of the next one, executeProcessing searches that copy, and executeWriteBack changes
 * the live map. Results travel between the last two as ids and pixel locations, and are looked up
 * again at write-back because the live map may have changed meanwhile. MapData keeps the progress
 * of each map: the last keyframe visited and when each point was last searched.
 */
#include "SLAM/Mapper/MapPointObservationFinder.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/Stereo/StereoRigUtils.h"
#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

constexpr const char* TASK_NAME = "MapPointObservationFinder";
// Doubles as the mark for a walk over the keyframes that has not started.
constexpr uint16_t INVALID_KEYFRAME_UID = KeyframeId::INVALID_UNIQUEID.get();
// Size of the two fixed arrays in processMapPoint that note what a contradicting match would
// retract.
constexpr uint32_t MAX_REMEMBERED = 2;

// Level 0 of the copy keyframe's images, or null.
const AR::CV::Image8* firstImage(const Keyframe& keyframe) {
    if (!keyframe.cameraImage || keyframe.cameraImage->numLevels() == 0)
        return nullptr;
    const AR::CV::Image8& image = keyframe.cameraImage->level(0);
    return image.pixels() && image.width() > 0 && image.height() > 0 ? &image : nullptr;
}

// The depth of a world point in the camera of a world-to-camera pose.
float depthIn(const Pose& worldToCamera, const AR::Math::Vec3F& x) {
    // Only the third row of the rotation matters for z. With the identity rotation and a z
    // translation of 1, a point at z = 4 has depth 5.
    const auto& r = worldToCamera.rotation().matrix();
    return r(2, 0) * x[0] + r(2, 1) * x[1] + r(2, 2) * x[2] + worldToCamera.translation()[2];
}

// The point's observation in the keyframe of that unique id, or null.
const MapPoint::Observation* observationIn(const MapPoint& point, uint16_t keyframeUid) {
    for (const MapPoint::Observation& o : point.observations)
        if (o.keyframeId.get() == keyframeUid)
            return &o;
    return nullptr;
}

} // namespace

void MapPointObservationFinder::MapData::reset(uint16_t number) {
    mapNumber = number;
    lastProcessed.clear();
    removalsSeen = 0;
    numObservationsFound = 0;
    lastKeyframeUid = INVALID_KEYFRAME_UID;
    // -1 means that no read-out has been recorded as fruitless; real values are keyframe counts
    // from 0 up.
    fruitlessAtKeyframesAdded = -1;
}

// mParams and mConfig point into the caller's configuration, which therefore has to outlive this
// object. The map copy is allocated once and refilled by each read-out.
MapPointObservationFinder::MapPointObservationFinder(Config_Vesk& config, KPI* kpi)
    : mParams(&config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder), mConfig(&config),
      mMapPointFinder(config), mMapCopier(new MapCopier(config, kpi)), mMapCopy(new Map()) {}

MapPointObservationFinder::~MapPointObservationFinder() = default;

const char* MapPointObservationFinder::getTaskName() const {
    return TASK_NAME;
}

bool MapPointObservationFinder::isEnabled() const {
    return mParams->enabled;
}

// Fractions are cut off, so 2.7 gives 2 and 0.5 gives 0. Zero, negative values and NaN give 3. The
// upper bound is 2^31, the first value past the int range, where the conversion would be
// undefined.
int MapPointObservationFinder::searchRadius() const {
    const float r = mParams->inlierObservationRadius;
    // A value no int holds (infinity included) falls back as one not above 0 does.
    return r > 0.f && r < 2147483648.f ? int(r) : 3;
}

// Creates the entry on first use. The data sits behind a pointer, so a reference stays valid when
// other maps are added. The key leaves out the instance number, which is why callers compare
// mapNumber themselves.
MapPointObservationFinder::MapData& MapPointObservationFinder::getMapData(const MapId& mapId) {
    std::unique_ptr<MapData>& entry = mMapData[mapId.id];
    if (!entry)
        entry.reset(new MapData());
    return *entry;
}

// Returns 0 when there is nothing to do and at least 0.6 when a keyframe is waiting. It also
// stores the summary and may reset the map's progress, so it is not a pure query.
float MapPointObservationFinder::estimatePriority(const MapSummary& summary) {
    mMapSummary = summary;
    MapData& data = getMapData(summary.mapId);
    // A new map under a known name: its keyframe ids start again, so the old
    // walk position would hold the task back until they passed it.
    if (data.mapNumber != summary.mapId.instance)
        data.reset(summary.mapId.instance);
    if (summary.numKeyframes <= 2)
        return 0.f;
    // Too few live keyframes at the last read-out: nothing changes before a keyframe is added.
    if (data.fruitlessAtKeyframesAdded >= 0 && int64_t(summary.numKeyframesAdded) <= data.fruitlessAtKeyframesAdded)
        return 0.f;
    // Before the first visit there is no id to compare with, so a valid last keyframe is enough.
    if (data.lastKeyframeUid == INVALID_KEYFRAME_UID)
        return summary.lastKeyframeId.isUniqueIdValid() ? 0.6f : 0.f;
    if (summary.lastKeyframeId.getUniqueId().get() > data.lastKeyframeUid) {
        // Each call that finds work raises the next result, so a passed-over task gains weight:
        // 0.6, 0.65, 0.7 and so on for wait counts 0, 1, 2.
        const float priority = 0.6f + 0.05f * float(mStats.waitCount);
        ++mStats.waitCount;
        return priority;
    }
    return 0.f;
}

void MapPointObservationFinder::executeReadOut(SourceMap* sourceMap) {
    const MapId& id = sourceMap->getMapInfo().id;
    MapData& data = getMapData(id);
    // Repeated from estimatePriority, since this map may have been replaced after the summary was
    // made.
    if (data.mapNumber != id.instance)
        data.reset(id.instance);
    // Search times of points that no longer exist are dropped, otherwise the table would keep
    // growing with dead ids.
    if (sourceMap->getMapPointSet().pointsRemovedSince(data.removalsSeen)) {
        // Kept in key order: the survivors go over in that order.
        AR::Common::Map<uint32_t, int32_t> kept;
        for (const auto& entry : data.lastProcessed)
            if (sourceMap->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(entry.first))))
                kept.insert(entry);
        data.lastProcessed.swap(kept);
    }
    const SourceKeyframeSet& keyframes = sourceMap->getKeyframeSet();
    if (keyframes.getStats().numWithoutLoadedFlag <= 2) {
        // Remembers the count at which there was too little to work on. If it is 12,
        // estimatePriority returns 0 for a summary with 12 added keyframes and goes on with its
        // checks at 13.
        data.fruitlessAtKeyframesAdded = int64_t(keyframes.getStats().numEverAdded);
        return;
    }
    data.fruitlessAtKeyframesAdded = -1;
    mNumObservationsAdded = 0;
    // The walk goes up through the unique ids, one keyframe per read-out; loaded keyframes are
    // passed over as centres.
    const KeyframeId next = keyframes.getSmallestNonLoadedIdLargerThan(KeyframeId::UniqueId(data.lastKeyframeUid));
    if (!next.isUniqueIdValid())
        return;
    // Stored before any processing, so a keyframe whose search finds nothing is not picked again.
    data.lastKeyframeUid = next.getUniqueId().get();
    mMapCopier->copyAroundMaster(*sourceMap, next, *mMapCopy, TASK_NAME);
    AR_LOG_VERBOSE("MapPointObservationFinder::executeReadOut(): Selecting keyframe %d as reference (created copy "
                   "with %zu keyframes and %zu map points)",
                   int(data.lastKeyframeUid), size_t(mMapCopy->keyframes.size()), size_t(mMapCopy->mapPoints.size()));
    // executeProcessing has no access to the source map and finds the matching MapData through
    // this id.
    if (mMapCopy->mapPoints.size() > 0)
        mWorkMapId = id;
    // Retractions are cleared here and new links at the start of executeProcessing, so both last
    // until write-back has used them.
    mOutlierObservations.clear();
}

// Splits the points into those never searched and those searched at least minUrgency keyframes
// ago. Time is counted in keyframes added: with now = 50 and a last search at 42 the urgency is 8,
// which a minimum of 10 leaves out of this round.
void MapPointObservationFinder::calculateUrgencies(const AR::Common::Vector<MapPoint>& points,
                                                   const AR::Common::Map<uint32_t, int32_t>& lastProcessed,
                                                   int32_t now, int32_t minUrgency) {
    mUnprocessedPoints.clear();
    // Assigning an empty queue discards whatever the previous run left in it.
    mUrgencies = decltype(mUrgencies)();
    for (const MapPoint& point : points) {
        const uint32_t uid = point.getUniqueId().get();
        const auto seen = lastProcessed.find(uid);
        if (seen == lastProcessed.end()) {
            mUnprocessedPoints.push_back(uid);
            continue;
        }
        const int32_t urgency = now - seen->second;
        if (urgency >= minUrgency) {
            MapPtUrgency u;
            u.mapPointId = uid;
            u.urgency = urgency;
            mUrgencies.push(u);
        }
    }
}

// Reads the copy and writes only this object's own state, so the live map is untouched until
// executeWriteBack.
void MapPointObservationFinder::executeProcessing() {
    MapData& data = getMapData(mWorkMapId);
    // The same counter that lastProcessed stores, taken from the copy so that it stays fixed
    // during the run.
    const int32_t now = int32_t(mMapCopy->keyframeStats.numEverAdded);
    mNewLinks.clear();
    calculateUrgencies(mMapCopy->mapPoints, data.lastProcessed, now, mParams->minUrgency);
    while (!mUnprocessedPoints.empty() || !mUrgencies.empty()) {
        uint32_t uid;
        // Points never searched come first, taken from the back of the list; the queue is used
        // once they are gone.
        if (!mUnprocessedPoints.empty()) {
            uid = mUnprocessedPoints.back();
            mUnprocessedPoints.pop_back();
        } else {
            uid = mUrgencies.top().mapPointId;
            mUrgencies.pop();
        }
        const MapPoint* point = mMapCopy->getMapPoint(MapPointId::UniqueId(uid));
        if (!point)
            continue;
        // Counted before the search, so a fruitless one waits its turn too.
        data.lastProcessed[uid] = now;
        data.numObservationsFound += int32_t(processMapPoint(*mMapCopy, *point));
    }
}

// Leaves in mSelectedKeyframes the ids of the copied keyframes that do not observe the point yet.
// Both members are scratch space, overwritten for each point.
void MapPointObservationFinder::selectKeyframesAndObservations(
    const AR::Common::SmallVector<Keyframe, Map::MAX_KEYFRAMES>& keyframes,
    const AR::Common::ArrayView<const MapPoint::Observation>& observations) {
    mObservingKeyframes.clear();
    mSelectedKeyframes.clear();
    for (const MapPoint::Observation& o : observations)
        mObservingKeyframes.insert(o.keyframeId.get());
    if (keyframes.size() == 0 || keyframes.size() == mObservingKeyframes.size())
        return;
    for (const Keyframe& keyframe : keyframes)
        if (mObservingKeyframes.count(keyframe.getUniqueId().get()) == 0)
            mSelectedKeyframes.push_back(keyframe.getUniqueId().get());
}

ObservedMapPoint::STATUS MapPointObservationFinder::locateMapPoint(const Keyframe& keyframe,
                                                                   const AR::CV::Camera<float>& camera,
                                                                   const MapPoint& point, const Map& map,
                                                                   int radius, MapPointFinder::METHOD method,
                                                                   AR::Math::Vec2F& location) {
    const AR::CV::Image8* image = firstImage(keyframe);
    // A missing image or camera is reported like a point out of view, so the caller needs just one
    // test for success.
    if (!image || !keyframe.camera)
        return ObservedMapPoint::NOT_VISIBLE;
    float score = 0.f;
    return mMapPointFinder.locatePointTracker(keyframe.pose, camera, *image, 0, point, map, nullptr, radius, location,
                                              nullptr, score, method, keyframe.camera->getRSCorrector(),
                                              keyframe.velocity);
}

// Tries the point in each selected keyframe and returns how many matches were accepted. With the
// stereo test on, a match must also agree with what the keyframe's rig partners see. A match
// counted here can still lose its valid flag in a later turn of the loop.
uint32_t MapPointObservationFinder::processMapPoint(const Map& copy, const MapPoint& point) {
    selectKeyframesAndObservations(copy.keyframes, point.observations);
    if (mSelectedKeyframes.empty())
        return 0;
    const int radius = searchRadius();
    const MapPointFinder::METHOD method = mConfig->SLAM.MapPointFinder.patchWarpingMethod;
    const Config_Mapper& mapper = mConfig->SLAM.Mapper;
    // Both switches must be on; otherwise a located point is accepted without comparing it to the
    // partners.
    const bool stereoTest = mapper.Stereo.enabled && mParams->epipolarConstraintEnabled;
    const float threshold = mapper.Stereo.epipolarPixDistanceThreshold;
    uint32_t added = 0;
    for (const uint16_t kUid : mSelectedKeyframes) {
        const Keyframe* k = copy.getKeyframe(KeyframeId::UniqueId(kUid));
        if (!k || !firstImage(*k) || !k->camera)
            continue;
        const AR::CV::Camera<float>& camera = k->camera->getIntrinsics();
        AR::Math::Vec2F found;
        if (locateMapPoint(*k, camera, point, copy, radius, method, found) != ObservedMapPoint::LOCATED)
            continue;

        const KeyframeUniqueIdStereoVector partners = copy.getStereoPairKeyframeIds(KeyframeId::UniqueId(kUid));
        bool hasPartner = false;
        // A partner counts only if it is another keyframe and is part of the copy, because its
        // pose and camera are needed below.
        for (const KeyframeId::UniqueId& p : partners)
            hasPartner = hasPartner || (p.get() != kUid && copy.getKeyframe(p));
        // Starts as true, so a match stands unless a partner contradicts it; a partner that has
        // not seen the point says nothing against it.
        bool consistent = true;
        const MapPoint::Observation* rememberedObservations[MAX_REMEMBERED];
        size_t rememberedLinks[MAX_REMEMBERED];
        uint32_t numObservations = 0, numLinks = 0;
        if (stereoTest && hasPartner) {
            const float depthK = depthIn(k->pose, point.position);
            for (const KeyframeId::UniqueId& pUid : partners) {
                const Keyframe* p = pUid.get() != kUid ? copy.getKeyframe(pUid) : nullptr;
                if (!p || !p->camera)
                    continue;
                const AR::CV::Camera<float>& cameraP = p->camera->getIntrinsics();
                const float depthP = depthIn(p->pose, point.position);
                // Checks the new match against one location in the partner image, using both
                // cameras, poses and depths. A failed computation counts as disagreement.
                auto agrees = [&](const AR::Math::Vec2F& inP) {
                    float error = 0.f;
                    const bool ok = AR::CV::StereoRigUtils<float>::computeStereoCorrespondenceError(
                        found, inP, camera, cameraP, k->pose, p->pose, depthK, depthP, error,
                        &k->camera->getRSCorrector(), &p->camera->getRSCorrector(), &k->velocity, &p->velocity);
                    return ok && error < threshold; // never for NaN
                };
                if (const MapPoint::Observation* o = observationIn(point, pUid.get())) {
                    // Noted whether or not it agrees, since a later partner may still break
                    // consistency and then all noted entries are retracted. For the same reason
                    // the loop goes on after a disagreement and skips just the error computation.
                    if (numObservations < MAX_REMEMBERED)
                        rememberedObservations[numObservations++] = o;
                    if (consistent)
                        consistent = agrees(o->location);
                }
                // Matches from earlier turns of this run are not in the copy's observations, so
                // they are looked up here. This is how the two images of a stereo pair get
                // compared when both are new.
                for (size_t i = 0; i < mNewLinks.size(); ++i) {
                    const NewLink& link = mNewLinks[i];
                    if (link.mapPointId != point.getUniqueId().get() || link.keyframeId != pUid.get())
                        continue;
                    if (numLinks < MAX_REMEMBERED)
                        rememberedLinks[numLinks++] = i;
                    if (consistent)
                        consistent = agrees(link.location);
                    // A point is searched once per keyframe in a run, so there is no second link
                    // to find for this pair.
                    break;
                }
            }
        }
        if (consistent) {
            NewLink link;
            link.mapPointId = point.getUniqueId().get();
            link.keyframeId = kUid;
            link.location = found;
            link.valid = true;
            mNewLinks.push_back(link);
            ++added;
        } else {
            // When two views disagree, nothing tells which one is wrong, so both are given up. If
            // the left match was linked first and the right one contradicts it, the left link
            // turns invalid and the right one is not stored.
            for (uint32_t i = 0; i < numObservations; ++i)
                mOutlierObservations.push_back(
                    std::make_pair(MapPointId(point.getUniqueId()), *rememberedObservations[i]));
            // Marked rather than erased, which keeps the other indices into mNewLinks correct.
            for (uint32_t i = 0; i < numLinks; ++i)
                mNewLinks[rememberedLinks[i]].valid = false;
        }
    }
    return added;
}

// Applies the retractions first and the new links after them. Entries whose keyframe or point has
// vanished since the copy was made are skipped.
void MapPointObservationFinder::executeWriteBack(SourceMap* sourceMap) {
    SourceKeyframeSet& keyframes = sourceMap->getKeyframeSet();
    SourceMapPointSet& points = sourceMap->getMapPointSet();
    for (const auto& entry : mOutlierObservations) {
        const KeyframeId keyframeId{KeyframeId::UniqueId(entry.second.keyframeId)};
        const SourceKeyframe* keyframe = keyframes.getKeyframe(keyframeId);
        if (!keyframe)
            continue;
        sourceMap->makeObservationOutlier(entry.first, ObservationId(entry.second.observationId),
                                          keyframe->getId());
    }
    for (const NewLink& link : mNewLinks) {
        if (!link.valid)
            continue;
        SourceKeyframe* keyframe = keyframes.getKeyframe(KeyframeId(KeyframeId::UniqueId(link.keyframeId)));
        SourceMapPoint* point = points.getMapPoint(MapPointId(MapPointId::UniqueId(link.mapPointId)));
        if (keyframe && point)
            addObservation(*point, *keyframe, link.location);
    }
    if (!mNewLinks.empty()) {
        AR_LOG_INFO("MapPointObservationFinder::executeWriteBack(): Added %zu observations", mNewLinks.size());
        sourceMap->incMapRev(TASK_NAME, false);
    }
    mAsyncEvent.mappointObservFinder_numObservationAdded = int32_t(mNewLinks.size());
    // Passes on the slice of the latest copy, even when the run added nothing.
    if (mSliceListener)
        mSliceListener->listen(mMapCopier->getSlice());
}

// Variant for callers that hold ids; it does nothing if either one is no longer in the map.
void MapPointObservationFinder::addObservation(SourceMap& sourceMap, const MapPointId& mapPointId,
                                               const KeyframeId& keyframeId, const AR::Math::Vec2F& location) {
    SourceMapPoint* point = sourceMap.getMapPointSet().getMapPoint(mapPointId);
    SourceKeyframe* keyframe = sourceMap.getKeyframeSet().getKeyframe(keyframeId);
    if (point && keyframe)
        addObservation(*point, *keyframe, location);
}

// Records the observation on both sides, in the point and in the keyframe. The checks come before
// the first change, so a rejected observation leaves no half-made link.
void MapPointObservationFinder::addObservation(SourceMapPoint& point, SourceKeyframe& keyframe,
                                               const AR::Math::Vec2F& location) {
    if (!point.getIsValid()) {
        AR_LOG_INFO("MapPointObservationFinder::addObservation(): Not adding observation to mapPt %d since it is an "
                    "outlier",
                    int(point.getId().getUniqueId().get()));
        return;
    }
    // A point has at most one observation per keyframe, and this one may have been added since the
    // copy was made.
    if (point.getObservationForKeyframe(keyframe.getId()))
        return;
    if (!keyframe.getCamera())
        return;
    const AR::CV::Camera<float>& camera = keyframe.getIntrinsicCamera();
    const AR::CV::RollingShutterCorrector<float>& rs = keyframe.getCamera()->getRSCorrector();
    AR::Math::Vec2F ideal;
    // Without rolling shutter correction the pixel converts directly to ideal coordinates. With
    // it, the shift depends on the keyframe's velocity and the point's depth, so both are passed
    // in. If either conversion fails, no observation is made.
    if (!rs.rsCorrectionEnable) {
        if (!camera.tryPixel2ideal(location, ideal))
            return;
    } else {
        AR::Math::Vec3F pointGS;
        AR::Math::Vec2F pixelGS;
        if (!rs.correct(pointGS, pixelGS, ideal, location, depthIn(keyframe.getPose(), point.getPosition()), camera,
                        keyframe.velocity))
            return;
    }
    // The point's side goes first because it issues the id that the keyframe's record needs. An
    // invalid id ends the call before the keyframe is touched.
    const ObservationId observationId = point.addObservation(&keyframe, location, ideal, 0.f);
    if (!observationId.isUniqueIdValid())
        return;
    SourceKeyframe::Observation record;
    record.mapPointId = point.getId();
    record.observationId = observationId;
    record.inlier = true;
    keyframe.addObservation(record);
    // Counted only once both sides are recorded; executeReadOut sets it back to 0.
    ++mNumObservationsAdded;
}

} // namespace Mapper
} // namespace SLAM
