// The lookup that Keyframe and Feature share: one of the owner's observation
// ids, resolved in its map.
#pragma once

#include "NewRelocator/Map.h"

#include "AR/Common/Logger.h"

#include <set>
#include <stdexcept>

namespace NewRelocator {
namespace detail {

// Null after the reports when the owner has no map or the map lacks the id.
inline const ObservationUPtr* findObservation(const MapPtr ownerMap_Ptr, const std::set<UUID>& observations,
                                              const UUID& obID) {
    AR_ASSERT(ownerMap_Ptr);
    AR_ASSERT(observations.count(obID) > 0);
    if (!ownerMap_Ptr)
        return nullptr;
    AR_ASSERT(ownerMap_Ptr->getObservations().count(obID) > 0);
    const auto it = ownerMap_Ptr->getObservations().find(obID);
    return it == ownerMap_Ptr->getObservations().end() ? nullptr : &it->second;
}

inline const ObservationUPtr& getObservation(const MapPtr ownerMap_Ptr, const std::set<UUID>& observations,
                                             const UUID& obID) {
    const ObservationUPtr* found = findObservation(ownerMap_Ptr, observations, obID);
    if (!found)
        throw std::out_of_range("map::at");
    return *found;
}

} // namespace detail
} // namespace NewRelocator
