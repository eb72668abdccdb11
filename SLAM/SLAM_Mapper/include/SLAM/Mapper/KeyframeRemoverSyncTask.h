// SLAM::Mapper::KeyframeRemoverSyncTask: the synchronous task that removes
// redundant keyframes. Until the removal lands it holds the logger and slice
// listener the mapper gives it and is disabled, so the mapper's round passes
// it over.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/SynchronousTask.h"

namespace SLAM {
namespace Mapper {

class KeyframeRemoverSyncTask : public SynchronousTask {
public:
    explicit KeyframeRemoverSyncTask(Config_Vesk& config) : mConfig(config) {}

    void execute(SourceMap*) override {}
    const char* getName() const override { return "KeyframeRemoverSyncTask"; }
    bool isEnabled() const override { return false; }

protected:
    Config_Vesk& mConfig;
};

} // namespace Mapper
} // namespace SLAM
