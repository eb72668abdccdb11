// SLAM::Mapper::LoopCloserBA: the asynchronous bundle adjustment after a loop
// closure. Until it lands it only holds the loop closer the mapper links to
// it and takes no part in the rounds: disabled, priority 0.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"

namespace SLAM {
namespace Mapper {

class LoopCloser;

class LoopCloserBA : public AsynchronousMapperTask {
public:
    explicit LoopCloserBA(Config_Vesk& config) : mConfig(config) {}
    AR_TYPE_IDENTITY(LoopCloserBA, AsynchronousMapperTask);

    const char* getTaskName() const override { return "LoopCloserBA"; }
    float estimatePriority(const MapSummary&) override { return 0.f; }
    bool isEnabled() const override { return false; }

    LoopCloser* loopCloser = nullptr; // not owned

protected:
    Config_Vesk& mConfig;
};

} // namespace Mapper
} // namespace SLAM
