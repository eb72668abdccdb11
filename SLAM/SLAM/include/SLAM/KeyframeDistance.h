// How far a pose is from the nearest keyframe: the answer of the trackers'
// keyframe distance queries.
#pragma once

namespace SLAM {

struct KeyframeDistance {
    float distance = 0.f; // in the unit of the poses' translations
    float angle = 0.f;    // between the two optical axes, radians
};

} // namespace SLAM
