/*
 * Matches query observations to their nearest train observation by comparing descriptors pair by
 * pair, and keeps a match only if it passes a ratio test against the runner-up. Both matchers use
 * nearestTwo to find the two closest candidates and accept to judge and store them. The
 * single-threaded one finishes one query at a time; the MT one fills a slot per query on a worker
 * pool, then merges the slots on the calling thread. Pairs of different descriptor classes are
 * tallied in an atomic and logged once per call.
 */
#include "NewRelocator/BruteForceMatcher.h"

#include "NewRelocator/Observation.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <atomic>
#include <cfloat>
#include <type_traits>
#include <typeinfo>

namespace NewRelocator {

namespace {

// FLT_MAX means that no candidate was found; accept relies on it to recognise an empty result.
struct Candidate {
    UUID id = UUID::nilUUID;
    float distance = FLT_MAX;
};

struct Best2 {
    Candidate best, second;
};

// Nearest two of one query. Descriptors of the library's own classes use
// their typed distance (the same sum getDistance forms, without a virtual
// call per pair); others go through getDistance. Train descriptors of another
// class than the query's are passed over and counted (getDistance would
// throw, which no pool thread may).
template <typename D>
void nearestTwoOf(const D& q, const std::type_info& type, const std::vector<ObservationPtr>& train, Best2& out,
                  std::atomic<size_t>& otherClass) {
    for (const ObservationPtr t : train) {
        if (!t)
            continue;
        const IDescriptorUPtr& td = t->getDescriptor();
        if (!td)
            continue;
        const IDescriptor& train = *td;
        if (typeid(train) != type) {
            // Relaxed order is enough, as no other data is published through this tally.
            otherClass.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        float d;
        if constexpr (std::is_same<D, IDescriptor>::value)
            d = q.getDistance(*td);
        else
            d = q.distance(static_cast<const D&>(*td));
        // Distances 5, 3, 4 end as best 3 and second 4: the 3 pushes the 5 down, then the 4
        // replaces it. On a tie the earlier observation stays best. A NaN distance fails both
        // tests and is ignored.
        if (d < out.best.distance) {
            out.second = out.best;
            out.best = Candidate{t->getID(), d};
        } else if (d < out.second.distance) {
            out.second = Candidate{t->getID(), d};
        }
    }
}

void nearestTwo(const Observation& q, const std::vector<ObservationPtr>& train, Best2& out,
                std::atomic<size_t>& otherClass) {
    // The single-threaded matcher reuses one Best2 for its queries, so old candidates must go
    // before the early return below.
    out = Best2();
    const IDescriptorUPtr& qd = q.getDescriptor();
    if (!qd)
        return;
    const IDescriptor& query = *qd;
    const std::type_info& type = typeid(query);
    bool typed = false;
    forDescriptorClass(qd->getType(), [&](auto* tag) {
        using D = std::remove_pointer_t<decltype(tag)>;
        // The static_casts are valid only if the object's class is exactly D, so the type tag
        // alone does not decide; otherwise the virtual path below is taken.
        if (type == typeid(D)) {
            nearestTwoOf(static_cast<const D&>(*qd), type, train, out, otherClass);
            typed = true;
        }
    });
    if (!typed)
        nearestTwoOf(*qd, type, train, out, otherClass);
}

void accept(float ratio, const UUID& queryId, const Best2& c, FeatureMatcher::MatchMap& result) {
    if (c.best.distance == FLT_MAX)
        return;
    // With ratio 0.8 and best 10, a second of 20 passes (16 >= 10) and one of 12 fails (9.6 < 10).
    // A lone candidate is measured against FLT_MAX.
    if (!(ratio * c.second.distance >= c.best.distance))
        return;
    // insert leaves an existing entry alone, so the assignment lets the last accepted query win
    // when an id occurs twice.
    auto entry = result.insert({queryId, FeatureMatcher::Match()});
    entry.first->second = FeatureMatcher::Match{c.best.id, c.best.distance};
}

void reportOtherClass(size_t n) {
    if (n)
        AR_LOG_ERROR("BruteForceMatcher: %zu descriptor pairs of different types left out", n);
}

} // namespace

FeatureMatcher::MatchMap BruteForceMatcher::match(const std::vector<ObservationPtr>& query,
                                                  const std::vector<ObservationPtr>& trainList) {
    const TimingKPI::Section section = autoSection("BruteForceMatcher::match");
    MatchMap result;
    std::atomic<size_t> otherClass{0};
    Best2 c;
    for (const ObservationPtr ob : query) {
        if (!AR_CHECK(ob != nullptr))
            continue;
        nearestTwo(*ob, trainList, c, otherClass);
        accept(ratio, ob->getID(), c, result);
    }
    reportOtherClass(otherClass.load());
    return result;
}

// Nothing is kept between calls: the train list comes with each two-argument match, and the other
// entry points only report.
void BruteForceMatcher::train(const std::vector<ObservationPtr>&) { AR_REPORT("false"); }

FeatureMatcher::MatchMap BruteForceMatcher::match(const std::vector<ObservationPtr>&) {
    AR_REPORT("false");
    return MatchMap();
}

FeatureMatcher::MatchMap BruteForceMatcherMT::match(const std::vector<ObservationPtr>& query,
                                                    const std::vector<ObservationPtr>& trainList) {
    const TimingKPI::Section section = autoSection("BruteForceMatcherMT::match");
    MatchMap result;
    // Each task writes only the element of its own index, so the slots need no lock.
    std::vector<Best2> slots(query.size());
    std::atomic<size_t> otherClass{0};
    {
        // A pool is held for the call; with none free the loop runs here.
        auto pool = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
        pool->dispatch(
            [&](unsigned i) {
                const ObservationPtr ob = query[i];
                if (!ob) {
                    slots[i] = Best2();
                    return;
                }
                nearestTwo(*ob, trainList, slots[i], otherClass);
            },
            unsigned(query.size()), AR::Common::WORKERPOOL_MULTI_THREADED);
    }
    // Merging in query order on one thread keeps the map unshared and treats repeated ids as the
    // single-threaded matcher does.
    for (size_t i = 0; i < query.size(); ++i) {
        const ObservationPtr ob = query[i];
        if (!AR_CHECK(ob != nullptr))
            continue;
        accept(ratio, ob->getID(), slots[i], result);
    }
    reportOtherClass(otherClass.load());
    return result;
}

void BruteForceMatcherMT::train(const std::vector<ObservationPtr>&) { AR_REPORT("false"); }

FeatureMatcher::MatchMap BruteForceMatcherMT::match(const std::vector<ObservationPtr>&) {
    AR_REPORT("false");
    return MatchMap();
}

} // namespace NewRelocator
