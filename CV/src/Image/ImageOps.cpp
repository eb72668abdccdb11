/*
 * Shrinks 8-bit images by two or four, each output pixel being the mean of a 2 x 2 or 4 x 4 source
 * block. Both functions take the same path: check the source sides, allocate the destination,
 * average through the library or in plain loops, then pad the border. The library route needs a
 * width divisible by 8 and both pixel pointers aligned to 16 bytes. A false result can come after
 * the destination was resized, so its contents count only on true.
 */
#include "AR/CV/Image/ImageOps.h"

#include "AR/Common/Logger.h"

#include <rapvis_cv.h>

#include <cstring>

namespace AR {
namespace CV {
namespace ImageOps {

namespace {

// The first buffer row and column beyond the image repeat the last image row
// and column, so that 2 x 2 reads at the border stay inside valid pixels.
void padBorder(Image8& dst) {
    const int dw = dst.width(), dh = dst.height(), dStride = dst.stride();
    unsigned char* d = dst.pixels();
    const Math::Vec2I& buf = dst.bufferSize();
    // Needs at least one image row, since dh - 1 would otherwise point before the buffer; both
    // callers return early on an empty result. Only row dh is copied, whatever the buffer height.
    if (buf(1) > dh)
        std::memcpy(d + size_t(dh) * dStride, d + size_t(dh - 1) * dStride, size_t(buf(0)));
    // Runs over all buffer rows, the copied one included, so the corner at (dw, dh) also gets the
    // last image pixel.
    if (buf(0) > dw)
        for (int y = 0; y < buf(1); ++y)
            d[size_t(y) * dStride + dw] = d[size_t(y) * dStride + dw - 1];
}

// Sum of the four bytes of a 32-bit word: pairs in 16-bit lanes first.
inline uint32_t pairSums(uint32_t w) { return (w & 0x00FF00FFu) + ((w >> 8) & 0x00FF00FFu); }

} // namespace

bool downScaleToHalf(const Image8& src, Image8& dst) {
    const int w = src.width(), h = src.height();
    // An odd side would leave a row or column without a partner, so 641 x 480 is refused before
    // dst is touched.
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
        // Small images take the plain loop silently; the message starts at 19200 pixels, such as
        // 160 x 120.
        if (w * h > 19199)
            AR_LOG_WARNING("AR::CV::ImageOps::downScaleToHalf(): Processing %dx%d image, %dx%d buffer, without "
                           "acceleration",
                           w, h, src.bufferSize()(0), src.bufferSize()(1));
        for (int y = 0; y < dh; ++y) {
            const unsigned char* a = s + size_t(2 * y) * sStride;
            const unsigned char* b = a + sStride;
            unsigned char* o = d + size_t(y) * dStride;
            // Four bytes add up to at most 1020, and the shift drops the fraction: 10, 11, 12 and
            // 14 sum to 47 and give 11.
            for (int x = 0; x < dw; ++x)
                o[x] = static_cast<unsigned char>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
        }
    }
    padBorder(dst);
    return true;
}

// Averages 4 x 4 blocks in one step, so the loops truncate once and can differ from halving twice.
// Four 2 x 2 blocks with sums 3, 3, 3 and 7 give 16 >> 4 = 1 here; the loop in downScaleToHalf
// would turn them into 0, 0, 0, 1 and then 0.
bool downScaleToQuarter(const Image8& src, Image8& dst) {
    const int w = src.width(), h = src.height();
    if ((w & 3) || (h & 3))
        return false;
    const int dw = w / 4, dh = h / 4;
    if (!dst.allocPixels(Math::Vec2I(dw, dh), Common::MEMORY_ALIGNMENT_16, false) || !dst.pixels() || !src.pixels() ||
        dw == 0 || dh == 0)
        return false;
    const unsigned char* s = src.pixels();
    unsigned char* d = dst.pixels();
    const int sStride = src.stride(), dStride = dst.stride();
    if (w % 8 == 0 && Common::OS::getAlignment(s) >= 16 && Common::OS::getAlignment(d) >= 16) {
        if (rvsScaleDownBy4u8_v2(s, w, h, sStride, d, dStride) != 0)
            return false;
    } else {
        if (w * h >= 19200)
            AR_LOG_WARNING("AR::CV::ImageOps::downScaleToQuarter(): Processing %dx%d image without acceleration", w,
                           h);
        for (int y = 0; y < dh; ++y) {
            const unsigned char* r0 = s + size_t(4 * y) * sStride;
            const unsigned char* r1 = r0 + sStride;
            const unsigned char* r2 = r1 + sStride;
            const unsigned char* r3 = r2 + sStride;
            unsigned char* o = d + size_t(y) * dStride;
            // Both branches yield the same truncated mean; this one handles four source bytes at a
            // time.
            if (w % 16 == 0) {
                // One source word per row and output byte; four rows of pair
                // sums (at most 2040) still fit their 16-bit lanes.
                for (int x = 0; x < dw; ++x) {
                    uint32_t a, b, c, e;
                    // memcpy reads the word without needing 4-byte alignment. Byte order does not
                    // matter, because all four bytes are summed.
                    std::memcpy(&a, r0 + 4 * x, 4);
                    std::memcpy(&b, r1 + 4 * x, 4);
                    std::memcpy(&c, r2 + 4 * x, 4);
                    std::memcpy(&e, r3 + 4 * x, 4);
                    const uint32_t lanes = pairSums(a) + pairSums(b) + pairSums(c) + pairSums(e);
                    // Two lanes of at most 2040 add up to at most 4080, so the shift ends at 255
                    // or below.
                    o[x] = static_cast<unsigned char>(((lanes & 0xFFFFu) + (lanes >> 16)) >> 4);
                }
            } else {
                for (int x = 0; x < dw; ++x) {
                    unsigned sum = 0;
                    for (int i = 0; i < 4; ++i)
                        sum += unsigned(r0[4 * x + i]) + r1[4 * x + i] + r2[4 * x + i] + r3[4 * x + i];
                    o[x] = static_cast<unsigned char>(sum >> 4);
                }
            }
        }
    }
    padBorder(dst);
    return true;
}

} // namespace ImageOps
} // namespace CV
} // namespace AR
