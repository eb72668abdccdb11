#include "SLAM/Mapper/MapCommands/MapCommandEmpty.h"

namespace SLAM {
namespace Mapper {

MapCommandEmpty::MapCommandEmpty() = default;

MapCommandEmpty::~MapCommandEmpty() = default;

std::string MapCommandEmpty::describe() {
    return "Empty command";
}

int MapCommandEmpty::execute(Mapper*) {
    return 1;
}

} // namespace Mapper
} // namespace SLAM
