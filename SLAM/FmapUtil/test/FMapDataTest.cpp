// The map file container: round trip of a whole map, validity answers and
// their texts, files and keyframe images, poses and cameras.
#include "FMapTestDocument.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "AR/Common/Logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using FileMap::FMapData;
using namespace FileMap::Testing;

// Compares rotation matrices and not quaternions, because q and -q are the same rotation and would
// differ in each component.
void expectPoseNear(const SLAM::Pose& a, const SLAM::Pose& b, float tol) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a.rotation().matrix()(r, c), b.rotation().matrix()(r, c), tol) << r << "," << c;
        EXPECT_NEAR(a.translation()[r], b.translation()[r], tol) << r;
    }
}

// Takes a copy, so the result outlives the FMapData and can be compared after that has changed or
// gone.
std::vector<uint8_t> bytesOf(const FMapData& d) {
    return std::vector<uint8_t>(d.addr(), d.addr() + d.size());
}

// Whether the field is stored (the generated tables hide their base).
template <class T>
bool has(const T* table, flatbuffers::voffset_t field) {
    // CheckField asks the table's vtable whether the field has a place in it. The getter can't
    // tell this, since it returns the default for an absent field.
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// str() goes by the stored length and not by the first zero byte, so raw 16-byte ids with zeros in
// them are compared whole.
std::string key(const flatbuffers::String* s) {
    return s->str();
}

template <class V, class F>
void expectSorted(const V* vec, F keyOf) {
    // Starts at the second entry, so lists of none or one pass. Equal neighbours pass as well,
    // which the camera list needs because a name is repeated there for each keyframe.
    for (size_t i = 1; i < vec->size(); ++i)
        EXPECT_FALSE(keyOf(vec->Get(i)) < keyOf(vec->Get(i - 1))) << "entry " << i;
}

// --- Round trip -------------------------------------------------------------

TEST(FMapDataRoundTrip, AWholeMapComesBackThroughTheBufferConstructor) {
    // The map is written once, and its bytes are opened again by the constructor that takes a
    // buffer. What follows reads only the second object, so nothing the builder still holds can
    // help.
    const TestMap m = makeRoundTripMap();
    FMapData written;
    writeTestMap(m, written);
    // Stops here if writing failed, since the reads below follow pointers that a refused document
    // does not offer.
    ASSERT_TRUE(written.isValid());
    const std::vector<uint8_t> bytes = bytesOf(written);
    FMapData data(bytes.data(), bytes.size());
    ASSERT_TRUE(data.isValid());
    EXPECT_EQ(bytesOf(data), bytes);
    const FileMap::FMap* fmap = data.getFMap();
    EXPECT_EQ(fmap->version(), 1u);
    EXPECT_EQ(data.getDeviceId(), m.deviceId);

    // One camera record per keyframe, sorted by name.
    const auto* cameras = fmap->cameraData()->cameras();
    ASSERT_EQ(cameras->size(), m.keyframes.size());
    expectSorted(cameras, [](const FileMap::Camera* c) { return key(c->name()); });
    // With four records in name order, the first is a left one and the last a right one, whichever
    // keyframe each was written for.
    EXPECT_EQ(cameras->Get(0)->name()->str(), "left");
    EXPECT_EQ(cameras->Get(3)->name()->str(), "right");
    EXPECT_EQ(cameras->Get(3)->hash(), m.cameras[1].hash);
    // Only the right camera carries a line time; the left one's 0 is the field's default. The
    // value is stored as a double, so the comparison can be exact.
    EXPECT_EQ(cameras->Get(3)->lineTime(), 18500.0);
    EXPECT_EQ(cameras->Get(0)->lineTime(), 0.0);
    for (const FileMap::Camera* c : *cameras) {
        // A null result ends the test before the next line uses the pointer.
        const SLAM::FullCameraPtr cam = FMapData::getCameraCalibration(c);
        ASSERT_NE(cam, nullptr);
        EXPECT_EQ(cam->getNameStr(), c->name()->str());
    }

    const FileMap::SourceMap* sm = fmap->sourceMap();
    EXPECT_EQ(sm->mapInfo()->mapId()->str(), m.mapId);
    EXPECT_EQ(sm->mapInfo()->mapRevision(), m.mapRevision);
    EXPECT_EQ(sm->mapInfo()->deviceId()->str(), "testDeviceID");

    ASSERT_EQ(sm->keyframes()->size(), m.keyframes.size());
    expectSorted(sm->keyframes(), [](const FileMap::Keyframe* k) { return key(k->id()); });
    // Collects the ids that came back. The list has as many entries as the map and each matches a
    // keyframe of it, so an equal number of distinct ids proves that none was lost or stored
    // twice.
    std::set<std::string> seen;
    for (const FileMap::Keyframe* k : *sm->keyframes()) {
        ASSERT_TRUE(FMapData::checkKeyframe(k));
        // The stored order is by id and not the map's, so each record's origin is searched by its
        // raw id.
        const TestKeyframe* t = nullptr;
        for (const TestKeyframe& c : m.keyframes)
            if (raw(c.id) == k->id()->str()) t = &c;
        ASSERT_NE(t, nullptr);
        seen.insert(k->id()->str());
        // The rotation goes from matrix to quaternion and back, which costs a few float roundings,
        // hence a tolerance here and exact comparisons for the plain fields below.
        expectPoseNear(FMapData::deserializePose(*k->pose()), t->pose, 1e-5f);
        EXPECT_EQ(k->isPrimary(), t->isPrimary);
        EXPECT_EQ(k->timestamp(), t->timestamp);
        EXPECT_EQ(k->groupId(), t->groupId);
        EXPECT_EQ(k->cameraHash(), t->cameraHash);
        EXPECT_EQ(k->image()->width(), t->width);
        EXPECT_EQ(std::vector<uint8_t>(k->image()->pixels()->begin(), k->image()->pixels()->end()), t->pixels);
    }
    EXPECT_EQ(seen.size(), m.keyframes.size());

    ASSERT_EQ(sm->mapPoints()->size(), m.points.size());
    expectSorted(sm->mapPoints(), [](const FileMap::MapPoint* p) { return key(p->id()); });
    // 0x7f sorts before 0x80, zero bytes first.
    EXPECT_EQ(sm->mapPoints()->Get(0)->id()->str(), raw(m.points[0].id));
    // Sorting moves the records: the first three places hold the map's points 0, 3 and 2. Bytes
    // compare as unsigned, so 0x80 comes after 0x7f even where char is signed.
    EXPECT_EQ(sm->mapPoints()->Get(1)->id()->str(), raw(m.points[3].id));
    EXPECT_EQ(sm->mapPoints()->Get(2)->id()->str(), raw(m.points[2].id));
    // Get(1) is the map's point 3, so this value shows that the position moved along with its id.
    EXPECT_EQ(sm->mapPoints()->Get(1)->position()->z(), 3e4);

    ASSERT_EQ(sm->observations()->size(), m.observations.size());
    expectSorted(sm->observations(), [](const FileMap::Observation* o) { return key(o->id()); });
    for (const FileMap::Observation* o : *sm->observations()) {
        ASSERT_TRUE(FMapData::checkObservation(o));
        bool found = false;
        // An observation has no id of its own: it is the point's 16 raw bytes followed by the
        // keyframe's 16, and the origin is found by building that 32-byte key again.
        for (const TestObservation& t : m.observations)
            if (raw(m.points[t.point].id) + raw(m.keyframes[t.keyframe].id) == o->id()->str()) {
                found = true;
                // Checks one coordinate of each location, x of the plain and y of the corrected
                // one, so swapping the two vectors or their axes would show.
                EXPECT_EQ(o->location()->x(), t.u);
                EXPECT_EQ(o->correctedLocation()->y(), t.cv);
            }
        EXPECT_TRUE(found);
    }

    ASSERT_EQ(sm->connectivityGraphEdges()->size(), m.edges.size());
    for (const FileMap::ConnectivityGraphEdge* e : *sm->connectivityGraphEdges()) {
        EXPECT_TRUE(FMapData::checkEdge(e));
        // An edge's key is the raw ids of its two keyframes in a row. This edge has weight 0,
        // which is not stored, and must still read as 0.
        if (e->keyframeIds()->str() == raw(m.keyframes[2].id) + raw(m.keyframes[3].id)) {
            EXPECT_EQ(e->weight(), 0u);
        }
    }
    ASSERT_EQ(sm->primaryAndSecondaryKeyframeGroups()->size(), 2u);
    for (const auto* g : *sm->primaryAndSecondaryKeyframeGroups()) {
        EXPECT_TRUE(FMapData::checkKeyframeGroup(g));
        ASSERT_EQ(g->secondaryKeyframeIds()->size(), 1u);
    }

    const auto* anchors = fmap->anchorData()->anchors();
    ASSERT_EQ(anchors->size(), 2u);
    expectSorted(anchors, [](const FileMap::Anchor* a) { return key(a->id()); });
    for (const FileMap::Anchor* a : *anchors) {
        ASSERT_TRUE(FMapData::checkAnchor(a));
        // There are exactly two anchors, so whatever is not the first is taken for the second. The
        // next line then proves the id, which would fail for a stranger.
        const TestAnchor& t = a->id()->str() == m.anchors[0].id.str() ? m.anchors[0] : m.anchors[1];
        EXPECT_EQ(a->id()->str(), t.id.str());
        // The two ids of an anchor differ in form: its own is text with hyphens, the reference
        // keyframe's is the 16 raw bytes.
        EXPECT_EQ(a->referenceKeyframeId()->str(), raw(m.keyframes[t.referenceKeyframe].id));
        expectPoseNear(FMapData::deserializePose(*a->pose()), t.pose, 1e-5f);
        expectPoseNear(FMapData::deserializePose(*a->poseInReferenceKeyframe()), t.poseInReference, 1e-5f);
    }
}

// FlatBuffers leaves a scalar out when it equals the schema's default. The test ties presence to
// value in both directions: present exactly when the value differs from 0 or false.
TEST(FMapDataRoundTrip, DefaultsAreLeftOutAndReadBack) {
    const TestMap m = makeRoundTripMap();
    FMapData data;
    writeTestMap(m, data);
    const FileMap::SourceMap* sm = data.getFMap()->sourceMap();
    for (const FileMap::Keyframe* k : *sm->keyframes()) {
        const bool primary = k->isPrimary();
        // Compares presence with the value itself, so both a stored false and a missing true would
        // fail.
        EXPECT_EQ(has(k, FileMap::Keyframe::VT_ISPRIMARY), primary);
        EXPECT_EQ(has(k, FileMap::Keyframe::VT_GROUPID), k->groupId() != 0);
        EXPECT_TRUE(has(k, FileMap::Keyframe::VT_TIMESTAMP)) << "no keyframe has time stamp 0";
    }
    for (const FileMap::Camera* c : *data.getFMap()->cameraData()->cameras())
        EXPECT_EQ(has(c, FileMap::Camera::VT_LINETIME), c->lineTime() != 0.0);
    for (const FileMap::ConnectivityGraphEdge* e : *sm->connectivityGraphEdges())
        EXPECT_EQ(has(e, FileMap::ConnectivityGraphEdge::VT_WEIGHT), e->weight() != 0);
    // The round trip reads version 1 although nothing is stored here, so that 1 is the schema's
    // default. Changing the default would change what existing files read as.
    EXPECT_FALSE(has(data.getFMap(), FileMap::FMap::VT_VERSION));
}

// --- Poses ------------------------------------------------------------------

struct RotationCase {
    const char* name;
    float ax, ay, az, angle;
};

class FMapPose : public ::testing::TestWithParam<RotationCase> {};

// Checks the stored quaternion against the textbook formula first and the way back second. A pair
// of conversions with matching mistakes would pass the second part alone.
TEST_P(FMapPose, QuaternionMatchesTheAxisAngleAndComesBack) {
    const RotationCase c = GetParam();
    const SLAM::Pose pose = poseOf(c.ax, c.ay, c.az, c.angle, 0.5f, -1.5f, 2.25f);
    const FileMap::Pose stored = FMapData::serializePose(pose);
    // Closed form: (n sin(a/2), cos(a/2)), up to the sign of the whole quaternion.
    const double n = std::sqrt(double(c.ax) * c.ax + double(c.ay) * c.ay + double(c.az) * c.az);
    // Dividing by the axis length n here saves normalising the axis itself. For HalfTurnXY, n is
    // 1.4142 and sin(a/2) is 1, so s is 0.7071 and the truth is about (0.7071, 0.7071, 0, 0).
    const double s = std::sin(c.angle / 2.0) / n;
    const double truth[4] = {c.ax * s, c.ay * s, c.az * s, std::cos(c.angle / 2.0)};
    const double got[4] = {stored.qx(), stored.qy(), stored.qz(), stored.qw()};
    // The dot product of two unit quaternions is 1 when they are equal and -1 when one is the
    // negative of the other. Both stand for the same rotation, so its absolute value is tested.
    double dotq = 0;
    for (int i = 0; i < 4; ++i) dotq += truth[i] * got[i];
    EXPECT_NEAR(std::fabs(dotq), 1.0, 1e-6);
    // 0.5 and 2.25 are exact in binary, so the step from float to double changes nothing and
    // equality can be asked for.
    EXPECT_EQ(stored.tx(), 0.5);
    EXPECT_EQ(stored.tz(), 2.25);

    const SLAM::Pose back = FMapData::deserializePose(stored);
    expectPoseNear(back, pose, 1e-5f);
    // One orthonormalisation step leaves R R^T = I to float precision.
    const auto& r = back.rotation().matrix();
    // Takes the dot product of each pair of rows, which has to be 1 for a row with itself and 0
    // for two different ones.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float d = 0;
            for (int k = 0; k < 3; ++k) d += r(i, k) * r(j, k);
            EXPECT_NEAR(d, i == j ? 1.0f : 0.0f, 1e-6f);
        }
}

// The trace of a rotation is 1 + 2 cos(angle). At 0.7 it is about 2.53, while from 2.8 upwards it
// is below 0, and a conversion has to start from the largest diagonal element instead: one case
// for each axis. At half turns qw is nearly 0, so dividing by it would fail. For Small, cos(1e-4)
// rounds to 1 as a float, so the angle survives only in the elements off the diagonal.
INSTANTIATE_TEST_SUITE_P(
    AllBranches, FMapPose,
    ::testing::Values(RotationCase{"PositiveTrace", 0.3f, -0.5f, 0.8f, 0.7f},
                      RotationCase{"XLargest", 1.0f, 0.1f, -0.1f, 2.9f},
                      RotationCase{"YLargest", 0.1f, 1.0f, 0.2f, 3.0f},
                      RotationCase{"ZLargest", -0.1f, 0.2f, 1.0f, 2.8f},
                      RotationCase{"HalfTurnX", 1, 0, 0, 3.14159265f}, RotationCase{"HalfTurnY", 0, 1, 0, 3.14159265f},
                      RotationCase{"HalfTurnZ", 0, 0, 1, 3.14159265f},
                      RotationCase{"HalfTurnXY", 1, 1, 0, 3.14159265f},
                      RotationCase{"Small", 0, 0, 1, 1e-4f}),
    [](const ::testing::TestParamInfo<RotationCase>& i) { return std::string(i.param.name); });

// The squares of (1, -1, 1, 1) sum to 4, so the reader has to take the length out of the rotation.
// The content check refuses such a scale, yet deserializePose on its own must still give a proper
// rotation.
TEST(FMapPoseScale, AStoredQuaternionOfLengthTwoGivesTheUnitRotation) {
    const FileMap::Pose unit(0.5, -0.5, 0.5, 0.5, 1, 2, 3);
    const FileMap::Pose twice(1.0, -1.0, 1.0, 1.0, 1, 2, 3);
    expectPoseNear(FMapData::deserializePose(twice), FMapData::deserializePose(unit), 1e-6f);
    // The scale belongs to the quaternion only; dividing the translation by it as well would give
    // 1.5.
    EXPECT_EQ(FMapData::deserializePose(twice).translation()[2], 3.0f);
}

// --- Validity ---------------------------------------------------------------

struct ValidityCase {
    const char* name;
    Omit omit;
    bool valid;
    const char* message;
};

class FMapValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(FMapValidity, AnswersWithTheMessageOfTheFirstMissingPart) {
    const ValidityCase c = GetParam();
    const std::vector<uint8_t> bytes = documentWithout(c.omit);
    LogCapture log(AR::Common::Logger::DEBUG);
    FMapData data(bytes.data(), bytes.size());
    // Drops whatever was logged during construction, so the count below covers the lines of
    // isValid alone.
    log.clear();
    EXPECT_EQ(data.isValid(), c.valid);
    if (c.valid) {
        EXPECT_TRUE(log.lines().empty());
    } else {
        // A message starting with 'v' comes from validateSourceMap, and isValid adds its own line
        // after it: two in all, as for NoObservations. The other refusals, such as NoAnchorData,
        // are told by isValid in one line.
        ASSERT_EQ(log.lines().size(), c.message[0] == 'v' ? 2u : 1u);
        EXPECT_TRUE(log.contains(c.message)) << log.lines()[0];
    }
    EXPECT_EQ(bytesOf(data), bytes) << "the bytes are kept either way";
}

// Map info and edges may be absent. The four lists of the source map, the source map itself and
// the anchor data must be present, though a list may be empty. A new required part needs a row
// here.
INSTANTIATE_TEST_SUITE_P(
    Table, FMapValidity,
    ::testing::Values(
        ValidityCase{"Complete", Omit{}, true, ""},
        ValidityCase{"NoMapInfoNorEdges", omitting(&Omit::mapInfoAndEdges), true, ""},
        ValidityCase{"NoKeyframes", omitting(&Omit::keyframes), false, "validateSourceMap: sMap->keyframes returned nullptr"},
        ValidityCase{"NoMapPoints", omitting(&Omit::mapPoints), false, "validateSourceMap: sMap->mapPoints returned nullptr"},
        ValidityCase{"NoObservations", omitting(&Omit::observations), false,
                     "validateSourceMap: sMap->observations returned nullptr"},
        ValidityCase{"NoGroups", omitting(&Omit::groups), false,
                     "validateSourceMap: sMap->primaryAndSecondaryKeyframeGroups returned nullptr"},
        ValidityCase{"NoSourceMap", omitting(&Omit::sourceMap), false, "FMapData::isValid(): Sourcemap data not valid."},
        ValidityCase{"NoAnchorData", omitting(&Omit::anchorData), false,
                     "FMapData::isValid(): anchorData doesn't exist in fmap."}),
    [](const ::testing::TestParamInfo<ValidityCase>& i) { return std::string(i.param.name); });

// The table above only asks that the text occurs somewhere. Here the order counts as well: first
// the list that is missing, then the general line.
TEST(FMapValidityMessages, AMissingListIsFollowedByTheSourceMapLine) {
    const std::vector<uint8_t> bytes = documentWithout(omitting(&Omit::observations));
    FMapData data(bytes.data(), bytes.size());
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_FALSE(data.isValid());
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("sMap->observations"), std::string::npos);
    EXPECT_NE(log.lines()[1].find("FMapData::isValid(): Sourcemap data not valid."), std::string::npos);
}

TEST(FMapValidityMessages, EmptyShortAndNullBuffers) {
    {
        // An object made without data answers each question with an empty value and does not fail.
        // Its refusal has the same text as a document without a source map.
        FMapData empty;
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(empty.isValid());
        EXPECT_TRUE(log.contains("FMapData::isValid(): Sourcemap data not valid."));
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_EQ(empty.getDeviceId(), "");
        EXPECT_EQ(empty.getFMap(), nullptr);
    }
    {
        // Caller bytes are no programming fault: the constructor keeps them
        // without a line, and isValid says what they are.
        const uint8_t three[3] = {4, 0, 0};
        // Opened before the constructor runs, so that a line written by it would be seen.
        LogCapture log(AR::Common::Logger::DEBUG);
        FMapData shortData(three, sizeof three);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(shortData.size(), 3u);
        // The three bytes are kept, as size() tells, but no root is handed out from them. Callers
        // therefore have to expect null even where size() is not 0.
        EXPECT_EQ(shortData.getFMap(), nullptr);
        EXPECT_FALSE(shortData.isValid());
        EXPECT_TRUE(log.contains("failed verification (3 bytes)"));
        // problem() returns the sentence that isValid logs, so a caller can pass it on without
        // reading the log.
        EXPECT_EQ(shortData.problem(), "FMapData::isValid(): fmap data failed verification (3 bytes).");
        EXPECT_FALSE(log.contains("AR_ASSERT"));
    }
    {
        LogCapture log(AR::Common::Logger::DEBUG);
        // The length of 100 belongs to no memory. It must be dropped together with the null
        // pointer, or a later read would start at address 0.
        FMapData none(nullptr, 100);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(none.size(), 0u);
        EXPECT_EQ(none.problem(), "FMapData::isValid(): Sourcemap data not valid.");
    }
}

// The root table's vtable is the last 2 bytes and says it is 0 or 2 bytes
// long: the verifier passes it (every field reads as absent), but it has no
// room for the table's size, and reading that size went past the buffer.
TEST(FMapValidityMessages, AVtableWithoutTheTableSizeIsRefused) {
    // A vtable begins with two 2-byte numbers, its own size and the table's size, so 4 is the
    // least that holds both. Sizes 0 and 2 fall short of that.
    for (const uint8_t vtableSize : {0, 2}) {
        const uint8_t bytes[30] = {0x14, 0, 0, 0, 0, 0, 0,    0,    0,    0, 0, 0,          0, 0, 0,
                                   0x0e, 6, 0, 0x10, 0, 0xf8, 0xff, 0xff, 0xff, 0x14, 0, 0, 0x0e, vtableSize, 0};
        LogCapture log(AR::Common::Logger::DEBUG);
        FMapData data(bytes, sizeof bytes);
        // Asked before isValid, so the guard has to work for a caller who reads the device id
        // without checking the document first.
        EXPECT_EQ(data.getDeviceId(), "") << int(vtableSize);
        EXPECT_FALSE(data.isValid()) << int(vtableSize);
        EXPECT_FALSE(log.contains("AR_ASSERT"));
    }
}

// Also a prefix that loses only the zero padding at the end of the
// first-built string: the document is a whole one or none.
TEST(FMapValidityMessages, EveryPrefixOfAGoodDocumentIsRefused) {
    const std::vector<uint8_t> bytes = roundTripBytes();
    // The level belongs to the one logger the whole process shares, so it is remembered here and
    // put back at the end.
    AR::Common::Logger::LEVEL old = AR::Common::Logger::getInstance().getLevel();
    // Each refused prefix would write at least one line, and there are as many prefixes as the
    // document has bytes.
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    // Runs from the empty buffer up to one byte short of the whole, which is the only length that
    // may pass and is left out.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // Each prefix sits in a block of exactly its size, so ASan sees any read past it.
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
        FMapData data(prefix.data(), prefix.size());
        EXPECT_FALSE(data.isValid()) << "a valid prefix of " << n << " bytes";
        EXPECT_EQ(data.getDeviceId(), "");
    }
    // Reached even when a check above fails, because EXPECT lets the test go on. An ASSERT in the
    // loop would return early and leave the logger off for later tests.
    AR::Common::Logger::getInstance().setLevel(old);
}

// A buffer is one document: bytes after it (the map written twice, a file
// with more behind it) make it none.
TEST(FMapValidityMessages, BytesAfterTheDocumentAreRefused) {
    const std::vector<uint8_t> bytes = roundTripBytes();
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;
    };
    // Zeros in steps of 4 and 8 look like ordinary alignment padding, and the document written
    // twice begins as a good one. Both could pass if only the front of the buffer were verified.
    const Case cases[] = {
        {"four zero bytes", std::vector<uint8_t>(4, 0)},
        {"eight zero bytes", std::vector<uint8_t>(8, 0)},
        {"a kilobyte", std::vector<uint8_t>(1024, 0x5a)},
        {"the document again", bytes},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> longer = bytes;
        longer.insert(longer.end(), c.tail.begin(), c.tail.end());
        FMapData data(longer.data(), longer.size());
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(data.isValid()) << c.name;
        // The message names the length of the whole buffer, document and tail together, as the
        // loader received it.
        EXPECT_TRUE(log.contains("the buffer holds " + std::to_string(longer.size()) + " bytes")) << c.name;
        EXPECT_EQ(data.getDeviceId(), "") << c.name;
    }
    // The same bytes without a tail pass, so the refusals above come from the tail alone.
    FMapData whole(bytes.data(), bytes.size());
    EXPECT_TRUE(whole.isValid());
    EXPECT_EQ(whole.problem(), "");
}

// Tries two flips in each byte. A flipped document is either refused or, when still valid, read
// through like a loaded map.
TEST(FMapValidityMessages, SingleBitFlipsAreRefusedOrReadSafely) {
    const std::vector<uint8_t> bytes = roundTripBytes();
    AR::Common::Logger::LEVEL old = AR::Common::Logger::getInstance().getLevel();
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    size_t valid = 0;
    // Every byte, with the bit rotating through the byte and the top bit each time.
    for (size_t i = 0; i < bytes.size(); ++i)
        for (int bit : {int(i % 7), 7}) {
            std::vector<uint8_t> flipped = bytes;
            flipped[i] ^= uint8_t(1u << bit);
            FMapData data(flipped.data(), flipped.size());
            // A refusal is a good outcome here and ends the case; only documents that pass are
            // worth walking through.
            if (!data.isValid()) continue;
            ++valid;
            // Nothing is compared, since a changed value may rightly read differently. A fault
            // would show as a crash or as a sanitizer report.
            readLikeALoader(data, i % 32 == 0);
        }
    AR::Common::Logger::getInstance().setLevel(old);
    // Most flips land in values (pixels, poses), which the structure does not vouch for.
    EXPECT_GT(valid, 0u);
}

TEST(FMapRecordChecks, BadRecordsAreRefusedWithALine) {
    FMapData d;
    flatbuffers::FlatBufferBuilder& b = d.builder();
    // The lengths are given to the constructor, so id16 really holds 16 zero bytes. Keyframe ids
    // are 16 raw bytes; an observation id is 32, two such ids in a row.
    const std::string id16(16, '\0'), id15(15, 'a'), id32(32, '\x01');
    // The last two are finite doubles that don't survive the step to float. The square of 1e-30 is
    // 1e-60, below the smallest float, so the quaternion's length becomes 0; 1e300 is above the
    // largest float.
    const FileMap::Pose good(0, 0, 0, 1, 0, 0, 0), zeroQ(0, 0, 0, 0, 1, 2, 3), nanT(0, 0, 0, 1, NAN, 0, 0),
        tinyQ(1e-30, 0, 0, 0, 0, 0, 0), hugeT(0, 0, 0, 1, 1e300, 0, 0);
    // Eleven pixels serve both images below: one byte too few for 3x4 = 12, two more than 3x3 = 9
    // needs. Too many pixels are accepted, too few are not.
    std::vector<uint8_t> px(11, 7);
    const auto img = FileMap::CreatePgmImage(b, 3, 4, b.CreateVector(px));   // 12 needed
    const auto img2 = FileMap::CreatePgmImage(b, 3, 3, b.CreateVector(px));  // 9 fit
    const FileMap::Vec2f fine(1, 2), inf(INFINITY, 0);
    // Union() drops the record's type from the offset, so keyframes, observations and anchors can
    // share one list. An image offset of 0 leaves the field out altogether.
    auto keyframe = [&](const std::string& id, const FileMap::Pose* pose, flatbuffers::Offset<FileMap::PgmImage> image) {
        return FileMap::CreateKeyframe(b, b.CreateString(id), pose, false, image).Union();
    };
    const std::string kAnchorText = "0a1b2c3d-0000-4000-8000-00000000000f";
    // The anchor's own pose is always the good one, so a refusal can come only from one of the two
    // ids or from the pose in the reference keyframe.
    auto anchor = [&](const std::string& id, const std::string& reference, const FileMap::Pose* inReference) {
        return FileMap::CreateAnchor(b, b.CreateString(id), &good, b.CreateString(reference), inReference).Union();
    };
    // kind tells the loop below which check the offset belongs to. The type was dropped from the
    // offset, so a wrong kind would read the table as another record.
    struct Rec {
        const char* name;
        flatbuffers::Offset<void> offset;
        int kind;  // 0 keyframe, 1 observation, 2 anchor
        bool ok;
    };
    // An anchor's own id has to be text with hyphens, in either case, while its reference id has
    // to be 16 raw bytes; the last row puts the raw form in the wrong place. Each bad row has one
    // fault, so it stands for one condition.
    std::vector<Rec> recs = {
        {"kf ok", keyframe(id16, &good, img2), 0, true},
        {"kf short id", keyframe(id15, &good, img2), 0, false},
        {"kf zero quaternion", keyframe(id16, &zeroQ, img2), 0, false},
        {"kf tiny quaternion", keyframe(id16, &tinyQ, img2), 0, false},
        {"kf nan translation", keyframe(id16, &nanT, img2), 0, false},
        {"kf huge translation", keyframe(id16, &hugeT, img2), 0, false},
        {"kf short pixels", keyframe(id16, &good, img), 0, false},
        {"kf no image", keyframe(id16, &good, 0), 0, false},
        {"obs ok", FileMap::CreateObservation(b, b.CreateString(id32), &fine, &fine).Union(), 1, true},
        {"obs 16-byte id", FileMap::CreateObservation(b, b.CreateString(id16), &fine, &fine).Union(), 1, false},
        {"obs infinite", FileMap::CreateObservation(b, b.CreateString(id32), &fine, &inf).Union(), 1, false},
        {"anchor ok", anchor(kAnchorText, id16, &good), 2, true},
        {"anchor upper case", anchor("0A1B2C3D-0000-4000-8000-00000000000F", id16, &good), 2, true},
        {"anchor without hyphens", anchor("0a1b2c3d00000400080000000000000000f0", id16, &good), 2, false},
        {"anchor short reference id", anchor(kAnchorText, id15, &good), 2, false},
        {"anchor zero quaternion in reference", anchor(kAnchorText, id16, &zeroQ), 2, false},
        {"anchor raw id", anchor(id16, id16, &good), 2, false},
    };
    // Each record as the root of its own little buffer.
    for (const Rec& r : recs) {
        // The records all live in one builder. Finish puts a new root in front of what is there
        // and may move the memory, so the pointer is fetched again after each call.
        b.Finish(r.offset);
        const uint8_t* p = b.GetBufferPointer();
        LogCapture log(AR::Common::Logger::DEBUG);
        bool ok = false;
        if (r.kind == 0) ok = FMapData::checkKeyframe(flatbuffers::GetRoot<FileMap::Keyframe>(p));
        if (r.kind == 1) ok = FMapData::checkObservation(flatbuffers::GetRoot<FileMap::Observation>(p));
        if (r.kind == 2) ok = FMapData::checkAnchor(flatbuffers::GetRoot<FileMap::Anchor>(p));
        EXPECT_EQ(ok, r.ok) << r.name;
        // A refusal writes exactly one line and an accepted record none, so a load with many bad
        // records logs one line for each.
        EXPECT_EQ(log.lines().size(), r.ok ? 0u : 1u) << r.name;
    }
}

// A FlatBuffer may refer to one image from many keyframes. A small file could then ask a loader
// for far more pixels than it holds, so the sum over all keyframes has to fit the document.
TEST(FMapRecordChecks, SharedImagesThatWouldOutgrowTheDocumentAreRefused) {
    auto build = [](int sharers) {
        FMapData d;
        flatbuffers::FlatBufferBuilder& b = d.builder();
        std::vector<uint8_t> px(100 * 100, 1);
        // Built once, and its offset is given to all the keyframes below. The file therefore holds
        // 10000 pixel bytes however many keyframes share them.
        const auto img = FileMap::CreatePgmImage(b, 100, 100, b.CreateVector(px));
        const FileMap::Pose pose(0, 0, 0, 1, 0, 0, 0);
        std::vector<flatbuffers::Offset<FileMap::Keyframe>> kfs;
        // Fifteen times 'k' and one letter make 16-byte ids that differ, so the records are
        // refused for their images and not for their ids.
        for (int i = 0; i < sharers; ++i)
            kfs.push_back(FileMap::CreateKeyframe(b, b.CreateString(std::string(15, 'k') + char('a' + i)), &pose, false, img));
        // Finishing a document asserts that it is valid, which the one with three sharers is not,
        // so the log is kept quiet meanwhile.
        AR::Common::Logger::LEVEL old = AR::Common::Logger::getInstance().getLevel();
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
        finishWithKeyframes(d, kfs);
        AR::Common::Logger::getInstance().setLevel(old);
        return bytesOf(d);
    };
    const std::vector<uint8_t> one = build(1), three = build(3);
    // One keyframe counts 10000 pixels, which the document does hold, so an image used once
    // passes.
    FMapData a(one.data(), one.size());
    EXPECT_TRUE(a.isValid());
    LogCapture log(AR::Common::Logger::DEBUG);
    FMapData c(three.data(), three.size());
    EXPECT_FALSE(c.isValid());
    // Three keyframes at 100 * 100 pixels count as 30000, about three times the bytes in the file.
    EXPECT_TRUE(log.contains("keyframe images hold 30000 pixels"));
}

// Groups may share one vector of secondary ids, which every group's visit
// walks again: the ids named, counted per group, must fit the document.
TEST(FMapRecordChecks, SharedSecondaryListsThatWouldOutgrowTheDocumentAreRefused) {
    auto build = [](int groups, int ids) {
        FMapData d;
        flatbuffers::FlatBufferBuilder& b = d.builder();
        std::vector<flatbuffers::Offset<flatbuffers::String>> secondaries;
        // Two letters count in base 26 so that the 60 ids stay apart: i = 27 gives 1 and 1, hence
        // "bb". With the 14 leading letters each is 16 bytes long.
        for (int i = 0; i < ids; ++i)
            secondaries.push_back(b.CreateString(std::string(14, 's') + char('a' + i / 26) + char('a' + i % 26)));
        // One vector for all the groups; each record below stores only its offset.
        const auto shared = b.CreateVector(secondaries);
        std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>> records;
        for (int i = 0; i < groups; ++i)
            records.push_back(FileMap::CreatePrimaryAndSecondaryKeyframeGroup(
                b, b.CreateString(std::string(14, 'p') + char('a' + i / 26) + char('a' + i % 26)), shared));
        std::vector<flatbuffers::Offset<FileMap::Keyframe>> kfs;
        std::vector<flatbuffers::Offset<FileMap::MapPoint>> points;
        std::vector<flatbuffers::Offset<FileMap::Observation>> observations;
        std::vector<flatbuffers::Offset<FileMap::Anchor>> anchors;
        // Points, keyframes and observations are empty but present, because isValid refuses a
        // source map that lacks one of them. The two zeros leave out the map info and the edges,
        // which it does not ask for.
        d.setSourceMap(FileMap::CreateSourceMap(b, 0, b.CreateVectorOfSortedTables(&points),
                                                b.CreateVectorOfSortedTables(&kfs),
                                                b.CreateVectorOfSortedTables(&observations), 0,
                                                b.CreateVectorOfSortedTables(&records)));
        // An anchor table has to exist too, even with no anchors in it, or the document would be
        // refused for that reason first.
        d.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anchors)));
        AR::Common::Logger::LEVEL old = AR::Common::Logger::getInstance().getLevel();
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
        d.updateBuffer();
        AR::Common::Logger::getInstance().setLevel(old);
        return bytesOf(d);
    };
    // Two groups of 60 name 120 ids, sixty groups 3600, although either document stores its list
    // of 60 just once. The first count fits the document's size and the second does not.
    const std::vector<uint8_t> few = build(2, 60), many = build(60, 60);
    FMapData a(few.data(), few.size());
    EXPECT_TRUE(a.isValid());
    LogCapture log(AR::Common::Logger::DEBUG);
    FMapData c(many.data(), many.size());
    EXPECT_FALSE(c.isValid());
    EXPECT_TRUE(log.contains("keyframe groups name more secondary keyframe ids than the " + std::to_string(many.size()) +
                             " bytes of the fmap can hold."));
}

// --- Device id and the builder ------------------------------------------------

TEST(FMapDataBuilder, DeviceIdReachesTheBufferAtUpdate) {
    FMapData d;
    flatbuffers::FlatBufferBuilder& b = d.builder();
    std::vector<flatbuffers::Offset<FileMap::Anchor>> anc;
    // Only the anchor data is set. The missing source map is intended and brings the assertion
    // line expected further down.
    d.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&anc)));
    d.setDeviceId("phone-1");
    EXPECT_EQ(d.getDeviceId(), "") << "the pending id is not the buffer's";
    LogCapture log(AR::Common::Logger::DEBUG);
    d.updateBuffer();
    // The failed assertion writes a line and lets the program go on, so the buffer is made all the
    // same and can be read below.
    EXPECT_TRUE(log.contains("AR_ASSERT this->isValid()")) << "no source map was given";
    // The device id is readable although isValid refuses this document: verifying as a buffer and
    // being a complete map are two different questions.
    EXPECT_EQ(d.getDeviceId(), "phone-1");
    const std::vector<uint8_t> first = bytesOf(d);
    log.clear();
    // A builder can be finished once. The second call only logs this, and the bytes must stay as
    // they were, since callers may already have stored them.
    d.updateBuffer();
    EXPECT_TRUE(log.contains("already finished"));
    EXPECT_EQ(bytesOf(d), first);
}

// --- Files --------------------------------------------------------------------

std::string pgmOf(const TestKeyframe& k) {
    return "P5\n# Created by Brevant\n" + std::to_string(k.width) + " " + std::to_string(k.height) + "\n255\n" +
           std::string(k.pixels.begin(), k.pixels.end());
}

TEST(FMapDataFiles, SaveToADirectoryWritesMapFmapAndTheKeyframeImages) {
    TempDir dir;
    const TestMap m = makeRoundTripMap();
    FMapData data;
    writeTestMap(m, data);
    // A path that is a directory gets a file named map.fmap inside it; the flag asks for the
    // keyframe images as well.
    ASSERT_TRUE(data.saveFMapFile(AR::Common::Path(dir.path()), true));
    EXPECT_EQ(AR::Common::Testing::readFile(dir.file("map.fmap")),
              std::string(reinterpret_cast<const char*>(data.addr()), data.size()));
    size_t files = 0;
    // Only counts the entries; the cast to void keeps the unused loop variable from raising a
    // warning.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
    // One file for each keyframe plus the map itself, so a stray or missing file shows even when
    // the ones compared below are right.
    EXPECT_EQ(files, m.keyframes.size() + 1);
    for (const TestKeyframe& k : m.keyframes)
        EXPECT_EQ(AR::Common::Testing::readFile(dir.file(k.id.str() + ".pgm")), pgmOf(k)) << k.id.str();

    FMapData loaded;
    // Loading takes the same directory path and looks for map.fmap in it, so a caller can use one
    // path for both ways.
    ASSERT_TRUE(loaded.loadFMapFile(AR::Common::Path(dir.path())));
    EXPECT_EQ(bytesOf(loaded), bytesOf(data));
    EXPECT_TRUE(FMapData::exists(AR::Common::Path(dir.path())));
}

// A path that names no directory is used as it stands, whatever its extension, for saving and for
// loading alike.
TEST(FMapDataFiles, AFilePathIsTheMapFileItself) {
    TempDir dir;
    FMapData data;
    writeTestMap(makeRoundTripMap(), data);
    const std::string file = dir.file("saved.bin");
    ASSERT_TRUE(data.saveFMapFile(AR::Common::Path(file), false));
    EXPECT_FALSE(std::filesystem::exists(dir.file("map.fmap")));
    FMapData loaded;
    LogCapture log(AR::Common::Logger::DEBUG);
    ASSERT_TRUE(loaded.loadFMapFile(AR::Common::Path(file)));
    EXPECT_TRUE(log.contains("FMapData::loadFMapFile: " + file + " found.  size:" + std::to_string(data.size())));
    EXPECT_TRUE(log.contains("FMapData::loadFMapFile: " + file + " done.  #kf:4"));
    EXPECT_EQ(bytesOf(loaded), bytesOf(data));
    // Images always go below the path as given, here a file: the first one fails.
    log.clear();
    // The path now names an existing file, so nothing can be created below it. Saving has to
    // report this as a failure and not leave the images out silently.
    EXPECT_FALSE(data.saveFMapFile(AR::Common::Path(file), true));
    EXPECT_TRUE(log.contains("FMapData::saveFMapData: Error writing image " + file + "/"));
}

TEST(FMapDataFiles, FailuresSayWhatFailed) {
    TempDir dir;
    {
        // With no data, saving has to fail before a file is opened, or an empty map.fmap would
        // stay behind.
        FMapData empty;
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(empty.saveFMapFile(AR::Common::Path(dir.path()), false));
        EXPECT_TRUE(log.contains("FMapData contains no data loaded from file or read from SourceMap."));
        EXPECT_FALSE(std::filesystem::exists(dir.file("map.fmap")));
    }
    {
        FMapData data;
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(data.loadFMapFile(AR::Common::Path(dir.file("missing"))));
        EXPECT_TRUE(log.contains("FMapData::loadFMapFile: Error opening " + dir.file("missing")));
        log.clear();
        // The directory exists but holds no map.fmap, so the message names the file that was
        // looked for. This depends on the block before having written none.
        EXPECT_FALSE(data.loadFMapFile(AR::Common::Path(dir.path())));
        EXPECT_TRUE(log.contains("FMapData::loadFMapFile: Error opening " + dir.path() + "/map.fmap"));
        // Neither failed load leaves bytes behind.
        EXPECT_EQ(data.size(), 0u);
    }
    {
        // The length of 12 is passed because the text has zero bytes in it and would otherwise end
        // at the first one. The unnamed stream closes at the end of the statement, so the file is
        // complete before it is loaded.
        std::ofstream(dir.file("junk.fmap"), std::ios::binary) << std::string("\x08\x00\x00\x00junkjunk", 12);
        FMapData data;
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_FALSE(data.loadFMapFile(AR::Common::Path(dir.file("junk.fmap"))));
        EXPECT_TRUE(log.contains("FMapData::loadFMapFile failed: invalid fmap data.  fmapData.size():12"));
        // Unlike a file that could not be opened, this one was read, and its bytes stay although
        // the load returned false. A caller has to go by the result and not by size().
        EXPECT_EQ(data.size(), 12u) << "the bytes read are kept";
        // The map file is written as it is, but no image is walked out of junk.
        log.clear();
        // A directory of its own, so the count of files below sees only what this save wrote.
        const std::string out = dir.path() + "/out";
        std::filesystem::create_directory(out);
        // Returns false because the images could not be written, though the map file was. A failed
        // save with images can therefore leave a map.fmap behind.
        EXPECT_FALSE(data.saveFMapFile(AR::Common::Path(out), true));
        EXPECT_EQ(AR::Common::Testing::readFile(out + "/map.fmap").size(), 12u);
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(out)) (void)e, ++files;
        EXPECT_EQ(files, 1u);
    }
    {
        FMapData data;
        writeTestMap(makeRoundTripMap(), data);
        LogCapture log(AR::Common::Logger::DEBUG);
        // Saving does not create the directories that lead to the file; the caller has to.
        EXPECT_FALSE(data.saveFMapFile(AR::Common::Path(dir.file("no/such/dir/map.fmap")), false));
        EXPECT_TRUE(log.contains("FMapData::saveFMapData: Error opening " + dir.file("no/such/dir/map.fmap")));
    }
}

// A file longer than any document is refused before a buffer of its length
// is made (the file here is sparse: it takes no disk).
TEST(FMapDataFiles, AFileLongerThanAnyDocumentIsNotRead) {
    TempDir dir;
    const std::string file = dir.file("huge.fmap");
    // Creates the file with one byte, so that it exists for the resize below.
    std::ofstream(file, std::ios::binary).put('\0');
    // The limit is widened to uintmax_t before 1 is added, so that the sum can't overflow a signed
    // 32-bit type. One byte above the limit is the smallest length that must be refused.
    std::filesystem::resize_file(file, uintmax_t(FLATBUFFERS_MAX_BUFFER_SIZE) + 1);
    FMapData data;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(data.loadFMapFile(AR::Common::Path(file)));
    EXPECT_TRUE(log.contains("FMapData::loadFMapFile failed: " + file + " holds " +
                             std::to_string(uintmax_t(FLATBUFFERS_MAX_BUFFER_SIZE) + 1) +
                             " bytes, more than any fmap."));
    // Here the size stays 0, unlike for the junk file, because the length is checked before the
    // bytes are read.
    EXPECT_EQ(data.size(), 0u);
}

TEST(FMapDataFiles, KeyframesWithBadImagesAreLeftOutOfTheImageFiles) {
    TempDir dir;
    FMapData d;
    flatbuffers::FlatBufferBuilder& b = d.builder();
    // Six pixels for both images: 4x2 would need 8 and is short, while 3x2 needs exactly 6.
    std::vector<uint8_t> px(6, 9);
    const FileMap::Pose pose(0, 0, 0, 1, 0, 0, 0);
    const std::string goodId(16, 'g'), badId(16, 'b');
    std::vector<flatbuffers::Offset<FileMap::Keyframe>> kfs = {
        FileMap::CreateKeyframe(b, b.CreateString(badId), &pose, false,
                                FileMap::CreatePgmImage(b, 4, 2, b.CreateVector(px))),
        FileMap::CreateKeyframe(b, b.CreateString(goodId), &pose, false,
                                FileMap::CreatePgmImage(b, 3, 2, b.CreateVector(px)))};
    finishWithKeyframes(d, kfs);
    // The document as a whole is valid although one image is too short: isValid does not judge
    // single images, so the saver has to check each record itself.
    ASSERT_TRUE(d.isValid());
    LogCapture log(AR::Common::Logger::DEBUG);
    // The result is false because a keyframe was left out, yet the good keyframe's image is still
    // written, as the lines below show. One bad record does not stop the rest.
    EXPECT_FALSE(d.saveFMapFile(AR::Common::Path(dir.path()), true));
    EXPECT_TRUE(log.contains("keyframe record left out"));
    // The record's id is raw bytes, and the file is named by its text form.
    EXPECT_TRUE(std::filesystem::exists(dir.file(AR::Common::UUID(goodId).str() + ".pgm")));
    EXPECT_FALSE(std::filesystem::exists(dir.file(AR::Common::UUID(badId).str() + ".pgm")));
}

TEST(FMapDataAnchors, CountAndIdsOfTheAnchorRecordsInTheBuffer) {
    const TestMap m = makeRoundTripMap();
    ASSERT_EQ(m.anchors.size(), 2u);
    for (size_t anchors : {size_t(0), size_t(1), size_t(2)}) {
        SCOPED_TRACE(anchors);
        // Cuts the list down to 0, 1 or 2 anchors and leaves the rest of the map as it was, so
        // only the number of anchors differs between rounds.
        TestMap copy = m;
        copy.anchors.resize(anchors);
        FMapData data;
        writeTestMap(copy, data);
        ASSERT_TRUE(data.isValid());
        EXPECT_EQ(data.numAnchors(), int(anchors));
        // The saver sorts the records by key: compare as sets.
        std::set<std::string> expected, read;
        for (size_t i = 0; i < anchors; ++i)
            expected.insert(m.anchors[i].id.str());
        for (int i = 0; i < int(anchors); ++i) {
            // Has to hold before the next line takes the value out of the optional.
            ASSERT_TRUE(data.anchorId(i).has_value());
            read.insert(data.anchorId(i)->str());
        }
        EXPECT_EQ(read, expected);
        // One past the last index and -1 both give an empty optional, so a caller may ask without
        // comparing with numAnchors first. With no anchors, index 0 is already past the end.
        EXPECT_FALSE(data.anchorId(int(anchors)).has_value());
        EXPECT_FALSE(data.anchorId(-1).has_value());
    }
}

// The static getAnchorId opens the file by itself and gives an id only if the map has exactly one
// anchor. None and two are both failures, since neither says which anchor is meant.
TEST(FMapDataFiles, AnchorIdOfASingleAnchorMap) {
    TempDir dir;
    TestMap m = makeRoundTripMap();
    for (size_t anchors : {size_t(0), size_t(1), size_t(2)}) {
        TestMap copy = m;
        copy.anchors.resize(anchors);
        FMapData data;
        writeTestMap(copy, data);
        // A file for each count, so no round can read what an earlier one wrote.
        const std::string file = dir.file("a" + std::to_string(anchors) + ".fmap");
        ASSERT_TRUE(data.saveFMapFile(AR::Common::Path(file), false));
        LogCapture log(AR::Common::Logger::DEBUG);
        const auto id = FMapData::getAnchorId(AR::Common::Path(file));
        if (anchors == 1) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, m.anchors[0].id);
        } else {
            // The message has to tell the count, so that a map with no anchors can be told from
            // one with too many.
            EXPECT_FALSE(id.has_value());
            EXPECT_TRUE(log.contains("FMapData::getAnchorId failed.  fmap (" + file + ") has " +
                                     std::to_string(anchors) + " anchors."));
        }
    }
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_FALSE(FMapData::getAnchorId(AR::Common::Path(dir.file("none"))).has_value());
    // A file that can't be loaded is reported by the load, so getAnchorId adds no line of its own
    // about the number of anchors.
    EXPECT_FALSE(log.contains("getAnchorId"));
    EXPECT_FALSE(FMapData::exists(AR::Common::Path(dir.file("none"))));
    // The directory exists and holds the maps saved above, but none is called map.fmap, so it does
    // not count as a saved map.
    EXPECT_FALSE(FMapData::exists(AR::Common::Path(dir.path())));
}

// --- Cameras --------------------------------------------------------------------

const FileMap::Camera* cameraRecord(flatbuffers::FlatBufferBuilder& b, const char* name, const FileMap::Intrinsics* in,
                                    const FileMap::Pose* pose) {
    b.Finish(FileMap::CreateCamera(b, name ? b.CreateString(name) : 0, 7, in, pose, 1.0, 2.0));
    return flatbuffers::GetRoot<FileMap::Camera>(b.GetBufferPointer());
}

TEST(FMapCameras, ARecordBecomesAnInitialisedCamera) {
    flatbuffers::FlatBufferBuilder b;
    // The numbers are width, height, principal point, focal lengths, six radial and two tangential
    // coefficients and last the model. Each value that is checked below differs from its
    // neighbours, so a swapped pair would show.
    const FileMap::Intrinsics in(640, 480, 320.5, 240.25, 450, 451, -0.2, 0.05, 0, 0, 0, 0, 0.001, -0.002, 2);
    // The quaternion is (0, 0, sin 5°, cos 5°), a turn of 10 degrees about z.
    const FileMap::Pose pose(0, 0, 0.0871557427, 0.9961946981, 0.06, -0.01, 0.002);
    const SLAM::FullCameraPtr cam = FMapData::getCameraCalibration(cameraRecord(b, "tracking-left", &in, &pose));
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->getNameStr(), "tracking-left");
    EXPECT_EQ(cam->getCamId(), AR::CV::CamImageId("tracking-left"));
    // The rig's pose is left at its default, so the extrinsic read back below is the record's own
    // pose.
    const CameraCalibrationWQT idl = cam->toIdl(SLAM::Pose());
    EXPECT_EQ(idl.intrinsics.size[0], 640);
    EXPECT_EQ(idl.intrinsics.principal_point[1], 240.25);
    // The focal lengths and coefficients are compared as floats because the camera works in float:
    // -0.2 has no exact form and comes back slightly changed as a double. 640 and 240.25 are exact
    // and can be compared directly.
    EXPECT_FLOAT_EQ(float(idl.intrinsics.focal_length[1]), 451.0f);
    EXPECT_FLOAT_EQ(float(idl.intrinsics.radial_distortion[0]), -0.2f);
    EXPECT_FLOAT_EQ(float(idl.intrinsics.tangential_distortion[1]), -0.002f);
    EXPECT_EQ(idl.intrinsics.model, 2);
    EXPECT_EQ(idl.line_time, 0) << "the record's line time is not used";
    EXPECT_NEAR(idl.extrinsic.orientation.z, 0.0871557427, 1e-6);
    EXPECT_NEAR(idl.extrinsic.position.x, 0.06, 1e-7);
    // The distortion ranges are recomputed; the remote-call record's reader
    // does the same from the same numbers.
    IntrinsicCameraCalibrationWQT rec{};
    rec.size[0] = 640;
    rec.size[1] = 480;
    rec.principal_point[0] = 320.5;
    rec.principal_point[1] = 240.25;
    rec.focal_length[0] = 450;
    rec.focal_length[1] = 451;
    rec.radial_distortion[0] = -0.2;
    rec.radial_distortion[1] = 0.05;
    rec.tangential_distortion[0] = 0.001;
    rec.tangential_distortion[1] = -0.002;
    rec.model = 2;
    const IntrinsicCameraCalibrationWQT second = CamModel::CameraModel<float>(rec).toIDL();
    // Exact equality is fair here, because both ways feed the same float values into the same
    // computation.
    EXPECT_EQ(idl.intrinsics.distortion_limit, second.distortion_limit);
    EXPECT_EQ(idl.intrinsics.undistortion_limit, second.undistortion_limit);
    EXPECT_LT(idl.intrinsics.distortion_limit, 25.0) << "below the default radius of 25";
}

// Each record breaks one thing, and the message tells how far it got: an unknown model, a missing
// part, a value that fails the record's check, or a camera that could not be set up.
TEST(FMapCameras, RefusedRecords) {
    const FileMap::Pose pose(0, 0, 0, 1, 0, 0, 0), zeroQ(0, 0, 0, 0, 0, 0, 0);
    const FileMap::Intrinsics good(64, 48, 32, 24, 50, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const FileMap::Intrinsics model6(64, 48, 32, 24, 50, 50, 0, 0, 0, 0, 0, 0, 0, 0, 6);
    const FileMap::Intrinsics noFocal(64, 48, 32, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Model 3 is kept valid here, so that the NAN coefficient is the only reason to refuse the
    // record.
    const FileMap::Intrinsics nanK(64, 48, 32, 24, 50, 50, NAN, 0, 0, 0, 0, 0, 0, 0, 3);
    struct Case {
        const char* name;
        const char* camName;
        const FileMap::Intrinsics* in;
        const FileMap::Pose* pose;
        const char* message;
    } cases[] = {
        {"model 6", "c", &model6, &pose, "FMapData::getCameraCalibration: un-supported distortion model: 6"},
        {"no intrinsics", "c", nullptr, &pose, "camera record without intrinsics"},
        {"no name", nullptr, &good, &pose, "camera record left out"},
        {"no pose", "c", &good, nullptr, "camera record left out"},
        {"zero quaternion", "c", &good, &zeroQ, "camera record left out"},
        {"nan coefficient", "c", &nanK, &pose, "camera record left out"},
        {"no focal length", "c", &noFocal, &pose,
         "FMapData::getCameraCalibration(): Failed to init fullcamera from loaded fmap."},
    };
    for (const Case& c : cases) {
        // A new builder for each case, because the record returned points into it and the next one
        // would otherwise be built on top.
        flatbuffers::FlatBufferBuilder b;
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_EQ(FMapData::getCameraCalibration(cameraRecord(b, c.camName, c.in, c.pose)), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
    LogCapture log(AR::Common::Logger::DEBUG);
    // A null record gives a null camera, so a caller may pass on a missing entry without testing
    // it first.
    EXPECT_EQ(FMapData::getCameraCalibration(nullptr), nullptr);
    flatbuffers::FlatBufferBuilder b;
    // Model 5 is the counterpart to model 6 in the table above: the highest number tried here that
    // is still accepted.
    const FileMap::Intrinsics fisheye4(64, 48, 32, 24, 50, 50, 0.1, 0.01, 0, 0, 0, 0, 0, 0, 5);
    EXPECT_NE(FMapData::getCameraCalibration(cameraRecord(b, "fish", &fisheye4, &pose)), nullptr)
        << "model 5 goes on to the camera's own checks";
}

} // namespace
