// The fixed-point affine resampling of an 8x8 template out of a stored 18x18
// reference patch or a whole 8-bit image, the template the patch matchers
// search for. Pure; any thread.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Math/FixedPoint.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {
namespace CV {
namespace ImageOps {

// Destination pixel (u, v) samples src at refPos + M (u - 4, v - 4), refPos
// and M in signed 16.16 fixed point, with bilinear 8-bit weights. False, dst
// untouched, when a corner sample's 2x2 neighbourhood leaves src (or, with
// checkNonZero, when a corner's source pixel is 0).
bool transform(const SmallImage<unsigned char, 18, 18>& src, const Math::Vector<int32_t, 2>& refPos,
               const Math::Matrix<int32_t, 2, 2>& M, SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero);

// The same sampling out of an image: destination pixel (c, r) samples src at
// centre + M (c - 4, r - 4). Every corner must satisfy 0 <= x < (width - 1)
// 65536 and likewise for y (corners computed exactly in 64 bits, so a map
// whose footprint overflows 16.16 is refused too); with checkCorners each
// corner's source pixel must be non-zero. False, dst untouched, otherwise.
bool transform(const Image8& src, const Math::Vec2X32& centre, const Math::Matrix22X32& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkCorners);

} // namespace ImageOps
} // namespace CV
} // namespace AR
