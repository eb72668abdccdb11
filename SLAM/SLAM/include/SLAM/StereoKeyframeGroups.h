// The two tables of stereo keyframe groups, shared by the source map (full
// keyframe ids) and its tracking copies (unique ids only): secondary to
// primary, and primary to its secondaries. Both are AR::Common::Map tables
// kept sorted by the keyframe's unique id as an unsigned 16-bit number.
//
// A lookup result holds two ids (the secondaries, then the primary), so a
// group records at most one secondary; a group of two is refused when it is
// recorded rather than cut short when it is read.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Map.h"

namespace SLAM {
namespace StereoKeyframeGroups {

// The most secondaries a group may have so that the whole group fits a result.
constexpr uint32_t MAX_SECONDARIES = KeyframeIdStereoVector::MAX_SIZE - 1;

inline KeyframeId::UniqueId uniqueIdOf(const KeyframeId& id) {
    return id.getUniqueId();
}
inline KeyframeId::UniqueId uniqueIdOf(const KeyframeId::UniqueId& id) {
    return id;
}

// Records the group: every secondary now belongs to primary (leaving a primary
// it had before), and primary's list is replaced. Secondaries dropped from a
// replaced list keep their entries. False, recording nothing, for a group
// that a lookup could not return whole.
template <typename PRIMARY_OF, typename SECONDARIES_OF, typename ID, typename IDS>
bool record(PRIMARY_OF& primaryOf, SECONDARIES_OF& secondariesOf, const ID& primary, const IDS& secondaries) {
    if (secondaries.size() > MAX_SECONDARIES) {
        AR_LOG_ERROR("addStereoKeyframeGroup(): keyframe %d comes with %u secondary keyframes, at most %u can be "
                     "grouped; the group is not recorded",
                     int(uniqueIdOf(primary).get()), unsigned(secondaries.size()), unsigned(MAX_SECONDARIES));
        return false;
    }
    for (const ID& secondary : secondaries)
        primaryOf[uniqueIdOf(secondary)] = primary;
    secondariesOf[uniqueIdOf(primary)] = secondaries;
    return true;
}

// The primary of the keyframe's group: the keyframe itself when isPrimary
// says it is marked primary, else the primary recorded for it; null when it
// has none.
template <typename PRIMARY_OF, typename ID, typename IS_PRIMARY>
const ID* primaryOf(const PRIMARY_OF& primaryOf, const ID& id, IS_PRIMARY isPrimary) {
    if (isPrimary(id))
        return &id;
    const auto entry = primaryOf.find(uniqueIdOf(id));
    return entry != primaryOf.end() ? &entry->second : nullptr;
}

// The group of primary: its recorded secondaries in order, then primary.
template <typename SECONDARIES_OF, typename ID>
AR::Common::SmallVector<ID, 2> groupOf(const SECONDARIES_OF& secondariesOf, const ID& primary) {
    AR::Common::SmallVector<ID, 2> group;
    const auto entry = secondariesOf.find(uniqueIdOf(primary));
    if (entry != secondariesOf.end())
        group = entry->second;
    group.push_back(primary);
    return group;
}

} // namespace StereoKeyframeGroups
} // namespace SLAM
