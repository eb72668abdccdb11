#include "VIO/ImageMotionChecker.h"

#include "Common/VIO/ImgPyramids.h"

#include "AR/CV/Image/ImageOps.h"
#include "AR/Common/Logger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace VIO {

namespace {

// Squared gradient a pixel needs to count as textured, and the grey change
// up to which a textured pixel counts as unchanged.
constexpr int kTextureThreshold = 139;
constexpr int kUnchangedThreshold = 5;

unsigned int factorForSize(int w, int h) {
    if (w > 63 && h > 63 && w * h > 19999)
        return 4;
    if (w > 31 && h > 31 && w * h > 9999)
        return 2;
    return 1;
}

} // namespace

bool createSmallImage(const AR::CV::Image8& src, AR::CV::Image8& scratch, AR::CV::Image8& dst, unsigned int f) {
    if (f != 1 && f != 2 && f != 4) {
        AR_LOG_ERROR("Unsupported scale factor");
        AR_ASSERT(0 && "Unsupported scale factor");
        return false;
    }
    const AR::Math::Vec2I size(src.width() / int(f), src.height() / int(f));
    if (!scratch.allocPixels(size, AR::Common::MEMORY_ALIGNMENT_16, false))
        return false;
    bool ok = true;
    if (f == 1) {
        for (int y = 0; y < size(1); ++y)
            std::memcpy(scratch.pixels() + size_t(y) * scratch.stride(), src.pixels() + size_t(y) * src.stride(),
                        size_t(size(0)));
    } else if (f == 2) {
        ok = AR::CV::ImageOps::downScaleToHalf(src, scratch);
    } else {
        ok = AR::CV::ImageOps::downScaleToQuarter(src, scratch);
    }
    if (!ok) {
        // A size the factor does not divide: the scratch holds no image.
        AR_LOG_WARNING("createSmallImage: cannot scale a %dx%d image down by %u", src.width(), src.height(), f);
        return false;
    }
    scratch.swap(dst);
    return true;
}

int ImageMotionChecker::isMoving(const ImgPyramids& pyramids) {
    const int cameraIdx = 0;
    if (!AR_CHECK(pyramids.isAvailable(cameraIdx)))
        return NO_DECISION;
    const ImgPyramid& pyramid = *pyramids.mImgPyrVector[cameraIdx];
    const uint32_t current_size = uint32_t(pyramid.numLevels());
    if (!AR_CHECK(current_size>0))
        return NO_DECISION;
    const AR::CV::Image8& src = pyramid.level(int(current_size) - 1);
    const int w = src.width(), h = src.height();

    if (!mHasReference) {
        mHasReference = createSmallImage(src, mScratch, mReference, factorForSize(w, h));
        return NO_DECISION;
    }
    const int refW = mReference.width(), refH = mReference.height();
    const unsigned int f = refW > 0 ? unsigned(w / refW) : 0u;
    if (f != 1 && f != 2 && f != 4) {
        mHasReference = false;
        return NO_DECISION;
    }
    // The factor looks at the width only: a current image with fewer rows
    // would be read past its end, so it starts over too.
    if (!createSmallImage(src, mScratch, mCurrent, f) || mCurrent.width() < refW || mCurrent.height() < refH) {
        mHasReference = false;
        return NO_DECISION;
    }

    int64_t P = 0, T = 0, U = 0;
    const int rs = mReference.stride(), cs = mCurrent.stride();
    for (int y = 0; y + 1 < refH; ++y) {
        const unsigned char* r = mReference.pixels() + size_t(y) * rs;
        const unsigned char* c = mCurrent.pixels() + size_t(y) * cs;
        for (int x = 0; x + 1 < refW; ++x) {
            const int dy = int(r[x]) - int(r[x + rs]);
            const int dx = int(r[x]) - int(r[x + 1]);
            const bool textured = dx * dx + dy * dy > kTextureThreshold;
            T += textured;
            U += textured && std::abs(int(r[x]) - int(c[x])) <= kUnchangedThreshold;
        }
        P += refW - 1;
    }
    // T first: a grey scene has no textured pixel to divide by. Exact integer
    // forms of U / T < 0.999 and T / P >= 0.008.
    if (T <= 2 || 1000 * U < 999 * T) {
        mReference.swap(mCurrent);
        return MOVING;
    }
    if (1000 * T >= 8 * P)
        return STILL;
    mReference.swap(mCurrent);
    return MOVING;
}

} // namespace VIO
