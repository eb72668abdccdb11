// VIO::SLAMMapper: the filter tracker's SLAM mapper adapter. Behind the
// tracker's IVIOMapper it keeps the slice features of the map near the
// current pose (SliceFeatureManager), fills the per-camera feature records
// for the mapping bridge, decides whether a frame becomes a SLAM keyframe,
// buffers the IMU pairs between frames and hands each frame's post-track work
// to the bridge (IVIOMapping), on the tracker's thread or, unless
// "SFConfig.SliceMapping.synchronousPostTrack" is set, on its post-track
// thread "MprPostTrkHdlr" (PostTrackHandler below).
//
// Threads: addIMUMeasurements and resetIMUPreintegrator come from the IMU
// thread and share the IMU buffer with postTrack under mIMUMutex; every other
// operation runs on the tracker's thread. The bridge is not owned and must
// outlive the adapter; the two payloads are allocated and freed through it.
#pragma once

#include "VIO/IVIOMapper.h"
#include "VIO/IVIOMapping.h"
#include "VIO/SliceFeatureManager.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Thread.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace VIO {

struct Results;

class SLAMMapper : public IVIOMapper {
public:
    using Calibration = AR::CV::FullStereoCameraCalibration<float>;
    using IMUVector = AR::Common::Vector<AR::Common::SensorMeasurement<float>>;
    using FrameRecords = AR::Common::Vector<PostTrackFrameRecord>;
    static constexpr uint32_t MAX_CAMERAS = 2;

    // The post-track thread: copies a frame's post-track input, returns at
    // once and runs the bridge's postTrack on its copy. At most one frame is
    // in it; a frame offered while one is pending or running is refused.
    class PostTrackHandler : public AR::Common::Thread {
    public:
        PostTrackHandler(IVIOMapping* mapping, const Calibration* calibration);
        // Stops and joins the thread; a running bridge call finishes first.
        ~PostTrackHandler() override;

        // False (nothing copied) when a frame is still pending or running, or
        // before the thread first waits.
        bool process(const IVIOMapping::Attr_PostTrack_In& in);
        bool start() override;
        void work() override;
        // Blocks until no frame is pending or running (or the thread left).
        void waitUntilIdle();

    private:
        uint8_t mAddKeyframe = 0;
        float mRelativeDistance = 0.0f;
        float mRelativeAngle = 0.0f;
        std::unique_ptr<Results> mResults;
        FeatureDataVIOtoSLAMVector mFeatureData;
        uint8_t mInvalidateIMUPreintegration = 0;
        IMUVector mIMUMeasurements;
        FrameRecords mFrameRecords;
        ImgPyramids mPyramids;
        uint32_t mPostTrackCount = 0;
        IVIOMapping* mMapping;
        const Calibration* mCalibration;
        bool mPending = true;  // until the thread first waits
        bool mLeft = false;
        bool mStarted = false;
        std::condition_variable mWork;
        std::condition_variable mIdle;
        std::mutex mMutex;
    };

    struct MapInfo {
        bool isSourceMapInitialized = false;
        int32_t mLastSliceOffset = -1;
        std::array<TrackedMapPointsMap, MAX_CAMERAS> mapFeatsTrackedPerImage;
        TrackedMapPointsMap trackedInAnyCamera;
        std::array<FrameId, MAX_CAMERAS> lastTrackedFrameIds{{FrameId(-1, -1), FrameId(-1, -1)}};
        uint32_t numCameras = 0;  // entries in use of the two per-camera arrays
    };

    struct KeyframeDecision {
        bool add = false;
        float relativeDistance = 0.0f;
        float relativeAngle = 0.0f;
    };

    // A null bridge is reported; every later call then finds no payload.
    explicit SLAMMapper(IVIOMapping* mapping);
    ~SLAMMapper() override;
    SLAMMapper(const SLAMMapper&) = delete;
    SLAMMapper& operator=(const SLAMMapper&) = delete;

    bool init(const SensorFusionParameters& params, const StateManager::Rig& rig, StateManager& stateManager,
              const AR::Common::ConfigNode& config) override;
    void reset() override;
    void resetIMUPreintegrator() override;
    void addIMUMeasurements(const AR::Common::SensorMeasurement<float>& gyro,
                            const AR::Common::SensorMeasurement<float>& accel) override;

    void preTrack(const ImgPyramids& pyramids, const SE3Pose& cameraPose, KPI::Stats& stats) override;
    void addFeatures(const InStateFeatureVector& removed, KPI::Stats& stats) override;
    const FeatureBasePtrVector& getFeaturesToTrack(const InStateFeatureVector& inState,
                                                   const OutStateFeatureVector& outState, int budget,
                                                   const ImgPyramids& pyramids, const TaskPerCameraVector& tasks,
                                                   KPI::Stats& stats) override;
    const FeatureBasePtrVector& getFeatures() const override { return mFeatures; }
    const FeatureBasePtrVector& getSelectedFeatures() const override {
        return mSliceFeatureManager.getSelectedFeatures();
    }
    FeatureMeasurement& setupMeasurement(int camIdx, const V3& gyro) override;
    void postTrack(const ImgPyramids& pyramids, const Results& results, const InStateFeatureVector& inState,
                   const OutStateFeatureVector& outState, const MapPointIdVector& relocInlierIds,
                   const MapPointPositionVector& relocInlierPositions) override;

    size_t relocate(const ImgPyramids& pyramids, SE3Pose& pose) override;
    bool isSourceMapInitialized() const override { return mapInfo.isSourceMapInitialized; }
    int countTracked(const FrameId& frameId) const override { return mSliceFeatureManager.countTracked(frameId); }
    int countTracked(const ImgPyramids& pyramids) const override {
        return mSliceFeatureManager.countTracked(pyramids);
    }
    const TrackedMapPointsMap& getTrackedMapPointIdsPerImage(const FrameId& frameId) const override;

    AR::Common::UUID addAnchor(const SE3Pose& pose) override;
    bool removeAnchor(const AR::Common::UUID& id) override;
    std::vector<AnchorPoint> getAnchorData() const override;
    bool getPointCloud(PointCloud& cloud) override;

    // The steps of preTrack and postTrack.
    void populateSliceFeatures(const ImgPyramids& pyramids, const SE3Pose& pose, KPI::Stats& stats);
    KeyframeDecision selectKeyframe(const Results& results, const InStateFeatureVector& inState);
    size_t makeTrackingResults(const InStateFeatureVector& inState, const OutStateFeatureVector& outState,
                               const MapPointIdVector& sourcePointIds, const MapPointPositionVector& sourcePointPos3D,
                               const ImgPyramids& pyramids);

    const SliceFeatureManager& getSliceFeatureManager() const { return mSliceFeatureManager; }
    const FeatureDataVIOtoSLAMVector* getFeatureData() const { return vio2slam; }
    const SLAMMapperData* getMapperData() const { return mapperData; }
    // Null when post-track runs on the tracker's thread.
    PostTrackHandler* getPostTrackHandler() { return mPostTrackHandler.get(); }
    uint32_t getFramesSinceKeyframe() const { return mFramesSinceKeyframe; }
    // Post-track calls of the process so far.
    static uint32_t getPostTrackCount();

    MapInfo mapInfo;

private:
    // Under mIMUMutex.
    void resetIMULocked();
    template <class Record>
    void noteSlicePoint(const Record& record, uint32_t camIdx);

    IVIOMapping* mVIOMapping;
    const SensorFusionParameters* mParams = nullptr;
    const Calibration* mCalibration = nullptr;
    SliceFeatureManager mSliceFeatureManager;
    FeatureBasePtrVector mFeatures;
    // Shared with the IMU thread, under mIMUMutex. mIMUPreintegratorReset
    // stops the buffering until the next postTrack; mInvalidationPending
    // keeps the reset for the bridge until a frame carries it there.
    mutable std::mutex mIMUMutex;
    IMUVector mIMUMeasurements;
    bool mIMUPreintegratorReset = false;
    bool mInvalidationPending = false;
    uint64_t mResetGeneration = 0;  // counts the resets, to tell one during a hand-over
    IMUVector mIMUHandOver;  // the samples of the frame being handed over
    uint32_t mFramesSinceKeyframe = 0;
    FeatureDataVIOtoSLAMVector* vio2slam = nullptr;
    SLAMMapperData* mapperData = nullptr;
    // Held while the bridge publishes the next anchor half into mapperData
    // (selectKeyframe) and while getAnchorData copies the published one: the
    // bridge rewrites a half only after publishing the other, so the copy is
    // never overwritten under it.
    mutable std::mutex mAnchorMutex;
    std::unique_ptr<PostTrackHandler> mPostTrackHandler;
    AR::Common::Timing mTiming;
    AR::Common::Timing mTrackingTiming;
    FrameRecords mFrameRecords;
    ImgPyramids mNoPyramids;  // handed over on frames without a keyframe request
    TrackedMapPointsMap mNoTrackedIds;
    bool mTimingStarted = false;
};

} // namespace VIO
