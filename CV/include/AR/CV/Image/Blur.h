// 3x3 binomial blur of an image window into a destination whose size is the
// window's size: an image, or a fixed-size small image whose rows lie W
// pixels apart. The source needs one pixel of margin around the window.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {

class Blur {
public:
    // dst(u, v) = sum of (1 2 1) x (1 2 1) over the source around
    // (offset + (u, v)), >> 4 (truncated). False, with nothing written, for an
    // offset that is not positive or a source without margin for the window.
    template <class SRC, class DST>
    static bool fast3x3(const SRC& src, DST& dst, const Math::Vec2I& offset) {
        const int w = destinationWidth(dst), h = destinationHeight(dst);
        const int ox = offset(0), oy = offset(1);
        if (ox <= 0 || oy <= 0 || src.width() <= w + ox || src.height() <= h + oy) return false;
        const int w6 = (w / 6) * 6;
        AR_ASSERT(w6<=w && w6>=w-5);
        if (h <= 0) return true;
        const int srcStride = src.stride();
        for (int v = 0; v < h; ++v) {
            const unsigned char* mid = src.pixels() + (oy + v) * srcStride + ox;
            unsigned char* out = destinationRow(dst, v);
            auto colSum = [&](int k) {
                return int(mid[k - srcStride]) + 2 * int(mid[k]) + int(mid[k + srcStride]);
            };
            // Column sums slide along the row: each is computed once.
            int left = colSum(-1), centre = colSum(0);
            int u = 0;
            for (; u < w6; u += 6)
                for (int k = 0; k < 6; ++k) {
                    const int right = colSum(u + k + 1);
                    out[u + k] = static_cast<unsigned char>((left + 2 * centre + right) >> 4);
                    left = centre;
                    centre = right;
                }
            for (; u < w; ++u) {
                const int right = colSum(u + 1);
                out[u] = static_cast<unsigned char>((left + 2 * centre + right) >> 4);
                left = centre;
                centre = right;
            }
        }
        return true;
    }

private:
    template <class P>
    static int destinationWidth(const Image<P>& d) { return d.width(); }
    template <class P>
    static int destinationHeight(const Image<P>& d) { return d.height(); }
    template <class P>
    static P* destinationRow(Image<P>& d, int v) { return d.pixels() + v * (d.stride() / int(sizeof(P))); }
    template <class P, unsigned W, unsigned H>
    static int destinationWidth(const SmallImage<P, W, H>&) { return int(W); }
    template <class P, unsigned W, unsigned H>
    static int destinationHeight(const SmallImage<P, W, H>&) { return int(H); }
    template <class P, unsigned W, unsigned H>
    static P* destinationRow(SmallImage<P, W, H>& d, int v) { return d.pixels() + v * int(W); }
};

} // namespace CV
} // namespace AR
