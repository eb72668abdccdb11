// New6DOF::ExportMap2: the active map component as a glTF debug scene in the
// host's debug-data buffer: map points and keyframe cameras in scene 0 (the
// active window's yellow, the kept map's blue), the IMU constraints as lines,
// and per camera image view (scenes 1 .. ) the latest keyframe's
// descriptors, the visible features' search regions and, in the stereo view,
// the new map features. Built afresh per call on the process-wide scene
// builder, whose lock it holds meanwhile.
#pragma once

#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/MapComponent.h"

#include "AR/Math/Vector.h"
#include "Common/VIO/DebugDataBuffer.h"

#include <cstdint>

namespace New6DOF {

class ExportMap2 {
public:
    ExportMap2(const New6DOFParams& params, const Cameras& calibration) : params(params), calibration(calibration) {}

    // The bytes written into the buffer; 0 without a scene builder, the
    // builder's count (-1) when the write failed.
    int32_t renderMap(const MapComponent& component, const VisibleFeatureSetAllCams& visible,
                      VIO::DebugDataBuffer& buffer) const;

    const New6DOFParams& params;
    const Cameras& calibration;
};

} // namespace New6DOF
