/*
 * Holds one keyframe of the map: its pose, camera, images and observations of map points. Objects
 * come from a shared pool, are filled by the create functions, and are cleared and given back on
 * release. Observations sit in a vector, with an index from map point id to position and a sorted
 * list of inlier ids beside it. Adding, removing and changing the inlier flag must keep these
 * three and the inlier count in agreement.
 */
#include "SLAM/SourceKeyframe.h"

#include "SLAM/IMUPreintegrator.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstdint>

namespace SLAM {

namespace {
// The largest 64-bit value serves as "no time", so that 0 remains an ordinary time stamp.
AR::Common::TimeStamp unsetTimeStamp() { return AR::Common::TimeStamp::fromNanoSeconds(UINT64_MAX); }
} // namespace

AR::Common::TypePool<SourceKeyframe, AR::Common::Mutex>& SourceKeyframe::pool() {
    // Never destroyed: map copies and tasks may hold keyframes when statics go away.
    static auto* p = new AR::Common::TypePool<SourceKeyframe, AR::Common::Mutex>();
    return *p;
}

uint32_t SourceKeyframe::getPoolNumCreated() { return pool().getNumCreated(); }
size_t SourceKeyframe::getPoolNumFree() { return pool().getNumInPool(); }

// clear() replaces the creation time with the current time, while the data time stays unset until
// an image supplies one.
SourceKeyframe::SourceKeyframe() : dataTimeStamp(unsetTimeStamp()), creationTime(unsetTimeStamp()) { clear(); }

SourceKeyframe::~SourceKeyframe() = default;

// Puts the keyframe back into the pool instead of deleting it, and gives the caller null.
const AR::Common::RefCounterThreadSafe* SourceKeyframe::getInstance() const {
    // Nobody else holds the keyframe any more, so it is cleared before the pool lock is taken.
    auto* self = const_cast<SourceKeyframe*>(this);
    self->clear();
    pool().returnObject(self);
    return nullptr;
}

// Drops the images, camera and other held objects, so a keyframe waiting in the pool does not keep
// them alive. Ids, poses, velocity, map component and data time are left alone; createEmpty sets
// them on the next use.
void SourceKeyframe::clear() {
    constant = false;
    cameraImageShared = false;
    depthImageShared = false;
    colorImageShared = false;
    finalized = false;
    flags = 0;
    numInlierObservations = 0;
    revision = 0;
    keyframeGroup = 0;
    cameraIndex = 0;
    creationTime = AR::Common::TimeStamp::current();
    observations.clear();
    observationIndex.clear();
    inlierMapPointIds.clear();
    previousKeyframeId = KeyframeId::INVALID_UNIQUEID;
    camera.reset();
    icpFeatures.reset();
    lineGeometries.clear();
    cameraImage.reset();
    depthImage.reset();
    colorImage.reset();
    imuPreintegrator.reset();
    avgSceneDepth = 0.f;
}

SourceKeyframe::Ptr SourceKeyframe::createEmpty(const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id,
                                                const AR::Common::UUID& uuid, const CameraVelocityF& velocity,
                                                const FullCameraPtr& camera, uint32_t cameraIndex, uint32_t flags,
                                                int32_t keyframeGroup, int32_t numInliers) {
    SourceKeyframe* k = pool().getNewObject();
    if (!k) {
        AR_REPORT("k");
        return Ptr();
    }
    Ptr kf(k);
    // Without an image there is no frame time; a recycled keyframe must not keep its last one.
    kf->dataTimeStamp = unsetTimeStamp();
    kf->id = id;
    kf->uuid = uuid;
    kf->setPose(pose);
    kf->imuPreintegrator = imu;
    kf->velocity = velocity;
    kf->camera = camera;
    kf->cameraIndex = cameraIndex;
    kf->flags = flags;
    kf->keyframeGroup = keyframeGroup;
    // Taken as given, although the observation list is still empty; addObservation counts on from
    // this number.
    kf->numInlierObservations = numInliers;
    kf->mapComponent = 0;
    return kf;
}

SourceKeyframe::Ptr SourceKeyframe::createForImages(const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id,
                                                    const AR::Common::UUID& uuid, const CameraVelocityF& velocity,
                                                    const FullCameraPtr& camera, uint32_t cameraIndex) {
    Ptr kf = createEmpty(pose, imu, id, uuid, velocity, camera, cameraIndex, 0, 0, 0);
    if (!kf) {
        AR_REPORT("k");
        return kf;
    }
    kf->creationTime = AR::Common::TimeStamp::current();
    kf->cameraImageShared = false;
    return kf;
}

SourceKeyframe::Ptr SourceKeyframe::create(AR::CV::Image8& image, int32_t numLevels, const FullCameraPtr& camera,
                                           uint32_t cameraIndex, const Pose& pose, IMUPreintegratorPtr imu,
                                           const KeyframeId& id, const AR::Common::UUID& uuid,
                                           const CameraVelocityF& velocity) {
    Ptr kf = createForImages(pose, imu, id, uuid, velocity, camera, cameraIndex);
    if (!kf)
        return Ptr();
    // The time is read before the image is handed over to the stack in the next step.
    kf->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(image.getDataTimestamp()));
    kf->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, numLevels);
    return kf;
}

SourceKeyframe::Ptr SourceKeyframe::create(const ImagePyramid& pyramid, const FullCameraPtr& camera,
                                           uint32_t cameraIndex, const Pose& pose, IMUPreintegratorPtr imu,
                                           const KeyframeId& id, const AR::Common::UUID& uuid,
                                           const CameraVelocityF& velocity) {
    Ptr kf = createForImages(pose, imu, id, uuid, velocity, camera, cameraIndex);
    if (!kf)
        return Ptr();
    kf->cameraImage = AR::CV::ImageStackT::create(pyramid);
    kf->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(pyramid.getDataTimestamp()));
    return kf;
}

SourceKeyframe::Ptr SourceKeyframe::create(const AR::Common::ImageConstPtrVector& images,
                                           const FullCameraPtr& camera, uint32_t cameraIndex, const Pose& pose,
                                           IMUPreintegratorPtr imu, const KeyframeId& id,
                                           const AR::Common::UUID& uuid, const CameraVelocityF& velocity) {
    // Only the first entry is checked, since it also supplies the time stamp below. The check
    // comes before a keyframe is taken from the pool.
    if (images.empty() || !images[0]) {
        AR_LOG_ERROR("SourceKeyframe::create(): keyframe %d has no camera image", int(id.getUniqueId().get()));
        return Ptr();
    }
    Ptr kf = createForImages(pose, imu, id, uuid, velocity, camera, cameraIndex);
    if (!kf)
        return Ptr();
    kf->cameraImage = AR::CV::ImageStackT::create(images);
    kf->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(images[0]->getValue()));
    kf->cameraImageShared = true;
    return kf;
}

// Both directions are stored so that readers need not invert. They have to be changed together,
// through this setter or the next one.
void SourceKeyframe::setPose(const Pose& worldToCamera) {
    pose = worldToCamera;
    inversePose = worldToCamera.inverse();
}

void SourceKeyframe::setInversePose(const Pose& cameraToWorld) {
    inversePose = cameraToWorld;
    pose = cameraToWorld.inverse();
}

const AR::CV::Camera<float>& SourceKeyframe::getIntrinsicCamera() const {
    // A static object, so the reference returned for a missing camera stays valid after the call.
    static const AR::CV::Camera<float> none;
    if (!AR_CHECK(camera != nullptr))
        return none;
    AR_ASSERT(camera->isInitialized());
    return camera->getIntrinsics();
}

namespace {
void insertSorted(SourceKeyframe::InlierIdVector& ids, const MapPointId::UniqueId& key) {
    // Finds the first id not less than the key. In {3, 7} the key 5 goes in before 7, while the
    // key 7 is found and not added again. countCommonMapPoints depends on this order and on ids
    // being unique.
    auto it = std::lower_bound(ids.begin(), ids.end(), key);
    if (it == ids.end() || *it != key)
        ids.insert(it, key);
}
void eraseSorted(SourceKeyframe::InlierIdVector& ids, const MapPointId::UniqueId& key) {
    auto it = std::lower_bound(ids.begin(), ids.end(), key);
    if (it != ids.end() && *it == key)
        ids.erase(it);
}
} // namespace

bool SourceKeyframe::addObservation(const Observation& observation) {
    const uint32_t uid = observation.mapPointId.getUniqueId().get();
    // The size before push_back is the position the new observation will get, so the order of
    // these two steps matters. The index holds one position per map point, so the point should not
    // have an observation here yet.
    observationIndex[uid] = observations.size();
    observations.push_back(observation);
    if (observation.inlier) {
        ++numInlierObservations;
        insertSorted(inlierMapPointIds, observation.mapPointId.getUniqueId());
    }
    return true;
}

bool SourceKeyframe::removeObservation(const MapPointId& mapPointId) {
    const uint32_t uid = mapPointId.getUniqueId().get();
    auto found = observationIndex.find(uid);
    if (found == observationIndex.end()) {
        AR_LOG_ERROR("SourceKeyframe::removeObservation(): keyframe %d cannot find an observation for map point %d",
                     int(id.getUniqueId().get()), int(uid));
        return false;
    }
    // Copied out, because the index entry is erased before the positions are rebuilt.
    const uint32_t i = found->second;
    if (observations[i].inlier)
        --numInlierObservations;
    // Does nothing for an observation that was not an inlier, as its id is not in the list.
    eraseSorted(inlierMapPointIds, mapPointId.getUniqueId());
    observations.erase(observations.begin() + i);
    observationIndex.erase(found);
    // Erasing moves later observations down by one: after removing position 1 of 0, 1, 2, the last
    // one is at 1. The index is therefore rewritten, which makes removal linear in the number of
    // observations.
    for (uint32_t j = 0; j < observations.size(); ++j)
        observationIndex[observations[j].mapPointId.getUniqueId().get()] = j;
    return true;
}

bool SourceKeyframe::setObservationInlier(const MapPointId& mapPointId, const ObservationId& observationId,
                                          bool inlier) {
    const uint32_t uid = mapPointId.getUniqueId().get();
    auto found = observationIndex.find(uid);
    if (found == observationIndex.end()) {
        AR_LOG_ERROR("SourceKeyframe::setObservationInlier(): keyframe %d does not have an observation for map "
                     "point %d",
                     int(id.getUniqueId().get()), int(uid));
        return false;
    }
    const uint32_t obsVecIdx = found->second;
    if (!AR_CHECK(obsVecIdx < observations.size()))
        return false;
    Observation& stored = observations[obsVecIdx];
    // The map point alone does not suffice: a caller holding an outdated observation id is
    // refused, and nothing changes.
    if (stored.observationId != observationId) {
        AR_LOG_ERROR("SourceKeyframe::setObservationInlier(): keyframe %d has an observation for map point %d, but "
                     "with a different observation id (has %d, looked for is %d)",
                     int(id.getUniqueId().get()), int(uid), int(stored.observationId.getUniqueId().get()),
                     int(observationId.getUniqueId().get()));
        return false;
    }
    if (inlier)
        insertSorted(inlierMapPointIds, mapPointId.getUniqueId());
    else
        eraseSorted(inlierMapPointIds, mapPointId.getUniqueId());
    // The count moves only when the flag really changes. Setting an inlier to true again leaves a
    // count of 4 at 4; setting it to false gives 3.
    if (stored.inlier != inlier) {
        stored.inlier = inlier;
        numInlierObservations += inlier ? 1 : -1;
    }
    return true;
}

bool SourceKeyframe::getObservations(const AR::Common::BitField& filter, ObservationVector& out) const {
    // The filter has one bit per position in the observation vector, so a different size means it
    // was made for another state of the list.
    if (filter.size() != observations.size()) {
        AR::Common::logError("false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    for (uint32_t i = 0; i < observations.size(); ++i)
        if (filter.isBitSet(i))
            out.push_back(observations[i]);
    return true;
}

// Counts inliers seen by both keyframes by walking the two sorted lists together, in one pass. For
// {2, 5, 9} and {5, 6, 9}, 2 is skipped, 5 matches, 6 is skipped and 9 matches, which gives 2.
// Compared with itself, a keyframe returns its inlier count.
int32_t SourceKeyframe::countCommonMapPoints(const SourceKeyframe& other) const {
    if (&other == this)
        return numInlierObservations;
    if (inlierMapPointIds.empty() || other.inlierMapPointIds.empty())
        return 0;
    int32_t common = 0;
    const MapPointId::UniqueId* a = inlierMapPointIds.begin();
    const MapPointId::UniqueId* b = other.inlierMapPointIds.begin();
    while (a != inlierMapPointIds.end() && b != other.inlierMapPointIds.end()) {
        if (*a < *b) {
            ++a;
        } else if (*b < *a) {
            ++b;
        } else {
            ++common;
            ++a;
            ++b;
        }
    }
    return common;
}

// Gives null for an unknown point. The pointer leads into the observation vector, so it must not
// be kept across addObservation or removeObservation.
const SourceKeyframe::Observation* SourceKeyframe::findObservation(const MapPointId::UniqueId& mapPointUniqueId) const {
    auto found = observationIndex.find(mapPointUniqueId.get());
    if (found == observationIndex.end() || found->second >= observations.size())
        return nullptr;
    return &observations[found->second];
}

} // namespace SLAM
