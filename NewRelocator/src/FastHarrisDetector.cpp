/*
 * Finds corner keypoints on several pyramid levels and turns them into observations with position,
 * size, octave and orientation, but no descriptor. The constructor prepares one detector per
 * level, each with its own share of the feature budget. detect walks from the coarsest level to
 * the finest, detects on the plain level, smooths it, and measures orientations on the result.
 * Refused settings leave no detectors, and detect then returns an empty list.
 */
#include "NewRelocator/FastHarrisDetector.h"

#include "NewRelocator/ImageProcessor.h"

#include "AR/CV/Image/FindOrientation.h"
#include "AR/Common/Logger.h"

#include "rapvis_cv.h"

#include <algorithm>

namespace NewRelocator {

AR::CV::FASTHarris::CONFIG FastHarrisDetector::makeConfig(const NewRelocatorParams::FastHarrisDetectorConfig& cfg,
                                                          int detectionLevels, int maxPoints) {
    AR::CV::FASTHarris::CONFIG c{};
    c.mode = 1;
    c.numLevels = detectionLevels;
    // The numbering runs in opposite directions: fastThreshold0 belongs to level 2 and
    // fastThreshold2 to level 0.
    c.fastThresholdLevel2 = cfg.fastThreshold0;
    c.fastThresholdLevel1 = cfg.fastThreshold1;
    c.fastThresholdLevel0 = cfg.fastThreshold2;
    c.harrisThreshold = cfg.harrisThreshold;
    c.maxPointsPerCell = -1;
    c.maxPoints = maxPoints;
    c.dynamicEnabled = true;
    c.lowSigma = 5;
    c.lowBarrier = 15;
    c.medSigma = 15;
    c.medBarrier = 25;
    c.highSigma = 40;
    c.highBarrier = 35;
    c.gradientOnLowerLevel = true;
    c.boostSparseCells = false;
    c.useStaticMask = false;
    return c;
}

FastHarrisDetector::FastHarrisDetector(const NewRelocatorParams::FastHarrisDetectorConfig& cfg) : config(cfg) {
    if (cfg.numLevels < 0 || cfg.numLevels > MAX_LEVELS || cfg.nfeatures < 0) {
        AR_LOG_ERROR("FastHarrisDetector refused: numLevels %d (0..%d), nfeatures %d (0 or more)", cfg.numLevels,
                     MAX_LEVELS, cfg.nfeatures);
        valid = false;
        return;
    }
    if (cfg.numLevels == 0)
        return;
    // Sized once before the loop, so the elements stay in place while detectors are built from
    // them.
    configs.resize(size_t(cfg.numLevels));
    int budget = cfg.nfeatures;
    for (int level = 0; level < cfg.numLevels; ++level) {
        // Each level gets 70% of what is left and passes on 30%: with nfeatures 1000, level 0 may
        // take 700 and level 1 may take 210. Fractions are cut off.
        configs[size_t(level)] = makeConfig(cfg, cfg.numLevels, int(double(budget) * 0.7));
        budget = int(double(budget) * 0.3);
        detectors.push_back(std::make_unique<AR::CV::FASTHarris>(configs[size_t(level)]));
    }
}

FastHarrisDetector::~FastHarrisDetector() = default;

void FastHarrisDetector::detect(const CV::Image8& image, ObservationList& observations) {
    const auto section = autoSection("FastHarrisDetector::detect");
    const int levels = int(detectors.size());
    observations.clear();
    if (levels == 0)
        return;
    const std::unique_ptr<AR::CV::ImagePyramid<unsigned char, 8>> pyramid =
        ImageProcessor::toImagePyramid8(image, levels + 1);
    // A level gives at most one keypoint per pixel and the pyramid holds fewer
    // than twice the image's pixels: a configured count beyond that only caps.
    const size_t pixels = size_t(std::max(image.width(), 0)) * size_t(std::max(image.height(), 0));
    observations.reserve(std::min(size_t(config.nfeatures), 2 * pixels));
    AR::CV::FASTHarris::STATS stats{};
    for (int L = levels - 1; L >= 0; --L) {
        AR::CV::FASTHarris& detector = *detectors[size_t(L)];
        AR_LOG_DEBUG("level %d max %d, %d ", L, configs[size_t(L)].maxPoints, configs[size_t(L)].numLevels);
        // The pyramid may have fewer levels than requested; levels it lacks are skipped.
        if (L >= pyramid->numLevels())
            continue;
        // Must come before the filter below, which overwrites the level in place.
        detector.detectOnLevel(*pyramid, unsigned(L), stats, false);
        const AR::CV::FASTHarris::KeypointCoordVector& keypoints = detector.getKeypoints();
        AR_LOG_DEBUG("level %d points %zu", L, size_t(keypoints.size()));
        CV::Image8& level = pyramid->level(L);
        // Detection ran on the unsmoothed level; orientations come from the smoothed one.
        if (level.pixels())
            rvsFilterGaussian3x3u8_v2(level.pixels(), uint32_t(level.width()), uint32_t(level.height()),
                                      uint32_t(level.stride()), level.pixels(), uint32_t(level.stride()), 0);
        // Level coordinates are scaled back to the full image: on level 2 the factor is 4, so
        // (30.5, 10) becomes (122, 40).
        const float factor = float(1 << L);
        for (uint32_t i = 0; i < keypoints.size(); ++i) {
            const AR::Math::Vec2F& kp = keypoints[i];
            int step = 0;
            // A keypoint without an orientation is dropped and does not count towards nfeatures.
            if (!AR::CV::OrientedFeatureExtractor::findOrientation(level, AR::Math::Vec2I(int(kp[0]), int(kp[1])),
                                                                   step, 3000))
                continue;
            auto o = std::make_unique<Observation>(IDGenerator::gen<Observation>());
            o->setPosPix(Observation::Vec2(kp[0] * factor, kp[1] * factor));
            o->setSize(8.0f * float(L + 1));
            o->setOctave(L);
            // The factor is 1/1024, so a full turn has 1024 steps and step 256 becomes 90 degrees.
            o->setOrientation(float(step) * 0.0009765625f * 360.0f);
            observations.push_back(std::move(o));
            // Stops the whole search, not just this level. Since coarse levels come first, it is
            // the finer ones that lose keypoints when the limit is reached. An nfeatures of 0
            // turns this stop off.
            if (config.nfeatures > 0 && observations.size() == size_t(config.nfeatures)) {
                AR_LOG_DEBUG("FastHarrisDetector returning %zu", observations.size());
                return;
            }
        }
    }
    AR_LOG_DEBUG("FastHarrisDetector returning %zu", observations.size());
}

} // namespace NewRelocator
