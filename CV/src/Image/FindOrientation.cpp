/*
 * Measures the dominant direction around a pixel and resamples a 17x17 patch turned by such an
 * angle. Angles count 1024 steps to the full turn. The direction comes from brightness differences
 * across a ring of pixels, while the patch comes from tables of source offsets and weights. The
 * tables are built by setup for one row stride, so setup must come before any extraction, and the
 * image given later must have that same stride.
 */
#include "AR/CV/Image/FindOrientation.h"

#include "AR/Common/Logger.h"
#include "AR/Math/FixedPoint.h"

#include <cmath>

namespace AR {
namespace CV {
namespace {

struct RingPixel {
    int x, y, wx, wy;
};

// Half of the ring 4 <= x^2 + y^2 <= 17 (y > 0, or y = 0 and x > 0): the
// weights are odd, so each pixel is taken with its opposite. wx, wy =
// trunc(32 * x / |p|), trunc(32 * y / |p|).
struct Ring {
    // The full ring has 48 pixels, so its half fills these 24 places exactly; wider radius limits
    // would need a larger array.
    RingPixel pixels[24];
    int count = 0;
    Ring() {
        for (int y = 0; y <= 4; ++y)
            for (int x = -4; x <= 4; ++x) {
                const int d2 = x * x + y * y;
                if (d2 < 4 || d2 > 17 || (y == 0 && x < 0))
                    continue;
                const double n = std::sqrt(double(d2));
                // For (2, 1) the length is 2.236, so the weights are 28 and 14.
                pixels[count++] = RingPixel{x, y, int(32.0 * x / n), int(32.0 * y / n)};
            }
    }
};

const Ring& ring() {
    static const Ring r;
    return r;
}

} // namespace

// Sums the differences of opposite pixels, weighted by direction, into a vector that points to the
// brighter side. The caller must guarantee 4 readable pixels around centre, as no bounds are known
// here. angle is written only when the vector is at least threshold long.
bool OrientedFeatureExtractor::findOrientation_int(const unsigned char* centre, int stride, int& angle,
                                                   int threshold) {
    int32_t mx = 0, my = 0;
    const Ring& r = ring();
    for (int i = 0; i < r.count; ++i) {
        const RingPixel& p = r.pixels[i];
        const int d = int(centre[p.y * stride + p.x]) - int(centre[-p.y * stride - p.x]);
        mx += p.wx * d;
        my += p.wy * d;
    }
    // A component can reach 24 * 32 * 255 = 195840, whose square exceeds 32 bits. Comparing
    // squares avoids a root; a length equal to the threshold passes, so threshold 0 accepts a flat
    // ring with angle 0.
    const uint64_t strength = uint64_t(int64_t(mx) * mx + int64_t(my) * my);
    const uint64_t limit = uint64_t(int64_t(threshold) * threshold);
    if (strength < limit)
        return false;
    // The factor is 1024 / (2 * pi). Rows grow downwards in memory, so my is negated to make
    // angles grow from right towards up; a negative result such as -100 wraps to 924.
    int nAngle = int(atan2f(float(-my), float(mx)) * 162.97466f);
    if (nAngle < 0)
        nAngle += 1024;
    AR_ASSERT(nAngle >= 0 && nAngle < 1024);
    angle = nAngle;
    return true;
}

bool OrientedFeatureExtractor::findOrientation(const Image8& image, const Math::Vec2I& position, int& angle,
                                               int threshold) {
    const int x = position(0), y = position(1);
    if (!image.pixels() || x < 4 || x >= image.width() - 4 || y < 4 || y >= image.height() - 4)
        return false;
    return findOrientation_int(image.pixels() + size_t(y) * image.stride() + x, image.stride(), angle, threshold);
}

bool OrientedFeatureExtractor::findOrientation(const Region& region, int& angle, int threshold) {
    // Row 12, column 12 is the centre of the region, the same point the rotation tables turn
    // about.
    return findOrientation_int(region.pixels() + 12 * REGION_SIZE + 12, REGION_SIZE, angle, threshold);
}

// Precomputes, per angle step, where each of the 17x17 patch pixels is read and with which
// weights. The offsets contain the stride, so they hold for no other one.
void OrientedFeatureExtractor::RotationLUT::setup(int nStride) {
    if (stride == nStride)
        return;
    AR_ASSERT(!isInit());
    stride = -1;
    // Offsets are kept in 16 bits, and the furthest pixel read is at row 24, column 24; this
    // allows strides up to 2729.
    if (!AR_CHECK(nStride >= REGION_SIZE && 24 * nStride + 24 <= 65535)) {
        AR_ASSERT(isInit());
        return;
    }
    for (int t = 0; t < ROTATION_TABLE_SIZE; ++t) {
        // One table covers four angle steps; the constant is 2 * pi / 1024.
        const float theta = float(4 * t) * 0.0061359233f;
        const int32_t th = Math::Conversion::float2fixed32Fast(16, theta);
        const int64_t c = Math::FxOps::cos15dot16(th), s = Math::FxOps::sin15dot16(th);
        for (int row = 0; row < 17; ++row)
            for (int col = 0; col < 17; ++col) {
                const int64_t u = col - 8, v = row - 8;
                // A patch corner is 8 * sqrt(2) = 11.3 pixels from the centre, so coordinates stay
                // within 0.6 and 23.4 and the bilinear neighbours within 0..24.
                const int64_t X = 12 * 65536 + c * u - s * v;
                const int64_t Y = 12 * 65536 + s * u + c * v;
                Entry& e = tables[t][row * 17 + col];
                e.offset = uint16_t((Y >> 16) * nStride + (X >> 16));
                e.fx = uint8_t((X >> 8) & 255);
                e.fy = uint8_t((Y >> 8) & 255);
            }
    }
    // Stored last, so the stride stays at -1 until the tables are complete.
    stride = nStride;
    AR_ASSERT(isInit());
}

// b is the top left pixel of the source window, 12 rows and 12 columns before its centre. The
// checks come before the first write, so a refused call leaves out as it was.
bool OrientedFeatureExtractor::RotationLUT::extractPatch_int(const unsigned char* b, Patch& out,
                                                             int nOri) const {
    if (!AR_CHECK(isInit()))
        return false;
    if (nOri < 0)
        nOri += 1024;
    if (!AR_CHECK(nOri >= DESC_ORI_MIN && nOri < DESC_ORI_MAX))
        return false;
    // Rounds to the nearest table: 5 gives 1 and 6 gives 2. Angles just below the full turn round
    // up to the end, 1022 to 256, and the wrap below takes them back to table 0.
    int rotLUTIdx = (nOri + 2) >> 2;
    if (rotLUTIdx == ROTATION_TABLE_SIZE)
        rotLUTIdx = 0;
    if (!AR_CHECK(rotLUTIdx >= 0 && rotLUTIdx < ROTATION_TABLE_SIZE))
        return false;
    const Entry* table = tables[rotLUTIdx];
    for (int k = 0; k < 17 * 17; ++k) {
        const Entry& e = table[k];
        const unsigned char* q = b + e.offset;
        const int A = q[0], B = q[1], C = q[stride], D = q[stride + 1];
        const int top = A + (((B - A) * e.fx) >> 8);
        const int bottom = C + (((D - C) * e.fx) >> 8);
        out.data[k] = static_cast<unsigned char>(top + (((bottom - top) * e.fy) >> 8));
    }
    return true;
}

bool OrientedFeatureExtractor::RotationLUT::copyRotated(const Image8& nSrc, const Math::Vec2I& position,
                                                        Patch& out, int orientation) const {
    if (!AR_CHECK(stride == nSrc.stride()))
        return false;
    const int x = position(0), y = position(1);
    // The window needs 12 pixels on each side of the position; this asks for 13, one to spare.
    if (!nSrc.pixels() || x < 13 || x > nSrc.width() - 14 || y < 13 || y > nSrc.height() - 14)
        return false;
    return extractPatch_int(nSrc.pixels() + size_t(y - 12) * nSrc.stride() + (x - 12), out, orientation);
}

void OrientedFeatureExtractor::RotationLUT::copyRotated(const Region& region, Patch& out, int orientation) const {
    if (!AR_CHECK(stride == REGION_SIZE))
        return;
    extractPatch_int(region.pixels(), out, orientation);
}

} // namespace CV
} // namespace AR
