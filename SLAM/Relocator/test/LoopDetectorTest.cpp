/*
 * Runs the loop detector as a whole first and then stage by stage. testKeyframe takes a map name,
 * the keyframes to test and a feature set, gathers matches in candidatesMap, verifies them by one
 * of two methods chosen in cfg, and fills a Report. Other tests put candidates, inliers or
 * keyframes straight into the detector's members and call the matching, verification, coverage or
 * report step on its own. Those members keep their state between calls, so a test clears them or
 * builds a new detector where a case must not see the one before.
 */
#include "Relocator/LoopDetector.h"

#include "LogCapture.h"
#include "RelocatorScenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::FeatureDB;
using Relocator::FeatureSet;
using Relocator::ILoopDetector;
using Relocator::LoopDetector;
using Relocator::Target;
using Relocator::TargetIdentifier;
using RelocatorTesting::angleBetween;
using RelocatorTesting::LoopScene;
using RelocatorTesting::Pose;
using RelocatorTesting::Scene;
using RelocatorTesting::SceneKeyframe;
using RelocatorTesting::Vec3F;
using RelocatorTesting::viewAt;

TEST(LoopDetector, ARevisitIsFoundWithItsTransform) {
    LoopScene s;
    const SceneKeyframe k = s.revisit(10, viewAt(Vec3F(0.05f, 0.02f, 0.1f), Vec3F(0.0f, 0.04f, 0.0f)));
    LoopDetector detector;
    ILoopDetector::Report report;
    // Puts marker values into the report, such as a scale of -1 and 0xFFFFFFFF matches, so that a
    // field the detector did not write can be told from a real result.
    report.resetForTest();
    const AR::CV::RollingShutterCorrector<float> corrector;
    detector.testKeyframe("map", s.input(k), s.set, corrector, report);
    ASSERT_EQ(report.status, ILoopDetector::LoopFound) << report.numMatches << " " << report.numInliers;
    EXPECT_EQ(report.primaryKeyframeId, 10u);
    ASSERT_EQ(report.referenceKeyframeIds.size(), 1u);
    // This path reports a scale of exactly 1; the similarity path estimates it and is compared
    // within 0.01 instead.
    EXPECT_EQ(report.scale, 1.0f);
    // The loop transform carries the first component's points into the second's frame.
    EXPECT_LT(angleBetween(report.loopTransform, s.T), 0.5f * 3.14159f / 180.0f);
    EXPECT_LT(AR::Math::length(report.loopTransform.translation() - s.T.translation()), 0.01f);
    EXPECT_GE(report.numInliers, 25u);
    EXPECT_EQ(report.inliers.size(), report.numInliers);
    // candidatesMap keeps its entries after the test, so the reported count can be held against
    // it.
    EXPECT_EQ(report.numMatches, detector.candidatesMap.size());
    int extras = 0;
    for (const auto& c : report.inliers) {
        EXPECT_EQ(c.meta().keyframeId, 10u);
        // A nonzero pixel marks an extra feature in the report; the other inliers have both
        // coordinates at 0 and two different ids. The bounds below are 12 and 640 - 12, the same
        // margin on both sides of a 640-pixel row.
        if (c.meta().pixelX != 0.0f || c.meta().pixelY != 0.0f) {
            ++extras;
            EXPECT_EQ(c.obj(), c.img()) << "an extra feature's two ids are equal";
            EXPECT_GT(c.meta().pixelX, 12.0f);
            EXPECT_LT(c.meta().pixelX, 628.0f);
        } else {
            EXPECT_NE(c.obj(), c.img());
        }
    }
    EXPECT_GT(extras, 0) << "extra features took part";

    // An unrelated place next, on the same detector: no loop, nothing of the first test.
    Scene other(77);
    const SceneKeyframe u = s.revisit(11, viewAt(Vec3F(0.0f, 0.0f, 0.0f)), &other);
    ILoopDetector::Report second;
    second.resetForTest();
    detector.testKeyframe("map", s.input(u), s.set, corrector, second);
    EXPECT_EQ(second.status, ILoopDetector::NoLoop);
    EXPECT_EQ(second.inliers.size(), 0u);
    EXPECT_LT(second.numMatches, report.numMatches);
    // A candidate left over from the first call would carry reference keyframe 10, so this loop
    // fails if candidatesMap is not emptied between two tests.
    for (const auto& entry : detector.candidatesMap)
        EXPECT_EQ(entry.second.meta().referenceKeyframeId, 11u) << "no candidate of the first test";
}

TEST(LoopDetector, TheSimilarityVerificationFindsTheSameLoop) {
    LoopScene s;
    const SceneKeyframe k = s.revisit(10, viewAt(Vec3F(0.05f, 0.02f, 0.1f), Vec3F(0.0f, 0.04f, 0.0f)));
    LoopDetector detector;
    detector.cfg.verifyWithThreePointPose = false;
    std::mt19937 seeded(3);
    // Replaces the random source with a seeded one so that the sampling repeats from run to run.
    // The result lies in 0..RAND_MAX, as with rand(); the sum is done in unsigned because RAND_MAX
    // may be the largest int. The engine is captured by reference and must be alive whenever the
    // detector draws from it.
    detector.absoluteOrientation.random = [&seeded] { return int(seeded() % (unsigned(RAND_MAX) + 1u)); };
    ILoopDetector::Report report;
    report.resetForTest();
    const AR::CV::RollingShutterCorrector<float> corrector;
    detector.testKeyframe("map", s.input(k), s.set, corrector, report);
    ASSERT_EQ(report.status, ILoopDetector::LoopFound) << report.numMatches << " " << report.numInliers;
    // The similarity carries the database points onto the reference points: T, scale 1.
    EXPECT_NEAR(report.scale, 1.0f, 0.01f);
    EXPECT_LT(angleBetween(report.loopTransform, s.T), 0.5f * 3.14159f / 180.0f);
    EXPECT_LT(AR::Math::length(report.loopTransform.translation() - s.T.translation()), 0.02f);
    EXPECT_GT(report.matches.size(), 70u);
    for (const auto& c : report.inliers) {
        // No extra features appear among the inliers of this path: their keyframe id stays 0 and
        // they pair two different ids.
        EXPECT_EQ(c.meta().keyframeId, 0u);
        EXPECT_NE(c.obj(), c.img());
    }
}

TEST(LoopDetector, MissingTargetsAndKeyframesStopTheTest) {
    LoopScene s;
    LoopDetector detector;
    const AR::CV::RollingShutterCorrector<float> corrector;
    ILoopDetector::LoopDetectorTestKeyframeInput in;
    in.keyframeIds.push_back(2);
    in.keyframeIds.push_back(99);
    in.primaryKeyframeId = 2;
    // passed is the number of ids expected in referenceKeyframeIds when the test stops: {2, 99}
    // records 2 and then fails on 99, giving 1, while an unknown map stops before the first id.
    struct Case {
        const char* map;
        std::vector<uint16_t> ids;
        uint8_t status;
        size_t passed;
    };
    // An empty keyframe of the target.
    s.target->addKeyframe(50, Pose(), nullptr, Relocator::CameraImage(), {}, 0, 0);
    const Case cases[] = {{"other", {2}, ILoopDetector::NoTarget, 0},
                          {"map", {2, 99}, ILoopDetector::KeyframeNotFound, 1},
                          {"map", {50}, ILoopDetector::KeyframeEmpty, 0}};
    for (const Case& c : cases) {
        in.keyframeIds.clear();
        for (uint16_t id : c.ids)
            in.keyframeIds.push_back(id);
        ILoopDetector::Report report;
        report.resetForTest();
        detector.testKeyframe(c.map, in, s.set, corrector, report);
        EXPECT_EQ(report.status, c.status) << c.map;
        EXPECT_EQ(report.referenceKeyframeIds.size(), c.passed);
        // The primary id comes from the input even when the test stops early, so it is 2 also in
        // the case that lists only keyframe 50.
        EXPECT_EQ(report.primaryKeyframeId, 2u);
        EXPECT_EQ(report.numMatches, 0xFFFFFFFFu) << "left as the caller set it";
        EXPECT_EQ(report.numInliers, 0xFFFFFFFFu);
        EXPECT_EQ(report.scale, -1.0f);
    }
    // No keyframe ids at all: no candidates, no loop.
    in.keyframeIds.clear();
    ILoopDetector::Report report;
    report.resetForTest();
    // Unlike the early stops above, an empty id list runs through to the final report, so
    // numMatches becomes 0 instead of keeping its marker.
    detector.testKeyframe("map", in, s.set, corrector, report);
    EXPECT_EQ(report.status, ILoopDetector::NoLoop);
    EXPECT_EQ(report.numMatches, 0u);
}

TEST(LoopDetector, TooFewCandidatesAreNoLoop) {
    LoopDetector detector;
    FeatureDB d, q;
    // The keys differ in i, so 69 separate entries arise although they share the same two
    // features; only their number matters here.
    for (uint32_t i = 0; i < 69; ++i)
        detector.candidatesMap.insert(std::make_pair(LoopDetector::CandidateKey{1, 0, i, i + 100},
                                                     LoopDetector::Candidate(&d, &q, {})));
    ILoopDetector::Report report;
    report.resetForTest();
    ILoopDetector::LoopDetectorTestKeyframeInput in;
    LogCapture log(AR::Common::Logger::INFO);
    // Null is enough here, and in the second verification below, because the count check ends the
    // run before these arguments matter.
    EXPECT_FALSE(detector.verifyCorrespondencesUsingThreePointPose(nullptr, in, report));
    EXPECT_TRUE(log.contains("Found too few (69) matches"));
    detector.createReport(false, report);
    EXPECT_EQ(report.status, ILoopDetector::NoLoop);
    EXPECT_EQ(report.numMatches, 69u);
    EXPECT_EQ(report.numInliers, 0u);
    EXPECT_FALSE(detector.verifyCorrespondencesUsingAbsoluteOrientiation(nullptr, nullptr, nullptr, report));
    EXPECT_TRUE(log.contains("LoopDetector::verifyCorrespondencesUsingAbsoluteOrientiation(): Found too few (69) matches"));
}

// Three keyframes see point 7 with slightly different descriptors, so reference point 9 gets three
// matches that merge into one candidate for the pair (7, 9) with a matchCount of 3.
TEST(LoopDetector, MatchesOfOnePairMergeAndSkipRulesHold) {
    // One database point (7) in three keyframes, a reference point (9) like it.
    FeatureSet set{Relocator::Config_Vesk::Config_Relocator()};
    ASSERT_TRUE(set.loadTree());
    Target* target = set.addTarget(TargetIdentifier(0, 1), "map");
    set.activateTarget(TargetIdentifier(0, 1));
    // Adds a keyframe with a single feature; the tilt in component 2 turns its direction a little
    // away from the shared (100, 40). The returned pointer is still used after addKeyframe, so the
    // object must stay alive there.
    auto keyframeWith = [&](uint16_t id, uint32_t point, int tilt) {
        auto* k = new Relocator::Keyframe();
        k->keyframeId = id;
        FeatureDB f = RelocatorTesting::featureWith({{0, 100}, {1, 40}, {2, tilt}});
        f.mapPointId = point;
        k->features.push_back(f);
        target->addKeyframe(id, k);
        return k;
    };
    for (uint16_t id : {1, 2, 3})
        keyframeWith(id, 7, int(id));
    keyframeWith(4, 9, 0); // the same point on both sides: no pair
    set.deactivateTarget(TargetIdentifier(0, 1));
    set.activateTarget(TargetIdentifier(0, 1));
    Relocator::Keyframe* reference = keyframeWith(10, 9, 2);
    set.deactivateTarget(TargetIdentifier(0, 1));
    set.activateTarget(TargetIdentifier(0, 1));
    LoopDetector detector;
    detector.cfg.useExtraFeatures = false;
    AR::Common::FlatSet<uint16_t> ignored;
    // The reference keyframe lies in the same target and would match itself perfectly, yet neither
    // it nor keyframe 4 counts, as both carry point 9. The result counts matches, not candidates:
    // 3 here against a map of 1.
    EXPECT_EQ(detector.matchKeyframeFeatures(reference, ignored, set), 3u);
    ASSERT_EQ(detector.candidatesMap.size(), 1u);
    const auto& candidate = detector.candidatesMap.begin()->second;
    EXPECT_EQ(candidate.meta().matchCount, 3u);
    EXPECT_EQ(candidate.img(), &reference->features[0]);
    EXPECT_EQ(candidate.meta().isExtraFeature, 0);
    // Ignored keyframes take no part.
    detector.candidatesMap.clear();
    ignored.insert(1);
    ignored.insert(2);
    EXPECT_EQ(detector.matchKeyframeFeatures(reference, ignored, set), 1u);
    ignored.insert(3);
    // No clear precedes this call, so the 0 is the number of this call's own matches and not the
    // size of candidatesMap.
    EXPECT_EQ(detector.matchKeyframeFeatures(reference, ignored, set), 0u) << "every match skipped";
}

// Coverage from extra-feature inliers at chosen pixels of a 640 x 480 keyframe.
struct CoverageScene {
    LoopDetector detector;
    std::vector<std::unique_ptr<Relocator::Keyframe>> keyframes;
    std::vector<FeatureDB> pixels;
    std::vector<LoopDetector::Candidate> candidates;

    // Replaces the scene with one keyframe per (width, height), with ids from 1 and four inliers
    // at the corners of a rectangle that starts at pixel (10, 10). The camera has zero distortion,
    // so the covered share is width * height / 307200. previousKeyframeCoverage is left alone and
    // carries over to the next check unless a test sets it.
    void setRectangles(const std::vector<std::pair<int, int>>& sizes) {
        // The detector's containers hold pointers into the scene's own vectors, so they are
        // emptied before those.
        detector.referenceKeyframes.clear();
        detector.tppPointCorrespondences.clear();
        detector.bestInliers.clear();
        keyframes.clear();
        pixels.clear();
        candidates.clear();
        // The loop stores addresses of elements in pixels and candidates. Reserving four per
        // keyframe keeps push_back from moving them, which would leave those pointers dangling.
        pixels.reserve(4 * sizes.size());
        candidates.reserve(4 * sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            keyframes.push_back(std::make_unique<Relocator::Keyframe>());
            keyframes.back()->keyframeId = uint16_t(k + 1);
            keyframes.back()->camera = RelocatorTesting::distortedCamera(450.0f, 0.0f);
            detector.referenceKeyframes[uint16_t(k + 1)] = keyframes.back().get();
            const int w = sizes[k].first, h = sizes[k].second;
            for (const auto& corner : {std::make_pair(0, 0), std::make_pair(w, 0), std::make_pair(w, h), std::make_pair(0, h)}) {
                FeatureDB f;
                f.x = uint16_t(10 + corner.first);
                f.y = uint16_t(10 + corner.second);
                pixels.push_back(f);
                LoopDetector::LoopDetectCorrInfo info;
                info.isExtraFeature = 1;
                info.referenceKeyframeId = uint16_t(k + 1);
                candidates.push_back(LoopDetector::Candidate(nullptr, &pixels.back(), info));
                LoopDetector::TPPCorrespondence c;
                c.meta().candidate = &candidates.back();
                // The current size is the index that the next correspondence will get, so this
                // line has to come before its push_back.
                detector.bestInliers.push_back(detector.tppPointCorrespondences.size());
                detector.tppPointCorrespondences.push_back(c);
            }
        }
        // The view is taken after the last push_back, since growth may move the storage it refers
        // to.
        detector.bestComponent = AR::Common::ArrayView<LoopDetector::TPPCorrespondence>(
            detector.tppPointCorrespondences.data(), detector.tppPointCorrespondences.size());
    }
};

TEST(LoopDetector, CoverageComparisonsAreStrict) {
    CoverageScene s;
    const AR::CV::RollingShutterCorrector<float> corrector;
    // 640 x 480 = 307200 pixels: 0.35 is 384 x 280, 0.4 is 384 x 320, 0.5 is 480 x 320.
    s.setRectangles({{384, 280}, {384, 320}});
    EXPECT_TRUE(s.detector.checkProjectedArea(corrector)) << "two keyframes above 0.3";
    EXPECT_EQ(s.detector.previousKeyframeCoverage, 0.0f);
    s.setRectangles({{384, 360}}); // 0.45
    EXPECT_FALSE(s.detector.checkProjectedArea(corrector));
    // A lone 138240 / 307200 = 0.45 fails but is remembered. That lets the 0.31 of the next call
    // pass, and the success sets the memory back to 0.
    EXPECT_FLOAT_EQ(s.detector.previousKeyframeCoverage, 0.45f);
    s.setRectangles({{384, 248}}); // 0.31
    EXPECT_TRUE(s.detector.checkProjectedArea(corrector)) << "a near miss before";
    EXPECT_EQ(s.detector.previousKeyframeCoverage, 0.0f);
    s.setRectangles({{480, 320}});
    EXPECT_FALSE(s.detector.checkProjectedArea(corrector)) << "exactly 0.5 is not above it";
    // Starts from 0 again so that the checks below depend on the 0.3 rectangle alone and not on
    // the cases before.
    s.detector.previousKeyframeCoverage = 0.0f;
    s.setRectangles({{384, 240}}); // exactly 0.3
    EXPECT_FALSE(s.detector.checkProjectedArea(corrector));
    EXPECT_EQ(s.detector.previousKeyframeCoverage, 0.0f) << "0.3 does not count";
    EXPECT_FALSE(s.detector.checkProjectedAreaLegacy(s.keyframes[0].get(), s.keyframes[0]->camera, corrector));
    EXPECT_FLOAT_EQ(s.detector.previousKeyframeCoverage, 0.3f) << "the legacy check keeps it";
    // Three inliers of one keyframe give no area.
    s.setRectangles({{600, 460}});
    // The full rectangle covers 276000 / 307200, about 0.9; without its last corner only three
    // points remain and even this size fails.
    s.detector.bestInliers.pop_back();
    s.detector.previousKeyframeCoverage = 0.0f;
    EXPECT_FALSE(s.detector.checkProjectedArea(corrector));
}

// A verified loop needs 25 inliers: with 24 the report says no loop and keeps
// the caller's inlier list; with 25 it lists them by their map-point ids.
TEST(LoopDetector, ALoopNeedsTwentyFiveInliers) {
    std::vector<FeatureDB> database(25), reference(25);
    std::vector<LoopDetector::Candidate> candidates;
    for (uint32_t i = 0; i < 25; ++i) {
        database[i].mapPointId = 1000 + i;
        reference[i].mapPointId = 2000 + i;
    }
    for (uint32_t i = 0; i < 25; ++i)
        candidates.push_back(LoopDetector::Candidate(&database[i], &reference[i], {}));
    for (uint32_t inliers : {24u, 25u}) {
        SCOPED_TRACE(inliers);
        LoopDetector detector;
        detector.cfg.verifyWithThreePointPose = false;
        for (uint32_t i = 0; i < 25; ++i)
            detector.candidatesVector.push_back(&candidates[i]);
        // Inliers are indices into candidatesVector, stored backwards from 24. The first report
        // entry must therefore be candidate 24 with ids 1024 and 2024, and the last one candidate
        // 0 with 1000.
        for (uint32_t i = 0; i < inliers; ++i)
            detector.absoluteOrientation.mInliers.push_back(24 - i);
        ILoopDetector::Report report;
        report.resetForTest();
        // A marker entry: with 24 inliers it must survive, with 25 it must be replaced, as the
        // size is then 25 and not 26.
        report.inliers.push_back(ILoopDetector::ReportCorrespondence(7, 7, {}));
        // Even with true passed in, the inlier count decides: 24 gives NoLoop, although numInliers
        // still reports the 24.
        detector.createReport(true, report);
        EXPECT_EQ(report.numInliers, inliers);
        if (inliers < 25) {
            EXPECT_EQ(report.status, ILoopDetector::NoLoop);
            ASSERT_EQ(report.inliers.size(), 1u) << "left as the caller set it";
            continue;
        }
        EXPECT_EQ(report.status, ILoopDetector::LoopFound);
        ASSERT_EQ(report.inliers.size(), 25u);
        EXPECT_EQ(report.inliers[0].obj(), 1024u) << "in inlier order";
        EXPECT_EQ(report.inliers[0].img(), 2024u);
        EXPECT_EQ(report.inliers[24].obj(), 1000u);
    }
}

// The first call of guidedSampleCount fixes its value for the process, so the test resets it
// before, between and after its checks; the last reset keeps later tests from seeing 120.
TEST(LoopDetector, GuidedSamplesAreAtLeastAnEighthOfTheRun) {
    LoopDetector::resetGuidedSampleCount();
    EXPECT_EQ(LoopDetector::guidedSampleCount(1), 60u);
    EXPECT_EQ(LoopDetector::guidedSampleCount(2), 60u) << "set once per process";
    struct Case {
        size_t n, g;
    };
    // The pool is the larger of 60 and n / 8, but no more than n: 100 / 8 is 12, so 60 holds; 1000
    // / 8 gives 125; with n = 40 it stops at 40.
    for (const Case& c : {Case{100, 60}, Case{1000, 125}, Case{40, 40}})
        EXPECT_EQ(LoopDetector::guidedPool(c.n, 60), c.g) << c.n;
    LoopDetector::resetGuidedSampleCount();
    EXPECT_EQ(LoopDetector::guidedSampleCount(2), 120u);
    LoopDetector::resetGuidedSampleCount();
}

} // namespace
