/*
 * Exercises the debug scene's output, as glTF text and as a binary container, into caller-supplied
 * blocks and into files. The tests add geometry through the locked scene pointer, run prepare() or
 * a writer, then parse the result or inspect the document, which prepare() changes in place. They
 * share one scene, so the fixture clears it around its tests; the threaded test takes and releases
 * the lock itself.
 */
#include "SampleScene.h"
#include "TempDir.h"
#include "TestBase64.h"
#include "VisualizationFixture.h"
#include "Visualization/Geometry.h"
#include "gltf/GltfJson.h"

#include <cstdio>
#include <filesystem>
#include <thread>

namespace VisTest {
namespace {

using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using SceneID = V::SceneID;
using Output = SceneTest;
using nlohmann::json;

const std::string kPrefix = "data:application/octet-stream;base64,";


// Reads four bytes as a little-endian number on any host: 24 01 00 00 in hex gives 0x24 + 0x100 =
// 292. The cast to uint8_t comes first because char may be signed, and a byte such as 0x80 would
// then set all the higher bits.
uint32_t u32At(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Returns what the command prints to standard output. The exit status is dropped and a pipe that
// fails to open gives an empty string, so a caller notices failure only by missing text.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

void addPointCloud(V::VisualizationPointer& vis) {
    const std::vector<Vertex> pts = {Vertex(1, 5, -2), Vertex(3, -1, 0), Vertex(0, 0, 0)};
    vis->addPointCloud(view(pts), RGBA(255, 0, 0, 255), "cloud", SceneID(0));
}

TEST_F(Output, NothingToWriteAfterClear) {
    std::vector<char> block(4096, 'x');
    int32_t written = 77;
    EXPECT_FALSE(vis->writeToBuffer(block.data(), int32_t(block.size()), written));
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(vis->writeBinaryToBuffer(block.data(), int32_t(block.size()), written));
    EXPECT_EQ(written, 0);
    // The file forms fail too; the files they opened stay empty.
    TempDir dir;
    EXPECT_FALSE(vis->writeToFile(dir.file("nothing.gltf")));
    EXPECT_FALSE(vis->writeBinaryToFile(dir.file("nothing.glb")));
    for (const char* name : {"nothing.gltf", "nothing.glb"}) {
        ASSERT_TRUE(std::filesystem::exists(dir.file(name))) << name;
        EXPECT_EQ(std::filesystem::file_size(dir.file(name)), 0u) << name;
    }
}

TEST_F(Output, BadBlockArgumentsFail) {
    addPointCloud(vis);
    char block[16];
    int32_t written = 5;
    EXPECT_FALSE(vis->writeToBuffer(nullptr, 100, written));
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(vis->writeBinaryToBuffer(block, -1, written));
    EXPECT_EQ(written, 0);
}

TEST_F(Output, TextIntoBlockLargeAndSmall) {
    addPointCloud(vis);
    std::vector<char> big(1 << 16, '#');
    int32_t written = 0;
    ASSERT_TRUE(vis->writeToBuffer(big.data(), int32_t(big.size()), written));
    ASSERT_GT(written, 100);
    const std::string text(big.data(), size_t(written));
    // The byte after the text keeps its filler: no terminating zero is written, so the length has
    // to come from the count.
    EXPECT_EQ(big[size_t(written)], '#');
    const json j = json::parse(text);
    EXPECT_EQ(j["asset"]["version"], "2.0");
    EXPECT_EQ(j["scene"], 0);

    // A 100-byte block inside guard bytes: the prefix, the full length, the guards intact.
    std::vector<char> small(100 + 32, 'g');
    int32_t cut = 0;
    // A short block is no error. The call succeeds and reports the length of the whole text, so a
    // caller detects a cut by comparing the count with its block size.
    ASSERT_TRUE(vis->writeToBuffer(small.data() + 16, 100, cut));
    EXPECT_EQ(cut, written);
    EXPECT_EQ(std::string(small.data() + 16, 100), text.substr(0, 100));
    EXPECT_EQ(std::string(small.data(), 16), std::string(16, 'g'));
    EXPECT_EQ(std::string(small.data() + 116, 16), std::string(16, 'g'));
}

TEST_F(Output, BinaryIntoBlock) {
    addPointCloud(vis);
    std::vector<char> big(1 << 16, 0);
    int32_t written = 0;
    ASSERT_TRUE(vis->writeBinaryToBuffer(big.data(), int32_t(big.size()), written));
    // The 12-byte header holds magic, version and total length; the JSON chunk follows with its
    // length at 12, its type at 16 and its text at 20.
    EXPECT_EQ(std::string(big.data(), 4), "glTF");
    EXPECT_EQ(u32At(big.data() + 4), 2u);
    EXPECT_EQ(u32At(big.data() + 8), uint32_t(written));
    const uint32_t jsonLength = u32At(big.data() + 12);
    const json j = json::parse(std::string(big.data() + 20, jsonLength));
    EXPECT_EQ(j["buffers"][0]["uri"].get<std::string>().compare(0, kPrefix.size(), kPrefix), 0);
    // Another 8-byte chunk header follows the JSON, hence 20 + jsonLength + 8. The 36 bytes are
    // three vertices of three 4-byte floats, which the JSON also embeds as a data URI.
    const std::vector<uint8_t> bin(big.begin() + 28 + jsonLength, big.begin() + 28 + jsonLength + 36);
    EXPECT_EQ(bin, vis->getGLTF().buffers[0].data);

    // Blocks shorter than the header still report the container's full length.
    for (int32_t size : {0, 5, 11, 12}) {
        // The eight guard bytes also keep data() non-null when size is 0.
        std::vector<char> tiny(size_t(size) + 8, 'g');
        int32_t reported = 0;
        ASSERT_TRUE(vis->writeBinaryToBuffer(tiny.data(), size, reported));
        EXPECT_EQ(reported, written) << size;
        EXPECT_EQ(std::string(tiny.data() + size, 8), std::string(8, 'g'));
    }
}

// The scenes start as "3D", "second" and "third", and only index 1 gets geometry. Indices 0 and 2
// are dropped, so "second" moves to index 0 and the default scene has to follow it.
TEST_F(Output, PrepareEmbedsBoundsAndDropsEmptyScenes) {
    vis->addScene("second");
    vis->addScene("third");
    const std::vector<Vertex> pts = {Vertex(1, 5, -2), Vertex(3, -1, 0)};
    const std::vector<uint32_t> idx = {1, 0};
    vis->addLines(view(pts), view(idx), RGBA(1, 2, 3, 4), "l", SceneID(1));
    vis->prepare();
    const auto& d = doc();
    for (const auto& b : d.buffers) {
        ASSERT_EQ(b.uri.compare(0, kPrefix.size(), kPrefix), 0);
        EXPECT_EQ(decodeBase64(b.uri.substr(kPrefix.size())), b.data);
    }
    // Bounds are taken per component, so the minimum (1, -1, -2) mixes both vertices and is itself
    // neither of them. Accessor 1 holds the indices.
    EXPECT_EQ(d.accessors[0].min, (std::vector<float>{1, -1, -2}));
    EXPECT_EQ(d.accessors[0].max, (std::vector<float>{3, 5, 0}));
    EXPECT_EQ(d.accessors[1].min, std::vector<float>{0});
    EXPECT_EQ(d.accessors[1].max, std::vector<float>{1});
    ASSERT_EQ(d.scenes.size(), 1u);
    EXPECT_EQ(d.scenes[0].name, "second");
    EXPECT_EQ(d.scene, 0);

    json once;
    Visualization::gltf::to_json(once, d);
    vis->prepare();
    json twice;
    Visualization::gltf::to_json(twice, d);
    EXPECT_EQ(once, twice);
}

TEST_F(Output, NoSceneLeftLeavesOutDefaultScene) {
    const std::vector<Vertex> pts = {Vertex(1, 1, 1)};
    const V::NodeID root = vis->addPointCloud(view(pts), RGBA(), "p", SceneID(0));
    // The node stays in the document but no scene holds it. Writing still succeeds, without
    // "scene", because a default index would have nothing to point at.
    doc().scenes[0].nodes.clear();
    (void)root;
    std::vector<char> block(1 << 14);
    int32_t written = 0;
    ASSERT_TRUE(vis->writeToBuffer(block.data(), int32_t(block.size()), written));
    const json j = json::parse(std::string(block.data(), size_t(written)));
    EXPECT_FALSE(j.contains("scene"));
    EXPECT_FALSE(j.contains("scenes"));
}

TEST_F(Output, BrokenAccessorIsSkippedNotRead) {
    addPointCloud(vis);
    // 1000 vertices would need 12000 bytes where the view has 36, so the bounds are left out and
    // the problem is logged.
    doc().accessors[0].count = 1000; // claims more than its view holds
    LogCapture log;
    vis->prepare();
    EXPECT_TRUE(doc().accessors[0].min.empty());
    EXPECT_FALSE(log.lines().empty());
    // With the count valid again only the type is wrong, and clearing the log keeps the earlier
    // message from satisfying the check.
    doc().accessors[0].count = 3;
    doc().accessors[0].type = Visualization::gltf::Accessor::Type::None;
    log.clear();
    vis->prepare();
    EXPECT_TRUE(log.contains("accessor.type != Visualization::gltf::Accessor::Type::None"));
}

// A scene with every marker kind, labels and statistics, written to .gltf and .glb files;
// the files are read back independently of the writer.
TEST_F(Output, FullSceneFilesRoundTrip) {
    buildSampleScene(vis);

    TempDir dir;
    ASSERT_TRUE(vis->writeToFile(dir.file("scene.gltf")));
    ASSERT_TRUE(vis->writeBinaryToFile(dir.file("scene.glb")));

    const std::string kind = run("file -b '" + dir.file("scene.glb") + "'");
    EXPECT_NE(kind.find("glTF binary model, version 2"), std::string::npos) << kind;

    const json j = json::parse(readFile(dir.file("scene.gltf")));
    EXPECT_EQ(j["extras"]["debug_string"], "frame 1");
    EXPECT_EQ(j["extras"]["statistics"]["keyframes"], 12);
    // One buffer per accessor, in the same order; the comparison with doc().buffers[k] below
    // depends on it.
    ASSERT_EQ(j["accessors"].size(), j["buffers"].size());
    for (size_t k = 0; k < j["accessors"].size(); ++k) {
        const json& a = j["accessors"][k];
        const json& bv = j["bufferViews"][a["bufferView"].get<size_t>()];
        const json& b = j["buffers"][bv["buffer"].get<size_t>()];
        const std::string uri = b["uri"];
        ASSERT_EQ(uri.compare(0, kPrefix.size(), kPrefix), 0);
        const std::vector<uint8_t> bytes = decodeBase64(uri.substr(kPrefix.size()));
        ASSERT_EQ(bytes.size(), b["byteLength"].get<size_t>());
        EXPECT_EQ(bytes, doc().buffers[k].data);
        // Bounds recomputed from the decoded bytes.
        const uint32_t component = a["componentType"];
        const std::string type = a["type"];
        // The fourth character of a vector type is its component count: "VEC3" gives 3.
        const size_t n = type == "SCALAR" ? 1 : size_t(type[3] - '0');
        const size_t size = component == 5121 ? 1 : 4;
        // The size must match exactly, without padding: three float VEC3 elements take 3 * 3 * 4 =
        // 36 bytes.
        ASSERT_EQ(bytes.size(), a["count"].get<size_t>() * n * size);
        std::vector<double> lo(n, 1e300), hi(n, -1e300);
        for (size_t e = 0; e < a["count"].get<size_t>(); ++e)
            for (size_t c = 0; c < n; ++c) {
                double v;
                const uint8_t* p = bytes.data() + (e * n + c) * size;
                if (component == 5126) {
                    float f;
                    std::memcpy(&f, p, 4);
                    v = f;
                } else if (component == 5125) {
                    uint32_t u;
                    std::memcpy(&u, p, 4);
                    v = u;
                } else {
                    v = *p;
                }
                lo[c] = std::min(lo[c], v);
                hi[c] = std::max(hi[c], v);
            }
        for (size_t c = 0; c < n; ++c) {
            EXPECT_FLOAT_EQ(a["min"][c].get<float>(), float(lo[c]));
            EXPECT_FLOAT_EQ(a["max"][c].get<float>(), float(hi[c]));
        }
    }
    EXPECT_EQ(j["meshes"][7]["extras"]["textLabels"][1], "zweite \xc3\xa4");

    const std::string glb = readFile(dir.file("scene.glb"));
    ASSERT_GE(glb.size(), 28u);
    EXPECT_EQ(u32At(glb.data() + 8), glb.size());
    const uint32_t jsonLength = u32At(glb.data() + 12);
    const json binaryJson = json::parse(glb.substr(20, jsonLength));
    EXPECT_EQ(binaryJson, j);
}

// A plain TEST, because the fixture would hold the lock for the whole body and join() would wait
// forever for workers that cannot get it. The inner block likewise releases the lock before the
// threads start.
TEST(OutputThreads, TwoThreadsFillingTheSceneAddUp) {
    {
        auto vis = V::getInstance();
        vis->clear();
    }
    const int perThread = 200;
    auto fill = [](float base) {
        for (int i = 0; i < perThread; ++i) {
            // This pointer lives for one pass, so the lock is freed after each cloud and the
            // threads can interleave.
            auto vis = V::getInstance();
            const std::vector<Vertex> pts = {Vertex(base, float(i), 0.0f), Vertex(base, float(i), 1.0f)};
            vis->addPointCloud(view(pts), RGBA(1, 2, 3, 4), "p", V::SceneID(0));
        }
    };
    std::thread a(fill, 1.0f), b(fill, 2.0f);
    a.join();
    b.join();
    auto vis = V::getInstance();
    // Each call adds one node, root, accessor and material, so 400 of each are due; a lost update
    // would leave fewer.
    EXPECT_EQ(vis->getGLTF().nodes.size(), size_t(2 * perThread));
    EXPECT_EQ(vis->getGLTF().scenes[0].nodes.size(), size_t(2 * perThread));
    EXPECT_EQ(vis->getGLTF().accessors.size(), size_t(2 * perThread));
    EXPECT_EQ(vis->getGLTF().materials.size(), size_t(2 * perThread));
    vis->clear();
}

} // namespace
} // namespace VisTest
