/*
 * Checks how the glTF object model is turned into JSON, chiefly that a member left at its default
 * is not written. Each object goes through a small helper that calls its to_json on a null value,
 * so a result that is still null means nothing was written. A table of single changes covers the
 * omission rule member by member, and separate tests pin key order, enumeration values, error
 * messages and the merging of extra members. The last test gathers rules where one member's value
 * decides how another is written.
 */
#include "gltf/GltfError.h"
#include "gltf/GltfJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace Visualization::gltf;
using nlohmann::json;

namespace {

// Calls to_json directly on a null value and returns what it left there. The null start matters:
// it lets a test tell an object that wrote nothing from one that wrote an empty object.
template <class T>
json write(const T& object) {
    json j;
    to_json(j, object);
    return j;
}

// Each row: a fresh object with one member changed, and the single key that must appear.
struct OmissionCase {
    // Used only in failure messages, to tell which row went wrong.
    const char* what;
    // Builds, changes and writes a new object on each call, so rows cannot influence one another.
    std::function<json()> changed;
    const char* key;
};

class GltfOmission : public ::testing::TestWithParam<OmissionCase> {};

// The size check and the key check work together: one entry, and it is the expected one, means no
// other member was written. The object check comes first because a null or an array would make the
// size misleading.
TEST_P(GltfOmission, OneChangedMemberWritesExactlyItsKey) {
    const json j = GetParam().changed();
    ASSERT_TRUE(j.is_object()) << GetParam().what << ": " << j.dump();
    ASSERT_EQ(j.size(), 1u) << GetParam().what << ": " << j.dump();
    EXPECT_TRUE(j.contains(GetParam().key)) << GetParam().what << ": " << j.dump();
}

// Wraps a change to a T as a function that creates the object, applies the change and writes it.
// The change is captured by value because the returned function outlives the argument. T has to be
// named at the call, since it can't be deduced from a lambda.
template <class T>
std::function<json()> with(std::function<void(T&)> change) {
    return [change] {
        T object;
        change(object);
        return write(object);
    };
}

// The document version of the wrapper above. A document writes "asset" even when untouched, which
// would make two keys in each row, so that key is erased before the count is taken.
std::function<json()> withoutAsset(std::function<void(Document&)> change) {
    return [change] {
        Document d;
        change(d);
        json j = write(d);
        j.erase("asset");
        return j;
    };
}

// Many rows set an index to 0 on purpose: 0 is a valid reference and has to be written, so a
// writer that treated it as unset would fail. The asset rows clear the version first, because a
// fresh asset writes it and would add a second key. When a member is added to a writer, a row here
// covers its omission rule.
const OmissionCase kOmissionCases[] = {
    {"accessor bufferView", with<Accessor>([](Accessor& a) { a.bufferView = 0; }), "bufferView"},
    {"accessor byteOffset", with<Accessor>([](Accessor& a) { a.byteOffset = 4; }), "byteOffset"},
    {"accessor count", with<Accessor>([](Accessor& a) { a.count = 1; }), "count"},
    {"accessor normalized", with<Accessor>([](Accessor& a) { a.normalized = true; }), "normalized"},
    {"accessor componentType",
     with<Accessor>([](Accessor& a) { a.componentType = Accessor::ComponentType::Float; }), "componentType"},
    {"accessor type", with<Accessor>([](Accessor& a) { a.type = Accessor::Type::Vec3; }), "type"},
    {"accessor sparse", with<Accessor>([](Accessor& a) { a.sparse.count = 2; }), "sparse"},
    {"accessor name", with<Accessor>([](Accessor& a) { a.name = "n"; }), "name"},
    {"accessor max", with<Accessor>([](Accessor& a) { a.max = {1.0f}; }), "max"},
    {"accessor min", with<Accessor>([](Accessor& a) { a.min = {1.0f}; }), "min"},
    {"buffer byteLength", with<Buffer>([](Buffer& b) { b.byteLength = 3; }), "byteLength"},
    {"buffer uri", with<Buffer>([](Buffer& b) { b.uri = "x.bin"; }), "uri"},
    {"buffer name", with<Buffer>([](Buffer& b) { b.name = "b"; }), "name"},
    {"bufferView buffer", with<BufferView>([](BufferView& v) { v.buffer = 0; }), "buffer"},
    {"bufferView byteLength", with<BufferView>([](BufferView& v) { v.byteLength = 8; }), "byteLength"},
    {"bufferView byteOffset", with<BufferView>([](BufferView& v) { v.byteOffset = 8; }), "byteOffset"},
    {"bufferView byteStride", with<BufferView>([](BufferView& v) { v.byteStride = 12; }), "byteStride"},
    {"bufferView target",
     with<BufferView>([](BufferView& v) { v.target = BufferView::Target::ArrayBuffer; }), "target"},
    {"material alphaCutoff", with<Material>([](Material& m) { m.alphaCutoff = 0.25f; }), "alphaCutoff"},
    {"material alphaMode", with<Material>([](Material& m) { m.alphaMode = Material::AlphaMode::Blend; }),
     "alphaMode"},
    {"material doubleSided", with<Material>([](Material& m) { m.doubleSided = true; }), "doubleSided"},
    {"material emissiveFactor", with<Material>([](Material& m) { m.emissiveFactor[1] = 0.5f; }),
     "emissiveFactor"},
    {"material emissiveTexture", with<Material>([](Material& m) { m.emissiveTexture.index = 0; }),
     "emissiveTexture"},
    {"material normalTexture", with<Material>([](Material& m) { m.normalTexture.index = 0; }), "normalTexture"},
    {"material occlusionTexture", with<Material>([](Material& m) { m.occlusionTexture.index = 2; }),
     "occlusionTexture"},
    {"material pbr metallic", with<Material>([](Material& m) { m.pbrMetallicRoughness.metallicFactor = 0; }),
     "pbrMetallicRoughness"},
    {"material pbr colour",
     with<Material>([](Material& m) { m.pbrMetallicRoughness.baseColorFactor[3] = 0.5f; }),
     "pbrMetallicRoughness"},
    {"material name", with<Material>([](Material& m) { m.name = "m"; }), "name"},
    {"mesh name", with<Mesh>([](Mesh& m) { m.name = "m"; }), "name"},
    {"mesh weights", with<Mesh>([](Mesh& m) { m.weights = {0.5f}; }), "weights"},
    {"mesh primitives", with<Mesh>([](Mesh& m) { m.primitives.resize(1); }), "primitives"},
    {"primitive mode points", with<Primitive>([](Primitive& p) { p.mode = Primitive::Mode::Points; }), "mode"},
    {"primitive indices", with<Primitive>([](Primitive& p) { p.indices = 0; }), "indices"},
    {"primitive material", with<Primitive>([](Primitive& p) { p.material = 0; }), "material"},
    {"primitive attributes", with<Primitive>([](Primitive& p) { p.attributes["POSITION"] = 0; }), "attributes"},
    {"primitive targets", with<Primitive>([](Primitive& p) { p.targets.resize(1); }), "targets"},
    {"node camera", with<Node>([](Node& n) { n.camera = 0; }), "camera"},
    {"node mesh", with<Node>([](Node& n) { n.mesh = 0; }), "mesh"},
    {"node skin", with<Node>([](Node& n) { n.skin = 0; }), "skin"},
    {"node matrix", with<Node>([](Node& n) { n.matrix[12] = 1.0f; }), "matrix"},
    {"node rotation", with<Node>([](Node& n) { n.rotation[3] = -1.0f; }), "rotation"},
    {"node scale", with<Node>([](Node& n) { n.scale[0] = 2.0f; }), "scale"},
    {"node translation", with<Node>([](Node& n) { n.translation[2] = 1.0f; }), "translation"},
    {"node children", with<Node>([](Node& n) { n.children = {1}; }), "children"},
    {"node weights", with<Node>([](Node& n) { n.weights = {1.0f}; }), "weights"},
    {"node name", with<Node>([](Node& n) { n.name = "x"; }), "name"},
    {"scene name", with<Scene>([](Scene& s) { s.name = "3D"; }), "name"},
    {"scene nodes", with<Scene>([](Scene& s) { s.nodes = {0}; }), "nodes"},
    {"sampler wrapS", with<Sampler>([](Sampler& s) { s.wrapS = Sampler::Wrap::ClampToEdge; }), "wrapS"},
    {"sampler magFilter", with<Sampler>([](Sampler& s) { s.magFilter = Sampler::MagFilter::Linear; }),
     "magFilter"},
    {"texture source", with<Texture>([](Texture& t) { t.source = 0; }), "source"},
    {"texture sampler", with<Texture>([](Texture& t) { t.sampler = 0; }), "sampler"},
    {"skin joints", with<Skin>([](Skin& s) { s.joints = {0}; }), "joints"},
    {"skin skeleton", with<Skin>([](Skin& s) { s.skeleton = 0; }), "skeleton"},
    {"animation sampler interpolation",
     with<Animation::Sampler>([](Animation::Sampler& s) { s.interpolation = Animation::Sampler::Type::Step; }),
     "interpolation"},
    {"asset generator", with<Asset>([](Asset& a) { a.version.clear(); a.generator = "g"; }), "generator"},
    {"asset copyright", with<Asset>([](Asset& a) { a.version.clear(); a.copyright = "c"; }), "copyright"},
    {"asset minVersion", with<Asset>([](Asset& a) { a.version.clear(); a.minVersion = "2.0"; }), "minVersion"},
    {"camera name", with<Camera>([](Camera& c) { c.name = "c"; }), "name"},
    {"orthographic xmag", with<Camera::Orthographic>([](Camera::Orthographic& o) { o.xmag = 1.0f; }), "xmag"},
    {"orthographic znear", with<Camera::Orthographic>([](Camera::Orthographic& o) { o.znear = 0.0f; }), "znear"},
    {"perspective yfov", with<Camera::Perspective>([](Camera::Perspective& p) { p.yfov = 1.0f; }), "yfov"},
    {"perspective aspectRatio",
     with<Camera::Perspective>([](Camera::Perspective& p) { p.aspectRatio = 1.5f; }), "aspectRatio"},
    {"image mimeType", with<Image>([](Image& i) { i.mimeType = "image/png"; }), "mimeType"},
    {"image name", with<Image>([](Image& i) { i.name = "i"; }), "name"},
    {"texture name", with<Texture>([](Texture& t) { t.name = "t"; }), "name"},
    {"skin inverseBindMatrices", with<Skin>([](Skin& s) { s.inverseBindMatrices = 0; }), "inverseBindMatrices"},
    {"sampler minFilter", with<Sampler>([](Sampler& s) { s.minFilter = Sampler::MinFilter::Nearest; }),
     "minFilter"},
    {"sampler wrapT", with<Sampler>([](Sampler& s) { s.wrapT = Sampler::Wrap::MirroredRepeat; }), "wrapT"},
    {"sampler name", with<Sampler>([](Sampler& s) { s.name = "s"; }), "name"},
    {"animation name", with<Animation>([](Animation& a) { a.name = "a"; }), "name"},
    {"animation target node",
     with<Animation::Channel::Target>([](Animation::Channel::Target& t) { t.node = 0; }), "node"},
    {"animation target path",
     with<Animation::Channel::Target>([](Animation::Channel::Target& t) { t.path = "rotation"; }), "path"},
    {"animation sampler input", with<Animation::Sampler>([](Animation::Sampler& s) { s.input = 0; }), "input"},
    // The sparse views start at 0, which is a reference; all ones is none.
    {"sparse indices byteOffset", with<Accessor::Sparse::Indices>([](Accessor::Sparse::Indices& i) {
         // Switches the view reference off, leaving byteOffset as the one key. With the default of
         // 0, bufferView would be written too and the size check would fail.
         i.bufferView = 4294967295u;
         i.byteOffset = 4;
     }),
     "byteOffset"},
    {"sparse values fresh", with<Accessor::Sparse::Values>([](Accessor::Sparse::Values&) {}), "bufferView"},
    {"texture reference texCoord",
     with<Material::Texture>([](Material::Texture& t) { t.texCoord = 1; }), "texCoord"},
    // "asset" is always written; the document rows look at the rest.
    {"document scene", withoutAsset([](Document& d) { d.scene = 0; }), "scene"},
    {"document extensionsUsed", withoutAsset([](Document& d) { d.extensionsUsed = {"KHR_x"}; }),
     "extensionsUsed"},
    {"document extras", withoutAsset([](Document& d) { d.extraMembers = {{"extras", {{"a", 1}}}}; }), "extras"},
};

// Runs the parameterised test once for each row. The generated test names end in the row's
// position, so inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Members, GltfOmission, ::testing::ValuesIn(kOmissionCases));

// The expected result is null rather than an empty object, because the writers create the object
// only when they add a first key. Code that embeds these results has to cope with null.
TEST(GltfJson, FreshObjectsWriteNothing) {
    EXPECT_TRUE(write(Accessor{}).is_null());
    EXPECT_TRUE(write(Buffer{}).is_null());
    EXPECT_TRUE(write(BufferView{}).is_null());
    EXPECT_TRUE(write(Material{}).is_null());
    EXPECT_TRUE(write(Mesh{}).is_null());
    EXPECT_TRUE(write(Primitive{}).is_null());
    EXPECT_TRUE(write(Node{}).is_null());
    EXPECT_TRUE(write(Scene{}).is_null());
    EXPECT_TRUE(write(Texture{}).is_null());
    EXPECT_TRUE(write(Skin{}).is_null());
    EXPECT_TRUE(write(Camera{}).is_null());
    EXPECT_TRUE(write(Image{}).is_null());
    EXPECT_TRUE(write(Animation{}).is_null());
    EXPECT_TRUE(write(Animation::Sampler{}).is_null());
    EXPECT_TRUE(write(Animation::Channel::Target{}).is_null());
    EXPECT_TRUE(write(Material::Texture{}).is_null());
    Asset asset;
    // A fresh asset carries version "2.0", so it must be emptied before the asset counts as having
    // nothing to write.
    asset.version.clear();
    EXPECT_TRUE(write(asset).is_null());
    // A default sampler is the one writer that gives an empty object.
    EXPECT_EQ(write(Sampler{}), json::object());
}

TEST(GltfJson, FreshDocumentHoldsOnlyTheAssetVersion) {
    // Compares the whole text, so any extra key, for instance an empty array of nodes, would fail
    // the test.
    EXPECT_EQ(write(Document{}).dump(), R"({"asset":{"version":"2.0"}})");
}

TEST(GltfJson, KeysSortBytewise) {
    Document d;
    d.buffers.resize(1);
    d.buffers[0].byteLength = 4;
    d.bufferViews.resize(1);
    d.bufferViews[0].buffer = 0;
    d.scene = 0;
    d.scenes.resize(1);
    d.scenes[0].name = "3D";
    const std::string text = write(d).dump();
    // Uppercase letters sort before lowercase ones in byte order, so the V of bufferViews comes
    // before the s of buffers. The quotes are part of the search text, which keeps "scene" from
    // matching inside "scenes".
    EXPECT_LT(text.find("\"bufferViews\""), text.find("\"buffers\""));
    EXPECT_LT(text.find("\"scene\""), text.find("\"scenes\""));
    Primitive p;
    p.attributes["POSITION"] = 0;
    p.attributes["COLOR_0"] = 1;
    // COLOR_0 comes first although it was inserted second, so the output does not depend on
    // insertion order.
    EXPECT_EQ(write(p).dump(), R"({"attributes":{"COLOR_0":1,"POSITION":0}})");
}

// Inside an array an untouched element becomes an empty object instead of null or nothing.
// Dropping it would shift the later elements, and glTF refers to nodes and meshes by their
// position.
TEST(GltfJson, DefaultArrayElementsAreEmptyObjects) {
    Document d;
    d.nodes.resize(2);
    d.nodes[1].name = "b";
    d.meshes.resize(1);
    d.meshes[0].primitives.resize(1);
    const json j = write(d);
    EXPECT_EQ(j["nodes"][0], json::object());
    EXPECT_EQ(j["nodes"][1]["name"], "b");
    EXPECT_EQ(j["meshes"][0]["primitives"][0], json::object());
}

TEST(GltfJson, EnumerationWords) {
    const std::pair<Accessor::Type, const char*> types[] = {
        {Accessor::Type::Scalar, "SCALAR"}, {Accessor::Type::Vec2, "VEC2"}, {Accessor::Type::Vec3, "VEC3"},
        {Accessor::Type::Vec4, "VEC4"},     {Accessor::Type::Mat2, "MAT2"}, {Accessor::Type::Mat3, "MAT3"},
        {Accessor::Type::Mat4, "MAT4"}};
    // Writes the bare enumeration value, without an accessor around it, so the result is a plain
    // JSON string.
    for (const auto& t : types) EXPECT_EQ(write(t.first), t.second);
    EXPECT_EQ(write(Camera::Type::Orthographic), "orthographic");
    EXPECT_EQ(write(Camera::Type::Perspective), "perspective");
    EXPECT_EQ(write(Material::AlphaMode::Mask), "MASK");
    EXPECT_EQ(write(Material::AlphaMode::Blend), "BLEND");
    EXPECT_EQ(write(Animation::Sampler::Type::CubicSpline), "CUBICSPLINE");
    // Values without a word stay null, so the key is written with null.
    Material m;
    // 9 stands for no alpha mode. It still differs from the default, so the key is written, but
    // the conversion finds no word and leaves null instead of throwing as the accessor type does.
    m.alphaMode = static_cast<Material::AlphaMode>(9);
    EXPECT_TRUE(write(m).at("alphaMode").is_null());
    Animation::Sampler s;
    s.interpolation = static_cast<Animation::Sampler::Type>(5);
    EXPECT_TRUE(write(s).at("interpolation").is_null());
}

// Returns the message of the glTF error raised while writing, or "no error" if the write succeeds.
// The text is copied into a string because the exception is gone once the handler ends. An
// exception of another type passes through and fails the test.
template <class T>
std::string failure(const T& object) {
    try {
        write(object);
    } catch (const invalid_gltf_document& e) {
        return e.what();
    }
    return "no error";
}

// Unlike the alpha mode and the interpolation, these enumerations refuse a value without a word.
// The accessor type gives the same message for an out-of-range number and for None.
TEST(GltfJson, EnumerationValuesWithoutWordFail) {
    Accessor a;
    a.type = static_cast<Accessor::Type>(8);
    EXPECT_EQ(failure(a), "Unknown accessor.type value");
    EXPECT_EQ(failure(Accessor::Type::None), "Unknown accessor.type value");
    Camera c;
    c.type = static_cast<Camera::Type>(3);
    EXPECT_EQ(failure(c), "Unknown camera.type value");
    json j;
    try {
        // Calls the field writer directly, with None as the value and Float as the default. The
        // two differ, so the field is not skipped and the conversion has to run and throw.
        detail::WriteField("componentType", j, Accessor::ComponentType::None, Accessor::ComponentType::Float);
        FAIL();
    } catch (const invalid_gltf_document& e) {
        EXPECT_STREQ(e.what(), "Unknown accessor.componentType value");
    }
}

// Extra members are merged after the node's own, so on a clash the extra value wins: name ends up
// as "extra". Writing them first would give "written".
TEST(GltfJson, ExtraMembersMergeLastAndReplace) {
    Node n;
    n.name = "written";
    n.extraMembers = {{"extras", {{"k", 1}}}, {"name", "extra"}};
    const json j = write(n);
    EXPECT_EQ(j.at("name"), "extra");
    EXPECT_EQ(j.at("extras").at("k"), 1);
    // An empty array has nothing to merge and is accepted without an error, unlike the filled
    // array in the next test.
    n.extraMembers = json::array();
    EXPECT_EQ(write(n), json({{"name", "written"}}));
}

// An array with content, a string and a number can't be merged into an object. The JSON library
// reports this as an invalid_iterator error with id 207, which reaches the caller unchanged and
// not as the glTF error type.
TEST(GltfJson, NonObjectExtraMembersRaiseError207) {
    for (const json& bad : {json::array({1}), json("text"), json(3)}) {
        Scene s;
        s.extraMembers = bad;
        try {
            write(s);
            // Reached only if the write did not throw; the message shows which of the three values
            // was accepted.
            FAIL() << bad.dump();
        } catch (const json::invalid_iterator& e) {
            EXPECT_EQ(e.id, 207);
        }
    }
}

TEST(GltfJson, DetailedRules) {
    Image image;
    image.bufferView = 0;
    EXPECT_EQ(write(image), json({{"bufferView", 0}}));
    // With both sources set, only the uri is written and the buffer view is left out, though it
    // was written a moment ago on its own.
    image.uri = "a.png";
    EXPECT_EQ(write(image), json({{"uri", "a.png"}}));

    Accessor a;
    // A count of -1 is enough to have the sparse block written, but the count itself is left out.
    // The indices and values keys are present regardless.
    a.sparse.count = -1;
    const json sparse = write(a).at("sparse");
    EXPECT_FALSE(sparse.contains("count"));
    EXPECT_TRUE(sparse.contains("indices"));
    EXPECT_TRUE(sparse.contains("values"));
    a.sparse.count = 3;
    // All ones means no view, so the indices have nothing to write and appear as null, while the
    // key itself stays.
    a.sparse.indices.bufferView = 4294967295u;
    a.sparse.values.bufferView = 2;
    EXPECT_EQ(write(a).at("sparse"), json({{"count", 3}, {"indices", nullptr}, {"values", {{"bufferView", 2}}}}));

    Camera c;
    c.type = Camera::Type::Orthographic;
    c.extraMembers = {{"orthographic", 5}};
    const json camera = write(c);
    EXPECT_EQ(camera.at("type"), "orthographic");
    // The result is null and not 5, so here the extra member does not replace the key, in contrast
    // to the name of a node above.
    EXPECT_TRUE(camera.at("orthographic").is_null());

    Material m;
    // Extra members alone do not cause the metallic-roughness block to be written, so the material
    // as a whole stays null.
    m.pbrMetallicRoughness.extraMembers = {{"extras", 1}};
    EXPECT_TRUE(write(m).is_null());
    m.normalTexture.index = 0;
    // Setting the index brings in the texture reference with that one key. Scale and texCoord are
    // added below only once they leave their defaults.
    EXPECT_EQ(write(m), json({{"normalTexture", {{"index", 0}}}}));
    m.normalTexture.scale = 2.0f;
    m.normalTexture.texCoord = 1;
    EXPECT_EQ(write(m).at("normalTexture"), json({{"index", 0}, {"scale", 2.0}, {"texCoord", 1}}));

    Node n;
    // One changed element is enough to write the whole matrix of 16 numbers. Element 0, still 1,
    // shows that untouched values are written along with the changed one.
    n.matrix[5] = 2.0f;
    const json matrix = write(n).at("matrix");
    ASSERT_EQ(matrix.size(), 16u);
    EXPECT_EQ(matrix[5], 2.0);
    EXPECT_EQ(matrix[0], 1.0);

    Material nanMaterial;
    // NaN compares unequal to everything, so a plain inequality test counts it as changed and
    // writes the key. A comparison by tolerance would be false for NaN and drop it. Only the key's
    // presence is checked here.
    nanMaterial.alphaCutoff = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(write(nanMaterial).contains("alphaCutoff"));

    Sampler wrap;
    wrap.wrapS = Sampler::Wrap::ClampToEdge;
    // Wrap modes are written as their numeric value, not as a word like the accessor types.
    EXPECT_EQ(write(wrap), json({{"wrapS", 33071}}));
}

} // namespace
