// The Tracker 3.5 mapper bridge over its real mapper in synchronous mode: the
// set-up and its refusals, a short tracked sequence over known points that
// starts and grows the map, the slices handed over in alternating halves,
// anchors, and a saved map loaded into a second bridge.
#include "Tracker3_5/MapperBridge.h"

#include "VIO/MapperBridgeSupport.h"

#include "Common/VIO/Debugging.h"

#include "MapCopyFixture.h"
#include "MapperBridgeScene.h"
#include "OutStateTestScene.h"

#include "FileMap/FMapData.h"

#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace VIO {
namespace {

using Testing::Bridge;
using Testing::frameAt;
using Testing::kSyncMono;
using Testing::makeRig;
using Testing::Rig;
using Testing::Sequence;

// ---- set-up

struct SetupCase {
    const char* name;
    const char* xml;
    // When false, the remaining expectations of the row are not looked at, since the loop goes on
    // to the next row after a refused init.
    bool initialises;
    bool stereo;
    // The expected limit of the map copier: 64 keyframes with two cameras, 32 with one.
    int copyKeyframes;
    // The expected limit of the keyframe remover: 400 unless the XML names its own number, which
    // then wins.
    int removerKeyframes;
    bool relocatorTask;
    // Defaulted so that only the rows about loop closing need to state it.
    bool loopCloser = true;
};

// Each row builds a bridge from its XML and compares the settled configuration. The rows differ in
// a single setting, so a mismatch points at the rule for that setting. A value that cannot be
// parsed has to make init fail; it must not fall back to a default.
TEST(MapperBridgeSetup, ForcedSettingsAndOverridesFollowTheConfiguration) {
    const SetupCase cases[] = {
        {"defaults: stereo", "<Root/>", true, true, 64, 400, true},
        {"mono", "<Root><Vesk><SLAM><Mapper><Stereo enabled=\"false\"/></Mapper></SLAM></Vesk></Root>", true, false, 32,
         400, true},
        {"XML keyframe limit kept",
         "<Root><Vesk><SLAM><Mapper><SynchronousTasks><KeyframeRemoverSyncTask maxKeyframes=\"250\"/>"
         "</SynchronousTasks></Mapper></SLAM></Vesk></Root>",
         true, true, 64, 250, true},
        {"tracker switches the relocaliser task off", "<Root><SFConfig><Relocator enabled=\"false\"/></SFConfig></Root>",
         true, true, 64, 400, false},
        {"loop closing switched off by name",
         "<Root><Vesk><SLAM><Mapper><AsynchronousMapperTaskManager><LoopCloser enabled=\"false\"/>"
         "</AsynchronousMapperTaskManager></Mapper></SLAM></Vesk></Root>",
         true, true, 64, 400, true, false},
        {"loop closing named on",
         "<Root><Vesk><SLAM><Mapper><AsynchronousMapperTaskManager><LoopCloser enabled=\"true\"/>"
         "</AsynchronousMapperTaskManager></Mapper></SLAM></Vesk></Root>",
         true, true, 64, 400, true, true},
        {"loop-closing switch not a bool",
         "<Root><Vesk><SLAM><Mapper><AsynchronousMapperTaskManager><LoopCloser enabled=\"sometimes\"/>"
         "</AsynchronousMapperTaskManager></Mapper></SLAM></Vesk></Root>",
         false, true, 0, 0, true},
        {"gyro noise of two numbers", "<Root><SFConfig><ProcessNoise varGyroNoise=\"1 2\"/></SFConfig></Root>", false,
         true, 0, 0, true},
        {"accelerometer noise not numbers", "<Root><SFConfig><ProcessNoise varAccelNoise=\"a b c\"/></SFConfig></Root>",
         false, true, 0, 0, true},
        {"bad SLAM key", "<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"many\"/></Vesk></Root>", false, true, 0, 0,
         true},
        {"JSON switch not a bool", "<Root><SFConfig><Logging logToJSON=\"perhaps\"/></SFConfig></Root>", false, true, 0,
         0, true},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor already runs init and keeps its result, so the checks below only read.
        Bridge b(c.xml);
        EXPECT_EQ(b.initialised, c.initialises);
        if (!c.initialises)
            continue;
        const SLAM::Config_Vesk& cfg = b.bridge->getConfig();
        // This and the next two values are not set in any row's XML; init puts them in place
        // itself.
        EXPECT_TRUE(cfg.SLAM.isVIOMapping);
        EXPECT_TRUE(cfg.SLAM.isTracker3_5);
        EXPECT_FALSE(cfg.SLAM.Mapper.MapManager.useCopyAroundPose);
        EXPECT_EQ(cfg.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled, c.loopCloser);
        EXPECT_FLOAT_EQ(cfg.SLAM.MapCopier.minObservationsRatio, 0.1f);
        EXPECT_EQ(b.bridge->isMapperStereo(), c.stereo);
        EXPECT_EQ(b.bridge->numCameras(), c.stereo ? 2u : 1u);
        // The densifier runs exactly when the mapper has a single camera.
        EXPECT_EQ(cfg.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.enabled, !c.stereo);
        EXPECT_EQ(cfg.SLAM.MapCopier.maxKeyframes, c.copyKeyframes);
        EXPECT_EQ(cfg.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframes, c.removerKeyframes);
        EXPECT_EQ(cfg.SLAM.Mapper.SynchronousTasks.RelocatorSyncTask.enabled, c.relocatorTask);
        // The relocaliser has a configuration of its own, which must agree with the mapper on
        // stereo.
        EXPECT_EQ(b.bridge->getRelocatorConfig().Relocator.mapperStereo, c.stereo);
        EXPECT_TRUE(b.bridge->getMapId().isValid());
        EXPECT_NE(b.bridge->getMapClientId(), SLAM::Mapper::INVALID_MAP_CLIENT_ID);
        EXPECT_FALSE(b.bridge->isLoggingToJSON());
    }
}

// The rows fit this rule: a trailing .json is dropped and Mapper.json is appended to what is left.
// A directory part is kept, and an empty name gives just Mapper.json.
TEST(MapperBridgeSetup, TheMapperLogSitsBesideTheTrackersLog) {
    const struct {
        const char* configured;
        const char* expected;
    } cases[] = {{"log.json", "logMapper.json"}, {"run/x.json", "run/xMapper.json"}, {"ab", "abMapper.json"},
                 {"", "Mapper.json"}};
    for (const auto& c : cases)
        EXPECT_EQ(MapperBridgeSupport::mapperJSONLogName(c.configured), c.expected) << c.configured;

    // Per process: the sanitizer builds may run this test at the same time.
    const std::string stem = ::testing::TempDir() + "bridge" + std::to_string(::getpid());
    const std::string name = stem + ".json";
    Sequence s("<Root><Vesk><SLAM><Mapper synchronousMode=\"true\"><Stereo enabled=\"false\"/></Mapper></SLAM></Vesk>"
               "<SFConfig><Logging logToJSON=\"true\" JSONfilename=\"" + name + "\"/></SFConfig></Root>");
    ASSERT_TRUE(s.b.initialised);
    EXPECT_TRUE(s.b.bridge->isLoggingToJSON());
    const std::string logName = stem + "Mapper.json";
    EXPECT_EQ(s.b.bridge->getJSONFileName(), logName);
    // This keyframe and the plain frame after it give the log its header and its frame records.
    // The bridge is still alive when the file is read, so the text must have reached the file by
    // then without waiting for the destructor.
    s.startMap();
    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    // A header record of names, then one record per frame with the map's keyframe ids.
    std::FILE* f = std::fopen(logName.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;)
        text.append(buffer, n);
    std::fclose(f);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '{');
    const size_t header = text.find("TimingKPIsVIOMappingnames");
    // A missing header would make find return npos, and this comparison would then pass by itself;
    // the check for npos below closes that gap.
    EXPECT_LT(text.find("\"t\""), header) << "the time stamp leads the header";
    const size_t record = text.find("\"SliceKfIds\"");
    EXPECT_NE(header, std::string::npos);
    EXPECT_NE(record, std::string::npos);
    EXPECT_LT(header, record);
    // The name contains the process id, so files left behind would pile up in the temporary
    // directory.
    std::remove(logName.c_str());
}

TEST(MapperBridgeSetup, TheBoundariesOfAPinholeCameraAreSpannedByItsEdgeSamples) {
    CamModel::CameraModel<float> pinhole = AR::CV::Testing::makeRadialModel();
    pinhole.mRadialCoeffs = {0, 0, 0, 0, 0, 0};
    // The set-up below prints to standard output; capturing it keeps the test log readable. Each
    // capture has to be ended by GetCapturedStdout before another one can start.
    testing::internal::CaptureStdout();
    // Has to follow the change of the coefficients, so that the valid range is worked out for the
    // undistorted model.
    pinhole.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    Bridge b("<Root/>", 10, makeRig(pinhole, SE3Pose()));
    ASSERT_TRUE(b.initialised);
    const AR::Math::Rectangle<float>& r = b.bridge->getCameraBoundaries();
    // Principal point (320, 240), focal length 400. The corners lie at the
    // edge of the undistortion table and drop out; the edge samples (0, H - 1),
    // (W - 1, 0), (W / 2, 0) and (W / 2, H - 1) span the rectangle.
    EXPECT_NEAR(r.minX, -320.f / 400.f, 1e-4f);
    EXPECT_NEAR(r.minY, -240.f / 400.f, 1e-4f);
    // The last column is 639, so the right edge is (639 - 320) / 400 = 0.7975, slightly less than
    // the 0.8 on the left. The bottom edge is likewise (479 - 240) / 400 = 0.5975.
    EXPECT_NEAR(r.maxX, 319.f / 400.f, 1e-4f);
    EXPECT_NEAR(r.maxY, 239.f / 400.f, 1e-4f);
}

TEST(MapperBridgeSequence, TheFirstKeyframeStartsTheMapAndItsPointsComeBackAsTheSlice) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    // The scene's constructor has already asked for data once; an offset of -1 tells the tracker
    // that no slice exists.
    EXPECT_EQ(s.data->mapPointsDataOffset, -1) << "nothing published before a map exists";
    s.startMap();
    EXPECT_TRUE(s.b.bridge->isMappingStarted());
    EXPECT_EQ(s.b.size().numKeyframes, 1u);
    EXPECT_EQ(s.b.size().numMapPoints, 48u);
    EXPECT_EQ(s.b.bridge->getFrameToKeyframe().size(), 1u);

    // An assertion, because slice() uses this offset as an index.
    ASSERT_EQ(s.data->mapPointsDataOffset, 0);
    ASSERT_EQ(s.data->mapPointsDataSize, 48u);
    EXPECT_EQ(s.data->updateCount, 1u);
    EXPECT_EQ(s.data->keyframes.size(), 1u);
    EXPECT_EQ(s.data->idSet.size(), 48u);
    // Every slice point is one of the scene's points, each met once.
    std::vector<int> met(48, 0);
    for (const auto& p : s.slice()) {
        EXPECT_EQ(s.data->idSet.count(int32_t(p.first)), 1u);
        for (size_t i = 0; i < 48; ++i) {
            const AR::Math::Vec3F d = p.second - s.points[i];
            // The slice gives map ids instead of scene indices, so points are matched by position.
            // The scene's points lie at least 0.2 apart, so a radius of 0.001 cannot match two of
            // them.
            if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < 1e-3f)
                ++met[i];
        }
    }
    // A count of 0 means a point was lost, 2 that it was published twice.
    for (size_t i = 0; i < 48; ++i)
        EXPECT_EQ(met[i], 1) << "point " << i;
    const MapPointData& first = s.data->mapPointsData[0u];
    EXPECT_TRUE(first.bestObservation.image);
    EXPECT_EQ(first.bestObservation.frameId.getTimestamp(), s.t) << "the keyframe's image";
    EXPECT_EQ(first.observations.size(), 1u);
    // The observation's poses are the keyframe's (no rolling shutter): T_cw at x = 0.
    EXPECT_NEAR(first.bestObservation.worldToCamera.translation()[0], 0.f, 1e-6f);
}

TEST(MapperBridgeSequence, SlicesAlternateBetweenTheHalvesAndEachIsPublishedOnce) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    ASSERT_EQ(s.data->mapPointsDataOffset, 0);
    // The later frames go on using this copy, so their features do not depend on which slice was
    // retrieved last.
    const auto tracked = s.slice();
    const uint32_t count = s.data->updateCount;

    // A move of 0.15 from the pose of the first slice is past the threshold, so a new slice is cut
    // even though no keyframe is added.
    s.frame(0.15f, false, s.features(Sequence::worldToCamera(0.15f), {}, tracked));
    EXPECT_EQ(s.b.bridge->getSightings().size(), tracked.size()) << "one sighting per tracked point";
    s.b.bridge->retrieveMapperData(s.data.get());
    // The second half of the 4000 entries begins at 2000. Writing there leaves the first half,
    // which the tracker may still be reading, as it was.
    EXPECT_EQ(s.data->mapPointsDataOffset, 2000);
    EXPECT_EQ(s.data->mapPointsDataSize, 48u);
    EXPECT_EQ(s.data->updateCount, count + 1);

    // A repeated retrieval must change neither offset nor count, because the tracker recognises a
    // new slice by the count.
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->mapPointsDataOffset, 2000) << "nothing new: the record keeps its slice";
    EXPECT_EQ(s.data->updateCount, count + 1);

    // Less than the 0.1 move threshold and no map change: no new slice.
    s.frame(0.2f, false, s.features(Sequence::worldToCamera(0.2f), {}, tracked));
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->updateCount, count + 1);

    // The last slice was cut at 0.15, so the camera is now 0.2 away from it and the writer goes
    // back to the first half.
    s.frame(0.35f, false, s.features(Sequence::worldToCamera(0.35f), {}, tracked));
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->mapPointsDataOffset, 0);
    EXPECT_EQ(s.data->updateCount, count + 2);
    std::vector<std::pair<uint32_t, AR::Math::Vec3F>> again = s.slice();
    EXPECT_EQ(again.size(), tracked.size());
}

TEST(MapperBridgeSequence, AKeyframeWithTrackedAndNewPointsGrowsTheMap) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    const auto tracked = s.slice();
    std::vector<size_t> second;
    for (size_t i = 48; i < 96; ++i)
        second.push_back(i);
    // The keyframe carries both kinds of features: the 48 known points tie it to the map, and the
    // second plane offers new candidates.
    s.frame(0.3f, true, s.features(Sequence::worldToCamera(0.3f), second, tracked));
    EXPECT_EQ(s.b.size().numKeyframes, 2u);
    // Only growth is required, since not every candidate has to be in view or become a map point.
    EXPECT_GT(s.b.size().numMapPoints, 48u);
    EXPECT_EQ(s.b.bridge->getFrameToKeyframe().size(), 2u);
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->keyframes.size(), 2u);
    EXPECT_GT(s.data->mapPointsDataSize, 48u);
}

// A single request yields two keyframes here, one for each camera, so both the map size and the
// frame table must show 2.
TEST(MapperBridgeSequence, AStereoKeyframeIsRecordedUnderBothImages) {
    Sequence s("<Root><Vesk><SLAM><Mapper synchronousMode=\"true\"/></SLAM></Vesk></Root>");
    ASSERT_TRUE(s.b.initialised);
    ASSERT_EQ(s.cameras(), 2u);
    s.startMap();
    EXPECT_TRUE(s.b.bridge->isMappingStarted());
    ASSERT_EQ(s.b.size().numKeyframes, 2u) << "one keyframe per camera";
    const auto& frames = s.b.bridge->getFrameToKeyframe();
    ASSERT_EQ(frames.size(), 2u);
    // The key is twice the time stamp plus the camera index, which gives the two images of one
    // instant different keys: 2t for the left and 2t + 1 for the right.
    const auto left = frames.find(2 * s.t), right = frames.find(2 * s.t + 1);
    ASSERT_NE(left, frames.end());
    ASSERT_NE(right, frames.end());
    // The two keyframes of a pair get consecutive ids, the left one first.
    EXPECT_EQ(right->second, left->second + 1);
}

TEST(MapperBridgeSequence, ARefinedCalibrationReachesTheTrackerOnce) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    EXPECT_TRUE(s.data->cameraCalibrations.empty()) << "the rig's own calibration is not handed back";

    auto refined = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(
        AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::ONLINE_CALIBRATION, 3));
    refined->setupEmptyCalibrationWithDefaultIds(1);
    // The camera is converted from the rig's own, so the delivery cannot depend on changed
    // intrinsics.
    ASSERT_TRUE(toFloatCamera(s.b.rig[0u], (*refined)[0u]));
    s.b.bridge->getMapper()->setCameras(s.b.bridge->getMapId(), refined);
    // Setting the calibration in the mapper does not hand it to the tracker by itself; a frame has
    // to pass through postTrack and the data has to be retrieved.
    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    s.b.bridge->retrieveMapperData(s.data.get());
    ASSERT_EQ(s.data->cameraCalibrations.size(), 1u);
    EXPECT_EQ(s.data->calibrationOrigin.getOrigin(), AR::CV::CalibrationInfo::ONLINE_CALIBRATION);
    EXPECT_EQ(s.data->calibrationOrigin.getVersion(), 3);

    // The next retrieval has to empty the list again, or the tracker would apply the same
    // calibration a second time.
    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_TRUE(s.data->cameraCalibrations.empty()) << "delivered once";
}

// ---- anchors and map files

TEST(MapperBridgeAnchors, AnAnchorIsListedPublishedAndRemovedOnce) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    const SE3Pose pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.5f, -0.25f, 2.f));
    const AR::Common::UUID id = s.b.bridge->addAnchor(pose);
    ASSERT_NE(id, SLAM::SourceAnchor::InvalidId);
    // The bridge's own list shows the anchor at once. The tracker's record gets it only with the
    // next frame and retrieval, as checked further down.
    std::vector<AnchorPoint> anchors = s.b.bridge->getAnchorData();
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0].id, id);
    EXPECT_NEAR(anchors[0].pose.translation()[0], 0.5f, 1e-6f);
    EXPECT_NEAR(anchors[0].pose.translation()[1], -0.25f, 1e-6f);

    const int32_t before = s.data->anchorDataOffset;
    ASSERT_NE(before, -1) << "the map's first revision published its (empty) anchor list";
    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    s.b.bridge->retrieveMapperData(s.data.get());
    // Anchors also alternate between two halves, here of 100 entries each, so the new list lies in
    // the half that was not in use before.
    ASSERT_EQ(s.data->anchorDataOffset, before == 0 ? 100 : 0);
    ASSERT_EQ(s.data->anchorDataSize, 1u);
    EXPECT_EQ(s.data->anchorData[uint32_t(s.data->anchorDataOffset)].id, id);

    EXPECT_TRUE(s.b.bridge->removeAnchor(id));
    EXPECT_TRUE(s.b.bridge->getAnchorData().empty());
    EXPECT_FALSE(s.b.bridge->removeAnchor(id)) << "no such anchor any more";

    // An empty list has to be published like any other; if it were skipped, the tracker would keep
    // showing the removed anchor.
    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->anchorDataOffset, before) << "the other half";
    EXPECT_EQ(s.data->anchorDataSize, 0u) << "the removal reaches the tracker";
}

// The limit of 100 equals the size of one anchor half, so a full list still fits. The 101st
// request gets the invalid id and leaves the list as it was.
TEST(MapperBridgeAnchors, TheHundredthAnchorIsTheLast) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    Bridge& b = s.b;
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(b.bridge->addAnchor(SE3Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(float(i), 0.f, 0.f))),
                  SLAM::SourceAnchor::InvalidId)
            << i;
    EXPECT_EQ(b.bridge->addAnchor(SE3Pose()), SLAM::SourceAnchor::InvalidId);
    EXPECT_EQ(b.bridge->getAnchorData().size(), 100u);
}

TEST(MapperBridgeMapFiles, ASavedMapLoadsIntoASecondBridgeWithItsKeyframesAndPoints) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    FileMap::FMapData saved;
    ASSERT_TRUE(s.b.bridge->saveMap(saved));
    // Built from the address and size of the saved data, as a file read from storage would be. The
    // saved object stays in scope for as long as this one is used.
    const FileMap::FMapData file(saved.addr(), saved.size());
    ASSERT_TRUE(file.isValid());
    EXPECT_EQ(file.getFMap()->sourceMap()->keyframes()->size(), 1u);
    EXPECT_EQ(file.getFMap()->sourceMap()->mapPoints()->size(), 48u);

    Sequence target;
    ASSERT_TRUE(target.b.initialised);
    // The target gets a map of its own first, so the load has to add to existing content.
    target.startMap();
    ASSERT_TRUE(target.b.bridge->loadMap(file, 1));
    EXPECT_EQ(target.b.size().numKeyframes, 2u) << "its own and the loaded one";
    // Both maps hold the same 48 positions, and all 96 points remain: loading does not merge
    // points that coincide.
    EXPECT_EQ(target.b.size().numMapPoints, 96u);
}

TEST(MapperBridgeMapFiles, AnAnchorFileHoldsExactlyThatAnchor) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    // Two more keyframes and their planes, so that the anchor is cut out of a map larger than its
    // first keyframe.
    s.grow(2);
    const AR::Common::UUID id = s.b.bridge->addAnchor(SE3Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.f, 0.f, 2.f)));
    ASSERT_NE(id, SLAM::SourceAnchor::InvalidId);
    FileMap::FMapData data;
    ASSERT_TRUE(s.b.bridge->saveAnchor(id, data));
    ASSERT_EQ(data.getFMap()->anchorData()->anchors()->size(), 1u);
}

// ---- the slice cut from a map copy

// A keyframe image stack of one 64 x 48 image at time t.
AR::CV::ImageStackT::Ptr stackAt(int64_t t) {
    AR::CV::Image8 image(AR::Math::Vec2I(64, 48), static_cast<unsigned char>(7), AR::Common::MEMORY_ALIGNMENT_16);
    // Slices report this time as the frame id of the image, so each stack is given its own.
    image.setDataTimestamp(t);
    SLAM::ImagePyramid pyramid;
    pyramid.setup(1, 0.5f, true, AR::CV::CamImageId("left"));
    pyramid.setImage(image);
    return AR::CV::ImageStackT::create(pyramid);
}

// A map copy of one keyframe at the origin (time 7000, component 3) seeing
// every point at the image centre.
struct SliceMap {
    Testing::MapCopyFixture fixture;
    explicit SliceMap(const std::vector<std::pair<uint32_t, AR::Math::Vec3F>>& points) {
        SLAM::Keyframe& k = fixture.addKeyframe(5, SE3Pose());
        // The keyframe needs an image stack, because extractObservation refuses a keyframe without
        // one.
        k.cameraImage = stackAt(7000);
        k.mapComponent = 3;
        // Counts up so that each point's observation has its own id; 16 bits are enough for the at
        // most 3000 points of these tests.
        uint16_t obs = 0;
        for (const auto& p : points)
            fixture.addPoint({p.first, p.second, {{5, AR::Math::Vec2F(320.f, 240.f), obs++}}});
        fixture.finish();
    }
    const SLAM::Map& map() const { return fixture.map; }
};

// Puts every point at the same place, hence into the same grid cell, and numbers them without
// gaps. A test can therefore tell from an id how many points came before it.
std::vector<std::pair<uint32_t, AR::Math::Vec3F>> pointsAt(uint32_t n, const AR::Math::Vec3F& p, uint32_t firstId = 1) {
    std::vector<std::pair<uint32_t, AR::Math::Vec3F>> out;
    for (uint32_t i = 0; i < n; ++i)
        out.emplace_back(firstId + i, p);
    return out;
}

// The first 1500 points are taken wherever they fall; after that a full cell refuses more. Of 3000
// points in one cell 1500 remain, while 1000 all pass. Points beyond the right edge are not
// clamped into the grid and end at 1501, whereas those far to the left count for column 0 and stop
// at 1500.
TEST(MapperBridgeSlice, TheGridLimitsDensityOnlyPastTheFirst1500Points) {
    const struct {
        const char* name;
        uint32_t count;
        AR::Math::Vec3F position;
        uint32_t written;
    } cases[] = {
        {"3000 in one cell", 3000, AR::Math::Vec3F(0.f, 0.f, 2.f), 1500},
        {"2500 beyond the right edge", 2500, AR::Math::Vec3F(50.f, 0.f, 2.f), 1501},
        // x / z below left - 0.25 clamps to column 0: still inside the grid.
        {"2500 far left", 2500, AR::Math::Vec3F(-50.f, 0.f, 2.f), 1500},
        {"1000 in one cell", 1000, AR::Math::Vec3F(0.f, 0.f, 2.f), 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge for each row: its first slice goes into the first half, which lets the
        // check of the last id index the array without an offset.
        Bridge b;
        ASSERT_TRUE(b.initialised);
        SliceMap m(pointsAt(c.count, c.position));
        auto data = std::make_unique<MapperData>();
        b.bridge->populateSliceData(m.map(), SE3Pose(), *data);
        // Checked on the writer's side before the retrieval, so a wrong count can be told from a
        // wrong hand-over.
        EXPECT_EQ(b.bridge->getMapperDataStatus().mapPointsDataSize.load(), c.written);
        // Both halves are allocated up front, 2000 entries each, whatever the size of the slice.
        EXPECT_EQ(data->mapPointsData.size(), 4000u);
        b.bridge->retrieveMapperData(data.get());
        EXPECT_EQ(data->mapPointsDataSize, c.written);
        EXPECT_EQ(data->idSet.size(), c.written);
        EXPECT_EQ(data->mapComponentId, 3u) << "the component of the first point's keyframe";
        EXPECT_EQ(data->keyframes.size(), 1u);
        // The points go in map order: ids 1 .. written.
        EXPECT_EQ(data->mapPointsData[c.written - 1].id, c.written);
    }
}

// The centre cell uses up the 1500 free places, and five points in each of the other cells then
// pass the density limit. What ends the slice is the capacity of the half.
TEST(MapperBridgeSlice, TwoThousandPointsFillAHalf) {
    Bridge b;
    ASSERT_TRUE(b.initialised);
    // 1500 in the centre cell, then 600 spread 5 per cell over 120 other cells.
    std::vector<std::pair<uint32_t, AR::Math::Vec3F>> points = pointsAt(1500, AR::Math::Vec3F(0.f, 0.f, 2.f));
    const AR::Math::Rectangle<float>& r = b.bridge->getCameraBoundaries();
    // The grid has 16 columns and 12 rows over the camera boundaries widened by 0.25 on every
    // side, hence the extra 0.5 in the numerators.
    const float cellW = (r.maxX + 0.5f - r.minX) / 16.f, cellH = (r.maxY + 0.5f - r.minY) / 12.f;
    uint32_t id = 1501;
    for (int cell = 0; cell < 120; ++cell) {
        const int col = cell % 12, row = cell / 12;  // columns 0 .. 11, rows 0 .. 9
        const float x = r.minX - 0.25f + (float(col) + 0.5f) * cellW;
        const float y = r.minY - 0.25f + (float(row) + 0.5f) * cellH;
        // At most two columns and two rows have their centres this close to the axis, so no more
        // than four cells are skipped. At least 116 x 5 = 580 points are added to the 1500, enough
        // to overfill the half.
        if (std::fabs(x) < cellW && std::fabs(y) < cellH)
            continue;  // not the centre cell
        for (int k = 0; k < 5; ++k)
            points.emplace_back(id++, AR::Math::Vec3F(2.f * x, 2.f * y, 2.f));
    }
    ASSERT_GE(points.size(), 2000u);
    SliceMap m(points);
    auto data = std::make_unique<MapperData>();
    b.bridge->populateSliceData(m.map(), SE3Pose(), *data);
    b.bridge->retrieveMapperData(data.get());
    EXPECT_EQ(data->mapPointsDataSize, 2000u);
    // The last entry of the half carries id 2000, so none of the first 2000 points was refused by
    // the grid.
    EXPECT_EQ(data->mapPointsData[1999].id, 2000u) << "the rest is not visited";
}

// The first row puts 8 before 6 and ends with 11: a smaller even id does not lower the result, and
// a larger odd one is ignored. Without any even id the result is 0. The last row uses the largest
// even number that fits a signed 32-bit integer.
TEST(MapperBridgeSlice, OnlyEvenIdsRaiseTheLargestEvenId) {
    const struct {
        std::vector<uint32_t> ids;
        uint32_t maxEven;
    } cases[] = {{{3, 8, 5, 6, 11}, 8u}, {{1, 3, 5}, 0u}, {{0x7FFFFFFEu, 4}, 0x7FFFFFFEu}};
    for (const auto& c : cases) {
        Bridge b;
        ASSERT_TRUE(b.initialised);
        std::vector<std::pair<uint32_t, AR::Math::Vec3F>> points;
        for (uint32_t id : c.ids)
            points.emplace_back(id, AR::Math::Vec3F(0.f, 0.f, 2.f));
        SliceMap m(points);
        auto data = std::make_unique<MapperData>();
        b.bridge->populateSliceData(m.map(), SE3Pose(), *data);
        b.bridge->retrieveMapperData(data.get());
        EXPECT_EQ(data->maxEvenId, c.maxEven);
    }
}

TEST(MapperBridgeSlice, ALoopClosureCorrectsThePoseOnce) {
    Bridge b;
    ASSERT_TRUE(b.initialised);
    SliceMap m(pointsAt(4, AR::Math::Vec3F(0.f, 0.f, 2.f)));
    const SE3Pose lc(AR::Math::SO3<float>(AR::Math::Vec3F(0.f, 0.1f, 0.f)), AR::Math::Vec3F(0.2f, 0.f, 0.f));
    // Revision 1 is new to a fresh bridge, and that is what makes it apply the transform.
    m.fixture.map.mapInfo.lcRev = 1;
    m.fixture.map.mapInfo.lcTransform = lc;
    const SE3Pose pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.f, 0.f, 0.5f));
    auto data = std::make_unique<MapperData>();
    b.bridge->populateSliceData(m.map(), pose, *data);
    b.bridge->retrieveMapperData(data.get());
    EXPECT_EQ(data->lcRevision, 1u);
    // A world point through the corrected pose: the old pose of the point moved back by the loop correction.
    const AR::Math::Vec3F q(0.3f, -0.2f, 1.f);
    const AR::Math::Vec3F expected = pose * (lc.inverse() * q);
    // The poses are compared by what they do to a point, which takes in rotation and translation
    // together. The slice pose has to be pose * lc^-1, while the alignment pose is lc^-1 alone.
    const AR::Math::Vec3F got = data->slicePose * q;
    const AR::Math::Vec3F alignedPoint = data->alignmentPose * q;
    const AR::Math::Vec3F alignedExpected = lc.inverse() * q;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-5f);
        EXPECT_NEAR(alignedPoint[i], alignedExpected[i], 1e-5f);
    }
    // The same revision again leaves the slice pose as it was.
    const SE3Pose before = data->slicePose;
    b.bridge->populateSliceData(m.map(), SE3Pose(), *data);
    b.bridge->retrieveMapperData(data.get());
    EXPECT_NEAR((data->slicePose * q)[0], (before * q)[0], 1e-6f);
}

TEST(MapperBridgeSlice, RollingShutterMovesTheObservationPoseByTheRowOffset) {
    Bridge b;
    ASSERT_TRUE(b.initialised);
    SLAM::Keyframe keyframe;
    keyframe.cameraImage = stackAt(1);
    keyframe.pose = SE3Pose(AR::Math::SO3<float>(AR::Math::Vec3F(0.f, 0.2f, 0.f)), AR::Math::Vec3F(0.1f, 0.f, 0.3f));
    // This keyframe does not come from the fixture, so its inverse has to be set by hand; the
    // corrected pose is built on it.
    keyframe.inversePose = keyframe.pose.inverse();
    // Velocities are per image row. Over the 100 rows between reference and observation they make
    // a turn of 0.1 rad about z and a shift of 0.02 along x.
    keyframe.velocity.angular = AR::Math::Vec3F(0.f, 0.f, 0.001f);
    keyframe.velocity.linear = AR::Math::Vec3F(0.0002f, 0.f, 0.f);
    // A reference into the rig that the bridge was built on, so switching the correction on here
    // changes what extractObservation does.
    AR::CV::RollingShutterCorrector<float>& rs = b.rig[0u].getRSCorrector();
    rs.setReferenceRow(240.f);
    SLAM::MapPoint::Observation o;
    o.location = AR::Math::Vec2F(100.f, 340.f);  // 100 rows below the reference

    MapObservation plain;
    ASSERT_TRUE(b.bridge->extractObservation(plain, keyframe, o));
    EXPECT_TRUE(plain.image);
    EXPECT_EQ(plain.pixel[1], 340.f);
    const AR::Math::Vec3F q(0.4f, -0.3f, 2.f);
    const auto expectNear = [&](const SE3Pose& a, const SE3Pose& e) {
        const AR::Math::Vec3F x = a * q, y = e * q;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(x[i], y[i], 1e-5f);
    };
    expectNear(plain.worldToCamera, keyframe.pose);

    rs.rsCorrectionEnable = true;
    MapObservation corrected;
    ASSERT_TRUE(b.bridge->extractObservation(corrected, keyframe, o));
    // Rodrigues of 100 x the angular velocity, translation 100 x the linear one.
    const SE3Pose delta(AR::Math::SO3<float>(AR::Math::Vec3F(0.f, 0.f, 0.1f)), AR::Math::Vec3F(0.02f, 0.f, 0.f));
    // The motion is applied on the right of the camera-to-world pose, that is, in the camera's own
    // frame. The order matters, because the keyframe is rotated about y.
    expectNear(corrected.cameraToWorld, keyframe.inversePose * delta);
    expectNear(corrected.worldToCamera, (keyframe.inversePose * delta).inverse());

    // With an offset of zero rows the motion is the identity, so the keyframe's own pose has to
    // come back even with the correction on.
    o.location[1] = 240.f;  // on the reference row
    ASSERT_TRUE(b.bridge->extractObservation(corrected, keyframe, o));
    expectNear(corrected.worldToCamera, keyframe.pose);
    rs.rsCorrectionEnable = false;

    keyframe.cameraImage = AR::CV::ImageStackT::Ptr();
    EXPECT_FALSE(b.bridge->extractObservation(corrected, keyframe, o)) << "no image stack, no observation";
}

// ---- tracking results, keyframe requests and the mapper condition

TEST(MapperBridgeTrackingResults, OnlyPointsOfTheCopyAreObservedAndNewPointsBecomeCandidates) {
    Bridge b;
    ASSERT_TRUE(b.initialised);
    // The copy holds the ids 10, 11 and 12. Only the first two are reported as tracked below; 12
    // remains as a point without a feature.
    SliceMap m(pointsAt(3, AR::Math::Vec3F(0.f, 0.f, 2.f), 10));
    FeaturesDataVIOtoSLAM features;
    const auto add = [&](uint32_t id, uint32_t link) {
        MapPointFeatureData f;
        f.mapPointId = id;
        f.mapPointLink = link;
        f.observation = AR::Math::Vector<float, 4>(320.f, 240.f, 0.f, 0.f);
        f.position = AR::Math::Vec3F(0.f, 0.f, 2.f);
        features.push_back(f);
    };
    add(10, 10);
    add(11, 11);
    add(99, 99);  // not in the copy: dropped
    // No link to a map point makes this feature a candidate, and its id 500 comes back as the
    // candidate's VIOid.
    add(500, MapPointFeatureData::NO_MAP_POINT);
    Results results;
    SLAM::KeyframeCreatorCommand_Selector selector;
    ASSERT_TRUE(b.bridge->makeOnlyTrackingResults(true, results, features, m.map(), selector, 0, 7u));
    ASSERT_TRUE(selector.trackingResults);
    EXPECT_EQ(selector.trackingResults->observedMapPoints.size(), 2u);
    ASSERT_EQ(selector.trackingResults->mapPointCandidates.size(), 1u);
    EXPECT_EQ(selector.trackingResults->mapPointCandidates[0].VIOid, 500);
    // Every feature lies at z = 2 and the pose is left at its default, so the mean has to be 2
    // exactly.
    EXPECT_FLOAT_EQ(selector.trackingResults->meanTrackedDepth, 2.f);
    EXPECT_EQ(selector.trackingResults->lcRevision, 7u) << "the post-track number rides along";
    EXPECT_TRUE(selector.trackingResults->mapPointIds.empty()) << "with the flag set no untested points";

    // A second selector, so that nothing filled in by the first call can be taken for a result of
    // this one. Without the flag all three points of the copy are listed, 10 and 11 included.
    SLAM::KeyframeCreatorCommand_Selector unflagged;
    ASSERT_TRUE(b.bridge->makeOnlyTrackingResults(false, results, features, m.map(), unflagged, 0, 7u));
    EXPECT_EQ(unflagged.trackingResults->mapPointIds.size(), 3u) << "none sighted this frame: all visible";
}

TEST(MapperBridgeTrackingResults, APointSeenTwiceGivesOneSightingTowardsTheCamera) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    auto tracked = s.slice();
    ASSERT_FALSE(tracked.empty());
    // Repeats the first point, as happens when two features follow the same map point. It has to
    // add no second sighting, hence one fewer than the features sent.
    tracked.push_back(tracked[0]);
    s.frame(0.15f, false, s.features(Sequence::worldToCamera(0.15f), {}, tracked));
    const SLAM::MapPoint::SightingVector& sightings = s.b.bridge->getSightings();
    EXPECT_EQ(sightings.size(), tracked.size() - 1);
    // Camera centre (0.15, 0, 0): the unit vector from the point to it.
    const AR::Math::Vec3F d = AR::Math::Vec3F(0.15f, 0.f, 0.f) - tracked[0].second;
    const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (const SLAM::MapPoint::Sighting& sg : sightings) {
        // Only the repeated point has its direction checked; the other sightings count towards the
        // size alone.
        if (sg.mapPointUniqueId != tracked[0].first)
            continue;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(sg.direction[i], d[i] / n, 1e-5f);
    }
}

// Each row leaves out one thing a keyframe needs, while the second plane supplies candidates that
// could be added. The map and the frame table both have to stay at the one keyframe from the
// start.
TEST(MapperBridgeKeyframes, RefusedFramesAddNoKeyframe) {
    const struct {
        const char* name;
        bool keyframe;
        bool frameIds;
        const char* logged;
    } cases[] = {
        {"not a keyframe", false, true, nullptr},
        {"no frame id", true, false, "MapperBridge::procAddKeyframe: too few frame ids for 1 cameras; no keyframe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sequence s;
        ASSERT_TRUE(s.b.initialised);
        s.startMap();
        const ImgPyramids pyramids = frameAt(s.t + 1);
        Results results;
        results.keyframePose = Sequence::worldToCamera(0.5f);
        results.isKeyframe = c.keyframe;
        std::vector<size_t> second;
        for (size_t i = 48; i < 96; ++i)
            second.push_back(i);
        FrameIdSmallVector ids;
        if (c.frameIds)
            ids.push_back(FrameId(s.t + 1, 0));
        // Created after the map is started, so messages from the set-up cannot satisfy the check.
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        s.b.bridge->postTrack(false, pyramids, results, s.features(results.keyframePose, second, {}), ids, 0u, s.b.rig);
        EXPECT_EQ(s.b.size().numKeyframes, 1u);
        EXPECT_EQ(s.b.bridge->getFrameToKeyframe().size(), 1u);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

// The starting keyframe counts as the first. Of the nine requests that follow, the third and the
// sixth are added, which brings the map to 3. The ninth would be next in step, but the limit of 3
// stops it and gives the second message.
TEST(MapperBridgeKeyframes, TheLargeMapTestAddsEveryThirdKeyframeUpToItsLimit) {
    Sequence s("<Root><Vesk><SLAM><Mapper synchronousMode=\"true\"><Stereo enabled=\"false\"/>"
               "<LargeMapCreationTest enabled=\"true\" keyframeSteps=\"3\" maxKeyframes=\"3\"/></Mapper></SLAM>"
               "</Vesk></Root>");
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    std::vector<uint32_t> keyframes;
    for (int k = 1; k <= 9; ++k) {
        std::vector<size_t> fresh;
        // Requests 1 to 3 offer plane 1, 4 to 6 plane 2 and 7 to 9 plane 3, so every keyframe that
        // is due brings points the map does not have yet.
        const size_t plane = size_t(1 + (k - 1) / 3);
        for (size_t i = 48 * plane; i < 48 * (plane + 1); ++i)
            fresh.push_back(i);
        const float x = 0.1f * float(k);
        s.frame(x, true, s.features(Sequence::worldToCamera(x), fresh, s.slice()));
        s.b.bridge->retrieveMapperData(s.data.get());
        keyframes.push_back(s.b.size().numKeyframes);
    }
    const std::vector<uint32_t> expected = {1, 1, 2, 2, 2, 3, 3, 3, 3};
    EXPECT_EQ(keyframes, expected);
    // The number before the slash is the count before the addition: the map holds one keyframe at
    // that time.
    EXPECT_TRUE(log.contains("MapperBridge::postTrack() - adding keyframe (1/3)"));
    EXPECT_TRUE(log.contains("MapperBridge::postTrack() - map has maximum number of keyframes set for "
                             "LargeMapCreationTest. Not adding more..."));
}

TEST(MapperBridgeKeyframes, TooFewNewPointsLeaveTheMapUnstartedButCountTheRequest) {
    // One more than the 48 points that a scene plane offers, so the request fails by a single
    // point.
    Bridge b(kSyncMono, 49);
    ASSERT_TRUE(b.initialised);
    Sequence s;  // for its scene helpers only
    std::vector<size_t> first;
    for (size_t i = 0; i < 48; ++i)
        first.push_back(i);
    const ImgPyramids pyramids = frameAt(5);
    Results results;
    results.isKeyframe = true;
    FrameIdSmallVector ids;
    ids.push_back(FrameId(5, 0));
    b.bridge->postTrack(false, pyramids, results, s.features(SE3Pose(), first, {}), ids, 0u, b.rig);
    // A start that is refused leaves nothing behind: mapping is not marked as started, and the map
    // holds no keyframe.
    EXPECT_FALSE(b.bridge->isMappingStarted());
    EXPECT_EQ(b.size().numKeyframes, 0u);
    EXPECT_EQ(b.bridge->getFrameInfo().frameNumber, 0) << "the request still advanced the sequence number";
}

// The pose is given as camera to world, the reverse of worldToCamera used for frames, so its
// translation is the camera centre. With the only keyframe at the origin, the distance is the
// length of that translation.
TEST(MapperBridgeCondition, TheDistanceIsMeasuredToTheNearestKeyframe) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    // Camera to world, 1.5 to the right of the keyframe at the origin.
    const MapperCondition far = s.b.bridge->getMapperCondition(
        SE3Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(1.5f, 0.f, 0.f)), 0);
    EXPECT_NEAR(far.keyframeDistance.distance, 1.5f, 1e-4f);
    EXPECT_FALSE(far.secondFlag);
    const MapperCondition near = s.b.bridge->getMapperCondition(SE3Pose(), 0);
    EXPECT_NEAR(near.keyframeDistance.distance, 0.f, 1e-4f);
}

TEST(MapperBridgeAnchors, ThePointCloudStopsAtItsCapacityInTheMappersOrder) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    // The caller owns the buffers, and each cloud carries its buffer's capacity as the last field.
    // One buffer has room for all 48 points, the other for only 10.
    std::vector<tracker_6dof_mappoint> all(200), few(10);
    PointCloud full{0, 0, all.data(), uint32_t(all.size())};
    PointCloud part{0, 0, few.data(), uint32_t(few.size())};
    ASSERT_TRUE(s.b.bridge->updatePointCloud(full));
    ASSERT_TRUE(s.b.bridge->updatePointCloud(part));
    // The number of points written, not the capacity of 200, so a reader knows where the valid
    // entries end.
    EXPECT_EQ(full.numPoints, 48u);
    ASSERT_EQ(part.numPoints, 10u);
    // The shorter cloud has to be the beginning of the longer one: the capacity cuts the list off
    // and does not change which points come first.
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(part.points[i].id, full.points[i].id);
        EXPECT_EQ(part.points[i].translation[2], full.points[i].translation[2]);
    }
}

} // namespace
} // namespace VIO
