// SLAM::SourceMapPoint: one 3-D point of the mapper's source map: its world
// position, ids, the records of its observations in source keyframes, its
// patch normal and the histogram of the directions it was seen from.
//
// The point owns its observation records, in one vector indexed by the
// observation's slot; a pointer to a record stays valid only until the next
// observation is added to the same point (the vector may move). A point left
// with no observation gives its records and its grown id index back (the
// source map drops a point whose last keyframe goes, but a caller may hold
// it); its free slots and their order stay, and the records return at their
// old size with the next observation.
// Observation unique ids are unique within the point: they never repeat an id
// that one of its live observations carries, nor take the invalid id.
//
// The keyframe side of an observation is kept in step by the source map;
// every operation here changes the point only.
//
// Threads: no lock; the reference count is thread-safe. The mapper changes a
// point only under its exclusive access to the source map.
#pragma once

#include "SLAM/OrientationHistogram.h"
#include "SLAM/Types.h"

#include "AR/Common/RefCounter.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Common/VectorWithUniqueId.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceKeyframe;

class SourceMapPoint : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<SourceMapPoint>;
    using ConstPtr = AR::Common::SmartPtr<const SourceMapPoint>;
    using KeyframeContainer = AR::Common::VectorWithUniqueID<AR::Common::SmartPtr<SourceKeyframe>, KeyframeId>;

    // How the patch normal was estimated (see getPatchNormal and getNormalStatus).
    enum NormalEstimation : uint8_t {
        NULL_ESTIMATE = 0,
        HISTOGRAM_ROTATED = 1, // the loop closer rotated the point
        HISTOGRAM = 2,         // from the viewing directions
    };

    // One sighting of the point in one keyframe.
    struct Observation {
        ObservationId id;
        KeyframeId keyframeId;
        uint16_t inlierChangeCount = 0;
        uint16_t inlier = 1;
        float inverseDepth = 0.f; // 1/metres, 0 when not measured
        AR::Math::Vec2F location;            // pixel in the keyframe's image
        AR::Math::Vec2F undistortedLocation; // on the plane z = 1 of the camera

        ObservationId& getId() { return id; }
        const ObservationId& getId() const { return id; }
        const KeyframeId& getKeyframeId() const { return keyframeId; }
        bool isInlier() const { return inlier != 0; }
    };
    using ObservationContainer = AR::Common::VectorWithUniqueID<Observation*, ObservationId>;

    // A source of observation records (the map-point set's pool).
    class ObservationAllocator {
    public:
        virtual Observation* get() = 0;
        virtual void release(Observation* observation) = 0;
        virtual ~ObservationAllocator() = default;
    };

    static Ptr create(int32_t creationFrameIndex, bool holdConstant, bool isValid);
    static Ptr recreate(MapPointId::UniqueId uniqueId, const AR::Common::UUID& uuid, int32_t creationFrameIndex,
                        bool holdConstant, bool isValid);

    SourceMapPoint(MapPointId::UniqueId uniqueId, const AR::Common::UUID& uuid, bool holdConstant, bool isValid,
                   int32_t creationFrameIndex);
    ~SourceMapPoint() override;
    SourceMapPoint(const SourceMapPoint&) = delete;
    SourceMapPoint& operator=(const SourceMapPoint&) = delete;

    // An inlier observation in the keyframe (not null) and its viewing
    // direction. The invalid id, with an ERROR line, for an outlier point or
    // when the point has no id or slot left.
    ObservationId addObservation(const SourceKeyframe* keyframe, const AR::Math::Vec2F& location,
                                 const AR::Math::Vec2F& undistortedLocation, float inverseDepth);
    // Counts a viewing direction without an observation; a direction of no
    // length (or not a number) is left out.
    void addObservationDirection(const AR::Math::Vec3F& direction);
    // False, with an ERROR line, for an unknown id.
    bool removeObservation(const ObservationId& observationId);
    // True when the flag changed; false (with an ERROR line) for an unknown id.
    bool setObservationInlier(const ObservationId& observationId, bool inlier);
    bool isObservationInlier(const ObservationId& observationId) const;
    // The first live observation in the keyframe (slot and unique id), or null.
    const Observation* getObservationForKeyframe(const KeyframeId& keyframeId) const;
    // The live observation of that id, or null.
    Observation* getObservation(const ObservationId& observationId);
    const Observation* getObservation(const ObservationId& observationId) const;

    // The middle of the closest approach of the rays from the two keyframes;
    // the same keyframe twice (or a null one) answers hasKnownPosition.
    bool triangulateFromTwoObservations(const SourceKeyframe* k1, const SourceKeyframe* k2);
    // The point nearest to the rays of all inlier observations whose keyframe
    // is in the container.
    bool triangulateFromAllInlierObservations(const KeyframeContainer& keyframes);
    // False as soon as the point is not strictly in front of one keyframe that
    // sees it as an inlier (a depth that is not a number included).
    bool isInFrontOfAllKeyframes(const KeyframeContainer& keyframes) const;

    // Moves the point with the map; transpositions from
    // OrientationHistogram::calculateTranspositions of the rotation.
    void transform(const AR::Math::SE3<float>& transformation, const int transpositions[OrientationHistogram::NUM_BINS]);
    // Rotates the normal and the histogram only.
    void rotatePatchNormal(const AR::Math::SO3<float>& rotation);

    AR::Math::Vec3F getPatchNormal() const;
    bool getNormalStatus() const;

    // Every observation an outlier, and the point with them.
    void makeOutlier();
    bool areAllObservationsOutliers() const;

    MapPointId& getId() { return id; }
    const MapPointId& getId() const { return id; }
    const AR::Common::UUID& getUUID() const { return uuid; }
    const AR::Math::Vec3F& getPosition() const { return position; }
    bool getIsValid() const { return isValid; }
    int32_t getCreationFrameIndex() const { return creationFrameIndex; }
    uint32_t getNumBundleAdjustedObservations() const { return numBundleAdjustedObservations; }
    uint8_t getNormalEstimationStatus() const { return normalEstimationStatus; }
    int32_t getNumInlierObservations() const { return numInlierObservations; }
    const ObservationContainer& getObservations() const { return observations; }
    uint32_t getObservationStorageSize() const { return observationStorage.size(); }
    const OrientationHistogram& getOrientationHistogram() const { return orientationHistogram; }

    // The record; the mapper's tasks write some fields directly (position,
    // normal, the candidate's values) under exclusive map access.
    // What lookups and map-wide moves touch lies together at the front: id,
    // position, normal and histogram share a few consecutive cache lines.
    MapPointId id;
    AR::Math::Vec3F position;
    uint32_t positionRevision = 0;
    AR::Math::Vec3F patchNormal;
    OrientationHistogram orientationHistogram; // changed through the point's operations only
    AR::Common::UUID uuid;
    uint32_t observationRevision = 0;
    AR::Math::Matrix<float, 3, 3> candidateMatrix;
    uint8_t candidateFlag = 0;
    bool hasKnownPosition = false;
    bool isValid = true;
    bool holdConstant = false;
    uint8_t normalEstimationStatus = NULL_ESTIMATE;
    uint8_t originKind = 3;
    int32_t creationFrameIndex = 0;
    uint32_t numBundleAdjustedObservations = 0;
    uint32_t candidateKind = 2;

private:
    // Reserves an id and a storage record; null when no id or slot is left.
    Observation* createObservation();

    int32_t numInlierObservations = 0;
    ObservationContainer observations;
    AR::Common::Vector<Observation> observationStorage;
    uint32_t nextObservationUniqueId = 0;
};

} // namespace SLAM
