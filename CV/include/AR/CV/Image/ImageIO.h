// AR::CV::ImageIO: typed images to and from debug image files.
//
// Writers: binary PGM and BMP byte by byte here; JPEG and PNG through the
// image-file layer (ImageIOUtil.h). Readers probe the file's header, give the
// output image a buffer of the file's size and let the decoder fill it; a file
// of another layout is refused with the image untouched. ZT (this system's own
// big-endian float format) and grey PFM hold float and 16-bit images.
//
// Every function returns true on success and keeps no state; calls on
// different files and images may run on any threads at once. Readers retry a
// file that cannot be opened maxReadAttempts times, one second apart.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Image.h"
#include "AR/Common/Path.h"

namespace AR {
namespace CV {
namespace ImageIO {

// Binary PGM, rows of width bytes, top row first. The flag is not used.
template <typename PIX_TYPE>
bool writePGM(const Common::Path& path, const Image<PIX_TYPE>& image, bool flag);
template <>
bool writePGM<unsigned char const>(const Common::Path& path, const Image<unsigned char const>& image, bool flag);
template <>
bool writePGM<unsigned char>(const Common::Path& path, const Image<unsigned char>& image, bool flag);
// Grey = (2r + 5g + b) >> 3.
template <>
bool writePGM<Pixel24>(const Common::Path& path, const Image<Pixel24>& image, bool flag);

// Quality is clamped to 1..100.
bool writeJPG(const Common::Path& path, const Image<Pixel24>& image, int quality);
// Always refused by the JPEG writer (16-bit pixels).
bool writeJPG(const Common::Path& path, const Image16& image, int quality);
bool writeJPG(const Common::Path& path, const Image8& image, int quality);
bool writePNG(const Common::Path& path, const Image8& image);
// A 16-bit grey PNG for images labelled LUM16; RGB565 images are logged and
// written as 8-bit RGB.
bool writePNG(const Common::Path& path, const Image16& nImage);
bool writePNG(const Common::Path& path, const Image<Pixel24>& image);
bool writePNG(const Common::Path& path, const Common::Image& image);
// RGB565 pixels, bottom row first: 24-bit BGR (54-byte header) when as24Bit,
// else 16-bit bit fields (66-byte header). Rows padded to 4 bytes.
bool writeBMP(const Common::Path& path, const Image16& image, bool as24Bit);

// Direct readers: exactly the file's layout.
bool readPGM(const Common::Path& path, Image8& image, int maxReadAttempts);
bool readPNG(const Common::Path& path, Image16& image, int maxReadAttempts);
bool readPNG(const Common::Path& path, Image8& image, int maxReadAttempts);
// A new common image in the file's format; it replaces the pointer's image
// before the pixels are loaded.
bool readPNG(const Common::Path& path, Common::SmartPtr<Common::Image>& image, int maxReadAttempts);
// The one reader that also sees memory-backed files (JPEG and PNG).
bool readLuminanceImage(const Common::Path& path, Image8& image, int maxReadAttempts);
bool readRGB24Image(const Common::Path& path, Image<Pixel24>& image, int maxReadAttempts);
bool readRGBA32Image(const Common::Path& path, Image<Pixel32>& image, int maxReadAttempts);
// Converting readers. The grey branch of the RGB reader also resets the
// image's time stamp and camera id.
bool readImageConvertToLuminance(const Common::Path& path, Image8& image, int maxReadAttempts);
bool readImageConvertToRGB24(const Common::Path& path, Image<Pixel24>& image, int maxReadAttempts);

// ZT: 8-byte header (8, 0, width and height big-endian 16-bit, 0, 0), then
// big-endian floats, bottom row first. 16-bit pixels are stored times 0.001.
// Sizes above 65535 cannot be stored and are refused; at most 4096 are read.
bool writeZT(const Common::Path& path, const Image<float>& image);
bool writeZT(const Common::Path& path, const Image16& image);
bool readZT(const Common::Path& path, Image<float>& image);
bool readZT(const Common::Path& path, Image16& image);
// Grey PFM ("Pf"), little-endian, bottom row first, each row followed by
// extraColumns zero floats (0 or more).
bool writePFM(const Common::Path& path, const Image<float>& image, float scale, int extraColumns);
// At most 2^24 pixels; scale gets the absolute scale of the file.
bool readPFM(const Common::Path& path, Image<float>& image, float& scale);
// Depth maps for viewing: 8-bit U(depth * scale), 8-bit U(-scale / depth), and
// 16-bit grey PNG of U(depth * scale); U truncates to 32 bits unsigned.
bool writeDepthImageToPGM(const Image<float>& depth, float scale, const Common::Path& path);
bool writeNegInvDepthImageToPGM(const Image<float>& depth, float scale, const Common::Path& path);
bool writeDepthImageToPNG16(const Image<float>& depth, float scale, const Common::Path& path);

} // namespace ImageIO
} // namespace CV
} // namespace AR
