// SLAM::InputFrameImages: the images of one frame on the keyframe path: per
// camera its image pyramid (referred to, not owned) and its list of shared
// images, then a depth and a colour image (either may be null). It holds one
// counted reference on every shared image it names, so the images outlive a
// keyframe request that is still queued.
#pragma once

#include "SLAM/Types.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/Image.h"
#include "AR/Common/RefCounter.h"

namespace SLAM {

struct InputFrameImages {
    using ImageConstPtr = AR::Common::SmartPtr<const AR::Common::Image>;

    InputFrameImages() = default;
    InputFrameImages(const ImagePyramid* pyramid0, const AR::Common::ImageConstPtrVector& images0,
                     const ImagePyramid* pyramid1, const AR::Common::ImageConstPtrVector& images1,
                     const AR::Common::Image* depth, const AR::Common::Image* color)
        : pyramid0(pyramid0), images0(images0), pyramid1(pyramid1), images1(images1), imgDepth(depth),
          imgColor(color) {}

    const ImagePyramid* pyramid0 = nullptr;
    AR::Common::ImageConstPtrVector images0;
    const ImagePyramid* pyramid1 = nullptr;
    AR::Common::ImageConstPtrVector images1;
    ImageConstPtr imgDepth;
    ImageConstPtr imgColor;

    const ImagePyramid* pyramid(int camera) const { return camera == 0 ? pyramid0 : pyramid1; }
    const AR::Common::ImageConstPtrVector& images(int camera) const { return camera == 0 ? images0 : images1; }
};

} // namespace SLAM
