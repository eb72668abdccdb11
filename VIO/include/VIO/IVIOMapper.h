// The filter tracker's view of its mapping bridge and of its relocaliser:
// what the sensor-fusion core calls on them. The bridge's adapters implement
// these; the core holds them by pointer and may run without either.
//
// Per camera frame the core calls the mapper in this order: preTrack,
// addFeatures (features that left the state), getFeaturesToTrack, per camera
// setupMeasurement, then postTrack in the update finish. All on the camera
// thread, except addIMUMeasurements and resetIMUPreintegrator, which may come
// from the IMU thread; the anchor and point-cloud operations come from the
// remote caller's thread. The implementation guards what those threads share.
#pragma once

#include "Common/VIO/AnchorPoint.h"
#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/PointCloud.h"
#include "Common/VIO/VIOTypes.h"
#include "VIO/InStateFeature.h"
#include "VIO/KPI.h"
#include "VIO/OutStateFeatureManager.h"
#include "VIO/StateManager.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <vector>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace VIO {

class FeatureMeasurement;
class SensorFusionParameters;
struct Results;

// Map-point ids of the relocaliser's inliers and their positions, same order.
using MapPointIdVector = AR::Common::Vector<uint32_t>;
using MapPointPositionVector = AR::Common::Vector<V3>;
// Map-point id -> known to the relocaliser's map.
using MapPointFlags = AR::Common::FlatMap<uint32_t, bool>;
// Ids of the map points tracked in one camera image.
using TrackedMapPointsMap = AR::Common::FlatSet<int>;

class IVIOMapper {
public:
    virtual ~IVIOMapper() = default;

    // False on failure.
    virtual bool init(const SensorFusionParameters& params, const StateManager::Rig& rig, StateManager& stateManager,
                      const AR::Common::ConfigNode& config) = 0;
    virtual void reset() = 0;
    // Drops the IMU samples buffered for the map and buffers none until the next postTrack.
    virtual void resetIMUPreintegrator() = 0;
    // One IMU pair (gyroscope first) for the map's inertial constraints.
    virtual void addIMUMeasurements(const AR::Common::SensorMeasurement<float>& gyro,
                                    const AR::Common::SensorMeasurement<float>& accel) = 0;

    // The frame's pyramids and the current camera pose, before any tracking.
    virtual void preTrack(const ImgPyramids& pyramids, const SE3Pose& cameraPose, KPI::Stats& stats) = 0;
    // In-state features that left the filter state this frame, offered to the map.
    virtual void addFeatures(const InStateFeatureVector& removed, KPI::Stats& stats) = 0;
    // The map features to track this frame, at most budget of them. The list
    // belongs to the mapper and stays valid until its next call.
    virtual const FeatureBasePtrVector& getFeaturesToTrack(const InStateFeatureVector& inState,
                                                           const OutStateFeatureVector& outState, int budget,
                                                           const ImgPyramids& pyramids,
                                                           const TaskPerCameraVector& tasks, KPI::Stats& stats) = 0;
    // Every map feature the mapper holds, and those it chose for tracking.
    virtual const FeatureBasePtrVector& getFeatures() const = 0;
    virtual const FeatureBasePtrVector& getSelectedFeatures() const = 0;
    // The map-feature measurement of one camera, owned by the mapper; its
    // dimension is 0 when nothing was tracked there.
    virtual FeatureMeasurement& setupMeasurement(int camIdx, const V3& gyro) = 0;
    // Hands the frame to the mapping bridge, which reads shouldResetMap.
    virtual void postTrack(const ImgPyramids& pyramids, const Results& results, const InStateFeatureVector& inState,
                           const OutStateFeatureVector& outState, const MapPointIdVector& relocInlierIds,
                           const MapPointPositionVector& relocInlierPositions) = 0;

    // Relocalisation through the mapper; the number of inliers, 0 without a
    // pose (the SLAM mapper leaves it to the relocaliser and always answers 0).
    virtual size_t relocate(const ImgPyramids& pyramids, SE3Pose& pose) = 0;

    virtual bool isSourceMapInitialized() const = 0;
    // Map features tracked in one camera image, and in the whole frame.
    virtual int countTracked(const FrameId& frameId) const = 0;
    virtual int countTracked(const ImgPyramids& pyramids) const = 0;
    // Ids of the map points tracked in the image of frameId in the last
    // postTrack; valid until the next postTrack.
    virtual const TrackedMapPointsMap& getTrackedMapPointIdsPerImage(const FrameId& frameId) const = 0;

    // The new anchor's id, or an invalid id without a usable map or at the anchor limit.
    virtual AR::Common::UUID addAnchor(const SE3Pose& pose) = 0;
    virtual bool removeAnchor(const AR::Common::UUID& id) = 0;
    // A copy of the mapper's anchors as last delivered, in the mapper's frame;
    // the map service calls it from its own thread while frames go on.
    virtual std::vector<AnchorPoint> getAnchorData() const = 0;
    // Copies at most maxPoints map points, sets numPoints and revision.
    virtual bool getPointCloud(PointCloud& cloud) = 0;
};

class IVIORelocator {
public:
    // 0 success; 1 and 2 are the two ways a relocalisation does not succeed:
    // no pose for the request's frame, or the request still running (or its
    // result held back).
    enum Result : int32_t { SUCCESS = 0, FAILED = 1, FAILED_OTHER = 2, RELOCATED = SUCCESS, PENDING = FAILED_OTHER };

    virtual ~IVIORelocator() = default;

    virtual bool init(const SensorFusionParameters& params, const StateManager::Rig& rig,
                      const AR::Common::ConfigNode& config) = 0;
    // Clears the pending relocalisation.
    virtual void reset() = 0;

    // Relocalises the frame against the relocaliser's map: on success the
    // frame's time stamp, the inlier ratio, the camera pose in the map and the
    // inliers' map-point ids and positions. relocateAsync answers from the
    // last finished query and queues this frame.
    virtual Result relocate(const ImgPyramids& pyramids, ARTimestamp& timestamp, float& inlierRatio, SE3Pose& pose,
                            MapPointIdVector& inlierIds, MapPointPositionVector& inlierPositions) = 0;
    virtual Result relocateAsync(const ImgPyramids& pyramids, ARTimestamp& timestamp, float& inlierRatio,
                                 SE3Pose& pose, MapPointIdVector& inlierIds,
                                 MapPointPositionVector& inlierPositions) = 0;
    // 0 without a relocaliser map.
    virtual int getNumKeyframes() const = 0;
    // Sets to true the entries whose map points belong to the relocaliser's map.
    virtual void markMapPoints(MapPointFlags& mapPoints) const = 0;
};

} // namespace VIO
