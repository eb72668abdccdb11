// The glTF debug scene of the Tracker 3.5 back-end, read back from the
// caller's buffer: its three map-point layers, the gravity-alignment node and
// the pose-quality text, and the numbered scene files.
#include "Tracker3_5CoreTestAccess.h"
#include "Tracker3_5FakeMapper.h"

#include "Common/VIO/Debugging.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VIO {
namespace Testing {
namespace {

using A = Tracker3_5CoreTestAccess;
using State = Tracker3_5Core::Tracker3P5StateType;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;

// A feature at position with two camera tracks: tracked and in-view flags per camera.
MapPointFeature featureAt(const V3& position, bool tracked0, bool tracked1, bool inView0, bool inView1) {
    MapPointFeature f;
    f.mCurrentTrack.init(2, PointWithCov());
    f.mCurrentTrack[0].mTrackStatus = tracked0;
    f.mCurrentTrack[1].mTrackStatus = tracked1;
    f.mCurrentTrack[0].mInView = inView0;
    f.mCurrentTrack[1].mInView = inView1;
    f.set3DLocation(position);
    return f;
}

class Tracker3_5CoreScene : public ::testing::Test {
protected:
    void SetUp() override {
        A::mapper(*core) = std::make_shared<FakeMapperInterface>();
        GravityFilter& gravity = A::gravityFilter(*core);
        gravity.setParameters(&A::parameters(*core));
        gravity.setTargetDirection(V3(0.0f, 0.0f, -1.0f));
        gravity.updateAlignment(V3(9.81f, 0.0f, 0.0f), V3(), V3(), V3());  // A x = -z, A y = y, A z = x
        A::setState(*core, State::SIX_DoF_MOVING);
        A::setPoseValidity(*core, true);
        auto& visualize = A::parameters(*core).Visualize;
        visualize.enabled = true;
        visualize.pointCloud = true;
        visualize.debugString = true;
        auto scene = Visualization::Visualization::getInstance();
        setupVisualization(scene, A::cameras(*core));

        auto& manager = A::features(*core);
        manager.mMapFeatures.push_back(featureAt(V3(1, 0, 1), true, false, true, true));    // tracked in 0
        manager.mMapFeatures.push_back(featureAt(V3(2, 0, 1), false, true, false, true));   // tracked in 1 only
        manager.mMapFeatures.push_back(featureAt(V3(3, 0, 1), false, false, false, true));  // seen, not tracked
        manager.mMapFeatures.push_back(featureAt(V3(4, 0, 1), false, false, false, false)); // seen nowhere
        manager.mImageFeatures.push_back(featureAt(V3(5, 0, 1), true, true, true, true));
    }

    int32_t write(int32_t size = -1, uint64_t mask = DebugDataBuffer::kGltfSceneBit) {
        DebugDataBuffer b;
        b.mask = mask;
        b.data = buffer.data();
        b.size = size < 0 ? int32_t(buffer.size()) : size;
        return core->writeDebugData(b);
    }
    nlohmann::json json(int32_t bytes) const { return nlohmann::json::parse(buffer.begin(), buffer.begin() + bytes); }
    // Node name -> index.
    static std::map<std::string, size_t> nodes(const nlohmann::json& doc) {
        std::map<std::string, size_t> names;
        for (size_t i = 0; i < doc.at("nodes").size(); ++i)
            if (doc.at("nodes")[i].contains("name")) names[doc.at("nodes")[i].at("name").get<std::string>()] = i;
        return names;
    }
    // Crosses in a layer: its vertex count over one cross's.
    static size_t instances(const nlohmann::json& doc, size_t node) {
        const nlohmann::json& n = doc.at("nodes")[node];
        if (!n.contains("mesh")) return 0;
        const auto& mesh = doc.at("meshes").at(n.at("mesh").get<size_t>());
        const auto& accessor =
            doc.at("accessors").at(mesh.at("primitives")[0].at("attributes").at("POSITION").get<size_t>());
        return accessor.at("count").get<size_t>() / Visualization::greyCross.vertices.size();
    }

    std::unique_ptr<Tracker3_5Core> core = std::make_unique<Tracker3_5Core>();
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
};

TEST_F(Tracker3_5CoreScene, FeaturesAreSortedIntoTheirLayersBesideTheGravityNode) {
    const int32_t bytes = write();
    ASSERT_GT(bytes, 0);
    const nlohmann::json doc = json(bytes);
    const std::map<std::string, size_t> names = nodes(doc);
    ASSERT_EQ(names.count("tracked map-points"), 1u);
    ASSERT_EQ(names.count("untracked map-points"), 1u);
    ASSERT_EQ(names.count("invisible map-points"), 1u);
    ASSERT_EQ(names.count("gravity_alignment"), 1u);
    EXPECT_EQ(instances(doc, names.at("tracked map-points")), 3u);
    EXPECT_EQ(instances(doc, names.at("untracked map-points")), 1u);
    EXPECT_EQ(instances(doc, names.at("invisible map-points")), 1u);
    EXPECT_EQ(doc.at("extras").at("debug_string"), "Pose Quality: 1");

    // Column-major 4x4: the alignment's columns are A x = (0, 0, -1), A y = (0, 1, 0), A z = (1, 0, 0).
    const nlohmann::json& matrix = doc.at("nodes")[names.at("gravity_alignment")].at("matrix");
    const float expected[16] = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(matrix.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(matrix[size_t(i)].get<float>(), expected[i], 1e-6f) << i;
}

// The visualisation layer refuses a document without any buffer, so layers left empty and a
// bare gravity node give no scene; the next write starts from a fresh scene all the same.
TEST_F(Tracker3_5CoreScene, WithoutThePointCloudNothingIsWrittenAndTheSceneStartsAfresh) {
    A::parameters(*core).Visualize.pointCloud = false;
    EXPECT_EQ(write(), 0);
    A::parameters(*core).Visualize.pointCloud = true;
    for (int round = 0; round < 2; ++round) {
        const int32_t bytes = write();
        ASSERT_GT(bytes, 0);
        const nlohmann::json doc = json(bytes);
        const std::map<std::string, size_t> names = nodes(doc);
        ASSERT_EQ(names.count("tracked map-points"), 1u);
        EXPECT_EQ(instances(doc, names.at("tracked map-points")), 3u);
        EXPECT_EQ(doc.at("nodes").size(), 4u);
    }
}

TEST_F(Tracker3_5CoreScene, NothingIsWrittenUnlessAskedForAndReady) {
    EXPECT_EQ(write(-1, 0), 0);
    EXPECT_EQ(write(-1, ~DebugDataBuffer::kGltfSceneBit), 0);
    A::setState(*core, State::FILTER_UNINIT);
    EXPECT_EQ(write(), 0);
    A::setState(*core, State::SIX_DoF_MOVING);
    A::parameters(*core).Visualize.enabled = false;
    EXPECT_EQ(write(), 0);
    A::parameters(*core).Visualize.enabled = true;
    EXPECT_GT(write(), 0);
}

TEST_F(Tracker3_5CoreScene, ABufferTooSmallForTheSceneIsReportedAndGivesNoBytes) {
    const int32_t full = write();
    ASSERT_GT(full, 10);
    LogCapture log;
    EXPECT_EQ(write(full - 1), 0);
    EXPECT_TRUE(log.contains("Tracker3_5Core::writeGLTF: debugDataBuffer not large enough.  bytesWritten:" +
                             std::to_string(full) + "  bufferSize:" + std::to_string(full - 1)));
    EXPECT_EQ(write(full), full);  // the scene was set up again after each write
}

TEST_F(Tracker3_5CoreScene, SceneFilesAreNumberedOneAfterAnother) {
    TempDir dir;
    auto& visualize = A::parameters(*core).Visualize;
    visualize.saveToFile = true;
    visualize.path = dir.path() + "/";
    uint32_t first = 0;
    for (bool binary : {true, false, true}) {
        visualize.saveBinary = binary;
        const int32_t bytes = write();
        ASSERT_GT(bytes, 0);
        if (binary) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "glTF");
        }
        // Which number a file gets depends on the scenes saved before in this process.
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
        ASSERT_EQ(files.size(), 1u);
        const std::string& name = files[0];
        const std::string extension = binary ? ".glb" : ".gltf";
        ASSERT_EQ(name.rfind("debug-", 0), 0u) << name;
        ASSERT_EQ(name.substr(name.size() - extension.size()), extension) << name;
        const uint32_t number = uint32_t(std::stoul(name.substr(6, name.size() - 6 - extension.size())));
        if (first == 0) {
            first = number;
        } else {
            EXPECT_EQ(number, ++first);
        }
        std::filesystem::remove(dir.file(name));
    }
}

} // namespace
} // namespace Testing
} // namespace VIO
