/*
 * Watches how many stereo match attempts succeed and decides when a persistently low rate points
 * to bad stereo calibration rather than a local problem. Each accepted call to notifyMatchRate
 * updates two running averages, and a good average clears the stored failures and the failed
 * state. A bad average becomes a new failure when its pose is away from the stored ones, its left
 * and right images look alike, and its scene differs from the stored ones. Enough such failures
 * set mCalibrationFailed. Image likeness is judged from coarse brightness histograms, and a config
 * must be set before any of this runs.
 */
#include "VIO/StereoCalibFailDetection.h"

#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace VIO {

using AR::Common::Logger;

StereoImageStats::ImageStats::ImageStats(const AR::CV::Image8& image, const StereoCalibFailDetectConfig& config) {
    const int height = image.height(), width = image.width();
    // The margin is a fraction cut from each side, so 0.25 of a 480-row image keeps rows 120 to
    // 359. A margin of 0.5 or more leaves no region, and numPixels then becomes 0.
    const int rowStart = int(config.margin * float(height)), rowEnd = height - rowStart;
    const int colStart = int(config.margin * float(width)), colEnd = width - colStart;
    AR_ASSERT(rowEnd > rowStart);
    AR_ASSERT(colEnd > colStart);
    // Dividing by 64 matches the sampling of every 8th row and column below. A 640x480 image with
    // margin 0.25 gives 240 * 320 / 64 = 1200 samples.
    const int numPixels = rowEnd > rowStart && colEnd > colStart ? (rowEnd - rowStart) * (colEnd - colStart) / 64 : 0;
    AR_ASSERT(numPixels > 0);

    const unsigned char* pixels = image.pixels();
    const int stride = int(image.bufferSize()(0));
    double sum = 0.0;
    for (int r = rowStart; r < rowEnd; r += 8)
        for (int c = colStart; c < colEnd; c += 8)
            sum += pixels[r * stride + c];
    const float mean = numPixels > 0 ? float(sum / numPixels) : 0.0f;
    // Scaling the mean to 100 cancels overall brightness, so two exposures of one scene give
    // similar histograms.
    const float factor = 100.0f / mean;

    // A black (or empty) region has no scale: its histogram stays NaN, so
    // it is never alike to anything.
    if (!(mean > 0.0f) || !std::isfinite(factor)) {
        std::fill(std::begin(hist), std::end(hist), std::numeric_limits<float>::quiet_NaN());
    } else {
        for (int r = rowStart; r < rowEnd; r += 8)
            for (int c = colStart; c < colEnd; c += 8) {
                // A pixel equal to the mean scales to 100, and 100 * 16 / 255 = 6.27 puts it in
                // bin 6, whether the mean was 50 or 100.
                const float scaled = float(pixels[r * stride + c]) * factor * 16.0f / 255.0f;
                // Pixels far above the mean would land past the end of hist: with mean 10, a pixel
                // of 255 scales to 160. They are gathered in the last bin instead.
                const int bin = scaled >= float(NUM_BINS - 1) ? NUM_BINS - 1 : int(scaled);
                hist[bin] += 1.0f;
            }
        float sumSq = 0.0f;
        for (float h : hist)
            sumSq += h * h;
        // Unit length makes the dot product independent of image size. At least one pixel was
        // counted here, so sumSq is above zero.
        const float inv = 1.0f / std::sqrt(sumSq);
        for (float& h : hist)
            h *= inv;
    }

    if (Logger::getInstance().getLevel() >= Logger::INFO) {
        std::string text = "Image mean " + std::to_string(mean) + " normalizing factor " + std::to_string(factor) +
                           " histogram ";
        for (float h : hist)
            text += std::to_string(h) + " ";
        AR::Common::logMultilineString(text, Logger::INFO);
    }
}

float StereoImageStats::ImageStats::dot(const ImageStats& o) const {
    float d = 0.0f;
    for (int i = 0; i < NUM_BINS; ++i)
        d += hist[i] * o.hist[i];
    return d;
}

// For unit histograms without negative entries the dot product runs from 0 to 1, with 1 for the
// same shape. A NaN histogram makes the product NaN, and the comparison is then false.
bool StereoImageStats::ImageStats::imagesAreSimilar(const ImageStats& a, const ImageStats& b,
                                                    const StereoCalibFailDetectConfig& config) {
    return a.dot(b) > config.similarityThreshold;
}

// Unavailable images are skipped, so stats can hold fewer than two entries, and
// stereoPairIsSimilar then returns false.
StereoImageStats::StereoImageStats(const ImgPyramids& pyramids, const StereoCalibFailDetectConfig& config) {
    const int n = std::min(int(pyramids.numImgPyramids()), 2);
    for (int i = 0; i < n; ++i) {
        if (!AR_CHECK(pyramids.isAvailable(i))) continue;
        stats.push_back(ImageStats(pyramids.mImgPyrVector[uint32_t(i)]->level(0), config));
    }
}

bool StereoImageStats::stereoPairIsSimilar(const StereoCalibFailDetectConfig& config) const {
    if (!AR_CHECK(stats.size() == 2)) return false;
    return ImageStats::imagesAreSimilar(stats[0], stats[1], config);
}

// Every entry of a must have a similar entry at the same index in b, left with left and right with
// right. An empty a would count as similar, but notifyMatchRate stores a failure only after
// checking that it has two entries.
bool StereoImageStats::stereoImagesAreSimilar(const StereoImageStats& a, const StereoImageStats& b,
                                              const StereoCalibFailDetectConfig& config) {
    for (uint32_t i = 0; i < a.stats.size(); ++i) {
        if (i >= b.stats.size() || !ImageStats::imagesAreSimilar(a.stats[i], b.stats[i], config)) return false;
    }
    return true;
}

StereoCalibFailDetection::DebugLog::~DebugLog() {
    AR_LOG_DEBUG("StereoCalibFailDetection: numLowPoseQuality=%d", numLowPoseQuality);
    AR_LOG_DEBUG("StereoCalibFailDetection: numSuccess=%d", numSuccess);
    AR_LOG_DEBUG("StereoCalibFailDetection: numIndeterminate=%d", numIndeterminate);
    AR_LOG_DEBUG("StereoCalibFailDetection: numFailNearExistingFail=%d", numFailNearExistingFail);
    AR_LOG_DEBUG("StereoCalibFailDetection: numSimilarAppearanceToExistingFail=%d", numSimilarAppearanceToExistingFail);
    AR_LOG_DEBUG("StereoCalibFailDetection: numDissimilarStereoAppearance=%d", numDissimilarStereoAppearance);
    AR_LOG_DEBUG("StereoCalibFailDetection: maxFailuresSize=%d", maxFailuresSize);
    AR_LOG_DEBUG("StereoCalibFailDetection: numTimesNotifyFail=%d", numTimesNotifyFail);
}

// The pointer is kept, not a copy, so the config must outlive its use here. With null,
// notifyMatchRate and calibrateThresholds return early.
void StereoCalibFailDetection::setConfig(const StereoCalibFailDetectConfig* config) {
    mConfig = config;
    if (config && config->numFailuresRequired > MAX_FAILURES)
        AR_LOG_WARNING("StereoCalibFailDetect.numFailuresRequired %d exceeds the %d failure places held; using %d",
                       config->numFailuresRequired, MAX_FAILURES, MAX_FAILURES);
}

// Without the cap, a larger setting would ask for more failures than can be held. Dereferences
// mConfig, so callers check it first.
int StereoCalibFailDetection::failuresRequired() const {
    return std::min(mConfig->numFailuresRequired, int(MAX_FAILURES));
}

bool StereoCalibFailDetection::hasNearbyFailure(const SE3Pose& pose) const {
    const SE3Pose inv = pose.inverse();
    for (const StereoFailureDetection& f : mFailures) {
        // Equal poses give the identity, with zero angle and zero translation. Both limits must
        // hold, so turning far enough on the same spot counts as a new place.
        const SE3Pose rel = f.pose * inv;
        V3 axis;
        float angle = 0.0f;
        AR::Math::matrix2AxisAngle(rel.rotation().matrix(), axis, angle);
        const float degrees = angle * float(180.0 / M_PI);
        if (degrees < mConfig->nearbyAngleDegrees && AR::Math::length(rel.translation()) < mConfig->nearbyDistMoved)
            return true;
    }
    return false;
}

bool StereoCalibFailDetection::nearbySceneIsSimilar(const StereoImageStats& stats,
                                                    const StereoCalibFailDetectConfig& config) const {
    for (const StereoFailureDetection& f : mFailures)
        if (StereoImageStats::stereoImagesAreSimilar(f.stats, stats, config)) return true;
    return false;
}

void StereoCalibFailDetection::notifyMatchRate(int numAttempts, int numMatches, float poseScore,
                                               const ImgPyramids& pyramids, const SE3Pose& pose, EVENT event,
                                               const AR::CV::FullStereoCameraCalibration<float>&) {
    if (!AR_CHECK(mConfig)) return;
    if (!pyramids.isAvailable(0) || !pyramids.isAvailable(1)) return;
    const StereoCalibFailDetectConfig& cfg = *mConfig;
    // A weak pose score drops the sample before it can affect the averages, except for
    // EVENT_OUTSTATE_UPDATE, which skips this test.
    if (event != EVENT_OUTSTATE_UPDATE && poseScore < cfg.poseScoreThreshold) {
        ++mDebugLog.numLowPoseQuality;
        return;
    }
    const float a = cfg.smoothingFactor;
    // Exponential smoothing: with a factor of 0.1, an average of 50 and a new value of 100 give
    // 55. Both averages use the same weight, so they stay comparable.
    mAvgAttempts = a * float(numAttempts) + (1.0f - a) * mAvgAttempts;
    mAvgMatches = a * float(numMatches) + (1.0f - a) * mAvgMatches;

    const float good = mAvgAttempts * cfg.propMatchesWhenGoodThresh + float(cfg.numExtraMatchesWhenGood);
    if (mAvgMatches > good) {
        // Failures must build up without a good average in between; one good result discards them
        // all.
        mFailures.clear();
        if (mCalibrationFailed)
            AR_LOG_DEBUG("Stereo calibration appears good: %.2f matches > %.2f (%.2f match attempts)", mAvgMatches,
                         good, mAvgAttempts);
        mCalibrationFailed = false;
        ++mDebugLog.numSuccess;
        return;
    }
    // Placed after the good test so that a failed state can still recover, while no further
    // failures are gathered.
    if (mCalibrationFailed) return;

    // With 100 average attempts, a proportion of 0.3 and 5 fewer matches, the limit is 25. With 10
    // attempts it is -2, which no match count can fall to, so sparse data stays indeterminate.
    const float bad = mAvgAttempts * cfg.propMatchesWhenBadThresh - float(cfg.numFewerMatchesWhenBad);
    if (mAvgMatches > bad) {
        ++mDebugLog.numIndeterminate;
        return;
    }
    // Tested before the histograms are built, so standing still in a bad spot neither costs an
    // image pass nor counts twice.
    if (hasNearbyFailure(pose)) {
        ++mDebugLog.numFailNearExistingFail;
        return;
    }
    AR_LOG_WARNING("Poor stereo matching performance: running av. %.2f matches < %.2f (running av. %.2f match attempts)",
                   mAvgMatches, bad, mAvgAttempts);
    StereoImageStats stats(pyramids, cfg);
    if (!stats.stereoPairIsSimilar(cfg)) {
        AR_LOG_WARNING("Poor stereo matching is probably caused by camera occlusion, a very close scene, or an imaging error");
        ++mDebugLog.numDissimilarStereoAppearance;
        return;
    }
    if (nearbySceneIsSimilar(stats, cfg)) {
        AR_LOG_WARNING("Scene has similar appearance to a location where matching has failed previously");
        ++mDebugLog.numSimilarAppearanceToExistingFail;
        return;
    }
    const int required = failuresRequired();
    if (int(mFailures.size()) < required) {
        mFailures.push_back(StereoFailureDetection{pose, stats});
        mDebugLog.maxFailuresSize = std::max(mDebugLog.maxFailuresSize, int(mFailures.size()));
        AR_LOG_WARNING("Low stereo match rate in %d locations. Failure in %d locations may indicate bad calibration.",
                       int(mFailures.size()), required);
    }
    // Checked after the push, so the failure that completes the count raises the error in the same
    // call.
    if (int(mFailures.size()) == required) {
        AR_LOG_ERROR("Bad calibration detected in %d distinct locations", int(mFailures.size()));
        ++mDebugLog.numTimesNotifyFail;
        mCalibrationFailed = true;
    }
}

// Logs the averages and the two similarity values that the config thresholds are compared with, as
// tab-separated data for tuning. It leaves mFailures and the averages untouched.
void StereoCalibFailDetection::calibrateThresholds(const ImgPyramids& pyramids, const SE3Pose& pose, EVENT,
                                                   const AR::CV::FullStereoCameraCalibration<float>&) {
    if (!AR_CHECK(mConfig)) return;
    StereoImageStats stats(pyramids, *mConfig);
    mCalibrationSamples.push_back(StereoFailureDetection{pose, stats});
    const uint32_t count = mCalibrationSamples.size();
    // Picks the sample 199 places before the newest: with 250 samples, index 50. Taking the
    // maximum first keeps the unsigned subtraction from wrapping, so up to 200 samples the first
    // one is used.
    const StereoFailureDetection& older = mCalibrationSamples[std::max(count, 200u) - 200u];
    if (stats.stats.size() < 2 || older.stats.stats.empty()) return;
    AR_LOG_DEBUG("CALIBRATE_THRESH\t%f\t%f\t%f\t%f\t", mAvgAttempts, mAvgMatches,
                 older.stats.stats[0].dot(stats.stats[0]), stats.stats[0].dot(stats.stats[1]));
}

} // namespace VIO
