// The images of a source keyframe: shared while the mapper adds the keyframe,
// private copies (or nothing) once it is finalised, float metres for depth.
#include "SLAM/SourceKeyframe.h"

#include "AR/Common/Logger.h"

#include <cstdint>
#include <cstring>

namespace SLAM {

// The flag is what makes finalizeImage take a copy; a null image leaves it off, so there is
// nothing to copy later.
void SourceKeyframe::setDepthImage(const AR::Common::Image* image) {
    depthImage = image;
    depthImageShared = image != nullptr;
}

void SourceKeyframe::setColorImage(const AR::Common::Image* image) {
    colorImage = image;
    colorImageShared = image != nullptr;
}

// A copy is made when the image is wanted, present and marked shared; otherwise the pointer is
// dropped. The flag is cleared on both paths, as nothing of the caller's is held afterwards.
void SourceKeyframe::finalizeImage(ImageConstPtr& image, bool& shared, bool keep) {
    if (keep && shared && image) {
        AR::Common::Image::Ptr copy =
            AR::Common::Image::create(image->getSize(), image->getFormat(), image->getAlignment(), 0);
        if (copy && copy->copyPixels(*image))
            image = copy;
        else
            image.reset(); // no copy: the caller's image must not stay with the keyframe
    } else {
        image.reset();
    }
    shared = false;
}

// The finalized flag lets the copying run once, so keep arguments passed to a later call have no
// effect. The depth conversion lies outside that guard and is tried at each call. True does not
// prove that a depth image exists: a dropped one also passes makeDepthImageFloat.
bool SourceKeyframe::finalize(bool keepDepth, bool keepColor) {
    if (!finalized) {
        if (cameraImageShared && cameraImage) {
            cameraImage = AR::CV::ImageStackT::create(*cameraImage);
            cameraImageShared = false;
        }
        finalizeImage(depthImage, depthImageShared, keepDepth);
        finalizeImage(colorImage, colorImageShared, keepColor);
        finalized = true;
    }
    return makeDepthImageFloat();
}

// Having no depth image, or one that is float already, counts as success, so repeated calls do no
// work.
bool SourceKeyframe::makeDepthImageFloat() {
    if (!depthImage || depthImage->getFormat() == AR::Common::DEPTH_FLOAT)
        return true;
    if (depthImage->getFormat() != AR::Common::DEPTH_USHORT) {
        AR_LOG_ERROR("SourceKeyframe::makeDepthImageFloat(): Depth image is in unsupported format");
        return false;
    }
    const AR::Common::Image& src = *depthImage;
    AR::Common::Image::Ptr dst =
        AR::Common::Image::create(src.getSize(), AR::Common::DEPTH_FLOAT, AR::Common::MEMORY_ALIGNMENT_16, 0);
    if (!dst || !dst->getData() || !src.getData()) {
        AR_LOG_ERROR("SourceKeyframe::makeDepthImageFloat(): no float depth image of %d x %d", src.getWidth(),
                     src.getHeight());
        return false;
    }
    // Row by row: either image may pad its rows.
    const int w = src.getWidth(), h = src.getHeight();
    for (int y = 0; y < h; ++y) {
        const unsigned char* srcRow = src.getData() + size_t(y) * src.getStride();
        unsigned char* dstRow = dst->getData() + size_t(y) * dst->getStride();
        for (int x = 0; x < w; ++x) {
            uint16_t mm;
            std::memcpy(&mm, srcRow + size_t(x) * 2, 2);
            // A stored 1500 becomes 1.5 and the largest value, 65535, becomes 65.535; 0 stays 0.
            const float metres = float(mm) * 0.001f;
            std::memcpy(dstRow + size_t(x) * 4, &metres, 4);
        }
    }
    // Replaced after the last row, so an early return above leaves the former image in place.
    depthImage = dst;
    return true;
}

void SourceKeyframe::cloneCameraImage(const ImagePyramid& pyramid) {
    if (cameraImage)
        cameraImage->clone(pyramid);
}

void SourceKeyframe::clearCameraImage() {
    if (!cameraImage)
        return;
    // The stack is kept and overwritten with levels of 0 by 0 pixels, which is why
    // isCamerImageEmpty looks at the size of level 0 as well as at the pointer.
    ImagePyramid empty;
    empty.setup(4, 0.5f, false, AR::CV::CamImageId());
    for (int i = 0; i < empty.numLevels(); ++i)
        empty.level(i).allocPixels(AR::Math::Vec2I(0, 0));
    cloneCameraImage(empty);
}

// Without a camera image, out stays as the caller passed it.
void SourceKeyframe::getImagePyramid(ImagePyramid& out) const {
    if (!cameraImage)
        return;
    const AR::CV::ImageStackT& stack = *cameraImage;
    out.setup(int(stack.numLevels()), 0.5f, false, AR::CV::CamImageId());
    for (int i = 0; i < out.numLevels(); ++i) {
        const AR::CV::Image8& from = stack.level(uint32_t(i));
        AR::CV::Image8& to = out.level(i);
        to.setFormat(from.getFormat() == AR::Common::PIXEL_FORMAT_UNSET ? AR::Common::GRAYSCALE : from.getFormat());
        // When allocPixels returns false the pixels are skipped, but the timestamp and camera id
        // are still copied.
        if (to.allocPixels(from.size(), AR::Common::MEMORY_ALIGNMENT_16, false))
            to.copyPixelsFrom(from);
        to.setDataTimestamp(from.getDataTimestamp());
        to.setCamId(from.getCamId());
    }
}

bool SourceKeyframe::isCamerImageEmpty() const {
    if (!cameraImage || cameraImage->numLevels() == 0)
        return true;
    const AR::CV::Image8& base = cameraImage->level(0);
    return base.width() == 0 || base.height() == 0;
}

} // namespace SLAM
