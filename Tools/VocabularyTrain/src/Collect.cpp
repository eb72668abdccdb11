/*
 * Turns one image into unit-length descriptors for the clustering, through both extraction paths
 * of the relocaliser. The camera path runs first because its detector supplies the keypoints that
 * the database path then describes at three scales. Both results meet in one local list, which is
 * thinned to the limit and only then appended to the caller's vector.
 */
#include "VocabularyTrain/VocabularyTrain.h"

#include "Relocator/Config.h"
#include "Relocator/FeatureExtractor.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Image/ImageOps.h"

#include <algorithm>
#include <random>

namespace VocabularyTrain {

namespace {

// Scales by the inverse norm that the extractor stored with the feature, so the norm is not
// computed again here.
void appendUnit(const int8_t* descriptor, float invNorm, std::vector<UnitDescriptor>& out) {
    UnitDescriptor u;
    for (int k = 0; k < 36; ++k)
        u.v[k] = float(descriptor[k]) * invNorm;
    out.push_back(u);
}

} // namespace

Relocator::FeatureCamVector cameraFeatures(const AR::CV::Image8& image,
                                           AR::CV::FASTHarris::KeypointCoordVector* keypoints) {
    Relocator::Config_Vesk::Config_Relocator config;
    AR::CV::FASTHarris detector(config.KeypointDetector);
    Relocator::FeatureExtractor extractor;
    Relocator::FeatureExtractor::ImagePyramid pyramid;
    pyramid.setup(3, 0.5f, true, AR::CV::CamImageId());
    pyramid.setImage(image, false, AR::Common::MEMORY_ALIGNMENT_16);
    Relocator::FeatureCamVector out;
    // With fewer than three levels the result is empty and the caller's keypoints stay untouched,
    // so collectDescriptors then has no observations for the database path either.
    if (pyramid.numLevels() < 3)
        return out;
    extractor.getFeaturesCam(pyramid, nullptr, detector, true, true, out);
    // Read after the extraction, since that call is what runs the detector.
    if (keypoints)
        *keypoints = detector.getKeypoints();
    return out;
}

void collectDescriptors(const AR::CV::Image8& image, int maxDescriptors, uint32_t seed,
                        std::vector<UnitDescriptor>& out) {
    std::vector<UnitDescriptor> mine;
    // Camera path: every keypoint on levels 2, 1 and 0.
    AR::CV::FASTHarris::KeypointCoordVector keypoints;
    const Relocator::FeatureCamVector cam = cameraFeatures(image, &keypoints);
    for (const Relocator::FeatureCam& f : cam)
        appendUnit(f.descriptor, f.invNorm, mine);

    // Database path: the same keypoints as observations, at scales 1, 2/3 and 1/2.
    AR::Common::Vector<Relocator::IFeatureDatabase::MsgObsNew> messages;
    for (const AR::Math::Vec2F& kp : keypoints) {
        Relocator::IFeatureDatabase::MsgObsNew m;
        m.x = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(kp[0]);
        m.y = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(kp[1]);
        // The running index serves as point id, so each keypoint has its own: 0, 1, 2 and so on.
        m.pointId = messages.size();
        m.inlier = 1;
        messages.push_back(m);
    }
    const Relocator::IFeatureDatabase::MsgObsNewArrayView view(messages.data(), messages.size());
    Relocator::FeatureExtractor extractor;
    Relocator::MapPtIdIndicesMap indices;
    Relocator::FeatureDBVector db;
    AR::CV::Image8 twoThirds, half;
    // The observations keep their full-size pixel coordinates in all three calls; the scale
    // argument relates them to the smaller image. A scale whose resampling fails is left out.
    extractor.getFeaturesDB(image, view, 1.0f, 0, indices, db);
    if (AR::CV::ImageOps::downSampleThreeToTwo(image, twoThirds))
        extractor.getFeaturesDB(twoThirds, view, 0.66666698f, 1, indices, db);
    if (AR::CV::ImageOps::downScaleToHalf(image, half))
        extractor.getFeaturesDB(half, view, 0.5f, 2, indices, db);
    for (const Relocator::FeatureDB& f : db)
        appendUnit(f.descriptor, f.invNorm, mine);

    // Partial Fisher-Yates shuffle: of 3000 descriptors with a limit of 2400, step i swaps a
    // random one from i to 2999 into place i, and the first 2400 are kept without repeats. A limit
    // of 0 or less keeps all of them.
    if (maxDescriptors > 0 && mine.size() > size_t(maxDescriptors)) {
        std::mt19937 engine(seed);
        for (size_t i = 0; i < size_t(maxDescriptors); ++i) {
            const size_t j = i + size_t(engine() % uint32_t(mine.size() - i));
            std::swap(mine[i], mine[j]);
        }
        mine.resize(size_t(maxDescriptors));
    }
    out.insert(out.end(), mine.begin(), mine.end());
}

} // namespace VocabularyTrain
