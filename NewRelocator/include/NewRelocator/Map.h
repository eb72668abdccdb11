// NewRelocator::Map: one mapped place: keyframe groups, keyframes, features and
// observations (each table keyed by the object's id) and the keyframe images.
// The map owns every object; every link between objects is kept twice, as ids
// in the owner's tables and as raw back pointers.
//
// Objects are created through the factories, which give them this map as owner;
// an id that is taken keeps the object stored first ("ret.second" reported).
// No locks and no atomics: one thread at a time uses a map and its objects.
#pragma once

#include "NewRelocator/Feature.h"
#include "NewRelocator/ImageStorage.h"
#include "NewRelocator/Keyframe.h"
#include "NewRelocator/MapTypes.h"
#include "NewRelocator/Observation.h"

#include <map>

namespace NewRelocator {

class Map : public Identifiable {
public:
    using KeyframeGroupTable = std::map<UUID, KeyframeGroupUPtr>;
    using KeyframeTable = std::map<UUID, KeyframeUPtr>;
    using FeatureTable = std::map<UUID, FeatureUPtr>;
    using ObservationTable = std::map<UUID, ObservationUPtr>;

    explicit Map(const UUID& id) : Identifiable(id) {}
    // Images, observations, features, keyframes, groups: the reverse of the fields.
    ~Map() override = default;

    const KeyframeGroupTable& getKeyframeGroups() const { return keyframeGroups; }
    const KeyframeTable& getKeyframes() const { return keyframes; }
    const FeatureTable& getFeatures() const { return features; }
    const ObservationTable& getObservations() const { return observations; }
    const ImageStorage& getImageStorage() const { return imageStorage; }
    ImageStorage& getImageStorage() { return imageStorage; }

    const KeyframeGroupUPtr& createAddKeyframeGroup(const UUID id);
    const KeyframeUPtr& createAddKeyframe(const UUID id);
    const FeatureUPtr& createAddFeature(const UUID id);
    const ObservationUPtr& createAddObservation(const UUID id);

    // Takes the observation out of o in every case.
    const ObservationUPtr& addObservation(ObservationUPtr& o);
    // The feature's observations must be released first.
    void removeFeature(const UUID featID);

private:
    KeyframeGroupTable keyframeGroups;
    KeyframeTable keyframes;
    FeatureTable features;
    ObservationTable observations;
    ImageStorage imageStorage;
};

class MapUtils {
public:
    // The features of fullmap that have a 3-D point (z not 0.0), each with the
    // merge of its observations' descriptors; no groups, keyframes,
    // observations or images. fullmap is unchanged.
    static MapUPtr ConvertToFeatureCloudMap(const MapUPtr& fullmap);
};

} // namespace NewRelocator
