/*
 * Turns map operations into command objects and hands them to the mapper's command scheduler. Each
 * operation creates one command, fills in its parameters and gives up ownership to schedule(),
 * which stamps the map id, attaches the optional subscriber and forwards the command under the
 * caller's name. No map is touched here, and a return says nothing about the outcome, which has to
 * come through the subscriber.
 */
#include "SLAM/Mapper/MapCommandTools.h"

#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/Mapper/MapCommands/MapCommandActivateMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeGroup.h"
#include "SLAM/Mapper/MapCommands/MapCommandDeactivateMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandDestroyMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetPointCloud.h"
#include "SLAM/Mapper/MapCommands/MapCommandPruneTrackingKeyframe.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveKeyframeColorImages.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveOnlineKeyframes.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemovePoints.h"
#include "SLAM/Mapper/MapCommands/MapCommandResetMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandSetMapCamera.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceAnchor.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

MapCommandTools::MapCommandTools(Mapper* mapper) : mMapper(mapper) {}

MapCommandTools::~MapCommandTools() = default;

// Common last step of every operation in this class. The command must not be null, because it is
// written to before any check.
void MapCommandTools::schedule(const char* caller, std::unique_ptr<MapCommand> command, const MapId* mapId,
                               MapCommandSubscriber* subscriber) const {
    // A null mapId leaves the command with a default-constructed id, which is what lets resetMap
    // and addKeyframeGroup be called without naming a map.
    command->mMapId = mapId ? *mapId : MapId();
    if (subscriber)
        command->setSubscriber(subscriber);
    // A missing mapper and a mapper without a scheduler end the same way: the error is logged and
    // the command is destroyed on return without having run.
    IMapCommandScheduler* scheduler = mMapper ? mMapper->getMapCommandScheduler() : nullptr;
    if (!scheduler) {
        AR_LOG_ERROR("MapCommandTools::%s(): No map command scheduler - command dropped", caller);
        return;
    }
    scheduler->scheduleMapCommand(caller, std::move(command));
}

// Copies point and normal of each plane into the command's own plane type. An empty vector still
// schedules a command, one that carries no planes.
void MapCommandTools::cutMapBehindPlanes(const MapId& mapId, const AR::Common::Vector<Plane>& planes,
                                         bool markAsOutliers, MapCommandSubscriber* subscriber) const {
    MapCommandRemovePoints::PlaneVector cut;
    cut.adjustBlock(planes.size());
    for (const Plane& plane : planes) {
        MapCommandRemovePoints::Plane p;
        p.point = plane.point;
        p.normal = plane.normal;
        cut.push_back(p);
    }
    std::unique_ptr<MapCommandRemovePoints> command(new MapCommandRemovePoints(cut));
    command->mMarkAsOutliers = markAsOutliers;
    schedule("cutMapBehindPlane", std::move(command), &mapId, subscriber);
}

// Uses the same command as cutMapBehindPlanes through its other constructor, selecting by points
// and a distance instead of planes.
void MapCommandTools::cutMapPointsOutlier(const AR::Common::Vector<AR::Math::Vector<float, 3>>& points, float distance,
                                          bool markAsOutliers, const MapId& mapId,
                                          MapCommandSubscriber* subscriber) const {
    std::unique_ptr<MapCommandRemovePoints> command(new MapCommandRemovePoints(points, distance));
    command->mMarkAsOutliers = markAsOutliers;
    schedule("cutMapPointsOutlier", std::move(command), &mapId, subscriber);
}

void MapCommandTools::resetMap(const MapId* mapId, MapCommandSubscriber* subscriber) const {
    schedule("resetMap", std::unique_ptr<MapCommand>(new MapCommandResetMap()), mapId, subscriber);
}

void MapCommandTools::activateMap(const MapId& mapId, MapCommandSubscriber* subscriber) const {
    schedule("activateMap", std::unique_ptr<MapCommand>(new MapCommandActivateMap()), &mapId, subscriber);
}

void MapCommandTools::deactivateMap(const MapId& mapId, MapCommandSubscriber* subscriber) const {
    schedule("deactivateMap", std::unique_ptr<MapCommand>(new MapCommandDeactivateMap()), &mapId, subscriber);
}

void MapCommandTools::destroyMap(const MapId& mapId, MapCommandSubscriber* subscriber) const {
    schedule("destroyMap", std::unique_ptr<MapCommand>(new MapCommandDestroyMap()), &mapId, subscriber);
}

void MapCommandTools::removeOnlineKeyframes(const MapId& mapId, MapCommandSubscriber* subscriber) const {
    schedule("removeOnlineKeyframes", std::unique_ptr<MapCommand>(new MapCommandRemoveOnlineKeyframes()), &mapId,
             subscriber);
}

void MapCommandTools::removeKeyframeColorImages(const MapId& mapId) const {
    schedule("removeKeyframeColorImages", std::unique_ptr<MapCommand>(new MapCommandRemoveKeyframeColorImages()),
             &mapId, nullptr);
}

void MapCommandTools::addKeyframeGroup(const MapId* mapId, MapCommandSubscriber* subscriber) const {
    schedule("addKeyframeGroup", std::unique_ptr<MapCommand>(new MapCommandAddKeyframeGroup()), mapId, subscriber);
}

void MapCommandTools::setMapCamera(CameraVectorPtr cameras, const MapId& mapId,
                                   MapCommandSubscriber* subscriber) const {
    // The command reports a calibration without cameras.
    schedule("setMapCamera", std::unique_ptr<MapCommand>(new MapCommandSetMapCamera(cameras)), &mapId, subscriber);
}

void MapCommandTools::removeKeyframeLossy(const MapId& mapId, MapCommandSubscriber* subscriber) const {
    schedule("removeKeyframeLossy", std::unique_ptr<MapCommand>(new MapCommandPruneTrackingKeyframe()), &mapId,
             subscriber);
}

// The id is generated here and not when the command runs, so the caller can use it at once, for
// example in removeAnchor. It does not prove that the anchor exists: it is returned even when the
// command was dropped, and MapCommandAddAnchor can still refuse at the anchor limit.
AR::Common::UUID MapCommandTools::addAnchor(const MapId& mapId, Pose pose, int maxNumAnchors,
                                            MapCommandSubscriber* subscriber) const {
    const AR::Common::UUID id = SourceAnchor::createUniqueId();
    std::unique_ptr<MapCommandAddAnchor> command(new MapCommandAddAnchor());
    command->mAnchorId = id;
    command->mPose = pose;
    command->mMaxNumAnchors = maxNumAnchors;
    schedule("addAnchor", std::move(command), &mapId, subscriber);
    return id;
}

void MapCommandTools::removeAnchor(const MapId& mapId, AR::Common::UUID anchorId,
                                   MapCommandSubscriber* subscriber) const {
    std::unique_ptr<MapCommandRemoveAnchor> command(new MapCommandRemoveAnchor());
    command->mAnchorId = anchorId;
    schedule("removeAnchor", std::move(command), &mapId, subscriber);
}

// The list is created empty and shared between the command and the caller, so it can be returned
// before the command has run. If the command is dropped for lack of a scheduler, the list stays
// empty.
MapCommandTools::AnchorListPtr MapCommandTools::getAnchorData(const MapId& mapId,
                                                              MapCommandSubscriber* subscriber) const {
    AnchorListPtr anchors = std::make_shared<MapCommandGetAnchorData::AnchorList>();
    std::unique_ptr<MapCommandGetAnchorData> command(new MapCommandGetAnchorData());
    command->mAnchors = anchors;
    schedule("getAnchorData", std::move(command), &mapId, subscriber);
    return anchors;
}

// The command keeps the plain pointer, so the caller has to keep the target alive until the
// command has run or been dropped.
void MapCommandTools::getPointCloud(const MapId& mapId, PointCloudData* pointCloud,
                                    MapCommandSubscriber* subscriber) const {
    std::unique_ptr<MapCommandGetPointCloud> command(new MapCommandGetPointCloud());
    command->mPointCloud = pointCloud;
    schedule("getPointCloud", std::move(command), &mapId, subscriber);
}

} // namespace Mapper
} // namespace SLAM
