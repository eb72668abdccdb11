/*
 * Wraps one 8-bit image in a newly allocated pyramid, which the caller then owns.
 */
#include "NewRelocator/ImageProcessor.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

std::unique_ptr<AR::CV::ImagePyramid<unsigned char, 8>> ImageProcessor::toImagePyramid8(const AR::CV::Image8& image,
                                                                                         int levels) {
    AR_LOG_INFO("ImageProcessor::toOpencvMat - input image size %d x %d", image.width(), image.height());
    // A zero-sized image is refused here, before a pyramid is allocated.
    AR_ASSERT(image.width() > 0 && image.height() > 0);
    auto pyramid = std::make_unique<AR::CV::ImagePyramid<unsigned char, 8>>();
    // The level layout is set up before setImage supplies the pixels.
    pyramid->setup(levels, 0.5f, true, AR::CV::CamImageId());
    pyramid->setImage(image, false, AR::Common::MEMORY_ALIGNMENT_16);
    return pyramid;
}

} // namespace NewRelocator
