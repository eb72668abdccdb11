/*
 * Checks two outputs of a MapCache fed by a scripted mapper: the scene it draws, read back as
 * glTF-style JSON, and the lines it writes to map_cache.json. Both tests share a fixture, because
 * the scene is a singleton and the file lands in the working directory, so each must be isolated
 * per test.
 */
#include "MapCacheScene.h"

#include "TempDir.h"

#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace VIO;
using namespace VIO::Testing;

nlohmann::json writtenScene() {
    auto scene = Visualization::Visualization::getInstance();
    std::vector<char> buffer(1 << 22);
    int32_t written = 0;
    EXPECT_TRUE(scene->writeToBuffer(buffer.data(), int32_t(buffer.size()), written));
    // Parse just the bytes written; the rest of the 4 MiB buffer is zeros, which the parser would
    // reject as trailing input.
    return nlohmann::json::parse(buffer.begin(), buffer.begin() + written);
}

// Vertex count of the mesh of every node of that name, in node order.
std::vector<size_t> vertexCounts(const nlohmann::json& doc, const std::string& name) {
    std::vector<size_t> counts;
    for (const auto& node : doc.at("nodes")) {
        if (!node.contains("name") || node.at("name") != name || !node.contains("mesh"))
            continue;
        const auto& mesh = doc.at("meshes").at(node.at("mesh").get<size_t>());
        // glTF keeps no vertex count in the mesh itself: the first primitive's POSITION index
        // leads to the accessor that holds it.
        const size_t accessor = mesh.at("primitives")[0].at("attributes").at("POSITION").get<size_t>();
        counts.push_back(doc.at("accessors").at(accessor).at("count").get<size_t>());
    }
    return counts;
}

struct DebugFixture : ::testing::Test {
    AR::Common::Testing::TempDir dir;
    // Read at construction, before SetUp changes the directory, so TearDown can go back.
    std::filesystem::path old = std::filesystem::current_path();
    SliceRig rig = makeCacheRig();
    std::shared_ptr<FakeMapper> mapper = std::make_shared<FakeMapper>();
    std::unique_ptr<MapCache> cache;

    void SetUp() override {
        // Must precede the creation of the cache, so that its relative output path resolves inside
        // the temporary directory.
        std::filesystem::current_path(dir.path());
        Visualization::Visualization::getInstance()->clear();
        cache = std::make_unique<MapCache>(rig, factoryOf(mapper));
        ASSERT_TRUE(cache->init(1, 1, AR::Common::ConfigNode()));
    }
    void TearDown() override {
        // Destroy the cache while the temporary directory is still current, and leave that
        // directory before the dir member is destroyed.
        cache.reset();
        Visualization::Visualization::getInstance()->clear();
        std::filesystem::current_path(old);
    }
};

TEST_F(DebugFixture, SceneShowsEachCachedKeyframeAndPointOnceAcrossCalls) {
    mapper->script.keyframes = {makeKeyframe(1, SE3Pose(), 1000, 0), makeKeyframe(2, SE3Pose(), 1001, 0),
                                makeKeyframe(3, SE3Pose(), 1002, 1)};
    mapper->script.points = {makePoint(2, V3(0.f, 0.f, 5.f), {}), makePoint(4, V3(1.f, 0.f, 5.f), {}),
                             makePoint(6, V3(2.f, 0.f, 5.f), {}), makePoint(8, V3(3.f, 0.f, 5.f), {})};
    auto out = std::make_unique<MapperData>();
    // Fills the cache from the script; the drawing below has nothing to show without it.
    cache->retrieveMapperData(out.get());

    cache->visualizeMapCache(cache->getLocalMap());
    // The second drawing starts from an empty scene and must still be complete, so a cache that
    // remembered what it had drawn would fail here.
    Visualization::Visualization::getInstance()->clear();
    cache->visualizeMapCache(cache->getLocalMap());

    const nlohmann::json doc = writtenScene();
    const size_t sphere = Visualization::redSphere.vertices.size();
    EXPECT_EQ(vertexCounts(doc, "mappoints"), std::vector<size_t>{4 * sphere});
    // Keyframes are grouped by camera index at 16 vertices each: 1 and 2 use camera 0, giving 32,
    // and 3 uses camera 1, giving 16. The single-element vectors also demand exactly one node per
    // name.
    EXPECT_EQ(vertexCounts(doc, "mapCache_kf0"), std::vector<size_t>{2 * 16});
    EXPECT_EQ(vertexCounts(doc, "mapCache_kf1"), std::vector<size_t>{1 * 16});
    EXPECT_EQ(doc.at("extras").at("statistics").at("_MapCache #KFs"), 3);
    EXPECT_EQ(doc.at("extras").at("statistics").at("_MapCache #MPs"), 4);
}

TEST_F(DebugFixture, CacheStatsLineFollowsTheTrafficLines) {
    cache->cacheStatsToJson("lookup", MapCache::CacheStats{7, -1, 3});
    // Destroying the cache finishes the file before it is read.
    cache.reset();
    std::ifstream in(dir.file("map_cache.json"));
    std::string init, line;
    // The first line comes from the fixture's init call; the statistics follow it, with -1 printed
    // unchanged.
    std::getline(in, init);
    std::getline(in, line);
    EXPECT_EQ(line, "{\"CacheStats\" : {\"lookup\" : { \"CacheHit\" : 7, \"CacheSize\" : -1, \"KeyframesCount\" : 3}}}");
}

} // namespace
