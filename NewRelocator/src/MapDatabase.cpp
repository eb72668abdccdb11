/*
 * Stores maps under their own id and takes over their ownership.
 */
#include "NewRelocator/MapDatabase.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

const MapUPtr& MapDatabase::addMap(MapUPtr map) {
    static const MapUPtr none;
    if (!AR_CHECK(map != nullptr))
        return none;
    AR_LOG_DEBUG("add map in map db - map %lu", static_cast<unsigned long>(map->getID().asUint64().first));
    // The id is read before the move, which empties map.
    const UUID id = map->getID();
    const auto ret = emplace(id, std::move(map));
    AR_ASSERT(ret.second);
    return ret.first->second;
}

} // namespace NewRelocator
