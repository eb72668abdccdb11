// SLAM::MapPointCandidate: a tracker's proposal for a new map point, copied
// by value. A default one is all zero except VIOid -1, kind 2 and no
// reference keyframe.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

struct MapPointCandidate {
    AR::Math::Vec2F refPixel; // in the reference keyframe, where the tracker first saw it
    AR::Math::Vec2F refIdeal;
    AR::Math::Vec2F pixel;    // in the new keyframe
    AR::Math::Vec2F ideal;
    AR::Math::Vec3F position;
    AR::Math::Vec3F normal; // zero for none
    AR::Math::Matrix<float, 3, 3> covariance;
    uint8_t marker = 0;
    float refInverseDepth = 0.f;
    float inverseDepth = 0.f;
    KeyframeId::UniqueId refKeyframeId = KeyframeId::INVALID_UNIQUEID;
    uint8_t hasPosition = 0; // the position is valid without triangulation
    int32_t VIOid = -1;      // the tracker's id; -1 for none
    uint8_t kind = 2;
};

using MapPointCandidateVector = AR::Common::Vector<MapPointCandidate>;

} // namespace SLAM
