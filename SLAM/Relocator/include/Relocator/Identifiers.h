// The relocaliser's identifiers: of a target (one map), of a target inside the
// feature set's container, and of one database feature as the vocabulary
// tree's leaves hold it.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/Common/StronglyTyped.h"
#include "AR/Common/VectorWithUniqueId.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace Relocator {

namespace IdTypes {
struct T_UniqueIdTag {};
struct T_SlotTag {};
using T_UniqueId = AR::Common::StronglyTyped<uint8_t, T_UniqueIdTag, int>;
using T_Slot = AR::Common::StronglyTyped<uint8_t, T_SlotTag, int>;
} // namespace IdTypes

// A target's handle in the feature set's container: 8-bit slot, 8-bit unique id.
using TargetContainerId = AR::Common::UniqueIdWithSlot<IdTypes::T_UniqueId, IdTypes::T_Slot>;

// The 16-bit unique part of the mapper's keyframe id; 65535 names none.
using SourceKeyframeId = uint16_t;
constexpr SourceKeyframeId INVALID_KEYFRAME_ID = 0xFFFF;
// A map name linked to a target.
using SourceTargetId = std::string;

using CameraPtr = std::shared_ptr<const AR::CV::Camera<float>>;
// A keyframe pose maps the keyframe's camera into the map (its translation is
// the camera centre).
using Pose = AR::Math::SE3<float>;

// Two 16-bit parts by which callers name a target; ordered as the unsigned
// 32-bit value (upper part first), so the all-ones identifier sorts last.
class TargetIdentifier {
public:
    constexpr TargetIdentifier() : mValue(0xFFFFFFFFu) {}
    constexpr TargetIdentifier(int16_t upper, int16_t lower)
        : mValue((uint32_t(uint16_t(upper)) << 16) | uint32_t(uint16_t(lower))) {}
    static constexpr TargetIdentifier fromValue(uint32_t value) {
        TargetIdentifier id;
        id.mValue = value;
        return id;
    }
    // The identifier the relocaliser reserves for the map it creates by name.
    static constexpr TargetIdentifier createdByName() { return fromValue(0xFFFFFFFFu); }

    constexpr int16_t upper() const { return int16_t(uint16_t(mValue >> 16)); }
    constexpr int16_t lower() const { return int16_t(uint16_t(mValue & 0xFFFFu)); }
    constexpr uint32_t value() const { return mValue; }

    constexpr bool operator==(const TargetIdentifier& o) const { return mValue == o.mValue; }
    constexpr bool operator!=(const TargetIdentifier& o) const { return mValue != o.mValue; }
    constexpr bool operator<(const TargetIdentifier& o) const { return mValue < o.mValue; }

    // "[upper,lower]", as every message prints it.
    std::string str() const {
        char text[24];
        snprintf(text, sizeof(text), "[%d,%d]", int(upper()), int(lower()));
        return text;
    }

private:
    uint32_t mValue;
};

// One database feature: keyframe id, index in the keyframe's feature vector,
// the target's container id (slot byte, then unique-id byte). 6 bytes.
struct FeatureIdentifier {
    uint16_t keyframeId = 0xFFFF;
    uint16_t featureIndex = 0xFFFF;
    TargetContainerId targetId;

    // The last feature index the 16 bits can name; a keyframe's features
    // beyond it are never filed (they would alias the first ones).
    static constexpr uint32_t MAX_FEATURE_INDEX = 0xFFFFu;

    static FeatureIdentifier invalid() { return FeatureIdentifier(); }
    // The tree's removal: keyframe ids repeat across maps, so the target
    // must match too, or withdrawing one map takes another map's entry.
    bool sameFeature(const FeatureIdentifier& o) const {
        return keyframeId == o.keyframeId && featureIndex == o.featureIndex && targetId == o.targetId;
    }
};
static_assert(sizeof(FeatureIdentifier) == 6, "a leaf item is 6 bytes");

} // namespace Relocator
