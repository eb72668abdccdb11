// NewRelocator::FastHarrisDetector: one FAST/Harris detector per pyramid level,
// coarsest level first; every corner with a clear dominant orientation becomes
// an observation (position in level-0 pixels, size 8 (L + 1), octave L,
// orientation in degrees), up to the total feature count. No descriptors.
//
// A pyramid-level count outside 0 .. 8 or a negative feature count is refused
// when the detector is built (ERROR line): such a detector has no levels and
// finds nothing.
#pragma once

#include "NewRelocator/FeatureExtractor.h"

#include "AR/CV/FASTHarris.h"

#include <memory>
#include <vector>

namespace NewRelocator {

class FastHarrisDetector : public FeatureDetector {
public:
    static constexpr int MAX_LEVELS = 8;

    explicit FastHarrisDetector(const NewRelocatorParams::FastHarrisDetectorConfig& cfg);
    ~FastHarrisDetector() override;

    void detect(const CV::Image8& image, ObservationList& observations) override;

    // False when the configuration was refused.
    bool isValid() const { return valid; }
    const std::vector<AR::CV::FASTHarris::CONFIG>& levelConfigs() const { return configs; }

    // The FAST/Harris configuration the relocaliser's stages use, for one
    // level budget and a number of detection levels.
    static AR::CV::FASTHarris::CONFIG makeConfig(const NewRelocatorParams::FastHarrisDetectorConfig& cfg,
                                                 int detectionLevels, int maxPoints);

private:
    std::vector<std::unique_ptr<AR::CV::FASTHarris>> detectors;
    NewRelocatorParams::FastHarrisDetectorConfig config;
    // Each detector keeps a reference to its element: sized once, never resized.
    std::vector<AR::CV::FASTHarris::CONFIG> configs;
    bool valid = true;
};

} // namespace NewRelocator
