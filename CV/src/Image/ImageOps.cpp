#include "AR/CV/Image/ImageOps.h"

#include "AR/Common/Logger.h"

#include <rapvis_cv.h>

#include <cstring>

namespace AR {
namespace CV {
namespace ImageOps {

bool downScaleToHalf(const Image8& src, Image8& dst) {
    const int w = src.width(), h = src.height();
    if ((w & 1) || (h & 1))
        return false;
    const int dw = w / 2, dh = h / 2;
    if (!dst.allocPixels(Math::Vec2I(dw, dh), Common::MEMORY_ALIGNMENT_16, false) || !dst.pixels() || !src.pixels() ||
        dw == 0 || dh == 0)
        return false;
    const unsigned char* s = src.pixels();
    unsigned char* d = dst.pixels();
    const int sStride = src.stride(), dStride = dst.stride();
    if (w % 8 == 0 && Common::OS::getAlignment(s) >= 16 && Common::OS::getAlignment(d) >= 16) {
        if (rvsScaleDownBy2u8_v2(s, w, h, sStride, d, dStride) != 0)
            return false;
    } else {
        if (w * h > 19199)
            AR_LOG_WARNING("AR::CV::ImageOps::downScaleToHalf(): Processing %dx%d image, %dx%d buffer, without "
                           "acceleration",
                           w, h, src.bufferSize()(0), src.bufferSize()(1));
        for (int y = 0; y < dh; ++y) {
            const unsigned char* a = s + size_t(2 * y) * sStride;
            const unsigned char* b = a + sStride;
            unsigned char* o = d + size_t(y) * dStride;
            for (int x = 0; x < dw; ++x)
                o[x] = static_cast<unsigned char>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
        }
    }
    const Math::Vec2I& buf = dst.bufferSize();
    if (buf(1) > dh)
        std::memcpy(d + size_t(dh) * dStride, d + size_t(dh - 1) * dStride, size_t(buf(0)));
    if (buf(0) > dw)
        for (int y = 0; y < buf(1); ++y)
            d[size_t(y) * dStride + dw] = d[size_t(y) * dStride + dw - 1];
    return true;
}

} // namespace ImageOps
} // namespace CV
} // namespace AR
