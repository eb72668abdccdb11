// Debug marks of the front end in the frame's debug images; every helper does
// nothing when the frame has none.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/TrackerCoreDebugInfo.h"

namespace New6DOF {

// A circle of the radius around the descriptor's pixel (truncated) in its
// camera's image.
void circleFeature(const DebugImagePtr& debug, const Descriptor& desc, int radius, const AR::CV::Pixel24& colour);
// Every descriptor in the colour of its assignment status.
void markAssignedFeatures(const ExtractedFeat& extractedFeat, TrackerCoreDebugInfo& debugInfo);

} // namespace New6DOF
