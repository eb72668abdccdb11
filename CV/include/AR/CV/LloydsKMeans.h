// AR::CV::LloydsKMeans: k clusters of items by Lloyd's iteration, with
// restarts from random seeds. The clustered value of an item is GETTER's
// LOCATION; LOCATION provides, found by argument-dependent lookup:
//   makeZero(l), euclidean(a, b), ssd(a, b), a == b, normalize(l),
// and, for the centre sums, += and *= by a float, or + and * by a float.
// GETTER gives an item's LOCATION through a static get(item) or through a
// call operator on a default-constructed getter.
//
// Seeding (every restart): each centre is the item at index-list position
// floor(engine() * N / (max + 1)); a draw is rejected when it names an item
// already chosen or lies within ssd 1e-5 of a chosen one; at most 10 N draws
// per centre, else the call fails with "Failed clustering %zu items into %zu
// clusters". Each iteration assigns every item, in index order, to its nearest
// centre by euclidean (ties to the lower centre) and sums those distances as
// the restart's cost; the centres become the sums of their members, scaled to
// unit length with normalised centres (a zero sum stays zero), else their
// means. A restart ends when no centre changed, or after maxIterations. A
// converged restart beats one that did not converge; among equals a strictly
// lower cost wins.
//
// Pure apart from the engine; not guarded.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Random.h"
#include "AR/Common/Vector.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace AR {
namespace CV {

namespace LloydsKMeansDetail {

template <class G, class I, class = void>
struct HasStaticGet : std::false_type {};
template <class G, class I>
struct HasStaticGet<G, I, decltype(void(G::get(std::declval<const I&>())))> : std::true_type {};

template <class G, class I>
decltype(auto) location(const I& item) {
    if constexpr (HasStaticGet<G, I>::value)
        return G::get(item);
    else
        return G()(item);
}

template <class L, class = void>
struct HasPlusAssign : std::false_type {};
template <class L>
struct HasPlusAssign<L, decltype(void(std::declval<L&>() += std::declval<const L&>()))> : std::true_type {};

template <class L>
void add(L& sum, const L& l) {
    if constexpr (HasPlusAssign<L>::value)
        sum += l;
    else
        sum = sum + l;
}

template <class L, class = void>
struct HasTimesAssign : std::false_type {};
template <class L>
struct HasTimesAssign<L, decltype(void(std::declval<L&>() *= 1.0f))> : std::true_type {};

template <class L>
void scale(L& l, float s) {
    if constexpr (HasTimesAssign<L>::value)
        l *= s;
    else
        l = l * s;
}

} // namespace LloydsKMeansDetail

template <class ITEM, class LOCATION, class GETTER>
class LloydsKMeans {
public:
    using IndexVector = Common::Vector<unsigned int>;

    template <class ITEMS, class CENTRES, class MEMBERS>
    static bool cluster(unsigned numRestarts, unsigned maxIterations, const ITEMS& items, const IndexVector& indices,
                        size_t k, CENTRES& centres, MEMBERS& members, bool normalisedCentres,
                        Common::RandEngine& engine) {
        const size_t n = indices.size();
        if (k == 0 || n < k) {
            AR_LOG_ERROR("Failed clustering %zu items into %zu clusters", n, k);
            return false;
        }
        std::vector<LOCATION> bestCentres, current(k);
        std::vector<unsigned> bestAssignment, assignment(n);
        bool haveBest = false, bestConverged = false;
        double bestCost = 0.0;
        const double scale = double(n) / (double(engine.maxValue()) + 1.0);
        for (unsigned restart = 0; restart < (numRestarts ? numRestarts : 1); ++restart) {
            // Seeds.
            std::vector<size_t> chosen;
            for (size_t c = 0; c < k; ++c) {
                bool found = false;
                for (size_t draw = 0; draw < 10 * n && !found; ++draw) {
                    size_t r = size_t(double(engine()) * scale);
                    if (r >= n)
                        r = n - 1;
                    const LOCATION& candidate = LloydsKMeansDetail::location<GETTER>(items[indices[uint32_t(r)]]);
                    bool rejected = false;
                    for (size_t s : chosen)
                        if (s == r ||
                            float(ssd(candidate, LloydsKMeansDetail::location<GETTER>(items[indices[uint32_t(s)]]))) <= 1e-5f) {
                            rejected = true;
                            break;
                        }
                    if (!rejected) {
                        chosen.push_back(r);
                        current[c] = candidate;
                        found = true;
                    }
                }
                if (!found) {
                    AR_LOG_ERROR("Failed clustering %zu items into %zu clusters", n, k);
                    return false;
                }
            }
            bool converged = false;
            double cost = 0.0;
            for (unsigned iteration = 0; iteration < maxIterations; ++iteration) {
                cost = 0.0;
                for (size_t i = 0; i < n; ++i) {
                    const LOCATION& l = LloydsKMeansDetail::location<GETTER>(items[indices[uint32_t(i)]]);
                    unsigned best = 0;
                    auto bestDistance = euclidean(l, current[0]);
                    for (unsigned c = 1; c < k; ++c) {
                        const auto d = euclidean(l, current[c]);
                        if (d < bestDistance) {
                            bestDistance = d;
                            best = c;
                        }
                    }
                    assignment[i] = best;
                    cost += double(bestDistance);
                }
                std::vector<LOCATION> next(k);
                std::vector<size_t> counts(k, 0);
                for (LOCATION& c : next)
                    makeZero(c);
                for (size_t i = 0; i < n; ++i) {
                    LloydsKMeansDetail::add(next[assignment[i]],
                                            LloydsKMeansDetail::location<GETTER>(items[indices[uint32_t(i)]]));
                    ++counts[assignment[i]];
                }
                for (size_t c = 0; c < k; ++c) {
                    if (normalisedCentres) {
                        if (ssdToZero(next[c]) > 0.0)
                            normalize(next[c]);
                    } else if (counts[c]) {
                        LloydsKMeansDetail::scale(next[c], 1.0f / float(counts[c]));
                    }
                }
                bool changed = false;
                for (size_t c = 0; c < k; ++c)
                    if (!(next[c] == current[c]))
                        changed = true;
                current.swap(next);
                if (!changed) {
                    converged = true;
                    break;
                }
            }
            const bool better = !haveBest || (converged && !bestConverged) ||
                                (converged == bestConverged && cost < bestCost);
            if (better) {
                haveBest = true;
                bestConverged = converged;
                bestCost = cost;
                bestCentres = current;
                bestAssignment = assignment;
            }
        }
        centres.clear();
        for (const LOCATION& c : bestCentres)
            centres.push_back(c);
        members.clear();
        members.resize(k);
        for (size_t i = 0; i < n; ++i)
            members[bestAssignment[i]].push_back(indices[uint32_t(i)]);
        return true;
    }

private:
    static double ssdToZero(const LOCATION& l) {
        LOCATION zero;
        makeZero(zero);
        return double(ssd(l, zero));
    }
};

} // namespace CV
} // namespace AR
