// SLAM::Mapper::MapperThreadObject: the base, without fields or virtual
// operations, of what runs on the mapper's threads (map commands, synchronous
// tasks, the keyframe creator). It is where those objects reach the map
// manager's source-map operations: each helper takes the map manager (null
// allowed), goes through its MapManager_MapperThreadFunctions side and answers
// what that answers (null or false for a null manager).
#pragma once

namespace SLAM {

class SourceMap;
struct MapId;

namespace Mapper {

class MapManager;

class MapperThreadObject {
protected:
    MapperThreadObject() = default;
    ~MapperThreadObject() = default;

    static const SourceMap* getSourceMap(const MapManager* mapManager, const MapId& mapId);
    static SourceMap* getSourceMap(MapManager* mapManager, const MapId& mapId);
    static bool clearSourceMap(MapManager* mapManager, const MapId& mapId);
    static bool activateSourceMap(MapManager* mapManager, const MapId& mapId);
    static bool deactivateSourceMap(MapManager* mapManager, const MapId& mapId);
    static bool destroySourceMap(MapManager* mapManager, const MapId& mapId);
};

} // namespace Mapper
} // namespace SLAM
