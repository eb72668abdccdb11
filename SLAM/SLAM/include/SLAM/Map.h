// SLAM::Map: the copy of a part of the mapper's map that one tracker client
// reads at a time, without locks, while the mapper goes on editing its own.
//
// The map copier fills it (under exclusive access to the source map) and then
// calls updateInternals; the map manager hands it to one client at a time and
// orders the two through its pool's lock. Lookups are valid only after
// updateInternals. Up to 64 keyframes are held in place in the object and
// reused from fill to fill; every map point's observations are a contiguous
// run of the one observation vector.
#pragma once

#include "SLAM/AnchorPoint.h"
#include "SLAM/Keyframe.h"
#include "SLAM/MapInfo.h"
#include "SLAM/MapPoint.h"
#include "SLAM/SourceMap.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Map.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <memory>

namespace SLAM {

class Map {
public:
    static constexpr uint32_t MAX_KEYFRAMES = 64;
    // Mask bits of isInitialized.
    enum : uint32_t {
        HAS_KEYFRAMES_AND_MAP_POINTS = 1,
        HAS_KEYFRAMES = 2,
    };

    // The source keyframe set's statistics and the source map's last bundle
    // adjustment figures, carried whole.
    using KeyframeStats = SourceKeyframeSet::Stats;
    using BundleAdjustmentInfo = SourceMap::BundleAdjustmentInfo;

    using StereoPrimaryOf = AR::Common::Map<KeyframeId::UniqueId, KeyframeId::UniqueId>;
    using StereoSecondariesOf = AR::Common::Map<KeyframeId::UniqueId, KeyframeUniqueIdStereoVector>;

    Map();

    // Empties the copy for a new fill; capacities and the 64 keyframe records
    // stay (records past the live ones give back the images, features and
    // camera they shared, here and in updateInternals). The lookup tables, the map name and generation, the loop-closure
    // transform, the bundle-adjustment values, the cameras and the active
    // group are left for the next fill to overwrite.
    void clear();

    // mask HAS_KEYFRAMES_AND_MAP_POINTS: a keyframe and a map point are held;
    // HAS_KEYFRAMES: a keyframe is held. True when any set bit holds.
    bool isInitialized(uint32_t mask) const;

    // Index into mapPoints, or its size when the id is absent.
    uint32_t getMapPointIndex(MapPointId::UniqueId uniqueId) const;
    const MapPoint* getMapPoint(MapPointId::UniqueId uniqueId) const;
    // Index into keyframes, or its size when the id is absent.
    uint32_t getKeyframeIndex(KeyframeId::UniqueId uniqueId) const;
    const Keyframe* getKeyframe(KeyframeId::UniqueId uniqueId) const;

    // Rebuilds keyframesIds and mapPointIndices; due after every change of
    // keyframes or mapPoints.
    void updateInternals();

    // The keyframes whose keyframeGroup equals group, in keyframe order; -1
    // gives the keyframes of no group.
    KeyframeConstPtrSmallVector getKeyframesByGroup(int32_t group) const;

    // The keyframes of the online set: primary keyframes made while the system
    // ran, not loaded from a map file.
    uint32_t getNumOnlineKeyframes() const;

    // Records a stereo keyframe group of the source map. A group of more
    // secondaries than a lookup can return with its primary is refused (ERROR).
    void addStereoKeyframeGroup(const KeyframeId::UniqueId& primary,
                                const KeyframeUniqueIdStereoVector& secondaries);
    // The keyframe's group: its secondaries, then its primary. A keyframe that
    // belongs to no group (and is not marked primary) is reported and yields
    // itself alone.
    KeyframeUniqueIdStereoVector getStereoPairKeyframeIds(KeyframeId::UniqueId uniqueId) const;

    AR::Common::SmallVector<Keyframe, MAX_KEYFRAMES> keyframes;
    AR::Common::SmallVector<KeyframeId::UniqueId, MAX_KEYFRAMES> keyframesIds;
    AR::Common::Vector<MapPoint> mapPoints;
    AR::Common::FlatMap<uint32_t, uint32_t> mapPointIndices;
    AR::Common::Vector<MapPoint::Observation> observations;
    AR::Common::Vector<AnchorPoint> anchors;
    MapInfo mapInfo;
    uint32_t sourceKeyframeCount = 0;
    uint32_t sourceMapPointCount = 0;
    KeyframeStats keyframeStats;
    BundleAdjustmentInfo bundleAdjustmentInfo;
    CameraVectorPtr cameras; // the source map's, shared
    int32_t activeKeyframeGroup = 0; // the group new keyframes of the source map join
    StereoPrimaryOf stereoPrimaryOf;
    StereoSecondariesOf stereoSecondariesOf;

private:
    const KeyframeId::UniqueId* getKeyFramePrimaryCam(const KeyframeId::UniqueId& uniqueId) const;
};

} // namespace SLAM
