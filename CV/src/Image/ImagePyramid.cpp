/*
 * Fills an image pyramid from one 8-bit image, each level half the size of the one above, and
 * copies whole pyramids. Level 0 becomes a copy, a view or a smoothed version of the input; the
 * rest follow in order, since each is halved from its predecessor. With smoothing, the halving
 * runs on a second, unsmoothed chain, so that blur does not build up from level to level. A failed
 * step while filling is logged and the work goes on.
 */
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageOps.h"

#include <rapvis_cv.h>

namespace AR {
namespace CV {
namespace {

void assertSuccess(const bool result) {
    if (!result)
        Common::logError("result", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// floor(n / 2) rounded up to even: a child buffer keeps room for one padding
// row or column where the half size is odd.
int evenHalf(int n) {
    // 10 gives 5 and then 6, 7 gives 3 and then 4, and 8 stays at 4.
    const int h = n / 2;
    return h + (h & 1);
}

// With smoothing the two parents differ: the buffer size comes from the smoothed level, the image
// size from the unsmoothed one.
bool reserveChild(const Image8& parentBuffer, const Image8& parentSize, Image8& child,
                  Common::MEMORY_ALIGNMENT alignment) {
    const Math::Vec2I& b = parentBuffer.bufferSize();
    // The roomy size is requested first and the true half size second, so the child ends with the
    // exact image size. The padding in downScaleToHalf acts only where the buffer is larger than
    // the image.
    if (!child.allocPixels(Math::Vec2I(evenHalf(b(0)), evenHalf(b(1))), alignment, false))
        return false;
    return child.allocPixels(Math::Vec2I(parentSize.width() / 2, parentSize.height() / 2), alignment, false);
}

bool gaussian(const Image8& src, Image8& dst, Common::MEMORY_ALIGNMENT alignment) {
    if (!dst.allocPixels(src.size(), alignment, false) || !src.pixels() || !dst.pixels())
        return false;
    return rvsFilterGaussian3x3u8_v2(src.pixels(), src.width(), src.height(), src.stride(), dst.pixels(),
                                     dst.stride(), 0) == 0;
}

// The view shares the pixels instead of copying them, so they must outlive it.
void viewOf(const Image8& image, Image8& view) {
    view.setView(const_cast<unsigned char*>(image.pixels()), image.size(), image.bufferSize()(0),
                 image.bufferSize()(1));
}

} // namespace

template <>
void ImagePyramid<unsigned char, 8>::setImage(const Image8& image, bool smooth, Common::MEMORY_ALIGNMENT alignment) {
    if (!AR_CHECK(!levels.empty()))
        return;
    for (auto& l : levels) {
        l.setCamId(image.getCamId());
        l.setDataTimestamp(image.getDataTimestamp());
    }
    const int n = numLevels();
    if (smooth) {
        unsmoothedLevels.resize(n);
        // The unsmoothed chain starts on the caller's own pixels; that image has to stay alive
        // while the chain is in use.
        viewOf(image, unsmoothedLevels[0]);
        assertSuccess(gaussian(image, levels[0], alignment));
        for (int i = 1; i < n; ++i) {
            Image8& u = unsmoothedLevels[i];
            assertSuccess(reserveChild(levels[i - 1], unsmoothedLevels[i - 1], u, alignment));
            // Halving needs even sides above: 40 x 30 gives 20 x 15, and a further level below
            // that is refused and logged.
            assertSuccess(ImageOps::downScaleToHalf(unsmoothedLevels[i - 1], u));
            assertSuccess(gaussian(u, levels[i], alignment));
        }
        return;
    }
    Image8& base = levels[0];
    if (copyInput) {
        // The image may be level 0 itself, already filled in place; then only the smaller levels
        // are rebuilt.
        if (&base != &image) {
            base.setFormat(image.getFormat());
            if (base.allocPixels(image.size(), alignment, false))
                base.copyPixelsFrom(image);
            else
                assertSuccess(false);
        }
    } else {
        viewOf(image, base);
    }
    for (int i = 1; i < n; ++i) {
        Image8& child = levels[i];
        assertSuccess(reserveChild(levels[i - 1], levels[i - 1], child, alignment));
        assertSuccess(ImageOps::downScaleToHalf(levels[i - 1], child));
    }
}

template <>
void ImagePyramid<unsigned char, 8>::clone(const ImagePyramid& other) {
    levels.resize(other.levels.size());
    if (&other != this) {
        const int nAlignment = 16;
        for (uint32_t i = 0; i < levels.size(); ++i) {
            Image8& l = levels[i];
            const Image8& o = other.levels[i];
            l.setFormat(o.getFormat());
            if (l.allocPixels(o.size(), Common::MEMORY_ALIGNMENT_16, false))
                l.copyPixelsFrom(o);
            l.setCamId(o.getCamId());
            l.setDataTimestamp(o.getDataTimestamp());
            // A width rounded up to a multiple of 16 passes: 20 becomes 32, which is below 20 +
            // 16.
            AR_ASSERT(levels[i].bufferSize()(0) < levels[i].size()(0) + (int)nAlignment);
        }
    }
    // Only the length of the unsmoothed chain is taken over, not its pixels; setImage fills the
    // chain anew when it smooths.
    unsmoothedLevels.resize(other.unsmoothedLevels.size());
    scale = other.scale;
    copyInput = other.copyInput;
}

} // namespace CV
} // namespace AR
