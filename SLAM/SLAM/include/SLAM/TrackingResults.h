// SLAM::TrackingResults: what a tracker found in one camera frame, for the
// mapper: the map points it observed, image positions of further map points,
// the new map-point candidates it proposes, the frame's camera and pose, and
// the statistics of the keyframe decision.
//
// Records come from a process-wide pool and go back to it at their last
// release (getInstance answers null), keeping their vectors' storage; the
// pool is never destroyed, because records may still be held when statics go
// away. A record is filled by one thread before it is shared and then only
// read; the pool's lock lets any thread take and drop records.
#pragma once

#include "SLAM/MapPointCandidate.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/Types.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/TypePool.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstdint>

namespace SLAM {

class TrackingResults : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<TrackingResults>;
    using Pool = AR::Common::TypePool<TrackingResults, AR::Common::Mutex>;

    // A pooled record (reference count 0; wrap it in a Ptr) filled with the
    // arguments. Note relAngle last.
    static TrackingResults* makeTrackingResults(const ObservedMapPointVector& observedMapPoints,
                                                const Vec2FVector& imagePoints, const MapPointUniqueIdVector& mapPointIds,
                                                const MapPointCandidateVector& mapPointCandidates,
                                                const CameraPtr& camera, int auxIndex, const AR::Math::SE3<float>& pose,
                                                unsigned numTrackedMapPoints, float meanTrackedDepth,
                                                unsigned numImagePtsTracked, float meanCandidateDepth,
                                                float relativeDistance, unsigned lcRevision,
                                                unsigned currentComponentID, float relAngle);
    // A pooled record after the reset.
    static TrackingResults* makeTrackingResults();
    static Pool& getTypepool();

    void init(const ObservedMapPointVector& observedMapPoints, const Vec2FVector& imagePoints,
              const MapPointUniqueIdVector& mapPointIds, const MapPointCandidateVector& mapPointCandidates,
              const CameraPtr& camera, int auxIndex, const AR::Math::SE3<float>& pose, unsigned numTrackedMapPoints,
              float meanTrackedDepth, unsigned numImagePtsTracked, float meanCandidateDepth, float relativeDistance,
              unsigned lcRevision, unsigned currentComponentID, float relAngle);
    // The reset: every field to its starting value; the candidates' storage
    // is freed, the other vectors keep theirs.
    void init();

    // Back to the pool; nothing is deleted.
    const AR::Common::RefCounterThreadSafe* getInstance() const override;

    ObservedMapPointVector observedMapPoints;
    Vec2FVector imagePoints;          // one per entry of mapPointIds
    MapPointUniqueIdVector mapPointIds;
    MapPointCandidateVector mapPointCandidates;
    Vec2FVector secondaryImagePoints; // written and read by the call recorder
    CameraPtr camera;
    int32_t auxIndex = -1;
    AR::Math::SE3<float> pose;
    uint32_t numTrackedMapPoints = 0;
    float meanTrackedDepth = -1.f;
    uint32_t numImagePtsTracked = 0;
    float meanCandidateDepth = -1.f;
    float relativeDistance = 0.f;
    float relAngle = 0.f;
    uint32_t lcRevision = 0;
    uint32_t currentComponentID = 0;

    TrackingResults() = default;
    ~TrackingResults() override = default;
    TrackingResults(const TrackingResults&) = default;
    TrackingResults& operator=(const TrackingResults&) = default;
};

} // namespace SLAM
