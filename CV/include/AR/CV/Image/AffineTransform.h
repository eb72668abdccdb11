// The fixed-point affine resampling of an 8x8 template out of a stored 18x18
// reference patch or a whole 8-bit image, the template the patch matchers
// search for. Pure; any thread.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/NCCPatch8x8.h"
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
// checkNonZero, when a corner's source pixel is 0). Corners are computed
// exactly in 64 bits, so a map whose footprint overflows 16.16 is refused.
bool transform(const SmallImage<unsigned char, 18, 18>& src, const Math::Vector<int32_t, 2>& refPos,
               const Math::Matrix<int32_t, 2, 2>& M, SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero);
// The same over an image (its size and row stride); the integer part of every
// corner sample must be at most size - 2.
bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero);
// Into an NCC patch, whose cached sums are then those of the new pixels.
bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               NCCPatch8x8& dst, bool checkNonZero);
// The image form with the centre and map as fixed-point values: every corner
// must satisfy 0 <= x < (width - 1) 65536 and likewise for y.
bool transform(const Image8& src, const Math::Vec2X32& centre, const Math::Matrix22X32& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkCorners);

} // namespace ImageOps
} // namespace CV
} // namespace AR
