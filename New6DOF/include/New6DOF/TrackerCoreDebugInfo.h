// A frame's debug images: up to four sets ("Stereo", "Tracking",
// "FullTracks", "Keypoints"), each a colour copy of the frame's camera images
// on which the tracking stages draw what they did, made only when its
// Logging switch is on (with the defaults nothing is made, drawn or written).
// A set writes one PNG per camera into "Logging.debugOutput" when its last
// reference goes, named from the frame time, the camera and the set.
// Drawn by the frame's stages (also from pool workers); no lock.
#pragma once

#include "New6DOF/New6DOFParams.h"
#include "New6DOF/PointWithSqrtInfo.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/FlatMap.h"
#include "Common/VIO/ImgPyramids.h"

#include <memory>
#include <string>

namespace New6DOF {

class DebugImages : public AR::Common::FlatMap<AR::CV::CamImageId, AR::CV::Image<AR::CV::Pixel24>> {
public:
    // An empty set that writes nothing.
    DebugImages() = default;
    // A grey-to-colour copy of every image of the frame.
    DebugImages(const New6DOFParams& params, const VIO::CamImageMap& images, const std::string& name);
    ~DebugImages();
    DebugImages(const DebugImages&) = delete;
    DebugImages& operator=(const DebugImages&) = delete;

    // "<debugOutput>/Time=%.3fs-<camera>-<name>.png" ("Time?" unset); the
    // camera name with separators and ".." made harmless.
    std::string fileName(const AR::CV::CamImageId& cam) const;

    TimeStamp timestamp = -1;
    std::string name;
    const New6DOFParams* params = nullptr;
};

using DebugImagePtr = std::shared_ptr<DebugImages>;
using FrameDebugInfoPtr = AR::CV::Image<AR::CV::Pixel24>*;

struct TrackerCoreDebugInfo {
    // All four sets empty.
    TrackerCoreDebugInfo() = default;
    // The sets the Logging switches ask for.
    TrackerCoreDebugInfo(const New6DOFParams& params, const VIO::CamImageMap& images);

    DebugImagePtr stereoImages;
    DebugImagePtr trackingImages;
    DebugImagePtr fullTracksImages;
    DebugImagePtr keypointImages;
};

} // namespace New6DOF
