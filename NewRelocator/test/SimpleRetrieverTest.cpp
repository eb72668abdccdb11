// The keyframe retriever over a scripted vocabulary: votes, ranking, the cut,
// the tentative correspondences and the log.
#include "NewRelocator/SimpleRetriever.h"

#include "NewRelocator/Observation.h"
#include "TestDescriptors.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;

// Runs the retriever over a vocabulary whose leaves are filled by hand, so that each score can be
// worked out on paper. A query observation's descriptor names a leaf; that leaf's data give the
// votes per keyframe, and its pairs give the tentative correspondences. The retriever sums the
// votes, ranks the keyframes and cuts the ranking by a fraction of the best score and by a maximum
// count. A leaf has to exist before a query refers to it, as a lookup of an absent one throws.
UUID id(uint64_t n) { return UUID(std::make_pair(n, uint64_t(0))); }

// A leaf with open members, so a test can set votes, weight and pairs independently. With the
// default weight of 1, a weighted vote equals the weight in the leaf data.
class Leaf : public FeatureClassifier::NodeBase {
public:
    const FeatureClassifier::LeafDataMap& getLeafData() const override { return data; }
    SFType getNodeWeight() const override { return weight; }
    uint32_t getID() const override { return number; }
    FeatureClassifier::LeafDataMap data;
    SFType weight = 1.0f;
    uint32_t number = 0;
    FeatureClassifier::UUIDPairList pairs; // what search appends
};

// A 36-byte descriptor's first element picks the leaf it "descends" to.
class ScriptedVocabulary : public FeatureClassifier {
public:
    bool init(const NewRelocatorParams&) override { return true; }
    bool save(const AR::Common::Path&) override { return true; }
    void insert(const Observation&, SFType) override {}
    void insert(const Feature&, SFType) override {}
    const NodeBase& search(const IDescriptor& d) const override {
        return leaves.at(dynamic_cast<const QSD4Descriptor&>(d).data[0]);
    }
    // Appends to the caller's list and does not clear it. Votes travel in the returned leaf and
    // pairs in the list, so a test can have either without the other.
    const NodeBase& search(const IDescriptor& d, UUIDPairList& pairs) const override {
        const Leaf& leaf = leaves.at(dynamic_cast<const QSD4Descriptor&>(d).data[0]);
        pairs.insert(pairs.end(), leaf.pairs.begin(), leaf.pairs.end());
        return leaf;
    }
    void print() const override {}
    // A std::map keeps its elements in place as it grows, so the Leaf references the tests hold
    // stay valid when further leaves are added.
    std::map<int, Leaf> leaves;
};

// The same observations twice: owned keeps them alive and list holds the plain pointers that
// retrieve takes. Growth of owned moves the unique pointers, not the observations, so list stays
// valid.
struct Query {
    std::vector<ObservationUPtr> owned;
    std::vector<ObservationPtr> list;
    // Adds an observation that leads to the given leaf; a negative number adds one without a
    // descriptor. The number is stored in one byte, so leaves must stay within 0 to 255.
    // Observation identifiers start at 100, above those the tests use for keyframes and features.
    void add(int leaf) {
        owned.push_back(std::make_unique<Observation>(id(owned.size() + 100)));
        if (leaf >= 0) {
            auto d = std::make_unique<QSD4Descriptor>();
            d->data[0] = static_cast<unsigned char>(leaf);
            owned.back()->setDescriptor(std::move(d));
        }
        list.push_back(owned.back().get());
    }
};

FeatureClassifier::LeafData leafData(SFType weight, uint16_t count) {
    FeatureClassifier::LeafData d;
    d.weight = weight;
    d.count = count;
    return d;
}

TEST(SimpleRetriever, PlainVotesCountDescriptorsNotFeatures) {
    ScriptedVocabulary voc;
    Leaf& a = voc.leaves[1];
    a.data[id(1)] = leafData(0.75f, 3); // three features of keyframe 1 in this leaf
    a.data[id(2)] = leafData(0.25f, 1);
    a.weight = 2.0f;
    Leaf& b = voc.leaves[2];
    b.data[id(2)] = leafData(0.5f, 1);
    b.weight = 0.5f;
    Query q;
    // Two descriptors reach leaf 1 and one reaches leaf 2. Plain votes: keyframe 1 gets 2,
    // keyframe 2 gets 2 + 1 = 3; the count of 3 features plays no part.
    q.add(1);
    q.add(1);
    q.add(2);
    SimpleRetriever plain(false, 0.0f, 5), weighted(true, 0.0f, 5);
    const auto p = plain.retrieve(voc, q.list, nullptr);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].first, id(2));
    EXPECT_EQ(p[0].second, 3.0f);
    EXPECT_EQ(p[1].second, 2.0f);
    // Weighting turns the order round: keyframe 1 scores 0.75 * 2 * 2 = 3, keyframe 2 scores 0.25
    // * 2 * 2 + 0.5 * 0.5 = 1.25.
    const auto w = weighted.retrieve(voc, q.list, nullptr);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].first, id(1));
    EXPECT_EQ(w[0].second, 0.75f * 2.0f * 2.0f);
    EXPECT_EQ(w[1].second, 0.25f * 2.0f * 2.0f + 0.5f * 0.5f);
}

TEST(SimpleRetriever, LeafOfWeightZeroEntersWithZero) {
    ScriptedVocabulary voc;
    voc.leaves[1].data[id(1)] = leafData(1.0f, 1);
    voc.leaves[1].weight = 0.0f;
    Query q;
    q.add(1);
    // The best score is 0, so the threshold is 0.5 * 0 = 0 and a score equal to it stays. A
    // keyframe that was reached is listed even if its votes weigh nothing.
    const auto kept = SimpleRetriever(true, 0.5f, 5).retrieve(voc, q.list, nullptr);
    ASSERT_EQ(kept.size(), 1u); // thr 0 is not above 0
    EXPECT_EQ(kept[0].second, 0.0f);
}

// Keyframes k with plain scores s: one leaf per vote.
ScriptedVocabulary scores(const std::vector<std::pair<uint64_t, int>>& votes, Query& q) {
    // Each vote gets a leaf of its own and one query descriptor that leads there, so a keyframe's
    // plain score is its number of votes. The vocabulary and the query are filled together and
    // must be used together.
    ScriptedVocabulary voc;
    int leaf = 0;
    for (const auto& v : votes)
        for (int i = 0; i < v.second; ++i) {
            voc.leaves[leaf].data[id(v.first)] = leafData(1.0f, 1);
            q.add(leaf++);
        }
    return voc;
}

TEST(SimpleRetriever, CutIsTheLongestPrefixAboveTheFraction) {
    struct Case {
        const char* what;
        float cut;
        uint32_t max;
        std::vector<uint64_t> kept;
    };
    // Plain scores 10, 6, 5 and 4 (keyframes 1 to 4).
    const std::vector<Case> cases = {
        {"0.5 of 10 keeps 5", 0.5f, 5, {1, 2, 3}}, {"at most 2", 0.5f, 2, {1, 2}},
        {"cut 1: ties of the best", 1.0f, 5, {1}}, {"cut 0: the first max", 0.0f, 3, {1, 2, 3}},
        {"cut above 1: none", 1.1f, 5, {}},       {"max 0: none", 0.5f, 0, {}},
        {"0.4 keeps all four", 0.4f, 9, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Query q;
        // Makes 25 leaves and 25 observations. With a cut of 0.5 the threshold is 5, which keeps
        // 10, 6 and 5; with 1.1 it is 11, above even the best. The maximum then limits what has
        // passed.
        ScriptedVocabulary voc = scores({{1, 10}, {2, 6}, {3, 5}, {4, 4}}, q);
        std::vector<TentativeCorrs> tentative;
        const auto r = SimpleRetriever(false, c.cut, c.max).retrieve(voc, q.list, &tentative);
        // ASSERT, because the loop below indexes c.kept by the result's size.
        ASSERT_EQ(r.size(), c.kept.size()) << c.what;
        for (size_t i = 0; i < r.size(); ++i)
            EXPECT_EQ(r[i].first, id(c.kept[i])) << c.what;
        EXPECT_EQ(tentative.size(), q.list.size()) << c.what; // filled even when the cut keeps nothing
    }
}

TEST(SimpleRetriever, WeightedScoresAtTheCutEdge) {
    // 10, 6, 5, 4.9 with cut 0.5: 5 equals the threshold and stays.
    ScriptedVocabulary voc;
    // One descriptor per leaf and leaf weight 1, so these are the final scores. 4.9 falls just
    // below 0.5 * 10 = 5.
    const float s[4] = {10.0f, 6.0f, 5.0f, 4.9f};
    Query q;
    for (int k = 0; k < 4; ++k) {
        voc.leaves[k].data[id(uint64_t(k + 1))] = leafData(s[k], 1);
        q.add(k);
    }
    EXPECT_EQ(SimpleRetriever(true, 0.5f, 5).retrieve(voc, q.list, nullptr).size(), 3u);
    EXPECT_EQ(SimpleRetriever(true, 0.5f, 2).retrieve(voc, q.list, nullptr).size(), 2u);
}

TEST(SimpleRetriever, EqualScoresKeepIdentifierOrder) {
    Query q;
    // The votes are entered as 9, 3, 5, so a tie broken by order of entry would show. The three
    // keyframes with 2 votes come out as 3, 5, 9, and 7 follows with its single vote despite its
    // smaller identifier than 9.
    ScriptedVocabulary voc = scores({{9, 2}, {3, 2}, {5, 2}, {7, 1}}, q);
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto r = SimpleRetriever(false, 0.0f, 5).retrieve(voc, q.list, nullptr);
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[0].first, id(3));
        EXPECT_EQ(r[1].first, id(5));
        EXPECT_EQ(r[2].first, id(9));
        EXPECT_EQ(r[3].first, id(7));
    }
}

TEST(SimpleRetriever, TentativeCorrespondencesArePerObservation) {
    ScriptedVocabulary voc;
    Leaf& a = voc.leaves[1];
    a.data[id(1)] = leafData(1.0f, 1);
    // Keyframe 2 has a pair but no vote in this leaf. It still gets its correspondence, so the
    // tentative list is not limited to the keyframes returned. The two pairs of keyframe 1 are
    // gathered under one key in the order they came.
    a.pairs = {{id(1), id(11)}, {id(2), id(21)}, {id(1), id(12)}}; // the search may reach further leaves
    // Created empty because the second observation leads here and the lookup would throw without
    // it.
    Leaf& b = voc.leaves[2]; // votes for nothing, pairs nothing
    (void)b;
    Query q;
    q.add(1);
    q.add(2);
    q.add(-1); // no descriptor: reported, empty entry
    LogCapture log(AR::Common::Logger::ERROR);
    // Longer than the three observations, to show that the list is cut to their number while the
    // entries that remain keep their content.
    std::vector<TentativeCorrs> tentative(5);
    tentative[0][id(99)] = {id(98)}; // kept content of an existing map
    const auto r = SimpleRetriever(true, 0.5f, 5).retrieve(voc, q.list, &tentative);
    EXPECT_TRUE(log.contains("(*qobs).getDescriptor() != nullptr"));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(tentative.size(), 3u); // resized to the observations
    EXPECT_EQ(tentative[0].at(id(1)), (std::vector<UUID>{id(11), id(12)}));
    EXPECT_EQ(tentative[0].at(id(2)), (std::vector<UUID>{id(21)}));
    EXPECT_EQ(tentative[0].at(id(99)), (std::vector<UUID>{id(98)}));
    EXPECT_TRUE(tentative[1].empty());
    EXPECT_TRUE(tentative[2].empty());
}

TEST(SimpleRetriever, NothingVotedLeavesTheTentativeListAlone) {
    ScriptedVocabulary voc;
    // A search here would yield a pair, yet without a vote the caller's list keeps its size and
    // content. This differs from a cut that keeps nothing, where the list is filled.
    voc.leaves[1].pairs = {{id(1), id(2)}};
    Query q;
    q.add(1);
    std::vector<TentativeCorrs> tentative(2);
    tentative[1][id(5)] = {};
    EXPECT_TRUE(SimpleRetriever(true, 0.5f, 5).retrieve(voc, q.list, &tentative).empty());
    EXPECT_EQ(tentative.size(), 2u);
    EXPECT_EQ(tentative[1].size(), 1u);
    // A query without observations ends the same way as one without votes.
    Query none;
    EXPECT_TRUE(SimpleRetriever(true, 0.5f, 5).retrieve(voc, none.list, &tentative).empty());
    EXPECT_EQ(tentative.size(), 2u);
}

TEST(SimpleRetriever, OwnedObservationsGoThroughThePlainList) {
    Query q;
    ScriptedVocabulary voc = scores({{1, 2}, {2, 1}}, q);
    LogCapture log;
    SimpleRetriever retriever(false, 0.0f, 5);
    // Passes the owning list, which selects the overload that converts to plain pointers; its log
    // line shows which way the call went.
    const auto r = retriever.retrieve(voc, q.owned, nullptr);
    EXPECT_TRUE(log.contains("ImageRetriever uptr to ptr"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, id(1));
}

TEST(SimpleRetriever, LogListsTheRankingCutToTwoDecimals) {
    ScriptedVocabulary voc;
    voc.leaves[1].data[id(1)] = leafData(2.4567f, 1);
    voc.leaves[1].data[id(2)] = leafData(1.0f, 1);
    voc.leaves[1].data[id(3)] = leafData(0.5f, 1);
    Query q;
    q.add(1);
    LogCapture log;
    // The threshold is 2.4567 * 0.5, about 1.23, so keyframe 2 with score 1 is dropped and one
    // result is left.
    const auto r = SimpleRetriever(true, 0.5f, 2).retrieve(voc, q.list, nullptr);
    EXPECT_EQ(r.size(), 1u);
    // The logged score is truncated, not rounded: 2.4567 gives 2.45 where rounding would give
    // 2.46.
    EXPECT_TRUE(log.contains(id(1).str() + " : 2.4500"));
    EXPECT_TRUE(log.contains(id(1).str() + " (2.45), " + id(2).str() + " (1), "));
    // The logged ranking stops at the maximum of 2 entries, before the score cut: keyframe 2 is
    // listed though not returned, and keyframe 3 appears just in the total of 3.
    EXPECT_FALSE(log.contains(id(3).str()));
    EXPECT_TRUE(log.contains("SimpleRetriever::retrieve - # matched keyframes 1 / 3"));
    EXPECT_TRUE(log.contains("SimpleRetriever::retrieve - observations 1"));
}

} // namespace
