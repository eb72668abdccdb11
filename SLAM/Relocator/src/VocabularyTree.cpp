/*
 * Loads a vocabulary tree from bytes in memory through an aligned copy, then builds its derived
 * node data and indices.
 */
#include "Relocator/VocabularyTree.h"

#include "AR/Common/MemoryInFile.h"

#include <cstring>

namespace Relocator {

bool prepareVocabularyTree(UnivKMeansTree& tree, const uint8_t* data, uint32_t size) {
    AR::Common::MemoryBlock::Ptr block = AR::Common::MemoryBlock::create(size, AR::Common::MEMORY_ALIGNMENT_16);
    if (!block || !data)
        return false;
    std::memcpy(block->getData(), data, size);
    AR::Common::MemoryInFile file(block);
    if (!tree.read(&file, false, nullptr))
        return false;
    // Node data needs a root, so an empty tree skips it but still gets its indices and returns
    // true.
    if (!tree.empty()) {
        tree.populateStdDev(tree.root());
        if (tree.allocateEmbedded())
            tree.populateEmbeddedChildData(tree.root());
    }
    tree.setupIndices(16, 2.0f, 1.5f);
    return true;
}

} // namespace Relocator
