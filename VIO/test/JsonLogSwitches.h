// The "SFConfig.Logging" switches of every per-frame JSON log member, as XML
// attribute text (each set to true), for the log's tests and benchmark.
#pragma once

#include <string>

namespace VIO {
namespace Testing {

inline std::string allJsonLogSwitches() {
    static const char* const kSwitches[] = {
        "logDelta",           "logTsb",          "logReloPoses",       "logRsb",           "logVelocity",
        "logSpeed",           "logDisplacement", "logVcov",            "logTsc",           "logRsc",
        "logNfeat",           "logGyroBias",     "logAccelBias",       "logGravity",       "logZUPT",
        "logTbc",             "logTimingKPI",    "logCountingKPI",     "logNumResets",     "logReloState",
        "logPoseQualityInfo", "logNumIMU",       "logExtraBiases",     "logStateVariance", "logMapFeatsTracked",
        "logTrackFailStatus", "logHRPJump"};
    std::string text;
    for (const char* s : kSwitches) text += std::string(s) + "=\"true\" ";
    return text;
}

} // namespace Testing
} // namespace VIO
