// A small map written the way the map saver writes one: two cameras, stereo
// keyframe groups, anchors, an outlier map point without observations, keys
// with zero bytes and bytes above 0x7f. The tests read it back; the fuzz
// harness starts from its bytes.
#pragma once

#include "FileMap/FMapData.h"

#include "AR/Common/UUID.h"
#include "AR/Math/SE3.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace FileMap {
namespace Testing {

struct TestCamera {
    std::string name;
    uint64_t hash;
    FileMap::Intrinsics intrinsics;
    FileMap::Pose pose;
    double lineTime;
    double timestampRow;
};

struct TestKeyframe {
    AR::Common::UUID id;
    SLAM::Pose pose;
    bool isPrimary;
    uint32_t width, height;
    std::vector<uint8_t> pixels;
    int64_t timestamp;
    uint32_t groupId;
    uint64_t cameraHash;
};

struct TestMapPoint {
    AR::Common::UUID id;
    double x, y, z;
};

struct TestObservation {
    size_t point, keyframe;
    float u, v, cu, cv;
};

struct TestAnchor {
    AR::Common::UUID id;
    size_t referenceKeyframe;
    SLAM::Pose pose, poseInReference;
};

struct TestEdge {
    size_t first, second;
    uint32_t weight;
};

struct TestGroup {
    size_t primary;
    std::vector<size_t> secondaries;
};

struct TestMap {
    std::vector<TestCamera> cameras;
    std::vector<TestKeyframe> keyframes;
    std::vector<TestMapPoint> points;
    std::vector<TestObservation> observations;
    std::vector<TestAnchor> anchors;
    std::vector<TestEdge> edges;
    std::vector<TestGroup> groups;
    std::string mapId = "map-7";
    uint32_t mapRevision = 3;
    std::string deviceId = "dev-0042";
};

inline std::string raw(const AR::Common::UUID& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes), 16);
}

inline AR::Common::UUID idFrom(std::initializer_list<unsigned char> bytes) {
    AR::Common::UUID id;
    size_t i = 0;
    for (unsigned char b : bytes)
        id.bytes[i++] = b;
    return id;
}

inline SLAM::Pose poseOf(float ax, float ay, float az, float angle, float tx, float ty, float tz) {
    const float n = std::sqrt(ax * ax + ay * ay + az * az);
    const AR::Math::Vector<float, 3> w(ax / n * angle, ay / n * angle, az / n * angle);
    return SLAM::Pose(AR::Math::SO3<float>::exp(w), AR::Math::Vector<float, 3>(tx, ty, tz));
}

inline FileMap::Intrinsics intrinsicsOf(uint32_t w, uint32_t h, double f, uint8_t model, double k1) {
    // The one-parameter fisheye takes k1 alone.
    const double k2 = model == 4 ? 0.0 : k1 / 10;
    return FileMap::Intrinsics(w, h, w / 2.0 - 0.5, h / 2.0 + 0.25, f, f * 1.01, k1, k2, 0, 0, 0, 0, 0, 0, model);
}

inline TestMap makeRoundTripMap() {
    TestMap m;
    m.cameras.push_back({"left", 0x1111222233334444ull, intrinsicsOf(8, 6, 5.0, 1, -0.1),
                         FileMap::Pose(0, 0, 0, 1, 0.05, 0, 0), 0.0, 0.0});
    m.cameras.push_back({"right", 0x8000000000000001ull, intrinsicsOf(8, 6, 5.5, 4, 0.02),
                         FileMap::Pose(0, 0, 0.0871557427, 0.9961946981, -0.05, 0, 0), 18500.0, 3.0});
    // Keys with zero bytes, one starting 0x7f and one 0x80 (unsigned order).
    const AR::Common::UUID ids[] = {
        idFrom({0x80, 0, 0, 1}), idFrom({0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
        idFrom({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), idFrom({0x12, 0x34, 0, 0x56})};
    const SLAM::Pose poses[] = {poseOf(1, 0, 0, 0.3f, 1, 2, 3), poseOf(1, 0, 0, 3.14159265f, -1, 0, 0.5f),
                                poseOf(0, 1, 0, 3.14159265f, 0, 0, 0), poseOf(1, 1, 0, 3.14159265f, 4, 5, 6)};
    for (int k = 0; k < 4; ++k) {
        TestKeyframe kf{ids[k], poses[k], k % 2 == 0, uint32_t(8), uint32_t(6), {}, 0, uint32_t(k / 2), 0};
        kf.pixels.resize(48);
        for (size_t i = 0; i < kf.pixels.size(); ++i)
            kf.pixels[i] = uint8_t(i * 5 + k * 61);
        kf.timestamp = k == 3 ? -1 : 1000000000LL * (k + 1);
        kf.cameraHash = m.cameras[k % 2].hash;
        m.keyframes.push_back(kf);
    }
    m.points = {{idFrom({0, 1}), 0.5, -0.25, 2.0},
                {idFrom({0xff, 0, 0xfe}), 1.0, 1.0, 4.0},
                {idFrom({0x80}), -3.0, 0.125, 1.5},
                // the outlier: far away and seen by no keyframe
                {idFrom({0x7f}), 1e4, -2e4, 3e4}};
    m.observations = {{0, 0, 1.5f, 2.5f, 1.52f, 2.49f}, {0, 1, 3.0f, 4.0f, 3.01f, 4.02f},
                      {1, 2, 0.0f, 5.75f, 0.0f, 5.7f}, {2, 3, 7.5f, 0.5f, 7.49f, 0.51f},
                      {1, 0, 6.0f, 1.0f, 6.0f, 1.0f}};
    m.anchors = {{idFrom({0xab, 0xcd, 0, 1}), 0, poses[0] * poseOf(0, 0, 1, 0.5f, 0.1f, 0.2f, 0.3f),
                  poseOf(0, 0, 1, 0.5f, 0.1f, 0.2f, 0.3f)},
                 {idFrom({0x01, 0x02}), 2, poses[2] * poseOf(1, 1, 1, 1.0f, 0, 0, 1), poseOf(1, 1, 1, 1.0f, 0, 0, 1)}};
    m.edges = {{0, 1, 12}, {2, 3, 0}, {1, 2, 7}};
    m.groups = {{0, {1}}, {2, {3}}};
    return m;
}

// The saver's way: children before parents, sorted vectors, then updateBuffer.
inline void writeTestMap(const TestMap& m, FMapData& data) {
    flatbuffers::FlatBufferBuilder& b = data.builder();
    std::vector<flatbuffers::Offset<FileMap::Camera>> cameras;
    for (const TestKeyframe& kf : m.keyframes)
        for (const TestCamera& c : m.cameras)
            if (c.hash == kf.cameraHash)
                cameras.push_back(FileMap::CreateCamera(b, b.CreateString(c.name), c.hash, &c.intrinsics, &c.pose,
                                                        c.lineTime, c.timestampRow));
    data.setCameraData(FileMap::CreateCameraData(b, b.CreateVectorOfSortedTables(&cameras)));

    std::vector<flatbuffers::Offset<FileMap::Anchor>> anchors;
    for (const TestAnchor& a : m.anchors) {
        const FileMap::Pose pose = FMapData::serializePose(a.pose);
        const FileMap::Pose inRef = FMapData::serializePose(a.poseInReference);
        anchors.push_back(FileMap::CreateAnchor(b, b.CreateString(a.id.str()), &pose,
                                                b.CreateString(raw(m.keyframes[a.referenceKeyframe].id)), &inRef));
    }
    data.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anchors)));

    std::vector<flatbuffers::Offset<FileMap::MapPoint>> points;
    for (const TestMapPoint& p : m.points) {
        const FileMap::Vec3d position(p.x, p.y, p.z);
        points.push_back(FileMap::CreateMapPoint(b, b.CreateString(raw(p.id)), &position));
    }
    std::vector<flatbuffers::Offset<FileMap::Keyframe>> keyframes;
    for (const TestKeyframe& kf : m.keyframes) {
        const auto image = FileMap::CreatePgmImage(b, kf.width, kf.height, b.CreateVector(kf.pixels));
        const FileMap::Pose pose = FMapData::serializePose(kf.pose);
        keyframes.push_back(FileMap::CreateKeyframe(b, b.CreateString(raw(kf.id)), &pose, kf.isPrimary, image,
                                                    kf.timestamp, kf.groupId, kf.cameraHash));
    }
    std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
    for (const TestObservation& o : m.observations) {
        const FileMap::Vec2f location(o.u, o.v), corrected(o.cu, o.cv);
        observations.push_back(FileMap::CreateObservation(
            b, b.CreateString(raw(m.points[o.point].id) + raw(m.keyframes[o.keyframe].id)), &location, &corrected));
    }
    std::vector<flatbuffers::Offset<FileMap::ConnectivityGraphEdge>> edges;
    for (const TestEdge& e : m.edges)
        edges.push_back(FileMap::CreateConnectivityGraphEdge(
            b, b.CreateString(raw(m.keyframes[e.first].id) + raw(m.keyframes[e.second].id)), e.weight));
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> groups;
    for (const TestGroup& g : m.groups) {
        std::vector<std::string> secondaries;
        for (size_t s : g.secondaries)
            secondaries.push_back(raw(m.keyframes[s].id));
        const auto secondaryIds = b.CreateVectorOfStrings(secondaries);
        groups.push_back(FileMap::CreatePrimaryAndSecondaryKeyframeGroup(b, b.CreateString(raw(m.keyframes[g.primary].id)),
                                                                         secondaryIds));
    }
    const auto mapInfo = FileMap::CreateMapInfo(b, b.CreateString(m.mapId), m.mapRevision, b.CreateString("testDeviceID"));
    const auto pointsVec = b.CreateVectorOfSortedTables(&points);
    const auto keyframesVec = b.CreateVectorOfSortedTables(&keyframes);
    const auto observationsVec = b.CreateVectorOfSortedTables(&observations);
    const auto edgesVec = b.CreateVectorOfSortedTables(&edges);
    const auto groupsVec = b.CreateVectorOfSortedTables(&groups);
    FileMap::SourceMapBuilder sourceMap(b);
    sourceMap.add_mapInfo(mapInfo);
    sourceMap.add_mapPoints(pointsVec);
    sourceMap.add_keyframes(keyframesVec);
    sourceMap.add_observations(observationsVec);
    sourceMap.add_connectivityGraphEdges(edgesVec);
    sourceMap.add_primaryAndSecondaryKeyframeGroups(groupsVec);
    data.setSourceMap(sourceMap.Finish());
    if (!m.deviceId.empty())
        data.setDeviceId(m.deviceId);
    data.updateBuffer();
}

// Finishes a document that holds only the given keyframes: the other lists
// of the source map and the anchors are empty, there are no cameras.
inline void finishWithKeyframes(FMapData& data, std::vector<flatbuffers::Offset<FileMap::Keyframe>>& keyframes) {
    flatbuffers::FlatBufferBuilder& b = data.builder();
    std::vector<flatbuffers::Offset<FileMap::MapPoint>> points;
    std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> groups;
    std::vector<flatbuffers::Offset<FileMap::Anchor>> anchors;
    const auto keyframesVec = b.CreateVectorOfSortedTables(&keyframes);
    data.setSourceMap(FileMap::CreateSourceMap(b, 0, b.CreateVectorOfSortedTables(&points), keyframesVec,
                                               b.CreateVectorOfSortedTables(&observations), 0,
                                               b.CreateVectorOfSortedTables(&groups)));
    data.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anchors)));
    data.updateBuffer();
}

// Documents without one of their parts, for the validity table of the
// container's tests and the loader's.
struct Omit {
    bool keyframes = false, mapPoints = false, observations = false, groups = false;
    bool sourceMap = false, anchorData = false, mapInfoAndEdges = false;
};

inline std::vector<uint8_t> documentWithout(const Omit& o) {
    FMapData d;
    flatbuffers::FlatBufferBuilder& b = d.builder();
    std::vector<flatbuffers::Offset<FileMap::Keyframe>> kfs;
    std::vector<flatbuffers::Offset<FileMap::MapPoint>> pts;
    std::vector<flatbuffers::Offset<FileMap::Observation>> obs;
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> grp;
    std::vector<flatbuffers::Offset<FileMap::ConnectivityGraphEdge>> edg;
    std::vector<flatbuffers::Offset<FileMap::Anchor>> anc;
    const auto kfv = b.CreateVectorOfSortedTables(&kfs);
    const auto ptv = b.CreateVectorOfSortedTables(&pts);
    const auto obv = b.CreateVectorOfSortedTables(&obs);
    const auto grv = b.CreateVectorOfSortedTables(&grp);
    const auto edv = b.CreateVectorOfSortedTables(&edg);
    const auto info = FileMap::CreateMapInfo(b, b.CreateString("m"));
    if (!o.sourceMap) {
        FileMap::SourceMapBuilder sm(b);
        if (!o.mapInfoAndEdges) {
            sm.add_mapInfo(info);
            sm.add_connectivityGraphEdges(edv);
        }
        if (!o.mapPoints) sm.add_mapPoints(ptv);
        if (!o.keyframes) sm.add_keyframes(kfv);
        if (!o.observations) sm.add_observations(obv);
        if (!o.groups) sm.add_primaryAndSecondaryKeyframeGroups(grv);
        d.setSourceMap(sm.Finish());
    }
    if (!o.anchorData)
        d.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anc)));
    d.updateBuffer();
    return std::vector<uint8_t>(d.addr(), d.addr() + d.size());
}

inline Omit omitting(bool Omit::*field) {
    Omit o;
    o.*field = true;
    return o;
}

// The round-trip document's bytes.
inline std::vector<uint8_t> roundTripBytes() {
    FMapData data;
    writeTestMap(makeRoundTripMap(), data);
    return std::vector<uint8_t>(data.addr(), data.addr() + data.size());
}

// Everything a loader would read of a valid document, through the checks.
// Building a camera fits its distortion tables, so that step is optional.
inline size_t readLikeALoader(const FMapData& data, bool buildCameras) {
    size_t usable = 0;
    const FileMap::FMap* fmap = data.getFMap();
    if (fmap->cameraData() && fmap->cameraData()->cameras())
        for (const FileMap::Camera* c : *fmap->cameraData()->cameras())
            usable += buildCameras ? FMapData::getCameraCalibration(c) != nullptr : FMapData::checkCamera(c);
    if (fmap->anchorData()->anchors())
        for (const FileMap::Anchor* a : *fmap->anchorData()->anchors())
            if (FMapData::checkAnchor(a)) {
                usable += AR::Common::UUID(a->id()->str()) != AR::Common::UUID::nilUUID;
                FMapData::deserializePose(*a->pose());
            }
    const FileMap::SourceMap* sm = fmap->sourceMap();
    for (const FileMap::Keyframe* k : *sm->keyframes())
        if (FMapData::checkKeyframe(k)) {
            FMapData::deserializePose(*k->pose());
            const auto* px = k->image()->pixels();
            usable += px->size() ? px->Get(px->size() - 1) : 0; // the last pixel is inside the buffer
        }
    for (const FileMap::MapPoint* p : *sm->mapPoints()) usable += FMapData::checkMapPoint(p);
    for (const FileMap::Observation* o : *sm->observations()) usable += FMapData::checkObservation(o);
    for (const auto* g : *sm->primaryAndSecondaryKeyframeGroups()) usable += FMapData::checkKeyframeGroup(g);
    if (sm->connectivityGraphEdges())
        for (const auto* e : *sm->connectivityGraphEdges()) usable += FMapData::checkEdge(e);
    if (sm->mapInfo() && sm->mapInfo()->mapId()) usable += sm->mapInfo()->mapId()->size();
    usable += data.getDeviceId().size();
    return usable;
}

} // namespace Testing
} // namespace FileMap
