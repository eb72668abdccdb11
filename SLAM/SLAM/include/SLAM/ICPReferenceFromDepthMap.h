// ICP reference points from one depth map: 3-D points, each with the unit
// normal of the surface around it, in the frame the given pose maps the depth
// camera's frame into (points as R p + t, normals as R n).
//
// A centre is a pixel (x, y) with 1 <= x <= W - 2 and 1 <= y <= H - 2 whose
// own and four neighbours' depths are positive (missing is <= 0); its normal
// comes from a least-squares plane z = a x + b y + c through the five
// back-projected points, n = (-a, -b, 1) / sqrt(a^2 + b^2 + 1), which faces
// away from the camera.
//
// GRID keeps every centre of the lattice 1, 1 + step, ... in row order.
// NORMAL keeps only locally planar centres, sorts them into 12 normal bins
// turned so that bin 0 looks along the viewing axis, drops the bins that face
// the camera's side, and draws maxPoints centres so that every populated bin
// is equally likely. Its draws come from one process-wide engine seeded 0 at
// the first selection, so the sequence of selections after start-up repeats;
// the draws take a lock of their own.
//
// A step below 1 is an ERROR and gives an empty result.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/ICPPoseConstraint.h"
#include "AR/CV/Image/Image.h"
#include "AR/Math/SE3.h"

#include <cstddef>
#include <cstdint>

namespace AR {
namespace CV {

template <class T>
typename ICPDepthMapPoseConstraint<T>::ReferenceVector setICPReferenceFromDepthMap(const Image<T>& depth,
                                                                                  Math::SE3<T> pose,
                                                                                  const Camera<T>& camera,
                                                                                  int32_t step);

// At most maxPoints elements, in the order they were drawn.
template <class T>
typename ICPDepthMapPoseConstraint<T>::ReferenceVector setICPReferenceFromDepthMapNormalSelection(
    const Image<T>& depth, Math::SE3<T> pose, const Camera<T>& camera, size_t maxPoints, size_t step);

// A centre whose five points are further from their plane than this share of
// its depth (mean absolute distance) is not planar enough for NORMAL.
constexpr double ICP_REFERENCE_MAX_PLANARITY = 0.0009;

} // namespace CV
} // namespace AR
