/*
 * Fills one in-memory glTF document with debug geometry and saves it as text or binary, to a file
 * or to a caller's block. Callers reach the document through a pointer that holds a mutex, add
 * nodes under scenes or other nodes, and hang meshes on the nodes. The point, line, triangle and
 * label calls go through addVerticesIndicesAndColors and the instanced ones through addInstances;
 * both store their arrays with createAttribute, which adds a buffer, a view and an accessor
 * together. Each writer runs prepare before saving, which fills the accessor bounds from the bytes
 * and removes empty scenes.
 */
#include "Visualization/Visualization.h"

#include "gltf/GltfSave.h"
#include "ostreambuf.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace {

using ::Visualization::gltf::Accessor;

// Kept outside the namespace so that the logged conditions name the model's types in full.
bool checkAccessorKind(const Accessor& accessor) {
    // Both results are computed before they are combined, so an accessor that lacks both kinds has
    // both reported.
    const bool hasComponent = AR_CHECK(accessor.componentType != Visualization::gltf::Accessor::ComponentType::None);
    const bool hasType = AR_CHECK(accessor.type != Visualization::gltf::Accessor::Type::None);
    return hasComponent && hasType;
}

} // namespace

namespace Visualization {

namespace {

// Indexed by the Attribute value, so the order must follow that enum. INDICES is 1000 and must not
// be looked up here; createAttribute keeps it out.
const char* const kAttributeNames[] = {"POSITION",   "NORMAL",   "TANGENT",  "TEXCOORD_0",
                                       "TEXCOORD_1", "COLOR_0", "JOINTS_0", "WEIGHTS_0"};

// Bytes per component for a glTF component code. Unlisted codes, 5124 among them, give 0.
uint32_t componentBytes(uint32_t componentType) {
    switch (componentType) {
    case 5120:
    case 5121: return 1;
    case 5122:
    case 5123: return 2;
    case 5125:
    case 5126: return 4;
    default: return 0;
    }
}

// Indexed by accessor type: MAT2 is 5 and has 4 components, MAT3 is 6 and has 9. Type 0 and types
// above 7 give 0.
uint32_t componentsOf(uint32_t type) {
    static const uint32_t counts[] = {0, 1, 2, 3, 4, 4, 9, 16};
    return type < 8 ? counts[type] : 0;
}

// Checks the whole chain from accessor to view to buffer before reading any bytes. When a check
// fails it returns early and leaves the accessor's bounds as they were.
void updateBounds(gltf::Document& document, gltf::Accessor& accessor) {
    if (!checkAccessorKind(accessor)) return;
    // Turns the glTF codes into table positions: VEC3 of FLOAT is type 3 and component 5126, so
    // row 2 and column 6.
    const int typeIndex = int(accessor.type) - 1;
    const int componentIndex = int(accessor.componentType) - 5120;
    if (!AR_CHECK(0 <= typeIndex && typeIndex < 7) || !AR_CHECK(0 <= componentIndex && componentIndex < 7)) return;
    // The column for 5124 holds null pointers, so a component index of 4 passes the range test and
    // is stopped here.
    if (!AR_CHECK(boundsUpdateFunctions[typeIndex][componentIndex] != nullptr)) return;

    // The elements must lie inside their view and the view inside its buffer's bytes.
    const bool viewValid = accessor.bufferView >= 0 && size_t(accessor.bufferView) < document.bufferViews.size();
    if (!AR_CHECK(viewValid)) return;
    const gltf::BufferView& view = document.bufferViews[size_t(accessor.bufferView)];
    const bool bufferValid = view.buffer >= 0 && size_t(view.buffer) < document.buffers.size();
    if (!AR_CHECK(bufferValid)) return;
    const gltf::Buffer& buffer = document.buffers[size_t(view.buffer)];
    // The sums are done in 64 bits so that large 32-bit counts and offsets cannot wrap and slip
    // past the test below. A VEC3 of floats has 4 * 3 = 12 bytes per element.
    const uint64_t elementSize = uint64_t(componentBytes(uint32_t(accessor.componentType))) *
                                 componentsOf(uint32_t(accessor.type));
    const uint64_t accessorEnd = uint64_t(accessor.byteOffset) + elementSize * accessor.count;
    const uint64_t viewEnd = uint64_t(view.byteOffset) + view.byteLength;
    if (!AR_CHECK(accessorEnd <= view.byteLength && viewEnd <= buffer.data.size())) return;

    // The accessor's offset counts from the start of its view and the view's from the start of the
    // buffer, so both are added.
    const uint8_t* first = buffer.data.data() + view.byteOffset + accessor.byteOffset;
    boundsUpdateFunctions[typeIndex][componentIndex](accessor, first);
}

} // namespace

// ---- bounds -------------------------------------------------------------------------

namespace {

// Maps a table row, which is the accessor type minus 1, to the C++ element type read for it: row 0
// is the bare scalar, rows 1 to 3 are vectors and rows 4 to 6 square matrices.
template <int Row, class S>
struct ElementOfRow;
template <class S>
struct ElementOfRow<0, S> {
    using type = S;
};
template <class S>
struct ElementOfRow<1, S> {
    using type = AR::Math::Vector<S, 2>;
};
template <class S>
struct ElementOfRow<2, S> {
    using type = AR::Math::Vector<S, 3>;
};
template <class S>
struct ElementOfRow<3, S> {
    using type = AR::Math::Vector<S, 4>;
};
template <class S>
struct ElementOfRow<4, S> {
    using type = AR::Math::Matrix<S, 2, 2>;
};
template <class S>
struct ElementOfRow<5, S> {
    using type = AR::Math::Matrix<S, 3, 3>;
};
template <class S>
struct ElementOfRow<6, S> {
    using type = AR::Math::Matrix<S, 4, 4>;
};

} // namespace

// One row of the table: the same shape for the component codes 5120 to 5126 in ascending order.
// The null entry keeps the place of 5124, so that code minus 5120 stays a correct column.
#define AR_BOUNDS_ROW(r)                                                                          \
    {                                                                                             \
        &updateAccessorWithBoundsImpl<typename ElementOfRow<r, int8_t>::type>,                    \
            &updateAccessorWithBoundsImpl<typename ElementOfRow<r, uint8_t>::type>,               \
            &updateAccessorWithBoundsImpl<typename ElementOfRow<r, int16_t>::type>,               \
            &updateAccessorWithBoundsImpl<typename ElementOfRow<r, uint16_t>::type>, nullptr,     \
            &updateAccessorWithBoundsImpl<typename ElementOfRow<r, uint32_t>::type>,              \
            &updateAccessorWithBoundsImpl<typename ElementOfRow<r, float>::type>                  \
    }
// Naming the functions here also instantiates the bounds template for each shape and component
// pair. The rows must stay in accessor type order.
const BoundsUpdateFunction boundsUpdateFunctions[7][7] = {AR_BOUNDS_ROW(0), AR_BOUNDS_ROW(1), AR_BOUNDS_ROW(2),
                                                          AR_BOUNDS_ROW(3), AR_BOUNDS_ROW(4), AR_BOUNDS_ROW(5),
                                                          AR_BOUNDS_ROW(6)};
#undef AR_BOUNDS_ROW

// ---- singleton and lock ---------------------------------------------------------------

Visualization::VisualizationPointer::VisualizationPointer(Visualization* object, AR::Common::Mutex* mutex)
    : mObject(object), mMutex(mutex) {}

// The source gives up both pointers, so its destructor does not unlock a mutex that the new
// pointer now holds.
Visualization::VisualizationPointer::VisualizationPointer(VisualizationPointer&& other) noexcept
    : mObject(other.mObject), mMutex(other.mMutex) {
    other.mObject = nullptr;
    other.mMutex = nullptr;
}

Visualization::VisualizationPointer& Visualization::VisualizationPointer::operator=(
    VisualizationPointer&& other) noexcept {
    // Without this test a move onto itself would release the lock and leave the pointer empty.
    if (this != &other) {
        // The lock held so far is given back before the other one is taken over; otherwise it
        // would never be unlocked.
        release();
        mObject = other.mObject;
        mMutex = other.mMutex;
        other.mObject = nullptr;
        other.mMutex = nullptr;
    }
    return *this;
}

Visualization::VisualizationPointer::~VisualizationPointer() { release(); }

void Visualization::VisualizationPointer::release() {
    // A moved-from pointer has no mutex and unlocks nothing. Clearing the fields afterwards makes
    // a second release harmless.
    if (mMutex) mMutex->unlock();
    mMutex = nullptr;
    mObject = nullptr;
}

Visualization::VisualizationPointer Visualization::getInstance() {
    // Function-local statics: created once even when threads race, destroyed at unload.
    static Visualization instance;
    static AR::Common::Mutex mutex;
    // The lock taken here is not released in this function: it passes to the returned pointer,
    // whose destructor unlocks it.
    mutex.lock();
    return VisualizationPointer(&instance, &mutex);
}

// clear() also does the first set-up, so a new document starts with the default scene in place.
Visualization::Visualization() : mDocument(new gltf::Document()) { clear(); }

Visualization::~Visualization() = default;

// ---- scenes, nodes, meshes, materials -------------------------------------------------

void Visualization::clear() {
    // Identifiers handed out earlier are meaningless after this, though an old number can pass
    // isValid again once enough new items exist.
    gltf::Document& d = *mDocument;
    d.buffers.clear();
    d.bufferViews.clear();
    d.cameras.clear();
    d.materials.clear();
    d.meshes.clear();
    d.accessors.clear();
    d.animations.clear();
    d.nodes.clear();
    d.scenes.clear();
    // Puts the default scene back at index 0, where d.scene points and where addNode places nodes
    // that have no valid parent.
    gltf::Scene scene;
    scene.name = "3D";
    d.scenes.push_back(std::move(scene));
    d.scene = 0;
    mDebugString.clear();
}

// Looks only at the root nodes of scenes: scenes without nodes do not count, nor do nodes that
// belong to no scene.
bool Visualization::empty() const {
    for (const gltf::Scene& scene : mDocument->scenes)
        if (!scene.nodes.empty()) return false;
    return true;
}

// Names need not be unique; a repeated name makes a second scene, and findScene then returns the
// earlier one.
Visualization::SceneID Visualization::addScene(const std::string& name) {
    gltf::Scene scene;
    scene.name = name;
    mDocument->scenes.push_back(std::move(scene));
    return SceneID(int32_t(mDocument->scenes.size() - 1));
}

Visualization::SceneID Visualization::findScene(const std::string& name) const {
    const auto& scenes = mDocument->scenes;
    for (size_t i = 0; i < scenes.size(); ++i)
        if (scenes[i].name == name) return SceneID(int32_t(i));
    // -1 fails isValid, so a failed search can be passed on: addNode then falls back to the
    // default scene.
    return SceneID(-1);
}

// Only tests that the index lies inside the array now. It cannot tell whether the scene is still
// the one the identifier was made for, since a write may have shifted the scenes.
bool Visualization::isValid(SceneID scene) const {
    return scene.get() >= 0 && size_t(scene.get()) < mDocument->scenes.size();
}

bool Visualization::isValid(NodeID node) const {
    return node.get() >= 0 && size_t(node.get()) < mDocument->nodes.size();
}

bool Visualization::isValid(MeshID mesh) const {
    return mesh.get() >= 0 && size_t(mesh.get()) < mDocument->meshes.size();
}

Visualization::NodeID Visualization::addNode(const std::string& name, NodeOrSceneID parent) {
    gltf::Node node;
    node.name = name;
    // The node is stored before it is linked, because addChild checks that the child's index is
    // already valid.
    mDocument->nodes.push_back(std::move(node));
    const int32_t index = int32_t(mDocument->nodes.size() - 1);
    if (parent.kind == 1 && isValid(SceneID(parent.id))) {
        mDocument->scenes[size_t(parent.id)].nodes.push_back(uint32_t(index));
    } else if (parent.kind == 0 && isValid(NodeID(parent.id))) {
        addChild(NodeID(parent.id), NodeID(index));
    } else if (AR_CHECK(isValid(SceneID(0)))) {
        // Not an error: nodes without a valid parent go to the default scene.
        mDocument->scenes[0].nodes.push_back(uint32_t(index));
    }
    // A write that dropped every scene leaves no scene 0: the node then belongs to no scene.
    return NodeID(index);
}

// A linear search that returns the first of several nodes with the same name, or -1 when there is
// none.
Visualization::NodeID Visualization::findNode(const std::string& name) const {
    const auto& nodes = mDocument->nodes;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].name == name) return NodeID(int32_t(i));
    return NodeID(-1);
}

void Visualization::addChild(NodeID parent, NodeID child) {
    // Every broken condition is reported, not only the first.
    const bool parentValid = AR_CHECK(isValid(parent));
    const bool childValid = AR_CHECK(isValid(child));
    // Only a node made its own child is rejected. Longer loops and a second parent are not looked
    // for, so callers must keep the nodes a tree, as glTF requires.
    const bool distinct = AR_CHECK(parent != child);
    if (!parentValid || !childValid || !distinct) return;
    mDocument->nodes[size_t(parent.get())].children.push_back(child.get());
}

// Replaces the node's matrix, relative to its parent. glTF stores it column by column: r(0, 1)
// goes to m[4], and a translation (1, 2, 3) fills m[12] to m[14].
void Visualization::setTransformation(NodeID nodeId, const AR::Math::SE3<float>& pose) {
    if (!AR_CHECK(isValid(nodeId))) return;
    const auto& r = pose.rotation().matrix();
    const auto& t = pose.translation();
    std::array<float, 16>& m = mDocument->nodes[size_t(nodeId.get())].matrix;
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) m[size_t(col * 4 + row)] = r(row, col);
        m[size_t(col * 4 + 3)] = 0.0f;
    }
    m[12] = t[0];
    m[13] = t[1];
    m[14] = t[2];
    m[15] = 1.0f;
}

Visualization::MeshID Visualization::addMesh(Primitive primitive, NodeID node) {
    gltf::Mesh mesh;
    mesh.primitives.emplace_back();
    mesh.primitives.back().mode = gltf::Primitive::Mode(primitive);
    mDocument->meshes.push_back(std::move(mesh));
    const int32_t index = int32_t(mDocument->meshes.size() - 1);
    // An invalid node is allowed: the mesh is created unattached and can be given to a node later
    // with addMeshToNode. A mesh the node already had is replaced as its reference but stays in
    // the document.
    if (isValid(node)) mDocument->nodes[size_t(node.get())].mesh = index;
    return MeshID(index);
}

// Several nodes may refer to the same mesh, which draws it once under each node's transformation
// without copying its data.
void Visualization::addMeshToNode(NodeID node, MeshID mesh) {
    const bool nodeValid = AR_CHECK(isValid(node));
    const bool meshValid = AR_CHECK(isValid(mesh));
    if (!nodeValid || !meshValid) return;
    mDocument->nodes[size_t(node.get())].mesh = mesh.get();
}

void Visualization::addMaterial(MeshID mesh, const AR::Math::Vec4F& color) {
    if (!AR_CHECK(isValid(mesh))) return;
    gltf::Mesh& meshObject = mDocument->meshes[size_t(mesh.get())];
    if (!AR_CHECK(!meshObject.primitives.empty())) return;
    // The size before the push below is the index the new material will have. Each call adds a
    // material, and an earlier one of this mesh stays in the list.
    meshObject.primitives[0].material = int32_t(mDocument->materials.size());
    gltf::Material material;
    for (int k = 0; k < 4; ++k) {
        const float c = color[size_t(k)];
        // glTF colour factors must lie in 0 to 1, so 1.5 becomes 1 and -0.2 becomes 0.
        material.pbrMetallicRoughness.baseColorFactor[size_t(k)] = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    }
    // glTF takes 1 for both factors when they are absent, so the zeros have to be set.
    material.pbrMetallicRoughness.metallicFactor = 0.0f;
    material.pbrMetallicRoughness.roughnessFactor = 0.0f;
    mDocument->materials.push_back(std::move(material));
}

// Scales bytes to the 0 to 1 range: 255 gives 1 and 127 gives about 0.498.
void Visualization::addMaterial(MeshID mesh, const RGBA& color) {
    addMaterial(mesh, AR::Math::Vec4F(color[0] / 255.0f, color[1] / 255.0f, color[2] / 255.0f, color[3] / 255.0f));
}

// A colour without alpha is taken as opaque.
void Visualization::addMaterial(MeshID mesh, const AR::Math::Vector<unsigned char, 3>& color) {
    addMaterial(mesh, AR::Math::Vec4F(color[0] / 255.0f, color[1] / 255.0f, color[2] / 255.0f, 1.0f));
}

void Visualization::addDebugString(const std::string& text) {
    // The text accumulates until clear(), and the stored member is rewritten with the whole of it
    // on each call. No separator is put between two texts.
    mDebugString += text;
    // Only the debug text is replaced: statistics beside it in "extras" stay.
    try {
        nlohmann::json& extras = mDocument->extraMembers["extras"];
        // A missing member has just been created as null, and a value of another kind cannot take
        // named members, so either is replaced by an empty object.
        if (!extras.is_object()) extras = nlohmann::json::object();
        extras["debug_string"] = mDebugString;
    } catch (const nlohmann::json::exception& e) {
        AR_LOG_ERROR("addDebugString(): document extras are not an object: %s", e.what());
    }
}

namespace {

void setStat(nlohmann::json& extraMembers, const std::string& name, nlohmann::json value, const std::string& group) {
    // A statistic without a name is dropped silently.
    if (name.empty()) return;
    try {
        // Missing levels are created on the way down, and a repeated name in the same group
        // overwrites the old value. A group that already holds something other than an object
        // throws: after addDebugString, the group "debug_string" is a string, so the statistic is
        // logged and not stored.
        extraMembers["extras"][group][name] = std::move(value);
    } catch (const nlohmann::json::exception& e) {
        AR_LOG_ERROR("addStat(): statistic %s not stored, group %s is not an object: %s", name.c_str(),
                     group.c_str(), e.what());
    }
}

} // namespace

// Stored as a signed JSON integer, so negative values keep their sign.
void Visualization::addStat(const std::string& name, int32_t value, const std::string& group) {
    setStat(mDocument->extraMembers, name, nlohmann::json(int64_t(value)), group);
}

// Stored as unsigned, so 4000000000 does not turn negative.
void Visualization::addStat(const std::string& name, uint32_t value, const std::string& group) {
    setStat(mDocument->extraMembers, name, nlohmann::json(uint64_t(value)), group);
}

// Widening to double is exact but shows the float's rounding: 0.1f is stored as about 0.100000001.
void Visualization::addStat(const std::string& name, float value, const std::string& group) {
    setStat(mDocument->extraMembers, name, nlohmann::json(double(value)), group);
}

void Visualization::addStat(const std::string& name, const std::string& value, const std::string& group) {
    setStat(mDocument->extraMembers, name, nlohmann::json(value), group);
}

// ---- attributes and geometry ------------------------------------------------------------

uint8_t* Visualization::createAttribute(MeshID mesh, uint32_t count, uint32_t elementSize,
                                        ComponentType componentType, Type type, Attribute attribute) {
    // All checks come before the first push, so a refused request leaves buffers, views and
    // accessors equally long and their shared index intact.
    if (!AR_CHECK(isValid(mesh))) return nullptr;
    gltf::Mesh& meshObject = mDocument->meshes[size_t(mesh.get())];
    if (!AR_CHECK(!meshObject.primitives.empty())) return nullptr;
    const bool named = attribute != INDICES;
    if (named && !AR_CHECK(uint32_t(attribute) < 8)) return nullptr;
    // Multiplied in 64 bits: 400000000 elements of 12 bytes are 4800000000, which would wrap in 32
    // bits and pass the limit below.
    const uint64_t bytes = uint64_t(count) * elementSize;
    if (!AR_CHECK(bytes <= UINT32_MAX)) return nullptr;

    gltf::Document& d = *mDocument;
    gltf::Buffer buffer;
    buffer.byteLength = uint32_t(bytes);
    // The bytes start as zeros, so elements the caller does not fill still have defined values.
    buffer.data.assign(size_t(bytes), 0);
    d.buffers.push_back(std::move(buffer));

    gltf::BufferView view;
    view.buffer = int32_t(d.buffers.size() - 1);
    view.byteLength = uint32_t(bytes);
    // glTF allows a stride only on vertex attribute views, so index views get 0.
    view.byteStride = named ? elementSize : 0;
    view.target = named ? gltf::BufferView::Target::ArrayBuffer : gltf::BufferView::Target::ElementArrayBuffer;
    d.bufferViews.push_back(std::move(view));

    gltf::Accessor accessor;
    accessor.bufferView = int32_t(d.bufferViews.size() - 1);
    accessor.count = count;
    accessor.componentType = gltf::Accessor::ComponentType(componentType);
    accessor.type = gltf::Accessor::Type(type);
    const bool normalizable = attribute == TEXCOORD_0 || attribute == TEXCOORD_1 || attribute == COLOR_0 ||
                              attribute == WEIGHTS_0;
    // Normalised bytes are read as fractions, 255 as 1.0, which suits colours, texture coordinates
    // and weights. Joint numbers and indices must stay whole numbers.
    accessor.normalized = normalizable && (componentType == UNSIGNED_BYTE || componentType == UNSIGNED_SHORT);
    d.accessors.push_back(std::move(accessor));

    const uint32_t accessorIndex = uint32_t(d.accessors.size() - 1);
    // meshObject is still valid here, because the pushes above grew other arrays and not the
    // meshes.
    gltf::Primitive& primitive = meshObject.primitives[0];
    // Adding the same attribute twice points the primitive at the newer accessor; the older data
    // stays in the document without a user.
    if (named)
        primitive.attributes[kAttributeNames[attribute]] = accessorIndex;
    else
        primitive.indices = int32_t(accessorIndex);
    // The pointer refers to storage owned by the document, so the block must be filled before
    // clear() or anything else that frees or resizes that buffer.
    return d.buffers.back().data.data();
}

Visualization::NodeID Visualization::addVerticesIndicesAndColors(Vertices vertices, Indices indices,
                                                                 RGBAColors colors, Primitive primitive,
                                                                 const std::string& name, NodeOrSceneID parent) {
    // Tested before anything is added, so an empty input leaves no node behind.
    if (vertices.empty()) return NodeID(-1);
    const NodeID node = addNode(name, parent);
    const MeshID mesh = addMesh(primitive, node);
    auto positions = addAttribute<Vertex>(mesh, vertices.size(), POSITION);
    // A refused attribute comes back as an empty view; comparing the sizes keeps the copy from
    // writing through it.
    if (positions.size() == vertices.size())
        std::copy(vertices.begin(), vertices.end(), positions.begin());
    if (!indices.empty()) {
        auto out = addIndexAttribute<uint32_t>(mesh, indices.size());
        if (out.size() == indices.size()) std::copy(indices.begin(), indices.end(), out.begin());
    }
    // One colour per vertex becomes an attribute and a single colour a material: 100 vertices take
    // 100 colours or 1, while 50 would leave them uncoloured. The equal-count test comes first, so
    // one vertex with one colour gets the attribute.
    if (colors.size() == vertices.size()) {
        auto out = addAttribute<RGBA>(mesh, vertices.size(), COLOR_0);
        if (out.size() == colors.size()) std::copy(colors.begin(), colors.end(), out.begin());
    } else if (colors.size() == 1) {
        addMaterial(mesh, colors[0]);
    }
    return node;
}

namespace {
// An empty view, which makes addVerticesIndicesAndColors skip the index buffer so that the
// vertices are drawn in order.
const Visualization::Indices kNoIndices;
}

Visualization::NodeID Visualization::addPointCloud(Vertices points, const RGBA& color, const std::string& name,
                                                   NodeOrSceneID parent) {
    // The view of one element points at the caller's colour and is read only during this call, so
    // nothing has to outlive it.
    return addVerticesIndicesAndColors(points, kNoIndices, RGBAColors(&color, 1), POINTS, name, parent);
}

Visualization::NodeID Visualization::addPointCloud(Vertices points, RGBAColors colors, const std::string& name,
                                                   NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, kNoIndices, colors, POINTS, name, parent);
}

// Consecutive points are joined, so n points give n - 1 segments.
Visualization::NodeID Visualization::addLineStrip(Vertices points, const RGBA& color, const std::string& name,
                                                  NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, kNoIndices, RGBAColors(&color, 1), LINE_STRIP, name, parent);
}

Visualization::NodeID Visualization::addLineStrip(Vertices points, RGBAColors colors, const std::string& name,
                                                  NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, kNoIndices, colors, LINE_STRIP, name, parent);
}

// Points are taken in pairs: four points give two separate segments, 0 to 1 and 2 to 3.
Visualization::NodeID Visualization::addLines(Vertices points, const RGBA& color, const std::string& name,
                                              NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, kNoIndices, RGBAColors(&color, 1), LINES, name, parent);
}

Visualization::NodeID Visualization::addLines(Vertices points, RGBAColors colors, const std::string& name,
                                              NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, kNoIndices, colors, LINES, name, parent);
}

// Each pair of indices is one segment, so segments can share end points without repeating them.
Visualization::NodeID Visualization::addLines(Vertices points, Indices indices, const RGBA& color,
                                              const std::string& name, NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, indices, RGBAColors(&color, 1), LINES, name, parent);
}

Visualization::NodeID Visualization::addLines(Vertices points, Indices indices, RGBAColors colors,
                                              const std::string& name, NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, indices, colors, LINES, name, parent);
}

// Each three indices make one triangle. With empty indices the points themselves are taken three
// at a time.
Visualization::NodeID Visualization::addTriangles(Vertices points, Indices indices, const RGBA& color,
                                                  const std::string& name, NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, indices, RGBAColors(&color, 1), TRIANGLES, name, parent);
}

Visualization::NodeID Visualization::addTriangles(Vertices points, Indices indices, RGBAColors colors,
                                                  const std::string& name, NodeOrSceneID parent) {
    return addVerticesIndicesAndColors(points, indices, colors, TRIANGLES, name, parent);
}

Visualization::NodeID Visualization::addTextLabels(Vertices vertices, Strings strings, const RGBA& color,
                                                   const std::string& name, NodeOrSceneID parent) {
    AR_ASSERT(vertices.size() == strings.size());
    if (vertices.empty() || strings.empty()) return NodeID(-1);
    nlohmann::json labels = nlohmann::json::array();
    // The label at position i belongs to vertex i, so the order of the strings must be kept.
    for (const std::string& s : strings) labels.push_back(s);
    const NodeID node = addVerticesIndicesAndColors(vertices, kNoIndices, RGBAColors(&color, 1), POINTS, name, parent);
    // The vertices are not empty, so the call above returned a real node with a mesh. The
    // reference is taken only now because that call grows the mesh array, which can move its
    // elements.
    gltf::Mesh& mesh = mDocument->meshes[size_t(mDocument->nodes[size_t(node.get())].mesh)];
    // The texts travel as a JSON array in the mesh's extras, beside the points that mark their
    // positions.
    mesh.extraMembers["extras"]["textLabels"] = std::move(labels);
    mesh.name = mDocument->nodes[size_t(node.get())].name;
    return node;
}

namespace {

using Vertex = Visualization::Vertex;

// Writes the placed vertex as three floats straight into the attribute's bytes.
inline void place(const Vertex& location, const float* v, float* out) {
    // A location only shifts the vertex; v and out each refer to three floats.
    out[0] = v[0] + location[0];
    out[1] = v[1] + location[1];
    out[2] = v[2] + location[2];
}

// Rotates first and then translates, R * v + t, so the geometry turns about its own origin and not
// the scene's.
inline void place(const AR::Math::SE3<float>& pose, const float* v, float* out) {
    const auto& r = pose.rotation().matrix();
    const auto& t = pose.translation();
    out[0] = r(0, 0) * v[0] + r(0, 1) * v[1] + r(0, 2) * v[2] + t[0];
    out[1] = r(1, 0) * v[0] + r(1, 1) * v[1] + r(1, 2) * v[2] + t[1];
    out[2] = r(2, 0) * v[0] + r(2, 1) * v[1] + r(2, 2) * v[2] + t[2];
}

} // namespace

// Bakes all copies into one mesh with one primitive, transformed here rather than by a node each.
// Source is a view of locations or of poses, and the matching place overload is chosen at compile
// time. Since the copies share a primitive, list topologies suit it; a strip would run on from one
// copy to the next.
template <class Source>
Visualization::NodeID Visualization::addInstances(const Geometry3D& geometry, const Source& instances,
                                                  RGBAColors perInstanceColors, const std::string& name,
                                                  NodeOrSceneID parent) {
    const uint32_t c = instances.size();
    if (c == 0) return NodeID(-1);
    // An empty geometry would make a buffer of no bytes, which fails every write of the frame.
    const uint32_t numElements = geometry.vertices.size();
    if (!AR_CHECK(numElements > 0)) return NodeID(-1);
    const uint32_t n = numElements;
    const uint32_t m = geometry.indices.size();
    // Checked in 64 bits so that c * n and c * m below are exact in 32 bits and each vertex number
    // fits a 32-bit index.
    if (!AR_CHECK(uint64_t(c) * n <= UINT32_MAX && uint64_t(c) * m <= UINT32_MAX)) return NodeID(-1);

    const NodeID node = addNode(name, parent);
    const MeshID mesh = addMesh(geometry.primitive, node);
    auto positions = addAttribute<Vertex>(mesh, c * n, POSITION);
    if (positions.size() == c * n) {
        static_assert(sizeof(Vertex) == 3 * sizeof(float), "vertices are three packed floats");
        float* out = reinterpret_cast<float*>(positions.data());
        const float* v = reinterpret_cast<const float*>(geometry.vertices.data());
        // Copy i fills vertices i * n to i * n + n - 1; the index and colour loops below rely on
        // this order.
        for (uint32_t i = 0; i < c; ++i)
            for (uint32_t j = 0; j < n; ++j, out += 3) place(instances.data()[i], v + 3 * j, out);
    }
    // Without indices in the geometry none are written, and the copies are drawn in vertex order.
    if (m > 0) {
        auto indices = addIndexAttribute<uint32_t>(mesh, c * m);
        if (indices.size() == c * m) {
            uint32_t* out = indices.data();
            const uint32_t* in = geometry.indices.data();
            // Each copy's indices are moved to its own vertices: with the frustum's 5 vertices,
            // index 4 of copy 2 becomes 4 + 2 * 5 = 14.
            for (uint32_t i = 0; i < c; ++i)
                for (uint32_t k = 0; k < m; ++k) *out++ = in[k] + i * n;
        }
    }
    // Without colours the node is still returned with its geometry in place, only uncoloured.
    if (!AR_CHECK(!perInstanceColors.empty())) return node;
    // A single colour is tested first, so one instance with one colour gets a material and not a
    // colour attribute.
    if (perInstanceColors.size() == 1) {
        addMaterial(mesh, perInstanceColors[0]);
    } else if (perInstanceColors.size() == c) {
        auto colors = addAttribute<RGBA>(mesh, c * n, COLOR_0);
        if (colors.size() == c * n) {
            RGBA* out = colors.data();
            // glTF colours belong to vertices, so each instance's colour is repeated for its n
            // vertices, in the order of the positions.
            for (uint32_t i = 0; i < c; ++i)
                for (uint32_t j = 0; j < n; ++j) *out++ = perInstanceColors.data()[i];
        }
    }
    // Any other colour count (already reported by the caller) leaves the instances uncoloured.
    return node;
}

Visualization::NodeID Visualization::addInstancedGeometry(const Geometry3D& geometry, Vertices locations,
                                                          RGBAColors perInstanceColors, const std::string& name,
                                                          NodeOrSceneID parent) {
    // Either one colour for each location or a single colour for them all.
    AR_ASSERT(locations.size() == perInstanceColors.size() || perInstanceColors.size() == 1);
    return addInstances(geometry, locations, perInstanceColors, name, parent);
}

Visualization::NodeID Visualization::addInstancedGeometry(const Geometry3D& geometry, Vertices locations,
                                                          const RGBA& color, const std::string& name,
                                                          NodeOrSceneID parent) {
    return addInstancedGeometry(geometry, locations, RGBAColors(&color, 1), name, parent);
}

Visualization::NodeID Visualization::addInstancedGeometry(const Geometry3D& geometry, Vertices locations,
                                                          const std::string& name, NodeOrSceneID parent) {
    // Uses the geometry's own colour for all copies.
    return addInstancedGeometry(geometry, locations, RGBAColors(&geometry.color, 1), name, parent);
}

Visualization::NodeID Visualization::addInstancedGeometry(const Geometry3D& geometry, Poses poses,
                                                          RGBAColors perInstanceColors, const std::string& name,
                                                          NodeOrSceneID parent) {
    // The same colour rule as for locations, counted against the poses.
    AR_ASSERT(poses.size() == perInstanceColors.size() || perInstanceColors.size() == 1);
    return addInstances(geometry, poses, perInstanceColors, name, parent);
}

Visualization::NodeID Visualization::addInstancedGeometry(const Geometry3D& geometry, Poses poses, const RGBA& color,
                                                          const std::string& name, NodeOrSceneID parent) {
    return addInstancedGeometry(geometry, poses, RGBAColors(&color, 1), name, parent);
}

Visualization::NodeID Visualization::addInstancedGeometry(const Geometry3D& geometry, Poses poses,
                                                          const std::string& name, NodeOrSceneID parent) {
    return addInstancedGeometry(geometry, poses, RGBAColors(&geometry.color, 1), name, parent);
}

// ---- output ---------------------------------------------------------------------------

void Visualization::prepare() {
    gltf::Document& d = *mDocument;
    // Done for each buffer so that the saved document carries its data itself and needs no
    // separate data files.
    for (gltf::Buffer& buffer : d.buffers) buffer.SetEmbeddedResource();
    // Bounds are computed here and not in createAttribute, because the callers fill the bytes only
    // after that returns. glTF requires them for positions.
    for (gltf::Accessor& accessor : d.accessors) updateBounds(d, accessor);
    // Later scenes move down: if "3D" at index 0 is empty and the scene at index 1 has nodes, the
    // latter becomes index 0 and so the default scene.
    d.scenes.erase(std::remove_if(d.scenes.begin(), d.scenes.end(),
                                  [](const gltf::Scene& scene) { return scene.nodes.empty(); }),
                   d.scenes.end());
    // With no scene left, a default scene index would name nothing.
    if (d.scenes.empty()) d.scene = -1;
}

namespace {

// Runs a save and turns any exception it throws into a log entry and false, so callers only have
// to test the result.
template <class F>
bool guardedSave(F&& save) {
    try {
        save();
        return true;
    } catch (const std::exception& e) {
        AR_LOG_ERROR("Visualization: writing the debug scene failed: %s", e.what());
    } catch (...) {
        AR_LOG_ERROR("Visualization: writing the debug scene failed");
    }
    return false;
}

} // namespace

bool Visualization::writeToFile(const std::string& path) {
    prepare();
    // The last argument selects the format: false writes text glTF, true the binary form.
    return guardedSave([&] { gltf::Save(*mDocument, path, false); });
}

bool Visualization::writeBinaryToFile(const std::string& path) {
    prepare();
    return guardedSave([&] { gltf::Save(*mDocument, path, true); });
}

bool Visualization::writeToStream(char* buffer, int32_t size, int32_t& bytesWritten, bool binary) {
    // Set before any check so that a failed call reports zero bytes instead of an old value.
    bytesWritten = 0;
    // A size of 0 is allowed with a non-null block: such a call stores nothing but reports the
    // length needed.
    if (!AR_CHECK(buffer != nullptr && size >= 0)) return false;
    prepare();
    ostreambuf<char> streamBuffer(buffer, size_t(size));
    std::ostream stream(&streamBuffer);
    if (!guardedSave([&] { gltf::Save(*mDocument, stream, "", binary); })) return false;
    const size_t total = streamBuffer.total();
    // Lengths beyond the 32-bit signed range are reported as INT32_MAX.
    bytesWritten = total > size_t(INT32_MAX) ? INT32_MAX : int32_t(total);
    // True means that saving raised no error, not that the output fitted; the caller must compare
    // bytesWritten with size.
    return true;
}

bool Visualization::writeToBuffer(char* buffer, int32_t size, int32_t& bytesWritten) {
    return writeToStream(buffer, size, bytesWritten, false);
}

bool Visualization::writeBinaryToBuffer(char* buffer, int32_t size, int32_t& bytesWritten) {
    return writeToStream(buffer, size, bytesWritten, true);
}

} // namespace Visualization
