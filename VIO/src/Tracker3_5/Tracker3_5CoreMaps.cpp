// Anchors, maps, point cloud and debug scene of the Tracker 3.5 back-end.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/Logger.h"

namespace VIO {

AR::Common::UUID Tracker3_5Core::addAnchor(const AR::Math::SE3<float>&) const {
    AR_LOG_ERROR("Tracker3_5Core::addAnchor is not available in this build");
    return AR::Common::UUID::nilUUID;
}

bool Tracker3_5Core::removeAnchor(const AR::Common::UUID&) const {
    AR_LOG_ERROR("Tracker3_5Core::removeAnchor is not available in this build");
    return false;
}

std::vector<AnchorPoint> Tracker3_5Core::getAnchorData() const {
    AR_LOG_ERROR("Tracker3_5Core::getAnchorData is not available in this build");
    return {};
}

bool Tracker3_5Core::saveMap(FileMap::FMapData&) {
    AR_LOG_ERROR("Tracker3_5Core::saveMap is not available in this build");
    return false;
}

bool Tracker3_5Core::loadMap(const FileMap::FMapData&) {
    AR_LOG_ERROR("Tracker3_5Core::loadMap is not available in this build");
    return false;
}

bool Tracker3_5Core::saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) {
    AR_LOG_ERROR("Tracker3_5Core::saveAnchor is not available in this build");
    return false;
}

bool Tracker3_5Core::loadAnchor(const AR::Common::UUID&, const FileMap::FMapData&, std::optional<AR::Math::SE3<float>>) {
    AR_LOG_ERROR("Tracker3_5Core::loadAnchor is not available in this build");
    return false;
}

bool Tracker3_5Core::getPointCloud(PointCloud&) const {
    AR_LOG_ERROR("Tracker3_5Core::getPointCloud is not available in this build");
    return false;
}

int32_t Tracker3_5Core::writeDebugData(DebugDataBuffer&) const {
    AR_LOG_ERROR("Tracker3_5Core::writeDebugData is not available in this build");
    return 0;
}

} // namespace VIO
