/*
 * Turns a live source map, or the surroundings of one anchor, into FlatBuffers records inside the
 * caller's FMapData. A job is handed over through the atomic mStatus: scheduling claims the idle
 * saver, stores the job's fields and then publishes the kind of job. estimatePriority answers 1
 * for the map that was asked for, and executeReadOut does the whole job and sets the status back
 * to IDLE. Cameras are written first, then anchors, then the map data, into the one builder that
 * FMapData hands out. The caller's FMapData must stay alive until the saver is idle again, because
 * just its address is kept.
 */
#include "SLAM/Mapper/MapSaver.h"

#include "SLAM/Mapper/MapManager.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

#include <cstring>
#include <string>
#include <vector>

namespace SLAM {
namespace Mapper {

namespace {

// The camera records and the keyframe records both store a camera hash made with this seed. The
// two must keep using the same value, or a keyframe's hash would no longer match that of its
// camera record.
constexpr unsigned long long kCameraHashSeed = 0xcbf29ce484222325ull;
constexpr const char* kDeviceId = "testDeviceID";

bool loggingOn() { return AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::OFF; }

// The key is the raw bytes of the UUID, not its text. The length is passed explicitly, so a zero
// byte inside the UUID does not end the string early.
flatbuffers::Offset<flatbuffers::String> rawKey(flatbuffers::FlatBufferBuilder& b, const AR::Common::UUID& id) {
    return b.CreateString(reinterpret_cast<const char*>(id.bytes), sizeof(id.bytes));
}

// Joins two UUIDs into one key, and the order counts: A then B is another key than B then A.
// Observations use map point then keyframe, and edges use the from keyframe then the to keyframe.
flatbuffers::Offset<flatbuffers::String> doubleRawKey(flatbuffers::FlatBufferBuilder& b, const AR::Common::UUID& first,
                                                      const AR::Common::UUID& second) {
    // Bytes 0 to 15 hold the first UUID and bytes 16 to 31 the second. There is no terminator, so
    // the length has to go along with the array.
    char key[32];
    std::memcpy(key, first.bytes, 16);
    std::memcpy(key + 16, second.bytes, 16);
    return b.CreateString(key, sizeof(key));
}

// Up to the first zero, as the fixed-length texts of the remote-call records end.
std::string untilZero(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// The result is null when the set has no keyframe with this id, and both callers test for that.
SourceKeyframe* keyframeByUniqueId(SourceMap& map, uint16_t uniqueId) {
    return map.getKeyframeSet().getKeyframe(KeyframeId(KeyframeId::UniqueId(uniqueId)));
}

} // namespace

MapSaver::MapSaver(Config_Vesk& config) : mConfig(config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver) {}

MapSaver::~MapSaver() = default;

const char* MapSaver::getTaskName() const { return "mapSaver"; }

bool MapSaver::isEnabled() const { return mConfig.enabled; }

bool MapSaver::needsMapperWakeUp() const { return false; }

// Shared by both kinds of job. It returns true once the job is published, not when it is done, and
// false when another job holds the saver or the saver is disabled.
bool MapSaver::schedule(uint32_t status, const char* operation, const MapId& mapId,
                        const AR::Common::UUID* anchorId, FileMap::FMapData& mapData) {
    // Acquire pairs with the release store that sets IDLE at the end of a job, so the fields of
    // the finished job can be overwritten from here on.
    uint32_t expected = IDLE;
    // The weak exchange may fail although the status was IDLE. In that case expected still reads
    // IDLE and the loop tries again; another value in expected means that the saver is really
    // taken.
    while (!mStatus.compare_exchange_weak(expected, CLAIMED, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (expected != IDLE) {
            if (loggingOn())
                AR_LOG_ERROR("MapSaver::%s: Failed because MapSaver is still busy with previous task: %s", operation,
                             expected == SAVING_MAP ? "SAVING_MAP" : "SAVING_ANCHOR");
            return false;
        }
    }
    // A disabled saver is never run, and the caller would wait for it forever.
    if (!mConfig.enabled) {
        // The claim made above has to be given back, or later schedule calls would find the saver
        // busy.
        mStatus.store(IDLE, std::memory_order_release);
        if (loggingOn())
            AR_LOG_ERROR("MapSaver::%s: Failed because MapSaver is disabled", operation);
        return false;
    }
    // The job's fields are written while the status is CLAIMED, which neither estimatePriority nor
    // executeReadOut accepts as work, so neither of them reads a half-written job.
    mMapData = &mapData;
    mMapId = mapId;
    // A whole-map job passes null and leaves the previous anchor id in place, which does no harm
    // because the whole-map path does not read it.
    if (anchorId)
        mAnchorId = *anchorId;
    // This store has to come last. Its release order makes the fields above visible to the thread
    // that reads the new status with acquire.
    mStatus.store(status, std::memory_order_release);
    return true;
}

bool MapSaver::scheduleSaveMap(const MapId& mapId, FileMap::FMapData& mapData) {
    return schedule(SAVING_MAP, "scheduleSaveMap", mapId, nullptr, mapData);
}

bool MapSaver::scheduleSaveAnchor(const MapId& mapId, const AR::Common::UUID& anchorId, FileMap::FMapData& mapData) {
    return schedule(SAVING_ANCHOR, "scheduleSaveAnchor", mapId, &anchorId, mapData);
}

// Gives 1 only when a job is published and the summary's map has both the same name and the same
// instance as the requested one; otherwise 0. Asked to save instance 2 of a map, it answers 0 for
// instance 1 of the same name.
float MapSaver::estimatePriority(const MapSummary& summary) {
    const uint32_t status = mStatus.load(std::memory_order_acquire);
    if (status != SAVING_MAP && status != SAVING_ANCHOR)
        return 0.f;
    // An empty name counts as no match, even if the requested name is empty too.
    const std::string& text = summary.mapId.id.str();
    if (text.empty() || text != mMapId.id.str())
        return 0.f;
    return summary.mapId.instance == mMapId.instance ? 1.f : 0.f;
}

// Finds the requested anchor, takes the neighbours of its reference keyframe from the map graph
// and fills the list with their camera groups, each primary followed by its secondaries. On false
// a job cannot go on, and the reason has been logged if logging is on.
bool MapSaver::collectAnchorNeighbourhood(SourceMap& sourceMap, SourceAnchor::Ptr& anchor, KeyframeList& keyframes) {
    // The search compares the 16 raw UUID bytes and stops at the first hit.
    for (const SourceAnchor::Ptr& a : sourceMap.getAnchors())
        if (a && std::memcmp(a->getId().bytes, mAnchorId.bytes, 16) == 0) {
            anchor = a;
            break;
        }
    if (!anchor) {
        if (loggingOn())
            AR_LOG_ERROR("MapSaver::executeReadOut: Anchor with UUID %s not found", mAnchorId.str().c_str());
        return false;
    }
    // Both conditions are needed, because the neighbourhood below is built around the reference
    // keyframe and dereferences it.
    if (!anchor->reanchor(sourceMap, true) || !anchor->getReferenceKeyframe()) {
        if (loggingOn())
            AR_LOG_ERROR("MapSaver::executeReadOut: reAnchor failed");
        return false;
    }
    const SourceKeyframe& reference = *anchor->getReferenceKeyframe();
    MapGraph::NeighborsList neighbours;
    sourceMap.getMapGraph().getConnectivityMap(reference.getId().getUniqueId().get(), 15, 10, 0.1f, neighbours);
    // At least three entries are required: two are refused, three go on.
    if (neighbours.size() <= 2) {
        if (loggingOn())
            AR_LOG_ERROR("MapSaver::executeReadOut: Reference keyframe of anchor %s doesn't have enough neighbors "
                         "(%zu) - cannot be saved",
                         mAnchorId.str().c_str(), size_t(neighbours.size()));
        return false;
    }
    // Neighbours are first reduced to their primary keyframes, so that a group is saved as a whole
    // even when just one of its secondaries is a neighbour.
    AR::Common::Vector<SourceKeyframe*> primaries;
    for (const auto& entry : neighbours) {
        SourceKeyframe* keyframe = keyframeByUniqueId(sourceMap, entry.first);
        if (!keyframe)
            continue;
        SourceKeyframe* primary = nullptr;
        if (keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) {
            primary = keyframe;
        } else {
            // A secondary is replaced by its primary through the table. If the table has no entry,
            // or the primary is gone from the set, primary stays null and the neighbour is
            // skipped.
            const auto& primaryOf = sourceMap.getPrimaryOfTable();
            auto it = primaryOf.find(keyframe->getId().getUniqueId());
            if (it != primaryOf.end())
                primary = sourceMap.getKeyframeSet().getKeyframe(it->second);
        }
        if (!primary)
            continue;
        // Several neighbours can lead to the same primary, for example two secondaries of one
        // group. Without this test the group would be written twice.
        bool known = false;
        for (SourceKeyframe* p : primaries)
            known = known || p == primary;
        if (!known)
            primaries.push_back(primary);
    }
    // Expands each primary back into its full group. Secondaries that the keyframe set no longer
    // has are left out, so the list holds no null entries.
    const auto& secondariesOf = sourceMap.getSecondariesOfTable();
    for (SourceKeyframe* primary : primaries) {
        keyframes.push_back(SourceKeyframe::Ptr(primary));
        auto it = secondariesOf.find(primary->getId().getUniqueId());
        if (it == secondariesOf.end())
            continue;
        for (const KeyframeId& secondary : it->second)
            if (SourceKeyframe* k = sourceMap.getKeyframeSet().getKeyframe(secondary))
                keyframes.push_back(SourceKeyframe::Ptr(k));
    }
    return true;
}

// Does the whole job in one call on the map it is given. Without a published job or without a map
// it returns and leaves the status as it was, so a waiting job stays waiting.
void MapSaver::executeReadOut(SourceMap* sourceMap) {
    const uint32_t status = mStatus.load(std::memory_order_acquire);
    if ((status != SAVING_MAP && status != SAVING_ANCHOR) || !sourceMap)
        return;
    KeyframeList keyframes;
    if (status == SAVING_MAP) {
        // Empty entries are dropped here because the serialize functions dereference each keyframe
        // without a test.
        for (const SourceKeyframe::Ptr& keyframe : sourceMap->getKeyframeSet().getKeyframes())
            if (keyframe)
                keyframes.push_back(keyframe);
        serializeCameraData(keyframes);
        serializeAnchorData(sourceMap->getAnchors());
        serializeMapData(sourceMap, keyframes, true);
    } else {
        SourceAnchor::Ptr anchor;
        if (!collectAnchorNeighbourhood(*sourceMap, anchor, keyframes)) {
            // A job that cannot be carried out also returns to IDLE, so the saver accepts the next
            // one. Nothing has been serialized at this point.
            mStatus.store(IDLE, std::memory_order_release);
            return;
        }
        // Wrapping the one anchor in a vector lets serializeAnchorData handle both kinds of job.
        SourceMap::AnchorVector only;
        only.push_back(anchor);
        serializeCameraData(keyframes);
        serializeAnchorData(only);
        serializeMapData(sourceMap, keyframes, false);
    }
    // The buffer must be updated before the status turns IDLE: from then on the caller may use its
    // FMapData, and another schedule call may point mMapData elsewhere.
    mMapData->updateBuffer();
    mStatus.store(IDLE, std::memory_order_release);
    mWorkMapId = sourceMap->getMapInfo().id;
}

// The job is complete after the read-out, so the processing and write-back steps have nothing to
// do.
void MapSaver::executeProcessing() {}

void MapSaver::executeWriteBack(SourceMap*) {}

// Writes one record for each keyframe that has a camera; a keyframe without one is reported and
// skipped. The keyframe records later refer to cameras by the hash stored here.
void MapSaver::serializeCameraData(const KeyframeList& keyframes) {
    flatbuffers::FlatBufferBuilder& b = mMapData->builder();
    std::vector<flatbuffers::Offset<FileMap::Camera>> cameras;
    cameras.reserve(keyframes.size());
    for (const SourceKeyframe::Ptr& keyframe : keyframes) {
        const FullCameraPtr& camera = keyframe->getCamera();
        if (!camera) {
            AR_REPORT("keyframe->getCamera() != nullptr");
            continue;
        }
        // MapCameras in Mapper.cpp builds its records with the same call, so the cameras of a file
        // and those of a running map are in the same form when a load compares them.
        const CameraCalibrationWQT record = camera->toIdl(Pose());
        // The name ends at its first zero and may hold at most 63 characters: 63 pass unchanged,
        // while 64 or 70 are reported and cut to 63.
        std::string name = untilZero(camera->getName());
        if (name.size() >= 64) {
            AR_REPORT("strnlen(fixedLengthString.data(), fixedLengthString.size()) < fixedLengthString.size()");
            name.resize(63);
        }
        // The string is finished before CreateCamera begins its table, because FlatBuffers does
        // not allow an object to be built inside an open table.
        const auto nameOffset = b.CreateString(name.data(), name.size());
        const IntrinsicCameraCalibrationWQT& in = record.intrinsics;
        const FileMap::Intrinsics intrinsics(
            uint32_t(in.size[0]), uint32_t(in.size[1]), in.principal_point[0], in.principal_point[1],
            in.focal_length[0], in.focal_length[1], in.radial_distortion[0], in.radial_distortion[1],
            in.radial_distortion[2], in.radial_distortion[3], in.radial_distortion[4], in.radial_distortion[5],
            in.tangential_distortion[0], in.tangential_distortion[1], uint8_t(in.model));
        const FileMap::Pose pose(record.extrinsic.orientation.x, record.extrinsic.orientation.y,
                                 record.extrinsic.orientation.z, record.extrinsic.orientation.w,
                                 record.extrinsic.position.x, record.extrinsic.position.y,
                                 record.extrinsic.position.z);
        cameras.push_back(FileMap::CreateCamera(b, nameOffset, camera->getHash(kCameraHashSeed), &intrinsics, &pose,
                                                double(record.line_time), double(record.timestamp_row)));
    }
    // The call sorts the records by their key field, which is what lets a reader find one by
    // binary search.
    const auto vector = b.CreateVectorOfSortedTables(cameras.data(), cameras.size());
    mMapData->setCameraData(FileMap::CreateCameraData(b, vector));
}

// Writes the anchors that have a reference keyframe. Null entries are passed over, and an anchor
// without a reference is dropped because its record needs the keyframe's id and the pose relative
// to it.
void MapSaver::serializeAnchorData(const SourceMap::AnchorVector& anchors) {
    flatbuffers::FlatBufferBuilder& b = mMapData->builder();
    std::vector<flatbuffers::Offset<FileMap::Anchor>> records;
    for (const SourceAnchor::Ptr& anchor : anchors) {
        if (!anchor)
            continue;
        const SourceKeyframe::ConstPtr& reference = anchor->getReferenceKeyframe();
        if (!reference) {
            if (loggingOn())
                AR_LOG_ERROR("MapSaver: Skip saving anchor (id: %s) which isn't attached to a reference keyframe.",
                             anchor->getId().str().c_str());
            continue;
        }
        // The anchor's own id is stored as text, whereas the reference keyframe's id below is
        // stored as raw bytes, the form used for the key of the keyframe records.
        const std::string text = anchor->getId().str();
        const auto id = b.CreateString(text.data(), text.size());
        const FileMap::Pose world = FileMap::FMapData::serializePose(anchor->getWorldPose());
        const auto referenceId = rawKey(b, reference->getUUID());
        const FileMap::Pose relative = FileMap::FMapData::serializePose(anchor->getRelativePose());
        records.push_back(FileMap::CreateAnchor(b, id, &world, referenceId, &relative));
    }
    const auto vector = b.CreateVectorOfSortedTables(records.data(), records.size());
    mMapData->setAnchorData(FileMap::CreateAnchorData(b, vector));
}

// Writes the observations, points, edges, keyframes and camera groups, then ties them together in
// the root table. With wholeMap false, the points and edges are limited to what belongs to the
// listed keyframes.
void MapSaver::serializeMapData(SourceMap* sourceMap, const KeyframeList& keyframes, bool wholeMap) {
    flatbuffers::FlatBufferBuilder& b = mMapData->builder();
    SourceMapPointSet& points = sourceMap->getMapPointSet();

    std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
    for (const SourceKeyframe::Ptr& keyframe : keyframes)
        for (const SourceKeyframe::Observation& o : keyframe->getObservations()) {
            // Outlier observations are not written, though the point they refer to may still be.
            if (!o.inlier)
                continue;
            // The link has to hold in both directions: the keyframe names the point, and the point
            // must have a record for this keyframe. If either is missing, the observation is
            // reported and skipped.
            SourceMapPoint* point = points.getMapPoint(o.mapPointId);
            const SourceMapPoint::Observation* sighting =
                point ? point->getObservationForKeyframe(keyframe->getId()) : nullptr;
            if (!sighting) {
                AR_REPORT("observation of a keyframe without its map point's record");
                continue;
            }
            const auto id = doubleRawKey(b, point->getUUID(), keyframe->getUUID());
            // Both locations come from the map point's record of the sighting, which is why that
            // record is required above.
            const FileMap::Vec2f location(sighting->location[0], sighting->location[1]);
            const FileMap::Vec2f corrected(sighting->undistortedLocation[0], sighting->undistortedLocation[1]);
            observations.push_back(FileMap::CreateObservation(b, id, &location, &corrected));
        }
    // Each sorted vector right after its records: observations, map points, edges, keyframes, groups.
    const auto observationVector = b.CreateVectorOfSortedTables(observations.data(), observations.size());

    std::vector<flatbuffers::Offset<FileMap::MapPoint>> mapPoints;
    auto addPoint = [&](const SourceMapPoint& point) {
        const auto id = rawKey(b, point.getUUID());
        const AR::Math::Vec3F& xyz = point.getPosition();
        const FileMap::Vec3d position{double(xyz[0]), double(xyz[1]), double(xyz[2])};
        mapPoints.push_back(FileMap::CreateMapPoint(b, id, &position));
    };
    // A whole map takes each valid point, including points that no listed keyframe observes.
    if (wholeMap) {
        for (const SourceMapPoint::Ptr& point : points.getMapPoints())
            if (point && point->getIsValid())
                addPoint(*point);
    } else {
        // An anchor job gathers its points through the keyframes' observations, so a point seen by
        // five keyframes comes up five times. The set of unique ids lets it through once, which
        // keeps the sorted vector free of repeated keys.
        AR::Common::FlatSet<uint32_t, AR::Common::hash<unsigned int>> written;
        for (const SourceKeyframe::Ptr& keyframe : keyframes)
            for (const SourceKeyframe::Observation& o : keyframe->getObservations()) {
                SourceMapPoint* point = points.getMapPoint(o.mapPointId);
                if (!point || !point->getIsValid())
                    continue;
                if (written.insert(uint32_t(point->getId().getUniqueId().get())).second)
                    addPoint(*point);
            }
    }
    const auto pointVector = b.CreateVectorOfSortedTables(mapPoints.data(), mapPoints.size());

    // Ids of the keyframes being saved, used to tell which edges stay inside an anchor's
    // neighbourhood.
    AR::Common::FlatSet<uint32_t, AR::Common::hash<unsigned int>> listed;
    for (const SourceKeyframe::Ptr& keyframe : keyframes)
        listed.insert(uint32_t(keyframe->getId().getUniqueId().get()));
    std::vector<flatbuffers::Offset<FileMap::ConnectivityGraphEdge>> edges;
    for (const SourceKeyframe::Ptr& keyframe : keyframes) {
        const auto* neighbours = sourceMap->getMapGraph().getNeighbors(keyframe->getId().getUniqueId().get());
        if (!neighbours)
            continue;
        for (const MapGraph::Edge& edge : *neighbours) {
            // With keyframes 4 and 7 saved and 9 left out, the edge from 4 to 7 is written and the
            // one from 4 to 9 is dropped, so no edge points to a keyframe that the file does not
            // contain.
            if (!wholeMap && listed.find(uint32_t(edge.toKfId)) == listed.end())
                continue;
            SourceKeyframe* from = keyframeByUniqueId(*sourceMap, edge.fromKfId);
            SourceKeyframe* to = keyframeByUniqueId(*sourceMap, edge.toKfId);
            if (!from || !to) {
                AR_REPORT("covisibility edge of a keyframe that is not in the map");
                continue;
            }
            const auto id = doubleRawKey(b, from->getUUID(), to->getUUID());
            edges.push_back(FileMap::CreateConnectivityGraphEdge(b, id, uint32_t(edge.weight)));
        }
    }
    const auto edgeVector = b.CreateVectorOfSortedTables(edges.data(), edges.size());

    std::vector<flatbuffers::Offset<FileMap::Keyframe>> keyframeRecords;
    for (const SourceKeyframe::Ptr& keyframe : keyframes) {
        const FileMap::Pose pose = FileMap::FMapData::serializePose(keyframe->getInversePose());
        // Without a pyramid level the image offset stays null, which leaves the field out of the
        // record, and the timestamp stays -1. The keyframe itself is still written.
        flatbuffers::Offset<FileMap::PgmImage> image;
        int64_t timestamp = -1;
        const AR::CV::ImageStackT::Ptr& stack = keyframe->getCameraImage();
        if (stack && stack->numLevels() > 0) {
            const AR::CV::Image8& level0 = stack->level(0);
            const int w = level0.width(), h = level0.height();
            uint8_t* pixels = nullptr;
            // Reserves the pixels directly in the builder's buffer. The pointer holds only until
            // the builder allocates again, so the rows must be copied before CreatePgmImage is
            // called.
            const auto vector = b.CreateUninitializedVector(size_t(w) * size_t(h), &pixels);
            // Rows are copied one at a time because the source may be padded. With width 640 and
            // stride 704, row 2 is read from byte 1408 and written at byte 1280.
            for (int r = 0; r < h; ++r)
                std::memcpy(pixels + size_t(r) * size_t(w), level0.pixels() + size_t(r) * size_t(level0.stride()),
                            size_t(w));
            image = FileMap::CreatePgmImage(b, uint32_t(w), uint32_t(h), vector);
            timestamp = level0.getDataTimestamp();
        } else {
            AR_REPORT("index<current_size");
        }
        const auto id = rawKey(b, keyframe->getUUID());
        // The hash is 0 for a keyframe without a camera, for which serializeCameraData writes no
        // record either.
        const uint64_t cameraHash = keyframe->getCamera() ? keyframe->getCamera()->getHash(kCameraHashSeed) : 0;
        keyframeRecords.push_back(FileMap::CreateKeyframe(b, id, &pose,
                                                          keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA), image,
                                                          timestamp, uint32_t(keyframe->keyframeGroup), cameraHash));
    }
    const auto keyframeVector = b.CreateVectorOfSortedTables(keyframeRecords.data(), keyframeRecords.size());

    // One group for each primary keyframe in the list. A primary without secondaries still gets a
    // group, with an empty vector.
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> groups;
    const auto& secondariesOf = sourceMap->getSecondariesOfTable();
    for (const SourceKeyframe::Ptr& keyframe : keyframes) {
        if (!keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA))
            continue;
        std::vector<flatbuffers::Offset<flatbuffers::String>> secondaries;
        auto it = secondariesOf.find(keyframe->getId().getUniqueId());
        if (it != secondariesOf.end())
            for (const KeyframeId& id : it->second)
                if (SourceKeyframe* secondary = sourceMap->getKeyframeSet().getKeyframe(id))
                    secondaries.push_back(rawKey(b, secondary->getUUID()));
        // The vector and the primary's key are both complete before the group's table is opened,
        // as FlatBuffers requires.
        const auto secondaryVector = b.CreateVector(secondaries);
        const auto primary = rawKey(b, keyframe->getUUID());
        groups.push_back(FileMap::CreatePrimaryAndSecondaryKeyframeGroup(b, primary, secondaryVector));
    }
    const auto groupVector = b.CreateVectorOfSortedTables(groups.data(), groups.size());

    const auto deviceId = b.CreateString(kDeviceId);
    const std::string mapName = untilZero(sourceMap->getMapInfo().id.id.str());
    const auto mapId = b.CreateString(mapName.data(), mapName.size());
    const auto mapInfo = FileMap::CreateMapInfo(b, mapId, sourceMap->getMapRevision(), deviceId);

    // The root table is opened only now, when its children exist as offsets; creating a string or
    // vector between here and Finish would break the nesting rule.
    FileMap::SourceMapBuilder sourceMapBuilder(b);
    sourceMapBuilder.add_mapInfo(mapInfo);
    sourceMapBuilder.add_mapPoints(pointVector);
    sourceMapBuilder.add_keyframes(keyframeVector);
    sourceMapBuilder.add_observations(observationVector);
    sourceMapBuilder.add_connectivityGraphEdges(edgeVector);
    sourceMapBuilder.add_primaryAndSecondaryKeyframeGroups(groupVector);
    mMapData->setSourceMap(sourceMapBuilder.Finish());
}

} // namespace Mapper
} // namespace SLAM
