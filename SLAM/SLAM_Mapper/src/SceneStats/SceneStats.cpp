/*
 * Pairs poses and correspondence lists by index, moves each model point into its camera's frame,
 * and accumulates the count and summed depth of those in front.
 */
#include "SLAM/SceneStats.h"

#include "AR/Common/Logger.h"

namespace SLAM {

SceneStats SceneStats::calculateFrom(const AR::Common::SmallVector<Pose, MAX_NUM_CAMERAS>& poses,
                                     const CorrespondenceVectorOfVectors& modelCorrsVector) {
    SceneStats result;
    AR_ASSERT(poses.size() == modelCorrsVector.size());
    // The shorter length bounds the loop, so neither container is read past its end if execution
    // continues after a failed assert.
    const uint32_t n = poses.size() < modelCorrsVector.size() ? poses.size() : modelCorrsVector.size();
    for (uint32_t c = 0; c < n; ++c)
        for (const Correspondence& corr : modelCorrsVector[c]) {
            const float depth = (poses[c] * corr.obj())[2];
            if (depth > 0.f) { // a model point that is not a number would poison the mean
                ++result.numInFront;
                result.depthSum += depth;
            }
        }
    return result;
}

} // namespace SLAM
