/*
 * Averages inlier map point positions from a running sum and a count; with no inliers it logs an
 * error and returns the origin instead of dividing by zero.
 */
#include "SLAM/SourceMapPointSet.h"

#include "AR/Common/Logger.h"

namespace SLAM {

AR::Math::Vec3F SourceMapPointSet::Stats::getMapPointInliersCentroid() const {
    if (numInliers == 0) {
        AR_LOG_ERROR("getMapPointInliersCentroid: num inliers is 0 - cannot compute centroid");
        return AR::Math::Vec3F(0, 0, 0);
    }
    return AR::Math::Vec3F(float(inlierPositionSum[0] / numInliers), float(inlierPositionSum[1] / numInliers),
                           float(inlierPositionSum[2] / numInliers));
}

} // namespace SLAM
