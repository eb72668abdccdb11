/*
 * Drives the map feature manager through its work on hand-built features: removal, scoring,
 * culling, selection, prediction, counting, measurement and logging. Expected results come from
 * small tables, from arithmetic on a pinhole camera, or from a slow recomputation written
 * independently in the test. The fixture owns a world of settings, rig and frame, plus a manager
 * that tests fill with features and then call. Order matters: settings are changed before the
 * manager is built again, features are predicted into a frame before selection, and selection
 * comes before a measurement is set up. Results are read back as surviving ids in storage order,
 * per-feature counters, statistics and log lines.
 */
#include "VIO/MapFeatureManager.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FeatureBase;
using VIO::FrameId;
using VIO::InStateFeature;
using VIO::InStateFeatureVector;
using VIO::MapFeature;
using VIO::MapFeatureManager;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using VIO::Testing::featureAt;
using VIO::Testing::kFrameTime;

// Used as a score. Comparisons with NaN are false, so neither a "below" nor an "at or below" test
// can pick such a feature for removal.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// GoogleTest builds a new fixture object for every test, so settings changed in w.params do not
// leak from one test into the next.
class MapFeatureManagerTest : public ::testing::Test {
protected:
    // Declared before mgr on purpose: members are destroyed in reverse order, so the manager goes
    // first while the parameters and state manager it was given by address still exist.
    VIO::Testing::MapFeatureWorld w;
    // Held by pointer so that a test can replace the manager after changing settings, or destroy
    // it early to look at what its destructor logs.
    std::unique_ptr<MapFeatureManager> mgr;
    VIO::KPI::Stats stats;
    VIO::OutStateFeatureVector noOutState;

    void SetUp() override { makeManager(); }
    // Replaces the manager with an empty one, so features added earlier are lost. Tests that alter
    // w.params or need a clean start call this first and add features afterwards.
    void makeManager() {
        mgr = std::make_unique<MapFeatureManager>();
        mgr->init(&w.params, w.rig, &w.stateManager);
    }

    // A map feature at a world point seen from the origin, with score and counts.
    MapFeature& add(int id, const V3& world, float score = 1.0f, uint32_t trials = 0, uint32_t tracked = 0,
                    const V3& camera = V3(0, 0, 0)) {
        const InStateFeature source = featureAt(id, world, camera);
        mgr->getMapFeatures().push_back(MapFeature(&source));
        MapFeature& f = mgr->getMapFeatures().back();
        // Written after construction, so the values given by the test replace whatever the
        // MapFeature constructor set.
        f.mScore = score;
        f.mNumTrials = trials;
        f.mNumTracked = tracked;
        return f;
    }
    // Ids in storage order. Comparing the whole list checks both which features survive and that
    // removal keeps the order of the rest.
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const MapFeature& f : mgr->getMapFeatures()) out.push_back(f.getId());
        return out;
    }
    // Marks feature i predicted (and in view) at pix in camera c of the frame.
    void predictAt(uint32_t i, const V2& pix, int c = 0, bool inView = true) {
        // The index is a position in storage, not an id; the two agree only while features were
        // added with ids 0, 1, 2 and so on and none has been removed.
        mgr->getMapFeatures()[i].prepareTrackingNewFrame(FrameId(kFrameTime, c), pix, inView);
    }
    // Makes a feature count as tracked in camera c: first it opens the frame with a prediction,
    // then it applies a measurement for that same frame and at the same pixel.
    void track(FeatureBase& f, int c) {
        const FrameId frame(kFrameTime, c);
        f.prepareTrackingNewFrame(frame, V2(300, 200), true);
        VIO::PointWithCov m{frame};
        m.pix = V2(300, 200);
        // The normalised coordinates agree with the pixel under a focal length of 400 and a centre
        // of (320, 240): 320 - 400 * 0.05 = 300 and 240 - 400 * 0.1 = 200.
        m.cam = V2(-0.05f, -0.1f);
        m.cov(0, 0) = m.cov(1, 1) = 1e-4f;
        m.cov(0, 1) = m.cov(1, 0) = 0.0f;
        f.applyNewMeasurement(m, true, false, 0.0f, nullptr);
    }
};

// ------------------------------------------------------------ removals

TEST_F(MapFeatureManagerTest, ScoreRemovalNeedsALowScoreAfterMoreThanTheMinimumTrials) {
    // The rows sit on both sides of two strict limits, a score below 0.1 and more than 60 trials.
    // A score of exactly 0.1 stays, as does a feature with exactly 60 trials. Rows 0, 2 and 6 go,
    // which gives the 3 removed and 4 left in the log line below.
    const struct {
        float score;
        uint32_t trials;
        bool removed;
    } cases[] = {
        {0.05f, 61, true}, {0.05f, 60, false}, {0.0999f, 100, true}, {0.1f, 100, false},
        {kNaN, 100, false}, {0.0f, 0, false},  {0.0f, 1000, true},
    };
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) add(int(i), V3(0, 0, 2), cases[i].score, cases[i].trials);
    // Must exist before the removal runs, and at INFO level, or the summary message would not be
    // captured.
    LogCapture log(AR::Common::Logger::INFO);
    // Seven features are far below the limit on the collection's size, so the low-score rule alone
    // decides here.
    mgr->removeBadFeatures(0, stats);
    std::vector<int> expected;
    int removed = 0;
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        if (cases[i].removed)
            ++removed;
        else
            expected.push_back(int(i));
    }
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(stats.numMapFeaturesRemovedBad, removed);
    EXPECT_EQ(log.count("MapFeatureManager::removeBadFeatures() - removed 3 features, asked 0, threshold score 0.1000, "
                        "num map features, 4"),
              1u);
}

TEST_F(MapFeatureManagerTest, FullCollectionLosesTheFirstFeaturesAtOrBelowTheThresholdScore) {
    // The sizes below rest on this limit: 1000 held plus 5 incoming is an excess of 5. If the
    // default changes, stop here rather than fail in a confusing way later.
    ASSERT_EQ(w.params.MappingCfg.maxMapFeatures, 1000);
    std::vector<float> scores;
    // The lowest 300 values occur twice. Sorted, they begin 0.2, 0.2, 0.2005, 0.2005, 0.201,
    // 0.201, so six scores are at or below the threshold 0.201 while five features must go.
    // Storage order decides which of the six stays.
    for (int i = 0; i < 1000; ++i) scores.push_back(0.2f + 0.0005f * float(i % 700));  // ties from 700 on
    std::mt19937 rng(7);
    std::shuffle(scores.begin(), scores.end(), rng);
    // Ten trials are too few for the low-score rule, and the scores are all above 0.1, so removals
    // can come from the excess alone.
    for (int i = 0; i < 1000; ++i) add(i, V3(0, 0, 2), scores[uint32_t(i)], 10);

    // Truth: the sixth-smallest score by a full sort, then the first five in storage at or below it.
    std::vector<float> sorted = scores;
    std::sort(sorted.begin(), sorted.end());
    // Zero-based index 5 equals the excess, so this is the smallest score after the five lowest.
    const float threshold = sorted[5];
    std::set<int> gone;
    for (int i = 0; i < 1000 && gone.size() < 5; ++i)
        if (scores[uint32_t(i)] <= threshold) gone.insert(i);

    InStateFeatureVector incoming;
    // Ids from 5000 up cannot be mistaken for the 0 to 999 already held.
    for (int i = 0; i < 5; ++i) incoming.push_back(featureAt(5000 + i, V3(0, 0, 3), V3(0, 0, 0)));
    mgr->addFeatures(incoming, stats);

    std::vector<int> expected;
    for (int i = 0; i < 1000; ++i)
        if (!gone.count(i)) expected.push_back(i);
    // Room is made first and the new features are then appended, so they come last and in their
    // incoming order.
    for (int i = 0; i < 5; ++i) expected.push_back(5000 + i);
    EXPECT_EQ(ids(), expected);
    EXPECT_EQ(stats.numMapFeaturesRemovedBad, 5);
}

// The excess is held + toAdd - cap, and the threshold is the sorted score at that index. For
// "threshold before lower" the excess is 4 + 0 - 2 = 2 and the sorted scores are 0.1, 0.2, 0.3,
// 0.5, so the threshold is 0.3. Walking storage, features 0 (0.3) and 2 (0.2) go; the quota is
// then used up and feature 3 (0.1) stays.
TEST_F(MapFeatureManagerTest, ExcessRemovalTable) {
    const struct {
        const char* name;
        int cap;
        int toAdd;
        std::vector<float> scores;
        std::vector<int> kept;
    } cases[] = {
        // excess 2, threshold = third-smallest 0.3: the first two at or below it go.
        {"ties", 4, 0, {0.5f, 0.3f, 0.3f, 0.3f, 0.9f, 0.3f}, {0, 3, 4, 5}},
        // A feature at the threshold goes while a later, lower one stays.
        {"threshold before lower", 2, 0, {0.3f, 0.5f, 0.2f, 0.1f}, {1, 3}},
        {"room left", 10, 3, {0.3f, 0.5f, 0.2f}, {0, 1, 2}},
        {"exactly full", 3, 0, {0.3f, 0.5f, 0.2f}, {0, 1, 2}},
        {"one to add when full", 3, 1, {0.3f, 0.5f, 0.2f}, {1, 2}},
        // More to add than there are features: all may go.
        {"more to add than held", 2, 5, {0.3f, 0.5f, 0.2f}, {}},
        // NaN scores are never at or below a threshold, nor one themselves.
        {"nan kept", 1, 0, {kNaN, 0.4f, 0.6f}, {0}},
        {"nan only", 1, 0, {kNaN, kNaN}, {0, 1}},
    };
    for (const auto& c : cases) {
        w.params.MappingCfg.maxMapFeatures = c.cap;
        makeManager();
        // Trials stay at their default of 0, which keeps the low-score rule out of the way.
        for (uint32_t i = 0; i < c.scores.size(); ++i) add(int(i), V3(0, 0, 2), c.scores[i]);
        // A fresh object per case, so a count left by the previous row cannot satisfy the check.
        VIO::KPI::Stats s;
        mgr->removeBadFeatures(c.toAdd, s);
        EXPECT_EQ(ids(), c.kept) << c.name;
        EXPECT_EQ(s.numMapFeaturesRemovedBad, int(c.scores.size() - c.kept.size())) << c.name;
    }
}

TEST_F(MapFeatureManagerTest, WithoutManagementNothingIsRemoved) {
    w.params.MappingCfg.maxMapFeatures = 3;
    w.params.MappingCfg.Management.enabled = false;
    makeManager();
    InStateFeatureVector incoming;
    // At 20 units from the origin and seen from z = 40, these points are both too far from the
    // device and back-facing, so either culling step would remove them if it ran.
    for (int i = 0; i < 5; ++i) incoming.push_back(featureAt(i, V3(0, 0, 20), V3(0, 0, 40)));
    // A value no count can take: if it survives, the manager did not write this statistic at all.
    stats.numMapFeaturesRemovedBad = -7;
    mgr->addFeatures(incoming, stats);
    mgr->addFeatures(incoming, stats);
    // Now the features also meet the low-score rule, and ten features exceed the cap of 3. With
    // every reason for removal present, the disabled switch must be what keeps them.
    for (MapFeature& f : mgr->getMapFeatures()) f.mNumTrials = 100, f.mScore = 0.0f;
    mgr->manageMap(SE3Pose(), stats);
    mgr->removeBadFeatures(2, stats);
    EXPECT_EQ(mgr->getMapFeatures().size(), 10u);
    EXPECT_EQ(stats.numMapFeaturesRemovedBad, -7);  // untouched
}

TEST_F(MapFeatureManagerTest, ScoresCountFromTheMinimumTrialsOn) {
    const struct {
        uint32_t trials, tracked;
        float score;
    } cases[] = {{0, 0, 1.0f}, {59, 0, 1.0f}, {60, 3, 0.05f}, {61, 61, 1.0f}, {200, 50, 0.25f}};
    // All start at 1.0, so an untouched score can be told from a computed one: with 59 trials and
    // 0 tracked the ratio would be 0, yet 1.0 is expected. From 60 trials on the score is tracked
    // / trials, for example 50 / 200 = 0.25.
    for (uint32_t i = 0; i < 5; ++i) add(int(i), V3(0, 0, 2), 1.0f, cases[i].trials, cases[i].tracked);
    mgr->updateMapFeatureScores();
    for (uint32_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(mgr->getMapFeatures()[i].mScore, cases[i].score) << i;

    // Scored 0.05 at exactly 60 trials: updated, yet not removed until a 61st trial.
    mgr->removeBadFeatures(0, stats);
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 2, 3, 4}));
    // Nothing has been removed yet, so index 2 is still id 2. Its score becomes 3 / 61, about
    // 0.049, and the trial count now passes the strict limit.
    mgr->getMapFeatures()[2].mNumTrials = 61;
    mgr->updateMapFeatureScores();
    mgr->removeBadFeatures(0, stats);
    EXPECT_EQ(ids(), (std::vector<int>{0, 1, 3, 4}));
}

TEST_F(MapFeatureManagerTest, ZeroMinimumTrialsNeverDividesByZero) {
    w.params.MappingCfg.Management.minNumTrialForTrackScore = 0;
    makeManager();
    // With a minimum of 0, a feature without trials already qualifies for scoring, and 0 / 0 in
    // floating point would give NaN. The old score has to stay.
    add(0, V3(0, 0, 2), 1.0f, 0, 0);
    mgr->updateMapFeatureScores();
    EXPECT_EQ(mgr->getMapFeatures()[0].mScore, 1.0f);
}

TEST_F(MapFeatureManagerTest, DistanceCullingKeepsTheLimitItself) {
    const V3 device(1, 2, 3);
    // The device is off the origin, so measuring from the wrong point would show: the first offset
    // puts its feature about 11.6 from the origin but exactly 10 from the device, and it must
    // stay.
    const SE3Pose devicePose(AR::Math::SO3<float>(), device);
    const struct {
        V3 offset;
        bool kept;
    } cases[] = {{V3(10, 0, 0), true},      {V3(0, -10, 0), true}, {V3(0, 0, 10.01f), false},
                 {V3(6, 8, 0.01f), false},  {V3(6, 8, 0), true},   {V3(0, 0, 2), true},
                 {V3(-20, 0, 0), false}};
    std::vector<int> kept;
    for (uint32_t i = 0; i < 7; ++i) {
        add(int(i), device + cases[i].offset, 1.0f, 0, 0, device);
        if (cases[i].kept) kept.push_back(int(i));
    }
    LogCapture log(AR::Common::Logger::INFO);
    mgr->removeDistantFeatures(devicePose, stats);
    EXPECT_EQ(ids(), kept);
    EXPECT_EQ(stats.numMapFeaturesRemovedFar, 3);
    EXPECT_EQ(log.count("MapFeatureManager::removeDistantFeatures() - removed 3 features, num map features 4"), 1u);
    // A stale non-zero value, so that reading 0 afterwards proves the second call wrote it.
    stats.numMapFeaturesRemovedFar = 9;
    mgr->removeDistantFeatures(devicePose, stats);
    EXPECT_EQ(stats.numMapFeaturesRemovedFar, 0);  // written also when nothing goes
}

TEST_F(MapFeatureManagerTest, BackFacingFeaturesGoSideOnOnesStay) {
    const SE3Pose devicePose;  // at the origin
    const struct {
        V3 observedFrom;
        bool kept;
    } cases[] = {
        {V3(0, 0, 0), true},       // seen from where the device is
        {V3(0, 0, 4), false},      // from behind the point
        {V3(2, 0, 2), true},       // side-on: dot product 0
        {V3(1, 0, 3), false},      // 45 degrees behind
        {V3(1, 0, 1), true},       // 45 degrees in front
    };
    std::vector<int> kept;
    for (uint32_t i = 0; i < 5; ++i) {
        // The test is the sign of the dot product between the directions from the point to the
        // device and to the observing camera. With the device at the origin the first is (0, 0,
        // -2); an observer at (1, 0, 3) gives (1, 0, 1) and a product of -2, so the feature goes,
        // while (1, 0, 1) gives (1, 0, -1) and +2, so it stays.
        add(int(i), V3(0, 0, 2), 1.0f, 0, 0, cases[i].observedFrom);
        if (cases[i].kept) kept.push_back(int(i));
    }
    mgr->removeBackfacingFeatures(devicePose, stats);
    EXPECT_EQ(ids(), kept);
    EXPECT_EQ(stats.numMapFeaturesRemovedBackFace, 2);
}

TEST_F(MapFeatureManagerTest, ManageMapFollowsItsSwitches) {
    const struct {
        bool distance, backside;
        std::vector<int> kept;
    } cases[] = {{true, true, {0}}, {true, false, {0, 2}}, {false, true, {0, 1}}, {false, false, {0, 1, 2}}};
    for (const auto& c : cases) {
        w.params.MappingCfg.Management.enableDistanceCulling = c.distance;
        w.params.MappingCfg.Management.enableBacksideCulling = c.backside;
        makeManager();
        // Near, front-facing and scored 6 / 60 = 0.1, which is not below the limit, so it survives
        // every row and can be read at index 0 after the call.
        add(0, V3(0, 0, 2), 1.0f, 60, 6);
        add(1, V3(0, 0, 12), 1.0f, 0, 0);                     // far
        add(2, V3(0, 0, 2), 1.0f, 0, 0, V3(0, 0, 5));         // back-facing
        mgr->manageMap(SE3Pose(), stats);
        EXPECT_EQ(ids(), c.kept) << c.distance << c.backside;
        EXPECT_FLOAT_EQ(mgr->getMapFeatures()[0].mScore, 0.1f);  // scores updated first
    }
}

// ------------------------------------------------------------ selection

TEST_F(MapFeatureManagerTest, NoImageInTheFirstPyramidSelectsNothing) {
    add(0, V3(0, 0, 2));
    predictAt(0, V2(100, 100));
    VIO::ImgPyramids empty;
    empty.setup(1);
    // The feature is predicted in view and there is room for ten, so the missing image is what
    // empties the selection. The trial count must stay 0, as no tracking was attempted.
    EXPECT_TRUE(mgr->selectFeaturesToTrack(InStateFeatureVector(), noOutState, 10, empty).empty());
    EXPECT_EQ(mgr->getMapFeatures()[0].mNumTrials, 0u);
}

TEST_F(MapFeatureManagerTest, FewCandidatesAreAllSelectedAndEachCountsATrial) {
    for (int i = 0; i < 5; ++i) add(i, V3(0, 0, 2));
    const bool inView[5] = {true, false, true, true, false};
    // Three features are in view and three may be selected, so the candidates just fit and no
    // choice between them is needed.
    for (uint32_t i = 0; i < 5; ++i) predictAt(i, V2(100.0f + 50.0f * float(i), 100.0f), 0, inView[i]);
    // Repeated calls show that the selection is built anew instead of growing, and that a selected
    // feature gains one trial per call.
    for (int round = 1; round <= 3; ++round) {
        const VIO::FeatureBasePtrVector& selected =
            mgr->selectFeaturesToTrack(InStateFeatureVector(), noOutState, 3, w.frame.pyramids);
        ASSERT_EQ(selected.size(), 3u);
        EXPECT_EQ(selected[0]->getId(), 0);
        EXPECT_EQ(selected[1]->getId(), 2);
        EXPECT_EQ(selected[2]->getId(), 3);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(mgr->getMapFeatures()[i].mNumTrials, inView[i] ? uint32_t(round) : 0u) << i;
    }
}

TEST_F(MapFeatureManagerTest, ManyCandidatesWithoutManagementKeepTheFirst) {
    w.params.MappingCfg.Management.enabled = false;
    makeManager();
    for (int i = 0; i < 6; ++i) add(i, V3(0, 0, 2));
    // Six candidates for four places. With management off there is no spreading: storage order
    // decides, and those left out gain no trial.
    for (uint32_t i = 0; i < 6; ++i) predictAt(i, V2(100.0f + 10.0f * float(i), 50.0f));
    const VIO::FeatureBasePtrVector& selected =
        mgr->selectFeaturesToTrack(InStateFeatureVector(), noOutState, 4, w.frame.pyramids);
    ASSERT_EQ(selected.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(selected[i]->getId(), int(i));
    EXPECT_EQ(mgr->getMapFeatures()[4].mNumTrials, 0u);
}

TEST_F(MapFeatureManagerTest, SpreadSelectionWithoutInStateFeaturesChoosesNothing) {
    for (int i = 0; i < 6; ++i) add(i, V3(0, 0, 2));
    for (uint32_t i = 0; i < 6; ++i) predictAt(i, V2(100.0f + 10.0f * float(i), 50.0f));
    // A candidate's score is the sum of its distances to in-state features and to those already
    // selected. With neither, all scores are 0, and a choice needs a score above 0, so nothing is
    // picked and all six candidates remain in the list.
    EXPECT_TRUE(mgr->selectFeaturesToTrack(InStateFeatureVector(), noOutState, 4, w.frame.pyramids).empty());
    EXPECT_EQ(mgr->getCandidatePairs().size(), 6u);
    for (const MapFeature& f : mgr->getMapFeatures()) EXPECT_EQ(f.mNumTrials, 0u);
}

// The greedy spread selection recomputed step by step from its description.
std::vector<int> referenceSpread(const std::vector<V2>& candidates, const std::vector<V2>& inState, int m) {
    auto dist = [](const V2& a, const V2& b) { return std::sqrt((a(0) - b(0)) * (a(0) - b(0)) + (a(1) - b(1)) * (a(1) - b(1))); };
    std::vector<std::pair<float, int>> pairs;
    for (uint32_t i = 0; i < candidates.size(); ++i) {
        // The distance to the in-state features is fixed for the whole selection, so it is summed
        // once; the part that grows with each pick is added in the loop below.
        float key = 0.0f;
        for (const V2& s : inState) key += dist(candidates[i], s);
        pairs.push_back({key, int(i)});
    }
    std::vector<int> selected;
    while (int(selected.size()) < m) {
        int best = -1;
        // Starting from 0 with a strict comparison has two effects: the first of equal scores
        // wins, and a candidate whose score is 0 is never taken.
        float bestScore = 0.0f;
        for (uint32_t i = 0; i < pairs.size(); ++i) {
            float score = pairs[i].first;
            // Recomputed in full for every candidate in each round. The terms are added in the
            // order of selection, because float sums can depend on order and a last-bit difference
            // could change the winner.
            for (int s : selected) score += dist(candidates[uint32_t(pairs[i].second)], candidates[uint32_t(s)]);
            if (score > bestScore) bestScore = score, best = int(i);
        }
        if (best < 0) break;
        selected.push_back(pairs[uint32_t(best)].second);
        // The last pair fills the gap, which changes the order of the rest and so who comes first
        // in a tie. With pairs 0 to 5 and slot 1 chosen, candidate 5 moves to slot 1 and is
        // examined before 2. Erasing in place would give a different rule.
        pairs[uint32_t(best)] = pairs.back();
        pairs.pop_back();
    }
    return selected;
}

TEST_F(MapFeatureManagerTest, SpreadSelectionMatchesTheStepwiseRule) {
    // Seeded once outside the loop, so the five trials use different layouts while a run stays
    // repeatable.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(0.0f, 639.0f), uy(0.0f, 479.0f);
    for (int trial = 0; trial < 5; ++trial) {
        makeManager();
        std::vector<V2> candidates, inStatePix;
        InStateFeatureVector inState;
        for (int i = 0; i < 4; ++i) {
            InStateFeature s = featureAt(900 + i, V3(0, 0, 2), V3(0, 0, 0));
            const V2 p(ux(rng), uy(rng));
            // Keys are measured from the predicted pixels of the in-state features, so these need
            // a prediction in the same frame as the candidates.
            s.prepareTrackingNewFrame(FrameId(kFrameTime, 0), p, true);
            inState.push_back(s);
            inStatePix.push_back(p);
        }
        for (int i = 0; i < 40; ++i) {
            add(i, V3(0, 0, 2));
            const V2 p(ux(rng), uy(rng));
            predictAt(uint32_t(i), p);
            candidates.push_back(p);
        }
        // A candidate sitting on an earlier one keeps equal scores: the first wins.
        predictAt(39, candidates[0]);
        // The reference works on this list, not on the features, so the copy must be changed along
        // with the prediction.
        candidates[39] = candidates[0];
        const int m = 12;
        const std::vector<int> expected = referenceSpread(candidates, inStatePix, m);
        const VIO::FeatureBasePtrVector& selected = mgr->selectFeaturesToTrack(inState, noOutState, m, w.frame.pyramids);
        std::vector<int> got;
        for (const FeatureBase* f : selected) got.push_back(f->getId());
        EXPECT_EQ(got, expected) << trial;
        // Chosen candidates leave the pair list: with all 12 places filled, 28 of the 40 remain.
        EXPECT_EQ(mgr->getCandidatePairs().size(), 40u - got.size());
        for (const MapFeature& f : mgr->getMapFeatures())
            EXPECT_EQ(f.mNumTrials, std::count(got.begin(), got.end(), f.getId()) ? 1u : 0u);
    }
}

// ------------------------------------------------------------ prediction

TEST_F(MapFeatureManagerTest, PredictionProjectsThroughEachCameraOfTheRig) {
    // World into the rig's reference frame: turned and moved.
    const SE3Pose trackingPose(VIO::Testing::rotation(V3(0.05f, -0.1f, 0.03f)), V3(0.2f, -0.1f, 0.3f));
    // The inverse of the world-to-rig pose, so it takes points from the rig's frame out to the
    // world. The table's points are stored through it, and predicting with trackingPose brings
    // them back to their listed coordinates.
    const SE3Pose toRig = trackingPose.inverse();
    struct Case {
        V3 inRig;  // the point in the rig's frame
        bool inFrustum;
    };
    const Case cases[] = {
        {V3(0.0f, 0.0f, 2.0f), true},   {V3(0.5f, -0.3f, 3.0f), true}, {V3(-1.0f, 0.6f, 4.0f), true},
        {V3(0.0f, 0.0f, 9.5f), true},   {V3(0.0f, 0.0f, 10.5f), false},  // beyond the far plane
        {V3(0.0f, 0.0f, -2.0f), false},                                  // behind
        {V3(0.0f, 0.0f, 0.05f), false},                                  // nearer than 0.1 m
        {V3(5.0f, 0.0f, 2.0f), false},                                   // far to the side
    };
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) add(int(i), toRig * cases[i].inRig);
    for (int c = 0; c < 2; ++c) {
        const FrameId frame(kFrameTime, c);
        const SE3Pose extrinsics = c == 0 ? SE3Pose() : VIO::Testing::rightExtrinsics();
        int expectedInFrustum = 0;
        for (const Case& k : cases) {
            const V3 pc = extrinsics * k.inRig;
            // The side limits are half the image over the focal length: 320 / 400 = 0.8 and 240 /
            // 400 = 0.6. The point (5, 0, 2) has x / z = 2.5 and falls outside.
            const bool inside = pc(2) > 0.1f && pc(2) < 10.0f && std::fabs(pc(0) / pc(2)) < 0.8f &&
                                std::fabs(pc(1) / pc(2)) < 0.6f;
            expectedInFrustum += inside;
        }
        mgr->predictFeatureLocations(trackingPose, frame, stats);
        // The same stats object serves both cameras, so the count must be set by each call; adding
        // to the first camera's total would fail for the second.
        EXPECT_EQ(stats.numMapFeaturesInFrustrum, expectedInFrustum) << c;
        EXPECT_GE(stats.timePredictMapFeatureLocations, 0.0f);
        for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
            const MapFeature& f = mgr->getMapFeatures()[i];
            const FeatureBase::TrackInOneCamera& t = f.mCurrentTrack[c];
            const V3 pc = extrinsics * cases[i].inRig;
            const V2 truth = VIO::Testing::pinholePixel(pc);
            const bool inImage = pc(2) > 0.1f && pc(2) < 10.0f && truth(0) >= 0 && truth(0) < 640 && truth(1) >= 0 &&
                                 truth(1) < 480;
            EXPECT_EQ(t.mInView, inImage) << c << " " << i;
            if (inImage) {
                EXPECT_NEAR(t.getCurrentPredictedLocationPix()(0), truth(0), 2e-3f) << c << " " << i;
                EXPECT_NEAR(t.getCurrentPredictedLocationPix()(1), truth(1), 2e-3f) << c << " " << i;
                const VIO::DepthEst& d = t.getDepthEstimate(frame);
                EXPECT_NEAR(d.depth, pc(2), 1e-4f);
                EXPECT_EQ(d.depthSource, VIO::DepthEst::PREDICTED);
                // A predicted depth is not a measurement, so it claims no accuracy: its standard
                // deviation is infinite.
                EXPECT_TRUE(std::isinf(d.depthStd));
            } else {
                // Without distortion the frustum's sides and the image borders coincide, so a
                // point not in view is outside the frustum as well and gets this marker in place
                // of a pixel.
                EXPECT_EQ(t.getCurrentPredictedLocationPix(), V2(-1, -1)) << c << " " << i;
            }
        }
    }
}

TEST_F(MapFeatureManagerTest, InsideTheFrustumYetProjectedOffTheImageIsCountedButNotInView) {
    // Pincushion distortion pushes points near the frustum's side out of the image.
    CamModel::CameraModel<float> model = VIO::Testing::pinholeModel();
    model.mRadialCoeffs = {0.1f, 0, 0, 0, 0, 0};
    // Catches what the range setup prints, to keep it out of the test output.
    testing::internal::CaptureStdout();
    // Run after the coefficients are set, since the valid range depends on them.
    model.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    const VIO::Testing::Rig rig = VIO::Testing::makeRig(model, VIO::Testing::rightExtrinsics());
    // Built by hand because makeManager() would pass the fixture's own rig, which has no
    // distortion.
    mgr = std::make_unique<MapFeatureManager>();
    mgr->init(&w.params, rig, &w.stateManager);
    add(0, V3(0.79f * 2.0f, 0.0f, 2.0f));  // x/z = 0.79: 320 + 400 * 0.79 * (1 + 0.1 * 0.6241) = 655.7
    add(1, V3(0.5f * 2.0f, 0.0f, 2.0f));   // x/z = 0.5:  320 + 400 * 0.5 * (1 + 0.1 * 0.25) = 525
    const FrameId frame(kFrameTime, 0);
    mgr->predictFeatureLocations(SE3Pose(), frame, stats);
    // The frustum test looks at x / z before distortion, and 0.79 is still below 0.8, so both
    // points count.
    EXPECT_EQ(stats.numMapFeaturesInFrustrum, 2);
    const FeatureBase::TrackInOneCamera& off = mgr->getMapFeatures()[0].mCurrentTrack[0];
    const FeatureBase::TrackInOneCamera& on = mgr->getMapFeatures()[1].mCurrentTrack[0];
    EXPECT_FALSE(off.mInView);
    // Unlike a point outside the frustum, this one keeps its computed pixel although 655.7 lies
    // past the image width of 640.
    EXPECT_NEAR(off.getCurrentPredictedLocationPix()(0), 320.0f + 400.0f * 0.79f * (1.0f + 0.1f * 0.6241f), 0.05f);
    EXPECT_NE(off.mDepthEstimate.frameId, frame);  // no depth estimate
    EXPECT_TRUE(on.mInView);
    EXPECT_NEAR(on.getCurrentPredictedLocationPix()(0), 525.0f, 0.05f);
    EXPECT_EQ(on.mDepthEstimate.frameId, frame);
}

TEST_F(MapFeatureManagerTest, RollingShutterCamerasPredictThroughTheirCorrector) {
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    AR::CV::RollingShutterCorrector<float>& rs = rig[0].getRSCorrector();
    rs.rsCorrectionEnable = true;
    rs.setReferenceRow(240.0f);
    // At 80 rows from the reference this is a sideways shift of about 0.016, which at depth 2 and
    // focal length 400 moves the pixel by roughly 3.2, enough for the one-pixel check below.
    rs.velocities()[0].linear = V3(2e-4f, 0.0f, 0.0f);  // per row
    mgr = std::make_unique<MapFeatureManager>();
    mgr->init(&w.params, rig, &w.stateManager);
    const V3 point(0.3f, 0.4f, 2.0f);  // 80 rows below the reference row
    add(0, point);
    const FrameId frame(kFrameTime, 0);
    mgr->predictFeatureLocations(SE3Pose(), frame, stats);
    V2 expected;
    // The expected pixel comes from the corrector itself, so this test checks that prediction goes
    // through it, not that its model is right.
    ASSERT_TRUE(rs.distort(expected, point, rig[0].getIntrinsics(), 0));
    const V2 pinhole = VIO::Testing::pinholePixel(point);
    ASSERT_GT(std::fabs(expected(0) - pinhole(0)), 1.0f);  // the corrector's path makes a difference
    const FeatureBase::TrackInOneCamera& t = mgr->getMapFeatures()[0].mCurrentTrack[0];
    EXPECT_TRUE(t.mInView);
    EXPECT_NEAR(t.getCurrentPredictedLocationPix()(0), expected(0), 1e-3f);
    EXPECT_NEAR(t.getCurrentPredictedLocationPix()(1), expected(1), 1e-3f);

    // Switched on without any velocity: projected as by a still camera, nothing read past the list.
    rs.velocities().clear();
    // The velocities were cleared through the local rig after init, so the checks below rely on
    // the manager working with that same corrector. The later time makes this a new frame, and t
    // then shows the new prediction.
    mgr->predictFeatureLocations(SE3Pose(), FrameId(kFrameTime + 1, 0), stats);
    EXPECT_NEAR(t.getCurrentPredictedLocationPix()(0), pinhole(0), 1e-3f);
    EXPECT_NEAR(t.getCurrentPredictedLocationPix()(1), pinhole(1), 1e-3f);
}

TEST_F(MapFeatureManagerTest, PredictionInAnUnknownCameraIsReported) {
    add(0, V3(0, 0, 2));
    LogCapture log;
    // Index 4 lies outside the two-camera rig. The failure shows up as a logged assertion and the
    // call still returns, so the test can go on.
    mgr->predictFeatureLocations(SE3Pose(), FrameId(kFrameTime, 4), stats);
    EXPECT_GE(log.count("AR_ASSERT"), 1u);
}

// ------------------------------------------------------------ tracking and measurement

TEST_F(MapFeatureManagerTest, CountsTrackedFeaturesPerImageAndPerFrame) {
    add(0, V3(0, 0, 2));
    add(1, V3(0.1f, 0, 2));
    add(2, V3(0.2f, 0, 2));
    add(3, V3(0.3f, 0, 2));
    // As the prediction does, every feature starts the frame untracked.
    for (uint32_t i = 0; i < 4; ++i)
        for (int c = 0; c < 2; ++c) predictAt(i, V2(300, 200), c);
    track(mgr->getMapFeatures()[0], 0);
    track(mgr->getMapFeatures()[1], 1);
    track(mgr->getMapFeatures()[3], 0);
    track(mgr->getMapFeatures()[3], 1);
    // Features 0 and 3 are tracked in camera 0, and 1 and 3 in camera 1. The frame total is 3, not
    // 4, because feature 3 counts once; feature 2 is tracked nowhere.
    EXPECT_EQ(mgr->countTracked(FrameId(kFrameTime, 0)), 2);
    EXPECT_EQ(mgr->countTracked(FrameId(kFrameTime, 1)), 2);
    EXPECT_EQ(mgr->countTracked(w.frame.pyramids), 3);
    const VIO::Testing::StereoFrame leftOnly(false);
    // Feature 1 was tracked in camera 1 alone, so it drops out when that camera has no image.
    EXPECT_EQ(mgr->countTracked(leftOnly.pyramids), 2);
}

TEST_F(MapFeatureManagerTest, MeasurementHoldsTheSelectedFeaturesTrackedInTheCamera) {
    for (int i = 0; i < 3; ++i) add(i, V3(-0.2f + 0.2f * float(i), 0.1f, 2.0f));
    for (uint32_t i = 0; i < 3; ++i) predictAt(i, V2(300, 200));
    // Measurements are built from the selected features, so without this call there would be
    // nothing to measure.
    mgr->selectFeaturesToTrack(InStateFeatureVector(), noOutState, 10, w.frame.pyramids);
    track(mgr->getMapFeatures()[0], 0);
    track(mgr->getMapFeatures()[2], 0);
    // Two selected features are tracked and each gives two rows, one per pixel coordinate, hence
    // 4. Feature 1 is selected but untracked and adds none.
    EXPECT_EQ(mgr->setupMeasurementForCamera(0, V3(0, 0, 0)).dimension(), 4);
    mgr->noMeasReset(0);
    // The reset before this leaves the selection and the tracks in place, so the same measurement
    // can be set up again.
    EXPECT_EQ(mgr->setupMeasurementForCamera(0, V3(0, 0, 0)).dimension(), 4);
    {
        LogCapture log;
        EXPECT_EQ(mgr->setupMeasurementForCamera(3, V3(0, 0, 0)).dimension(), 0);
        EXPECT_GE(log.count("AR_ASSERT"), 1u);
    }
}

TEST_F(MapFeatureManagerTest, ResetDropsEverything) {
    add(0, V3(0, 0, 2));
    predictAt(0, V2(100, 100));
    // Fills the selection first, so that the check below means something. The selection holds
    // pointers to features, which would dangle if reset() cleared the features but not this list.
    mgr->selectFeaturesToTrack(InStateFeatureVector(), noOutState, 10, w.frame.pyramids);
    mgr->reset();
    EXPECT_TRUE(mgr->getMapFeatures().empty());
    EXPECT_TRUE(mgr->getSelectedFeatures().empty());
}

TEST_F(MapFeatureManagerTest, DestructionLogsEveryFeature) {
    MapFeature& f = add(7, V3(0, 0, 2), 1.0f, 3, 2);
    (void)f;
    add(8, V3(0, 0, 2), 1.0f, 0, 0);
    // The capture must be in place before the manager is destroyed, as the messages come from its
    // destruction.
    LogCapture log(AR::Common::Logger::INFO);
    // This resets the unique_ptr and so destroys the manager, unlike mgr->reset(), which empties a
    // living one. The pointer is null from here on.
    mgr.reset();
    EXPECT_EQ(log.count("map feature,7,,tried,3,tracked,2"), 1u);
    EXPECT_EQ(log.count("map feature,8,,tried,0,tracked,0"), 1u);
    EXPECT_EQ(log.count("number of map features: 2"), 1u);
}

} // namespace
