// New6DOF::ImageData: one frame's 8-bit image pyramids, one per calibrated
// camera in calibration order (at most two), level 0 always a copy of the
// camera image so the object outlives the caller's frame. NCC mode gives
// NCC.levels levels, descriptor mode one. Objects come from the process-wide
// pool "ImageData" (make), are shared by the frame's stages and, for a
// keyframe, by the map, which shrinks them with compress.
//
// New6DOF::FullImageData is what the per-frame stages receive: the frame's
// image data and the core's CV-processor images. TarqSession and TarqImage
// are the attachment points of a hardware vision path; on this platform
// their operations do nothing.
//
// Threads: init runs under the pool's lock; afterwards the object is only
// read, except compress, which the map calls on the tracking thread.
#pragma once

#include "New6DOF/New6DOFParams.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/SmallVector.h"
#include "Common/VIO/ImgPyramids.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace New6DOF {

using Cameras = AR::CV::FullStereoCameraCalibration<float>;
using CamIdList = AR::Common::SmallVector<AR::CV::CamImageId, VIO::ImgPyramids::MAX_PYRAMIDS>;

class ImageData : public VIO::ImgPyramids {
public:
    // A pooled object filled by init (under the pool's lock); it goes back to
    // the pool when the last reference is released.
    static std::shared_ptr<ImageData> make(const Cameras& calibration, const New6DOFParams& params,
                                           const VIO::CamImageMap& images);

    // One pyramid per calibrated camera, then setImage.
    void init(const Cameras& calibration, const New6DOFParams& params, const VIO::CamImageMap& images);
    // Rebuilds the pyramids of the cameras present in images; an image of a
    // camera without a pyramid is reported and ignored.
    void setImage(const VIO::CamImageMap& images);
    // Pixel bytes held by all levels of all available pyramids.
    size_t numBytes() const;
    // Drops the pyramids of cameras not in keep and empties every level from
    // numLevels on in the others (the levels stay, at size 0); returns the
    // bytes released.
    size_t compress(const CamIdList& keep, int numLevels);
    // Pool hand-back: the pyramids keep their buffers for the next frame.
    void clear() {}
};

class TarqSession {
public:
    void init() {}
};

class TarqImage {
public:
    explicit TarqImage(TarqSession& /*session*/) : image(AR::Math::Vec2I(0, 0), 0) {}
    void setupTarqIm(const New6DOFParams& /*params*/, const AR::CV::Image8& /*image*/) {}

    AR::CV::Image8 image;
};

using TarqImages = std::vector<AR::Common::FlatMap<AR::CV::CamImageId, TarqImage>>;

struct FullImageData {
    explicit FullImageData(TarqImages& tarq) : tarqImages(tarq) {}

    // Attaches the frame to the CV-processor session: nothing on this platform.
    void set(const New6DOFParams& /*params*/, const std::shared_ptr<ImageData>& /*data*/, TarqSession& /*session*/) {}

    std::shared_ptr<ImageData> imageData;
    TarqImages& tarqImages;
};

// Level 0 of camId's pyramid in the frame; an empty image (after the report)
// when the frame has no image data, no pyramid or no level for that camera.
const AR::CV::Image8& getImage(const AR::CV::CamImageId& camId, const FullImageData& frame);

} // namespace New6DOF
