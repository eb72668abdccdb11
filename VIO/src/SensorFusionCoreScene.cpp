// Anchors, point cloud and the glTF debug scene.
#include "VIO/SensorFusionCore.h"

namespace VIO {

AR::Common::UUID SensorFusionCore::addAnchor(const AR::Math::SE3<float>&) const {
    // placeholder: finish
    return AR::Common::UUID::nilUUID;
}

bool SensorFusionCore::removeAnchor(const AR::Common::UUID&) const {
    // placeholder: finish
    return false;
}

std::vector<AnchorPoint> SensorFusionCore::getAnchorData() const {
    // placeholder: finish
    return {};
}

bool SensorFusionCore::getPointCloud(PointCloud&) const {
    // placeholder: finish
    return false;
}

int32_t SensorFusionCore::writeGLTF(DebugDataBuffer&) const {
    // placeholder: finish
    return 0;
}

} // namespace VIO
