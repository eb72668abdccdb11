// The relocaliser map file: one framed map record holding the keyframe groups,
// keyframes, features, observations with their descriptors and the keyframe
// images, little-endian raw values without padding (see AR/Common/IOHelpers.h
// for the framing and the check code).
//
// The reader stops at the first framing error, unknown descriptor type, count
// that the rest of the stream cannot hold, or end of stream: the stream is
// failed, what was read stays in the map, and read returns 0 (the bytes read
// otherwise), so a caller sees the failure either way. No writer belongs to the
// system; tests and tools write files with NewRelocator::Testing::MapFileWriter.
#pragma once

#include "NewRelocator/Descriptor.h"
#include "NewRelocator/Map.h"

#include "AR/CV/Image/FrameId.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/IOHelpers.h"

#include <istream>
#include <map>
#include <memory>
#include <vector>

namespace NewRelocator {

// Where a descriptor's elements live, as raw bytes (the payload of its record).
struct DescriptorPayload {
    void* data = nullptr;
    size_t bytes = 0;
};
DescriptorPayload payloadOf(IDescriptor& descriptor);
inline const void* payloadOf(const IDescriptor& descriptor, size_t& bytes) {
    const DescriptorPayload p = payloadOf(const_cast<IDescriptor&>(descriptor));
    bytes = p.bytes;
    return p.data;
}

// Record sizes the reader relies on to bound counts (codes included).
constexpr uint64_t POSE_BYTES = 12 * sizeof(float);
constexpr uint64_t MIN_GROUP_ENTRY_BYTES = 16 + 2 + POSE_BYTES + 4 + 2;
constexpr uint64_t MIN_KEYFRAME_ENTRY_BYTES = 16 + 2 + 16 + 4 + POSE_BYTES + 4 + 2;
constexpr uint64_t MIN_DESCRIPTOR_RECORD_BYTES = 2 + 4 + 2;
constexpr uint64_t MIN_FEATURE_ENTRY_BYTES = 16 + 2 + MIN_DESCRIPTOR_RECORD_BYTES + 12 + 4 + 4 + 2;
constexpr uint64_t OBSERVATION_ATTRIBUTE_BYTES = 3 * 4 + 8 + 8 + 4;
constexpr uint64_t MIN_OBSERVATION_ENTRY_BYTES = 16 + MIN_DESCRIPTOR_RECORD_BYTES + OBSERVATION_ATTRIBUTE_BYTES;
constexpr uint64_t MIN_FRAMEID_RECORD_BYTES = 2 + 8 + 4 + 2;
constexpr uint64_t MIN_IMAGE_RECORD_BYTES = 2 + 16 + MIN_FRAMEID_RECORD_BYTES + 4 + 2;

} // namespace NewRelocator

namespace AR {
namespace Common {

template <>
struct IO<std::unique_ptr<NewRelocator::Map>> {
    static size_t read(std::istream& is, std::unique_ptr<NewRelocator::Map>& map);
};
template <>
struct IO<NewRelocator::KeyframeGroup> {
    static size_t read(std::istream& is, NewRelocator::KeyframeGroup& group);
};
template <>
struct IO<NewRelocator::Keyframe> {
    static size_t read(std::istream& is, NewRelocator::Keyframe& keyframe);
};
template <>
struct IO<NewRelocator::Feature> {
    static size_t read(std::istream& is, NewRelocator::Feature& feature);
};
template <>
struct IO<std::unique_ptr<NewRelocator::IDescriptor>> {
    static size_t read(std::istream& is, std::unique_ptr<NewRelocator::IDescriptor>& descriptor);
};
template <>
struct IO<std::map<UUID, UUID>> {
    static size_t read(std::istream& is, std::map<UUID, UUID>& map);
};
// The member keyframes of a group.
template <>
struct IO<std::vector<UUID>> {
    static size_t read(std::istream& is, std::vector<UUID>& list);
};
template <>
struct IO<NewRelocator::ImageStorage> {
    static size_t read(std::istream& is, NewRelocator::ImageStorage& storage);
};
template <>
struct IO<NewRelocator::ImageStorage::Images> {
    static size_t read(std::istream& is, NewRelocator::ImageStorage::Images& images);
};
template <>
struct IO<AR::CV::Image8> {
    static size_t read(std::istream& is, AR::CV::Image8& image);
};
template <>
struct IO<AR::CV::FrameId> {
    static size_t read(std::istream& is, AR::CV::FrameId& frameId);
};

} // namespace Common
} // namespace AR
