/*
 * Picks which visible map features to track, spreading them over the image while limiting the size
 * of the optimisation. FilteredFindVisibleFeat gathers all candidates first and then passes them
 * to the selector. The selector files them by position into a grid per camera, sorts each cell by
 * score, and repeatedly takes the best feature of a randomly drawn cell, together with the same
 * map feature in the other cameras. It stops once the trajectory lengths add up to the constraint
 * budget, or when draws keep landing on cameras with nothing left. The random generators start
 * from a fixed seed and run on from frame to frame.
 */
#include "New6DOF/FeatureSelection.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"

#include <algorithm>
#include <iterator>

namespace New6DOF {

// Draws evenly from 0 to n-1 by masking random bits and rejecting values that are too large, which
// avoids the bias of a modulo. For n = 6 the mask is 7, and a 6 or 7 is drawn again. For n of 0 or
// 1 it returns 0 without using up a random number.
uint32_t uniformDraw(std::mt19937& rng, uint32_t n) {
    if (n <= 1)
        return 0;
    unsigned w = 0;
    // The shift is done in 64 bits because w reaches 32 when n is above 2^31.
    while ((uint64_t(1) << w) < n)
        ++w;
    // Shifting a 32-bit value by 32 is undefined in C++, so the full mask is given separately.
    const uint32_t mask = w >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << w) - 1;
    // n is more than half of the masked range, so on average fewer than two draws are needed.
    for (;;) {
        const uint32_t v = uint32_t(rng()) & mask;
        if (v < n)
            return v;
    }
}

VisFeatFilter::VisFeatFilter(const New6DOFParams& p, const V2& imageSize)
    : params(p), bins(8, std::vector<Bin>(6)), scaleX(8.0f / imageSize(0)), scaleY(6.0f / imageSize(1)),
      rng(5489u) {}

Bin& VisFeatFilter::getBin(const VisibleFeature& feature) {
    // The finder keeps positions 8 pixels inside; clamped all the same.
    const int cx = std::max(0, std::min(numBinsX - 1, int(feature.pos(0) * scaleX)));
    const int cy = std::max(0, std::min(numBinsY - 1, int(feature.pos(1) * scaleY)));
    return bins[size_t(cx)][size_t(cy)];
}

// Finds the cell from the feature's position, so the position must not change after filing.
// Features are compared by pointer, and remove_if keeps the order of the rest, so the cell stays
// sorted.
void VisFeatFilter::removeFeat(const VisibleFeaturePtr& visFeat) {
    auto& cell = getBin(*visFeat).visFeat;
    const size_t size_before = cell.size();
    cell.erase(std::remove_if(cell.begin(), cell.end(), [&](const VisFeatPair& p) { return p.feature == visFeat; }),
               cell.end());
    if (!(cell.size() < size_before))
        AR::Common::logError("getBin(*visFeat).visFeat.size() < size_before", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    // By the number removed, so that the count always matches the cells.
    count -= int(size_before - cell.size());
}

void VisFeatFilter::clear() {
    for (auto& column : bins)
        for (Bin& b : column) b.visFeat.clear();
    // The random generator is not reset here, so each frame continues its sequence.
    count = 0;
}

std::unique_ptr<SelectFeatToTrack> SelectFeatToTrack::makeSelectFeatToTrack(const New6DOFParams& params,
                                                                            const Cameras& calibration) {
    return std::make_unique<SelectFeatToTrackToControlOptimizationSize>(params, calibration);
}

SelectFeatToTrackToControlOptimizationSize::SelectFeatToTrackToControlOptimizationSize(const New6DOFParams& p,
                                                                                       const Cameras& calibration)
    : params(p), rng(5489u) {
    for (uint32_t c = 0; c < calibration.size(); ++c)
        filters[calibration[c].getCamId()] =
            std::make_unique<VisFeatFilter>(p, calibration[c].getIntrinsics().getSize());
}

// Adds three parts: trajectory length up to 10 entries, the share of tracking left after outlier
// removals, and how recent the last entry is within 10 seconds. Five entries, 2 removals in 8
// tracks and an age of 2 s give 0.5 + 0.75 + 0.8 = 2.05. A feature never tracked gets 0 for the
// second part, which also avoids a division by zero; an empty trajectory counts as age 0.
float SelectFeatToTrackToControlOptimizationSize::score(const MapFeature& mf, TimeStamp frameTime) {
    const float n = float(mf.getTrajectory().size()), t = float(mf.numTracked), o = float(mf.numOutlierRemovals);
    const float age = mf.getTrajectory().empty() ? 0.0f : float(double(frameTime - mf.getTrajectory().back().first) * 1e-9);
    const float outliers = t == 0.0f ? 0.0f : std::max(1.0f - o / t, 0.0f);
    return std::min(n, 10.0f) / 10.0f + outliers + (1.0f - std::min(age, 10.0f) / 10.0f);
}

void SelectFeatToTrackToControlOptimizationSize::selectFeat(const VisibleFeatureSetAllCams& all,
                                                            VisibleFeatureSetAllCams& selected, TimeStamp frameTime,
                                                            TimeStamp mapTime) {
    // Collects the sightings of one map feature across cameras, so that choosing one of them can
    // bring in the others.
    AR::Common::FlatMap<int64_t, AR::Common::SmallVector<VisibleFeaturePtr, 2>> byId;
    for (const auto& entry : all) {
        auto f = filters.find(entry.first);
        if (f == filters.end()) {
            AR_REPORT("el != end()"); // the map lookup's own text
            continue;
        }
        if (!entry.second)
            continue;
        VisFeatFilter& filter = *f->second;
        filter.clear();
        for (const VisibleFeaturePtr& vf : entry.second->features) {
            const MapFeaturePtr mf = vf->mapFeat.lock();
            // The map feature may have been deleted since it was found visible; such candidates
            // are left out of both the grid and byId.
            if (!mf)
                continue;
            filter.getBin(*vf).visFeat.push_back({vf, score(*mf, frameTime)});
            ++filter.count;
            byId[mf->getId()].push_back(vf);
        }
        // Stable, so that ties come out the same in every run.
        for (auto& column : filter.bins)
            for (Bin& b : column) std::stable_sort(b.visFeat.begin(), b.visFeat.end());
    }

    int numConstraints = 0, fails = 0;
    AR::Common::FlatSet<int64_t> selectedIds;
    // The budget is tested after each pick, so the last one may overshoot it: at 95 of 100, a
    // feature with 20 trajectory entries brings the total to 115 and ends the loop.
    do {
        if (filters.empty())
            break;
        auto it = filters.begin();
        std::advance(it, uniformDraw(rng, uint32_t(filters.size())));
        VisFeatFilter& filter = *it->second;
        bool anyLeft = false; // the count always matches the cells; checked all the same
        for (const auto& column : filter.bins)
            for (const Bin& b : column) anyLeft = anyLeft || !b.visFeat.empty();
        if (filter.count <= 0 || !anyLeft) {
            filter.count = anyLeft ? filter.count : 0;
            // The fifth miss in a row ends the selection. With one of two cameras used up this
            // happens by chance once in 32 runs of five draws, so a few candidates can remain
            // unchosen.
            if (++fails > 4)
                break;
            continue;
        }
        Bin* bin = nullptr;
        // Ends because a non-empty cell was found above. Each non-empty cell is equally likely, so
        // a crowded cell gains no advantage over a sparse one.
        do {
            const uint32_t column = uniformDraw(filter.rng, uint32_t(filter.numBinsX));
            const uint32_t row = uniformDraw(filter.rng, uint32_t(filter.numBinsY));
            bin = &filter.bins[column][row];
        } while (bin->visFeat.empty());
        --filter.count;
        // The cells are sorted in ascending order, so the best remaining candidate is at the back
        // and can be popped cheaply.
        const VisibleFeaturePtr chosen = bin->visFeat.back().feature;
        bin->visFeat.pop_back();
        auto set = selected.find(it->first);
        if (set != selected.end() && set->second)
            set->second->addFeature(chosen);
        const MapFeaturePtr mf = chosen->mapFeat.lock();
        // The insert succeeds only the first time an id is chosen, so a map feature seen by two
        // cameras counts once towards the budget.
        if (mf && selectedIds.insert(mf->getId()).second) {
            numConstraints += int(mf->getTrajectory().size());
            for (const VisibleFeaturePtr& twin : byId[mf->getId()]) {
                if (twin->camIdx == chosen->camIdx)
                    continue;
                auto twinSet = selected.find(twin->camIdx);
                if (twinSet != selected.end() && twinSet->second)
                    twinSet->second->addFeature(twin);
                // The twin is already selected, so it is taken out of its own camera's grid to
                // keep it from being drawn again.
                auto twinFilter = filters.find(twin->camIdx);
                if (twinFilter != filters.end())
                    twinFilter->second->removeFeat(twin);
            }
        }
        fails = 0;
    } while (params.SWOptimization.maxTotalConstraints > numConstraints);

    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::WARNING)
        AR_LOG_DEBUG("Selected %zu of %zu visible features to track (%zu map feat). %d constraints",
                     selected.totalSize(), all.totalSize(), selected.totalMapFeat(mapTime), numConstraints);
}

std::unique_ptr<FindVisibleFeat> FindVisibleFeat::makeFindVisibleFeat(const New6DOFParams& params,
                                                                      const Cameras& calibration) {
    return std::make_unique<FilteredFindVisibleFeat>(params, calibration);
}

FilteredFindVisibleFeat::FilteredFindVisibleFeat(const New6DOFParams& params, const Cameras& c)
    : finder(params, c), selector(SelectFeatToTrack::makeSelectFeatToTrack(params, c)), calibration(c) {}

void FilteredFindVisibleFeat::findVisibleMapPoints(const Prediction& prediction, MapComponent& component,
                                                   VisibleFeatureSetAllCams& out, Masks& masks,
                                                   TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats,
                                                   PllForWorkerpool& pool) {
    // The set is reused from frame to frame. Clearing it also creates a set for each calibrated
    // camera that has none yet.
    allVisible.clear(calibration);
    finder.findVisibleMapPoints(prediction, component, allVisible, masks, debugInfo, stats, pool);
    // The selector uses this time only for the count in its debug message; it does not affect the
    // choice.
    const TimeStamp mapTime = component.maxInactiveTime(0);
    selector->selectFeat(allVisible, out, prediction.timestamp, mapTime);
}

} // namespace New6DOF
