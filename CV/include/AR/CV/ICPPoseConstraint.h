// AR::CV::ICPDepthMapPoseConstraint: aligns the ICP reference points of one
// keyframe (3-D points with surface normals in that keyframe's camera frame)
// with the depth map of another camera by point-to-plane distances.
//
// So far it holds the two record types that its producers and consumers
// exchange: the reference points with normals (made from a keyframe's depth
// map) and the observed points with the mark that says whether the latest
// evaluation used them.
#pragma once

#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {

template <class PREC>
class ICPDepthMapPoseConstraint {
public:
    // x, y, z, then the unit surface normal, in the reference keyframe's
    // camera frame. Moved into the common frame, elements 0..2 are mapped as
    // points (R p + t) and 3..5 as directions (R n).
    using ReferenceVector = Common::Vector<Math::Vector<PREC, 6>>;

    // One per reference point, same index.
    struct ObservedICPPoint {
        Math::Vector<PREC, 3> point;  // carried into the common frame
        Math::Vector<PREC, 3> normal; // rotated into the common frame
        // Set on every point before an evaluation and cleared on each point
        // that contributes a residual: true means the point was not used.
        bool outlier = false;
    };
};

} // namespace CV
} // namespace AR
