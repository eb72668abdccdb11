/*
 * Checks the vocabulary tree from reading its byte stream to storing, removing and searching
 * feature identifiers. Streams are put together with a builder, in places spoiled on purpose, and
 * read into a tree, which must stay empty when the read is refused. After that the index pools
 * have to be set up before identifiers can be stored; each leaf then refers to one block in the
 * pool of its level. The searches collect the blocks of the leaves they reach, nearest first,
 * until a distance, ratio or leaf count limit stops them. Many tests give an identifier its leaf's
 * number as feature index, so that results can be traced back.
 */
#include "Relocator/UniversalKMeansData.h"
#include "Relocator/VocabularyTree.h"

#include "AR/Common/MemoryInFile.h"

#include "LogCapture.h"
#include "RelocatorFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::FeatureDB;
using Relocator::FeatureIdentifier;
using Relocator::SearchParams;
using Relocator::UnivKMeansTree;
using RelocatorTesting::axis;
using RelocatorTesting::featureWith;
using RelocatorTesting::StreamBuilder;

// Copies the bytes into a 16-byte aligned block and reads the tree from it as from a file. With
// wrongIndexSize null, a wrong index size is logged like the other faults; otherwise it is
// reported through the flag.
bool readStream(UnivKMeansTree& tree, const std::vector<uint8_t>& bytes, bool* wrongIndexSize = nullptr) {
    AR::Common::MemoryBlock::Ptr block =
        AR::Common::MemoryBlock::create(uint32_t(bytes.size()), AR::Common::MEMORY_ALIGNMENT_16);
    std::memcpy(block->getData(), bytes.data(), bytes.size());
    AR::Common::MemoryInFile file(block);
    return tree.read(&file, false, wrongIndexSize);
}

// The target id keeps its default value, so identifiers made here differ only in keyframe and
// feature index.
FeatureIdentifier idOf(uint16_t keyframe, uint16_t index) {
    FeatureIdentifier id;
    id.keyframeId = keyframe;
    id.featureIndex = index;
    return id;
}

TEST(VocabularyTree, EmbeddedVocabularyIsTheFullTreeInPreOrder) {
    EXPECT_EQ(AR::CV::UniversalKMeansData::universalKmeans4096Size, 208339u);
    UnivKMeansTree tree;
    const std::vector<uint8_t> bytes(AR::CV::UniversalKMeansData::universalKmeans4096,
                                     AR::CV::UniversalKMeansData::universalKmeans4096 +
                                         AR::CV::UniversalKMeansData::universalKmeans4096Size);
    // Does the work of readStream() in place, because the file object is needed afterwards to see
    // where reading stopped.
    AR::Common::MemoryBlock::Ptr block =
        AR::Common::MemoryBlock::create(uint32_t(bytes.size()), AR::Common::MEMORY_ALIGNMENT_16);
    std::memcpy(block->getData(), bytes.data(), bytes.size());
    AR::Common::MemoryInFile file(block);
    ASSERT_TRUE(tree.read(&file, false, nullptr));
    EXPECT_EQ(file.getPosition(), 208339u) << "the stream ends after the last leaf";
    // A full tree with 8 children per node has 1 + 8 + 64 + 512 = 585 inner nodes and 8 * 512 =
    // 4096 leaves.
    ASSERT_EQ(tree.iNodes.size(), 585u);
    ASSERT_EQ(tree.getNumLeaves(), 4096u);
    // In pre-order a child's whole subtree comes before its next sibling. Each subtree below the
    // root has 1 + 8 + 64 = 73 inner nodes, so child c is node 1 + 73 * c, up to 1 + 73 * 7 = 512.
    const uint32_t rootChildren[8] = {1, 74, 147, 220, 293, 366, 439, 512};
    for (uint32_t c = 0; c < 8; ++c)
        EXPECT_EQ(tree.iNodes[0].children[c], rootChildren[c]);
    // No placeholder: 8 children everywhere, every centre with a direction,
    // and the leaves' centres nearly all distinct.
    std::set<std::string> distinct;
    for (const auto& n : tree.iNodes)
        EXPECT_EQ(n.children.size(), 8u);
    for (const auto& l : tree.lNodes) {
        int32_t sq = 0;
        for (int k = 0; k < 36; ++k)
            sq += l.center[k] * l.center[k];
        EXPECT_GT(sq, 0);
        // The length is given explicitly because a centre may contain zero bytes, which would
        // otherwise end the string early.
        distinct.insert(std::string(reinterpret_cast<const char*>(l.center), 36));
    }
    EXPECT_GT(distinct.size(), 4000u);
}

TEST(VocabularyTree, EachHeaderFaultIsRefusedWithItsMessage) {
    const StreamBuilder good = RelocatorTesting::twoLevelTree();
    struct Case {
        const char* name;
        StreamBuilder::Header header;
        const char* identifier;
        size_t cut; // bytes dropped from the end
        const char* message;
    };
    std::vector<Case> cases;
    // Starts from a default header and applies one change, so that each case has a single fault
    // and the message can be tied to it.
    auto with = [](auto change) {
        StreamBuilder::Header h;
        change(h);
        return h;
    };
    cases.push_back({"identifier", {}, "SEARCHX", 0, "Wrong file identifier of"});
    cases.push_back({"data type", with([](auto& h) { h.dataType = 0; }), "SEARCHU", 0,
                     "data type: app uses SCHAR, but file uses FLOAT"});
    cases.push_back({"bad type name", with([](auto& h) { h.dataType = 42; }), "SEARCHU", 0, "file uses INVALID"});
    cases.push_back({"descriptor length", with([](auto& h) { h.descriptorLength = 32; }), "SEARCHU", 0,
                     "uses wrong descriptor length: app uses 36, but file uses 32"});
    cases.push_back({"branching", with([](auto& h) { h.branching = 4; }), "SEARCHU", 0,
                     "uses wrong branching factor: app uses 8, but file uses 4"});
    cases.push_back({"index size", with([](auto& h) { h.indexSize = 2; }), "SEARCHU", 0,
                     "uses wrong index size: app uses 4, but file uses 2u"});
    // 64 leaves of 40 bytes make 2560; the 4 bytes more are not a whole leaf.
    cases.push_back({"leaf bytes", with([](auto& h) { h.lNodeBytes = 40 * 64 + 4; }), "SEARCHU", 0, "do not fit"});
    cases.push_back({"node bytes", with([](auto& h) { h.iNodeBytes = 12; }), "SEARCHU", 0, "do not fit"});
    // Here the header is right and the data behind it is too short.
    cases.push_back({"cut stream", {}, "SEARCHU", 100, "do not fit"});
    cases.push_back({"node count", with([](auto& h) { h.numINodes = 100000; }), "SEARCHU", 0, "do not fit"});
    for (const Case& c : cases) {
        LogCapture log(AR::Common::Logger::ERROR);
        std::vector<uint8_t> bytes = good.bytes(c.header, c.identifier);
        bytes.resize(bytes.size() - c.cut);
        UnivKMeansTree tree;
        EXPECT_FALSE(readStream(tree, bytes)) << c.name;
        // Exactly one line: reading stops at the first fault and reports it once.
        EXPECT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << (log.lines().empty() ? "" : log.lines()[0]);
        EXPECT_TRUE(tree.empty()) << c.name;
    }
    {
        LogCapture log(AR::Common::Logger::ERROR);
        UnivKMeansTree tree;
        EXPECT_FALSE(readStream(tree, std::vector<uint8_t>{'S', 'E', 'A', 'R'}));
        EXPECT_TRUE(log.contains("Failed reading file identifier of"));
        std::vector<uint8_t> headerOnly = good.bytes();
        // 20 bytes are enough for the file identifier but end inside the header, so the second of
        // the two messages is due.
        headerOnly.resize(20);
        EXPECT_FALSE(readStream(tree, headerOnly));
        EXPECT_TRUE(log.contains("Failed reading KMeansTree header from"));
    }
    // The index-size flag takes the report instead of the log.
    LogCapture log(AR::Common::Logger::ERROR);
    bool wrong = false;
    UnivKMeansTree tree;
    EXPECT_FALSE(readStream(tree, good.bytes(with([](auto& h) { h.indexSize = 8; })), &wrong));
    EXPECT_TRUE(wrong);
    EXPECT_TRUE(log.lines().empty());
    // The flag is still true from the refused read, so this also checks that a good read sets it
    // back to false, and that the tree can be read into again after a refusal.
    EXPECT_TRUE(readStream(tree, good.bytes(), &wrong));
    EXPECT_FALSE(wrong);
}

TEST(VocabularyTree, StructuralFaultsAreRefused) {
    struct Case {
        const char* name;
        void (*spoil)(StreamBuilder&);
        const char* message;
    };
    // The two-level tree has nodes 0 to 8 and leaves 0 to 63, so leaf 64 and node 9 are the first
    // indices out of range. The cycle and the shared node use indices within range; they are wrong
    // because the node already has its place in the tree, which a range check alone would miss.
    const Case cases[] = {
        // The byte total stays that of nine full nodes: the record itself is wrong.
        {"nine children",
         [](StreamBuilder& s) {
             s.nodes[1].children.push_back(StreamBuilder::leaf(0));
             s.nodes[2].children.pop_back();
         },
         "declares 9 children"},
        {"leaf out of range", [](StreamBuilder& s) { s.nodes[2].children[3] = StreamBuilder::leaf(64); },
         "refers to leaf 64"},
        {"node out of range", [](StreamBuilder& s) { s.nodes[0].children[5] = 9; }, "refers to node 9"},
        {"cycle", [](StreamBuilder& s) { s.nodes[3].children[0] = 0; }, "refers to node 0"},
        {"shared node", [](StreamBuilder& s) { s.nodes[0].children[7] = 1; }, "refers to node 1"},
    };
    for (const Case& c : cases) {
        StreamBuilder s = RelocatorTesting::twoLevelTree();
        c.spoil(s);
        LogCapture log(AR::Common::Logger::ERROR);
        UnivKMeansTree tree;
        EXPECT_FALSE(readStream(tree, s.bytes())) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << (log.lines().empty() ? "" : log.lines()[0]);
        EXPECT_TRUE(tree.empty()) << c.name;
    }
}

TEST(VocabularyTree, ACentreLandsInItsLeaf) {
    auto tree = RelocatorTesting::prepared(RelocatorTesting::twoLevelTree().bytes());
    ASSERT_TRUE(tree->hasEmbeddedChildData());
    SearchParams params;
    for (int mode : {1, 0}) {
        params.mode = uint8_t(mode);
        // Empties the leaves, so the second mode starts without the identifiers stored by the
        // first.
        tree->setupIndices(16, 2.0f, 1.5f);
        for (uint32_t leaf = 0; leaf < 64; ++leaf) {
            FeatureDB f = featureWith({});
            std::memcpy(f.descriptor, tree->lNodes[leaf].center, 36);
            // Must be computed again whenever the descriptor is overwritten, since distances are
            // taken between normalised vectors.
            f.invNorm = AR::CV::inverseLength<36>(f.descriptor);
            // A value no distance can have, so a store() that left it unwritten would fail the
            // check below.
            float distance = -1.0f;
            EXPECT_EQ(tree->store(f, idOf(1, uint16_t(leaf)), &distance, params), leaf) << mode;
            EXPECT_NEAR(distance, 0.0f, 1e-5f);
        }
    }
}

TEST(VocabularyTree, FirstOfEqualCentresWinsAndNotANumberFilesNothing) {
    StreamBuilder s;
    s.addNode(axis(0), {StreamBuilder::leaf(0), StreamBuilder::leaf(1), StreamBuilder::leaf(2)});
    s.addLeaf(axis(1));
    s.addLeaf(axis(2));
    s.addLeaf(axis(2)); // the same centre as leaf 1
    auto tree = RelocatorTesting::prepared(s.bytes());
    SearchParams params;
    // Equally far from leaves 1 and 2, so the lower child position decides.
    FeatureDB f = featureWith({{2, 50}});
    EXPECT_EQ(tree->store(f, idOf(1, 0), nullptr, params), 1u);
    // Every distance becomes not-a-number, and comparisons with that are false, so no child is
    // ever found nearest.
    f.invNorm = NAN;
    EXPECT_EQ(tree->store(f, idOf(1, 1), nullptr, params), UnivKMeansTree::INVALID_INDEX);
}

TEST(VocabularyTree, PoolsGrowAndLeavesMoveToLargerBlocks) {
    auto tree = RelocatorTesting::prepared(RelocatorTesting::twoLevelTree().bytes());
    auto& leafA = tree->lNodes[5];
    auto& leafB = tree->lNodes[9];
    // Fills the leaf's first block of 16 entries exactly, without a move.
    for (uint16_t i = 0; i < 16; ++i)
        ASSERT_TRUE(tree->storeIndex(leafA, idOf(7, i)));
    EXPECT_EQ(leafA.blockLevel, 0u);
    const uint32_t first = leafA.blockIndex;
    ASSERT_TRUE(tree->storeIndex(leafA, idOf(7, 16)));
    EXPECT_EQ(leafA.blockLevel, 1u) << "the 17th moves to a 32-entry block";
    EXPECT_EQ(tree->indexBlocks[1].getBlockSize(), 32u);
    for (uint16_t i = 0; i < 17; ++i)
        EXPECT_EQ(tree->indexBlocks[1].block(leafA.blockIndex)[i].featureIndex, i) << "order kept";
    ASSERT_TRUE(tree->storeIndex(leafB, idOf(8, 0)));
    EXPECT_EQ(leafB.blockIndex, first) << "the freed block goes out next";

    // 2048 identifiers fit one leaf; the 2049th is refused and changes nothing.
    FeatureDB f = featureWith({});
    std::memcpy(f.descriptor, tree->lNodes[20].center, 36);
    f.invNorm = AR::CV::inverseLength<36>(f.descriptor);
    SearchParams params;
    // The leaf moves up through blocks of 16, 32, 64 and so on; level 7 holds 16 * 2^7 = 2048
    // entries and is the last, so there is nowhere to go for one more.
    for (uint32_t i = 0; i < 2048; ++i)
        ASSERT_EQ(tree->store(f, idOf(9, uint16_t(i)), nullptr, params), 20u) << i;
    EXPECT_EQ(tree->lNodes[20].blockLevel, 7u);
    EXPECT_EQ(tree->store(f, idOf(9, 2048), nullptr, params), UnivKMeansTree::INVALID_INDEX);
    EXPECT_EQ(tree->lNodes[20].numItemsStored, 2048u);

    // Block counts of a pool that runs out: 1, 2, 5, 12, 30, 75.
    Relocator::UnivKMeansTree::Pool pool;
    // The pool starts without blocks and, when none is free, grows by 1.5 times its count, rounded
    // down: 2 + 3 = 5, 5 + 7 = 12, 12 + 18 = 30, 30 + 45 = 75. From zero it goes to one block.
    pool.init(16, 0, 1.5f);
    std::vector<uint32_t> sizes;
    // No block is given back in the loop, so each growth happens only once the pool is used up,
    // and the 75th request fits without another.
    for (int i = 0; i < 75; ++i) {
        const uint32_t before = pool.getNumBlocks();
        pool.acquireBlock();
        if (pool.getNumBlocks() != before)
            sizes.push_back(pool.getNumBlocks());
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 2, 5, 12, 30, 75}));
    EXPECT_EQ(pool.data.size(), 75u * 16u);
}

TEST(VocabularyTree, RemovalFromTheMiddleMovesTheLast) {
    auto tree = RelocatorTesting::prepared(RelocatorTesting::twoLevelTree().bytes());
    auto& leaf = tree->lNodes[3];
    for (uint16_t i = 0; i < 5; ++i)
        tree->storeIndex(leaf, idOf(2, i));
    // Same keyframe id and feature index as a stored entry, but another owner: the target id has
    // to be part of the comparison.
    FeatureIdentifier other = idOf(2, 1);
    other.targetId = Relocator::TargetContainerId(Relocator::IdTypes::T_UniqueId(9), Relocator::IdTypes::T_Slot(4));
    EXPECT_FALSE(tree->remove(3, other)) << "another target's feature of the same keyframe id and index";
    ASSERT_EQ(leaf.numItemsStored, 5u);
    EXPECT_TRUE(tree->remove(3, idOf(2, 1)));
    ASSERT_EQ(leaf.numItemsStored, 4u);
    const auto* items = tree->indexBlocks[0].block(leaf.blockIndex);
    // The last entry, 4, fills the gap left by 1. Removal therefore does not keep the order of a
    // leaf, and positions must not be remembered across it.
    const uint16_t expected[4] = {0, 4, 2, 3};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(items[i].featureIndex, expected[i]);
    EXPECT_FALSE(tree->remove(3, idOf(2, 1)));
    // Leaves are numbered 0 to 63; an index past the end is refused, not looked up.
    EXPECT_FALSE(tree->remove(64, idOf(2, 0)));
    EXPECT_FALSE(tree->remove(4, idOf(2, 0))) << "a leaf that never held one";
}

// Two sibling leaves below the root, the others far away; one identifier each.
struct StopCase {
    int b; // the second leaf's small component: distances 0.101 (b = 42) to the query along axis 0
    bool taken;
};

TEST(VocabularyTree, SearchStopsAtTheRatioAndTheMaximumDistance) {
    // Query along axis 0; leaf 0 at (127, 42): 0.1011; leaf 1 at (127, b).
    const StopCase cases[] = {{46, true}, {48, false}, {79, false}};
    // The distance is 2 - 2 * cos of the angle. For b = 46 it is 0.1195, about 18 percent above
    // the nearest leaf's 0.1011 and within the ratio of 0.2. For 48 it is 0.1292, about 28 percent
    // above, so the search stops. For 79 it is 0.3018, which is also beyond the maximum distance
    // of 0.3.
    for (const StopCase& c : cases) {
        StreamBuilder s;
        std::vector<uint32_t> children;
        for (int i = 0; i < 8; ++i)
            children.push_back(StreamBuilder::leaf(uint32_t(i)));
        s.addNode(axis(0), children);
        std::vector<int8_t> a(36, 0), b(36, 0);
        a[0] = 127, a[1] = 42;
        b[0] = 127, b[2] = int8_t(c.b);
        s.addLeaf(b); // leaf 0 is the second-nearest: the sort must order them
        s.addLeaf(a);
        for (int i = 2; i < 8; ++i)
            s.addLeaf(axis(10 + i));
        auto tree = RelocatorTesting::prepared(s.bytes());
        for (uint32_t l = 0; l < 8; ++l)
            tree->storeIndex(tree->lNodes[l], idOf(1, uint16_t(l)));
        const FeatureDB q = featureWith({{0, 127}});
        SearchParams params; // mode 1, 0.3, 0, 20, 0.2
        // Both search functions have to stop at the same leaf, so each gets the same query and
        // fresh result vectors.
        for (int generic = 0; generic < 2; ++generic) {
            UnivKMeansTree::BlockVector blocks;
            UnivKMeansTree::CountVector counts;
            if (generic)
                tree->findGeneric(tree->root(), q, blocks, counts, params);
            else
                tree->findRatioFast(tree->root(), q, blocks, counts, params);
            ASSERT_GE(blocks.size(), 1u);
            EXPECT_EQ(blocks[0][0].featureIndex, 1u) << "the nearest first";
            EXPECT_EQ(blocks.size(), c.taken ? 2u : 1u) << c.b << " generic " << generic;
        }
    }
}

TEST(VocabularyTree, TheNearestChildIsEnteredEvenBeyondTheMaximumDistance) {
    auto tree = RelocatorTesting::prepared(RelocatorTesting::twoLevelTree().bytes());
    for (uint32_t l = 0; l < 64; ++l)
        tree->storeIndex(tree->lNodes[l], idOf(1, uint16_t(l)));
    // Opposite to every centre: all distances near 2 or more.
    const FeatureDB q = featureWith({{30, -100}});
    SearchParams params;
    UnivKMeansTree::BlockVector blocks;
    UnivKMeansTree::CountVector counts;
    tree->findRatioFast(tree->root(), q, blocks, counts, params);
    EXPECT_EQ(blocks.size(), 1u) << "only the first child of the first node";
    // An empty tree of leaves returns nothing but still descends.
    tree->setupIndices(16, 2.0f, 1.5f);
    blocks.clear();
    counts.clear();
    tree->findRatioFast(tree->root(), featureWith({{0, 100}}), blocks, counts, params);
    EXPECT_EQ(blocks.size(), 0u);
}

TEST(VocabularyTree, MaxLeavesStopsDescentsButNotSiblingLeaves) {
    auto tree = RelocatorTesting::prepared(RelocatorTesting::twoLevelTree().bytes());
    for (uint32_t l = 0; l < 64; ++l)
        tree->storeIndex(tree->lNodes[l], idOf(1, uint16_t(l)));
    // Equally near to nodes 1 and 2 and to the leaves below them.
    const FeatureDB q = featureWith({{0, 100}, {1, 100}});
    SearchParams params;
    // No distance of this kind exceeds 4, and the ratio is wide as well, so maxLeaves is the only
    // limit left to act.
    params.maxDistance = 4.0f;
    params.ratio = 10.0f;
    params.maxLeaves = 1;
    UnivKMeansTree::BlockVector blocks;
    UnivKMeansTree::CountVector counts;
    tree->findRatioFast(tree->root(), q, blocks, counts, params);
    EXPECT_EQ(blocks.size(), 8u) << "the leaves of the first node entered, no further node";
    // Each entered node adds 8 leaves. After two nodes there are 16, still below 20, so a third is
    // entered; its siblings are not cut short and the total is 24.
    params.maxLeaves = 20;
    blocks.clear();
    counts.clear();
    tree->findRatioFast(tree->root(), q, blocks, counts, params);
    EXPECT_EQ(blocks.size(), 24u) << "three nodes entered until 20 were collected";
}

TEST(VocabularyTree, SortingNetworkOrdersEveryZeroOneInput) {
    // A network whose comparisons are fixed in advance sorts any input if it sorts all inputs of
    // zeros and ones, so these 256 cases are enough for eight elements. Bit i of the counter is
    // the score of element i.
    for (int bits = 0; bits < 256; ++bits) {
        UnivKMeansTree::ScoreIndex s[8];
        for (int i = 0; i < 8; ++i)
            s[i] = {float((bits >> i) & 1), uint32_t(i)};
        UnivKMeansTree::sortNetwork8(s);
        for (int i = 1; i < 8; ++i)
            EXPECT_LE(s[i - 1].score, s[i].score) << bits;
    }
}

TEST(VocabularyTree, StandardDeviationsAreRecomputedFromTheChildren) {
    StreamBuilder s;
    // The root has node 1 as its only child, with the same centre, so the distance between them is
    // 0 and the root's deviation is just the value taken from node 1.
    s.addNode(axis(0), {1});
    s.addNode(axis(0), {StreamBuilder::leaf(0), StreamBuilder::leaf(1)}, 0.7f);
    s.addLeaf(axis(0), 0.25f);
    s.addLeaf(axis(1), 0.5f);
    auto tree = RelocatorTesting::prepared(s.bytes());
    // Node 1: leaves at distance 0 (+0.25) and 2 (+0.5): sqrt((0.25^2 + 2.5^2) / 2).
    EXPECT_NEAR(tree->iNodes[1].stdDev, std::sqrt((0.0625 + 6.25) / 2), 1e-5);
    // The root uses node 1's value as read (0.7), not the recomputed one.
    EXPECT_NEAR(tree->iNodes[0].stdDev, 0.7f, 1e-5);
    // The recomputed value of node 1 is about 1.78, so a root built from it would have failed the
    // check above. Zero tolerance works here because 0.5 is exact in a float.
    EXPECT_NEAR(tree->lNodes[1].stdDev, 0.5f, 0.0f) << "leaves keep the file's values";
}

} // namespace
