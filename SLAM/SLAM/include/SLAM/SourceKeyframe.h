// SLAM::SourceKeyframe: the mapper's record of one camera view of the source
// map: its ids, pose, camera, images, the IMU preintegration that ends at it
// and the map points it observes. The position of each sighting lives in the
// map point's own record; the keyframe keeps only which points it sees, with
// an index and a sorted inlier list for constant-time lookup and one-pass
// covisibility counts.
//
// Keyframes are reference counted and recycled: the last release clears the
// keyframe and puts it back on a process-wide pool instead of deleting it, so
// a warm mapper allocates no keyframe records. The pool is never destroyed:
// keyframes may still be held by map copies when the process ends.
//
// Threads: the pool and the reference count are locked, so a keyframe may be
// released on any thread. The keyframe itself has no lock: the mapper changes
// it only while it holds the source map exclusively.
#pragma once

#include "SLAM/ICPFeatures.h"
#include "SLAM/IMUPreintegrator.h"
#include "SLAM/Types.h"

#include "AR/CV/Geometry/LineGeometry.h"
#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/BitField.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Image.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/Time.h"
#include "AR/Common/TypePool.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceKeyframe : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<SourceKeyframe>;
    using ConstPtr = AR::Common::SmartPtr<const SourceKeyframe>;
    using IMUPreintegratorPtr = AR::Common::SmartPtr<IMUPreintegrator>;
    using ImageConstPtr = AR::Common::SmartPtr<const AR::Common::Image>;

    // One map point this keyframe sees; the sighting itself (pixel position)
    // is the map point's record observationId.
    struct Observation {
        MapPointId mapPointId;
        ObservationId observationId;
        bool inlier = true;
    };
    using ObservationVector = AR::Common::Vector<Observation>;
    using InlierIdVector = AR::Common::Vector<MapPointId::UniqueId>;

    // Creation: each returns the keyframe with one reference taken for the
    // caller, or null when the pool gives none.
    static Ptr createEmpty(const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id,
                           const AR::Common::UUID& uuid, const CameraVelocityF& velocity, const FullCameraPtr& camera,
                           uint32_t cameraIndex, uint32_t flags, int32_t keyframeGroup, int32_t numInliers);
    // Takes over image's pixels as level 0 and halves it for the further
    // levels. When the stack cannot be built (more than 16 levels, an odd
    // size) the keyframe comes without a camera image.
    static Ptr create(AR::CV::Image8& image, int32_t numLevels, const FullCameraPtr& camera, uint32_t cameraIndex,
                      const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id, const AR::Common::UUID& uuid,
                      const CameraVelocityF& velocity);
    // Copies of the pyramid's levels.
    static Ptr create(const ImagePyramid& pyramid, const FullCameraPtr& camera, uint32_t cameraIndex,
                      const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id, const AR::Common::UUID& uuid,
                      const CameraVelocityF& velocity);
    // Shares the caller's images (one per level, at most 16) until finalize
    // copies them. An empty list is refused with an ERROR line.
    static Ptr create(const AR::Common::ImageConstPtrVector& images, const FullCameraPtr& camera,
                      uint32_t cameraIndex, const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id,
                      const AR::Common::UUID& uuid, const CameraVelocityF& velocity);

    // Observations. addObservation always succeeds; a second observation of
    // one point is kept and the index points to the newer one.
    bool addObservation(const Observation& observation);
    // Room for count observations in all (a batch adds without regrowing).
    void reserveObservations(uint32_t count) {
        if (observations.capacity() < count)
            observations.adjustBlock(count);
    }
    // False, with an ERROR line, when the keyframe sees no such point.
    bool removeObservation(const MapPointId& mapPointId);
    // False, with an ERROR line, when the point is not seen or is seen
    // through another observation id.
    bool setObservationInlier(const MapPointId& mapPointId, const ObservationId& observationId, bool inlier);
    // Appends the observations whose bit is set; false, appending nothing,
    // when the filter's size is not the number of observations.
    bool getObservations(const AR::Common::BitField& filter, ObservationVector& out) const;
    // Map points both keyframes see as inliers (with itself: its inlier count).
    int32_t countCommonMapPoints(const SourceKeyframe& other) const;
    // The observation of the point that the index names, or null.
    const Observation* findObservation(const MapPointId::UniqueId& mapPointUniqueId) const;

    const ObservationVector& getObservations() const { return observations; }
    int32_t getNumInlierObservations() const { return numInlierObservations; }
    const InlierIdVector& getInlierMapPointIds() const { return inlierMapPointIds; }

    // Images (finalisation, conversion, release of the camera pixels).
    void setDepthImage(const AR::Common::Image* image);
    void setColorImage(const AR::Common::Image* image);
    // Once: private copies of the shared images it keeps, drops the others;
    // then, every time, the depth conversion. Its result is the conversion's.
    bool finalize(bool keepDepth, bool keepColor);
    // 16-bit millimetres become float metres (x 0.001); float stays; any
    // other format is refused with an ERROR line and left as it is.
    bool makeDepthImageFloat();
    void cloneCameraImage(const ImagePyramid& pyramid);
    // Frees the camera pixels; the stack object (and whoever holds it) stays.
    void clearCameraImage();
    void getImagePyramid(ImagePyramid& out) const;
    bool isCamerImageEmpty() const;

    // Back to the state of a keyframe on the pool (ids, poses, velocity and
    // component are left for the next create to overwrite).
    void clear();

    // Accessors.
    KeyframeId& getId() { return id; }
    const KeyframeId& getId() const { return id; }
    const AR::Common::UUID& getUUID() const { return uuid; }
    bool isConstant() const { return constant; }
    bool isFlagSet(uint32_t flag) const { return (flags & flag) != 0; }
    uint32_t getFlags() const { return flags; }
    const IMUPreintegratorPtr& getIMUPreintegrator() const { return imuPreintegrator; }
    const AR::CV::ImageStackT::Ptr& getCameraImage() const { return cameraImage; }
    const ImageConstPtr& getDepthImage() const { return depthImage; }
    const ImageConstPtr& getColorImage() const { return colorImage; }
    const Pose& getPose() const { return pose; }
    const Pose& getInversePose() const { return inversePose; }
    // Stores the world-to-camera pose and its inverse (the revision is the caller's).
    void setPose(const Pose& worldToCamera);
    // Stores the camera-to-world pose and its inverse.
    void setInversePose(const Pose& cameraToWorld);
    uint32_t getCameraIndex() const { return cameraIndex; }
    const FullCameraPtr& getCamera() const { return camera; }
    // The intrinsics of the camera; asserts that there is a camera.
    const AR::CV::Camera<float>& getIntrinsicCamera() const;
    uint32_t getMapComponent() const { return mapComponent; }
    const ICPFeatures::ConstPtr& getICPFeatures() const { return icpFeatures; }

    // Pool figures, for tests and statistics.
    static uint32_t getPoolNumCreated();
    static size_t getPoolNumFree();

    // The record. Written by the mapper under its exclusive access.
    KeyframeId id;
    AR::Common::UUID uuid;
    uint32_t revision = 0;
    AR::Common::TimeStamp dataTimeStamp; // all bits set: made from no live image (loaded)
    AR::Common::TimeStamp creationTime;
    bool constant = false;
    AR::CV::ImageStackT::Ptr cameraImage;
    bool cameraImageShared = false;
    Pose pose;        // world to camera
    Pose inversePose; // camera to world; its translation is the camera centre
    ImageConstPtr depthImage;
    bool depthImageShared = false;
    ImageConstPtr colorImage;
    bool colorImageShared = false;
    bool finalized = false;
    uint32_t flags = 0;
    FullCameraPtr camera;
    uint32_t cameraIndex = 0;
    CameraVelocityF velocity{};
    ICPFeatures::ConstPtr icpFeatures;
    AR::Common::Vector<AR::CV::Geometry::LineGeometry<float>> lineGeometries; // filled by no mapper step yet
    int32_t keyframeGroup = 0;
    IMUPreintegratorPtr imuPreintegrator;
    KeyframeId::UniqueId previousKeyframeId = KeyframeId::INVALID_UNIQUEID;
    uint32_t mapComponent = 0;
    float avgSceneDepth = 0.f; // set by the keyframe creator

    ~SourceKeyframe() override;
    // The last release: cleared and back on the pool; nothing is deleted.
    const AR::Common::RefCounterThreadSafe* getInstance() const override;

private:
    friend class AR::Common::TypePool<SourceKeyframe, AR::Common::Mutex>;
    SourceKeyframe();
    SourceKeyframe(const SourceKeyframe&) = delete;
    SourceKeyframe& operator=(const SourceKeyframe&) = delete;

    static AR::Common::TypePool<SourceKeyframe, AR::Common::Mutex>& pool();
    // createEmpty for the image forms: no flags, group 0, no inliers, created now.
    static Ptr createForImages(const Pose& pose, IMUPreintegratorPtr imu, const KeyframeId& id,
                               const AR::Common::UUID& uuid, const CameraVelocityF& velocity,
                               const FullCameraPtr& camera, uint32_t cameraIndex);
    // One image kept as a private copy (time stamp 0), or dropped.
    static void finalizeImage(ImageConstPtr& image, bool& shared, bool keep);

    ObservationVector observations;
    int32_t numInlierObservations = 0;
    AR::Common::FlatMap<uint32_t, uint32_t> observationIndex;
    InlierIdVector inlierMapPointIds;
};

} // namespace SLAM
