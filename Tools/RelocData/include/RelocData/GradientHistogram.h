// The stand-in of the learned 128-float descriptor (DLNET) for tests and
// tools: at each FAST/Harris keypoint, the 16 x 16 patch around it as 4 x 4
// cells of 8 gradient-orientation bins weighted by gradient magnitude,
// normalised to length 1 (values in [0, 1]). Deterministic, upright. Never
// part of headtrackdsp.
#pragma once

#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/FeatureExtractor.h"

#include <memory>

namespace RelocData {

// The descriptor of the patch centred at (x, y) (rounded); false when the
// patch and its gradient border leave the image. strength is the mean
// gradient magnitude over the patch.
bool gradientHistogram(const AR::CV::Image8& image, float x, float y, NewRelocator::DLNETDescriptor& out,
                       float& strength);

// Keypoints of the FAST/Harris detector with the descriptor above; the
// response of each observation is its patch's strength.
class GradientHistogramExtractor : public NewRelocator::FeatureExtractor {
public:
    explicit GradientHistogramExtractor(const NewRelocator::NewRelocatorParams& params);
    void extract(const AR::CV::Image8& image, NewRelocator::ObservationList& observations) override;

private:
    std::unique_ptr<NewRelocator::FastHarrisDetector> detector;
};

} // namespace RelocData
