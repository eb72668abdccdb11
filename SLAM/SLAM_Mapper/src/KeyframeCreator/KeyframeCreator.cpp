/*
 * Turns camera images and tracking results into keyframes and queues the map commands that add
 * them to a map. Requests and the helpers for a map's first keyframe end in one common path, while
 * keyframes with a depth map take a separate path of the same shape. Both check their input,
 * reserve unique ids from the map manager, build the keyframes on the calling thread and hand a
 * command to the scheduler for the mapper thread. A synchronous call then blocks until the command
 * reports its result. Cameras have to be installed first, and after shutDown no keyframe is
 * accepted; callers see a failure as an invalid keyframe id.
 */
#include "SLAM/Mapper/KeyframeCreator.h"

#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeWithDepth.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceKeyframeSet.h"

#include "AR/Common/Logger.h"

#include <mutex>

namespace SLAM {
namespace Mapper {

using RequestType = KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE;

// Keeps a pointer into the caller's configuration instead of a copy of the section, so the
// configuration must outlive this object, and a changed setting in that section applies from the
// next call on.
KeyframeCreator::KeyframeCreator(Mapper* mapper, Config_Vesk& config, KPI* kpi)
    : mMapper(mapper), mKeyframeCreatorConfig(&config.SLAM.Mapper.KeyframeCreator), mConfig(config), mKPI(kpi) {
    mKeypointDetector = new KeypointDetector(config);
    mICPFeatureExtractor = new ICPFeatureExtractor(config);
}

KeyframeCreator::~KeyframeCreator() {
    mKeypointDetector = nullptr;
    mICPFeatureExtractor = nullptr;
    mLogger = nullptr;
    mKeyframeReceivers.clear();
    mKeyframeReceiver = nullptr;
    mCameras.reset();
}

// Passing the list already in use is reported but not refused. A null list is accepted as well;
// keyframe calls then fail at their camera check until a real one is installed.
bool KeyframeCreator::setCamera(const CameraVectorPtr& cameras) {
    if (cameras && cameras == mCameras) {
        if (mConfig.SLAM.isTracker3_5)
            AR::Common::logError("!configVesk.SLAM.isTracker3_5", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        AR_LOG_WARNING("Calling KeyframeCreator::setCameras with the same camera");
    }
    mCameras = cameras;
    return true;
}

bool KeyframeCreator::init(KeyframeReceiver* receiver) {
    if (receiver != mKeyframeReceiver.get())
        mKeyframeReceiver = receiver;
    return true;
}

// Receivers are attached when a command is built, so one added later misses the commands already
// queued. A null entry is skipped at that point, and a receiver added twice is attached twice.
bool KeyframeCreator::addKeyframeReceiver(KeyframeReceiver* receiver) {
    mKeyframeReceivers.push_back(receiver);
    return true;
}

// Without a mapper, canWaitHere refuses every later keyframe call and the map queries answer
// false.
void KeyframeCreator::shutDown() {
    mKeyframeReceiver = nullptr;
    mMapper = nullptr;
}

void KeyframeCreator::reset() {
    mSerializer.reset();
}

bool KeyframeCreator::isSourceMapInitialized(const MapId& mapId) const {
    MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    return manager && manager->isSourceMapInitialized(mapId, 0xFFFF);
}

void KeyframeCreator::setLogger(Logger* logger) {
    if (logger != mLogger.get())
        mLogger = logger;
}

// Common gate of the keyframe paths, passed before any id is reserved. A synchronous call blocks
// until the mapper thread has run its command, so made on that same thread it would never return;
// an asynchronous call is allowed there.
bool KeyframeCreator::canWaitHere(const char* operation, bool synchronously) const {
    if (!mMapper || !mMapper->getMapManager() || !mMapper->getMapCommandScheduler()) {
        AR_LOG_ERROR("KeyframeCreator::%s(): No mapper to run the command", operation);
        return false;
    }
    if (synchronously && mMapper->isMapperThread()) {
        AR_LOG_ERROR("KeyframeCreator::%s(): A synchronous call on the mapper thread would wait for itself",
                     operation);
        return false;
    }
    return true;
}

// ---- the common path

KeyframeId KeyframeCreator::addKeyframe(const MapId& mapId, const InputFrameImages& images,
                                        const TrackingResultsVector& trackingResults,
                                        const IMUPreintegrator::Ptr imuPreintegrator,
                                        const CorrespondenceVectors& correspondences, bool holdModelCorrsConstant,
                                        bool forceAddModelCorrs, const FrameInfoVector& frameInfos,
                                        bool addSynchronously, const UUIDVector& uuids,
                                        const RollingShutterCameraVelocities& cameraVelocities) {
    // The serializeCalls setting decides here whether the call is recorded. createInitialKeyframe
    // bypasses this wrapper, because it has already written a record of its own.
    return addKeyframeRecorded(mKeyframeCreatorConfig->serializeCalls, mapId, images, trackingResults,
                               imuPreintegrator, correspondences, holdModelCorrsConstant, forceAddModelCorrs,
                               frameInfos, addSynchronously, uuids, cameraVelocities);
}

// Builds one keyframe per tracking result, all for the same moment of a camera rig, and sends them
// to the mapper in a single command. Entry i of the tracking results, cameras, frame infos and
// uuids belongs to camera i. The call is all or nothing up to the scheduling: one camera without
// results or images refuses the whole set. The returned id is that of camera 0.
KeyframeId KeyframeCreator::addKeyframeRecorded(bool record, const MapId& mapId, const InputFrameImages& images,
                                                const TrackingResultsVector& trackingResults,
                                                const IMUPreintegrator::Ptr imuPreintegrator,
                                                const CorrespondenceVectors& correspondences,
                                                bool holdModelCorrsConstant, bool forceAddModelCorrs,
                                                const FrameInfoVector& frameInfos, bool addSynchronously,
                                                const UUIDVector& uuids,
                                                const RollingShutterCameraVelocities& cameraVelocities) {
    const Config_Mapper::Config_KeyframeCreator& settings = *mKeyframeCreatorConfig;
    const uint32_t n = trackingResults.size();
    // Recorded before any check, so a call that fails below can be replayed.
    if (record && n >= 1)
        mSerializer.write_addKeyframeWithoutDepthMap(images, trackingResults[0].get(),
                                                     correspondences.empty() ? nullptr : correspondences[0], mapId,
                                                     addSynchronously);
    mTimings[1].reset();
    mTimings[1].beginSection(true);
    if (!canWaitHere("addKeyframeWithoutDepthMap", addSynchronously))
        return invalidKeyframeId();
    // No tracking results ask for no ids, and no ids are what an unknown map gives.
    if (n == 0) {
        AR_LOG_ERROR("KeyframeCreator::addKeyframeWithoutDepthMap(): Could not find map with mapId '%s'",
                     mapIdText(mapId));
        return invalidKeyframeId();
    }
    // Calls that break the preconditions would read past the lists or the rig.
    // A missing camera velocity is a still camera (a replayed call carries none).
    if (!mCameras || mCameras->size() < n || correspondences.size() < 1 || frameInfos.size() < n ||
        uuids.size() < n) {
        AR_LOG_ERROR("KeyframeCreator::addKeyframeWithoutDepthMap(): %u tracking results with %u cameras, %u "
                     "correspondence lists, %u frame infos, %u uuids and %u velocities",
                     unsigned(n), unsigned(mCameras ? mCameras->size() : 0), unsigned(correspondences.size()),
                     unsigned(frameInfos.size()), unsigned(uuids.size()), unsigned(cameraVelocities.size()));
        return invalidKeyframeId();
    }
    // Checked for all cameras before ids are requested, so a refused call uses none up.
    for (uint32_t i = 0; i < n; ++i)
        if (!trackingResults[i]) {
            AR_LOG_ERROR("KeyframeCreator::addKeyframeWithoutDepthMap(): No tracking results for camera %u",
                         unsigned(i));
            return invalidKeyframeId();
        }

    MapManager* manager = mMapper->getMapManager();
    // Read once, so that all keyframes of this call end up in the same group.
    const KeyframeId::UniqueId groupId = manager->getActiveKeyframeGroupId(mapId);
    const AR::Common::Vector<KeyframeId::UniqueId> ids = manager->getKeyframeUniqueIds(mapId, int(n));
    // Too few ids mean that the manager does not know the map; going on would index past the end
    // of the list.
    if (ids.size() < n) {
        AR_LOG_ERROR("KeyframeCreator::addKeyframeWithoutDepthMap(): Could not find map with mapId '%s'",
                     mapIdText(mapId));
        return invalidKeyframeId();
    }

    // One image source for the whole call: the first camera's list decides.
    const bool fromLists = !images.images(0).empty();
    MapCommandAddKeyframeBase::KeyframeVector keyframes;
    for (uint32_t i = 0; i < n; ++i) {
        // Points at one camera but shares ownership of the whole list, so the keyframe's camera
        // stays valid after setCamera installs another list.
        const FullCameraPtr camera(mCameras, &(*mCameras)[i]);
        // The unique id is fixed now, while the slot is still open and therefore marked invalid.
        const KeyframeId id(ids[i], KeyframeId::INVALID_SLOT);
        // The inertial data describes the motion of the whole rig, so only the first camera's
        // keyframe carries it.
        const SourceKeyframe::IMUPreintegratorPtr imu = i == 0 ? imuPreintegrator : IMUPreintegrator::Ptr();
        // With two cameras and one velocity, camera 1 gets a default CameraVelocityF instead of a
        // read past the list.
        const CameraVelocityF velocity = i < cameraVelocities.size() ? cameraVelocities[i] : CameraVelocityF();
        SourceKeyframe::Ptr keyframe;
        if (fromLists)
            keyframe = SourceKeyframe::create(images.images(i), camera, i, trackingResults[i]->pose, imu, id,
                                              uuids[i], velocity);
        else if (images.pyramid(int(i)))
            keyframe = SourceKeyframe::create(*images.pyramid(int(i)), camera, i, trackingResults[i]->pose, imu, id,
                                              uuids[i], velocity);
        // Also reached when camera i has no pyramid although the pyramids were chosen as the
        // source. Keyframes built for earlier cameras are dropped with the vector, as nothing has
        // been scheduled yet.
        if (!keyframe) {
            AR_LOG_ERROR("KeyframeCreator::addKeyframeWithoutDepthMap(): No images for camera %u", unsigned(i));
            return invalidKeyframeId();
        }
        keyframes.push_back(keyframe);
    }
    // A second pass, so that images are attached only once every camera has its keyframe. All of
    // them get the same depth and colour image.
    for (uint32_t i = 0; i < n; ++i) {
        SourceKeyframe& keyframe = *keyframes[i];
        keyframe.setDepthImage(images.imgDepth.get());
        keyframe.setColorImage(images.imgColor.get());
        keyframe.avgSceneDepth = trackingResults[i]->meanTrackedDepth;
        // Has to follow the two image setters, because it is told whether to store depth and
        // colour. With copyImagesInMapper set, the keyframe leaves this method without being
        // finalized.
        if (!settings.copyImagesInMapper)
            keyframe.finalize(settings.storeDepth, settings.storeColor);
        keyframe.keyframeGroup = int32_t(groupId.get());
    }

    auto* command = new MapCommandAddKeyframe(mCameras, mapId, mConfig, frameInfos, mKPI);
    // Owns the command until it is scheduled; the plain pointer beside it serves only to fill in
    // the fields and must not be used after the move.
    std::unique_ptr<MapCommand> owned(command);
    command->mMapId = mapId;
    command->occlusionHandling = settings.occlusionHandlingEnabled;
    command->newKeyframes = keyframes;
    command->setTrackingResults(trackingResults);
    // Only the first list is tested, and a null one means there are no correspondences. Otherwise
    // they are passed on if either the setting or the caller's force flag asks for it; with both
    // off they are left out of the command.
    if (correspondences[0] && (settings.addTargetCorrespondencesToMap || forceAddModelCorrs))
        command->setCorrespondences(correspondences, holdModelCorrsConstant);
    command->setKeypointDetector(mKeypointDetector.get());
    // A receiver gets only the keyframes of the map it names.
    for (KeyframeReceiver* receiver : mKeyframeReceivers)
        if (receiver && receiver->getMapName() == mapId.id.str())
            command->addKeyframeReceiver(receiver);

    // Read before the command leaves: from then on the mapper thread owns it.
    const KeyframeId firstId = keyframes[0]->getId();
    IMapCommandScheduler* scheduler = mMapper->getMapCommandScheduler();
    // On the asynchronous path the method returns right after queueing, so a valid id says that
    // the keyframe was scheduled, not that the map has it.
    if (!addSynchronously) {
        scheduler->scheduleMapCommand("addKeyframeWithoutDepthMap", std::move(owned));
    } else {
        AR_LOG_INFO("KeyframeCreator::addKeyframeMono() executing synchronous map extension");
        MapCommandSyncWait::Ptr wait(new MapCommandSyncWait());
        // Set before scheduling: the mapper thread may finish the command at once, and a
        // subscriber added later could miss the result and wait forever.
        command->setSubscriber(wait.get());
        scheduler->scheduleMapCommand("addKeyframeWithoutDepthMap", std::move(owned));
        wait->wait(true);
        // Any result other than 1 counts as a failure, although the ids are already used up.
        if (wait->mResult != 1)
            return invalidKeyframeId();
    }

    AR_LOG_DEBUG("KeyframeCreator:: addKeyframeWithoutDepthMap: schedule map command finished");
    if (mLogger)
        for (uint32_t i = 0; i < n; ++i)
            mLogger->logFormatted("Adding keyframe %d", int(ids[i].get()));
    for (const FrameInfo& info : frameInfos)
        AR_LOG_INFO("KeyframeCreator::addKeyframeWithoutDepthMap[%d] DONE: Timestamp %llu ", int(info.frameNumber),
                    (unsigned long long)info.timestamp);
    // The slot is returned as invalid even after a synchronous call; callers identify the keyframe
    // by its unique id.
    return KeyframeId(firstId.getUniqueId(), KeyframeId::INVALID_SLOT);
}

// ---- requests

KeyframeId KeyframeCreator::executeCommand(const InputFrameImages& images,
                                           const AR::Common::SmallVector<KeyframeCreatorCommand_Selector, 2>& selectors,
                                           const UUIDVector& uuids) {
    // The first selector speaks for the whole rig: its map id and inertial data are used, while
    // the others contribute only the values of their own camera.
    if (selectors.empty() || !selectors[0].mapId.isValid())
        return invalidKeyframeId();
    TrackingResultsVector results;
    CorrespondenceVectors correspondences;
    FrameInfoVector frameInfos;
    RollingShutterCameraVelocities velocities;
    for (const KeyframeCreatorCommand_Selector& selector : selectors) {
        results.push_back(selector.trackingResults);
        // A null entry per camera meets the check for at least one correspondence list and still
        // means that there are none.
        correspondences.push_back(nullptr);
        frameInfos.push_back(selector.frameInfo);
        velocities.push_back(selector.cameraVelocity);
    }
    const IMUPreintegrator::Ptr imu = selectors[0].imuPreintegrator;
    return addKeyframe(selectors[0].mapId, images, results, imu, correspondences, false, false, frameInfos,
                       mConfig.SLAM.Mapper.synchronousMode, uuids, velocities);
}

namespace {

// The measured point's fields in a map-point candidate of the first keyframe pair.
void copyMeasuredPoint(const InitTrackerPoint& point, KeyframeId::UniqueId reference, MapPointCandidate& candidate) {
    candidate.refPixel = point.refPixel;
    candidate.refIdeal = point.refIdeal;
    candidate.pixel = point.pixel;
    candidate.ideal = point.ideal;
    candidate.position = point.position;
    candidate.normal = point.normal;
    candidate.covariance = point.covariance;
    candidate.marker = point.state;
    candidate.refInverseDepth = 0.f;
    candidate.inverseDepth = 0.f;
    // Ties the candidate to the first keyframe of the pair, which is why that keyframe must have
    // its id before the points are copied.
    candidate.refKeyframeId = reference;
    candidate.hasPosition = 0;
    candidate.VIOid = -1;
}

// All callers share one generator, created by whichever thread comes first. The mutex is needed
// because each draw advances the generator's state.
AR::Common::UUID drawUUID() {
    static std::once_flag once;
    static AR::Common::UUIDGenerator* generator = nullptr;
    static std::mutex drawMutex;
    std::call_once(once, [] { generator = new AR::Common::UUIDGenerator(); });
    std::lock_guard<std::mutex> lock(drawMutex);
    return (*generator)();
}

} // namespace

// Sorts the requests into per-camera lists and lets the first request choose the action. More than
// one request is accepted only for TARGET, which builds a keyframe per camera, and for NONE, which
// does nothing and returns an invalid id.
KeyframeId KeyframeCreator::executeCommand(
    const InputFrameImages& images, const AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2>& requests,
    const UUIDVector& uuids) {
    PoseVector poses;
    CorrespondenceVectors correspondences;
    FrameInfoVector frameInfos;
    RollingShutterCameraVelocities velocities;
    TrackingResultsVector results;
    for (const KeyframeCreatorCommand_MapInitializer& request : requests) {
        poses.push_back(request.worldInCamera);
        correspondences.push_back(request.modelCorrs);
        frameInfos.push_back(request.frameInfo);
        velocities.push_back(request.cameraVelocity);
    }
    for (const KeyframeCreatorCommand_MapInitializer& request : requests)
        results.push_back(request.trackingResults);
    // Must come before the reference to requests[0] is taken.
    if (requests.empty())
        return invalidKeyframeId();
    const KeyframeCreatorCommand_MapInitializer& request = requests[0];
    if (requests.size() != 1 && request.requestType != RequestType::TARGET && request.requestType != RequestType::NONE) {
        AR::Common::logError("requests.size() == 1 || request.requestType == "
                             "KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::TARGET || request.requestType == "
                             "KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::NONE",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return invalidKeyframeId();
    }
    switch (request.requestType) {
    case RequestType::ADD_KEYFRAME:
        return addKeyframe(request.mapId, images, results, IMUPreintegrator::Ptr(), correspondences,
                           request.holdModelCorrsConstant, request.forceAddModelCorrs, frameInfos,
                           request.addSynchronously, uuids, velocities);
    // The request's addSynchronously is not consulted here or for TARGET: the first keyframe of a
    // map is always added synchronously.
    case RequestType::INITIAL_KEYFRAME:
        return createInitialKeyframe(request.mapId, images, request.worldInCamera, request.frameInfo, uuids,
                                     velocities);
    case RequestType::TARGET:
        return createInitialKeyframeFromTarget(request.mapId, request.lcRevision, request.componentId, images, poses,
                                               correspondences, request.holdModelCorrsConstant, frameInfos, uuids,
                                               velocities);
    case RequestType::INITIAL_KEYFRAME_PAIR: {
        // Everything the pair needs is checked up front, so that missing data for the second
        // keyframe does not leave the map with only the first.
        bool complete = request.initialFrameImages && request.measuredPoints;
        for (const TrackingResults::Ptr& r : results)
            complete = complete && r;
        if (!complete) {
            AR_LOG_ERROR("KeyframeCreator::executeCommand(): A keyframe pair needs the earlier images, the measured "
                         "points and every camera's tracking results");
            return invalidKeyframeId();
        }
        // Built from the earlier images and added synchronously, so the first keyframe is in place
        // when the second one refers to it by id.
        const KeyframeId first = createInitialKeyframe(request.mapId, *request.initialFrameImages,
                                                       request.worldInCamera, request.frameInfo, uuids, velocities);
        const AR::Common::Vector<InitTrackerPoint>& points = *request.measuredPoints;
        for (const TrackingResults::Ptr& r : results) {
            // The tracking results are held by pointer, so the candidates are written into the
            // caller's own record, replacing what it held.
            r->mapPointCandidates.resize(points.size());
            for (uint32_t j = 0; j < points.size(); ++j)
                copyMeasuredPoint(points[j], first.getUniqueId(), r->mapPointCandidates[j]);
        }
        // Without its reference keyframe the second one is not attempted. In the other direction
        // nothing is undone: if the second fails, the first stays in the map and the caller gets
        // an invalid id.
        if (!first.isUniqueIdValid())
            return first;
        // The caller's uuids went to the first keyframe, so the second needs new ones. This case
        // has exactly one request, and of the list only fresh[0] is read.
        UUIDVector fresh;
        fresh.push_back(drawUUID());
        fresh.push_back(drawUUID());
        return addKeyframe(request.mapId, images, results, IMUPreintegrator::Ptr(), correspondences,
                           request.holdModelCorrsConstant, request.forceAddModelCorrs, frameInfos,
                           request.addSynchronously, fresh, velocities);
    }
    case RequestType::NONE:
    default:
        return invalidKeyframeId();
    }
}

// Guards the creation of a first keyframe. It also answers false when there is no mapper or
// manager; the later canWaitHere check then refuses the call.
bool KeyframeCreator::mapHasKeyframes(const MapId& mapId) const {
    MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    if (!manager)
        return false;
    MapInfo info;
    manager->getSourceMapInfo(mapId, info);
    SourceKeyframeSet::Stats stats;
    manager->getSourceMapKeyframeStats(mapId, stats);
    return stats.numCurrent != 0;
}

// Starts a map that has no keyframes from a known pose. It wraps the pose and camera 0 in a
// tracking record of its own and goes through the common path. As the keyframe is added
// synchronously, a call on the mapper thread is refused.
KeyframeId KeyframeCreator::createInitialKeyframe(const MapId& mapId, const InputFrameImages& images,
                                                  const Pose& pose, const FrameInfo& frameInfo,
                                                  const UUIDVector& uuids,
                                                  const RollingShutterCameraVelocities& cameraVelocities) {
    AR_LOG_INFO("KeyframeCreator::createInitialKeyframe[%d] START", int(frameInfo.frameNumber));
    // Written before any check, so that a refused call is recorded too. The common path is then
    // called with recording off, which keeps one call from appearing twice.
    if (mKeyframeCreatorConfig->serializeCalls)
        mSerializer.write_createInitialKeyframe(images, pose);
    if (mapHasKeyframes(mapId))
        return invalidKeyframeId();
    if (!mCameras || mCameras->empty()) {
        AR_LOG_ERROR("KeyframeCreator::createInitialKeyframe(): No cameras installed");
        return invalidKeyframeId();
    }
    TrackingResults::Ptr record(TrackingResults::makeTrackingResults());
    record->pose = pose;
    record->camera = CameraPtr(mCameras, &(*mCameras)[0].getIntrinsics());
    TrackingResultsVector records;
    records.push_back(record);
    CorrespondenceVectors none;
    none.push_back(nullptr);
    FrameInfoVector infos;
    infos.push_back(frameInfo);
    // The correspondence list holds a single null, so the force flag passed here has nothing to
    // add.
    const KeyframeId id = addKeyframeRecorded(false, mapId, images, records, IMUPreintegrator::Ptr(), none, false,
                                              true, infos, true, uuids, cameraVelocities);
    AR_LOG_INFO("KeyframeCreator: Initial keyframe creation %s", id.isUniqueIdValid() ? "succeeded" : "failed");
    return id;
}

// Starts a map from poses found on a target, with one tracking record per camera. The
// correspondences are forced into the command whatever the setting says, and the keyframes are
// added synchronously. An empty pose list yields no records and is refused by the common path.
KeyframeId KeyframeCreator::createInitialKeyframeFromTarget(
    const MapId& mapId, uint32_t lcRevision, uint32_t componentId, const InputFrameImages& images,
    const PoseVector& poses, const CorrespondenceVectors& modelCorrs, bool holdModelCorrsConstant,
    const FrameInfoVector& frameInfos, const UUIDVector& uuids,
    const RollingShutterCameraVelocities& cameraVelocities) {
    if (mapHasKeyframes(mapId))
        return invalidKeyframeId();
    // The loop below takes camera i for pose i, so a rig with fewer cameras than poses would be
    // read past its end.
    if (!mCameras || mCameras->size() < poses.size()) {
        AR_LOG_ERROR("KeyframeCreator::createInitialKeyframeFromTarget(): %u poses for %u cameras",
                     unsigned(poses.size()), unsigned(mCameras ? mCameras->size() : 0));
        return invalidKeyframeId();
    }
    TrackingResultsVector records;
    for (uint32_t i = 0; i < poses.size(); ++i) {
        TrackingResults::Ptr record(TrackingResults::makeTrackingResults());
        record->pose = poses[i];
        record->camera = CameraPtr(mCameras, &(*mCameras)[i].getIntrinsics());
        record->lcRevision = lcRevision;
        record->currentComponentID = componentId;
        records.push_back(record);
    }
    return addKeyframe(mapId, images, records, IMUPreintegrator::Ptr(), modelCorrs, holdModelCorrsConstant, true,
                       frameInfos, true, uuids, cameraVelocities);
}

// ---- depth

KeyframeId KeyframeCreator::addKeyframeWithDepthMap(const MapId& mapId, const InputFrameImages& images,
                                                    TrackingResults::Ptr trackingResults,
                                                    const FrameInfoVector& frameInfos, bool addSynchronously,
                                                    const AR::Common::UUID& uuid) {
    // The depth path handles a single keyframe, for camera 0. It does not write to the serializer
    // or attach the registered receivers, unlike the common path.
    if (!trackingResults)
        return invalidKeyframeId();
    if (frameInfos.empty()) {
        AR_LOG_ERROR("KeyframeCreator::addKeyframeWithDepthMap(): No frame info");
        return invalidKeyframeId();
    }
    AR_LOG_INFO("KeyframeCreator::addKeyframeWithDepthMap[%d] START", int(frameInfos[0].frameNumber));
    if (!images.imgDepth.get()) {
        // Refused before an id is reserved: the command could only fail on the mapper thread.
        AR::Common::logError("inputFrame.imgDepth.get() != nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return invalidKeyframeId();
    }
    // The camera list is tested here because its first element is dereferenced further down.
    if (!canWaitHere("addKeyframeWithDepthMap", addSynchronously) || !mCameras || mCameras->empty())
        return invalidKeyframeId();
    AR_LOG_INFO("KeyframeCreator::addKeyframeWithDepthMap(): color time-stamp: %lld, depth time-stamp: %lld",
                images.pyramid0 ? (long long)images.pyramid0->getDataTimestamp() : 0ll, (long long)images.imgDepth->getValue());
    mTimings[1].reset();
    mTimings[1].beginSection(true);

    const KeyframeId::UniqueId uniqueId = mMapper->getMapManager()->getKeyframeUniqueId(mapId);
    // Here an unknown map shows as an invalid unique id, where the common path sees a list that is
    // too short.
    if (uniqueId == KeyframeId::INVALID_UNIQUEID) {
        AR_LOG_ERROR("KeyframeCreator::addKeyframeWithDepthMap(): Could not find map with mapId '%s'",
                     mapIdText(mapId));
        return invalidKeyframeId();
    }
    const KeyframeId id(uniqueId, KeyframeId::INVALID_SLOT);
    const FullCameraPtr camera(mCameras, &(*mCameras)[0]);
    SourceKeyframe::Ptr keyframe;
    // An image list takes precedence over the pyramid. With neither, the keyframe stays null and
    // the call is refused, after its id has been reserved.
    if (!images.images0.empty())
        keyframe = SourceKeyframe::create(images.images0, camera, 0, trackingResults->pose, IMUPreintegrator::Ptr(),
                                          id, uuid, CameraVelocityF());
    else if (images.pyramid0)
        keyframe = SourceKeyframe::create(*images.pyramid0, camera, 0, trackingResults->pose, IMUPreintegrator::Ptr(),
                                          id, uuid, CameraVelocityF());
    if (!keyframe) {
        AR_LOG_ERROR("KeyframeCreator::addKeyframeWithDepthMap(): No images for camera 0");
        return invalidKeyframeId();
    }
    keyframe->setDepthImage(images.imgDepth.get());
    keyframe->setColorImage(images.imgColor.get());
    const Config_Mapper::Config_KeyframeCreator& settings = *mKeyframeCreatorConfig;
    // The same order as in the common path: images first, then finalize, unless copying is left to
    // the mapper.
    if (!settings.copyImagesInMapper)
        keyframe->finalize(settings.storeDepth, settings.storeColor);

    auto* command = new MapCommandAddKeyframeWithDepth(mCameras, mapId, keyframe.get(), mKeypointDetector.get(),
                                                       mICPFeatureExtractor.get(), trackingResults,
                                                       settings.occlusionHandlingEnabled, mConfig, frameInfos);
    std::unique_ptr<MapCommand> owned(command);
    command->mMapId = mapId;
    IMapCommandScheduler* scheduler = mMapper->getMapCommandScheduler();
    if (!addSynchronously) {
        scheduler->scheduleMapCommand("addKeyframeWithDepthMap", std::move(owned));
    } else {
        const auto& icp = mConfig.SLAM.Tracker.MapTracker.ICPKeyframeTracker;
        // Only the synchronous path sets this minimum: 0 when ICP tracking is enabled and may run
        // standalone, 50 otherwise. It has to be written before scheduling, since the command is
        // given away there.
        command->minNumNewPoints = (icp.enabled && icp.standaloneEnabled) ? 0u : 50u;
        AR_LOG_INFO("KeyframeCreator::addKeyframeWithDepthMap() executing synchronous map extension");
        MapCommandSyncWait::Ptr wait(new MapCommandSyncWait());
        command->setSubscriber(wait.get());
        scheduler->scheduleMapCommand("addKeyframeWithDepthMap", std::move(owned));
        wait->wait(true);
        // As in the common path, 1 is the only result taken as success.
        if (wait->mResult != 1)
            return invalidKeyframeId();
    }
    if (mLogger)
        mLogger->logFormatted("Adding keyframe %d", int(uniqueId.get()));
    // After an asynchronous call this id is only a promise: the command may still fail on the
    // mapper thread.
    return id;
}

} // namespace Mapper
} // namespace SLAM
