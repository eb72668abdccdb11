/*
 * Checks the static helpers that sort and thin out feature matches between a database and a camera
 * image. Matches are split into one list per target, freed of duplicates, and emptied where a
 * target has too few; further helpers pick one target's discarded matches and weigh a match by its
 * count. The functions work in place or on containers the caller passes in, so the tests also pin
 * down what happens to earlier contents and to empty input. MatchFactory builds the matches and
 * owns the features they point to.
 */
#include "Relocator/RelocatorHelper.h"

#include "LogCapture.h"
#include "RelocatorFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::FeatureCam;
using Relocator::FeatureCorrespondence;
using Relocator::FeatureCorrespondenceVector;
using Relocator::FeatureDB;
using Relocator::FeatureSet;
using Relocator::RelocatorHelper;
using Relocator::Target;
using Relocator::TargetIdentifier;

// Database and camera features that matches point at (they must outlive them).
struct MatchFactory {
    // Matches keep raw pointers to these elements. A deque does not move its elements when it
    // grows at the end; a vector would, and matches made earlier would dangle.
    std::deque<FeatureDB> db;
    std::deque<FeatureCam> cam;

    // Creates a new pair of features on each call, even for ids used before, so duplicates can
    // only be recognised by map point and camera index, not by address. With a null target the
    // target id keeps its default.
    FeatureCorrespondence make(const Target* target, uint32_t point, uint32_t camIndex, float distance,
                               uint16_t keyframe = 1) {
        db.emplace_back();
        db.back().mapPointId = point;
        db.back().id.keyframeId = keyframe;
        db.back().inlier = 1;
        if (target)
            db.back().id.targetId = target->getId();
        cam.emplace_back();
        cam.back().index = camIndex;
        return FeatureCorrespondence(&db.back(), &cam.back(), Relocator::FeatureCorrInfo{distance, 0, 0});
    }
};

TEST(RelocatorHelper, SplitByTargetInIdentifierOrder) {
    FeatureSet set{Relocator::Config_Vesk::Config_Relocator()};
    RelocatorHelper::TargetCorrespondencesMap map;
    FeatureCorrespondenceVector matches;
    // Empty input counts as success and gives an empty map.
    EXPECT_TRUE(RelocatorHelper::splitCorrespondencesPerTarget(set, matches, map));
    EXPECT_EQ(map.size(), 0u);

    const Target* a = set.addTarget(TargetIdentifier(0, 5), "a");
    MatchFactory f;
    for (uint32_t i = 0; i < 4; ++i)
        matches.push_back(f.make(a, i, 10 + i, 0.05f));
    ASSERT_TRUE(RelocatorHelper::splitCorrespondencesPerTarget(set, matches, map));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, TargetIdentifier(0, 5));
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(map.begin()->second[i].obj(), matches[i].obj()) << "input order";

    const Target* b = set.addTarget(TargetIdentifier(0, 2), "b");
    const Target* all = set.addTarget(TargetIdentifier::createdByName(), "all");
    // 0x7FFF and 0x8000 are neighbours as unsigned numbers, but as int16_t the second is -32768.
    // The order expected below therefore holds only if the parts are compared as unsigned; a
    // signed comparison would put "high" first.
    const Target* low = set.addTarget(TargetIdentifier(int16_t(0x7FFF), 0), "low");
    const Target* high = set.addTarget(TargetIdentifier(int16_t(0x8000), 0), "high");
    matches.clear();
    for (const Target* t : {all, a, high, b, low, a})
        matches.push_back(f.make(t, 1, 1, 0.01f));
    // The map still holds the four matches of target (0, 5) from the call before. The 2 expected
    // for it below shows that the old contents are replaced and not added to.
    ASSERT_TRUE(RelocatorHelper::splitCorrespondencesPerTarget(set, matches, map));
    std::vector<TargetIdentifier> order;
    for (const auto& entry : map)
        order.push_back(entry.first);
    EXPECT_EQ(order, (std::vector<TargetIdentifier>{TargetIdentifier(0, 2), TargetIdentifier(0, 5),
                                                    TargetIdentifier(int16_t(0x7FFF), 0),
                                                    TargetIdentifier(int16_t(0x8000), 0),
                                                    TargetIdentifier::createdByName()}));
    EXPECT_EQ(map[TargetIdentifier(0, 5)].size(), 2u);
    EXPECT_EQ(RelocatorHelper::countTotalNbCorrespondences(map), 6u);
    EXPECT_EQ(RelocatorHelper::countCandidateTargets(map), 5u);
}

TEST(RelocatorHelper, DuplicatesKeepTheSmallestDistance) {
    MatchFactory f;
    FeatureCorrespondenceVector matches, scratch;
    matches.push_back(f.make(nullptr, 7, 3, 0.4f));
    matches.push_back(f.make(nullptr, 7, 3, 0.1f));
    matches.push_back(f.make(nullptr, 8, 3, 0.2f));
    matches.push_back(f.make(nullptr, 7, 3, 0.3f));
    matches.push_back(f.make(nullptr, 7, 4, 0.5f));
    // A duplicate shares both map point and camera index. Sorted by distance the five are 0.1,
    // 0.2, 0.3, 0.4 and 0.5; 0.3 and 0.4 repeat the pair (7, 3) of 0.1 and drop out. The rest
    // stays in distance order, so the indices below follow that order and not the input's.
    ASSERT_TRUE(RelocatorHelper::filterDuplicates(matches, scratch));
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].meta().distance, 0.1f) << "the best of point 7 with camera feature 3";
    EXPECT_EQ(matches[1].obj()->mapPointId, 8u) << "another point of the same camera feature stays";
    EXPECT_EQ(matches[2].img()->index, 4u) << "another camera feature of the same point stays";
    // The scratch list ends up with the whole input, sorted, including the matches that were
    // dropped.
    ASSERT_EQ(scratch.size(), 5u);
    for (uint32_t i = 1; i < scratch.size(); ++i)
        EXPECT_LE(scratch[i - 1].meta().distance, scratch[i].meta().distance);
    FeatureCorrespondenceVector none;
    // An empty list gives false, unlike the split above, where empty input is a success.
    EXPECT_FALSE(RelocatorHelper::filterDuplicates(none, scratch));

    RelocatorHelper::TargetCorrespondencesMap map;
    EXPECT_FALSE(RelocatorHelper::filterDuplicatesAllTargets(map, scratch));
    // operator[] alone creates an entry with an empty list, so the map now has targets but no
    // matches.
    map[TargetIdentifier(0, 1)];
    map[TargetIdentifier(0, 2)];
    EXPECT_FALSE(RelocatorHelper::filterDuplicatesAllTargets(map, scratch)) << "every list empty";
    map[TargetIdentifier(0, 2)].push_back(f.make(nullptr, 1, 1, 0.1f));
    // One list with a match is enough for true, although the other target is still empty.
    EXPECT_TRUE(RelocatorHelper::filterDuplicatesAllTargets(map, scratch));
}

TEST(RelocatorHelper, ListsBelowTheMinimumAreEmptiedNotErased) {
    MatchFactory f;
    RelocatorHelper::TargetCorrespondencesMap map;
    for (uint32_t i = 0; i < 10; ++i)
        map[TargetIdentifier(0, 5)].push_back(f.make(nullptr, i, i, 0.1f));
    for (uint32_t i = 0; i < 11; ++i)
        map[TargetIdentifier(0, 6)].push_back(f.make(nullptr, i, i, 0.1f));
    map[TargetIdentifier(0, 7)];
    LogCapture log(AR::Common::Logger::INFO);
    // The minimum itself is enough: 11 matches stay and 10 are cleared. Target 7 was empty from
    // the start and is not logged, which is why a single "Removing target" line is expected.
    RelocatorHelper::removeTargetsWithTooLittleCorrespondences(map, 11);
    EXPECT_EQ(log.count("Removing target DS0 Target5"), 1u);
    EXPECT_EQ(log.count("Removing target"), 1u);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map[TargetIdentifier(0, 5)].size(), 0u);
    EXPECT_EQ(map[TargetIdentifier(0, 6)].size(), 11u);
    // Only lists with matches count as candidates, so the emptied entries that remain in the map
    // do not add to the number.
    EXPECT_EQ(RelocatorHelper::countCandidateTargets(map), 1u);
    map[TargetIdentifier(-1, -2)].push_back(f.make(nullptr, 1, 1, 0.1f));
    RelocatorHelper::removeTargetsWithTooLittleCorrespondences(map, 11);
    // As 16-bit unsigned values -1 and -2 read 65535 and 65534.
    EXPECT_TRUE(log.contains("Removing target DS65535 Target65534")) << "the parts as unsigned";
}

TEST(RelocatorHelper, DiscardedMatchesOfOneTarget) {
    FeatureSet set{Relocator::Config_Vesk::Config_Relocator()};
    const Target* a = set.addTarget(TargetIdentifier(0, 1), "a");
    const Target* b = set.addTarget(TargetIdentifier(0, 2), "b");
    MatchFactory f;
    FeatureCorrespondenceVector discarded, out;
    // The result tells whether there were any discarded matches at all, not whether one was found
    // for the target: false for an empty list, and true below although the only match belongs to
    // b.
    EXPECT_FALSE(RelocatorHelper::getDiscardedCorrespondencesForTarget(discarded, TargetIdentifier(0, 1), set, out));
    discarded.push_back(f.make(b, 1, 1, 0.1f));
    // An entry put in beforehand shows that results are appended; it is still counted in the sizes
    // of 1 and 2 below.
    out.push_back(f.make(a, 9, 9, 0.1f));
    EXPECT_TRUE(RelocatorHelper::getDiscardedCorrespondencesForTarget(discarded, TargetIdentifier(0, 1), set, out));
    EXPECT_EQ(out.size(), 1u) << "nothing of another target, and the output is not emptied";
    discarded.push_back(f.make(a, 2, 2, 0.1f));
    EXPECT_TRUE(RelocatorHelper::getDiscardedCorrespondencesForTarget(discarded, TargetIdentifier(0, 1), set, out));
    EXPECT_EQ(out.size(), 2u);
}

TEST(RelocatorHelper, WeightsOfTheCount) {
    MatchFactory f;
    FeatureCorrespondence m = f.make(nullptr, 1, 1, 0.1f);
    struct Case {
        uint32_t count;
        RelocatorHelper::METHOD_WEIGHT_CORRESPONDENCE method;
        float weight;
    };
    // With 100 / count the weight does not fall below 1: 5 gives 20, while 500 would give 0.2 and
    // is raised to 1. A count of 0 is valid input too and gives 1 here, but 0 with the exponential
    // method.
    const Case cases[] = {{5, RelocatorHelper::WEIGHT_ONE, 1.0f},
                          {5, RelocatorHelper::WEIGHT_HUNDRED_OVER_COUNT, 20.0f},
                          {500, RelocatorHelper::WEIGHT_HUNDRED_OVER_COUNT, 1.0f},
                          {5, RelocatorHelper::WEIGHT_ONE_OVER_COUNT, 1.0f},
                          {5, RelocatorHelper::WEIGHT_EXPONENTIAL, float(std::exp(-1.0))},
                          {0, RelocatorHelper::WEIGHT_HUNDRED_OVER_COUNT, 1.0f},
                          {0, RelocatorHelper::WEIGHT_EXPONENTIAL, 0.0f}};
    for (const Case& c : cases) {
        // The same match is used for all cases; only its numMatches changes.
        m.meta().numMatches = c.count;
        EXPECT_FLOAT_EQ(RelocatorHelper::computeWeightCorrespondences(m, c.method), c.weight) << c.count;
    }
    LogCapture log(AR::Common::Logger::ERROR);
    // The value 9 is cast to a method that the function does not know: it logs an error and
    // returns 0, so such a match carries no weight.
    EXPECT_EQ(RelocatorHelper::computeWeightCorrespondences(m, RelocatorHelper::METHOD_WEIGHT_CORRESPONDENCE(9)), 0.0f);
    EXPECT_TRUE(log.contains("Relocator::computeWeightCorrespondences() : invalid method"));
}

} // namespace
