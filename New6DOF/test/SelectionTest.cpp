/*
 * Checks the search radius a visible feature gets for tracking, and which visible features a
 * selector picks under an optimization budget. The Radii tests set parameters and a prediction,
 * then compare the radius computed from a feature's observation history with values worked out by
 * hand. The Select tests fill `all` through add(), run a selector into an output set and read the
 * choice back as feature ids. Both groups take their features from observed(). Visible features
 * refer to map features weakly, so a test has to hold the shared pointers for as long as it uses
 * them.
 */
#include "New6DOF/FeatureSelection.h"
#include "New6DOF/PredictUncertainty.h"

#include "MapFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;

// Timestamps count nanoseconds.
constexpr TimeStamp kSecond = 1000000000;

// A map feature observed in n frames (the last at lastTime), each valid in camera 0.
MapFeaturePtr observed(int64_t id, int n, TimeStamp lastTime, const AR::CV::CamImageId& cam) {
    auto f = std::make_shared<MapFeature>(id, V3(0, 0, 1), nullptr);
    // Frames lie 10 ms apart and end at lastTime: n = 3 with lastTime 0 gives -20 ms, -10 ms and
    // 0. With n = 0 the trajectory stays empty.
    for (int i = 0; i < n; ++i) {
        PointObsConstraint o;
        // Both the pixel and the information matrix must be set, or the observation would not
        // count as valid (see WhatCountsAsAnObservationAndGoneFeatures).
        o.meas.pix = V2(10, 10);
        o.meas.sqrtInfo = AR::Math::Matrix22F(1, 0, 0, 1);
        f->mutableTrajectory().at(lastTime - TimeStamp(n - 1 - i) * kSecond / 100)[cam] = o;
    }
    return f;
}

struct Radii : ::testing::Test {
    SyntheticMap map;
    New6DOFParams params;
    Prediction prediction;
    AR::CV::CamImageId cam() const { return map.cameras[0].getCamId(); }
    // Builds the strategy anew on each call, so a test can change params between calls and the
    // next radius follows the new values.
    float radius(const MapFeaturePtr& f) const {
        return PredictUncertainty::makePredictUncertainty(params)->calcUncertainty(
            prediction, VisibleFeature(f, V2(100, 100), cam()));
    }
};

TEST_F(Radii, StrategyByMode) {
    const MapFeaturePtr f = observed(1, 2, 0, cam());
    prediction.timestamp = kSecond / 2;
    params.Descriptor.searchRadiusPixels = 12;
    params.NCC.enabled = true;
    EXPECT_EQ(radius(f), 30.0f); // the NCC table, not 12
    params.NCC.enabled = false;
    EXPECT_EQ(radius(f), 12.0f);
    // A fixed radius must be a positive number; anything else selects the adaptive strategy. NaN
    // is listed because it compares false with every number, so a test written as "r <= 0" would
    // let it through.
    for (float r : {0.0f, -1.0f, std::nanf("")}) {
        params.Descriptor.searchRadiusPixels = r;
        EXPECT_TRUE(dynamic_cast<PredictUncertaintyAdaptive*>(PredictUncertainty::makePredictUncertainty(params).get()));
    }
}

TEST_F(Radii, NccTable) {
    params.NCC.enabled = true;
    // The rows fit one rule: 20 for a feature with at least 4 observations and an age of at most 1
    // s, otherwise 30 with 2x2 tiles and 25 without. The row {1.0, 4} pins the age limit as
    // inclusive, and the rows with 3 and 4 observations pin the count.
    const struct {
        double age;
        int observations;
        bool tiles;
        float radius;
    } cases[] = {{2.0, 10, true, 30}, {0.5, 4, true, 20}, {0.5, 3, true, 30}, {1.0, 4, true, 20},
                 {2.0, 10, false, 25}, {0.5, 4, false, 20}, {0.5, 3, false, 25}};
    for (const auto& c : cases) {
        params.NCC.support2x2tiles = c.tiles;
        // The last observation is at time 0, so the prediction's timestamp is itself the age.
        prediction.timestamp = TimeStamp(c.age * double(kSecond));
        EXPECT_EQ(radius(observed(1, c.observations, 0, cam())), c.radius) << c.age << " " << c.observations;
    }
}

TEST_F(Radii, AdaptiveSum) {
    // The radii fit 10 + 10 * speed + 10 * (1 - age) + 2 * (5 - observations), with each of the
    // last three terms held between 0 and 10. Third row: 10 + 5 + 7.5 + 4 = 26.5. In the last row
    // the age of -0.1 s would give 11, which is capped at 10, for a total of 20.
    const struct {
        float speed;
        double age;
        int observations;
        float radius;
    } cases[] = {{0, 0, 0, 30}, {2, 2, 7, 20}, {0.5f, 0.25, 3, 26.5f}, {0, -0.1, 5, 20}};
    for (const auto& c : cases) {
        prediction.velocity = V3(c.speed, 0, 0);
        prediction.timestamp = TimeStamp(c.age * double(kSecond));
        MapFeaturePtr f = c.observations > 0 ? observed(1, c.observations, 0, cam())
                                             : std::make_shared<MapFeature>(1, V3(0, 0, 1), nullptr);
        if (c.observations == 0) { // one frame with no valid observation
            PointObsConstraint unset;
            f->mutableTrajectory().at(0)[cam()] = unset;
        }
        EXPECT_NEAR(radius(f), c.radius, 1e-4f) << c.speed << " " << c.age;
    }
}

TEST_F(Radii, WhatCountsAsAnObservationAndGoneFeatures) {
    prediction.timestamp = 0;
    auto f = std::make_shared<MapFeature>(1, V3(0, 0, 1), nullptr);
    // Each observation tests one condition: a has a matrix but the pixel (-1, -1), b has a pixel
    // but no matrix set, and c has a matrix and just one coordinate at -1. Only c counts, which
    // leaves the feature four short of five observations, hence the 2 * 4 in the expected radius.
    PointObsConstraint a, b, c;
    a.meas.pix = V2(-1, -1);
    a.meas.sqrtInfo = AR::Math::Matrix22F(1, 0, 0, 1);
    b.meas.pix = V2(5, 5);
    c.meas.pix = V2(-1, 5);
    c.meas.sqrtInfo = AR::Math::Matrix22F(1, 0, 0, 1);
    f->mutableTrajectory().at(0)[cam()] = a;
    f->mutableTrajectory().at(0)[map.cameras[1].getCamId()] = b;
    f->mutableTrajectory().at(-5)[cam()] = c;
    EXPECT_EQ(radius(f), 10 + 10 + 2 * 4.0f); // one valid: (-1, 5)
    std::weak_ptr<MapFeature> gone;
    {
        // tmp is the sole owner, so the feature dies at the end of this block and `gone` expires.
        // The adaptive radius is then 40, its largest value, and the NCC one is 30.
        auto tmp = observed(2, 3, 0, cam());
        gone = tmp;
    }
    const VisibleFeature orphan(gone, V2(1, 1), cam());
    EXPECT_EQ(PredictUncertainty::makePredictUncertainty(params)->calcUncertainty(prediction, orphan), 40.0f);
    params.NCC.enabled = true;
    EXPECT_EQ(PredictUncertainty::makePredictUncertainty(params)->calcUncertainty(prediction, orphan), 30.0f);
}

TEST_F(Radii, PredictorSetsEveryRadius) {
    VisibleFeatureSetAllCams visible;
    visible.clear(map.cameras);
    const MapFeaturePtr f = observed(1, 2, 0, cam());
    visible.at(cam())->addFeature(VisibleFeature::make(f, V2(100, 100), cam()));
    visible.at(map.cameras[1].getCamId())->addFeature(VisibleFeature::make(f, V2(90, 100), map.cameras[1].getCamId()));
    LocalizationUncertaintyPredictor predictor(params);
    predictor.predictTrackingUncertainty(prediction, visible);
    EXPECT_GT(visible.at(cam())->features[0]->uncertainty, 0.0f);
    EXPECT_GT(visible.at(map.cameras[1].getCamId())->features[0]->uncertainty, 0.0f);
    // The capture starts after the first prediction, so the message must come from the second. A
    // radius is expected to be negative, meaning not yet set, when the predictor reaches it;
    // predicting twice on the same set breaks that.
    LogCapture log(Logger::ERROR);
    predictor.predictTrackingUncertainty(prediction, visible);
    EXPECT_TRUE(log.contains("visFeat->uncertainty < 0"));
}

// The draw rule written out again: low w bits of each output until below n.
uint32_t referenceDraw(std::mt19937& rng, uint32_t n) {
    // A single choice consumes no output, which matters for the generator comparison in
    // UniformDrawRule. n must be at least 1, since with 0 no draw would be accepted and the loop
    // below would not end.
    if (n == 1)
        return 0;
    // w is the smallest width with 2^w >= n. For n = 6, w = 3: draws run from 0 to 7, and 6 and 7
    // are thrown away, which keeps the remaining values equally likely.
    int w = 0;
    while ((1u << w) < n) ++w;
    for (;;) {
        const uint32_t v = rng() % (1u << w);
        if (v < n)
            return v;
    }
}

TEST(Selection, UniformDrawRule) {
    // Covers the case without a draw (1), powers of two, where no draw is rejected (2, 8), and
    // sizes that reject some (3, 6, 9, 48).
    for (uint32_t n : {1u, 2u, 3u, 6u, 8u, 9u, 48u}) {
        std::mt19937 a(5489u), b(5489u);
        for (int i = 0; i < 200; ++i) ASSERT_EQ(uniformDraw(a, n), referenceDraw(b, n)) << n;
        EXPECT_EQ(a(), b()); // the same number of outputs consumed
    }
}

struct Select : ::testing::Test {
    SyntheticMap map;
    New6DOFParams params;
    std::vector<MapFeaturePtr> features; // kept alive
    VisibleFeatureSetAllCams all, selected;
    void SetUp() override {
        all.clear(map.cameras);
        selected.clear(map.cameras);
    }
    // n features seen by camera c (and, with twin, by the other camera too),
    // each observed in six frames.
    void add(int n, int c, bool twin) {
        for (int i = 0; i < n; ++i) {
            // Ids start at 1 and run on across calls, so add(50, ...) followed by add(30, ...)
            // gives 1 to 50 and then 51 to 80.
            const int64_t id = int64_t(features.size()) + 1;
            features.push_back(observed(id, 6, 0, map.cameras[uint32_t(c)].getCamId()));
            // Rows of 45 positions, 13 pixels apart across and 9 down: i = 50 lands at column 5,
            // row 1, which is (85, 29). Positions start over with each call.
            const V2 pos(20.0f + 13.0f * float(i % 45), 20.0f + 9.0f * float(i / 45));
            all.at(map.cameras[uint32_t(c)].getCamId())
                ->addFeature(VisibleFeature::make(features.back(), pos, map.cameras[uint32_t(c)].getCamId()));
            if (twin)
                all.at(map.cameras[uint32_t(1 - c)].getCamId())
                    ->addFeature(VisibleFeature::make(features.back(), pos - V2(5, 0),
                                                      map.cameras[uint32_t(1 - c)].getCamId()));
        }
    }
    std::set<int64_t> ids(int c) const {
        // A set hides a feature selected twice in one camera, so a test that cares about
        // duplicates must also compare numVisibleFeat().
        std::set<int64_t> out;
        for (const auto& f : selected.at(map.cameras[uint32_t(c)].getCamId())->features)
            out.insert(f->mapFeat.lock()->getId());
        return out;
    }
};

TEST_F(Select, TheBudgetCountsObservingKeyframes) {
    add(400, 0, false);
    Cameras one = map.cameras.selectCameras(map.cameras[0].getCamId());
    SelectFeatToTrackToControlOptimizationSize s(params, one);
    s.selectFeat(all, selected, 0, 0);
    EXPECT_EQ(ids(0).size(), 167u); // 167 x 6 = 1002 >= 1000
    // Two cameras, one of them with nothing: five draws of the empty one in a
    // row may end the selection early.
    VisibleFeatureSetAllCams out;
    // A separate output set is needed here because `selected` still holds the first selector's
    // choice.
    out.clear(map.cameras);
    SelectFeatToTrackToControlOptimizationSize two(params, map.cameras);
    two.selectFeat(all, out, 0, 0);
    EXPECT_LE(out.totalSize(), 167u);
    EXPECT_TRUE(out.at(map.cameras[1].getCamId())->features.empty());
}

TEST_F(Select, AllOfASmallMapThenFiveEmptyDraws) {
    Cameras one = map.cameras.selectCameras(map.cameras[0].getCamId());
    // 100 x 6 = 600 observations stay below the budget of 1000, so the supply of features runs out
    // first and the selection has to end without reaching it.
    add(100, 0, false);
    SelectFeatToTrackToControlOptimizationSize s(params, one);
    s.selectFeat(all, selected, 0, 0);
    EXPECT_EQ(ids(0).size(), 100u);
}

TEST_F(Select, TwinsComeAlongAndLeaveTheOtherGrid) {
    add(50, 0, true);
    add(30, 1, false);
    // Raised far above what 80 features of six frames can use, so the budget cannot cut the
    // selection short.
    params.SWOptimization.maxTotalConstraints = 10000;
    SelectFeatToTrackToControlOptimizationSize s(params, map.cameras);
    s.selectFeat(all, selected, 0, 0);
    const std::set<int64_t> left = ids(0), right = ids(1);
    EXPECT_EQ(left.size(), 50u);
    EXPECT_EQ(right.size(), 80u);
    EXPECT_EQ(selected.at(map.cameras[1].getCamId())->numVisibleFeat(), 80u); // no twin twice
    for (int64_t id = 1; id <= 50; ++id) EXPECT_TRUE(right.count(id));
}

TEST_F(Select, FreshSelectorsRepeatThemselves) {
    add(300, 0, true);
    add(200, 1, false);
    // Vectors keep the order of selection, so the runs must agree in sequence and not just in
    // content. The check for a non-empty run matters because two empty runs would also compare
    // equal.
    std::vector<int64_t> runs[2];
    for (auto& run : runs) {
        VisibleFeatureSetAllCams out;
        out.clear(map.cameras);
        SelectFeatToTrackToControlOptimizationSize s(params, map.cameras);
        s.selectFeat(all, out, 0, 0);
        for (uint32_t c = 0; c < 2; ++c)
            for (const auto& f : out.at(map.cameras[c].getCamId())->features) run.push_back(f->mapFeat.lock()->getId());
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_FALSE(runs[0].empty());
}

TEST(Selection, ScoresAndCells) {
    const AR::CV::CamImageId cam("c");
    // The expected scores fit a sum of three parts, each at most 1: observations / 10, recency,
    // and the share of tracking attempts that were not outliers. Here that is 1 + 1 + 1; `worst`
    // keeps just 0.1 for its one observation, and `untracked` gets 0.1 + 1 with nothing for
    // tracking.
    auto best = observed(1, 10, 5 * kSecond, cam);
    best->numTracked = 10;
    EXPECT_FLOAT_EQ(SelectFeatToTrackToControlOptimizationSize::score(*best, 5 * kSecond), 3.0f);
    auto worst = observed(2, 1, 0, cam);
    worst->numTracked = 1;
    worst->numOutlierRemovals = 1;
    EXPECT_FLOAT_EQ(SelectFeatToTrackToControlOptimizationSize::score(*worst, 12 * kSecond), 0.1f);
    auto untracked = observed(3, 1, 0, cam);
    EXPECT_FLOAT_EQ(SelectFeatToTrackToControlOptimizationSize::score(*untracked, 0), 0.1f + 1.0f);
    New6DOFParams params;
    VisFeatFilter filter(params, V2(640, 480));
    // Compares addresses, so it checks which bin is returned and not what it holds. Just x differs
    // between the two calls, which shows that the first index follows x.
    EXPECT_EQ(&filter.getBin(VisibleFeature(best, V2(100, 50), cam)), &filter.bins[1][0]);
    EXPECT_EQ(&filter.getBin(VisibleFeature(best, V2(79, 50), cam)), &filter.bins[0][0]);
}

TEST_F(Select, ACameraWithoutAGridIsReportedAndPassedOver) {
    add(20, 0, false);
    add(20, 1, false);
    // The selector knows camera 0 alone while `all` holds both cameras. The unknown one must be
    // logged exactly once and must not stop the 20 features of camera 0 from being chosen.
    Cameras one = map.cameras.selectCameras(map.cameras[0].getCamId());
    SelectFeatToTrackToControlOptimizationSize s(params, one);
    LogCapture log(Logger::ERROR);
    s.selectFeat(all, selected, 0, 0);
    EXPECT_EQ(log.count("el != end()"), 1u);
    EXPECT_EQ(ids(0).size(), 20u);
    EXPECT_TRUE(ids(1).empty());
}

} // namespace
