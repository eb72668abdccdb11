#include "New6DOF/ExportMap.h"

namespace New6DOF {

ExportMap::ExportMap(const New6DOFParams& p, const Cameras& c)
    : params(p), calibration(c) {}

void ExportMap::addRemovedKeyframe(const Keyframe& kf) {
    if (params.Logging.logMapFrequency == 0)
        return;
    removed.push_back({kf.getTimeStamp(), kf.pose_s.get(false)});
}

} // namespace New6DOF
