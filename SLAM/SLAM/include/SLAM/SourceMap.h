// SLAM::SourceMap: the mapper's master map. It owns the keyframe set, the
// map-point set, the rig calibration, the anchors, the stereo keyframe groups,
// a trajectory record of keyframe poses, the map's identity and revisions,
// the covisibility graph and the map voter, and counts its connected
// components. It keeps the two sides of every observation (keyframe and map
// point) in step; each set acts on its own elements only.
//
// Made by create and freed by destroy (the map manager). Map copies for the
// trackers and slices for optimisation are read from it.
//
// Threads: not thread-safe as a whole; only the mapper's threads change it,
// one at a time, under the mapper's exclusive access. The one exception is
// the anchor list: its operations take the anchor lock (a plain mutex) for
// their whole run, because a tracker's mapping bridge counts and copies the
// anchors from its own thread. Nothing else is locked while it is held.
#pragma once

#include "SLAM/MapGraph.h"
#include "SLAM/MapInfo.h"
#include "SLAM/MapVoter.h"
#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceKeyframeSet.h"
#include "SLAM/SourceMapPoint.h"
#include "SLAM/SourceMapPointSet.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Map.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Vector.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace SLAM {

struct Config_Vesk;

// One keyframe (or keyframe candidate) in the trajectory record.
struct TrajectoryKeyframe {
    TrajectoryKeyframe() = default;
    // Reports a camera index of MAX_NUM_CAMERAS or more and keeps it.
    TrajectoryKeyframe(uint16_t id, const Pose& pose, uint16_t cameraId, bool isKeyframe);

    uint16_t id = KeyframeId::INVALID_UNIQUEID.get();
    Pose pose; // camera to world
    uint16_t cameraId = 0;
    bool inMap = true;       // a keyframe of this id is in the keyframe set
    bool isKeyframe = false; // added to the map, not only a candidate
};

// computeReprojectionError's figures.
struct ReprojErrStat {
    float sum = 0.f;             // of the errors, pixels
    uint32_t numMeasured = 0;
    uint32_t numLarge = 0;       // errors above 5 pixels
    uint32_t numUnmeasured = 0;  // behind the camera or outside the distortion model
};

class SourceMap {
public:
    using TrajectoryRecord = AR::Common::FlatMap<uint16_t, TrajectoryKeyframe>;
    using AnchorVector = AR::Common::Vector<SourceAnchor::Ptr>;
    using PrimaryOfTable = AR::Common::Map<KeyframeId::UniqueId, KeyframeId>;
    using SecondariesOfTable = AR::Common::Map<KeyframeId::UniqueId, KeyframeIdStereoVector>;

    // A new map named by id (a fresh one when null), instance 1. Never fails.
    static SourceMap* create(Config_Vesk& config, const AR::Common::RuntimeUniqueStringId* id);
    static void destroy(SourceMap* map);

    // Empties keyframes, points, groups, revisions and components and gives
    // the map a new identity (instance + 1). The pending keyframe, cameras,
    // anchors, trajectory record and the loop-closure transform stay.
    void clear();
    // clear, then rev = revision and mapScaleFactor = user scale * scale;
    // false, changing nothing, when an integer is negative.
    bool clearAndPrepare(int revision, int second, int third, float scale);

    void setMapScaleFactor(float scale);
    // Both the current and the new factor must be positive (else reported,
    // and nothing changes).
    void setUserDefinedScaleFactor(float factor);
    // Bit 0: keyframes and map points; bit 1: keyframes, the first with ICP features.
    bool isInitialized(unsigned mask) const;
    // Moves every point and keyframe rigidly; anchors, revisions and the
    // trajectory record are left.
    void transform(const AR::Math::SE3<float>& transformation);
    // False when a set's own check fails or an observation disagrees between
    // its two sides (each finding logged).
    bool checkIntegrity() const;

    void initCameras(const CameraVectorPtr& cameras);
    // Copies the better calibration into the map's own calibration object
    // (camera pointers handed out see the new values), re-undistorts the
    // observations, moves secondary keyframes and raises the revision.
    void updateCameras(const CameraVectorPtr& betterCal);
    // One camera of the calibration, sharing ownership of it; empty (after a
    // report) past the cameras.
    CameraPtr getCamera(int cameraIdx) const;
    void updateObservations();

    void incMapRev(const char* reason, bool gba);
    void incLCRev(const Pose& loopClosureTransform);
    void incMapGBA();
    void updateMapInfoFromBundleAdjustment(unsigned int a, float b, float c);
    // Over every inlier observation of every valid point.
    ReprojErrStat computeReprojectionError();

    // Both sides of observations change here.
    bool removeMapPoint(const MapPointId& id);
    // A point that no keyframe sees any more (it has no observation left)
    // leaves the map, its slot kept empty; true when it went.
    bool removeMapPointIfUnseen(const MapPointId& id);
    bool makeMapPointOutlier(const MapPointId& id);
    bool makeObservationInlier(const MapPointId& mapPoint, const ObservationId& observation,
                               const KeyframeId& keyframe);
    bool makeObservationOutlier(const MapPointId& mapPoint, const ObservationId& observation,
                                const KeyframeId& keyframe);
    // Removes the keyframe's observations from their points; a point left
    // without any observation leaves the map with them.
    bool removeKeyframe(const KeyframeId& id);
    bool removePrimaryKeyframe(const KeyframeId& id);
    void removeSecondaryKeyframes(const SourceKeyframe& primary);
    // Any member of a group removes the whole group (secondaries, then the
    // primary), then the anchors are bound again.
    bool removeKeyframeGroup(const KeyframeId& id);

    // Stereo keyframe groups: secondary to primary, primary to secondaries.
    bool addStereoKeyframeGroup(const KeyframeId& primary, const KeyframeIdStereoVector& secondaries);
    // The group's secondaries, then its primary.
    KeyframeIdStereoVector getStereoPairKeyframeIds(const KeyframeId& id) const;
    bool isPrimaryCamera(const KeyframeId& id) const;
    // The id of the keyframe's group primary: the keyframe itself when it is a
    // primary, the recorded primary otherwise, null for a secondary without one.
    const KeyframeId* getKeyframeForPrimaryCamera(const KeyframeId& id) const;
    const KeyframeId* getKeyFramePrimaryCam(const KeyframeId& id) const { return getKeyframeForPrimaryCamera(id); }
    // The primary keyframe of the keyframe's group: the recorded one (null
    // when it is gone), or the keyframe itself when none is recorded.
    const SourceKeyframe* getKeyframeForPrimaryCamera(const SourceKeyframe& keyframe) const;
    uint32_t getConnCompLatestId() const { return connCompLatestId; }
    uint32_t getConnCompCount() const { return connCompCount; }
    // The highest component id a loop closing has involved: a Tracker 3.5
    // frame of this component or a lower one, tracked before the closing's
    // loop-closure revision, has its pose in the frame of before the closing.
    uint32_t getHighestLoopClosedComponentId() const { return highestLoopClosedComponentId; }
    void setHighestLoopClosedComponentId(uint32_t id) { highestLoopClosedComponentId = id; }
    // A tracker restarted its estimate: a new component becomes the newest.
    void startConnectedComponent(uint32_t id);
    // A component joined from a map file: counted, the newest stays the newest.
    void countAddedComponent() { ++connCompCount; }

    // Anchors, under the anchor lock.
    bool addAnchor(const SourceAnchor::Ptr& anchor);
    bool removeAnchor(const AR::Common::UUID& id);
    void updateAnchors();
    void reanchorAnchors();
    size_t getNumAnchors() const;
    AnchorVector getAnchorsCopy() const;
    // The anchors themselves, each with a reference taken (for map copies).
    AnchorVector getAnchors() const;

    // Trajectory record.
    void updateTrajectoryRecord();
    std::pair<TrajectoryRecord::iterator, bool> addTrajectoryKeyframeCandidate(const KeyframeId& id,
                                                                               const AR::Math::SE3<float>& pose,
                                                                               unsigned cameraId);
    const TrajectoryRecord& getTrajectoryRecord() const { return trajectoryRecord; }

    // Components.
    std::optional<unsigned int> selectComponentToMergeInto(
        const AR::Common::FlatSet<unsigned int, AR::Common::hash<unsigned int>>& components) const;
    void mergeComponents(unsigned int moved, unsigned int target, const Pose& transformation, unsigned int merged);

    // Parts and figures.
    SourceKeyframeSet& getKeyframeSet() { return keyframes; }
    const SourceKeyframeSet& getKeyframeSet() const { return keyframes; }
    SourceMapPointSet& getMapPointSet() { return mapPoints; }
    const SourceMapPointSet& getMapPointSet() const { return mapPoints; }
    uint32_t getNumKeyframes() const { return keyframes.size(); }
    uint32_t getNumMapPoints() const { return mapPoints.size(); }
    const MapInfo& getMapInfo() const { return mapInfo; }
    uint32_t getMapRevision() const { return mapInfo.rev; }
    const CameraVectorPtr& getCameras() const { return cameras; }
    bool hasMapVoter() const { return mapVoter != nullptr; }
    MapVoter& getMapVoter() { return *mapVoter; }
    const MapVoter& getMapVoter() const { return *mapVoter; }
    MapGraph& getMapGraph() { return mapGraph; }
    const MapGraph& getMapGraph() const { return mapGraph; }
    const PrimaryOfTable& getPrimaryOfTable() const { return primaryOfSecondary; }
    const SecondariesOfTable& getSecondariesOfTable() const { return secondariesOfPrimary; }
    float getUserDefinedScaleFactor() const { return userDefinedScaleFactor; }
    Config_Vesk& getConfig() const { return config; }

    struct BundleAdjustmentInfo {
        unsigned int a = 0;
        float b = 0.f;
        float c = 0.f;
    };
    const BundleAdjustmentInfo& getBundleAdjustmentInfo() const { return baInfo; }

    // Keyframes a map file brought in whose images and relocaliser entries the
    // mapper loads a few per round (incremental loading).
    KeyframeIdVector keyframesToLoad;
    // A keyframe held outside the set until the first keyframe of an empty
    // map is added (the add-keyframe command moves it in).
    SourceKeyframe::Ptr pendingKeyframe;
    // Raised by the tasks that change the map's structure (keyframe removal,
    // densified points); read by whoever wants to know that it changed.
    uint32_t mapChangeCount = 0;

    ~SourceMap();
    SourceMap(const SourceMap&) = delete;
    SourceMap& operator=(const SourceMap&) = delete;

private:
    explicit SourceMap(Config_Vesk& config);

    // The part of a revision raise that every raise shares.
    void afterRevision();

    SourceKeyframeSet keyframes;
    SourceMapPointSet mapPoints;
    MapInfo mapInfo;
    BundleAdjustmentInfo baInfo;
    float userDefinedScaleFactor = 1.f;
    CameraVectorPtr cameras;
    std::unique_ptr<MapVoter> mapVoter;
    MapGraph mapGraph;
    Config_Vesk& config;
    TrajectoryRecord trajectoryRecord;
    AnchorVector anchors;
    mutable std::mutex anchorMutex;
    PrimaryOfTable primaryOfSecondary;
    SecondariesOfTable secondariesOfPrimary;
    uint32_t connCompCount = 0;
    uint32_t connCompLatestId = 0;
    uint32_t highestLoopClosedComponentId = 0;
};

} // namespace SLAM
