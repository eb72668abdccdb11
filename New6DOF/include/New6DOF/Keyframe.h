// New6DOF::Keyframe: one frame kept in the map: its time (identity), its
// stored pose (world to the rig reference frame), its image data (absent once
// released), its extracted features and the map features anchored in it.
// Changed on the tracking thread; read by the frame's workers and, through
// what the background tasks copy in their setup, the mapper thread.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/AllKeypoints.h"
#include "New6DOF/ImageData.h"
#include "New6DOF/NewMapPointCandidates.h"
#include "New6DOF/OptimizableType.h"
#include "New6DOF/TrackerCoreDebugInfo.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace New6DOF {

class PreintIMUConstraint;
using IMUConstraintPtr = std::shared_ptr<PreintIMUConstraint>;

class Keyframe {
public:
    explicit Keyframe(TimeStamp time) : timestamp(time) {}

    TimeStamp getTimestamp() const { return timestamp; }
    TimeStamp getTimeStamp() const { return timestamp; }
    // The map features observed in this frame, in the order they were added.
    const std::vector<MapFeatureWeakPtr>& getTrackedMapFeatures() const { return trackedMapFeatures; }
    // Appends the feature unless one with its id is listed.
    void addObservation(const MapFeaturePtr& feature);
    // Erases the feature's entry; reports "iter != trackedMapFeatures.end()"
    // when it is not listed.
    void removeObservation(const MapFeature& feature);
    // The optimised pose (and with the flag the velocity) into the values;
    // without it the velocity must not be locked.
    void writeBack(bool withVelocity);
    // Reports "imData" when the images were released.
    const std::shared_ptr<ImageData>& getImageData() const;
    // That camera has an extracted-features entry with descriptors.
    bool hasDescriptors(const AR::CV::CamImageId& cam) const;
    // Keeps level 0 of the cameras its map features' reference descriptors
    // were taken in, or drops the images without such a camera; the bytes released.
    size_t compress();
    // Turns at most maxNew candidates, in list order, into map features
    // anchored here (pooled, reference descriptor the best of the candidate's),
    // every candidate descriptor assigned to its feature.
    void initNewMapPoints(const Cameras& calibration, const New6DOFParams& params,
                          const NewMapPointCandidates& candidates, int maxNew, TrackerCoreDebugInfo& debugInfo,
                          TrackerCoreStatistics& stats);

    TimeStamp timestamp;
    OptimizableType<OptimizablePose> pose; // world to rig
    OptimizableType<V3> velocity_s;        // world frame, m/s
    IMUConstraintPtr earlierConstraint;    // from the previous keyframe, ends here
    IMUConstraintPtr laterConstraint;      // from here to the next keyframe
    std::vector<MapFeatureWeakPtr> trackedMapFeatures;
    std::shared_ptr<ImageData> imData;
    AllKeypointsAllFrames keypoints;
    ExtractedFeat extractedFeat;
    std::vector<MapFeaturePtr> features;
};

} // namespace New6DOF
