/*
 * Adapts a query held by unique pointers to the retrieve overload that takes plain pointers.
 */
#include "NewRelocator/ImageRetriever.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

std::vector<UUIDScorePair> ImageRetriever::retrieve(const FeatureClassifier& vocabulary,
                                                    const std::vector<ObservationUPtr>& query,
                                                    std::vector<TentativeCorrs>* tentative) {
    AR_LOG_DEBUG("ImageRetriever uptr to ptr");
    std::vector<ObservationPtr> plain;
    plain.reserve(query.size());
    for (const ObservationUPtr& o : query)
        plain.push_back(o.get());
    // The pointers are borrowed, so query must outlive the call. Order and null entries are kept.
    return retrieve(vocabulary, plain, tentative);
}

} // namespace NewRelocator
