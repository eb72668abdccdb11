/*
 * Runs the point-cloud core on rendered stereo frames of a textured plane and checks what comes
 * out. A test builds an XML configuration, initialises a core, sends frames through setup and
 * detection, then reads the cloud or asks for a debug scene. Debug scenes pass through one
 * process-wide Visualization instance, so points left there by one run would show up in the next
 * unless they are cleared. Other tests cover rejected configurations and the settings handed to
 * the keypoint detector.
 */
#include "PointCloud/PointCloudCore.h"

#include "LogCapture.h"
#include "PointCloudScene.h"
#include "Visualization/Visualization.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using PointCloud::PointCloudCore;
using PointCloudTesting::RenderedPair;

struct CoreFixture : testing::Test {
    TempDir dir;
    const RenderedPair& pair = RenderedPair::get();

    // The pointCloud text continues an element that is still open after its logDir attribute, so
    // it must close it: "/>" alone takes the defaults, " voxelSize=\"0\"/>" adds an attribute, and
    // text after "/>" adds sibling elements. Stdout is captured around the call to keep its output
    // out of the test log.
    bool init(PointCloudCore& core, const std::string& pointCloud, const std::string& sfConfig = "<SFConfig/>") {
        AR::Common::ConfigNode root;
        EXPECT_TRUE(PointCloudTesting::makeConfig(
            root, "<PointCloudConfig logDir=\"" + dir.file("log") + "\"" + pointCloud, sfConfig));
        testing::internal::CaptureStdout();
        const bool ok = core.init(root, pair.calibration);
        testing::internal::GetCapturedStdout();
        return ok;
    }
    // One frame through both halves, as the thread runs them.
    void process(PointCloudCore& core, int k, const VIO::CamImageMap* images = nullptr) {
        auto f = pair.frame(k);
        VIO::FrameTime time;
        time.mFrameIdx = k;
        // Setup must come first, since detection takes no arguments and works on what setup stored
        // in the core. Replacement images still use the camera ids and pose of the rendered pair.
        core.setupPointCloud(images ? *images : f->map, pair.camIds, pair.pose, time);
        core.detectPoints();
    }
    std::vector<tracker_6dof_mappoint> cloud(const PointCloudCore& core) {
        // Room for 2000 records is offered, then the vector is cut to the number the core filled
        // in. A larger cloud would be truncated here without notice.
        std::vector<tracker_6dof_mappoint> points(2000);
        VIO::PointCloud c;
        c.points = points.data();
        c.maxPoints = uint32_t(points.size());
        core.getPointCloud(c);
        points.resize(c.numPoints);
        return points;
    }
};

TEST_F(CoreFixture, TheCloudOfAPlaneAtTwoMetresLiesOnIt) {
    PointCloudCore core;
    ASSERT_TRUE(init(core, "/>"));
    LogCapture log;
    for (int k = 0; k < 3; ++k) process(core, k);
    EXPECT_TRUE(log.contains("PointCloud duration is"));

    EXPECT_GT(core.matches().size(), 20u);
    for (const auto& m : core.matches()) EXPECT_TRUE(m.foundMatch());
    const auto points = cloud(core);
    // Without this lower bound an empty cloud would pass the loop below.
    ASSERT_GT(points.size(), 20u);
    // The plane spans +-6 m at 2 m; the cameras see about +-1.6 m of it.
    for (const auto& p : points) {
        EXPECT_NEAR(p.translation[2], PointCloudTesting::kPlaneDepth, 0.1);
        EXPECT_LT(std::fabs(p.translation[0]), 3.0f);
        EXPECT_LT(std::fabs(p.translation[1]), 3.0f);
    }
}

TEST_F(CoreFixture, AFrameWithoutTextureAddsNothing) {
    PointCloudCore core;
    ASSERT_TRUE(init(core, "/>"));
    auto f = pair.frame(0);
    // Rows are filled one by one because the stride may exceed the width. A uniform grey of 128
    // has no gradients, so no corners can be found. The writes go to f->images, and f->map passes
    // those same images on.
    for (auto& im : f->images)
        for (int y = 0; y < im.height(); ++y) std::memset(im.pixels() + size_t(y) * im.stride(), 128, size_t(im.width()));
    LogCapture log;
    process(core, 0, &f->map);
    EXPECT_TRUE(log.contains("Number of new points = 0"));
    EXPECT_TRUE(cloud(core).empty());
}

TEST_F(CoreFixture, DetectorConfigurationFromTheParameters) {
    PointCloudCore core;
    ASSERT_TRUE(init(core, "/><KeypointDetector maxPoints=\"77\" numLevels=\"1\" harrisThreshold=\"4\"/>"));
    EXPECT_EQ(core.params().KeypointDetector.maxPoints, 77);
    // A second init on a core that already works must still refuse a bad voxel size.
    EXPECT_FALSE(init(core, " voxelSize=\"0\"/>"));
    PointCloudCore bad;
    LogCapture log;
    // The two failures come from different stages: -1 parses as a number and is refused by the
    // feature container, while "x" already fails when the parameters are read.
    EXPECT_FALSE(init(bad, " voxelSize=\"-1\"/>"));
    EXPECT_TRUE(log.contains("PointCloudFeaturePointsContainer initialization failed!"));
    EXPECT_FALSE(init(bad, " runFrequency=\"x\"/>"));
    EXPECT_TRUE(log.contains("Parameter initialization failed!"));
}

TEST(PointCloudKeypointDetector, ConfiguresTheDetector) {
    PointCloud::PointCloudParams p;
    // Just these two fields are set; the remaining expectations below pin the values that result
    // from default parameters.
    p.KeypointDetector.numLevels = 1;
    p.KeypointDetector.maxPoints = 55;
    PointCloud::PointCloudKeypointDetector d;
    ASSERT_TRUE(d.init(p));
    const AR::CV::FASTHarris::CONFIG& c = d.config();
    EXPECT_EQ(c.mode, AR::CV::FASTHarris::SCENE);
    EXPECT_EQ(c.numLevels, 1);
    EXPECT_EQ(c.fastThresholdLevel2, 17);
    EXPECT_EQ(c.fastThresholdLevel1, 60);
    EXPECT_EQ(c.fastThresholdLevel0, 80);
    EXPECT_EQ(c.harrisThreshold, 0);
    EXPECT_EQ(c.maxPointsPerCell, -1);
    EXPECT_EQ(c.maxPoints, 55);
    EXPECT_TRUE(c.dynamicEnabled);
    // Sigma and barrier alternate, giving the pairs 5/15, 15/25 and 40/35 for low, medium and
    // high.
    const int dynamic[] = {c.lowSigma, c.lowBarrier, c.medSigma, c.medBarrier, c.highSigma, c.highBarrier};
    const int expected[] = {5, 15, 15, 25, 40, 35};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dynamic[i], expected[i]) << i;
    EXPECT_TRUE(c.gradientOnLowerLevel);
    EXPECT_FALSE(c.boostSparseCells);
    EXPECT_FALSE(c.useStaticMask);
}

struct Scene {
    // 1 << 20 is 1048576 bytes, the length that one of the cases below expects in the log. The
    // request points into this vector, so the Scene must outlive it.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20, 0);
    VIO::DebugDataBuffer request(uint64_t mask = VIO::DebugDataBuffer::kGltfSceneBit) {
        return VIO::DebugDataBuffer{mask, bytes.data(), int32_t(bytes.size())};
    }
};

TEST_F(CoreFixture, DebugSceneOnlyWhenAskedAndEnabled) {
    const std::string sceneDir = dir.file("viz") + "/";
    std::filesystem::create_directory(sceneDir);
    // One row of the table: the two Visualize settings, the request mask and whether a frame was
    // processed, followed by the expected results. The buffer and the file choose their format
    // separately, so one can be binary while the other is JSON.
    struct Case {
        const char* name;
        std::string pointCloud, sfVisualize;
        uint64_t mask;
        bool withPoints;
        const char* start;     // of the written bytes; null for none written
        const char* fileKind;  // ".glb", ".gltf" or null
        const char* logged;
    };
    const uint64_t bit = VIO::DebugDataBuffer::kGltfSceneBit;
    const Case cases[] = {
        {"not asked", "<Visualize enabled=\"true\"/>", "enabled=\"true\"", 0x1, true, nullptr, nullptr, nullptr},
        {"point-cloud scene off", "", "enabled=\"true\"", bit, true, nullptr, nullptr, nullptr},
        {"tracker scene off", "<Visualize enabled=\"true\"/>", "enabled=\"false\"", bit, true, nullptr, nullptr,
         "Got point cloud"},
        {"empty cloud", "<Visualize enabled=\"true\"/>", "enabled=\"true\"", bit, false, nullptr, nullptr,
         "No visualization added"},
        {"JSON", "<Visualize enabled=\"true\"/>", "enabled=\"true\"", bit, true, "{", nullptr, "Got point cloud"},
        {"binary buffer, JSON file", "<Visualize enabled=\"true\"/>",
         "enabled=\"true\" saveBinary=\"true\" saveToFile=\"true\" path=\"" + sceneDir + "\"", bit, true, "glTF",
         ".gltf", "Completed debug buffer save. Buffer len: 1048576"},
        {"JSON buffer, binary file", "<Visualize enabled=\"true\" saveBinary=\"true\"/>",
         "enabled=\"true\" saveToFile=\"true\" path=\"" + sceneDir + "\"", bit, true, "{", ".glb",
         "First few binary bytes: 7b a 20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An emptied folder per case lets the file count below refer to this case alone.
        std::filesystem::remove_all(sceneDir);
        std::filesystem::create_directory(sceneDir);
        PointCloudCore core;
        ASSERT_TRUE(init(core, "/>" + c.pointCloud, "<SFConfig><Visualize " + c.sfVisualize + "/></SFConfig>"));
        if (c.withPoints) process(core, 0);
        Scene s;
        // Capture starts after init and processing, so the messages checked come from writing the
        // debug data.
        LogCapture log(Logger::ERROR);
        const size_t n = core.writeDebugData(s.request(c.mask));
        if (c.start) {
            // The longest expected start, "glTF", has four bytes, so this keeps the comparison
            // within what was written.
            ASSERT_GT(n, 4u);
            EXPECT_EQ(std::memcmp(s.bytes.data(), c.start, std::strlen(c.start)), 0);
        } else {
            EXPECT_EQ(n, 0u);
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(sceneDir)) files.push_back(e.path().filename());
        if (c.fileKind) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(files[0].rfind("debug-", 0), 0u);
            EXPECT_NE(files[0].find(c.fileKind), std::string::npos);
        } else {
            EXPECT_TRUE(files.empty());
        }
        // With the tracker's scene off the points stay for the tracker's own writer.
        auto scene = Visualization::Visualization::getInstance();
        // The instance is shared by the whole process. Just the case with the tracker scene off
        // leaves points in it, and without the clear() they would leak into the next case.
        EXPECT_EQ(scene->empty(), c.sfVisualize != "enabled=\"false\"");
        scene->clear();
    }
}

TEST_F(CoreFixture, SceneFilesAreNumberedOnePerScene) {
    const std::string sceneDir = dir.file("viz") + "/";
    std::filesystem::create_directory(sceneDir);
    PointCloudCore core;
    ASSERT_TRUE(init(core, "/><Visualize enabled=\"true\"/>",
                     "<SFConfig><Visualize enabled=\"true\" saveToFile=\"true\" path=\"" + sceneDir + "\"/></SFConfig>"));
    process(core, 0);
    Scene s;
    LogCapture log(Logger::ERROR);
    core.writeDebugData(s.request());
    core.writeDebugData(s.request());
    // The number follows "debug-", which is six characters long; stoi stops at the first character
    // that is not a digit.
    std::vector<int> numbers;
    for (const auto& e : std::filesystem::directory_iterator(sceneDir))
        numbers.push_back(std::stoi(e.path().filename().string().substr(6)));
    ASSERT_EQ(numbers.size(), 2u);
    // Directory order is unspecified, so the two numbers may arrive either way round. Their
    // distance is checked, not their absolute values.
    EXPECT_EQ(std::abs(numbers[0] - numbers[1]), 1);
}

TEST_F(CoreFixture, ASceneLargerThanTheBufferCountsNothing) {
    PointCloudCore core;
    ASSERT_TRUE(init(core, "/><Visualize enabled=\"true\"/>", "<SFConfig><Visualize enabled=\"true\"/></SFConfig>"));
    process(core, 0);
    std::vector<uint8_t> small(64);
    LogCapture log(Logger::ERROR);
    // A scene that does not fit yields 0, not a partial length, so a caller can't mistake a
    // cut-off scene for a complete one.
    EXPECT_EQ(core.writeDebugData(VIO::DebugDataBuffer{VIO::DebugDataBuffer::kGltfSceneBit, small.data(), 64}), 0u);
    EXPECT_TRUE(log.contains("does not fit the buffer of 64 bytes"));
}

} // namespace

namespace {

// The scene takes only the voxels there are, not the configured limit: a
// limit of 2^32 - 1 records (68 GB) must not be allocated for one scene.
TEST_F(CoreFixture, ASceneUnderTheLargestVoxelLimitHoldsThePoints) {
    PointCloudCore core;
    ASSERT_TRUE(init(core, " maxNumVoxels=\"4294967295\"/><Visualize enabled=\"true\"/>",
                     "<SFConfig><Visualize enabled=\"true\"/></SFConfig>"));
    process(core, 0);
    // The voxel count is read before writing and must reappear in the message, which shows that
    // the number of points handed over follows the stored voxels and not the limit.
    const size_t voxels = core.featurePoints()->numVoxels();
    ASSERT_GT(voxels, 20u);
    Scene s;
    LogCapture log(Logger::ERROR);
    EXPECT_GT(core.writeDebugData(s.request()), 4u);
    EXPECT_TRUE(log.contains("Got point cloud " + std::to_string(voxels)));
}

} // namespace
