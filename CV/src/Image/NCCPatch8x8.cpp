/*
 * Holds an 8x8 grey patch cut from an image and compares it with another by squared differences,
 * absolute differences or normalized cross-correlation. Each way of filling the pixels clears
 * flags, which discards the cached sums and inverse norm. Those are computed on the first matchNCC
 * and then kept, so const methods write to the patch. The correlation runs in fixed point with 32
 * fractional bits.
 */
#include "AR/CV/Image/NCCPatch8x8.h"

#include "AR/Math/FixedPoint.h"

#include <cstdlib>
#include <cstring>

namespace AR {
namespace CV {
namespace {

// (p * q) / 2^32 on the magnitudes, truncated toward zero, sign restored.
int64_t fxMul31dot32(int64_t p, int64_t q) {
    const bool negative = (p < 0) != (q < 0);
    // Subtracting in unsigned arithmetic also gives the right magnitude for INT64_MIN, whose
    // signed negation would overflow.
    const uint64_t ap = p < 0 ? 0 - uint64_t(p) : uint64_t(p);
    const uint64_t aq = q < 0 ? 0 - uint64_t(q) : uint64_t(q);
    const unsigned __int128 m = (unsigned __int128)ap * aq;
    const uint64_t r = uint64_t(m >> 32);
    // Magnitudes beyond 2^63 are saturated; the callers clamp to [-1, 1] anyway.
    const int64_t mag = r > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(r);
    return negative ? -mag : mag;
}

} // namespace

void NCCPatch8x8::setPixels(const unsigned char* src) {
    std::memcpy(pixels, src, 64);
    flags = 0;
}

bool NCCPatch8x8::extractFromImage(const Image8& image, unsigned x, unsigned y) {
    const unsigned w = unsigned(image.width()), h = unsigned(image.height());
    // The patch covers x-4 to x+3 and y-4 to y+3, so (x, y) lands on pixel (4, 4) of the patch. On
    // failure the old pixels and cache stay.
    if (!image.pixels() || w < 9 || h < 9 || x < 4 || x > w - 5 || y < 4 || y > h - 5)
        return false;
    for (int r = 0; r < 8; ++r)
        std::memcpy(pixels + 8 * r, image.pixels() + size_t(y - 4 + r) * image.stride() + (x - 4), 8);
    flags = 0;
    return true;
}

bool NCCPatch8x8::extractFromImageWrappedX(const Image8& image, unsigned x, unsigned y) {
    const int w = image.width(), h = image.height();
    if (!image.pixels() || w < 1 || h < 9 || x > unsigned(w - 1) || y < 4 || y > unsigned(h - 5))
        return false;
    for (int r = 0; r < 8; ++r) {
        const unsigned char* row = image.pixels() + size_t(y - 4 + r) * image.stride();
        // The second remainder lifts negative columns: with w = 100 and x = 1, j = 0 gives -3 and
        // then 97.
        for (int j = 0; j < 8; ++j)
            pixels[8 * r + j] = row[((int(x) - 4 + j) % w + w) % w];
    }
    flags = 0;
    return true;
}

bool NCCPatch8x8::extractFromImageBlurred(const Image8& image, unsigned x, unsigned y) {
    const unsigned w = unsigned(image.width()), h = unsigned(image.height());
    // One pixel more margin than extractFromImage, for the 3x3 filter.
    if (!image.pixels() || w < 11 || h < 11 || x < 5 || x > w - 6 || y < 5 || y > h - 6)
        return false;
    const int k[3] = {1, 2, 1};
    const int stride = image.stride();
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const unsigned char* c = image.pixels() + size_t(y - 4 + i) * stride + (x - 4 + j);
            int s = 0;
            for (int u = -1; u <= 1; ++u)
                for (int v = -1; v <= 1; ++v)
                    s += k[u + 1] * k[v + 1] * c[u * stride + v];
            // The weights add up to 16, so the shift keeps the result within 0 to 255.
            pixels[8 * i + j] = static_cast<unsigned char>(s >> 4);
        }
    flags = 0;
    return true;
}

uint32_t NCCPatch8x8::matchSDD(const NCCPatch8x8& other) const {
    uint32_t s = 0;
    for (int i = 0; i < 64; ++i) {
        const int d = int(pixels[i]) - int(other.pixels[i]);
        s += uint32_t(d * d);
    }
    return s;
}

int32_t NCCPatch8x8::matchSAD(const NCCPatch8x8& other) const {
    int32_t s = 0;
    for (int i = 0; i < 64; ++i)
        s += std::abs(int(pixels[i]) - int(other.pixels[i]));
    return s;
}

void NCCPatch8x8::calculateSums() const {
    if (flags & SUMS_VALID)
        return;
    int32_t s = 0, q = 0;
    for (int i = 0; i < 64; ++i) {
        s += pixels[i];
        q += pixels[i] * pixels[i];
    }
    sum = s;
    squaredSum = q;
    flags |= SUMS_VALID;
}

void NCCPatch8x8::prepareNCC() const {
    if (flags & NORM_VALID)
        return;
    calculateSums();
    // 64 times the variance, with 32 fractional bits: squaredSum - sum * sum / 64, where the
    // division is folded into the shift (32 - 6 = 26).
    const int64_t v = (int64_t(squaredSum) << 32) - (int64_t(sum * sum) << 26);
    invNorm = Math::FxOps::invSqrt_31dot32(uint64_t(v));
    flags |= SUMS_VALID | NORM_VALID;
}

int32_t NCCPatch8x8::matchNCC(const NCCPatch8x8& other) const {
    prepareNCC();
    other.prepareNCC();
    uint32_t d = 0;
    for (int i = 0; i < 64; ++i)
        d += uint32_t(pixels[i]) * other.pixels[i];
    const int64_t c = (int64_t(d) << 32) - (int64_t(sum * other.sum) << 26);
    int64_t r = fxMul31dot32(fxMul31dot32(c, invNorm), other.invNorm);
    const int64_t one = int64_t(1) << 32;
    r = r < -one ? -one : (r > one ? one : r);
    // One is 2^32, so the shift scales the result to -128..128; a correlation of 1 gives 128.
    return int32_t(r >> 25);
}

} // namespace CV
} // namespace AR
