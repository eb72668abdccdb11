// The point cloud's processing: per sampled frame the pyramids of the two
// tracking cameras (caller's thread), keypoints of camera 0 matched into
// camera 1 for their depth and handed with the frame's pose to the voxel
// store (worker); on request the points copied out or drawn as a glTF scene.
//
// The point-cloud thread decides who may call what when: setupPointCloud
// only while idle, detectPoints only on the worker while busy, the readers
// only outside busy periods.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "Common/VIO/DebugDataBuffer.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/PointCloud.h"
#include "PointCloud/PointCloudFeaturePoints.h"
#include "PointCloud/PointCloudKeypointDetector.h"
#include "PointCloud/PointCloudParams.h"
#include "VIO/CalibrationResult.h"
#include "VIO/FrameTime.h"
#include "VIO/Stereo.h"
#include "tracker_6dof.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace PointCloud {

class PointCloudCore {
public:
    static constexpr size_t MAX_NUM_CAMERAS = 2;

    // Each failing step logs and returns false; what the earlier steps made stays.
    bool init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration);

    // Builds both pyramids now and keeps the pose and the frame time.
    void setupPointCloud(const VIO::CamImageMap& images, const std::vector<AR::CV::CamImageId>& camIds,
                         const VIO::SE3Pose& pose, const VIO::FrameTime& frameTime);
    void detectPoints();

    void getPointCloud(VIO::PointCloud& cloud) const;
    // Bytes of debug scene written into the buffer; 0 unless bit 29 asks for
    // it and "Visualize.enabled" is on.
    size_t writeDebugData(const VIO::DebugDataBuffer& buffer);
    size_t writeGLTF(const VIO::DebugDataBuffer& buffer);

    const PointCloudParams& params() const { return mParams; }
    const PointCloudFeaturePoints* featurePoints() const { return mFeaturePoints.get(); }
    const AR::Common::Vector<VIO::Stereo::StereoFeatureMatch>& matches() const { return mMatches; }

private:
    std::unique_ptr<PointCloudKeypointDetector> mKeypointDetector;
    std::unique_ptr<VIO::Stereo> mStereo;
    std::unique_ptr<PointCloudFeaturePoints> mFeaturePoints;
    PointCloudParams mParams;
    VIO::FrameTime mFrameTime;
    VIO::CalibrationResult mCalibration;
    AR::Common::Vector<VIO::Stereo::StereoFeatureMatch> mMatches;
    VIO::ImgPyramids mPyramids;
    VIO::SE3Pose mPose;
    VIO::TaskPerCameraVector mPyramidTasks;
    std::vector<tracker_6dof_mappoint> mScenePoints;
};

} // namespace PointCloud
