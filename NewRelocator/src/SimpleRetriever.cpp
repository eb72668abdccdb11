#include "NewRelocator/SimpleRetriever.h"

#include "NewRelocator/Observation.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <sstream>
#include <typeinfo>

namespace NewRelocator {

using AR::Common::Logger;

namespace {

// A configured maximum only sizes the first block; the list grows beyond it.
constexpr uint32_t kMaxReserve = 1024;

// The score cut to two decimals toward zero, for the log only.
float twoDecimals(float score) {
    const float scaled = score * 100.0f;
    if (!(scaled > -2147483520.0f && scaled < 2147483520.0f))
        return score;
    return float(int32_t(scaled)) / 100.0f;
}

} // namespace

std::vector<UUIDScorePair> SimpleRetriever::retrieve(const FeatureClassifier& vocabulary,
                                                     const std::vector<ObservationPtr>& query,
                                                     std::vector<TentativeCorrs>* tentative) {
    const TimingKPI::Section section = autoSection("SimpleRetriever::retrieve");
    AR_LOG_DEBUG("SimpleRetriever::retrieve - observations %zu", query.size());
    std::vector<UUIDScorePair> result;
    result.reserve(std::min(maxNumToRetrieve, kMaxReserve));
    ScoreMap scores;
    std::vector<FeatureClassifier::UUIDPairList> pairs;
    if (tentative)
        pairs.resize(query.size());
    {
        const TimingKPI::Section match = autoSection("SimpleRetriever::retrieve::match");
        size_t otherClass = 0;
        for (size_t i = 0; i < query.size(); ++i) {
            const ObservationPtr qobs = query[i];
            if (!AR_CHECK(qobs != nullptr))
                continue;
            if (!AR_CHECK((*qobs).getDescriptor() != nullptr))
                continue;
            FeatureClassifier::UUIDPairList found;
            const FeatureClassifier::NodeBase* leaf = nullptr;
            try {
                leaf = &vocabulary.search(*qobs->getDescriptor(), found);
            } catch (const std::bad_cast&) {
                // A descriptor of another kind than the vocabulary's votes for nothing.
                ++otherClass;
                continue;
            }
            if (tentative)
                pairs[i] = std::move(found);
            computeScore(*leaf, scores);
        }
        if (otherClass)
            AR_LOG_ERROR("SimpleRetriever::retrieve - %zu descriptors of another type than the vocabulary's",
                         otherClass);
    }
    bool voted;
    {
        const TimingKPI::Section internal = autoSection("SimpleRetriever::retrieve::retrieveInternal");
        voted = retrieveInternal(scores, result);
    }
    if (!voted)
        return {};
    if (tentative) {
        tentative->resize(query.size());
        for (size_t i = 0; i < query.size(); ++i) {
            for (const auto& p : pairs[i])
                (*tentative)[i][p.first].push_back(p.second);
            AR_LOG_VERBOSE("observation index %zu - tentative matches # %zu", i, pairs[i].size());
        }
    }
    return result;
}

void SimpleRetriever::computeScore(const FeatureClassifier::NodeBase& node, ScoreMap& scores) const {
    const FeatureClassifier::LeafDataMap& leaf = node.getLeafData();
    for (const auto& entry : leaf)
        scores.emplace(entry.first, 0.0f);
    for (const auto& entry : leaf) {
        if (useNormalizedScore)
            scores[entry.first] += entry.second.weight * node.getNodeWeight();
        else
            scores[entry.first] += 1.0f;
    }
}

bool SimpleRetriever::retrieveInternal(const ScoreMap& scores, std::vector<UUIDScorePair>& result) const {
    if (scores.empty())
        return false;
    for (const auto& s : scores)
        result.push_back(s);
    // Candidates come in identifier order; a stable sort keeps it among equal scores.
    std::stable_sort(result.begin(), result.end(),
                     [](const UUIDScorePair& a, const UUIDScorePair& b) { return a.second > b.second; });
    const bool debug = Logger::getInstance().getLevel() >= Logger::DEBUG;
    std::ostringstream ranking;
    for (size_t i = 0; i < result.size() && i != maxNumToRetrieve; ++i) {
        const float t = twoDecimals(result[i].second);
        ranking << result[i].first << " (" << t << "), ";
        if (debug)
            AR_LOG_DEBUG("%s : %.4f", result[i].first.str().c_str(), double(t));
    }
    if (debug)
        AR_LOG_DEBUG("%s\n", ranking.str().c_str());
    const float best = result.front().second;
    const float thr = best * cutThreshold;
    size_t n = 0;
    if (!(thr > best)) {
        for (;;) {
            if (!(n < maxNumToRetrieve))
                break;
            ++n;
            if (n >= result.size())
                break;
            if (thr > result[n].second)
                break;
        }
    }
    result.resize(std::min(n, result.size()));
    AR_LOG_DEBUG("SimpleRetriever::retrieve - # matched keyframes %zu / %zu", result.size(), scores.size());
    return true;
}

} // namespace NewRelocator
