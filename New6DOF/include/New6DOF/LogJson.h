// New6DOF::LogJson: one JSON object per optimised frame, one per line, in the
// file "SFConfig.Logging.JSONfilename" (default "vio.json") while
// "Logging.logJson" is on: the frame's time, the device pose in the frame of
// the first camera, a fixed set of fields with constant values, and in the
// final record (written when the tracker goes) the run's statistics.
// Tracking thread only.
#pragma once

#include "New6DOF/Map.h"
#include "New6DOF/New6DOFParams.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include <fstream>
#include <map>
#include <ostream>

namespace New6DOF {

class HighRatePose;

class LogJson {
public:
    explicit LogJson(const New6DOFParams::Config_Logging& config);
    ~LogJson();

    // One record of the map's current component; pose is the first camera's
    // reference-to-local transform. A map without keyframes writes nothing.
    void saveJSON(const Map& map, const OptimizablePose& pose, HighRatePose& hrp, bool final,
                  const TrackerCoreStatistics& stats);
    // ,"StatisticNames" : [...],"Statistics" : [...] of the whole-run series and labels.
    static void logFinalStats(const TrackerCoreStatistics& stats, std::ostream& out);
    // The error limited to a step of a tenth of the reference's size (and a
    // share of what the error exceeds 0.05 by); the maxima of the error kept.
    OptimizablePose computeRelPoseCorrection(const OptimizablePose& error, const OptimizablePose& reference);

    float maxCorrectionLength = 0.0f;
    float maxCorrectionAngle = 0.0f;

private:
    std::ofstream jsonFile;
    std::map<int, OptimizablePose> componentOrigins;
};

// The nine elements row by row, ", " between them, default float format.
std::ostream& operator<<(std::ostream& out, const AR::Math::Matrix<float, 3, 3>& m);

} // namespace New6DOF
