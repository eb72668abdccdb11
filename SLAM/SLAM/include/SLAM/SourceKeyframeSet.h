// SLAM::SourceKeyframeSet: the keyframes of one source map, in a slot vector
// addressed by KeyframeId (a stale id finds nothing) and indexed by UUID. It
// hands out the keyframe unique ids (0, 1, 2, ...; 65535 is invalid), stores
// keyframes in two steps (start, then finish, so that a whole stereo group is
// stored before any is finished), finalises the finished ones in batches and
// keeps running statistics, the poses of removed keyframes, the IMU
// preintegrators of every keyframe ever added and the active keyframe group.
//
// The set acts on keyframes only: the source map removes the map-point side
// of observations. Keyframes read from a map file get fresh unique ids here
// and keep their UUIDs.
//
// Threads: the unique-id counter is locked (the keyframe creator draws ids on
// its own thread); everything else relies on the mapper's exclusive access to
// the source map. Lookups write the container's one-entry cache, so even the
// const ones must not overlap.
#pragma once

#include "SLAM/SourceKeyframe.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Image.h"
#include "AR/Common/LockedUUIDGenerator.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Common/VectorWithUniqueId.h"

#include <cstdint>

namespace SLAM {

class SourceMap;

class SourceKeyframeSet {
public:
    using Keyframes = AR::Common::VectorWithUniqueID<SourceKeyframe::Ptr, KeyframeId>;
    using UniqueId = KeyframeId::UniqueId;

    struct Stats {
        uint32_t numEverAdded = 0;
        uint32_t numEverRemoved = 0;
        uint32_t numCurrent = 0;
        uint32_t numWithLoadedFlag = 0;
        uint32_t numWithoutLoadedFlag = 0;
        uint32_t coverageB = 0;
        uint32_t coverageA = 0;
        uint32_t coverageC = 0;
        UniqueId coverageKeyframeId = KeyframeId::INVALID_UNIQUEID;
    };
    // A removed keyframe's unique id and its camera-to-world pose at removal.
    struct KeyframePose {
        UniqueId id;
        Pose pose;
    };

    explicit SourceKeyframeSet(SourceMap* owner);
    SourceKeyframeSet(const SourceKeyframeSet&) = delete;
    SourceKeyframeSet& operator=(const SourceKeyframeSet&) = delete;

    // A keyframe with the next unique id and a fresh UUID, not stored; the
    // images are attached and, with finalizeNow, finalised as by
    // createAndStoreKeyframe. uniqueId is not used: the set draws the id. Empty
    // when the ids have run out (the counter is not moved then).
    SourceKeyframe::Ptr createKeyframe(const ImagePyramid& pyramid, const AR::Common::Image* depth,
                                       const AR::Common::Image* color, const FullCameraPtr& camera,
                                       uint32_t cameraIndex, const Pose& pose, UniqueId uniqueId,
                                       AR::Common::TimeStamp timeStamp, bool finalizeNow);
    SourceKeyframe::Ptr createKeyframe(const AR::Common::ImageConstPtrVector& images, const AR::Common::Image* depth,
                                       const AR::Common::Image* color, const FullCameraPtr& camera,
                                       uint32_t cameraIndex, const Pose& pose, UniqueId uniqueId,
                                       AR::Common::TimeStamp timeStamp, bool finalizeNow);
    // A keyframe with the given unique id and UUID, stored. The counter moves
    // past the id. Returned whether or not the set could store it.
    SourceKeyframe::Ptr createAndStoreKeyframe(const ImagePyramid& pyramid, const AR::Common::Image* depth,
                                               const AR::Common::Image* color, const FullCameraPtr& camera,
                                               uint32_t cameraIndex, const Pose& pose, UniqueId uniqueId,
                                               const AR::Common::UUID& uuid, AR::Common::TimeStamp timeStamp,
                                               bool finalizeNow);
    SourceKeyframe::Ptr createAndStoreKeyframe(const AR::Common::ImageConstPtrVector& images,
                                               const AR::Common::Image* depth, const AR::Common::Image* color,
                                               const FullCameraPtr& camera, uint32_t cameraIndex, const Pose& pose,
                                               UniqueId uniqueId, const AR::Common::UUID& uuid,
                                               AR::Common::TimeStamp timeStamp, bool finalizeNow);

    bool addKeyframe(const SourceKeyframe::Ptr& keyframe);
    // Stores the keyframe. False, with an ERROR line and nothing stored, for a
    // UUID or unique id already stored, or a keyframe that has a slot.
    bool addKeyframeStart(const SourceKeyframe::Ptr& keyframe);
    // Marks the keyframe for the next finalizeKeyframes; always true.
    bool addKeyframeFinish(SourceKeyframe& keyframe);
    void updateKeyframeCoverageStats(uint32_t a, uint32_t b, uint32_t c, UniqueId keyframe);

    // The next unique id; the invalid id (with an ERROR line, the counter not
    // moved) once they have run out.
    UniqueId getUniqueId();
    // n consecutive ids; empty for n <= 0 and (with an ERROR line, the
    // counter not moved) when fewer than n are left.
    AR::Common::Vector<UniqueId> getUniqueIds(int n);
    void resetUniqueIdCtr(uint32_t n);
    uint32_t getUniqueIdCounter() const;

    bool removeKeyframe(const KeyframeId& id);

    // The stored keyframe, no reference taken; null for an id whose slot does
    // not hold that unique id (an invalid slot is resolved by unique id).
    SourceKeyframe* getKeyframe(const KeyframeId& id) { return keyframes[id].get(); }
    const SourceKeyframe* getKeyframe(const KeyframeId& id) const {
        const Keyframes& all = keyframes;
        return all[id].get();
    }
    SourceKeyframe::Ptr getKeyframe(const AR::Common::UUID& uuid);
    SourceKeyframe::ConstPtr getKeyframe(const AR::Common::UUID& uuid) const;
    bool getKeyframeID(const AR::Common::UUID& uuid, KeyframeId& id) const;

    // The keyframe side of one observation; false, with an ERROR line, when
    // the keyframe is not stored.
    bool removeObservation(const MapPointId& mapPoint, const ObservationId& observation, const KeyframeId& keyframe);
    bool makeObservationInlier(const MapPointId& mapPoint, const ObservationId& observation,
                               const KeyframeId& keyframe);
    bool makeObservationOutlier(const MapPointId& mapPoint, const ObservationId& observation,
                                const KeyframeId& keyframe);

    // Keyframes made from live images (not re-created from a map file).
    KeyframeId getLargestNonLoadedId() const;
    KeyframeId getSmallestNonLoadedIdLargerThan(UniqueId uniqueId) const;

    // Every keyframe's camera-to-world pose P becomes transform * P.
    void transform(const AR::Math::SE3<float>& transformation);
    bool checkIntegrity() const;
    void rebuildStats();
    void finalizeKeyframes(bool keepDepth, bool keepColor);

    void addNewKeyframeGroup();
    int32_t getLastKeyframeGroupId() const;
    void setActiveKeyframeGroupId(int32_t group);
    int32_t getActiveKeyframeGroupId() const { return mActiveKeyframeGroupId; }

    uint32_t getIMUMeasurementsCount() const;

    // Empties the set; ids start again from 0. The preintegrator list stays.
    void clear();

    const Keyframes& getKeyframes() const { return keyframes; }
    Keyframes& getKeyframes() { return keyframes; }
    uint32_t size() const { return keyframes.size(); }
    uint32_t getNumSlots() const { return keyframes.getNumSlots(); }
    const Stats& getStats() const { return stats; }
    const AR::Common::Vector<KeyframePose>& getRemovedKeyframePoses() const { return mRemovedKeyframePoses; }
    const AR::Common::Vector<KeyframeId>& getNewKeyframeIds() const { return mNewKeyframeIds; }
    const AR::Common::Vector<SourceKeyframe::IMUPreintegratorPtr>& getIMUPreintegrators() const {
        return mIMUPreintegrators;
    }

    // Drawn under its own lock, so that the sets of several maps may share it.
    static AR::Common::LockedUUIDGenerator& uuidGenerator();

private:
    template <typename IMAGES>
    SourceKeyframe::Ptr makeKeyframe(const IMAGES& images, const FullCameraPtr& camera, uint32_t cameraIndex,
                                     const Pose& pose, const KeyframeId& id, const AR::Common::UUID& uuid);
    static void attachImages(SourceKeyframe& keyframe, const AR::Common::Image* depth, const AR::Common::Image* color,
                             bool finalizeNow);
    template <typename IMAGES>
    SourceKeyframe::Ptr createKeyframeFrom(const IMAGES& images, const AR::Common::Image* depth,
                                           const AR::Common::Image* color, const FullCameraPtr& camera,
                                           uint32_t cameraIndex, const Pose& pose, AR::Common::TimeStamp timeStamp,
                                           bool finalizeNow);
    template <typename IMAGES>
    SourceKeyframe::Ptr createAndStoreKeyframeFrom(const IMAGES& images, const AR::Common::Image* depth,
                                                   const AR::Common::Image* color, const FullCameraPtr& camera,
                                                   uint32_t cameraIndex, const Pose& pose, UniqueId uniqueId,
                                                   const AR::Common::UUID& uuid, AR::Common::TimeStamp timeStamp,
                                                   bool finalizeNow);
    static bool isLoaded(const SourceKeyframe& keyframe);
    // The stored keyframe, or null after "SourceKeyframeSet::<operation>(): No keyframe with id".
    SourceKeyframe* keyframeForObservation(const KeyframeId& keyframe, const char* operation);
    void countRemoval(const SourceKeyframe& keyframe);

    Keyframes keyframes;
    Stats stats;
    AR::Common::Vector<KeyframePose> mRemovedKeyframePoses;
    mutable AR::Common::Mutex mUniqueIdMutex;
    uint32_t mUniqueIdCtr = 0;
    [[maybe_unused]] SourceMap* mOwner;
    int32_t mActiveKeyframeGroupId = 0;
    AR::Common::Vector<KeyframeId> mNewKeyframeIds;
    AR::Common::Vector<KeyframeId> mSpareKeyframeIds;
    AR::Common::Vector<SourceKeyframe::IMUPreintegratorPtr> mIMUPreintegrators;
    AR::Common::FlatMap<AR::Common::UUID, KeyframeId, AR::Common::UUIDHash> mKeyframesByUUID;
};

} // namespace SLAM
