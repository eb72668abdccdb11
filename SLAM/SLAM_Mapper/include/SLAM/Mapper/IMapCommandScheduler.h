// SLAM::Mapper::IMapCommandScheduler: where map commands are queued for the
// mapper's command thread. The map command manager implements it; the map
// manager reaches it through the mapper to ask for a new map copy.
#pragma once

#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include <memory>

namespace SLAM {
namespace Mapper {

class IMapCommandScheduler {
public:
    virtual ~IMapCommandScheduler() = default;
    // Queues the command and takes it over.
    virtual void scheduleMapCommand(const char* caller, std::unique_ptr<MapCommand> command) = 0;
    // Queues a command that changes nothing, so that the command thread runs a
    // round for the map (its revision rises and a new map copy is made).
    virtual void scheduleEmptyMapCommand(const char* reason, const MapId& mapId) = 0;
};

} // namespace Mapper
} // namespace SLAM
