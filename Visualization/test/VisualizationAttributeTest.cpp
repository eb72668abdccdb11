/*
 * Checks how geometry calls on the visualization turn into glTF meshes, accessors, buffer views,
 * buffers and materials. Each fixture test adds geometry through vis, inspects the document
 * through doc(), and reads values back with readAccessor to compare them with the input. Array
 * indices in the expectations depend on creation order, so an extra or reordered array in the
 * implementation shifts them. Wrong input is checked twice, by the condition text captured from
 * the log and by what was or was not added. The last test calls the bounds functions directly,
 * without a scene.
 */
#include "VisualizationFixture.h"

#include <cmath>
#include <functional>
#include <random>

namespace VisTest {
namespace {

using SceneID = V::SceneID;
using NodeID = V::NodeID;
using Attributes = SceneTest;
using Visualization::gltf::Accessor;
using Visualization::gltf::BufferView;

// Corners of a unit square; tests take a prefix when they need fewer points.
const std::vector<Vertex> kFour = {Vertex(0, 0, 0), Vertex(1, 0, 0), Vertex(1, 1, 0), Vertex(0, 1, 0)};

TEST_F(Attributes, PointCloudWithOneColourGetsMaterial) {
    const std::vector<Vertex> pts(kFour.begin(), kFour.begin() + 3);
    // The blue value 51 is chosen because 51 / 255 is 0.2, the factor checked on the material
    // below.
    const NodeID n = vis->addPointCloud(view(pts), RGBA(255, 0, 51, 255), "cloud", SceneID(0));
    EXPECT_EQ(n.get(), 0);
    ASSERT_EQ(doc().meshes.size(), 1u);
    const auto& prim = doc().meshes[0].primitives[0];
    EXPECT_EQ(prim.mode, Visualization::gltf::Primitive::Mode::Points);
    // -1 means that the primitive has no index accessor and draws its vertices in order.
    EXPECT_EQ(prim.indices, -1);
    EXPECT_EQ(prim.attributes.at("POSITION"), 0u);
    // POSITION alone: a single colour for several points goes to the material and not into a
    // per-vertex array.
    EXPECT_EQ(prim.attributes.size(), 1u);
    ASSERT_EQ(doc().accessors.size(), 1u);
    const Accessor& a = doc().accessors[0];
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.componentType, Accessor::ComponentType::Float);
    EXPECT_EQ(a.type, Accessor::Type::Vec3);
    EXPECT_FALSE(a.normalized);
    // Three vertices of three 4-byte floats take 36 bytes, with a stride of 12.
    EXPECT_EQ(doc().buffers[0].byteLength, 36u);
    EXPECT_EQ(doc().bufferViews[0].byteStride, 12u);
    EXPECT_EQ(doc().bufferViews[0].target, BufferView::Target::ArrayBuffer);
    ASSERT_EQ(doc().materials.size(), 1u);
    EXPECT_FLOAT_EQ(doc().materials[0].pbrMetallicRoughness.baseColorFactor[2], 0.2f);
    const auto back = readAccessor<Vertex>(doc(), 0);
    for (size_t i = 0; i < 3; ++i)
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(back[i][k], pts[i][k]);
}

// Each array gets its own accessor, buffer view and buffer, created in the order positions,
// indices, colours, so one number identifies an array at all three levels.
TEST_F(Attributes, LinesWithIndicesAndColoursShareIndicesAcrossArrays) {
    const std::vector<uint32_t> idx = {0, 1, 2, 3};
    const std::vector<RGBA> colors = {RGBA(1, 2, 3, 4), RGBA(5, 6, 7, 8), RGBA(9, 10, 11, 12), RGBA(13, 14, 15, 16)};
    vis->addLines(view(kFour), view(idx), view(colors), "lines", SceneID(0));
    const auto& prim = doc().meshes[0].primitives[0];
    EXPECT_EQ(prim.attributes.at("POSITION"), 0u);
    EXPECT_EQ(prim.indices, 1);
    EXPECT_EQ(prim.attributes.at("COLOR_0"), 2u);
    ASSERT_EQ(doc().accessors.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(doc().accessors[k].bufferView, int32_t(k));
        EXPECT_EQ(doc().bufferViews[k].buffer, int32_t(k));
    }
    const Accessor& ia = doc().accessors[1];
    EXPECT_EQ(ia.componentType, Accessor::ComponentType::UnsignedInt);
    EXPECT_EQ(ia.type, Accessor::Type::Scalar);
    EXPECT_EQ(doc().bufferViews[1].target, BufferView::Target::ElementArrayBuffer);
    // The index view has stride 0, while the vertex arrays state their element size.
    EXPECT_EQ(doc().bufferViews[1].byteStride, 0u);
    EXPECT_EQ(doc().buffers[1].byteLength, 16u);
    const Accessor& ca = doc().accessors[2];
    EXPECT_EQ(ca.componentType, Accessor::ComponentType::UnsignedByte);
    EXPECT_EQ(ca.type, Accessor::Type::Vec4);
    EXPECT_TRUE(ca.normalized);
    EXPECT_EQ(doc().bufferViews[2].byteStride, 4u);
    // Four colours for four vertices become an attribute, so no material is made.
    EXPECT_TRUE(doc().materials.empty());
    EXPECT_EQ(readAccessor<uint32_t>(doc(), 1), idx);
}

// Equal counts make a per-vertex attribute, and this is decided first, so one colour for one
// vertex is still an attribute. Otherwise a single colour becomes a material, and any other count,
// such as 3 colours for 2 vertices, leaves the mesh uncoloured.
TEST_F(Attributes, ColourCountDecidesAttributeMaterialOrNothing) {
    struct Case {
        size_t vertices, colors;
        bool attribute, material;
    };
    const Case cases[] = {{1, 1, true, false}, {2, 1, false, true}, {2, 3, false, false},
                          {2, 0, false, false}, {3, 3, true, false}};
    const std::vector<RGBA> palette(3, RGBA(10, 20, 30, 40));
    for (const Case& c : cases) {
        // Starting from an empty document lets the index 0 and the material count below refer to
        // this case alone.
        vis->clear();
        const std::vector<Vertex> pts(kFour.begin(), kFour.begin() + long(c.vertices));
        // The view covers only the first c.colors entries of the palette; zero gives an empty
        // view.
        const V::RGBAColors colors(palette.data(), uint32_t(c.colors));
        vis->addVerticesIndicesAndColors(view(pts), V::Indices(), colors, V::POINTS, "p", SceneID(0));
        EXPECT_EQ(doc().meshes[0].primitives[0].attributes.count("COLOR_0") == 1, c.attribute) << c.vertices << c.colors;
        EXPECT_EQ(doc().materials.size() == 1, c.material) << c.vertices << c.colors;
    }
}

TEST_F(Attributes, EmptyInputAddsNothing) {
    // An id of -1 tells the caller that no node was made. The document stays without nodes and
    // buffers, so empty input leaves no zero-length buffer behind, which a save would refuse.
    EXPECT_EQ(vis->addPointCloud(V::Vertices(), RGBA(), "none", SceneID(0)).get(), -1);
    EXPECT_EQ(vis->addTextLabels(V::Vertices(), V::Strings(), RGBA(), "none", SceneID(0)).get(), -1);
    EXPECT_TRUE(doc().nodes.empty());
    EXPECT_TRUE(doc().buffers.empty());
}

TEST_F(Attributes, TextLabelsGoToMeshExtras) {
    const std::vector<std::string> labels = {"a", "b"};
    std::vector<Vertex> pts(kFour.begin(), kFour.begin() + 2);
    const NodeID n = vis->addTextLabels(view(pts), view(labels), RGBA(1, 2, 3, 255), "labels", SceneID(0));
    // Goes from node to mesh by index, as a glTF reader would.
    const auto& mesh = doc().meshes[size_t(doc().nodes[size_t(n.get())].mesh)];
    EXPECT_EQ(mesh.name, "labels");
    EXPECT_EQ(mesh.extraMembers["extras"]["textLabels"], nlohmann::json({"a", "b"}));
    EXPECT_EQ(doc().materials.size(), 1u);

    LogCapture log;
    pts.push_back(Vertex(5, 5, 5));
    // Three points against two labels: the mismatch is logged, yet all three points and both
    // labels are kept. Neither list is cut or filled up to match the other.
    vis->addTextLabels(view(pts), view(labels), RGBA(), "more", SceneID(0));
    EXPECT_TRUE(log.contains("vertices.size() == strings.size()"));
    EXPECT_EQ(doc().accessors.back().count, 3u);
    EXPECT_EQ(doc().meshes.back().extraMembers["extras"]["textLabels"].size(), 2u);
}

// The corners are the tips of the three axes, so a rotation maps corner j to column j of its
// matrix, and a mixed-up row or column becomes visible.
V::Geometry3D triangle() {
    V::Geometry3D g;
    g.vertices.push_back(Vertex(1, 0, 0));
    g.vertices.push_back(Vertex(0, 1, 0));
    g.vertices.push_back(Vertex(0, 0, 1));
    for (uint32_t i : {0u, 1u, 2u}) g.indices.push_back(i);
    g.color = RGBA(9, 8, 7, 255);
    g.primitive = V::TRIANGLES;
    return g;
}

// Instances are written out as plain vertices: corner j of instance i lands at i * 3 + j, moved by
// that location. Entry 3 is (1, 0, 0) + (0, 20, 0) = (1, 20, 0). The small whole numbers are exact
// in float, so equality can be tested directly.
TEST_F(Attributes, InstancesAtLocations) {
    const V::Geometry3D g = triangle();
    const std::vector<Vertex> at = {Vertex(10, 0, 0), Vertex(0, 20, 0)};
    const std::vector<RGBA> colors = {RGBA(1, 1, 1, 1), RGBA(2, 2, 2, 2)};
    vis->addInstancedGeometry(g, view(at), view(colors), "tri", SceneID(0));
    const auto pos = readAccessor<Vertex>(doc(), 0);
    ASSERT_EQ(pos.size(), 6u);
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j)
            for (size_t k = 0; k < 3; ++k) EXPECT_EQ(pos[i * 3 + j][k], g.vertices[uint32_t(j)][k] + at[i][k]);
    // The second copy's indices are raised by the three vertices that precede it.
    EXPECT_EQ(readAccessor<uint32_t>(doc(), 1), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    const auto col = readAccessor<RGBA>(doc(), 2);
    ASSERT_EQ(col.size(), 6u);
    // An instance colour is repeated for each of its vertices: entries 0 to 2 carry the first
    // colour and 3 to 5 the second.
    for (size_t v = 0; v < 6; ++v) EXPECT_EQ(col[v][0], v < 3 ? 1 : 2);

    // One colour, or none (the geometry's own): a material.
    vis->addInstancedGeometry(g, view(at), RGBA(0, 0, 0, 255), "one", SceneID(0));
    vis->addInstancedGeometry(g, view(at), "own", SceneID(0));
    // The document was not cleared, but the first call used per-vertex colours and made no
    // material, so the two later calls account for both.
    ASSERT_EQ(doc().materials.size(), 2u);
    EXPECT_FLOAT_EQ(doc().materials[1].pbrMetallicRoughness.baseColorFactor[0], 9.0f / 255.0f);
}

TEST_F(Attributes, InstancesAtPosesMatchDoublePrecisionTransform) {
    const V::Geometry3D g = triangle();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<AR::Math::SE3<float>> poses;
    for (int i = 0; i < 20; ++i)
        poses.emplace_back(AR::Math::SO3<float>(AR::Math::Vector<float, 3>(u(rng), u(rng), u(rng))),
                           AR::Math::Vector<float, 3>(u(rng), u(rng), u(rng)));
    vis->addInstancedGeometry(g, view(poses), "posed", SceneID(0));
    const auto pos = readAccessor<Vertex>(doc(), 0);
    ASSERT_EQ(pos.size(), 60u);
    for (size_t i = 0; i < poses.size(); ++i) {
        const auto& r = poses[i].rotation().matrix();
        for (uint32_t j = 0; j < 3; ++j) {
            for (int row = 0; row < 3; ++row) {
                // Rotation first, then translation, summed in double so that the reference adds
                // almost no rounding of its own; the tolerance covers the float arithmetic under
                // test.
                double expect = poses[i].translation()[size_t(row)];
                for (int col = 0; col < 3; ++col) expect += double(r(row, col)) * double(g.vertices[j][size_t(col)]);
                EXPECT_NEAR(pos[i * 3 + j][size_t(row)], expect, 1e-5);
            }
        }
    }
    // A quarter turn about z maps (1, 0, 0) to (0, 1, 0) before the translation.
    vis->clear();
    const std::vector<AR::Math::SE3<float>> quarter = {AR::Math::SE3<float>(
        AR::Math::SO3<float>(AR::Math::Vector<float, 3>(0.0f, 0.0f, float(M_PI / 2))),
        AR::Math::Vector<float, 3>(0.0f, 0.0f, 5.0f))};
    vis->addInstancedGeometry(g, view(quarter), "q", SceneID(0));
    const auto turned = readAccessor<Vertex>(doc(), 0);
    // Corner 0 is (1, 0, 0). The turn takes it to (0, 1, 0) and the translation lifts it to (0, 1,
    // 5); translating first would leave the same z but hide nothing in x and y.
    EXPECT_NEAR(turned[0][0], 0.0f, 1e-6f);
    EXPECT_NEAR(turned[0][1], 1.0f, 1e-6f);
    EXPECT_NEAR(turned[0][2], 5.0f, 1e-6f);
}

TEST_F(Attributes, InstanceCountEdgeCases) {
    const V::Geometry3D g = triangle();
    const std::vector<RGBA> two(2, RGBA(1, 2, 3, 4)), three(3, RGBA(1, 2, 3, 4));
    LogCapture log;
    // Two colours without any location fail the count check, which is logged, and no node is
    // added.
    EXPECT_EQ(vis->addInstancedGeometry(g, V::Vertices(), view(two), "none", SceneID(0)).get(), -1);
    EXPECT_TRUE(log.contains("locations.size() == perInstanceColors.size() || perInstanceColors.size() == 1"));
    EXPECT_TRUE(doc().nodes.empty());

    // Mismatched colour counts: logged, geometry added, no colour read past the view.
    log.clear();
    const std::vector<Vertex> at = {Vertex(0, 0, 0), Vertex(1, 1, 1)};
    vis->addInstancedGeometry(g, view(at), view(three), "odd", SceneID(0));
    EXPECT_TRUE(log.contains("perInstanceColors.size() == 1"));
    EXPECT_EQ(doc().meshes[0].primitives[0].attributes.count("COLOR_0"), 0u);
    EXPECT_TRUE(doc().materials.empty());
    log.clear();
    vis->addInstancedGeometry(g, view(at), V::RGBAColors(), "uncoloured", SceneID(0));
    EXPECT_TRUE(log.contains("!perInstanceColors.empty()"));

    // An empty geometry adds nothing, so the frame stays writable.
    log.clear();
    EXPECT_EQ(vis->addInstancedGeometry(V::Geometry3D(), view(at), "empty", SceneID(0)).get(), -1);
    EXPECT_TRUE(log.contains("numElements > 0"));
    // The two nodes come from "odd" and "uncoloured"; the calls without locations and without
    // vertices added none.
    EXPECT_EQ(doc().nodes.size(), 2u);
}

// Adding POSITION again appends a new accessor and points the primitive at it. The first accessor
// stays in the document, so the indices of other accessors do not move.
TEST_F(Attributes, SecondPositionReplacesPrimitiveEntry) {
    const V::MeshID m = vis->addMesh(V::POINTS, vis->addNode("n", SceneID(0)));
    vis->addAttribute<Vertex>(m, 2, V::POSITION);
    vis->addAttribute<Vertex>(m, 3, V::POSITION);
    EXPECT_EQ(doc().accessors.size(), 2u);
    EXPECT_EQ(doc().meshes[0].primitives[0].attributes.at("POSITION"), 1u);
    LogCapture log;
    // No mesh 7 exists: createAttribute logs the failed check and returns null, while addAttribute
    // returns an empty view. The accessor count below shows that neither left anything behind.
    EXPECT_EQ(vis->createAttribute(V::MeshID(7), 1, 4, V::FLOAT, V::SCALAR, V::NORMAL), nullptr);
    EXPECT_TRUE(log.contains("isValid(mesh)"));
    EXPECT_EQ(vis->addAttribute<Vertex>(V::MeshID(7), 1, V::NORMAL).size(), 0u);
    EXPECT_EQ(doc().accessors.size(), 2u);
}

// Covers how the element type sets component type, shape and stride, and when integers are marked
// normalized. In these cases that holds for 8-bit and 16-bit unsigned texture coordinates and
// weights, but not for joints, which are indices, nor for signed, 32-bit or float data.
TEST_F(Attributes, ElementTypesAndNormalizedRule) {
    const V::MeshID m = vis->addMesh(V::POINTS, vis->addNode("n", SceneID(0)));
    using C = Accessor::ComponentType;
    using T = Accessor::Type;
    struct Case {
        const char* what;
        std::function<void()> add;
        C component;
        T type;
        uint32_t byteStride;
        bool normalized;
    };
    const Case cases[] = {
        {"texcoord u16", [&] { vis->addAttribute<AR::Math::Vector<uint16_t, 2>>(m, 2, V::TEXCOORD_0); },
         C::UnsignedShort, T::Vec2, 4, true},
        {"texcoord1 u8", [&] { vis->addAttribute<AR::Math::Vector<uint8_t, 2>>(m, 2, V::TEXCOORD_1); },
         C::UnsignedByte, T::Vec2, 2, true},
        {"texcoord float", [&] { vis->addAttribute<AR::Math::Vector<float, 2>>(m, 2, V::TEXCOORD_0); }, C::Float,
         T::Vec2, 8, false},
        {"weights u8", [&] { vis->addAttribute<AR::Math::Vector<uint8_t, 4>>(m, 2, V::WEIGHTS_0); },
         C::UnsignedByte, T::Vec4, 4, true},
        {"joints u8", [&] { vis->addAttribute<AR::Math::Vector<uint8_t, 4>>(m, 2, V::JOINTS_0); }, C::UnsignedByte,
         T::Vec4, 4, false},
        {"colour s16", [&] { vis->addAttribute<AR::Math::Vector<int16_t, 4>>(m, 2, V::COLOR_0); }, C::Short, T::Vec4,
         8, false},
        {"normal s8", [&] { vis->addAttribute<AR::Math::Vector<int8_t, 3>>(m, 2, V::NORMAL); }, C::Byte, T::Vec3, 3,
         false},
        {"tangent matrix", [&] { vis->addAttribute<AR::Math::Matrix<float, 3, 3>>(m, 2, V::TANGENT); }, C::Float,
         T::Mat3, 36, false},
        {"scalar u32", [&] { vis->addAttribute<uint32_t>(m, 2, V::TEXCOORD_0); }, C::UnsignedInt, T::Scalar, 4,
         false},
        {"u16 indices", [&] { vis->addIndexAttribute<uint16_t>(m, 2); }, C::UnsignedShort, T::Scalar, 0, false},
    };
    // All cases share one mesh and some reuse a semantic, which is why each result is read from
    // the back of the arrays and not through the primitive.
    for (const Case& c : cases) {
        c.add();
        const Accessor& a = doc().accessors.back();
        EXPECT_EQ(a.componentType, c.component) << c.what;
        EXPECT_EQ(a.type, c.type) << c.what;
        EXPECT_EQ(a.normalized, c.normalized) << c.what;
        EXPECT_EQ(doc().bufferViews.back().byteStride, c.byteStride) << c.what;
        // Two tightly packed elements are expected, so three int8 values take 6 bytes without
        // padding. The index case has stride 0, and there the element size of 2 bytes is used
        // instead.
        EXPECT_EQ(doc().buffers.back().byteLength, 2 * (c.byteStride ? c.byteStride : 2)) << c.what;
    }
}

TEST(Bounds, TableAndComputedBounds) {
    // Rows stand for the element shape and columns for the component type. glTF numbers its
    // component types 5120 to 5126 and leaves 5124 unassigned, so column 4 is the one without
    // functions.
    for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 7; ++col)
            EXPECT_EQ(Visualization::boundsUpdateFunctions[row][col] == nullptr, col == 4) << row << col;

    Accessor a;
    a.count = 2;
    const float pos[] = {1, 5, -2, 3, -1, 0};
    // Bounds are taken per component over both elements, (1, 5, -2) and (3, -1, 0), giving min (1,
    // -1, -2) and max (3, 5, 0).
    Visualization::boundsUpdateFunctions[2][6](a, pos);
    EXPECT_EQ(a.min, (std::vector<float>{1, -1, -2}));
    EXPECT_EQ(a.max, (std::vector<float>{3, 5, 0}));
    a.count = 3;
    const uint32_t idx[] = {7, 2, 9};
    // The accessor is reused on purpose: the three-component bounds must be replaced by a single
    // value, not extended or merged.
    Visualization::boundsUpdateFunctions[0][5](a, idx);
    EXPECT_EQ(a.min, std::vector<float>{2});
    EXPECT_EQ(a.max, std::vector<float>{9});
    a.count = 2;
    const uint8_t rgba[] = {255, 0, 10, 255, 0, 128, 10, 255};
    Visualization::boundsUpdateFunctions[3][1](a, rgba);
    EXPECT_EQ(a.min, (std::vector<float>{0, 0, 10, 255}));
    EXPECT_EQ(a.max, (std::vector<float>{255, 128, 10, 255}));
    const int16_t shorts[] = {-300, 4, 12, -9};
    // The pairs are (-300, 4) and (12, -9); the negative values would come out wrong if the shorts
    // were read as unsigned.
    Visualization::boundsUpdateFunctions[1][2](a, shorts);
    EXPECT_EQ(a.min, (std::vector<float>{-300, -9}));
    // Matrices and accessors without elements get no bounds.
    const float m[4] = {1, 2, 3, 4};
    a.count = 1;
    Visualization::boundsUpdateFunctions[4][6](a, m);
    EXPECT_TRUE(a.min.empty() && a.max.empty());
    a.count = 0;
    // A leftover bound is planted so that the next call has to clear it. With a count of 0 the
    // null data pointer must not be read.
    a.min = {1};
    Visualization::boundsUpdateFunctions[2][6](a, nullptr);
    EXPECT_TRUE(a.min.empty());
}

} // namespace
} // namespace VisTest
