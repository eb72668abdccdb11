/*
 * Turns a glTF document held in memory into a JSON tree that the writer then dumps. The Document
 * overload passes its lists to writeObjects, which calls the to_json overload of the element type,
 * and those call further overloads for nested parts. Single values go through WriteField,
 * writeIndex and writeUnsigned, which compare a value with its omission value and touch the JSON
 * only when the two differ. A null value becomes an object at the first key written, so a list
 * element with nothing set stays null until writeObjects turns it into {}.
 */
#include "gltf/GltfJson.h"

#include "gltf/GltfError.h"

namespace Visualization {
namespace gltf {

namespace detail {

// The emptiness test has to come before json[key]: on a non-const value, operator[] inserts the
// key with null as soon as it is named, and turns a null json into an object.
void WriteField(const char* key, nlohmann::json& json, const std::string& value) {
    if (!value.empty()) json[key] = value;
}

void WriteField(const char* key, nlohmann::json& json, const std::vector<std::string>& value) {
    if (!value.empty()) json[key] = value;
}

// Widening each float to the library's double is exact, so 0.1f prints as 0.10000000149011612, and
// reading that back as a float gives 0.1f again.
void WriteField(const char* key, nlohmann::json& json, const std::vector<float>& value) {
    if (value.empty()) return;
    nlohmann::json array = nlohmann::json::array();
    for (float v : value) array.push_back(static_cast<double>(v));
    json[key] = std::move(array);
}

void WriteField(const char* key, nlohmann::json& json, const std::vector<uint32_t>& value) {
    if (value.empty()) return;
    nlohmann::json array = nlohmann::json::array();
    for (uint32_t v : value) array.push_back(static_cast<uint64_t>(v));
    json[key] = std::move(array);
}

// The texture's own empty() decides what counts as unset. The nested object is built in place,
// inside the member that json[key] has just inserted.
void WriteField(const char* key, nlohmann::json& json, const Material::Texture& value) {
    if (!value.empty()) to_json(json[key], value);
}

void WriteField(const char* key, nlohmann::json& json, const Material::PBRMetallicRoughness& value) {
    if (!value.empty()) to_json(json[key], value);
}

// The comparison is exact, without a tolerance: a metallicFactor of 1.0 against 1.0 is dropped,
// while 0.999 is written.
void WriteField(const char* key, nlohmann::json& json, float value, float omissionValue) {
    // IEEE comparison: a NaN never equals the omission value and is always written.
    if (value != omissionValue) json[key] = static_cast<double>(value);
}

// The array is left out only if all N components match; one difference writes the whole array,
// because a reader goes by position. A scale of {1, 1, 2} against {1, 1, 1} gives [1.0, 1.0, 2.0].
// A NaN component matches nothing, so the array is written, while -0.0 equals 0.0 and counts as
// unset.
template <size_t N>
static void writeFloatArray(const char* key, nlohmann::json& json, const std::array<float, N>& value,
                            const std::array<float, N>& omissionValue) {
    bool same = true;
    for (size_t i = 0; i < N; ++i) same = same && value[i] == omissionValue[i];
    if (same) return;
    nlohmann::json array = nlohmann::json::array();
    for (float v : value) array.push_back(static_cast<double>(v));
    json[key] = std::move(array);
}

void WriteField(const char* key, nlohmann::json& json, const std::array<float, 3>& value,
                const std::array<float, 3>& omissionValue) {
    writeFloatArray(key, json, value, omissionValue);
}

void WriteField(const char* key, nlohmann::json& json, const std::array<float, 4>& value,
                const std::array<float, 4>& omissionValue) {
    writeFloatArray(key, json, value, omissionValue);
}

void WriteField(const char* key, nlohmann::json& json, Accessor::ComponentType value,
                Accessor::ComponentType omissionValue) {
    // This test comes first, so None given as both value and omission value returns quietly; the
    // throw is reached only when the caller names some other omission value. The calls further
    // down pass None, so an unset component type simply leaves no key.
    if (value == omissionValue) return;
    if (value == Accessor::ComponentType::None) throw invalid_gltf_document("Unknown accessor.componentType value");
    // The enumerator's number goes into the JSON as it is, so the numbers in the enum are part of
    // the file format.
    json[key] = static_cast<uint64_t>(value);
}

// Assignment replaces a member of the same key whole; nested objects are not merged. This makes
// the place of the call matter: a key written after it overrides the extra one, as a camera's
// projection does.
void WriteExtensions(nlohmann::json& json, const nlohmann::json& extraMembers) {
    if (extraMembers.empty()) return; // null, {} and [] add nothing
    // key() on anything but an object raises the library's invalid_iterator 207.
    for (auto it = extraMembers.begin(); it != extraMembers.end(); ++it) json[it.key()] = it.value();
}

} // namespace detail

using detail::WriteExtensions;
using detail::WriteField;

namespace {

// Indices are signed and -1 means unset, so 0, the first element, is written. Calling WriteField
// with two integers instead would pick the float overload and print index 5 as 5.0.
void writeIndex(const char* key, nlohmann::json& json, int32_t value, int32_t omissionValue = -1) {
    if (value != omissionValue) json[key] = static_cast<int64_t>(value);
}

// With the default of 0, a byteOffset or byteStride of 0 leaves no key. Where 0 is a real value
// the caller has to pass another omission value, as the sparse parts do for bufferView.
void writeUnsigned(const char* key, nlohmann::json& json, uint32_t value, uint32_t omissionValue = 0) {
    if (value != omissionValue) json[key] = static_cast<uint64_t>(value);
}

// An element that writes nothing becomes {} rather than null: glTF readers refuse null
// array elements.
template <class T>
void writeObjects(const char* key, nlohmann::json& json, const std::vector<T>& objects) {
    if (objects.empty()) return;
    nlohmann::json array = nlohmann::json::array();
    for (const T& object : objects) {
        // A fresh element for each object keeps the members of one from leaking into the next. The
        // order of the vector is kept, so position i in the JSON is index i in the document and
        // indices held by other parts stay right.
        nlohmann::json element;
        to_json(element, object);
        if (element.is_null()) element = nlohmann::json::object();
        array.push_back(std::move(element));
    }
    json[key] = std::move(array);
}

// Starts as an object and not as null, so an empty map gives {}. A morph target without attributes
// therefore still takes its place in the targets array.
nlohmann::json attributesJson(const Primitive::Attributes& attributes) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& entry : attributes) object[entry.first] = static_cast<uint64_t>(entry.second);
    return object;
}

} // namespace

// The words are numbered from 1: 1 gives SCALAR and 7 gives MAT4, hence v - 1. Zero and anything
// above 7 throw before the table is read; the cast to unsigned turns a negative value into a large
// one, so the upper bound catches that too.
void to_json(nlohmann::json& json, Accessor::Type type) {
    static const char* const words[] = {"SCALAR", "VEC2", "VEC3", "VEC4", "MAT2", "MAT3", "MAT4"};
    const unsigned v = static_cast<unsigned>(type);
    if (v == 0 || v > 7) throw invalid_gltf_document("Unknown accessor.type value");
    json = words[v - 1];
}

// The enumerator's value indexes the table, so enum and table have to keep the same order. A value
// above 2 sets nothing and raises no error.
void to_json(nlohmann::json& json, Animation::Sampler::Type type) {
    static const char* const words[] = {"LINEAR", "STEP", "CUBICSPLINE"};
    const unsigned v = static_cast<unsigned>(type);
    if (v <= 2) json = words[v];
}

// None ends in the default branch and throws, so the Camera overload tests for None before it
// calls this.
void to_json(nlohmann::json& json, Camera::Type type) {
    switch (type) {
    case Camera::Type::Orthographic: json = "orthographic"; return;
    case Camera::Type::Perspective: json = "perspective"; return;
    default: throw invalid_gltf_document("Unknown camera.type value");
    }
}

// Same lookup as for the animation sampler: 0 gives OPAQUE, 1 MASK and 2 BLEND.
void to_json(nlohmann::json& json, Material::AlphaMode mode) {
    static const char* const words[] = {"OPAQUE", "MASK", "BLEND"};
    const unsigned v = static_cast<unsigned>(mode);
    if (v <= 2) json = words[v];
}

void to_json(nlohmann::json& json, const Asset& asset) {
    WriteField("copyright", json, asset.copyright);
    WriteField("generator", json, asset.generator);
    WriteField("minVersion", json, asset.minVersion);
    WriteField("version", json, asset.version);
    WriteExtensions(json, asset.extraMembers);
}

void to_json(nlohmann::json& json, const Accessor::Sparse::Indices& indices) {
    // 4294967295 is the largest uint32_t, the bit pattern of -1, and marks an unset view. View 0
    // is valid and has to reach the JSON, so the default omission value of 0 would not do here.
    writeUnsigned("bufferView", json, indices.bufferView, 4294967295u);
    writeUnsigned("byteOffset", json, indices.byteOffset);
    WriteField("componentType", json, indices.componentType, Accessor::ComponentType::None);
    WriteExtensions(json, indices.extraMembers);
}

void to_json(nlohmann::json& json, const Accessor::Sparse::Values& values) {
    writeUnsigned("bufferView", json, values.bufferView, 4294967295u);
    writeUnsigned("byteOffset", json, values.byteOffset);
    WriteExtensions(json, values.extraMembers);
}

void to_json(nlohmann::json& json, const Accessor::Sparse& sparse) {
    writeIndex("count", json, sparse.count);
    to_json(json["indices"], sparse.indices);
    to_json(json["values"], sparse.values);
    WriteExtensions(json, sparse.extraMembers);
}

// A count or byteOffset of 0 leaves no key, but bufferView 0 is written because its omission value
// is -1. The min and max lists are taken as given and not computed from the buffer.
void to_json(nlohmann::json& json, const Accessor& accessor) {
    writeIndex("bufferView", json, accessor.bufferView);
    writeUnsigned("byteOffset", json, accessor.byteOffset);
    WriteField("componentType", json, accessor.componentType, Accessor::ComponentType::None);
    writeUnsigned("count", json, accessor.count);
    WriteField("max", json, accessor.max);
    WriteField("min", json, accessor.min);
    WriteField("name", json, accessor.name);
    if (accessor.normalized) json["normalized"] = true;
    // A sparse count of 0 marks a dense accessor, so the whole sparse object is skipped instead of
    // being written with unset parts.
    if (accessor.sparse.count != 0) to_json(json["sparse"], accessor.sparse);
    // None is filtered out before the word lookup, so an accessor without a type gets no key.
    if (accessor.type != Accessor::Type::None) to_json(json["type"], accessor.type);
    WriteExtensions(json, accessor.extraMembers);
}

void to_json(nlohmann::json& json, const Animation::Channel::Target& target) {
    writeIndex("node", json, target.node);
    WriteField("path", json, target.path);
    WriteExtensions(json, target.extraMembers);
}

void to_json(nlohmann::json& json, const Animation::Channel& channel) {
    writeIndex("sampler", json, channel.sampler);
    to_json(json["target"], channel.target);
    WriteExtensions(json, channel.extraMembers);
}

void to_json(nlohmann::json& json, const Animation::Sampler& sampler) {
    writeIndex("input", json, sampler.input);
    writeIndex("output", json, sampler.output);
    // LINEAR is what glTF assumes without the key, so it is not written.
    if (sampler.interpolation != Animation::Sampler::Type::Linear) to_json(json["interpolation"], sampler.interpolation);
    WriteExtensions(json, sampler.extraMembers);
}

// Channels name their samplers by position in this animation's own list, an order that
// writeObjects keeps.
void to_json(nlohmann::json& json, const Animation& animation) {
    writeObjects("channels", json, animation.channels);
    WriteField("name", json, animation.name);
    writeObjects("samplers", json, animation.samplers);
    WriteExtensions(json, animation.extraMembers);
}

// The bytes in buffer.data do not appear here: the JSON carries their length and the uri, which is
// either a data URI holding them or the name of a side file. An empty uri leaves the key out,
// which in a GLB marks the buffer as the BIN chunk.
void to_json(nlohmann::json& json, const Buffer& buffer) {
    writeUnsigned("byteLength", json, buffer.byteLength);
    WriteField("name", json, buffer.name);
    WriteField("uri", json, buffer.uri);
    WriteExtensions(json, buffer.extraMembers);
}

void to_json(nlohmann::json& json, const BufferView& bufferView) {
    writeIndex("buffer", json, bufferView.buffer);
    writeUnsigned("byteLength", json, bufferView.byteLength);
    writeUnsigned("byteOffset", json, bufferView.byteOffset);
    writeUnsigned("byteStride", json, bufferView.byteStride);
    WriteField("name", json, bufferView.name);
    if (bufferView.target != BufferView::Target::None) json["target"] = static_cast<int64_t>(bufferView.target);
    WriteExtensions(json, bufferView.extraMembers);
}

// The markers for unset are 10000 and -10000, so a znear of 0 is written. The perspective overload
// uses 0 as its marker, and there a 0 leaves the key out.
void to_json(nlohmann::json& json, const Camera::Orthographic& orthographic) {
    WriteField("xmag", json, orthographic.xmag, 10000.0f);
    WriteField("ymag", json, orthographic.ymag, 10000.0f);
    WriteField("zfar", json, orthographic.zfar, -10000.0f);
    WriteField("znear", json, orthographic.znear, -10000.0f);
    WriteExtensions(json, orthographic.extraMembers);
}

void to_json(nlohmann::json& json, const Camera::Perspective& perspective) {
    WriteField("aspectRatio", json, perspective.aspectRatio, 0.0f);
    WriteField("yfov", json, perspective.yfov, 0.0f);
    // glTF takes a perspective camera without zfar as an infinite projection, so 0 asks for that.
    WriteField("zfar", json, perspective.zfar, 0.0f);
    WriteField("znear", json, perspective.znear, 0.0f);
    WriteExtensions(json, perspective.extraMembers);
}

void to_json(nlohmann::json& json, const Camera& camera) {
    WriteField("name", json, camera.name);
    if (camera.type != Camera::Type::None) to_json(json["type"], camera.type);
    // The projection comes after the extra members, so it wins over an extra of its key.
    WriteExtensions(json, camera.extraMembers);
    // Building the projection apart and then assigning it replaces an extra member of that key as
    // a whole. Writing straight into json["orthographic"] would mix the two, since members left
    // out would keep the extra's values. A camera of type None gets neither a type nor a
    // projection.
    if (camera.type == Camera::Type::Orthographic) {
        nlohmann::json projection;
        to_json(projection, camera.orthographic);
        json["orthographic"] = std::move(projection);
    } else if (camera.type == Camera::Type::Perspective) {
        nlohmann::json projection;
        to_json(projection, camera.perspective);
        json["perspective"] = std::move(projection);
    }
}

void to_json(nlohmann::json& json, const Image& image) {
    // The omission value depends on the uri. Without one, view 0 is a real source and is written,
    // and only -1 is left out; with one, 0 counts as unset, so an image with a uri and bufferView
    // 0 gets only its uri.
    writeIndex("bufferView", json, image.bufferView, image.uri.empty() ? -1 : 0);
    WriteField("mimeType", json, image.mimeType);
    WriteField("name", json, image.name);
    WriteField("uri", json, image.uri);
    WriteExtensions(json, image.extraMembers);
}

void to_json(nlohmann::json& json, const Material::Texture& texture) {
    writeIndex("index", json, texture.index);
    // Here 0 is the omission value, as glTF assumes coordinate set 0; for index above, 0 is the
    // first texture and -1 means unset.
    writeIndex("texCoord", json, texture.texCoord, 0);
    WriteExtensions(json, texture.extraMembers);
}

// The factors are left out at 1, glTF's default, so a metallicFactor of 0 is written.
void to_json(nlohmann::json& json, const Material::PBRMetallicRoughness& pbr) {
    WriteField("baseColorFactor", json, pbr.baseColorFactor, {{1.0f, 1.0f, 1.0f, 1.0f}});
    WriteField("baseColorTexture", json, pbr.baseColorTexture);
    WriteField("metallicFactor", json, pbr.metallicFactor, 1.0f);
    WriteField("metallicRoughnessTexture", json, pbr.metallicRoughnessTexture);
    WriteField("roughnessFactor", json, pbr.roughnessFactor, 1.0f);
    WriteExtensions(json, pbr.extraMembers);
}

void to_json(nlohmann::json& json, const Material& material) {
    WriteField("alphaCutoff", json, material.alphaCutoff, 0.5f);
    if (material.alphaMode != Material::AlphaMode::Opaque) to_json(json["alphaMode"], material.alphaMode);
    if (material.doubleSided) json["doubleSided"] = true;
    WriteField("emissiveTexture", json, material.emissiveTexture);
    WriteField("emissiveFactor", json, material.emissiveFactor, {{0.0f, 0.0f, 0.0f}});
    WriteField("name", json, material.name);
    // The Texture overload merges the extra members before scale is written, so they are merged
    // once more at the end; without that, scale would override an extra of the same key. The
    // reference points into json, so these writes land in the material's own object.
    if (!material.normalTexture.empty()) {
        nlohmann::json& normal = json["normalTexture"];
        to_json(normal, static_cast<const Material::Texture&>(material.normalTexture));
        WriteField("scale", normal, material.normalTexture.scale, 1.0f);
        WriteExtensions(normal, material.normalTexture.extraMembers);
    }
    // Same steps as for the normal texture, with strength in place of scale and the second merge
    // for the same reason.
    if (!material.occlusionTexture.empty()) {
        nlohmann::json& occlusion = json["occlusionTexture"];
        to_json(occlusion, static_cast<const Material::Texture&>(material.occlusionTexture));
        WriteField("strength", occlusion, material.occlusionTexture.strength, 1.0f);
        WriteExtensions(occlusion, material.occlusionTexture.extraMembers);
    }
    WriteField("pbrMetallicRoughness", json, material.pbrMetallicRoughness);
    WriteExtensions(json, material.extraMembers);
}

void to_json(nlohmann::json& json, const Mesh& mesh) {
    WriteField("name", json, mesh.name);
    writeObjects("primitives", json, mesh.primitives);
    WriteField("weights", json, mesh.weights);
    WriteExtensions(json, mesh.extraMembers);
}

void to_json(nlohmann::json& json, const Primitive& primitive) {
    if (!primitive.attributes.empty()) json["attributes"] = attributesJson(primitive.attributes);
    writeIndex("indices", json, primitive.indices);
    writeIndex("material", json, primitive.material);
    // Triangles is the mode glTF assumes without the key; another mode goes out as its number.
    if (primitive.mode != Primitive::Mode::Triangles) json["mode"] = static_cast<int64_t>(primitive.mode);
    // The order of the targets is kept, because the weights of a mesh or node match them by
    // position.
    if (!primitive.targets.empty()) {
        nlohmann::json targets = nlohmann::json::array();
        for (const auto& target : primitive.targets) targets.push_back(attributesJson(target));
        json["targets"] = std::move(targets);
    }
    WriteExtensions(json, primitive.extraMembers);
}

// Matrix, rotation, scale and translation are each judged against their own identity value. A node
// that sets both a matrix and the others gets all of them; nothing here picks one form.
void to_json(nlohmann::json& json, const Node& node) {
    static const std::array<float, 16> identity{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    writeIndex("camera", json, node.camera);
    if (!node.children.empty()) {
        nlohmann::json children = nlohmann::json::array();
        for (int32_t child : node.children) children.push_back(static_cast<int64_t>(child));
        json["children"] = std::move(children);
    }
    // The comparison covers all 16 values exactly, so a single different one, or a NaN, writes the
    // full matrix.
    if (node.matrix != identity) {
        nlohmann::json matrix = nlohmann::json::array();
        for (float v : node.matrix) matrix.push_back(static_cast<double>(v));
        json["matrix"] = std::move(matrix);
    }
    writeIndex("mesh", json, node.mesh);
    WriteField("name", json, node.name);
    // The quaternion is stored as x, y, z, w, so {0, 0, 0, 1} is the identity rotation.
    WriteField("rotation", json, node.rotation, {{0.0f, 0.0f, 0.0f, 1.0f}});
    WriteField("scale", json, node.scale, {{1.0f, 1.0f, 1.0f}});
    writeIndex("skin", json, node.skin);
    WriteField("translation", json, node.translation, {{0.0f, 0.0f, 0.0f}});
    WriteField("weights", json, node.weights);
    WriteExtensions(json, node.extraMembers);
}

// A sampler with nothing set becomes {} here already, so a direct caller also gets an object and
// not null. A condition for each new member belongs in this test, or that member would be lost
// when it is the only one set.
void to_json(nlohmann::json& json, const Sampler& sampler) {
    const bool empty = sampler.name.empty() && sampler.magFilter == Sampler::MagFilter::None &&
                       sampler.minFilter == Sampler::MinFilter::None && sampler.wrapS == Sampler::Wrap::Repeat &&
                       sampler.wrapT == Sampler::Wrap::Repeat && sampler.extraMembers.empty();
    if (empty) {
        json = nlohmann::json::object();
        return;
    }
    WriteField("name", json, sampler.name);
    if (sampler.magFilter != Sampler::MagFilter::None) json["magFilter"] = static_cast<int64_t>(sampler.magFilter);
    if (sampler.minFilter != Sampler::MinFilter::None) json["minFilter"] = static_cast<int64_t>(sampler.minFilter);
    if (sampler.wrapS != Sampler::Wrap::Repeat) json["wrapS"] = static_cast<int64_t>(sampler.wrapS);
    if (sampler.wrapT != Sampler::Wrap::Repeat) json["wrapT"] = static_cast<int64_t>(sampler.wrapT);
    WriteExtensions(json, sampler.extraMembers);
}

void to_json(nlohmann::json& json, const Scene& scene) {
    WriteField("name", json, scene.name);
    WriteField("nodes", json, scene.nodes);
    WriteExtensions(json, scene.extraMembers);
}

void to_json(nlohmann::json& json, const Skin& skin) {
    writeIndex("inverseBindMatrices", json, skin.inverseBindMatrices);
    // The order of the joints matters: vertex joint numbers and the inverse bind matrices refer to
    // positions in this list.
    WriteField("joints", json, skin.joints);
    WriteField("name", json, skin.name);
    writeIndex("skeleton", json, skin.skeleton);
    WriteExtensions(json, skin.extraMembers);
}

void to_json(nlohmann::json& json, const Texture& texture) {
    WriteField("name", json, texture.name);
    writeIndex("sampler", json, texture.sampler);
    writeIndex("source", json, texture.source);
    WriteExtensions(json, texture.extraMembers);
}

// The order of the calls does not set the order in the text, as the library's default object sorts
// its keys; only WriteExtensions has to stay last. The asset member is created whatever the
// document holds, since glTF requires it.
void to_json(nlohmann::json& json, const Document& document) {
    writeObjects("accessors", json, document.accessors);
    writeObjects("animations", json, document.animations);
    to_json(json["asset"], document.asset);
    writeObjects("buffers", json, document.buffers);
    writeObjects("bufferViews", json, document.bufferViews);
    writeObjects("cameras", json, document.cameras);
    WriteField("extensionsRequired", json, document.extensionsRequired);
    WriteField("extensionsUsed", json, document.extensionsUsed);
    writeObjects("images", json, document.images);
    writeObjects("materials", json, document.materials);
    writeObjects("meshes", json, document.meshes);
    writeObjects("nodes", json, document.nodes);
    writeObjects("samplers", json, document.samplers);
    // Scene 0 names the first scene and is written; -1 means that no default scene is given.
    writeIndex("scene", json, document.scene);
    writeObjects("scenes", json, document.scenes);
    writeObjects("skins", json, document.skins);
    writeObjects("textures", json, document.textures);
    WriteExtensions(json, document.extraMembers);
}

} // namespace gltf
} // namespace Visualization
