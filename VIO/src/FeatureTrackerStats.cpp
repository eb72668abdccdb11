// The tracker's per-camera, per-level counts and their texts.
#include "VIO/FeatureTracker.h"

#include "AR/Common/Logger.h"

namespace VIO {

FeatureTracker::STATS& FeatureTracker::STATS::operator=(const STATS& o) {
    if (this == &o)
        return *this;
    numInliers = o.numInliers;
    numMatches = o.numMatches;
    numInputFeatures = o.numInputFeatures;
    numTrackingAttempts = o.numTrackingAttempts;
    // The codes are atomics, which have no copy assignment, so each goes through a load and a
    // store. Relaxed order keeps each value whole, but the set is no single snapshot if another
    // thread is still counting. prepared is not copied and keeps what this object had.
    for (int r = 0; r < FeatureTrackStats::NUM_RETCODES; ++r)
        numRetCodes[r].store(o.numRetCodes[r].load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// prepared is dereferenced here, so it must be set before the first reset.
void FeatureTracker::STATS::reset() {
    numInliers = numMatches = numInputFeatures = numTrackingAttempts = 0;
    for (std::atomic<int>& n : numRetCodes) n.store(0, std::memory_order_relaxed);
    prepared->reinit(false);
}

FeatureTracker::STATS& FeatureTracker::STATS::operator+=(const STATS& o) {
    numInliers += o.numInliers;
    numMatches += o.numMatches;
    numInputFeatures += o.numInputFeatures;
    numTrackingAttempts += o.numTrackingAttempts;
    // fetch_add keeps any increment another thread makes to this object during the sum.
    for (int r = 0; r < FeatureTrackStats::NUM_RETCODES; ++r)
        numRetCodes[r].fetch_add(o.numRetCodes[r].load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// A zero denominator gives an empty string and a negative one gives 0 percent. 30 of 120 in
// parentheses gives " (25.000000 percent) ", with the outer spaces included, so callers join it
// directly.
std::string FeatureTracker::STATS::fractionAsPercent(int numerator, int denominator, bool inParentheses) {
    if (denominator == 0)
        return "";
    const float percent = denominator < 0 ? 0.0f : 100.0f * float(numerator) / float(denominator);
    return inParentheses ? " (" + std::to_string(percent) + " percent) " : " " + std::to_string(percent) + " percent ";
}

std::string FeatureTracker::STATS::to_string() const {
    std::string text = "numInputFeatures=" + std::to_string(numInputFeatures) +
                       " num tracking attempts=" + std::to_string(numTrackingAttempts) +
                       fractionAsPercent(numTrackingAttempts, numInputFeatures, true) + "\n";
    // When the two agree, the SUCCESS line from the loop below already shows the number.
    if (numMatches != numWith(FeatureTrackStats::SUCCESS))
        text += "numMatches=" + std::to_string(numMatches) + fractionAsPercent(numMatches, numInputFeatures, true) +
                "\n";
    if (numInliers > 0)
        text += "numInliers=" + std::to_string(numInliers) + "\n";
    // Codes that never occurred get no line. A count of 12 with 48 input features and 24 attempts
    // reads 25 percent, then 50 percent.
    for (int r = 0; r < FeatureTrackStats::NUM_RETCODES; ++r) {
        const int k = numWith(TRACK_RETCODE(r));
        if (k > 0)
            text += FeatureTrackStats::trackRetCodeToString(TRACK_RETCODE(r)) + ": " + std::to_string(k) +
                    fractionAsPercent(k, numInputFeatures, true) + " of tracked feat: " +
                    fractionAsPercent(k, numTrackingAttempts, false) + "\n";
    }
    return text;
}

void FeatureTracker::StatsAllLevels::reset(int n) {
    // A negative n would become a huge size in the unsigned cast, so it counts as zero levels.
    resize(uint32_t(n < 0 ? 0 : n));
    for (STATS& s : *this) s.reset();
}

FeatureTracker::StatsAllLevels& FeatureTracker::StatsAllLevels::operator+=(const StatsAllLevels& o) {
    // Only levels present on both sides are summed: adding 5 levels to 3 changes levels 0 to 2 and
    // ignores the rest.
    for (uint32_t l = 0; l < size() && l < o.size(); ++l) (*this)[l] += o[l];
    return *this;
}

std::string FeatureTracker::StatsAllLevels::to_string(const std::string& name) const {
    std::string text;
    for (uint32_t l = 0; l < size(); ++l)
        text += "=====\nLevel " + std::to_string(l) + ":" + name + "\n" + (*this)[l].to_string();
    return text;
}

} // namespace VIO
