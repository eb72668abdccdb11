// VIO::Map: the map cache's tracker-side store of the map: copies of the SLAM
// map's keyframes and map points as the mapper last reported them, plus the
// keyframes the tracker selected that the mapper has not yet confirmed.
//
// Owns every record it holds. Pointers from the getters stay valid only until
// the next insertion or removal in the same table. Takes no lock: the owner
// calls it from one thread at a time. No I/O, no threads.
#pragma once

#include "Common/VIO/VIOTypes.h"
#include "Tracker3_5/FrameIdHash.h"
#include "Tracker3_5/MapCache/MapCacheUpdatePackage.h"
#include "Tracker3_5/MapPointData.h"

#include "SLAM/Config.h"
#include "SLAM/Keyframe.h"
#include "SLAM/KeyframeDistance.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Time.h"
#include "AR/Math/SE3.h"

#include <cstddef>
#include <cstdint>

namespace VIO {

class Map {
public:
    using KeyframeUniqueId = SLAM::KeyframeId::UniqueId;

    Map() = default;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map() = default;

    // Inserts the record under its id, or overwrites the record of that id.
    void addMapPointData(const MapPointData& data);
    // An unknown id is reported and changes nothing.
    void removeMapPointData(const uint32_t& id);
    const MapPointData* getMapPointData(uint32_t id) const;

    // A keyframe whose id is held already is ignored.
    void addKeyframe(const SLAM::Keyframe& keyframe);
    const SLAM::Keyframe* getKeyframe(KeyframeUniqueId id) const;
    // Promotes the tracker keyframe of the update's frame (first image's time
    // stamp, camera index), then overwrites the keyframe of the update's id.
    void updateKeyframe(const MapCacheUpdatePackage::KeyframeUpdate& update);
    // An absent id is no error. Returns the number of keyframes left.
    size_t removeKeyframe(KeyframeUniqueId id);
    // Stores (or overwrites) the keyframe under the frame {timestamp, cameraIndex}.
    bool addKeyframeFromTracker(const SLAM::Keyframe& keyframe, const AR::Common::TimeStamp& timestamp,
                                int cameraIndex);

    // Distance from the pose's centre (camera to world) to the nearest active
    // keyframe (tracker keyframes compete once one is found) and the angle
    // between the two viewing axes; {0, 0} when there is no answer.
    SLAM::KeyframeDistance getKeyframeDistance(const SLAM::Pose& pose) const;
    // Mode All only; any other mode is logged and answers {0, 0}.
    SLAM::KeyframeDistance getKeyframeDistance(const SLAM::Pose& pose,
                                               const SLAM::KEYFRAME_DISTANCE_CHECK_MODE& mode) const;

    // Confirmed keyframes, by unique id.
    AR::Common::FlatMap<KeyframeUniqueId, SLAM::Keyframe, AR::Common::hash<KeyframeUniqueId>> mKeyframes;
    AR::Common::FlatMap<uint32_t, MapPointData, AR::Common::hash<uint32_t>> mMapPoints;
    // The tracker's keyframes by the frame they were taken from, until confirmed.
    AR::Common::FlatMap<FrameId, SLAM::Keyframe, FrameIdHash> mTrackerKeyframes;

    // Written and read by the owner only.
    AR::Common::FlatSet<int32_t> mIdSet;
    uint32_t mUpdateCount = 0;
    SE3Pose mAlignment;
    uint32_t mAlignmentGeneration = 0;
};

} // namespace VIO
