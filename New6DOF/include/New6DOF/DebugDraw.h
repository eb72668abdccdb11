// Debug marks in a frame's debug images; every helper does nothing when the
// frame has no such set.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/TrackerCoreDebugInfo.h"

namespace New6DOF {

// A pixel coordinate rounded toward zero that keeps its side of the image
// when far off it (cut at a billion pixels, beyond which the conversion would
// be undefined); NaN is -1.
int farPixel(float v);
// Red, green, yellow for the three statuses; another value is reported and red.
AR::CV::Pixel24 assignmentStatusColor(AssignmentStatus status);
// A circle of the radius around the descriptor's pixel (rounded toward zero)
// in its camera's image (an empty image is added for a camera not in the set).
void circleFeature(const DebugImagePtr& images, const Descriptor& desc, int radius, const AR::CV::Pixel24& colour);
// A plus sign of arm 2 at the pixel (rounded toward zero), only where it lies
// well inside the image (1 < x < width - 2, likewise y).
void drawPlus(AR::CV::Image<AR::CV::Pixel24>& image, const AR::Math::Vec2F& p, const AR::CV::Pixel24& colour);
// Every extracted descriptor of the frame as a plus sign in the colour of its
// assignment status, in the stereo set.
void markAssignedFeatures(const ExtractedFeat& extractedFeat, TrackerCoreDebugInfo& debugInfo);

} // namespace New6DOF
