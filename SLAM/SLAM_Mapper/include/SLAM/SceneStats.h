// SLAM::SceneStats: figures of a frame's scene from its model correspondences
// (the tracker's model points and their measurements): how many model points
// lie in front of their camera and the sum of their depths, for the mean scene
// depth of a new keyframe. Pure.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/SmallVector.h"

#include <cstddef>

namespace SLAM {

struct SceneStats {
    size_t numInFront = 0; // model points whose depth is positive (not-a-number depths left out)
    float depthSum = 0.f;  // of those depths

    // poses[c] maps map coordinates into camera c; correspondence list c
    // belongs to it. Lists without a pose (and poses without a list) are
    // reported and left out.
    static SceneStats calculateFrom(const AR::Common::SmallVector<Pose, MAX_NUM_CAMERAS>& poses,
                                    const CorrespondenceVectorOfVectors& modelCorrsVector);
};

} // namespace SLAM
