// The observations the map keeps of a map feature: one PointObsConstraint per
// observing camera of a frame, gathered per frame in ObservationsOneFrame,
// which the map owns and shares by pointer.
#pragma once

#include "New6DOF/PointWithSqrtInfo.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/FlatMap.h"

namespace New6DOF {

struct PointObsConstraint {
    PointWithSqrtInfo meas;
};

using ObservationsOneFrame = AR::Common::FlatMap<AR::CV::CamImageId, PointObsConstraint>;

} // namespace New6DOF
