// Asynchronous-task tests: a task whose priorities are scripted (the k-th
// before its k-th run, the last one repeated) and whose runs go into an event list; its
// read-out may move the frozen clock on, so the copy trigger sees run times.
#pragma once

#include "CommandFixtures.h"

#include "SLAM/Mapper/AsynchronousMapperTask.h"

#include "nubo_test.h"

#include <functional>
#include <string>
#include <vector>

namespace SLAM {
namespace Testing {

class ScriptedTask : public Mapper::AsynchronousMapperTask {
public:
    ScriptedTask(std::string name, std::vector<float> priorities, EventLog& log, bool enabled = true)
        : mName(std::move(name)), mPriorities(std::move(priorities)), mLog(log), mEnabled(enabled) {}

    const char* getTaskName() const override { return mName.c_str(); }
    float estimatePriority(const MapSummary& summary) override {
        // As the map saver and loader do, which answer only for their own map.
        if (mOnlyForKnownMap && !summary.mapId.isValid())
            return 0.f;
        return mPriorities[std::min(mRuns, mPriorities.size() - 1)];
    }
    bool isEnabled() const override { return mEnabled; }
    bool needsMapperWakeUp() const override { return mWakeUp; }
    void executeReadOut(SourceMap* map) override {
        mLog.add(mName);
        ++mRuns;
        if (mFindsWork)
            mWorkMapId = map->getMapInfo().id; // a write-back follows
        if (mTicksPerRun)
            nubo_test_advance_ticks(mTicksPerRun);
        if (mOnReadOut)
            mOnReadOut(map);
    }

    std::string mName;
    std::vector<float> mPriorities;
    size_t mRuns = 0;
    EventLog& mLog;
    bool mEnabled;
    bool mWakeUp = false;
    bool mFindsWork = true;
    bool mOnlyForKnownMap = false;
    unsigned long long mTicksPerRun = 0;
    std::function<void(SourceMap*)> mOnReadOut;
};

// 19.2 MHz ticks.
constexpr unsigned long long ticksForMs(unsigned ms) {
    return 19200ull * ms;
}

} // namespace Testing
} // namespace SLAM
