#include "SLAM/MapCopier.h"

#include "SLAM/KPI.h"
#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace SLAM {

namespace {

const char* nameOf(const char* name) {
    return name ? name : "";
}

double secondsSinceStartup() {
    return AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup();
}

bool levelAbove(AR::Common::Logger::LEVEL level) {
    return AR::Common::Logger::getInstance().getLevel() > level;
}

} // namespace

MapCopier::MapCopier(const Config_Vesk& config, KPI* kpi)
    : masterKeyframe(KeyframeId::INVALID_UNIQUEID),
      maxKeyframes(config.SLAM.MapCopier.maxKeyframes >= 0 ? uint32_t(config.SLAM.MapCopier.maxKeyframes)
                                                           : SLICE_CAP),
      minObservationsRatio(config.SLAM.MapCopier.minObservationsRatio),
      minSharedObservations(config.SLAM.MapCopier.minSharedObservations),
      includeSecondLevelNeighbors(config.SLAM.MapCopier.includeSecondLevelNeighbors), kpi(kpi),
      numObservations(0), uncappedPointSlices(config.SLAM.uncappedPointSlices), keptSlots(0) {
    if (config.SLAM.MapCopier.maxKeyframes < 0)
        AR_LOG_ERROR("MapCopier: Vesk.SLAM.MapCopier.maxKeyframes is %d; %u keyframes are copied at most",
                     int(config.SLAM.MapCopier.maxKeyframes), unsigned(SLICE_CAP));
}

KeyframeId::UniqueId MapCopier::getMasterKeyframe() const {
    masterMutex.lock();
    const KeyframeId::UniqueId master = masterKeyframe;
    masterMutex.unlock();
    return master;
}

void MapCopier::setMasterKeyframe(KeyframeId::UniqueId master) {
    masterMutex.lock();
    masterKeyframe = master;
    masterMutex.unlock();
}

void MapCopier::copyFromSlice(SourceMap& sourceMap, Map& map, float times[NUM_STEPS]) {
    timing.beginSection(true);
    copySupportData(sourceMap, map);
    times[SUPPORT_DATA] = timing.getDurationMilliseconds(true);
    timing.beginSection(true);
    copySlicedMap(slice, slice.getKeyframeBits(), map);
    times[SLICED_MAP] = timing.getDurationMilliseconds(true);
    timing.beginSection(true);
    copyAnchorData(sourceMap, map);
    times[ANCHORS] = timing.getDurationMilliseconds(true);
}

void MapCopier::recordEvent(const char* event, float duration) {
    if (!kpi)
        return;
    const MapCopyEvent record{event, float(secondsSinceStartup()), duration};
    kpi->addMapCopyEvent(record);
}

void MapCopier::logWholeSliceSummary(const char* entryPoint, const char* name, const SourceMap& sourceMap,
                                     const Map& map, const float t[NUM_STEPS]) const {
    if (levelAbove(AR::Common::Logger::DEBUG))
        AR_LOG_INFO("MapCopier::%s(%s) [%.3f] %f + %f + %f + %f ms for %zu keyframes, %zu map-points, %zu "
                    "observations (source has %zu keyframes and %zu map-points), %zu anchors",
                    entryPoint, nameOf(name), secondsSinceStartup(), t[0], t[1], t[2], t[3],
                    size_t(map.keyframes.size()), size_t(map.mapPoints.size()), size_t(numObservations),
                    size_t(sourceMap.getNumKeyframes()), size_t(sourceMap.getNumMapPoints()),
                    size_t(map.anchors.size()));
}

bool MapCopier::copyAll(SourceMap& sourceMap, Map& map, const char* name) {
    float t[NUM_STEPS];
    timing.beginSection(true);
    sliceMaker.makeFull(&sourceMap, slice);
    if (!slice.getKeyframeIds().empty())
        setMasterKeyframe(slice.getKeyframeIds()[0].getUniqueId());
    t[MAKE_SLICE] = timing.getDurationMilliseconds(true);
    copyFromSlice(sourceMap, map, t);
    logWholeSliceSummary("copyAll", name, sourceMap, map, t);
    recordEvent("copyAll", t[0] + t[1] + t[2] + t[3]);
    return true;
}

bool MapCopier::copyAroundMaster(SourceMap& sourceMap, KeyframeId master, Map& map, const char* name) {
    float t[NUM_STEPS];
    timing.beginSection(true);
    if (sourceMap.getKeyframeSet().getKeyframe(master)) {
        sliceMaker.makeFromKeyframeNeighbours(&sourceMap, master, 0, std::min(maxKeyframes, SLICE_CAP),
                                              minSharedObservations, minObservationsRatio,
                                              includeSecondLevelNeighbors, slice);
        if (!slice.getKeyframeIds().empty())
            setMasterKeyframe(slice.getKeyframeIds()[0].getUniqueId());
    } else {
        // The previous slice names keyframes and points of the map it was made
        // from; made from another map it names nothing here (and its map may be gone).
        if (slice.getMap() != &sourceMap)
            slice.reset(&sourceMap);
        if (levelAbove(AR::Common::Logger::WARNING))
            AR_LOG_DEBUG("MapCopier::copyAroundMaster(%s): The master kf %d no longer exists, working with the previous "
                     "data",
                         nameOf(name), int(master.getUniqueId().get()));
    }
    t[MAKE_SLICE] = timing.getDurationMilliseconds(true);
    copyFromSlice(sourceMap, map, t);
    if (levelAbove(AR::Common::Logger::DEBUG))
        AR_LOG_INFO("MapCopier::copyAroundMaster(%s) [%.3f] %f + %f + %f + %f ms for %zu keyframes (master is %d), "
                    "%zu map-points, %zu observations (source has %zu keyframes and %zu map-points, %zu anchors)",
                    nameOf(name), secondsSinceStartup(), t[0], t[1], t[2], t[3], size_t(map.keyframes.size()),
                    int(master.getUniqueId().get()), size_t(map.mapPoints.size()), size_t(numObservations),
                    size_t(sourceMap.getNumKeyframes()), size_t(sourceMap.getNumMapPoints()),
                    size_t(map.anchors.size()));
    // This event leaves the anchors' time out.
    recordEvent("copyAroundMaster", t[0] + t[1] + t[2]);
    return true;
}

bool MapCopier::copyFromPoints(SourceMap& sourceMap, const MapPointIdVector& points, Map& map, const char* name) {
    float t[NUM_STEPS];
    timing.beginSection(true);
    const uint32_t n = uncappedPointSlices ? maxKeyframes : std::min(maxKeyframes, SLICE_CAP);
    sliceMaker.makeFromPoints(&sourceMap, points, n, minObservationsRatio, slice, false);
    if (!slice.getKeyframeIds().empty())
        setMasterKeyframe(slice.getKeyframeIds()[0].getUniqueId());
    t[MAKE_SLICE] = timing.getDurationMilliseconds(true);
    copyFromSlice(sourceMap, map, t);
    if (levelAbove(AR::Common::Logger::DEBUG))
        AR_LOG_INFO("MapCopier::copyFromPoints(%s) [%.3f] %f + %f + %f + %f ms for %zu keyframes (master is %d), "
                    "%zu map-points, %zu observations (source has %zu keyframes and %zu map-points), %zu anchors",
                    nameOf(name), secondsSinceStartup(), t[0], t[1], t[2], t[3], size_t(map.keyframes.size()),
                    map.keyframes.empty() ? -1 : int(map.keyframes[0].getUniqueId().get()),
                    size_t(map.mapPoints.size()), size_t(numObservations), size_t(sourceMap.getNumKeyframes()),
                    size_t(sourceMap.getNumMapPoints()), size_t(map.anchors.size()));
    if (levelAbove(AR::Common::Logger::INFO))
        for (const Keyframe& keyframe : map.keyframes)
            AR_LOG_VERBOSE("MapCopier::copyFromPoints keyframe ID in slice: %d", int(keyframe.getUniqueId().get()));
    recordEvent("copyFromPoints", t[0] + t[1] + t[2] + t[3]);
    return true;
}

bool MapCopier::copyFrames(SourceMap& sourceMap, const MapPointIdVector& points, Map& map,
                           const AR::Common::Vector<MapVoter::KF_ID>& keyframes, const char* name) {
    float t[NUM_STEPS];
    timing.beginSection(true);
    unsigned short master = KeyframeId::INVALID_UNIQUEID.get();
    sliceMaker.makeFromKeyframes(&sourceMap, points, slice, keyframes, master);
    if (!slice.getKeyframeIds().empty())
        setMasterKeyframe(KeyframeId::UniqueId(master));
    t[MAKE_SLICE] = timing.getDurationMilliseconds(true);
    copyFromSlice(sourceMap, map, t);
    logWholeSliceSummary("copyFrames", name, sourceMap, map, t);
    recordEvent("copyFrames", t[0] + t[1] + t[2] + t[3]);
    return true;
}

bool MapCopier::copySlicedMap(const SourceMapSlice& from, const AR::Common::BitField& selected, Map& map) {
    numObservations = 0;
    map.clearKeyframes();
    if (!from.getMap()) { // a slice never made
        map.stereoPrimaryOf.clear();
        map.stereoSecondariesOf.clear();
        map.observations.clear();
        map.mapPoints.clear();
        map.updateInternals();
        return true;
    }
    const SourceMap& sourceMap = *from.getMap();
    const SourceKeyframeSet& keyframeSet = sourceMap.getKeyframeSet();
    // The tables describe this slice's groups only, also when the owner did
    // not clear the copy before the fill.
    map.stereoPrimaryOf.clear();
    map.stereoSecondariesOf.clear();
    // Observations are kept only in keyframes the copy holds: selected may
    // also mark a slot whose keyframe has since been replaced, or one left out.
    keptSlots.resize(selected.size());
    keptSlots.clear();
    uint32_t leftOut = 0;
    for (const KeyframeId& id : from.getKeyframeIds()) {
        const SourceKeyframe* source = keyframeSet.getKeyframe(id);
        if (!source)
            continue;
        if (map.keyframes.size() == Map::MAX_KEYFRAMES) {
            ++leftOut; // the copy holds the first 64 in slice order
            continue;
        }
        map.keyframes.grow(1);
        Keyframe& keyframe = map.keyframes.back();
        keyframe = Keyframe();
        keyframe.copyFrom(*source);
        const uint32_t slot = source->getId().getSlot().get();
        if (slot < selected.size() && selected.isBitSet(slot))
            keptSlots.setBit(slot);
        if (source->isFlagSet(KEYFRAME_PRIMARY)) {
            // Recorded whether or not the secondaries are in the slice.
            const auto group = sourceMap.getSecondariesOfTable().find(source->getId().getUniqueId());
            if (group != sourceMap.getSecondariesOfTable().end()) {
                KeyframeUniqueIdStereoVector ids;
                for (const KeyframeId& secondary : group->second)
                    ids.push_back(secondary.getUniqueId());
                map.addStereoKeyframeGroup(source->getId().getUniqueId(), ids);
            }
        }
    }
    if (leftOut)
        AR_LOG_WARNING("MapCopier::copySlicedMap(): the slice holds %u keyframes more than the copy's %u; they and "
                       "their observations are left out",
                       leftOut, Map::MAX_KEYFRAMES);

    map.observations.clear();
    map.mapPoints.clear();
    if (from.getMapPointIds().empty()) {
        map.updateInternals();
        return true;
    }
    const SourceMapPointSet& points = sourceMap.getMapPointSet();
    const MapPoint::Observation* storage = map.observations.data();
    for (const MapPointId& id : from.getMapPointIds()) {
        const SourceMapPoint* source = points.getMapPoint(id);
        if (!source)
            continue;
        map.mapPoints.push_back(MapPoint(*source, keptSlots, map));
        numObservations += map.mapPoints.back().observations.size();
    }
    // Appends that grew the observation vector moved it: the views made
    // before then point into freed storage.
    if (map.observations.data() != storage) {
        const MapPoint::Observation* start = map.observations.data();
        for (MapPoint& point : map.mapPoints) {
            const uint32_t count = point.observations.size();
            point.observations = AR::Common::ArrayView<const MapPoint::Observation>(start, count);
            start += count;
        }
    }
    map.updateInternals();
    return true;
}

void MapCopier::copySupportData(const SourceMap& sourceMap, Map& map) {
    map.cameras = sourceMap.getCameras();
    map.mapInfo = sourceMap.getMapInfo();
    const SourceKeyframeSet& keyframes = sourceMap.getKeyframeSet();
    map.sourceKeyframeCount = keyframes.getStats().numCurrent;
    map.sourceMapPointCount = sourceMap.getMapPointSet().getStats().numCurrent;
    map.keyframeStats = keyframes.getStats();
    map.bundleAdjustmentInfo = sourceMap.getBundleAdjustmentInfo();
    map.activeKeyframeGroup = keyframes.getActiveKeyframeGroupId();
}

void MapCopier::copyAnchorData(const SourceMap& sourceMap, Map& map) {
    const AR::Common::Vector<SourceAnchor::Ptr> anchors = sourceMap.getAnchors();
    map.anchors.clear();
    for (const SourceAnchor::Ptr& anchor : anchors)
        map.anchors.push_back(AnchorPoint(*anchor));
}

} // namespace SLAM
