// The point cloud's keypoints: a FAST/Harris detector configured from the
// point-cloud parameters, run on camera 0's pyramid; the selected keypoints
// become stereo match candidates of camera 0. One owner, one thread (the
// point-cloud worker).
#pragma once

#include "AR/CV/FASTHarris.h"
#include "AR/Common/RefCounter.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/KeypointDetector.h"
#include "VIO/SensorFusionKeypointDetector.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/Stereo.h"

namespace PointCloud {

class PointCloudParams;

class PointCloudKeypointDetector : public VIO::KeypointDetector {
public:
    // Builds a new detector on the parameters (replacing an earlier one); true.
    bool init(const PointCloudParams& params);
    // Appends one candidate per selected keypoint, best first.
    void detectKeypoints(const VIO::SensorFusionParameters& params, const VIO::ImgPyramid8UWithIdx& pyramid,
                         VIO::Stereo::StereoFeatureMatchVector& matches);

    const AR::CV::FASTHarris::CONFIG& config() const { return mConfig; }
    const KeypointVec& selectedKeypoints() const { return mSelected; }

private:
    AR::Common::SmartPtr<VIO::SensorFusionKeypointDetector> mDetector;
    AR::CV::FASTHarris::STATS mStats{};
    AR::CV::FASTHarris::CONFIG mConfig{};
    KeypointVec mSelected;
};

} // namespace PointCloud
