/*
 * Finds keypoints in one image pyramid and turns them into entries for the stereo matching. init()
 * copies the parameters into the detector's configuration and must run before detectKeypoints(),
 * which detects, selects with the help of the scores and converts, in that order.
 */
#include "PointCloud/PointCloudKeypointDetector.h"

#include "PointCloud/PointCloudParams.h"

namespace PointCloud {

bool PointCloudKeypointDetector::init(const PointCloudParams& params) {
    AR::CV::FASTHarris::CONFIG& c = mConfig;
    c.mode = params.KeypointDetector.keypointExtractionMode;
    c.numLevels = params.KeypointDetector.numLevels;
    c.fastThresholdLevel2 = params.KeypointDetector.fastThresholdLevel2;
    c.fastThresholdLevel1 = params.KeypointDetector.fastThresholdLevel1;
    c.fastThresholdLevel0 = params.KeypointDetector.fastThresholdLevel0;
    c.harrisThreshold = params.KeypointDetector.harrisThreshold;
    c.maxPointsPerCell = -1;
    c.maxPoints = params.KeypointDetector.maxPoints;
    // Works on the filled configuration, so it stands after the assignments and before the
    // detector is built from it.
    VIO::SensorFusionKeypointDetector::setDynamicThresholds(c);
    mDetector = new VIO::SensorFusionKeypointDetector(c);
    return true;
}

void PointCloudKeypointDetector::detectKeypoints(const VIO::SensorFusionParameters& params,
                                                 const VIO::ImgPyramid8UWithIdx& pyramid,
                                                 VIO::Stereo::StereoFeatureMatchVector& matches) {
    // Emptied so that the picks of the last frame are not matched again.
    mSelected.clear();
    mDetector->detect(pyramid, mStats, true);
    selectSortedKeypoints(&params, mDetector->getScores(), mDetector->getKeypoints(), mSelected, pyramid);
    setupFeaturesToMatch(0, mSelected, &params, matches);
}

} // namespace PointCloud
