// Training of the relocaliser's vocabularies: frames (rendered from fixed
// seeds, or read from PGM/PNG files), their observations from the extractor
// of the vocabulary's kind, one keyframe per frame (the weights count
// keyframes), the tree built with a given k and depth, and its file saved and
// loaded back. Test and tool code: never part of headtrackdsp.
#pragma once

#include "NewRelocator/FeatureExtractor.h"
#include "NewRelocator/HKMeans.h"
#include "NewRelocator/Map.h"

#include "AR/CV/Image/Image.h"

#include <memory>
#include <string>
#include <vector>

namespace HKMeansTrain {

enum class Kind { QSD4, PATCH, DLNET };

// "qsd4", "patch" or "dlnet" (the gradient-histogram stand-in); false for another name.
bool parseKind(const std::string& name, Kind& kind);
// The file name of the kind's vocabulary in the test-vector folder.
std::string vectorFileName(Kind kind);

// count grey frames of width x height, turning once around the synthetic
// room; the same count and size give the same frames.
std::vector<AR::CV::Image8> renderFrames(int count, int width, int height);
// Each file as a grey image; false (ERROR line) at the first one that cannot be read.
bool readFrames(const std::vector<std::string>& paths, std::vector<AR::CV::Image8>& frames);

// The extractor a vocabulary of the kind is trained and searched with.
std::unique_ptr<NewRelocator::FeatureExtractor> makeExtractor(Kind kind, const NewRelocator::NewRelocatorParams& params);

// The frames' observations, keyframe i holding those of frame i (keyframe ids (i + 1, 0)).
struct TrainingSet {
    NewRelocator::Map map{NewRelocator::UUID(std::make_pair(uint64_t(1), uint64_t(1)))};
    std::vector<NewRelocator::ObservationPtr> observations;
    std::vector<NewRelocator::UUID> keyframes;
};
void collect(NewRelocator::FeatureExtractor& extractor, const std::vector<AR::CV::Image8>& frames, TrainingSet& set);

struct Options {
    Kind kind = Kind::QSD4;
    unsigned k = 10;
    int maxLevel = 4;
    std::string out;
};

// Builds the vocabulary on the set and saves it to options.out, then loads it
// back. False (ERROR line, no file left) when the tree is only a root, its
// type is 0, or the file cannot be written or read back.
bool train(const Options& options, const TrainingSet& set);

} // namespace HKMeansTrain
