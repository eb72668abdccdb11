// SLAM::Mapper::MapCommandTools: the one way code outside the mapper asks for
// a map change or for data out of a map. Each operation builds one command on
// the caller's thread, gives it the map id and the subscriber (null: nobody
// hears the result), and queues it with the mapper's scheduler under a fixed
// caller name; it returns once the command is queued (in synchronous mapper
// mode, once the mapper is idle). The result, and any data the command fills,
// reach the caller through its subscriber only: wait on a MapCommandSyncWait
// before reading them.
//
// Threads: any; no lock of its own. The mapper owns the tools.
#pragma once

#include "SLAM/AnchorPoint.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetAnchorData.h"
#include "SLAM/PointCloudData.h"
#include "SLAM/Types.h"

#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <memory>

namespace SLAM {
namespace Mapper {

class Mapper;
class MapCommand;
class MapCommandSubscriber;

class MapCommandTools {
public:
    // A point on the plane and its normal, in map coordinates.
    struct Plane {
        AR::Math::Vec3F point;
        AR::Math::Vec3F normal;
    };
    using AnchorListPtr = MapCommandGetAnchorData::AnchorListPtr;

    explicit MapCommandTools(Mapper* mapper);
    virtual ~MapCommandTools();
    MapCommandTools(const MapCommandTools&) = delete;
    MapCommandTools& operator=(const MapCommandTools&) = delete;

    virtual void cutMapBehindPlanes(const MapId& mapId, const AR::Common::Vector<Plane>& planes, bool markAsOutliers,
                                    MapCommandSubscriber* subscriber) const;
    virtual void cutMapPointsOutlier(const AR::Common::Vector<AR::Math::Vector<float, 3>>& points, float distance,
                                     bool markAsOutliers, const MapId& mapId, MapCommandSubscriber* subscriber) const;
    // A null id queues the command for no map: it does not run (result 0).
    virtual void resetMap(const MapId* mapId, MapCommandSubscriber* subscriber) const;
    virtual void activateMap(const MapId& mapId, MapCommandSubscriber* subscriber) const;
    virtual void deactivateMap(const MapId& mapId, MapCommandSubscriber* subscriber) const;
    virtual void destroyMap(const MapId& mapId, MapCommandSubscriber* subscriber) const;
    virtual void removeOnlineKeyframes(const MapId& mapId, MapCommandSubscriber* subscriber) const;
    virtual void removeKeyframeColorImages(const MapId& mapId) const;
    virtual void addKeyframeGroup(const MapId* mapId, MapCommandSubscriber* subscriber) const;
    // A calibration without cameras is reported and queued all the same.
    virtual void setMapCamera(CameraVectorPtr cameras, const MapId& mapId, MapCommandSubscriber* subscriber) const;
    // Tracking-keyframe pruning with its default settings.
    virtual void removeKeyframeLossy(const MapId& mapId, MapCommandSubscriber* subscriber) const;
    // A fresh anchor id, returned at once; it names an anchor only once the
    // subscriber heard result 1.
    virtual AR::Common::UUID addAnchor(const MapId& mapId, Pose pose, int maxNumAnchors,
                                       MapCommandSubscriber* subscriber) const;
    virtual void removeAnchor(const MapId& mapId, AR::Common::UUID anchorId, MapCommandSubscriber* subscriber) const;
    // An empty list that the command fills on the mapper thread; read it after
    // the finish callback.
    virtual AnchorListPtr getAnchorData(const MapId& mapId, MapCommandSubscriber* subscriber) const;
    // The record must stay alive and untouched until the finish callback.
    virtual void getPointCloud(const MapId& mapId, PointCloudData* pointCloud, MapCommandSubscriber* subscriber) const;

private:
    // Gives the command the map id (none: the empty id) and the subscriber, and queues it.
    void schedule(const char* caller, std::unique_ptr<MapCommand> command, const MapId* mapId,
                  MapCommandSubscriber* subscriber) const;

    Mapper* mMapper;
};

} // namespace Mapper
} // namespace SLAM
