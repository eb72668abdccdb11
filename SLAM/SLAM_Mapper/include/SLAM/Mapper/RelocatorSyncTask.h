// SLAM::Mapper::RelocatorSyncTask: keeps the relocaliser's feature database in
// step with the source map. As the tasks' slice listener it collects the ids
// of the keyframes and map points that other tasks changed; each run (the last
// synchronous task of a pass) compares those objects with what it sent before,
// by their revision counters, and hands one update package with the
// differences to the feature database: new, moved, outlier and removed
// points, new and changed observations, new, changed and removed keyframes.
//
// Without a feature database a run does nothing and the ids keep collecting.
// Per map (by name) a MapData remembers what was sent. The record of a map
// point that has left the map goes at the next run, which tells the
// relocaliser the point has left (it forgets the point once its keyframes
// have gone); keyframe records stay. A reset
// map (a new generation of the name) starts its ids again and the receiver
// empties its copy of it, so its record starts afresh too.
//
// Threads: listen is called on both mapper threads and takes mutex for the
// insertions only; execute runs on "Mapper_SyncTasks" and holds mutex only to
// exchange the pending sets with its work sets. The map is read under the
// mapper's lock; the package is the task's own.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/SynchronousTask.h"
#include "SLAM/SourceKeyframeSet.h"
#include "SLAM/SourceMapPointSet.h"
#include "SLAM/SourceMapSliceListener.h"

#include "Relocator/IFeatureDatabase.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Map.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/SmallObjectAllocator.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <memory>

namespace SLAM {
namespace Mapper {

class RelocatorSyncTask : public SynchronousTask, public SourceMapSliceListener {
public:
    using ObsRev = uint16_t;
    static constexpr ObsRev INVALID_OBSREV = 0xFFFF;
    // What was sent of the observation in one slot of its point: its unique
    // id and revision. An observation that takes a slot after another finds
    // the other's id there, and so counts as never sent.
    struct SentObservation {
        uint16_t uniqueId = 0xFFFF;
        ObsRev revision = INVALID_OBSREV;
    };
    // By observation slot: a point's slots are as many as it ever had
    // observations at once, whereas its unique ids rise with every
    // observation it ever had.
    using ObsRevVector = AR::Common::Vector<SentObservation>;

    // What was sent of one map point.
    struct MapPointInfo {
        uint32_t pointRev = 0xFFFFFFFF;
        uint32_t pointObsRev = 0xFFFFFFFF;
        ObsRevVector obsRevs; // INVALID_OBSREV: never sent
    };
    // What was sent of one keyframe.
    struct KeyframeInfo {
        uint32_t poseRev = 0xFFFFFFFF;
        bool finalized = false; // once true, stays
        uint32_t componentId = 0;
    };
    // What the feature database was told of one source map.
    struct MapData {
        MapData();
        // A cleared record: one given back first, else a new one; null when
        // the heap refuses a block.
        MapPointInfo* newMapPointInfo();
        // Gives back the records of points the set no longer holds, when it
        // removed any since the last call, and tells the receiver they left.
        void releaseRecordsOfGonePoints(const SourceMapPointSet& points,
                                        AR::Common::Vector<Relocator::IFeatureDatabase::MsgPointRemove>& removed);

        uint16_t mapNumber = 0; // the generation the record belongs to
        AR::Common::SmallObjectAllocator<MapPointInfo, 1024> mapPointInfoAllocator;
        AR::Common::Vector<MapPointInfo*> freeMapPointInfos; // given back, storage of theirs freed
        AR::Common::FlatMap<uint32_t, MapPointInfo*> mapPointInfos;
        AR::Common::FlatMap<uint16_t, KeyframeInfo> keyframeInfos;
        uint32_t numRemovedKeyframesSent = 0;
        uint32_t numRemovedPointsSeen = 0; // the set's removal count at the last release
        AR::Common::Vector<uint32_t> goneRecords;
    };

    explicit RelocatorSyncTask(Config_Vesk& config);
    ~RelocatorSyncTask() override;

    void execute(SourceMap* map) override;
    const char* getName() const override { return "RelocatorSyncTask"; }
    bool isEnabled() const override { return enabled; }

    void listen(const SourceMapSlice& slice) override;
    void listen(const KeyframeIdVector& keyframeIds, const MapPointIdVector& mapPointIds) override;

    // The map's record, made on first use and made anew for another generation.
    MapData* getMapData(const MapId& mapId);

    // The point and observation messages of the work ids; numObsChecked and
    // numObsSent count the observations looked at and sent.
    void processMapPoints(const SourceKeyframeSet& keyframes, const SourceMapPointSet& mapPoints, MapData& mapData,
                          Relocator::IFeatureDatabase::UpdatePackage& package, size_t& numObsChecked,
                          size_t& numObsSent);
    // The keyframe messages of the work ids and of the removals not yet sent.
    void processKeyframes(const SourceKeyframeSet& keyframes, MapData& mapData,
                          Relocator::IFeatureDatabase::UpdatePackage& package);
    // The sent revision of the observation, in the entry of its slot (the
    // vector grown with unsent entries to reach it); INVALID_OBSREV when the
    // entry held another observation or none.
    static ObsRev& getObsRev(ObsRevVector& revisions, const ObservationId& observation);

    bool enabled = true;
    AR::Common::Mutex mutex; // guards the two pending sets
    AR::Common::FlatSet<uint32_t> workMapPointIds;
    AR::Common::FlatSet<uint32_t> pendingMapPointIds;
    AR::Common::FlatSet<uint16_t> workKeyframeIds;
    AR::Common::FlatSet<uint16_t> pendingKeyframeIds;
    AR::Common::Map<AR::Common::RuntimeUniqueStringId, MapData*> mapDatas;
    Relocator::IFeatureDatabase::UpdatePackage updatePackage;
    Relocator::IFeatureDatabase::Ptr featureDatabase;
    AR::Common::Timing timing;

private:
    // A new observation of a keyframe that still has its image: the message and
    // the revision that was sent. False when it cannot be sent yet.
    static bool sendNewObservation(const SourceKeyframeSet& keyframes, const SourceMapPoint& point,
                                   const SourceMapPoint::Observation& observation,
                                   Relocator::IFeatureDatabase::UpdatePackage& package);
};

} // namespace Mapper
} // namespace SLAM
