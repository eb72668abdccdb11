/*
 * Turns the keypoints of one camera image into descriptors tied to a keyframe and appends them to
 * the frame's feature list. A factory picks one of three strategies: NCC descriptors built from
 * location and keyframe alone, vector descriptors computed from a rotated image patch, or
 * descriptors attached to relocator observations. Where an orientation has to be estimated, it
 * comes from a blurred copy of the image kept in the extractor, so two frames must not go through
 * one extractor at the same time. The latter two strategies drop a keypoint that fails, count it
 * by outcome and hand the counts to the statistics once per frame.
 */
#include "New6DOF/DescriptorExtractor.h"

#include "New6DOF/DebugDraw.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OrnelTypePool.h"
#include "NewRelocator/FeatureExtractor.h"
#include "NewRelocator/Observation.h"
#include "rapvis_cv.h"
#include "rapvis_desc.h"

#include <cmath>

namespace New6DOF {

namespace {

// Orientations arrive as an index with 1024 steps to the full turn; index 256 gives 256 *
// 0.0061359 = 1.5708, a quarter turn.
constexpr float kIndexToRadians = 0.0061359233f; // 2 pi / 1024

// The values index ExtractionCounters, which is initialised with four zeros, so a new outcome
// needs a new counter slot and a new line in recordCounters.
enum Outcome { SUCCESS = 0, MARGIN_FAIL = 1, ORIENTATION_FAIL = 2, EXTRACT_FAIL = 3 };

// Never destroyed, like the map-feature pool: a feature given back after the
// statics are gone still gives its descriptor back.
AR::Common::SmartTypePool<NCCDescriptor>& nccDescriptorPool() {
    static auto* pool = new AR::Common::SmartTypePool<NCCDescriptor>("NCCDescriptor");
    return *pool;
}

PointWithSqrtInfo locationOf(const AR::Math::Vec2F& pix, const AR::CV::FrameId& frameId) {
    PointWithSqrtInfo loc;
    loc.pix = pix;
    loc.frameId = frameId;
    return loc;
}

// Does nothing without a debug image, so callers need not check for one.
void markRejected(FrameDebugInfoPtr debugImage, const AR::Math::Vec2F& p) {
    if (debugImage)
        drawPlus(*debugImage, p, AR::CV::Pixel24{{128, 0, 0}});
}

// Call this once per frame, when the counts are final: it adds one sample per outcome, zeros
// included.
void recordCounters(const ExtractionCounters& counters, TrackerCoreStatistics& statistics) {
    statistics.performanceStats.addStat("DescriptorExtractSuccess", float(counters[SUCCESS]));
    statistics.performanceStats.addStat("DescriptorExtractOriFail", float(counters[ORIENTATION_FAIL]));
    statistics.performanceStats.addStat("DescriptorExtractExtractFail", float(counters[EXTRACT_FAIL]));
    statistics.performanceStats.addStat("DescriptorExtractMarginFail", float(counters[MARGIN_FAIL]));
}

void logExtracted(const ExtractedFeatOneFrame& features) {
    AR_LOG_VERBOSE("Extracted %zu features", size_t(features.descriptors.size()));
}

} // namespace

// Returns true only if the blurred copy is complete. An image without pixels, a failed allocation
// or a nonzero return from the filter gives false, and blurred may then still hold an earlier
// frame, so callers must test the result before reading it.
bool blurInto(const AR::CV::Image8& image, AR::CV::Image8& blurred) {
    if (!image.pixels() || !blurred.allocPixels(image.size(), AR::Common::MEMORY_ALIGNMENT_16, false) ||
        !blurred.pixels())
        return false;
    return rvsFilterGaussian3x3u8_v2(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                                     uint32_t(image.stride()), blurred.pixels(), uint32_t(blurred.stride()), 0) == 0;
}

// The ncc flag wins over useNewRelocatorDescriptor. nrParams matters only for the relocator
// extractor and is ignored by the other two.
std::unique_ptr<DescriptorExtractor> DescriptorExtractor::makeDescriptorExtractor(
    const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams, bool ncc) {
    if (ncc)
        return std::make_unique<NCCDescriptorExtractor>(params);
    if (params.Descriptor.useNewRelocatorDescriptor)
        return std::make_unique<NewReloFeatureExtracterOneFrame>(params, nrParams);
    return std::make_unique<OrientedVectorFeatureExtracterOneFrame>(params);
}

void NCCDescriptorExtractor::extractDescriptorsOneFrame(const AR::CV::Image8& /*image*/, const KeyframePtr& keyframe,
                                                        const Points2& keypoints,
                                                        std::vector<ObservationUPtr>& /*nrKeypoints*/,
                                                        const AR::CV::FrameId& frameId,
                                                        ExtractedFeatOneFrame& features,
                                                        FrameDebugInfoPtr /*debugImage*/,
                                                        TrackerCoreStatistics& /*statistics*/) {
    // Nothing can be rejected here: N keypoints append exactly N descriptors, in the same order,
    // and no counters are recorded.
    for (const AR::Math::Vec2F& k : keypoints)
        features.descriptors.push_back(
            DescriptorPtr(nccDescriptorPool().constructNewObject(locationOf(k, frameId), keyframe)));
}

void OrientedVectorFeatureExtracterOneFrame::extractDescriptorsOneFrame(
    const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints,
    std::vector<ObservationUPtr>& /*nrKeypoints*/, const AR::CV::FrameId& frameId, ExtractedFeatOneFrame& features,
    FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics) {
    getFeaturesCam(image, keyframe, keypoints, 1.0f, frameId, features, debugImage, statistics);
    logExtracted(features);
}

// Takes each keypoint through orientation, rotated patch and descriptor, stopping at the first
// step that fails. Every keypoint ends in exactly one counter, so the four counts add up to the
// number of keypoints.
void OrientedVectorFeatureExtracterOneFrame::getFeaturesCam(const AR::CV::Image8& image, const KeyframePtr& keyframe,
                                                            const Points2& keypoints, float scale,
                                                            const AR::CV::FrameId& frameId,
                                                            ExtractedFeatOneFrame& features,
                                                            FrameDebugInfoPtr debugImage,
                                                            TrackerCoreStatistics& statistics) {
    ExtractionCounters counters = {0, 0, 0, 0};
    // Without a blurred copy of this image no keypoint has an orientation
    // (the copy of an earlier frame must not stand in).
    const bool blurred = blurInto(image, blurredImage);
    for (const AR::Math::Vec2F& k : keypoints) {
        // Rounds to the nearest pixel: (10.6, 20.4) at scale 1 samples around (11, 20). The
        // descriptor still stores the unrounded, unscaled k as its location.
        const AR::Math::Vec2I p(int(std::lround(k(0) * scale)), int(std::lround(k(1) * scale)));
        int a = 0;
        Outcome outcome = SUCCESS;
        AR::CV::OrientedFeatureExtractor::Patch patch;
        int8_t values[VectorDescriptor::LENGTH];
        if (!blurred ||
            !AR::CV::OrientedFeatureExtractor::findOrientation(blurredImage, p, a,
                                                               params.Descriptor.orientationEstThreshold)) {
            outcome = ORIENTATION_FAIL;
        } else {
            // The lookup table depends on the row stride of the image it reads, so it is rebuilt
            // when the stride changes and reused while frames keep the same layout.
            if (rotationLUT.stride != blurredImage.bufferSize()(0))
                rotationLUT.setup(blurredImage.bufferSize()(0));
            // Sampling with -a turns the patch back by its own orientation, so the descriptor
            // values do not change with the rotation of the camera in the image plane.
            if (!rotationLUT.copyRotated(blurredImage, p, patch, -a)) {
                outcome = MARGIN_FAIL;
            } else {
                // The descriptor function needs somewhere to write the norm; only its return value
                // and the 36 values are used here.
                uint32_t norm = 0;
                outcome = rvsDescriptor17x17u8To36s8(patch.pixels(), values, &norm) == 0 ? SUCCESS : EXTRACT_FAIL;
            }
        }
        ++counters[outcome];
        if (outcome == SUCCESS) {
            const float angle = float(a) * kIndexToRadians;
            // Without useOrientation the angle is left empty rather than set to zero, which keeps
            // "no orientation" apart from a true angle of 0. The patch has been rotated in either
            // case.
            features.descriptors.push_back(std::make_shared<VectorDescriptor>(
                locationOf(k, frameId), keyframe, values,
                params.Descriptor.useOrientation ? std::optional<float>(angle) : std::nullopt));
        } else {
            markRejected(debugImage, k);
        }
    }
    recordCounters(counters, statistics);
}

NewReloFeatureExtracterOneFrame::NewReloFeatureExtracterOneFrame(
    const New6DOFParams& p, std::shared_ptr<NewRelocator::NewRelocatorParams> relocatorParams)
    : DescriptorExtractor(p), nrParams(std::move(relocatorParams)) {
    if (!nrParams)
        AR::Common::logError("nrParams", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    AR::Common::logError("0 && \"Must link to OpenCV to use NewRelocator feature extractors\"", __FILE__,
                         __PRETTY_FUNCTION__, __LINE__);
}

NewReloFeatureExtracterOneFrame::~NewReloFeatureExtracterOneFrame() = default;

// Observations supplied by the caller are used as they are, and keypoints are then ignored. Only
// an empty nrKeypoints makes the extractor build its own from keypoints. Successful entries are
// moved out of nrKeypoints, which leaves null pointers behind in the caller's vector.
void NewReloFeatureExtracterOneFrame::extractDescriptorsOneFrame(
    const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints,
    std::vector<ObservationUPtr>& nrKeypoints, const AR::CV::FrameId& frameId, ExtractedFeatOneFrame& features,
    FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics) {
    ExtractionCounters counters = {0, 0, 0, 0};
    if (nrKeypoints.empty())
        getFeaturesFromAnyKeypoints(image, keyframe, keypoints, 1.0f, frameId, features, counters, debugImage,
                                    statistics);
    else
        getFeaturesFromNRKeypoints(nrKeypoints, image, keyframe, frameId, features, counters, debugImage, statistics);
    logExtracted(features);
}

// Wraps plain keypoints in observations with size 1, octave 0 and an estimated orientation, then
// passes them on. The observations vector is local, but those that get a descriptor live on inside
// it.
void NewReloFeatureExtracterOneFrame::getFeaturesFromAnyKeypoints(
    const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints, float scale,
    const AR::CV::FrameId& frameId, ExtractedFeatOneFrame& features, ExtractionCounters& counters,
    FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics) {
    const bool blurred = blurInto(image, blurredImage);
    std::vector<ObservationUPtr> observations;
    for (const AR::Math::Vec2F& k : keypoints) {
        // The cast drops the fraction, so (10.6, 20.4) at scale 1 looks for the orientation at
        // (10, 20).
        const AR::Math::Vec2I p(int(k(0) * scale), int(k(1) * scale));
        int a = 0;
        if (!blurred ||
            !AR::CV::OrientedFeatureExtractor::findOrientation(blurredImage, p, a,
                                                               params.Descriptor.orientationEstThreshold)) {
            // Counted here because the keypoint never reaches getFeaturesFromNRKeypoints, which
            // adds to the same counters and records them. With 10 keypoints, 3 lost here and 1
            // lost there, the statistics get 6 successes and 4 extraction failures.
            ++counters[EXTRACT_FAIL];
            continue;
        }
        auto o = std::make_unique<NewRelocator::Observation>(NewRelocator::IDGenerator::gen<NewRelocator::Observation>());
        o->setSize(1.0f);
        o->setOctave(0);
        o->setPosPix(k);
        o->setOrientation(float(a) * kIndexToRadians);
        observations.push_back(std::move(o));
    }
    getFeaturesFromNRKeypoints(observations, image, keyframe, frameId, features, counters, debugImage, statistics);
}

void NewReloFeatureExtracterOneFrame::getFeaturesFromNRKeypoints(
    std::vector<ObservationUPtr>& observations, const AR::CV::Image8& image, const KeyframePtr& keyframe,
    const AR::CV::FrameId& frameId, ExtractedFeatOneFrame& features, ExtractionCounters& counters,
    FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics) {
    // With no describer the observations stay as they came; those without a descriptor are then
    // rejected below.
    if (describer)
        describer->describe(image, observations);
    for (ObservationUPtr& entry : observations) {
        // Null entries are tolerated and counted, but have no position to mark in the debug image.
        if (!entry || !entry->getDescriptor()) {
            ++counters[EXTRACT_FAIL];
            if (entry)
                markRejected(debugImage, entry->getPosPix());
            continue;
        }
        // Ownership passes from the vector to the descriptor. The entry is null from here on, so a
        // second pass over the same vector would count it as a failure.
        std::shared_ptr<NewRelocator::Observation> obs(std::move(entry));
        features.descriptors.push_back(
            std::make_shared<NewReloDescriptor>(locationOf(obs->getPosPix(), frameId), keyframe, obs));
        ++counters[SUCCESS];
    }
    recordCounters(counters, statistics);
}

} // namespace New6DOF
