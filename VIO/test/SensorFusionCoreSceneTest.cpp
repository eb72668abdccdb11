// Anchors, point cloud and the glTF debug scene of the sensor-fusion core,
// through the scripted mapper, with the gravity alignment a quarter turn
// about x so that every alignment shows in closed form.
#include "SensorFusionCoreFakes.h"

#include "Common/VIO/Debugging.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace VIO {
namespace Testing {
namespace {

using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;

// The three translation components differ in size, so an alignment that swaps or negates the wrong
// axis shows up in the checks. The non-identity rotation does the same for the order in which two
// rotations are multiplied.
SE3Pose somePose() { return SE3Pose(SO3Pose(V3(0.0f, 0.2f, 0.0f)), V3(1.0f, 2.0f, 3.0f)); }

tracker_6dof_mappoint point(float x, float y, float z, int32_t id) { return tracker_6dof_mappoint{{x, y, z}, id}; }

class SensorFusionCoreAnchors : public ::testing::Test {
protected:
    // A fatal failure here keeps googletest from running the test body, so the bodies can use
    // fx.core without checking it. The quarter turn R maps (x, y, z) to (x, -z, y); with an
    // identity alignment, stored and listed poses would be equal and the checks could not tell the
    // two frames apart.
    void SetUp() override {
        ASSERT_TRUE(fx.initialised);
        alignQuarterTurnAboutX(*fx.core);
    }
    FakesCore fx{{}};
};

TEST_F(SensorFusionCoreAnchors, AddedAnchorIsStoredUnalignedAndListsBackAsGiven) {
    const AR::Common::UUID id = fx.core->addAnchor(somePose());
    ASSERT_FALSE(id == AR::Common::UUID::nilUUID);
    ASSERT_EQ(fx.mapper->anchors.size(), 1u);
    // The mapper holds R_align^T applied to the caller's pose.
    const SE3Pose& stored = fx.mapper->anchors[0].pose;
    // R^T maps (x, y, z) to (x, z, -y), so the given (1, 2, 3) is stored as (1, 3, -2).
    expectNear(stored.translation(), V3(1.0f, 3.0f, -2.0f));
    expectNear(stored.rotation().matrix(), M3x3(rotX90().T() * somePose().rotation().matrix()));

    // Listing applies R to the stored pose: (1, 3, -2) turns back into (1, 2, 3). The round trip
    // is exact up to rounding because the alignment did not change between the two calls.
    const std::vector<AnchorPoint> listed = fx.core->getAnchorData();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].id == id);
    expectNear(listed[0].pose.translation(), somePose().translation());
    expectNear(listed[0].pose.rotation().matrix(), somePose().rotation().matrix());
}

TEST_F(SensorFusionCoreAnchors, MapperAnchorsAreListedInOrderInTheOutputFrame) {
    AR::Common::UUIDGenerator ids;
    for (int k = 0; k < 3; ++k) {
        AnchorPoint a;
        a.id = ids();
        a.revision = uint32_t(10 + k);
        // With an identity rotation stored, the listed rotation is the alignment itself. k sits on
        // x, the axis of the turn, and survives it: (k, 2, 3) is listed as (k, -3, 2), so entries
        // in the wrong order would show in x as well as in id and revision.
        a.pose = SE3Pose(SO3Pose(), V3(float(k), 2.0f, 3.0f));
        fx.mapper->anchors.push_back(a);
    }
    const std::vector<AnchorPoint> listed = fx.core->getAnchorData();
    ASSERT_EQ(listed.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(listed[k].id == fx.mapper->anchors[k].id);
        EXPECT_EQ(listed[k].revision, 10u + k);
        expectNear(listed[k].pose.translation(), V3(rotX90() * V3(float(k), 2.0f, 3.0f)));
        expectNear(listed[k].pose.rotation().matrix(), rotX90());
    }
}

TEST_F(SensorFusionCoreAnchors, RefusedAndRemovedAnchorsForwardTheMappersAnswer) {
    // With this flag set the fake refuses the add, and the caller sees the refusal as the nil id.
    // It is cleared again so that the second add on the same mapper succeeds.
    fx.mapper->anchorsFull = true;
    EXPECT_TRUE(fx.core->addAnchor(somePose()) == AR::Common::UUID::nilUUID);
    fx.mapper->anchorsFull = false;
    const AR::Common::UUID id = fx.core->addAnchor(somePose());
    EXPECT_TRUE(fx.core->removeAnchor(id));
    // The id went with the call before, so the mapper now answers false, and the core has to pass
    // that on.
    EXPECT_FALSE(fx.core->removeAnchor(id));
    EXPECT_TRUE(fx.core->getAnchorData().empty());
}

TEST_F(SensorFusionCoreAnchors, PointCloudIsRotatedIntoTheOutputFrameWithIdsKept) {
    fx.mapper->cloud = {point(1, 2, 3, 7), point(-1, 0, 5, 8)};
    // Four slots for two points, prefilled with -9: slots past the reported count must keep that
    // value, which out[2] confirms.
    std::vector<tracker_6dof_mappoint> out(4, point(-9, -9, -9, -9));
    PointCloud cloud;
    cloud.points = out.data();
    cloud.maxPoints = uint32_t(out.size());
    ASSERT_TRUE(fx.core->getPointCloud(cloud));
    ASSERT_EQ(cloud.numPoints, 2u);
    EXPECT_EQ(cloud.revision, 1);
    // The quarter turn on coordinates alone: (1, 2, 3) becomes (1, -3, 2) and (-1, 0, 5) becomes
    // (-1, -5, 0), while the ids 7 and 8 stay with their points.
    expectNear(V3(out[0].translation[0], out[0].translation[1], out[0].translation[2]), V3(1, -3, 2));
    expectNear(V3(out[1].translation[0], out[1].translation[1], out[1].translation[2]), V3(-1, -5, 0));
    EXPECT_EQ(out[0].id, 7);
    EXPECT_EQ(out[1].id, 8);
    EXPECT_EQ(out[2].translation[0], -9.0f);
}

TEST_F(SensorFusionCoreAnchors, EmptyPointCloudSucceedsAndTouchesNothing) {
    std::vector<tracker_6dof_mappoint> out(2, point(-9, -9, -9, -9));
    PointCloud cloud;
    cloud.points = out.data();
    cloud.maxPoints = 2;
    // An empty map is a success with numPoints 0; false is kept for a mapper that fails.
    ASSERT_TRUE(fx.core->getPointCloud(cloud));
    EXPECT_EQ(cloud.numPoints, 0u);
    EXPECT_EQ(out[0].translation[0], -9.0f);
    EXPECT_EQ(out[1].id, -9);
}

// A mapper that reports more points than the caller has room for.
struct OverReportingMapper : testing::FakeMapper {
    // Fills only the maxPoints entries that exist but claims five more. If the core rotated as
    // many points as claimed, it would read and write past the end of the caller's array.
    bool getPointCloud(PointCloud& pc) override {
        for (uint32_t i = 0; i < pc.maxPoints; ++i) pc.points[i] = tracker_6dof_mappoint{{0, 1, 0}, int32_t(i)};
        pc.numPoints = pc.maxPoints + 5;
        return true;
    }
};

TEST_F(SensorFusionCoreAnchors, PointCountIsClampedToTheCallersRoom) {
    // This replaces the mapper the fixture installed, so fx.mapper is not used from here on.
    Access::mapper(*fx.core) = std::make_unique<OverReportingMapper>();
    std::vector<tracker_6dof_mappoint> out(3);
    PointCloud cloud;
    cloud.points = out.data();
    cloud.maxPoints = 3;
    ASSERT_TRUE(fx.core->getPointCloud(cloud));
    // The mapper claimed 3 + 5 = 8 points; the caller gets 3. The last of them is still rotated,
    // (0, 1, 0) to (0, 0, 1), so the clamp does not cost a valid point.
    EXPECT_EQ(cloud.numPoints, 3u);
    expectNear(V3(out[2].translation[0], out[2].translation[1], out[2].translation[2]), V3(0, 0, 1));
}

TEST_F(SensorFusionCoreAnchors, FailedMapperPointCloudFails) {
    fx.mapper->pointCloudResult = false;
    PointCloud cloud;
    LogCapture log;
    EXPECT_FALSE(fx.core->getPointCloud(cloud));
    EXPECT_TRUE(log.contains("SensorFusionCore::getPointCloud: Failed getting pointcloud."));
}

// The remote caller lists anchors while frames run and the alignment moves:
// every listed pose is the stored one turned by one whole alignment.
TEST_F(SensorFusionCoreAnchors, ListingOverlapsFramesThatMoveTheAlignment) {
    AnchorPoint a;
    a.pose = SE3Pose(SO3Pose(), V3(0.0f, 0.0f, 2.0f));
    fx.mapper->anchors.push_back(a);
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        while (!stop.load()) {
            const std::vector<AnchorPoint> listed = fx.core->getAnchorData();
            // A failed ASSERT inside the lambda returns from the lambda only: it ends this
            // thread's loop, and the join below still completes.
            ASSERT_EQ(listed.size(), 1u);
            // A rotation keeps the length of (0, 0, 2) at 2 whichever alignment was in force, so
            // the check needs no knowledge of the current frame. A matrix read half old and half
            // new is in general no rotation and would change the length.
            EXPECT_NEAR(AR::Math::length(listed[0].pose.translation()), 2.0f, 1e-5f);
        }
    });
    GravityFilter& gf = Access::gravityFilter(*fx.core);
    for (int i = 0; i < 20; ++i) {
        // The z component grows by 0.1 per round, up to 1.9, so the direction handed to the filter
        // differs each time while the other thread is listing.
        gf.updateAlignment(V3(0.0f, 9.81f, 0.1f * float(i)), V3(), V3(), V3(1.0f, 1.0f, 1.0f));
        fx.finish();
    }
    // The flag has to be set before the join, since the caller's loop ends on nothing else while
    // its checks pass.
    stop = true;
    caller.join();
}

TEST(SensorFusionCoreNoMapper, MapOperationsFailWithTheirErrors) {
    // Both switches false: the core comes up without mapper and relocator. Each map call then
    // gives its own failure value (nil id, false, empty list) and logs its own error.
    FakesCore fx({false, false, ""});
    ASSERT_TRUE(fx.initialised);
    LogCapture log;
    EXPECT_TRUE(fx.core->addAnchor(somePose()) == AR::Common::UUID::nilUUID);
    EXPECT_FALSE(fx.core->removeAnchor(AR::Common::UUID::nilUUID));
    EXPECT_TRUE(fx.core->getAnchorData().empty());
    PointCloud cloud;
    EXPECT_FALSE(fx.core->getPointCloud(cloud));
    for (const char* text : {"SensorFusionCore::addAnchor called without mapper enabled.",
                             "SensorFusionCore::removeAnchor called without mapper enabled.",
                             "SensorFusionCore::getAnchorData called without mapper enabled.",
                             "SensorFusionCore::getPointCloud called without mapper enabled."})
        EXPECT_TRUE(log.contains(text)) << text;
}

// --- the debug scene

class SensorFusionCoreScene {
public:
    // visualize becomes the attributes of the Visualize element, so a test picks its layers by
    // text. The scene comes from getInstance and is not owned here, which is why each construction
    // sets it up for this fixture's rig.
    explicit SensorFusionCoreScene(const std::string& visualize, bool mapper = true)
        : fx({mapper, mapper, "<Visualize " + visualize + "/>"}), buffer(1 << 20) {
        EXPECT_TRUE(fx.initialised);
        auto scene = Visualization::Visualization::getInstance();
        setupVisualization(scene, fx.rig);
    }

    // A negative size means the whole buffer; a test passes a size of its own to offer less room.
    // Without the mask bit the core writes no scene at all.
    int32_t write(int32_t size = -1) {
        DebugDataBuffer b;
        b.mask = DebugDataBuffer::kGltfSceneBit;
        b.data = buffer.data();
        b.size = size < 0 ? int32_t(buffer.size()) : size;
        return fx.core->writeDebugData(b);
    }
    nlohmann::json json(int32_t bytes) const {
        // Parses only the bytes just written, since the rest of the buffer is no part of the
        // document.
        return nlohmann::json::parse(buffer.begin(), buffer.begin() + bytes);
    }
    static std::set<std::string> nodeNames(const nlohmann::json& doc) {
        std::set<std::string> names;
        for (const auto& node : doc.at("nodes"))
            if (node.contains("name")) names.insert(node.at("name").get<std::string>());
        return names;
    }

    FakesCore fx;
    std::vector<uint8_t> buffer;
};

TEST(SensorFusionCoreSceneWrite, SceneReadsBackWithItsLayers) {
    SensorFusionCoreScene s("pointCloud=\"true\" frustum=\"true\" debugString=\"true\"");
    s.fx.mapper->cloud = {point(1, 2, 3, 1), point(0, 0, 1, 2)};
    const int32_t bytes = s.write();
    ASSERT_GT(bytes, 0);
    const nlohmann::json doc = s.json(bytes);
    const std::set<std::string> names = SensorFusionCoreScene::nodeNames(doc);
    EXPECT_TRUE(names.count("map-points"));
    EXPECT_TRUE(names.count("camera"));
    // An enabled layer without content must not leave an empty node behind.
    EXPECT_FALSE(names.count("trajectory"));  // nothing fills it
    EXPECT_EQ(doc.at("extras").at("debug_string"), "Pose Quality: 0");
}

TEST(SensorFusionCoreSceneWrite, FeatureLayersHoldOnlyFeaturesWithA3DLocation) {
    SensorFusionCoreScene s("features=\"true\"");
    InStateFeatureVector& inState = Access::inState(*s.fx.core).features();
    inState.push_back(InStateFeature());
    inState.push_back(InStateFeature());
    // Only the first of the two features gets a location; the other must be left out and not drawn
    // at some default position.
    inState[0].set3DLocation(V3(1.0f, 2.0f, 3.0f));
    const int32_t bytes = s.write();
    ASSERT_GT(bytes, 0);
    const nlohmann::json doc = s.json(bytes);
    const std::set<std::string> names = SensorFusionCoreScene::nodeNames(doc);
    EXPECT_TRUE(names.count("instate features"));
    EXPECT_FALSE(names.count("outstate features"));
    EXPECT_FALSE(names.count("mapper features"));
    // One cross around the located feature: its vertices' bounds are centred there.
    for (const auto& node : doc.at("nodes")) {
        if (node.value("name", "") != "instate features") continue;
        const auto& mesh = doc.at("meshes").at(node.at("mesh").get<size_t>());
        const auto& accessor =
            doc.at("accessors").at(mesh.at("primitives")[0].at("attributes").at("POSITION").get<size_t>());
        // The expected count comes from the same function that builds a cross, so it follows
        // changes to that shape. A second cross for the unlocated feature would double the count.
        const size_t crossVertices =
            Visualization::populateCross(AR::Math::Vec3F(0.05f, 0.05f, 0.05f), Visualization::BLACK).vertices.size();
        EXPECT_EQ(accessor.at("count").get<size_t>(), crossVertices);
        const double expected[3] = {1.0, 2.0, 3.0};
        // The cross is symmetric about its feature, so the midpoint of min and max in each axis is
        // the feature's position.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(0.5 * (accessor.at("min")[k].get<double>() + accessor.at("max")[k].get<double>()),
                        expected[k], 1e-6);
    }
}

TEST(SensorFusionCoreSceneWrite, EveryLayerSwitchedOffWritesNothing) {
    SensorFusionCoreScene s("enabled=\"true\"");
    // The message is below the default capture level, hence VERBOSE.
    LogCapture log(AR::Common::Logger::VERBOSE);
    EXPECT_EQ(s.write(), 0);
    EXPECT_TRUE(log.contains("No visualization added"));
}

TEST(SensorFusionCoreSceneWrite, NoSceneUnlessAskedFor) {
    // A layer is switched on, so the 0 bytes can only come from the missing scene bit in the mask.
    SensorFusionCoreScene s("frustum=\"true\"");
    DebugDataBuffer b;
    b.data = s.buffer.data();
    b.size = int32_t(s.buffer.size());
    EXPECT_EQ(s.fx.core->writeDebugData(b), 0);
}

TEST(SensorFusionCoreSceneWrite, OnlyFramesAtTheIntervalWriteAScene) {
    struct Case {
        int interval;
        std::vector<bool> written;  // frame indices 0, 1, ...
    };
    // Interval 3 writes at indices 0, 3 and 6. Zero and negative intervals write on every frame,
    // so they must not end up as the divisor of a remainder.
    for (const Case& c : {Case{3, {true, false, false, true, false, false, true}}, Case{0, {true, true, true}},
                          Case{-2, {true, true}}}) {
        SCOPED_TRACE(c.interval);
        SensorFusionCoreScene s("frustum=\"true\" interval=\"" + std::to_string(c.interval) + "\"");
        for (size_t frame = 0; frame < c.written.size(); ++frame) {
            // Confirms that each setFrame moved the index on by exactly one; otherwise the
            // expected pattern would be compared with the wrong frames.
            ASSERT_EQ(Access::frameTime(*s.fx.core).mFrameIdx, int(frame));
            EXPECT_EQ(s.write() > 0, bool(c.written[frame])) << "frame " << frame;
            s.fx.setFrame(128);
        }
    }
}

TEST(SensorFusionCoreSceneWrite, BufferTooSmallForTheSceneGivesNoBytes) {
    SensorFusionCoreScene s("frustum=\"true\"");
    const int32_t full = s.write();
    ASSERT_GT(full, 10);
    // One byte short gives 0 and not a truncated document; a buffer of exactly the needed size is
    // enough.
    EXPECT_EQ(s.write(full - 1), 0);
    EXPECT_EQ(s.write(full), full);
}

TEST(SensorFusionCoreSceneWrite, SceneFilesAreNumberedAcrossCalls) {
    struct Case {
        bool binary;
        const char* extension;
        const char* logText;
    };
    for (const Case& c : {Case{false, ".gltf", "Completed debug buffer save. Buffer len: "},
                          Case{true, ".glb", "First few binary bytes: 67 6c 54"}}) {
        SCOPED_TRACE(c.extension);
        TempDir dir;
        SensorFusionCoreScene s(std::string("frustum=\"true\" saveToFile=\"true\" saveBinary=\"") +
                                (c.binary ? "true" : "false") + "\" path=\"" + dir.path() + "/\"");
        LogCapture log;
        ASSERT_GT(s.write(), 0);
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
        ASSERT_EQ(files.size(), 1u);
        const std::string first = files[0];
        ASSERT_EQ(first.rfind("debug-", 0), 0u) << first;
        // The number is read from the name because the count need not start at 1 for this scene.
        // The prefix has six characters, and stoi stops at the dot: "debug-12.gltf" gives 12.
        const int n = std::stoi(first.substr(6));
        EXPECT_GE(n, 1);
        EXPECT_EQ(first, "debug-" + std::to_string(n) + c.extension);
        EXPECT_TRUE(log.contains(c.logText));

        ASSERT_GT(s.write(), 0);
        EXPECT_TRUE(std::filesystem::exists(dir.file("debug-" + std::to_string(n + 1) + c.extension)));
        if (!c.binary) {
            // With exceptions switched off, a parse error gives a discarded value, so a broken
            // file fails the check without throwing.
            const std::string text = AR::Common::Testing::readFile(dir.file(first));
            EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded());
        }
    }
}

} // namespace
} // namespace Testing
} // namespace VIO
