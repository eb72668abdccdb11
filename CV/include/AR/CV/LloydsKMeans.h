// AR::CV::LloydsKMeans: k clusters of items by Lloyd's algorithm, for small
// geometric sets (the views of a map feature, clustered by camera position).
// Items are read through GETTER (a LOCATION per item); LOCATION provides, by
// argument-dependent lookup, makeZero, euclidean, ssd, operator== and
// normalize.
//
// Each restart seeds k centres from distinct items more than 1e-5 apart
// (squared), each drawn as floor(engine() * N / (maxValue + 1)), at most
// 10 N draws a centre; then assigns items (index order, ties to the lower
// centre) and recomputes the centres (member sums scaled to unit length with
// normalised centres, means otherwise; an empty cluster becomes zero) until
// nothing changes or the iterations run out. A converged restart beats an
// unconverged one, then the strictly lower summed distance wins. Pure, one
// caller per engine.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Random.h"
#include "AR/Common/Vector.h"

#include <cstddef>
#include <limits>
#include <vector>

namespace AR {
namespace CV {

template <typename ITEM, typename LOCATION, typename GETTER>
class LloydsKMeans {
public:
    using IndexVector = Common::Vector<unsigned>;

    // True with k centres and, per cluster, its members' positions in
    // indices (ascending); false when the seeds cannot be found.
    static bool cluster(unsigned numRestarts, unsigned maxIterations, const std::vector<ITEM>& items,
                        const IndexVector& indices, size_t k, std::vector<LOCATION>& centres,
                        std::vector<std::vector<unsigned>>& members, bool normalised, Common::RandEngine& engine) {
        const size_t N = indices.size();
        if (k == 0 || k > N) {
            AR_LOG_ERROR("Failed clustering %zu items into %zu clusters", N, k);
            return false;
        }
        GETTER get;
        bool haveBest = false, bestConverged = false;
        double bestCost = 0;
        std::vector<unsigned> assignment(N), bestAssignment;
        std::vector<LOCATION> current(k), bestCentres;
        for (unsigned restart = 0; restart < numRestarts; ++restart) {
            std::vector<size_t> chosen;
            for (size_t c = 0; c < k; ++c) {
                bool found = false;
                for (size_t draw = 0; draw < 10 * N && !found; ++draw) {
                    const size_t r = size_t(double(engine()) * double(N) / (double(engine.maxValue()) + 1.0));
                    bool distinct = true;
                    for (size_t q : chosen)
                        distinct = distinct && q != r &&
                                   float(ssd(get(items[indices[uint32_t(q)]]), get(items[indices[uint32_t(r)]]))) > 1e-5f;
                    if (distinct) {
                        chosen.push_back(r);
                        current[c] = get(items[indices[uint32_t(r)]]);
                        found = true;
                    }
                }
                if (!found) {
                    AR_LOG_ERROR("Failed clustering %zu items into %zu clusters", N, k);
                    return false;
                }
            }
            bool converged = false;
            double cost = 0;
            for (unsigned iter = 0; iter < maxIterations && !converged; ++iter) {
                cost = 0;
                for (size_t i = 0; i < N; ++i) {
                    const LOCATION& p = get(items[indices[uint32_t(i)]]);
                    unsigned best = 0;
                    double bestDistance = std::numeric_limits<double>::infinity();
                    for (size_t c = 0; c < k; ++c) {
                        const double d = double(euclidean(p, current[c]));
                        if (d < bestDistance) {
                            bestDistance = d;
                            best = unsigned(c);
                        }
                    }
                    assignment[i] = best;
                    cost += bestDistance;
                }
                converged = true;
                for (size_t c = 0; c < k; ++c) {
                    LOCATION sum;
                    makeZero(sum);
                    size_t n = 0;
                    for (size_t i = 0; i < N; ++i)
                        if (assignment[i] == c) {
                            sum = sum + get(items[indices[uint32_t(i)]]);
                            ++n;
                        }
                    LOCATION centre = sum;
                    if (n == 0) {
                        makeZero(centre);
                    } else if (normalised) {
                        LOCATION zero;
                        makeZero(zero);
                        if (ssd(centre, zero) > 0)
                            normalize(centre);
                    } else {
                        centre = centre * (1.0f / float(n));
                    }
                    converged = converged && centre == current[c];
                    current[c] = centre;
                }
            }
            if (!haveBest || (converged && !bestConverged) || (converged == bestConverged && cost < bestCost)) {
                haveBest = true;
                bestConverged = converged;
                bestCost = cost;
                bestAssignment = assignment;
                bestCentres = current;
            }
        }
        centres = bestCentres;
        members.assign(k, std::vector<unsigned>());
        for (size_t i = 0; i < N; ++i) members[bestAssignment[i]].push_back(indices[uint32_t(i)]);
        return haveBest;
    }
};

} // namespace CV
} // namespace AR
