// New6DOF::Keyframe: one camera frame kept in a map component: its time (its
// key in the component), its optimisable pose (component frame into the rig
// frame: the inverse of the camera pose init is given) and velocity, the
// frame's image data (absent once released), the IMU constraints to the
// keyframes before and after it (one object shared with each neighbour), the
// map features it observes (weakly) and those anchored in it (owned), and
// its keypoints and descriptors per camera.
//
// Keyframes come from the process-wide pool "Keyframe" (make), live as long
// as a component or a task holds them and are cleared, detached from the map
// features they observe, when the last holder lets go. Changed on the
// tracking thread; the background tasks copy what they need in their setup.
#pragma once

#include "New6DOF/AllKeypoints.h"
#include "New6DOF/Descriptor.h"
#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/ImageData.h"
#include "New6DOF/NewMapPointCandidates.h"
#include "New6DOF/OptimizableType.h"
#include "New6DOF/TrackerCoreDebugInfo.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace New6DOF {

class MapComponent;
class PreintIMUConstraint;
using IMUConstraintPtr = std::shared_ptr<PreintIMUConstraint>;
using ImageDataPtr = std::shared_ptr<ImageData>;
using KeyframeWeakPtr = std::weak_ptr<Keyframe>;

class Keyframe {
public:
    // Free: time -1, identity pose, zero velocity, nothing held.
    Keyframe() = default;
    // A free-standing keyframe at time t (tests and tools; the tracker's come from make).
    explicit Keyframe(TimeStamp t) : timestamp(t) {}
    Keyframe(const Keyframe&) = delete;
    Keyframe& operator=(const Keyframe&) = delete;
    ~Keyframe();

    // A pooled keyframe filled by init; it is cleared and goes back to the
    // pool with its last holder.
    static KeyframePtr make(TimeStamp time, const OptimizablePose& cameraPose, const V3& velocity,
                            ImageDataPtr imageData, IMUConstraintPtr earlier);

    // Fills a free keyframe: pose_s becomes the inverse of cameraPose; a
    // given constraint must end at time.
    void init(TimeStamp time, const OptimizablePose& cameraPose, const V3& velocity, ImageDataPtr imageData,
              IMUConstraintPtr earlier);
    // Takes this keyframe out of the trajectories of the features it
    // observes, releases everything and frees it (time -1).
    void clear();

    TimeStamp getTimeStamp() const { return timestamp; }
    bool hasImageData() const { return bool(imageData); }
    // Reports "imData" when the images were released.
    const ImageDataPtr& getImageData() const;
    const std::vector<MapFeatureWeakPtr>& getTrackedMapFeatures() const { return trackedMapFeatures; }

    // The optimiser's result: always the pose, the velocity only with true
    // (with false a locked velocity is reported and left locked).
    void writeBack(bool velocity);
    // Keeps one level of the cameras the anchored features' descriptors lie
    // in (all images go without anchored features); the bytes released.
    size_t compress();
    // Tracked features with exactly minObs trajectory entries, or fewer but
    // seen after this keyframe.
    int numSupportedMapFeat(int minObs) const;
    // Tracked features with more than one entry whose track starts or ends here.
    int numEndSupportedMapFeat() const;
    // The component's anchored features whose track spans this keyframe:
    // they would still link the keyframes on either side if it went.
    int numLinksIfDeleted(const MapComponent& component) const;
    // That camera has descriptors; without argument, any camera.
    bool hasDescriptors(const AR::CV::CamImageId& cam) const;
    bool hasDescriptors() const;
    // Once per feature id.
    void addObservation(const MapFeaturePtr& feature);
    // Reports "iter != trackedMapFeatures.end()" when the feature is not listed.
    void removeObservation(const MapFeature& feature);
    // Empties every camera's keypoints and descriptors; the cameras stay listed.
    void clearDescription();

    // Turns candidates, in list order, into map features anchored here (at
    // least one when there is a candidate, at most maxNew otherwise).
    void initNewMapPoints(const Cameras& calibration, const New6DOFParams& params,
                          const NewMapPointCandidates& candidates, int maxNew, TrackerCoreDebugInfo& debugInfo,
                          TrackerCoreStatistics& stats);

private:
    TimeStamp timestamp = -1;

public:
    OptimizableType<OptimizablePose> pose_s;
    OptimizableType<V3> velocity_s;
    ImageDataPtr imageData;
    IMUConstraintPtr earlierConstraint;
    IMUConstraintPtr laterConstraint;
    std::vector<MapFeatureWeakPtr> trackedMapFeatures;
    std::vector<MapFeaturePtr> anchoredMapFeatures;
    // The description: keypoints and descriptors per camera.
    AllKeypointsAllFrames keypoints;
    ExtractedFeat extractedFeat;
};

} // namespace New6DOF
