// The SLAM writer's dumps, parsed by a reader of this test's own that knows
// only the file layout: frame sizes, record order and sizes, field values;
// the framed records' readers against bad check codes and huge counts.
#include "SourceMapFixtures.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "SLAM/SLAMWriter.h"
#include "SLAM/SourceMap.h"
#include "SLAM/TextRecords.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;

namespace {

// A pose is twelve 4-byte floats, the 3 x 3 rotation and then the translation. The frame info
// begins with a 64-bit and a 32-bit integer.
constexpr size_t POSE_BYTES = 48, FRAME_INFO_BYTES = 16;
// marker, type, valid, marker, frame info, marker, corrs present, 3 flags, pose, results present, points present, marker
constexpr size_t DEFAULT_INITIALIZER = 2 + 1 + 1 + 2 + FRAME_INFO_BYTES + 2 + 1 + 3 + POSE_BYTES + 1 + 1 + 2;
// marker, valid, results present, four vectors, marker, frame info, marker, marker
constexpr size_t DEFAULT_SELECTOR = 2 + 1 + 1 + 48 + 2 + FRAME_INFO_BYTES + 2 + 2;

// Binary mode keeps every byte as written. A file that cannot be opened gives an empty string, so
// a missing dump and an empty one look alike to the caller.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The test's reader: little-endian values at an offset.
struct Reader {
    std::string bytes;
    // Moved on by next(), and set directly by tests that jump to a field.
    size_t at = 0;
    // Copies the bytes instead of casting, since fields need not be aligned. A read past the end
    // fails the test and returns zero, and the position still advances, so later reads fail as
    // well rather than return shifted data.
    template <typename T> T next() {
        T v{};
        EXPECT_LE(at + sizeof(T), bytes.size());
        if (at + sizeof(T) <= bytes.size())
            std::memcpy(&v, bytes.data() + at, sizeof(T));
        at += sizeof(T);
        return v;
    }
    // Splits a dump into frame payloads without moving the read position. The 4-byte size in front
    // of a frame counts itself: 100 means 96 bytes of payload, and 4 means an empty frame.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        size_t p = 0;
        while (p + 4 <= bytes.size()) {
            int32_t size = 0;
            std::memcpy(&size, bytes.data() + p, 4);
            EXPECT_GE(size, 4);
            EXPECT_LE(p + size_t(size), bytes.size());
            // The expectations above do not leave the function, so a bad size has to end the loop
            // here. A size of 0 would never advance p, and one past the end would carry it out of
            // the data.
            if (size < 4 || p + size_t(size) > bytes.size())
                break;
            out.push_back(bytes.substr(p + 4, size_t(size) - 4));
            p += size_t(size);
        }
        // Catches leftovers, such as one to three bytes that are too short for a size field.
        EXPECT_EQ(p, bytes.size());
        return out;
    }
};

// Runs a test inside its own temporary directory, because the dumps are configured with relative
// file names and the text dump has a fixed one.
struct WriterScene {
    TempDir dir;
    // Initialised before the constructor body changes directory, so it holds the original one. The
    // destructor body returns there before dir is destroyed.
    std::string oldDir = std::filesystem::current_path().string();
    WriterScene() { std::filesystem::current_path(dir.path()); }
    ~WriterScene() { std::filesystem::current_path(oldDir); }

    // A malformed XML string fails the test at once, while the result of init goes back to the
    // caller, since some tests expect a refusal.
    static bool init(SLAMWriter& writer, const std::string& dump) {
        AR::Common::ConfigNode node;
        EXPECT_TRUE(node.setFromXMLString(("<Root>" + dump + "</Root>").c_str()));
        return writer.init(node);
    }
    static bool enable(SLAMWriter& writer) {
        return init(writer, "<Dump enabled=\"true\"><Tracker file=\"tracker.bin\"/><Mapper file=\"mapper.bin\"/></Dump>");
    }
    std::vector<std::string> trackerFrames() const { return Reader{readFile("tracker.bin")}.frames(); }
    std::vector<std::string> mapperFrames() const { return Reader{readFile("mapper.bin")}.frames(); }
    static std::string text() { return readFile(SLAMWriter::TEXT_DUMP); }
};

// Uses the command's own stream operator, so the text expectations check where the writer puts a
// command and not how it is formatted.
std::string str(const KeyframeCreatorCommand_MapInitializer& c) {
    std::ostringstream os;
    os << c;
    return os.str();
}
std::string str(const KeyframeCreatorCommand_Selector& c) {
    std::ostringstream os;
    os << c;
    return os.str();
}

} // namespace

TEST(SLAMWriterFrames, APoseAloneComesAfterTheDefaultCommands) {
    WriterScene s;
    const Pose pose = poseAt(1.f, 2.f, 3.f, AR::Math::Vec3F(0.1f, 0.f, 0.f));
    {
        // The inner scope destroys the writer before the dumps are read, because the text line is
        // still open until then.
        SLAMWriter writer;
        ASSERT_TRUE(WriterScene::enable(writer));
        writer.beginFrame();
        // No command is written in this frame. The writer has to put both default commands in
        // front of the pose itself, so that a reader finds the records in their fixed order.
        writer.write_Pose(pose);
        writer.endFrame();
    }
    const std::vector<std::string> frames = s.trackerFrames();
    ASSERT_EQ(frames.size(), 1u);
    // 80 bytes of initializer, 74 of selector and 48 of pose make 202. The size field is not
    // included, as frames() has cut it off.
    ASSERT_EQ(frames[0].size(), DEFAULT_INITIALIZER + DEFAULT_SELECTOR + POSE_BYTES);
    Reader r{frames[0]};
    EXPECT_EQ(r.next<uint16_t>(), 12321);
    EXPECT_EQ(r.next<uint8_t>(), 0); // request type NONE
    EXPECT_EQ(r.next<uint8_t>(), 0); // map id invalid
    EXPECT_EQ(r.next<uint16_t>(), 12321);
    EXPECT_EQ(r.next<int64_t>(), 0);
    EXPECT_EQ(r.next<int32_t>(), -1);
    // Counted back from the end of the initializer: 80 - 2 - 1 - 1 - 48 = 28, where the pose
    // starts. Its first float is the top left rotation element.
    r.at = DEFAULT_INITIALIZER - 2 - 1 - 1 - POSE_BYTES;
    EXPECT_EQ(r.next<float>(), 1.f); // identity pose
    // Offset 78 holds the initializer's last marker and offset 80 the selector's first, so these
    // two reads cover the seam between the commands.
    r.at = DEFAULT_INITIALIZER - 2;
    EXPECT_EQ(r.next<uint16_t>(), 12321);
    EXPECT_EQ(r.next<uint16_t>(), 12321); // the selector's start
    // 80 + 74 - 2 = 152 is the selector's closing marker; reading it leaves the position at 154,
    // where the pose begins.
    r.at = DEFAULT_INITIALIZER + DEFAULT_SELECTOR - 2;
    EXPECT_EQ(r.next<uint16_t>(), 12321);
    // The rotation is stored row by row, followed by the translation. The comparison is exact, so
    // a value changed by rounding would fail.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_EQ(r.next<float>(), pose.rotation().matrix()(row, col));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.next<float>(), pose.translation()[i]);
    // The mapper dump has an empty frame; the text line ends at the close.
    ASSERT_EQ(s.mapperFrames().size(), 1u);
    // Frame number 0 and the two commands, each followed by a separator. No map was written, so
    // nothing comes after the last one.
    EXPECT_EQ(WriterScene::text(), "0 " + str(KeyframeCreatorCommand_MapInitializer()) + " ||| " +
                                       str(KeyframeCreatorCommand_Selector()) + " ||| \n");
}

TEST(SLAMWriterFrames, TheSizeCountsItsOwnFourBytes) {
    WriterScene s;
    SLAMWriter writer;
    ASSERT_TRUE(WriterScene::enable(writer));
    SLAMWriter::MapPointIdVector ids;
    // The ids run from 0 to 22, so the first two values after the count are 0 and 1.
    for (uint32_t i = 0; i < 23; ++i)
        ids.push_back(MapPointId(MapPointId::UniqueId(i)));
    writer.beginFrame();
    // Unlike a pose, this record brings no default commands along: the frame consists of the count
    // and the ids alone.
    writer.write_MapPointRemovalList(ids); // 4 + 23 * 4 = 96 bytes
    writer.endFrame();
    // The writer is still alive here, so the frame has to reach the file by endFrame() and not at
    // destruction.
    const std::string bytes = readFile("tracker.bin");
    ASSERT_EQ(bytes.size(), 100u);
    Reader r{bytes};
    EXPECT_EQ(r.next<int32_t>(), 100);
    EXPECT_EQ(r.next<int32_t>(), 23);
    EXPECT_EQ(r.next<uint32_t>(), 0u);
    EXPECT_EQ(r.next<uint32_t>(), 1u);
}

TEST(SLAMWriterFrames, RecordsOutsideAFrameOrWhileDisabledAreDropped) {
    WriterScene s;
    {
        // Covers both ways of being disabled: no init at all, and an init with enabled set to
        // false, which still succeeds. Neither may create a file, not even the tracker dump that
        // is named.
        SLAMWriter disabled;
        disabled.beginFrame();
        disabled.write_Pose(Pose());
        disabled.endFrame();
        SLAMWriter off;
        ASSERT_TRUE(WriterScene::init(off, "<Dump enabled=\"false\"><Tracker file=\"tracker.bin\"/></Dump>"));
        off.beginFrame();
        off.endFrame();
    }
    EXPECT_TRUE(std::filesystem::is_empty(s.dir.path()));
    SLAMWriter writer;
    ASSERT_TRUE(WriterScene::enable(writer));
    writer.write_Pose(Pose()); // no frame open
    writer.beginFrame();
    writer.endFrame();
    writer.write_TrackingState(TRACKING_STATE(2));
    // The size field of the empty frame is all that remains; the pose before it and the state
    // after it were both dropped.
    EXPECT_EQ(readFile("tracker.bin").size(), 4u);
}

TEST(SLAMWriterFrames, ANestedBeginClosesTheOpenFrameAndReinitStartsTheFilesAgain) {
    WriterScene s;
    SLAMWriter writer;
    ASSERT_TRUE(WriterScene::enable(writer));
    {
        LogCapture capture(AR::Common::Logger::ERROR);
        writer.beginFrame();
        writer.write_TrackingState(TRACKING_STATE(1));
        // The first frame is still open. The writer reports this, closes that frame and opens a
        // new one, so both states end up in frames of their own.
        writer.beginFrame();
        EXPECT_TRUE(capture.contains("writing == false"));
        writer.write_TrackingState(TRACKING_STATE(3));
        writer.endFrame();
    }
    std::vector<std::string> frames = s.trackerFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Reader{frames[0]}.next<int32_t>(), 1);
    EXPECT_EQ(Reader{frames[1]}.next<int32_t>(), 3);
    ASSERT_TRUE(WriterScene::enable(writer));
    // A new init empties the existing file immediately, before a frame is written.
    EXPECT_EQ(readFile("tracker.bin").size(), 0u);
}

TEST(SLAMWriterInit, AMalformedKeyIsRefusedAndChangesNothingAndAnUnopenableFileIsLogged) {
    WriterScene s;
    SLAMWriter writer;
    // The value is not a boolean, so init refuses it and the writer stays disabled.
    EXPECT_FALSE(WriterScene::init(writer, "<Dump enabled=\"maybe\"/>"));
    EXPECT_FALSE(writer.isEnabled());
    LogCapture capture(AR::Common::Logger::ERROR);
    // A file that cannot be opened does not make init fail: the path is logged and the other dump
    // remains usable.
    ASSERT_TRUE(WriterScene::init(
        writer, "<Dump enabled=\"true\"><Tracker file=\"missing/dir/t.bin\"/><Mapper file=\"mapper.bin\"/></Dump>"));
    EXPECT_TRUE(capture.contains("SLAMWriter::init(): cannot open 'missing/dir/t.bin'"));
    writer.beginFrame();
    writer.write_TrackingState(TRACKING_STATE(1));
    writer.endFrame(); // the mapper dump still works
    EXPECT_EQ(s.mapperFrames().size(), 1u);
}

TEST(SLAMWriterMap, AnUnchangedRevisionWritesFourZerosAndNoChange) {
    WriterScene s;
    MapPtr map = newMap();
    ASSERT_TRUE(map->clearAndPrepare(5, 0, 0, 1.f));
    const CameraVectorPtr rig = stereoRig();
    KeyframeRecipe a;
    a.camera = keyframeCamera(rig, 0);
    a.cameraToWorld = poseAt(1.f, 0.f, 0.f);
    // Shares the camera with the first keyframe but has its own id and position, so the stored
    // poses can be told apart.
    KeyframeRecipe b = a;
    b.uid = 1;
    b.cameraToWorld = poseAt(0.f, 2.f, 0.f);
    // The expected pose is read from the keyframe in the map rather than from the recipe, so the
    // check does not depend on how the map stores it.
    const Pose first = addKeyframe(*map, a)->getPose();
    addKeyframe(*map, b);
    for (float x : {1.f, 2.f, 3.f})
        addPoint(*map, AR::Math::Vec3F(x, -x, 2.f * x));
    KeyframeCreatorCommand_MapInitializer init;
    init.requestType = KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::INITIAL_KEYFRAME;
    {
        SLAMWriter writer;
        ASSERT_TRUE(WriterScene::enable(writer));
        // The map does not change between the two frames, so the second write meets the revision
        // already written.
        for (int frame = 0; frame < 2; ++frame) {
            writer.beginFrame();
            writer.write_KeyframeCreatorCommand_MapInitializer(init);
            writer.write_KeyframeCreatorCommand_Selector(KeyframeCreatorCommand_Selector());
            writer.write_Map(*map);
            writer.endFrame();
        }
        EXPECT_EQ(writer.getFrameCounter(), 2);
    }
    const std::vector<std::string> frames = s.mapperFrames();
    ASSERT_EQ(frames.size(), 2u);
    // Four blocks, each a 4-byte count followed by its entries: 2 of 4 bytes, 2 poses of 48, 3 of
    // 8 and 3 positions of 12. That makes 12 + 100 + 28 + 40 = 180 bytes.
    ASSERT_EQ(frames[0].size(), 4 + 2 * 4 + 4 + 2 * 48 + 4 + 3 * 8 + 4 + 3 * 12u);
    Reader r{frames[0]};
    EXPECT_EQ(r.next<int32_t>(), 2);
    // Skips the two 4-byte entries of the first block to reach the pose count.
    r.at += 8;
    EXPECT_EQ(r.next<int32_t>(), 2);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            EXPECT_EQ(r.next<float>(), first.rotation().matrix()(row, col));
    EXPECT_EQ(r.next<float>(), first.translation()[0]);
    // 4 + 8 + 4 + 96 = 112 lies behind both poses, at the count of the third block. Its 24 bytes
    // of entries are skipped below to reach the positions.
    r.at = 4 + 8 + 4 + 96;
    EXPECT_EQ(r.next<int32_t>(), 3);
    r.at += 24;
    EXPECT_EQ(r.next<int32_t>(), 3);
    for (float x : {1.f, 2.f, 3.f}) {
        EXPECT_EQ(r.next<float>(), x);
        EXPECT_EQ(r.next<float>(), -x);
        EXPECT_EQ(r.next<float>(), 2.f * x);
    }
    // An unchanged map still writes its four counts, all zero, so the frame keeps the structure a
    // reader expects.
    EXPECT_EQ(frames[1], std::string(16, '\0'));
    const std::string line = str(init) + " ||| " + str(KeyframeCreatorCommand_Selector()) + " ||| ";
    // A written map ends the text line with its 2 keyframes and 3 points, an unchanged one with
    // words instead.
    EXPECT_EQ(WriterScene::text(), "0 " + line + "2 3\n1 " + line + "no change\n");
}

TEST(SLAMWriterRecords, CandidateInitialPointAndCameraHaveTheirSizesAndComeBack) {
    MapPointCandidate candidate;
    candidate.refPixel = AR::Math::Vec2F(1.f, 2.f);
    // Set off the diagonal, so that exchanging rows and columns on just one side, writing or
    // reading, would show.
    candidate.covariance(2, 1) = 7.f;
    candidate.marker = 3;
    candidate.refKeyframeId = KeyframeId::UniqueId(12);
    candidate.VIOid = -4;
    candidate.kind = 1;
    std::stringstream c;
    // The pointers choose the direction: an output stream with a source object writes, an input
    // stream with a target object reads. Both return the number of bytes handled.
    EXPECT_EQ(AR::Common::IOHelpers::readWrite<MapPointCandidate>(nullptr, &c, nullptr, &candidate), 109u);
    MapPointCandidate back;
    // Both directions are held to the same fixed number, so a change of size made alike in writer
    // and reader is still noticed.
    EXPECT_EQ(AR::Common::IOHelpers::readWrite<MapPointCandidate>(&c, nullptr, &back, nullptr), 109u);
    EXPECT_EQ(back.refPixel[1], 2.f);
    EXPECT_EQ(back.covariance(2, 1), 7.f);
    EXPECT_EQ(back.refKeyframeId.get(), 12);
    EXPECT_EQ(back.VIOid, -4);
    EXPECT_EQ(back.kind, 1);

    InitTrackerPoint point;
    point.pointId = 9;
    point.tracked = true;
    point.ray = AR::Math::Vec3F(0.f, 0.f, 1.f);
    std::stringstream p;
    EXPECT_EQ(AR::Common::IOHelpers::readWrite<InitTrackerPoint>(nullptr, &p, nullptr, &point), 130u);
    InitTrackerPoint pointBack;
    EXPECT_EQ(AR::Common::IOHelpers::readWrite<InitTrackerPoint>(&p, nullptr, &pointBack, nullptr), 130u);
    EXPECT_EQ(pointBack.pointId, 9u);
    EXPECT_TRUE(pointBack.tracked);
    EXPECT_EQ(pointBack.ray[2], 1.f);
}

TEST(SLAMWriterRecords, TrackingResultsRoundTripWithANewCamera) {
    const CameraVectorPtr rig = stereoRig(350.f);
    TrackingResults::Ptr results(TrackingResults::makeTrackingResults());
    // Points to the intrinsics inside the rig while sharing ownership of the whole rig, which
    // keeps them alive.
    results->camera = CameraPtr(rig, &(*rig)[0].getIntrinsics());
    results->auxIndex = 1;
    results->pose = poseAt(0.5f, 0.f, -1.f);
    results->numTrackedMapPoints = 17;
    ObservedMapPoint seen;
    seen.id = MapPointId::UniqueId(44);
    seen.pixel = AR::Math::Vec2F(10.f, 20.f);
    seen.status = ObservedMapPoint::STATUS(6);
    seen.position = AR::Math::Vec3F(1.f, 1.f, 5.f);
    results->observedMapPoints.push_back(seen);
    results->imagePoints.push_back(AR::Math::Vec2F(3.f, 4.f));
    results->mapPointIds.push_back(MapPointId::UniqueId(45));
    results->mapPointCandidates.push_back(MapPointCandidate());
    results->mapPointCandidates[0].VIOid = 99;
    std::stringstream stream;
    // Records inside the tracking results are framed by two 2-byte check codes. A candidate
    // therefore takes 109 + 4 = 113 bytes here, and an observed point 37 + 4 = 41.
    const size_t bytes =
        AR::Common::IOHelpers::readWrite<TrackingResults>(nullptr, &stream, nullptr, results.get());
    // camera 132, scalars 4 + 48 + 4 + 16, points 4 + 41, image points 4 + 8, ids 4 + 4, candidates 4 + 113, 4
    EXPECT_EQ(bytes, 132u + 72u + 45u + 12u + 8u + 117u + 4u);
    // The parts add up to 390, and the returned number has to match what actually reached the
    // stream.
    EXPECT_EQ(stream.str().size(), bytes);
    TrackingResults::Ptr back(TrackingResults::makeTrackingResults());
    EXPECT_EQ(AR::Common::IOHelpers::readWrite<TrackingResults>(&stream, nullptr, back.get(), nullptr), bytes);
    ASSERT_TRUE(back->camera);
    // Reading builds a camera of its own from the record, so the pointers differ while the
    // calibration values have to agree.
    EXPECT_NE(back->camera.get(), results->camera.get());
    const IntrinsicCameraCalibrationWQT a = results->camera->toIDL(), b = back->camera->toIDL();
    EXPECT_EQ(a.focal_length[0], b.focal_length[0]);
    EXPECT_EQ(a.size[1], b.size[1]);
    EXPECT_EQ(back->auxIndex, 1);
    EXPECT_EQ(back->pose.translation()[2], -1.f);
    EXPECT_EQ(back->numTrackedMapPoints, 17u);
    ASSERT_EQ(back->observedMapPoints.size(), 1u);
    EXPECT_EQ(back->observedMapPoints[0].id.get(), 44u);
    EXPECT_EQ(back->observedMapPoints[0].position[2], 5.f);
    EXPECT_EQ(back->mapPointIds[0].get(), 45u);
    ASSERT_EQ(back->mapPointCandidates.size(), 1u);
    EXPECT_EQ(back->mapPointCandidates[0].VIOid, 99);
}

TEST(SLAMWriterRecords, BadCheckCodesAndHugeCountsFailTheStream) {
    ObservedMapPoint point;
    point.id = MapPointId::UniqueId(5);
    std::string framed;
    {
        std::stringstream s;
        // Builds the record by hand, so the reader is tested without the writer: check code 2, id
        // 4, the remaining fields 33 zero bytes, check code 2, together 41 bytes.
        AR::Common::IOHelpers::writeRaw(s, uint16_t(12321));
        AR::Common::IOHelpers::writeRaw(s, uint32_t(5));
        s << std::string(8 + 8 + 1 + 4 + 12, '\0');
        AR::Common::IOHelpers::writeRaw(s, uint16_t(12321));
        framed = s.str();
    }
    {
        std::istringstream good(framed);
        ObservedMapPoint out;
        EXPECT_EQ(AR::Common::IO<ObservedMapPoint>::read(good, out), 41u);
        EXPECT_TRUE(good);
        EXPECT_EQ(out.id.get(), 5u);
    }
    // Offset 0 is the low byte of the first check code and 41 - 2 = 39 that of the last, so adding
    // one turns 12321 into 12322. The message names both codes as read, which shows the damaged
    // end.
    struct Case {
        size_t offset;
        const char* line;
    } cases[] = {
        {0, "File corrupted or reading failed - SLAM::ObservedMapPoint (read 12322,12321 : correct code 12321)"},
        {39, "File corrupted or reading failed - SLAM::ObservedMapPoint (read 12321,12322 : correct code 12321)"},
    };
    for (const Case& c : cases) {
        std::string bad = framed;
        bad[c.offset] = char(bad[c.offset] + 1);
        std::istringstream is(bad);
        ObservedMapPoint out;
        LogCapture capture(AR::Common::Logger::ERROR);
        AR::Common::IO<ObservedMapPoint>::read(is, out);
        EXPECT_FALSE(is);
        EXPECT_TRUE(capture.contains(c.line)) << c.offset;
        EXPECT_EQ(out.id.get(), MapPointId::INVALID_UNIQUEID.get()); // nothing taken over
    }
    // A record whose point count claims two billion entries.
    TrackingResults::Ptr results(TrackingResults::makeTrackingResults());
    std::stringstream s;
    // No camera is set, yet the camera part still takes its full 132 bytes; the offset used below
    // relies on that.
    AR::Common::IOHelpers::readWrite<TrackingResults>(nullptr, &s, nullptr, results.get());
    // A separate copy, so the undamaged record stays in s for the last check.
    std::string bytes = s.str();
    const int32_t huge = 0x7fffffff;
    // 132 camera bytes and 72 bytes of scalars put the count of observed points at offset 204. At
    // 41 bytes each the claimed entries would need about 88 GB, so the count cannot be taken at
    // its word.
    std::memcpy(&bytes[132 + 72], &huge, 4);
    std::istringstream is(bytes);
    TrackingResults::Ptr back(TrackingResults::makeTrackingResults());
    LogCapture capture(AR::Common::Logger::ERROR);
    AR::Common::IOHelpers::readWrite<TrackingResults>(&is, nullptr, back.get(), nullptr);
    EXPECT_FALSE(is);
    EXPECT_TRUE(back->observedMapPoints.empty());
    // The record without a camera reads back without one.
    std::istringstream whole(s.str());
    TrackingResults::Ptr none(TrackingResults::makeTrackingResults());
    AR::Common::IOHelpers::readWrite<TrackingResults>(&whole, nullptr, none.get(), nullptr);
    EXPECT_TRUE(whole);
    EXPECT_FALSE(none->camera);
}

TEST(SLAMWriterRecords, ACameraRecordWithBrokenIntrinsicsFailsTheStreamAndGivesNoCamera) {
    const CameraVectorPtr rig = stereoRig(350.f);
    TrackingResults::Ptr results(TrackingResults::makeTrackingResults());
    results->camera = CameraPtr(rig, &(*rig)[0].getIntrinsics());
    std::stringstream s;
    AR::Common::IOHelpers::readWrite<TrackingResults>(nullptr, &s, nullptr, results.get());
    // The tracking results begin with the framed 128-byte camera record.
    const std::string camera = s.str().substr(0, 132);
    // After the 2-byte check code and 8 further bytes comes the principal point as two doubles,
    // then the focal length. The offsets are therefore 10 and 26.
    const size_t FOCAL_X = 2 + 8 + 16, PRINCIPAL_X = 2 + 8;
    struct Case {
        size_t offset;
        double value;
    } cases[] = {{FOCAL_X, -350.0}, {FOCAL_X, std::nan("")}, {PRINCIPAL_X, -4.0}};
    {
        // The untouched record is read first, which shows that the refusals below come from the
        // changed value and not from cutting the record out of the stream.
        std::istringstream good(camera);
        std::shared_ptr<AR::CV::Camera<float>> out;
        EXPECT_EQ(AR::Common::IO<std::shared_ptr<AR::CV::Camera<float>>>::read(good, out), 132u);
        EXPECT_TRUE(good);
        ASSERT_TRUE(out);
        AR::Math::Vec2F pixel;
        EXPECT_TRUE(out->tryProjectToPix(AR::Math::Vec3F(0.f, 0.f, 1.f), pixel));
    }
    for (const Case& c : cases) {
        std::string bad = camera;
        // The check codes stay intact, so the framing is accepted and the intrinsics themselves
        // have to cause the refusal.
        std::memcpy(&bad[c.offset], &c.value, sizeof c.value);
        std::istringstream is(bad);
        std::shared_ptr<AR::CV::Camera<float>> out;
        LogCapture capture(AR::Common::Logger::ERROR);
        AR::Common::IO<std::shared_ptr<AR::CV::Camera<float>>>::read(is, out);
        EXPECT_FALSE(is) << c.offset << " " << c.value;
        EXPECT_FALSE(out) << c.offset << " " << c.value;
        EXPECT_TRUE(capture.contains("Cannot initialize camera from invalid intrinsics")) << c.offset;
    }
    // The same record inside tracking results: refused, the held camera kept.
    std::string bad = s.str();
    const double negative = -350.0;
    // The camera record stands at the very start of the tracking results, so the same offset
    // applies to the whole record.
    std::memcpy(&bad[FOCAL_X], &negative, sizeof negative);
    std::istringstream is(bad);
    TrackingResults::Ptr back(TrackingResults::makeTrackingResults());
    // Set beforehand so that an overwritten or cleared camera would show in the address comparison
    // at the end.
    back->camera = results->camera;
    LogCapture capture(AR::Common::Logger::ERROR);
    AR::Common::IOHelpers::readWrite<TrackingResults>(&is, nullptr, back.get(), nullptr);
    EXPECT_FALSE(is);
    EXPECT_EQ(back->camera.get(), results->camera.get());
}

TEST(SLAMWriterRecords, ATruncatedTrackingResultsRecordFailsTheStreamAndLeavesTheHeldRecordAsItWas) {
    const CameraVectorPtr rig = stereoRig(350.f);
    TrackingResults::Ptr results(TrackingResults::makeTrackingResults());
    results->camera = CameraPtr(rig, &(*rig)[0].getIntrinsics());
    results->pose = poseAt(0.5f, 0.f, -1.f);
    results->auxIndex = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        ObservedMapPoint seen;
        seen.id = MapPointId::UniqueId(40 + i);
        results->observedMapPoints.push_back(seen);
    }
    results->mapPointCandidates.push_back(MapPointCandidate());
    std::stringstream s;
    const size_t bytes = AR::Common::IOHelpers::readWrite<TrackingResults>(nullptr, &s, nullptr, results.get());
    ASSERT_EQ(s.str().size(), bytes);
    // Cut inside the camera, the scalars, the observed points and the candidates.
    for (size_t keep : {size_t(60), size_t(150), size_t(132 + 72 + 4 + 41 + 20), bytes - 30, bytes - 1}) {
        // 60 ends inside the 132 camera bytes, 150 inside the scalars that reach to 204, and 269
        // is 20 bytes into the second of three observed points. Cutting 30 bytes off the end hits
        // the candidate, cutting one hits the final 4-byte value.
        std::istringstream is(s.str().substr(0, keep));
        TrackingResults::Ptr held(TrackingResults::makeTrackingResults());
        // The held values differ from the stored ones, 9 against 3 here and one point against
        // three, so a field taken over too early would be noticed.
        held->auxIndex = 9;
        held->pose = poseAt(0.f, 2.f, 0.f);
        ObservedMapPoint old;
        old.id = MapPointId::UniqueId(7);
        held->observedMapPoints.push_back(old);
        AR::Common::IOHelpers::readWrite<TrackingResults>(&is, nullptr, held.get(), nullptr);
        EXPECT_FALSE(is) << keep;
        // Reading is all or nothing: even when the cut comes later and the scalars arrived
        // complete, they must not be stored.
        EXPECT_EQ(held->auxIndex, 9) << keep;
        EXPECT_EQ(held->pose.translation()[1], 2.f) << keep;
        ASSERT_EQ(held->observedMapPoints.size(), 1u) << keep;
        EXPECT_EQ(held->observedMapPoints[0].id.get(), 7u) << keep;
        EXPECT_TRUE(held->mapPointCandidates.empty()) << keep;
        // The later cuts contain a complete camera record, which must not be handed over either.
        EXPECT_FALSE(held->camera) << keep;
    }
}
