// Patch warps between views, for the NCC mode: the warp that carries pixels
// of another view onto a keyframe image for the plane through a map point
// with a given normal, the sampling of one pyramid level's 8x8 template under
// it, and the default normal of a map feature seen from a keyframe. Poses are
// rig to world for the current view and the keyframe alike (the inverse of a
// keyframe's stored pose). Pure functions; any thread.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/New6DOFParams.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/Matrix.h"

namespace New6DOF {

// Element L is the template of pyramid level L; the count is the number of
// consecutive levels from 0 that were extracted.
using ExtractedPatches = AR::Common::SmallVector<AR::CV::SmallImage<unsigned char, 8, 8>, MAX_LEVELS>;

// current2keyframe maps one-pixel steps of the current image onto the
// keyframe image. A zero normal faces the mid-point of the two camera
// centres. False (output untouched) when that mid-point is the point itself,
// the plane warp fails, or the warp's determinant is 0.05 or less or not finite.
bool computeWarpMat(const V3& normal, const OptimizablePose& keyframeToWorld, const OptimizablePose& currentToWorld,
                    const AR::CV::FullCamera<float>& refCam, const AR::CV::FullCamera<float>& curCam,
                    const V3& location, AR::Math::Matrix22F& current2keyframe);

// Samples level `level` (the warp times 2^level, no pre-smoothing) around
// pos of the keyframe's full-resolution image into patches[level]; the
// patches then hold levels 0 .. level. False, with patches cut to `level`,
// when the footprint leaves the image or the scaled warp does not fit 16.16.
bool extractPatch(const V2& pos, const AR::CV::Image8& keyframeImage, const AR::Math::Matrix22F& current2keyframe,
                  int level, ExtractedPatches& patches);

// The unit vector from the map feature's working position to the centre of
// the keyframe's camera (component frame); the centre goes to cameraCentre.
V3 computeNormalWithLocation(const MapFeature& mapFeature, const Keyframe& keyframe,
                             const AR::CV::FullCamera<float>& camera, V3& cameraCentre);
V3 computeNormal(const MapFeature& mapFeature, const Keyframe& keyframe, const AR::CV::FullCamera<float>& camera);

} // namespace New6DOF
