/*
 * Loads a stored map and merges it into a live SourceMap in stages driven by mStatus.
 * scheduleLoadMap claims the single job slot and publishes the request, executeReadOut clears old
 * results, executeProcessing turns file records into keyframes, points and anchors without
 * touching the source map, and executeWriteBack inserts them. If the target map has no keyframes
 * yet, the job waits in WRITE_BACK_PENDING and keeps its parsed data for a later round. Insertion
 * goes one connected component at a time, and a component is aligned with the map through
 * keyframes that both hold under the same UUID.
 */
#include "SLAM/Mapper/MapLoader.h"

#include "SLAM/SourceMap.h"
#include "SLAM/StereoKeyframeGroups.h"

#include "AR/Common/FlatMap.h"
#include "AR/Math/Optimization/Graph.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace SLAM {
namespace Mapper {

namespace {

using UUIDSet = AR::Common::FlatSet<AR::Common::UUID, AR::Common::UUIDHash>;
using ComponentSet = AR::Common::FlatSet<unsigned, AR::Common::hash<unsigned>>;

bool debugOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG; }

// Takes the full stored length, zero bytes included, unlike anchorUuidOf, which stops at the first
// zero byte.
AR::Common::UUID uuidOf(const flatbuffers::String* s) { return AR::Common::UUID(s->str()); }

// Splits a key made of two 16-byte ids. Edges hold two keyframe ids; observations hold the point
// id at 0 and the keyframe id at 16. The key must have at least first + 16 bytes, as nothing is
// checked here; callers run checkEdge or checkObservation on the record beforehand.
AR::Common::UUID half(const flatbuffers::String* key, size_t first) {
    return AR::Common::UUID(std::string(key->data() + first, 16));
}

// The anchor id text up to its first zero byte.
AR::Common::UUID anchorUuidOf(const flatbuffers::String* s) {
    return AR::Common::UUID(std::string(s->c_str()));
}

// The source map's keyframe that first observes the point, or null.
const SourceKeyframe* firstObserver(SourceMap& map, const SourceMapPoint& point) {
    for (const SourceMapPoint::Observation* o : point.getObservations())
        if (o)
            return map.getKeyframeSet().getKeyframe(o->getKeyframeId());
    return nullptr;
}

} // namespace

MapLoader::MapLoader(Config_Vesk& config) : mConfig(config.SLAM.Mapper.AsynchronousMapperTaskManager.MapLoader) {}

MapLoader::~MapLoader() = default;

const char* MapLoader::getTaskName() const { return "mapLoader"; }

bool MapLoader::isEnabled() const { return mConfig.enabled; }

bool MapLoader::needsMapperWakeUp() const { return true; }

// Returns whether the job was accepted, not whether the map was loaded. Only the address of
// mapData is kept, so the caller must keep it alive and unchanged until the job is done. Refused
// requests leave the job fields untouched.
bool MapLoader::scheduleLoadMap(const MapId& mapId, const FileMap::FMapData& mapData, int pyramidLevels) {
    int expected = IDLE;
    // The exchange lets one caller through when several schedule at once, and CLAIMED keeps the
    // worker steps away while the request is checked. Every refusal after this point must go
    // through refuse, or the slot would stay claimed and later requests would fail.
    if (!mStatus.compare_exchange_strong(expected, CLAIMED, std::memory_order_acquire)) {
        AR_LOG_ERROR("MapLoader::scheduleLoadMap: Failed because of previous ongoing map loading task.");
        return false;
    }
    auto refuse = [this]() {
        mStatus.store(IDLE, std::memory_order_release);
        return false;
    };
    if (!mConfig.enabled) {
        AR_LOG_ERROR("MapLoader::scheduleLoadMap: Failed because MapLoader is disabled.");
        return refuse();
    }
    if (pyramidLevels < 1 || pyramidLevels > MAX_PYRAMID_LEVELS) {
        AR_LOG_ERROR("MapLoader::scheduleLoadMap: Failed because %d pyramid levels are outside 1..%d.", pyramidLevels,
                     MAX_PYRAMID_LEVELS);
        return refuse();
    }
    // isValid logs what it refuses.
    if (!mapData.isValid())
        return refuse();
    if (mapData.getFMap()->sourceMap()->keyframes()->size() == 0) {
        AR_LOG_ERROR("MapLoader::scheduleLoadMap: Failed because there's no keyframe in fmap.");
        return refuse();
    }
    mMapData = &mapData;
    mMapId = mapId;
    mPyramidLevels = pyramidLevels;
    mKeyframesTaken.store(0, std::memory_order_relaxed);
    // Stored last with release order: a thread that reads LOAD_SCHEDULED with acquire order also
    // sees the data pointer, map id and pyramid levels written above.
    mStatus.store(LOAD_SCHEDULED, std::memory_order_release);
    return true;
}

float MapLoader::estimatePriority(const MapSummary& summary) {
    const int status = mStatus.load(std::memory_order_acquire);
    // The job is read only once its status is published.
    if (status != LOAD_SCHEDULED && status != WRITE_BACK_PENDING)
        return 0.f;
    const std::string& text = summary.mapId.id.str();
    const bool sameName = !text.empty() && text == mMapId.id.str();
    // A scheduled load needs the exact generation, while a pending write-back accepts another
    // generation of the same name, provided it has a keyframe. For a job on generation 3, a map of
    // that name at generation 4 with keyframes scores 0 in the first case and 1 in the second. An
    // empty name never matches.
    if (status == LOAD_SCHEDULED && sameName && summary.mapId.instance == mMapId.instance)
        return 1.f;
    // A pending write-back goes into the map it was scheduled for, not into
    // whichever map gets a keyframe first.
    if (status == WRITE_BACK_PENDING && sameName && summary.numKeyframes > 0)
        return 1.f;
    return 0.f;
}

void MapLoader::clearLoaded() {
    mLoadedKeyframes.clear();
    mLoadedMapPoints.clear();
    mLoadedAnchors.clear();
    mLoadedComponentIds.clear();
}

void MapLoader::executeReadOut(SourceMap* sourceMap) {
    const int status = mStatus.load(std::memory_order_acquire);
    if (!sourceMap || (status != LOAD_SCHEDULED && status != WRITE_BACK_PENDING))
        return;
    mWorkMapId = sourceMap->getMapInfo().id;
    // A pending write-back still needs the parsed records, because executeProcessing does not run
    // again for it.
    if (status != WRITE_BACK_PENDING)
        clearLoaded();
}

void MapLoader::executeProcessing() {
    if (mStatus.load(std::memory_order_acquire) != LOAD_SCHEDULED)
        return;
    const FileMap::FMap* fmap = mMapData->getFMap();
    const FileMap::SourceMap* file = fmap->sourceMap();

    AR::Common::FlatMap<uint64_t, FullCameraPtr, AR::Common::hash<unsigned long long>> cameras;
    if (fmap->cameraData() && fmap->cameraData()->cameras())
        for (const FileMap::Camera* camera : *fmap->cameraData()->cameras()) {
            if (cameras.find(camera->hash()) != cameras.end())
                continue;
            cameras.insert(std::make_pair(camera->hash(), FileMap::FMapData::getCameraCalibration(camera)));
        }

    // Positions in mLoadedKeyframes; refused records take none.
    AR::Common::FlatMap<AR::Common::UUID, unsigned, AR::Common::UUIDHash> index;
    for (const FileMap::Keyframe* record : *file->keyframes()) {
        if (!FileMap::FMapData::checkKeyframe(record))
            continue;
        auto camera = cameras.find(record->cameraHash());
        if (camera == cameras.end() || !camera->second) {
            AR_LOG_ERROR("MapLoader::executeProcessing: keyframe %s left out: no usable camera for hash %llu",
                         uuidOf(record->id()).str().c_str(), (unsigned long long)record->cameraHash());
            continue;
        }
        const Pose pose = FileMap::FMapData::deserializePose(*record->pose());
        const AR::Common::UUID uuid = uuidOf(record->id());
        const FileMap::PgmImage* stored = record->image();
        AR::CV::Image8 image;
        const int w = int(stored->width()), h = int(stored->height());
        // Copied row by row because the file packs rows w bytes apart while the aligned image may
        // pad them. With w = 10 and a stride of 16, row 2 is read at byte 20 and written at byte
        // 32. A record of zero width or height skips the copy and goes on with an unallocated
        // image.
        if (w > 0 && h > 0) {
            if (!image.allocPixels(AR::Math::Vec2I(w, h), AR::Common::MEMORY_ALIGNMENT_16)) {
                AR_LOG_ERROR("MapLoader::executeProcessing: keyframe %s left out: no memory for its image",
                             uuid.str().c_str());
                continue;
            }
            for (int r = 0; r < h; ++r)
                std::memcpy(image.pixels() + size_t(r) * size_t(image.stride()),
                            stored->pixels()->data() + size_t(r) * size_t(w), size_t(w));
        }
        image.setDataTimestamp(-1);
        // The id is left at its default here; insertComponentIntoMap assigns a real one from the
        // target map's keyframe set. A failed creation leaves the keyframe out of index, so edges
        // that name it are skipped below.
        SourceKeyframe::Ptr keyframe =
            SourceKeyframe::create(image, mPyramidLevels, camera->second, 0, pose.inverse(),
                                   SourceKeyframe::IMUPreintegratorPtr(), KeyframeId(), uuid, CameraVelocityF());
        if (!keyframe) {
            AR_LOG_ERROR("MapLoader::executeProcessing: keyframe %s left out: no keyframe record left",
                         uuid.str().c_str());
            continue;
        }
        keyframe->keyframeGroup = int32_t(record->groupId());
        if (record->isPrimary())
            keyframe->flags |= KEYFRAME_PRIMARY_CAMERA;
        keyframe->flags |= KEYFRAME_LOADED;
        keyframe->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~uint64_t(0));
        index.insert(std::make_pair(uuid, unsigned(mLoadedKeyframes.size())));
        mLoadedKeyframes.push_back(keyframe);
    }

    AR::Common::Graph<AR::Common::Undirected> graph;
    // The vertices are positions in mLoadedKeyframes, so a keyframe without edges still forms a
    // component of its own.
    graph.reset(uint32_t(mLoadedKeyframes.size()));
    if (file->connectivityGraphEdges())
        for (const FileMap::ConnectivityGraphEdge* edge : *file->connectivityGraphEdges()) {
            if (!FileMap::FMapData::checkEdge(edge))
                continue;
            auto a = index.find(half(edge->keyframeIds(), 0));
            auto b = index.find(half(edge->keyframeIds(), 16));
            if (a == index.end() || b == index.end()) {
                AR_LOG_ERROR("MapLoader::executeProcessing: Connectivity graph has unknown edges");
                continue;
            }
            graph.insert(a->second, b->second);
        }
    const auto components = AR::Common::connectedComponents(graph);
    for (size_t i = 0; i < mLoadedKeyframes.size(); ++i) {
        // Ids advance in steps of two, so with an even base they stay even, which matters to
        // mergedComponentId. With base 0 and component numbers 0, 0, 1 the keyframes get 2, 2, 4
        // and the base becomes 4, so the next load starts at 6 and does not reuse these ids.
        const int id = mComponentIdBase + 2 * int(components.first[i]) + 2;
        mLoadedKeyframes[i]->mapComponent = uint32_t(id);
        mLoadedComponentIds.insert(id);
    }
    mComponentIdBase += 2 * int(components.second);

    for (const FileMap::MapPoint* record : *file->mapPoints()) {
        if (!FileMap::FMapData::checkMapPoint(record))
            continue;
        SourceMapPoint::Ptr point =
            SourceMapPoint::recreate(MapPointId::INVALID_UNIQUEID, uuidOf(record->id()), 0, false, true);
        const FileMap::Vec3d* p = record->position();
        point->position = AR::Math::Vec3F(float(p->x()), float(p->y()), float(p->z()));
        ++point->positionRevision;
        mLoadedMapPoints.push_back(point);
    }

    if (fmap->anchorData()->anchors())
        for (const FileMap::Anchor* record : *fmap->anchorData()->anchors()) {
            if (!FileMap::FMapData::checkAnchor(record))
                continue;
            const AR::Common::UUID reference = uuidOf(record->referenceKeyframeId());
            SourceKeyframe::Ptr keyframe;
            // Matched against accepted keyframes only, so an anchor whose reference keyframe was
            // left out above is skipped too.
            for (const SourceKeyframe::Ptr& k : mLoadedKeyframes)
                if (std::memcmp(k->getUUID().bytes, reference.bytes, 16) == 0) {
                    keyframe = k;
                    break;
                }
            if (!keyframe) {
                AR_LOG_ERROR("MapLoader: Skip loading anchor (id: %s) which doesn't have a reference keyframe",
                             record->id()->c_str());
                continue;
            }
            const Pose relative = FileMap::FMapData::deserializePose(*record->poseInReferenceKeyframe());
            mLoadedAnchors.push_back(SourceAnchor::create(anchorUuidOf(record->id()),
                                                          SourceKeyframe::ConstPtr(keyframe.get()), relative));
        }
}

// Returns the transform from a map component's coordinates to the file's, taken from the first
// shared keyframe alone; the points do not influence it. The inputs are inverse poses, which lead
// from keyframe to map coordinates. For pure shifts, a keyframe at x = 5 in the file and x = 2 in
// the map gives +3. Without a shared keyframe there is no result.
std::optional<Pose> MapLoader::computePose(const std::vector<Pose>& fromKFs, const std::vector<Pose>& toKFs,
                                           const std::vector<AR::Math::Vec3F>& fromMapPoints,
                                           const std::vector<AR::Math::Vec3F>& toMapPoints) {
    AR_ASSERT(fromKFs.size() == toKFs.size());
    AR_ASSERT(fromMapPoints.size() == toMapPoints.size());
    if (fromKFs.empty() || toKFs.empty())
        return std::nullopt;
    return fromKFs[0] * toKFs[0].inverse();
}

// Picks the id that the merged component will carry: the first odd id met, otherwise the smallest
// even one. {4, 2, 6} gives 2, while 4 followed by 7 gives 7. An empty set gives 0.
unsigned MapLoader::mergedComponentId(const ComponentSet& touched) {
    auto it = touched.begin();
    if (it == touched.end())
        return 0;
    unsigned candidate = *it;
    for (++it; it != touched.end(); ++it) {
        if (candidate % 2 == 1)
            break;
        if (*it % 2 == 1 || *it < candidate)
            candidate = *it;
    }
    return candidate;
}

void MapLoader::executeWriteBack(SourceMap* sourceMap) {
    const int status = mStatus.load(std::memory_order_acquire);
    if (!sourceMap || (status != LOAD_SCHEDULED && status != WRITE_BACK_PENDING))
        return;
    // Nothing is discarded here: the parsed records stay in place, and estimatePriority asks for
    // this map again once it has a keyframe.
    if (sourceMap->getNumKeyframes() == 0) {
        mStatus.store(WRITE_BACK_PENDING, std::memory_order_release);
        return;
    }
    // Must run before the first insertion, which can overwrite mapComponent on the loaded
    // keyframes and so destroy the grouping read here.
    indexForWriteBack();
    mKeyframesInMap = 0;

    SourceMapSlice slice;
    slice.reset(sourceMap);
    for (int component : mLoadedComponentIds)
        insertComponentIntoMap(unsigned(component), slice, sourceMap);
    // The listener is called once, after all components are in; insertComponentIntoMap names in
    // the slice only what the map accepted.
    if (mSliceListener)
        mSliceListener->listen(slice);

    // Anchors go in after the components, when insertComponentIntoMap has already rebound them
    // where needed. One whose UUID the map already holds is dropped in favour of the present one.
    for (const SourceAnchor::Ptr& anchor : mLoadedAnchors) {
        bool exists = false;
        for (const SourceAnchor::Ptr& present : sourceMap->getAnchors())
            exists = exists || std::memcmp(present->getId().bytes, anchor->getId().bytes, 16) == 0;
        if (exists) {
            AR_LOG_ERROR("MapLoader::executeWriteBack: Can't load anchor because UUID already exists. (UUID: %s)",
                         anchor->getId().str().c_str());
            continue;
        }
        sourceMap->addAnchor(anchor);
    }
    clearLoaded();
    mObservationsOf.clear();
    mKeyframesOf.clear();
    mPointIndex.clear();
    mInsertedPoints.clear();
    mKeyframesTaken.store(mKeyframesInMap, std::memory_order_relaxed);
    // Stored last: from here a new scheduleLoadMap may claim the slot, so the loaded data and
    // indexes must already be cleared.
    mStatus.store(IDLE, std::memory_order_release);
}

// Sorts the file's observations by component in one walk, so that each insertComponentIntoMap call
// visits just its own instead of the whole file.
void MapLoader::indexForWriteBack() {
    const FileMap::SourceMap* file = mMapData->getFMap()->sourceMap();
    mObservationsOf.clear();
    mKeyframesOf.clear();
    mPointIndex.clear();
    mInsertedPoints.clear();
    // Keyframe UUID to the components holding a keyframe of that UUID.
    AR::Common::FlatMap<AR::Common::UUID, std::vector<unsigned>, AR::Common::UUIDHash> componentsOf;
    for (uint32_t i = 0; i < uint32_t(mLoadedKeyframes.size()); ++i) {
        const unsigned c = mLoadedKeyframes[i]->getMapComponent();
        mKeyframesOf[c].push_back(i);
        // Two loaded records may carry the same UUID yet sit in different components, so a UUID
        // maps to a list, and an observation is filed once under each component in it.
        std::vector<unsigned>& of = componentsOf[mLoadedKeyframes[i]->getUUID()];
        if (std::find(of.begin(), of.end(), c) == of.end())
            of.push_back(c);
    }
    for (flatbuffers::uoffset_t i = 0; i < file->observations()->size(); ++i) {
        const FileMap::Observation* record = file->observations()->Get(i);
        if (!FileMap::FMapData::checkObservation(record))
            continue;
        auto of = componentsOf.find(half(record->id(), 16));
        if (of == componentsOf.end())
            continue;
        for (unsigned c : of->second)
            mObservationsOf[c].push_back(uint32_t(i));
    }
    for (uint32_t i = 0; i < uint32_t(mLoadedMapPoints.size()); ++i)
        mPointIndex.insert(std::make_pair(mLoadedMapPoints[i]->getUUID(), i));
    // Checked once here because insertComponentIntoMap walks the whole group list for each
    // component.
    mGroupUsable.assign(file->primaryAndSecondaryKeyframeGroups()->size(), false);
    for (flatbuffers::uoffset_t i = 0; i < file->primaryAndSecondaryKeyframeGroups()->size(); ++i)
        mGroupUsable[i] = FileMap::FMapData::checkKeyframeGroup(file->primaryAndSecondaryKeyframeGroups()->Get(i));
}

// Brings one loaded component into the map. It finds the map components that share keyframes or
// points with it, aligns them, inserts keyframes, then points, then the observations that link
// them, then groups, and finally merges the touched components. Later steps look up what earlier
// ones added, so the order matters.
bool MapLoader::insertComponentIntoMap(unsigned componentId, SourceMapSlice& slice, SourceMap* sourceMap) {
    const unsigned C = componentId;
    if (debugOn())
        AR_LOG_DEBUG("MapLoader::insertComponentIntoMap: Inserting component %d into source map", int(C));
    SourceKeyframeSet& keyframeSet = sourceMap->getKeyframeSet();
    SourceMapPointSet& pointSet = sourceMap->getMapPointSet();
    const FileMap::SourceMap* file = mMapData->getFMap()->sourceMap();
    auto ownKeyframes = mKeyframesOf.find(C);
    const std::vector<uint32_t>& keyframesOfC = ownKeyframes != mKeyframesOf.end() ? ownKeyframes->second : mNoRecords;
    auto ownObservations = mObservationsOf.find(C);
    const std::vector<uint32_t>& observationsOfC =
        ownObservations != mObservationsOf.end() ? ownObservations->second : mNoRecords;

    // File poses by UUID, copied before the loaded keyframes are moved into the target's
    // coordinates further down. The table also serves as the membership test for this component's
    // observations.
    AR::Common::FlatMap<AR::Common::UUID, Pose, AR::Common::UUIDHash> poseTable;
    ComponentSet touched;
    bool sharesKeyframes = false;
    for (uint32_t index : keyframesOfC) {
        const SourceKeyframe::Ptr& k = mLoadedKeyframes[index];
        poseTable.insert(std::make_pair(k->getUUID(), k->getInversePose()));
        if (SourceKeyframe::Ptr existing = keyframeSet.getKeyframe(k->getUUID())) {
            touched.insert(existing->getMapComponent());
            sharesKeyframes = true;
        }
    }

    AR::Common::FlatMap<AR::Common::UUID, AR::Math::Vec3F, AR::Common::UUIDHash> pointTable;
    for (uint32_t i : observationsOfC) {
        const flatbuffers::String* key = file->observations()->Get(i)->id();
        if (poseTable.find(half(key, 16)) == poseTable.end())
            continue;
        const AR::Common::UUID pointId = half(key, 0);
        // Zero is a placeholder until the loaded position is filled in below; an observed point
        // without a loaded record keeps it.
        pointTable.insert(std::make_pair(pointId, AR::Math::Vec3F(0, 0, 0)));
        if (SourceMapPoint::Ptr existing = pointSet.getMapPoint(pointId))
            if (const SourceKeyframe* observer = firstObserver(*sourceMap, *existing))
                touched.insert(observer->getMapComponent());
    }
    // The loaded points this component observes, in list order, with their UUIDs in the file.
    std::vector<std::pair<uint32_t, AR::Common::UUID>> pointsOfC;
    for (auto& entry : pointTable) {
        auto index = mPointIndex.find(entry.first);
        if (index == mPointIndex.end())
            continue;
        entry.second = mLoadedMapPoints[index->second]->getPosition();
        pointsOfC.emplace_back(index->second, entry.first);
    }
    // Sorting by list position makes the order in which points receive ids independent of the
    // order in which the table yields them.
    std::sort(pointsOfC.begin(), pointsOfC.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // Each touched component is placed by the shared keyframes it holds itself.
    AR::Common::FlatMap<unsigned, Pose, AR::Common::hash<unsigned>> transformations;
    AR::Common::FlatMap<AR::Common::UUID, AR::Common::UUID, AR::Common::UUIDHash> replacements;
    for (unsigned c : touched) {
        std::vector<Pose> fromKFs, toKFs;
        for (const auto& entry : poseTable) {
            SourceKeyframe::Ptr existing = keyframeSet.getKeyframe(entry.first);
            if (existing && existing->getMapComponent() == c) {
                fromKFs.push_back(entry.second);
                toKFs.push_back(existing->getInversePose());
            }
        }
        std::vector<AR::Math::Vec3F> fromPoints, toPoints;
        for (const auto& entry : pointTable)
            if (SourceMapPoint::Ptr existing = pointSet.getMapPoint(entry.first)) {
                fromPoints.push_back(entry.second);
                toPoints.push_back(existing->getPosition());
            }
        AR_ASSERT(fromKFs.size() == toKFs.size());
        // An empty result means that c was touched through points alone. The points get
        // replacement UUIDs only if this component shares no keyframe with any part of the map.
        if (std::optional<Pose> t = computePose(fromKFs, toKFs, fromPoints, toPoints)) {
            transformations.insert(std::make_pair(c, *t));
        } else if (!sharesKeyframes) {
            AR_ASSERT(fromKFs.size() == 0);
            // Point-only overlap: the loaded copies cannot be placed, so they come in as new points.
            // A loaded point that an earlier component brought in is that same
            // point: its observations here go to the copy in the map.
            for (const auto& entry : pointTable)
                if (pointSet.getMapPoint(entry.first)) {
                    auto inserted = mInsertedPoints.find(entry.first);
                    const AR::Common::UUID fresh =
                        inserted != mInsertedPoints.end() ? inserted->second : mUuidGenerator();
                    replacements.insert(std::make_pair(entry.first, fresh));
                }
        }
    }

    const std::optional<unsigned> target = sourceMap->selectComponentToMergeInto(touched);
    Pose L;
    AR::Common::FlatMap<int, Pose, AR::Common::hash<int>> alignments;
    if (target) {
        // Identity is the fallback for a target without shared keyframes; insert must leave an
        // existing transform in place. L then leads from file to target coordinates: if the
        // transform is the +3 shift of computePose's example, L is -3 and takes the file's x = 5
        // to the map's x = 2.
        transformations.insert(std::make_pair(*target, Pose()));
        L = transformations.at(*target).inverse();
    }
    if (target) {
        for (uint32_t index : keyframesOfC) {
            const SourceKeyframe::Ptr& k = mLoadedKeyframes[index];
            SourceKeyframe::Ptr existing = keyframeSet.getKeyframe(k->getUUID());
            if (!existing)
                continue;
            const int c2 = int(existing->getMapComponent());
            if (alignments.find(c2) != alignments.end())
                continue;
            transformations.insert(std::make_pair(unsigned(c2), Pose()));
            // Chains c2 to file to target. If c2 holds a shared keyframe at x = 4 that the file
            // has at x = 10, its transform is +6; with L = -3 the alignment is +3 and x = 4
            // becomes 7, just where L puts the file's x = 10.
            alignments.insert(std::make_pair(c2, L * transformations.at(unsigned(c2))));
        }
        for (const SourceAnchor::Ptr& anchor : mLoadedAnchors) {
            if (anchor->getComponentId() != C || !anchor->getReferenceKeyframe())
                continue;
            // The loaded copy of a keyframe the map already has is not inserted, so the anchor
            // must refer to the map's own keyframe instead.
            if (SourceKeyframe::Ptr existing = keyframeSet.getKeyframe(anchor->getReferenceKeyframe()->getUUID()))
                anchor->rebind(SourceKeyframe::ConstPtr(existing.get()));
        }
    }

    AR::Common::FlatMap<AR::Common::UUID, UUIDSet, AR::Common::UUIDHash> observedPoints;
    for (uint32_t index : keyframesOfC) {
        const SourceKeyframe::Ptr& k = mLoadedKeyframes[index];
        // The map's keyframe wins over the loaded one. The points it already observes are noted so
        // that the observation step does not link them twice.
        if (SourceKeyframe::Ptr existing = keyframeSet.getKeyframe(k->getUUID())) {
            UUIDSet& seen = observedPoints[existing->getUUID()];
            for (const SourceKeyframe::Observation& o : existing->getObservations())
                if (SourceMapPoint* p = pointSet.getMapPoint(o.mapPointId))
                    seen.insert(p->getUUID());
            ++mKeyframesInMap;
            continue;
        }
        // Keyframes and points are moved by the same L, which keeps their relative geometry.
        // Without a target both keep the file's coordinates and the component keeps its own id.
        if (target) {
            k->setInversePose(L * k->getInversePose());
            ++k->revision;
            k->mapComponent = *target;
        }
        k->getId() = KeyframeId(keyframeSet.getUniqueId());
        // Refused (no unique id left): the set logs it, and the slice must not name it.
        if (!keyframeSet.addKeyframe(k))
            continue;
        ++mKeyframesInMap;
        slice.addKeyframe(k->getId());
    }

    // Only the points this component observes; the others wait for their own component.
    for (const auto& [index, fileUuid] : pointsOfC) {
        const SourceMapPoint::Ptr& p = mLoadedMapPoints[index];
        // Already in the map: renaming or adding it again would corrupt the point set.
        if (mInsertedPoints.find(fileUuid) != mInsertedPoints.end())
            continue;
        // A replacement renames the loaded copy so that it can stand beside the map's point.
        // Otherwise a point already known to the map is skipped, and its observations are attached
        // to the map's point by UUID.
        auto replaced = replacements.find(p->getUUID());
        if (replaced != replacements.end())
            p->uuid = replaced->second;
        else if (pointSet.getMapPoint(p->getUUID()))
            continue;
        if (target) {
            p->position = L.rotation() * p->position + L.translation();
            ++p->positionRevision;
            p->rotatePatchNormal(L.rotation());
        }
        // The id must be assigned before the point is added. Only an accepted point is recorded in
        // mInsertedPoints, where later components look for the copy.
        pointSet.assignMapPointID(p);
        if (!pointSet.addMapPoint(p))
            continue;
        mInsertedPoints.insert(std::make_pair(fileUuid, p->getUUID()));
        slice.addMapPoint(p->getId());
    }

    for (uint32_t i : observationsOfC) {
        const FileMap::Observation* record = file->observations()->Get(i);
        const AR::Common::UUID keyframeId = half(record->id(), 16);
        if (poseTable.find(keyframeId) == poseTable.end())
            continue;
        AR::Common::UUID pointId = half(record->id(), 0);
        auto replaced = replacements.find(pointId);
        if (replaced != replacements.end())
            pointId = replaced->second;
        SourceKeyframe::Ptr K = keyframeSet.getKeyframe(keyframeId);
        if (!K) {
            AR_LOG_ERROR("MapLoader::executeWriteBack: keyframe ID %d not found in sourcemap",
                         int(KeyframeId::INVALID_UNIQUEID.get()));
            continue;
        }
        SourceMapPoint::Ptr P = pointSet.getMapPoint(pointId);
        if (!P) {
            AR_LOG_ERROR("MapLoader::executeWriteBack: Inlier mapPoint UUID %s not found in sourcemap",
                         pointId.str().c_str());
            continue;
        }
        // Covers both the observations the map's keyframe had before and those added by this loop.
        auto seen = observedPoints.find(K->getUUID());
        if (seen != observedPoints.end() && seen->second.find(P->getUUID()) != seen->second.end())
            continue;
        const AR::Math::Vec2F location(record->location()->x(), record->location()->y());
        const AR::Math::Vec2F corrected(record->correctedLocation()->x(), record->correctedLocation()->y());
        // The link is stored on both sides: the point gets its observation first, and the id it
        // returns goes into the keyframe's entry. If the point refuses, the keyframe must stay
        // unlinked as well.
        const ObservationId observation = P->addObservation(K.get(), location, corrected, 0.f);
        if (!observation.isSlotValid() && !observation.isUniqueIdValid()) {
            AR_LOG_ERROR("MapLoader::executeWriteBack: mapPoint->addObservation returned nill observation for map "
                         "point UUID = %s",
                         P->getUUID().str().c_str());
            continue;
        }
        SourceKeyframe::Observation o;
        o.mapPointId = P->getId();
        o.observationId = observation;
        o.inlier = true;
        K->addObservation(o);
        // A record repeated in the file would give K a second observation of P.
        observedPoints[K->getUUID()].insert(P->getUUID());
    }

    for (flatbuffers::uoffset_t i = 0; i < file->primaryAndSecondaryKeyframeGroups()->size(); ++i) {
        if (!mGroupUsable[i])
            continue;
        const FileMap::PrimaryAndSecondaryKeyframeGroup* group = file->primaryAndSecondaryKeyframeGroups()->Get(i);
        KeyframeId primary;
        const AR::Common::UUID primaryUuid = uuidOf(group->primaryKeyframeId());
        if (!keyframeSet.getKeyframeID(primaryUuid, primary)) {
            AR_LOG_ERROR("MapLoader::executeWriteBack: primary keyframe ID %d not found in sourcemap",
                         int(primary.getUniqueId().get()));
            continue;
        }
        // The map's existing group wins; the file's secondaries are not added to it.
        if (sourceMap->getSecondariesOfTable().find(primary.getUniqueId()) != sourceMap->getSecondariesOfTable().end()) {
            AR_LOG_DEBUG("MapLoader::executeWriteBack: Not loading StereoKeyframeGroup for primary keyframe UUID %s "
                         "since it already exists in sourcemap",
                         primaryUuid.str().c_str());
            continue;
        }
        KeyframeIdStereoVector secondaries;
        if (group->secondaryKeyframeIds())
            for (const flatbuffers::String* s : *group->secondaryKeyframeIds()) {
                KeyframeId secondary;
                if (!keyframeSet.getKeyframeID(uuidOf(s), secondary)) {
                    AR_LOG_ERROR("MapLoader::executeWriteBack: secondary keyframe ID %d not found in sourcemap",
                                 int(secondary.getUniqueId().get()));
                    continue;
                }
                if (secondaries.size() >= StereoKeyframeGroups::MAX_SECONDARIES) {
                    AR_LOG_WARNING("MapLoader::executeWriteBack: keyframe group of %s holds more than %u secondary "
                                   "keyframes; %s left out",
                                   primaryUuid.str().c_str(), unsigned(StereoKeyframeGroups::MAX_SECONDARIES),
                                   uuidOf(s).str().c_str());
                    continue;
                }
                secondaries.push_back(secondary);
            }
        sourceMap->addStereoKeyframeGroup(primary, secondaries);
    }

    if (target) {
        // The touched components become one, since the loaded component connects them. The id is
        // chosen once before the loop so that each merge is given the same one.
        const unsigned merged = mergedComponentId(touched);
        for (unsigned c : touched) {
            if (c == *target)
                continue;
            if (debugOn())
                AR_LOG_DEBUG("MapLoader::insertComponentIntoMap: Merging component %d into %d. Merged component ID "
                             "set as %d",
                             int(c), int(*target), int(merged));
            // Components touched only through points have no alignment so far; identity is entered
            // so that at() finds a value. Those with shared keyframes keep the one computed above.
            alignments.insert(std::make_pair(int(c), Pose()));
            sourceMap->mergeComponents(c, *target, alignments.at(int(c)), merged);
        }
    } else {
        sourceMap->countAddedComponent();
    }
    // Anchors follow their keyframes also in a component that touched nothing
    // (else they would keep the identity as their world pose).
    for (const SourceAnchor::Ptr& anchor : mLoadedAnchors)
        if (anchor->getComponentId() == C)
            anchor->update(*sourceMap);
    return true;
}

} // namespace Mapper
} // namespace SLAM
