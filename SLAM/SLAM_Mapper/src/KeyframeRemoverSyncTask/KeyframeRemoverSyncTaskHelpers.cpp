/*
 * Holds the per-point and per-keyframe data behind keyframe scoring. ScaleHistogram counts
 * distances on a logarithmic axis, where each observation raises a window of bins, and scores an
 * observation by the smallest counter in its window. MapPointData joins it with the angular
 * histogram and remembers which observations were entered and by which keyframe. Its lists stay
 * parallel only if each remembered observation is also passed to updateHistogram, in the same
 * order. retrieveScores must follow an update before the scores are read.
 */
#include "SLAM/Mapper/KeyframeRemoverSyncTaskHelpers.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {

ScaleHistogram::ScaleHistogram(Config_Vesk& config)
    : mCoverageScaleFactor(config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.ScaleHistogram.coverageScaleFactor),
      mBinFactor(config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.ScaleHistogram.binFactor) {
    applyConfiguration();
}

// Replaces unusable settings by defaults: a factor of 1 or less would make the bin width zero or
// negative and its inverse useless.
void ScaleHistogram::applyConfiguration() {
    if (mBinFactor < 1 || mBinFactor > NUM_BINS) {
        AR_LOG_ERROR("ScaleHistogram::applyConfiguration(): binFactor %d outside 1 .. %d, using 1", int(mBinFactor),
                     NUM_BINS);
        mBinFactor = 1;
    }
    if (!(mCoverageScaleFactor > 1.f) || !std::isfinite(mCoverageScaleFactor)) {
        AR_LOG_ERROR("ScaleHistogram::applyConfiguration(): coverageScaleFactor %f not above 1, using 1.8",
                     double(mCoverageScaleFactor));
        mCoverageScaleFactor = 1.8f;
    }
    if (mBinFactor == 1) {
        mWindowLow = mWindowHigh = 0;
    } else {
        // An even factor gives a window of that many bins: 4 covers -2 to 1.
        mWindowLow = -(mBinFactor >> 1);
        mWindowHigh = (mBinFactor >> 1) - 1;
    }
    // A full window spans twice the logarithm of the coverage factor. With 1.8 and 4 bins the
    // width is 2 * 0.588 / 4 = 0.294.
    mBinWidth = 2.f * std::log(mCoverageScaleFactor) / float(mBinFactor);
    mInverseBinWidth = 1.f / mBinWidth;
}

void ScaleHistogram::clear() {
    for (int32_t& c : mCounts) c = 0;
    mObservationBins.clear();
    mObservationScales.clear();
}

// Rounds the logarithmic distance from the minimum to the nearest bin and shifts it so that the
// window of the minimum starts at bin 1. With coverage 1.8 and 4 bins, the minimum itself gets
// centre 3 and window 1 to 4; twice the minimum gives 0.693 / 0.294 = 2.36, so centre 5 and window
// 3 to 6.
int32_t ScaleHistogram::centreBin(float scale) const {
    if (!(scale > 0.f) || !std::isfinite(scale))
        return NO_BIN;
    const float x = (std::log(scale) - mLogMinimum) * mInverseBinWidth;
    const float r = x - std::floor(x) > 0.5f ? std::ceil(x) : std::floor(x);
    // Kept as a float until it is range checked, since converting an outsized value to an integer
    // would be undefined.
    const float c = r + float(mBinFactor >> 1) + 1.f;
    // Far outside the counters (a scale far below the minimum): no bin either.
    if (!(c > -float(NUM_BINS)) || !(c < 2.f * float(NUM_BINS)))
        return NO_BIN;
    return int32_t(c);
}

void ScaleHistogram::count(int32_t centre) {
    if (centre == NO_BIN)
        return;
    for (int32_t k = mWindowLow; k <= mWindowHigh; ++k) {
        const int32_t bin = centre + k;
        if (bin >= 0 && bin < NUM_BINS)
            ++mCounts[bin];
    }
}

namespace {
// The smallest positive, finite scale of the list, or +infinity.
float smallestScale(const AR::Common::Vector<float>& scales, float start) {
    float m = start;
    for (float s : scales)
        if (s > 0.f && std::isfinite(s) && s < m)
            m = s;
    return m;
}
} // namespace

void ScaleHistogram::buildHistogram(const AR::Common::Vector<float>& scales) {
    for (int32_t& c : mCounts) c = 0;
    mObservationScales.clear();
    mObservationBins.clear();
    countAll(scales, smallestScale(scales, INFINITY), false);
}

// The minimum is taken over earlier and new scales together. If it falls, only the new scales are
// binned against it; counts made before stay in place.
void ScaleHistogram::incrementHistogram(const AR::Common::Vector<float>& scales) {
    if (scales.empty())
        return;
    countAll(scales, smallestScale(mObservationScales, smallestScale(scales, INFINITY)), true);
}

void ScaleHistogram::countAll(const AR::Common::Vector<float>& scales, float minimum, bool keepScales) {
    if (scales.empty())
        return;
    // Without a usable scale the old minimum stays; none of the scales gets a bin in that case.
    if (std::isfinite(minimum))
        mLogMinimum = std::log(minimum);
    for (float s : scales) {
        const int32_t c = centreBin(s);
        count(c);
        // NO_BIN is stored as well, so that scores keep the positions of the scales passed in.
        mObservationBins.push_back(c);
        if (keepScales)
            mObservationScales.push_back(s);
    }
}

void ScaleHistogram::retrieveScores(AR::Common::Vector<float>& scores) const {
    if (mObservationBins.empty())
        return;
    scores.resize(mObservationBins.size());
    for (uint32_t i = 0; i < mObservationBins.size(); ++i) {
        const int32_t c = mObservationBins[i];
        if (c == NO_BIN) {
            scores[i] = 1.f;
            continue;
        }
        // Only observations whose windows span this one's whole window count:
        // the smallest counter of the window.
        int32_t least = 1000;
        bool counted = false;
        for (int32_t k = mWindowLow; k <= mWindowHigh; ++k) {
            const int32_t bin = c + k;
            if (bin >= 0 && bin < NUM_BINS) {
                // Two equal scales raise the same bins and both score 2. With windows 1 to 4 and 3
                // to 6, bins 3 and 4 hold 2 but the others 1, so both score 1. The starting value
                // caps a score at 1000.
                least = std::min(least, mCounts[bin]);
                counted = true;
            }
        }
        scores[i] = counted ? float(std::max(1, least)) : 1.f; // a window beyond the counters: itself
    }
}

namespace KeyframeRemoverSyncTaskHelpers {

MapPointData::MapPointData(Config_Vesk& config) : scaleHistogram(config) { clear(); }

// Leaves pendingCameraCentres alone; scorePoints empties that list after entering it.
void MapPointData::clear() {
    scoresStale = true;
    numIncrements = 0;
    seenObservations.clear();
    scaleHistogram.clear();
    angularHistogram.clear();
    scaleScores.clear();
    angularScores.clear();
    keyframeIds.clear();
}

void MapPointData::reach(uint32_t id) {
    if (seenObservations.size() < id + 1)
        seenObservations.resize(id + 1);
}

// Only asks, without marking: the caller must follow with rememberObservation, or the same
// observation is new again next time.
bool MapPointData::isNewObservation(ObservationUniqueId id) {
    reach(id.get());
    return !seenObservations.isBitSet(id.get());
}

void MapPointData::rememberObservation(ObservationUniqueId id, KeyframeId::UniqueId keyframe) {
    reach(id.get());
    seenObservations.setBit(id.get());
    keyframeIds.push_back(keyframe);
}

// Both lists describe the same observations in the same order, so a difference in length would
// shift the scores against keyframeIds.
void MapPointData::updateHistogram(const AR::Common::Vector<float>& distvals,
                                   const AR::Common::Vector<AR::Math::Vec3F>& veclist) {
    if (distvals.size() != veclist.size())
        AR_REPORT("distvals.size() == veclist.size()");
    scaleHistogram.incrementHistogram(distvals);
    angularHistogram.incrementHistogram(veclist);
    ++numIncrements;
    scoresStale = true;
}

void MapPointData::retrieveScores() {
    // The histograms leave their output untouched when they are empty, so without clearing, the
    // scores from before a clear() would remain.
    scaleScores.clear();
    angularScores.clear();
    scaleHistogram.retrieveScores(scaleScores);
    angularHistogram.retrieveScores(angularScores);
    scoresStale = false;
}

void KeyframeData::changeHighInfoObservns(int delta) {
    numHighInfoObservns += delta;
    if (numHighInfoObservns < 0)
        AR_REPORT("numHighInfoObservns >= 0");
}

void KeyframeData::changeLowInfoObservns(int delta) {
    numLowInfoObservns += delta;
    if (numLowInfoObservns < 0)
        AR_REPORT("numLowInfoObservns >= 0");
}

} // namespace KeyframeRemoverSyncTaskHelpers
} // namespace Mapper
} // namespace SLAM
