// The describers of FAST/Harris keypoints:
// - QSD4Describer: oriented 36-byte descriptors from the first relocaliser's
//   feature extractor; it replaces the list by new observations (new ids;
//   level-1 keypoints first, as octave 0 and size 12, then level-0 ones as
//   octave 1 and size 16; other levels and keypoints near the border or
//   without an orientation are dropped).
// - PatchDescriber: the raw 8 x 8 grey block around each keypoint of the
//   full-resolution image; the list keeps its objects and order. A block that
//   would leave the image takes the edge pixels instead.
// Both read nothing of the parameters. One thread at a time per describer.
#pragma once

#include "NewRelocator/FeatureExtractor.h"

#include "Relocator/FeatureExtractor.h"

namespace NewRelocator {

class QSD4Describer : public virtual FeatureDescriber {
public:
    explicit QSD4Describer(const NewRelocatorParams& params);
    void describe(const CV::Image8& image, ObservationList& observations) override;

private:
    Relocator::FeatureExtractor extractor;
};

class PatchDescriber : public virtual FeatureDescriber {
public:
    explicit PatchDescriber(const NewRelocatorParams& params);
    void describe(const CV::Image8& image, ObservationList& observations) override;
};

// The observation of one described 36-byte feature record: a new identity,
// the descriptor bytes as they are (-1 is 255), the orientation step, octave
// trunc(scale) and size (scale + 1) * 8, the keypoint's pixel position.
ObservationUPtr observationOf(const Relocator::FeatureCam& feature);

} // namespace NewRelocator
