// The process-wide sensor-fusion object: a thread of its own ("SFCoreImpl")
// that runs initialisation, camera updates and debug-data requests one at a
// time on the head-tracker front, and holds the DSP clock vote.
//
// Commands travel through one slot. A poster takes the slot (waiting while
// another caller owns it), places its command, and waits until the thread has
// run it; each poster returns its own command's result. Posting to a thread
// that is not running returns 1 at once. Before the front has a back-end only
// the init command runs; the others are refused with 0.
//
// Lock order: the entry layer's device lock, then this object's mutex. The
// command thread takes no lock of the entry layer.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/Condition.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Thread.h"
#include "Common/VIO/DebugDataBuffer.h"
#include "VIO/DspDCVS.h"

#include <cstdint>
#include <memory>
#include <vector>

struct tracker_6dof_gray_image;

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace TrackerInterface {
class HeadTracker;
}

namespace VIO {

class CamImageMap;
struct TrackingStatus;

using CamIdView = AR::Common::ArrayView<const AR::CV::CamImageId>;

// What the command thread runs its commands on: the head-tracker front in the
// library, a double in the protocol's tests.
class SensorFusionFront {
public:
    virtual ~SensorFusionFront() = default;
    virtual bool hasBackEnd() const = 0;
    // The init command: calibration loaded from the device tree, then the front.
    virtual bool initSFCore(const AR::Common::ConfigNode& config, const AR::Common::ConfigNode& device,
                            const CamIdView& camIds) = 0;
    virtual bool cameraUpdate(const CamImageMap& images, TrackingStatus& status) = 0;
    virtual bool writeDebugData(const DebugDataBuffer& buffer) = 0;
    // The real front, or null for a double.
    virtual TrackerInterface::HeadTracker* headTracker() { return nullptr; }
};

// The command record.
struct SensorFusionExec {
    enum Command : int32_t { NONE = 0, STOP = 1, INIT = 2, CAMERA_UPDATE = 3, DEBUG_DATA = 4 };

    int32_t command = -1;
    const AR::Common::ConfigNode* config = nullptr;
    const AR::Common::ConfigNode* device = nullptr;
    const CamIdView* camIds = nullptr;
    const CamImageMap* images = nullptr;
    TrackingStatus* status = nullptr;
    DebugDataBuffer debugData;
};

class SensorFusionCoreImpl : public AR::Common::Thread {
public:
    // A map-service call's hold on the live object, for the length of the
    // call: empty when there is no live object or it is being retired. A hold
    // lets its reference go before it ends, so the retiring caller's
    // reference is the last one.
    class ServiceHold {
    public:
        ServiceHold() = default;
        ~ServiceHold() { release(); }
        ServiceHold(ServiceHold&& other) noexcept : mHeld(std::move(other.mHeld)) {}
        ServiceHold& operator=(ServiceHold&& other) noexcept {
            if (this != &other) {
                release();
                mHeld = std::move(other.mHeld);
            }
            return *this;
        }
        // Ends the hold now (nothing when it is empty).
        void release();
        ServiceHold(const ServiceHold&) = delete;
        ServiceHold& operator=(const ServiceHold&) = delete;
        SensorFusionCoreImpl* get() const { return mHeld.get(); }
        explicit operator bool() const { return mHeld != nullptr; }

    private:
        friend class SensorFusionCoreImpl;
        explicit ServiceHold(std::shared_ptr<SensorFusionCoreImpl> held) : mHeld(std::move(held)) {}
        std::shared_ptr<SensorFusionCoreImpl> mHeld;
    };

    // The live object, or a new one with the head-tracker front.
    static std::shared_ptr<SensorFusionCoreImpl> instance();
    // The live object or null; never creates one.
    static std::shared_ptr<SensorFusionCoreImpl> lookup();
    // The live object held for a map-service call; never creates one.
    static ServiceHold holdForService();
    // From now on neither instance, lookup nor holdForService finds this
    // object; returns once every hold on it has ended. The entry layer's
    // deinit calls it before it lets its reference go, so that no map call
    // reaches a tracker after deinit and the next init makes a new one.
    void retire();

    explicit SensorFusionCoreImpl(std::unique_ptr<SensorFusionFront> front);
    ~SensorFusionCoreImpl() override;

    // Votes the clocks, starts the thread and runs the init command on it.
    bool initTracker(const AR::Common::ConfigNode& config, const AR::Common::ConfigNode& device,
                     const CamIdView& camIds);
    // One frame: the images in order, the status to fill.
    bool predictUpdate(const std::vector<const tracker_6dof_gray_image*>& images, TrackingStatus& status);
    bool getDebugData(uint64_t mask, uint8_t* buffer, int32_t length);
    int32_t sensorFusionCoreExecuteCommand(const SensorFusionExec& exec);

    bool addDCVSVote() { return mDCVS.addDCVSVote(); }
    void removeDCVSVote() { mDCVS.deinitDCVS(); }

    // Read without the mutex: only a successful init command sets it, and the
    // entry layer asks under its device lock.
    bool hasBackEnd() const { return mFront->hasBackEnd(); }
    bool isThreadRunning();
    TrackerInterface::HeadTracker* getHeadTracker() { return mFront->headTracker(); }
    SensorFusionFront& getFront() { return *mFront; }
    const DspDCVS& getDCVS() const { return mDCVS; }

    void work() override;

private:
    bool initSFCore(const SensorFusionExec& exec);
    void runCommand();

    std::unique_ptr<SensorFusionFront> mFront;
    bool mRunning = false;
    AR::Common::Barrier mStartBarrier;
    SensorFusionExec mExec;
    int32_t mResult = 0;
    AR::Common::Mutex mMutex;
    AR::Common::Condition mPosted;
    bool mPending = false;
    AR::Common::Condition mDone;
    bool mSlotBusy = false;
    AR::Common::Condition mSlotFree;
    DspDCVS mDCVS;
    // The frame being posted: views of the caller's pixels, reused per update.
    AR::Common::Mutex mScratchMutex;
    std::vector<std::unique_ptr<AR::CV::Image8>> mImageScratch;
    std::vector<AR::CV::CamImageId> mCamIdScratch;
};

} // namespace VIO
