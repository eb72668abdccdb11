// SLAM::InitTrackerPoint: a point an initialisation tracker followed from an
// earlier frame to the current one; the first keyframe pair turns these into
// map-point candidates. 34 32-bit fields (the byte state in the low byte of
// field 22), in the order the text and binary dumps keep.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

struct InitTrackerPoint {
    AR::Math::Vec2F pixel;     // fields 0-1: in the current frame
    AR::Math::Vec2F ideal;     // 2-3
    AR::Math::Vec2F predicted; // 4-5
    AR::Math::Vec2F refPixel;  // 6-7: in the earlier frame
    AR::Math::Vec2F refIdeal;  // 8-9
    AR::Math::Vec3F position;  // 10-12
    AR::Math::Matrix<float, 3, 3> covariance; // 13-21
    uint8_t state = 0;         // 22
    AR::Math::Vec3F normal;    // 23-25
    bool tracked = false;      // 26
    uint32_t firstId = 0;      // 27
    float score = 0.f;         // 28
    uint32_t pointId = 0;      // 29
    float depth = 0.f;         // 30
    AR::Math::Vec3F ray;       // 31-33
};

static_assert(sizeof(InitTrackerPoint) == 34 * 4, "34 32-bit fields");

} // namespace SLAM
