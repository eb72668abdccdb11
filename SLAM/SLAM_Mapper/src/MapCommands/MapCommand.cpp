/*
 * Supplies the defaults that concrete map commands inherit or override, and a subscriber whose
 * start and finish callbacks log the command's own description.
 */
#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {
// Strictly greater, so at level DEBUG itself the start and finish messages are left out.
bool aboveDebug() {
    return AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG;
}
} // namespace

void MapCommandSubscriber::onMapCommandStart(MapCommand* command) {
    if (command && aboveDebug())
        AR_LOG_INFO("%s::Start", command->describe().c_str());
}

void MapCommandSubscriber::onMapCommandFinish(MapCommand* command, int) {
    if (command && aboveDebug())
        AR_LOG_INFO("%s::Finish", command->describe().c_str());
}

MapCommand::MapCommand() : mCreationTime(AR::Common::TimeStamp::current()) {}

MapCommand::~MapCommand() = default;

std::string_view MapCommand::describeOutput(int) {
    return std::string_view("No Description");
}

// Only 1 counts as success; zero and negative codes do not.
bool MapCommand::isExpectedResult(int result) {
    return result == 1;
}

void MapCommand::log(MapperKPILogger*) {}

unsigned int MapCommand::getProperties() const {
    return FOLLOWS_MAP_GENERATION;
}

} // namespace Mapper
} // namespace SLAM
