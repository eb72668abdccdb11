// In-memory model of a glTF 2.0 document: plain value records named after the glTF
// properties they model. The debug scene fills one Document; GltfJson.h turns it into
// JSON and GltfSave.h writes it out.
//
// Conventions: signed 32-bit index members use -1 for "no reference"; nothing here checks
// that an index is in range. Every record carries extraMembers (JSON null at first) whose
// members are merged into the record's JSON when it is written. No locks: the owner of a
// document serialises every access to it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Visualization {
namespace gltf {

struct Asset {
    std::string copyright;
    std::string generator;
    std::string minVersion;
    std::string version{"2.0"};
    nlohmann::json extraMembers;
};

struct Accessor {
    enum class ComponentType : uint16_t {
        None = 0,
        Byte = 5120,
        UnsignedByte = 5121,
        Short = 5122,
        UnsignedShort = 5123,
        UnsignedInt = 5125,
        Float = 5126
    };

    enum class Type : uint8_t { None = 0, Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

    struct Sparse {
        struct Indices {
            uint32_t bufferView{0};
            uint32_t byteOffset{0};
            ComponentType componentType{ComponentType::None};
            nlohmann::json extraMembers;
        };

        struct Values {
            uint32_t bufferView{0};
            uint32_t byteOffset{0};
            nlohmann::json extraMembers;
        };

        int32_t count{0};
        Indices indices;
        Values values;
        nlohmann::json extraMembers;
    };

    int32_t bufferView{-1};
    uint32_t byteOffset{0};
    uint32_t count{0};
    bool normalized{false};
    ComponentType componentType{ComponentType::None};
    Type type{Type::None};
    Sparse sparse;
    std::string name;
    std::vector<float> max;
    std::vector<float> min;
    nlohmann::json extraMembers;
};

struct Animation {
    struct Channel {
        struct Target {
            int32_t node{-1};
            std::string path;
            nlohmann::json extraMembers;
        };

        int32_t sampler{-1};
        Target target;
        nlohmann::json extraMembers;
    };

    struct Sampler {
        enum class Type : uint32_t { Linear = 0, Step = 1, CubicSpline = 2 };

        int32_t input{-1};
        int32_t output{-1};
        Type interpolation{Type::Linear};
        nlohmann::json extraMembers;
    };

    std::string name;
    std::vector<Channel> channels;
    std::vector<Sampler> samplers;
    nlohmann::json extraMembers;
};

struct Buffer {
    uint32_t byteLength{0};
    std::string name;
    // A file name, a data URI, or empty for the binary chunk of a .glb file.
    std::string uri;
    nlohmann::json extraMembers;
    // Never part of the JSON; GltfSave.h writes or embeds it.
    std::vector<uint8_t> data;

    // uri becomes "data:application/octet-stream;base64," and the Base64 of data.
    void SetEmbeddedResource();
};

struct BufferView {
    enum class Target : uint16_t { None = 0, ArrayBuffer = 34962, ElementArrayBuffer = 34963 };

    std::string name;
    int32_t buffer{-1};
    uint32_t byteOffset{0};
    uint32_t byteLength{0};
    uint32_t byteStride{0};
    Target target{Target::None};
    nlohmann::json extraMembers;
};

struct Camera {
    enum class Type : uint32_t { None = 0, Orthographic = 1, Perspective = 2 };

    struct Orthographic {
        float xmag{10000.0f};
        float ymag{10000.0f};
        float zfar{-10000.0f};
        float znear{-10000.0f};
        nlohmann::json extraMembers;
    };

    struct Perspective {
        float aspectRatio{0.0f};
        float yfov{0.0f};
        float zfar{0.0f};
        float znear{0.0f};
        nlohmann::json extraMembers;
    };

    std::string name;
    Type type{Type::None};
    Orthographic orthographic;
    Perspective perspective;
    nlohmann::json extraMembers;
};

struct Image {
    int32_t bufferView{-1};
    std::string name;
    std::string uri;
    std::string mimeType;
    nlohmann::json extraMembers;
};

struct Material {
    enum class AlphaMode : uint8_t { Opaque = 0, Mask = 1, Blend = 2 };

    struct Texture {
        int32_t index{-1};
        int32_t texCoord{0};
        nlohmann::json extraMembers;

        bool empty() const { return index == -1; }
    };

    struct NormalTexture : Texture {
        float scale{1.0f};
    };

    struct OcclusionTexture : Texture {
        float strength{1.0f};
    };

    struct PBRMetallicRoughness {
        std::array<float, 4> baseColorFactor{{1.0f, 1.0f, 1.0f, 1.0f}};
        Texture baseColorTexture;
        float roughnessFactor{1.0f};
        float metallicFactor{1.0f};
        Texture metallicRoughnessTexture;
        nlohmann::json extraMembers;

        // Extra members do not count: an otherwise default record is left out with them.
        bool empty() const {
            return baseColorTexture.empty() && metallicRoughnessTexture.empty() && metallicFactor == 1.0f &&
                   roughnessFactor == 1.0f && baseColorFactor == std::array<float, 4>{{1.0f, 1.0f, 1.0f, 1.0f}};
        }
    };

    float alphaCutoff{0.5f};
    AlphaMode alphaMode{AlphaMode::Opaque};
    bool doubleSided{false};
    NormalTexture normalTexture;
    OcclusionTexture occlusionTexture;
    PBRMetallicRoughness pbrMetallicRoughness;
    Texture emissiveTexture;
    std::array<float, 3> emissiveFactor{{0.0f, 0.0f, 0.0f}};
    std::string name;
    nlohmann::json extraMembers;
};

struct Primitive {
    enum class Mode : uint8_t {
        Points = 0,
        Lines = 1,
        LineLoop = 2,
        LineStrip = 3,
        Triangles = 4,
        TriangleStrip = 5,
        TriangleFan = 6
    };

    // Attribute name to accessor index; the writer emits the entries sorted by name.
    using Attributes = std::unordered_map<std::string, uint32_t>;

    int32_t indices{-1};
    int32_t material{-1};
    Mode mode{Mode::Triangles};
    Attributes attributes;
    std::vector<Attributes> targets;
    nlohmann::json extraMembers;
};

struct Mesh {
    std::string name;
    std::vector<float> weights;
    std::vector<Primitive> primitives;
    nlohmann::json extraMembers;
};

struct Node {
    std::string name;
    int32_t camera{-1};
    int32_t mesh{-1};
    int32_t skin{-1};
    // Column-major 4x4, glTF element order.
    std::array<float, 16> matrix{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    std::array<float, 4> rotation{{0, 0, 0, 1}};
    std::array<float, 3> scale{{1, 1, 1}};
    std::array<float, 3> translation{{0, 0, 0}};
    std::vector<int32_t> children;
    std::vector<float> weights;
    nlohmann::json extraMembers;
};

struct Sampler {
    enum class MagFilter : uint16_t { None = 0, Nearest = 9728, Linear = 9729 };
    enum class MinFilter : uint16_t {
        None = 0,
        Nearest = 9728,
        Linear = 9729,
        NearestMipMapNearest = 9984,
        LinearMipMapNearest = 9985,
        NearestMipMapLinear = 9986,
        LinearMipMapLinear = 9987
    };
    enum class Wrap : uint16_t { ClampToEdge = 33071, MirroredRepeat = 33648, Repeat = 10497 };

    std::string name;
    MagFilter magFilter{MagFilter::None};
    MinFilter minFilter{MinFilter::None};
    Wrap wrapS{Wrap::Repeat};
    Wrap wrapT{Wrap::Repeat};
    nlohmann::json extraMembers;
};

struct Scene {
    std::string name;
    std::vector<uint32_t> nodes;
    nlohmann::json extraMembers;
};

struct Skin {
    int32_t inverseBindMatrices{-1};
    int32_t skeleton{-1};
    std::string name;
    std::vector<uint32_t> joints;
    nlohmann::json extraMembers;
};

struct Texture {
    std::string name;
    int32_t sampler{-1};
    int32_t source{-1};
    nlohmann::json extraMembers;
};

struct Document {
    Asset asset;
    std::vector<Accessor> accessors;
    std::vector<Animation> animations;
    std::vector<Buffer> buffers;
    std::vector<BufferView> bufferViews;
    std::vector<Camera> cameras;
    std::vector<Image> images;
    std::vector<Material> materials;
    std::vector<Mesh> meshes;
    std::vector<Node> nodes;
    std::vector<Sampler> samplers;
    std::vector<Scene> scenes;
    std::vector<Skin> skins;
    std::vector<Texture> textures;
    int32_t scene{-1};
    std::vector<std::string> extensionsUsed;
    std::vector<std::string> extensionsRequired;
    nlohmann::json extraMembers;
};

} // namespace gltf
} // namespace Visualization
