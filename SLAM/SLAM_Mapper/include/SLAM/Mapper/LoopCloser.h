// SLAM::Mapper::LoopCloser: the asynchronous task that closes loops the loop
// detector reports. Until loop closing lands it holds what the mapper wires
// into it (the loop detector, the map id, the pending and result flags) and
// takes no part in the rounds: disabled, priority 0, closeLoop changes nothing.
//
// Threads: the flags are read and written by the mapper's command thread
// (the loop-closing check) and the task manager's thread.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"

#include "Relocator/ILoopDetector.h"

#include "AR/Common/RefCounter.h"

#include <atomic>

namespace SLAM {
namespace Mapper {

class LoopCloser : public AsynchronousMapperTask {
public:
    explicit LoopCloser(Config_Vesk& config) : mConfig(config) {}
    AR_TYPE_IDENTITY(LoopCloser, AsynchronousMapperTask);

    const char* getTaskName() const override { return "LoopCloser"; }
    float estimatePriority(const MapSummary&) override { return 0.f; }
    bool isEnabled() const override { return false; }

    // Under exclusive access (the mapper's synchronous round).
    virtual void closeLoop(SourceMap*) {}

    std::atomic<bool> loopCandidatePending{false};
    // The outcome of the last closeLoop: a loop was closed (B), by a merge (A).
    std::atomic<bool> loopClosedByMerge{false};
    std::atomic<bool> loopClosed{false};
    MapId mapId;
    AR::Common::SmartPtr<Relocator::ILoopDetector> loopDetector;

protected:
    Config_Vesk& mConfig;
};

} // namespace Mapper
} // namespace SLAM
