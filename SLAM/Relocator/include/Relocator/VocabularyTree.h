// The relocaliser's vocabulary tree: the 4096-leaf k-means tree over the
// 36-byte descriptors of database features, whose leaves hold feature
// identifiers. Camera features search it through their own descriptor getter.
#pragma once

#include "Relocator/FeatureExtractor.h"
#include "Relocator/Identifiers.h"

#include "AR/CV/Descriptor/DescriptorChar.h"
#include "AR/CV/LloydsKMeans.h"
#include "AR/CV/UniversalKMeansTree.h"

#include <cstdint>

namespace Relocator {

using Descriptor36 = AR::CV::DescriptorChar<36, float, float>;
using UnivKMeansTree =
    AR::CV::UniversalKMeansTree<FeatureDB, Descriptor36, AR::CV::DescriptorGetter<FeatureDB>, uint32_t,
                                FeatureIdentifier, 8, 48, AR::CV::UniversalKMeansTreeHelper::EmptyLeafNodeBase,
                                AR::CV::LloydsKMeans<FeatureDB, Descriptor36, AR::CV::DescriptorGetter<FeatureDB>>>;
using SearchParams = UnivKMeansTree::SearchParams;

// The search of a camera feature during relocalisation: the ratio search on
// embedded centres, within 0.3, at most 20 leaves, ratio 0.15.
inline SearchParams cameraSearchParams() {
    SearchParams p;
    p.mode = 1;
    p.maxDistance = 0.3f;
    p.stdDevWeight = 0.0f;
    p.maxLeaves = 20;
    p.ratio = 0.15f;
    return p;
}

// Reads a "SEARCHU" stream into the tree and prepares it for use: the
// internal standard deviations recomputed, the embedded child copies built,
// the identifier pools set up (16 identifiers, doubling, growth 1.5). False
// when the stream does not read (the tree is then empty).
bool prepareVocabularyTree(UnivKMeansTree& tree, const uint8_t* data, uint32_t size);

} // namespace Relocator
