/*
 * Checks the vocabulary trainer from its byte stream outwards: trees are built in memory, read
 * back through the relocaliser's own reader, and compared with the node counts, child order and
 * centres the builder promises. Most cases start from one small set of options, whose depth of two
 * fixes the expected counts. The last case trains nothing; it measures the embedded vocabulary
 * again and holds it to the checksum and rates recorded in its manifest.
 */
#include "VocabularyTrain/VocabularyTrain.h"

#include "LogCapture.h"

#include "Relocator/UniversalKMeansData.h"
#include "Relocator/VocabularyTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using Relocator::UnivKMeansTree;
using VocabularyTrain::Options;
using VocabularyTrain::UnitDescriptor;

// A stream that fails to parse is recorded as a failure but the tree is still returned, since a
// gtest ASSERT cannot leave a function that returns a value. Callers therefore check the node
// counts before indexing.
std::unique_ptr<UnivKMeansTree> readTree(const std::vector<uint8_t>& stream) {
    auto tree = std::make_unique<UnivKMeansTree>();
    EXPECT_TRUE(Relocator::prepareVocabularyTree(*tree, stream.data(), uint32_t(stream.size())));
    return tree;
}

// Depth-first pre-order: every node's children follow it, subtree after subtree.
void expectPreOrderShape(const UnivKMeansTree& tree, uint32_t node, int level, int depth, uint32_t& next) {
    const auto& n = tree.iNodes[node];
    ASSERT_EQ(n.children.size(), 8u);
    for (uint32_t c = 0; c < 8; ++c) {
        // A reference carries the leaf flag in its top bit and an index below it; for leaves only
        // the flag is checked here.
        const uint32_t ref = n.children[c];
        if (level + 1 == depth) {
            EXPECT_TRUE(ref & UnivKMeansTree::LEAF_BIT);
            continue;
        }
        ASSERT_FALSE(ref & UnivKMeansTree::LEAF_BIT);
        EXPECT_EQ(ref, next);
        // Step past this child before descending, because its own first child must take the very
        // next index. At depth 3 the root's first child is 1, that child's children are 2 to 9,
        // and the root's second child is 10.
        ++next;
        expectPreOrderShape(tree, ref, level + 1, depth, next);
    }
}

// An all-zero centre has no direction, and the builder's distance divides by the centre's length.
bool nonZero(const int8_t* centre) {
    for (int k = 0; k < 36; ++k)
        if (centre[k] != 0)
            return true;
    return false;
}

// Depth 2 gives 1 + 8 = 9 internal nodes and 8 * 8 = 64 leaves; the tests below spell these
// numbers out, so they change together with it.
Options small() {
    Options o;
    o.depth = 2;
    o.textures = 2;
    o.viewsPerTexture = 2;
    o.viewsPerPhotograph = 0;
    o.width = 320;
    o.height = 240;
    return o;
}

TEST(VocabularyTrain, DepthTwoTreeReadsBackInPreOrderWithEveryCentreSet) {
    const VocabularyTrain::Result r = VocabularyTrain::train(small());
    ASSERT_GT(r.stats.descriptors, 500u);
    // 39 is seven letters and eight 4-byte header words; 76 is a 36-byte centre, deviation, child
    // count and eight references; 40 is a centre and its deviation.
    EXPECT_EQ(r.stream.size(), 39u + 9u * 76u + 64u * 40u);
    const auto tree = readTree(r.stream);
    ASSERT_EQ(tree->iNodes.size(), 9u);
    ASSERT_EQ(tree->getNumLeaves(), 64u);
    uint32_t next = 1;
    expectPreOrderShape(*tree, 0, 0, 2, next);
    for (const auto& n : tree->iNodes)
        EXPECT_TRUE(nonZero(n.center));
    for (const auto& l : tree->lNodes)
        EXPECT_TRUE(nonZero(l.center));
    // The manifest names the seed and the checksum of exactly this stream.
    char checksum[64];
    snprintf(checksum, sizeof(checksum), "checksum fnv1a64 %016llx", (unsigned long long)VocabularyTrain::fnv1a64(r.stream));
    EXPECT_NE(r.manifest.find(checksum), std::string::npos);
    EXPECT_NE(r.manifest.find("seed " + std::to_string(small().seed)), std::string::npos);
}

TEST(VocabularyTrain, TooFewDistinctDescriptorsStillGiveTheFullShape) {
    // Zero descriptors leave no mean, so the root takes its fixed fallback centre; 1 and 3 are
    // below the eight members k-means needs; 40 are enough for it at the root, yet hold only three
    // distinct directions.
    for (int count : {0, 1, 3, 40}) {
        std::vector<UnitDescriptor> few;
        for (int i = 0; i < count; ++i) {
            UnitDescriptor d{};
            // Three distinct directions, repeated.
            d.v[i % 3] = 1.0f;
            few.push_back(d);
        }
        Options o = small();
        VocabularyTrain::TreeStats stats;
        const std::vector<uint8_t> stream = VocabularyTrain::buildStream(few, o, stats);
        const auto tree = readTree(stream);
        EXPECT_EQ(tree->iNodes.size(), 9u) << count;
        EXPECT_EQ(tree->getNumLeaves(), 64u) << count;
        EXPECT_GT(stats.degenerateNodes, 0u) << count;
        for (const auto& l : tree->lNodes)
            EXPECT_TRUE(nonZero(l.center)) << count;
    }
}

TEST(VocabularyTrain, ADepthOutsideTheToolsRangeGivesNoStream) {
    std::vector<UnitDescriptor> some(20);
    for (size_t i = 0; i < some.size(); ++i) some[i].v[i % 36] = 1.0f;
    // With 0 or less the builder's level + 1 would never equal the depth; 6 is the first value
    // above the range.
    for (int depth : {0, -1, -1000, 6}) {
        Options o = small();
        o.depth = depth;
        VocabularyTrain::TreeStats stats;
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_TRUE(VocabularyTrain::buildStream(some, o, stats).empty()) << depth;
        EXPECT_EQ(log.count("VocabularyTrain: depth " + std::to_string(depth) + " is outside 1 to 5"), 1u) << depth;
    }
}

TEST(VocabularyTrain, SameOptionsGiveTheSameStream) {
    Options o = small();
    o.textures = 1;
    // Equality holds only while each random choice derives from the options, as the engine seeded
    // from the seed and node index does.
    EXPECT_EQ(VocabularyTrain::train(o).stream, VocabularyTrain::train(o).stream);
}

// The committed vocabulary: the stream its manifest describes, and held-out
// view pairs finding their partner among the candidates at no lower a rate.
TEST(VocabularyTrain, CommittedVocabularyMatchesItsManifest) {
    std::ifstream in(VOCABULARY_MANIFEST);
    ASSERT_TRUE(in) << VOCABULARY_MANIFEST;
    std::stringstream text;
    text << in.rdbuf();
    const std::string manifest = text.str();
    const std::vector<uint8_t> embedded(AR::CV::UniversalKMeansData::universalKmeans4096,
                                        AR::CV::UniversalKMeansData::universalKmeans4096 +
                                            AR::CV::UniversalKMeansData::universalKmeans4096Size);
    char checksum[64];
    snprintf(checksum, sizeof(checksum), "checksum fnv1a64 %016llx", (unsigned long long)VocabularyTrain::fnv1a64(embedded));
    EXPECT_NE(manifest.find(checksum), std::string::npos) << "the generated source and its manifest disagree";
    // Reads the number after the first "rate " that follows the key, so the key must single out
    // its line. A missing key yields 2.0, more than a rate can reach, and the comparison fails
    // too.
    auto recorded = [&](const char* key) {
        const size_t at = manifest.find(key);
        EXPECT_NE(at, std::string::npos) << key;
        return at == std::string::npos ? 2.0 : std::stod(manifest.substr(manifest.find("rate ", at) + 5));
    };
    const VocabularyTrain::HeldOut now = VocabularyTrain::heldOutSharedLeaves(embedded.data(), uint32_t(embedded.size()));
    // Guards against a rate that looks good only because few correspondences were measured.
    EXPECT_GT(now.correspondences, 1000u);
    // The manifest keeps six decimals.
    EXPECT_GE(now.rate() + 1e-6, recorded("held-out pairs"));
    // Rounding can record up to 0.0000005 more than was measured, which the added 1e-6 absorbs.
    EXPECT_GE(now.matchableRate() + 1e-6, recorded("held-out within the match threshold"));
    // Far above what a placeholder tree of identical centres would find.
    EXPECT_GT(now.matchableRate(), 0.3);
}

} // namespace
