// AR::CV::NCCPatch8x8: an 8x8 grey template with cached sums and inverse norm,
// compared by normalised cross-correlation (in 1/128), SSD and SAD, in integer
// and fixed-point arithmetic only.
//
// A patch "at" image position (x, y) covers columns x-4 .. x+3 and rows
// y-4 .. y+3. The caches are filled by const operations: a patch shared by
// several threads must be prepared (prepareNCC) before it is shared.
#pragma once

#include "AR/CV/Image/Image.h"

#include <cstdint>

namespace AR {
namespace CV {

class NCCPatch8x8 {
public:
    NCCPatch8x8() = default;

    void setPixels(const unsigned char* src);
    // False, with the patch unchanged, for positions outside 4 .. w-5, 4 .. h-5.
    bool extractFromImage(const Image8& image, unsigned x, unsigned y);
    // Columns taken modulo the width (x <= w-1, 4 <= y <= h-5).
    bool extractFromImageWrappedX(const Image8& image, unsigned x, unsigned y);
    // The window of the image smoothed by the 1 2 1 binomial (5 .. w-6, 5 .. h-6).
    bool extractFromImageBlurred(const Image8& image, unsigned x, unsigned y);

    uint32_t matchSDD(const NCCPatch8x8& other) const;
    int32_t matchSAD(const NCCPatch8x8& other) const;
    void calculateSums() const;
    void prepareNCC() const;
    // In [-128, 128]; a flat patch gives 0.
    int32_t matchNCC(const NCCPatch8x8& other) const;

    const unsigned char* getPixels() const { return pixels; }
    int32_t getSum() const { return sum; }
    int32_t getSquaredSum() const { return squaredSum; }
    int64_t getInvNorm() const { return invNorm; }
    uint8_t getFlags() const { return flags; }

    static constexpr uint8_t SUMS_VALID = 1;
    static constexpr uint8_t NORM_VALID = 2;

private:
    unsigned char pixels[64];
    mutable int32_t sum = 0;
    mutable int32_t squaredSum = 0;
    mutable int64_t invNorm = 0;
    mutable uint8_t flags = 0;
};

} // namespace CV
} // namespace AR
