// New6DOF::MapFeature: a 3-D map point of a map component: its optimisable
// position in the component frame, the descriptor that anchors it in one
// keyframe (which owns it), and its trajectory: per observing keyframe time,
// ascending, the observations of every camera that saw it there. A keyframe
// that holds an entry of a feature lists the feature in its
// trackedMapFeatures; assign and removeOutlierAssignment keep both sides
// together.
//
// Features come from the process-wide pool "MapFeature" (make), each with the
// next id of a class-wide counter; observation entries from the pool
// "ObservationsOneFrame". A feature has no lock: its bookkeeping runs in the
// tracker's frame flow and map maintenance.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/EstimatorTypes.h"
#include "New6DOF/OptimizableType.h"
#include "New6DOF/PointObsConstraint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace New6DOF {

using ObservationsPtr = std::shared_ptr<ObservationsOneFrame>;

// Time-ordered (keyframe time, observations there).
class Trajectory : public std::vector<std::pair<TimeStamp, ObservationsPtr>> {
public:
    // Reports "!this->empty()" and answers -1 when empty.
    TimeStamp getLatestTime() const;
    // The first entry not earlier than t (bisection).
    const_iterator lowerBound(TimeStamp t) const;
    iterator lowerBound(TimeStamp t);
    // The observations at exactly time t, or null.
    ObservationsOneFrame* find(TimeStamp t) const;
    // The entry of time t, made in time order when absent (fixtures; the
    // tracker makes entries through MapFeature::assign).
    ObservationsOneFrame& at(TimeStamp t);
};

// How many objects of the map's pools exist and how many of them are free:
// everything is back when the two are equal.
struct PoolUse {
    uint32_t allocated;
    size_t free;
    bool allBack() const { return size_t(allocated) == free; }
};
PoolUse keyframePoolUse();
PoolUse mapFeaturePoolUse();
PoolUse observationsPoolUse();

// A pooled, empty observation entry (sized for any rig: the map starts with
// more slots than a rig has cameras).
ObservationsPtr makeObservationsOneFrame();
// The observation of a point by a camera of the rig.
PointObsConstraint makePointObsConstraint(const PointWithSqrtInfo& point, const AR::CV::FullCamera<float>& camera);

class MapFeature : public std::enable_shared_from_this<MapFeature> {
public:
    MapFeature() = default;
    // A free-standing feature with a chosen id (tests and tools; the
    // tracker's come from make).
    MapFeature(int64_t featureId, const V3& position, DescriptorPtr anchor)
        : id(featureId), descriptor(std::move(anchor)) {
        location = position;
    }
    MapFeature(const MapFeature&) = delete;
    MapFeature& operator=(const MapFeature&) = delete;
    ~MapFeature();

    // A pooled feature with the next id, position and anchor descriptor.
    static MapFeaturePtr make(const V3& location, DescriptorPtr descriptor);

    // The next id; counters to 0.
    void init(const V3& location, DescriptorPtr descriptor);
    // Back to the pool: trajectory and descriptor released.
    void clear();

    int64_t getId() const { return id; }
    const DescriptorPtr& getDescriptorPtr() const { return descriptor; }
    const Trajectory& getTrajectory() const { return trajectory; }
    // Direct access for fixtures that build trajectories without keyframes.
    Trajectory& mutableTrajectory() { return trajectory; }
    // The value, or with true the mapper's working copy.
    const V3& getLocation_s(bool mapper) const { return location.get(mapper); }
    void setLocation(const V3& p) { location = p; }
    OptimizableType<V3>& optimizableLocation() { return location; }
    // "writeback", then the location's write-back.
    void writeBack();
    // INFO "Map feat %lld, # obs %zu. %s" when the log level is above DEBUG.
    void logger(const std::string& message) const;

    // This feature observed in the keyframe by the point's camera: the
    // keyframe lists it, the entry at its time is made when missing (a new
    // entry counts as tracked), the camera's observation set or replaced.
    void assign(Keyframe& keyframe, const PointWithSqrtInfo& point, const Cameras& calibration);
    // The keyframe's entry and the keyframe's record of the feature go; an
    // outlier is counted.
    void removeOutlierAssignment(Keyframe& keyframe);
    // Every observation at that time becomes a placeholder; the entry stays.
    void clearOutlierAssignment(TimeStamp time);
    // Drops the entry at time; true when one went and at most one is left.
    bool removeObsFromMapFeatTrajectory(TimeStamp time);
    // A set measurement in that frame and camera.
    bool hasObservation(const AR::CV::FrameId& frame) const;
    // The observation of that frame and camera; null (reported) when none.
    const PointObsConstraint* getObservation(const AR::CV::FrameId& frame) const;
    // Another frame's descriptor anchors the feature now.
    void updateDescriptorPtr(const DescriptorPtr& newDescriptor);
    // The unassigned descriptor's location becomes the observation in its
    // keyframe, and the descriptor turns assigned.
    void assignDescriptor(const DescriptorPtr& desc, const Cameras& calibration);
    // Predicted inside a view.
    void debugLogInView() {
        ++numInView;
        ++numInViewSinceTracked;
    }

    int numInView = 0;
    int numTracked = 0;
    int numInViewSinceTracked = 0;
    int numOutlierRemovals = 0;

private:
    int64_t id = -1;
    OptimizableType<V3> location;
    DescriptorPtr descriptor;
    Trajectory trajectory;
};

} // namespace New6DOF
