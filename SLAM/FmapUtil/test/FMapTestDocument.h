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
#include <map>
#include <string>
#include <vector>

namespace FileMap {
namespace Testing {

// Intrinsics and pose are already the file's own structs, which writeTestMap copies into the
// record as they stand; keyframes and anchors hold a SLAM::Pose that it converts first. A keyframe
// finds its camera by hash, while the records are sorted by name.
struct TestCamera {
    std::string name;
    uint64_t hash;
    FileMap::Intrinsics intrinsics;
    FileMap::Pose pose;
    double lineTime;
    double timestampRow;
};

// A keyframe names its camera by cameraHash alone. The pixels are expected to fill width * height
// bytes; the writer stores the three values side by side and does not compare them.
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

// point and keyframe are positions in TestMap::points and TestMap::keyframes. The file holds no
// such numbers: the writer replaces them with the ids found there. (u, v) becomes the location,
// (cu, cv) the corrected location.
struct TestObservation {
    size_t point, keyframe;
    float u, v, cu, cv;
};

// pose and poseInReference are stored independently, so whoever fills them must keep them
// consistent: pose is the reference keyframe's pose times poseInReference.
struct TestAnchor {
    AR::Common::UUID id;
    size_t referenceKeyframe;
    SLAM::Pose pose, poseInReference;
};

// Both ends are positions in TestMap::keyframes. Which one comes first matters, because the writer
// joins the two ids in this order to form the edge's key.
struct TestEdge {
    size_t first, second;
    uint32_t weight;
};

struct TestGroup {
    size_t primary;
    std::vector<size_t> secondaries;
};

// The records refer to each other by position in these vectors, so inserting or reordering
// keyframes or points means renumbering the observations, anchors, edges and groups. The positions
// are not checked before use.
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

// The length is passed explicitly because ids contain zero bytes; building the string from the
// pointer alone would stop at the first one.
inline std::string raw(const AR::Common::UUID& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes), 16);
}

// Sets the leading bytes only and takes at most 16 of them. With a shorter list, such as {0x80, 0,
// 0, 1}, bytes 4 to 15 keep what the UUID's default constructor left there.
inline AR::Common::UUID idFrom(std::initializer_list<unsigned char> bytes) {
    AR::Common::UUID id;
    size_t i = 0;
    for (unsigned char b : bytes)
        id.bytes[i++] = b;
    return id;
}

// Rotation by angle radians about the axis (ax, ay, az), then the translation. The axis may have
// any length but zero, since it is divided by its norm: (1, 1, 0) with angle pi gives the rotation
// vector (2.221, 2.221, 0), whose length is pi again.
inline SLAM::Pose poseOf(float ax, float ay, float az, float angle, float tx, float ty, float tz) {
    const float n = std::sqrt(ax * ax + ay * ay + az * az);
    const AR::Math::Vector<float, 3> w(ax / n * angle, ay / n * angle, az / n * angle);
    return SLAM::Pose(AR::Math::SO3<float>::exp(w), AR::Math::Vector<float, 3>(tx, ty, tz));
}

// The paired values differ on purpose of the formula: for w = 8, h = 6, f = 5 the principal point
// is (3.5, 3.25) and the next two values are 5 and 5.05, so exchanging either pair changes the
// record. With k1 = -0.1 and a model other than 4, k2 is -0.01.
inline FileMap::Intrinsics intrinsicsOf(uint32_t w, uint32_t h, double f, uint8_t model, double k1) {
    // The one-parameter fisheye takes k1 alone.
    const double k2 = model == 4 ? 0.0 : k1 / 10;
    return FileMap::Intrinsics(w, h, w / 2.0 - 0.5, h / 2.0 + 0.25, f, f * 1.01, k1, k2, 0, 0, 0, 0, 0, 0, model);
}

inline TestMap makeRoundTripMap() {
    TestMap m;
    m.cameras.push_back({"left", 0x1111222233334444ull, intrinsicsOf(8, 6, 5.0, 1, -0.1),
                         FileMap::Pose(0, 0, 0, 1, 0.05, 0, 0), 0.0, 0.0});
    // The hash has its top bit set, so it survives only if it is handled as unsigned 64 bits
    // throughout. The quaternion has w last and holds sin and cos of 5 degrees, which is a turn of
    // 10 degrees about z.
    m.cameras.push_back({"right", 0x8000000000000001ull, intrinsicsOf(8, 6, 5.5, 4, 0.02),
                         FileMap::Pose(0, 0, 0.0871557427, 0.9961946981, -0.05, 0, 0), 18500.0, 3.0});
    // Keys with zero bytes, one starting 0x7f and one 0x80 (unsigned order).
    const AR::Common::UUID ids[] = {
        idFrom({0x80, 0, 0, 1}), idFrom({0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
        idFrom({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), idFrom({0x12, 0x34, 0, 0x56})};
    // Three of the four rotations are half turns, about x, y and a diagonal. There the
    // quaternion's w is close to zero and an axis and its opposite describe the same rotation,
    // which is the delicate case for converting poses back and forth.
    const SLAM::Pose poses[] = {poseOf(1, 0, 0, 0.3f, 1, 2, 3), poseOf(1, 0, 0, 3.14159265f, -1, 0, 0.5f),
                                poseOf(0, 1, 0, 3.14159265f, 0, 0, 0), poseOf(1, 1, 0, 3.14159265f, 4, 5, 6)};
    // Keyframes come in stereo pairs: k % 2 picks the camera and makes the even one primary, k / 2
    // is the group. So k = 2 is the left, primary image of group 1 and k = 3 the right, secondary
    // one. The groups below must agree with this.
    for (int k = 0; k < 4; ++k) {
        TestKeyframe kf{ids[k], poses[k], k % 2 == 0, uint32_t(8), uint32_t(6), {}, 0, uint32_t(k / 2), 0};
        kf.pixels.resize(48);
        // The cast wraps modulo 256, so the images contain high byte values and differ from each
        // other: the last pixel of keyframe 3 is 47 * 5 + 3 * 61 = 418, stored as 162.
        for (size_t i = 0; i < kf.pixels.size(); ++i)
            kf.pixels[i] = uint8_t(i * 5 + k * 61);
        // The LL suffix is needed because 3 * 1000000000 does not fit a 32-bit int. The last
        // keyframe gets -1, so a negative time stamp is covered too.
        kf.timestamp = k == 3 ? -1 : 1000000000LL * (k + 1);
        kf.cameraHash = m.cameras[k % 2].hash;
        m.keyframes.push_back(kf);
    }
    // The first id bytes are 0x00, 0xff, 0x80 and 0x7f, so the points are not in key order here,
    // and the writer's sort has to move them.
    m.points = {{idFrom({0, 1}), 0.5, -0.25, 2.0},
                {idFrom({0xff, 0, 0xfe}), 1.0, 1.0, 4.0},
                {idFrom({0x80}), -3.0, 0.125, 1.5},
                // the outlier: far away and seen by no keyframe
                {idFrom({0x7f}), 1e4, -2e4, 3e4}};
    // Point 1 is seen by keyframes 2 and 0, so two keys share their first 16 bytes and only the
    // keyframe half tells them apart. All locations lie inside the 8 x 6 images.
    m.observations = {{0, 0, 1.5f, 2.5f, 1.52f, 2.49f}, {0, 1, 3.0f, 4.0f, 3.01f, 4.02f},
                      {1, 2, 0.0f, 5.75f, 0.0f, 5.7f}, {2, 3, 7.5f, 0.5f, 7.49f, 0.51f},
                      {1, 0, 6.0f, 1.0f, 6.0f, 1.0f}};
    // Each anchor's pose is computed from the keyframe it names and the same relative pose that is
    // stored beside it. Changing one of the two poseOf calls without the other makes the anchor
    // contradict itself.
    m.anchors = {{idFrom({0xab, 0xcd, 0, 1}), 0, poses[0] * poseOf(0, 0, 1, 0.5f, 0.1f, 0.2f, 0.3f),
                  poseOf(0, 0, 1, 0.5f, 0.1f, 0.2f, 0.3f)},
                 {idFrom({0x01, 0x02}), 2, poses[2] * poseOf(1, 1, 1, 1.0f, 0, 0, 1), poseOf(1, 1, 1, 1.0f, 0, 0, 1)}};
    m.edges = {{0, 1, 12}, {2, 3, 0}, {1, 2, 7}};
    m.groups = {{0, {1}}, {2, {3}}};
    return m;
}

// One table or field of one record left out, as a writer that skipped it
// would write the record: every table and field of the schema is optional on
// the wire. record names the table ("camera", "keyframe", ..., "sourceMap",
// "fmap"), field its field as the schema spells it; the first record of that
// kind the writer makes goes without it.
struct Missing {
    enum Outcome {
        Whole,            // the field may be left out: the document is loaded
        ContentRefused,   // the content check refuses it: "<record> ...: <reason>"
        ContainerRefused, // no map to the container check; its text holds reason
    };
    // record and field are compared as text with the names writeTestMap passes to has(). A
    // misspelt name matches nothing there, and the document is then silently written whole.
    const char* record;
    const char* field;
    // The writer reads only record and field. This and the two members below are the expectation
    // for whoever loads the document.
    Outcome outcome;
    const char* named;  // ContentRefused: how the one line names the record
    const char* reason; // a part of that line
};

// Every table, struct, string and vector field of every record of the
// schema but the keys (scalars read as their defaults when absent). A key is
// required: the builder will not finish a record without it, and the
// container check refuses one.
inline const std::vector<Missing>& everyMissingField() {
    using M = Missing;
    // Built once on first use and kept until the program ends, so pointers to its entries stay
    // valid and can be passed as writeTestMap's missing argument.
    static const std::vector<Missing> all = {
        {"camera", "intrinsics", M::ContentRefused, "camera left", "no intrinsics"},
        {"camera", "pose", M::ContentRefused, "camera left", "no pose"},
        {"anchor", "pose", M::ContentRefused, "anchor", "no pose"},
        {"anchor", "referenceKeyframeId", M::ContentRefused, "anchor", "no referenceKeyframeId"},
        {"anchor", "poseInReferenceKeyframe", M::ContentRefused, "anchor", "no poseInReferenceKeyframe"},
        {"mapPoint", "position", M::ContentRefused, "map point", "no position"},
        {"keyframe", "pose", M::ContentRefused, "keyframe", "no pose"},
        {"keyframe", "image", M::ContentRefused, "keyframe", "no image"},
        {"pgmImage", "pixels", M::ContentRefused, "keyframe", "image without pixels"},
        {"observation", "location", M::ContentRefused, "observation", "no location"},
        {"observation", "correctedLocation", M::ContentRefused, "observation", "no correctedLocation"},
        {"primaryAndSecondaryKeyframeGroup", "secondaryKeyframeIds", M::Whole, "", ""},
        {"mapInfo", "mapId", M::Whole, "", ""},
        {"mapInfo", "deviceId", M::Whole, "", ""},
        // Its keyframes then name no camera.
        {"cameraData", "cameras", M::ContentRefused, "keyframe", "no camera record has its camera hash"},
        {"anchorData", "anchors", M::Whole, "", ""},
        {"sourceMap", "mapInfo", M::Whole, "", ""},
        {"sourceMap", "mapPoints", M::ContainerRefused, "", "mapPoints"},
        {"sourceMap", "keyframes", M::ContainerRefused, "", "keyframes"},
        {"sourceMap", "observations", M::ContainerRefused, "", "observations"},
        {"sourceMap", "connectivityGraphEdges", M::Whole, "", ""},
        {"sourceMap", "primaryAndSecondaryKeyframeGroups", M::ContainerRefused, "", "primaryAndSecondaryKeyframeGroups"},
        {"fmap", "cameraData", M::ContentRefused, "keyframe", "no camera record has its camera hash"},
        {"fmap", "anchorData", M::ContainerRefused, "", "anchorData"},
        {"fmap", "sourceMap", M::ContainerRefused, "", "Sourcemap"},
        {"fmap", "deviceId", M::Whole, "", ""},
    };
    return all;
}

// "camera.intrinsics": a test's name for the case.
inline std::string nameOf(const Missing& m) {
    return std::string(m.record) + "." + m.field;
}

// The saver's way: children before parents, sorted vectors, then updateBuffer.
// With missing, the first record of its kind goes without that field.
inline void writeTestMap(const TestMap& m, FMapData& data, const Missing* missing = nullptr) {
    flatbuffers::FlatBufferBuilder& b = data.builder();
    // Whether the field goes into the next record of this kind.
    std::map<std::string, int> made;
    // False only for the named field while no record of that kind is finished. For camera.pose the
    // first camera sees a count of 0 and goes without; after done("camera") the count is 1 and the
    // later ones get their pose. All questions about one record must therefore come before its
    // done().
    auto has = [&](const char* record, const char* field) {
        return !missing || std::string(missing->record) != record || std::string(missing->field) != field ||
               made[record] > 0;
    };
    // Called after a record's Finish(). Tables that occur once, such as sourceMap, mapInfo and
    // fmap, are never counted, so has() gives the same answer for them wherever it is asked.
    auto done = [&](const char* record) { ++made[record]; };
    // What a writer leaves out it does not build: no record without a parent
    // is left in the buffer.
    const bool withCameras = has("fmap", "cameraData") && has("cameraData", "cameras");
    // False in two cases that differ in the file: without fmap.anchorData there is no table at
    // all, without anchorData.anchors there is a table with no vector in it. The cameras are
    // treated the same way.
    const bool withAnchors = has("fmap", "anchorData") && has("anchorData", "anchors");
    const bool withSourceMap = has("fmap", "sourceMap");
    // Also used for mapInfo, which is a table and not a list. Without a source map it is false for
    // every name, so none of its records are built.
    auto withList = [&](const char* list) { return withSourceMap && has("sourceMap", list); };
    std::vector<flatbuffers::Offset<FileMap::Camera>> cameras;
    // One record is written per keyframe with a matching camera, not per camera. In the round-trip
    // map keyframes 0 to 3 alternate between the cameras, which gives four records, two named left
    // and two named right. A camera that no keyframe uses is not written.
    for (const TestKeyframe& kf : m.keyframes)
        for (const TestCamera& c : m.cameras)
            if (withCameras && c.hash == kf.cameraHash) {
                // FlatBuffers cannot build a string or vector while a table is open, so each
                // string is created before its record's builder. The same order holds for all the
                // records below.
                const auto name = b.CreateString(c.name);
                FileMap::CameraBuilder camera(b);
                // The order of the add calls decides where the fields lie in the table. Reordering
                // them leaves the values readable but changes the file's bytes.
                camera.add_timestampRow(c.timestampRow);
                camera.add_lineTime(c.lineTime);
                camera.add_hash(c.hash);
                if (has("camera", "pose")) camera.add_pose(&c.pose);
                if (has("camera", "intrinsics")) camera.add_intrinsics(&c.intrinsics);
                camera.add_name(name);
                cameras.push_back(camera.Finish());
                done("camera");
            }
    flatbuffers::Offset<FileMap::CameraData> cameraDataTable;
    if (has("fmap", "cameraData")) {
        // A sorted vector is needed for LookupByKey, which searches by halving. The sort reorders
        // the local vector of offsets in place and leaves the finished tables where they are.
        const auto camerasVec = withCameras ? b.CreateVectorOfSortedTables(&cameras) : 0;
        FileMap::CameraDataBuilder cameraData(b);
        if (withCameras) cameraData.add_cameras(camerasVec);
        cameraDataTable = cameraData.Finish();
    }

    std::vector<flatbuffers::Offset<FileMap::Anchor>> anchors;
    // The conditional yields a temporary copy of the list, or an empty one, which the range-based
    // for keeps alive until the loop ends.
    for (const TestAnchor& a : withAnchors ? m.anchors : std::vector<TestAnchor>()) {
        const FileMap::Pose pose = FMapData::serializePose(a.pose);
        const FileMap::Pose inRef = FMapData::serializePose(a.poseInReference);
        // Unlike the other ids, the anchor's own goes in as the result of the UUID's str() and not
        // as 16 raw bytes; readLikeALoader turns it back through the UUID's string constructor.
        // The reference to the keyframe on the next line is raw.
        const auto id = b.CreateString(a.id.str());
        const auto reference = b.CreateString(raw(m.keyframes[a.referenceKeyframe].id));
        FileMap::AnchorBuilder anchor(b);
        if (has("anchor", "poseInReferenceKeyframe")) anchor.add_poseInReferenceKeyframe(&inRef);
        if (has("anchor", "referenceKeyframeId")) anchor.add_referenceKeyframeId(reference);
        if (has("anchor", "pose")) anchor.add_pose(&pose);
        anchor.add_id(id);
        anchors.push_back(anchor.Finish());
        done("anchor");
    }
    flatbuffers::Offset<FileMap::AnchorData> anchorDataTable;
    if (has("fmap", "anchorData")) {
        const auto anchorsVec = withAnchors ? b.CreateVectorOfSortedTables(&anchors) : 0;
        FileMap::AnchorDataBuilder anchorData(b);
        if (withAnchors) anchorData.add_anchors(anchorsVec);
        anchorDataTable = anchorData.Finish();
    }

    std::vector<flatbuffers::Offset<FileMap::MapPoint>> points;
    for (const TestMapPoint& p : withList("mapPoints") ? m.points : std::vector<TestMapPoint>()) {
        const FileMap::Vec3d position(p.x, p.y, p.z);
        const auto id = b.CreateString(raw(p.id));
        FileMap::MapPointBuilder point(b);
        if (has("mapPoint", "position")) point.add_position(&position);
        point.add_id(id);
        points.push_back(point.Finish());
        done("mapPoint");
    }
    std::vector<flatbuffers::Offset<FileMap::Keyframe>> keyframes;
    for (const TestKeyframe& kf : withList("keyframes") ? m.keyframes : std::vector<TestKeyframe>()) {
        // Stays a null offset when the keyframe is to go without its image; otherwise the image
        // table is finished here, before the keyframe that points to it is opened.
        flatbuffers::Offset<FileMap::PgmImage> image;
        if (has("keyframe", "image")) {
            const auto pixels = has("pgmImage", "pixels") ? b.CreateVector(kf.pixels) : 0;
            FileMap::PgmImageBuilder imageBuilder(b);
            if (has("pgmImage", "pixels")) imageBuilder.add_pixels(pixels);
            imageBuilder.add_height(kf.height);
            imageBuilder.add_width(kf.width);
            image = imageBuilder.Finish();
            done("pgmImage");
        }
        const FileMap::Pose pose = FMapData::serializePose(kf.pose);
        const auto id = b.CreateString(raw(kf.id));
        FileMap::KeyframeBuilder keyframe(b);
        keyframe.add_cameraHash(kf.cameraHash);
        keyframe.add_timestamp(kf.timestamp);
        keyframe.add_groupId(kf.groupId);
        if (has("keyframe", "image")) keyframe.add_image(image);
        if (has("keyframe", "pose")) keyframe.add_pose(&pose);
        keyframe.add_id(id);
        keyframe.add_isPrimary(kf.isPrimary);
        keyframes.push_back(keyframe.Finish());
        done("keyframe");
    }
    std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
    for (const TestObservation& o : withList("observations") ? m.observations : std::vector<TestObservation>()) {
        const FileMap::Vec2f location(o.u, o.v), corrected(o.cu, o.cv);
        // The key is 32 bytes, the point's id followed by the keyframe's, so sorting places all
        // observations of one point next to each other.
        const auto id = b.CreateString(raw(m.points[o.point].id) + raw(m.keyframes[o.keyframe].id));
        FileMap::ObservationBuilder observation(b);
        if (has("observation", "correctedLocation")) observation.add_correctedLocation(&corrected);
        if (has("observation", "location")) observation.add_location(&location);
        observation.add_id(id);
        observations.push_back(observation.Finish());
        done("observation");
    }
    std::vector<flatbuffers::Offset<FileMap::ConnectivityGraphEdge>> edges;
    for (const TestEdge& e : withList("connectivityGraphEdges") ? m.edges : std::vector<TestEdge>()) {
        // The two ids are joined as given, not in sorted order: edge {0, 1} starts with keyframe
        // 0's id, 0x80..., although keyframe 1's, 0x7f..., is the smaller.
        const auto ids = b.CreateString(raw(m.keyframes[e.first].id) + raw(m.keyframes[e.second].id));
        FileMap::ConnectivityGraphEdgeBuilder edge(b);
        edge.add_weight(e.weight);
        edge.add_keyframeIds(ids);
        edges.push_back(edge.Finish());
        done("connectivityGraphEdge");
    }
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> groups;
    for (const TestGroup& g : withList("primaryAndSecondaryKeyframeGroups") ? m.groups : std::vector<TestGroup>()) {
        std::vector<std::string> secondaries;
        for (size_t s : g.secondaries)
            secondaries.push_back(raw(m.keyframes[s].id));
        // Asked once and kept, because the answer is needed both before the group's builder is
        // opened and inside it. The secondary ids keep the order of the list; only the groups
        // themselves are sorted, by primary id.
        const bool withSecondaries = has("primaryAndSecondaryKeyframeGroup", "secondaryKeyframeIds");
        const auto secondaryIds = withSecondaries ? b.CreateVectorOfStrings(secondaries) : 0;
        const auto primary = b.CreateString(raw(m.keyframes[g.primary].id));
        FileMap::PrimaryAndSecondaryKeyframeGroupBuilder group(b);
        if (withSecondaries)
            group.add_secondaryKeyframeIds(secondaryIds);
        group.add_primaryKeyframeId(primary);
        groups.push_back(group.Finish());
        done("primaryAndSecondaryKeyframeGroup");
    }
    if (withSourceMap) {
        flatbuffers::Offset<FileMap::MapInfo> mapInfo;
        if (withList("mapInfo")) {
            const auto mapId = has("mapInfo", "mapId") ? b.CreateString(m.mapId) : 0;
            // This device id belongs to the map info and is separate from the document's own,
            // which is set from m.deviceId at the end.
            const auto infoDevice = has("mapInfo", "deviceId") ? b.CreateString("testDeviceID") : 0;
            FileMap::MapInfoBuilder info(b);
            if (has("mapInfo", "deviceId")) info.add_deviceId(infoDevice);
            info.add_mapRevision(m.mapRevision);
            if (has("mapInfo", "mapId")) info.add_mapId(mapId);
            mapInfo = info.Finish();
        }
        // Sorting changes the positions: the round-trip keyframes end up as 2, 3, 1, 0 by first id
        // byte. Nothing breaks, because the records were already given ids in place of positions.
        const auto pointsVec = withList("mapPoints") ? b.CreateVectorOfSortedTables(&points) : 0;
        const auto keyframesVec = withList("keyframes") ? b.CreateVectorOfSortedTables(&keyframes) : 0;
        const auto observationsVec = withList("observations") ? b.CreateVectorOfSortedTables(&observations) : 0;
        const auto edgesVec = withList("connectivityGraphEdges") ? b.CreateVectorOfSortedTables(&edges) : 0;
        const auto groupsVec =
            withList("primaryAndSecondaryKeyframeGroups") ? b.CreateVectorOfSortedTables(&groups) : 0;
        // Absent offsets (0) are not written.
        data.setSourceMap(FileMap::CreateSourceMap(b, mapInfo, pointsVec, keyframesVec, observationsVec, edgesVec,
                                                   groupsVec));
    }
    data.setCameraData(cameraDataTable);
    data.setAnchorData(anchorDataTable);
    if (!m.deviceId.empty() && has("fmap", "deviceId"))
        data.setDeviceId(m.deviceId);
    // Must come last: it finishes the document from the parts set above, and addr(), size() and
    // getFMap() are read after it.
    data.updateBuffer();
}

// Finishes a document that holds only the given keyframes: the other lists
// of the source map and the anchors are empty, there are no cameras.
inline void finishWithKeyframes(FMapData& data, std::vector<flatbuffers::Offset<FileMap::Keyframe>>& keyframes) {
    // The keyframes must have been made with this same data's builder, since offsets mean nothing
    // in another buffer. The caller's vector is left in sorted order.
    flatbuffers::FlatBufferBuilder& b = data.builder();
    std::vector<flatbuffers::Offset<FileMap::MapPoint>> points;
    std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
    std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> groups;
    std::vector<flatbuffers::Offset<FileMap::Anchor>> anchors;
    const auto keyframesVec = b.CreateVectorOfSortedTables(&keyframes);
    // The two zeros leave out the map info and the edges, which may be absent. The other lists
    // must be present even when empty, or the container check refuses the document.
    data.setSourceMap(FileMap::CreateSourceMap(b, 0, b.CreateVectorOfSortedTables(&points), keyframesVec,
                                               b.CreateVectorOfSortedTables(&observations), 0,
                                               b.CreateVectorOfSortedTables(&groups)));
    data.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anchors)));
    data.updateBuffer();
}

// Documents without one of their parts, for the validity table of the
// container's tests and the loader's.
struct Omit {
    // With no flag set the document is complete, though its lists are empty. sourceMap overrides
    // the flags for the lists inside it, and mapInfoAndEdges drops both optional parts together.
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
    // All the vectors are built whatever the flags say; a flag only keeps the parent from pointing
    // to one. An omitted vector still takes up bytes in the buffer but cannot be reached from the
    // root.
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

// Takes a pointer to member so that a table of cases can name the flag: omitting(&Omit::keyframes)
// sets that one and leaves the rest false.
inline Omit omitting(bool Omit::*field) {
    Omit o;
    o.*field = true;
    return o;
}

// The round-trip document's bytes, whole or with one field left out.
inline std::vector<uint8_t> roundTripBytes(const Missing* missing = nullptr) {
    FMapData data;
    writeTestMap(makeRoundTripMap(), data, missing);
    return std::vector<uint8_t>(data.addr(), data.addr() + data.size());
}

// Everything a loader would read of a valid document, through the checks.
// Building a camera fits its distortion tables, so that step is optional.
inline size_t readLikeALoader(const FMapData& data, bool buildCameras) {
    // A running sum of passed checks, lengths and pixel values. It has no meaning as a count; it
    // makes use of everything that was read.
    size_t usable = 0;
    const FileMap::FMap* fmap = data.getFMap();
    if (fmap->cameraData() && fmap->cameraData()->cameras())
        for (const FileMap::Camera* c : *fmap->cameraData()->cameras())
            usable += buildCameras ? FMapData::getCameraCalibration(c) != nullptr : FMapData::checkCamera(c);
    // anchorData, sourceMap and four of its lists are used without a null test, so data must have
    // passed the container check. The parts that check lets through when absent are tested here:
    // cameras, anchors, edges and map info.
    if (fmap->anchorData()->anchors())
        for (const FileMap::Anchor* a : *fmap->anchorData()->anchors())
            if (FMapData::checkAnchor(a)) {
                // The check has to come first, because the id and the pose are dereferenced
                // without a further test. The comparison adds 1 for an id other than nil.
                usable += AR::Common::UUID(a->id()->str()) != AR::Common::UUID::nilUUID;
                FMapData::deserializePose(*a->pose());
            }
    const FileMap::SourceMap* sm = fmap->sourceMap();
    for (const FileMap::Keyframe* k : *sm->keyframes())
        if (FMapData::checkKeyframe(k)) {
            FMapData::deserializePose(*k->pose());
            const auto* px = k->image()->pixels();
            // The size test keeps an empty image from turning size() - 1 into a huge unsigned
            // index.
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
