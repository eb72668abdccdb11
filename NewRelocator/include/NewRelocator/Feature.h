// NewRelocator::Feature: a 3-D map point with a representative descriptor and
// the observations (at most one per keyframe) through which keyframes see it.
#pragma once

#include "NewRelocator/Descriptor.h"
#include "NewRelocator/MapTypes.h"

#include "AR/Math/Vector.h"

#include <map>
#include <set>

namespace NewRelocator {

class Feature : public Identifiable {
public:
    explicit Feature(const UUID& id) : Identifiable(id) {}

    void setMap(const MapPtr pmap);
    MapPtr getMap() const { return ownerMap_Ptr; }
    // INVALID_UUID without a map.
    UUID getMapID() const;

    const AR::Math::Vec3F& getPosition() const { return position; }
    void setPosition(const AR::Math::Vec3F& p) { position = p; }
    const IDescriptorUPtr& getMeanDescriptor() const { return meanDescriptor; }
    void setMeanDescriptor(IDescriptorUPtr d) { meanDescriptor = std::move(d); }

    const std::map<UUID, UUID>& getKeyframeObservationMap() const { return keyframeObservationMap; }
    std::map<UUID, UUID>& getKeyframeObservationMap() { return keyframeObservationMap; }
    const std::set<UUID>& getObservations() const { return observations; }
    std::set<UUID>& getObservations() { return observations; }

    // The map's entry for one of this feature's observations. After the
    // reports, an id the map does not hold raises std::out_of_range.
    const ObservationUPtr& getObservation(const UUID obID) const;
    // The same lookup without the exception: null after the reports.
    const ObservationUPtr* findObservation(const UUID obID) const;

    void addObservation(const ObservationUPtr& o);
    // Observation id first, keyframe id second; a second observation from the
    // same keyframe replaces the first.
    void addObservedKeyframe(const UUID obID, const UUID kfID);
    // Unlinks the observation from this feature; it stays in the map and its keyframe.
    void releaseObservation(const ObservationUPtr& o);

private:
    MapPtr ownerMap_Ptr = nullptr;
    AR::Math::Vec3F position{0.0f, 0.0f, 0.0f};
    IDescriptorUPtr meanDescriptor;
    std::map<UUID, UUID> keyframeObservationMap;
    std::set<UUID> observations;
};

} // namespace NewRelocator
