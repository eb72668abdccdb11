/*
 * Thins out a map's points by two optional geometric tests, run one after the other over the same
 * point set. The plane pass cuts a point that lies behind every plane, and the location pass cuts
 * a point that is close enough to at least one location. An empty constraint list skips its pass,
 * so with both lists empty the map is unchanged. mMarkAsOutliers decides for both passes whether a
 * cut point is removed or only marked.
 */
#include "SLAM/Mapper/MapCommands/MapCommandRemovePoints.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Time.h"

namespace SLAM {
namespace Mapper {

namespace {

// Removes the point, or marks it an outlier.
void cut(SourceMap& map, const MapPointId& id, bool markAsOutlier) {
    if (markAsOutlier)
        map.makeMapPointOutlier(id);
    else
        map.removeMapPoint(id);
}

} // namespace

MapCommandRemovePoints::MapCommandRemovePoints(const PlaneVector& planes) : mPlanes(planes) {}

MapCommandRemovePoints::MapCommandRemovePoints(const PointVector& locations, float distance)
    : mLocationPoints(locations), mLocationDistance(distance) {}

MapCommandRemovePoints::~MapCommandRemovePoints() = default;

void MapCommandRemovePoints::setLocationConstraints(const PointVector& locations, float distance) {
    mLocationPoints = locations;
    mLocationDistance = distance;
}

std::string_view MapCommandRemovePoints::describeOutput(int result) {
    return detail::resultText(result, "Success", "Failure");
}

std::string MapCommandRemovePoints::describe() {
    return AR::Common::StringTool::format_string("MapCommandRemovePoints: %lu cut planes",
                                                 (unsigned long)mPlanes.size());
}

unsigned int MapCommandRemovePoints::getProperties() const {
    return 0;
}

int MapCommandRemovePoints::execute(Mapper* mapper) {
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map)
        return -1;
    SourceMapPointSet::MapPoints& points = map->getMapPointSet().getMapPoints();
    size_t removed = 0, kept = 0;

    if (!mPlanes.empty()) {
        for (SourceMapPointSet::MapPoints::iterator it = points.begin(); it != points.end(); ++it) {
            const SourceMapPoint& p = **it;
            if (!p.getIsValid())
                continue;
            bool inFront = false;
            // One plane with the point on or in front of it is enough to keep the point. With a
            // plane through (0, 0, 1) and normal (0, 0, 1), a point at z = 3 gives d = 2 and
            // stays, while z = 0 gives d = -1 and goes unless another plane keeps it.
            for (const Plane& plane : mPlanes) {
                float d = 0.f;
                d += (p.position[0] - plane.point[0]) * plane.normal[0];
                d += (p.position[1] - plane.point[1]) * plane.normal[1];
                d += (p.position[2] - plane.point[2]) * plane.normal[2];
                if (d >= 0.f) { // never for NaN
                    inFront = true;
                    break;
                }
            }
            if (inFront) {
                ++kept;
                continue;
            }
            // The slot empties (or the point turns outlier) under the iterator, which moves on.
            const MapPointId id = p.getId();
            cut(*map, id, mMarkAsOutliers);
            ++removed;
        }
    }

    if (!mLocationPoints.empty()) {
        AR::Common::Timing timing;
        timing.beginSection(true);
        // Comparing squares avoids a square root. A distance of 0.5 gives r2 = 0.25: a point 0.3
        // away (q2 = 0.09) is cut, one exactly 0.5 away is kept because the comparison is strict.
        const float r2 = mLocationDistance * mLocationDistance;
        int removedHere = 0;
        for (SourceMapPointSet::MapPoints::iterator it = points.begin(); it != points.end(); ++it) {
            const SourceMapPoint& p = **it;
            if (!p.getIsValid())
                continue;
            bool near = false;
            for (const AR::Math::Vec3F& q : mLocationPoints) {
                float q2 = 0.f;
                const float dx = p.position[0] - q[0], dy = p.position[1] - q[1], dz = p.position[2] - q[2];
                q2 += dx * dx;
                q2 += dy * dy;
                q2 += dz * dz;
                if (r2 > q2) { // never for NaN
                    near = true;
                    break;
                }
            }
            // A NaN distance leaves near false, so this pass keeps such a point, whereas the plane
            // pass cuts it.
            if (!near) {
                ++kept;
                continue;
            }
            // Copied before the cut, so that p is not read once its point may be gone.
            const MapPointId id = p.getId();
            cut(*map, id, mMarkAsOutliers);
            ++removedHere;
        }
        removed += size_t(removedHere);
        AR_LOG_INFO("Time to remove %d points based on location : %lf", removedHere,
                    double(timing.getDuration(true)) * 1000.0);
    }

    AR_LOG_INFO("MapCommandRemovePoints::execute(): Removed %zu points and kept %zu points", removed, kept);
    return 1;
}

} // namespace Mapper
} // namespace SLAM
