/*
 * Tests loading a map file into a map that may already hold data. The file comes from the saver or
 * from a hand-built document, is checked by scheduleLoadMap(), and is read and written into the
 * target when the loader runs as a mapper task. With no keyframe in the target the write-back
 * stays pending, so most tests put one there first. Loaded items are found by UUID, because the
 * target gives them ids of its own. Later tests cover component numbers, exhausted ids and merging
 * with keyframes or points the target already has.
 */
#include "SLAM/Mapper/MapLoader.h"
#include "SLAM/Mapper/MapSaver.h"

#include "FMapTestDocument.h"
#include "LogCapture.h"
#include "MapFileScene.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::MapLoader;
using SLAM::Mapper::MapSaver;

constexpr float kPi = 3.14159265f;

// Builds a pose from an axis of any length except zero, an angle in radians and a position. The
// axis is scaled to the length of the angle, which is the rotation vector exp() expects: axis (1,
// 1, 0) with angle pi has n = 1.414 and gives (2.22, 2.22, 0), a vector of length pi.
Pose turned(float ax, float ay, float az, float angle, float x, float y, float z) {
    const float n = std::sqrt(ax * ax + ay * ay + az * az);
    return Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(ax / n * angle, ay / n * angle, az / n * angle)),
                AR::Math::Vec3F(x, y, z));
}

// Compares the rotations entry by entry as matrices. Quaternions would need extra care, since q
// and -q are the same rotation, which matters for the half turns used below.
void expectNear(const Pose& a, const Pose& b, float tolerance, const std::string& what) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(a.rotation().matrix()(r, c), b.rotation().matrix()(r, c), tolerance) << what;
        EXPECT_NEAR(a.translation()[r], b.translation()[r], tolerance) << what;
    }
}

// A tolerance of 0 is allowed and demands equal components.
void expectNear(const AR::Math::Vec3F& a, const AR::Math::Vec3F& b, float tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << what;
}

// The loader lives as long as the fixture and keeps state from one load to the next, such as the
// component id base, so expected component ids depend on the loads that came before in the same
// test.
struct LoaderTest : ::testing::Test, ConfiguredMapper {
    StandInMapper mapper{config};
    MapSaver saver{config};
    MapLoader loader{config};

    // The saved file as the remote caller hands it over: bytes into a new container.
    std::unique_ptr<FileMap::FMapData> save(MapFileScene& scene) {
        FileMap::FMapData data;
        // Scheduling only notes the job. The container is filled when the saver runs, so data must
        // stay alive until after the run and is read only then.
        EXPECT_TRUE(saver.scheduleSaveMap(scene.id(), data));
        scene.run(saver);
        return std::make_unique<FileMap::FMapData>(data.addr(), data.size());
    }
    // Returns void because a failed ASSERT leaves the function with a plain return. It ends load()
    // but not the calling test. The target must already hold a keyframe, or the loader would end
    // in WRITE_BACK_PENDING instead of IDLE.
    void load(const FileMap::FMapData& data, MapFileScene& into) {
        ASSERT_TRUE(loader.scheduleLoadMap(into.id(), data, 1));
        into.run(loader);
        EXPECT_EQ(loader.getStatus(), int(MapLoader::IDLE));
    }
    static std::unique_ptr<FileMap::FMapData> document(const FileMap::Testing::TestMap& m) {
        FileMap::FMapData data;
        FileMap::Testing::writeTestMap(m, data);
        return std::make_unique<FileMap::FMapData>(data.addr(), data.size());
    }
};

// Keyframe poses over every branch of the rotation-to-quaternion conversion
// and the half turns; two stereo groups; an anchor.
struct RoundTripTest : LoaderTest {
    MapFileScene source{mapper, "source"};
    MapFileScene target{mapper, "target"};
    SourceAnchor::Ptr anchor;

    void SetUp() override {
        // The first pose has a rotation matrix with a positive trace: 1 + 2 cos(0.7) is about
        // 2.53. The others are half turns or close to them and have a negative trace, for example
        // 1 + 2 cos(2.9), about -0.94. There the conversion has to start from the largest diagonal
        // element, which is in turn x, y and z in the last three poses.
        const Pose poses[] = {turned(0.3f, -0.5f, 0.8f, 0.7f, 0, 0, 0), turned(1, 0, 0, kPi, 0.1f, 0, 0),
                              turned(0, 1, 0, kPi, 0.4f, 0, 0),           turned(0, 0, 1, kPi, 0.6f, 0.1f, 0),
                              turned(1, 1, 0, kPi, 0.8f, 0, 0.2f),        turned(1, 0.1f, -0.1f, 2.9f, 1, 0, 0),
                              turned(0.1f, 1, 0.2f, 3.0f, 1.2f, 0, 0),    turned(-0.1f, 0.2f, 1, 2.8f, 1.4f, 0, 0)};
        // Keyframes 1 and 5 belong to the secondary camera, which makes them partners of 0 and 4
        // in the groups below. fileKeyframe() numbers the keyframe group as uid / 2, so partners
        // share a number: 0 and 1 get 0, 4 and 5 get 2.
        for (unsigned short k = 0; k < 8; ++k)
            source.keyframe(k, poses[k], k != 1 && k != 5);
        source.group(0, {1});
        source.group(4, {5});
        // All eight keyframes see the same 16 points, which ties them together.
        source.wall(16, {0, 1, 2, 3, 4, 5, 6, 7});
        source.finish();
        anchor = new SourceAnchor(turned(0, 0, 1, 0.4f, 0.05f, 0.02f, 0.5f), SourceAnchor::createUniqueId(),
                                  *source.map);
        ASSERT_TRUE(source.map->addAnchor(anchor));
        // Gives the write-back the keyframe it waits for. It has a UUID of its own and sees no
        // points, so nothing from the file matches it.
        target.keyframe(100, poseAt(9, 9, 9), true);
        target.finish();
    }
};

TEST_F(RoundTripTest, KeyframesPointsImagesGroupsAndAnchorsComeBack) {
    auto data = save(source);
    ASSERT_TRUE(data->isValid());
    load(*data, target);
    SourceKeyframeSet& loaded = target.map->getKeyframeSet();
    // The eight keyframes of the file and the one the target had before.
    EXPECT_EQ(loaded.size(), 9u);
    for (const SourceKeyframe::Ptr& original : source.keyframes) {
        SourceKeyframe::Ptr k = loaded.getKeyframe(original->getUUID());
        ASSERT_TRUE(k) << original->getUUID().str();
        expectNear(k->getInversePose(), original->getInversePose(), 1e-5f, "keyframe pose");
        EXPECT_TRUE(k->isFlagSet(KEYFRAME_LOADED));
        EXPECT_EQ(k->isFlagSet(KEYFRAME_PRIMARY_CAMERA), original->isFlagSet(KEYFRAME_PRIMARY_CAMERA));
        // A loaded keyframe does not take over the original's time. It gets the largest 64-bit
        // value instead, so the time in the file can be checked only on the file's records.
        EXPECT_EQ(k->dataTimeStamp.getAsNanoSeconds(), ~uint64_t(0));
        EXPECT_EQ(k->keyframeGroup, original->keyframeGroup);
        EXPECT_EQ(k->getObservations().size(), original->getObservations().size());
        const AR::CV::Image8& a = k->getCameraImage()->level(0);
        const AR::CV::Image8& b = original->getCameraImage()->level(0);
        ASSERT_EQ(a.size(), b.size());
        // Compared row by row over the width, because the two images may have different strides
        // and the padding at the end of a row means nothing.
        for (int r = 0; r < a.height(); ++r)
            EXPECT_EQ(std::memcmp(a.pixels() + r * a.stride(), b.pixels() + r * b.stride(), size_t(a.width())), 0);
        EXPECT_EQ(k->getMapComponent(), 3u) << "the file's one component, with the first loaded id";
    }
    for (const SourceMapPoint::Ptr& original : source.points) {
        SourceMapPoint::Ptr p = target.map->getMapPointSet().getMapPoint(original->getUUID());
        ASSERT_TRUE(p);
        expectNear(p->getPosition(), original->getPosition(), 1e-6f, "point");
        EXPECT_EQ(p->getObservations().size(), original->getObservations().size());
    }
    // Stereo partners are linked by ids that hold within one map, so the UUIDs are first
    // translated into the target's ids.
    KeyframeId primary, secondary;
    ASSERT_TRUE(loaded.getKeyframeID(source.keyframes[4]->getUUID(), primary));
    ASSERT_TRUE(loaded.getKeyframeID(source.keyframes[5]->getUUID(), secondary));
    ASSERT_NE(target.map->getKeyFramePrimaryCam(secondary), nullptr);
    EXPECT_EQ(target.map->getKeyFramePrimaryCam(secondary)->getUniqueId(), primary.getUniqueId());
    const SourceMap::AnchorVector anchors = target.map->getAnchors();
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0]->getId(), anchor->getId());
    // The anchor hangs on a keyframe: its world pose has to equal the keyframe's pose times the
    // relative pose. This is checked within the target first, and then the world pose is compared
    // with that of the original anchor.
    const SourceKeyframe& reference = *anchors[0]->getReferenceKeyframe();
    expectNear(anchors[0]->getWorldPose(), reference.getInversePose() * anchors[0]->getRelativePose(), 1e-6f,
               "anchor at keyframe * relative");
    expectNear(anchors[0]->getWorldPose(), anchor->getWorldPose(), 1e-5f, "anchor world pose");
    EXPECT_TRUE(target.map->checkIntegrity());
}

// What the records carry beside poses and images: observation locations (both
// of them, in order), time stamps, group numbers and the cameras by their hash.
TEST_F(RoundTripTest, ObservationsTimeStampsGroupsAndCamerasComeBack) {
    auto data = save(source);
    const FileMap::FMap* fmap = data->getFMap();
    // Reads the file's records directly, since a loaded keyframe no longer has its original time
    // stamp.
    for (const FileMap::Keyframe* record : *fmap->sourceMap()->keyframes()) {
        SourceKeyframe::Ptr original = source.map->getKeyframeSet().getKeyframe(AR::Common::UUID(record->id()->str()));
        ASSERT_TRUE(original);
        EXPECT_EQ(record->timestamp(), original->getCameraImage()->level(0).getDataTimestamp());
        EXPECT_EQ(record->groupId(), uint32_t(original->keyframeGroup));
        // Stays null when no camera in the file has the record's hash, which the assertion after
        // the loop catches.
        const FileMap::Camera* camera = nullptr;
        for (const FileMap::Camera* c : *fmap->cameraData()->cameras())
            if (c->hash() == record->cameraHash())
                camera = c;
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(camera->name()->str(), std::string(original->getCamera()->getName()));
    }
    load(*data, target);
    for (const SourceMapPoint::Ptr& original : source.points) {
        SourceMapPoint::Ptr p = target.map->getMapPointSet().getMapPoint(original->getUUID());
        ASSERT_TRUE(p);
        for (const SourceMapPoint::Observation* o : original->getObservations()) {
            // An observation list may contain null entries, which stand for no observation.
            if (!o)
                continue;
            // An observation names its keyframe by an id of the source map. The way to the
            // matching observation in the target goes from that id to the UUID, and from the UUID
            // to the target's id.
            const AR::Common::UUID keyframe = source.map->getKeyframeSet().getKeyframe(o->keyframeId)->getUUID();
            const SourceMapPoint::Observation* back =
                p->getObservationForKeyframe(target.map->getKeyframeSet().getKeyframe(keyframe)->getId());
            ASSERT_NE(back, nullptr);
            // Compared without a tolerance: both locations must pass through the file unchanged.
            EXPECT_EQ(back->location, o->location);
            EXPECT_EQ(back->undistortedLocation, o->undistortedLocation);
        }
    }
    for (const SourceKeyframe::Ptr& original : source.keyframes) {
        // Both cameras are exported with the same identity pose, so their intrinsics and
        // extrinsics can be compared field by field.
        const CameraCalibrationWQT a = original->getCamera()->toIdl(Pose());
        const CameraCalibrationWQT b =
            target.map->getKeyframeSet().getKeyframe(original->getUUID())->getCamera()->toIdl(Pose());
        EXPECT_EQ(target.map->getKeyframeSet().getKeyframe(original->getUUID())->getCamera()->getName(),
                  original->getCamera()->getName());
        EXPECT_EQ(b.intrinsics.model, a.intrinsics.model);
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(b.intrinsics.focal_length[i], a.intrinsics.focal_length[i], 1e-4);
            EXPECT_NEAR(b.intrinsics.principal_point[i], a.intrinsics.principal_point[i], 1e-4);
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(b.intrinsics.radial_distortion[i], a.intrinsics.radial_distortion[i], 1e-6);
        EXPECT_NEAR(b.extrinsic.position.x, a.extrinsic.position.x, 1e-6);
        EXPECT_NEAR(b.extrinsic.orientation.w, a.extrinsic.orientation.w, 1e-6);
    }
}

TEST_F(RoundTripTest, KeyframeImagesAreWrittenAsExactPGMs) {
    auto data = save(source);
    AR::Common::Testing::TempDir scratch;
    const std::string dir = scratch.path();
    // The images are written beside the map, each named after its keyframe's UUID.
    ASSERT_TRUE(data->saveFMapFile(AR::Common::Path(dir.c_str()), true));
    for (const SourceKeyframe::Ptr& k : source.keyframes) {
        FILE* f = std::fopen((dir + "/" + k->getUUID().str() + ".pgm").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::string bytes;
        char buffer[512];
        size_t n;
        // Reads to the end of the file, so the comparison below also notices extra bytes after the
        // pixels.
        while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0)
            bytes.append(buffer, n);
        std::fclose(f);
        std::string expected = "P5\n# Created by Brevant\n16 12\n255\n";
        const AR::CV::Image8& image = k->getCameraImage()->level(0);
        // Appends 12 rows of 16 bytes, 192 in all, taking the start of each row from the stride.
        // Row padding must not get into the file.
        for (int r = 0; r < 12; ++r)
            expected.append(reinterpret_cast<const char*>(image.pixels() + r * image.stride()), 16);
        EXPECT_EQ(bytes, expected);
    }
}

TEST_F(RoundTripTest, TheSameFileAgainAddsNothing) {
    auto data = save(source);
    load(*data, target);
    const uint32_t keyframes = target.map->getNumKeyframes(), points = target.map->getNumMapPoints();
    // Observations are summed over all keyframes because a second load could leave the keyframe
    // and point counts alone and still add observations to existing keyframes.
    size_t observations = 0;
    for (const SourceKeyframe::Ptr& k : target.map->getKeyframeSet().getKeyframes())
        observations += k->getObservations().size();
    // Starts after the first load, so the anchor line counted below comes from the second.
    LogCapture log(AR::Common::Logger::ERROR);
    load(*data, target);
    EXPECT_EQ(target.map->getNumKeyframes(), keyframes);
    EXPECT_EQ(target.map->getNumMapPoints(), points);
    size_t after = 0;
    for (const SourceKeyframe::Ptr& k : target.map->getKeyframeSet().getKeyframes())
        after += k->getObservations().size();
    EXPECT_EQ(after, observations);
    // Unlike keyframes and points, an anchor that is already there is reported as an error, once
    // for the file's one anchor.
    EXPECT_EQ(log.count("MapLoader::executeWriteBack: Can't load anchor because UUID already exists. (UUID: " +
                        anchor->getId().str() + ")"),
              1u);
}

// Hostile containers: refused when scheduled, with a line, and the map unchanged.
TEST_F(RoundTripTest, HostileContainersAreRefusedAndTheMapIsUnchanged) {
    auto good = save(source);
    const std::vector<uint8_t> bytes(good->addr(), good->addr() + good->size());
    // Keeps the first n bytes of the good file, as an interrupted transfer would.
    auto cut = [&](size_t n) { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)); };
    std::vector<uint8_t> rootOffset = bytes;
    // The file starts with a little-endian 32-bit offset to its root table. With 0xff as the
    // lowest byte and 0x7f as the highest it becomes at least 0x7f0000ff, more than two billion
    // and far past the end of the data.
    rootOffset[0] = 0xff;
    rootOffset[3] = 0x7f;
    FileMap::Testing::TestMap noKeyframes = FileMap::Testing::makeRoundTripMap();
    // What refers to keyframes is cleared along with them, so that the missing keyframes are the
    // reason for the refusal and not a dangling reference.
    noKeyframes.keyframes.clear();
    noKeyframes.observations.clear();
    noKeyframes.anchors.clear();
    noKeyframes.edges.clear();
    noKeyframes.groups.clear();
    auto empty = document(noKeyframes);
    const std::vector<uint8_t> noKeyframeBytes(empty->addr(), empty->addr() + empty->size());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The last two cases use the good bytes with 0 and 17 levels, the values just outside the
        // permitted 1 to 16.
        int levels;
        const char* line;
    } cases[] = {
        {"empty", {}, 1, "FMapData::isValid()"},
        {"three bytes", cut(3), 1, "FMapData::isValid()"},
        {"half", cut(bytes.size() / 2), 1, "FMapData::isValid()"},
        {"cut at nine tenths", cut(bytes.size() * 9 / 10), 1, "FMapData::isValid()"},
        {"root offset outside", rootOffset, 1, "FMapData::isValid()"},
        {"no keyframe", noKeyframeBytes, 1, "MapLoader::scheduleLoadMap: Failed because there's no keyframe in fmap."},
        {"no pyramid level", bytes, 0, "pyramid levels are outside 1..16"},
        {"17 pyramid levels", bytes, 17, "pyramid levels are outside 1..16"},
    };
    for (const Case& c : cases) {
        FileMap::FMapData data(c.bytes.data(), c.bytes.size());
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(loader.scheduleLoadMap(target.id(), data, c.levels)) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(loader.getStatus(), int(MapLoader::IDLE)) << c.name;
        // Runs the loader after the refusal to show that no part of the job was kept: the target
        // still has its one keyframe and no points.
        target.run(loader);
        EXPECT_EQ(target.map->getNumKeyframes(), 1u) << c.name;
        EXPECT_EQ(target.map->getNumMapPoints(), 0u) << c.name;
    }
}

// The container's validity table: every document it refuses is refused when scheduled, with its line.
TEST_F(LoaderTest, EveryInvalidDocumentOfTheContainerIsRefused) {
    using FileMap::Testing::Omit;
    using FileMap::Testing::omitting;
    // Each case but the last leaves one part out of an otherwise complete document. The last
    // leaves out nothing: it passes the container's checks and is refused by the loader because it
    // has no keyframe.
    struct Case {
        Omit omit;
        const char* line;
    } cases[] = {
        {omitting(&Omit::keyframes), "validateSourceMap: sMap->keyframes returned nullptr"},
        {omitting(&Omit::mapPoints), "validateSourceMap: sMap->mapPoints returned nullptr"},
        {omitting(&Omit::observations), "validateSourceMap: sMap->observations returned nullptr"},
        {omitting(&Omit::groups), "validateSourceMap: sMap->primaryAndSecondaryKeyframeGroups returned nullptr"},
        {omitting(&Omit::sourceMap), "FMapData::isValid(): Sourcemap data not valid."},
        {omitting(&Omit::anchorData), "FMapData::isValid(): anchorData doesn't exist in fmap."},
        {Omit{}, "MapLoader::scheduleLoadMap: Failed because there's no keyframe in fmap."},
    };
    MapFileScene target(mapper, "target");
    target.keyframe(100, poseAt(0, 0, 0), true);
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = FileMap::Testing::documentWithout(c.omit);
        FileMap::FMapData data(bytes.data(), bytes.size());
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(loader.scheduleLoadMap(target.id(), data, 1)) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        target.run(loader);
        EXPECT_EQ(target.map->getNumKeyframes(), 1u);
    }
}

TEST_F(LoaderTest, ABusyOrDisabledLoaderRefusesJobs) {
    auto data = document(FileMap::Testing::makeRoundTripMap());
    MapFileScene target(mapper, "target");
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // Changed after the loader was built and still effective, so the loader reads the setting
        // when a job is scheduled. It is switched back on because the rest of the test needs it.
        config.SLAM.Mapper.AsynchronousMapperTaskManager.MapLoader.enabled = false;
        EXPECT_FALSE(loader.scheduleLoadMap(target.id(), *data, 1));
        EXPECT_TRUE(log.contains("MapLoader::scheduleLoadMap: Failed because MapLoader is disabled."));
        config.SLAM.Mapper.AsynchronousMapperTaskManager.MapLoader.enabled = true;
    }
    // Nothing runs this job, so the loader stays busy. The second request is refused, and the
    // first remains scheduled.
    ASSERT_TRUE(loader.scheduleLoadMap(target.id(), *data, 1));
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(loader.scheduleLoadMap(target.id(), *data, 1));
    EXPECT_EQ(log.count("MapLoader::scheduleLoadMap: Failed because of previous ongoing map loading task."), 1u);
    EXPECT_EQ(loader.getStatus(), int(MapLoader::LOAD_SCHEDULED));
}

TEST_F(LoaderTest, TheWriteBackWaitsForAKeyframeInItsOwnMap) {
    auto data = document(FileMap::Testing::makeRoundTripMap());
    MapFileScene target(mapper, "target");
    MapFileScene other(mapper, "other");
    other.keyframe(1, poseAt(0, 0, 0), true);
    ASSERT_TRUE(loader.scheduleLoadMap(target.id(), *data, 1));
    SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
    summary.update(target.map);
    EXPECT_EQ(loader.estimatePriority(summary), 1.f);
    // A load belongs to one generation of the map, so a map of the same name that has been reset
    // meanwhile must not receive it. The cast is needed because adding 1 to a 16-bit value gives
    // an int.
    summary.mapId.instance = uint16_t(summary.mapId.instance + 1);
    EXPECT_EQ(loader.estimatePriority(summary), 0.f) << "another generation";
    // The first run reads the file but finds no keyframe in the target, so it keeps the four
    // loaded keyframes and leaves the map alone.
    target.run(loader);
    EXPECT_EQ(loader.getStatus(), int(MapLoader::WRITE_BACK_PENDING));
    EXPECT_EQ(loader.getLoadedKeyframes().size(), 4u) << "kept for the next run";
    summary.update(other.map);
    EXPECT_EQ(loader.estimatePriority(summary), 0.f) << "a keyframe in another map does not make it due";
    summary.update(target.map);
    EXPECT_EQ(loader.estimatePriority(summary), 0.f) << "no keyframe yet";
    target.keyframe(100, poseAt(0, 0, 0), true);
    summary.update(target.map);
    EXPECT_EQ(loader.estimatePriority(summary), 1.f);
    // The base grows when components are numbered while reading a file. If it is the same after
    // the next run, the file was not processed a second time.
    const int base = loader.getComponentIdBase();
    target.run(loader);
    EXPECT_EQ(loader.getComponentIdBase(), base) << "the pending run reads nothing again";
    EXPECT_EQ(loader.getStatus(), int(MapLoader::IDLE));
    // The keyframe added by the test and the four that had been kept.
    EXPECT_EQ(target.map->getNumKeyframes(), 5u);
}

// Components of the file's keyframe graph: A, B, C, D with edges A-C and B-D.
TEST_F(LoaderTest, ComponentIdsAreOddAndContinueAcrossLoads) {
    FileMap::Testing::TestMap m = FileMap::Testing::makeRoundTripMap();
    // Two edges that share no keyframe, which makes two components: keyframes 0 and 2, and
    // keyframes 1 and 3.
    m.edges = {{0, 2, 5}, {1, 3, 5}};
    m.groups.clear();
    m.observations.clear(); // else the components share points and the second merges into the first
    auto data = document(m);
    MapFileScene first(mapper, "first");
    first.keyframe(100, poseAt(9, 9, 9), true);
    load(*data, first);
    uint32_t ids[4];
    for (size_t i = 0; i < 4; ++i) {
        SourceKeyframe::Ptr k = first.map->getKeyframeSet().getKeyframe(m.keyframes[i].id);
        ASSERT_TRUE(k);
        ids[i] = k->getMapComponent();
    }
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[1], ids[3]);
    // Loaded components get odd ids in steps of two, starting at 3 with a new loader. The two here
    // take 3 and 5, which leaves the base at 5.
    EXPECT_EQ(std::min(ids[0], ids[1]), 3u) << "numbered by the first keyframe of each in file order";
    EXPECT_EQ(std::max(ids[0], ids[1]), 5u);
    EXPECT_EQ(loader.getComponentIdBase(), 5);

    MapFileScene second(mapper, "second");
    second.keyframe(100, poseAt(9, 9, 9), true);
    // A chain through all four keyframes makes a single component. It gets 7 although it goes into
    // another map, because the base belongs to the loader and not to the map.
    m.edges = {{0, 1, 5}, {1, 2, 5}, {2, 3, 5}};
    auto connected = document(m);
    load(*connected, second);
    EXPECT_EQ(second.map->getKeyframeSet().getKeyframe(m.keyframes[0].id)->getMapComponent(), 7u);
}

TEST_F(LoaderTest, AnEdgeToAKeyframeLeftOutIsReportedOnce) {
    FileMap::Testing::TestMap m = FileMap::Testing::makeRoundTripMap();
    // The image no longer has the number of pixels its record calls for, so keyframe 3 is left out
    // and the edge from 2 to 3 has lost one end.
    m.keyframes[3].pixels.resize(10); // refused by the record checks
    m.edges = {{0, 1, 5}, {2, 3, 5}};
    // Only keyframes 0 and 1 are grouped, so no group refers to the keyframe that is left out.
    m.groups = {{0, {1}}};
    m.observations.clear();
    auto data = document(m);
    MapFileScene target(mapper, "target");
    target.keyframe(100, poseAt(9, 9, 9), true);
    LogCapture log(AR::Common::Logger::ERROR);
    load(*data, target);
    EXPECT_EQ(log.count("MapLoader::executeProcessing: Connectivity graph has unknown edges"), 1u);
    // The target's own keyframe and the three that passed the checks.
    EXPECT_EQ(target.map->getNumKeyframes(), 4u);
    const uint32_t joined = target.map->getKeyframeSet().getKeyframe(m.keyframes[0].id)->getMapComponent();
    const uint32_t alone = target.map->getKeyframeSet().getKeyframe(m.keyframes[2].id)->getMapComponent();
    EXPECT_EQ(target.map->getKeyframeSet().getKeyframe(m.keyframes[1].id)->getMapComponent(), joined);
    EXPECT_NE(alone, joined) << "keyframe 2 lost its only edge and is a component of its own";
    EXPECT_EQ(alone % 2, 1u);
}

// Keyframes without edges are components of their own; two of them that see
// one point share that loaded point, which joins the map once, with both
// observations, whichever component comes first.
TEST_F(LoaderTest, APointSeenFromTwoComponentsJoinsTheMapOnce) {
    FileMap::Testing::TestMap m = FileMap::Testing::makeRoundTripMap();
    m.edges.clear();
    m.groups.clear();
    m.anchors.clear();
    auto data = document(m);
    MapFileScene target(mapper, "target");
    target.keyframe(100, poseAt(9, 9, 9), true);
    target.finish();
    load(*data, target);
    EXPECT_EQ(target.map->getNumKeyframes(), 5u);
    EXPECT_EQ(target.map->getNumMapPoints(), 3u) << "the three observed points, each once";
    // Counts the file's records for each point and expects that many observations on the loaded
    // one, so an observation lost or doubled while the components are joined would show.
    for (size_t i = 0; i < 3; ++i) {
        size_t seen = 0;
        for (const FileMap::Testing::TestObservation& o : m.observations)
            seen += o.point == i;
        SourceMapPoint::Ptr p = target.map->getMapPointSet().getMapPoint(m.points[i].id);
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->getObservations().size(), seen) << i;
        // Finding the same object by id and by UUID shows that the point is registered once and
        // that both lookups agree.
        EXPECT_EQ(target.map->getMapPointSet().getMapPoint(p->getId()), p.get()) << i;
    }
    EXPECT_TRUE(target.map->checkIntegrity());
}

// A repeated observation record (the same point and keyframe) is one observation.
TEST_F(LoaderTest, ARepeatedObservationRecordIsAddedOnce) {
    FileMap::Testing::TestMap m = FileMap::Testing::makeRoundTripMap();
    // Repeats one record for each of the first two points. Each point must still end up with 2
    // observations, where counting the repeat would give 3.
    m.observations.push_back(m.observations[0]);
    m.observations.push_back(m.observations[4]);
    auto data = document(m);
    MapFileScene target(mapper, "target");
    target.keyframe(100, poseAt(9, 9, 9), true);
    target.finish();
    load(*data, target);
    for (size_t i : {0, 1}) {
        SourceMapPoint::Ptr p = target.map->getMapPointSet().getMapPoint(m.points[i].id);
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->getObservations().size(), 2u) << i;
    }
    // The keyframe's side of the link is checked as well, since an observation is held by both the
    // point and the keyframe.
    EXPECT_EQ(target.map->getKeyframeSet().getKeyframe(m.keyframes[0].id)->getObservations().size(), 2u);
    EXPECT_TRUE(target.map->checkIntegrity());
}

// The slice handed to the listener names only what the load put into the map,
// also when the map has no keyframe or map-point ids left.
TEST_F(LoaderTest, TheSliceNamesOnlyWhatJoinedTheMap) {
    // Keeps the ids of the last slice. The other overload, which takes bare id lists, is left
    // without effect because the test is about slices.
    struct Recorder : SourceMapSliceListener {
        KeyframeIdVector keyframes;
        MapPointIdVector points;
        void listen(const SourceMapSlice& slice) override {
            keyframes = slice.getKeyframeIds();
            points = slice.getMapPointIds();
        }
        void listen(const KeyframeIdVector&, const MapPointIdVector&) override {}
    };
    // keyframes and points are the numbers expected to join. The two kinds are independent: with
    // no keyframe ids left the 3 points still join, and with no point ids left the 4 keyframes do.
    struct Case {
        bool keyframeIdsLeft, pointIdsLeft;
        size_t keyframes, points;
    } cases[] = {{true, true, 4, 3}, {false, true, 0, 3}, {true, false, 4, 0}, {false, false, 0, 0}};
    auto data = document(FileMap::Testing::makeRoundTripMap());
    int n = 0;
    for (const Case& c : cases) {
        // n is increased here, so the number in a failure message is the index of the case plus
        // one, as is not the case for the map's name.
        MapFileScene target(mapper, ("target" + std::to_string(n++)).c_str());
        target.keyframe(100, poseAt(9, 9, 9), true);
        target.finish();
        // Moving the counter to the invalid id leaves none to hand out. This comes after the
        // target's own keyframe is stored, so only the loaded items are affected.
        if (!c.keyframeIdsLeft)
            target.map->getKeyframeSet().resetUniqueIdCtr(KeyframeId::INVALID_UNIQUEID.get());
        if (!c.pointIdsLeft)
            target.map->getMapPointSet().resetUniqueIdCtr(MapPointId::INVALID_UNIQUEID.get());
        Recorder recorder;
        loader.mSliceListener = &recorder;
        load(*data, target);
        // The recorder ends with this pass of the loop while the loader lives on, so the pointer
        // has to be taken back before then.
        loader.mSliceListener = nullptr;
        EXPECT_EQ(recorder.keyframes.size(), c.keyframes) << n;
        EXPECT_EQ(recorder.points.size(), c.points) << n;
        // An id in the slice that the map cannot resolve would send the listener after an item
        // that never joined.
        for (const KeyframeId& id : recorder.keyframes)
            EXPECT_NE(target.map->getKeyframeSet().getKeyframe(id), nullptr) << n;
        for (const MapPointId& id : recorder.points)
            EXPECT_NE(target.map->getMapPointSet().getMapPoint(id), nullptr) << n;
        EXPECT_EQ(target.map->getNumKeyframes(), 1u + c.keyframes) << n;
    }
}

// Two anchors of one file under one UUID: the first is added, the second refused.
TEST_F(LoaderTest, ASecondAnchorUnderTheSameUUIDIsRefused) {
    // The clash is inside the file, so the target has no anchor when the load starts and the
    // refusal depends on the first anchor having been added already.
    FileMap::Testing::TestMap m = FileMap::Testing::makeRoundTripMap();
    m.anchors[1].id = m.anchors[0].id;
    auto data = document(m);
    MapFileScene target(mapper, "target");
    target.keyframe(100, poseAt(9, 9, 9), true);
    target.finish();
    LogCapture log(AR::Common::Logger::ERROR);
    load(*data, target);
    EXPECT_EQ(target.map->getAnchors().size(), 1u);
    EXPECT_EQ(log.count("MapLoader::executeWriteBack: Can't load anchor because UUID already exists. (UUID: " +
                        m.anchors[0].id.str() + ")"),
              1u);
}

// Checks two rules of the loader without a map: which id a merged component keeps, and how the
// motion between two frames is computed from pairs of poses.
TEST(MapLoaderRules, MergedIdAndComputePose) {
    struct Case {
        std::vector<unsigned> members;
        unsigned merged;
    } cases[] = {{{4, 7, 9}, 7}, {{6, 2, 4}, 2}, {{8}, 8}, {{2, 5}, 5}};
    for (const Case& c : cases) {
        AR::Common::FlatSet<unsigned, AR::Common::hash<unsigned>> touched;
        for (unsigned m : c.members)
            touched.insert(m);
        // The rule walks storage order; the expected value follows from the members read in that order.
        std::vector<unsigned> order(touched.begin(), touched.end());
        // Starts with the first member and replaces it while it is even, either by an odd member
        // or by a smaller one. Once an odd id is chosen it stays. So {6, 2, 4} gives 2 in any
        // order, and {2, 5} gives 5, but {4, 7, 9} gives 7 or 9, whichever of the two is stored
        // first.
        unsigned expected = order[0];
        for (size_t i = 1; i < order.size(); ++i)
            if (expected % 2 == 0 && (order[i] % 2 == 1 || order[i] < expected))
                expected = order[i];
        EXPECT_EQ(MapLoader::mergedComponentId(touched), expected);
        // With one member, or with no odd member, storage order does not matter, so the literal
        // value in the table can be checked too.
        if (c.members.size() == 1 || std::count_if(order.begin(), order.end(), [](unsigned v) { return v % 2; }) == 0) {
            EXPECT_EQ(expected, c.merged);
        }
    }
    const Pose a = turned(1, 2, 3, 0.5f, 1, 2, 3), a2 = turned(0, 1, 0, 1.0f, -1, 0, 4), b = poseAt(5, 5, 5);
    // The motion that takes the second list's frame into the first's is a * a2^-1 from the first
    // pair. The second pair would give b * a^-1, a different motion, so averaging the pairs or
    // using the last one would fail.
    const auto t = MapLoader::computePose({a, b}, {a2, a}, {}, {});
    ASSERT_TRUE(t.has_value());
    expectNear(*t, a * a2.inverse(), 1e-6f, "first pair only");
    // Without a single pair there is no motion to derive, and the result is empty rather than an
    // identity pose.
    EXPECT_FALSE(MapLoader::computePose({}, {}, {}, {}).has_value());
}

// Merging with a known truth: the target holds keyframes of the file moved by known rigid motions.
struct MergeTest : LoaderTest {
    MapFileScene source{mapper, "source"};
    MapFileScene target{mapper, "target"};
    // G1 and G2 differ in both rotation and translation, so a keyframe aligned by the wrong one,
    // or by none, ends up clearly outside the tolerance.
    const Pose G1 = turned(0.2f, 1, -0.3f, 0.9f, 2, -1, 0.5f);
    const Pose G2 = turned(1, 0, 0.4f, -0.6f, -3, 0.2f, 1);

    void SetUp() override {
        for (unsigned short k = 0; k < 3; ++k)
            source.keyframe(k, turned(0, 1, 0, 0.1f * k, 0.3f * k, 0, 0), true);
        source.wall(12, {0, 1, 2});
        source.finish();
    }
    // Puts keyframe k of the source into the target under the same UUID, moved by the given
    // motion. The shared UUID is what lets the loader recognise it, and the two poses of that
    // keyframe are what the motion can be worked out from. uid only has to be unused in the
    // target.
    SourceKeyframe::Ptr copyInto(size_t k, const Pose& motion, uint32_t component, unsigned short uid) {
        const AR::Common::UUID id = source.keyframes[k]->getUUID();
        SourceKeyframe::Ptr copy =
            target.keyframe(uid, motion * source.keyframes[k]->getInversePose(), true, component, &id);
        copy->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(500 + uid);
        return copy;
    }
};

TEST_F(MergeTest, NewKeyframesAndPointsLandByTheKnownMotion) {
    copyInto(0, G1, 0, 50);
    target.finish();
    auto data = save(source);
    load(*data, target);
    // Starts at 1 because the target already had keyframe 0, as the copy made above.
    for (size_t k = 1; k < 3; ++k) {
        SourceKeyframe::Ptr loaded = target.map->getKeyframeSet().getKeyframe(source.keyframes[k]->getUUID());
        ASSERT_TRUE(loaded);
        expectNear(loaded->getInversePose(), G1 * source.keyframes[k]->getInversePose(), 1e-4f, "keyframe");
        // The new keyframes join component 0, the one they touch, and do not keep the odd id given
        // to them while loading.
        EXPECT_EQ(loaded->getMapComponent(), 0u);
    }
    for (const SourceMapPoint::Ptr& p : source.points) {
        SourceMapPoint::Ptr loaded = target.map->getMapPointSet().getMapPoint(p->getUUID());
        ASSERT_TRUE(loaded);
        // Points must follow the same motion as the keyframes, or the loaded observations would no
        // longer fit the poses.
        expectNear(loaded->getPosition(), G1 * p->getPosition(), 1e-4f, "point");
    }
}

TEST_F(MergeTest, TwoTouchedComponentsInDifferentFramesAreAligned) {
    copyInto(0, G1, 0, 50);
    // Component 4 holds keyframe 2 in the frame of G2, while component 0 holds keyframe 0 in that
    // of G1. Nothing in the target links them. The file does, since it contains both keyframes in
    // one component.
    SourceKeyframe::Ptr far = copyInto(2, G2, 4, 60);
    target.finish();
    auto data = save(source);
    load(*data, target);
    EXPECT_EQ(far->getMapComponent(), 0u) << "merged id of two even components: the smaller";
    // The target's own keyframe was moved: from G2 times its source pose to G1 times it. Component
    // 0 keeps its frame, and the other one is brought into it.
    expectNear(far->getInversePose(), G1 * source.keyframes[2]->getInversePose(), 1e-4f, "the other component");
    SourceKeyframe::Ptr middle = target.map->getKeyframeSet().getKeyframe(source.keyframes[1]->getUUID());
    ASSERT_TRUE(middle);
    expectNear(middle->getInversePose(), G1 * source.keyframes[1]->getInversePose(), 1e-4f, "new keyframe");
}

TEST_F(MergeTest, APointOnlyOverlapBringsTheCopiesInUnderNewIds) {
    SourceKeyframe::Ptr x = target.keyframe(70, poseAt(0, 0, -5), true);
    const AR::Common::UUID shared = source.points[0]->getUUID();
    // The file's first point, at (0, 0, 6), shares this UUID, but no keyframe is shared. The
    // position (7, 7, 7) is far from it, so it is plain afterwards which of the two was kept.
    SourceMapPoint::Ptr existing = target.point(AR::Math::Vec3F(7, 7, 7), &shared);
    observe(*x, *existing);
    target.finish();
    auto data = save(source);
    load(*data, target);
    EXPECT_EQ(target.map->getNumMapPoints(), 1u + 12u) << "the shared point's copy comes in as a new point";
    expectNear(target.map->getMapPointSet().getMapPoint(shared)->getPosition(), AR::Math::Vec3F(7, 7, 7), 0,
               "the map's own point stays");
    for (const SourceKeyframe::Ptr& k : source.keyframes) {
        SourceKeyframe::Ptr loaded = target.map->getKeyframeSet().getKeyframe(k->getUUID());
        ASSERT_TRUE(loaded);
        // A shared point alone gives no motion here, so the keyframes keep the poses they have in
        // the file.
        expectNear(loaded->getInversePose(), k->getInversePose(), 1e-5f, "not moved");
        // The shared point is still enough to put the loaded keyframes into the component of x,
        // the keyframe that sees it.
        EXPECT_EQ(loaded->getMapComponent(), x->getMapComponent());
        // All 12 points remain visible from each loaded keyframe, including the shared one, whose
        // copy has a new UUID.
        EXPECT_EQ(loaded->getObservations().size(), 12u);
    }
}

} // namespace
