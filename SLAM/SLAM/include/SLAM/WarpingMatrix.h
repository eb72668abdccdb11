// SLAM::WarpingMatrix: the 2 x 2 affine warps of the map-point search. Each
// tells how a map point's small patch looks from another camera pose:
// - compute_NoNormal_Fast: from the point alone, by finite differences along
//   another camera's axes;
// - compute_WithNormal_Fast: from the point and its patch normal, by finite
//   differences of one pixel across the patch plane (no distortion);
// - compute_WithNormal_ViaHomography: the linear part of the plane-induced
//   homography between the two pinhole cameras.
// getWarpedPatchFromBestScale samples an 8 x 8 patch through such a warp from
// the image-stack level whose scale fits it best.
//
// Poses map world points into their camera. Every computation answers false
// (A unspecified) for a depth below 0.01, a radius outside the distortion
// table, a back-facing patch (within 10 degrees of grazing or facing away), a
// vanishing point norm, a determinant below 0.001 or a result that is not
// finite. Stateless; any thread.
#pragma once

#include "SLAM/Types.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/Common/RefCounter.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

namespace SLAM {

class WarpingMatrix {
public:
    using Vec2 = AR::Math::Vec2F;
    using Vec3 = AR::Math::Vec3F;
    using Mat22 = AR::Math::Matrix<float, 2, 2>;
    using Camera = AR::CV::Camera<float>;

    // The cosine between the patch normal and the viewing ray must stay below
    // this (more than 100 degrees between them).
    static constexpr float MAX_NORMAL_COSINE = -0.17364818f;

    // q is X's pixel in the projecting camera (Tp, Cp); the steps are taken
    // along the first two axes of Ta's rotation, step pixels of camera Ca
    // long. A maps a pixel step of the projecting camera to the axis frame;
    // scale = sqrt(det) of the forward map.
    static bool compute_NoNormal_Fast(const Vec3& X, const Vec2& q, float step, const Pose& Tp, const Camera& Cp,
                                      const Pose& Ta, const Camera& Ca, Mat22& A, float& scale);
    // q is X in camera 2 in normalised coordinates. A maps a one-pixel step of
    // camera 1 to a pixel displacement in camera 2: forward differences from q,
    // or central differences of half a pixel each way.
    static bool compute_WithNormal_Fast(const Vec3& X, const Vec3& n, const Vec2& q, const Pose& T1, const Camera& C1,
                                        const Pose& T2, const Camera& C2, Mat22& A, bool centralDifference);
    // q is a pixel of camera 2. A maps camera-2 pixel steps to camera-1 pixel
    // steps: the upper-left block of K1 H K2^-1 divided by its third row at q.
    static bool compute_WithNormal_ViaHomography(const Vec3& X, const Vec3& n, const Vec2& q, const Pose& T1,
                                                 const Camera& C1, const Pose& T2, const Camera& C2, Mat22& A);
    // A maps a patch pixel step to a level-0 image step; c is the patch centre
    // in level-0 pixels. False for an empty stack, |det A| below 0.001, a
    // fixed-point value outside +-32768, or a patch leaving the level.
    static bool getWarpedPatchFromBestScale(const AR::Common::SmartPtr<const AR::CV::ImageStackT>& stack,
                                            const Mat22& A, const Vec2& c, AR::CV::NCCPatch8x8& patch);
};

} // namespace SLAM
