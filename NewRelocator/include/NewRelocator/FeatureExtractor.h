// The stages that turn a grey image into observations: a FeatureDetector finds
// keypoints (observations without descriptors), a FeatureDescriber gives them
// descriptors, a FeatureExtractor does both in one call. FeatureExtractorCoupler
// makes an extractor from the FAST/Harris detector and a describer.
//
// A stage is used by one thread at a time; it replaces the caller's list.
#pragma once

#include "NewRelocator/NewRelocatorParams.h"
#include "NewRelocator/Observation.h"
#include "NewRelocator/Processor.h"

#include "AR/CV/Image/Image.h"

#include <memory>
#include <vector>

namespace NewRelocator {

namespace CV {
using Image8 = AR::CV::Image<unsigned char>;
}

using ObservationList = std::vector<ObservationUPtr>;

class FeatureDetector : public virtual Processor {
public:
    // Replaces the list by one observation per accepted keypoint.
    virtual void detect(const CV::Image8& image, ObservationList& observations) = 0;
};

class FeatureDescriber : public virtual Processor {
public:
    // Gives each observation it can describe a descriptor (and may rebuild the list).
    virtual void describe(const CV::Image8& image, ObservationList& observations) = 0;
};

class FeatureExtractor : public virtual Processor {
public:
    // Replaces the list by the frame's observations, each with its descriptor.
    virtual void extract(const CV::Image8& image, ObservationList& observations) = 0;
};

class FastHarrisDetector;
class QSD4Describer;
class PatchDescriber;

template <class FeatureDetector_, class FeatureDescriber_>
class FeatureExtractorCoupler : public FeatureExtractor {
public:
    explicit FeatureExtractorCoupler(const NewRelocatorParams& params);
    ~FeatureExtractorCoupler() override;

    // Detection then description, inside the section "FeatureExtractorCoupler::extract".
    void extract(const CV::Image8& image, ObservationList& observations) override;
    // The same record for the coupler, its detector and its describer.
    void setTimingKPI(const std::shared_ptr<TimingKPI>& kpi) override;

private:
    std::unique_ptr<FeatureDetector_> detector;
    std::unique_ptr<FeatureDescriber> describer;
};

extern template class FeatureExtractorCoupler<FastHarrisDetector, QSD4Describer>;
extern template class FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber>;

} // namespace NewRelocator
