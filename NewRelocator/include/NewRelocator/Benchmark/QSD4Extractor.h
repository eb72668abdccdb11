// NewRelocator::QSD4Extractor and NewRelocator::QSD4ExtractorUR: 36-byte
// observations in one pass of the first relocaliser's feature extractor: one
// FAST/Harris detection on the full-resolution image of a 3-level pyramid, then
// every keypoint described on the half-resolution level (octave 0, size 12)
// and afterwards on the full-resolution one (octave 1, size 16), up to the
// feature count. Level 2 is never described. QSD4Extractor turns each patch to
// its dominant orientation (steps 0 .. 1023); the upright QSD4ExtractorUR does
// not (orientation 0). Within a level the keypoints come in row order, so the
// budget cut is the same on every run. One thread at a time per extractor.
#pragma once

#include "NewRelocator/FeatureExtractor.h"

#include "AR/CV/FASTHarris.h"
#include "Relocator/FeatureExtractor.h"

#include <memory>

namespace NewRelocator {

template <bool ORIENTED>
class QSD4ExtractorT : public virtual FeatureExtractor {
public:
    explicit QSD4ExtractorT(const NewRelocatorParams::QSD4ExtractorConfig& cfg);
    ~QSD4ExtractorT() override;
    void extract(const CV::Image8& image, ObservationList& observations) override;

    const AR::CV::FASTHarris::CONFIG& detectorConfig() const { return detectorCfg; }

private:
    NewRelocatorParams::QSD4ExtractorConfig config;
    AR::CV::FASTHarris::CONFIG detectorCfg;
    std::unique_ptr<AR::CV::FASTHarris> detector;
    std::unique_ptr<Relocator::FeatureExtractor> featureExtractor;
};

class QSD4Extractor : public QSD4ExtractorT<true> {
public:
    using QSD4ExtractorT<true>::QSD4ExtractorT;
};

class QSD4ExtractorUR : public QSD4ExtractorT<false> {
public:
    using QSD4ExtractorT<false>::QSD4ExtractorT;
};

extern template class QSD4ExtractorT<true>;
extern template class QSD4ExtractorT<false>;

} // namespace NewRelocator
