// Descriptor matching of query observations against train observations.
//
// For every query observation with a descriptor the matchers find the nearest
// and the second-nearest train observation with a descriptor (strictly
// smaller distances replace, so of equal distances the earlier train
// observation stays; a NaN distance never enters) and accept the nearest when
// ratio * second >= nearest, the product in float. A nearest still at the
// float maximum is no match. The result maps the query observation's id to
// the accepted train id and distance; a later query with the same id replaces
// an earlier one. Null entries in the query list are reported and skipped.
//
// BruteForceMatcher runs on the calling thread. BruteForceMatcherMT spreads
// the query observations over one borrowed shared pool (inline when none is
// free) and merges in query order, so both return the same maps with the
// entries inserted in the same order. The lists and descriptors must not
// change during a call.
#pragma once

#include "NewRelocator/MapTypes.h"
#include "NewRelocator/Processor.h"

#include "AR/Common/FlatMap.h"

#include <vector>

namespace NewRelocator {

class FeatureMatcher : public virtual Processor {
public:
    struct Match {
        UUID trainId;
        float distance = 0.0f;
    };
    using MatchMap = AR::Common::FlatMap<UUID, Match, AR::Common::hash<UUID>>;

    virtual MatchMap match(const std::vector<ObservationPtr>& query, const std::vector<ObservationPtr>& train) = 0;
    virtual bool isTrainable() const = 0;
    virtual void train(const std::vector<ObservationPtr>& observations) = 0;
    virtual MatchMap match(const std::vector<ObservationPtr>& query) = 0;
};

class BruteForceMatcher : public FeatureMatcher {
public:
    explicit BruteForceMatcher(float ratio_) : ratio(ratio_) {}

    MatchMap match(const std::vector<ObservationPtr>& query, const std::vector<ObservationPtr>& train) override;
    bool isTrainable() const override { return false; }
    // Not supported: reported as "false".
    void train(const std::vector<ObservationPtr>& observations) override;
    MatchMap match(const std::vector<ObservationPtr>& query) override;

    float ratio;
};

class BruteForceMatcherMT : public FeatureMatcher {
public:
    explicit BruteForceMatcherMT(float ratio_) : ratio(ratio_) {}

    MatchMap match(const std::vector<ObservationPtr>& query, const std::vector<ObservationPtr>& train) override;
    bool isTrainable() const override { return false; }
    void train(const std::vector<ObservationPtr>& observations) override;
    MatchMap match(const std::vector<ObservationPtr>& query) override;

    float ratio;
};

} // namespace NewRelocator
