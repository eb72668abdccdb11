// NewRelocator::Keyframe and NewRelocator::KeyframeGroup: a stored camera view
// with the ids of the observations made in it, and a set of keyframes taken
// together. Poses are AR::Math::SE3<float> (identity at construction).
#pragma once

#include "NewRelocator/MapTypes.h"

#include "AR/Math/SE3.h"

#include <cstdint>
#include <set>
#include <vector>

namespace NewRelocator {

class KeyframeGroup : public Identifiable {
public:
    explicit KeyframeGroup(const UUID& id) : Identifiable(id) {}

    void setMap(const MapPtr pmap);
    // Reports "ownerMap_Ptr" and gives INVALID_UUID without a map.
    UUID getMapID() const;

    const AR::Math::SE3<float>& getPose() const { return pose; }
    AR::Math::SE3<float>& getPose() { return pose; }
    const std::vector<UUID>& getKeyframeIDs() const { return keyframeIDs; }
    std::vector<UUID>& getKeyframeIDs() { return keyframeIDs; }

private:
    MapPtr ownerMap_Ptr = nullptr;
    AR::Math::SE3<float> pose;
    std::vector<UUID> keyframeIDs;
};

class Keyframe : public Identifiable {
public:
    explicit Keyframe(const UUID& id) : Identifiable(id) {}

    // Reports when a map is set already or when pmap lacks the keyframe's group.
    void setMap(const MapPtr pmap);
    // Reports "ownerMap_Ptr" when there is none.
    MapPtr getMap() const;
    UUID getMapID() const;

    const UUID& getKeyframeGroupID() const { return keyframeGroupID; }
    int getKeyframeGroupIndex() const { return keyframeGroupIndex; }
    // Once, or the same group again.
    void setKeyframeGroupID(const UUID id, int index);
    // Stored as given (the map file's path: nothing is checked).
    void setKeyframeGroupRaw(const UUID& id, int index) {
        keyframeGroupID = id;
        keyframeGroupIndex = index;
    }

    const AR::Math::SE3<float>& getPose() const { return pose; }
    AR::Math::SE3<float>& getPose() { return pose; }
    const std::set<UUID>& getObservations() const { return observations; }
    std::set<UUID>& getObservations() { return observations; }

    // As Feature::getObservation / findObservation.
    const ObservationUPtr& getObservation(const UUID obID) const;
    const ObservationUPtr* findObservation(const UUID obID) const;

    void addObservation(const ObservationUPtr& o);

private:
    MapPtr ownerMap_Ptr = nullptr;
    UUID keyframeGroupID = INVALID_UUID;
    int32_t keyframeGroupIndex = -1;
    AR::Math::SE3<float> pose;
    std::set<UUID> observations;
};

} // namespace NewRelocator
