#include "NewRelocator/SingleFrameRelocatorCore.h"

#include "AR/Common/Logger.h"

#include <sstream>

namespace NewRelocator {

void SingleFrameRelocatorCore::init(const NewRelocatorParams& params_, const Rig& rig_) {
    setUp(params_, rig_, params_.singleFrameRelocator);
}

bool SingleFrameRelocatorCore::relocate(const CV::Image8& image, std::vector<UUID>* ids) {
    if (!readyToRelocate("SingleFrameRelocator::relocate"))
        return false;
    return inFrame([&]() {
        const TimingKPI::Section section = TimingKPI::autoSection(timing, "SingleFrameRelocator::relocate");
        AR_LOG_DEBUG("extract");
        ObservationList observations;
        extractor->extract(image, observations);
        AR_LOG_DEBUG("retrieve");
        std::vector<TentativeCorrs> tentative;
        const std::vector<UUIDScorePair> ranking = retriever->retrieve(*classifier, observations, &tentative);
        std::ostringstream text;
        text << "SingleFrameRelocator::relocate - retrieved " << ranking.size() << " : ";
        for (size_t i = 0; i < ranking.size() && i < 3; ++i)
            text << "kf " << logId(ranking[i].first) << ", ";
        AR_LOG_DEBUG("%s\n", text.str().c_str());
        if (!poseEstimator->estimatePose(observations, database->begin()->second, rig[0], rankedIds(ranking),
                                         &image)) {
            AR_LOG_DEBUG("SingleFrameRelocator - pose estimation failed");
            return false;
        }
        relocated("SingleFrameRelocator", observations.size(), ranking, ids);
        return true;
    });
}

const MapUPtr& SingleFrameRelocatorCore::addMap(MapUPtr map) { return storeInDatabase(std::move(map)); }

void SingleFrameRelocatorCore::storeKeyframe(const KeyframeUPtr& keyframe) {
    if (!AR_CHECK(keyframe != nullptr) || !AR_CHECK(classifier != nullptr))
        return;
    const float weight = 1.0f / float(keyframe->getObservations().size());
    for (const UUID& id : keyframe->getObservations()) {
        const ObservationUPtr* o = keyframe->findObservation(id);
        if (o && *o)
            classifier->insert(**o, weight);
    }
    const MapPtr map = keyframe->getMap();
    AR_LOG_DEBUG("map %lu has %zu keyframe after adding keyframe %lu", map ? logId(map->getID()) : 0ul,
                 map ? map->getKeyframes().size() : size_t(0), logId(keyframe->getID()));
}

void SingleFrameRelocatorCore::storeMap(const MapUPtr& map) {
    if (!AR_CHECK(map != nullptr) || !AR_CHECK(classifier != nullptr))
        return;
    AR_LOG_DEBUG("SingleFrameRelocator::storeMap - map %lu", logId(map->getID()));
    for (const auto& kfit : map->getKeyframes()) {
        if (!kfit.second)
            continue;
        AR_ASSERT(kfit.first == kfit.second->getID());
        const Keyframe& keyframe = *kfit.second;
        const float weight = 1.0f / float(keyframe.getObservations().size());
        size_t inserted = 0;
        for (const UUID& id : keyframe.getObservations()) {
            const ObservationUPtr* o = keyframe.findObservation(id);
            if (!o || !*o)
                continue;
            const FeaturePtr feature = (*o)->getFeature();
            if (!feature || feature->getPosition()[2] == 0.0f)
                continue;
            classifier->insert(**o, weight);
            ++inserted;
        }
        AR_LOG_DEBUG("SingleFrameRelocator::storeMap - add keyframe %lu, # observations %zu, # inserted %zu",
                     logId(keyframe.getID()), keyframe.getObservations().size(), inserted);
    }
    saveVocabulary("SingleFrameRelocator::storeMap", "hk_with_map.bin");
}

} // namespace NewRelocator
