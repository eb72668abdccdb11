// SLAM::Mapper::MapperThreadObject: the base, without fields or virtual
// operations, of what runs on the mapper's threads (map commands, synchronous
// tasks, the keyframe creator). It is where those objects reach the map
// manager's source-map operations; they come with the map manager.
#pragma once

namespace SLAM {
namespace Mapper {

class MapperThreadObject {
protected:
    MapperThreadObject() = default;
    ~MapperThreadObject() = default;
};

} // namespace Mapper
} // namespace SLAM
