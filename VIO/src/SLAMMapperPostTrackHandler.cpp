// The SLAM mapper adapter's post-track thread "MprPostTrkHdlr".
#include "VIO/SLAMMapper.h"

#include "Common/VIO/Results.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

namespace VIO {

SLAMMapper::PostTrackHandler::PostTrackHandler(IVIOMapping* mapping, const Calibration* calibration)
    : mResults(new Results()), mMapping(mapping), mCalibration(calibration) {
    setName("MprPostTrkHdlr");
}

// The leave flag is set under the mutex, so the worker cannot test its wait condition, miss the
// flag and then sleep through the notification. The lock is released before the join because the
// worker has to retake the mutex to get out of its wait. A handler whose start() failed has no
// thread to wait for.
SLAMMapper::PostTrackHandler::~PostTrackHandler() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        leave();
        mWork.notify_all();
        mIdle.notify_all();
    }
    if (mStarted) waitUntilStopped();
}

bool SLAMMapper::PostTrackHandler::start() {
    mStarted = Thread::start();
    return mStarted;
}

// Copies the frame into the handler's members and wakes the worker, or returns false with nothing
// copied while the previous frame is still pending. There is room for one frame and no queue
// behind it, so the caller has to deal with a refused frame itself.
bool SLAMMapper::PostTrackHandler::process(const IVIOMapping::Attr_PostTrack_In& in) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPending) return false;
    mPending = true;
    mAddKeyframe = in.addKeyframe;
    mRelativeDistance = in.relativeDistance;
    mRelativeAngle = in.relativeAngle;
    if (in.results != nullptr) *mResults = *in.results;
    mFeatureData.clear();
    if (in.featureData != nullptr) {
        if (in.featureData->size() > mFeatureData.capacity()) AR_REPORT("new_size<=MAX_SIZE");
        // Features beyond the fixed capacity are cut off: with room for 500 and 600 coming in, the
        // first 500 are kept in their order.
        const uint32_t n = std::min<uint32_t>(in.featureData->size(), mFeatureData.capacity());
        mFeatureData.resize(n);
        for (uint32_t i = 0; i < n; ++i) mFeatureData[i] = (*in.featureData)[i];
    }
    // Unlike the frame's results, the samples and the reset are the adapter's
    // to drop: the bridge must see them with this frame.
    mInvalidateIMUPreintegration = in.invalidateIMUPreintegration;
    mIMUMeasurements.clear();
    if (in.mIMUMeasurements != nullptr) mIMUMeasurements = *in.mIMUMeasurements;
    mFrameRecords.clear();
    if (in.frameRecords != nullptr) {
        for (const PostTrackFrameRecord& r : *in.frameRecords) {
            if (mFrameRecords.size() >= MAX_CAMERAS) {
                AR_REPORT("current_size<MAX_SIZE");
                break;
            }
            mFrameRecords.push_back(r);
        }
    }
    mPostTrackCount = in.postTrackCount;

    const ImgPyramids* frames = in.cameraFrames;
    if (frames != nullptr && frames->numValidImgPyramids() > 0) {
        // Setup runs only when the number of pyramids changes; otherwise the frame is cloned into
        // the slots that are already there.
        if (frames->numImgPyramids() != mPyramids.numImgPyramids()) mPyramids.setup(frames->numImgPyramids());
        const unsigned n = unsigned(std::min(frames->numImgPyramids(), mPyramids.numImgPyramids()));
        // Each job writes just the slot of its own index, so the jobs need no lock between them.
        AR::Common::SharedPoolOfWorkerPool::dispatch(
            [&](unsigned i) {
                const ImgPyramid8UWithIdx* source = frames->mImgPyrVector[i].get();
                const int cameraIdx = source ? source->getCameraIdx() : int(i);
                if (!AR_CHECK(frames->isAvailable(cameraIdx))) {
                    // Not the image of an earlier frame: this frame has none for the camera.
                    mPyramids.mImgPyrVector[i] =
                        AR::Common::SmartPtr<ImgPyramid8UWithIdx>(new ImgPyramid8UWithIdx(int32_t(cameraIdx)));
                    return;
                }
                ImgPyramid8UWithIdx& target = *mPyramids.mImgPyrVector[i];
                target.clone(*source);
                target.mCameraIdx = cameraIdx;
            },
            n, AR::Common::WORKERPOOL_MULTI_THREADED);
    }
    mWork.notify_one();
    return true;
}

void SLAMMapper::PostTrackHandler::waitUntilIdle() {
    std::unique_lock<std::mutex> lock(mMutex);
    // mLeft frees the waiters when the worker exits with a frame still pending, since nothing
    // would clear that flag any more.
    mIdle.wait(lock, [&] { return !mPending || mLeft; });
}

void SLAMMapper::PostTrackHandler::work() {
    setPriorityValue(unsigned(getPriorityValue() - 2));
    AR_LOG_INFO("SLAMMapper::PostTrackHandler::work()  started.  priority: %d", getPriorityValue());
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        // After a frame the loop comes back here with the lock held, so process() can overwrite
        // the copies only once postTrack() has returned.
        mPending = false;
        mIdle.notify_all();
        mWork.wait(lock, [&] { return mPending || exitASAP(); });
        // Exit is tested before the frame is handled, so a frame still pending at shutdown is
        // dropped.
        if (exitASAP()) {
            mLeft = true;
            mIdle.notify_all();
            return;
        }
        IVIOMapping::Attr_PostTrack_In in;
        in.flag0 = 0;
        in.addKeyframe = mAddKeyframe;
        in.relativeDistance = mRelativeDistance;
        in.relativeAngle = mRelativeAngle;
        in.results = mResults.get();
        in.featureData = &mFeatureData;
        in.invalidateIMUPreintegration = mInvalidateIMUPreintegration;
        in.mIMUMeasurements = &mIMUMeasurements;
        in.frameRecords = &mFrameRecords;
        in.cameraFrames = &mPyramids;
        in.postTrackCount = mPostTrackCount;
        in.rigCalibration = mCalibration;
        // The copies are not touched by process while pending is set.
        lock.unlock();
        // The mapping runs without the mutex, so a process() call made meanwhile gets its false at
        // once instead of blocking until the mapping is done.
        if (mMapping != nullptr) mMapping->postTrack(in);
        lock.lock();
    }
}

} // namespace VIO
