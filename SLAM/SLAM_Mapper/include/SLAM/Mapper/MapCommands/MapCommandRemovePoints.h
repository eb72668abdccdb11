// SLAM::Mapper::MapCommandRemovePoints: cuts inlier map points out of its
// map: every point behind all planes of a list (d = (P - A) . n < 0 for each;
// a point on a plane stays), and every point strictly within a distance of
// one of a list of locations. The points are removed, or with
// mMarkAsOutliers made outliers (with their observations). Outliers are never
// selected or counted. Property 0: the queue runs it only on the exact
// generation of its map id.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

namespace SLAM {
namespace Mapper {

class MapCommandRemovePoints : public MapCommand {
public:
    // A point on the plane and its normal (any length), in map coordinates;
    // the side the normal points to is the front.
    struct Plane {
        AR::Math::Vec3F point;
        AR::Math::Vec3F normal;
    };
    using PlaneVector = AR::Common::Vector<Plane>;
    using PointVector = AR::Common::Vector<AR::Math::Vec3F>;

    explicit MapCommandRemovePoints(const PlaneVector& planes);
    MapCommandRemovePoints(const PointVector& locations, float distance);
    ~MapCommandRemovePoints() override;
    AR_TYPE_IDENTITY(MapCommandRemovePoints, MapCommand);

    void setLocationConstraints(const PointVector& locations, float distance);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    unsigned int getProperties() const override;
    // 1 when it ran; -1 when no map is found for its id.
    int execute(Mapper* mapper) override;

    PlaneVector mPlanes;
    PointVector mLocationPoints;
    float mLocationDistance = 0.f;
    bool mMarkAsOutliers = false;
};

} // namespace Mapper
} // namespace SLAM
