// SLAM::InputFrameImages: the images of one frame as the keyframe creator
// receives them: each camera's pyramid (referred to, not copied) and its list
// of shared images (the list copied, the images shared), and two raw images
// that may be null.
#pragma once

#include "SLAM/Types.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/Image.h"

namespace SLAM {

struct InputFrameImages {
    InputFrameImages(const ImagePyramid& firstPyramid, const AR::Common::ImageConstPtrVector& firstImages,
                     const ImagePyramid& secondPyramid, const AR::Common::ImageConstPtrVector& secondImages,
                     const AR::Common::Image* firstRaw = nullptr, const AR::Common::Image* secondRaw = nullptr)
        : pyramid0(firstPyramid), images0(firstImages), pyramid1(secondPyramid), images1(secondImages),
          raw0(firstRaw), raw1(secondRaw) {}

    const ImagePyramid& pyramid0;
    AR::Common::ImageConstPtrVector images0;
    const ImagePyramid& pyramid1;
    AR::Common::ImageConstPtrVector images1;
    const AR::Common::Image* raw0;
    const AR::Common::Image* raw1;
};

} // namespace SLAM
