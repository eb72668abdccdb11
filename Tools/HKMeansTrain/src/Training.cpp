/*
 * Turns grey frames into a vocabulary file in stages. renderFrames or readFrames supplies the
 * images, makeExtractor picks the extractor for the kind, and collect files each frame's
 * observations under a keyframe of its own. train then selects the vocabulary class and has
 * buildAndSave build, save and reload it. The TrainingSet is the state passed between stages: its
 * map holds the observations, and its list points into that map. The same kind has to go to
 * makeExtractor and to train, because the tree is built from the descriptors the extractor
 * produced.
 */
#include "HKMeansTrain/Training.h"

#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/Describers.h"
#include "NewRelocator/FastHarrisDetector.h"
#include "RelocData/GradientHistogram.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace HKMeansTrain {

using namespace NewRelocator;

// Names match exactly, including case. An unknown name leaves kind as it was, so a caller's
// default survives.
bool parseKind(const std::string& name, Kind& kind) {
    if (name == "qsd4")
        kind = Kind::QSD4;
    else if (name == "patch")
        kind = Kind::PATCH;
    else if (name == "dlnet")
        kind = Kind::DLNET;
    else
        return false;
    return true;
}

std::string vectorFileName(Kind kind) {
    return kind == Kind::QSD4 ? "hk_trained_qsd4.bin" : kind == Kind::PATCH ? "hk_trained_patch.bin" : "hk_trained_dlnet.bin";
}

std::vector<AR::CV::Image8> renderFrames(int count, int width, int height) {
    std::vector<AR::CV::Image8> frames;
    AR::SceneGen::RigConfig config;
    config.width = width;
    config.height = height;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    AR::SceneGen::Renderer renderer;
    // A rig or renderer that cannot be set up gives an empty vector, the same answer as a frame
    // that fails later.
    if (!AR::SceneGen::makeRig(config, rig) || !renderer.init(rig, config, 2))
        return frames;
    const AR::SceneGen::Scene scene = AR::SceneGen::defaultScene(0.1);
    // The body at the room's centre looking along +x, turned about the vertical.
    const AR::SceneGen::Mat3 lookAlongX(0, 0, 1, -1, 0, 0, 0, -1, 0);
    for (int i = 0; i < count; ++i) {
        // Steps evenly without repeating the first view: 8 frames are 45 degrees apart and the
        // last stands at 315.
        const double yaw = 2.0 * M_PI * double(i) / double(count);
        const AR::SceneGen::Mat3 turn(std::cos(yaw), -std::sin(yaw), 0, std::sin(yaw), std::cos(yaw), 0, 0, 0, 1);
        // turn is applied after lookAlongX, so it rotates about the room's vertical axis, not one
        // of the body's. The position drifts too: yaw 0 gives (0.3, 0, 1.4) and yaw 90 degrees
        // gives (0, 0, 1.5).
        const AR::Math::SE3<double> body(
            AR::Math::SO3<double>(turn * lookAlongX, AR::Math::detail::NoEnforce()),
            AR::SceneGen::Vec3(0.3 * std::cos(3.0 * yaw), 0.3 * std::sin(2.0 * yaw), 1.4 + 0.1 * std::sin(yaw)));
        AR::SceneGen::CameraFrame frame;
        // One failed frame discards those already rendered, so a caller gets either count frames
        // or none.
        if (!renderer.render(scene, body, 0, frame))
            return {};
        frames.push_back(frame.image);
    }
    return frames;
}

// Appends to frames without clearing it. After a failure, the images read before the bad path are
// still in it.
bool readFrames(const std::vector<std::string>& paths, std::vector<AR::CV::Image8>& frames) {
    for (const std::string& path : paths) {
        AR::CV::Image8 image;
        // A missing file fails at once instead of through the reader's retries.
        if (!std::ifstream(path).good() ||
            !AR::CV::ImageIO::readImageConvertToLuminance(AR::Common::Path(path), image, 1)) {
            AR_LOG_ERROR("HKMeansTrain: cannot read the image %s", path.c_str());
            return false;
        }
        frames.push_back(image);
    }
    return true;
}

std::unique_ptr<FeatureExtractor> makeExtractor(Kind kind, const NewRelocatorParams& params) {
    if (kind == Kind::QSD4)
        return std::make_unique<QSD4Extractor>(params.qsd4Extractor);
    if (kind == Kind::DLNET)
        return std::make_unique<RelocData::GradientHistogramExtractor>(params);
    // PATCH is the remaining kind; it pairs a separate corner detector with a patch describer.
    return std::make_unique<FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber>>(params);
}

void collect(FeatureExtractor& extractor, const std::vector<AR::CV::Image8>& frames, TrainingSet& set) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const UUID keyframeId(std::make_pair(uint64_t(i + 1), uint64_t(0)));
        const KeyframeUPtr& keyframe = set.map.createAddKeyframe(keyframeId);
        set.keyframes.push_back(keyframeId);
        ObservationList observations;
        extractor.extract(frames[i], observations);
        for (ObservationUPtr& o : observations) {
            // From here on only the reference returned by the map is used, not o. The keyframe and
            // the set's list must both refer to the observation the map holds.
            const ObservationUPtr& stored = set.map.addObservation(o);
            keyframe->addObservation(stored);
            set.observations.push_back(stored.get());
        }
    }
}

namespace {

// One body serves the three vocabulary classes. The steps run from cheapest failure to last proof:
// build, check the tree, save, then load the file into a second object.
template <typename VOCABULARY>
bool buildAndSave(const Options& options, const TrainingSet& set) {
    NewRelocatorParams params;
    params.hkmeans.initMethod = 3; // nothing at construction
    params.hkmeans.clusterSize = options.k;
    params.hkmeans.maxLevel = options.maxLevel;
    VOCABULARY vocabulary(params);
    vocabulary.build(set.observations, options.k);
    // Tested before saving, so a useless tree is never written to options.out.
    if (vocabulary.getRoot().children.empty() || vocabulary.getDescriptorType() == DescriptorType::BASE) {
        AR_LOG_ERROR("HKMeansTrain: the vocabulary of %zu observations is only a root (type %u)",
                     set.observations.size(), unsigned(vocabulary.getDescriptorType()));
        return false;
    }
    if (!vocabulary.save(AR::Common::Path(options.out))) {
        AR_LOG_ERROR("HKMeansTrain: cannot write %s", options.out.c_str());
        // A save that fails part way may already have created the file, so it is deleted to keep a
        // truncated vocabulary from being picked up.
        std::remove(options.out.c_str());
        return false;
    }
    // A fresh object, so the check sees what the file holds and not the tree still in memory.
    VOCABULARY loaded(params);
    if (!loaded.init(AR::Common::Path(options.out)) || loaded.getRoot().children.empty()) {
        AR_LOG_ERROR("HKMeansTrain: %s does not load back", options.out.c_str());
        std::remove(options.out.c_str());
        return false;
    }
    return true;
}

} // namespace

bool train(const Options& options, const TrainingSet& set) {
    switch (options.kind) {
    case Kind::QSD4:
        return buildAndSave<HKmeansQSD4>(options, set);
    case Kind::PATCH:
        return buildAndSave<HKmeansPATCH>(options, set);
    case Kind::DLNET:
        return buildAndSave<HKmeansDLNET>(options, set);
    }
    // Reached only for a Kind value outside the three enumerators.
    return false;
}

} // namespace HKMeansTrain
