// Relocator::IRelocator: relocalise one image pyramid against the known maps
// and read the result. The getters return the relocaliser's own members: they
// stay valid until the next relocate and belong to the thread that called it.
#pragma once

#include "Relocator/Identifiers.h"

#include "AR/CV/Image/Image.h"
#include "AR/Common/Map.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

namespace Relocator {

using RelocatedPoses = AR::Common::Map<TargetIdentifier, AR::Math::SE3<float>>;
using SourcePointIdVector = AR::Common::Vector<unsigned int>;
using SourcePointPos3DVector = AR::Common::Vector<AR::Math::Vector<float, 3>>;

class IRelocator {
public:
    virtual ~IRelocator() = default;
    // True when at least one map got a pose.
    virtual bool relocate(const AR::CV::ImagePyramid<unsigned char, 8>& pyramid) = 0;
    // Per map of the last relocate, ordered by identifier: the camera's
    // world-to-camera pose (the solver's).
    virtual const RelocatedPoses& getRelocatedPoses() const = 0;
    // Map point ids of the pose inliers, one per distinct image keypoint.
    virtual const SourcePointIdVector& getPoseEstimationInliers() const = 0;
    virtual const SourcePointPos3DVector& getPoseEstimationInlierPos3Ds() const = 0;
    // Inliers over distinct keypoints of the last map posed; 0 when none was.
    virtual float getInlierRatio() const = 0;
};

} // namespace Relocator
