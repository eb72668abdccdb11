// SLAM::Mapper::MapCommandSyncWait: a subscriber to block on until a map
// command has run. The command thread stores the result and then signals the
// synchroniser (unset at construction), so a caller that returns from
// wait(true) reads mResult and whatever the command filled in for it.
//
// Threads: created and waited on by the caller; signalled on the command
// thread. Both hold a reference, so either may let go first.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include "AR/Common/Condition.h"

namespace SLAM {
namespace Mapper {

class MapCommandSyncWait : public MapCommandSubscriber, public AR::Common::SynchronizerWithState {
public:
    using Ptr = AR::Common::SmartPtr<MapCommandSyncWait>;

    MapCommandSyncWait();
    ~MapCommandSyncWait() override;

    void onMapCommandStart(MapCommand* command) override;
    void onMapCommandFinish(MapCommand* command, int result) override;
};

} // namespace Mapper
} // namespace SLAM
