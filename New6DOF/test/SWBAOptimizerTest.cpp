/*
 * Tests the sliding-window optimiser of keyframe poses, velocities and map points on synthetic
 * scenes whose true values are known. A window test builds a fixture, lets setupConstraints sort
 * keyframes and features into active, fixed and left out, then solves and compares with the truth
 * or inspects the optimiser's own containers. In tracker mode a solve changes the map directly; in
 * mapper mode setup locks the states, and writeBackOptimizedParameters publishes the result and
 * releases the locks. Several outlier and log tests skip setup and set activeMapComp by hand.
 */
#include "WindowFixture.h"

#include "LogCapture.h"

#include "AR/Math/Optimization/Constraints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace New6DOF;
using namespace New6DOF::Testing;
using AR::Common::Testing::LogCapture;
namespace Opt = AR::Math::Optimization;
using Set = Opt::ConstraintSet<float>;

// The statistics keep running accumulators: a series of this frame is its
// count and its last sample.
int frameCount(const TrackerCoreStatistics& stats, const char* name) {
    // A series that got no sample reads as 0, which is how the tests see that an undefined ratio
    // or a skipped solve stayed out of the statistics.
    const auto& frame = stats.performanceStats.frameStats;
    auto it = frame.find(name);
    return it == frame.end() ? 0 : it->second.count;
}
// The one sample of the frame's series (NaN unless there is exactly one).
float onlySample(const TrackerCoreStatistics& stats, const char* name) {
    // NaN is neither equal to nor less than anything, so a missing series, or one with two
    // samples, fails the EXPECT_EQ and EXPECT_LT checks built on this value; a 0 could pass as a
    // real sample.
    const auto& frame = stats.performanceStats.frameStats;
    auto it = frame.find(name);
    return it == frame.end() || it->second.count != 1 ? std::nanf("") : it->second.last;
}

TrackerCoreStatistics makeStats(const New6DOFParams& p) { return TrackerCoreStatistics(p, "", "test"); }

std::unique_ptr<SWBAOptimizer> make(const New6DOFParams& p, bool mapper) {
    return std::make_unique<SWBAOptimizer>(p, mapper);
}

// The sets of the system with that residual dimension.
std::vector<Set*> setsOfDim(SWBAOptimizer& o, size_t dim) {
    // Tests tell the kinds of constraint apart by residual size: 2 is a reprojection, 3 a
    // velocity, 6 the bias prior, 12 the anchor on the oldest keyframe and 15 an IMU link. Sets
    // without constraints are skipped, so the length of the result says how many are in use.
    std::vector<Set*> out;
    for (auto& e : o.system.constraintSets)
        if (e.second->dim() == dim && !e.second->constraintNumbers.empty()) out.push_back(e.second);
    return out;
}
size_t countOfDim(SWBAOptimizer& o, size_t dim) {
    size_t n = 0;
    for (Set* s : setsOfDim(o, dim)) n += s->constraintNumbers.size();
    return n;
}

void perturb(SWBAOptimizer& o, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& entry : o.activeKeyframes) {
        const KeyframePtr kf = entry.second.lock();
        const AR::Math::Vector<float, 6> xi(0.003f * u(rng), 0.003f * u(rng), 0.003f * u(rng), 0.003f * u(rng),
                                            0.003f * u(rng), 0.003f * u(rng));
        kf->pose_s = OptimizablePose(OptimizablePose::exp(xi) * kf->pose_s.value());
        kf->velocity_s = V3(kf->velocity_s.value() + V3(0.01f * u(rng), 0.01f * u(rng), 0.01f * u(rng)));
    }
    for (auto& entry : o.activeMapPoints) {
        const MapFeaturePtr f = entry.second.lock();
        f->setLocation(f->getLocation_s(false) + V3(0.005f * u(rng), 0.005f * u(rng), 0.005f * u(rng)));
    }
}

// ------------------------------------------------------------------ construction and status

TEST(SWBAOptimizer, ConstructionTakesTheKeysOfItsMode) {
    New6DOFParams p;
    // The two settings blocks differ, so a mode that read the wrong one would show: 3 against 12
    // iterations, and a window length of 7 against the mapper's untouched default of 100.
    p.SWOptimization.maxIters = 3;
    p.BackgroundMapOptimizer.maxIters = 12;
    p.SWOptimization.slidingWindowLength = 7;
    p.SWOptimization.reprojectionErrorThresholdSigma = 4.0f;
    const auto tracker = make(p, false), mapper = make(p, true);
    EXPECT_FLOAT_EQ(tracker->solver.initialRegularization, 0.01f);
    EXPECT_EQ(int(tracker->solver.regularizationMethod), 1);
    EXPECT_EQ(tracker->solver.maxIterations, 3u);
    EXPECT_EQ(mapper->solver.maxIterations, 12u);
    EXPECT_EQ(tracker->optimizerConfig.slidingWindowLength, 7);
    EXPECT_EQ(mapper->optimizerConfig.slidingWindowLength, 100);
    EXPECT_FALSE(tracker->optimizerConfig.optimizeIMUParams);
    EXPECT_TRUE(mapper->optimizerConfig.optimizeIMUParams);
    EXPECT_FLOAT_EQ(tracker->tukeyWeight.getThresholdSq(), 4.0f); // sigma as c^2
    EXPECT_FLOAT_EQ(tracker->imuWeight.getThreshold(), 1.5f);
    EXPECT_NE(Optimizer::makeOptimizer(p, true), nullptr);
}

TEST(SWBAOptimizer, AnEmptySystemIsNotSolvedNorWrittenBack) {
    New6DOFParams p;
    auto o = make(p, false);
    TrackerCoreStatistics stats = makeStats(p);
    LogCapture log(AR::Common::Logger::WARNING);
    o->solve(stats);
    EXPECT_TRUE(log.contains("No constraints in optimization (mapper=0)"));
    EXPECT_TRUE(frameCount(stats, "Opt-Iters") == 0);
    auto m = make(p, true);
    m->writeBackOptimizedParameters();
    EXPECT_TRUE(log.contains("Mapper optimization didn't happen. No constraints."));
    // Write-back belongs to the mapper. On a tracker the failed assertion is logged and the call
    // returns, which is why the test can go on after it.
    o->writeBackOptimizedParameters();
    EXPECT_TRUE(log.contains("optimizerConfig.isMapperThread"));
    // A component of one keyframe: nothing to optimise.
    auto comp = std::make_shared<MapComponent>(1, IMUParams<SFType>(), p);
    comp->keyframes[1] = std::make_shared<Keyframe>(1);
    EXPECT_FALSE(o->setupConstraints(comp, stats));
    EXPECT_EQ(o->optimizeWithOutlierRemoval(stats), 0);
}

TEST(SWBAOptimizer, StatusCodes) {
    New6DOFParams p;
    auto o = make(p, false);
    MapFeature f(7, V3(0, 0, 1), nullptr), g(8, V3(0, 0, 1), nullptr);
    // Status is read from the ids, so expired weak pointers will do here. 0 means optimised, 1
    // held constant, 2 not in the system. Keyframe 10 is in both the active and the fixed set, and
    // active wins. Keyframe 30 is listed for the IMU alone and reads as 2, like an unknown id.
    o->activeKeyframes.insert({10, std::weak_ptr<Keyframe>()});
    o->fixedKeyframes.insert(10);
    o->fixedKeyframes.insert(20);
    o->imuKeyframes.insert(30);
    o->activeMapPoints.insert({7, MapFeatureWeakPtr()});
    o->fixedMapPoints.insert({8, MapFeatureWeakPtr()});
    EXPECT_EQ(o->getKFStatus(10), 0);
    EXPECT_EQ(o->getKFStatus(20), 1);
    EXPECT_EQ(o->getKFStatus(30), 2);
    EXPECT_EQ(o->getMapPointStatus(f), 0);
    EXPECT_EQ(o->getMapPointStatus(g), 1);
    // Both the active and the fixed containers have to be emptied: 10 was in both, 7 was active
    // and 8 fixed, and all three read 2 afterwards.
    o->reset();
    EXPECT_EQ(o->getKFStatus(10), 2);
    EXPECT_EQ(o->getMapPointStatus(f), 2);
    EXPECT_EQ(o->getMapPointStatus(g), 2);
}

// ------------------------------------------------------------------ convergence

TEST(SWBAOptimizer, PerturbedStatesConvergeInBothFormsAndTheRestStaysConstant) {
    for (bool ad : {false, true}) {
        WindowFixture w(8);
        w.rig.params.SWOptimization.useADConstraints = ad;
        w.rig.params.SWOptimization.maxIters = 30;
        w.comp->activeWindowSize = 4;
        auto o = make(w.rig.params, false);
        TrackerCoreStatistics stats = makeStats(w.rig.params);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats));
        // Two older keyframes join the component's own window of 4, which makes six active and
        // leaves two of the eight outside.
        ASSERT_EQ(o->activeKeyframes.size(), 6u);
        std::vector<OptimizablePose> outside;
        std::vector<size_t> outsideIndex;
        for (size_t k = 0; k < w.times.size(); ++k)
            if (!o->activeKeyframes.count(ns(w.times[k]))) {
                outside.push_back(w.keyframe(k)->pose_s);
                outsideIndex.push_back(k);
            }
        ASSERT_EQ(outside.size(), 2u);
        // The first setup serves to fill the containers that perturb walks and to show which poses
        // lie outside. The constraints built then belong to the unperturbed values, hence the
        // second setup.
        perturb(*o, ad ? 5 : 6);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats)); // again, on the perturbed values
        o->solve(stats);
        for (size_t k = 0; k < w.times.size(); ++k) EXPECT_LT(w.poseError(k), 2e-4f) << (ad ? "AD " : "") << k;
        EXPECT_LT(w.maxPointError(), 2e-3f) << ad;
        for (size_t i = 0; i < outside.size(); ++i) {
            const OptimizablePose& now = w.keyframe(outsideIndex[i])->pose_s;
            for (int a = 0; a < 3; ++a) EXPECT_EQ(now.translation()[a], outside[i].translation()[a]);
        }
        ASSERT_EQ(frameCount(stats, "Opt-RelFinalError"), 1);
        EXPECT_LT(onlySample(stats, "Opt-RelFinalError"), 0.01f);
        EXPECT_EQ(size_t(frameCount(stats, "Opt-Iters")), 1u);
    }
}

// One perturbed window solved by a fresh tracker optimiser, its map features
// numbered from firstId; the poses and points it ends with, in fixture order.
struct Solved {
    std::vector<OptimizablePose> poses;
    std::vector<V3> points;
};
// firstId is the one input that varies between calls. Seed, offsets and settings are fixed, so a
// difference between two results comes from the ids.
Solved solveWindow(int64_t firstId) {
    WindowFixture w(7, 80, 0.1, 1.0, V3(0, 0, 0), V3(0, 0, 0), 1000.0, firstId);
    w.rig.params.SWOptimization.maxIters = 4;
    w.comp->activeWindowSize = 4;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Keyframe 0 keeps its true pose. The offsets are drawn in fixture order and not through
    // perturb, whose walk over the id-keyed activeMapPoints could hand the same point another
    // offset when the ids change.
    for (size_t k = 1; k < w.times.size(); ++k) {
        const AR::Math::Vector<float, 6> xi(0.003f * u(rng), 0.003f * u(rng), 0.003f * u(rng), 0.003f * u(rng),
                                            0.003f * u(rng), 0.003f * u(rng));
        w.keyframe(k)->pose_s = OptimizablePose(OptimizablePose::exp(xi) * w.keyframe(k)->pose_s.value());
    }
    for (const MapFeaturePtr& f : w.features)
        f->setLocation(f->getLocation_s(false) + V3(0.02f * u(rng), 0.02f * u(rng), 0.02f * u(rng)));
    auto o = make(w.rig.params, false);
    // With 80 points and a cap of 50 the optimiser has to choose which points are free. A choice
    // or a summation order that followed the ids would give other roles or other rounding.
    o->optimizerConfig.maxMapPointsInOptimization = 50; // the rest join as constants
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    Solved out;
    if (!o->setupConstraints(w.comp, stats)) return out;
    EXPECT_FALSE(o->fixedMapPoints.empty());
    o->solve(stats);
    for (size_t k = 0; k < w.times.size(); ++k) out.poses.push_back(w.keyframe(k)->pose_s.value());
    for (const MapFeaturePtr& f : w.features) out.points.push_back(f->getLocation_s(false));
    return out;
}

// Map-feature ids come from one counter of the process, so the same window
// carries other ids in a later run: the solve must not see the difference.
TEST(SWBAOptimizer, TheSolveDoesNotDependOnWhereTheIdsStart) {
    const Solved first = solveWindow(1);
    ASSERT_FALSE(first.poses.empty());
    // The ids shift together, so a walk in sorted order is the same for each start, while a walk
    // over hashed ids need not be. The last start, 2^40, does not fit in 32 bits.
    for (int64_t firstId : {int64_t(2), int64_t(1000), int64_t(123457), int64_t(1) << 40}) {
        const Solved later = solveWindow(firstId);
        ASSERT_EQ(later.poses.size(), first.poses.size());
        ASSERT_EQ(later.points.size(), first.points.size());
        // Bit for bit: every value that differs at all.
        int differing = 0;
        for (size_t k = 0; k < first.poses.size(); ++k)
            for (int a = 0; a < 3; ++a) {
                // A mismatch adds one. A NaN compares unequal even to itself, so it counts as a
                // difference too.
                differing += later.poses[k].translation()[a] != first.poses[k].translation()[a];
                for (int b = 0; b < 3; ++b)
                    differing += later.poses[k].rotation().matrix()(a, b) != first.poses[k].rotation().matrix()(a, b);
            }
        for (size_t i = 0; i < first.points.size(); ++i)
            for (int a = 0; a < 3; ++a) differing += later.points[i][a] != first.points[i][a];
        EXPECT_EQ(differing, 0) << "ids from " << firstId;
    }
}

// ------------------------------------------------------------------ window selection

TEST(SWBAOptimizerWindow, TrackerWindowTable) {
    // Traced with a window length of 6: five keyframes fit whole; of nine, mode 1 takes the newest
    // six; mode 0 starts from the component's own 4 and adds 2 candidates; an own window of 7 is
    // kept whole although it is longer than 6. The anchor is expected when the window reaches back
    // to the oldest keyframe.
    struct Case {
        const char* name;
        int keyframes;
        int mode;
        size_t componentWindow;
        size_t active;
        bool anchored;
    } cases[] = {
        {"fits", 5, 0, 2, 5, true},
        {"mode 1 takes the L newest", 9, 1, 2, 6, false},
        {"mode 0: own window plus candidates", 9, 0, 4, 6, false},
        {"mode 0: own window already full", 9, 0, 7, 7, false},
    };
    for (const Case& c : cases) {
        WindowFixture w(c.keyframes, 30);
        w.rig.params.SWOptimization.SWKeyframeSelectionMode = c.mode;
        w.comp->activeWindowSize = c.componentWindow;
        auto o = make(w.rig.params, false);
        TrackerCoreStatistics stats = makeStats(w.rig.params);
        LogCapture log(AR::Common::Logger::INFO);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats)) << c.name;
        EXPECT_EQ(o->activeKeyframes.size(), c.active) << c.name;
        EXPECT_EQ(countOfDim(*o, 12), c.anchored ? 1u : 0u) << c.name;
        // The newest keyframes are always in.
        for (int k = 0; k < std::min(c.keyframes, int(c.componentWindow)); ++k)
            EXPECT_EQ(o->getKFStatus(ns(w.times[size_t(c.keyframes - 1 - k)])), 0) << c.name;
        if (c.keyframes > 6) {
            EXPECT_TRUE(log.contains("keyframes can see some of the latest map points")) << c.name;
        }
        // The length check is logged and setup still returns true, so 7 > 6 shows up as this text
        // together with seven active keyframes.
        EXPECT_EQ(log.contains("activeKeyframes.size() <= (size_t)optimizerConfig.slidingWindowLength"),
                  c.active > 6)
            << c.name;
    }
}

TEST(SWBAOptimizerWindow, CandidatesWithTheMostRecentFeaturesJoin) {
    WindowFixture w(9, 30);
    // Keyframes 5 to 8 are the component's own window, which leaves two of six places for 0 to 4.
    w.comp->activeWindowSize = 4;
    // Keyframe 2 loses its tracked features: never a candidate.
    w.keyframe(2)->trackedMapFeatures.clear();
    // Keyframes 0 and 1 track fewer of the recent features than 3 and 4.
    w.keyframe(0)->trackedMapFeatures.resize(10);
    w.keyframe(1)->trackedMapFeatures.resize(12);
    auto o = make(w.rig.params, false);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    // Clearing the tracked list took keyframe 2 out of the ranking but left its observations in
    // the features' trajectories, so it still takes part.
    EXPECT_EQ(o->getKFStatus(ns(w.times[2])), 1); // seen by active features: constant
    // Two of the places go to the largest counts: 3 and 4 track all 30.
    EXPECT_EQ(o->getKFStatus(ns(w.times[3])), 0);
    EXPECT_EQ(o->getKFStatus(ns(w.times[4])), 0);
    EXPECT_NE(o->getKFStatus(ns(w.times[0])), 0);
}

TEST(SWBAOptimizerWindow, MapperWindowTakesTheOldestQualifyingInactiveKeyframes) {
    // Keyframes 5 to 7 are the component's active window, so the mapper picks three from 0 to 4.
    // If keyframe 0 qualifies the choice is 0, 1, 2 and the anchor exists; otherwise it is 1, 2, 3
    // and there is no anchor.
    for (bool oldestQualifies : {true, false}) {
        WindowFixture w(8, 20);
        w.comp->activeWindowSize = 3;
        w.rig.params.BackgroundMapOptimizer.slidingWindowLength = 3;
        if (!oldestQualifies) {
            // The oldest keyframe's features have one observation only.
            auto f = std::make_shared<MapFeature>(999, V3(0, 0, 3), nullptr);
            w.observe(f, w.keyframe(0), V3(0, 0, 3));
            w.keyframe(0)->trackedMapFeatures.assign(1, f);
        }
        auto o = make(w.rig.params, true);
        TrackerCoreStatistics stats = makeStats(w.rig.params);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats));
        EXPECT_EQ(o->activeKeyframes.size(), 3u);
        EXPECT_EQ(o->getKFStatus(ns(w.times[0])) == 0, oldestQualifies);
        EXPECT_EQ(countOfDim(*o, 12), oldestQualifies ? 1u : 0u);
        for (size_t k = 5; k < 8; ++k) EXPECT_NE(o->getKFStatus(ns(w.times[k])), 0); // the active window stays out
        // Mapper setup locks the states it takes and write-back releases them, so the pair is
        // completed even though nothing was solved.
        o->writeBackOptimizedParameters();
    }
}

TEST(SWBAOptimizerWindow, MapFeatureRoles) {
    WindowFixture w(9, 20);
    w.comp->activeWindowSize = 4;
    // Mode 1 makes the window the newest six, keyframes 3 to 8. The sightings of feature 101 from
    // 5 to 8 lie inside it, while the fixture's own features are also seen by 0 to 2.
    w.rig.params.SWOptimization.SWKeyframeSelectionMode = 1;
    // Feature A: seen only by the window; B: seen once; C: only outside and once inside.
    auto A = std::make_shared<MapFeature>(101, V3(0.1f, 0.1f, 3), nullptr);
    auto B = std::make_shared<MapFeature>(102, V3(-0.1f, 0.1f, 3), nullptr);
    for (size_t k = 5; k < 9; ++k) w.observe(A, w.keyframe(k), V3(0.1f, 0.1f, 3));
    w.observe(B, w.keyframe(8), V3(-0.1f, 0.1f, 3));
    w.rig.params.SWOptimization.maxMapPointsInOptimization = 0;
    auto o = make(w.rig.params, false);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    EXPECT_EQ(o->getMapPointStatus(*A), 0); // whatever the cap
    EXPECT_EQ(o->getMapPointStatus(*B), 2);
    EXPECT_EQ(o->getMapPointStatus(*w.features[0]), 1); // also seen outside: fixed at cap 0
    // The free one is 101. Feature 102 has a single sighting, which cannot fix a depth, and is
    // left out.
    EXPECT_EQ(onlySample(stats, "Opt-FreeMapFeat"), 1.0f);
    EXPECT_EQ(onlySample(stats, "Opt-FixedMapFeat"), float(o->fixedMapPoints.size()));
    EXPECT_GT(o->fixedMapPoints.size(), 15u);
    // The fixed features enter as constants: no point of theirs moves.
    const V3 before = w.features[0]->getLocation_s(false);
    o->solve(stats);
    EXPECT_EQ(w.features[0]->getLocation_s(false), before);
}

// ------------------------------------------------------------------ setup

TEST(SWBAOptimizerSetup, UnusableObservationsAndPointsBehindTheCamera) {
    WindowFixture w(4, 10);
    auto o = make(w.rig.params, false);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    // Feature 0 ends up behind every camera; feature 1 loses all information.
    w.features[0]->setLocation(V3(0, 0, -3));
    // With the root information zeroed in every sighting, the residuals of this point weigh
    // nothing and cannot determine it, so setup drops the point itself.
    for (auto& e : w.features[1]->mutableTrajectory())
        for (auto& obs : *e.second) obs.second.meas.sqrtInfo = AR::Math::Matrix22F(0, 0, 0, 0);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    EXPECT_EQ(o->getMapPointStatus(*w.features[0]), 2);
    EXPECT_EQ(o->getMapPointStatus(*w.features[1]), 2);
    // Ten points less the two dropped.
    EXPECT_EQ(onlySample(stats, "Opt-FreeMapFeat"), 8.0f);
}

TEST(SWBAOptimizerSetup, RobustModeOfTheLatestKeyframe) {
    struct Case {
        int mode, latest;
        bool ad;
        int weightOthers, weightLatest; // 0 none, 1 Huber, 2 Tukey
        bool unhandled;
    } cases[] = {{1, 1, false, 1, 1, false}, {0, 2, false, 0, 2, false}, {2, 0, true, 2, 0, false},
                 {7, 1, false, 0, 1, true},  {0, 0, true, 0, 0, false}};
    for (const Case& c : cases) {
        WindowFixture w(3, 10);
        // Mode 7 is none of the three known ones: an assertion is logged, the other keyframes go
        // unweighted, and the latest still gets its own Huber weight.
        w.rig.params.SWOptimization.robustMode = uint8_t(c.mode);
        w.rig.params.SWOptimization.robustModeForLatest = uint8_t(c.latest);
        w.rig.params.SWOptimization.useADConstraints = c.ad;
        auto o = make(w.rig.params, false);
        TrackerCoreStatistics stats = makeStats(w.rig.params);
        LogCapture log;
        ASSERT_TRUE(o->setupConstraints(w.comp, stats));
        EXPECT_EQ(log.contains("0 && \"Unhandled enum\""), c.unhandled);
        // Indexed by the expected code. The constraint sets refer to the optimiser's own weight
        // objects, so comparing addresses tells which weight is in use.
        const Opt::WeightFunction<float>* weights[3] = {nullptr, &o->residualWeight, &o->tukeyWeight};
        std::set<const Opt::WeightFunction<float>*> seen;
        for (Set* s : setsOfDim(*o, 2)) seen.insert(s->getWeight());
        // Equal codes collapse to one entry: modes 1 and 1 expect just the Huber weight, while
        // modes 0 and 2 expect null and Tukey.
        std::set<const Opt::WeightFunction<float>*> want{weights[c.weightOthers], weights[c.weightLatest]};
        EXPECT_EQ(seen, want) << c.mode << " " << c.latest;
    }
}

TEST(SWBAOptimizerSetup, IMUConstraintFormsByConfiguration) {
    // A link in the tracker joins two poses and two velocities; the mapper adds the IMU parameters
    // as a fifth variable. The analytic form is expected for the tracker with useADConstraints
    // off; the mapper rows expect it in neither setting.
    struct Case {
        bool mapper, ad, robust;
        size_t numVars;
        bool weighted, analytic;
    } cases[] = {{false, false, true, 4, true, true},  {false, false, false, 4, false, true},
                 {false, true, true, 4, true, false},  {false, true, false, 4, false, false},
                 {true, false, true, 5, true, false},  {true, true, false, 5, false, false}};
    for (const Case& c : cases) {
        WindowFixture w(5, 10);
        w.comp->activeWindowSize = 2;
        auto& p = w.rig.params;
        p.SWOptimization.useADConstraints = c.ad;
        p.SWOptimization.robustIMUConstraint = c.robust;
        p.BackgroundMapOptimizer.useADConstraints = c.ad;
        p.BackgroundMapOptimizer.robustIMUConstraint = c.robust;
        auto o = make(p, c.mapper);
        TrackerCoreStatistics stats = makeStats(p);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats));
        const std::vector<Set*> imu = setsOfDim(*o, 15);
        ASSERT_EQ(imu.size(), 1u);
        EXPECT_EQ(imu[0]->numVars(), c.numVars);
        EXPECT_EQ(imu[0]->getWeight() != nullptr, c.weighted);
        // The concrete type is the evidence for the analytic form, as the cast gives null for
        // other kinds. The Huber type stays in the signature even without robustness; getWeight is
        // then null.
        const bool analytic = dynamic_cast<Opt::Constraint4<float, 15, PreintIMUConstraint, OptimizablePose,
                                                            OptimizablePose, V3, V3, Opt::FixedHuberWeight<float>>*>(
                                  imu[0]) != nullptr;
        EXPECT_EQ(analytic, c.analytic);
        // Each constraint between window keyframes once.
        EXPECT_EQ(imu[0]->constraintNumbers.size(), c.mapper ? 2u : 4u);
        // Five keyframes gave the tracker four links. The mapper leaves out the two of the active
        // window, so 0 to 2 remain with two links, and its locks are released here.
        if (c.mapper) o->writeBackOptimizedParameters();
    }
}

TEST(SWBAOptimizerSetup, BiasPriorNeedsTenIMUConstraints) {
    // The two extra keyframes form the active window, which the mapper leaves alone. Ten remaining
    // keyframes make nine links, one short of the prior; eleven make ten and get it.
    for (int keyframes : {10, 11}) {
        WindowFixture w(keyframes + 2, 10);
        w.comp->activeWindowSize = 2;
        auto o = make(w.rig.params, true);
        TrackerCoreStatistics stats = makeStats(w.rig.params);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats));
        EXPECT_EQ(o->optimizedIMUConstraints.size(), size_t(keyframes - 1));
        const bool prior = countOfDim(*o, 6) == 1;
        EXPECT_EQ(prior, keyframes - 1 >= 10) << keyframes;
        o->writeBackOptimizedParameters();
    }
}

TEST(SWBAOptimizerSetup, VelocityWeightsAndIMUOff) {
    struct Case {
        float velocityWeight;
        bool imu;
        size_t velocityConstraints;
    } cases[] = {{0.0f, true, 0}, {1.0f, true, 4}, {1.0f, false, 0}, {std::nanf(""), true, 0}};
    for (const Case& c : cases) {
        WindowFixture w(4, 10);
        // Weight 1 gives one velocity constraint for each of the four keyframes, but not with the
        // IMU switched off. A NaN weight adds none, like 0.
        w.rig.params.SWOptimization.velocityWeight = c.velocityWeight;
        w.rig.params.SWOptimization.useIMULocalConstraints = c.imu;
        auto o = make(w.rig.params, false);
        TrackerCoreStatistics stats = makeStats(w.rig.params);
        ASSERT_TRUE(o->setupConstraints(w.comp, stats));
        EXPECT_EQ(countOfDim(*o, 3), c.velocityConstraints);
        EXPECT_EQ(countOfDim(*o, 15), c.imu ? 3u : 0u);
        EXPECT_EQ(frameCount(stats, "Opt-IMUConstraints") == 0, !c.imu);
        if (!c.imu) {
            EXPECT_EQ(o->system.numVariables(), 4u + 10u); // poses and points only
        }
    }
}

TEST(SWBAOptimizerSetup, UnusableIMUConstraintsStayOut) {
    WindowFixture w(4, 10);
    // Empties the samples of the link that starts at keyframe 1 and derives its weights again, so
    // the link stays in place but carries nothing usable. Of three links two are left.
    w.keyframe(1)->laterConstraint->localImuData->meas.resize(0);
    w.keyframe(1)->laterConstraint->setupWeights();
    auto o = make(w.rig.params, false);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    EXPECT_EQ(countOfDim(*o, 15), 2u);
}

// ------------------------------------------------------------------ mapper round trip

TEST(SWBAOptimizerMapper, BiasesAreRecoveredAndEveryLockCleared) {
    const V3 ba(0.08f, -0.05f, 0.06f), bg(0.004f, -0.003f, 0.002f);
    // 6 s of samples every 0.3 s between keyframes; the IMU has to outweigh the
    // bias prior: stronger weights, no Huber cap.
    WindowFixture w(20, 60, 0.3, 1.0, ba, bg);
    w.rig.params.IMU.weightAll = 50.0f;
    w.rig.params.BackgroundMapOptimizer.robustIMUConstraint = false;
    // The fixture built its links before weightAll changed, so their weights are derived again. A
    // keyframe without a later link is skipped.
    for (const auto& e : w.comp->keyframes)
        if (e.second->laterConstraint) e.second->laterConstraint->setupWeights();
    w.comp->activeWindowSize = 2;
    auto o = make(w.rig.params, true);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    // Twenty keyframes less the active two leave 18 with 17 links, past the ten that the bias
    // prior needs.
    EXPECT_EQ(countOfDim(*o, 6), 1u);
    const OptimizablePose before = w.keyframe(3)->pose_s;
    o->solve(stats);
    // Nothing of the map changed before the write-back.
    EXPECT_EQ(w.keyframe(3)->pose_s.translation(), before.translation());
    // Still locked after the solve: the map shows the old values until the write-back, so a caller
    // that omits it leaves the states locked.
    EXPECT_TRUE(w.keyframe(3)->pose_s.debugIsLocked());
    EXPECT_TRUE(AR::Math::isZero(w.comp->imuParams.getAbias()));
    o->writeBackOptimizedParameters();
    // The gyro bias and the accelerometer bias along gravity (world and body x
    // here) are recovered; across gravity the accelerometer bias is a tilt of
    // the whole map, which the anchor's unscaled rotation rows hardly hold.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w.comp->imuParams.getWbias()[i], bg[i], 0.2f * std::fabs(bg[i])) << i;
    EXPECT_NEAR(w.comp->imuParams.getAbias()[0], ba[0], 0.2f * ba[0]);
    for (const auto& e : w.comp->keyframes) {
        EXPECT_FALSE(e.second->pose_s.debugIsLocked());
        EXPECT_FALSE(e.second->velocity_s.debugIsLocked());
    }
    for (const MapFeaturePtr& f : w.features) EXPECT_FALSE(f->optimizableLocation().debugIsLocked());
    // Every constraint was integrated again with the new biases: what a fresh
    // constraint over the same samples with these parameters holds.
    const IMUConstraintPtr& c = w.keyframe(4)->laterConstraint;
    const IMUConstraintPtr fresh = makePreintIMUConstraint(c->localImuData, c->t1_camTimeStamp, c->t2_camTimeStamp,
                                                           w.rig.manager, w.comp->imuParams, w.rig.params.imuParamSet);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c->dv_preint_b[i], fresh->dv_preint_b[i]);
}

TEST(SWBAOptimizerMapper, WithoutIMUTheLocksSetupTookAreCleared) {
    WindowFixture w(6, 20);
    // The active window takes keyframes 4 and 5, and 1 does not qualify, so the mapper's window is
    // 0, 2 and 3. The features are seen from keyframe 1 too, outside the window, and so fall under
    // the cap of two.
    w.comp->activeWindowSize = 2;
    w.rig.params.BackgroundMapOptimizer.useIMULocalConstraints = false;
    w.rig.params.BackgroundMapOptimizer.maxMapPointsInOptimization = 2;
    w.rig.params.BackgroundMapOptimizer.slidingWindowLength = 3;
    // Keyframe 1 does not qualify but still observes: its features compete, most are fixed.
    w.keyframe(1)->trackedMapFeatures.clear();
    auto o = make(w.rig.params, true);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    EXPECT_GT(o->fixedMapPoints.size(), 0u);
    o->solve(stats);
    LogCapture log;
    o->writeBackOptimizedParameters();
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    for (const auto& e : w.comp->keyframes) {
        EXPECT_FALSE(e.second->pose_s.debugIsLocked());
        EXPECT_FALSE(e.second->velocity_s.debugIsLocked());
    }
    for (const MapFeaturePtr& f : w.features) EXPECT_FALSE(f->optimizableLocation().debugIsLocked());
}

// A window whose observations are all unusable gives no constraint: the
// write-back has nothing to write but still drops the velocity copies setup took.
TEST(SWBAOptimizerMapper, AnEmptyWriteBackClearsTheLocksSetupTook) {
    WindowFixture w(5, 10);
    w.comp->activeWindowSize = 2;
    w.rig.params.BackgroundMapOptimizer.useIMULocalConstraints = false;
    w.keyframe(0)->trackedMapFeatures.clear(); // no anchor on the oldest pose
    for (const MapFeaturePtr& f : w.features) f->setLocation(V3(0, 0, -5)); // behind every camera
    auto o = make(w.rig.params, true);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    // Setup answers true although it adds no constraint: a window was chosen, which does not mean
    // there is something to solve. numConstraints tells the difference.
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    ASSERT_EQ(o->numConstraints(), 0u);
    o->solve(stats);
    LogCapture log(AR::Common::Logger::WARNING);
    o->writeBackOptimizedParameters();
    EXPECT_TRUE(log.contains("Mapper optimization didn't happen. No constraints."));
    for (const auto& e : w.comp->keyframes) {
        EXPECT_FALSE(e.second->pose_s.debugIsLocked());
        EXPECT_FALSE(e.second->velocity_s.debugIsLocked());
    }
}

// ------------------------------------------------------------------ outliers

// A component of two keyframes; the newest tracks features at exact ideal
// positions (a, b) of camera 0 (identity pose, depth 2) measured with the
// given whitened errors along x (S = I).
struct OutlierScene {
    // Has to stay declared before comp, whose initialiser reads map.params; members are
    // initialised in the order of declaration.
    SyntheticMap map;
    MapComponentPtr comp = std::make_shared<MapComponent>(1, IMUParams<SFType>(), map.params);
    KeyframePtr old, kf;
    std::vector<MapFeaturePtr> features;

    explicit OutlierScene(const std::vector<float>& errors, TimeStamp kfTime = 2000, TimeStamp oldTime = 1000)
        : old(std::make_shared<Keyframe>(oldTime)), kf(std::make_shared<Keyframe>(kfTime)) {
        comp->keyframes[old->getTimeStamp()] = old;
        comp->keyframes[kf->getTimeStamp()] = kf;
        for (size_t i = 0; i < errors.size(); ++i) {
            // Lays the features on a grid four wide, with steps of 0.25 and 0.125. For i = 6 that
            // is a = 0, b = -0.125, so the point (0, -0.25, 2) projects exactly onto (a, b).
            const float a = 0.25f * float(i % 4) - 0.5f, b = 0.125f * float(i / 4) - 0.25f;
            auto f = std::make_shared<MapFeature>(int64_t(i + 1), V3(2 * a, 2 * b, 2), nullptr);
            for (const KeyframePtr& k : {old, kf}) {
                PointWithSqrtInfo m;
                // Taking the error off the measurement makes projection minus measurement equal to
                // +errors[i] in the newest keyframe and zero in the old one.
                m.cam = V2(a - (k == kf ? errors[i] : 0.0f), b);
                m.pix = V2(100, 100);
                m.frameId.camId = map.cameras[0].getCamId();
                m.sqrtInfo = AR::Math::Matrix22F(1, 0, 0, 1);
                f->assign(*k, m, map.cameras);
                k->addObservation(f);
            }
            f->optimizableLocation().prepare(false);
            features.push_back(f);
        }
    }
};

TEST(SWBAOptimizerOutliers, TheLargestAreRemovedUpToTheCap) {
    OutlierScene s({0.1f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 0.2f, 0.3f, 0.4f});
    New6DOFParams p;
    auto o = make(p, false);
    o->activeMapComp = s.comp;
    // A removed outlier gets its position back if it is a variable of the system. Without these
    // entries feature 6 would keep the position it is moved to below.
    for (const MapFeaturePtr& f : s.features) o->activeMapPoints.insert({f->getId(), f}); // as a setup makes them
    TrackerCoreStatistics stats = makeStats(p);
    for (const MapFeaturePtr& f : s.features) f->setLocation(f->getLocation_s(false) + V3(0, 0, 0)); // in place
    // From (9, 9, 9) the point projects to (1, 1) against a measurement of (-6, -0.125), an error
    // of about 7.1, so it is still the largest.
    s.features[6]->setLocation(V3(9, 9, 9)); // moved by a run; restored when removed
    LogCapture log;
    int mapInliers = -1;
    EXPECT_TRUE(o->removeIRLSOutliers(1.0f, *s.kf, mapInliers, stats));
    // 1.0 is no outlier; 2 .. 6 are five; 0.2 * 10 = 2 are removed, the largest first.
    EXPECT_TRUE(log.contains("Too many outliers (5/10). Limiting how many to remove"));
    EXPECT_EQ(onlySample(stats, "Fit-IRLSPropOutliersRemoved"), 0.2f);
    // Reads the newest keyframe's single observation of feature i. Removal makes it unusable; the
    // trajectory entry stays until removeUntrackedAssignments runs.
    const auto removed = [&](size_t i) { return !s.features[i]->mutableTrajectory().back().second->begin()->second.usable(); };
    EXPECT_TRUE(removed(6)); // the moved one: the largest error
    EXPECT_TRUE(removed(5));
    // Spared by the cap, features 2 to 4 keep their observations but are no inliers: ten less the
    // five above the threshold gives the mapInliers of 5 below.
    EXPECT_FALSE(removed(4));
    EXPECT_FALSE(removed(1));
    EXPECT_EQ(s.features[6]->getLocation_s(false), V3(2 * 0.0f, 2 * -0.125f, 2)); // restored
    // Inliers first seen at or before the newest keyframe before the window: all,
    // with no active window; their latest entry's usable observations count.
    EXPECT_EQ(mapInliers, 5);
}

// A feature the newest keyframe tracks but the system left out (seen in one
// keyframe only) is no variable: removing it as an outlier clears its
// observation and leaves its position alone.
TEST(SWBAOptimizerOutliers, AnOutlierOutsideTheSystemKeepsItsPosition) {
    WindowFixture w(4, 30);
    const KeyframePtr newest = w.keyframe(3);
    const V3 X(0.1f, -0.05f, 3.0f);
    auto lone = std::make_shared<MapFeature>(1000, X, nullptr);
    w.observe(lone, newest, X);
    ASSERT_FALSE(lone->getTrajectory().empty());
    const V3 moved = X + V3(0.3f, 0.0f, 0.0f); // some 50 sigma off its measurements
    lone->setLocation(moved);
    auto o = make(w.rig.params, false);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    ASSERT_EQ(o->getMapPointStatus(*lone), 2);
    // The newest keyframe tracks the point although the system left it out, so the outlier pass
    // after a run still sees it. Being no variable, it was not moved by the solve, and there is
    // nothing to restore.
    o->optimizeWithOutlierRemoval(stats);
    EXPECT_EQ(lone->getLocation_s(false), moved);
    EXPECT_TRUE(lone->getTrajectory().empty()); // cleared, then its assignment removed
}

TEST(SWBAOptimizerOutliers, ZeroInformationAndTheInactiveLimit) {
    OutlierScene s({0.1f, 0.1f, 0.1f});
    New6DOFParams p;
    auto o = make(p, false);
    o->activeMapComp = s.comp;
    TrackerCoreStatistics stats = makeStats(p);
    // Feature 3 has no information in the newest keyframe.
    s.features[2]->mutableTrajectory().back().second->begin()->second.meas.sqrtInfo = AR::Math::Matrix22F(0, 0, 0, 0);
    // With both keyframes in the active window the inactive limit is the newest's own time... 
    s.comp->activeWindowSize = 1; // ...and with one, the older keyframe's time
    int mapInliers = 0;
    // False, as nothing exceeds the threshold. The feature without information is neither outlier
    // nor inlier, so two of three count.
    EXPECT_FALSE(o->removeIRLSOutliers(1.0f, *s.kf, mapInliers, stats));
    EXPECT_EQ(mapInliers, 2); // first seen at 1000 <= 1000: counted
    // A feature first seen in the newest keyframe is no map inlier.
    s.features[0]->mutableTrajectory().erase(s.features[0]->mutableTrajectory().begin());
    // With its first entry erased, feature 1 starts at 2000, past the limit of 1000, and the count
    // drops to one.
    EXPECT_FALSE(o->removeIRLSOutliers(1.0f, *s.kf, mapInliers, stats));
    EXPECT_EQ(mapInliers, 1);
    // Drops the feature without information from both sides: the keyframe's list goes from three
    // to two, the feature's own trajectory from two entries to one.
    o->removeUntrackedAssignments(*s.kf);
    EXPECT_EQ(s.kf->getTrackedMapFeatures().size(), 2u);
    EXPECT_EQ(s.features[2]->mutableTrajectory().size(), 1u);
    // Nothing observed at all: 0/0 adds no sample.
    OutlierScene empty({});
    o->activeMapComp = empty.comp;
    TrackerCoreStatistics fresh = makeStats(p);
    EXPECT_FALSE(o->removeIRLSOutliers(1.0f, *empty.kf, mapInliers, fresh));
    // A NaN added to a running accumulator would stay in it, so the undefined share must not
    // become a sample.
    EXPECT_TRUE(frameCount(fresh, "Fit-IRLSPropOutliersRemoved") == 0);
}

TEST(SWBAOptimizerOutliers, APointBehindTheCameraIsTheWorstOutlier) {
    OutlierScene s({0.1f, 3.0f, 0.1f, 0.1f, 0.1f});
    New6DOFParams p;
    p.SWOptimization.maxPropOutliersToRemove = 0.2f; // one of five
    auto o = make(p, false);
    o->activeMapComp = s.comp;
    TrackerCoreStatistics stats = makeStats(p);
    // Plain division by depth would put the point at (0, 0), just 0.29 from its measurement (0.15,
    // -0.25), and pass it as an inlier. Being behind the camera has to rank above the error of 3
    // on feature 2, as the cap lets a single one go.
    s.features[3]->setLocation(V3(0, 0, -2));
    int mapInliers = 0;
    EXPECT_TRUE(o->removeIRLSOutliers(1.0f, *s.kf, mapInliers, stats));
    EXPECT_FALSE(s.features[3]->mutableTrajectory().back().second->begin()->second.usable());
    EXPECT_TRUE(s.features[1]->mutableTrajectory().back().second->begin()->second.usable());
}

// ------------------------------------------------------------------ run lists and the loop

TEST(SWBAOptimizerLoop, RunListTable) {
    // Fewer constraints get more iterations: 1000 or 1500 get 2, 400 get 5 and 333 get 6, cut into
    // runs of at most 2. Over three runs the outlier threshold tightens from 7.5 through 6.25 to
    // 5; in repeat mode it is 5 throughout. Zero constraints log an assertion and still yield one
    // run.
    struct Case {
        bool repeat;
        size_t constraints;
        std::vector<std::pair<int, float>> runs;
        bool reported;
    } cases[] = {
        {false, 400, {{2, 7.5f}, {2, 6.25f}, {1, 5.0f}}, false},
        {false, 1500, {{2, 5.0f}}, false},
        {false, 1000, {{2, 5.0f}}, false},
        {false, 333, {{2, 7.5f}, {2, 6.25f}, {2, 5.0f}}, false},
        {false, 0, {{2, 5.0f}}, true},
        {true, 400, {{2, 5.0f}, {2, 5.0f}, {2, 5.0f}}, false},
    };
    for (const Case& c : cases) {
        New6DOFParams p;
        p.SWOptimization.repeatWhenOutliersRemoved = c.repeat;
        auto o = make(p, false);
        LogCapture log;
        const OptimizeModes modes = o->getOptimizationMode(c.constraints);
        ASSERT_EQ(modes.size(), c.runs.size()) << c.constraints;
        for (size_t i = 0; i < modes.size(); ++i) {
            EXPECT_EQ(modes[uint32_t(i)].iters, c.runs[i].first) << c.constraints;
            EXPECT_FLOAT_EQ(modes[uint32_t(i)].outlierThresh, c.runs[i].second) << c.constraints;
        }
        EXPECT_EQ(log.contains("numConstraints>0"), c.reported);
        EXPECT_EQ(log.contains("AR_ASSERT"), c.reported);
    }
}

TEST(SWBAOptimizerLoop, TheLoopReturnsTheLastInlierCountAndLogsAroundEveryRun) {
    WindowFixture w(4, 30);
    auto o = make(w.rig.params, false);
    TrackerCoreStatistics stats = makeStats(w.rig.params);
    ASSERT_TRUE(o->setupConstraints(w.comp, stats));
    const size_t n = o->numConstraints();
    const size_t runs = o->getOptimizationMode(n).size();
    LogCapture log(AR::Common::Logger::DEBUG);
    const int inliers = o->optimizeWithOutlierRemoval(stats);
    // No run is cut short: the log lines here and the Opt-Iters samples below match the length of
    // the run list.
    EXPECT_EQ(log.count(": BeforeOptimize"), runs);
    EXPECT_EQ(log.count(": AfterOptimize"), runs);
    // Every tracked feature of the newest keyframe is an inlier first seen long
    // before it: its usable observations in that keyframe count once.
    int usable = 0;
    for (const MapFeatureWeakPtr& wf : w.keyframe(3)->getTrackedMapFeatures())
        for (const auto& obs : *wf.lock()->mutableTrajectory().back().second) usable += obs.second.usable() ? 1 : 0;
    EXPECT_EQ(inliers, usable);
    EXPECT_EQ(size_t(frameCount(stats, "Opt-Iters")), runs);
    EXPECT_FALSE(o->optimizedIMUConstraints.empty()); // kept until the next setup
}

// ------------------------------------------------------------------ logs

TEST(SWBAOptimizerLogs, ReprojectionErrorLines) {
    OutlierScene s({0.5f, 2.0f, 0.0f}, AR::Common::TimeStamp::fromSeconds(12.3456).getAsNanoSeconds());
    New6DOFParams p;
    auto o = make(p, false);
    o->activeMapComp = s.comp;
    s.features[2]->setLocation(V3(0, 0, -1)); // behind: inf, first
    const std::string cam(s.map.cameras[0].getCamId().getName());
    {
        LogCapture log(AR::Common::Logger::DEBUG);
        o->logRE("BeforeOptimize", *s.kf);
        EXPECT_TRUE(log.contains("Time=12.346s: BeforeOptimize"));
        // An entry reads error:flag(id), sorted from the largest down: the point behind the camera
        // comes first as inf, then 2.0 of feature 2 and 0.5 of feature 1.
        EXPECT_TRUE(log.contains(cam + ",inf:0(3),2.000000:0(2),0.500000:0(1)")) << log.lines().back();
    }
    {
        LogCapture quiet(AR::Common::Logger::WARNING);
        o->logRE("AfterOptimize", *s.kf);
        EXPECT_TRUE(quiet.lines().empty());
    }
    {
        // A NaN error (here from non-finite information) is listed after every number.
        OutlierScene n({3.0f, 1.0f, 0.5f, 2.0f});
        o->activeMapComp = n.comp;
        // NaN is neither larger nor smaller than a number, so a plain comparison gives sorting no
        // valid order. It has to be placed explicitly, or the other entries could come out
        // shuffled too.
        n.features[2]->mutableTrajectory().back().second->begin()->second.meas.sqrtInfo(0, 0) = std::nanf("");
        LogCapture log(AR::Common::Logger::DEBUG);
        o->logRE("BeforeOptimize", *n.kf);
        EXPECT_TRUE(log.contains(cam + ",3.000000:0(1),2.000000:0(4),1.000000:0(2),nan:0(3)")) << log.lines().back();
        o->activeMapComp = s.comp;
    }
    // A keyframe without a time, a second camera observing feature 1: flag 1 in both lines.
    OutlierScene u({0.5f, 2.0f, 0.0f}, -1, -2);
    o->activeMapComp = u.comp;
    u.features[2]->setLocation(V3(0, 0, -1));
    PointWithSqrtInfo m = u.features[0]->mutableTrajectory().back().second->begin()->second.meas;
    m.frameId.camId = u.map.cameras[1].getCamId();
    u.features[0]->assign(*u.kf, m, u.map.cameras);
    LogCapture log(AR::Common::Logger::DEBUG);
    o->logRE("AfterOptimize", *u.kf);
    EXPECT_TRUE(log.contains("Time?: AfterOptimize"));
    EXPECT_TRUE(log.contains(":1(1)"));
    // Two matches, one in the line of each camera: the flag marks a feature that both cameras see
    // in this keyframe.
    EXPECT_EQ(log.count(":1(1)"), 2u);
}

TEST(SWBAOptimizerLogs, IMUConstraintDiagnostics) {
    IMURig rig;
    const IMUParams<float> params;
    const IMUParamSet set(false, false);
    std::vector<IMUConstraintPtr> list = {rig.constraint(Motion(), 1.0, 1.1, 100.0, params, set)};
    list[0]->logInitResidual[0] = 3.0f;
    list[0]->logInitResidual[1] = 4.0f;
    // Error over change gives 1/2 for orientation and 1/4 for speed. The position change of 0
    // leaves its ratio undefined, so nan is printed and no sample is added.
    list[0]->logOrientationChange = 2.0f;
    list[0]->logOrientationErr = 1.0f;
    list[0]->logSpeed = 4.0f;
    list[0]->logSpeedErr = 1.0f;
    list[0]->logPositionChange = 0.0f;
    New6DOFParams p;
    for (auto lv : {AR::Common::Logger::WARNING, AR::Common::Logger::DEBUG, AR::Common::Logger::INFO}) {
        // logIMUConstraints zeroes the residual when done, so it is filled again for the next
        // level.
        list[0]->logInitResidual[0] = 3.0f;
        TrackerCoreStatistics stats = makeStats(p);
        LogCapture log(lv);
        logIMUConstraints(list, stats);
        EXPECT_EQ(log.contains("init_norm "), lv >= AR::Common::Logger::INFO);
        EXPECT_EQ(log.contains("totalOrientationChange=2.000000 totalOrientationErr=1.000000"),
                  lv >= AR::Common::Logger::DEBUG);
        EXPECT_EQ(log.contains("oriUnexplained=0.500000 speedUnexplained=0.250000 movementUnexplained=nan "),
                  lv >= AR::Common::Logger::DEBUG);
        // Clearing and statistics do not depend on the log level: these checks also hold at
        // WARNING, where neither text is printed.
        EXPECT_TRUE(AR::Math::isZero(list[0]->logInitResidual));
        EXPECT_EQ(onlySample(stats, "Fit-OriUnexplained"), 0.5f);
        EXPECT_TRUE(frameCount(stats, "Fit-MovementUnexplained") == 0);
    }
    TrackerCoreStatistics stats = makeStats(p);
    LogCapture log(AR::Common::Logger::DEBUG);
    // An empty list sums to 0, and the undefined ratios are again printed as nan but kept out of
    // the statistics.
    logIMUConstraints({}, stats);
    EXPECT_TRUE(log.contains("totalOrientationChange=0.000000"));
    EXPECT_TRUE(log.contains("oriUnexplained=nan"));
    EXPECT_TRUE(frameCount(stats, "Fit-OriUnexplained") == 0);
}

} // namespace
