// NewRelocator::ImageRetriever: the stage that ranks stored keyframes (or
// maps, when the vocabulary was filled from feature clouds) for the
// observations of a query image, best first, and optionally gives per query
// observation the tentative correspondences its vocabulary search found.
#pragma once

#include "NewRelocator/Descriptor.h"
#include "NewRelocator/HKMeans.h"
#include "NewRelocator/MapTypes.h"
#include "NewRelocator/Processor.h"

#include <map>
#include <utility>
#include <vector>

namespace NewRelocator {

using UUIDScorePair = std::pair<UUID, SFType>;
// Per query observation: container id -> the container's feature ids.
using TentativeCorrs = std::map<UUID, std::vector<UUID>>;

class ImageRetriever : public virtual Processor {
public:
    // tentative may be null; when given it gets one entry per query observation.
    virtual std::vector<UUIDScorePair> retrieve(const FeatureClassifier& vocabulary,
                                                const std::vector<ObservationPtr>& query,
                                                std::vector<TentativeCorrs>* tentative) = 0;

    // The same for owned observations, in the same order.
    std::vector<UUIDScorePair> retrieve(const FeatureClassifier& vocabulary, const std::vector<ObservationUPtr>& query,
                                        std::vector<TentativeCorrs>* tentative);
};

} // namespace NewRelocator
