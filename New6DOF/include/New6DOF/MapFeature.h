// New6DOF::MapFeature: a 3-D map point of a map component, anchored in one
// keyframe: its reference descriptor, its position (a working value and a
// locked copy), and its observation trajectory (per observing frame, time
// ordered, the observations of each camera). Map features are made and
// changed on the tracking thread; the visible-feature jobs touch only the
// features anchored in their own keyframes.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/OptimizableType.h"
#include "New6DOF/PointObsConstraint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace New6DOF {

using ObservationsPtr = std::shared_ptr<ObservationsOneFrame>;

// Time-ordered (frame time, observations of that frame); every map feature
// has at least one entry.
class Trajectory : public std::vector<std::pair<TimeStamp, ObservationsPtr>> {
public:
    // Reports "!this->empty()" and answers -1 when empty.
    TimeStamp getLatestTime() const;
    // The observations at exactly time t (bisection), or null.
    ObservationsOneFrame* find(TimeStamp t) const;
    // The entry of time t, made (in time order) when absent.
    ObservationsOneFrame& at(TimeStamp t);
};

class MapFeature {
public:
    MapFeature(int64_t id, const V3& location, DescriptorPtr referenceDescriptor);
    // A pooled map feature with a new process-wide identity.
    static MapFeaturePtr make(const V3& location, DescriptorPtr referenceDescriptor);

    int64_t getId() const { return id; }
    const DescriptorPtr& getDescriptor() const { return descriptor; }
    // The position (false) or the mapper's working copy (true), component frame.
    V3 getLocation_s(bool workingCopy) const { return location.get(workingCopy); }
    void setLocation_s(const V3& p) { location = p; }
    const Trajectory& getTrajectory() const { return trajectory; }

    // Records the measurement as this feature's observation in the keyframe
    // and the measurement's camera.
    void assign(const Keyframe& keyframe, const PointWithSqrtInfo& meas, const Cameras& calibration);
    // The descriptor's location becomes the observation in its keyframe;
    // the descriptor turns ASSIGNED.
    void assignDescriptor(const DescriptorPtr& desc, const Cameras& calibration);
    // Drops the keyframe's observations as an outlier, and the keyframe's
    // record of this feature.
    void removeOutlierAssignment(Keyframe& keyframe);
    // Resets every observation at that time in place: measurement unset, no
    // information, no camera; the observation objects stay.
    void clearOutlierAssignment(TimeStamp t);
    // The optimised position into the value.
    void writeBack();
    // Seen in a predicted frame.
    void debugLogInView() {
        ++timesVisible;
        ++visibleSinceLastAssignment;
    }
    // INFO "Map feat %lld, # obs %zu. %s" when the log level is above DEBUG.
    void logger(const std::string& message) const;

    Trajectory trajectory;
    int trackLength = 0;
    int outlierCount = 0;
    int timesVisible = 0;
    int visibleSinceLastAssignment = 0;
    OptimizableType<V3> location;

private:
    int64_t id;
    DescriptorPtr descriptor;
};

} // namespace New6DOF
