// New6DOF::MapComponent: one connected piece of map: its keyframes by time,
// which own its map features, and the size of the active window (the newest
// keyframes, which the tracker's sliding window optimises; the older ones are
// the kept map). Consecutive keyframes share one IMU constraint.
//
// Invariants: the window is not larger than the keyframe count; every active
// keyframe but the window's first has an earlier constraint; each map feature
// is anchored in exactly one keyframe of the component, and every time of its
// trajectory names a keyframe of the component that lists the feature as
// tracked (checkConsistency logs what breaks them).
//
// Changed on the tracking thread only (a background task's setup and finish
// run there too); nothing here locks.
#pragma once

#include "New6DOF/IMUParams.h"
#include "New6DOF/Keyframe.h"
#include "New6DOF/MapFeature.h"
#include "New6DOF/OptimizerConstraints.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <utility>
#include <vector>

namespace New6DOF {

class ExportMap;
class TrackerCoreStatistics;
class VisibleFeatureSetAllCams;

using KFOwnerMap = std::map<TimeStamp, KeyframePtr>;

// A predicted pose (camera pose: rig to component frame, the inverse of a
// keyframe's stored pose), velocity and frame time.
struct Prediction {
    OptimizablePose pose;
    V3 velocity{0.0f, 0.0f, 0.0f}; // m/s, component frame
    float unknownScale = 10.0f;    // set to 10 by every prediction; read by nobody here
    TimeStamp timestamp = -1;

    TimeStamp getTime() const { return timestamp; }
};

// The rotation angle of R in radians, from the axis vector's length near 0
// and near pi (where the trace loses precision), from the trace between.
float rotationAngle(const AR::Math::Matrix<float, 3, 3>& R);

class MapComponent {
public:
    struct ImageMonitor {
        size_t numBytes = 0;
    };
    // Lower is better; +infinity (with frame time -1) is unusable.
    struct MapFeatScore {
        float score;
        AR::CV::FrameId frame;
    };
    using EraseQueue = std::priority_queue<std::pair<float, KeyframeWeakPtr>, std::vector<std::pair<float, KeyframeWeakPtr>>,
                                           bool (*)(const std::pair<float, KeyframeWeakPtr>&,
                                                    const std::pair<float, KeyframeWeakPtr>&)>;

    MapComponent(int id, const IMUParams<SFType>& imuParams, const New6DOFParams& params);
    // Empties every keyframe's anchored features first: features hold their
    // descriptors, which refer back to keyframes.
    ~MapComponent();
    MapComponent(const MapComponent&) = delete;
    MapComponent& operator=(const MapComponent&) = delete;

    // Window queries. The first active keyframe, or end() for an empty window.
    KFOwnerMap::iterator getActiveWindowBegin();
    KFOwnerMap::const_iterator getActiveWindowBegin() const;
    std::vector<KeyframePtr> activeKeyframes() const;
    std::vector<KeyframePtr> inactiveKeyframes() const;
    size_t numInactiveKeyframes() const;
    void assertActiveWindowValid() const;
    // Seconds from the first active keyframe to the newest; 0 for an empty window.
    float getActiveWindowDuration() const;
    // The newest inactive keyframe's time, or t when there is none.
    TimeStamp maxInactiveTime(TimeStamp t) const;
    // The keyframe of exactly that time; null after "iter != keyframes.end()".
    KeyframePtr getKeyframe(TimeStamp t) const;
    // The newest keyframe; null after "!keyframes.empty()".
    KeyframePtr getLatestKeyframe() const;
    size_t numKeyframes() const { return keyframes.size(); }
    size_t numMapPoints() const;
    void logComponentStats(TrackerCoreStatistics& stats) const;
    void tryCheckConsistency() const {}

    // Insertion and selection.
    KeyframePtr initNewKeyframe(const Prediction& prediction, const ImageDataPtr& imageData,
                                const IMUConstraintPtr& constraintToEarlierKF);
    bool tooCloseToExistingKeyframe(const Keyframe& kf) const;
    bool keepKF(const Keyframe& kf, const Keyframe& previous, const Keyframe& latest) const;

    // Pruning and erasure.
    void pruneActiveKeyframes(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap);
    void eraseKF(Keyframe& kf, const Cameras& cameras, bool isActive, ExportMap* exportMap);
    int numToErase() const;
    void selectKFToErase(EraseQueue& queue);
    void limitTotalKeyframes(const Cameras& cameras, ExportMap* exportMap);
    void pruneOldKeyframes(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap);
    void clearActiveKeyframes(const Cameras& cameras, ExportMap* exportMap);

    // Old-map management and the consistency check.
    void manageOldMap(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap);
    // Logs every broken invariant; changes nothing. The number of failed checks.
    int checkConsistency() const;

    // Re-anchoring.
    MapFeatScore score(const AR::CV::FrameId& frame, const MapFeature& feature, const Cameras& cameras) const;
    bool tryReanchorMapFeature(MapFeaturePtr& feature, const Cameras& cameras, bool reanchor);
    void eraseOrReanchorMapFeat(Keyframe& kf, const Cameras& cameras);
    void reanchorMapPoints(const Cameras& cameras, Keyframe& kf);

    // Map-feature erasure.
    void eraseMapFeatures(const std::vector<MapFeatureWeakPtr>& list);
    void cleanupUntrackedFeat(Keyframe& kf);
    void removeUntrackedMapFeat(Keyframe& kf);
    void removeBadMapFeat(Keyframe& current, const VisibleFeatureSetAllCams& visible, const Cameras& cameras,
                          TrackerCoreStatistics& stats);

    // Keeps the chain of IMU constraints whole when kf is about to go.
    void eraseOrJoinIMUConstraints(Keyframe& kf);

    const int id;
    // The component's IMU model; its constraints refer to it, the background
    // optimiser writes its biases back.
    IMUParams<SFType> imuParams;
    // Pins the component's origin when an optimisation window reaches its
    // oldest keyframe: the pose of the component's first prediction.
    FixedPositionConstraint fixedPositionConstraint;
    KFOwnerMap keyframes;
    size_t activeWindowSize = 0;
    const New6DOFParams& params;
    ImageMonitor imageMonitor;
    std::vector<KeyframeWeakPtr> keyframesToReanchor;
    std::mt19937 randomEngine; // default seed 5489; the erasure draws
    std::vector<MapFeatureWeakPtr> mapFeaturesToErase;

private:
    // The keyframe stored under t, or null with the named report.
    KeyframePtr lookup(TimeStamp t, const char* what) const;
};

using MapComponentPtr = std::shared_ptr<MapComponent>;

} // namespace New6DOF
