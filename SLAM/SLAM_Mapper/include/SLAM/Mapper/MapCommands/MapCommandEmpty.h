// SLAM::Mapper::MapCommandEmpty: a command that changes nothing. Queued for a
// map, it makes the command thread run a round for it: the queue raises the
// map's revision after it and so refreshes the trackers' copy (but not the
// map voter). It keeps the base's type identity, which is how the queue tells
// it apart.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

namespace SLAM {
namespace Mapper {

class MapCommandEmpty : public MapCommand {
public:
    MapCommandEmpty();
    ~MapCommandEmpty() override;

    std::string describe() override;
    int execute(Mapper* mapper) override;
};

} // namespace Mapper
} // namespace SLAM
