// NewRelocator::SimpleRetriever: each query descriptor descends the vocabulary
// to one leaf, and every container with features there gains a vote: 1, or
// its summed insertion weight times the leaf's weight (useNormalizedScore).
// Containers are ranked by score, best first (equal scores in identifier
// order), and cut to the longest prefix of at most maxNumToRetrieve whose
// scores are at least cutThreshold times the best. Tentative correspondences
// are the pairs the vocabulary's search gave, per query observation, filled
// only when some container voted. No state between calls; one thread.
#pragma once

#include "NewRelocator/ImageRetriever.h"
#include "NewRelocator/NewRelocatorParams.h"

#include <map>

namespace NewRelocator {

class SimpleRetriever : public ImageRetriever {
public:
    using ScoreMap = std::map<UUID, SFType>;

    SimpleRetriever(bool useNormalizedScore_, float cutThreshold_, uint32_t maxNumToRetrieve_)
        : useNormalizedScore(useNormalizedScore_), cutThreshold(cutThreshold_), maxNumToRetrieve(maxNumToRetrieve_) {}
    explicit SimpleRetriever(const NewRelocatorParams::SimpleRetrieverConfig& cfg)
        : SimpleRetriever(cfg.useNormalizedScore, cfg.cutThreshold, cfg.maxNumToRetrieve) {}

    using ImageRetriever::retrieve;
    std::vector<UUIDScorePair> retrieve(const FeatureClassifier& vocabulary, const std::vector<ObservationPtr>& query,
                                        std::vector<TentativeCorrs>* tentative) override;

    void computeScore(const FeatureClassifier::NodeBase& node, ScoreMap& scores) const;
    // False, leaving result alone, when nothing voted.
    bool retrieveInternal(const ScoreMap& scores, std::vector<UUIDScorePair>& result) const;

    const bool useNormalizedScore;
    const float cutThreshold;
    const uint32_t maxNumToRetrieve;
};

} // namespace NewRelocator
