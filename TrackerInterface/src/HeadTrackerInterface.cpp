/*
 * Supplies the answers a tracker back-end inherits when it does not override an operation.
 * Initialisation, anchors and maps report failure or an empty result, while the point cloud and
 * suspension calls report success without touching their arguments.
 */
#include "TrackerInterface/HeadTrackerInterface.h"

namespace TrackerInterface {

bool HeadTrackerInterface::init(const AR::Common::ConfigNode&, const VIO::CalibrationResult&, const CamIdView&,
                                SharedMemBlocks*) {
    return false;
}

// The nil UUID stands for no anchor, since there is no bool result to carry the failure.
AR::Common::UUID HeadTrackerInterface::addAnchor(const AR::Math::SE3<float>&) const {
    return AR::Common::UUID::nilUUID;
}

bool HeadTrackerInterface::removeAnchor(const AR::Common::UUID&) const { return false; }

std::vector<VIO::AnchorPoint> HeadTrackerInterface::getAnchorData() const { return {}; }

bool HeadTrackerInterface::saveMap(FileMap::FMapData&) { return false; }

bool HeadTrackerInterface::loadMap(const FileMap::FMapData&) { return false; }

bool HeadTrackerInterface::saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) { return false; }

bool HeadTrackerInterface::loadAnchor(const AR::Common::UUID&, const FileMap::FMapData&,
                                      std::optional<AR::Math::SE3<float>>) {
    return false;
}

// True with the cloud left as the caller passed it, so success does not imply that points were
// written.
bool HeadTrackerInterface::getPointCloud(VIO::PointCloud&) const { return true; }

int32_t HeadTrackerInterface::writeDebugData(VIO::DebugDataBuffer&) const { return 0; }

bool HeadTrackerInterface::suspendTracking(VIO::TrackingStatus::TrackingQuality&) { return true; }

bool HeadTrackerInterface::resumeTracking(VIO::TrackingStatus::TrackingQuality&) { return true; }

// Stays false even after the default suspendTracking has answered true.
bool HeadTrackerInterface::isTrackingSuspended() const { return false; }

HeadTrackerInterface::~HeadTrackerInterface() = default;

} // namespace TrackerInterface
