// Whole-image operations on 8-bit images.
#pragma once

#include "AR/CV/Image/Image.h"

namespace AR {
namespace CV {
namespace ImageOps {

// dst becomes the truncating 2 x 2 mean of src (size halved, 16-byte aligned;
// one padding row and column of dst repeat the last ones). False, with dst
// unchanged, for an odd width or height; false when dst cannot be allocated.
// Uses the vision library when the width is a multiple of 8 and both buffers
// are 16-byte aligned; both paths give the same pixels.
bool downScaleToHalf(const Image8& src, Image8& dst);

} // namespace ImageOps
} // namespace CV
} // namespace AR
