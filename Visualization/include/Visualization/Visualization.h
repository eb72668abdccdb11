// The process-wide 3-D debug scene: one glTF document that the trackers' and the mapper's
// debug writers fill with scenes, nodes, meshes, materials, labels and statistics, and then
// write as .gltf/.glb files or into a caller's memory block.
//
// Threading: reached only through getInstance(), whose VisualizationPointer holds the
// scene's mutex for its whole life. The mutex is not recursive: a thread holding a pointer
// passes it on instead of calling getInstance() again.
//
// Storage: every vertex attribute and index list is its own buffer, buffer view and
// accessor (same index in all three arrays). Meshes made here have exactly one primitive.
// Identifiers are indices at the time of the call; writing drops empty scenes, so scene
// identifiers do not survive a write.
#pragma once

#include "AR/Common/ArrayView.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/StronglyTyped.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"
#include "Visualization/MathTraits.h"
#include "gltf/GltfDocument.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace Visualization {

// Red, green, blue, alpha.
using RGBA = AR::Math::Vector<unsigned char, 4>;

// Bounds of one accessor over its count elements of T read tightly packed from data:
// per-component min and max for scalars and vectors (raw values, also when normalized);
// matrices get none. An accessor without elements gets empty bounds.
template <class T>
void updateAccessorWithBoundsImpl(gltf::Accessor& accessor, const void* data);

using BoundsUpdateFunction = void (*)(gltf::Accessor&, const void*);
// Row: accessor type - 1; column: component type - 5120 (the 5124 column is empty).
extern const BoundsUpdateFunction boundsUpdateFunctions[7][7];

class Visualization {
public:
    using Vertex = AR::Math::Vector<float, 3>;
    using RGBA = ::Visualization::RGBA;
    using Vertices = AR::Common::ArrayView<const Vertex>;
    using RGBAColors = AR::Common::ArrayView<const RGBA>;
    using Poses = AR::Common::ArrayView<const AR::Math::SE3<float>>;
    using Indices = AR::Common::ArrayView<const uint32_t>;
    using Strings = AR::Common::ArrayView<const std::string>;

    struct SceneTag {};
    struct NodeTag {};
    struct MeshTag {};
    using SceneID = AR::Common::StronglyTyped<int32_t, SceneTag>;
    using NodeID = AR::Common::StronglyTyped<int32_t, NodeTag>;
    using MeshID = AR::Common::StronglyTyped<int32_t, MeshTag>;

    // The parent of a new node: kind 0 = a node, 1 = a scene.
    struct NodeOrSceneID {
        uint32_t kind;
        int32_t id;
        NodeOrSceneID(NodeID node) : kind(0), id(node.get()) {}
        NodeOrSceneID(SceneID scene) : kind(1), id(scene.get()) {}
        NodeOrSceneID(uint32_t k, int32_t i) : kind(k), id(i) {}
    };

    // glTF topology codes, stored unchanged as the primitive's mode.
    enum Primitive : uint32_t {
        POINTS = 0,
        LINES = 1,
        LINE_LOOP = 2,
        LINE_STRIP = 3,
        TRIANGLES = 4,
        TRIANGLE_STRIP = 5,
        TRIANGLE_FAN = 6
    };

    enum ComponentType : uint32_t {
        BYTE = 5120,
        UNSIGNED_BYTE = 5121,
        SHORT = 5122,
        UNSIGNED_SHORT = 5123,
        UNSIGNED_INT = 5125,
        FLOAT = 5126
    };

    enum Type : uint32_t { SCALAR = 1, VEC2 = 2, VEC3 = 3, VEC4 = 4, MAT2 = 5, MAT3 = 6, MAT4 = 7 };

    enum Attribute : uint32_t {
        POSITION = 0,
        NORMAL = 1,
        TANGENT = 2,
        TEXCOORD_0 = 3,
        TEXCOORD_1 = 4,
        COLOR_0 = 5,
        JOINTS_0 = 6,
        WEIGHTS_0 = 7,
        INDICES = 1000
    };

    // A small mesh copied into the scene by addInstancedGeometry (see Geometry.h for the
    // shapes). An empty index array means the vertices are used in order.
    struct Geometry3D {
        AR::Common::Vector<Vertex> vertices;
        AR::Common::Vector<uint32_t> indices;
        AR::Common::Vector<Vertex> normals;
        RGBA color;
        Primitive primitive = TRIANGLES;
    };

    // Holds the scene's lock from creation to destruction; movable, not copyable.
    class VisualizationPointer {
    public:
        VisualizationPointer(Visualization* object, AR::Common::Mutex* mutex);
        VisualizationPointer(VisualizationPointer&& other) noexcept;
        VisualizationPointer& operator=(VisualizationPointer&& other) noexcept;
        VisualizationPointer(const VisualizationPointer&) = delete;
        VisualizationPointer& operator=(const VisualizationPointer&) = delete;
        ~VisualizationPointer();

        Visualization* operator->() const { return mObject; }
        Visualization& operator*() const { return *mObject; }
        // Always true: a pointer refers to the scene for as long as it lives.
        explicit operator bool() const { return mObject != nullptr; }

    private:
        void release();
        Visualization* mObject;
        AR::Common::Mutex* mMutex;
    };

    static VisualizationPointer getInstance();

    // Scenes, nodes, meshes, materials.
    void clear();
    bool empty() const;
    SceneID addScene(const std::string& name);
    SceneID findScene(const std::string& name) const;
    bool isValid(SceneID scene) const;
    bool isValid(NodeID node) const;
    bool isValid(MeshID mesh) const;
    NodeID addNode(const std::string& name, NodeOrSceneID parent);
    NodeID findNode(const std::string& name) const;
    void addChild(NodeID parent, NodeID child);
    void setTransformation(NodeID nodeId, const AR::Math::SE3<float>& pose);
    MeshID addMesh(Primitive primitive, NodeID node);
    void addMeshToNode(NodeID node, MeshID mesh);
    void addMaterial(MeshID mesh, const AR::Math::Vec4F& color);
    void addMaterial(MeshID mesh, const RGBA& color);
    void addMaterial(MeshID mesh, const AR::Math::Vector<unsigned char, 3>& color);
    void addDebugString(const std::string& text);
    void addStat(const std::string& name, int32_t value, const std::string& group);
    void addStat(const std::string& name, uint32_t value, const std::string& group);
    void addStat(const std::string& name, float value, const std::string& group);
    void addStat(const std::string& name, const std::string& value, const std::string& group);
    gltf::Document& getGLTF() { return *mDocument; }

    // Attributes and geometry.
    // The new buffer's count x elementSize bytes, or null (nothing added) for a mesh that
    // is not valid or has no primitive.
    uint8_t* createAttribute(MeshID mesh, uint32_t count, uint32_t elementSize, ComponentType componentType,
                             Type type, Attribute attribute);
    template <class DATA>
    AR::Common::ArrayView<DATA> addAttribute(MeshID mesh, uint32_t numElements, Attribute attribute);
    template <class INDEX>
    AR::Common::ArrayView<INDEX> addIndexAttribute(MeshID mesh, uint32_t numElements);

    NodeID addVerticesIndicesAndColors(Vertices vertices, Indices indices, RGBAColors colors, Primitive primitive,
                                       const std::string& name, NodeOrSceneID parent);
    NodeID addPointCloud(Vertices points, const RGBA& color, const std::string& name, NodeOrSceneID parent);
    NodeID addPointCloud(Vertices points, RGBAColors colors, const std::string& name, NodeOrSceneID parent);
    NodeID addLineStrip(Vertices points, const RGBA& color, const std::string& name, NodeOrSceneID parent);
    NodeID addLineStrip(Vertices points, RGBAColors colors, const std::string& name, NodeOrSceneID parent);
    NodeID addLines(Vertices points, const RGBA& color, const std::string& name, NodeOrSceneID parent);
    NodeID addLines(Vertices points, RGBAColors colors, const std::string& name, NodeOrSceneID parent);
    NodeID addLines(Vertices points, Indices indices, const RGBA& color, const std::string& name,
                    NodeOrSceneID parent);
    NodeID addLines(Vertices points, Indices indices, RGBAColors colors, const std::string& name,
                    NodeOrSceneID parent);
    NodeID addTriangles(Vertices points, Indices indices, const RGBA& color, const std::string& name,
                        NodeOrSceneID parent);
    NodeID addTriangles(Vertices points, Indices indices, RGBAColors colors, const std::string& name,
                        NodeOrSceneID parent);
    NodeID addTextLabels(Vertices vertices, Strings strings, const RGBA& color, const std::string& name,
                         NodeOrSceneID parent);
    NodeID addInstancedGeometry(const Geometry3D& geometry, Vertices locations, RGBAColors perInstanceColors,
                                const std::string& name, NodeOrSceneID parent);
    NodeID addInstancedGeometry(const Geometry3D& geometry, Vertices locations, const RGBA& color,
                                const std::string& name, NodeOrSceneID parent);
    NodeID addInstancedGeometry(const Geometry3D& geometry, Vertices locations, const std::string& name,
                                NodeOrSceneID parent);
    NodeID addInstancedGeometry(const Geometry3D& geometry, Poses poses, RGBAColors perInstanceColors,
                                const std::string& name, NodeOrSceneID parent);
    NodeID addInstancedGeometry(const Geometry3D& geometry, Poses poses, const RGBA& color, const std::string& name,
                                NodeOrSceneID parent);
    NodeID addInstancedGeometry(const Geometry3D& geometry, Poses poses, const std::string& name,
                                NodeOrSceneID parent);

    // Output. prepare embeds every buffer as a data URI, fills accessor bounds and drops
    // scenes without root nodes; the writers call it first and return false on any save
    // error. The buffer forms report the full length, larger than size when the block was
    // too small (the block then holds the first size bytes); a null block or a negative
    // size gives false.
    void prepare();
    bool writeToFile(const std::string& path);
    bool writeBinaryToFile(const std::string& path);
    bool writeToBuffer(char* buffer, int32_t size, int32_t& bytesWritten);
    bool writeBinaryToBuffer(char* buffer, int32_t size, int32_t& bytesWritten);

    ~Visualization();
    Visualization(const Visualization&) = delete;
    Visualization& operator=(const Visualization&) = delete;

private:
    Visualization();
    bool writeToStream(char* buffer, int32_t size, int32_t& bytesWritten, bool binary);
    template <class Source>
    NodeID addInstances(const Geometry3D& geometry, const Source& instances, RGBAColors perInstanceColors,
                        const std::string& name, NodeOrSceneID parent);

    std::unique_ptr<gltf::Document> mDocument;
    std::string mDebugString;
};

namespace detail {

template <class S>
struct ComponentOf;
template <>
struct ComponentOf<int8_t> : std::integral_constant<uint32_t, 5120> {};
template <>
struct ComponentOf<uint8_t> : std::integral_constant<uint32_t, 5121> {};
template <>
struct ComponentOf<int16_t> : std::integral_constant<uint32_t, 5122> {};
template <>
struct ComponentOf<uint16_t> : std::integral_constant<uint32_t, 5123> {};
template <>
struct ComponentOf<uint32_t> : std::integral_constant<uint32_t, 5125> {};
template <>
struct ComponentOf<float> : std::integral_constant<uint32_t, 5126> {};

// Component type and shape of an accessor element type.
template <class T, class Enable = void>
struct ElementTraits {
    using Scalar = T;
    static constexpr uint32_t components = 1;
    static constexpr uint32_t type = 1;
};
template <class T>
struct ElementTraits<T, std::enable_if_t<AR::Math::is_vector_2<T>::value || AR::Math::is_vector_3<T>::value ||
                                         AR::Math::is_vector_4<T>::value>> {
    using Scalar = typename T::value_type;
    static constexpr uint32_t components = uint32_t(T::Size);
    static constexpr uint32_t type = components;
};
template <class T>
struct ElementTraits<T, std::enable_if_t<AR::Math::is_mat_2<T>::value || AR::Math::is_mat_3<T>::value ||
                                         AR::Math::is_mat_4<T>::value>> {
    static constexpr uint32_t rows = AR::Math::is_mat_2<T>::value ? 2 : AR::Math::is_mat_3<T>::value ? 3 : 4;
    using Scalar = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<T>()(0, 0))>>;
    static constexpr uint32_t components = rows * rows;
    static constexpr uint32_t type = rows + 3;
};

} // namespace detail

template <class T>
void updateAccessorWithBoundsImpl(gltf::Accessor& accessor, const void* data) {
    using Traits = detail::ElementTraits<T>;
    using Scalar = typename Traits::Scalar;
    accessor.min.clear();
    accessor.max.clear();
    if constexpr (Traits::type < 5) { // matrices have no bounds
        if (accessor.count == 0) return;
        constexpr uint32_t n = Traits::components;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        Scalar lo[n], hi[n], v[n];
        std::memcpy(lo, bytes, sizeof(lo));
        std::memcpy(hi, bytes, sizeof(hi));
        for (uint32_t e = 1; e < accessor.count; ++e) {
            std::memcpy(v, bytes + size_t(e) * sizeof(v), sizeof(v));
            for (uint32_t k = 0; k < n; ++k) {
                if (v[k] < lo[k]) lo[k] = v[k];
                if (hi[k] < v[k]) hi[k] = v[k];
            }
        }
        for (uint32_t k = 0; k < n; ++k) {
            accessor.min.push_back(float(lo[k]));
            accessor.max.push_back(float(hi[k]));
        }
    }
}

template <class DATA>
AR::Common::ArrayView<DATA> Visualization::addAttribute(MeshID mesh, uint32_t numElements, Attribute attribute) {
    using Traits = detail::ElementTraits<std::remove_cv_t<DATA>>;
    static_assert(sizeof(DATA) == sizeof(typename Traits::Scalar) * Traits::components, "elements are tightly packed");
    AR_ASSERT(isValid(mesh));
    AR_ASSERT(numElements > 0);
    uint8_t* data = createAttribute(mesh, numElements, uint32_t(sizeof(DATA)),
                                    ComponentType(detail::ComponentOf<typename Traits::Scalar>::value),
                                    Type(Traits::type), attribute);
    if (!AR_CHECK(data != nullptr)) return AR::Common::ArrayView<DATA>();
    return AR::Common::ArrayView<DATA>(reinterpret_cast<DATA*>(data), numElements);
}

template <class INDEX>
AR::Common::ArrayView<INDEX> Visualization::addIndexAttribute(MeshID mesh, uint32_t numElements) {
    using Traits = detail::ElementTraits<std::remove_cv_t<INDEX>>;
    static_assert(Traits::components == 1, "indices are scalars");
    AR_ASSERT(isValid(mesh));
    uint8_t* data = createAttribute(mesh, numElements, uint32_t(sizeof(INDEX)),
                                    ComponentType(detail::ComponentOf<typename Traits::Scalar>::value), SCALAR,
                                    INDICES);
    if (!AR_CHECK(data != nullptr)) return AR::Common::ArrayView<INDEX>();
    return AR::Common::ArrayView<INDEX>(reinterpret_cast<INDEX*>(data), numElements);
}

} // namespace Visualization
