// One record of the sensor-fusion core's per-frame JSON log with every member
// switched on (rotations as matrices, times in nanoseconds), written to
// /dev/null so that the figure is the formatting and the stdio calls, not a
// disk. Reported as time per record; the goal is well under 1% of a 33 ms frame.
#include "JsonLogSwitches.h"
#include "SensorFusionCoreTestAccess.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/SceneGen/Rig.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

std::unique_ptr<VIO::SensorFusionCore> makeCore() {
    const std::string logging =
        "<Logging logToJSON=\"true\" JSONfilename=\"/dev/null\" " + VIO::Testing::allJsonLogSwitches();
    const std::string xml = "<Root><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>" +
                            logging + "/></SFConfig></Root>";
    AR::Common::ConfigNode config;
    if (!config.setFromXMLString(xml.c_str())) return nullptr;
    AR::SceneGen::RigConfig rigConfig;
    VIO::FullStereoCameraCalibration rig{AR::CV::CalibrationInfo()};
    if (!AR::SceneGen::makeRig(rigConfig, rig)) return nullptr;
    VIO::CalibrationResult calibration;
    calibration.setCameraCalibration(rig);
    const AR::CV::CamImageId ids[2] = {rig[0].getCamId(), rig[1].getCamId()};
    auto core = std::make_unique<VIO::SensorFusionCore>();
    if (!core->init(config, calibration, TrackerInterface::CamIdView(ids, 2), nullptr)) return nullptr;
    return core;
}

void BM_JsonRecordAllMembers(benchmark::State& st) {
    auto core = makeCore();
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    if (!core) {
        st.SkipWithError("core did not initialise");
        return;
    }
    using Access = VIO::SensorFusionCoreTestAccess;
    // A frame's worth of values: a pose, a velocity and the KPI vectors filled.
    Access::state(*core).getNavStates().Tsb = VIO::V3(0.1f, 0.2f, 0.3f);
    Access::updateSensorFusionResults(*core, false);
    Access::frameTime(*core).mFrameTime = 1000000000;
    // The name lists belong to the first record only; it is written before timing.
    Access::logResultsToJSON(*core, false);
    for (auto _ : st) {
        Access::frameTime(*core).mFrameTime += 33333333;
        Access::logResultsToJSON(*core, false);
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_JsonRecordAllMembers)->Unit(benchmark::kMicrosecond);

} // namespace
