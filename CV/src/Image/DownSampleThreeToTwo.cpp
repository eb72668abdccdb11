/*
 * Shrinks an image to two thirds by turning each whole 3x3 block into 2x2 pixels. An output pixel
 * weighs its corner by 9, the two edge pixels beside it by 3 and the block's centre by 1, over 16,
 * so a flat area keeps its value.
 */
#include "AR/CV/Image/ImageOps.h"

namespace AR {
namespace CV {
namespace ImageOps {

bool downSampleThreeToTwo(const Image8& src, Image8& dst) {
    const int w = src.width(), h = src.height();
    // The factor lies just above 2/3, so multiples of three do not come out one short: 3 gives 2,
    // and 640 gives 426.
    const int dw = int(float(w) * 0.6666667f), dh = int(float(h) * 0.6666667f);
    if (!dst.allocPixels(Math::Vec2I(dw, dh)))
        return false;
    if (h < 3 || w < 3 || !src.pixels())
        return true;
    const int ss = src.stride(), ds = dst.stride();
    for (int y = 0; y + 2 < h; y += 3) {
        const unsigned char* r0 = src.pixels() + size_t(y) * size_t(ss);
        const unsigned char* r1 = r0 + ss;
        const unsigned char* r2 = r1 + ss;
        unsigned char* o0 = dst.pixels() + size_t(2 * y / 3) * size_t(ds);
        unsigned char* o1 = o0 + ds;
        for (int x = 0; x + 2 < w; x += 3) {
            const int a = r0[x], b = r0[x + 1], c = r0[x + 2];
            const int d = r1[x], e = r1[x + 1], f = r1[x + 2];
            const int g = r2[x], hh = r2[x + 1], i = r2[x + 2];
            const int ox = 2 * x / 3;
            o0[ox] = static_cast<unsigned char>((9 * a + 3 * b + 3 * d + e) >> 4);
            o0[ox + 1] = static_cast<unsigned char>((9 * c + 3 * b + 3 * f + e) >> 4);
            o1[ox] = static_cast<unsigned char>((9 * g + 3 * hh + 3 * d + e) >> 4);
            o1[ox + 1] = static_cast<unsigned char>((9 * i + 3 * hh + 3 * f + e) >> 4);
        }
    }
    return true;
}

} // namespace ImageOps
} // namespace CV
} // namespace AR
