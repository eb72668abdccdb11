// The loop-closure detector on two components with a known relation: the
// recent keyframe (most shared tracks, earliest on ties), the registration
// of an old keyframe's descriptors with the recent one's, the relation
// stored by finish, and a relation refused once a newer component exists.
#include "New6DOF/LoopClosureDetector.h"

#include "ComponentFixture.h"
#include "LogCapture.h"
#include "ScriptedDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace New6DOF {
namespace {

using AR::Common::Testing::LogCapture;
using Testing::ComponentFixture;
using Testing::kMs;
using Testing::Scripted;

const float kDegree = 3.14159265f / 180.0f;

// A random (x, y), y drawn first, each in a statement of its own: as a call's
// arguments the two draws would come in whichever order the compiler picks.
V2 drawXY(std::mt19937& rng, std::uniform_real_distribution<float>& xy) {
    const float y = xy(rng);
    const float x = xy(rng);
    return V2(x, y);
}

float rotationErrorDegrees(const AR::Math::Matrix<float, 3, 3>& a, const AR::Math::Matrix<float, 3, 3>& b) {
    const AR::Math::Matrix<float, 3, 3> d = a.T() * b;
    const float c = std::max(-1.0f, std::min(1.0f, (d(0, 0) + d(1, 1) + d(2, 2) - 1.0f) * 0.5f));
    return std::acos(c) / kDegree;
}

PointWithSqrtInfo at(const V2& cam, TimeStamp t, const AR::CV::CamImageId& id) {
    PointWithSqrtInfo p;
    p.cam = cam;
    p.pix = V2(cam[0] * 512.0f + 320.0f, cam[1] * 512.0f + 240.0f);
    p.frameId.timestamp = t;
    p.frameId.camId = id;
    p.sqrtInfo = AR::Math::Matrix22F(2.0f, 0, 0, 2.0f);
    return p;
}

struct TwoComponents : ::testing::Test {
    ComponentFixture f;
    MapComponentPtr old, current;
    ExportMap exporter{f.params, f.cameras()};
    LoopClosureDetector detector{f.params, f.cameras(), exporter};
    // Camera motion from the old view to the recent one: X2 = R X1 + t.
    const AR::Math::SO3<float> R{V3(0.04f, -0.1f, 0.05f)};
    const V3 t{0.25f, 0.02f, 0.05f};

    void SetUp() override {
        old = f.component;
        f.add(100 * kMs);
        f.add(200 * kMs);
        f.add(300 * kMs);
        old->activeWindowSize = 1; // erased when the detector leaves the old map
        current = f.map.addNewMapComponent(f.imu.manager);
        for (int k = 0; k < 4; ++k)
            f.add(TimeStamp(1000 + 100 * k) * kMs, OptimizablePose(), nullptr, current.get());
        current->activeWindowSize = 1; // 1000 .. 1200 inactive, 1300 active
        // Matching descriptors: the old keyframe at 100 ms and the recent
        // one at 1000 ms see the same 60 points.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> xy(-0.5f, 0.5f), depth(1.0f, 2.0f);
        const KeyframePtr a = old->keyframes.at(100 * kMs), b = current->keyframes.at(1000 * kMs);
        auto& listA = a->extractedFeat.featuresAllFrames[f.cam(0)].descriptors;
        auto& listB = b->extractedFeat.featuresAllFrames[f.cam(0)].descriptors;
        std::vector<std::shared_ptr<Scripted>> da, db;
        while (da.size() < 60) {
            const float z = depth(rng);
            const V2 d = drawXY(rng, xy);
            const V3 X(d[0] * z, d[1] * z, z);
            const V3 Y = R.matrix() * X + t;
            if (!(Y[2] > 0.5f))
                continue;
            da.push_back(std::make_shared<Scripted>(at(V2(X[0] / X[2], X[1] / X[2]), 100 * kMs, f.cam(0)), a, 1e9f));
            db.push_back(std::make_shared<Scripted>(at(V2(Y[0] / Y[2], Y[1] / Y[2]), 1000 * kMs, f.cam(0)), b, 1e9f));
        }
        for (size_t i = 0; i < da.size(); ++i) {
            da[i]->strengths[db[i].get()] = 1.0f;
            db[i]->strengths[da[i].get()] = 1.0f;
            listA.push_back(da[i]);
            listB.push_back(db[i]);
        }
    }

    // n features tracked in the keyframe at `time` and in the latest one.
    void share(TimeStamp time, int n) {
        for (int i = 0; i < n; ++i)
            f.feature({time, 1300 * kMs}, V3(0.1f * float(i), 0.0f, 2.0f), 320, 240, false, current.get());
    }
};

TEST_F(TwoComponents, TheRecentKeyframeSharesTheMostTracksEarliestOnTies) {
    const struct {
        int at1000, at1100;
        TimeStamp expected; // 0: none
    } table[] = {{3, 0, 1000 * kMs}, {2, 2, 0}, {3, 4, 1100 * kMs}, {4, 4, 1000 * kMs}};
    for (const auto& row : table) {
        ComponentFixture g;
        MapComponentPtr c = g.component;
        for (int k = 0; k < 4; ++k)
            g.add(TimeStamp(1000 + 100 * k) * kMs);
        c->activeWindowSize = 1;
        for (TimeStamp time : {1000 * kMs, 1100 * kMs}) {
            // Both need descriptors to count.
            const KeyframePtr kf = c->keyframes.at(time);
            kf->extractedFeat.featuresAllFrames[g.cam(0)].descriptors.push_back(
                std::make_shared<Scripted>(at(V2(0, 0), time, g.cam(0)), kf, 1e9f));
            const int n = time == 1000 * kMs ? row.at1000 : row.at1100;
            for (int i = 0; i < n; ++i)
                g.feature({time, 1300 * kMs}, V3(0.1f * float(i), 0.0f, 2.0f), 320, 240, false);
        }
        ExportMap e(g.params, g.cameras());
        LoopClosureDetector d(g.params, g.cameras(), e);
        d.currentComponent = c;
        const KeyframePtr found = d.findRecentReloKF().lock();
        EXPECT_EQ(found ? found->getTimeStamp() : 0, row.expected) << row.at1000 << " " << row.at1100;
    }
}

TEST_F(TwoComponents, ARegisteredRelationIsStoredForTheNewestComponent) {
    share(1000 * kMs, 3);
    ASSERT_TRUE(detector.setup(f.map));
    // The old window is gone; only the keyframe with descriptors is a candidate.
    EXPECT_EQ(old->keyframes.count(300 * kMs), 0u);
    ASSERT_EQ(detector.candidates.size(), 1u);
    detector.runAsync();
    detector.finish();
    const RegisteredComponents& relation = f.map.getReloPose();
    ASSERT_TRUE(relation.isInit());
    EXPECT_EQ(relation.componentId1, old->id);
    EXPECT_EQ(relation.componentId2, current->id);
    // Both keyframes at the identity: the relation is the camera motion, the
    // translation a direction.
    EXPECT_LT(rotationErrorDegrees(relation.pose.rotation().matrix(), R.matrix()), 0.1f);
    const V3 dir = t * (1.0f / AR::Math::norm(t));
    EXPECT_NEAR(AR::Math::dot(relation.pose.translation(), dir), 1.0f, 1e-3f);
}

// Keyframe descriptors are signatures in both tracking modes (with NCC
// the background task makes them): vector pairs at a distance of 1000, far
// below their limit of 75000 but far above the patch-correlation stereo
// limit of 45, register in either mode.
TEST_F(TwoComponents, SignaturePairsRegisterInEitherTrackingMode) {
    f.params.Descriptor.useNewRelocatorDescriptor = false;
    share(1000 * kMs, 3);
    for (const bool ncc : {false, true}) {
        f.params.NCC.enabled = ncc;
        for (const KeyframePtr& kf : {old->keyframes.at(100 * kMs), current->keyframes.at(1000 * kMs)})
            for (const DescriptorPtr& d : kf->extractedFeat.featuresAllFrames[f.cam(0)].descriptors)
                for (auto& entry : static_cast<Scripted&>(*d).strengths)
                    entry.second = 1000.0f;
        ASSERT_TRUE(detector.setup(f.map)) << ncc;
        detector.runAsync();
        EXPECT_TRUE(detector.registeredKF.isInit()) << ncc;
        detector.registeredKF.reset();
        detector.finish();
    }
}

// Pairs are chosen by the strength descriptor matching gives: the signature
// distance weighted by how far the orientations disagree with the keyframe
// poses' prediction (both at the identity here: no change). Every old
// descriptor also has a decoy in the recent keyframe, nearer in signature
// (800 against 1000) but turned by 1.5 rad, at a place no motion explains:
// the decoys win on signatures alone and then nothing registers.
TEST_F(TwoComponents, PairsFollowTheOrientationWeightedStrength) {
    f.params.Descriptor.useNewRelocatorDescriptor = false;
    share(1000 * kMs, 3);
    const KeyframePtr a = old->keyframes.at(100 * kMs), b = current->keyframes.at(1000 * kMs);
    auto& listA = a->extractedFeat.featuresAllFrames[f.cam(0)].descriptors;
    auto& listB = b->extractedFeat.featuresAllFrames[f.cam(0)].descriptors;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> xy(-0.5f, 0.5f);
    const size_t n = listA.size();
    for (size_t i = 0; i < n; ++i) {
        auto& d1 = static_cast<Scripted&>(*listA[i]);
        auto& d2 = static_cast<Scripted&>(*listB[i]);
        d1.orientation = d2.orientation = 0.3f;
        d1.strengths[&d2] = d2.strengths[&d1] = 1000.0f;
        auto decoy = std::make_shared<Scripted>(at(drawXY(rng, xy), 1000 * kMs, f.cam(0)), b, 1e9f);
        decoy->orientation = 1.8f;
        d1.strengths[decoy.get()] = decoy->strengths[&d1] = 800.0f;
        listB.push_back(decoy);
    }
    ASSERT_TRUE(detector.setup(f.map));
    detector.runAsync();
    ASSERT_TRUE(detector.registeredKF.isInit());
    detector.registeredKF.reset();
    detector.finish();
    // Without orientations the decoys are the pairs.
    for (const DescriptorPtr& d : listA) static_cast<Scripted&>(*d).orientation.reset();
    for (const DescriptorPtr& d : listB) static_cast<Scripted&>(*d).orientation.reset();
    ASSERT_TRUE(detector.setup(f.map));
    detector.runAsync();
    EXPECT_FALSE(detector.registeredKF.isInit());
    detector.finish();
}

// Views from one place (or so near that the rays meet at under the
// triangulation angle) leave the cheirality vote undecided: the motion is the
// rotation of the two the essential matrix allows under which the rays agree,
// with no translation, not the identity the vote falls back to. Rotations
// under which the rays do not agree register nothing.
TEST(LoopClosureMotion, UndecidedVotesGiveTheRotationTheRaysAgreeOn) {
    const AR::Math::SO3<float> R(V3(0.03f, 0.25f, -0.02f));
    for (const V3& t : {V3(0, 0, 0), V3(0.02f, 0.01f, 0.0f)}) {
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> xy(-0.5f, 0.5f), depth(2.0f, 3.0f);
        std::vector<AR::CV::EssentialCorrespondence> corr;
        while (corr.size() < 200) {
            const float z = depth(rng);
            const V2 d = drawXY(rng, xy);
            const V3 X(d[0] * z, d[1] * z, z);
            const V3 Y = R.matrix() * X + t;
            corr.emplace_back(V2(X[0] / X[2], X[1] / X[2]), V2(Y[0] / Y[2], Y[1] / Y[2]), int32_t(corr.size()));
        }
        AR::CV::RobustEightPoint estimator;
        ASSERT_TRUE(estimator.ransac(corr.data(), uint32_t(corr.size())));
        estimator.decomposeSE3();
        // The vote alone: undecided, so the identity.
        const OptimizablePose voted = estimator.pickRTwithCheirality(
            corr.data(), uint32_t(corr.size()), estimator.bestInliers.data(), uint32_t(estimator.bestInliers.size()),
            AR::CV::RobustEightPoint::kMinRayAngle);
        EXPECT_LT(rotationErrorDegrees(voted.rotation().matrix(), AR::Math::Matrix33F(AR::Math::IdentityMatrix(3))), 1e-3f);
        OptimizablePose motion;
        ASSERT_TRUE(LoopClosureDetector::decideMotion(estimator, corr.data(), uint32_t(corr.size()), motion));
        EXPECT_LT(rotationErrorDegrees(motion.rotation().matrix(), R.matrix()), 0.1f);
        EXPECT_EQ(AR::Math::norm(motion.translation()), 0.0f);
    }
    // Half of the inliers agree with one rotation, half with the other: no
    // motion is decided and nothing registers.
    const AR::Math::SO3<float> other(V3(-0.2f, 0.1f, 0.3f));
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> xy(-0.5f, 0.5f);
    std::vector<AR::CV::EssentialCorrespondence> corr;
    AR::CV::RobustEightPoint estimator;
    for (uint32_t i = 0; i < 200; ++i) {
        const V2 d = drawXY(rng, xy);
        const V3 X(d[0], d[1], 1.0f);
        const V3 Y = (i % 2 ? other : R).matrix() * X;
        corr.emplace_back(V2(X[0] / X[2], X[1] / X[2]), V2(Y[0] / Y[2], Y[1] / Y[2]), int32_t(i));
        estimator.bestInliers.push_back(i);
    }
    estimator.R1 = R.matrix();
    estimator.R2 = other.matrix();
    estimator.t = V3(1.0f, 0.0f, 0.0f);
    OptimizablePose motion;
    EXPECT_FALSE(LoopClosureDetector::decideMotion(estimator, corr.data(), uint32_t(corr.size()), motion));
}

// Two keyframes of the rig, one per component, see the same points from
// known poses; the components' frames differ by a known rigid motion (the
// drift a restart leaves). Where the keyframes hold map features at the
// matched corners, the relation's translation comes in metres: rotation and
// translation within 0.05 degrees and 2 mm of the truth, whether the
// cheirality vote decides a direction (25 cm) or not (3 cm). Depth on either
// side serves; with fewer than eight points with depth only the rotation
// holds and the translation is not claimed metric.
TEST(LoopClosureMetric, TheRelationTakesItsTranslationFromTheKeyframesDepths) {
    const struct {
        float baseline;
        int depthOld, depthRecent;
        bool metric;
    } table[] = {{0.25f, 40, 40, true}, {0.03f, 40, 40, true}, {0.25f, 40, 0, true},
                 {0.03f, 0, 40, true},  {0.25f, 4, 3, false},  {0.03f, 3, 4, false}};
    for (const auto& row : table) {
        ComponentFixture f;
        MapComponentPtr old = f.component;
        // Camera poses (rig into component frame) of the two keyframes.
        const OptimizablePose oldCamera(AR::Math::SO3<float>(V3(0.1f, -0.3f, 0.05f)), V3(0.4f, -0.2f, 1.5f));
        const OptimizablePose oldToRecent(AR::Math::SO3<float>(V3(-0.02f, 0.15f, 0.03f)),
                                          V3(row.baseline, -0.2f * row.baseline, 0.3f * row.baseline));
        // Old component coordinates into the new one's.
        const OptimizablePose oldToNew(AR::Math::SO3<float>(V3(0.01f, -0.02f, 0.4f)), V3(0.07f, -0.11f, 0.02f));
        const OptimizablePose recentCamera = oldToNew * oldCamera * oldToRecent.inverse();
        f.add(100 * kMs, oldCamera);
        f.add(200 * kMs, oldCamera);
        old->activeWindowSize = 0;
        const MapComponentPtr current = f.map.addNewMapComponent(f.imu.manager);
        for (int k = 0; k < 4; ++k)
            f.add(TimeStamp(1000 + 100 * k) * kMs, recentCamera, nullptr, current.get());
        current->activeWindowSize = 1;
        const KeyframePtr a = old->keyframes.at(100 * kMs), b = current->keyframes.at(1000 * kMs);
        const AR::Math::SE3<float>& toCam = f.cameras()[0].getCamReferenceToLocal();
        const auto ideal = [&](const OptimizablePose& rigPose, const V3& P) {
            const V3 X = toCam * (rigPose.inverse() * P);
            return V2(X[0] / X[2], X[1] / X[2]);
        };
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> xy(-0.4f, 0.4f), depth(1.0f, 3.0f);
        int made = 0;
        while (made < 60) {
            const float z = depth(rng);
            const V2 d = drawXY(rng, xy);
            const V3 P = oldCamera * V3(d[0] * z, d[1] * z, z); // old component frame
            const V3 Q = oldToNew * P;                                  // new component frame
            const V2 x1 = ideal(oldCamera, P), x2 = ideal(recentCamera, Q);
            if (!(std::fabs(x2[0]) < 0.6f && std::fabs(x2[1]) < 0.45f) || !((recentCamera.inverse() * Q)[2] > 0.5f))
                continue;
            auto d1 = std::make_shared<Scripted>(at(x1, 100 * kMs, f.cam(0)), a, 1e9f);
            auto d2 = std::make_shared<Scripted>(at(x2, 1000 * kMs, f.cam(0)), b, 1e9f);
            d1->strengths[d2.get()] = d2->strengths[d1.get()] = 1.0f;
            a->extractedFeat.featuresAllFrames[f.cam(0)].descriptors.push_back(d1);
            b->extractedFeat.featuresAllFrames[f.cam(0)].descriptors.push_back(d2);
            // Map features at the matched corners, observed where they lie.
            const auto pixel = [](const V2& x) { return V2(x[0] * 512.0f + 320.0f, x[1] * 512.0f + 240.0f); };
            if (made < row.depthOld)
                f.feature({100 * kMs, 200 * kMs}, P, pixel(x1)[0], pixel(x1)[1], false, old.get());
            // The recent keyframe's tracks reach the newest keyframe.
            if (made < row.depthRecent || made < 3)
                f.feature({1000 * kMs, 1300 * kMs}, Q, pixel(x2)[0], pixel(x2)[1], false, current.get());
            ++made;
        }
        ExportMap exporter{f.params, f.cameras()};
        LoopClosureDetector detector{f.params, f.cameras(), exporter};
        ASSERT_TRUE(detector.setup(f.map));
        detector.runAsync();
        detector.finish();
        const RegisteredComponents& relation = f.map.getReloPose();
        ASSERT_TRUE(relation.isInit()) << row.baseline;
        EXPECT_EQ(relation.metricTranslation, row.metric) << row.baseline << " " << row.depthOld;
        EXPECT_LT(rotationErrorDegrees(relation.pose.rotation().matrix(), oldToNew.rotation().matrix()), 0.05f)
            << row.baseline << " " << row.depthOld;
        if (row.metric) {
            EXPECT_LT(AR::Math::norm(relation.pose.translation() - oldToNew.translation()), 0.002f)
                << row.baseline << " " << row.depthOld << " " << AR::Math::to_string(relation.pose.translation());
        }
    }
}

TEST_F(TwoComponents, ARelationIsRefusedOnceANewerComponentExists) {
    share(1000 * kMs, 3);
    ASSERT_TRUE(detector.setup(f.map));
    detector.runAsync();
    ASSERT_TRUE(detector.registeredKF.isInit());
    f.map.addNewMapComponent(f.imu.manager);
    LogCapture log(AR::Common::Logger::DEBUG);
    detector.finish();
    EXPECT_FALSE(f.map.getReloPose().isInit());
    EXPECT_TRUE(log.contains("Active component has changed"));
}

TEST_F(TwoComponents, NothingToDoWithoutSharedTracksOrFewMatches) {
    share(1000 * kMs, 2);
    EXPECT_FALSE(detector.setup(f.map));
    share(1000 * kMs, 1);
    // Nine matches are too few.
    auto& listB = current->keyframes.at(1000 * kMs)->extractedFeat.featuresAllFrames[f.cam(0)].descriptors;
    listB.resize(9);
    ASSERT_TRUE(detector.setup(f.map));
    detector.runAsync();
    detector.finish();
    EXPECT_FALSE(f.map.getReloPose().isInit());
}

// A registration of the current component with itself is reported under the
// result record's name (the candidates normally come from older components).
TEST_F(TwoComponents, ARegistrationWithinOneComponentIsReported) {
    share(1000 * kMs, 3);
    ASSERT_TRUE(detector.setup(f.map));
    ASSERT_EQ(detector.candidates.size(), 1u);
    RegisteredComponents result;
    LogCapture log(AR::Common::Logger::ERROR);
    ASSERT_TRUE(detector.registerKF(detector.candidates[0].view, current->id, detector.recentKF, result));
    EXPECT_TRUE(log.contains("registeredKF.componentId1 != registeredKF.componentId2"));
    detector.finish();
}

// Component ids come from a counter of the process, so the component table's
// hash order changes with the runs before: the candidates (the list the
// shuffle starts from) follow the ids, oldest component first.
TEST(LoopClosureCandidates, OlderComponentsInIdOrderTheirKeyframesInTimeOrder) {
    ComponentFixture g;
    ExportMap exporter{g.params, g.cameras()};
    LoopClosureDetector detector{g.params, g.cameras(), exporter};
    g.map.components.clear();
    const std::vector<int> ids = {12, 3, 40, 7, 1, 25, 9};
    for (int id : ids) {
        auto c = std::make_shared<MapComponent>(id, IMUParams<SFType>(), g.params);
        g.map.components[id] = c;
        for (TimeStamp t : {TimeStamp(id) * 1000 * kMs + 100 * kMs, TimeStamp(id) * 1000 * kMs + 200 * kMs}) {
            const KeyframePtr kf = g.add(t, OptimizablePose(), nullptr, c.get());
            kf->extractedFeat.featuresAllFrames[g.cam(0)].descriptors.push_back(
                std::make_shared<Scripted>(at(V2(0, 0), t, g.cam(0)), kf, 1e9f));
        }
        c->activeWindowSize = 0;
    }
    std::vector<int> tableOrder;
    for (const auto& entry : g.map.components) tableOrder.push_back(entry.first);
    std::vector<int> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_NE(tableOrder, sorted); // else the case shows nothing
    detector.map = &g.map;
    detector.currentComponent = g.map.components.at(25);
    detector.selectOldReloCandidates();
    std::vector<std::pair<int, TimeStamp>> got;
    for (const auto& c : detector.candidates) got.push_back({c.componentId, c.view.keyframe.lock()->getTimeStamp()});
    std::vector<std::pair<int, TimeStamp>> expected;
    for (int id : sorted)
        if (id < 25)
            for (TimeStamp dt : {100 * kMs, 200 * kMs}) expected.push_back({id, TimeStamp(id) * 1000 * kMs + dt});
    EXPECT_EQ(got, expected);
}

// The pairs are those of every pair's strength taken in turn: each side's
// first strongest partner over all strengths, kept when mutual, within the
// limit and distinct (below the ratio times the runner-up of its row within
// the limit; a tie is not distinct). Tables with ties, strengths on and over
// the limit, no-match (infinite) and NaN entries, for three ratios.
TEST(LoopClosurePairs, MutualBestPairsAreThoseOfTheFullComparison) {
    const float limit = 10.0f;
    std::mt19937 engine(7u);
    std::uniform_int_distribution<int> value(14, 26), kind(0, 19); // 7 to 13, about the limit
    for (const float distinct : {1.0f, 0.8f, 0.64f})
        for (int table = 0; table < 200; ++table) {
            const uint32_t n1 = uint32_t(1 + table % 13), n2 = uint32_t(1 + (table * 7) % 11);
            std::vector<float> strengths(size_t(n1) * n2);
            for (float& v : strengths) {
                const int k = kind(engine);
                v = k == 0 ? std::numeric_limits<float>::infinity()
                           : k == 1 ? std::numeric_limits<float>::quiet_NaN() : float(value(engine)) * 0.5f;
            }
            const auto strength = [&](uint32_t i, uint32_t j) { return strengths[size_t(i) * n2 + j]; };
            std::vector<int> best1(n1, -1), best2(n2, -1);
            std::vector<float> score1(n1, std::numeric_limits<float>::infinity()),
                score2 = std::vector<float>(n2, score1[0]);
            for (uint32_t i = 0; i < n1; ++i)
                for (uint32_t j = 0; j < n2; ++j) {
                    const float v = strength(i, j);
                    if (v < score1[i]) {
                        score1[i] = v;
                        best1[i] = int(j);
                    }
                    if (v < score2[j]) {
                        score2[j] = v;
                        best2[j] = int(i);
                    }
                }
            std::vector<std::pair<uint32_t, uint32_t>> expected;
            for (uint32_t i = 0; i < n1; ++i) {
                std::vector<float> row;
                for (uint32_t j = 0; j < n2; ++j)
                    if (strength(i, j) <= limit)
                        row.push_back(strength(i, j));
                std::sort(row.begin(), row.end());
                const float second = row.size() > 1 ? row[1] : std::numeric_limits<float>::infinity();
                if (best1[i] >= 0 && best2[size_t(best1[i])] == int(i) && score2[size_t(best1[i])] <= limit &&
                    score1[i] < distinct * second)
                    expected.emplace_back(i, uint32_t(best1[i]));
            }
            EXPECT_EQ(LoopClosureDetector::mutualBestPairs(n1, n2, limit, distinct, strength), expected)
                << "table " << table << ", ratio " << distinct;
        }
}

} // namespace
} // namespace New6DOF
