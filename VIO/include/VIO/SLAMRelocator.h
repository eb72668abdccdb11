// VIO::SLAMRelocator: the filter tracker's relocaliser adapter. It owns a
// Relocator::Relocator, configures it ("Vesk.Relocator." keys), gives it the
// rig's first camera and answers relocalisation requests for a frame either
// on the caller's thread (relocate) or through its own thread
// "SLAMRelocator" (relocateAsync). A finished result is held back until
// "SFConfig.Relocator.minWaitDelayBeforeRelocatorReturns" calls, counted
// from the call that started the request, have passed; every answer carries
// the time stamp of that first frame. It also hands out the relocaliser's
// feature database and loop detector, and tells which map points the
// relocaliser holds as inliers.
//
// Threads: the caller's and the worker. The adapter's mutex guards its state
// and the pyramid copy while they are written; the worker reads the copy
// without it, and no new request replaces the copy while the worker is
// still inside the relocaliser (such requests answer PENDING until it is back).
#pragma once

#include "VIO/IVIOMapper.h"
#include "VIO/SensorFusionParameters.h"

#include "Relocator/Config.h"
#include "Relocator/Relocator.h"

#include "AR/Common/Thread.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace VIO {

class SLAMRelocator : public IVIORelocator, public AR::Common::Thread {
public:
    // A relocaliser of the caller's for the requests (null: the adapter's own).
    explicit SLAMRelocator(Relocator::IRelocator* relocator = nullptr);
    ~SLAMRelocator() override;
    SLAMRelocator(const SLAMRelocator&) = delete;
    SLAMRelocator& operator=(const SLAMRelocator&) = delete;

    // False only when the "Vesk.Relocator" pass fails; starts the thread.
    bool init(const SensorFusionParameters& params, const StateManager::Rig& rig,
              const AR::Common::ConfigNode& config) override;
    Result relocate(const ImgPyramids& pyramids, ARTimestamp& timeStamp, float& inlierRatio, SE3Pose& pose,
                    MapPointIdVector& ids, MapPointPositionVector& positions) override;
    Result relocateAsync(const ImgPyramids& pyramids, ARTimestamp& timeStamp, float& inlierRatio, SE3Pose& pose,
                         MapPointIdVector& ids, MapPointPositionVector& positions) override;
    // Keyframes of the map the relocaliser created by name; 0 before init.
    int getNumKeyframes() const override;
    // Back to idle; a worker inside the relocaliser is not interrupted and its
    // outcome is never answered.
    void reset() override;
    // Every entry true when its map point is known and inlier to the relocaliser.
    void markMapPoints(MapPointFlags& mapPoints) const override;

    Relocator::IFeatureDatabase::Ptr getRelocatorFeatureDatabase() const;
    Relocator::ILoopDetector::Ptr getLoopDetector() const;
    const Relocator::Relocator::Ptr& getOwnRelocator() const { return mOwnRelocator; }
    // A second thread whose life follows the adapter's: started by init, stopped by the destructor.
    void addProxyHandlerThread(std::unique_ptr<AR::Common::Thread> thread);

    void work() override;
    void leave() override;

private:
    // Steps 2 to 4 of an answer once the relocaliser has finished.
    Result answer(ARTimestamp& timeStamp, float& inlierRatio, SE3Pose& pose, MapPointIdVector& ids,
                  MapPointPositionVector& positions);

    Relocator::Relocator::Ptr mOwnRelocator;
    Relocator::IRelocator* mRelocator;
    Relocator::Config_Vesk mConfig;
    SensorFusionParameters::RelocatorConfig mRelocatorParams;
    uint32_t mRelocatorState = 0; // 0 idle, 1 running, 2 finished
    Result mResult = RELOCATED;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    AR::CV::ImagePyramid<unsigned char, 8> mPyramid;
    ARTimestamp mTimeStamp = -1;
    std::unique_ptr<AR::Common::Thread> mProxyHandlerThread;
    size_t mNumFramesRelocating = 0;
    // The worker is inside the relocaliser (with mPyramid).
    bool mWorkerBusy = false;
};

} // namespace VIO
