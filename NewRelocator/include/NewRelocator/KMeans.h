// NewRelocator::LloydsKMeans: k clusters of observation descriptors by Lloyd's
// algorithm, restarted from random seeds, keeping the best restart (a converged
// one before an unconverged one, then the lower cost). The vocabulary clusters
// every tree node with it.
//
// Seeds are distinct items more than 1e-5 apart, found within numItems x 10
// retries each; ties in the assignment go to the lower cluster index;
// convergence is exact equality of the means with the centres. A cluster left
// without members keeps its centre. The assignment of each iteration runs on
// the shared worker pool (small passes inline), each item into its own slot; everything else runs
// on the calling thread, so results do not depend on the workers. Calls come
// from one thread at a time (the timing record is shared by all calls).
#pragma once

#include "NewRelocator/Descriptor.h"
#include "NewRelocator/Observation.h"
#include "NewRelocator/TimingKPI.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

namespace NewRelocator {

template <typename DESCRIPTOR, typename DIST_TYPE = float>
class LloydsKMeans {
public:
    using IndexVector = std::vector<uint32_t>;
    using DescriptorVector = std::vector<DESCRIPTOR>;

    // Positions nIndices of observations into k clusters. True with exactly k
    // centres and k member lists (of positions taken from nIndices); false for
    // no items, items without a descriptor of this class, no restart, or too
    // few distinct seeds (VERBOSE "Failed clustering %zu items into %zu clusters").
    static bool cluster(unsigned numAttempts, unsigned maxIterations, const std::vector<ObservationPtr>& observations,
                        const IndexVector& nIndices, unsigned k, DescriptorVector& clusterCenters,
                        std::vector<IndexVector>& clusters, bool normalizeClusterCenters, std::mt19937& engine);

    // Assignment passes of fewer distances run on the calling thread.
    static constexpr uint64_t MIN_PARALLEL_DISTANCES = 4096;
    static constexpr size_t ITEMS_PER_CLAIM = 64;

    // The process-wide timing record of the clustering.
    static TimingKPI& timing() {
        static TimingKPI tkpi;
        return tkpi;
    }

private:
    using Sum = AR::Math::Vector<float, DESCRIPTOR::Size>;
    struct Assignment {
        uint32_t cluster;
        DIST_TYPE distance;
    };
    struct Restart {
        DescriptorVector centers;
        std::vector<uint32_t> labels;
        std::vector<uint32_t> counts;
        DIST_TYPE cost = 0;
        bool converged = false;
    };
};

template <typename DESCRIPTOR, typename DIST_TYPE>
bool LloydsKMeans<DESCRIPTOR, DIST_TYPE>::cluster(unsigned numAttempts, unsigned maxIterations,
                                                  const std::vector<ObservationPtr>& observations,
                                                  const IndexVector& nIndices, unsigned k,
                                                  DescriptorVector& clusterCenters, std::vector<IndexVector>& clusters,
                                                  bool normalizeClusterCenters, std::mt19937& engine) {
    static bool first = true;
    TimingKPI& tkpi = timing();
    if (first) {
        tkpi.init(true);
        first = false;
    }
    // The trace of the last call only: kept over all calls it would grow
    // without bound (a vocabulary clusters every one of its nodes).
    tkpi.resetTrace();
    const TimingKPI::Section section = TimingKPI::autoSection(&tkpi, "LloydsKMeans::cluster");

    const size_t numItems = nIndices.size();
    if (numItems == 0) {
        AR_LOG_DEBUG("cluster() # indices 0");
        AR::Common::logError("nIndices.size() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    // Each item's descriptor, of this class, copied once into one block: the
    // passes then read contiguous memory instead of chasing observations.
    std::vector<DESCRIPTOR> items(numItems);
    for (size_t p = 0; p < numItems; ++p) {
        const uint32_t idx = nIndices[p];
        const DESCRIPTOR* d = nullptr;
        if (idx < observations.size() && observations[idx] && observations[idx]->getDescriptor())
            d = dynamic_cast<const DESCRIPTOR*>(observations[idx]->getDescriptor().get());
        if (!d) {
            AR::Common::logError("observations[nIndices[p]] has a descriptor of the clustered class", __FILE__,
                                 __PRETTY_FUNCTION__, __LINE__);
            return false;
        }
        items[p] = *d;
    }
    if (normalizeClusterCenters)
        AR::Common::logError("!normalizeClusterCenters", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // Without a restart there is no best assignment to hand out.
    if (numAttempts == 0) {
        AR::Common::logError("numAttempts > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    if (k == 0) {
        // Nothing to seed or assign: converged at once, with no clusters.
        clusterCenters.clear();
        clusters.clear();
        return true;
    }
    // k seeds need k distinct items: with fewer the seeding fails whatever is
    // drawn. Failing before the per-cluster storage is sized keeps a
    // configured cluster count of billions from sizing it.
    if (k > numItems) {
        AR_LOG_VERBOSE("Failed clustering %zu items into %zu clusters", numItems, size_t(k));
        return false;
    }

    std::vector<Assignment> assignment(numItems);
    // Byte sums below 2^24 are exact in float whatever the order: summed as
    // integers they give the same means, faster.
    constexpr bool byteElements =
        std::is_integral<typename DESCRIPTOR::Format>::value && sizeof(typename DESCRIPTOR::Format) == 1;
    const bool exactIntegerSums = byteElements && uint64_t(numItems) * 255u < (uint64_t(1) << 24);
    std::vector<uint32_t> integerSums(exactIntegerSums ? size_t(k) * DESCRIPTOR::Size : 0);
    // Waking the pool costs tens of microseconds: small passes run on this
    // thread (each item still writes only its own slot, so the result is the same).
    const AR::Common::WorkerPoolMultithreadMode mode = uint64_t(numItems) * k >= MIN_PARALLEL_DISTANCES
                                                           ? AR::Common::WORKERPOOL_MULTI_THREADED
                                                           : AR::Common::WORKERPOOL_SINGLE_THREADED;
    std::vector<Sum> sums(k);
    Restart best, current;
    for (unsigned attempt = 0; attempt < numAttempts; ++attempt) {
        // Seeds: positions into items.
        std::vector<size_t> seeds;
        {
            const TimingKPI::Section s = TimingKPI::autoSection(&tkpi, "LloydsKMeans::cluster::select_indices");
            std::uniform_int_distribution<size_t> draw(0, numItems - 1);
            for (unsigned i = 0; i < k; ++i) {
                size_t budget = numItems * 10;
                for (;;) {
                    const size_t rawIdx = numItems == 1 ? 0 : draw(engine);
                    AR_ASSERT(rawIdx < numItems);
                    bool rejected = false;
                    for (const size_t seed : seeds)
                        if (nIndices[rawIdx] == nIndices[seed] || !(items[rawIdx].distance(items[seed]) > 1e-5f))
                            rejected = true;
                    if (!rejected) {
                        seeds.push_back(rawIdx);
                        break;
                    }
                    if (budget == 0) {
                        AR_LOG_VERBOSE("Failed clustering %zu items into %zu clusters", numItems, size_t(k));
                        return false;
                    }
                    --budget;
                }
            }
        }
        current.centers.clear();
        for (const size_t seed : seeds)
            current.centers.push_back(items[seed]);
        current.labels.assign(numItems, 0);
        current.counts.assign(k, 0);
        current.cost = 0;
        current.converged = false;

        for (unsigned iteration = 0; iteration < maxIterations && !current.converged; ++iteration) {
            const TimingKPI::Section s = TimingKPI::autoSection(&tkpi, "LloydsKMeans::cluster::iter");
            for (unsigned c = 0; c < k; ++c) {
                current.counts[c] = 0;
                sums[c] = AR::Math::ZeroVector;
            }
            {
                const TimingKPI::Section a =
                    TimingKPI::autoSection(&tkpi, "LloydsKMeans::cluster::iter::find_closest_center");
                const DescriptorVector& centers = current.centers;
                // Workers claim blocks of items: one claim per item would make
                // the shared counter the bottleneck.
                const size_t blocks = (numItems + ITEMS_PER_CLAIM - 1) / ITEMS_PER_CLAIM;
                AR::Common::SharedPoolOfWorkerPool::dispatch(
                    [&](unsigned block) {
                        const size_t end = std::min(numItems, (size_t(block) + 1) * ITEMS_PER_CLAIM);
                        for (size_t p = size_t(block) * ITEMS_PER_CLAIM; p < end; ++p) {
                            Assignment b{0, centers[0].distance(items[p])};
                            for (unsigned c = 1; c < k; ++c) {
                                const DIST_TYPE d = centers[c].distance(items[p]);
                                if (b.distance > d)
                                    b = Assignment{c, d};
                            }
                            assignment[p] = b;
                        }
                    },
                    unsigned(blocks), mode);
            }
            current.cost = 0;
            if (exactIntegerSums) {
                std::fill(integerSums.begin(), integerSums.end(), 0u);
                for (size_t p = 0; p < numItems; ++p) {
                    const uint32_t c = assignment[p].cluster;
                    current.labels[p] = c;
                    ++current.counts[c];
                    uint32_t* sum = integerSums.data() + size_t(c) * DESCRIPTOR::Size;
                    for (int e = 0; e < DESCRIPTOR::Size; ++e)
                        sum[e] += uint32_t(items[p].data[e]);
                    current.cost += std::sqrt(assignment[p].distance);
                }
                for (unsigned c = 0; c < k; ++c)
                    for (int e = 0; e < DESCRIPTOR::Size; ++e)
                        sums[c][e] = float(integerSums[size_t(c) * DESCRIPTOR::Size + size_t(e)]);
            } else {
                for (size_t p = 0; p < numItems; ++p) {
                    const uint32_t c = assignment[p].cluster;
                    current.labels[p] = c;
                    ++current.counts[c];
                    sums[c] += items[p].data;
                    current.cost += std::sqrt(assignment[p].distance);
                }
            }
            bool converged = true;
            for (unsigned c = 0; c < k; ++c) {
                if (current.counts[c] == 0)
                    continue; // no mean: the centre stays
                sums[c] *= 1.0f / float(current.counts[c]);
                if (!(sums[c] == current.centers[c].data))
                    converged = false;
            }
            if (converged) {
                current.converged = true;
                break;
            }
            AR_ASSERT(current.centers.size() == k);
            for (unsigned c = 0; c < k; ++c)
                if (current.counts[c] != 0)
                    current.centers[c].setFromMathVector(sums[c]);
        }

        const bool better = attempt == 0 || (current.converged && !best.converged) ||
                            (current.converged == best.converged && current.cost < best.cost);
        if (better)
            std::swap(best, current);
    }

    clusterCenters = best.centers;
    clusters.assign(k, IndexVector());
    for (size_t p = 0; p < numItems; ++p)
        clusters[best.labels[p]].push_back(nIndices[p]);
    return true;
}

} // namespace NewRelocator
