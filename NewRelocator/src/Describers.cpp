/*
 * Turns detected keypoints into observations that carry descriptors. FeatureExtractorCoupler runs
 * a detector and then a describer over the same list. QSD4Describer passes positions and octaves
 * to an extractor and rebuilds the list from the features it returns, while PatchDescriber keeps
 * the observations and attaches an 8x8 block of grey values to each.
 */
#include "NewRelocator/Describers.h"

#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/ImageProcessor.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstring>

namespace NewRelocator {

// Builds a new observation with a fresh id, so nothing links it to the detected one it came from.
// The size follows the detector's rule of 8 pixels per level: scale 2 gives (2 + 1) * 8 = 24.
ObservationUPtr observationOf(const Relocator::FeatureCam& feature) {
    auto descriptor = std::make_unique<QSD4Descriptor>();
    std::memcpy(descriptor->data.data(), feature.descriptor, 36);
    auto o = std::make_unique<Observation>(IDGenerator::gen<Observation>());
    o->setOrientation(float(feature.orientation));
    o->setOctave(int(feature.scale));
    o->setSize((feature.scale + 1.0f) * 8.0f);
    o->setPosPix(Observation::Vec2(feature.x, feature.y));
    o->setDescriptor(IDescriptorUPtr(std::move(descriptor)));
    return o;
}

QSD4Describer::QSD4Describer(const NewRelocatorParams&) { AR_LOG_DEBUG("QSD4Describer(param)"); }

void QSD4Describer::describe(const CV::Image8& image, ObservationList& observations) {
    const auto section = autoSection("FastHarrisDetector::describe");
    const auto pyramid = ImageProcessor::toImagePyramid8(image, 3);
    Relocator::FeatureExtractor::KeypointCoordVector keypoints;
    std::vector<int> levels;
    levels.reserve(observations.size());
    // Positions and levels are parallel lists: entry i of both describes the same observation.
    for (const ObservationUPtr& o : observations) {
        keypoints.push_back(AR::Math::Vec2F(o->getPosPix()[0], o->getPosPix()[1]));
        levels.push_back(o->getOctave());
    }
    AR_LOG_DEBUG("getFeaturesCamFromKeypoints");
    Relocator::FeatureExtractor::FeatureCamVector features;
    {
        const auto inner = autoSection("QSD4Describer::extract::getFeaturesCamFromKeypoints");
        extractor.getFeaturesCamFromKeypoints(*pyramid, nullptr, keypoints, levels, features);
    }
    AR_LOG_DEBUG("getFeaturesCamFromKeypoints done");
    // The old observations are destroyed here, so pointers and ids taken before describe no longer
    // apply. The new count is that of the returned features, not of the keypoints passed in.
    observations.clear();
    observations.reserve(features.size());
    for (uint32_t i = 0; i < features.size(); ++i)
        observations.push_back(observationOf(features[i]));
    AR_LOG_DEBUG("QSD4Describer returning %zu", observations.size());
}

namespace {

// The first column (row) of the 8x8 block around a coordinate: the coordinate
// + 0.5 - 4 truncated toward zero. Held within [-8, size] first, which clamps
// to the same edge pixels, so that no coordinate (NaN, infinities, values no
// int holds) is converted or summed out of an int's range; NaN takes the
// first edge.
int blockStart(float coordinate, int size) {
    // A coordinate of 100.3 gives 96.8 and the block 96 to 103. A coordinate of 2 gives -1.5,
    // hence a start of -1, and the caller repeats the edge pixel for the part outside.
    double v = double(coordinate) + 0.5 - 4.0;
    if (!(v >= -8.0))
        v = -8.0;
    if (v > double(size))
        v = double(size);
    return int(v);
}

} // namespace

PatchDescriber::PatchDescriber(const NewRelocatorParams&) { AR_LOG_DEBUG("PatchDescriber(param)"); }

void PatchDescriber::describe(const CV::Image8& image, ObservationList& observations) {
    const auto section = autoSection("PatchDescriber::describe");
    const int w = image.width(), h = image.height();
    const int stride = image.bufferSize()(0);
    for (const ObservationUPtr& o : observations) {
        auto patch = std::make_unique<PATCHDescriptor>();
        // An image without pixels still yields a descriptor for each observation, with its data
        // left as constructed.
        if (image.pixels() && w > 0 && h > 0) {
            const int col0 = blockStart(o->getPosPix()[0], w);
            const int row0 = blockStart(o->getPosPix()[1], h);
            for (int r = 0; r < 8; ++r) {
                // Clamping each row and column repeats the border pixels, so a block near or
                // beyond the edge never reads outside the image.
                const int row = std::min(std::max(row0 + r, 0), h - 1);
                for (int c = 0; c < 8; ++c) {
                    const int col = std::min(std::max(col0 + c, 0), w - 1);
                    // The patch is stored row by row; the image is stepped by its buffer width,
                    // which may exceed w.
                    patch->data[8 * r + c] = image.pixels()[size_t(row) * size_t(stride) + size_t(col)];
                }
            }
        }
        o->setDescriptor(IDescriptorUPtr(std::move(patch)));
    }
    AR_LOG_DEBUG("PatchDescriber returning %zu", observations.size());
}

template <class FeatureDetector_, class FeatureDescriber_>
FeatureExtractorCoupler<FeatureDetector_, FeatureDescriber_>::FeatureExtractorCoupler(
    const NewRelocatorParams& params)
    : detector(std::make_unique<FeatureDetector_>(params.fastHarrisDetector)),
      describer(std::make_unique<FeatureDescriber_>(params)) {}

template <class FeatureDetector_, class FeatureDescriber_>
FeatureExtractorCoupler<FeatureDetector_, FeatureDescriber_>::~FeatureExtractorCoupler() {
    AR_LOG_DEBUG("~FeatureExtractorCoupler");
    describer.reset();
    detector.reset();
}

template <class FeatureDetector_, class FeatureDescriber_>
void FeatureExtractorCoupler<FeatureDetector_, FeatureDescriber_>::extract(const CV::Image8& image,
                                                                           ObservationList& observations) {
    const auto section = autoSection("FeatureExtractorCoupler::extract");
    // The detector fills the list that the describer reads, so the order is fixed. The describer
    // may replace the observations, so only the list after both steps is final.
    detector->detect(image, observations);
    describer->describe(image, observations);
    AR_LOG_DEBUG("FeatureExtraorCoupler::extract number of features: %zu", observations.size());
}

// Passes the timing object on to both parts, so that their sections are recorded with those of the
// coupler.
template <class FeatureDetector_, class FeatureDescriber_>
void FeatureExtractorCoupler<FeatureDetector_, FeatureDescriber_>::setTimingKPI(
    const std::shared_ptr<TimingKPI>& kpi) {
    Processor::setTimingKPI(kpi);
    detector->setTimingKPI(kpi);
    describer->setTimingKPI(kpi);
}

// The template bodies are defined in this source file, so other sources can link only these
// pairings; a new pair needs its own line.
template class FeatureExtractorCoupler<FastHarrisDetector, QSD4Describer>;
template class FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber>;

} // namespace NewRelocator
