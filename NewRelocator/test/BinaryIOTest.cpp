/*
 * Checks the binary map format by writing maps with MapFileWriter, reading them back through IO,
 * and comparing the result field by field. The damage tests take a good file, find a field by its
 * byte pattern or a computed offset, overwrite it in place and read again. A failed read is
 * recognised by a byte count of 0, and usually by a failed stream and a logged message as well.
 * The map may still hold what was read before the damage, so several tests check how much of it is
 * there. LogCapture collects the messages, and OneWayStream stands in for a pipe whose remaining
 * length is unknown.
 */
#include "NewRelocator/BinaryIO.h"

#include "NewRelocator/Testing/MapFileWriter.h"
#include "NewRelocator/Testing/SampleMap.h"

#include "LogCapture.h"
#include "OneWayStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/resource.h>
#include <sstream>
#include <string>

namespace {

using namespace NewRelocator;
using NewRelocator::Testing::MapFileWriter;
using NewRelocator::Testing::makeSampleMap;
using NewRelocator::Testing::sampleId;
using AR::Common::IO;
using AR::Common::Testing::LogCapture;

std::string fileOf(const Map& map) {
    std::ostringstream os;
    MapFileWriter::writeMap(os, map);
    return os.str();
}

// Outcome of one read. The map can be set although bytes is 0, because a read that fails part way
// keeps the map it had begun.
struct ReadResult {
    MapUPtr map;
    size_t bytes = 0;
    bool streamOk = false;
};

ReadResult readFile(const std::string& bytes) {
    std::istringstream is(bytes);
    ReadResult r;
    r.bytes = IO<MapUPtr>::read(is, r.map);
    r.streamOk = bool(is);
    return r;
}

// The only offset at which pattern occurs.
size_t uniqueOffset(const std::string& file, const std::string& pattern) {
    // The offset is used to patch the file, so a pattern that occurs twice could lead a test to
    // damage another field than the one it is about.
    const size_t at = file.find(pattern);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(file.find(pattern, at + 1), std::string::npos) << "pattern not unique";
    return at;
}

// Raw bytes in the host's order, for building search patterns. On a little-endian machine
// int32_t(3) gives 03 00 00 00.
template <typename T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Overwrites sizeof(T) bytes without changing the file's length, so the type of the argument
// decides how much is damaged. The range from offset to offset + sizeof(T) must lie inside the
// file.
template <typename T>
void patch(std::string& file, size_t offset, const T& value) {
    std::memcpy(&file[offset], &value, sizeof(T));
}

// Floats are compared exactly, as the format has to bring back the same bits and no rounding is
// expected.
void expectSamePose(const AR::Math::SE3<float>& a, const AR::Math::SE3<float>& b) {
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c)
            EXPECT_EQ(a.rotation().matrix()(r, c), b.rotation().matrix()(r, c));
        EXPECT_EQ(a.translation()[r], b.translation()[r]);
    }
}

// Two null pointers count as equal. The type is asserted before the text is compared, so
// descriptors of different kinds stop here.
void expectSameDescriptor(const IDescriptorUPtr& a, const IDescriptorUPtr& b) {
    ASSERT_EQ(bool(a), bool(b));
    if (!a)
        return;
    ASSERT_EQ(a->getType(), b->getType());
    EXPECT_EQ(a->to_string(), b->to_string());
}

// Each container's size is compared before its entries. With equal sizes, finding every key of a
// in b is enough to show that b holds no extra ones.
void expectSameMap(const Map& a, const Map& b) {
    EXPECT_EQ(a.getID(), b.getID());
    ASSERT_EQ(a.getKeyframeGroups().size(), b.getKeyframeGroups().size());
    for (const auto& e : a.getKeyframeGroups()) {
        const KeyframeGroup& other = *b.getKeyframeGroups().at(e.first);
        expectSamePose(e.second->getPose(), other.getPose());
        EXPECT_EQ(e.second->getKeyframeIDs(), other.getKeyframeIDs());
    }
    ASSERT_EQ(a.getKeyframes().size(), b.getKeyframes().size());
    for (const auto& e : a.getKeyframes()) {
        const Keyframe& other = *b.getKeyframes().at(e.first);
        EXPECT_EQ(e.second->getKeyframeGroupID(), other.getKeyframeGroupID());
        EXPECT_EQ(e.second->getKeyframeGroupIndex(), other.getKeyframeGroupIndex());
        expectSamePose(e.second->getPose(), other.getPose());
        EXPECT_EQ(e.second->getObservations(), other.getObservations());
    }
    ASSERT_EQ(a.getFeatures().size(), b.getFeatures().size());
    for (const auto& e : a.getFeatures()) {
        const Feature& other = *b.getFeatures().at(e.first);
        expectSameDescriptor(e.second->getMeanDescriptor(), other.getMeanDescriptor());
        EXPECT_EQ(e.second->getPosition(), other.getPosition());
        EXPECT_EQ(e.second->getKeyframeObservationMap(), other.getKeyframeObservationMap());
        EXPECT_EQ(e.second->getObservations(), other.getObservations());
    }
    ASSERT_EQ(a.getObservations().size(), b.getObservations().size());
    for (const auto& e : a.getObservations()) {
        const Observation& o = *e.second;
        const Observation& other = *b.getObservations().at(e.first);
        expectSameDescriptor(o.getDescriptor(), other.getDescriptor());
        EXPECT_EQ(o.getOrientation(), other.getOrientation());
        EXPECT_EQ(o.getSize(), other.getSize());
        EXPECT_EQ(o.getResponse(), other.getResponse());
        EXPECT_EQ(o.getPosPix(), other.getPosPix());
        EXPECT_EQ(o.getPosCam(), other.getPosCam());
        EXPECT_EQ(o.getOctave(), other.getOctave());
        EXPECT_EQ(o.getKeyframeID(), other.getKeyframeID());
        EXPECT_EQ(o.getFeatureID(), other.getFeatureID());
    }
    EXPECT_EQ(a.getImageStorage().imagesStored, b.getImageStorage().imagesStored);
    ASSERT_EQ(a.getImageStorage().images.size(), b.getImageStorage().images.size());
    for (const auto& e : a.getImageStorage().images) {
        const AR::CV::Image8& x = *e.second;
        const AR::CV::Image8& y = *b.getImageStorage().images.at(e.first);
        EXPECT_EQ(x.size(), y.size());
        EXPECT_EQ(x.bufferSize(), y.bufferSize());
        EXPECT_EQ(x.getDataTimestamp(), y.getDataTimestamp());
        EXPECT_EQ(x.getCamId().getName(), y.getCamId().getName());
        // Compares the whole pixel buffer, which can be larger than the visible size, so padding
        // must survive as well.
        EXPECT_EQ(0, std::memcmp(x.pixels(), y.pixels(), x.numPixelsBuffer()));
    }
}

// The 45 bytes are 2 for the start code, 16 for the id, 16 for four zero counts, 9 for the image
// storage (code, flag, count, code) and 2 for the end code. The code 12321 is 0x3021, stored low
// byte first as 21 30.
TEST(MapFile, EmptyMapIsFortyFiveBytes) {
    const Map map(sampleId(0x0102030405060708ull));
    const std::string file = fileOf(map);
    // Pieces that contain zero bytes carry an explicit length, since a plain literal would be cut
    // at the first zero.
    const std::string expected = std::string("\x21\x30", 2) + "\x08\x07\x06\x05\x04\x03\x02\x01" +
                                 std::string(8, '\0') + std::string(16, '\0') +
                                 std::string("\x21\x30\x00\x00\x00\x00\x00\x21\x30", 9) +
                                 std::string("\x21\x30", 2);
    EXPECT_EQ(file, expected);
    LogCapture log(AR::Common::Logger::ERROR);
    const ReadResult r = readFile(file);
    EXPECT_EQ(r.bytes, 45u);
    EXPECT_TRUE(r.streamOk);
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.map->getID(), map.getID());
    EXPECT_TRUE(r.map->getObservations().empty());
    EXPECT_FALSE(r.map->getImageStorage().imagesStored);
    EXPECT_TRUE(log.lines().empty());
}

TEST(MapFile, DescriptorRecordSizes) {
    // Apart from BASE, a record is nine bytes longer than its payload: 128 bytes for SIFT give
    // 137, and 64 floats for SURF give 265.
    const struct {
        DescriptorType type;
        size_t bytes;
    } cases[] = {{DescriptorType::BASE, 8},    {DescriptorType::QSD4, 45},  {DescriptorType::SIFT, 137},
                 {DescriptorType::SURF, 265},  {DescriptorType::DLNET, 521}, {DescriptorType::FREAK, 73},
                 {DescriptorType::PATCH, 73}};
    for (const auto& c : cases) {
        IDescriptorUPtr d = createDescriptor(c.type);
        if (d)
            d->resetRandom();
        std::ostringstream os;
        EXPECT_EQ(MapFileWriter::writeDescriptor(os, d), c.bytes);
        EXPECT_EQ(os.str().size(), c.bytes);
        std::istringstream is(os.str());
        // Begins with a descriptor already held, to show that the read replaces it, with null too
        // when d is null.
        IDescriptorUPtr back = createDescriptor(DescriptorType::QSD4);
        EXPECT_EQ(IO<IDescriptorUPtr>::read(is, back), c.bytes) << int(c.type);
        expectSameDescriptor(d, back);
    }
}

// Writing the map a second time also covers what expectSameMap does not look at, such as the order
// of the records.
TEST(MapFile, RoundTripKeepsEverything) {
    LogCapture log(AR::Common::Logger::ERROR);
    const MapUPtr map = makeSampleMap();
    const std::string file = fileOf(*map);
    const ReadResult r = readFile(file);
    EXPECT_TRUE(r.streamOk);
    EXPECT_EQ(r.bytes, file.size());
    ASSERT_TRUE(r.map);
    expectSameMap(*map, *r.map);
    EXPECT_TRUE(log.lines().empty());
    // Written again, the map read gives the same bytes.
    EXPECT_EQ(fileOf(*r.map), file);
}

TEST(MapFile, ReadReplacesTheMapHeldBefore) {
    MapUPtr held = std::make_unique<Map>(sampleId(5));
    std::istringstream is(fileOf(Map(sampleId(6))));
    IO<MapUPtr>::read(is, held);
    EXPECT_EQ(held->getID(), sampleId(6));
}

// The last two bytes close the map record, so everything before them has been read when the check
// fails. That is why the kept map equals the sample although the read reports 0 bytes.
TEST(MapFile, SwappedEndCodeIsReportedAndTheMapKept) {
    LogCapture log(AR::Common::Logger::ERROR);
    const MapUPtr map = makeSampleMap();
    std::string file = fileOf(*map);
    // 0x2130 is the code with its two bytes exchanged, which the message shows as 8496.
    patch(file, file.size() - 2, uint16_t(0x2130));
    const ReadResult r = readFile(file);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_FALSE(r.streamOk);
    EXPECT_TRUE(log.contains("File corrupted or reading failed - std::unique_ptr<NewRelocator::Map> (read "
                             "12321,8496 : correct code 12321)"));
    EXPECT_TRUE(log.contains("errchkcode == errchkcode_start_read && errchkcode == errchkcode_end_read"));
    ASSERT_TRUE(r.map);
    expectSameMap(*map, *r.map);
}

// The groups and keyframes read up to the damage stay in the map. Features and observations come
// later in the file, so both must be empty, and a single corruption message shows that no further
// record was tried.
TEST(MapFile, ReadingStopsAtTheFirstDamagedRecord) {
    LogCapture log(AR::Common::Logger::ERROR);
    const MapUPtr sample = makeSampleMap();
    std::string file = fileOf(*sample);
    // The end code of keyframe 11: after its observation set (ids 31, 34 and 37).
    const std::string set = bytesOf(int32_t(3)) + std::string(1, '\x1F') + std::string(15, '\0') + "\x22" +
                            std::string(15, '\0') + "\x25" + std::string(15, '\0');
    const size_t end = uniqueOffset(file, set) + set.size();
    patch(file, end, uint16_t(0));
    const ReadResult r = readFile(file);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(log.count("File corrupted or reading failed"), 1u) << "nothing after the damage is read";
    EXPECT_TRUE(log.contains("NewRelocator::Keyframe (read 12321,0 : correct code 12321)"));
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.map->getKeyframeGroups().size(), 2u);
    EXPECT_EQ(r.map->getKeyframes().size(), 2u);
    EXPECT_TRUE(r.map->getFeatures().empty());
    EXPECT_TRUE(r.map->getObservations().empty());
}

TEST(MapFile, UnknownDescriptorTypeStopsTheRead) {
    LogCapture log(AR::Common::Logger::ERROR);
    MapUPtr map = std::make_unique<Map>(sampleId(1));
    for (uint64_t i = 0; i < 3; ++i) {
        const ObservationUPtr& o = map->createAddObservation(sampleId(10 + i));
        auto d = std::make_unique<QSD4Descriptor>();
        // A different first byte in each descriptor lets the search below single out the second
        // one, marked A1.
        d->data[0] = static_cast<unsigned char>(0xA0 + i);
        o->setDescriptor(std::unique_ptr<IDescriptor>(std::move(d)));
    }
    std::string file = fileOf(*map);
    // The pattern is a four-byte 1, the type byte and the first data byte, so the type sits 4
    // bytes after its start.
    const size_t type = uniqueOffset(file, std::string("\x01\x00\x00\x00\x02\xA1", 6)) + 4;
    file[type] = 7;
    const ReadResult r = readFile(file);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(log.contains("Descriptor type 7 not implemented"));
    // Without a known type the length of the payload is unknown too. The read has to stop there,
    // before it takes payload bytes for an end code and reports corruption.
    EXPECT_EQ(log.count("File corrupted or reading failed"), 0u) << "no desynchronised records";
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.map->getObservations().size(), 2u) << "the damaged observation is created, the next is not";
    EXPECT_TRUE(r.map->getObservations().at(sampleId(10))->getDescriptor());
}

// The stored pixel count has to agree with the buffer size, here 640 * 480 = 307200 against
// 307199. The imagesStored flag comes earlier in the file and is therefore still set, while the
// image itself is not added.
TEST(MapFile, PixelCountOneShortReadsNoPixels) {
    LogCapture log(AR::Common::Logger::ERROR);
    MapUPtr map = std::make_unique<Map>(sampleId(1));
    auto image = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(640, 480), static_cast<unsigned char>(9));
    map->getImageStorage().imagesStored = true;
    map->getImageStorage().images[sampleId(2)] = std::move(image);
    std::string file = fileOf(*map);
    const size_t count = uniqueOffset(file, bytesOf(uint32_t(640 * 480)));
    patch(file, count, uint32_t(640 * 480 - 1));
    const ReadResult r = readFile(file);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(log.contains("IO/reading buffer size mismatch 307200 vs 307199 (read)"));
    EXPECT_TRUE(log.contains("size_read == size"));
    EXPECT_TRUE(r.map->getImageStorage().imagesStored);
    EXPECT_TRUE(r.map->getImageStorage().images.empty());
}

// Each count claims more entries than the remaining bytes can hold, and the message names the
// element type whose count was refused. No end code may be reported as wrong, because the read
// stops at the count.
TEST(MapFile, CountsBeyondTheBytesLeftStopTheRead) {
    const MapUPtr sample = makeSampleMap();
    const std::string file = fileOf(*sample);
    const struct {
        const char* what;
        size_t offset;
        uint32_t value;
        const char* typeName;
    } cases[] = {
        {"groups", 18, 0xFFFFFFFFu, "NewRelocator::KeyframeGroup count"},
        {"keyframe list", 18 + 4 + 16 + 2 + 48, 0x7FFFFFFFu, "std::vector<AR::Common::UUID> count"},
        {"observation set", uniqueOffset(file, bytesOf(int32_t(3)) + "\x1E" + std::string(15, '\0')), 0x10000000u,
         "std::set<AR::Common::UUID> count"},
        {"images", uniqueOffset(file, std::string("\x21\x30\x01", 3) + bytesOf(int32_t(2)) + "\x0A") + 3,
         0x7FFFFFFFu, "AR::CV::Image<T> count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(AR::Common::Logger::ERROR);
        std::string damaged = file;
        patch(damaged, c.offset, c.value);
        const ReadResult r = readFile(damaged);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_FALSE(r.streamOk);
        EXPECT_TRUE(log.contains(c.typeName));
        EXPECT_EQ(log.count("File corrupted or reading failed"), 0u);
    }
}

TEST(MapFile, HugeListCountOnAStreamOfUnknownLengthEndsTheRead) {
    // A pipe cannot tell what is left: the count is believed only as far as
    // identifiers arrive, not allocated up front (2^31 UUIDs are 32 GiB).
    const MapUPtr sample = makeSampleMap();
    std::string file = fileOf(*sample);
    const size_t keyframeList = 18 + 4 + 16 + 2 + 48;
    patch(file, keyframeList, uint32_t(0x7FFFFFFFu));
    LogCapture log(AR::Common::Logger::OFF);
    NewRelocator::Testing::OneWayStream is(file);
    MapUPtr map;
    EXPECT_EQ(IO<MapUPtr>::read(is, map), 0u);
    EXPECT_FALSE(is);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->getKeyframeGroups().size(), 1u);
    // An id takes 16 bytes, so a file of this size cannot deliver more ids than this, whatever the
    // count says.
    EXPECT_LE(map->getKeyframeGroups().begin()->second->getKeyframeIDs().size(), file.size() / 16);
    // The unchanged file reads in full through the same kind of stream.
    NewRelocator::Testing::OneWayStream whole(fileOf(*sample));
    // Reads into the pointer that still holds the broken map, which has to be replaced as a whole.
    EXPECT_EQ(IO<MapUPtr>::read(whole, map), fileOf(*sample).size());
    expectSameMap(*sample, *map);
}

// Every proper prefix of the file must fail. From 18 bytes on, the start code and the map id are
// complete, so a map has to exist even though the rest is missing.
TEST(MapFile, TruncationAtEveryOffsetFailsCleanly) {
    const MapUPtr sample = makeSampleMap();
    const std::string file = fileOf(*sample);
    LogCapture log(AR::Common::Logger::OFF);
    for (size_t n = 0; n < file.size(); ++n) {
        const ReadResult r = readFile(file.substr(0, n));
        EXPECT_EQ(r.bytes, 0u) << n;
        EXPECT_FALSE(r.streamOk) << n;
        if (n >= 18) {
            ASSERT_TRUE(r.map) << n;
            EXPECT_LE(r.map->getObservations().size(), sample->getObservations().size());
        }
    }
}

// A negative count is treated as an empty set, not as damage. Since no ids follow the count in
// this file, the next field is still where the reader expects it and the read succeeds.
TEST(MapFile, NegativeSetCountReadsNothing) {
    MapUPtr map = std::make_unique<Map>(sampleId(1));
    map->createAddKeyframe(sampleId(2));
    std::string file = fileOf(*map);
    // The keyframe's empty observation set: count 0 just before its end code.
    const size_t at = uniqueOffset(file, bytesOf(int32_t(0)) + std::string("\x21\x30", 2) + bytesOf(uint32_t(0)) +
                                             bytesOf(uint32_t(0)) + std::string("\x21\x30", 2));
    patch(file, at, int32_t(-1));
    LogCapture log(AR::Common::Logger::ERROR);
    const ReadResult r = readFile(file);
    EXPECT_TRUE(r.streamOk);
    EXPECT_TRUE(r.map->getKeyframes().at(sampleId(2))->getObservations().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Reading links each observation to the keyframe that lists it. Keyframe 10 claims observation 30
// first, then 11 takes it over, which is reported once.
TEST(MapFile, ObservationInTwoKeyframesEndsWithTheHigherId) {
    LogCapture log(AR::Common::Logger::ERROR);
    MapUPtr map = std::make_unique<Map>(sampleId(1));
    map->createAddObservation(sampleId(30));
    map->createAddKeyframe(sampleId(10))->getObservations().insert(sampleId(30));
    map->createAddKeyframe(sampleId(11))->getObservations().insert(sampleId(30));
    // A listed id that the map does not hold is skipped.
    map->createAddFeature(sampleId(20))->getObservations().insert(sampleId(31));
    const ReadResult r = readFile(fileOf(*map));
    EXPECT_TRUE(r.streamOk);
    EXPECT_EQ(r.map->getObservations().at(sampleId(30))->getKeyframeID(), sampleId(11));
    EXPECT_EQ(log.count("!ownerKeyframe_Ptr"), 1u);
    EXPECT_EQ(log.count("ownerMap_Ptr->getObservations().count(obID) > 0"), 1u);
    // Only the link is skipped: the unknown id 31 stays in the feature's own set.
    EXPECT_EQ(r.map->getFeatures().at(sampleId(20))->getObservations().size(), 1u);
}

TEST(MapFile, ImageShapesOutsideTheBufferAreRefused) {
    MapUPtr map = std::make_unique<Map>(sampleId(1));
    map->getImageStorage().images[sampleId(2)] =
        std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(6, 5), static_cast<unsigned char>(1));
    const std::string file = fileOf(*map);
    // Four int32 values lie in a row: width, height, buffer width and buffer height. Three of them
    // are enough to find the place.
    const size_t sizes = uniqueOffset(file, bytesOf(int32_t(6)) + bytesOf(int32_t(5)) + bytesOf(int32_t(6)));
    // In turn: wider than the buffer, a negative width, a negative buffer height, a buffer whose
    // pixel count is too big, and higher than the buffer. In the fourth, 2^30 * 2^30 = 2^60 has
    // only zeros in its low 32 bits, so a 32-bit product would pass for an empty image.
    const struct {
        int32_t w, h, bw, bh;
    } cases[] = {{7, 5, 6, 5}, {-1, 5, 6, 5}, {6, 5, 6, -5}, {0, 0, 0x40000000, 0x40000000}, {6, 6, 6, 5}};
    for (const auto& c : cases) {
        LogCapture log(AR::Common::Logger::ERROR);
        std::string damaged = file;
        patch(damaged, sizes, c.w);
        patch(damaged, sizes + 4, c.h);
        patch(damaged, sizes + 8, c.bw);
        patch(damaged, sizes + 12, c.bh);
        const ReadResult r = readFile(damaged);
        EXPECT_EQ(r.bytes, 0u) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
        EXPECT_TRUE(r.map->getImageStorage().images.empty());
        EXPECT_FALSE(log.lines().empty());
    }
}

// The name is dropped but its 70 bytes are still consumed, so the end code lines up and the full 2
// + 8 + 4 + 70 + 2 = 86 bytes are returned. The timestamp before the name is kept.
TEST(MapFile, OverlongCameraNameIsSkipped) {
    std::ostringstream os;
    const std::string name(70, 'n');
    os.write("\x21\x30", 2);
    AR::Common::IOHelpers::writeRaw(os, int64_t(5));
    AR::Common::IOHelpers::writeRaw(os, uint32_t(name.size()));
    os << name;
    os.write("\x21\x30", 2);
    LogCapture log(AR::Common::Logger::ERROR);
    std::istringstream is(os.str());
    AR::CV::FrameId id;
    EXPECT_EQ(IO<AR::CV::FrameId>::read(is, id), os.str().size());
    EXPECT_EQ(id.timestamp, 5);
    EXPECT_FALSE(id.camId.isInit());
    EXPECT_TRUE(log.contains("camera name of 70 bytes skipped"));
}


TEST(MapFile, HugeCameraNameOnAStreamOfUnknownLengthIsNotHeld) {
    // A name length of almost 4 GiB before a handful of bytes, from a pipe:
    // the reader must fail without holding the claimed bytes in memory.
    std::ostringstream os;
    os.write("\x21\x30", 2);
    AR::Common::IOHelpers::writeRaw(os, int64_t(5));
    AR::Common::IOHelpers::writeRaw(os, uint32_t(0xFFFFFFF0u));
    os << "cam0";
    LogCapture log(AR::Common::Logger::OFF);
    NewRelocator::Testing::OneWayStream is(os.str());
    AR::CV::FrameId id;
    rusage before{}, after{};
    // ru_maxrss is the peak of the process, so memory taken and released inside the read still
    // shows. The two calls stand right around the read to keep the test's own buffers out of the
    // difference. The limit is 256 MiB, far below the claimed length.
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(IO<AR::CV::FrameId>::read(is, id), 0u);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(is);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "peak resident growth in KiB";
}

} // namespace
