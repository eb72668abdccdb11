// The map file's byte layout, read by hand: root offset at 0, vtable slots
// 4 + 2n, inline structs, defaults left out, keys sorted as unsigned bytes.
#include "FMapTestDocument.h"

#include "AR/Common/Logger.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using FileMap::FMapData;

uint32_t u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
int32_t i32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t u16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// A table of the document, read through its vtable without the generated code.
struct RawTable {
    const uint8_t* base;
    const uint8_t* table;
    RawTable(const uint8_t* b, size_t offset) : base(b), table(b + offset) {}
    const uint8_t* vtable() const { return table - i32(table); }
    // The field's vtable entry (0 = absent).
    uint16_t fieldOffset(int n) const {
        const uint8_t* vt = vtable();
        const uint16_t vtSize = u16(vt);
        const uint16_t at = uint16_t(4 + 2 * n);
        return at < vtSize ? u16(vt + at) : 0;
    }
    const uint8_t* field(int n) const {
        const uint16_t o = fieldOffset(n);
        return o ? table + o : nullptr;
    }
    // Follows an offset field to its target.
    const uint8_t* deref(int n) const {
        const uint8_t* f = field(n);
        return f ? f + u32(f) : nullptr;
    }
    RawTable sub(int n) const { return RawTable(base, size_t(deref(n) - base)); }
};

std::string rawString(const uint8_t* s) {
    return std::string(reinterpret_cast<const char*>(s + 4), u32(s));
}

TEST(FMapFormat, StructLayoutsAreTheFileFormat) {
    EXPECT_EQ(sizeof(FileMap::Vec2f), 8u);
    EXPECT_EQ(sizeof(FileMap::Vec3d), 24u);
    EXPECT_EQ(sizeof(FileMap::Pose), 56u);
    EXPECT_EQ(sizeof(FileMap::Intrinsics), 112u);
    EXPECT_EQ(alignof(FileMap::Pose), 8u);
    EXPECT_EQ(alignof(FileMap::Intrinsics), 8u);
    // The intrinsics' first 104 bytes are those of the remote-call record.
    const FileMap::Intrinsics in(640, 480, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 5);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&in);
    IntrinsicCameraCalibrationWQT idl{};
    idl.size[0] = 640;
    idl.size[1] = 480;
    const double values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    memcpy(idl.principal_point, values, sizeof values);
    EXPECT_EQ(memcmp(p, &idl, 104), 0);
    EXPECT_EQ(p[104], 5);
    for (int i = 105; i < 112; ++i)
        EXPECT_EQ(p[i], 0) << "padding byte " << i;
}

TEST(FMapFormat, MinimalDocumentReadByHand) {
    FMapData data;
    flatbuffers::FlatBufferBuilder& b = data.builder();
    const std::string kfId("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02", 16);
    std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
    const auto image = FileMap::CreatePgmImage(b, 3, 2, b.CreateVector(pixels));
    const FileMap::Pose pose(0.5, -0.5, 0.5, 0.5, 1.25, -2.5, 3.0);
    std::vector<flatbuffers::Offset<FileMap::Keyframe>> kfs = {
        FileMap::CreateKeyframe(b, b.CreateString(kfId), &pose, false, image, -1, 0, 0x0102030405060708ull)};
    FileMap::Testing::finishWithKeyframes(data, kfs);
    ASSERT_TRUE(data.isValid());

    const uint8_t* buf = data.addr();
    // Root offset at byte 0, no identifier: the root table may start at byte 4.
    const RawTable root(buf, u32(buf));
    EXPECT_GE(u32(buf), 4u);
    EXPECT_EQ(root.fieldOffset(0), 0) << "version 1 is the default and never stored";
    EXPECT_EQ(data.getFMap()->version(), 1u);
    EXPECT_EQ(root.fieldOffset(1), 0) << "no camera data was given";
    EXPECT_NE(root.fieldOffset(2), 0);
    EXPECT_NE(root.fieldOffset(3), 0);
    EXPECT_EQ(root.fieldOffset(4), 0) << "no device id was set";

    const RawTable source = root.sub(3);
    EXPECT_EQ(source.fieldOffset(0), 0) << "no map info";
    EXPECT_EQ(source.fieldOffset(4), 0) << "no edges";
    const uint8_t* vec = source.deref(2);
    ASSERT_EQ(u32(vec), 1u);
    const uint8_t* kfAt = vec + 4;
    const RawTable kf(buf, size_t(kfAt + u32(kfAt) - buf));
    EXPECT_EQ(rawString(kf.deref(0)), kfId) << "16 raw bytes, zero bytes kept";
    double q[7];
    memcpy(q, kf.field(1), sizeof q);
    EXPECT_EQ(q[0], 0.5);
    EXPECT_EQ(q[3], 0.5);
    EXPECT_EQ(q[4], 1.25);
    EXPECT_EQ(q[6], 3.0);
    EXPECT_EQ(kf.fieldOffset(2), 0) << "isPrimary false is not stored";
    int64_t ts;
    ASSERT_NE(kf.field(4), nullptr) << "a time stamp of -1 is stored";
    memcpy(&ts, kf.field(4), 8);
    EXPECT_EQ(ts, -1);
    EXPECT_EQ(kf.fieldOffset(5), 0) << "group 0 is not stored";
    uint64_t hash;
    memcpy(&hash, kf.field(6), 8);
    EXPECT_EQ(hash, 0x0102030405060708ull);
    const RawTable img = kf.sub(3);
    EXPECT_EQ(u32(img.field(0)), 3u);
    EXPECT_EQ(u32(img.field(1)), 2u);
    const uint8_t* px = img.deref(2);
    ASSERT_EQ(u32(px), 6u);
    EXPECT_EQ(memcmp(px + 4, pixels.data(), 6), 0);
}

TEST(FMapFormat, KeyedVectorsAreSortedAsUnsignedBytesShorterFirst) {
    FMapData data;
    flatbuffers::FlatBufferBuilder& b = data.builder();
    const std::vector<std::string> keys = {std::string("\x80", 1), std::string("\x7f\xff", 2),
                                           std::string("\x00\x01", 2), std::string("\x00", 1),
                                           std::string("\x7f", 1)};
    std::vector<flatbuffers::Offset<FileMap::Camera>> cams;
    for (const std::string& k : keys)
        cams.push_back(FileMap::CreateCamera(b, b.CreateString(k)));
    const auto vec = b.CreateVectorOfSortedTables(&cams);
    b.Finish(FileMap::CreateFMap(b, 1, FileMap::CreateCameraData(b, vec)));
    const auto* fmap = flatbuffers::GetRoot<FileMap::FMap>(b.GetBufferPointer());
    const std::vector<std::string> expected = {std::string("\x00", 1), std::string("\x00\x01", 2),
                                               std::string("\x7f", 1), std::string("\x7f\xff", 2),
                                               std::string("\x80", 1)};
    std::vector<std::string> got;
    for (const FileMap::Camera* c : *fmap->cameraData()->cameras())
        got.push_back(c->name()->str());
    EXPECT_EQ(got, expected);
    // The sort makes the key search work, also for keys with zero bytes.
    EXPECT_NE(fmap->cameraData()->cameras()->LookupByKey(std::string("\x00\x01", 2).c_str()), nullptr);
}

// Whole documents byte for byte, as the FlatBuffers layout defines them:
// a runtime or compiler of another version must produce the same files.
TEST(FMapFormat, GoldenBytes) {
    {
        flatbuffers::FlatBufferBuilder b(1024);
        b.Finish(FileMap::CreateKeyframe(b, b.CreateString("k"), nullptr, true, 0, -1, 2, 3));
        const std::vector<uint8_t> golden = {
            0x18, 0x00, 0x00, 0x00,                          // root table at 24
            0x00, 0x00,                                      // padding
            0x12, 0x00, 0x20, 0x00,                          // vtable: 18 bytes, table 32 bytes
            0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // id +8, no pose, isPrimary +7, no image
            0x10, 0x00, 0x0c, 0x00, 0x18, 0x00,              // timestamp +16, groupId +12, cameraHash +24
            0x12, 0x00, 0x00, 0x00,                          // table: vtable 18 bytes before
            0x00, 0x00, 0x00, 0x01,                          // padding, isPrimary
            0x18, 0x00, 0x00, 0x00,                          // id: string 24 bytes on
            0x02, 0x00, 0x00, 0x00,                          // groupId
            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // timestamp -1
            0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // cameraHash
            0x01, 0x00, 0x00, 0x00, 0x6b, 0x00, 0x00, 0x00,  // "k", terminator, padding
        };
        EXPECT_EQ(std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()), golden);
    }
    {
        FMapData data;
        flatbuffers::FlatBufferBuilder& b = data.builder();
        std::vector<flatbuffers::Offset<FileMap::Anchor>> none;
        data.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&none)));
        data.setDeviceId("d");
        AR::Common::Logger::LEVEL old = AR::Common::Logger::getInstance().getLevel();
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
        data.updateBuffer();  // not valid: no source map
        AR::Common::Logger::getInstance().setLevel(old);
        const std::vector<uint8_t> golden = {
            0x14, 0x00, 0x00, 0x00,                          // root table at 20, no identifier
            0x00, 0x00,                                      // padding
            0x0e, 0x00, 0x0c, 0x00,                          // vtable: 14 bytes, table 12 bytes
            0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // no version, no cameraData, anchorData +4, no sourceMap
            0x08, 0x00,                                      // deviceId +8
            0x0e, 0x00, 0x00, 0x00,                          // table: vtable 14 bytes before
            0x14, 0x00, 0x00, 0x00,                          // anchorData 20 bytes on
            0x04, 0x00, 0x00, 0x00,                          // deviceId 4 bytes on
            0x01, 0x00, 0x00, 0x00, 0x64, 0x00,              // "d", terminator
            0x06, 0x00, 0x08, 0x00, 0x04, 0x00,              // AnchorData vtable: anchors +4
            0x06, 0x00, 0x00, 0x00,                          // AnchorData table
            0x04, 0x00, 0x00, 0x00,                          // anchors 4 bytes on
            0x00, 0x00, 0x00, 0x00,                          // no anchors
        };
        EXPECT_EQ(std::vector<uint8_t>(data.addr(), data.addr() + data.size()), golden);
        EXPECT_EQ(data.getDeviceId(), "d");
    }
}

TEST(FMapFormat, FieldSlotsAreFourPlusTwiceTheIndex) {
    EXPECT_EQ(FileMap::FMap::VT_VERSION, 4);
    EXPECT_EQ(FileMap::FMap::VT_DEVICEID, 12);
    EXPECT_EQ(FileMap::SourceMap::VT_PRIMARYANDSECONDARYKEYFRAMEGROUPS, 14);
    EXPECT_EQ(FileMap::Keyframe::VT_CAMERAHASH, 16);
    EXPECT_EQ(FileMap::Camera::VT_TIMESTAMPROW, 14);
    EXPECT_EQ(FileMap::Anchor::VT_POSEINREFERENCEKEYFRAME, 10);
    EXPECT_EQ(FileMap::MapInfo::VT_DEVICEID, 8);
    EXPECT_EQ(FileMap::PgmImage::VT_PIXELS, 8);
    EXPECT_EQ(FileMap::ConnectivityGraphEdge::VT_WEIGHT, 6);
    EXPECT_EQ(FileMap::Observation::VT_CORRECTEDLOCATION, 8);
}

} // namespace
