// NewRelocator::MapDatabase: the stored maps of a relocaliser core, owned and
// kept in identifier order (isUUIDLess: the 16 bytes compared in turn as
// unsigned values, the order of every identifier-keyed table of the library).
#pragma once

#include "NewRelocator/Map.h"
#include "NewRelocator/MapTypes.h"

#include <map>
#include <memory>

namespace NewRelocator {

inline bool isUUIDLess(const UUID& a, const UUID& b) { return a < b; }

class MapDatabase : public std::map<UUID, MapUPtr> {
public:
    // Stores the map under its own id. An id already held keeps its map: the
    // new one is destroyed ("ret.second" reported). The pointer as stored.
    const MapUPtr& addMap(MapUPtr map);
};

using MapDatabaseUPtr = std::unique_ptr<MapDatabase>;

} // namespace NewRelocator
