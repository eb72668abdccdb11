// glTF document to JSON. Each to_json adds to a JSON value that the caller passes as
// null; members still at their omission value are left out, so the JSON holds only what
// was set. Extra members are merged last (an extra member replaces a regular one).
//
// Throws invalid_gltf_document for enumeration values without a JSON word, and the JSON
// library's invalid_iterator (207) for extra members that are not an object (an empty
// array is accepted). Reads the document only; no state.
#pragma once

#include "gltf/GltfDocument.h"

#include <array>
#include <string>
#include <vector>

namespace Visualization {
namespace gltf {

namespace detail {

void WriteField(const char* key, nlohmann::json& json, const std::string& value);
void WriteField(const char* key, nlohmann::json& json, const std::vector<std::string>& value);
void WriteField(const char* key, nlohmann::json& json, const std::vector<float>& value);
void WriteField(const char* key, nlohmann::json& json, const std::vector<uint32_t>& value);
void WriteField(const char* key, nlohmann::json& json, const Material::Texture& value);
void WriteField(const char* key, nlohmann::json& json, const Material::PBRMetallicRoughness& value);

void WriteField(const char* key, nlohmann::json& json, float value, float omissionValue);
void WriteField(const char* key, nlohmann::json& json, const std::array<float, 3>& value,
                const std::array<float, 3>& omissionValue);
void WriteField(const char* key, nlohmann::json& json, const std::array<float, 4>& value,
                const std::array<float, 4>& omissionValue);
void WriteField(const char* key, nlohmann::json& json, Accessor::ComponentType value,
                Accessor::ComponentType omissionValue);

void WriteExtensions(nlohmann::json& json, const nlohmann::json& extraMembers);

} // namespace detail

void to_json(nlohmann::json& json, Accessor::Type type);
void to_json(nlohmann::json& json, Animation::Sampler::Type type);
void to_json(nlohmann::json& json, Camera::Type type);
void to_json(nlohmann::json& json, Material::AlphaMode mode);

void to_json(nlohmann::json& json, const Asset& asset);
void to_json(nlohmann::json& json, const Accessor::Sparse::Indices& indices);
void to_json(nlohmann::json& json, const Accessor::Sparse::Values& values);
void to_json(nlohmann::json& json, const Accessor::Sparse& sparse);
void to_json(nlohmann::json& json, const Accessor& accessor);
void to_json(nlohmann::json& json, const Animation::Channel::Target& target);
void to_json(nlohmann::json& json, const Animation::Channel& channel);
void to_json(nlohmann::json& json, const Animation::Sampler& sampler);
void to_json(nlohmann::json& json, const Animation& animation);
void to_json(nlohmann::json& json, const Buffer& buffer);
void to_json(nlohmann::json& json, const BufferView& bufferView);
void to_json(nlohmann::json& json, const Camera::Orthographic& orthographic);
void to_json(nlohmann::json& json, const Camera::Perspective& perspective);
void to_json(nlohmann::json& json, const Camera& camera);
void to_json(nlohmann::json& json, const Image& image);
void to_json(nlohmann::json& json, const Material::Texture& texture);
void to_json(nlohmann::json& json, const Material::PBRMetallicRoughness& pbr);
void to_json(nlohmann::json& json, const Material& material);
void to_json(nlohmann::json& json, const Mesh& mesh);
void to_json(nlohmann::json& json, const Primitive& primitive);
void to_json(nlohmann::json& json, const Node& node);
void to_json(nlohmann::json& json, const Sampler& sampler);
void to_json(nlohmann::json& json, const Scene& scene);
void to_json(nlohmann::json& json, const Skin& skin);
void to_json(nlohmann::json& json, const Texture& texture);
void to_json(nlohmann::json& json, const Document& document);

} // namespace gltf
} // namespace Visualization
