/*
 * Creates, stores, finds and removes the keyframes of a map, and keeps a UUID index, running
 * counts and a list of removed poses in step with the container. A new keyframe gets its ids from
 * a counter under a mutex, then its images, and enters the set through addKeyframe, which checks
 * it, stores it and queues its id. finalizeKeyframes later works through that queue and makes the
 * keyframes independent of the caller's images. The mutex guards the drawing of ids; the methods
 * here take no lock for the container, the index or the counts.
 */
#include "SLAM/SourceKeyframeSet.h"

#include "SLAM/IMUPreintegrator.h"

#include "AR/Common/Logger.h"

#include <cstdint>

namespace SLAM {

namespace {
// Doubles as the limit of the counter: ids below it can be handed out, and drawing stops once the
// counter reaches it.
constexpr uint32_t kInvalidUniqueId = KeyframeId::INVALID_UNIQUEID.get();

void logOutOfIds(uint32_t counter) {
    AR_LOG_ERROR("Out of unique keyframe ids: counter is at %d", int(counter));
    AR_REPORT("false && \"Out of unique keyframe ids\"");
}
} // namespace

// A function-local static, so the generator is built at the first call, safely even if threads
// race for it, and is shared by all sets in the process.
AR::Common::LockedUUIDGenerator& SourceKeyframeSet::uuidGenerator() {
    static AR::Common::LockedUUIDGenerator generator;
    return generator;
}

SourceKeyframeSet::SourceKeyframeSet(SourceMap* owner) : mOwner(owner) { mRemovedKeyframePoses.adjustBlock(512); }

// Goes by a timestamp of UINT64_MAX. This is a different test from the KEYFRAME_LOADED flag that
// countRemoval and rebuildStats read, so a change to one does not carry over to the other.
bool SourceKeyframeSet::isLoaded(const SourceKeyframe& keyframe) {
    return keyframe.dataTimeStamp.getAsNanoSeconds() == UINT64_MAX;
}

// Passes an empty preintegrator pointer and a default velocity, whichever kind of image source is
// used.
template <typename IMAGES>
SourceKeyframe::Ptr SourceKeyframeSet::makeKeyframe(const IMAGES& images, const FullCameraPtr& camera,
                                                    uint32_t cameraIndex, const Pose& pose, const KeyframeId& id,
                                                    const AR::Common::UUID& uuid) {
    return SourceKeyframe::create(images, camera, cameraIndex, pose, SourceKeyframe::IMUPreintegratorPtr(), id, uuid,
                                  CameraVelocityF());
}

// With finalizeNow the keep arguments follow from which images were given, and the keyframe holds
// its own copies on return. Without it the keyframe shares the caller's images until
// finalizeKeyframes reaches it, so their pixels must not be changed before then.
void SourceKeyframeSet::attachImages(SourceKeyframe& keyframe, const AR::Common::Image* depth,
                                     const AR::Common::Image* color, bool finalizeNow) {
    keyframe.setDepthImage(depth);
    keyframe.setColorImage(color);
    if (finalizeNow)
        keyframe.finalize(depth != nullptr, color != nullptr);
}

// The keyframe is returned without being stored; it joins the set when the caller passes it to
// addKeyframe. An empty pointer means that the ids ran out or that no keyframe could be made.
template <typename IMAGES>
SourceKeyframe::Ptr SourceKeyframeSet::createKeyframeFrom(const IMAGES& images, const AR::Common::Image* depth,
                                                          const AR::Common::Image* color, const FullCameraPtr& camera,
                                                          uint32_t cameraIndex, const Pose& pose,
                                                          AR::Common::TimeStamp timeStamp, bool finalizeNow) {
    mUniqueIdMutex.lock();
    // Tested before the cast to unsigned short below, so that a counter that has run too far
    // cannot come out as a small id that is already in use.
    if (mUniqueIdCtr >= kInvalidUniqueId) {
        logOutOfIds(mUniqueIdCtr);
        mUniqueIdMutex.unlock();
        return SourceKeyframe::Ptr();
    }
    // The id is taken whether or not a keyframe can be made; the images are
    // copied after the lock, so that other threads drawing ids do not wait.
    const KeyframeId id(UniqueId(static_cast<unsigned short>(mUniqueIdCtr++)));
    const AR::Common::UUID uuid = uuidGenerator()();
    mUniqueIdMutex.unlock();
    SourceKeyframe::Ptr keyframe = makeKeyframe(images, camera, cameraIndex, pose, id, uuid);
    if (!keyframe)
        return keyframe;
    keyframe->creationTime = timeStamp;
    attachImages(*keyframe, depth, color, finalizeNow);
    return keyframe;
}

// The UniqueId argument is unnamed and ignored: the id comes from the counter. A caller that must
// choose the id uses createAndStoreKeyframe.
SourceKeyframe::Ptr SourceKeyframeSet::createKeyframe(const ImagePyramid& pyramid, const AR::Common::Image* depth,
                                                      const AR::Common::Image* color, const FullCameraPtr& camera,
                                                      uint32_t cameraIndex, const Pose& pose, UniqueId,
                                                      AR::Common::TimeStamp timeStamp, bool finalizeNow) {
    return createKeyframeFrom(pyramid, depth, color, camera, cameraIndex, pose, timeStamp, finalizeNow);
}

// Takes a list of images in place of a pyramid; here too the UniqueId argument has no effect.
SourceKeyframe::Ptr SourceKeyframeSet::createKeyframe(const AR::Common::ImageConstPtrVector& images,
                                                      const AR::Common::Image* depth, const AR::Common::Image* color,
                                                      const FullCameraPtr& camera, uint32_t cameraIndex,
                                                      const Pose& pose, UniqueId, AR::Common::TimeStamp timeStamp,
                                                      bool finalizeNow) {
    return createKeyframeFrom(images, depth, color, camera, cameraIndex, pose, timeStamp, finalizeNow);
}

// Uses the unique id and UUID that the caller supplies instead of drawing them, stores the
// keyframe, and moves the counter past the id so that later draws do not meet it again.
template <typename IMAGES>
SourceKeyframe::Ptr SourceKeyframeSet::createAndStoreKeyframeFrom(const IMAGES& images,
                                                                  const AR::Common::Image* depth,
                                                                  const AR::Common::Image* color,
                                                                  const FullCameraPtr& camera, uint32_t cameraIndex,
                                                                  const Pose& pose, UniqueId uniqueId,
                                                                  const AR::Common::UUID& uuid,
                                                                  AR::Common::TimeStamp timeStamp, bool finalizeNow) {
    // The invalid id is never stored, and raising the counter past it would end every later id.
    if (uniqueId == KeyframeId::INVALID_UNIQUEID) {
        AR_LOG_ERROR("SourceKeyframeSet::createAndStoreKeyframe(): keyframe %s has the invalid unique id",
                     uuid.str().c_str());
        return SourceKeyframe::Ptr();
    }
    SourceKeyframe::Ptr keyframe = makeKeyframe(images, camera, cameraIndex, pose, KeyframeId(uniqueId), uuid);
    if (!keyframe)
        return keyframe;
    attachImages(*keyframe, depth, color, finalizeNow);
    keyframe->creationTime = timeStamp;
    mUniqueIdMutex.lock();
    // With the counter at 5, storing id 9 moves it to 10, while storing id 3 leaves it at 5. This
    // is done before the keyframe is added, so a thread that draws an id once the keyframe is in
    // the set cannot get the same one.
    if (mUniqueIdCtr <= uint32_t(uniqueId.get()))
        mUniqueIdCtr = uint32_t(uniqueId.get()) + 1;
    mUniqueIdMutex.unlock();
    addKeyframe(keyframe);
    return keyframe;
}

SourceKeyframe::Ptr SourceKeyframeSet::createAndStoreKeyframe(const ImagePyramid& pyramid,
                                                              const AR::Common::Image* depth,
                                                              const AR::Common::Image* color,
                                                              const FullCameraPtr& camera, uint32_t cameraIndex,
                                                              const Pose& pose, UniqueId uniqueId,
                                                              const AR::Common::UUID& uuid,
                                                              AR::Common::TimeStamp timeStamp, bool finalizeNow) {
    return createAndStoreKeyframeFrom(pyramid, depth, color, camera, cameraIndex, pose, uniqueId, uuid, timeStamp,
                                      finalizeNow);
}

SourceKeyframe::Ptr SourceKeyframeSet::createAndStoreKeyframe(const AR::Common::ImageConstPtrVector& images,
                                                              const AR::Common::Image* depth,
                                                              const AR::Common::Image* color,
                                                              const FullCameraPtr& camera, uint32_t cameraIndex,
                                                              const Pose& pose, UniqueId uniqueId,
                                                              const AR::Common::UUID& uuid,
                                                              AR::Common::TimeStamp timeStamp, bool finalizeNow) {
    return createAndStoreKeyframeFrom(images, depth, color, camera, cameraIndex, pose, uniqueId, uuid, timeStamp,
                                      finalizeNow);
}

// Runs both halves in order. The second half counts on the first having stored the keyframe, so it
// is skipped after a refusal.
bool SourceKeyframeSet::addKeyframe(const SourceKeyframe::Ptr& keyframe) {
    if (!addKeyframeStart(keyframe))
        return false;
    return addKeyframeFinish(*keyframe);
}

// The refusals come before the counts, the index and the preintegrator list are touched, so a
// refused keyframe leaves these as they were. Its own previousKeyframeId has been written by then.
bool SourceKeyframeSet::addKeyframeStart(const SourceKeyframe::Ptr& keyframe) {
    if (!keyframe) {
        AR_LOG_ERROR("SourceKeyframeSet::addKeyframe(): no keyframe");
        return false;
    }
    // Links to the keyframe named in the last updateKeyframeCoverageStats call, which need not be
    // the one added last.
    keyframe->previousKeyframeId = stats.coverageKeyframeId;
    const int uid = int(keyframe->getId().getUniqueId().get());
    // Without this test the index assignment below would overwrite the entry of the keyframe
    // already stored under the UUID, and that one could no longer be found by it.
    if (mKeyframesByUUID.find(keyframe->getUUID()) != mKeyframesByUUID.end()) {
        AR_LOG_ERROR("SourceKeyframeSet::addKeyframe(): failed to add keyframe %d due to duplicate UUID %s", uid,
                     keyframe->getUUID().str().c_str());
        return false;
    }
    // A second keyframe under one unique id would take over the first's index entry.
    if (!keyframe->getId().isUniqueIdValid() || keyframes[KeyframeId(keyframe->getId().getUniqueId())]) {
        AR_LOG_ERROR("SourceKeyframeSet::addKeyframe(): failed to add keyframe %d: its unique id is %s", uid,
                     keyframe->getId().isUniqueIdValid() ? "already stored" : "invalid");
        return false;
    }
    if (!keyframes.insert(keyframe)) {
        AR_LOG_ERROR("SourceKeyframeSet::addKeyframe(): failed to add keyframe %d", uid);
        return false;
    }
    ++stats.numCurrent;
    ++stats.numEverAdded;
    // Counted as not loaded without looking at the flag; rebuildStats recounts by the flag.
    ++stats.numWithoutLoadedFlag;
    mKeyframesByUUID[keyframe->getUUID()] = keyframe->getId();
    // One entry is added per stored keyframe, empty pointers included, so readers of the list must
    // test for null.
    mIMUPreintegrators.push_back(keyframe->getIMUPreintegrator());
    if (mIMUPreintegrators.empty() || keyframe->getIMUPreintegrator() != mIMUPreintegrators.back())
        AR_REPORT("keyframe->getIMUPreintegrator() == mIMUPreintegrators.back()");
    return true;
}

bool SourceKeyframeSet::addKeyframeFinish(SourceKeyframe& keyframe) {
    // Alone in the set: the map's first keyframe.
    if (stats.numCurrent == 1 && keyframes.size() == 1 && getKeyframe(keyframe.getId()) == &keyframe)
        keyframe.flags |= KEYFRAME_FIRST;
    // A keyframe that was finalised at creation is queued as well; finalize then finds its flag
    // set and does not copy again.
    mNewKeyframeIds.push_back(keyframe.getId());
    return true;
}

// The id kept here becomes the previousKeyframeId of keyframes added from now on, until another
// call, rebuildStats or clear replaces it.
void SourceKeyframeSet::updateKeyframeCoverageStats(uint32_t a, uint32_t b, uint32_t c, UniqueId keyframe) {
    stats.coverageA = a;
    stats.coverageB = b;
    stats.coverageC = c;
    stats.coverageKeyframeId = keyframe;
}

// Callers must test for INVALID_UNIQUEID, which is returned once the counter has reached the
// limit; the counter then stays where it is.
SourceKeyframeSet::UniqueId SourceKeyframeSet::getUniqueId() {
    mUniqueIdMutex.lock();
    if (mUniqueIdCtr >= kInvalidUniqueId) {
        logOutOfIds(mUniqueIdCtr);
        mUniqueIdMutex.unlock();
        return KeyframeId::INVALID_UNIQUEID;
    }
    const UniqueId id(static_cast<unsigned short>(mUniqueIdCtr++));
    mUniqueIdMutex.unlock();
    return id;
}

// Gives n ids or none. With a limit of 100 and the counter at 98, a request for 2 yields 98 and
// 99, while a request for 3 returns an empty list and leaves the counter at 98.
AR::Common::Vector<SourceKeyframeSet::UniqueId> SourceKeyframeSet::getUniqueIds(int n) {
    AR::Common::Vector<UniqueId> ids;
    if (n <= 0)
        return ids;
    mUniqueIdMutex.lock();
    // Summed in 64 bits, because a 32-bit sum could wrap round and slip under the limit.
    if (uint64_t(mUniqueIdCtr) + uint64_t(n) > kInvalidUniqueId) {
        logOutOfIds(mUniqueIdCtr);
        mUniqueIdMutex.unlock();
        return ids;
    }
    // The lock is held for the whole run, so the ids are consecutive even when other threads are
    // drawing.
    for (int i = 0; i < n; ++i)
        ids.push_back(UniqueId(static_cast<unsigned short>(mUniqueIdCtr++)));
    mUniqueIdMutex.unlock();
    return ids;
}

// The value is taken unchecked. Set below the ids in use, the counter hands them out again and
// addKeyframeStart refuses the keyframes that carry them; set at the limit or above, it ends the
// drawing of ids.
void SourceKeyframeSet::resetUniqueIdCtr(uint32_t n) {
    mUniqueIdMutex.lock();
    mUniqueIdCtr = n;
    mUniqueIdMutex.unlock();
}

// A snapshot: another thread may draw an id as soon as the lock is released.
uint32_t SourceKeyframeSet::getUniqueIdCounter() const {
    mUniqueIdMutex.lock();
    const uint32_t n = mUniqueIdCtr;
    mUniqueIdMutex.unlock();
    return n;
}

void SourceKeyframeSet::countRemoval(const SourceKeyframe& keyframe) {
    ++stats.numEverRemoved;
    // The loaded counters follow the flag only here and in rebuildStats; never below zero.
    uint32_t& count = keyframe.isFlagSet(KEYFRAME_LOADED) ? stats.numWithLoadedFlag : stats.numWithoutLoadedFlag;
    if (count > 0)
        --count;
    if (stats.numCurrent > 0)
        --stats.numCurrent;
}

// Cleans up this set alone. Map points still refer to the keyframe unless the caller has removed
// their observations first, as SourceMap::removeKeyframe does.
bool SourceKeyframeSet::removeKeyframe(const KeyframeId& id) {
    // Holding a Ptr keeps the keyframe alive after the container lets go of it; its flags and UUID
    // are still read below.
    SourceKeyframe::Ptr keyframe = keyframes[id];
    if (!keyframe) {
        AR_LOG_ERROR("SourceKeyframeSet::removeKeyframe(): No keyframe with id %d", int(id.getUniqueId().get()));
        return false;
    }
    mRemovedKeyframePoses.push_back(KeyframePose{keyframe->getId().getUniqueId(), keyframe->getInversePose()});
    AR_LOG_INFO("Removed keyframe %d (slot %d) and %zu map-point observations",
                int(keyframe->getId().getUniqueId().get()), int(keyframe->getId().getSlot().get()),
                size_t(keyframe->getObservations().size()));
    // The counts and the index follow the container, so they change when it reports that the
    // keyframe is out.
    if (keyframes.remove(keyframe->getId())) {
        countRemoval(*keyframe);
        mKeyframesByUUID.erase(keyframe->getUUID());
    }
    return true;
}

// The index holds ids, not pointers, so a second lookup in the container follows. An unknown UUID
// gives an empty pointer.
SourceKeyframe::Ptr SourceKeyframeSet::getKeyframe(const AR::Common::UUID& uuid) {
    auto found = mKeyframesByUUID.find(uuid);
    if (found == mKeyframesByUUID.end())
        return SourceKeyframe::Ptr();
    return keyframes[found->second];
}

SourceKeyframe::ConstPtr SourceKeyframeSet::getKeyframe(const AR::Common::UUID& uuid) const {
    auto found = mKeyframesByUUID.find(uuid);
    if (found == mKeyframesByUUID.end())
        return SourceKeyframe::ConstPtr();
    const Keyframes& all = keyframes;
    return SourceKeyframe::ConstPtr(all[found->second].get());
}

// The id argument is left untouched when the UUID is unknown, so the return value must be tested
// first.
bool SourceKeyframeSet::getKeyframeID(const AR::Common::UUID& uuid, KeyframeId& id) const {
    auto found = mKeyframesByUUID.find(uuid);
    if (found == mKeyframesByUUID.end())
        return false;
    id = found->second;
    return true;
}

// The name of the calling operation goes into the log line, which lets the observation methods
// below share one lookup and one message.
SourceKeyframe* SourceKeyframeSet::keyframeForObservation(const KeyframeId& keyframe, const char* operation) {
    SourceKeyframe* k = getKeyframe(keyframe);
    if (!k)
        AR_LOG_ERROR("SourceKeyframeSet::%s(): No keyframe with id %d", operation, int(keyframe.getUniqueId().get()));
    return k;
}

// Changes the keyframe's side and leaves the map point's to the caller. The keyframe finds the
// entry by map point, so the observation id is not needed.
bool SourceKeyframeSet::removeObservation(const MapPointId& mapPoint, const ObservationId&,
                                          const KeyframeId& keyframe) {
    SourceKeyframe* k = keyframeForObservation(keyframe, "removeObservation");
    return k && k->removeObservation(mapPoint);
}

// Sets the flag in the keyframe's record. The map point has its own flag for the same observation,
// and SourceMap::makeObservationInlier sets both.
bool SourceKeyframeSet::makeObservationInlier(const MapPointId& mapPoint, const ObservationId& observation,
                                              const KeyframeId& keyframe) {
    SourceKeyframe* k = keyframeForObservation(keyframe, "makeObservationInlier");
    return k && k->setObservationInlier(mapPoint, observation, true);
}

// The counterpart for outliers; it too leaves the map point's flag alone, so go through SourceMap
// to keep the two equal.
bool SourceKeyframeSet::makeObservationOutlier(const MapPointId& mapPoint, const ObservationId& observation,
                                               const KeyframeId& keyframe) {
    SourceKeyframe* k = keyframeForObservation(keyframe, "makeObservationOutlier");
    return k && k->setObservationInlier(mapPoint, observation, false);
}

// Loaded keyframes are passed over: with ids 3, 5 and a loaded 7 the result is 5. If no keyframe
// qualifies, the default id is returned, so test isUniqueIdValid.
KeyframeId SourceKeyframeSet::getLargestNonLoadedId() const {
    KeyframeId best;
    for (const SourceKeyframe::Ptr& k : keyframes) {
        if (isLoaded(*k))
            continue;
        if (!best.isUniqueIdValid() || best.getUniqueId() < k->getId().getUniqueId())
            best = k->getId();
    }
    return best;
}

// With non-loaded ids 2, 9 and 5 and an argument of 2, the walk takes 9 and then replaces it by 5.
// An argument of 9 finds nothing larger and gives the default id.
KeyframeId SourceKeyframeSet::getSmallestNonLoadedIdLargerThan(UniqueId uniqueId) const {
    KeyframeId best;
    for (const SourceKeyframe::Ptr& k : keyframes) {
        if (isLoaded(*k))
            continue;
        // With an invalid argument there is no bound to compare with, and the first non-loaded
        // keyframe in container order is returned.
        if (uniqueId == KeyframeId::INVALID_UNIQUEID)
            return k->getId();
        const UniqueId u = k->getId().getUniqueId();
        if (uniqueId < u && (!best.isUniqueIdValid() || u < best.getUniqueId()))
            best = k->getId();
    }
    return best;
}

// The inverse pose leads from the camera to the map, so a change of map frame is multiplied from
// the left. Map points must be moved by the same transformation, as SourceMap::transform does.
void SourceKeyframeSet::transform(const AR::Math::SE3<float>& transformation) {
    for (const SourceKeyframe::Ptr& k : keyframes)
        k->setInversePose(transformation * k->getInversePose());
}

// Carries on after a mismatch, so that one run reports as many problems as it can find.
bool SourceKeyframeSet::checkIntegrity() const {
    bool ok = true;
    for (const SourceKeyframe::Ptr& k : keyframes) {
        if (!k) {
            AR_LOG_INFO("Keyframes iterator returned NULL");
            AR_REPORT("false");
            ok = false;
            continue;
        }
        if (!k->getId().isUniqueIdValid()) {
            AR_LOG_ERROR("Keyframe %d in slot %d has an invalid ID", int(k->getId().getUniqueId().get()),
                         int(k->getId().getSlot().get()));
            AR_REPORT("false");
            ok = false;
        }
    }
    // Catches counts that have drifted from the container, for example after an insertion or
    // removal that went round addKeyframeStart or removeKeyframe.
    if (keyframes.size() != stats.numCurrent) {
        AR_REPORT("keyframes.size() == (unsigned int)stats.numCurrent");
        ok = false;
    }
    return ok;
}

// Starts from a fresh Stats, so the coverage values and the history of removals are lost. After 10
// additions and 3 removals, numCurrent and numEverAdded both come out as 7.
void SourceKeyframeSet::rebuildStats() {
    stats = Stats();
    for (const SourceKeyframe::Ptr& k : keyframes) {
        ++stats.numCurrent;
        if (k->isFlagSet(KEYFRAME_LOADED))
            ++stats.numWithLoadedFlag;
        else
            ++stats.numWithoutLoadedFlag;
    }
    stats.numEverAdded = stats.numCurrent;
}

// Works through the queue filled by addKeyframeFinish. Ids without a keyframe gather in the spare
// list, which is swapped in after the walk, so the queue is not altered while it is being read.
void SourceKeyframeSet::finalizeKeyframes(bool keepDepth, bool keepColor) {
    mSpareKeyframeIds.clear();
    for (const KeyframeId& id : mNewKeyframeIds) {
        if (SourceKeyframe* k = getKeyframe(id))
            k->finalize(keepDepth, keepColor);
        else
            mSpareKeyframeIds.push_back(id); // tried again next time
    }
    mNewKeyframeIds.swap(mSpareKeyframeIds);
    mSpareKeyframeIds.clear();
}

// An empty set stays in its present group, so repeated calls before the first keyframe use up no
// group numbers.
void SourceKeyframeSet::addNewKeyframeGroup() {
    if (keyframes.size() > 0)
        ++mActiveKeyframeGroupId;
}

// Returns -1, with a report, when the set is empty or holds no group number of 0 or above.
int32_t SourceKeyframeSet::getLastKeyframeGroupId() const {
    int32_t maxId = -1;
    for (const SourceKeyframe::Ptr& k : keyframes)
        maxId = k->keyframeGroup > maxId ? k->keyframeGroup : maxId;
    if (maxId < 0) {
        AR_REPORT("maxId >= 0");
        return -1;
    }
    return maxId;
}

// A negative argument asks for a new group after the highest in use: with keyframes in groups 0
// and 2 the active group becomes 3. If there is no group yet, it becomes 0.
void SourceKeyframeSet::setActiveKeyframeGroupId(int32_t group) {
    if (group >= 0) {
        mActiveKeyframeGroupId = group;
        return;
    }
    int32_t maxId = -1;
    for (const SourceKeyframe::Ptr& k : keyframes)
        maxId = k->keyframeGroup > maxId ? k->keyframeGroup : maxId;
    if (maxId < 0) {
        AR_REPORT("maxId >= 0");
        mActiveKeyframeGroupId = 0;
        return;
    }
    mActiveKeyframeGroupId = maxId + 1;
}

// removeKeyframe leaves the preintegrator list alone, so the measurements of removed keyframes
// still count.
uint32_t SourceKeyframeSet::getIMUMeasurementsCount() const {
    uint32_t n = 0;
    for (const SourceKeyframe::IMUPreintegratorPtr& imu : mIMUPreintegrators)
        if (imu)
            n += imu->mNumIntegrated;
    return n;
}

// The id counter goes back to 0, so ids that were kept from before may later name different
// keyframes.
void SourceKeyframeSet::clear() {
    keyframes.clear();
    mRemovedKeyframePoses.clear();
    mKeyframesByUUID.clear();
    stats = Stats();
    mUniqueIdMutex.lock();
    mUniqueIdCtr = 0;
    mUniqueIdMutex.unlock();
    mActiveKeyframeGroupId = 0;
    // Their keyframes are gone, and the ids will name new ones.
    mNewKeyframeIds.clear();
    mSpareKeyframeIds.clear();
}

} // namespace SLAM
