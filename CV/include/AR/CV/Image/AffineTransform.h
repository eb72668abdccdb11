// The fixed-point affine resampling of a stored 18x18 reference patch, or of
// any 8-bit image, into the 8x8 template the patch matcher searches for.
// Pure; any thread.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/CV/Image/SmallImage.h"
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
// The same over an image (its size and row stride); the integer part of every
// corner sample must be at most size - 2.
bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero);
// Into an NCC patch, whose cached sums are then those of the new pixels.
bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               NCCPatch8x8& dst, bool checkNonZero);

} // namespace ImageOps
} // namespace CV
} // namespace AR
