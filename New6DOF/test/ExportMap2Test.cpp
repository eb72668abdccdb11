// The debug scene of the active component, parsed back: the camera views of
// a stereo and a mono rig, the keyframe frustums turned (x, y, z) ->
// (-z, y, x), the IMU constraint lines in their colour, and a buffer that is
// too small giving nothing.
#include "New6DOF/ExportMap2.h"

#include "ComponentFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace New6DOF {
namespace {

using nlohmann::json;
using Testing::ComponentFixture;
using Testing::kMs;
using Testing::poseAt;

json render(const MapComponent& component, const Cameras& cameras, const New6DOFParams& params,
            int32_t capacity = 1 << 20, int32_t* written = nullptr) {
    ExportMap2 exporter(params, cameras);
    VisibleFeatureSetAllCams visible;
    std::vector<uint8_t> block(size_t(capacity), 0);
    VIO::DebugDataBuffer buffer;
    buffer.data = block.data();
    buffer.size = capacity;
    const int32_t n = exporter.renderMap(component, visible, buffer);
    if (written)
        *written = n;
    if (n <= 0)
        return json();
    return json::parse(std::string(reinterpret_cast<const char*>(block.data()), size_t(n)), nullptr, false);
}

std::vector<std::string> sceneNames(const json& j) {
    std::vector<std::string> names;
    for (const json& s : j["scenes"])
        names.push_back(s.value("name", ""));
    return names;
}

bool hasName(const json& j, const char* section, const std::string& name) {
    if (!j.contains(section))
        return false;
    for (const json& e : j[section])
        if (e.value("name", "") == name)
            return true;
    return false;
}

struct Scene : ::testing::Test {
    ComponentFixture f;
    void SetUp() override {
        f.add(100 * kMs, poseAt(0.0f));
        f.add(200 * kMs, poseAt(0.1f));
        f.add(300 * kMs, poseAt(0.2f));
        f.feature({100 * kMs, 200 * kMs}, V3(0.1f, 0.0f, 2.0f));
    }
};

TEST_F(Scene, StereoRigHasThreeCameraViewsAndTheConstraintLines) {
    const json j = render(*f.component, f.cameras(), f.params);
    ASSERT_FALSE(j.is_null() || j.is_discarded());
    const std::vector<std::string> names = sceneNames(j);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[1], "Camera left");
    EXPECT_EQ(names[2], "Camera right");
    EXPECT_EQ(names[3], "Camera stereo");
    const std::string text = j.dump();
    EXPECT_NE(text.find("imu_constraints"), std::string::npos);
    EXPECT_NE(text.find("keyframes"), std::string::npos);
    EXPECT_NE(text.find("mappoints"), std::string::npos);
    // The constraint lines' colour, (128, 128, 0, 255) as a glTF factor.
    bool olive = false;
    for (const json& m : j["materials"]) {
        const json c = m["pbrMetallicRoughness"].value("baseColorFactor", json::array());
        if (c.size() == 4 && std::abs(c[0].get<double>() - 128.0 / 255.0) < 1e-3 &&
            std::abs(c[1].get<double>() - 128.0 / 255.0) < 1e-3 && std::abs(c[2].get<double>()) < 1e-6)
            olive = true;
    }
    EXPECT_TRUE(olive);
}

TEST_F(Scene, MonoRigHasNoStereoView) {
    const Cameras mono = f.cameras().selectCameras(f.cam(0));
    ASSERT_EQ(mono.size(), 1u);
    const json j = render(*f.component, mono, f.params);
    ASSERT_FALSE(j.is_null() || j.is_discarded());
    const std::vector<std::string> names = sceneNames(j);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "Camera left");
    EXPECT_FALSE(hasName(j, "nodes", "New feat"));
}

TEST_F(Scene, ABufferTooSmallGivesNothing) {
    int32_t written = -5;
    render(*f.component, f.cameras(), f.params, 64, &written);
    EXPECT_EQ(written, 0);
}

// Only the first three cameras have an image view (left, right, stereo): the
// two-dimensional layers of any further camera are left out rather than hung
// under a scene that does not exist.
TEST_F(Scene, CamerasBeyondTheThreeViewsDrawNoLayers) {
    Cameras rig = f.cameras().clone();
    for (const char* name : {"cam2", "cam3"}) {
        AR::CV::FullCamera<float> extra = f.cameras()[0];
        extra.setCamId(AR::CV::CamImageId(name));
        rig.push_back(extra);
    }
    ASSERT_EQ(rig.size(), 4u);
    const json j = render(*f.component, rig, f.params);
    ASSERT_FALSE(j.is_null() || j.is_discarded());
    ASSERT_EQ(sceneNames(j).size(), 4u);
    // Each layer node sits under one image view; the map's scene holds none.
    const auto namesIn = [&](size_t scene) {
        std::vector<std::string> names;
        for (const json& index : j["scenes"][scene].value("nodes", json::array()))
            names.push_back(j["nodes"][index.get<size_t>()].value("name", ""));
        return names;
    };
    for (const std::string& name : namesIn(0))
        EXPECT_TRUE(name != "Map features" && name != "Search regions") << name;
    for (size_t scene = 1; scene < 4; ++scene) {
        const std::vector<std::string> names = namesIn(scene);
        EXPECT_EQ(std::count(names.begin(), names.end(), "Map features"), 1) << scene;
        EXPECT_EQ(std::count(names.begin(), names.end(), "Search regions"), 1) << scene;
    }
}

} // namespace
} // namespace New6DOF
