/*
 * Signals its synchronizer state when a command finishes, whatever the result, and ignores the
 * start, so a thread can wait for completion.
 */
#include "SLAM/Mapper/MapCommandSyncWait.h"

namespace SLAM {
namespace Mapper {

MapCommandSyncWait::MapCommandSyncWait() : AR::Common::SynchronizerWithState(false) {}

MapCommandSyncWait::~MapCommandSyncWait() = default;

void MapCommandSyncWait::onMapCommandStart(MapCommand*) {}

void MapCommandSyncWait::onMapCommandFinish(MapCommand*, int) {
    signal();
}

} // namespace Mapper
} // namespace SLAM
