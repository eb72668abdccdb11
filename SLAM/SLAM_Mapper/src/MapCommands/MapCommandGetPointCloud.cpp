/*
 * Fills the caller's point-cloud record with the valid map points seen by keyframes of the map's
 * latest connected component. The record carries the map revision it was built from, and execute
 * uses that to skip the work when nothing has changed. Points are reached through keyframe
 * observations, so a point that no keyframe of that component observes is left out.
 */
#include "SLAM/Mapper/MapCommands/MapCommandGetPointCloud.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/FlatSet.h"

namespace SLAM {
namespace Mapper {

MapCommandGetPointCloud::MapCommandGetPointCloud() = default;

MapCommandGetPointCloud::~MapCommandGetPointCloud() = default;

std::string MapCommandGetPointCloud::describe() {
    return "MapCommandGetPointCloud";
}

unsigned int MapCommandGetPointCloud::getProperties() const {
    return FOLLOWS_MAP_GENERATION | KEEPS_REVISION_READ;
}

int MapCommandGetPointCloud::execute(Mapper* mapper) {
    const SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map) {
        detail::logMapRetrievalFailure("MapCommandGetPointCloud", mMapId);
        return -1;
    }
    if (!mPointCloud) {
        AR_LOG_ERROR("MapCommandGetPointCloud::execute(): No point-cloud record to fill");
        return -1;
    }
    // The record is already up to date, which counts as success. A caller that reuses its record
    // must therefore leave both the points and the revision as they were.
    if (mPointCloud->mapRevision == map->getMapRevision())
        return 1;
    mPointCloud->points.clear();
    mPointCloud->mapRevision = map->getMapRevision();
    // An upper bound: each point is returned at most once.
    mPointCloud->points.reserve(map->getNumMapPoints());

    const uint32_t component = map->getConnCompLatestId();
    const SourceMapPointSet& points = map->getMapPointSet();
    AR::Common::FlatSet<uint32_t> seen;
    uint32_t returned = 0;
    for (const SourceKeyframe::Ptr& keyframe : map->getKeyframeSet().getKeyframes()) {
        if (keyframe->getMapComponent() != component)
            continue;
        for (const SourceKeyframe::Observation& observation : keyframe->getObservations()) {
            // A point gone from the set is passed over (the map keeps both sides in step).
            const SourceMapPoint* point = points.getMapPoint(observation.mapPointId);
            if (!point || !point->getIsValid())
                continue;
            const uint32_t uniqueId = point->getId().getUniqueId().get();
            // Several keyframes usually observe the same point. Only the first insertion of its id
            // succeeds, so a point seen by three keyframes yields one entry.
            if (!seen.insert(uniqueId).second)
                continue;
            const AR::Math::Vec3F& p = point->getPosition();
            PointCloudData::Point entry;
            entry.x = p[0];
            entry.y = p[1];
            entry.z = p[2];
            entry.uniqueId = uniqueId;
            mPointCloud->points.push_back(entry);
            ++returned;
        }
    }
    AR_LOG_DEBUG("MapCommandGetPointCloud::execute  #totalMapPoints:%zu  returnedPoints:%u  (mapCompId:%u)",
                 size_t(map->getNumMapPoints()), returned, component);
    return 1;
}

} // namespace Mapper
} // namespace SLAM
