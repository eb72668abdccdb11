// SLAM::ICPFeatures: what a keyframe with depth carries for ICP alignment:
// reference points with their surface normals, the mean point of each cell of
// the 16 x 12 grid over the image, and a decimated metric depth map. Made by
// the ICP feature extractor, attached to the keyframe once and then only read,
// shared with the keyframe's map copies.
#pragma once

#include "AR/CV/ICPPoseConstraint.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

namespace SLAM {

class ICPFeatures : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<ICPFeatures>;
    using ConstPtr = AR::Common::SmartPtr<const ICPFeatures>;
    // x, y, z in metres, then the unit normal, in the keyframe's camera frame:
    // the ICP depth-map constraint takes them as they are.
    using ReferenceVector = AR::CV::ICPDepthMapPoseConstraint<float>::ReferenceVector;

    static constexpr int GRID_COLUMNS = 16;
    static constexpr int GRID_ROWS = 12;

    ReferenceVector mReferencePoints;
    // Row-major, row * 16 + column; (0, 0, 0) for a cell without points.
    AR::Common::Vector<AR::Math::Vec3F> mFeatureCenters;
    AR::CV::Image<float> mSubsampledDepth; // 0 where there is no depth
};

} // namespace SLAM
