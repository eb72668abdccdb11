// The sensor-fusion core: object, lifecycle, frame pipeline and frame checks.
#include "VIO/SensorFusionCore.h"

#include "AR/Common/Logger.h"

namespace VIO {

// placeholder: core (the bodies below are replaced by the lifecycle and pipeline)

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
SensorFusionCore::createMethod(const AR::Common::ConfigNode& config, const CalibrationResult& calibration,
                               const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem) {
    std::unique_ptr<SensorFusionCore> core(new SensorFusionCore());
    if (!core->init(config, calibration, camIds, sharedMem))
        return nullptr;
    return core;
}

SensorFusionCore::SensorFusionCore()
    : mCameras(AR::CV::CalibrationInfo()), mSlidingWindowCameras(AR::CV::CalibrationInfo()),
      mInStateFeatureManager(mStateManager, mCameras), mOutStateFeatureManager(mStateManager),
      mEkfManager(mStateManager) {}

SensorFusionCore::~SensorFusionCore() = default;

void SensorFusionCore::DebugUpdateStatus::updateStats(bool, STATSTATE) {}
SensorFusionCore::DebugUpdateStatus::~DebugUpdateStatus() = default;

bool SensorFusionCore::init(const AR::Common::ConfigNode&, const CalibrationResult&,
                            const TrackerInterface::CamIdView&, TrackerInterface::SharedMemBlocks*) {
    return false;
}
bool SensorFusionCore::imuUpdate(const TrackerInterface::Measurement&, const TrackerInterface::Measurement&,
                                 HRpose&) {
    return true;
}
bool SensorFusionCore::cameraUpdate(const CamImageMap&, TrackingStatus&) { return true; }
int32_t SensorFusionCore::writeDebugData(DebugDataBuffer&) const { return 0; }
bool SensorFusionCore::suspendTracking(TrackingStatus::TrackingQuality&) { return false; }
bool SensorFusionCore::resumeTracking(TrackingStatus::TrackingQuality&) { return false; }
bool SensorFusionCore::isTrackingSuspended() const { return mVIOState == VIOSTATE_SUSPENDED; }

bool SensorFusionCore::initMembers(const FullStereoCameraCalibration&) { return false; }
bool SensorFusionCore::initCameraCalibration(const CalibrationResult&, const TrackerInterface::CamIdView&) {
    return false;
}
bool SensorFusionCore::loadDeviceCalibration(const CalibrationResult&, const TrackerInterface::CamIdView&) {
    return false;
}
bool SensorFusionCore::initMapperAndRelocator(TrackerInterface::SharedMemBlocks*) { return true; }
void SensorFusionCore::resetStateAndCovariance() {}
void SensorFusionCore::reset(bool) {}
void SensorFusionCore::setStateUninitialized() {}
void SensorFusionCore::updateRollingShutterCorrector() {}
void SensorFusionCore::updateStatState(STATSTATE) {}
void SensorFusionCore::testForStationaryByDirectPatchMatch(const ImgPyramids&) {}
bool SensorFusionCore::isTracking(bool) const { return false; }
bool SensorFusionCore::setVIOState(VIOState next) {
    mVIOState.mValue = next;
    return true;
}
void SensorFusionCore::applyPendingQualityEdit() {}
int SensorFusionCore::countDebugFrame() { return 0; }

void SensorFusionCore::setupPyramids(const ImgPtrVector&) {}
bool SensorFusionCore::predict(const ImgPyramids&, bool&) { return false; }
bool SensorFusionCore::update(const ImgPyramids&, bool, TrackingStatus&) { return true; }
bool SensorFusionCore::updatePrepare(const ImgPyramids&, int& added) {
    added = 0;
    return false;
}
bool SensorFusionCore::testForStationary(const ImgPyramids&) { return false; }
void SensorFusionCore::flagTrackingErrors(const ImgPyramids&) {}
int SensorFusionCore::calcImgMean(const ImgPyramids&) { return 0; }

bool SensorFusionCore::validateInput(const ImgPyramids&, int&) const { return false; }
void SensorFusionCore::validateOutput(const ImgPyramids&, int, uint64_t) const {}

void setMappingFactories(const MappingFactories&) {}
MappingFactories getMappingFactories() { return MappingFactories(); }

} // namespace VIO
