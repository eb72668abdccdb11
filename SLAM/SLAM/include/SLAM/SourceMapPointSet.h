// SLAM::SourceMapPointSet: the map points of one source map, in a slot vector
// addressed by MapPointId (a stale id finds nothing) and indexed by UUID. It
// draws the map-point unique ids (odd: 1, 3, 5, ...; 0xFFFFFFFF is invalid),
// keeps running statistics (the inlier count and the double sum of the inlier
// positions match the valid points exactly) and a pool of observation records
// carved from blocks of 16384.
//
// The set acts on map points only: the source map keeps the keyframe side of
// their observations in step. Points read from a map file keep their UUIDs
// and get fresh unique ids here.
//
// Threads: the counter (with the UUID draws) and the pool are locked; the rest
// relies on the mapper's exclusive access to the source map. Lookups write the
// container's one-entry cache, so even the const ones must not overlap.
#pragma once

#include "SLAM/SourceMapPoint.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/LockedUUIDGenerator.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/SmallObjectAllocator.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Common/VectorWithUniqueId.h"

#include <cstddef>
#include <cstdint>

namespace SLAM {

class SourceMap;
struct Config_Vesk;

class SourceMapPointSet : public SourceMapPoint::ObservationAllocator {
public:
    using MapPoints = AR::Common::VectorWithUniqueID<SourceMapPoint::Ptr, MapPointId>;
    using UniqueId = MapPointId::UniqueId;

    struct Stats {
        uint32_t numEverAdded = 0;
        uint32_t numEverRemoved = 0;
        uint32_t numCurrent = 0;
        double inlierPositionSum[3] = {0.0, 0.0, 0.0};
        uint32_t numInliers = 0;
        uint32_t getInliers() const { return numInliers; }
        // The inlier points' mean; zeros, with an ERROR line, without inliers.
        AR::Math::Vec3F getMapPointInliersCentroid() const;
    };

    SourceMapPointSet(SourceMap* owner, Config_Vesk& config);
    ~SourceMapPointSet() override;
    SourceMapPointSet(const SourceMapPointSet&) = delete;
    SourceMapPointSet& operator=(const SourceMapPointSet&) = delete;

    // A point with a drawn id (uniqueId -1) or the caller's, and a fresh UUID;
    // not stored. Empty once the ids have run out, and for another negative id.
    SourceMapPoint::Ptr createMapPoint(int32_t creationFrameIndex, int32_t uniqueId, bool holdConstant, bool isValid);
    // A point with a known identity (map loading); the counter moves past the
    // id. The invalid id is refused (empty, with an ERROR line).
    SourceMapPoint::Ptr recreateMapPoint(UniqueId uniqueId, const AR::Common::UUID& uuid, int32_t creationFrameIndex,
                                         bool holdConstant, bool isValid);
    SourceMapPoint::Ptr createAndStoreMapPoint(int32_t creationFrameIndex);
    // False, with an ERROR line and nothing stored, for a UUID or unique id
    // already stored or a point that already has a slot.
    bool addMapPoint(const SourceMapPoint::Ptr& point);
    void assignMapPointID(const SourceMapPoint::Ptr& point);
    // The counter becomes n, or n + 1 when n is even.
    void resetUniqueIdCtr(uint32_t n);
    uint32_t getUniqueIdCounter() const;

    bool removeMapPoint(const MapPointId& id);
    // removeMapPoint, with the point's slot left empty for good: the points
    // stored later take the slots they would have taken with it still there,
    // so a walk over the slots (the outlier detector's, a few hundred a run)
    // meets the same points in the same order. An empty slot costs a pointer.
    bool removeMapPointKeepingSlot(const MapPointId& id);
    bool makeMapPointOutlier(const MapPointId& id);
    bool makeObservationInlier(const MapPointId& id, const ObservationId& observation);
    bool makeObservationOutlier(const MapPointId& id, const ObservationId& observation);

    SourceMapPoint* getMapPoint(const MapPointId& id) { return mapPoints[id].get(); }
    const SourceMapPoint* getMapPoint(const MapPointId& id) const {
        const MapPoints& all = mapPoints;
        return all[id].get();
    }
    SourceMapPoint::Ptr getMapPoint(const AR::Common::UUID& uuid);
    SourceMapPoint::ConstPtr getMapPoint(const AR::Common::UUID& uuid) const;
    bool getMapPointID(const AR::Common::UUID& uuid, MapPointId& id) const;
    size_t getMaximumUniqueMapPointId() const;

    bool checkIntegrity() const;
    // Counts again from the stored points, inliers and their position sum included.
    void rebuildStats();
    // Empties the set and the pool; ids start again from 1.
    void clear();

    // The observation pool: records are reused last in, first out.
    SourceMapPoint::Observation* get() override;
    void release(SourceMapPoint::Observation* observation) override;

    const MapPoints& getMapPoints() const { return mapPoints; }
    MapPoints& getMapPoints() { return mapPoints; }
    uint32_t size() const { return mapPoints.size(); }
    uint32_t getNumSlots() const { return mapPoints.getNumSlots(); }
    const Stats& getStats() const { return stats; }
    // Whether points left the set since removalsSeen was taken (from the
    // removal count); takes it anew. For records kept per point elsewhere.
    bool pointsRemovedSince(uint32_t& removalsSeen) const {
        const bool removed = stats.numEverRemoved != removalsSeen;
        removalsSeen = stats.numEverRemoved;
        return removed;
    }
    uint32_t getNumObservationBlocks() const;

    static AR::Common::LockedUUIDGenerator& uuidGenerator();

private:
    struct ObsAlloc {
        AR::Common::Mutex mutex;
        AR::Common::SmallObjectAllocator<SourceMapPoint::Observation, 16384> blocks;
        AR::Common::Vector<SourceMapPoint::Observation*> freeList;
    };

    void addToInliers(const SourceMapPoint& point, double sign);
    bool remove(const MapPointId& id, bool keepSlotEmpty);
    // The stored point, or null after "SourceMapPointSet::<operation>(): No map point with id".
    SourceMapPoint* pointForObservation(const MapPointId& id, const char* operation);
    // Under mUniqueIdMutex: false, with the error, when no id is left.
    bool idsLeft() const;

    MapPoints mapPoints;
    Stats stats;
    mutable AR::Common::Mutex mUniqueIdMutex;
    uint32_t mUniqueIdCtr = 1;
    SourceMap* mOwner;
    ObsAlloc mObsAlloc;
    AR::Common::FlatMap<AR::Common::UUID, MapPointId, AR::Common::UUIDHash> mMapPointsByUUID;
};

// The map's inlier statistics as the relocaliser reads them.
using MapPointStats = SourceMapPointSet::Stats;

// The keys of records kept per map-point unique id (a map from the id) whose
// point the set no longer holds, into gone (emptied first). Ids are never
// handed out again, so such a record is never read again.
template <class RECORDS>
void idsOfGonePoints(const SourceMapPointSet& points, const RECORDS& records, AR::Common::Vector<uint32_t>& gone) {
    gone.clear();
    for (const auto& entry : records)
        if (!points.getMapPoint(MapPointId(MapPointId::UniqueId(entry.first))))
            gone.push_back(entry.first);
}

} // namespace SLAM
