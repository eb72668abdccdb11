/*
 * Checks how the debug scene builds its document in memory: scenes, node parents, transforms,
 * meshes, materials, debug text and statistics. Each test calls the scene's methods and then reads
 * the document directly, sometimes editing it first to reach a state the methods do not produce.
 * Ids are indices into the document's lists, so expected values follow from the order of the
 * calls. Rejected arguments show up as logged conditions, not as exceptions.
 */
#include "VisualizationFixture.h"

#include <cmath>
#include <functional>

namespace VisTest {
namespace {

using SceneID = V::SceneID;
using NodeID = V::NodeID;
using MeshID = V::MeshID;

using SceneOps = SceneTest;

// clear() resets scenes and nodes but keeps the document's extra members, which is why the fixture
// has to null those separately.
TEST_F(SceneOps, ClearLeavesOneEmptyDefaultScene) {
    vis->addScene("cam0");
    vis->addNode("n", SceneID(1));
    doc().extraMembers = {{"extras", {{"keep", 1}}}};
    EXPECT_FALSE(vis->empty());
    vis->clear();
    EXPECT_TRUE(vis->empty());
    ASSERT_EQ(doc().scenes.size(), 1u);
    EXPECT_EQ(doc().scenes[0].name, "3D");
    EXPECT_EQ(doc().scene, 0);
    EXPECT_TRUE(doc().nodes.empty());
    EXPECT_EQ(doc().extraMembers["extras"]["keep"], 1);
}

TEST_F(SceneOps, NodesWithoutValidParentGoToSceneZero) {
    vis->addScene("second");
    struct Case {
        V::NodeOrSceneID parent;
        int sceneZeroRoots;
    };
    // The first number picks the kind of parent, 0 for a node and 1 for a scene, and the second is
    // its index. Scene 5 and node -1 do not exist, so both nodes fall back to scene zero, and so
    // does the one with kind 7. The last parent is valid: scene zero stays at 3 roots and node 3
    // lands in scene 1.
    const Case cases[] = {{V::NodeOrSceneID(1, 5), 1}, {V::NodeOrSceneID(0, -1), 2}, {V::NodeOrSceneID(7, 0), 3},
                          {V::NodeOrSceneID(1, 1), 3}};
    for (const Case& c : cases) {
        vis->addNode("n", c.parent);
        EXPECT_EQ(int(doc().scenes[0].nodes.size()), c.sceneZeroRoots);
    }
    EXPECT_EQ(doc().scenes[1].nodes, std::vector<uint32_t>{3});
}

// Once prepare() has dropped the last scene, the fallback to scene zero is gone too. The node
// still gets an id, but no scene holds it, so empty() stays true.
TEST_F(SceneOps, NodeAfterAWriteDroppedEveryScene) {
    vis->prepare(); // nothing added: the empty "3D" scene goes
    ASSERT_TRUE(doc().scenes.empty());
    LogCapture log;
    const NodeID n = vis->addNode("late", SceneID(0));
    EXPECT_TRUE(log.contains("isValid(SceneID(0))"));
    EXPECT_EQ(n.get(), 0);
    EXPECT_TRUE(doc().scenes.empty());
    EXPECT_TRUE(vis->empty());
}

TEST_F(SceneOps, ChildNodesAndSelfParent) {
    const NodeID root = vis->addNode("root", SceneID(0));
    const NodeID child = vis->addNode("child", root);
    EXPECT_EQ(doc().nodes[0].children, std::vector<int32_t>{child.get()});
    EXPECT_EQ(doc().scenes[0].nodes, std::vector<uint32_t>{0});
    LogCapture log;
    // The id the new node itself gets passes the range test but cannot be its own parent.
    const NodeID self = vis->addNode("self", V::NodeOrSceneID(0, 2));
    // Nodes 0 and 1 exist, so the new node becomes index 2, its own requested parent. It ends up
    // neither as a child nor as a scene root.
    EXPECT_TRUE(log.contains("parent != child"));
    EXPECT_TRUE(doc().nodes[size_t(self.get())].children.empty());
    EXPECT_EQ(doc().scenes[0].nodes.size(), 1u);
    log.clear();
    vis->addChild(NodeID(9), child);
    EXPECT_TRUE(log.contains("isValid(parent)"));
    vis->addChild(root, NodeID(-3));
    EXPECT_TRUE(log.contains("isValid(child)"));
    log.clear();
    // All three conditions are checked and logged; the first failure does not hide the others.
    vis->addChild(NodeID(9), NodeID(9));
    for (const char* condition : {"isValid(parent)", "isValid(child)", "parent != child"})
        EXPECT_TRUE(log.contains(condition)) << condition;
    EXPECT_EQ(doc().nodes[0].children.size(), 1u);
}

TEST_F(SceneOps, EmptyLooksOnlyAtSceneRoots) {
    const NodeID root = vis->addNode("root", SceneID(0));
    vis->addNode("child", root);
    EXPECT_FALSE(vis->empty());
    vis->clear();
    vis->addScene("other");
    vis->addNode("r", SceneID(1));
    EXPECT_FALSE(vis->empty());
    doc().scenes[1].nodes.clear();
    EXPECT_TRUE(vis->empty()); // a node exists, but no scene holds it
}

TEST_F(SceneOps, FindReturnsFirstMatchOrMinusOne) {
    EXPECT_EQ(vis->findNode("a").get(), -1);
    vis->addNode("a", SceneID(0));
    vis->addNode("a", SceneID(0));
    EXPECT_EQ(vis->findNode("a").get(), 0);
    EXPECT_EQ(vis->findNode("ab").get(), -1);
    EXPECT_EQ(vis->findScene("3D").get(), 0);
    EXPECT_EQ(vis->findScene("").get(), -1);
    vis->addScene("");
    EXPECT_EQ(vis->findScene("").get(), 1);
    doc().scenes.clear();
    EXPECT_EQ(vis->findScene("3D").get(), -1);
}

TEST_F(SceneOps, SetTransformationWritesColumnMajorMatrixOnly) {
    const NodeID n = vis->addNode("n", SceneID(0));
    // Three different non-zero components make the rotation asymmetric, so a transposed matrix
    // would move the point elsewhere.
    const AR::Math::Vector<float, 3> w(0.3f, -0.2f, 0.5f);
    const AR::Math::SE3<float> pose(AR::Math::SO3<float>(w), AR::Math::Vector<float, 3>(1.0f, 2.0f, 3.0f));
    vis->setTransformation(n, pose);
    const auto& node = doc().nodes[0];
    const auto& r = pose.rotation().matrix();
    // Applying the column-major matrix to a point must equal R p + t.
    const float p[3] = {0.7f, -1.1f, 2.0f};
    for (int row = 0; row < 3; ++row) {
        // Column c, row r sits at index c * 4 + r, so the translation occupies 12 to 14.
        float viaMatrix = node.matrix[size_t(12 + row)];
        float viaPose = pose.translation()[size_t(row)];
        for (int col = 0; col < 3; ++col) {
            viaMatrix += node.matrix[size_t(col * 4 + row)] * p[col];
            viaPose += r(row, col) * p[col];
        }
        EXPECT_NEAR(viaMatrix, viaPose, 1e-6f);
        // Indices 3, 7 and 11 are the bottom row, which is zero for a rigid transform; index 15 is
        // one.
        EXPECT_EQ(node.matrix[size_t(row * 4 + 3)], 0.0f);
    }
    EXPECT_EQ(node.matrix[15], 1.0f);
    // The separate translation and rotation keep their defaults, since glTF lets a node carry
    // either a matrix or these properties, not both.
    EXPECT_EQ(node.translation, (std::array<float, 3>{{0, 0, 0}}));
    EXPECT_EQ(node.rotation, (std::array<float, 4>{{0, 0, 0, 1}}));

    LogCapture log;
    vis->setTransformation(NodeID(4), pose);
    EXPECT_TRUE(log.contains("isValid(nodeId)"));
}

TEST_F(SceneOps, MeshesAttachToValidNodesOnly) {
    const NodeID n = vis->addNode("n", SceneID(0));
    const MeshID m = vis->addMesh(V::LINES, n);
    EXPECT_EQ(doc().nodes[0].mesh, m.get());
    ASSERT_EQ(doc().meshes[0].primitives.size(), 1u);
    EXPECT_EQ(doc().meshes[0].primitives[0].mode, Visualization::gltf::Primitive::Mode::Lines);
    // An invalid node does not stop the mesh from being created: it gets id 1 and stays unattached
    // until addMeshToNode replaces mesh 0 with it.
    const MeshID loose = vis->addMesh(V::POINTS, NodeID(-1));
    EXPECT_EQ(loose.get(), 1);
    EXPECT_EQ(doc().nodes[0].mesh, 0);
    vis->addMeshToNode(n, loose);
    EXPECT_EQ(doc().nodes[0].mesh, 1);
    LogCapture log;
    vis->addMeshToNode(n, MeshID(5));
    EXPECT_TRUE(log.contains("isValid(mesh)"));
    EXPECT_EQ(doc().nodes[0].mesh, 1);
    log.clear();
    vis->addMeshToNode(NodeID(3), MeshID(5));
    EXPECT_TRUE(log.contains("isValid(node)"));
    EXPECT_TRUE(log.contains("isValid(mesh)"));
}

TEST_F(SceneOps, MaterialsClampAndAreNeverShared) {
    const MeshID m = vis->addMesh(V::TRIANGLES, vis->addNode("n", SceneID(0)));
    struct Case {
        std::function<void()> add;
        std::array<float, 4> expected;
    };
    // Floats are clamped to 0..1, so 1.5 becomes 1 and -0.25 becomes 0. Bytes are divided by 255,
    // so 51 gives 0.2, and a three-channel colour gets alpha 1.
    const Case cases[] = {
        {[&] { vis->addMaterial(m, AR::Math::Vec4F(1.5f, -0.25f, 0.5f, 1.0f)); }, {{1.0f, 0.0f, 0.5f, 1.0f}}},
        {[&] { vis->addMaterial(m, RGBA(255, 0, 51, 255)); }, {{1.0f, 0.0f, 0.2f, 1.0f}}},
        {[&] { vis->addMaterial(m, AR::Math::Vector<unsigned char, 3>(0, 255, 0)); }, {{0.0f, 1.0f, 0.0f, 1.0f}}},
    };
    for (size_t i = 0; i < 3; ++i) {
        cases[i].add();
        ASSERT_EQ(doc().materials.size(), i + 1);
        const auto& pbr = doc().materials[i].pbrMetallicRoughness;
        for (size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(pbr.baseColorFactor[k], cases[i].expected[k]) << i;
        EXPECT_EQ(pbr.metallicFactor, 0.0f);
        EXPECT_EQ(pbr.roughnessFactor, 0.0f);
        EXPECT_EQ(doc().meshes[0].primitives[0].material, int32_t(i));
    }
    LogCapture log;
    // Without a primitive to refer to it, no material is added, so the count stays at 3.
    doc().meshes[0].primitives.clear();
    vis->addMaterial(m, RGBA(255, 0, 0, 255));
    EXPECT_TRUE(log.contains("!meshObject.primitives.empty()"));
    EXPECT_EQ(doc().materials.size(), 3u);
}

TEST_F(SceneOps, DebugStringKeepsStatisticsBesideIt) {
    vis->addStat("before", int32_t(-4), "statistics");
    vis->addDebugString("a");
    vis->addDebugString("b");
    vis->addStat("after", uint32_t(3), "statistics");
    const nlohmann::json& extras = doc().extraMembers["extras"];
    EXPECT_EQ(extras["debug_string"], "ab");
    EXPECT_EQ(extras["statistics"]["before"], -4);
    // The JSON library compares 3 and 3u as equal, so the stored number's type needs its own
    // check.
    EXPECT_TRUE(extras["statistics"]["after"].is_number_unsigned());
    EXPECT_EQ(extras["statistics"]["after"], 3u);
    vis->clear();
    // The text starts over after clear(), giving "c" and not "abc", even though clear() keeps
    // other extras.
    vis->addDebugString("c");
    EXPECT_EQ(doc().extraMembers["extras"]["debug_string"], "c");
}

TEST_F(SceneOps, StatisticsKinds) {
    vis->addStat("", int32_t(1), "g");
    // The fixture left this null, so null here means the call created not even an empty group.
    EXPECT_TRUE(doc().extraMembers.is_null());
    vis->addStat("f", 0.5f, "g");
    vis->addStat("s", std::string("text"), "g");
    vis->addStat("s", std::string("replaced"), "g");
    const nlohmann::json& g = doc().extraMembers["extras"]["g"];
    EXPECT_TRUE(g["f"].is_number_float());
    EXPECT_EQ(g["f"], 0.5);
    EXPECT_EQ(g["s"], "replaced");
}

TEST_F(SceneOps, StatisticInNonObjectGroupIsLoggedAndSkipped) {
    vis->addDebugString("text");
    LogCapture log(AR::Common::Logger::ERROR);
    // Groups sit beside the debug text under "extras", so this group name finds a string that
    // cannot hold a named value. The text must survive.
    vis->addStat("n", int32_t(1), "debug_string");
    EXPECT_TRUE(log.contains("addStat"));
    EXPECT_EQ(doc().extraMembers["extras"]["debug_string"], "text");
}

} // namespace
} // namespace VisTest
