// NewRelocator::ImageProcessor: the 8-bit half-scale pyramid that the
// detector, the describers and the 36-byte extractors work on.
#pragma once

#include "AR/CV/Image/Image.h"

#include <memory>

namespace NewRelocator {

class ImageProcessor {
public:
    // levels capped at 8, each half the size of the one before; level 0 a copy.
    static std::unique_ptr<AR::CV::ImagePyramid<unsigned char, 8>> toImagePyramid8(const AR::CV::Image8& image,
                                                                                   int levels);
};

} // namespace NewRelocator
