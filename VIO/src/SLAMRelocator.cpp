/*
 * Finds the camera's pose in a map from the image of camera 0, either on the calling thread or on
 * a worker thread that init() starts. Both kinds of request share one state: 0 is idle, 1 is
 * requested and 2 is finished, and answer() turns a finished search into the return value and goes
 * back to 0. One mutex guards that state, but the worker searches outside it and sets mWorkerBusy
 * for that time. Keyframe counts, map point flags and the database come from the relocaliser owned
 * here, even when another one was passed in for the searching.
 */
#include "VIO/SLAMRelocator.h"

#include "Relocator/ConfigDefault.h"
#include "Relocator/ConfigFromXML.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

namespace VIO {

namespace {

constexpr int CAMERA_IDX = 0;

// The time stamp and the pyramid of camera 0, as the requests take them.
const AR::CV::ImagePyramid<unsigned char, 8>* cameraPyramid(const ImgPyramids& pyramids) {
    AR_ASSERT(pyramids.isAvailable(CAMERA_IDX));
    if (!AR_CHECK(pyramids.numImgPyramids() > 0 && "index<current_size"))
        return nullptr;
    if (!pyramids.isAvailable(CAMERA_IDX) || !pyramids.mImgPyrVector[0])
        return nullptr;
    // The pointer is borrowed from the pyramid set and is good only as long as that set keeps its
    // image.
    return pyramids.mImgPyrVector[0].get();
}

} // namespace

// The owned relocaliser is created in either case and does the searching when null is passed.
// Members are initialised in the order of their declaration, so mOwnRelocator has to be declared
// before mRelocator, which reads it here.
SLAMRelocator::SLAMRelocator(Relocator::IRelocator* relocator)
    : AR::Common::Thread(0), mOwnRelocator(new Relocator::Relocator()),
      mRelocator(relocator ? relocator : static_cast<Relocator::IRelocator*>(mOwnRelocator.get())) {
    setName("SLAMRelocator");
}

// The worker is joined here and not left to the base class, because the members that work() uses
// are destroyed before the base destructor runs.
SLAMRelocator::~SLAMRelocator() {
    if (mProxyHandlerThread) {
        mProxyHandlerThread->leave();
        mProxyHandlerThread->waitUntilStopped();
        mProxyHandlerThread.reset();
    }
    leave();
    waitUntilStopped();
}

bool SLAMRelocator::init(const SensorFusionParameters& params, const StateManager::Rig& rig,
                         const AR::Common::ConfigNode& config) {
    mRelocatorParams = params.Relocator;
    // The defaults go in first and the configuration node is applied on top of them. If that
    // fails, init() returns before the owned relocaliser is initialised or a thread is started.
    Relocator::Config_Vesk defaults;
    Relocator::ConfigDefault().set(defaults);
    mConfig = std::move(defaults);
    Relocator::ConfigFromXML setter;
    setter.setExternalConfigNode(&config);
    if (!setter.set(mConfig))
        return false;
    // A vocabulary that did not load still leaves a usable (empty) relocaliser.
    mOwnRelocator->init(mConfig);
    // An empty rig only skips the camera setup; init() still starts the worker and returns true.
    if (AR_CHECK(rig.size() > 0 && "index<current_size"))
        mOwnRelocator->setCamera(rig[0].getIntrinsics().toIDL());
    {
        // The worker reads its own thread handle first thing; it waits for
        // this lock, so start() has stored the handle by then.
        std::lock_guard<std::mutex> lock(mMutex);
        // A repeated init() keeps the worker that is already running.
        if (!isRunning())
            start();
    }
    if (mProxyHandlerThread)
        mProxyHandlerThread->start();
    return true;
}

// Expects the caller to hold mMutex and the search to be finished. PENDING and FAILED fill in only
// the time stamp; the pose, ids, positions and ratio are written for RELOCATED alone.
IVIORelocator::Result SLAMRelocator::answer(ARTimestamp& timeStamp, float& inlierRatio, SE3Pose& pose,
                                            MapPointIdVector& ids, MapPointPositionVector& positions) {
    // A finished result is held back until enough calls were counted. With a minimum of 3,
    // relocateAsync() counts 0 on the requesting call, so the third call after it is the earliest
    // to answer; relocate() counts its first call as 1 and can answer on the third call overall.
    if (mRelocatorParams.minWaitDelayBeforeRelocatorReturns > mNumFramesRelocating) {
        timeStamp = mTimeStamp;
        return PENDING;
    }
    // The state is cleared before the outcome is looked at, so a failed search also makes room for
    // the next request. The result can be fetched only once.
    mRelocatorState = 0;
    timeStamp = mTimeStamp;
    if (mResult == FAILED)
        return FAILED;
    const Relocator::RelocatedPoses& poses = mRelocator->getRelocatedPoses();
    AR_ASSERT(!poses.empty());
    // A relocaliser that said yes without a pose has found nothing.
    if (poses.empty())
        return FAILED;
    // The relocaliser's solver maps the map into the camera; the core takes
    // the camera's pose in the map.
    pose = poses.begin()->second.inverse();
    ids = mRelocator->getPoseEstimationInliers();
    positions = mRelocator->getPoseEstimationInlierPos3Ds();
    inlierRatio = mRelocator->getInlierRatio();
    return RELOCATED;
}

// Searches on the calling thread with the mutex held throughout, so reset() and leave() wait until
// the search is over. While the answer is held back, further calls find state 2, search no more
// and ignore their pyramids; the time stamp stays that of the request.
IVIORelocator::Result SLAMRelocator::relocate(const ImgPyramids& pyramids, ARTimestamp& timeStamp, float& inlierRatio,
                                              SE3Pose& pose, MapPointIdVector& ids, MapPointPositionVector& positions) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRelocatorState == 0) {
        // No request starts while a worker is still inside the relocaliser
        // (after a reset): it would name this frame and relocalise a later one.
        if (mWorkerBusy) {
            timeStamp = mTimeStamp;
            return PENDING;
        }
        mTimeStamp = pyramids.getTimestamp();
        mNumFramesRelocating = 0;
        mRelocatorState = 1;
    }
    if (mRelocatorState == 1) {
        // A worker still inside the relocaliser (after a reset) finishes first.
        if (mWorkerBusy) {
            timeStamp = mTimeStamp;
            return PENDING;
        }
        const auto* pyramid = cameraPyramid(pyramids);
        const bool found = pyramid && mRelocator->relocate(*pyramid);
        mRelocatorState = 2;
        mResult = found ? RELOCATED : FAILED;
    }
    ++mNumFramesRelocating;
    return answer(timeStamp, inlierRatio, pose, ids, positions);
}

// The first call copies the image and posts the request, and later calls poll for it. Their
// pyramids are not looked at until an answer has been given or reset() was called.
IVIORelocator::Result SLAMRelocator::relocateAsync(const ImgPyramids& pyramids, ARTimestamp& timeStamp,
                                                   float& inlierRatio, SE3Pose& pose, MapPointIdVector& ids,
                                                   MapPointPositionVector& positions) {
    std::unique_lock<std::mutex> lock(mMutex);
    AR_LOG_DEBUG("RelocatorState %d numFramesRelocating=%zu", int(mRelocatorState), mNumFramesRelocating);
    switch (mRelocatorState) {
    case 0: {
        // The copy must not change under a worker still reading it.
        if (mWorkerBusy) {
            timeStamp = mTimeStamp;
            return PENDING;
        }
        const auto* pyramid = cameraPyramid(pyramids);
        // Without a pyramid of camera 0 the copy is emptied: the request fails.
        mPyramid.clone(pyramid ? *pyramid : AR::CV::ImagePyramid<unsigned char, 8>());
        mNumFramesRelocating = 0;
        mRelocatorState = 1;
        mTimeStamp = mPyramid.getDataTimestamp();
        mCondition.notify_one();
        timeStamp = mTimeStamp;
        return PENDING;
    }
    case 1:
        ++mNumFramesRelocating;
        timeStamp = mTimeStamp;
        return PENDING;
    default:
        ++mNumFramesRelocating;
        return answer(timeStamp, inlierRatio, pose, ids, positions);
    }
}

void SLAMRelocator::work() {
    { std::lock_guard<std::mutex> started(mMutex); }
    setPriorityValue(unsigned(getPriorityValue() + 3));
    AR_LOG_DEBUG("SLAMRelocator::work()  started.  priority: %d", getPriorityValue());
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mCondition.wait(lock, [this] { return exitASAP() || (mRelocatorState == 1 && !mWorkerBusy); });
            if (exitASAP())
                return;
            // Set under the same lock as the state test. From here mPyramid is read without the
            // mutex, and this flag is what keeps relocateAsync() from cloning over it.
            mWorkerBusy = true;
        }
        AR::Common::Timing timing;
        timing.beginSection(true);
        // An emptied copy has no levels, so the request ends as FAILED without a call to the
        // relocaliser.
        const bool found = mPyramid.numLevels() > 0 && mRelocator->relocate(mPyramid);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mWorkerBusy = false;
            // State 0 means that reset() came during the search. It is left at 0, which discards
            // the result: mResult is still written, but the next request replaces it before
            // answer() reads it.
            if (mRelocatorState != 0)
                mRelocatorState = 2;
            mResult = found ? RELOCATED : FAILED;
        }
        AR_LOG_DEBUG("relocateTime = %f", double(timing.getDurationMilliseconds(true)));
    }
}

// Taking the mutex keeps the flag from being set between the worker's test and its sleep, where
// the notification would be lost. A search already running is finished before the worker sees the
// flag.
void SLAMRelocator::leave() {
    std::lock_guard<std::mutex> lock(mMutex);
    AR::Common::Thread::leave();
    mCondition.notify_one();
}

// Does not interrupt a running search. mWorkerBusy stays set, so new requests get PENDING until
// the worker is out of the relocaliser.
void SLAMRelocator::reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRelocatorState = 0;
}

int SLAMRelocator::getNumKeyframes() const {
    Relocator::FeatureSet* set = mOwnRelocator ? mOwnRelocator->getFeatureSet() : nullptr;
    if (!set)
        return 0;
    // The feature set has its own mutex, held until the target has been read; mMutex does not
    // cover this data.
    set->getMutex().lock();
    const Relocator::Target* target = set->getTarget(Relocator::TargetIdentifier::createdByName());
    const int n = target ? int(target->getNumKeyframes()) : 0;
    set->getMutex().unlock();
    return n;
}

// Without a feature set or target the flags keep the values the caller gave them. Otherwise each
// entry is overwritten, and an id with no record becomes false.
void SLAMRelocator::markMapPoints(MapPointFlags& mapPoints) const {
    Relocator::FeatureSet* set = mOwnRelocator ? mOwnRelocator->getFeatureSet() : nullptr;
    if (!set)
        return;
    set->getMutex().lock();
    const Relocator::Target* target = set->getTarget(Relocator::TargetIdentifier::createdByName());
    if (target) {
        const uint32_t known =
            Relocator::SourcePointStorage::POSITION_KNOWN | Relocator::SourcePointStorage::INLIER;
        for (auto& entry : mapPoints) {
            const Relocator::SourcePointStorage::PointData* p = target->mSourcePoints.record(entry.first);
            // Both bits are required: a point whose position is known but which is no inlier
            // leaves only part of the mask and gives false.
            entry.second = p && (p->flags & known) == known;
        }
    }
    set->getMutex().unlock();
}

Relocator::IFeatureDatabase::Ptr SLAMRelocator::getRelocatorFeatureDatabase() const {
    return mOwnRelocator ? Relocator::IFeatureDatabase::Ptr(mOwnRelocator.get()) : Relocator::IFeatureDatabase::Ptr();
}

Relocator::ILoopDetector::Ptr SLAMRelocator::getLoopDetector() const {
    return mOwnRelocator ? Relocator::ILoopDetector::Ptr(mOwnRelocator.get()) : Relocator::ILoopDetector::Ptr();
}

// Has to be called before init(), which starts the thread. A thread added earlier is destroyed by
// the assignment.
void SLAMRelocator::addProxyHandlerThread(std::unique_ptr<AR::Common::Thread> thread) {
    mProxyHandlerThread = std::move(thread);
}

} // namespace VIO
