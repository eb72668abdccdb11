// What the stereo matcher reports: log lines, the outcome summary, the
// match-strength CSV and the debug pictures.
#include "VIO/Stereo.h"

#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace VIO {

// Counts the entries whose foundMatch() holds and logs them against the list size, so an empty
// list logs 0/0 without a division.
void Stereo::printMatchInfo(const char* label, const StereoFeatureMatchVector& matches) const {
    int found = 0;
    for (const StereoFeatureMatch& m : matches)
        found += m.foundMatch() ? 1 : 0;
    AR_LOG_DEBUG("VALIDATE_ONLINE: %s: Stereo matched %d/%d features.", label, found, int(matches.size()));
}

// Collects the depths of the matched features, then checks the detection count and the matched
// fraction in turn. It stops early when either is too low, otherwise it logs the median and one
// line per match.
void Stereo::printInitMatchInfo(const StereoFeatureMatchVector& matches) const {
    std::vector<float> depths;
    for (const StereoFeatureMatch& m : matches)
        if (m.foundMatch())
            depths.push_back(m.mDepthEst.depth);
    const int total = int(matches.size()), found = int(depths.size());
    // Returning here also keeps an empty list away from the division below.
    if (total < 20) {
        AR_LOG_DEBUG("STEREO_DEPTH: Too few features detected (%d). Find somewhere with more features!", total);
        return;
    }
    const float fraction = float(found) / float(total);
    AR_LOG_DEBUG("STEREO_DEPTH: %d/%d features have a stereo match", found, total);
    // There are two limits: 8 of 20 (0.40) logs the warning and still prints the depths, while 5
    // of 20 (0.25) logs it and returns.
    if (fraction < 0.45f) {
        AR_LOG_DEBUG("STEREO_DEPTH: Too few features matched (fraction %f < 0.45); possibly the calibration is bad "
                     "(epipolar lines are not aligned). Turn on FeatureDebugLogger::FEATURE_LOGGING to investigate.",
                     double(fraction));
        if (fraction < 0.3f)
            return;
    }
    if (!depths.empty()) {
        // nth_element puts the upper middle value at mid with nothing larger before it, so for an
        // even count the lower middle value is the maximum of the front part. Depths 4, 1, 3, 2
        // give mid 2, the values 3 and 2, and a median of 2.5.
        const size_t mid = depths.size() / 2;
        std::nth_element(depths.begin(), depths.begin() + long(mid), depths.end());
        float median = depths[mid];
        if (depths.size() % 2 == 0)
            median = 0.5f * (median + *std::max_element(depths.begin(), depths.begin() + long(mid)));
        AR_LOG_DEBUG("STEREO_DEPTH: Median depth %f", double(median));
    }
    for (const StereoFeatureMatch& m : matches)
        if (m.foundMatch())
            AR_LOG_INFO("STEREO_DEPTH: Depth=%f stdev=%f Pixel loc=(%f,%f)", double(m.mDepthEst.depth),
                        double(m.mDepthEst.depthStd), double(m.mKeypointCovRight.pix(0)),
                        double(m.mKeypointCovRight.pix(1)));
}

// Logs the totals when the statistics object is destroyed. Without tested points nothing is
// logged, which also keeps n from being a zero divisor.
Stereo::StereoDebugStats::~StereoDebugStats() {
    const int n = numPointsTested.load();
    if (n <= 0)
        return;
    auto pc = [n](int count) { return 100.0 * double(count) / double(n); };
    AR_LOG_DEBUG("Stereo numPointsTested=%d", n);
    AR_LOG_DEBUG("Stereo numMatched (should be 60-90 percent)=%d (%.2f percent)", numMatched.load(),
                 pc(numMatched.load()));
    const std::pair<const char*, int> fails[] = {
        {"TooWeak", numFailBecauseTooWeak.load()},
        {"Ambiguous", numFailBecauseAmbiguous.load()},
        {"InterpFailed", numFailBecauseInterpFailed.load()},
        {"FlatMax", numFailBecauseFlatMax.load()},
        {"CannotDistort", numFailBecauseCannotDistort.load()},
        {"CannotTriangulate", numFailBecauseCannotTriangulate.load()},
        {"PatchExtractFailed", numFailBecausePatchExtractFailed.load()},
    };
    for (const auto& f : fails)
        AR_LOG_DEBUG("Stereo numFailBecause%s=%d (%.2f percent)", f.first, f.second, pc(f.second));
    const int total = numSitesTotal.load(), outside = numSitesOutsideIm.load();
    const int projected = numEpipolarLineSitesProjected.load(), redundant = numSitesRedundent.load();
    // With 500 sites in total, 100 outside, 800 projected and 50 points, 400 sites were tested: 8
    // per point and 50 percent of the projected ones.
    const int tested = total - outside;
    AR_LOG_DEBUG("Stereo numSitesTested=%d Average=%f", tested, double(tested) / double(n));
    AR_LOG_DEBUG("Stereo numSitesTotal=%d Average=%f", total, double(total) / double(n));
    // The projected and total counts are separate from n, so the ratios over them need their own
    // zero guards.
    AR_LOG_DEBUG("Stereo numEpipolarLineSitesProjected=%d Success rate (percent of total epipolar line pixels)=%.2f "
                 "percent",
                 projected, projected ? 100.0 * double(tested) / double(projected) : 0.0);
    AR_LOG_DEBUG("Stereo numSitesRedundent=%d Prop of tested rate=%.2f percent", redundant,
                 projected ? 100.0 * double(redundant) / double(projected) : 0.0);
    AR_LOG_DEBUG("Stereo numSitesOutsideIm=%d Prop of epipolar line outside image=%.2f percent", outside,
                 total ? 100.0 * double(outside) / double(total) : 0.0);
}

// Looks at every tenth call and appends the number of positive inner samples, the two highest
// peaks and their distance. The profile 0, 3, 1, 5, 2, 4, 0 gives 5 positive samples, peaks 5 and
// 4, and gap 2.
void logResponsesForFindingThresholds(const MatchStrengthVector& profile) {
    static unsigned calls = 0;
    ++calls;
    if (calls % 10 != 0 || profile.size() <= 2)
        return;
    int positive = 0;
    float best = 0.0f, second = 0.0f;
    int bestIdx = -1, secondIdx = -1;
    // Both end samples are left out because a peak needs a neighbour on either side.
    for (uint32_t i = 1; i + 1 < profile.size(); ++i) {
        const float v = profile[i];
        if (v > 0.0f)
            ++positive;
        // The comparisons are strict, so a flat top of equal samples yields no peak; the negated
        // form also rejects NaN.
        if (!(v > profile[i - 1] && v > profile[i + 1] && v > 0.0f))
            continue;
        if (bestIdx < 0 || v > best) {
            // The former best moves down to second, which keeps the pair ordered whichever peak
            // comes first.
            second = best;
            secondIdx = bestIdx;
            best = v;
            bestIdx = int(i);
        } else if (secondIdx < 0 || v > second) {
            second = v;
            secondIdx = int(i);
        }
    }
    if (positive <= 4)
        return;
    // Appending: every line of the investigation is kept.
    AR::Common::OutFile* file = AR::Common::FileSystem::getInstance().openFileForWriting(
        AR::Common::Path("StereoMatchStrength.csv"), AR::Common::OS::FILE_MODE_APPEND);
    if (!file)
        return;
    // Two peaks cannot share an index, so a gap of 0 means that fewer than two were found.
    const int gap = (bestIdx >= 0 && secondIdx >= 0) ? std::abs(bestIdx - secondIdx) : 0;
    file->write(std::to_string(positive) + "," + std::to_string(best) + "," + std::to_string(second) + "," +
                std::to_string(gap) + "\n");
    AR::Common::OutFile::destroy(file);
}

} // namespace VIO
