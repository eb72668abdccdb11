#include "NewRelocator/Benchmark/QSD4Extractor.h"

#include "NewRelocator/Describers.h"
#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/ImageProcessor.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

namespace {

template <bool ORIENTED>
struct Texts;
template <>
struct Texts<true> {
    static constexpr const char* constructor =
        "QSD4Extractor::QSD4Extractor(const NewRelocatorParams::QSD4ExtractorConfig& cfg)";
    static constexpr const char* outer = "QSD4Extractor::extract";
    static constexpr const char* inner = "QSD4Extractor::extract::getFeaturesCam";
    static constexpr const char* levels = "QSD4Extractor::extract - levels %zu";
    static constexpr const char* result = "QSD4Extractor returning %zu";
};
template <>
struct Texts<false> {
    static constexpr const char* constructor =
        "QSD4ExtractorUR::QSD4ExtractorUR(const NewRelocatorParams::QSD4ExtractorConfig& cfg)";
    static constexpr const char* outer = "QSD4ExtractorUR::extract";
    static constexpr const char* inner = "QSD4ExtractorUR::extract::getFeaturesCam";
    static constexpr const char* levels = "QSD4ExtractorUR::extract - levels %zu";
    static constexpr const char* result = "QSD4ExtractorUR returning %zu";
};

} // namespace

template <bool ORIENTED>
QSD4ExtractorT<ORIENTED>::QSD4ExtractorT(const NewRelocatorParams::QSD4ExtractorConfig& cfg)
    : config(cfg), detectorCfg(FastHarrisDetector::makeConfig(cfg, 1, cfg.nfeatures)),
      featureExtractor(std::make_unique<Relocator::FeatureExtractor>()) {
    detector = std::make_unique<AR::CV::FASTHarris>(detectorCfg);
    AR_LOG_DEBUG("%s", Texts<ORIENTED>::constructor);
}

template <bool ORIENTED>
QSD4ExtractorT<ORIENTED>::~QSD4ExtractorT() {
    featureExtractor.reset();
    detector.reset();
}

template <bool ORIENTED>
void QSD4ExtractorT<ORIENTED>::extract(const CV::Image8& image, ObservationList& observations) {
    const auto section = autoSection(Texts<ORIENTED>::outer);
    const auto pyramid = ImageProcessor::toImagePyramid8(image, 3);
    AR_LOG_DEBUG(Texts<ORIENTED>::levels, size_t(pyramid->numLevels()));
    Relocator::FeatureExtractor::FeatureCamVector features;
    {
        const auto inner = autoSection(Texts<ORIENTED>::inner);
        featureExtractor->getFeaturesCam(*pyramid, nullptr, *detector, false, ORIENTED, features);
    }
    observations.clear();
    observations.reserve(features.size());
    for (uint32_t i = 0; i < features.size(); ++i) {
        observations.push_back(observationOf(features[i]));
        if (config.nfeatures > 0 && observations.size() == size_t(config.nfeatures))
            break;
    }
    AR_LOG_VERBOSE(Texts<ORIENTED>::result, observations.size());
}

template class QSD4ExtractorT<true>;
template class QSD4ExtractorT<false>;

} // namespace NewRelocator
