// The Tracker 3.5 mapper bridge over its real mapper in synchronous mode: the
// set-up and its refusals, a short tracked sequence over known points that
// starts and grows the map, the slices handed over in alternating halves,
// anchors, and a saved map loaded into a second bridge.
#include "Tracker3_5/MapperBridge.h"

#include "VIO/MapperBridgeSupport.h"

#include "OutStateTestScene.h"

#include "FileMap/FMapData.h"

#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace VIO {
namespace {

using Testing::Rig;
using Testing::makeRig;

const char* kSyncMono = "<Root><Vesk><SLAM><Mapper synchronousMode=\"true\"><Stereo enabled=\"false\"/></Mapper>"
                        "</SLAM></Vesk></Root>";

std::unique_ptr<AR::Common::ConfigNode> configFrom(const std::string& xml) {
    auto node = std::make_unique<AR::Common::ConfigNode>();
    EXPECT_TRUE(node->setFromXMLString(xml.c_str())) << xml;
    return node;
}

struct Bridge {
    Rig rig;
    std::unique_ptr<AR::Common::ConfigNode> node;
    std::unique_ptr<MapperBridge> bridge;
    bool initialised = false;
    explicit Bridge(const std::string& xml = kSyncMono, size_t minNewMapPoints = 10, Rig cameras = makeRig())
        : rig(std::move(cameras)), node(configFrom(xml)), bridge(std::make_unique<MapperBridge>(rig)) {
        initialised = bridge->init(4, minNewMapPoints, *node);
    }
    SLAM::Mapper::MapManager& manager() { return *bridge->getMapper()->getMapManager(); }
    SLAM::MapSize size() {
        SLAM::MapSize s;
        manager().getSourceMapSize(bridge->getMapId(), s);
        return s;
    }
};

// ---- set-up

struct SetupCase {
    const char* name;
    const char* xml;
    bool initialises;
    bool stereo;
    int copyKeyframes;
    int removerKeyframes;
    bool relocatorTask;
};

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
        Bridge b(c.xml);
        EXPECT_EQ(b.initialised, c.initialises);
        if (!c.initialises)
            continue;
        const SLAM::Config_Vesk& cfg = b.bridge->getConfig();
        EXPECT_TRUE(cfg.SLAM.isVIOMapping);
        EXPECT_TRUE(cfg.SLAM.isTracker3_5);
        EXPECT_FALSE(cfg.SLAM.Mapper.MapManager.useCopyAroundPose);
        EXPECT_TRUE(cfg.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled);
        EXPECT_FLOAT_EQ(cfg.SLAM.MapCopier.minObservationsRatio, 0.1f);
        EXPECT_EQ(b.bridge->isMapperStereo(), c.stereo);
        EXPECT_EQ(b.bridge->numCameras(), c.stereo ? 2u : 1u);
        EXPECT_EQ(cfg.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.enabled, !c.stereo);
        EXPECT_EQ(cfg.SLAM.MapCopier.maxKeyframes, c.copyKeyframes);
        EXPECT_EQ(cfg.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframes, c.removerKeyframes);
        EXPECT_EQ(cfg.SLAM.Mapper.SynchronousTasks.RelocatorSyncTask.enabled, c.relocatorTask);
        EXPECT_EQ(b.bridge->getRelocatorConfig().Relocator.mapperStereo, c.stereo);
        EXPECT_TRUE(b.bridge->getMapId().isValid());
        EXPECT_NE(b.bridge->getMapClientId(), SLAM::Mapper::INVALID_MAP_CLIENT_ID);
        EXPECT_FALSE(b.bridge->isLoggingToJSON());
    }
}

TEST(MapperBridgeSetup, TheMapperLogSitsBesideTheTrackersLog) {
    const struct {
        const char* configured;
        const char* expected;
    } cases[] = {{"log.json", "logMapper.json"}, {"run/x.json", "run/xMapper.json"}, {"ab", "abMapper.json"},
                 {"", "Mapper.json"}};
    for (const auto& c : cases)
        EXPECT_EQ(MapperBridgeSupport::mapperJSONLogName(c.configured), c.expected) << c.configured;

    const std::string name = ::testing::TempDir() + "bridge.json";
    Bridge b("<Root><SFConfig><Logging logToJSON=\"true\" JSONfilename=\"" + name + "\"/></SFConfig></Root>");
    EXPECT_TRUE(b.initialised);
    EXPECT_TRUE(b.bridge->isLoggingToJSON());
    EXPECT_EQ(b.bridge->getJSONFileName(), ::testing::TempDir() + "bridgeMapper.json");
}

TEST(MapperBridgeSetup, TheBoundariesOfAPinholeCameraAreSpannedByItsEdgeSamples) {
    CamModel::CameraModel<float> pinhole = AR::CV::Testing::makeRadialModel();
    pinhole.mRadialCoeffs = {0, 0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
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
    EXPECT_NEAR(r.maxX, 319.f / 400.f, 1e-4f);
    EXPECT_NEAR(r.maxY, 239.f / 400.f, 1e-4f);
}

// ---- a tracked sequence over known points

// A textured 640 x 480 frame of camera 0 at time t.
ImgPyramids frameAt(int64_t t) {
    ImgPyramids p;
    p.setup(1);
    AR::CV::Image8 image(AR::Math::Vec2I(640, 480), static_cast<unsigned char>(0), AR::Common::MEMORY_ALIGNMENT_16);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            image.atInternal(x, y) = static_cast<unsigned char>((x * 7 + y * 13 + ((x / 16 + y / 16) % 2) * 90) & 0xFF);
    image.setDataTimestamp(t);
    p.mImgPyrVector[0u]->setup(4, 0.5f, true, AR::CV::CamImageId("left"));
    p.mImgPyrVector[0u]->setImage(image);
    return p;
}

// Points on four planes in front of the start pose, 48 each; the first plane
// starts the map, each further keyframe brings the next.
std::vector<AR::Math::Vec3F> scenePoints() {
    std::vector<AR::Math::Vec3F> points;
    for (int plane = 0; plane < 4; ++plane)
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 8; ++i)
                points.push_back(AR::Math::Vec3F(-0.7f + 0.2f * float(i) + 0.05f * float(plane),
                                                 -0.5f + 0.2f * float(j), 2.5f + 0.5f * float(plane)));
    return points;
}

struct Sequence {
    Bridge b;
    std::vector<AR::Math::Vec3F> points = scenePoints();
    std::unique_ptr<MapperData> data = std::make_unique<MapperData>();
    int64_t t = 1000000000;

    Sequence() { b.bridge->retrieveMapperData(data.get()); }

    static SE3Pose worldToCamera(float x) { return SE3Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(-x, 0.f, 0.f)); }

    // One feature per point visible at the pose: slice points by their map
    // id, the others as new candidates (id 1000 + index).
    FeaturesDataVIOtoSLAMVector features(const SE3Pose& pose, const std::vector<size_t>& newPoints,
                                         const std::vector<std::pair<uint32_t, AR::Math::Vec3F>>& tracked) {
        FeaturesDataVIOtoSLAMVector out;
        out.resize(1);
        const AR::CV::Camera<float>& camera = b.rig[0u].getIntrinsics();
        const auto add = [&](uint32_t id, uint32_t link, const AR::Math::Vec3F& p) {
            const AR::Math::Vec3F pc = pose * p;
            AR::Math::Vec2F pixel;
            if (!camera.tryProjectToPix(pc, pixel))
                return;
            MapPointFeatureData f;
            f.mapPointId = id;
            f.mapPointLink = link;
            f.observation = AR::Math::Vector<float, 4>(pixel[0], pixel[1], pc[0] / pc[2], pc[1] / pc[2]);
            f.position = p;
            out[0u].push_back(f);
        };
        for (size_t i : newPoints)
            add(uint32_t(1000 + i), MapPointFeatureData::NO_MAP_POINT, points[i]);
        for (const auto& tp : tracked)
            add(tp.first, tp.first, tp.second);
        return out;
    }

    void frame(float x, bool keyframe, const FeaturesDataVIOtoSLAMVector& f, bool tracking = true) {
        t += 33000000;
        const ImgPyramids pyramids = frameAt(t);
        Results results;
        results.timestamp = t;
        results.keyframePose = worldToCamera(x);
        results.isKeyframe = keyframe;
        results.isTracking = tracking;
        results.componentId = b.manager().getSourceMap(b.bridge->getMapId())->getConnCompLatestId();
        FrameIdSmallVector ids;
        ids.push_back(FrameId(t, 0));
        b.bridge->postTrack(false, pyramids, results, f, ids, 0u, b.rig);
    }

    // The slice last published: map id to position.
    std::vector<std::pair<uint32_t, AR::Math::Vec3F>> slice() const {
        std::vector<std::pair<uint32_t, AR::Math::Vec3F>> out;
        for (uint32_t i = 0; i < data->mapPointsDataSize; ++i) {
            const MapPointData& p = data->mapPointsData[uint32_t(data->mapPointsDataOffset) + i];
            out.emplace_back(p.id, p.pos3D);
        }
        return out;
    }

    // Keyframes 2 .. n + 1, 0.3 apart, each tracking the slice and adding a plane.
    void grow(int n) {
        for (int k = 1; k <= n; ++k) {
            std::vector<size_t> next;
            for (size_t i = 48 * size_t(k); i < 48 * size_t(k + 1); ++i)
                next.push_back(i);
            const float x = 0.3f * float(k);
            frame(x, true, features(worldToCamera(x), next, slice()));
            b.bridge->retrieveMapperData(data.get());
        }
    }

    void startMap() {
        std::vector<size_t> first;
        for (size_t i = 0; i < 48; ++i)
            first.push_back(i);
        frame(0.f, true, features(worldToCamera(0.f), first, {}));
        b.bridge->retrieveMapperData(data.get());
    }
};

TEST(MapperBridgeSequence, TheFirstKeyframeStartsTheMapAndItsPointsComeBackAsTheSlice) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    EXPECT_EQ(s.data->mapPointsDataOffset, -1) << "nothing published before a map exists";
    s.startMap();
    EXPECT_TRUE(s.b.bridge->isMappingStarted());
    EXPECT_EQ(s.b.size().numKeyframes, 1u);
    EXPECT_EQ(s.b.size().numMapPoints, 48u);
    EXPECT_EQ(s.b.bridge->getFrameToKeyframe().size(), 1u);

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
            if (std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) < 1e-3f)
                ++met[i];
        }
    }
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
    const auto tracked = s.slice();
    const uint32_t count = s.data->updateCount;

    s.frame(0.15f, false, s.features(Sequence::worldToCamera(0.15f), {}, tracked));
    EXPECT_EQ(s.b.bridge->getSightings().size(), tracked.size()) << "one sighting per tracked point";
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->mapPointsDataOffset, 2000);
    EXPECT_EQ(s.data->mapPointsDataSize, 48u);
    EXPECT_EQ(s.data->updateCount, count + 1);

    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->mapPointsDataOffset, 2000) << "nothing new: the record keeps its slice";
    EXPECT_EQ(s.data->updateCount, count + 1);

    // Less than the 0.1 move threshold and no map change: no new slice.
    s.frame(0.2f, false, s.features(Sequence::worldToCamera(0.2f), {}, tracked));
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->updateCount, count + 1);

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
    s.frame(0.3f, true, s.features(Sequence::worldToCamera(0.3f), second, tracked));
    EXPECT_EQ(s.b.size().numKeyframes, 2u);
    EXPECT_GT(s.b.size().numMapPoints, 48u);
    EXPECT_EQ(s.b.bridge->getFrameToKeyframe().size(), 2u);
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->keyframes.size(), 2u);
    EXPECT_GT(s.data->mapPointsDataSize, 48u);
}

// ---- anchors and map files

TEST(MapperBridgeAnchors, AnAnchorIsListedPublishedAndRemovedOnce) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    const SE3Pose pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.5f, -0.25f, 2.f));
    const AR::Common::UUID id = s.b.bridge->addAnchor(pose);
    ASSERT_NE(id, SLAM::SourceAnchor::InvalidId);
    std::vector<AnchorPoint> anchors = s.b.bridge->getAnchorData();
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0].id, id);
    EXPECT_NEAR(anchors[0].pose.translation()[0], 0.5f, 1e-6f);
    EXPECT_NEAR(anchors[0].pose.translation()[1], -0.25f, 1e-6f);

    const int32_t before = s.data->anchorDataOffset;
    ASSERT_NE(before, -1) << "the map's first revision published its (empty) anchor list";
    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    s.b.bridge->retrieveMapperData(s.data.get());
    ASSERT_EQ(s.data->anchorDataOffset, before == 0 ? 100 : 0);
    ASSERT_EQ(s.data->anchorDataSize, 1u);
    EXPECT_EQ(s.data->anchorData[uint32_t(s.data->anchorDataOffset)].id, id);

    EXPECT_TRUE(s.b.bridge->removeAnchor(id));
    EXPECT_TRUE(s.b.bridge->getAnchorData().empty());
    EXPECT_FALSE(s.b.bridge->removeAnchor(id)) << "no such anchor any more";

    s.frame(0.f, false, s.features(Sequence::worldToCamera(0.f), {}, s.slice()));
    s.b.bridge->retrieveMapperData(s.data.get());
    EXPECT_EQ(s.data->anchorDataOffset, before) << "the other half";
    EXPECT_EQ(s.data->anchorDataSize, 0u) << "the removal reaches the tracker";
}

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
    const FileMap::FMapData file(saved.addr(), saved.size());
    ASSERT_TRUE(file.isValid());
    EXPECT_EQ(file.getFMap()->sourceMap()->keyframes()->size(), 1u);
    EXPECT_EQ(file.getFMap()->sourceMap()->mapPoints()->size(), 48u);

    Sequence target;
    ASSERT_TRUE(target.b.initialised);
    target.startMap();
    ASSERT_TRUE(target.b.bridge->loadMap(file, 1));
    EXPECT_EQ(target.b.size().numKeyframes, 2u) << "its own and the loaded one";
    EXPECT_EQ(target.b.size().numMapPoints, 96u);
}

TEST(MapperBridgeMapFiles, AnAnchorFileHoldsExactlyThatAnchor) {
    Sequence s;
    ASSERT_TRUE(s.b.initialised);
    s.startMap();
    s.grow(2);
    const AR::Common::UUID id = s.b.bridge->addAnchor(SE3Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.f, 0.f, 2.f)));
    ASSERT_NE(id, SLAM::SourceAnchor::InvalidId);
    FileMap::FMapData data;
    ASSERT_TRUE(s.b.bridge->saveAnchor(id, data));
    ASSERT_EQ(data.getFMap()->anchorData()->anchors()->size(), 1u);
}

} // namespace
} // namespace VIO
