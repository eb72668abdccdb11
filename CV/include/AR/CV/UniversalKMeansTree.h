// AR::CV::UniversalKMeansTree: a fixed hierarchical k-means vocabulary over
// 36-byte signed descriptors, read once from a "SEARCHU" stream, whose leaves
// hold lists of item identifiers (the database features filed into them).
//
// The centres never change after reading; store and remove change the
// leaves' identifier lists, which live in eight pools of blocks of 16 to 2048
// identifiers (a leaf moves to the next larger block when its block is full,
// and a leaf holds at most 2048). Searches return pointers into the pools and
// counts: valid until the next store.
//
// Distances are normalised: 2 - 2 * iq * ic * (q . c) (DescriptorChar.h),
// computed with the vision library's 36-byte kernels, four children at a time.
//
// No lock: writers and readers are serialised by the owner; any number of
// threads may search at once while nothing stores or removes.
#pragma once

#include "AR/CV/Descriptor/DescriptorChar.h"
#include "AR/Common/File.h"
#include "AR/Common/Logger.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/OS.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include "rapvis_dist36.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace AR {
namespace CV {

namespace UniversalKMeansTreeHelper {

// Leaves carry nothing beyond their centre and list.
struct EmptyLeafNodeBase {};

// Pairs a score with the child reference it belongs to. In the searches the index is the whole
// reference, leaf bit included, not the child's position, so it stays usable after sorting.
// Ordering looks at the score alone; two children with equal scores compare as equivalent whatever
// their references are.
struct ScoreIndex {
    float score;
    uint32_t index;
    bool operator<(const ScoreIndex& o) const { return score < o.score; }
};

// Blocks of blockSize identifiers back to back; free block numbers on a stack.
template <class NODE_INDEX_TYPE, class ITEM_INDEX_TYPE>
class IndexBlockPool {
public:
    // Handed out in place of a block number when the pool cannot grow; callers compare against it
    // before touching any block.
    static constexpr uint32_t INVALID_BLOCK = 0xFFFFFFFFu;

    // numBlocks free blocks of invalid identifiers; free list 0 .. numBlocks-1.
    void init(uint32_t blockSize_, uint32_t numBlocks_, float growthFactor_) {
        data.clear();
        freeList.clear();
        blockSize = blockSize_;
        growthFactor = growthFactor_;
        // Zeroed before addBlocks, which computes both the new data size and the first new block
        // number from it. Together with the two clears above, this makes block numbers handed out
        // earlier meaningless, so holders of them must be reset too.
        numBlocks = 0;
        addBlocks(numBlocks_);
    }

    // A free block number, growing the pool when none is free (the highest
    // new number first); INVALID_BLOCK when the pool cannot grow.
    uint32_t acquireBlock() {
        if (freeList.size() == 0) {
            // The factor gives the number of blocks added, not the new total. With 1.5 an empty
            // pool grows to 1, 2, 5, then 12 blocks: the minimum of 1 gets it off zero, then 1, 3
            // and 7 blocks are added.
            const uint32_t grow = std::max<uint32_t>(1u, uint32_t(growthFactor * float(numBlocks)));
            if (!addBlocks(grow))
                return INVALID_BLOCK;
        }
        AR_ASSERT(freeList.size()>0);
        const uint32_t block = freeList.back();
        freeList.pop_back();
        return block;
    }

    // Back on the free list: the next block handed out.
    void returnBlock(uint32_t block) {
        // Only the range is checked. A block must be returned once per acquireBlock, or the same
        // number would go to two leaves. The identifiers in it are left as they are; the next
        // holder overwrites them and tracks its own count.
        if (!AR_CHECK(block<numBlocks))
            return;
        freeList.push_back(block);
    }

    uint32_t getBlockSize() const { return blockSize; }
    uint32_t getNumBlocks() const { return numBlocks; }
    uint32_t getNumFreeBlocks() const { return freeList.size(); }
    // The pointer leads into data, so it ends when a growth moves the storage: take it after
    // acquireBlock, not before. The product is formed in size_t so that it does not wrap in 32
    // bits.
    ITEM_INDEX_TYPE* block(uint32_t b) { return data.data() + size_t(b) * blockSize; }
    const ITEM_INDEX_TYPE* block(uint32_t b) const { return data.data() + size_t(b) * blockSize; }

    Common::Vector<ITEM_INDEX_TYPE> data;
    Common::Vector<uint32_t> freeList;
    uint32_t blockSize = 0;
    float growthFactor = 1.5f;

private:
    // Appends count blocks behind the existing ones, whose numbers and contents stay valid.
    // numBlocks and the free list change only after both vectors have their room, so a failed
    // growth leaves every block in use as it was.
    bool addBlocks(uint32_t count) {
        const uint64_t newBlocks = uint64_t(numBlocks) + count;
        // Keeps the total number of identifiers within 31 bits. For blocks of 2048 that allows
        // 1,048,575 blocks; one more would make exactly 0x80000000 identifiers and is refused. The
        // product is taken in 64 bits so that the test itself does not wrap.
        if (newBlocks * blockSize > 0x7FFFFFFFull)
            return false;
        const uint32_t newSize = uint32_t(newBlocks * blockSize);
        if (newSize > data.capacity() && !data.adjustBlock(newSize))
            return false;
        // The free list gets room for every block of the pool, not just the new ones, since all of
        // them may be returned at some point.
        if (newBlocks > freeList.capacity() && !freeList.adjustBlock(uint32_t(newBlocks)))
            return false;
        while (data.size() < newSize)
            data.push_back(ITEM_INDEX_TYPE());
        for (uint32_t b = numBlocks; b < uint32_t(newBlocks); ++b)
            freeList.push_back(b);
        numBlocks = uint32_t(newBlocks);
        AR_ASSERT(data.size()==numBlocks*blockSize);
        return true;
    }

    uint32_t numBlocks = 0;
};

} // namespace UniversalKMeansTreeHelper

// The nodes form two arrays, internal nodes and leaves, linked by 32-bit references. After read,
// call setupIndices before the first store, because the pools have blocks of size 0 until then.
// For the fast search, call allocateEmbedded and then populateEmbeddedChildData on the root.
// populateStdDev on the root is needed only if the spreads are to be recomputed. Every new read
// drops the pools and the embedded copies, so these steps must be repeated.
template <class ITEM, class DESCRIPTOR, class DESC_GETTER, class NODE_INDEX_TYPE, class ITEM_INDEX_TYPE,
          int BRANCHES, int EMBED_VECTOR_STRIDE, class LEAFNODE_BASE, class ALGORITHM>
class UniversalKMeansTree {
public:
    static constexpr int DESC_LENGTH = DESCRIPTOR::LENGTH;
    static_assert(DESC_LENGTH == 36, "the distance kernels take 36-byte descriptors");
    // A slot holds one centre plus padding; 48 is the smallest stride that fits 36 bytes. With the
    // array itself allocated on a 16-byte boundary, a multiple of 16 puts every slot on one as
    // well.
    static_assert(EMBED_VECTOR_STRIDE >= DESC_LENGTH && EMBED_VECTOR_STRIDE % 16 == 0, "embedded slot stride");
    static constexpr uint32_t BRANCHING_FACTOR = uint32_t(BRANCHES);
    static constexpr uint32_t NUM_INDEXBLOCK_POOLS = 8;
    // Marks several kinds of absence: no leaf found, no block assigned to a leaf, and a node not
    // yet reached in checkStructure.
    static constexpr uint32_t INVALID_INDEX = 0xFFFFFFFFu;
    // Tells the two kinds of child reference apart. 0x80000005 is leaf 5, plain 5 is internal node
    // 5; the remaining 31 bits index the matching vector. Node 0 is the root.
    static constexpr uint32_t LEAF_BIT = 0x80000000u;
    // A stream deeper than this is refused: the recursive passes would run out of stack.
    static constexpr uint32_t MAX_DEPTH = 32;
    // The position of SCHAR in the table of typeName; the two must stay in step for the log line
    // about a wrong type to be right.
    static constexpr uint32_t DATA_TYPE_SCHAR = 9;

    using ItemType = ITEM;
    using ItemIndexType = ITEM_INDEX_TYPE;
    using NodeIndexType = NODE_INDEX_TYPE;
    using Algorithm = ALGORITHM;
    using Pool = UniversalKMeansTreeHelper::IndexBlockPool<NODE_INDEX_TYPE, ITEM_INDEX_TYPE>;
    using ScoreIndex = UniversalKMeansTreeHelper::ScoreIndex;
    using BlockVector = Common::Vector<const ITEM_INDEX_TYPE*>;
    using CountVector = Common::Vector<uint32_t>;

    struct SearchParams {
        // Also selects the cut-off rule inside findGeneric: 1 applies the absolute and the
        // relative bound, any other value keeps children whose score is above zero.
        uint8_t mode = 1;          // 1: nearest-centre store and the ratio search on embedded centres
        float maxDistance = 0.3f;  // absolute bound of a search (the generic score's offset)
        float stdDevWeight = 0.0f; // weight of a child's standard deviation in the generic scores
        // Bounds descent, not the result size: leaves directly below a node already entered are
        // still added. With 19 lists found, a node with 8 filled leaves may be entered and bring
        // the total to 27. Empty leaves do not count, while entries the caller left in the vectors
        // do.
        uint32_t maxLeaves = 20;   // no further internal node is entered once this many leaves are found
        float ratio = 0.2f;        // relative bound against the nearest sibling
    };

    // An internal node. The centre, spread and child references come from the stream; invLength is
    // derived from the centre and must be recomputed if the centre ever changes.
    struct INode {
        int8_t center[DESC_LENGTH];
        float invLength = 1.0f;
        float stdDev = 0.0f;
        Common::SmallVector<NODE_INDEX_TYPE, BRANCHES> children;
        // Both pointers lead into the tree's embedded arrays and are not owned by the node. They
        // are null until populateEmbeddedChildData has visited the node, and null again after
        // freeEmbedded.
        const float* childInvLengths = nullptr;
        const int8_t* const* childCenters = nullptr;

        // Reads one record: 36 bytes of centre, 4 of spread, 4 of child count and 4 per child, so
        // 44 bytes without children and 76 with eight. Values go straight into memory, hence the
        // stream must have the machine's byte order. References are taken as they come;
        // checkStructure judges them once all nodes are loaded.
        bool read(Common::InFile* file) {
            if (file->read(center, DESC_LENGTH) != uint32_t(DESC_LENGTH)) {
                AR_LOG_ERROR("Failed reading cluster center in KMeansTree file");
                return false;
            }
            invLength = inverseLength<DESC_LENGTH>(center);
            if (file->read(&stdDev, 4) != 4) {
                AR_LOG_ERROR("Failed reading node std-dev in KMeansTree file");
                return false;
            }
            uint32_t numChildren = 0;
            if (file->read(&numChildren, 4) != 4) {
                AR_LOG_ERROR("Failed reading node number of children in KMeansTree file");
                return false;
            }
            // Must stay ahead of the resize. The searches keep distances and scores in arrays of
            // BRANCHES entries and index them by child, so a larger count would run past their
            // ends.
            if (numChildren > BRANCHING_FACTOR) {
                AR_LOG_ERROR("KMeansTree node declares %u children, at most %u are allowed", numChildren,
                             BRANCHING_FACTOR);
                return false;
            }
            children.resize(numChildren);
            for (uint32_t c = 0; c < numChildren; ++c) {
                uint32_t reference = 0;
                if (file->read(&reference, 4) != 4) {
                    AR_LOG_ERROR("Failed reading node child in KMeansTree file");
                    return false;
                }
                children[c] = NODE_INDEX_TYPE(reference);
            }
            return true;
        }
    };

    // A leaf's list is found through blockLevel, the pool, and blockIndex, the block within that
    // pool. Both are invalid until the first identifier arrives and are set together. A leaf
    // emptied by remove keeps its block, so a valid block does not mean a non-empty list.
    struct LNode : LEAFNODE_BASE {
        int8_t center[DESC_LENGTH];
        float invLength = 1.0f;
        float stdDev = 0.0f;
        uint32_t blockLevel = INVALID_INDEX;
        uint32_t blockIndex = INVALID_INDEX;
        uint32_t numItemsStored = 0;
    };

    UniversalKMeansTree() = default;
    ~UniversalKMeansTree() { freeEmbedded(); }
    // The tree owns raw embedded arrays and its nodes point into them; a member-wise copy would
    // free those arrays twice and leave nodes pointing into the other tree.
    UniversalKMeansTree(const UniversalKMeansTree&) = delete;
    UniversalKMeansTree& operator=(const UniversalKMeansTree&) = delete;

    // Replaces the nodes with those of a "SEARCHU" stream. Every fault is
    // one ERROR line and false; a wrong index size is silent when the caller
    // passes wrongIndexSize, which is then true.
    bool read(Common::InFile* file, bool readAsBlocks, bool* wrongIndexSize) {
        // Cleared on entry, so that true afterwards means the index size and not some other fault
        // made the read fail.
        if (wrongIndexSize)
            *wrongIndexSize = false;
        if (!file) {
            AR_LOG_ERROR("Failed reading UniversalKMeansTree, NULL pointer");
            return false;
        }
        const std::string name = file->getPath().getString();
        // Seven characters without a terminating zero, hence memcmp and no string comparison.
        char identifier[7];
        if (file->read(identifier, 7) != 7) {
            AR_LOG_ERROR("Failed reading file identifier of '%s'", name.c_str());
            return false;
        }
        if (std::memcmp(identifier, "SEARCHU", 7) != 0) {
            AR_LOG_ERROR("Wrong file identifier of '%s'", name.c_str());
            return false;
        }
        uint32_t header[8];
        if (file->read(header, sizeof(header)) != sizeof(header)) {
            AR_LOG_ERROR("Failed reading KMeansTree header from '%s'", name.c_str());
            return false;
        }
        const uint32_t dataType = header[0], indexSize = header[1], descriptorLength = header[2],
                       branchingFactor = header[3], numINodes = header[4], numLNodes = header[5],
                       iNodeBytes = header[6], lNodeBytes = header[7];
        if (dataType != DATA_TYPE_SCHAR) {
            AR_LOG_ERROR("KMeansTree '%s' data type: app uses %s, but file uses %s", name.c_str(),
                         typeName(DATA_TYPE_SCHAR), typeName(dataType));
            return false;
        }
        if (indexSize != sizeof(NODE_INDEX_TYPE)) {
            if (wrongIndexSize)
                *wrongIndexSize = true;
            else
                AR_LOG_ERROR("KMeansTree file %s uses wrong index size: app uses %zu, but file uses %du",
                             name.c_str(), sizeof(NODE_INDEX_TYPE), int(indexSize));
            return false;
        }
        if (descriptorLength != uint32_t(DESC_LENGTH)) {
            AR_LOG_ERROR("KMeansTree file %s uses wrong descriptor length: app uses %d, but file uses %d",
                         name.c_str(), DESC_LENGTH, int(descriptorLength));
            return false;
        }
        if (branchingFactor != BRANCHING_FACTOR) {
            AR_LOG_ERROR("KMeansTree file %s uses wrong branching factor: app uses %d, but file uses %d",
                         name.c_str(), BRANCHES, int(branchingFactor));
            return false;
        }
        // The declared sizes must fit the records and what the stream holds
        // before anything is allocated for them.
        const uint64_t minINodeBytes = uint64_t(numINodes) * (DESC_LENGTH + 8);
        // An internal record lies between 44 bytes and 44 plus 4 per possible child: with a
        // branching factor of 8, 100 nodes need 4400 to 7600 bytes. Leaf records are 40 bytes each
        // and must match exactly. All products are formed in 64 bits, as 32-bit ones could wrap
        // and let a huge count pass.
        const uint64_t maxINodeBytes = uint64_t(numINodes) * (DESC_LENGTH + 8 + 4 * BRANCHING_FACTOR);
        const uint64_t needLNodeBytes = uint64_t(numLNodes) * (DESC_LENGTH + 4);
        // A position beyond the size counts as nothing left; the unsigned subtraction would
        // otherwise give an enormous remainder.
        const uint64_t remaining = file->getSize() >= file->getPosition() ? file->getSize() - file->getPosition() : 0;
        // The leaf count must stay below the leaf bit because a leaf index shares its reference
        // with that bit.
        if (iNodeBytes < minINodeBytes || iNodeBytes > maxINodeBytes || lNodeBytes != needLNodeBytes ||
            numLNodes >= LEAF_BIT || uint64_t(iNodeBytes) + lNodeBytes > remaining) {
            AR_LOG_ERROR("KMeansTree file %s: %u internal nodes in %u bytes and %u leaves in %u bytes do not fit "
                         "the records or the %llu bytes left",
                         name.c_str(), numINodes, iNodeBytes, numLNodes, lNodeBytes, (unsigned long long)remaining);
            return false;
        }
        // The old tree survives until here: a fault in the header returns false and leaves it
        // usable. Any fault from now on ends with an empty tree.
        clear();
        iNodes.resize(numINodes);
        lNodes.resize(numLNodes);
        // A resize that fell short shows up only in the size, so both are compared before any
        // record is read.
        if (iNodes.size() != numINodes || lNodes.size() != numLNodes) {
            clear();
            return false;
        }
        bool ok;
        if (readAsBlocks) {
            // Each part is fetched in a single read and then parsed from memory. Internal nodes
            // come first in the stream, so the two calls cannot be swapped.
            ok = readBlock(file, name, iNodeBytes, true) && readBlock(file, name, lNodeBytes, false);
        } else {
            // The byte count is compared before the leaves are read, since they start right behind
            // the internal records; a mismatch means the stream is not where the leaves begin.
            ok = readINodes(file, name) && internalBytesMatch(name, iNodeBytes) && readLNodes(file, name);
        }
        // Has to follow both reads: it checks references against the sizes of both vectors and
        // walks the children of every node it reaches.
        if (ok && !checkStructure(name))
            ok = false;
        if (!ok) {
            // A half-read tree is no tree: nothing may search or store in it.
            clear();
            return false;
        }
        return true;
    }

    bool readINodes(Common::InFile* file, const std::string& name) {
        AR_LOG_INFO("UniversalKMeans, reading %d nodes from file %s", int(iNodes.size()), name.c_str());
        uint64_t bytes = 0;
        for (INode& node : iNodes) {
            if (!node.read(file)) {
                AR_LOG_ERROR("Failed reading node in KMeansTree file %s", name.c_str());
                return false;
            }
            bytes += DESC_LENGTH + 8 + 4 * node.children.size();
        }
        // Set only after all nodes were read, for internalBytesMatch to compare with the size
        // declared in the header.
        mINodeBytesRead = bytes;
        return true;
    }

    bool readLNodes(Common::InFile* file, const std::string& name) {
        for (LNode& leaf : lNodes) {
            leaf.blockLevel = INVALID_INDEX;
            leaf.blockIndex = INVALID_INDEX;
            leaf.numItemsStored = 0;
            if (file->read(leaf.center, DESC_LENGTH) != uint32_t(DESC_LENGTH)) {
                AR_LOG_ERROR("Failed reading cluster center in KMeansTree file %s", name.c_str());
                return false;
            }
            leaf.invLength = inverseLength<DESC_LENGTH>(leaf.center);
            if (file->read(&leaf.stdDev, 4) != 4) {
                AR_LOG_ERROR("Failed reading node std-dev in KMeansTree file %s", name.c_str());
                return false;
            }
        }
        return true;
    }

    // The standard deviation of node and of every internal node below it:
    // the root mean square of the children's distance plus their spread.
    void populateStdDev(INode& node) { populateStdDev(node, 0); }

    // Contiguous copies of every internal node's child centres (slots in
    // depth-first pre-order), which the fast paths read.
    bool allocateEmbedded() {
        // Existing copies go first, which also resets the pointers in the nodes. The new arrays
        // have room for BRANCHES children per internal node whatever the real counts: 1000 nodes
        // with 8 branches and a stride of 48 take 384,000 bytes for the centres.
        freeEmbedded();
        const size_t n = iNodes.size();
        if (n == 0)
            return true;
        embeddedClusters.centers =
            static_cast<int8_t*>(Common::OS::allocMemAligned(n * BRANCHING_FACTOR * EMBED_VECTOR_STRIDE, 16));
        embeddedClusters.pointers = static_cast<const int8_t**>(
            Common::OS::allocMemAligned(n * BRANCHING_FACTOR * sizeof(const int8_t*), 16));
        embeddedClusters.invLengths =
            static_cast<float*>(Common::OS::allocMemAligned(n * BRANCHING_FACTOR * sizeof(float), 16));
        embeddedClusters.numNodesDone = 0;
        if (!embeddedClusters.centers || !embeddedClusters.pointers || !embeddedClusters.invLengths) {
            freeEmbedded();
            return false;
        }
        // Gives the padding behind each centre and the slots without a child a defined content.
        // The pointers and inverse lengths are filled in by populateEmbeddedChildData.
        std::memset(embeddedClusters.centers, 0, n * BRANCHING_FACTOR * EMBED_VECTOR_STRIDE);
        return true;
    }
    // Call it once on the root after each allocateEmbedded; it reaches the rest by recursion.
    // Copies are not refreshed afterwards, so a changed centre needs both calls again.
    void populateEmbeddedChildData(INode& node) {
        if (!AR_CHECK(embeddedClusters.numNodesDone<iNodes.size()))
            return;
        // The group number is taken before the recursion, which gives the pre-order layout. For k
        // = 2 with 8 branches and a stride of 48 the centres start at byte 768 and the pointers
        // and inverse lengths at entry 16.
        const size_t k = embeddedClusters.numNodesDone++;
        int8_t* slot = embeddedClusters.centers + k * BRANCHING_FACTOR * EMBED_VECTOR_STRIDE;
        const int8_t** pointers = embeddedClusters.pointers + k * BRANCHING_FACTOR;
        float* invLengths = embeddedClusters.invLengths + k * BRANCHING_FACTOR;
        node.childCenters = pointers;
        node.childInvLengths = invLengths;
        // All slots get a valid pointer and a neutral inverse length, including those beyond the
        // node's real child count.
        for (uint32_t i = 0; i < BRANCHING_FACTOR; ++i) {
            pointers[i] = slot + i * EMBED_VECTOR_STRIDE;
            invLengths[i] = 1.0f;
        }
        for (uint32_t i = 0; i < node.children.size(); ++i) {
            const uint32_t ref = uint32_t(node.children[i]);
            const int8_t* center;
            float inv;
            childCenter(ref, center, inv);
            std::memcpy(slot + i * EMBED_VECTOR_STRIDE, center, DESC_LENGTH);
            invLengths[i] = inv;
            if (!(ref & LEAF_BIT))
                populateEmbeddedChildData(iNodes[ref]);
        }
    }
    // True as soon as allocateEmbedded has succeeded, even before the copies are filled. An empty
    // tree allocates nothing and reports false.
    bool hasEmbeddedChildData() const { return embeddedClusters.centers != nullptr; }

    // Pool k gets blocks of initialBlockSize * blockSizeFactor^k identifiers.
    void setupIndices(uint32_t initialBlockSize, float blockSizeFactor, float growthFactor) {
        float size = float(initialBlockSize);
        uint32_t firstLevelBlocks = 0;
        for (const INode& node : iNodes)
            if (node.children.size() > 0 && uint32_t(node.children[0]) == 0)
                ++firstLevelBlocks;
        for (uint32_t k = 0; k < NUM_INDEXBLOCK_POOLS; ++k) {
            // With 16 and a factor of 2 the eight sizes are 16, 32, 64 and so on up to 2048. The
            // truncated sizes must grow strictly from pool to pool, or a full leaf would find no
            // more room after its move. Pools above the first start without blocks and grow on
            // demand.
            indexBlocks[k].init(uint32_t(size), k == 0 ? firstLevelBlocks : 0, growthFactor);
            size *= blockSizeFactor;
        }
        // The pools have just been emptied, so any block a leaf still named would no longer be its
        // own. All stored identifiers are forgotten here.
        for (LNode& leaf : lNodes) {
            leaf.blockLevel = INVALID_INDEX;
            leaf.blockIndex = INVALID_INDEX;
            leaf.numItemsStored = 0;
        }
    }

    // Files id in the leaf nearest to the item; the leaf index, or
    // INVALID_INDEX when nothing was stored.
    template <class Q>
    uint32_t store(const Q& item, const ITEM_INDEX_TYPE& id, float* distance, const SearchParams& params) {
        if (params.mode != 1 || !hasEmbeddedChildData())
            return storeGeneric(item, id, distance, params.maxDistance, params.stdDevWeight);
        float best = 0.0f;
        const uint32_t leaf = findLeafSimple(item, best);
        if (leaf == INVALID_INDEX)
            return INVALID_INDEX;
        // Written as soon as a leaf is found, before the identifier is filed. It may therefore be
        // set although the call returns INVALID_INDEX for a full leaf; the return value decides.
        if (distance)
            *distance = best;
        return storeIndex(lNodes[leaf], id) ? leaf : INVALID_INDEX;
    }

    template <class Q>
    uint32_t storeGeneric(const Q& item, const ITEM_INDEX_TYPE& id, float* distance, float maxDistance,
                          float stdDevWeight) {
        float leafDistance = 0.0f;
        // A wide child is favoured by its spread. With a weight of 0.5, a child at 0.30 with
        // spread 0.10 counts as 0.25 and beats one at 0.28 with spread 0.02, which counts as 0.27.
        // maxDistance shifts all scores alike, so it does not turn away a distant item.
        const uint32_t leaf = descend(
            item, [&](float d, uint32_t ref) { return maxDistance - (d - stdDevWeight * childStdDev(ref)); },
            leafDistance);
        if (leaf == INVALID_INDEX)
            return INVALID_INDEX;
        if (distance)
            *distance = leafDistance;
        return storeIndex(lNodes[leaf], id) ? leaf : INVALID_INDEX;
    }

    // Appends one identifier to the leaf's list; false when the leaf is full
    // (2048) or no block can be had.
    bool storeIndex(LNode& leaf, const ITEM_INDEX_TYPE& id) {
        // The first identifier takes a block from the smallest pool. Duplicates are not looked
        // for: an identifier stored twice occupies two entries and needs two removals.
        if (leaf.blockLevel == INVALID_INDEX) {
            AR_ASSERT(leaf.blockIndex==(NodeIndexType)INVALID_INDEX);
            AR_ASSERT(leaf.numItemsStored==0);
            const uint32_t block = indexBlocks[0].acquireBlock();
            if (block == Pool::INVALID_BLOCK)
                return false;
            leaf.blockLevel = 0;
            leaf.blockIndex = block;
            leaf.numItemsStored = 0;
        } else {
            if (!AR_CHECK(leaf.blockLevel<NUM_INDEXBLOCK_POOLS))
                return false;
            const uint32_t blockSize = indexBlocks[leaf.blockLevel].getBlockSize();
            AR_ASSERT(leaf.numItemsStored<=blockSize);
            // Full, so the list moves one pool up: the 17th identifier takes a leaf from a block
            // of 16 to one of 32.
            if (leaf.numItemsStored >= blockSize) {
                if (leaf.blockLevel + 1 >= NUM_INDEXBLOCK_POOLS)
                    return false;
                Pool& next = indexBlocks[leaf.blockLevel + 1];
                AR_ASSERT(indexBlocks[leaf.blockLevel+1].getBlockSize()>blockSize);
                // The new block is secured before the old one is given up, so a failure leaves the
                // leaf and its list unchanged.
                const uint32_t block = next.acquireBlock();
                if (block == Pool::INVALID_BLOCK)
                    return false;
                // A raw byte copy, which requires an identifier type that can be copied that way.
                // It must come before returnBlock, after which the old block may belong to another
                // leaf.
                std::memcpy(static_cast<void*>(next.block(block)),
                            static_cast<const void*>(indexBlocks[leaf.blockLevel].block(leaf.blockIndex)),
                            sizeof(ITEM_INDEX_TYPE) * leaf.numItemsStored);
                indexBlocks[leaf.blockLevel].returnBlock(leaf.blockIndex);
                leaf.blockLevel += 1;
                leaf.blockIndex = block;
            }
        }
        indexBlocks[leaf.blockLevel].block(leaf.blockIndex)[leaf.numItemsStored] = id;
        ++leaf.numItemsStored;
        return true;
    }

    // Takes the identifier of the same keyframe and index out of the leaf;
    // the leaf's last identifier fills the gap. False when it is not there.
    bool remove(uint32_t leafIndex, const ITEM_INDEX_TYPE& id) {
        if (leafIndex >= lNodes.size())
            return false;
        LNode& leaf = lNodes[leafIndex];
        if (leaf.blockLevel == INVALID_INDEX)
            return false;
        if (!AR_CHECK(leaf.blockIndex!=(NodeIndexType)INVALID_INDEX))
            return false;
        if (leaf.numItemsStored == 0 || leaf.blockLevel >= NUM_INDEXBLOCK_POOLS)
            return false;
        // Linear search through at most one block. Order is not kept: removing b from a, b, c, d
        // leaves a, d, c. The leaf keeps its block however short the list becomes and does not
        // move back to a smaller pool.
        ITEM_INDEX_TYPE* items = indexBlocks[leaf.blockLevel].block(leaf.blockIndex);
        for (uint32_t i = 0; i < leaf.numItemsStored; ++i)
            if (items[i].sameFeature(id)) {
                if (i + 1 != leaf.numItemsStored)
                    items[i] = items[leaf.numItemsStored - 1];
                --leaf.numItemsStored;
                return true;
            }
        return false;
    }

    // One distance per child of node, in child order, for the query q.
    void matchCenters(const int8_t* q, float iq, const Common::SmallVector<NODE_INDEX_TYPE, BRANCHES>& children,
                      float* out) const {
        // Whole groups of four go through the wide kernel and the rest one by one: six children
        // mean one group and two singles. out needs room for every child. By the normalised
        // formula, equal directions give 0, perpendicular ones 2 and opposite ones 4, so smaller
        // is nearer.
        const uint32_t n = children.size();
        uint32_t c = 0;
        for (; c + 4 <= n; c += 4) {
            const int8_t* centers[4];
            float inv[4];
            for (int k = 0; k < 4; ++k)
                childCenter(uint32_t(children[c + k]), centers[k], inv[k]);
            rvsSumOfSquaredDiffs36x4s8(q, iq, centers, inv, out + c);
        }
        for (; c < n; ++c) {
            const int8_t* center;
            float inv;
            childCenter(uint32_t(children[c]), center, inv);
            int32_t dot = 0;
            rvsDotProduct36x1s8(q, center, &dot);
            out[c] = normalisedDistance(dot, iq, inv);
        }
    }
    // Gives the same distances as matchCenters, but reads the contiguous copies and so avoids
    // looking up each child in the node vectors. The node's embedded pointers must be set;
    // findRatioFast checks that before calling. Eight children are handled by two direct kernel
    // calls, other counts by the loops below.
    void matchEmbeddedChildCenters(const int8_t* q, float iq, const INode& node, float* out) const {
        const uint32_t n = node.children.size();
        if (n == 8) {
            rvsSumOfSquaredDiffs36x4s8(q, iq, node.childCenters, node.childInvLengths, out);
            rvsSumOfSquaredDiffs36x4s8(q, iq, node.childCenters + 4, node.childInvLengths + 4, out + 4);
            return;
        }
        uint32_t c = 0;
        for (; c + 4 <= n; c += 4)
            rvsSumOfSquaredDiffs36x4s8(q, iq, node.childCenters + c, node.childInvLengths + c, out + c);
        for (; c < n; ++c) {
            int32_t dot = 0;
            rvsDotProduct36x1s8(q, node.childCenters[c], &dot);
            out[c] = normalisedDistance(dot, iq, node.childInvLengths[c]);
        }
    }

    // Candidate leaves below node for the query: for each leaf found, its
    // first identifier appended to blocks and its count to counts. The
    // vectors are appended to, never cleared. Needs the embedded copies.
    template <class Q>
    void findRatioFast(const INode& node, const Q& item, BlockVector& blocks, CountVector& counts,
                       const SearchParams& params) const {
        findRatioFast(node, DescriptorGetter<Q>::descriptor(item), DescriptorGetter<Q>::invLength(item), blocks,
                      counts, params, 0);
    }
    template <class Q>
    void findGeneric(const INode& node, const Q& item, BlockVector& blocks, CountVector& counts,
                     const SearchParams& params) const {
        findGeneric(node, DescriptorGetter<Q>::descriptor(item), DescriptorGetter<Q>::invLength(item), blocks,
                    counts, params, 0);
    }

    // The 8-wide ascending order used by the fast search: 19 compare-exchange
    // steps that swap only when the first is strictly greater.
    static void sortNetwork8(ScoreIndex* s) {
        // The sequence matters: each group of exchanges relies on the ones before it, so pairs
        // must not be reordered or dropped. Equal scores can leave child order: 5, 5, 1 followed
        // by five 9s ends with the second 5 ahead of the first, because the first exchange moves
        // entry 0 behind entry 1.
        static const uint8_t pairs[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6},
                                             {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5},
                                             {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
        for (const auto& p : pairs)
            if (s[p[0]].score > s[p[1]].score)
                std::swap(s[p[0]], s[p[1]]);
    }

    // Ascending by score; at most BRANCHES entries, so insertion is enough.
    static void sortFew(ScoreIndex* s, uint32_t n) {
        // The strict comparison stops at an equal score, so children with equal scores keep their
        // order here.
        for (uint32_t i = 1; i < n; ++i)
            for (uint32_t j = i; j > 0 && s[j].score < s[j - 1].score; --j)
                std::swap(s[j], s[j - 1]);
    }

    // Returns the tree to its empty state. The pools are left with a block size of 0, which is why
    // setupIndices must precede any store into a newly read tree.
    void clear() {
        iNodes.clear();
        lNodes.clear();
        freeEmbedded();
        for (Pool& pool : indexBlocks)
            pool.init(0, 0, 1.5f);
    }
    bool empty() const { return iNodes.size() == 0; }
    // Needs a non-empty tree; check empty first.
    const INode& root() const { return iNodes[0]; }
    INode& root() { return iNodes[0]; }
    uint32_t getNumLeaves() const { return lNodes.size(); }

    static const char* typeName(uint32_t type) {
        static const char* names[] = {"FLOAT", "DOUBLE", "FX32", "FX32", "FX64", "SINT",
                                      "SSHORT", "UINT", "USHORT", "SCHAR", "UCHAR"};
        return type <= 10 ? names[type] : "INVALID";
    }

    Common::Vector<INode> iNodes;
    Common::Vector<LNode> lNodes;
    Pool indexBlocks[NUM_INDEXBLOCK_POOLS];
    // Three parallel arrays with BRANCHES entries per group, one group per internal node, owned by
    // the tree. numNodesDone is the next free group while populateEmbeddedChildData runs.
    struct EmbeddedClusters {
        int8_t* centers = nullptr;
        const int8_t** pointers = nullptr;
        float* invLengths = nullptr;
        size_t numNodesDone = 0;
    } embeddedClusters;

private:
    // Resolves a reference of either kind. The returned pointer leads into the node vectors, not
    // the embedded copies. There is no range check here, as read accepts a tree only after
    // checkStructure has tested its references.
    void childCenter(uint32_t ref, const int8_t*& center, float& inv) const {
        if (ref & LEAF_BIT) {
            const LNode& leaf = lNodes[ref & ~LEAF_BIT];
            center = leaf.center;
            inv = leaf.invLength;
        } else {
            const INode& node = iNodes[ref];
            center = node.center;
            inv = node.invLength;
        }
    }
    float childStdDev(uint32_t ref) const {
        return (ref & LEAF_BIT) ? lNodes[ref & ~LEAF_BIT].stdDev : iNodes[ref].stdDev;
    }

    bool readBlock(Common::InFile* file, const std::string& name, uint32_t bytes, bool internal) {
        Common::MemoryBlock::Ptr block = Common::MemoryBlock::create(bytes, Common::MEMORY_ALIGNMENT_16);
        // A part of zero bytes is no failure, even if no block was created for it.
        if (bytes && (!block || file->read(block->getData(), bytes) != bytes)) {
            AR_LOG_ERROR("KMeansTree failed reading file block in '%s'\n", name.c_str());
            return false;
        }
        Common::MemoryInFile memory(block);
        const bool ok = internal ? readINodes(&memory, name) && internalBytesMatch(name, bytes) : readLNodes(&memory, name);
        // The records must fill the block exactly.
        if (ok && memory.getPosition() != bytes) {
            AR_LOG_ERROR("KMeansTree file %s: the %s records use %u of %u bytes", name.c_str(),
                         internal ? "internal-node" : "leaf", memory.getPosition(), bytes);
            return false;
        }
        return ok;
    }

    bool internalBytesMatch(const std::string& name, uint32_t declared) const {
        if (mINodeBytesRead == declared)
            return true;
        AR_LOG_ERROR("KMeansTree file %s: the internal-node records use %llu of %u bytes", name.c_str(),
                     (unsigned long long)mINodeBytesRead, declared);
        return false;
    }

    // Child references inside the vectors, each internal node reached once
    // from the root (no cycle, no sharing), depth bounded.
    bool checkStructure(const std::string& name) {
        // Walks the tree with its own stack, so an endless or very deep chain of references cannot
        // exhaust the call stack before it is refused. Nodes that the root does not reach are not
        // refused, nor are leaves referred to more than once.
        if (iNodes.size() == 0)
            return true;
        Common::Vector<uint32_t> depth;
        depth.resize(iNodes.size());
        // The depth doubles as the visited mark. The root gets 0 before the walk, so a child
        // reference back to node 0 counts as reached twice.
        for (uint32_t& d : depth)
            d = INVALID_INDEX;
        Common::Vector<uint32_t> stack;
        depth[0] = 0;
        stack.push_back(0);
        while (stack.size()) {
            const uint32_t n = stack.back();
            stack.pop_back();
            for (uint32_t c = 0; c < iNodes[n].children.size(); ++c) {
                const uint32_t ref = uint32_t(iNodes[n].children[c]);
                if (ref & LEAF_BIT) {
                    if ((ref & ~LEAF_BIT) >= lNodes.size()) {
                        AR_LOG_ERROR("KMeansTree file %s: node %u refers to leaf %u of %u", name.c_str(), n,
                                     ref & ~LEAF_BIT, lNodes.size());
                        return false;
                    }
                    continue;
                }
                // The range test must come first because the next one indexes depth with the
                // reference. With the root at 0, a node at depth 32 is accepted and one at 33
                // refused.
                if (ref >= iNodes.size() || depth[ref] != INVALID_INDEX || depth[n] + 1 > MAX_DEPTH) {
                    AR_LOG_ERROR("KMeansTree file %s: node %u refers to node %u of %u (out of range, reached twice "
                                 "or deeper than %u levels)",
                                 name.c_str(), n, ref, iNodes.size(), MAX_DEPTH);
                    return false;
                }
                depth[ref] = depth[n] + 1;
                stack.push_back(ref);
            }
        }
        return true;
    }

    void populateStdDev(INode& node, uint32_t depth) {
        const uint32_t n = node.children.size();
        // A node without children keeps the spread it was read with, which also avoids dividing by
        // zero below.
        if (n == 0 || depth > MAX_DEPTH)
            return;
        float sum = 0.0f;
        for (uint32_t c = 0; c < n; ++c) {
            const uint32_t ref = uint32_t(node.children[c]);
            const int8_t* center;
            float inv;
            childCenter(ref, center, inv);
            int32_t dot = 0;
            rvsDotProduct36x1s8(node.center, center, &dot);
            // The child's spread as read, before it is itself recomputed.
            const float d = childStdDev(ref) + normalisedDistance(dot, node.invLength, inv);
            // Spread and distance are added before squaring. Two children with sums of 0.3 and 0.4
            // give the square root of (0.09 + 0.16) / 2, about 0.354. A second run would build on
            // the recomputed spreads of internal children and give other values, so run it once
            // per read.
            sum += d * d;
            if (!(ref & LEAF_BIT))
                populateStdDev(iNodes[ref], depth + 1);
        }
        node.stdDev = std::sqrt(sum / float(n));
    }

    // Nearest-centre descent (the first of equal distances wins).
    template <class Q>
    uint32_t findLeafSimple(const Q& item, float& bestDistance) const {
        // Negating the distance lets descend, which looks for the highest score, pick the smallest
        // distance.
        return descend(item, [](float d, uint32_t) { return -d; }, bestDistance);
    }

    // From the root, always into the child of the strictly highest score,
    // until a leaf; INVALID_INDEX for an empty tree or scores that are all
    // not a number (the item then has no leaf).
    template <class Q, class SCORE>
    uint32_t descend(const Q& item, SCORE score, float& leafDistance) const {
        if (iNodes.size() == 0)
            return INVALID_INDEX;
        const int8_t* q = DescriptorGetter<Q>::descriptor(item);
        const float iq = DescriptorGetter<Q>::invLength(item);
        const INode* node = &iNodes[0];
        // Greedy, without going back: a nearer leaf below a sibling that lost higher up is not
        // found. The bound allows 33 nodes, depths 0 to 32, matching what checkStructure accepts.
        for (uint32_t depth = 0; depth <= MAX_DEPTH; ++depth) {
            if (!AR_CHECK(node->children.size()>0 && node->children.size()<=BRANCHING_FACTOR))
                return INVALID_INDEX;
            float d[BRANCHES];
            matchCenters(q, iq, node->children, d);
            // Scores have to exceed this floor to be chosen. A comparison with a not-a-number
            // score is false, so best stays -1 if all scores are like that.
            float bestScore = -1.0e9f;
            int best = -1;
            for (uint32_t c = 0; c < node->children.size(); ++c) {
                const float s = score(d[c], uint32_t(node->children[c]));
                if (s > bestScore) {
                    bestScore = s;
                    best = int(c);
                }
            }
            if (best < 0)
                return INVALID_INDEX;
            const uint32_t ref = uint32_t(node->children[best]);
            if (ref & LEAF_BIT) {
                // Reports the plain distance to the leaf's centre, not the score that chose it.
                // The output is left untouched on every path that returns INVALID_INDEX.
                leafDistance = d[best];
                return ref & ~LEAF_BIT;
            }
            node = &iNodes[ref];
        }
        return INVALID_INDEX;
    }

    void collectLeaf(uint32_t ref, BlockVector& blocks, CountVector& counts) const {
        const LNode& leafNode = lNodes[ref & ~LEAF_BIT];
        // An empty leaf adds nothing, so it neither uses up maxLeaves nor ends the special
        // treatment of the first child in the searches.
        if (leafNode.numItemsStored == 0)
            return;
        const bool level = AR_CHECK(leafNode.blockLevel!=INVALID_INDEX);
        const bool index = AR_CHECK(leafNode.blockIndex!=INVALID_INDEX);
        if (!level || !index)
            return;
        // Both vectors grow together, so entry i of one always belongs to entry i of the other as
        // far as this method fills them. The pointer leads into the pool, not to a copy.
        blocks.push_back(indexBlocks[leafNode.blockLevel].block(leafNode.blockIndex));
        counts.push_back(leafNode.numItemsStored);
    }

    void findRatioFast(const INode& node, const int8_t* q, float iq, BlockVector& blocks, CountVector& counts,
                       const SearchParams& params, uint32_t depth) const {
        const uint32_t n = node.children.size();
        // Without embedded copies the node yields no candidates; there is no fallback to the
        // generic search.
        if (n == 0 || depth > MAX_DEPTH || !node.childCenters)
            return;
        float d[BRANCHES];
        matchEmbeddedChildCenters(q, iq, node, d);
        ScoreIndex sorted[BRANCHES];
        for (uint32_t c = 0; c < n; ++c)
            sorted[c] = ScoreIndex{d[c], uint32_t(node.children[c])};
        if (n == 8)
            sortNetwork8(sorted);
        else
            sortFew(sorted, n);
        const float best = sorted[0].score;
        for (uint32_t k = 0; k < n; ++k) {
            const float dk = sorted[k].score;
            // While no list has been found, the nearest child is followed whatever its distance,
            // so a query far from everything can still reach a leaf. With a ratio of 0.2 and a
            // nearest sibling at 0.20, a child at 0.24 stays (0.04 against 0.048) and one at 0.26
            // ends the loop (0.06 against 0.052). Stopping is enough because the distances ascend.
            // Entries already in counts switch this exemption off.
            if (!(k == 0 && counts.size() == 0) &&
                (dk >= params.maxDistance || dk - best > params.ratio * dk))
                break;
            const uint32_t ref = sorted[k].index;
            if (ref & LEAF_BIT) {
                collectLeaf(ref, blocks, counts);
            } else if (counts.size() < params.maxLeaves) {
                findRatioFast(iNodes[ref], q, iq, blocks, counts, params, depth + 1);
            }
        }
    }

    void findGeneric(const INode& node, const int8_t* q, float iq, BlockVector& blocks, CountVector& counts,
                     const SearchParams& params, uint32_t depth) const {
        const uint32_t n = node.children.size();
        if (n == 0 || depth > MAX_DEPTH)
            return;
        float d[BRANCHES];
        matchCenters(q, iq, node.children, d);
        // In mode 1 scores are negated distances, less the spread bonus. In other modes the offset
        // makes a score positive exactly when the adjusted distance is below maxDistance, which is
        // what the zero test in the loop relies on.
        const float b = params.mode == 1 ? 0.0f : params.maxDistance;
        ScoreIndex sorted[BRANCHES];
        for (uint32_t c = 0; c < n; ++c) {
            const uint32_t ref = uint32_t(node.children[c]);
            sorted[c] = ScoreIndex{b - (d[c] - params.stdDevWeight * childStdDev(ref)), ref};
        }
        sortFew(sorted, n);
        // The order is ascending, so the best score is last and the loop walks backwards from it.
        // Among equal scores the later child is therefore visited first.
        const float best = sorted[n - 1].score;
        for (uint32_t v = 0; v < n; ++v) {
            const ScoreIndex& s = sorted[n - 1 - v];
            if (!(v == 0 && counts.size() == 0)) {
                if (params.mode == 1) {
                    // Ends at adjusted distances beyond maxDistance; one exactly on the bound is
                    // still visited, whereas the fast search stops there.
                    if (-params.maxDistance > s.score)
                        break;
                    const float m = std::min(s.score, best);
                    // The relative bound of the fast search, on negated values: a best of -0.20
                    // against -0.26 gives -0.06 / -0.26, about 0.23, which exceeds a ratio of 0.2.
                    // Requiring m below zero avoids a division by zero and skips the test when the
                    // spread bonus has lifted the score to zero or more.
                    if (m < 0.0f && (s.score - best) / m > params.ratio)
                        break;
                } else if (s.score <= 0.0f) {
                    break;
                }
            }
            if (s.index & LEAF_BIT)
                collectLeaf(s.index, blocks, counts);
            else if (counts.size() < params.maxLeaves)
                findGeneric(iNodes[s.index], q, iq, blocks, counts, params, depth + 1);
        }
    }

    // Also called when nothing, or only part of the arrays, was allocated, so freeMemAligned has
    // to accept null pointers. Resetting the struct keeps a second call from freeing the same
    // memory again.
    void freeEmbedded() {
        Common::OS::freeMemAligned(embeddedClusters.centers);
        Common::OS::freeMemAligned(embeddedClusters.pointers);
        Common::OS::freeMemAligned(embeddedClusters.invLengths);
        embeddedClusters = EmbeddedClusters();
        // The nodes' pointers led into the freed arrays; null makes findRatioFast return at once
        // instead of reading them.
        for (INode& node : iNodes) {
            node.childCenters = nullptr;
            node.childInvLengths = nullptr;
        }
    }

    // Carries the size of the internal records from readINodes to internalBytesMatch, and is
    // meaningful only after a successful readINodes.
    uint64_t mINodeBytesRead = 0;
};

} // namespace CV
} // namespace AR
