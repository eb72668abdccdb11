/*
 * Finds which stored maps an image belongs to and estimates the camera pose against them. relocate
 * extracts observations, ranks maps through the vocabulary and passes the ranking with its
 * tentative matches to the pose estimator, giving up at the first stage that yields nothing.
 * storeMap fills the vocabulary that this ranking relies on, while addMap hands the map to the
 * database used for the pose.
 */
#include "NewRelocator/FeatureCloudRelocatorCore.h"

#include "AR/Common/Logger.h"

#include <sstream>

namespace NewRelocator {

void FeatureCloudRelocatorCore::init(const NewRelocatorParams& params_, const Rig& rig_) {
    setUp(params_, rig_, params_.featureCloudRelocator);
    // Must follow setUp, which creates the timing object and passes it to the stages but not to
    // this core.
    Processor::setTimingKPI(timing);
}

// The caller's ids are replaced only after the pose estimate succeeds; on failure they stay as
// they were.
bool FeatureCloudRelocatorCore::relocate(const CV::Image8& image, std::vector<UUID>* ids) {
    if (!readyToRelocate("FeatureCloudRelocator::relocate"))
        return false;
    return inFrame([&]() {
        const TimingKPI::Section section = autoSection("FeatureCloudRelocator::relocate");
        AR_LOG_DEBUG("extract");
        ObservationList observations;
        extractor->extract(image, observations);
        if (observations.empty()) {
            AR_LOG_DEBUG("FeatureCloudRelocator - 0 observation extracted");
            return false;
        }
        AR_LOG_DEBUG("retrieve");
        std::vector<TentativeCorrs> tentative;
        const std::vector<UUIDScorePair> ranking = retriever->retrieve(*classifier, observations, &tentative);
        if (ranking.empty()) {
            AR_LOG_DEBUG("FeatureCloudRelocator - image retrieval failed");
            return false;
        }
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG) {
            std::ostringstream text;
            text << "FeatureCloudRelocator::relocate - retrieved ";
            for (size_t i = 0; i < ranking.size() && i < 3; ++i)
                text << "map " << logId(ranking[i].first) << ", ";
            AR::Common::logMultilineString(text.str(), AR::Common::Logger::DEBUG);
        }
        if (!poseEstimator->estimatePose(observations, database, rig[0], rankedIds(ranking), tentative, &image)) {
            AR_LOG_DEBUG("FeatureCloudRelocator - pose estimation failed");
            return false;
        }
        relocated("FeatureCloudRelocator", observations.size(), ranking, ids);
        return true;
    });
}

const MapUPtr& FeatureCloudRelocatorCore::addMap(MapUPtr map) { return storeInDatabase(std::move(map)); }

void FeatureCloudRelocatorCore::storeKeyframe(const KeyframeUPtr&) { AR_REPORT("false"); }

void FeatureCloudRelocatorCore::storeMap(const MapUPtr& map) {
    if (!AR_CHECK(map != nullptr) || !AR_CHECK(classifier != nullptr))
        return;
    AR_LOG_DEBUG("FeatureCloudRelocator::storeMap - map %lu", logId(map->getID()));
    // Every feature weighs the same, so large maps gain no advantage: with 200 features each adds
    // 0.005, at most 1 in total. Features skipped below still count in the divisor. For an empty
    // map the division by zero does no harm, as the loop never uses the weight.
    const float weight = 1.0f / float(map->getFeatures().size());
    size_t inserted = 0;
    for (const auto& fit : map->getFeatures()) {
        if (!fit.second)
            continue;
        AR_ASSERT(fit.first == fit.second->getID());
        if (fit.second->getPosition()[2] == 0.0f)
            continue;
        classifier->insert(*fit.second, weight);
        ++inserted;
    }
    AR_LOG_DEBUG("FeatureCloudRelocator::storeMap - add # features %zu", inserted);
    saveVocabulary("FeatureCloudRelocator::storeMap", "hk_with_map_cloud.bin");
}

} // namespace NewRelocator
