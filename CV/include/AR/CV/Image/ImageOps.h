// Whole-image operations on 8-bit images.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/Logger.h"

#include <cstdint>

namespace AR {
namespace CV {
namespace ImageOps {

// Resamples source onto destination's existing size, corners onto corners;
// nearest pixel or bilinear. An empty source leaves destination untouched.
template <class IMAGE>
void scale(const IMAGE& source, IMAGE& destination, bool nearest) {
    using T = typename IMAGE::PixelType;
    const int sw = source.width(), sh = source.height(), dw = destination.width(), dh = destination.height();
    if (sw == 0 || sh == 0 || dw == 0 || dh == 0)
        return;
    const float sx = dw > 1 ? float(sw - 1) / float(dw - 1) : 0.0f;
    const float sy = dh > 1 ? float(sh - 1) / float(dh - 1) : 0.0f;
    const int ss = source.bufferSize()(0), ds = destination.bufferSize()(0);
    const T* src = source.pixels();
    for (int y = 0; y < dh; ++y) {
        const float fy = y == dh - 1 ? float(sh - 1) - 0.001f : float(y) * sy;
        for (int x = 0; x < dw; ++x) {
            T& out = destination.pixels()[size_t(y) * size_t(ds) + size_t(x)];
            if (x == dw - 1 && y == dh - 1) {
                out = src[size_t(sh - 1) * size_t(ss) + size_t(sw - 1)];
                continue;
            }
            const float fx = x == dw - 1 ? float(sw - 1) - 0.001f : float(x) * sx;
            const int x0 = fx < 0.0f ? 0 : int(fx), y0 = fy < 0.0f ? 0 : int(fy);
            if (nearest) {
                out = src[size_t(y0) * size_t(ss) + size_t(x0)];
                continue;
            }
            const long offset = long(y0) * ss + x0;
            const long bufSize0 = ss;
            if (!AR_CHECK(offset >= 0 && offset + bufSize0 + 1 < bufSize0 * source.bufferSize()(1) &&
                          "Accessing pixel data outside of memory buffer"))
                continue;
            const float ax = fx - float(x0), ay = fy - float(y0);
            const T* p = src + offset;
            const float top = float(p[0]) + ax * (float(p[1]) - float(p[0]));
            const float bottom = float(p[ss]) + ax * (float(p[ss + 1]) - float(p[ss]));
            out = T(top + ay * (bottom - top));
        }
    }
}

// dst becomes the truncating 2 x 2 mean of src (size halved, 16-byte aligned;
// one padding row and column of dst repeat the last ones). False, with dst
// unchanged, for an odd width or height; false when dst cannot be allocated.
// Uses the vision library when the width is a multiple of 8 and both buffers
// are 16-byte aligned; both paths give the same pixels.
bool downScaleToHalf(const Image8& src, Image8& dst);

// dst becomes the truncating 4 x 4 mean of src (sum >> 4), size quartered, its
// buffer reused when it is large enough; padding rows and columns of dst
// repeat the last ones. False, with dst unchanged, unless the width and height
// are multiples of 4; false when dst cannot be allocated or src is empty.
// Uses the vision library when the width is a multiple of 8 and both buffers
// are 16-byte aligned; both paths give the same pixels.
bool downScaleToQuarter(const Image8& src, Image8& dst);

// dst becomes src at two thirds: (trunc(w * 0.6666667), trunc(h * 0.6666667)),
// its buffer reused when large enough. Each 3 x 3 block a b c / d e f / g h i
// at a corner (x, y) with x, y multiples of 3, x < w - 2, y < h - 2, gives the
// 2 x 2 block at (2x/3, 2y/3): (9a+3b+3d+e)>>4, (9c+3b+3f+e)>>4,
// (9g+3h+3d+e)>>4, (9i+3h+3f+e)>>4. Pixels no block reaches stay unwritten
// (a source of fewer than 3 rows writes none). False when dst cannot be allocated.
bool downSampleThreeToTwo(const Image8& src, Image8& dst);

// x truncated to an unsigned 32-bit value: 0 for negatives (and -inf),
// 4294967295 from 2^32 up, for +inf and for NaN.
inline uint32_t toUnsigned32(float x) {
    if (x != x || x >= 4294967296.0f)
        return 0xFFFFFFFFu;
    if (x <= 0.0f)
        return 0;
    return static_cast<uint32_t>(x);
}

// One depth value in an output pixel type: integer types keep the low bits of
// toUnsigned32 (no clamping), floats are kept.
template <typename OUT>
inline OUT depthToPixel(float value) {
    return static_cast<OUT>(toUnsigned32(value));
}
template <>
inline float depthToPixel<float>(float value) {
    return value;
}

// outputImage(y, x) = inputImage(y, x) * scale in the output's type, each image
// at its own stride. Images of different sizes or without pixels are reported
// and left alone.
template <typename InputImageDataType, typename OutputImageDataType>
void convertDepthImage(const Image<InputImageDataType>& inputImage, const float scale,
                       Image<OutputImageDataType>& outputImage) {
    const bool sameSize = AR_CHECK(inputImage.size() == outputImage.size());
    const bool input = AR_CHECK(inputImage.pixels() != nullptr);
    const bool output = AR_CHECK(outputImage.pixels() != nullptr);
    if (!sameSize || !input || !output)
        return;
    for (int y = 0; y < inputImage.height(); ++y) {
        const InputImageDataType* src = inputImage.pixels() + size_t(y) * inputImage.bufferSize()(0);
        OutputImageDataType* dst = outputImage.pixels() + size_t(y) * outputImage.bufferSize()(0);
        for (int x = 0; x < inputImage.width(); ++x)
            dst[x] = depthToPixel<OutputImageDataType>(float(src[x]) * scale);
    }
}

} // namespace ImageOps
} // namespace CV
} // namespace AR
