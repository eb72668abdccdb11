// The command thread's front in the library: the head-tracker front, with the
// device calibration loaded by the init command.
#include "VIO/SensorFusionCoreImpl.h"

#include "TrackerInterface/HeadTracker.h"
#include "VIO/CalibrationResult.h"

#include <atomic>
#include <condition_variable>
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

// Map-service calls in flight, under the singleton's mutex. Only the live
// object takes new holds, and a retiring one waits for these to end before a
// new object can be made (deinit and init exclude each other), so one count
// serves.
struct ServiceCalls {
    int inFlight = 0;
    std::condition_variable ended;
};

ServiceCalls& serviceCalls() {
    static ServiceCalls* calls = new ServiceCalls; // map calls may still end while statics are destroyed
    return *calls;
}

} // namespace

void SensorFusionCoreImpl::ServiceHold::release() {
    if (!mHeld)
        return;
    mHeld.reset();
    std::lock_guard<std::mutex> lock(singletonMutex());
    if (--serviceCalls().inFlight == 0)
        serviceCalls().ended.notify_all();
}

SensorFusionCoreImpl::ServiceHold SensorFusionCoreImpl::holdForService() {
    std::lock_guard<std::mutex> lock(singletonMutex());
    std::shared_ptr<SensorFusionCoreImpl> live = singleton().lock();
    if (!live)
        return ServiceHold();
    ++serviceCalls().inFlight;
    return ServiceHold(std::move(live));
}

void SensorFusionCoreImpl::retire() {
    std::unique_lock<std::mutex> lock(singletonMutex());
    if (singleton().lock().get() == this)
        singleton().reset();
    serviceCalls().ended.wait(lock, [] { return serviceCalls().inFlight == 0; });
}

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
