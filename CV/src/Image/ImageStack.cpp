#include "AR/CV/Image/ImageStack.h"

#include "AR/CV/Image/ImageOps.h"

namespace AR {
namespace CV {

namespace {

// Back to an empty level that owns nothing: a view lets go of its image, an
// owned buffer is freed. (Assigning an empty image would keep either.)
void resetLevel(Image8& level) {
    Image8 empty;
    level.swap(empty);
}

// dst becomes an owned, 16-byte aligned copy of src's pixels, size, format,
// time stamp and camera id. A view is detached first, so that foreign pixels
// are never written.
void copyLevel(const Image8& src, Image8& dst) {
    if (!dst.isOwner() || src.width() == 0 || src.height() == 0)
        resetLevel(dst);
    if (src.width() > 0 && src.height() > 0 && dst.allocPixels(src.size(), Common::MEMORY_ALIGNMENT_16, false))
        dst.copyPixelsFrom(src);
    dst.setFormat(src.getFormat());
    dst.setDataTimestamp(src.getDataTimestamp());
    dst.setCamId(src.getCamId());
}

} // namespace

ImageStackT::Ptr ImageStackT::create(const Pyramid& pyramid) {
    Ptr stack(new ImageStackT());
    stack->mNumLevels = uint32_t(pyramid.numLevels());
    for (uint32_t i = 0; i < stack->mNumLevels; ++i)
        copyLevel(pyramid.level(int(i)), stack->mLevels[i]);
    return stack;
}

ImageStackT::Ptr ImageStackT::create(const Common::ImageConstPtrVector& images) {
    Ptr stack(new ImageStackT());
    const uint32_t n = images.size() < MAX_LEVELS ? images.size() : MAX_LEVELS;
    stack->mNumLevels = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (!images[i])
            continue;
        // The view only reads; set takes the reference that keeps the pixels alive.
        stack->mLevels[i].set(Common::SmartPtr<Common::Image>(const_cast<Common::Image*>(images[i].get())));
    }
    return stack;
}

ImageStackT::Ptr ImageStackT::create(const ImageStackT& other) {
    Ptr stack(new ImageStackT());
    stack->mNumLevels = other.mNumLevels;
    for (uint32_t i = 0; i < other.mNumLevels; ++i)
        copyLevel(other.mLevels[i], stack->mLevels[i]);
    return stack;
}

ImageStackT::Ptr ImageStackT::createWithOwnership(Image8& image, int numLevels) {
    if (numLevels < 0 || numLevels > int(MAX_LEVELS))
        return Ptr();
    Ptr stack(new ImageStackT());
    stack->mNumLevels = uint32_t(numLevels);
    if (numLevels == 0)
        return stack;
    for (int i = 1; i < numLevels; ++i) {
        // Halve from the caller's image for level 1 so that a failure leaves it untouched.
        const Image8& above = i == 1 ? image : stack->mLevels[i - 1];
        Image8& below = stack->mLevels[i];
        if (!ImageOps::downScaleToHalf(above, below))
            return Ptr();
        below.setFormat(above.getFormat());
        below.setDataTimestamp(image.getDataTimestamp());
        below.setCamId(image.getCamId());
    }
    stack->mLevels[0].swap(image);
    return stack;
}

void ImageStackT::clone(const Pyramid& pyramid) {
    const uint32_t n = uint32_t(pyramid.numLevels());
    // Levels past the new count hold no pixels either.
    for (uint32_t i = n; i < mNumLevels; ++i)
        resetLevel(mLevels[i]);
    mNumLevels = n;
    for (uint32_t i = 0; i < n; ++i)
        copyLevel(pyramid.level(int(i)), mLevels[i]);
}

void ImageStackT::cloneRef(Pyramid& pyramid) const {
    pyramid.setup(int(mNumLevels), 0.5f, false, CamImageId());
    for (int i = 0; i < pyramid.numLevels(); ++i) {
        const Image8& from = mLevels[i];
        Image8& to = pyramid.level(i);
        // A view never writes: the pyramid is read by the detectors only.
        to.setView(const_cast<unsigned char*>(from.pixels()), from.size(), from.bufferSize()(0),
                   from.bufferSize()(1));
        to.setFormat(from.getFormat());
        to.setDataTimestamp(from.getDataTimestamp());
        to.setCamId(from.getCamId());
    }
}

const Image8& ImageStackT::level(uint32_t i) const { return const_cast<ImageStackT*>(this)->level(i); }

Image8& ImageStackT::level(uint32_t i) {
    if (!AR_CHECK(i < mNumLevels))
        return mLevels[0];
    return mLevels[i];
}

} // namespace CV
} // namespace AR
