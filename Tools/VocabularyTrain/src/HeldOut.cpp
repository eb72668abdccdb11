/*
 * Measures how well a vocabulary stream finds corresponding features between a texture and a
 * synthetic view of it. For each pair the source's features are stored in the tree, the view's
 * features are mapped into the source by the known homography to find their true partner, and the
 * tree is then searched for that partner. A stream that does not load, or gives an empty tree,
 * leaves all counts at zero.
 */
#include "VocabularyTrain/VocabularyTrain.h"

#include "Relocator/Config.h"
#include "Relocator/FeatureExtractor.h"
#include "Relocator/VocabularyTree.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Descriptor/DescriptorChar.h"

#include <cmath>
#include <memory>

namespace VocabularyTrain {

namespace {

constexpr int PAIRS = 8;
constexpr uint32_t SEED = 0x5EED0001u; // not a training seed
constexpr int WIDTH = 480, HEIGHT = 360;
constexpr float TOLERANCE = 1.5f; // pixels of the feature's own level

} // namespace

HeldOut heldOutSharedLeaves(const uint8_t* stream, uint32_t size) {
    HeldOut result;
    auto tree = std::make_unique<Relocator::UnivKMeansTree>();
    if (!Relocator::prepareVocabularyTree(*tree, stream, size) || tree->empty())
        return result;
    // The relocaliser's own camera search.
    const Relocator::SearchParams params = Relocator::cameraSearchParams();
    for (int p = 0; p < PAIRS; ++p) {
        // 7919 leaves remainder 3 when divided by 4, so the seeds run through all four texture
        // kinds, and the eight pairs use each kind twice.
        const AR::CV::Image8 source = proceduralTexture(WIDTH, HEIGHT, SEED + 7919u * uint32_t(p));
        float H[9];
        const AR::CV::Image8 view = syntheticView(source, SEED ^ (0x1234567u * uint32_t(p + 1)), H);
        const Relocator::FeatureCamVector a = cameraFeatures(source), b = cameraFeatures(view);
        // Set up anew for each pair before storing, as every pair uses keyframe 0 and feature
        // indices from 0.
        tree->setupIndices(16, 2.0f, 1.5f);
        // The feature index has 16 bits. The partner search below has the same bound, so a match
        // is always a feature that was stored.
        for (uint32_t i = 0; i < a.size() && i < 65535u; ++i) {
            Relocator::FeatureIdentifier id;
            id.keyframeId = 0;
            id.featureIndex = uint16_t(i);
            tree->store(a[i], id, nullptr, params);
        }
        for (const Relocator::FeatureCam& fb : b) {
            // The view's feature seen in the source: src = H * view.
            const float z = H[6] * fb.x + H[7] * fb.y + H[8];
            const float sx = (H[0] * fb.x + H[1] * fb.y + H[2]) / z, sy = (H[3] * fb.x + H[4] * fb.y + H[5]) / z;
            int match = -1;
            // The tolerance grows for coarser levels, as positions are in full-size pixels: a
            // scale of 0.5 allows 1.5 / 0.5 = 3 pixels. From here best shrinks to the nearest
            // distance so far.
            float best = TOLERANCE / fb.scale;
            for (uint32_t i = 0; i < a.size() && i < 65535u; ++i) {
                if (a[i].level != fb.level)
                    continue;
                const float d = std::hypot(a[i].x - sx, a[i].y - sy);
                if (d <= best) {
                    best = d;
                    match = int(i);
                }
            }
            // A feature without a partner in the source says nothing about the tree and is not
            // counted.
            if (match < 0)
                continue;
            ++result.correspondences;
            int32_t dot = 0;
            for (int k = 0; k < 36; ++k)
                dot += int32_t(fb.descriptor[k]) * int32_t(a[uint32_t(match)].descriptor[k]);
            const bool matchable = AR::CV::normalisedDistance(dot, fb.invNorm, a[uint32_t(match)].invNorm) <= 0.1f;
            result.matchable += matchable ? 1 : 0;
            Relocator::UnivKMeansTree::BlockVector blocks;
            Relocator::UnivKMeansTree::CountVector counts;
            // Uses the same search parameters as the storing above.
            tree->findRatioFast(tree->root(), fb, blocks, counts, params);
            bool found = false;
            for (uint32_t k = 0; k < blocks.size() && !found; ++k)
                for (uint32_t j = 0; j < counts[k] && !found; ++j)
                    found = blocks[k][j].featureIndex == uint16_t(match);
            result.shared += found ? 1 : 0;
            result.sharedMatchable += found && matchable ? 1 : 0;
        }
        ++result.pairs;
    }
    return result;
}

} // namespace VocabularyTrain
