// SLAM::Mapper::MapPointsDensifier: the asynchronous task that adds map points
// between keyframes. Until its densification lands it takes no part in the
// task manager's rounds: disabled, priority 0.
//
// Threads: the task manager's thread only.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"

namespace SLAM {
namespace Mapper {

class MapPointsDensifier : public AsynchronousMapperTask {
public:
    explicit MapPointsDensifier(Config_Vesk& config) : mConfig(config) {}
    AR_TYPE_IDENTITY(MapPointsDensifier, AsynchronousMapperTask);

    const char* getTaskName() const override { return "MapPointsDensifier"; }
    float estimatePriority(const MapSummary&) override { return 0.f; }
    bool isEnabled() const override { return false; }

protected:
    Config_Vesk& mConfig;
};

} // namespace Mapper
} // namespace SLAM
