// Debug image files: binary PGM of 8-bit images and BMP of RGB565 images.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Path.h"

namespace AR {
namespace CV {
namespace ImageIO {

// Binary PGM (P5, maxval 255). The flag has no effect for 8-bit pixels.
// True when the whole file was written.
template <typename PIX_TYPE>
bool writePGM(const Common::Path& path, const Image<PIX_TYPE>& image, bool flag);
template <>
bool writePGM<unsigned char>(const Common::Path& path, const Image<unsigned char>& image, bool flag);

// An RGB565 image as BMP, bottom row first: with the flag as 24-bit pixels
// (54-byte header), otherwise as 16-bit pixels with bit-field masks.
bool writeBMP(const Common::Path& path, const Image<unsigned short>& image, bool flag);

} // namespace ImageIO
} // namespace CV
} // namespace AR
