// SLAM::MapVoter: a digest of one source map that any thread may query while
// the mapper goes on changing the map: per map point the keyframe slots that
// observe it as an inlier, per keyframe its pose and average scene depth, per
// keyframe slot its id and observation counts.
//
// The mapper refreshes it with update() after changing the map (under its
// exclusive access to the source map); update rebuilds a back copy without
// blocking readers, then swaps it in under the write lock. vote() and
// getPoseBasedClosestKeyframe() hold the read lock for their whole run and see
// the digest of the last update. The source map owns one voter and clears it
// with itself.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/ReadWriteLock.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace SLAM {

class SourceMap;

class MapVoter {
public:
    // A keyframe's unique id.
    using KF_ID = unsigned short;

    // One map point: the slots of its inlier observations' keyframes, as of
    // the point's observation revision. Pooled; see newMapPtInfo.
    struct MapPtInfo {
        MapPointId id;
        uint32_t revision = UINT32_MAX; // matches no point's revision
        AR::Common::Vector<uint16_t> keyframeSlots;

        void init(); // on hand-out: invalid id and revision, list kept
        void clear(); // on return: list emptied, storage kept
    };

    struct KFInfo {
        KeyframeId id;
        Pose pose; // world to camera
        float avgSceneDepth = 0.f;
    };

    // One per keyframe slot; count is filled by vote.
    struct KfIdCount {
        uint16_t kfId = KeyframeId::INVALID_UNIQUEID.get();
        uint16_t count = 0;
        uint16_t numObservations = 0;       // low 16 bits
        uint16_t numInlierObservations = 0; // low 16 bits
    };

    using MapPtInfoMap = AR::Common::FlatMap<uint32_t, std::shared_ptr<MapPtInfo>>;
    using KFInfos = AR::Common::Vector<KFInfo>;
    using KeyframeCounts = AR::Common::Vector<KfIdCount>;

    MapVoter();
    ~MapVoter();
    MapVoter(const MapVoter&) = delete;
    MapVoter& operator=(const MapVoter&) = delete;

    // Rebuilds the digest from the map, reusing what has not changed, and
    // swaps it in. A null map is refused with an ERROR line.
    void update(const SourceMap* map);

    // One entry per keyframe slot of the digest, counting how many of the ids
    // each keyframe observes as inliers, most votes first (equal counts in no
    // particular order). Unknown ids count nothing.
    void vote(const MapPointIdVector& ids, KeyframeCounts& out) const;

    // The keyframe whose camera centre is nearest to the query camera (pose:
    // camera to world) among those that see it in front closer than their
    // average scene depth and whose optical axes differ by less than maxAngle
    // degrees; the invalid id when none does.
    KeyframeId getPoseBasedClosestKeyframe(const Pose& pose, float maxAngle) const;

    // How long the latest vote took, in seconds (0 before the first).
    float getVoteDuration() const;

    // Empties the digest, front and back.
    void clear();

    // The rebuild: reads the map and previous (the front map), fills next and
    // the keyframe structures. Points whose revision equals next's entry are
    // left, those equal to previous's are copied, others are walked again.
    static void update(const SourceMap* map, const MapPtInfoMap& previous, MapPtInfoMap& next, KFInfos& kfInfos,
                       KeyframeCounts& keyframeCounts, AR::Common::Timing& timing);

    // A cleared entry from the process-wide pool "MapPtInfo"; dropping the last
    // holder gives it back.
    static std::shared_ptr<MapPtInfo> newMapPtInfo();

private:
    mutable AR::Common::ReadWriteLock mLock;
    AR::Common::Mutex mUpdateMutex;
    // Misuse checks only; shared by all readers.
    mutable std::atomic<bool> isReading;
    mutable std::atomic<bool> isWriting;
    MapPtInfoMap mMapPtInfos;
    MapPtInfoMap mMapPtInfosBack;
    KFInfos mKFInfos;
    KFInfos mKFInfosBack;
    KeyframeCounts mKeyframeCounts;
    KeyframeCounts mKeyframeCountsBack;
    AR::Common::Timing mUpdateTiming;
    // Readers vote at the same time; the one stopwatch needs a lock of its own.
    mutable AR::Common::Timing mVoteTiming;
    mutable AR::Common::Mutex mVoteTimingMutex;
};

} // namespace SLAM
