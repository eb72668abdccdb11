/*
 * Checks a tree of clustered descriptors from training to storage. Training data goes through
 * build, which splits it into child clusters and weights each node by how many keyframes pass it;
 * insert then files feature ids at the leaf a descriptor descends to, and search follows the same
 * descent to read them back. The later tests save such trees, load them again and feed the loader
 * short, foreign or hand-written files, expecting a refused file to leave a lone root. A tree has
 * to be built or loaded before insert and search can reach anything below the root, and build
 * accepts only a vocabulary that has no descriptor type yet. Node ids come from one shared
 * counter, so the tests read them from the tree instead of assuming values.
 */
#include "NewRelocator/HKMeans.h"

#include "NewRelocator/Map.h"

#include "LogCapture.h"
#include "OneWayStream.h"
#include "StreamCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using AR::Common::Testing::readFile;
using NewRelocator::Testing::StreamCapture;

// The number fills the first half of the id and the second half stays 0, so different numbers give
// different ids.
UUID id(uint64_t n) { return UUID(std::make_pair(n, uint64_t(0))); }

// A vocabulary that loads nothing on construction.
NewRelocatorParams params(unsigned k, int maxLevel) {
    NewRelocatorParams p;
    // Other tests replace this value: 0 trains on random samples, 1 expects a list of
    // observations, and 2 reads a file. With 3 the root stays a lone leaf until build or init with
    // a path is called.
    p.hkmeans.initMethod = 3;
    p.hkmeans.clusterSize = k;
    p.hkmeans.maxLevel = maxLevel;
    return p;
}

// A map whose observations carry uniform 36-byte descriptors, each in the
// keyframe named with it, each with a feature of its own.
struct Training {
    // The map's own id is 1, which the insert test later meets as the container of a feature.
    // Keyframe 1 has the same id, so entries of the two would share a key.
    Map map{id(1)};
    // Plain pointers to observations that the map owns, so the list is usable only while this
    // object lives.
    std::vector<ObservationPtr> list;
    // Each add uses two numbers, one for the observation and one for its feature. Starting at 1000
    // keeps them clear of the small ids that the tests write out for keyframes and loose objects.
    uint64_t next = 1000;

    void add(int value, uint64_t keyframe) {
        QSD4Descriptor d;
        for (int i = 0; i < 36; ++i)
            d.data[i] = static_cast<unsigned char>(value);
        add(d, keyframe);
    }
    void add(const QSD4Descriptor& d, uint64_t keyframe) {
        // A keyframe is created on its first use and shared afterwards, which lets several
        // observations count as one keyframe in the weights.
        if (!map.getKeyframes().count(id(keyframe)))
            map.createAddKeyframe(id(keyframe));
        const ObservationUPtr& o = map.createAddObservation(id(next++));
        o->setDescriptor(IDescriptorUPtr(std::make_unique<QSD4Descriptor>(d)));
        map.getKeyframes().at(id(keyframe))->addObservation(o);
        map.createAddFeature(id(next++))->addObservation(o);
        list.push_back(o.get());
    }
};

QSD4Descriptor uniform(int value) {
    QSD4Descriptor d;
    for (int i = 0; i < 36; ++i)
        d.data[i] = static_cast<unsigned char>(value);
    return d;
}

// Three separated groups: around 20 in keyframes 1 and 2, around 120 in
// keyframe 2, around 220 in keyframes 1, 2 and 3.
void threeGroups(Training& t) {
    // Each group holds four values, such as 19, 20, 21 and 22 with mean 20.5. For d = -1, 0, 1, 2
    // the last group goes to keyframes 1, 2, 3, 1. Every round adds one observation per group, so
    // list[0] is 19 in keyframe 1 and list[1] is 119 in keyframe 2; other tests rely on that
    // order.
    for (const int d : {-1, 0, 1, 2}) {
        t.add(20 + d, d < 1 ? 1 : 2);
        t.add(120 + d, 2);
        t.add(220 + d, uint64_t(1 + (d + 1) % 3));
    }
}

TEST(HKMeans, SeparatedGroupsGiveLeavesAtTheTruncatedCentres) {
    Training t;
    threeGroups(t);
    HKmeansQSD4 vocabulary(params(3, 1));
    // Progress goes to std::cerr, so the capture must be in place before build runs.
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 3);
    EXPECT_EQ(vocabulary.getDescriptorType(), DescriptorType::QSD4);
    const auto& root = vocabulary.getRoot();
    EXPECT_FALSE(root.isLeaf);
    // All three keyframes pass the root, so its weight is ln(3 / 3) = 0. The group around 120 is
    // seen by one keyframe only and gets the highest weight, ln(3).
    EXPECT_EQ(root.weight, 0.0f) << "every keyframe passes the root";
    ASSERT_EQ(root.children.size(), 3u);
    // centre value -> expected weight: ln(3 keyframes / keyframes at the leaf)
    const std::map<int, float> expected = {{20, std::log(3.0f / 2.0f)}, {120, std::log(3.0f / 1.0f)}, {220, 0.0f}};
    // The order of the children is not fixed by this test, so the centres are collected and looked
    // up by value. The set's size then shows that no centre came twice.
    std::set<int> centres;
    for (const auto& leaf : root.children) {
        EXPECT_TRUE(leaf.isLeaf);
        EXPECT_EQ(leaf.level, 1u);
        EXPECT_TRUE(leaf.children.empty());
        const int centre = leaf.descriptor.data[0];
        centres.insert(centre);
        ASSERT_EQ(expected.count(centre), 1u) << centre << ": the mean 20.5 etc. truncated";
        EXPECT_FLOAT_EQ(leaf.weight, expected.at(centre));
    }
    EXPECT_EQ(centres.size(), 3u);
    // One line appears for each finished child of the root, giving thirds here.
    EXPECT_EQ(err.text(), "HKMeans training progress 33.3333 %\n"
                          "HKMeans training progress 66.6667 %\n"
                          "HKMeans training progress 100 %\n");
    // Each group descends to its own leaf.
    EXPECT_EQ(&vocabulary.search(uniform(121)), static_cast<const FeatureClassifier::NodeBase*>(
                                                    &*std::find_if(root.children.begin(), root.children.end(),
                                                                   [](const HKmeansQSD4::Node& n) {
                                                                       return n.descriptor.data[0] == 120;
                                                                   })));
}

// Greedy descent by hand: the child of smallest squared byte distance, the
// first of equal ones; the nodes passed, root first.
std::vector<const HKmeansQSD4::Node*> pathByHand(const HKmeansQSD4::Node& root, const QSD4Descriptor& q) {
    std::vector<const HKmeansQSD4::Node*> path{&root};
    while (!path.back()->children.empty()) {
        const HKmeansQSD4::Node* best = nullptr;
        long bestSsd = 0;
        // A long holds the largest possible sum, 36 * 255 * 255 = 2340900.
        for (const HKmeansQSD4::Node& child : path.back()->children) {
            long ssd = 0;
            for (int i = 0; i < 36; ++i)
                ssd += long(int(child.descriptor.data[i]) - int(q.data[i])) * (int(child.descriptor.data[i]) - int(q.data[i]));
            // The strict comparison keeps the earlier child on a tie, which the tree's own search
            // must do as well for the two paths to agree.
            if (!best || ssd < bestSsd) {
                best = &child;
                bestSsd = ssd;
            }
        }
        path.push_back(best);
    }
    return path;
}

TEST(HKMeans, TwoLevelDescentAndWeightsMatchABruteForceCount) {
    // Three far groups of three near sub-groups; each sub-group's descriptors
    // in their own mix of six keyframes.
    Training t;
    // Keeps each descriptor together with its keyframe, so the count below does not depend on the
    // map or on anything build stored.
    std::vector<std::pair<QSD4Descriptor, uint64_t>> items;
    for (int g = 0; g < 3; ++g)
        for (int s = 0; s < 3; ++s)
            for (int j = 0; j < 4; ++j) {
                // Groups start at 30, 130 and 230, and the sub-groups shift the first nine bytes
                // by -20, 0 or 20, so values stay within 10 to 250. Neighbouring sub-groups are 9
                // * 400 = 3600 apart in squared distance, groups about 36 * 10000 = 360000, which
                // makes the first split follow the groups.
                QSD4Descriptor d = uniform(30 + 100 * g);
                for (int i = 0; i < 9; ++i)
                    d.data[i] = static_cast<unsigned char>(int(d.data[i]) + 20 * (s - 1));
                d.data[35] = static_cast<unsigned char>(int(d.data[35]) + j % 2);
                // The number 3 * g + s runs from 0 to 8. Sub-group 0 stays in keyframe 1 alone,
                // sub-group 1 uses keyframes 2 to 5, and sub-group 3 alternates between 4 and 1.
                // The differing counts give the leaves different weights.
                const uint64_t keyframe = 1 + uint64_t((3 * g + s) * (j + 1)) % 6;
                items.emplace_back(d, keyframe);
                t.add(d, keyframe);
            }
    HKmeansQSD4 vocabulary(params(3, 2));
    vocabulary.build(t.list, 3);
    const HKmeansQSD4::Node& root = vocabulary.getRoot();
    ASSERT_EQ(root.children.size(), 3u);
    for (const HKmeansQSD4::Node& inner : root.children)
        ASSERT_EQ(inner.children.size(), 3u);

    // Keyframes that pass each node, counted over the training descriptors.
    std::map<const HKmeansQSD4::Node*, std::set<uint64_t>> passing;
    for (const auto& item : items) {
        const std::vector<const HKmeansQSD4::Node*> path = pathByHand(root, item.first);
        EXPECT_EQ(&vocabulary.search(item.first), static_cast<const FeatureClassifier::NodeBase*>(path.back()));
        // A set counts a keyframe once per node, however many of its descriptors pass there.
        for (const HKmeansQSD4::Node* node : path)
            passing[node].insert(item.second);
    }
    // One root, three inner nodes and nine leaves make 13.
    EXPECT_EQ(passing.size(), 13u) << "every node is reached";
    // The root sees all six keyframes, so a leaf passed by two of them must weigh ln(6 / 2).
    const float all = float(passing.at(&root).size());
    for (const auto& entry : passing)
        EXPECT_FLOAT_EQ(entry.first->weight, std::log(all / float(entry.second.size())))
            << "level " << entry.first->level;
    // A query between the sub-groups still ends at a leaf of its group.
    QSD4Descriptor between = uniform(130);
    // Byte 0 alone is nearer to the upper sub-group (150) than to the middle one (130), but the
    // other eight shifted bytes outweigh it: 11 * 11 = 121 against 9 * 9 + 8 * 400 = 3281.
    between.data[0] = 141;
    EXPECT_EQ(&vocabulary.search(between),
              static_cast<const FeatureClassifier::NodeBase*>(pathByHand(root, between).back()));
}

TEST(HKMeans, ProgressLinesDependOnTheDepth) {
    Training t;
    threeGroups(t);
    const struct {
        int maxLevel;
        // Among the depths tried, 1, 3 and -1 print progress while 0 and 2 stay silent, so the
        // output does not simply grow with the depth.
        bool lines;
    } cases[] = {{2, false}, {0, false}, {1, true}, {-1, true}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxLevel);
        HKmeansQSD4 vocabulary(params(3, c.maxLevel));
        StreamCapture err(std::cerr);
        vocabulary.build(t.list, 3);
        EXPECT_EQ(!err.text().empty(), c.lines) << err.text();
    }
}

TEST(HKMeans, DepthZeroClustersTheRootButMakesNoChildren) {
    Training t;
    threeGroups(t);
    HKmeansQSD4 vocabulary(params(3, 0));
    vocabulary.build(t.list, 3);
    // The root stops being a leaf although it has no children. Code that walks the tree therefore
    // can't take isLeaf == false as proof that there is a child to descend into.
    EXPECT_FALSE(vocabulary.getRoot().isLeaf);
    EXPECT_TRUE(vocabulary.getRoot().children.empty());
    EXPECT_EQ(&vocabulary.search(uniform(5)), &vocabulary.getRoot());
    LogCapture log(AR::Common::Logger::ERROR);
    FeatureClassifier::UUIDPairList pairs;
    // Both forms of search return the root here, but the one that collects pairs also reports the
    // missing children.
    EXPECT_EQ(&vocabulary.search(uniform(5), pairs), &vocabulary.getRoot());
    EXPECT_TRUE(pairs.empty());
    EXPECT_TRUE(log.contains("children.size() > 0"));
}

TEST(HKMeans, FailedRootClusteringLeavesTheRootAlone) {
    LogCapture log(AR::Common::Logger::VERBOSE);
    Training t;
    // Fifteen observations carry only nine different values, 0 to 80, which is fewer than the ten
    // clusters asked for.
    for (int i = 0; i < 15; ++i)
        t.add(10 * (i % 9), 1);
    HKmeansQSD4 vocabulary(params(10, 5));
    vocabulary.build(t.list, 10);
    EXPECT_TRUE(log.contains("cluster failed - # indices 15"));
    EXPECT_TRUE(vocabulary.getRoot().children.empty());
    EXPECT_EQ(&vocabulary.search(uniform(30)), &vocabulary.getRoot());
}

TEST(HKMeans, BuildSkipsObservationsItCannotCluster) {
    LogCapture log(AR::Common::Logger::ERROR);
    Training t;
    threeGroups(t);
    Observation bare(id(5)), patch(id(6));
    patch.setDescriptor(IDescriptorUPtr(std::make_unique<PATCHDescriptor>()));
    // The foreign descriptor goes first and the bare observation last, so build has to look past
    // the first entry to find the type it trains on. With the twelve usable ones the list has 14
    // entries.
    t.list.insert(t.list.begin(), &patch);
    t.list.push_back(&bare);
    HKmeansQSD4 vocabulary(params(3, 1));
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 3);
    EXPECT_EQ(log.count("HKMeans::build skipped 2 of 14 observations without a descriptor of type 2"), 1u);
    EXPECT_EQ(vocabulary.getRoot().children.size(), 3u);
    // The vocabulary already has a descriptor type, so a second build is reported. The empty list
    // below is reported too and leaves the root a leaf.
    vocabulary.build(t.list, 3);
    EXPECT_TRUE(log.contains("descriptorType == DescriptorType::BASE"));
    HKmeansQSD4 other(params(3, 1));
    other.build({}, 3);
    EXPECT_TRUE(log.contains("observations.size() > 0"));
    EXPECT_TRUE(other.getRoot().isLeaf);
}

TEST(HKMeans, InsertAddsLeafDataPerContainer) {
    LogCapture log(AR::Common::Logger::ERROR);
    Training t;
    threeGroups(t);
    HKmeansQSD4 vocabulary(params(3, 1));
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 3);
    const Observation& o = *t.list[1]; // 120 - 1, keyframe 2
    vocabulary.insert(o, 0.5f);
    // Leaf data is keyed by container, here keyframe 2. The second insert adds to the same entry:
    // the count becomes 2, the weights sum to 0.5 + 0.5, and the feature id is listed twice, not
    // merged.
    vocabulary.insert(o, 0.5f);
    const auto& leaf = vocabulary.search(*o.getDescriptor());
    ASSERT_EQ(leaf.getLeafData().size(), 1u);
    const FeatureClassifier::LeafData& entry = leaf.getLeafData().at(id(2));
    EXPECT_EQ(entry.count, 2u);
    EXPECT_FLOAT_EQ(entry.weight, 1.0f);
    EXPECT_EQ(entry.featureIDs, (std::vector<UUID>{o.getFeatureID(), o.getFeatureID()}));

    // Features go in under their map.
    const Feature& f = *t.map.getFeatures().at(o.getFeatureID());
    // A feature is filed by its mean descriptor. This one has none, so the call is reported.
    vocabulary.insert(f, 1.0f);
    EXPECT_TRUE(log.contains("feat.getMeanDescriptor() != nullptr"));
    Feature& withMean = *t.map.createAddFeature(id(77));
    withMean.setMeanDescriptor(IDescriptorUPtr(std::make_unique<QSD4Descriptor>(uniform(221))));
    vocabulary.insert(withMean, 2.0f);
    // 219 and 221 both descend to the leaf at 220, so the query finds the feature without matching
    // its descriptor exactly.
    const auto& farLeaf = vocabulary.search(uniform(219));
    EXPECT_EQ(farLeaf.getLeafData().at(id(1)).featureIDs, std::vector<UUID>{id(77)});
    // A loose observation has neither feature nor keyframe: reported, still added.
    Observation loose(id(88));
    loose.setDescriptor(IDescriptorUPtr(std::make_unique<QSD4Descriptor>(uniform(20))));
    vocabulary.insert(loose, 1.0f);
    EXPECT_TRUE(log.contains("containerID != INVALID_UUID"));
    EXPECT_TRUE(log.contains("featureID != INVALID_UUID"));
    // The descriptor's kind is checked by a cast to a reference, so a foreign one throws instead
    // of being compared byte by byte.
    EXPECT_THROW(vocabulary.search(PATCHDescriptor()), std::bad_cast);
}

TEST(HKMeans, SearchCollectsNearestLeavesUpToTheLimit) {
    Training t;
    threeGroups(t);
    HKmeansQSD4 vocabulary(params(3, 1));
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 3);
    // One leaf with entries of 300, 1 and 1 features, in key order.
    Observation o(id(9));
    o.setDescriptor(IDescriptorUPtr(std::make_unique<QSD4Descriptor>(uniform(20))));
    // search hands out a const node, while the test has to fill the leaf directly to get an entry
    // of 300 features. The vocabulary itself is not const, so writing through the cast is allowed.
    auto& leaf = const_cast<HKmeansQSD4::Node&>(static_cast<const HKmeansQSD4::Node&>(vocabulary.search(uniform(20))));
    for (int i = 0; i < 300; ++i)
        leaf.addLeafData(id(10000 + uint64_t(i)), id(1), 1.0f);
    leaf.addLeafData(id(20000), id(2), 1.0f);
    leaf.addLeafData(id(20001), id(3), 1.0f);
    FeatureClassifier::UUIDPairList pairs;
    EXPECT_EQ(&vocabulary.search(uniform(20), pairs), &leaf);
    // The limit of 200 is tested after a pair is added: the first entry stops at 200 pairs, and
    // the entries of 1 feature behind it still add one each, 200 + 1 + 1.
    ASSERT_EQ(pairs.size(), 202u);
    EXPECT_EQ(pairs[199], std::make_pair(id(1), id(10199)));
    EXPECT_EQ(pairs[200], std::make_pair(id(2), id(20000)));
    EXPECT_EQ(pairs[201], std::make_pair(id(3), id(20001)));
    // Below the limit the next nearest leaves add theirs, best first, onto
    // what the list held: 1 + 1 from the 120 leaf, then the 220 leaf (empty),
    // then the 20 leaf up to 200 and one more from each of its later entries.
    auto& mid = const_cast<HKmeansQSD4::Node&>(static_cast<const HKmeansQSD4::Node&>(vocabulary.search(uniform(120))));
    mid.addLeafData(id(30000), id(4), 1.0f);
    FeatureClassifier::UUIDPairList few{{id(7), id(7)}};
    // From 125 the leaves lie 5, 95 and 105 away per byte, so the order is 120, 220, 20. The list
    // grows from 1 held pair and 1 new one by 198 from the large entry and one from each of the
    // two after it, which gives 202.
    vocabulary.search(uniform(125), few);
    ASSERT_EQ(few.size(), 202u);
    EXPECT_EQ(few[1], std::make_pair(id(4), id(30000)));
    EXPECT_EQ(few[2], std::make_pair(id(1), id(10000)));
}

TEST(HKMeans, EqualDistancesDescendIntoTheFirstChild) {
    HKmeansQSD4 vocabulary(params(2, 1));
    Training t;
    for (int i = 0; i < 4; ++i) {
        t.add(10, 1);
        t.add(30, 2);
    }
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 2);
    ASSERT_EQ(vocabulary.getRoot().children.size(), 2u);
    // The centres are exactly 10 and 30, so 20 is 36 * 100 = 3600 from both. Which centre comes
    // first does not matter, only that the first child wins.
    EXPECT_EQ(&vocabulary.search(uniform(20)), &vocabulary.getRoot().children[0]);
}

TEST(HKMeans, RandomInitialisationBuildsATree) {
    NewRelocatorParams p = params(4, 2);
    p.hkmeans.initMethod = 0;
    p.hkmeans.randomKeyframes = 5;
    p.hkmeans.randomObservationsPerKeyframe = 20;
    LogCapture log(AR::Common::Logger::DEBUG);
    HKmeansQSD4 vocabulary(p);
    // 5 keyframes with 20 observations each give the 100 samples that the log names.
    EXPECT_TRUE(log.contains("HKmeans::init with random samples for test"));
    EXPECT_TRUE(log.contains("HKmeans::init with # samples 100"));
    EXPECT_EQ(vocabulary.getRoot().children.size(), 4u);
    // A cluster count beyond the samples clusters nothing, however large.
    p.hkmeans.clusterSize = 4000000000u;
    HKmeansQSD4 huge(p);
    EXPECT_TRUE(huge.getRoot().children.empty());
    p.hkmeans.initMethod = 1;
    LogCapture errors(AR::Common::Logger::ERROR);
    HKmeansQSD4 noList(p);
    EXPECT_TRUE(errors.contains("AR_ASSERT observations "));
    EXPECT_TRUE(noList.getRoot().isLeaf);
}

TEST(HKMeans, PrintLogsOneIndentedLinePerNode) {
    Training t;
    threeGroups(t);
    HKmeansQSD4 vocabulary(params(3, 1));
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 3);
    vocabulary.insert(*t.list[0], 1.0f);
    vocabulary.insert(*t.list[0], 1.0f);
    LogCapture log(AR::Common::Logger::DEBUG);
    vocabulary.print();
    // The root and its three leaves, one line each.
    ASSERT_EQ(log.count("-etrp:"), 4u);
    EXPECT_TRUE(log.contains(std::to_string(vocabulary.getRoot().id) + "-etrp:0 > "));
    EXPECT_TRUE(log.contains("|               ")) << "one 16-character indent per level";
    EXPECT_TRUE(log.contains(" > 1:# 2, ")) << "keyframe 1 with two feature ids";
}

// The vocabulary file.

void expectSameTree(const HKmeansQSD4::Node& a, const HKmeansQSD4::Node& b) {
    // Compares two trees node by node in child order, ids included, so it suits a tree and its
    // stored copy but not two separately trained trees.
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.descriptor.distance(b.descriptor), 0.0f);
    EXPECT_EQ(a.isLeaf, b.isLeaf);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.weight, b.weight);
    // The loop below tests only a's end, so equal sizes must be established first; the same holds
    // for the children.
    ASSERT_EQ(a.leafData.size(), b.leafData.size());
    for (auto x = a.leafData.begin(), y = b.leafData.begin(); x != a.leafData.end(); ++x, ++y) {
        EXPECT_EQ(x->first, y->first);
        EXPECT_EQ(x->second.weight, y->second.weight);
        EXPECT_EQ(x->second.count, y->second.count);
        EXPECT_EQ(x->second.featureIDs, y->second.featureIDs);
    }
    ASSERT_EQ(a.children.size(), b.children.size());
    for (size_t c = 0; c < a.children.size(); ++c)
        expectSameTree(a.children[c], b.children[c]);
}

TEST(VocabularyFile, NeverBuiltVocabularyIsSixtySixBytes) {
    TempDir dir;
    HKmeansQSD4 vocabulary(params(10, 5));
    ASSERT_TRUE(vocabulary.save(AR::Common::Path(dir.file("empty.bin"))));
    const std::string file = readFile(dir.file("empty.bin"));
    ASSERT_EQ(file.size(), 66u);
    // The explicit lengths are needed because the text holds zero bytes, at which a plain literal
    // would end. The file is 1 type byte, then check code 2, id 4, check code 2, descriptor 36,
    // check code 2, leaf flag 1, four 4-byte fields and a closing check code 2: 66 in all.
    std::string expected("\x00\x21\x30", 3);
    const uint32_t rootId = vocabulary.getRoot().id;
    expected += std::string(reinterpret_cast<const char*>(&rootId), 4);
    expected += std::string("\x21\x30", 2) + std::string(36, '\0') + std::string("\x21\x30", 2);
    expected += std::string("\x01", 1) + std::string(4 + 4 + 4 + 4, '\0') + std::string("\x21\x30", 2);
    EXPECT_EQ(file, expected);
    HKmeansQSD4 back(params(10, 5));
    EXPECT_TRUE(back.init(AR::Common::Path(dir.file("empty.bin"))));
    EXPECT_TRUE(back.getRoot().isLeaf);
    // A vocabulary that was never built is stored with type BASE and loads as such, so it can
    // still be built afterwards.
    EXPECT_EQ(back.getDescriptorType(), DescriptorType::BASE);
}

HKmeansQSD4 builtWithLeafData() {
    HKmeansQSD4 vocabulary(params(3, 2));
    Training t;
    threeGroups(t);
    StreamCapture err(std::cerr);
    vocabulary.build(t.list, 3);
    for (const ObservationPtr o : t.list)
        vocabulary.insert(*o, 0.25f);
    // A count that the 16-bit field let wrap: count and list length differ.
    auto& leaf = const_cast<HKmeansQSD4::Node&>(static_cast<const HKmeansQSD4::Node&>(vocabulary.search(uniform(20))));
    // Key 9 is used by no keyframe of the training data. The count of 7 beside three listed ids
    // makes a loader fail the comparison if it derives one from the other.
    leaf.leafData[id(9)].count = 7;
    leaf.leafData[id(9)].featureIDs = {id(1), id(2), id(1)};
    return vocabulary;
}

TEST(VocabularyFile, RoundTripKeepsTheTree) {
    TempDir dir;
    const HKmeansQSD4 vocabulary = builtWithLeafData();
    ASSERT_TRUE(const_cast<HKmeansQSD4&>(vocabulary).save(AR::Common::Path(dir.file("v.bin"))));
    // The cluster size and depth differ from those of the stored tree on purpose: the shape comes
    // from the file, not from the parameters.
    HKmeansQSD4 back(params(10, 5));
    LogCapture log(AR::Common::Logger::ERROR);
    ASSERT_TRUE(back.init(AR::Common::Path(dir.file("v.bin"))));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(back.getDescriptorType(), DescriptorType::QSD4);
    expectSameTree(vocabulary.getRoot(), back.getRoot());
    // Loading again gives the same tree; saving it the same bytes.
    ASSERT_TRUE(back.init(AR::Common::Path(dir.file("v.bin"))));
    expectSameTree(vocabulary.getRoot(), back.getRoot());
    ASSERT_TRUE(back.save(AR::Common::Path(dir.file("again.bin"))));
    // Equal bytes show that a second load replaces the tree instead of adding to it, and that the
    // stored node ids are kept.
    EXPECT_EQ(readFile(dir.file("again.bin")), readFile(dir.file("v.bin")));
}

TEST(VocabularyFile, DamagedFilesLeaveTheVocabularyEmpty) {
    TempDir dir;
    HKmeansQSD4 vocabulary = builtWithLeafData();
    ASSERT_TRUE(vocabulary.save(AR::Common::Path(dir.file("v.bin"))));
    const std::string file = readFile(dir.file("v.bin"));
    LogCapture log(AR::Common::Logger::OFF);
    // Tries each proper prefix, from the empty file to one byte short of the whole. A cut may fall
    // inside a field, between records or in the closing check codes, and none may leave a partly
    // read tree behind.
    for (size_t n = 0; n < file.size(); ++n) {
        {
            std::ofstream out(dir.file("cut.bin"), std::ios::binary);
            out.write(file.data(), std::streamsize(n));
        }
        HKmeansQSD4 back(params(10, 5));
        EXPECT_FALSE(back.init(AR::Common::Path(dir.file("cut.bin")))) << n;
        EXPECT_TRUE(back.getRoot().isLeaf) << n;
        EXPECT_TRUE(back.getRoot().children.empty()) << n;
        EXPECT_TRUE(back.getRoot().leafData.empty()) << n;
        EXPECT_EQ(back.getDescriptorType(), DescriptorType::BASE) << n;
    }
}

TEST(VocabularyFile, AnotherKindIsRefused) {
    TempDir dir;
    NewRelocatorParams p = params(2, 1);
    p.hkmeans.initMethod = 0;
    p.hkmeans.randomKeyframes = 2;
    p.hkmeans.randomObservationsPerKeyframe = 5;
    HKmeansPATCH patches(p);
    // Stops here if training failed, since an unbuilt vocabulary would be stored with type BASE
    // and the refusal below would have nothing to refuse.
    ASSERT_FALSE(patches.getRoot().isLeaf);
    ASSERT_TRUE(patches.save(AR::Common::Path(dir.file("patch.bin"))));
    LogCapture log(AR::Common::Logger::ERROR);
    HKmeansQSD4 vocabulary(params(10, 5));
    EXPECT_FALSE(vocabulary.init(AR::Common::Path(dir.file("patch.bin"))));
    EXPECT_TRUE(log.contains("descriptor type 8, this vocabulary holds type 2"));
    EXPECT_TRUE(vocabulary.getRoot().isLeaf);
    HKmeansPATCH again(params(10, 5));
    EXPECT_TRUE(again.init(AR::Common::Path(dir.file("patch.bin"))));
    EXPECT_EQ(again.getRoot().children.size(), patches.getRoot().children.size());
}

TEST(VocabularyFile, MissingFileIsReportedAndSearchGivesTheRoot) {
    LogCapture log(AR::Common::Logger::ERROR);
    NewRelocatorParams p = params(10, 5);
    p.hkmeans.initMethod = 2;
    p.hkmeans.initFile = "/nonexistent-vocabulary/hk.bin";
    HKmeansQSD4 vocabulary(p);
    EXPECT_TRUE(log.contains("HKMeans::init from file failed - file not existing? : /nonexistent-vocabulary/hk.bin"));
    EXPECT_FALSE(vocabulary.init(p));
    // After a failed load the vocabulary can still be queried: the descent ends at the childless
    // root, and no pairs are collected.
    EXPECT_EQ(&vocabulary.search(uniform(3)), &vocabulary.getRoot());
    FeatureClassifier::UUIDPairList pairs;
    vocabulary.search(uniform(3), pairs);
    EXPECT_TRUE(pairs.empty());
    TempDir dir;
    EXPECT_FALSE(vocabulary.save(AR::Common::Path(dir.file("no/such/folder.bin"))));
}

// One node record's fields up to its child count (no leaf data).
void writeNodeHead(std::ostream& out, uint32_t nodeId, uint8_t isLeaf, uint32_t level, uint32_t children) {
    using AR::Common::IOHelpers;
    // The layout matches the 66-byte file above without its leading type byte. The caller has to
    // add the child records and then the closing check code, which comes after the children.
    IOHelpers::writeRaw(out, IOHelpers::errchkcode);
    IOHelpers::writeRaw(out, nodeId);
    IOHelpers::writeRaw(out, IOHelpers::errchkcode);
    out.write(std::string(36, '\0').data(), 36);
    IOHelpers::writeRaw(out, IOHelpers::errchkcode);
    out.put(char(isLeaf));
    IOHelpers::writeRaw(out, level);
    IOHelpers::writeRaw(out, 0.0f);
    IOHelpers::writeRaw(out, uint32_t(0));
    IOHelpers::writeRaw(out, children);
}

TEST(VocabularyFile, LevelsBeyondTheDepthLimitAreRefused) {
    TempDir dir;
    // 64 is the first value refused, and 0xFFFFFFFF would become -1 if it were read as a signed
    // int and so slip under an upper bound.
    for (const uint32_t level : {64u, 0xFFFFFFFFu}) {
        {
            std::ofstream out(dir.file("level.bin"), std::ios::binary);
            out.put(2);
            writeNodeHead(out, 1, 1, level, 0);
            AR::Common::IOHelpers::writeRaw(out, AR::Common::IOHelpers::errchkcode);
        }
        LogCapture log(AR::Common::Logger::ERROR);
        HKmeansQSD4 vocabulary(params(10, 5));
        EXPECT_FALSE(vocabulary.init(AR::Common::Path(dir.file("level.bin")))) << level;
        EXPECT_TRUE(log.contains("level " + std::to_string(level) + ", at most 64 levels")) << level;
        EXPECT_EQ(vocabulary.getRoot().level, 0u);
        // print indents 16 characters per level, so it depends on the refused level not having
        // been kept in the root.
        vocabulary.print();
    }
    // The deepest level a built tree reaches still loads.
    {
        std::ofstream out(dir.file("level.bin"), std::ios::binary);
        out.put(2);
        // Levels count from 0, so 63 is the last of 64.
        writeNodeHead(out, 1, 1, 63, 0);
        AR::Common::IOHelpers::writeRaw(out, AR::Common::IOHelpers::errchkcode);
    }
    HKmeansQSD4 vocabulary(params(10, 5));
    EXPECT_TRUE(vocabulary.init(AR::Common::Path(dir.file("level.bin"))));
    EXPECT_EQ(vocabulary.getRoot().level, 63u);
}

TEST(VocabularyFile, ChildrenAreMadeOnlyAsTheirRecordsArrive) {
    // A child count that the bytes left could hold, but zeros instead of records.
    TempDir dir;
    const uint32_t claimed = 2000;
    {
        std::ofstream out(dir.file("many.bin"), std::ios::binary);
        out.put(2);
        writeNodeHead(out, 1, 0, 0, claimed);
        // A childless node without leaf data takes 65 bytes, so 70 per claimed child passes a
        // check against the bytes left. The zeros fail at the first child's check code.
        out.write(std::string(size_t(claimed) * 70, '\0').data(), std::streamsize(claimed) * 70);
    }
    LogCapture log(AR::Common::Logger::OFF);
    HKmeansQSD4 vocabulary(params(10, 5));
    const uint32_t before = HKmeansQSD4::Node::genId();
    EXPECT_FALSE(vocabulary.init(AR::Common::Path(dir.file("many.bin"))));
    // Each node takes one number from the counter, and the second genId call takes one itself,
    // hence the - 1: with before = 10 and two nodes made, the call returns 13 and the result is 2.
    const uint32_t made = HKmeansQSD4::Node::genId() - before - 1;
    EXPECT_LT(made, 10u);
    EXPECT_TRUE(vocabulary.getRoot().children.empty());
}

TEST(VocabularyFile, HugeFeatureCountOnAStreamOfUnknownLengthEndsTheRead) {
    // A leaf-data record claiming 2^31 - 1 features (32 GiB of UUIDs) with
    // two present, read from a stream that cannot tell its length.
    using AR::Common::IOHelpers;
    std::ostringstream out;
    IOHelpers::writeRaw(out, IOHelpers::errchkcode);
    IOHelpers::writeRaw(out, 1.5f);
    IOHelpers::writeRaw(out, uint16_t(2));
    IOHelpers::writeRaw(out, int32_t(0x7FFFFFFF));
    AR::Common::IO<UUID>::write(out, id(1));
    AR::Common::IO<UUID>::write(out, id(2));
    LogCapture log(AR::Common::Logger::OFF);
    // Since the length is unknown, the claimed number can't be checked against the bytes left. The
    // reader has to grow the list as ids arrive and stop when the stream fails after the second.
    NewRelocator::Testing::OneWayStream is(out.str());
    FeatureClassifier::LeafData data;
    EXPECT_EQ(AR::Common::IO<FeatureClassifier::LeafData>::read(is, data), 0u);
    EXPECT_FALSE(is);
    EXPECT_LE(data.featureIDs.size(), 2u);
}

TEST(VocabularyFile, TreesDeeperThanTheLimitAreRefused) {
    TempDir dir;
    // A chain of 70 nodes, one child each.
    std::ofstream out(dir.file("deep.bin"), std::ios::binary);
    out.put(2);
    const int depth = 70;
    // A child's record lies inside its parent's, ahead of the parent's closing check code. The
    // chain is therefore 70 record heads in a row followed by 70 closing codes, and only the last
    // node is a leaf.
    for (int level = 0; level < depth; ++level) {
        AR::Common::IOHelpers::writeRaw(out, AR::Common::IOHelpers::errchkcode);
        AR::Common::IOHelpers::writeRaw(out, uint32_t(level));
        AR::Common::IOHelpers::writeRaw(out, AR::Common::IOHelpers::errchkcode);
        out.write(std::string(36, '\0').data(), 36);
        AR::Common::IOHelpers::writeRaw(out, AR::Common::IOHelpers::errchkcode);
        out.put(level + 1 == depth ? 1 : 0);
        AR::Common::IOHelpers::writeRaw(out, uint32_t(level));
        AR::Common::IOHelpers::writeRaw(out, 0.0f);
        AR::Common::IOHelpers::writeRaw(out, uint32_t(0));
        AR::Common::IOHelpers::writeRaw(out, uint32_t(level + 1 == depth ? 0 : 1));
    }
    for (int level = 0; level < depth; ++level)
        AR::Common::IOHelpers::writeRaw(out, AR::Common::IOHelpers::errchkcode);
    // The stream lives until the end of the test, so it has to be closed by hand for its buffered
    // bytes to reach the file before init reads it.
    out.close();
    LogCapture log(AR::Common::Logger::ERROR);
    HKmeansQSD4 vocabulary(params(10, 5));
    EXPECT_FALSE(vocabulary.init(AR::Common::Path(dir.file("deep.bin"))));
    EXPECT_TRUE(log.contains("deeper than 64 levels"));
    EXPECT_TRUE(vocabulary.getRoot().isLeaf);
}

} // namespace
