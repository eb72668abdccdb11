// Training of the relocaliser's embedded vocabulary (tool code, never part of
// headtrackdsp).
//
// Images: the sample photographs of Debian's python3-skimage when the package
// is installed (read from its data folder, never copied), procedural textures
// (blocks, value noise, strokes, stripes), and synthetic views of both
// (homographies, blur, noise, contrast), all from one fixed seed. Descriptors
// come from the relocaliser's own extractor on both of its paths: camera
// features on pyramid levels 2, 1 and 0, and database features at the same
// keypoints at scales 1, 2/3 and 1/2. Hierarchical k-means, 8 children per
// node to the given depth, on the normalised distance (spherical k-means of
// the unit-length descriptors); every node gets 8 children, also one with
// too few distinct descriptors, so the tree's shape depends on the depth
// alone. The result is a "SEARCHU" stream, the generated source that embeds
// it, and a manifest of inputs, seed, checksum and held-out figure.
#pragma once

#include "Relocator/FeatureExtractor.h"

#include "AR/CV/Image/Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VocabularyTrain {

// The tree depths the tool builds; every level multiplies the nodes by 8.
constexpr int MIN_DEPTH = 1, MAX_DEPTH = 5;

struct Options {
    int depth = 4;
    uint32_t seed = 20170611u;
    int width = 640, height = 480;
    // Procedural textures and the views made of each (the texture itself included).
    int textures = 48;
    int viewsPerTexture = 3;
    // Views of each photograph (the photograph itself included); 0 leaves photographs out.
    int viewsPerPhotograph = 4;
    std::string photographFolder = "/usr/lib/python3/dist-packages/skimage/data";
    // Descriptors kept per image at most (a seeded random subset).
    int maxDescriptorsPerImage = 2400;
    int kmeansRestarts = 2;
    int kmeansIterations = 12;
};

// A descriptor scaled to unit length.
struct UnitDescriptor {
    float v[36];
};

struct Input {
    std::string name; // "photograph <file> view <n>" or "texture <n> view <n>"
    AR::CV::Image8 image;
};

// The images of the options, in a fixed order; photographs only when their
// folder holds PNG files that read.
std::vector<Input> makeInputs(const Options& options);
// A procedural texture and a synthetic view of an image, from the engine state.
AR::CV::Image8 proceduralTexture(int width, int height, uint32_t seed);
// The view through a homography about the image centre (rotation, scale,
// perspective from the seed), then blur, noise and contrast; the homography
// maps view pixels to source pixels: src = H * view.
AR::CV::Image8 syntheticView(const AR::CV::Image8& source, uint32_t seed, float H[9]);

// The relocaliser's camera features of an image (3-level pyramid, its
// default detector, levels 2, 1 and 0); the detector's keypoints when asked.
Relocator::FeatureCamVector cameraFeatures(const AR::CV::Image8& image,
                                           AR::CV::FASTHarris::KeypointCoordVector* keypoints = nullptr);

// Both extraction paths of the relocaliser on one image, appended as unit descriptors.
void collectDescriptors(const AR::CV::Image8& image, int maxDescriptors, uint32_t seed,
                        std::vector<UnitDescriptor>& out);

struct TreeStats {
    uint32_t numINodes = 0, numLNodes = 0;
    uint32_t degenerateNodes = 0; // nodes whose children were not all found by k-means
    uint64_t descriptors = 0;
};

// The "SEARCHU" stream of the hierarchical k-means tree over the descriptors;
// empty, with an ERROR line, for a depth outside MIN_DEPTH to MAX_DEPTH.
std::vector<uint8_t> buildStream(const std::vector<UnitDescriptor>& descriptors, const Options& options,
                                 TreeStats& stats);

uint64_t fnv1a64(const std::vector<uint8_t>& bytes);
// The source file that embeds the stream under AR::CV::UniversalKMeansData.
std::string generatedSource(const std::vector<uint8_t>& stream, const std::string& summary);

// Held-out view pairs (their own seed): the share of camera features whose
// corresponding feature in the other view is among their vocabulary
// candidates (the relocaliser's camera search), or -1 when the stream does not load.
struct HeldOut {
    int pairs = 0;
    uint64_t correspondences = 0;
    uint64_t shared = 0;
    // Correspondences whose descriptors lie within the matching threshold
    // (0.1), and of those the ones found: the vocabulary's own recall.
    uint64_t matchable = 0;
    uint64_t sharedMatchable = 0;
    double rate() const { return correspondences ? double(shared) / double(correspondences) : 0.0; }
    double matchableRate() const { return matchable ? double(sharedMatchable) / double(matchable) : 0.0; }
};
HeldOut heldOutSharedLeaves(const uint8_t* stream, uint32_t size);

// Everything: inputs, descriptors, stream, held-out figure; the manifest text.
struct Result {
    std::vector<uint8_t> stream;
    std::string manifest;
    TreeStats stats;
    HeldOut heldOut;
};
Result train(const Options& options);

} // namespace VocabularyTrain
