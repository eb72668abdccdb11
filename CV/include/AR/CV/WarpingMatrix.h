// Affine warp of a patch between two views: how one-pixel steps of a
// reference image map into a target image, from the projection of
// neighbouring pixels through the plane the patch lies on (lens distortion
// included). Stateless; any thread may call it.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {

template <class T>
class WarpingMatrix {
public:
    using Vec2 = Math::Vector<T, 2>;
    using Vec3 = Math::Vector<T, 3>;
    using Mat22 = Math::Matrix<T, 2, 2>;
    using Pose = Math::SE3<T>;
    using Cam = Camera<T>;

    // The pyramid level scales 2^-k, k = 0..7.
    static const T SCALES[8];

    // Patch on the plane through X with normal n. T1 and T2 map world points
    // into camera 1 (reference) and camera 2 (target). Refused (W untouched)
    // when a point leaves a camera, the normal is within 10 degrees of grazing
    // or faces away from camera 1, or the result is not finite.
    static bool compute_WithNormal_Accurate(const Vec3& X, const Vec3& n, const Pose& T1, const Cam& cam1,
                                            const Pose& T2, const Cam& cam2, Mat22& W);

    // Patch parallel to camera B's image plane through X, seen at pixel q in
    // camera B. TA maps world points into camera A, TB camera-B points into
    // the world. W maps camera-A steps into camera B; s is the size of one
    // camera-B pixel in camera-A pixels.
    static bool compute_NoNormal_Accurate(const Vec3& X, const Vec2& q, const Pose& TA, const Cam& camA,
                                          const Pose& TB, const Cam& camB, Mat22& W, T& s);

    // The level among min(numLevels, 8) whose scale is closest to scale (ties
    // to the lower level) and that level's scale.
    static void findBestScale(unsigned numLevels, T scale, unsigned& level, T& levelScale);
};

extern template class WarpingMatrix<float>;
extern template class WarpingMatrix<double>;

} // namespace CV
} // namespace AR
