// The point cloud's configuration: its own keys below the child "PointCloud"
// of the node it is given, plus a full set of the filter tracker's parameters
// (read from the same node) that the stereo matcher and the keypoint
// selection reuse. Filled once, on the thread that initialises the point
// cloud, and only read afterwards.
#pragma once

#include "VIO/SensorFusionParameters.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace PointCloud {

class PointCloudParams {
public:
    static constexpr uint8_t KEYPOINT_MODE_SCENE = 1;
    static constexpr uint8_t KEYPOINT_MODE_OBJECT = 2;

    // Keys are read in a fixed order; the first one present that does not
    // parse, or a detection level count above 2, ends the read with false
    // (the later keys keep their defaults). A second call reads over the
    // current values.
    bool init(const AR::Common::ConfigNode& configNode);

    struct {
        bool debugLogging = false;
        std::string logDir = "pointcloud_log/";
        uint32_t runFrequency = 100;
        float voxelSize = 0.1f;
        uint32_t maxNumVoxels = 1000;
        float minDepth = 0.0f;
        float maxDepth = 10.0f;
    } PointCloudConfig;

    struct {
        bool logToJSON = false;
        std::string JSONfilename = "pointcloud.json";
    } Logging;

    struct {
        uint8_t keypointExtractionMode = KEYPOINT_MODE_SCENE;  // no key
        int32_t harrisThreshold = 0;
        int32_t maxPoints = 300;
        int32_t numLevels = 2;
        int32_t fastThresholdLevel2 = 17;
        int32_t fastThresholdLevel1 = 60;
        int32_t fastThresholdLevel0 = 80;
    } KeypointDetector;

    // saveToFile and path are kept only: the debug scene takes its file switch
    // and folder from mTrackerParams.
    struct {
        bool enabled = false;
        bool saveBinary = false;
        bool saveToFile = false;
        std::string path = "pointcloud_viz";
    } Visualize;

    bool isInit = false;

    VIO::SensorFusionParameters mTrackerParams;
};

} // namespace PointCloud
