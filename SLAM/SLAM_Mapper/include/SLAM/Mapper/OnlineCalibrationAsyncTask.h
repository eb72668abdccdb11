// SLAM::Mapper::OnlineCalibrationAsyncTask: the asynchronous camera
// calibration refinement. Until it lands it takes no part in the rounds:
// disabled, priority 0.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"

namespace SLAM {
namespace Mapper {

class OnlineCalibrationAsyncTask : public AsynchronousMapperTask {
public:
    explicit OnlineCalibrationAsyncTask(const Config_Vesk& config) : mConfig(config) {}
    AR_TYPE_IDENTITY(OnlineCalibrationAsyncTask, AsynchronousMapperTask);

    const char* getTaskName() const override { return "OnlineCalibrationAsyncTask"; }
    float estimatePriority(const MapSummary&) override { return 0.f; }
    bool isEnabled() const override { return false; }

protected:
    const Config_Vesk& mConfig;
};

} // namespace Mapper
} // namespace SLAM
