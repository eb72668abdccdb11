// The post-track thread of the Tracker 3.5 back-end: the mapper interface's
// postTrack runs here, on copies of the frame, while the tracker goes on.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace VIO {

Tracker3_5Core::PostTrackHandler::PostTrackHandler(std::shared_ptr<MapperInterface> mapperInterface,
                                                   const SensorFusionParameters* parameters,
                                                   const FullStereoCameraCalibration* cameras)
    : AR::Common::Thread(0), mMapperInterface(std::move(mapperInterface)), mParameters(parameters),
      mCameras(cameras) {
    setName("MprPostTrkHdlr");
}

Tracker3_5Core::PostTrackHandler::~PostTrackHandler() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        leave();
        mCondition.notify_one();
    }
    waitUntilStopped();
}

void Tracker3_5Core::PostTrackHandler::process(bool stoppedTrackingFromMap, const ImgPyramids& pyramids,
                                               const Results& results, const FeaturesDataVIOtoSLAMVector& vio2slam,
                                               const FrameIdSmallVector& frameIds, unsigned int lcRevision) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Busy or not yet waiting: the frame is dropped, never queued.
    if (mEventPending)
        return;
    mEventPending = true;
    mStoppedTrackingFromMap = stoppedTrackingFromMap;
    mResults = results;
    mFeaturesDataVIOtoSLAM = vio2slam;
    mFrameIds = frameIds;
    mLCRevision = lcRevision;

    // Not a keyframe (no camera): the mapper sees the last keyframe's images.
    const size_t numCameras = pyramids.numImgPyramids();
    if (numCameras > 0)
        clonePyramids(pyramids);
    mCondition.notify_one();
}

void Tracker3_5Core::PostTrackHandler::clonePyramids(const ImgPyramids& pyramids) {
    const size_t numCameras = pyramids.numImgPyramids();
    if (mPyramids.numImgPyramids() != numCameras)
        mPyramids.setup(numCameras);
    for (size_t i = 0; i < numCameras; ++i) {
        // A pyramid the mapper still holds from an earlier frame is left to it.
        AR::Common::SmartPtr<ImgPyramid8UWithIdx>& own = mPyramids.mImgPyrVector[uint32_t(i)];
        if (!own || own->getRefCount() > 1)
            own = new ImgPyramid8UWithIdx(int32_t(i));
    }

    std::atomic<unsigned> next{0};
    const unsigned count = unsigned(numCameras);
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned) {
            for (unsigned c = next.fetch_add(1); c < count; c = next.fetch_add(1)) {
                if (!pyramids.isAvailable(int(c))) {
                    AR_REPORT("isAvailable(cameraIdx)");
                    continue;
                }
                const ImgPyramid8UWithIdx& source = *pyramids.mImgPyrVector[c];
                ImgPyramid8UWithIdx& target = *mPyramids.mImgPyrVector[c];
                target.clone(source);
                target.mCameraIdx = source.mCameraIdx;
            }
        },
        unsigned(AR::Common::SharedWorkerPool::WORKERPOOL_DEFAULT_WORKERS), AR::Common::WORKERPOOL_MULTI_THREADED);
}

void Tracker3_5Core::PostTrackHandler::work() {
    const int priority = getPriorityValue() - 2;
    setPriorityValue(unsigned(priority));
    AR_LOG_INFO("Tracker3_5Core::PostTrackHandler::work()  started.  priority: %d", priority);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mEventPending = false;
            while (!mEventPending) {
                if (exitASAP())
                    return;
                mCondition.wait(lock);
            }
            if (exitASAP())
                return;
        }
        // process() refuses frames until the top of the next iteration, so the
        // copies stay as they are while postTrack reads them.
        const int dropPct = mParameters->SplitSim.trackerMapperPacketDropPct;
        if (dropPct != 0 && dropPct > std::rand() % 100) {
            AR_LOG_DEBUG("Dropping posttrack event");
            continue;
        }
        const int latencyMs = mParameters->SplitSim.trackerMapperLatencyInMs;
        if (latencyMs != 0) {
            AR_LOG_DEBUG("Delaying execution of posttrack");
            if (latencyMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
        }
        mMapperInterface->postTrack(mStoppedTrackingFromMap, mPyramids, mResults, mFeaturesDataVIOtoSLAM, mFrameIds,
                                    mLCRevision, *mCameras);
    }
}

} // namespace VIO
