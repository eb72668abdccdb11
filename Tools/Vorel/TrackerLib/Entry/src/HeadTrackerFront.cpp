// The command thread's front in the library: the head-tracker front, with the
// device calibration loaded by the init command.
#include "VIO/SensorFusionCoreImpl.h"

#include "TrackerInterface/HeadTracker.h"
#include "VIO/CalibrationResult.h"

#include <atomic>
#include <mutex>

namespace VIO {

namespace {

class HeadTrackerFront final : public SensorFusionFront {
public:
    // Set once init succeeded; the map service asks without the entry layer's locks.
    bool hasBackEnd() const override { return mReady.load(); }
    bool initSFCore(const AR::Common::ConfigNode& config, const AR::Common::ConfigNode& device,
                    const CamIdView& camIds) override {
        CalibrationResult calibration;
        if (!calibration.loadCalibration(device, camIds) || !mTracker.init(config, calibration, camIds, nullptr))
            return false;
        mReady.store(true);
        return true;
    }
    bool cameraUpdate(const CamImageMap& images, TrackingStatus& status) override {
        return mTracker.cameraUpdate(images, status);
    }
    bool writeDebugData(const DebugDataBuffer& buffer) override {
        DebugDataBuffer request = buffer;
        return mTracker.writeDebugData(request) != 0;
    }
    TrackerInterface::HeadTracker* headTracker() override { return &mTracker; }

private:
    TrackerInterface::HeadTracker mTracker;
    std::atomic<bool> mReady{false};
};

std::mutex& singletonMutex() {
    static std::mutex m;
    return m;
}

std::weak_ptr<SensorFusionCoreImpl>& singleton() {
    static std::weak_ptr<SensorFusionCoreImpl> w;
    return w;
}

} // namespace

std::shared_ptr<SensorFusionCoreImpl> SensorFusionCoreImpl::instance() {
    std::lock_guard<std::mutex> lock(singletonMutex());
    if (std::shared_ptr<SensorFusionCoreImpl> live = singleton().lock())
        return live;
    auto made = std::make_shared<SensorFusionCoreImpl>(std::make_unique<HeadTrackerFront>());
    singleton() = made;
    return made;
}

std::shared_ptr<SensorFusionCoreImpl> SensorFusionCoreImpl::lookup() {
    std::lock_guard<std::mutex> lock(singletonMutex());
    return singleton().lock();
}

} // namespace VIO
