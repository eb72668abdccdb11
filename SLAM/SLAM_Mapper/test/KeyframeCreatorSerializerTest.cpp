/*
 * Records keyframe-creator calls into numbered binary files, checks the bytes at fixed offsets,
 * and replays the files into a recording creator to compare what arrives. The fixture makes a
 * scratch folder the working directory, because the writing calls put their files there under bare
 * names, while the replaying calls get a printf format with the full path. One serializer per test
 * numbers its files from 0. A replay takes the file index by reference and moves it on after
 * success, so a failed replay leaves it where it was. Damaged files are cut or patched from a good
 * recording, or built by hand, and then written over file 0.
 */
#include "SLAM/Mapper/KeyframeCreatorSerializer.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace SLAM;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using Serializer = SLAM::Mapper::KeyframeCreatorSerializer;

// The replay functions accept this type and the creator below, both local to this file, so they
// must be generic over the two. The timestamp comes from the caller of the replay and not from the
// file.
struct FrameInfo {
    int64_t timestamp = 0;
};

// What a keyframe creator was called with.
struct RecordingCreator {
    // Tests of damaged files check that the sum of both counters stays zero, which shows that
    // nothing was handed over before the file had been read in full.
    int initialCalls = 0, addCalls = 0;
    // Set by an initial call alone; an added keyframe carries its pose inside the tracking
    // results.
    Pose pose;
    std::vector<std::vector<uint8_t>> levels; // the pyramid's levels, packed
    std::vector<std::string> imageSizes;
    int64_t timestamp = 0;
    // The file has no room for camera ids, so the replay has to fill in nil ones; this counts
    // them.
    int nilUUIDs = 0;
    // Starts at 99 so that the expected 0 can only come from a call that passed an empty vector,
    // not from a field nobody wrote.
    size_t velocities = 99;
    TrackingResults::Ptr results;
    // Tells a list holding one null pointer apart from a list with no entries, which leaves this
    // false.
    bool nullCorrespondences = false;
    // Copied by value, so the test can read it after the replay has returned. A later call with a
    // null list leaves the old content here, so check nullCorrespondences first.
    Serializer::CorrespondenceVector correspondences;
    bool addSynchronously = false;

    // Reads the first camera alone and follows pyramid0 without a check, so a replay must pass a
    // pyramid even when the frame has no images. Both lists are cleared first, so they describe
    // the latest call.
    void takeImages(const InputFrameImages& images) {
        levels.clear();
        imageSizes.clear();
        for (int l = 0; l < images.pyramid0->numLevels(); ++l) {
            const AR::CV::Image8& level = images.pyramid0->level(l);
            std::vector<uint8_t> packed;
            // Copies the visible width of each row and steps by the stride. A 3x2 level in a
            // buffer 5 wide gives bytes 0-2 and then 5-7, leaving out the padding.
            for (int r = 0; r < level.height(); ++r)
                packed.insert(packed.end(), level.pixels() + r * level.stride(),
                              level.pixels() + r * level.stride() + level.width());
            levels.push_back(packed);
        }
        // The sizes come from the images rather than the levels, so a disagreement between the two
        // shows up in a test.
        for (const auto& image : images.images0)
            imageSizes.push_back(std::to_string(image->getWidth()) + "x" + std::to_string(image->getHeight()));
    }
    // Returns a default id, and the replay still reports success: its result tells whether the
    // file was read and passed on, not what the creator made of it.
    KeyframeId createInitialKeyframe(const MapId&, const InputFrameImages& images, const Pose& p, const FrameInfo& info,
                                     const Serializer::CameraUUIDs& uuids,
                                     const Serializer::RollingShutterCameraVelocities& v) {
        ++initialCalls;
        takeImages(images);
        pose = p;
        timestamp = info.timestamp;
        nilUUIDs = 0;
        // The comparison adds 1 for a nil id and 0 for another.
        for (const AR::Common::UUID& u : uuids)
            nilUUIDs += u == AR::Common::UUID::nilUUID;
        velocities = v.size();
        return KeyframeId();
    }
    // Takes the first camera's entries, so the tracking results and frame infos must not be empty.
    // The unnamed parameters are accepted but not checked by these tests.
    KeyframeId addKeyframe(const MapId&, const InputFrameImages& images, const Serializer::TrackingResultsVector& t,
                           const IMUPreintegrator::Ptr&, const Serializer::CorrespondenceVectors& corrs, bool, bool,
                           const AR::Common::SmallVector<FrameInfo, 2>& infos, bool sync,
                           const Serializer::CameraUUIDs&, const Serializer::RollingShutterCameraVelocities&) {
        ++addCalls;
        takeImages(images);
        results = t[0];
        nullCorrespondences = corrs.size() == 1 && corrs[0] == nullptr;
        if (corrs.size() == 1 && corrs[0])
            correspondences = *corrs[0];
        timestamp = infos[0].timestamp;
        addSynchronously = sync;
        return KeyframeId();
    }
};

// Every test writes into its own scratch folder, the call files' directory.
struct CallFileTest : ::testing::Test {
    // TearDown leaves the folder before the members are destroyed, so the folder is no longer the
    // working directory when it is removed.
    TempDir dir;
    std::string oldDir;
    Serializer serializer;
    // Neither pyramid is ever filled, so the pixels on file must come from the image list, and the
    // levels seen in a replay are built from the file.
    ImagePyramid pyramid, none;
    AR::Common::ImageConstPtrVector images, noImages;
    RecordingCreator creator;
    std::string format;

    // The old directory has to be read before the change, or TearDown would have nowhere to return
    // to.
    void SetUp() override {
        oldDir = std::filesystem::current_path().string();
        std::filesystem::current_path(dir.path());
        format = dir.path() + "/KeyframeCreatorCall_%03lu.bin";
    }
    void TearDown() override { std::filesystem::current_path(oldDir); }

    // Pixel i holds seed + 3 * i, cut to 8 bits, so neighbours differ and a shifted or swapped
    // byte shows. Seed 10 at 3x2 gives 10, 13, 16, 19, 22, 25.
    void addImage(int w, int h, uint8_t seed) {
        auto image = AR::Common::Image::create(AR::Common::Image::Size(w, h), AR::Common::GRAYSCALE);
        for (int i = 0; i < w * h; ++i)
            image->getData()[i] = uint8_t(seed + 3 * i);
        // Builds a second smart pointer from the raw one to add const, which relies on the
        // reference count living in the image object.
        images.push_back(AR::Common::SmartPtr<const AR::Common::Image>(image.get()));
    }
    // The empty pyramid and empty list fill the remaining image places. They add nothing to the
    // file, as the exact byte counts in the tests show.
    InputFrameImages frame() const { return InputFrameImages(&pyramid, images, &none, noImages, nullptr, nullptr); }
    // A file that cannot be opened gives an empty string, which the size checks in the tests then
    // report.
    static std::string bytesOf(const std::string& path) {
        std::string s;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char b[4096];
            size_t n;
            while ((n = std::fread(b, 1, sizeof(b), f)) > 0)
                s.append(b, n);
            std::fclose(f);
        }
        return s;
    }
    // Returns void because ASSERT_NE needs that; a failed assertion leaves this helper but not the
    // calling test. Mode "wb" empties the file first, so a shorter content leaves no old tail
    // behind.
    static void writeBytes(const std::string& path, const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Puts the bytes together lowest first, so the check does not depend on the host's byte order.
    // The cast through uint8_t keeps a signed char such as 0xFF from spreading into the upper
    // bits. There is no range check, so assert the size before calling.
    static uint32_t u32At(const std::string& s, size_t at) {
        return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
               uint32_t(uint8_t(s[at + 3])) << 24;
    }
    static float f32At(const std::string& s, size_t at) {
        const uint32_t u = u32At(s, at);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    // Puts exactly one element into each list, which fixes the size of the tracking block at 264
    // bytes, and gives the fields mostly different values so that a mix-up shows.
    TrackingResults::Ptr sampleResults() {
        TrackingResults::Ptr t(TrackingResults::makeTrackingResults());
        ObservedMapPoint o;
        o.id = MapPointId::UniqueId(77);
        o.pixel = AR::Math::Vec2F(1.5f, 2.5f);
        o.ideal = AR::Math::Vec2F(0.1f, -0.2f);
        o.status = ObservedMapPoint::LOCATED;
        o.score = 111.f;
        o.position = AR::Math::Vec3F(1, 2, 3);
        t->observedMapPoints.push_back(o);
        t->imagePoints.push_back(AR::Math::Vec2F(4, 5));
        t->mapPointIds.push_back(MapPointId::UniqueId(9));
        MapPointCandidate c;
        c.refPixel = AR::Math::Vec2F(10, 11);
        // An entry off the diagonal: a transposed matrix would carry it to (1, 2) and fail the
        // check.
        c.covariance(2, 1) = 0.25f;
        c.marker = 3;
        c.refInverseDepth = 0.5f;
        c.refKeyframeId = KeyframeId::UniqueId(42);
        c.hasPosition = 1;
        c.VIOid = 1234;
        c.kind = 1;
        t->mapPointCandidates.push_back(c);
        t->secondaryImagePoints.push_back(AR::Math::Vec2F(6, 7));
        t->auxIndex = 5;
        t->pose = Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.1f, 0.2f, 0.3f)), AR::Math::Vec3F(1, 2, 3));
        t->numTrackedMapPoints = 8;
        t->meanTrackedDepth = 2.5f;
        t->numImagePtsTracked = 6;
        t->meanCandidateDepth = 3.5f;
        return t;
    }
    // The width 3 is a minimum, so index 7 gives 007 and index 1000 gives four digits. Even a
    // 20-digit number fits into the 64 characters.
    std::string path(size_t index) const {
        char p[64];
        std::snprintf(p, sizeof(p), "KeyframeCreatorCall_%03lu.bin", static_cast<unsigned long>(index));
        return dir.path() + "/" + p;
    }
};

// Fixes the layout of an initial call: kind, image count, then per image four 32-bit sizes and its
// pixels, and last the pose as twelve floats. Changing it makes existing recordings unreadable.
TEST_F(CallFileTest, InitialKeyframeRoundTripAndByteLayout) {
    addImage(3, 2, 10);
    addImage(2, 1, 200);
    const Pose pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.3f, -0.1f, 0.2f)), AR::Math::Vec3F(-1, 0.5f, 2));
    ASSERT_TRUE(serializer.write_createInitialKeyframe(frame(), pose));
    const std::string bytes = bytesOf(path(0));
    // 8 bytes of head, 22 and 18 for the two images and 48 for the pose make 96.
    ASSERT_EQ(bytes.size(), 4u + 4u + (16u + 6u) + (16u + 2u) + 48u);
    EXPECT_EQ(u32At(bytes, 0), 0u) << "kind";
    EXPECT_EQ(u32At(bytes, 4), 2u) << "image count";
    EXPECT_EQ(u32At(bytes, 8), 3u);
    EXPECT_EQ(u32At(bytes, 12), 2u);
    // The first image's pixels start at 4 + 4 + 16 = 24, and its pixel 5 is 10 + 3 * 5 = 25.
    EXPECT_EQ(uint8_t(bytes[24 + 5]), uint8_t(10 + 15));
    // The pose's second float is entry (0, 1) when stored by rows; stored by columns it would be
    // (1, 0), which differs for this rotation.
    EXPECT_EQ(f32At(bytes, bytes.size() - 48 + 4), pose.rotation().matrix()(0, 1)) << "rotation row by row";
    EXPECT_EQ(f32At(bytes, bytes.size() - 4), 2.f) << "translation last";

    size_t index = 0;
    FrameInfo info;
    info.timestamp = 123;
    ASSERT_TRUE(Serializer::execute_createInitialKeyframe(MapId(), index, format.c_str(), &creator, info));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(creator.initialCalls, 1);
    EXPECT_EQ(creator.timestamp, 123);
    EXPECT_EQ(creator.nilUUIDs, 2);
    EXPECT_EQ(creator.velocities, 0u);
    ASSERT_EQ(creator.levels.size(), 2u);
    EXPECT_EQ(creator.levels[0], (std::vector<uint8_t>{10, 13, 16, 19, 22, 25}));
    EXPECT_EQ(creator.levels[1], (std::vector<uint8_t>{200, 203}));
    EXPECT_EQ(creator.imageSizes, (std::vector<std::string>{"3x2", "2x1"}));
    // Compared for exact equality: the floats must come back from the file bit for bit, without
    // being normalised or rounded on the way.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(creator.pose.rotation().matrix()(r, c), pose.rotation().matrix()(r, c));
}

// An image in a larger buffer of its own is recorded with the whole buffer; a
// window into another image's buffer with its visible pixels only.
TEST_F(CallFileTest, ImagesInLargerBuffersAndWindows) {
    auto padded = AR::Common::Image::create(AR::Common::Image::Size(3, 2), AR::Common::Image::Size(5, 3),
                                            AR::Common::GRAYSCALE);
    ASSERT_TRUE(padded);
    // Fills the padding as well, so the test can see that it reaches the file and is then left out
    // of the replayed level.
    for (int i = 0; i < 15; ++i)
        padded->getData()[i] = uint8_t(100 + i);
    auto parent = AR::Common::Image::create(AR::Common::Image::Size(6, 4), AR::Common::GRAYSCALE);
    for (int i = 0; i < 24; ++i)
        parent->getData()[i] = uint8_t(i);
    // The window starts at column 3, row 2 of a parent 6 wide, so its pixels are 2 * 6 + 3 = 15
    // and 16, then 21 and 22 in the next row.
    auto window = AR::Common::Image::create(AR::Common::Image::Size(2, 2), parent, 3, 2, AR::Common::GRAYSCALE);
    ASSERT_TRUE(window);
    images.push_back(AR::Common::SmartPtr<const AR::Common::Image>(padded.get()));
    images.push_back(AR::Common::SmartPtr<const AR::Common::Image>(window.get()));
    ASSERT_TRUE(serializer.write_createInitialKeyframe(frame(), Pose()));
    const std::string bytes = bytesOf(path(0));
    ASSERT_EQ(bytes.size(), 4u + 4u + (16u + 15u) + (16u + 4u) + 48u);
    EXPECT_EQ(u32At(bytes, 8), 3u);
    EXPECT_EQ(u32At(bytes, 12), 2u);
    EXPECT_EQ(u32At(bytes, 16), 5u) << "buffer width";
    EXPECT_EQ(u32At(bytes, 20), 3u) << "buffer height";
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(uint8_t(bytes[24 + size_t(i)]), uint8_t(100 + i)) << "the whole buffer, row by row";
    // The second image's record begins after the 24 bytes before the first one's pixels and the 15
    // bytes of its whole buffer.
    const size_t w = 24 + 15;
    EXPECT_EQ(u32At(bytes, w + 8), 2u) << "a window's buffer is its visible size";
    EXPECT_EQ(u32At(bytes, w + 12), 2u);
    EXPECT_EQ(bytes.substr(w + 16, 4), std::string("\x0f\x10\x15\x16", 4));

    size_t index = 0;
    ASSERT_TRUE(Serializer::execute_createInitialKeyframe(MapId(), index, format.c_str(), &creator, FrameInfo()));
    ASSERT_EQ(creator.levels.size(), 2u);
    EXPECT_EQ(creator.levels[0], (std::vector<uint8_t>{100, 101, 102, 105, 106, 107}));
    EXPECT_EQ(creator.levels[1], (std::vector<uint8_t>{15, 16, 21, 22}));
    EXPECT_EQ(creator.imageSizes, (std::vector<std::string>{"3x2", "2x2"}));
}

// Checks the sizes of the stored elements, not just the round trip: a reader and writer that
// changed together would still agree with each other but not with older files.
TEST_F(CallFileTest, AddKeyframeRoundTripAndElementWidths) {
    addImage(4, 2, 1);
    const TrackingResults::Ptr results = sampleResults();
    Serializer::CorrespondenceVector corrs;
    corrs.push_back(Serializer::Correspondence(AR::Math::Vec3F(1, 2, 3), AR::Math::Vec2F(4, 5), 6));
    ASSERT_TRUE(serializer.write_addKeyframeWithoutDepthMap(frame(), results.get(), &corrs, MapId(), true));
    // The second recording goes to file 1 and has no correspondence list, for the null case at the
    // end.
    ASSERT_TRUE(serializer.write_addKeyframeWithoutDepthMap(frame(), results.get(), nullptr, MapId(), false));
    const std::string bytes = bytesOf(path(0));
    // One 4x2 image: kind, count, four sizes and 8 pixels make 32 bytes. This local hides the
    // fixture's image list from here on.
    const size_t images = 4 + 4 + 16 + 8;
    // Five lists, each led by a 4-byte count, then the auxiliary index, the pose and four 4-byte
    // numbers: 264 bytes in all.
    const size_t tracking = (4 + 40) + (4 + 8) + (4 + 4) + (4 + 116) + (4 + 8) + 4 + 48 + 16;
    ASSERT_EQ(bytes.size(), images + tracking + (4 + 24) + 1);
    // Start of the single candidate record, past the three lists before it and its own list's
    // count: byte 100.
    const size_t candidate = images + (4 + 40) + (4 + 8) + (4 + 4) + 4;
    EXPECT_EQ(u32At(bytes, images + 4), 77u) << "observed point id";
    // The status follows the 4-byte id and two pairs of floats, 4 + 8 + 8 = 20 bytes into the
    // record.
    EXPECT_EQ(u32At(bytes, images + 4 + 20), uint32_t(ObservedMapPoint::LOCATED)) << "status as int32";
    EXPECT_EQ(u32At(bytes, candidate + 92), 3u) << "marker as int32";
    EXPECT_EQ(uint8_t(bytes[candidate + 104]), 42) << "reference keyframe id";
    EXPECT_EQ(uint8_t(bytes[candidate + 106]), 1);
    // The filler byte brings the next 4-byte field to offset 108, so it has to be written although
    // it carries nothing.
    EXPECT_EQ(uint8_t(bytes[candidate + 107]), 0) << "padding";
    EXPECT_EQ(u32At(bytes, candidate + 108), 1234u);
    EXPECT_EQ(u32At(bytes, candidate + 112), 1u);
    EXPECT_EQ(uint8_t(bytes.back()), 1) << "addSynchronously";

    size_t index = 0;
    ASSERT_TRUE(Serializer::execute_addKeyframeWithoutDepthMap(MapId(), index, format.c_str(), &creator, FrameInfo()));
    ASSERT_TRUE(creator.results);
    const TrackingResults& r = *creator.results;
    ASSERT_EQ(r.observedMapPoints.size(), 1u);
    EXPECT_EQ(r.observedMapPoints[0].id.get(), 77u);
    EXPECT_EQ(r.observedMapPoints[0].status, ObservedMapPoint::LOCATED);
    EXPECT_EQ(r.observedMapPoints[0].position[2], 3.f);
    ASSERT_EQ(r.mapPointCandidates.size(), 1u);
    EXPECT_EQ(r.mapPointCandidates[0].covariance(2, 1), 0.25f);
    EXPECT_EQ(r.mapPointCandidates[0].VIOid, 1234);
    EXPECT_EQ(r.mapPointCandidates[0].refKeyframeId.get(), 42u);
    EXPECT_EQ(r.secondaryImagePoints[0][1], 7.f);
    EXPECT_EQ(r.auxIndex, 5);
    EXPECT_EQ(r.meanCandidateDepth, 3.5f);
    EXPECT_EQ(r.pose.translation()[1], 2.f);
    EXPECT_EQ(r.relativeDistance, 0.f) << "not in the file: a fresh record's value";
    ASSERT_EQ(creator.correspondences.size(), 1u);
    EXPECT_EQ(creator.correspondences[0].meta(), 6);
    EXPECT_EQ(creator.correspondences[0].img()[1], 5.f);
    EXPECT_TRUE(creator.addSynchronously);
    EXPECT_FALSE(creator.nullCorrespondences);
    // The first replay moved the index to 1, so this one reads the recording without
    // correspondences.
    ASSERT_TRUE(Serializer::execute_addKeyframeWithoutDepthMap(MapId(), index, format.c_str(), &creator, FrameInfo()));
    EXPECT_TRUE(creator.nullCorrespondences) << "no correspondences: one null pointer";
    EXPECT_FALSE(creator.addSynchronously);
    EXPECT_EQ(index, 2u);
}

// Cuts a recording inside each of its parts and expects the message that names that part.
TEST_F(CallFileTest, EveryTruncationGivesTheMessageOfItsItem) {
    addImage(4, 2, 1);
    const TrackingResults::Ptr results = sampleResults();
    Serializer::CorrespondenceVector corrs;
    corrs.push_back(Serializer::Correspondence());
    ASSERT_TRUE(serializer.write_addKeyframeWithoutDepthMap(frame(), results.get(), &corrs, MapId(), true));
    ASSERT_TRUE(serializer.write_createInitialKeyframe(frame(), Pose()));
    // Both recordings are held in memory before the loop starts, because each case overwrites file
    // 0.
    const std::string add = bytesOf(path(0)), initial = bytesOf(path(1));
    const size_t images = 4 + 4 + 16 + 8, tracking = 4 + 40 + 4 + 8 + 4 + 4 + 4 + 116 + 4 + 8 + 68;
    // The length is the number of bytes kept. With 32 bytes of images and 264 of tracking results,
    // 82 ends inside the results, 295 one byte short of their end, and 306 inside the single
    // correspondence; keeping all but the last byte loses just the flag.
    struct Case {
        const std::string* file;
        size_t length;
        bool initialKind;
        const char* message;
    } cases[] = {
        {&add, 2, false, "openFuncFileForReading(): Failed to read id from"},
        {&add, 4, false, "execute_addKeyframeWithoutDepthMap(): Failed reading images in file 0"},
        {&add, images - 3, false, "execute_addKeyframeWithoutDepthMap(): Failed reading images in file 0"},
        {&add, images + 50, false, "execute_addKeyframeWithoutDepthMap(): Failed reading tracking results from file 0"},
        {&add, images + tracking - 1, false,
         "execute_addKeyframeWithoutDepthMap(): Failed reading tracking results from file 0"},
        {&add, images + tracking + 10, false,
         "execute_addKeyframeWithoutDepthMap(): Failed reading model correspondences from file 0"},
        {&add, add.size() - 1, false, "execute_addKeyframeWithoutDepthMap(): Failed reading addSynchronously from file 0"},
        {&initial, images, true,
         "KeyframeCreatorSerializer::read_creaexecute_createInitialKeyframeteInitialKeyframe(): Failed reading pose "
         "from file 0"},
    };
    for (const Case& c : cases) {
        writeBytes(path(0), c.file->substr(0, c.length));
        size_t index = 0;
        // A fresh capture for each case, so a message left by an earlier one cannot satisfy the
        // check.
        LogCapture log(AR::Common::Logger::ERROR);
        const bool replayed =
            c.initialKind
                ? Serializer::execute_createInitialKeyframe(MapId(), index, format.c_str(), &creator, FrameInfo())
                : Serializer::execute_addKeyframeWithoutDepthMap(MapId(), index, format.c_str(), &creator, FrameInfo());
        EXPECT_FALSE(replayed) << c.length;
        EXPECT_EQ(index, 0u);
        EXPECT_TRUE(log.contains(c.message)) << c.length << ": " << c.message;
    }
    EXPECT_EQ(creator.initialCalls + creator.addCalls, 0);
}

// Each file here fails for one reason and has to be turned down with its own message before the
// creator is called.
TEST_F(CallFileTest, RefusedFilesNeverReachTheCreator) {
    addImage(2, 2, 0);
    ASSERT_TRUE(serializer.write_createInitialKeyframe(frame(), Pose()));
    const std::string initial = bytesOf(path(0));
    // Takes the string by value, so the good recording stays unchanged for the next case, and
    // writes the number lowest byte first, as the file stores it.
    auto withU32 = [](std::string s, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s[at + size_t(i)] = char(uint8_t(v >> (8 * i)));
        return s;
    };
    // Nine images of one pixel each.
    std::string nine;
    auto append = [&nine](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            nine.push_back(char(uint8_t(v >> (8 * i))));
    };
    append(0);
    append(9);
    // Four sizes of 1 and one pixel make 17 bytes per image, so the list itself is well formed.
    for (int i = 0; i < 9; ++i) {
        for (int k = 0; k < 4; ++k)
            append(1);
        nine.push_back('x');
    }
    // A full pose of 48 bytes completes the file, which leaves the image count as the one reason
    // to refuse it.
    nine += std::string(48, '\0');
    // The patched offsets are 4 for the image count, 12 for the height, and 16 and 20 for the
    // buffer's width and height. The product of two 0x7FFFFFFF wraps to 1 in 32 bits, and 60000 *
    // 48000 = 2880000000 is beyond a signed 32-bit integer, so the size has to be computed wider
    // than that.
    struct Case {
        const char* name;
        std::string bytes;
        bool addKind;
        const char* message;
    } cases[] = {
        {"wrong kind", initial, true, "execute_addKeyframeWithoutDepthMap(): Invalid function id in file 0"},
        {"buffer narrower than the image", withU32(initial, 16, 1), false,
         "readInputFrameImages(): can't create an image - imgSize = 2 x 2, bufSize = 1d x 2 "},
        {"negative height", withU32(initial, 12, 0xFFFFFFFFu), false, "can't create an image"},
        {"huge buffer", withU32(withU32(initial, 16, 0x7FFFFFFF), 20, 0x7FFFFFFF), false,
         "execute_createInitialKeyframe(): Failed reading images in file 0"},
        // A buffer of 2.9 GB in a file of a few bytes: refused before anything is allocated.
        {"buffer beyond the file", withU32(withU32(initial, 16, 60000), 20, 48000), false,
         "execute_createInitialKeyframe(): Failed reading images in file 0"},
        {"huge image count", withU32(initial, 4, 0xFFFFFFFFu), false,
         "execute_createInitialKeyframe(): Failed reading images in file 0"},
        {"nine images", nine, false, "9 images, more than the 8 pyramid levels"},
    };
    for (const Case& c : cases) {
        writeBytes(path(0), c.bytes);
        size_t index = 0;
        LogCapture log(AR::Common::Logger::ERROR);
        const bool replayed =
            c.addKind
                ? Serializer::execute_addKeyframeWithoutDepthMap(MapId(), index, format.c_str(), &creator, FrameInfo())
                : Serializer::execute_createInitialKeyframe(MapId(), index, format.c_str(), &creator, FrameInfo());
        EXPECT_FALSE(replayed) << c.name;
        EXPECT_EQ(index, 0u) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
    // A huge count inside the tracking results is refused before anything is allocated.
    images.clear();
    const TrackingResults::Ptr results(TrackingResults::makeTrackingResults());
    ASSERT_TRUE(serializer.write_addKeyframeWithoutDepthMap(frame(), results.get(), nullptr, MapId(), false));
    // Without images the head is 8 bytes, so offset 8 is the count of the first list in the
    // tracking results. The recording itself is file 1, since the serializer has already written
    // file 0.
    writeBytes(path(0), withU32(bytesOf(path(1)), 8, 0xFFFFFFFFu));
    size_t index = 0;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(Serializer::execute_addKeyframeWithoutDepthMap(MapId(), index, format.c_str(), &creator, FrameInfo()));
    EXPECT_TRUE(log.contains("Failed reading tracking results from file 0"));
    EXPECT_EQ(creator.initialCalls + creator.addCalls, 0);
}

// The name is built with printf from one unsigned long, so a format must hold exactly one %lu. A
// width and a doubled percent sign are fine; another conversion or a second number would read an
// argument that is not there.
TEST_F(CallFileTest, NameFormatsAndMissingFiles) {
    struct Case {
        const char* format;
        bool accepted;
    } cases[] = {{"KeyframeCreatorCall_%03lu.bin", true}, {"dir/%lu", true}, {"100%% %5lu", true},
                 {"%s", false},  {"%lu%lu", false}, {"%d", false}, {"plain", false}, {"%n%lu", false}};
    for (const Case& c : cases)
        EXPECT_EQ(Serializer::isCallFileNameFormat(c.format), c.accepted) << c.format;
    size_t index = 5;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(Serializer::execute_createInitialKeyframe(MapId(), index, format.c_str(), &creator, FrameInfo()));
    EXPECT_TRUE(log.contains("KeyframeCreatorSerializer::openFuncFileForReading(): Failed to open '" + path(5) + "'"));
    // 300 letters alone pass the limit, so the name is refused rather than cut short, which could
    // open a different file.
    const std::string tooLong = std::string(300, 'a') + "%lu";
    EXPECT_FALSE(Serializer::execute_createInitialKeyframe(MapId(), index, tooLong.c_str(), &creator, FrameInfo()));
    EXPECT_TRUE(log.contains("does not fit 256 bytes"));
    EXPECT_FALSE(Serializer::execute_createInitialKeyframe(MapId(), index, "%s", &creator, FrameInfo()));
    // Three failures of different kinds leave the index alone.
    EXPECT_EQ(index, 5u);
    Serializer::FUNCTION_ID id;
    EXPECT_EQ(Serializer::openFuncFileForReading(6, format.c_str(), id, false), nullptr);
}

// A recording on a full disk: the bytes wait in the stream's buffer, so only a
// flush finds that they cannot be written; the call is not reported recorded.
TEST_F(CallFileTest, AFullDiskIsAFailedRecording) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // The links stand where the two calls will create their files, so opening succeeds and the
    // device refuses the data.
    std::filesystem::create_symlink("/dev/full", path(0));
    std::filesystem::create_symlink("/dev/full", path(1));
    addImage(4, 3, 1);
    const TrackingResults::Ptr results = sampleResults();
    // Captures from DEBUG up, so that the missing success message checked below means it was not
    // logged, rather than filtered out.
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_FALSE(serializer.write_createInitialKeyframe(frame(), Pose()));
    EXPECT_FALSE(serializer.write_addKeyframeWithoutDepthMap(frame(), results.get(), nullptr, MapId(), true));
    // The message names the id, the first item in the file, so the error has to surface there and
    // not at closing time.
    EXPECT_TRUE(log.contains("KeyframeCreatorSerializer::write_createInitialKeyframe(): Failed to write id to "
                             "'KeyframeCreatorCall_000.bin'"));
    EXPECT_TRUE(log.contains("KeyframeCreatorSerializer::write_addKeyframeWithoutDepthMap(): Failed to write id to "
                             "'KeyframeCreatorCall_001.bin'"));
    EXPECT_FALSE(log.contains("Wrote function call parameters"));
    EXPECT_EQ(serializer.getCallCounter(), 2u);
}

// A failed recording still uses up its number, so the file numbers keep matching the order of the
// calls.
TEST_F(CallFileTest, TheCounterAdvancesOnFailuresAndRestartsAfterReset) {
    std::filesystem::create_directory(path(1)); // a folder where call file 1 should go
    {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_TRUE(serializer.write_createInitialKeyframe(frame(), Pose()));
        EXPECT_FALSE(serializer.write_createInitialKeyframe(frame(), Pose()));
        EXPECT_TRUE(log.contains("KeyframeCreatorSerializer::write_createInitialKeyframe(): Failed to open "
                                 "'KeyframeCreatorCall_001.bin'"));
    }
    EXPECT_TRUE(serializer.write_createInitialKeyframe(frame(), Pose()));
    EXPECT_EQ(serializer.getCallCounter(), 3u);
    EXPECT_TRUE(std::filesystem::exists(path(2)));
    // Removed because the loop below starts at 0 again and needs this name for a file.
    std::filesystem::remove(path(1));
    serializer.reset();
    // 1001 calls after the reset write the numbers 0 to 1000, which takes the name past its three
    // digits.
    for (int i = 0; i < 1001; ++i)
        ASSERT_TRUE(serializer.write_createInitialKeyframe(frame(), Pose()));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/KeyframeCreatorCall_999.bin"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/KeyframeCreatorCall_1000.bin"));
    size_t index = 1000;
    EXPECT_TRUE(Serializer::execute_createInitialKeyframe(MapId(), index, format.c_str(), &creator, FrameInfo()));
    EXPECT_EQ(creator.levels.size(), 0u) << "a frame without images replays with a pyramid of no levels";
}

} // namespace
