// Any bytes as a "SEARCHU" stream: the reader must refuse or accept without
// reading out of bounds, and an accepted tree must take a store and a search.
#include "Relocator/VocabularyTree.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22))
        return 0;
    auto tree = std::make_unique<Relocator::UnivKMeansTree>();
    if (!Relocator::prepareVocabularyTree(*tree, data, uint32_t(size)) || tree->empty())
        return 0;
    Relocator::FeatureDB f;
    for (int k = 0; k < 36; ++k)
        f.descriptor[k] = int8_t(k * 7 - 100);
    f.invNorm = AR::CV::inverseLength<36>(f.descriptor);
    Relocator::SearchParams params;
    Relocator::FeatureIdentifier id;
    for (uint8_t mode : {uint8_t(1), uint8_t(0)}) {
        params.mode = mode;
        tree->store(f, id, nullptr, params);
        Relocator::UnivKMeansTree::BlockVector blocks;
        Relocator::UnivKMeansTree::CountVector counts;
        if (mode == 1 && tree->hasEmbeddedChildData())
            tree->findRatioFast(tree->root(), f, blocks, counts, params);
        tree->findGeneric(tree->root(), f, blocks, counts, params);
    }
    return 0;
}
