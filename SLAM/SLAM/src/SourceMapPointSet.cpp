/*
 * Keeps the map points of one map: it hands out ids, stores the points, finds them by id or UUID,
 * and keeps running statistics. createMapPoint() and recreateMapPoint() give a point its id and
 * UUID but do not store it; addMapPoint() then enters it in mapPoints, mMapPointsByUUID and stats,
 * which must change together, and remove() takes it out of all three. The set also supplies
 * observation objects through get() and release(). mUniqueIdMutex covers just the id counter and
 * mObsAlloc.mutex just the observation memory; the point list, the UUID index and the statistics
 * take no lock here.
 */
#include "SLAM/SourceMapPointSet.h"

#include "AR/Common/Logger.h"

#include <cstdint>

namespace SLAM {

namespace {
constexpr uint32_t kInvalidUniqueId = MapPointId::INVALID_UNIQUEID.get();
} // namespace

// A function-local static, so the sets of the process share one generator, built on the first
// call.
AR::Common::LockedUUIDGenerator& SourceMapPointSet::uuidGenerator() {
    static AR::Common::LockedUUIDGenerator generator;
    return generator;
}

SourceMapPointSet::SourceMapPointSet(SourceMap* owner, Config_Vesk&) : mOwner(owner) {
    mObsAlloc.blocks.reserveBlocks(1024);
    mObsAlloc.freeList.adjustBlock(1024);
}

SourceMapPointSet::~SourceMapPointSet() { clear(); }

// Call with mUniqueIdMutex held, since it reads the counter. The counter must be strictly below
// the invalid id, so that no point is given that value from it.
bool SourceMapPointSet::idsLeft() const {
    if (mUniqueIdCtr < kInvalidUniqueId)
        return true;
    AR_LOG_ERROR("SourceMapPointSet: Out of unique map point ids: counter is at %u", unsigned(mUniqueIdCtr));
    AR_REPORT("false && \"Out of unique map point ids\"");
    return false;
}

// Makes a point with an id and a new UUID but leaves storing it to addMapPoint(). A uniqueId of -1
// takes the next counter value, zero or above is used as given, and anything lower is refused with
// a null Ptr. The test for free ids comes before that choice, so a used-up counter refuses given
// ids as well.
SourceMapPoint::Ptr SourceMapPointSet::createMapPoint(int32_t creationFrameIndex, int32_t uniqueId,
                                                      bool holdConstant, bool isValid) {
    if (uniqueId < -1) {
        AR_LOG_ERROR("SourceMapPointSet::createMapPoint(): %d is no map point id", int(uniqueId));
        return SourceMapPoint::Ptr();
    }
    SourceMapPoint::Ptr point = SourceMapPoint::create(creationFrameIndex, holdConstant, isValid);
    if (!point)
        return point;
    mUniqueIdMutex.lock();
    if (!idsLeft()) {
        mUniqueIdMutex.unlock();
        return SourceMapPoint::Ptr();
    }
    // Generated ids step by two and the counter stays odd: after clear() come 1, 3, 5. A given id
    // does not move the counter.
    if (uniqueId == -1) {
        point->getId() = MapPointId(UniqueId(mUniqueIdCtr));
        mUniqueIdCtr += 2;
    } else {
        point->getId() = MapPointId(UniqueId(uint32_t(uniqueId)));
    }
    point->uuid = uuidGenerator()();
    mUniqueIdMutex.unlock();
    return point;
}

// Rebuilds a point under a known id and UUID instead of drawing new ones. Storing is left to the
// caller, and null comes back when the id is invalid or the point cannot be built.
SourceMapPoint::Ptr SourceMapPointSet::recreateMapPoint(UniqueId uniqueId, const AR::Common::UUID& uuid,
                                                        int32_t creationFrameIndex, bool holdConstant, bool isValid) {
    // The invalid id would also wrap the counter round to 1.
    if (uniqueId == MapPointId::INVALID_UNIQUEID) {
        AR_LOG_ERROR("SourceMapPointSet::recreateMapPoint(): map point %s has the invalid unique id",
                     uuid.str().c_str());
        return SourceMapPoint::Ptr();
    }
    SourceMapPoint::Ptr point = SourceMapPoint::recreate(uniqueId, uuid, creationFrameIndex, holdConstant, isValid);
    if (!point)
        return point;
    mUniqueIdMutex.lock();
    // Called just for its report: the id comes from the caller, so a used-up counter does not stop
    // the point from being restored.
    idsLeft();
    point->getId() = MapPointId(uniqueId);
    point->uuid = uuid;
    // Moves the counter past the restored id to the next odd value, so that later generated ids
    // cannot repeat it. Id 5 gives above = 6, which is even, so the counter becomes 7; id 6 gives
    // 7 directly. A counter already higher than the id stays as it is.
    if (mUniqueIdCtr <= uniqueId.get()) {
        const uint32_t above = uniqueId.get() + 1;
        mUniqueIdCtr = (above & 1u) ? above : above + 1;
    }
    mUniqueIdMutex.unlock();
    return point;
}

SourceMapPoint::Ptr SourceMapPointSet::createAndStoreMapPoint(int32_t creationFrameIndex) {
    SourceMapPoint::Ptr point = createMapPoint(creationFrameIndex, -1, false, true);
    if (point)
        addMapPoint(point);
    return point;
}

// A sign of 1.0 adds the point's position to the sum over the inliers, -1.0 takes it out. The
// position is read at the time of the call, so the two cancel only if the point has not moved in
// between; rebuildStats() makes the sum afresh.
void SourceMapPointSet::addToInliers(const SourceMapPoint& point, double sign) {
    for (int k = 0; k < 3; ++k)
        stats.inlierPositionSum[k] += sign * double(point.getPosition()[k]);
}

// Stores a point that already has its id and UUID. Each refusal comes before the UUID index and
// the statistics are touched, so a false return leaves both as they were.
bool SourceMapPointSet::addMapPoint(const SourceMapPoint::Ptr& point) {
    if (!point) {
        AR_LOG_ERROR("SourceMapPointSet::addMapPoint(): no map point");
        return false;
    }
    const int uid = int(point->getId().getUniqueId().get());
    if (mMapPointsByUUID.find(point->getUUID()) != mMapPointsByUUID.end()) {
        AR_LOG_ERROR("SourceMapPointSet::addMapPoint(): failed to add map point %d due to duplicate UUID %s", uid,
                     point->getUUID().str().c_str());
        return false;
    }
    // A second point under one unique id (a tracker id given twice) would take
    // over the first's index entry.
    if (!point->getId().isUniqueIdValid() || mapPoints[MapPointId(point->getId().getUniqueId())]) {
        AR_LOG_ERROR("SourceMapPointSet::addMapPoint(): failed to add map point %d: its unique id is %s", uid,
                     point->getId().isUniqueIdValid() ? "already stored" : "invalid");
        return false;
    }
    if (!mapPoints.insert(point)) {
        AR_LOG_ERROR("SourceMapPointSet::addMapPoint(): Map point %d already could not be added", uid);
        return false;
    }
    ++stats.numCurrent;
    ++stats.numEverAdded;
    // Done after insert(), so the index records the id that the point carries once it is stored.
    mMapPointsByUUID[point->getUUID()] = point->getId();
    // remove() tests the same flag to take the point out of the inlier figures, so the flag of a
    // stored point must not change without adjusting stats, as makeMapPointOutlier() does.
    if (point->getIsValid()) {
        ++stats.numInliers;
        addToInliers(*point, 1.0);
    }
    return true;
}

// Gives an existing point the next generated id and leaves its UUID alone. With no ids left the
// point keeps the id it had. The UUID index is not updated here, so the point should not be stored
// yet.
void SourceMapPointSet::assignMapPointID(const SourceMapPoint::Ptr& point) {
    if (!point)
        return;
    mUniqueIdMutex.lock();
    if (idsLeft()) {
        point->getId() = MapPointId(UniqueId(mUniqueIdCtr));
        mUniqueIdCtr += 2;
    }
    mUniqueIdMutex.unlock();
}

// Rounds an even n up so that the counter stays odd: 10 becomes 11, and 11 stays 11. Nothing
// compares n with the ids already stored, so the caller must pass a value above them.
void SourceMapPointSet::resetUniqueIdCtr(uint32_t n) {
    mUniqueIdMutex.lock();
    mUniqueIdCtr = (n & 1u) ? n : n + 1;
    mUniqueIdMutex.unlock();
}

uint32_t SourceMapPointSet::getUniqueIdCounter() const {
    mUniqueIdMutex.lock();
    const uint32_t n = mUniqueIdCtr;
    mUniqueIdMutex.unlock();
    return n;
}

bool SourceMapPointSet::removeMapPoint(const MapPointId& id) { return remove(id, false); }

bool SourceMapPointSet::removeMapPointKeepingSlot(const MapPointId& id) { return remove(id, true); }

// Shared by both public removers, which differ just in keepSlotEmpty, passed on to the container.
// The statistics and the UUID entry are settled first, while the point is still in the container.
// An unknown id changes nothing.
bool SourceMapPointSet::remove(const MapPointId& id, bool keepSlotEmpty) {
    SourceMapPoint::Ptr point = mapPoints[id];
    if (!point)
        return false;
    ++stats.numEverRemoved;
    --stats.numCurrent;
    if (point->getIsValid()) {
        --stats.numInliers;
        addToInliers(*point, -1.0);
    }
    mMapPointsByUUID.erase(point->getUUID());
    // Passes the id of the stored point, not the argument, which may carry a unique id without a
    // slot.
    mapPoints.remove(point->getId(), keepSlotEmpty);
    return true;
}

// Returns true if the point is an outlier afterwards, also when it was one before; false means
// that there is no such point. The statistics change only on the switch from inlier, so a repeated
// call does not subtract the point twice.
bool SourceMapPointSet::makeMapPointOutlier(const MapPointId& id) {
    SourceMapPoint* point = pointForObservation(id, "makeMapPointOutlier");
    if (!point)
        return false;
    if (point->getIsValid()) {
        point->makeOutlier();
        --stats.numInliers;
        addToInliers(*point, -1.0);
        return true;
    }
    AR_LOG_VERBOSE("SourceMapPointSet::makeMapPointOutlier(): Map point with id %d is already an outlier",
                   int(id.getUniqueId().get()));
    if (!point->areAllObservationsOutliers()) {
        AR_LOG_ERROR("SourceMapPointSet::makeMapPointOutlier(): Map point %d is an outlier, but it has inlier "
                     "observation(s)",
                     int(id.getUniqueId().get()));
        AR_REPORT("false");
    }
    return true;
}

// Common lookup for the methods that change a point or its observations; operation is the caller's
// name for the log line. The caller still has to handle null.
SourceMapPoint* SourceMapPointSet::pointForObservation(const MapPointId& id, const char* operation) {
    SourceMapPoint* point = getMapPoint(id);
    if (!point)
        AR_LOG_ERROR("SourceMapPointSet::%s(): No map point with id %d", operation, int(id.getUniqueId().get()));
    return point;
}

bool SourceMapPointSet::makeObservationInlier(const MapPointId& id, const ObservationId& observation) {
    SourceMapPoint* point = pointForObservation(id, "makeObservationInlier");
    return point && point->setObservationInlier(observation, true);
}

bool SourceMapPointSet::makeObservationOutlier(const MapPointId& id, const ObservationId& observation) {
    SourceMapPoint* point = pointForObservation(id, "makeObservationOutlier");
    return point && point->setObservationInlier(observation, false);
}

// Works in two steps: the index gives the id and the container resolves that id, so the two have
// to be kept in step.
SourceMapPoint::Ptr SourceMapPointSet::getMapPoint(const AR::Common::UUID& uuid) {
    auto found = mMapPointsByUUID.find(uuid);
    if (found == mMapPointsByUUID.end())
        return SourceMapPoint::Ptr();
    return mapPoints[found->second];
}

SourceMapPoint::ConstPtr SourceMapPointSet::getMapPoint(const AR::Common::UUID& uuid) const {
    auto found = mMapPointsByUUID.find(uuid);
    if (found == mMapPointsByUUID.end())
        return SourceMapPoint::ConstPtr();
    const MapPoints& all = mapPoints;
    return SourceMapPoint::ConstPtr(all[found->second].get());
}

// id is written only when the UUID is found; on false it keeps the caller's value.
bool SourceMapPointSet::getMapPointID(const AR::Common::UUID& uuid, MapPointId& id) const {
    auto found = mMapPointsByUUID.find(uuid);
    if (found == mMapPointsByUUID.end())
        return false;
    id = found->second;
    return true;
}

// An empty set gives 0, the same result as a set whose largest id is 0.
size_t SourceMapPointSet::getMaximumUniqueMapPointId() const {
    size_t largest = 0;
    for (const SourceMapPoint::Ptr& point : mapPoints) {
        if (!point) {
            AR_REPORT("(*it).get() != NULL");
            continue;
        }
        const size_t uid = point->getId().getUniqueId().get();
        largest = uid > largest ? uid : largest;
    }
    return largest;
}

// Recounts the inliers and compares them with stats and with each valid point's own observation
// counter. It does not stop at the first finding, so one call can log several, and it repairs
// nothing.
bool SourceMapPointSet::checkIntegrity() const {
    bool ok = true;
    // Keyframe ids index the table below directly, so the largest one found sets its length: a
    // largest id of 12 needs 13 entries.
    uint32_t largestKeyframe = 0;
    for (const SourceMapPoint::Ptr& point : mapPoints)
        for (const SourceMapPoint::Observation* obs : point->getObservations())
            if (obs->getKeyframeId().isUniqueIdValid() && obs->getKeyframeId().getUniqueId().get() > largestKeyframe)
                largestKeyframe = obs->getKeyframeId().getUniqueId().get();
    // Which observation of the point uses each keyframe, 0xFFFF for none yet.
    AR::Common::Vector<uint16_t> seenIn;
    seenIn.resize(largestKeyframe + 1);
    uint32_t numInliers = 0;
    for (const SourceMapPoint::Ptr& point : mapPoints) {
        if (!point) {
            AR_LOG_ERROR("SourceMapPointSet::checkIntegrity(): Map point iterator returned a NULL pointer");
            AR_REPORT("false");
            ok = false;
            continue;
        }
        const unsigned uid = point->getId().getUniqueId().get();
        if (!point->getId().isUniqueIdValid()) {
            AR_LOG_ERROR("SourceMapPointSet::checkIntegrity(): Map point %d in slot %d has an invalid ID", int(uid),
                         int(point->getId().getSlot().get()));
            AR_REPORT("false");
            ok = false;
        }
        if (point->getIsValid()) {
            ++numInliers;
        } else if (!point->areAllObservationsOutliers()) {
            AR_LOG_ERROR("SourceMapPointSet::checkIntegrity(): Map point %d is an outlier, but it has inlier "
                         "observations",
                         int(uid));
            AR_REPORT("false");
        }
        // Cleared for each point, because many points may use one keyframe, but a single point may
        // have just one inlier observation in it.
        for (uint16_t& entry : seenIn)
            entry = 0xFFFF;
        int32_t inlierObservations = 0;
        for (const SourceMapPoint::Observation* obs : point->getObservations()) {
            if (!obs) {
                AR_LOG_ERROR("Observations iterator returned a NULL pointer");
                AR_REPORT("false");
                ok = false;
                continue;
            }
            if (!obs->isInlier())
                continue;
            ++inlierObservations;
            const int obsUid = int(obs->getId().getUniqueId().get());
            if (!obs->getKeyframeId().isUniqueIdValid()) {
                AR_LOG_ERROR("Observation %d of map point %d is active, but has no valid keyframe ID", obsUid,
                             int(uid));
                AR_REPORT("false");
                ok = false;
                continue;
            }
            uint16_t& entry = seenIn[obs->getKeyframeId().getUniqueId().get()];
            // If observations 2 and 5 of a point both name keyframe 8, observation 2 leaves a 2 in
            // seenIn[8], and observation 5 finds it there and reports both.
            if (entry < 0xFFFF) {
                AR_LOG_ERROR("Observation %d of map point %d is active and uses keyframe %d (slot %d), but "
                             "observation %d of the same map point is also in this keyframe",
                             obsUid, int(uid), int(obs->getKeyframeId().getUniqueId().get()),
                             int(obs->getKeyframeId().getSlot().get()), int(entry));
                AR_REPORT("false");
                ok = false;
            }
            entry = obs->getId().getUniqueId().get();
        }
        if (point->getIsValid() && inlierObservations != point->getNumInlierObservations()) {
            AR_REPORT("numInlObs_tmp == mapPoint->getNumInlierObservations()");
            AR_LOG_ERROR("Map point %zu has a mismatch between %zu inlier observations and numInlier counter (%zu)",
                         size_t(uid), size_t(inlierObservations), size_t(point->getNumInlierObservations()));
            AR_REPORT("false");
            ok = false;
        }
    }
    if (mapPoints.size() != stats.numCurrent) {
        AR_REPORT("mapPoints.size() == stats.numCurrent");
        ok = false;
    }
    if (numInliers != stats.getInliers()) {
        AR_REPORT("numMptInls_temp == stats.getInliers()");
        ok = false;
    }
    return ok;
}

// Counts again from the points stored now. The history is lost: numEverAdded restarts at the
// current count and numEverRemoved goes back to its initial value.
void SourceMapPointSet::rebuildStats() {
    stats = Stats();
    for (const SourceMapPoint::Ptr& point : mapPoints) {
        ++stats.numCurrent;
        if (point->getIsValid()) {
            ++stats.numInliers;
            addToInliers(*point, 1.0);
        }
    }
    stats.numEverAdded = stats.numCurrent;
}

// Empties the set for reuse; the destructor runs it too. Observations obtained from get() must not
// be used afterwards, and generated ids start again at 1.
void SourceMapPointSet::clear() {
    mapPoints.clear();
    mMapPointsByUUID.clear();
    // The free list points to observations made from the blocks, so both are emptied under one
    // lock. A leftover entry would let get() return memory that the blocks have given up.
    mObsAlloc.mutex.lock();
    mObsAlloc.blocks.clear();
    mObsAlloc.freeList.clear();
    mObsAlloc.mutex.unlock();
    stats = Stats();
    mUniqueIdMutex.lock();
    mUniqueIdCtr = 1;
    mUniqueIdMutex.unlock();
}

// Prefers an observation handed back through release(), the latest one first, and takes a new one
// from the blocks only when none is waiting. A reused object is overwritten with a default one, so
// that nothing of its former user shows through.
SourceMapPoint::Observation* SourceMapPointSet::get() {
    mObsAlloc.mutex.lock();
    SourceMapPoint::Observation* obs;
    if (!mObsAlloc.freeList.empty()) {
        obs = mObsAlloc.freeList.back();
        mObsAlloc.freeList.pop_back();
        *obs = SourceMapPoint::Observation();
    } else {
        obs = mObsAlloc.blocks.allocate();
    }
    mObsAlloc.mutex.unlock();
    return obs;
}

// Frees no memory but keeps the observation for the next get(). Hand in each one once: a second
// release of the same pointer would let get() give it to two users.
void SourceMapPointSet::release(SourceMapPoint::Observation* observation) {
    if (!observation)
        return;
    mObsAlloc.mutex.lock();
    mObsAlloc.freeList.push_back(observation);
    mObsAlloc.mutex.unlock();
}

// The const_cast is there because locking changes the mutex, which is part of mObsAlloc and so
// const in this method.
uint32_t SourceMapPointSet::getNumObservationBlocks() const {
    auto& alloc = const_cast<ObsAlloc&>(mObsAlloc);
    alloc.mutex.lock();
    const uint32_t n = alloc.blocks.getNumBlocks();
    alloc.mutex.unlock();
    return n;
}

} // namespace SLAM
