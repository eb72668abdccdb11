#include "VIO/SensorFusionCoreImpl.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/TrackingStatus.h"
#include "tracker_6dof.h"

#include <cstring>

namespace VIO {

namespace {

// Holds a mutex for a scope.
class Locked {
public:
    explicit Locked(AR::Common::Mutex& m) : mMutex(m) { mMutex.lock(); }
    ~Locked() { mMutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    AR::Common::Mutex& mMutex;
};

constexpr unsigned kFlagsCleared = AR::Common::Logger::FLAG_TIMEDATE | AR::Common::Logger::FLAG_FUNCTION |
                                   AR::Common::Logger::FLAG_FILENAME; // 0x0d

} // namespace

SensorFusionCoreImpl::SensorFusionCoreImpl(std::unique_ptr<SensorFusionFront> front) : mFront(std::move(front)) {
    setName("SFCoreImpl");
}

SensorFusionCoreImpl::~SensorFusionCoreImpl() {
    if (isThreadRunning()) {
        SensorFusionExec stop;
        stop.command = SensorFusionExec::STOP;
        sensorFusionCoreExecuteCommand(stop);
    }
    waitUntilStopped();
    AR_LOG_INFO("Stopped SF thread.");
    mDCVS.deinitDCVS();
    AR_LOG_INFO("SensorFusionCoreImpl: dtor() success");
    // The front (and its back-end) goes after the thread has been joined.
    mFront.reset();
}

bool SensorFusionCoreImpl::isThreadRunning() {
    Locked lock(mMutex);
    return mRunning;
}

int32_t SensorFusionCoreImpl::sensorFusionCoreExecuteCommand(const SensorFusionExec& exec) {
    Locked lock(mMutex);
    for (;;) {
        if (!mRunning)
            return 1;
        if (!mSlotBusy)
            break;
        mSlotFree.wait(mMutex);
    }
    mSlotBusy = true;
    mExec = exec;
    mPending = true;
    mPosted.signal();
    while (mPending)
        mDone.wait(mMutex);
    mSlotBusy = false;
    // Every waiter re-checks the slot and the running flag: after a stop all of them must leave.
    mSlotFree.broadcast();
    return mResult;
}

void SensorFusionCoreImpl::work() {
    // A logger setup call: made while the starting caller waits at the barrier below.
    AR::Common::Logger::getInstance().setFlag(kFlagsCleared, false);
    {
        Locked lock(mMutex);
        mRunning = true;
    }
    // The starting caller waits here too; nobody holds the mutex at the barrier.
    mStartBarrier.wait();
    // Only past the barrier has start() stored the handle that the priority calls use.
    const int priority = getPriorityValue() - 4;
    setPriorityValue(unsigned(priority));
    AR_LOG_INFO("SensorFusionCoreImpl::work()  started.  prio: %d", getPriorityValue());

    Locked lock(mMutex);
    while (mRunning) {
        while (!mPending)
            mPosted.wait(mMutex);
        runCommand();
        mPending = false;
        mDone.broadcast();
    }
    AR_LOG_INFO("Stopping SF thread");
}

// Runs the slot's command with the mutex held.
void SensorFusionCoreImpl::runCommand() {
    const int32_t command = mExec.command;
    if (!mFront->hasBackEnd()) {
        if (command == SensorFusionExec::INIT) {
            mResult = initSFCore(mExec) ? 1 : 0;
            if (mResult == 0) {
                AR_LOG_ERROR("SENSORFUSION_COMMAND_INIT: initSFCore failed.  Exiting SF thread.");
                mRunning = false;
            }
        } else if (command == SensorFusionExec::STOP) {
            // A stop must end the thread in every state, or the owner's join never returns.
            AR_LOG_DEBUG("Calling SENSORFUSION_COMMAND_DTOR");
            mRunning = false;
        } else {
            AR_LOG_ERROR("Can't execute command (%d) because mTracker hasn't been initialized yet.", command);
            mResult = 0;
        }
        return;
    }
    switch (command) {
    case SensorFusionExec::NONE:
        break;
    case SensorFusionExec::STOP:
        AR_LOG_DEBUG("Calling SENSORFUSION_COMMAND_DTOR");
        mRunning = false;
        break;
    case SensorFusionExec::INIT:
        AR_LOG_ERROR("SENSORFUSION_COMMAND_INIT: Failed to initialize system - already initialized");
        mResult = 0;
        break;
    case SensorFusionExec::CAMERA_UPDATE:
        mResult = (mExec.images && mExec.status && mFront->cameraUpdate(*mExec.images, *mExec.status)) ? 1 : 0;
        AR_LOG_VERBOSE("cameraUpdate returned %d", mResult);
        break;
    case SensorFusionExec::DEBUG_DATA:
        mResult = mFront->writeDebugData(mExec.debugData) ? 1 : 0;
        break;
    default:
        AR_LOG_ERROR("Unknown command %d", command);
        mResult = 0;
        break;
    }
}

bool SensorFusionCoreImpl::initSFCore(const SensorFusionExec& exec) {
    if (!exec.config || !exec.device || !exec.camIds)
        return false;
    return mFront->initSFCore(*exec.config, *exec.device, *exec.camIds);
}

bool SensorFusionCoreImpl::initTracker(const AR::Common::ConfigNode& config, const AR::Common::ConfigNode& device,
                                       const CamIdView& camIds) {
    if (!mDCVS.initDCVS(config, true))
        return false;
    bool started;
    {
        Locked lock(mMutex);
        mSlotBusy = false;
        started = mRunning;
    }
    if (!started) {
        // A run that ended after a failed init is joined first, so a new init gets a fresh thread.
        if (isRunning())
            waitUntilStopped();
        mStartBarrier.setCount(2);
        if (start())
            mStartBarrier.wait();
    }
    if (!isThreadRunning()) {
        AR_LOG_ERROR("SensorFusionCoreImpl: init() failed: the SF thread is not running"); // ours
        mDCVS.deinitDCVS();
        return false;
    }
    AR_LOG_INFO("SensorFusionCoreImp: init()");
    SensorFusionExec exec;
    exec.command = SensorFusionExec::INIT;
    exec.config = &config;
    exec.device = &device;
    exec.camIds = &camIds;
    if (sensorFusionCoreExecuteCommand(exec) != 1) {
        mDCVS.deinitDCVS();
        return false;
    }
    return true;
}

bool SensorFusionCoreImpl::predictUpdate(const std::vector<const tracker_6dof_gray_image*>& images,
                                         TrackingStatus& status) {
    if (!isThreadRunning())
        return true;
    AR_ASSERT(images.size() >= 1);
    // Posts are serialised by the slot, but the scratch is filled before posting: guard it.
    Locked scratch(mScratchMutex);
    while (mImageScratch.size() < images.size())
        mImageScratch.emplace_back(new AR::CV::Image8());
    CamImageMap map;
    for (size_t i = 0; i < images.size(); ++i) {
        const tracker_6dof_gray_image* src = images[i];
        AR::CV::Image8& im = *mImageScratch[i];
        im.setView(src->buf, AR::Math::Vec2I(src->width, src->height), src->stride, src->height);
        im.setDataTimestamp(src->timestamp);
        char name[sizeof src->cam_id.name + 1];
        std::memcpy(name, src->cam_id.name, sizeof src->cam_id.name);
        name[sizeof src->cam_id.name] = '\0';
        im.setCamId(AR::CV::CamImageId(name));
        map.addImage(&im);
    }
    SensorFusionExec exec;
    exec.command = SensorFusionExec::CAMERA_UPDATE;
    exec.images = &map;
    exec.status = &status;
    return sensorFusionCoreExecuteCommand(exec) != 0;
}

bool SensorFusionCoreImpl::getDebugData(uint64_t mask, uint8_t* buffer, int32_t length) {
    AR_LOG_VERBOSE("SensorFusionCoreImpl: getDebugInfo()");
    if (!isThreadRunning())
        return true;
    SensorFusionExec exec;
    exec.command = SensorFusionExec::DEBUG_DATA;
    exec.debugData.mask = mask;
    exec.debugData.data = buffer;
    exec.debugData.size = length;
    const int32_t result = sensorFusionCoreExecuteCommand(exec);
    AR_LOG_VERBOSE("getDebugInfo: Done");
    return result != 0;
}

} // namespace VIO
