#include "SLAM/Mapper/PointsFromDepth.h"

#include "SLAM/SourceKeyframe.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/Image.h"
#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

// The depth image as a read-only view of its own size and stride.
template <class PIXELFMT>
void viewOf(const AR::Common::Image& image, AR::CV::Image<const PIXELFMT>& view) {
    view.setView(reinterpret_cast<const PIXELFMT*>(image.getData()),
                 AR::Math::Vec2I(image.getWidth(), image.getHeight()), int(image.getStride() / sizeof(PIXELFMT)),
                 image.getHeight());
}

} // namespace

PointsFromDepth::PointsFromDepth(Config_Vesk& config)
    : depthMinDistance(config.SLAM.Mapper.PointsFromDepth.depthMinDistance),
      depthMaxDistance(config.SLAM.Mapper.PointsFromDepth.depthMaxDistance),
      depthMapCamRelAngle(config.SLAM.Mapper.PointsFromDepth.depthMapCamRelAngle) {
    points.adjustBlock(1024);
}

PointsFromDepth::~PointsFromDepth() = default;

void PointsFromDepth::setCamera(const CameraPtr& cam) {
    camera = cam;
    depthCamera = cam;
}

bool PointsFromDepth::process(const Vec2FVector& keypoints, const SourceKeyframe& keyframe) {
    if (!keyframe.getCameraImage() || keyframe.getCameraImage()->numLevels() == 0) {
        AR_LOG_ERROR("PointsFromDepth::process: keyframe.getCameraImage() is NULL");
        return false;
    }
    const SourceKeyframe::ImageConstPtr depth = keyframe.getDepthImage();
    if (!depth) {
        AR_LOG_ERROR("PointsFromDepth::process: keyframe's depthImage is NULL");
        return false;
    }
    if (!camera) {
        AR_LOG_ERROR("PointsFromDepth::process: no camera");
        return false;
    }
    const AR::CV::Image8& grey = keyframe.getCameraImage()->level(0);
    AR_LOG_VERBOSE("PointsFromDepth::process: %zu pts, keyframe with %zu levels", size_t(windowPoints.size()),
                   size_t(keyframe.getCameraImage()->numLevels()));
    // Empty images give a factor that is not a number, refused with the others.
    const float factor = grey.width() > 0 && depth->getWidth() > 0 && depth->getHeight() > 0
                             ? float(depth->getWidth()) / float(grey.width())
                             : std::nanf("");
    if (!(factor >= 0.125f && factor <= 1.0f)) {
        AR_LOG_ERROR("PointsFromDepth::process: Invalid image factor of %f. Depth is %dx%d. Gray is %dx%d",
                     double(factor), depth->getWidth(), depth->getHeight(), grey.width(), grey.height());
        return false;
    }
    points.clear();
    if (points.capacity() < keypoints.size())
        points.adjustBlock(keypoints.size());
    const AR::Math::Vec2F size = camera->getSize();
    depthCamera = AR::CV::changeSize(*camera, AR::Math::Vec2F(factor * size[0], factor * size[1]));
    const Pose& cameraToWorld = keyframe.getInversePose();
    if (depth->getFormat() == AR::Common::DEPTH_USHORT) {
        AR_LOG_VERBOSE("PointsFromDepth::process: FORMAT_DEPTH_USHORT image");
        AR::CV::Image<const unsigned short> view;
        viewOf(*depth, view);
        fillPointsFromDepthAndCoords(view, grey, cameraToWorld, keyframe.getId(), keypoints);
    } else if (depth->getFormat() == AR::Common::DEPTH_FLOAT) {
        AR_LOG_VERBOSE("PointsFromDepth::process: FORMAT_DEPTH_FLOAT image");
        AR::CV::Image<const float> view;
        viewOf(*depth, view);
        fillPointsFromDepthAndCoords(view, grey, cameraToWorld, keyframe.getId(), keypoints);
    } else {
        AR_LOG_ERROR("PointsFromDepth::process: image of unknown format %d", int(depth->getFormat()));
        return false;
    }
    AR_LOG_VERBOSE("PointsFromDepth::process: %d points", int(points.size()));
    return true;
}

} // namespace Mapper
} // namespace SLAM
