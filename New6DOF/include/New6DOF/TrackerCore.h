// New6DOF::TrackerCore: the New6DOF back-end of the head tracker ("New6Dof").
// Each IMU pair becomes a high-rate pose; each camera frame becomes a keyframe
// of the active map component: its pose predicted from the IMU, the visible
// map features tracked in the images (patch correlation or descriptors), the
// sliding window optimised, the map maintained, and the frame answered with
// a tracking status and a pose. Background work (loop closure, bundle
// adjustment, descriptors, patch normals) runs on the mapper thread.
//
// Threads: init, cameraUpdate, writeDebugData and destruction on the head
// tracker's command thread, one at a time; imuUpdate on the IMU caller's
// thread, touching only the high-rate pose (which locks itself). The two
// worker pools and the mapper thread belong to the core.
#pragma once

#include "New6DOF/BackgroundTaskManager.h"
#include "New6DOF/CorrespondenceFinder.h"
#include "New6DOF/ExportMap.h"
#include "New6DOF/ExportMap2.h"
#include "New6DOF/FeatureExtractor.h"
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/HighRatePose.h"
#include "New6DOF/IMUManager.h"
#include "New6DOF/InitNewFeatures.h"
#include "New6DOF/LogJson.h"
#include "New6DOF/Map.h"
#include "New6DOF/NCCTracker.h"
#include "New6DOF/PredictUncertainty.h"
#include "New6DOF/SWBAOptimizer.h"
#include "New6DOF/TrackerCoreStatistics.h"
#include "New6DOF/TrackingStateManager.h"

#include "NewRelocator/NewRelocatorParams.h"
#include "TrackerInterface/HeadTrackerInterface.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/WorkerPool.h"

#include <memory>
#include <thread>

namespace New6DOF {

class TrackerCore : public TrackerInterface::HeadTrackerInterface, public TrackerCoreStates {
public:
    // A core initialised from the configuration, or none when init failed.
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                 const TrackerInterface::CamIdView& camIds);

    TrackerCore();
    ~TrackerCore() override;

    bool init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibrationResult,
              const TrackerInterface::CamIdView& cameraIds, TrackerInterface::SharedMemBlocks* sharedMem) override;
    bool imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                   VIO::HRpose& hrPose) override;
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override;
    int32_t writeDebugData(VIO::DebugDataBuffer& buffer) const override;

    // The paired sample of imuUpdate, stamped with the accelerometer's time;
    // its checks only log.
    static VIO::IMUMeasurement makeIMUMeasurement(const TrackerInterface::Measurement& accel,
                                                  const TrackerInterface::Measurement& gyro);
    // A frame's transition code applied to the state and the status.
    void applyTransition(TrackingStateTransitions code, VIO::TrackingStatus& status);
    bool validateInputs(const VIO::CamImageMap& images) const;
    // False (logged) for a frame not after the latest keyframe it would follow.
    bool isInTimeOrder(TimeStamp time) const;
    void restartTracking();
    void finishEndFrame();
    void vizMap() const {}

    // The frame pass and its steps.
    int32_t cameraTrackingUpdate(const VIO::CamImageMap& images, OptimizablePose& pose);
    KeyframePtr predict(const VIO::CamImageMap& images, TrackerCoreDebugInfo& debugInfo, FullImageData& imageData);
    void predictPoseAndVisPoints(const VIO::CamImageMap& images, Prediction& prediction,
                                 IMUConstraintPtr& imuConstraint, TrackerCoreDebugInfo& debugInfo);
    Prediction predictPose(TimeStamp timestamp, const IMUConstraintPtr& imuConstraint);
    void findVisibleFeatPredictions(const Prediction& prediction, MapComponent& component,
                                    TrackerCoreDebugInfo& debugInfo);
    int32_t trackAndOptimize(const FullImageData& imageData, const KeyframePtr& keyframe,
                             TrackerCoreDebugInfo& debugInfo);
    int32_t nccTrackAndOptimizeMap(const FullImageData& imageData, const KeyframePtr& keyframe,
                                   TrackerCoreDebugInfo& debugInfo);
    int32_t descriptorTrack(const FullImageData& imageData, const KeyframePtr& keyframe,
                            TrackerCoreDebugInfo& debugInfo);
    void nccTrack(const FullImageData& imageData, const OptimizablePose& predictedPose,
                  TrackerCoreDebugInfo& debugInfo);
    int32_t nccAssignMeas(const KeyframePtr& keyframe);
    void addAssignmentsToAllVisibleFeat(const KeyframePtr& keyframe);
    int32_t optimizeSW(const MapComponentPtr& component);
    void manageNewMap(int32_t numInliers, TrackerCoreDebugInfo& debugInfo);
    void removeMapFeatures(int32_t numInliers);
    TrackingState abortLoopClosure();
    // Called with each relocation attempt's outcome, process-wide (tests
    // count them without the DEBUG log). Null: none.
    using RelocationHook = void (*)(bool succeeded, int fromComponent, int toComponent, int32_t numInliers);
    static void setRelocationHook(RelocationHook hook);
    void findEarlierCorrespondences(TrackerCoreDebugInfo& debugInfo);
    void updateDescriptors() const;
    void visualizeTracks(const std::shared_ptr<DebugImages>& images, const MapComponentPtr& component) const;

    // The component a frame is tracked against: the candidate during a
    // relocation attempt, else the active one.
    const MapComponentPtr& trackedComponent() const;

    // Members, in the order they are built.
    TarqSession session;
    New6DOFParams parameters;
    Cameras calibration{AR::CV::CalibrationInfo()};
    TrackerCoreStatistics statistics;
    std::unique_ptr<IMUManager> imuManager;
    std::unique_ptr<FeatureDetectorExtracter> featureExtracter;
    std::unique_ptr<CorrespondenceFinder> correspondenceFinder;
    std::unique_ptr<FindVisibleFeat> visibleFeatureFinder;
    std::unique_ptr<LocalizationUncertaintyPredictor> uncertaintyPredictor;
    std::unique_ptr<Optimizer> optimizer;
    std::unique_ptr<InitFeatures> featureInitializer;
    std::unique_ptr<LogJson> logJson;
    AR::Common::FlatMap<AR::CV::CamImageId, std::unique_ptr<NCCTracker>> nccTrackers;
    std::unique_ptr<ExportMap> exportMap;
    std::unique_ptr<ExportMap2> exportMap2;
    std::unique_ptr<BackgroundTaskManager> backgroundTasks;
    std::unique_ptr<HighRatePose> highRatePose;
    std::unique_ptr<TrackingStateManager> stateManager;
    std::shared_ptr<NewRelocator::NewRelocatorParams> relocatorParams;
    std::unique_ptr<std::thread> sideThread;
    ExtractedFeat extractedFeat;
    NewMapPointCandidates newMapPointCandidates;
    VisibleFeatureSetAllCams visibleFeatures;
    Masks masks;
    TarqImages tarqImages;
    AR::Common::WorkerPool3 workerPool3;
    AR::Common::WorkerPool4 workerPool4;
    TrackingState trackingState = RESTART;
    IMUConstraintPtr pendingImuConstraint;
    Map map{parameters};

private:
    AR::Common::WorkerPoolMultithreadMode poolMode() const;
};

} // namespace New6DOF
