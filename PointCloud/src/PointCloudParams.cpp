/*
 * Reads the point cloud settings from the PointCloud child of the configuration, after the
 * tracker's settings from the node itself. A missing key leaves its field at the value it had,
 * while a malformed one, or a numLevels out of range, makes init() return false. isInit is set
 * only at the very end, and init() is meant to succeed once per object.
 */
#include "PointCloud/PointCloudParams.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

namespace PointCloud {

namespace {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

// Stops at the first key that is present but malformed.
class KeyReader {
public:
    explicit KeyReader(const ConfigNode& node) : mNode(node) {}
    template <typename T>
    bool operator()(const char* key, T& field) {
        // Once a key has failed, later reads leave their fields alone.
        if (mFailed) return false;
        if (mNode.ifExistsGetDescendentAttribute(key, field, "") == ParseResult::ParseError) mFailed = true;
        return !mFailed;
    }

private:
    const ConfigNode& mNode;
    bool mFailed = false;
};

} // namespace

bool PointCloudParams::init(const ConfigNode& configNode) {
    AR_ASSERT(!isInit);
    AR_ASSERT(mTrackerParams.init(configNode));

    // Stands in for a missing child, so that the reads below still run and simply find no keys. It
    // is declared at this level because node and read refer to it until the end.
    const ConfigNode empty;
    const ConfigNode* found = configNode.getChild("PointCloud");
    const ConfigNode& node = found ? *found : empty;
    AR_LOG_DEBUG("configNode %s has %zu children", configNode.getName().c_str(), configNode.getNumChildren());
    AR_LOG_DEBUG("pointCoudNode %s has %zu children", node.getName().c_str(), node.getNumChildren());

    KeyReader read(node);
    // The chain ends at the first failure, with the fields before it possibly changed. Ranges are
    // mostly tested elsewhere: a voxelSize of 0 is refused by PointCloudFeaturePoints::init() and
    // a runFrequency of 0 by PointCloudThread::init().
    if (!read("PointCloudConfig.runFrequency", PointCloudConfig.runFrequency) ||
        !read("PointCloudConfig.voxelSize", PointCloudConfig.voxelSize) ||
        !read("PointCloudConfig.maxNumVoxels", PointCloudConfig.maxNumVoxels) ||
        !read("PointCloudConfig.maxDepth", PointCloudConfig.maxDepth) ||
        !read("PointCloudConfig.minDepth", PointCloudConfig.minDepth) ||
        !read("PointCloudConfig.debugLogging", PointCloudConfig.debugLogging) ||
        !read("PointCloudConfig.logDir", PointCloudConfig.logDir) ||
        !read("Logging.logToJSON", Logging.logToJSON) || !read("Logging.JSONfilename", Logging.JSONfilename) ||
        !read("KeypointDetector.harrisThreshold", KeypointDetector.harrisThreshold) ||
        !read("KeypointDetector.maxPoints", KeypointDetector.maxPoints) ||
        !read("KeypointDetector.numLevels", KeypointDetector.numLevels))
        return false;
    // Taken as unsigned, so that a negative count is out of range as well.
    if (static_cast<uint32_t>(KeypointDetector.numLevels) > 2) {
        // For example -1 becomes 4294967295 in the test and ends here, while 0, 1 and 2 pass.
        AR_LOG_ERROR("Parameter KeypointDetector.numLevels=%f out of range 0...2.",
                     static_cast<double>(KeypointDetector.numLevels));
        return false;
    }
    if (!read("KeypointDetector.fastThresholdLevel2", KeypointDetector.fastThresholdLevel2) ||
        !read("KeypointDetector.fastThresholdLevel1", KeypointDetector.fastThresholdLevel1) ||
        !read("KeypointDetector.fastThresholdLevel0", KeypointDetector.fastThresholdLevel0) ||
        !read("Visualize.enabled", Visualize.enabled) || !read("Visualize.saveBinary", Visualize.saveBinary) ||
        !read("Visualize.saveToFile", Visualize.saveToFile) || !read("Visualize.path", Visualize.path))
        return false;
    isInit = true;
    return true;
}

} // namespace PointCloud
