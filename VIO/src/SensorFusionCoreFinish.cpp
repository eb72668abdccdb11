// The update finish: results, output pose, relocalisation state machine.
#include "VIO/SensorFusionCore.h"

namespace VIO {

void SensorFusionCore::updateSensorFusionResults(bool) {
    // placeholder: finish
}

SE3Pose SensorFusionCore::getPose_cs() const {
    // placeholder: finish
    return SE3Pose();
}

SE3Pose SensorFusionCore::getPose_oc(const SE3Pose&) const {
    // placeholder: finish
    return SE3Pose();
}

void SensorFusionCore::selectOutputPose() {
    // placeholder: finish
}

void SensorFusionCore::updateFinish(const ImgPyramids&, bool, TrackingStatus& status) {
    // placeholder: finish
    status = mResults.trackingStatus;
}

IVIORelocator::Result SensorFusionCore::updateRelocator(const ImgPyramids&) {
    // placeholder: finish
    return IVIORelocator::FAILED;
}

void SensorFusionCore::resetFromRelocalization() {
    // placeholder: finish
}

int SensorFusionCore::getNumTrackedMapPoints(const ImgPyramids&) {
    // placeholder: finish
    return 0;
}

void SensorFusionCore::updateHRP() {
    // placeholder: finish
}

void SensorFusionCore::updateDebugData(const ImgPyramids&, bool) {
    // placeholder: finish
}

} // namespace VIO
