// The map manager's change notification (what appeared, changed or went since
// the last check, told to the map observers) and its drawing of a source map
// into the debug scene.
#include "SLAM/Mapper/MapManager.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/Logger.h"

#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <mutex>
#include <string>

namespace SLAM {
namespace Mapper {

namespace {

// Finds what differs between the source maps now and the state remembered from the previous check,
// reports it to the observers, and separately draws one source map into the debug scene. A check
// runs under the meta-list lock: it matches the present maps against the known ids, then compares
// each map's keyframes and points with the revisions kept in its meta record. Ids and revisions
// are updated as the comparison runs, so a change reported by one check is not reported again by
// the next. Drawing reads the map directly, shares no state with the check and builds its template
// geometry on first use.
bool sameMapId(const MapId& a, const MapId& b) {
    return a.id.str() == b.id.str() && a.instance == b.instance;
}

// Packs two counters into one value so that a single comparison notices a change in either. The
// cast comes before the shift so the observation count is widened first: observation revision 2
// and position revision 5 give 2 * 2^32 + 5 = 8589934597.
MapManager::MapPointRevision revisionOf(const SourceMapPoint& p) {
    return MapManager::MapPointRevision(p.observationRevision) << 32 | p.positionRevision;
}

// Scratch lists of one check, kept between checks (the check runs under the
// meta-list lock, one at a time).
struct ChangeLists {
    // The pointer lists refer to objects owned by the map under check. They are cleared just
    // before refilling, not after use, so between checks they may hold stale pointers and must not
    // be read.
    IMapObserver::KeyframeList changedKeyframes;
    IMapObserver::MapPointList addedPoints, changedPoints;
    IMapObserver::MapPointIdList removedPoints;
    AR::Common::Vector<uint16_t> removedKeyframes;
};

ChangeLists& changeLists() {
    static ChangeLists lists;
    return lists;
}

// Calls the observers one after another on the checking thread, so a slow observer holds up the
// check and the meta-list lock with it.
template <class Call>
void tell(const MapObserverList& observers, Call call) {
    for (IMapObserver& observer : observers)
        call(observer);
}

} // namespace

// Works by mark and sweep on the stored revisions: unmark all entries, mark those still in the
// map, then treat the unmarked ones as removed. With keyframes 1 and 2 stored and the map now
// holding 2 at a new revision and 3, observers hear of 3 added, 2 changed and 1 removed, then one
// closing onMapChanged. The caller must hold the meta-list lock.
void MapManager::checkMapChanges(SourceMapMeta& meta, const MapObserverList& observers) {
    SourceMap* map = meta.sourceMap;
    ChangeLists& lists = changeLists();
    bool changed = false;

    auto& keyframeRevisions = meta.mapDataRevisions.keyframes;
    for (auto& entry : keyframeRevisions)
        entry.second.seen = false;
    lists.changedKeyframes.clear();
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
        const uint16_t uid = k->getId().getUniqueId().get();
        auto found = keyframeRevisions.find(uid);
        if (found != keyframeRevisions.end()) {
            found->second.seen = true;
            // Tests for a different revision, not a higher one, so a counter that went back also
            // counts as a change.
            if (found->second.revision != k->revision) {
                found->second.revision = k->revision;
                lists.changedKeyframes.push_back(k.get());
            }
        } else {
            // A new keyframe is stored as already seen; otherwise the sweep below would report it
            // as removed in the same check. Additions are told one by one during the loop, so they
            // reach observers before the batch of changed keyframes.
            keyframeRevisions.insert(std::make_pair(uid, RevisionHolder<uint32_t>{k->revision, true}));
            tell(observers, [&](IMapObserver& o) { o.onKeyframeAdded(map, k.get()); });
            changed = true;
        }
    }
    if (lists.changedKeyframes.size() > 0) {
        tell(observers, [&](IMapObserver& o) { o.onKeyframesChanged(map, lists.changedKeyframes); });
        changed = true;
    }
    // The ids are gathered first because erasing from the container while iterating over it would
    // invalidate the loop's iterator.
    lists.removedKeyframes.clear();
    for (const auto& entry : keyframeRevisions)
        if (!entry.second.seen)
            lists.removedKeyframes.push_back(entry.first);
    for (uint16_t uid : lists.removedKeyframes) {
        tell(observers, [&](IMapObserver& o) { o.onKeyframeRemoved(map, uid); });
        keyframeRevisions.erase(uid);
        changed = true;
    }

    // The same mark and sweep for map points, except that added, changed and removed points each
    // go out as one batch, and an empty batch is not sent.
    auto& pointRevisions = meta.mapDataRevisions.mapPoints;
    for (auto& entry : pointRevisions)
        entry.second.seen = false;
    lists.addedPoints.clear();
    lists.changedPoints.clear();
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints()) {
        const uint32_t uid = p->getId().getUniqueId().get();
        const MapPointRevision revision = revisionOf(*p);
        auto found = pointRevisions.find(uid);
        if (found != pointRevisions.end()) {
            found->second.seen = true;
            if (found->second.revision != revision) {
                found->second.revision = revision;
                lists.changedPoints.push_back(p.get());
            }
        } else {
            pointRevisions.insert(std::make_pair(uid, RevisionHolder<MapPointRevision>{revision, true}));
            lists.addedPoints.push_back(p.get());
        }
    }
    if (lists.addedPoints.size() > 0)
        tell(observers, [&](IMapObserver& o) { o.onMapPointsAdded(map, lists.addedPoints); });
    if (lists.changedPoints.size() > 0)
        tell(observers, [&](IMapObserver& o) { o.onMapPointsChanged(map, lists.changedPoints); });
    lists.removedPoints.clear();
    for (const auto& entry : pointRevisions)
        if (!entry.second.seen)
            lists.removedPoints.push_back(entry.first);
    // Entries are erased before observers are told, which works because the batch holds plain ids
    // and needs nothing from the erased entries.
    for (uint32_t uid : lists.removedPoints)
        pointRevisions.erase(uid);
    if (lists.removedPoints.size() > 0)
        tell(observers, [&](IMapObserver& o) { o.onMapPointsRemoved(map, lists.removedPoints); });
    changed = changed || lists.addedPoints.size() > 0 || lists.changedPoints.size() > 0 ||
              lists.removedPoints.size() > 0;

    // Sent last and at most once per map, so an observer can gather the detailed calls and act on
    // them here.
    if (changed)
        tell(observers, [&](IMapObserver& o) { o.onMapChanged(map); });
}

// Whatever is left in knownMapIds after the loop is gone. With A and B known and B and C present,
// B is taken off the list, C is told as added, A remains and is told as removed, and the new known
// list is B, C. If the lock cannot be taken nothing is compared, and the differences wait for the
// next check.
void MapManager::checkForMapChanges(const MapObserverList& observers) {
    if (!lockMetas("MapManager::checkForMapChanges"))
        return;
    // Marks this thread as the one calling observers while the meta-list lock is held. The default
    // id stored at the end matches no running thread.
    notifyingThread.store(std::this_thread::get_id());
    AR::Common::Vector<MapId>& seen = seenMapIds;
    seen.clear();
    for (const SourceMapMeta::Ptr& meta : sourceMapMetas) {
        SourceMap* map = meta->sourceMap;
        // A record without a source map adds nothing to the seen list, so a map known earlier
        // under it is reported as removed below.
        if (!map)
            continue;
        const MapId id = map->getMapInfo().id;
        bool known = false;
        // The instance is part of the comparison, so a map made again under the same name with
        // another instance counts as a new map, and the old one as removed.
        for (uint32_t i = 0; i < knownMapIds.size() && !known; ++i)
            if (sameMapId(knownMapIds[i], id)) {
                knownMapIds.erase(knownMapIds.begin() + i);
                known = true;
            }
        // Told before checkMapChanges so that observers know the map before its first keyframes
        // and points arrive.
        if (!known)
            tell(observers, [&](IMapObserver& o) { o.onMapAdded(map); });
        seen.push_back(id);
        checkMapChanges(*meta, observers);
    }
    // Observers get only the id here, since there may be no map object left to point to.
    for (const MapId& gone : knownMapIds)
        tell(observers, [&](IMapObserver& o) { o.onMapRemoved(gone); });
    // Swapping keeps both buffers for reuse; the old list, now in seenMapIds, is cleared when the
    // next check starts.
    knownMapIds.swap(seen);
    notifyingThread.store(std::thread::id());
    unlockMetas();
}

// ---- drawing into the debug scene

namespace {

using Vis = ::Visualization::Visualization;

struct DrawingResources {
    std::vector<Vis::Geometry3D> frustums; // one per camera of the first map drawn
    Vis::Geometry3D pointMarker;
    Vis::RGBA normalColors[11];
};

Vis::Geometry3D frustumGeometry(const AR::CV::Camera<float>& camera) {
    Vis::Geometry3D g;
    for (const AR::Math::Vec3F& p : AR::CV::createFrustumModel(camera, 0.05f))
        g.vertices.push_back(p);
    g.color = ::Visualization::BLUE;
    g.primitive = Vis::LINES;
    return g;
}

const DrawingResources& drawingResources(const SourceMap& map) {
    // The initialiser runs on the first call only, and C++ makes concurrent first callers wait for
    // it.
    static DrawingResources* resources = [&map] {
        auto* r = new DrawingResources(); // kept for the life of the process
        if (map.getCameras())
            for (uint32_t i = 0; i < map.getCameras()->size(); ++i)
                r->frustums.push_back(frustumGeometry((*map.getCameras())[i].getIntrinsics()));
        r->pointMarker = ::Visualization::greyCross;
        for (AR::Math::Vec3F& v : r->pointMarker.vertices)
            v = v * 0.5f;
        // Indexed by a point's normal estimation status: 1 and 2 are blue, 5 yellow, 7 red, 10
        // green and the rest white. Entry 0 also serves statuses above 10.
        const Vis::RGBA table[11] = {::Visualization::WHITE, ::Visualization::BLUE,   ::Visualization::BLUE,
                                     ::Visualization::WHITE, ::Visualization::WHITE,  ::Visualization::YELLOW,
                                     ::Visualization::WHITE, ::Visualization::RED,    ::Visualization::WHITE,
                                     ::Visualization::WHITE, ::Visualization::GREEN};
        for (int i = 0; i < 11; ++i)
            r->normalColors[i] = table[i];
        return r;
    }();
    return *resources;
}

// The view is only the vector's pointer and length, so the vector must stay alive and unresized
// while the view is in use.
template <class T>
AR::Common::ArrayView<const T> view(const std::vector<T>& v) {
    return AR::Common::ArrayView<const T>(v.data(), uint32_t(v.size()));
}

} // namespace

void MapManager::visualizeMap(const MapId& mapId) const {
    const Config_Mapper::Config_Visualization& flags = config.SLAM.Mapper.Visualization;
    if (!flags.mapPoints && !flags.keyframes && !flags.observations && !flags.normals)
        return;
    const SourceMap* map = getSourceMap(mapId);
    if (!map)
        return;
    Vis::VisualizationPointer scene = Vis::getInstance();
    // An existing "map" node ends the call, so the drawing is a snapshot that is not refreshed
    // while that node stays in the scene.
    if (!scene || scene->findNode("map").get() >= 0)
        return;
    const Vis::NodeID root = scene->addNode("map", Vis::SceneID(0));
    const DrawingResources& resources = drawingResources(*map);
    // Keyframes and anchors whose component equals this id go into the connected groups, the
    // others into the disconnected ones.
    const uint32_t active = map->getConnCompLatestId();

    if (flags.mapPoints) {
        std::vector<Vis::Vertex> connected, other;
        for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
            for (const SourceKeyframe::Observation& o : k->getObservations()) {
                // Points are reached through keyframes because the component is taken from the
                // keyframe. A point observed by three keyframes is therefore added three times,
                // and may land in both groups.
                const SourceMapPoint* p = map->getMapPointSet().getMapPoint(o.mapPointId);
                if (p)
                    (k->getMapComponent() == active ? connected : other).push_back(p->getPosition());
            }
        scene->addInstancedGeometry(resources.pointMarker, view(connected), ::Visualization::BLUE, "mappoints", root);
        scene->addInstancedGeometry(resources.pointMarker, view(other), ::Visualization::GREY,
                                    "mappoints(disconnected)", root);
    }
    if (flags.normals) {
        std::vector<Vis::Vertex> ends;
        std::vector<Vis::RGBA> colors;
        for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints()) {
            const uint8_t status = p->getNormalEstimationStatus();
            if (status == 0)
                continue;
            const Vis::RGBA color = resources.normalColors[status <= 10 ? status : 0];
            // Each point adds two ends and two colours, keeping both arrays the same length: 5
            // points give 10 of each. The line runs 0.1 times the patch normal away from the
            // point.
            ends.push_back(p->getPosition());
            ends.push_back(p->getPosition() + p->getPatchNormal() * 0.1f);
            colors.push_back(color);
            colors.push_back(color);
        }
        scene->addLines(view(ends), view(colors), "normals", root);
    }
    if (flags.keyframes) {
        const Vis::NodeID connectedNode = scene->addNode("keyframes", root);
        const Vis::NodeID otherNode = scene->addNode("keyframes(disconnected)", root);
        // One pass per camera, since each camera has its own frustum shape and an instanced draw
        // takes a single shape.
        for (uint32_t camera = 0; camera < resources.frustums.size(); ++camera) {
            std::vector<Pose> connected, other;
            for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
                if (k->getCameraIndex() == camera)
                    (k->getMapComponent() == active ? connected : other).push_back(k->getInversePose());
            const std::string name = "keyframes_" + std::to_string(camera);
            scene->addInstancedGeometry(resources.frustums[camera], view(connected), ::Visualization::BLUE, name,
                                        connectedNode);
            scene->addInstancedGeometry(resources.frustums[camera], view(other), ::Visualization::GREY,
                                        name + "(disconnected)", otherNode);
        }
    }
    if (flags.observations) {
        // From the keyframe's camera centre to each inlier map point it sees.
        const Vis::NodeID node = scene->addNode("observations", root);
        for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
            // Segments are collected per keyframe, so each keyframe gets its own line set, named
            // by its unique id.
            std::vector<Vis::Vertex> segments;
            for (const SourceKeyframe::Observation& o : k->getObservations()) {
                const SourceMapPoint* p = map->getMapPointSet().getMapPoint(o.mapPointId);
                if (!p || !o.inlier)
                    continue;
                segments.push_back(k->getInversePose().translation());
                segments.push_back(p->getPosition());
            }
            scene->addLines(view(segments), ::Visualization::GREY, "obs_" + std::to_string(k->getId().getUniqueId().get()),
                            node);
        }
    }
    if (flags.anchors) {
        const ::Visualization::Geometry3D anchor = ::Visualization::populateAnchor(::Visualization::BLACK, 0.1f);
        std::vector<Pose> connected, other;
        // An anchor carries its own component id, so no keyframe lookup is needed to sort it.
        for (const SourceAnchor::Ptr& a : map->getAnchors())
            (a->getComponentId() == active ? connected : other).push_back(a->getWorldPose());
        scene->addInstancedGeometry(anchor, view(connected), ::Visualization::ORANGE, "anchors", root);
        scene->addInstancedGeometry(anchor, view(other), ::Visualization::YELLOW, "anchors(disconnected)", root);
    }
    // The statistics do not depend on which drawing flags are set, and show the counts at the
    // moment of drawing.
    scene->addStat("Keyframes", uint32_t(map->getNumKeyframes()), "statistics");
    scene->addStat("Mappoints", uint32_t(map->getNumMapPoints()), "statistics");
    scene->addStat("Anchors", uint32_t(map->getNumAnchors()), "statistics");
    scene->addStat("MapComponents", uint32_t(map->getConnCompCount()), "statistics");
}

} // namespace Mapper
} // namespace SLAM
