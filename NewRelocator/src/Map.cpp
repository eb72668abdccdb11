/*
 * Creates and stores the parts of a map, which owns them through tables keyed by id, and derives a
 * reduced map holding just features. New objects receive their map pointer before insertion, and
 * the other classes find observations through these tables.
 */
#include "NewRelocator/Map.h"

#include "NewRelocator/DescriptorTools.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

namespace {

// Inserts the new object; a taken id keeps the stored one and reports.
template <typename TABLE, typename UPTR>
const typename TABLE::mapped_type& insertNew(TABLE& table, const UUID& id, UPTR object) {
    // For a taken id the new object is destroyed on return, so callers must continue with the
    // returned reference and not with a pointer to what they passed in.
    const auto ret = table.emplace(id, std::move(object));
    if (!ret.second)
        AR::Common::logError("ret.second", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return ret.first->second;
}

} // namespace

const KeyframeGroupUPtr& Map::createAddKeyframeGroup(const UUID id) {
    AR_LOG_DEBUG("add KeyframeGroup in map - kfg %lu, map %lu", static_cast<unsigned long>(id.asUint64().first),
                 static_cast<unsigned long>(getID().asUint64().first));
    auto group = std::make_unique<KeyframeGroup>(id);
    group->setMap(this);
    return insertNew(keyframeGroups, id, std::move(group));
}

const KeyframeUPtr& Map::createAddKeyframe(const UUID id) {
    AR_LOG_DEBUG("add Keyframe in map - kf %s, map %s", id.str().c_str(), getID().str().c_str());
    auto keyframe = std::make_unique<Keyframe>(id);
    keyframe->setMap(this);
    return insertNew(keyframes, id, std::move(keyframe));
}

const FeatureUPtr& Map::createAddFeature(const UUID id) {
    auto feature = std::make_unique<Feature>(id);
    feature->setMap(this);
    return insertNew(features, id, std::move(feature));
}

// No map link is set here: keyframes and features hold observation ids and resolve them in their
// own map.
const ObservationUPtr& Map::createAddObservation(const UUID id) {
    return insertNew(observations, id, std::make_unique<Observation>(id));
}

const ObservationUPtr& Map::addObservation(ObservationUPtr& o) {
    static const ObservationUPtr none;
    if (!AR_CHECK(o))
        return none;
    AR_ASSERT(observations.count(o->getID())==0);
    // The id is copied first because the move empties o. After this call o is null even when the
    // id was taken.
    const UUID id = o->getID();
    return insertNew(observations, id, std::move(o));
}

// Erasing destroys the feature, so observations still attached to it have to be detached first.
void Map::removeFeature(const UUID featID) {
    AR_LOG_VERBOSE("map removeFeature %lu - count %zu", static_cast<unsigned long>(featID.asUint64().first),
                   features.count(featID));
    AR_ASSERT(features.count(featID) > 0);
    features.erase(featID);
}

// Builds a map with the same id that holds the features with a depth, each with one merged
// descriptor. Keyframes and observations are not copied, and the full map is left unchanged.
MapUPtr MapUtils::ConvertToFeatureCloudMap(const MapUPtr& fullmap) {
    MapUPtr cloudmap = std::make_unique<Map>(fullmap->getID());
    AR_ASSERT(cloudmap->getID() == fullmap->getID());
    for (const auto& entry : fullmap->getFeatures()) {
        const FeatureUPtr& feat = entry.second;
        // -0.0 equals 0.0 and is dropped; a NaN depth is kept.
        if (feat->getPosition()[2] == 0.0f)
            continue;
        const FeatureUPtr& newfeat = cloudmap->createAddFeature(feat->getID());
        AR_ASSERT(newfeat->getID() == feat->getID());
        AR_ASSERT(newfeat->getMapID() == feat->getMapID());
        newfeat->setPosition(feat->getPosition());
        // Borrowed pointers into the full map, used up by the merge below while that map is alive.
        DescriptorTools::DescriptorList descs;
        for (const UUID& obID : feat->getObservations()) {
            const auto it = fullmap->getObservations().find(obID);
            if (it == fullmap->getObservations().end() || !it->second->getDescriptor())
                continue;
            descs.push_back(it->second->getDescriptor().get());
        }
        // A feature without descriptors is still added but gets no mean; buildMapCorrespondences
        // passes over such features.
        if (!descs.empty())
            newfeat->setMeanDescriptor(DescriptorTools::mergeDescriptors(descs));
    }
    return cloudmap;
}

} // namespace NewRelocator
