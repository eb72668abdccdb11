// SLAM::Mapper::KeyframeCreator: the mapper's way in for new keyframes. A
// tracker's keyframe requests (map-initialiser and selector commands) become
// source keyframes made on the caller's thread from the frame's images and
// tracking results; they go, with the results and optional model
// correspondences, into one add-keyframe map command queued for the mapper
// thread, which decides there whether the frame really becomes a keyframe.
// On request the caller waits for that command's result.
//
// The settings "Vesk.SLAM.Mapper.KeyframeCreator.*" are read from the shared
// configuration at every call, so a change takes effect at the next call.
//
// Threads: the bridge's thread that calls the mapper; no lock of its own. A
// synchronous call blocks until the mapper thread has run the command, so it
// is refused on the mapper thread itself.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/ICPFeatureExtractor.h"
#include "SLAM/IMUPreintegrator.h"
#include "SLAM/InputFrameImages.h"
#include "SLAM/KPI.h"
#include "SLAM/KeyframeCreatorCommands.h"
#include "SLAM/KeyframeReceiver.h"
#include "SLAM/KeypointDetector.h"
#include "SLAM/Logger.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/KeyframeCreatorSerializer.h"
#include "SLAM/Mapper/MapperThreadObject.h"
#include "SLAM/TrackingResults.h"
#include "SLAM/Types.h"

#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <memory>

namespace SLAM {
namespace Mapper {

class Mapper;

class KeyframeCreator : public AR::Common::RefCounterThreadSafe, MapperThreadObject {
public:
    using Ptr = AR::Common::SmartPtr<KeyframeCreator>;
    using TrackingResultsVector = AR::Common::SmallVector<TrackingResults::Ptr, MAX_NUM_CAMERAS>;
    using CorrespondenceVectors = AR::Common::SmallVector<const CorrespondenceVector*, MAX_NUM_CAMERAS>;
    using FrameInfoVector = AR::Common::SmallVector<FrameInfo, MAX_NUM_CAMERAS>;
    using RollingShutterCameraVelocities = AR::Common::SmallVector<CameraVelocityF, 8>;
    using UUIDVector = AR::Common::SmallVector<AR::Common::UUID, MAX_NUM_CAMERAS>;
    using PoseVector = AR::Common::SmallVector<Pose, MAX_NUM_CAMERAS>;

    static KeyframeId invalidKeyframeId() { return KeyframeId(); }

    KeyframeCreator(Mapper* mapper, Config_Vesk& config, KPI* kpi);
    ~KeyframeCreator() override;
    KeyframeCreator(const KeyframeCreator&) = delete;
    KeyframeCreator& operator=(const KeyframeCreator&) = delete;

    // Always true; the same rig again logs a warning.
    bool setCamera(const CameraVectorPtr& cameras);
    // Always true.
    bool init(KeyframeReceiver* receiver);
    bool addKeyframeReceiver(KeyframeReceiver* receiver);
    void shutDown();
    // Restarts the call numbering of the call recorder.
    void reset();
    bool isSourceMapInitialized(const MapId& mapId) const;
    void setLogger(Logger* logger);

    // Selector commands: one ordinary keyframe (a stereo group for two).
    KeyframeId executeCommand(const InputFrameImages& images,
                              const AR::Common::SmallVector<KeyframeCreatorCommand_Selector, 2>& selectors,
                              const UUIDVector& uuids);
    // Map-initialiser commands, dispatched on element 0's request type.
    KeyframeId executeCommand(const InputFrameImages& images,
                              const AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2>& requests,
                              const UUIDVector& uuids);
    KeyframeId createInitialKeyframe(const MapId& mapId, const InputFrameImages& images, const Pose& pose,
                                     const FrameInfo& frameInfo, const UUIDVector& uuids,
                                     const RollingShutterCameraVelocities& cameraVelocities);
    KeyframeId createInitialKeyframeFromTarget(const MapId& mapId, uint32_t lcRevision, uint32_t componentId,
                                               const InputFrameImages& images, const PoseVector& poses,
                                               const CorrespondenceVectors& modelCorrs, bool holdModelCorrsConstant,
                                               const FrameInfoVector& frameInfos, const UUIDVector& uuids,
                                               const RollingShutterCameraVelocities& cameraVelocities);
    // The keyframes of one frame (one per tracking result) in one command.
    KeyframeId addKeyframe(const MapId& mapId, const InputFrameImages& images,
                           const TrackingResultsVector& trackingResults, const IMUPreintegrator::Ptr imuPreintegrator,
                           const CorrespondenceVectors& correspondences, bool holdModelCorrsConstant,
                           bool forceAddModelCorrs, const FrameInfoVector& frameInfos, bool addSynchronously,
                           const UUIDVector& uuids, const RollingShutterCameraVelocities& cameraVelocities);
    // A first-camera keyframe whose new points come from the depth image.
    KeyframeId addKeyframeWithDepthMap(const MapId& mapId, const InputFrameImages& images,
                                       TrackingResults::Ptr trackingResults, const FrameInfoVector& frameInfos,
                                       bool addSynchronously, const AR::Common::UUID& uuid);

    const CameraVectorPtr& getCameras() const { return mCameras; }

    // The call recorder ("serializeCalls"); tests and replays read its counter.
    const KeyframeCreatorSerializer& getSerializer() const { return mSerializer; }

private:
    // addKeyframe with the recording decided by the caller, so a nested call
    // is not recorded again (the shared setting is never flipped).
    KeyframeId addKeyframeRecorded(bool record, const MapId& mapId, const InputFrameImages& images,
                                   const TrackingResultsVector& trackingResults,
                                   const IMUPreintegrator::Ptr imuPreintegrator,
                                   const CorrespondenceVectors& correspondences, bool holdModelCorrsConstant,
                                   bool forceAddModelCorrs, const FrameInfoVector& frameInfos, bool addSynchronously,
                                   const UUIDVector& uuids, const RollingShutterCameraVelocities& cameraVelocities);
    KeyframeId initialKeyframeFrom(const MapId& mapId, const InputFrameImages& images,
                                   const TrackingResultsVector& records, const CorrespondenceVectors& modelCorrs,
                                   bool holdModelCorrsConstant, const FrameInfoVector& frameInfos,
                                   const UUIDVector& uuids, const RollingShutterCameraVelocities& cameraVelocities);
    bool mapHasKeyframes(const MapId& mapId) const;
    // False (logged) without a mapper, or for a synchronous call on the mapper thread.
    bool canWaitHere(const char* operation, bool synchronously) const;

    CameraVectorPtr mCameras;
    KeyframeReceiver::Ptr mKeyframeReceiver;
    Mapper* mMapper;
    KeypointDetector::Ptr mKeypointDetector;
    AR::Common::SmartPtr<ICPFeatureExtractor> mICPFeatureExtractor;
    Config_Mapper::Config_KeyframeCreator* mKeyframeCreatorConfig;
    Config_Vesk& mConfig;
    AR::Common::Timing mTimings[3];
    Logger::Ptr mLogger;
    KPI* mKPI;
    AR::Common::Vector<KeyframeReceiver*> mKeyframeReceivers;
    KeyframeCreatorSerializer mSerializer;
};

} // namespace Mapper
} // namespace SLAM
