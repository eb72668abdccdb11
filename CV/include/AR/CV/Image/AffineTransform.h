// The fixed-point affine resampling of a stored 18x18 reference patch into
// the 8x8 template the patch matcher searches for. Pure; any thread.
#pragma once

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

} // namespace ImageOps
} // namespace CV
} // namespace AR
