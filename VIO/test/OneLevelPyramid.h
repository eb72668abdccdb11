// A frame of camera 0 whose pyramid has one level: a copy of the image (with
// the given time stamp), so the coarsest level is the image itself.
#pragma once

#include "Common/VIO/ImgPyramids.h"

namespace VIO {
namespace Testing {

inline ImgPyramids oneLevelPyramid(AR::CV::Image8 image, int64_t timestamp = AR::Common::UNINIT_TIMESTAMP) {
    image.setDataTimestamp(timestamp);
    ImgPyramids p;
    p.setup(1);
    p.mImgPyrVector[0]->setup(1, 0.5f, true, AR::CV::CamImageId("left"));
    p.mImgPyrVector[0]->setImage(image);
    return p;
}

} // namespace Testing
} // namespace VIO
