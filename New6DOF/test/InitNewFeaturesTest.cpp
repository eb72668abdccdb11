/*
 * Exercises the creation of new map point candidates, first by stereo matching along epipolar
 * lines and then by guessing a depth for single-camera features. Rig projects known points into
 * its cameras and scripts the match strength between chosen descriptors, so each outcome follows
 * from geometry and numbers set in the test. Lower strengths are better matches. Candidates
 * collect in a list that also remembers which descriptors are spoken for, and one test carries
 * them on into a keyframe as map features. Descriptors accumulate in the fixture during a test, so
 * the order of observations matters.
 */
#include "New6DOF/InitNewFeatures.h"

#include "New6DOF/Keyframe.h"
#include "New6DOF/MapFeature.h"
#include "MapFixture.h"
#include "ScriptedDescriptor.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;


// Shared state for the tests: observe fills feat, the matchers read it, and results land in
// candidates and stats. Strengths are keyed by raw descriptor address, so the descriptors must
// stay alive, which feat ensures for those added by observe.
struct Rig : ::testing::Test {
    SyntheticMap map; // cam1 0.1 to the right, fx 512, no distortion
    New6DOFParams params; // threshold 6, ratio 0.3
    KeyframePtr kf = std::make_shared<Keyframe>(1);
    ExtractedFeat feat;
    NewMapPointCandidates candidates;
    TrackerCoreDebugInfo debug;
    TrackerCoreStatistics stats{params, "", "t"};

    ExtractedFeatOneFrame& cam(int c) { return feat.featuresAllFrames[map.cameras[uint32_t(c)].getCamId()]; }
    // Projects a rig point into camera c and stores a descriptor there. A point at (0.3, -0.2, 1)
    // in that camera's own frame gives ideal coordinates (0.3, -0.2) and pixel (473.6, 137.6). The
    // default info of 400 has determinant 160000, too low for the mono stage, so a test that wants
    // mono candidates must raise it.
    std::shared_ptr<Scripted> observe(int c, const V3& inRig, float info = 400) {
        const auto& camera = map.cameras[uint32_t(c)];
        const V3 q = camera.getCamReferenceToLocal() * inRig;
        PointWithSqrtInfo loc;
        loc.cam = V2(q(0) / q(2), q(1) / q(2));
        loc.pix = V2(512 * loc.cam(0) + 320, 512 * loc.cam(1) + 240);
        loc.frameId.camId = camera.getCamId();
        loc.frameId.timestamp = 1;
        loc.sqrtInfo = AR::Math::Matrix22F(info, 0, 0, info);
        auto d = std::make_shared<Scripted>(loc, kf, 10.0f);
        cam(c).descriptors.push_back(d);
        return d;
    }
    // Made anew on each call, so changes a test has made to params are picked up.
    StereoMatchNewFeatures matcher() const { return StereoMatchNewFeatures(params.stereoMatchThreshold(), params, map.cameras); }
};

TEST_F(Rig, StereoTriangulatesKnownPointsWithinOnePercent) {
    std::vector<V3> points = {V3(0.3f, -0.2f, 1.0f), V3(-0.4f, 0.1f, 2.5f), V3(0.05f, 0.3f, 4.0f)};
    std::vector<std::shared_ptr<Scripted>> left;
    for (const V3& X : points) {
        left.push_back(observe(0, X));
        auto right = observe(1, X);
        // The score is scripted on the left descriptor alone, since matching runs from the first
        // camera to the second.
        left.back()->strengths[right.get()] = 2.0f;
    }
    EXPECT_TRUE(matcher().stereoMatch(cam(0), map.cameras[0], cam(1), map.cameras[1], candidates, debug, stats));
    ASSERT_EQ(candidates.candidates.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const NewMapPointCandidate& c = candidates.candidates[i];
        EXPECT_NEAR(c.position(2), points[i](2), 0.01f * points[i](2));
        // The sideways tolerance also scales with depth, because an error in depth moves the point
        // along its ray.
        EXPECT_NEAR(c.position(0), points[i](0), 0.01f * points[i](2));
        EXPECT_EQ(c.score, 2.0f);
        ASSERT_EQ(c.descriptors.size(), 2u);
        EXPECT_EQ(c.descriptors[0], left[i]);
        EXPECT_TRUE(candidates.alreadySelected(c.descriptors[1]));
    }
    EXPECT_EQ(stats.performanceStats.getTotal("NewStereo-Success").last, 3.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("NewStereo-Added").last, 3.0f);
}

TEST_F(Rig, EachStatus) {
    using S = StereoMatchNewFeatures;
    const S m = matcher();
    // Matches one descriptor of camera 0 against everything observed in camera 1 so far. Partners
    // from earlier cases stay in the list, so new cases need points that keep clear of the earlier
    // epipolar lines.
    const auto run = [&](const std::shared_ptr<Scripted>& d) {
        return m.stereoMatchOneFeature(d, map.cameras[0], cam(1), map.cameras[1], candidates, nullptr);
    };
    // Rays outside the other camera's model at both depths.
    auto outside = observe(0, V3(0, 0, 1));
    PointWithSqrtInfo far = outside->getLocation();
    far.cam = V2(1e4f, 0);
    auto outsideDesc = std::make_shared<Scripted>(far, kf, 10.0f);
    EXPECT_EQ(run(outsideDesc), S::OUTSIDE_OVERLAP);
    // Nothing in the band.
    auto lonely = observe(0, V3(0.2f, 0.25f, 2.0f));
    // Camera 1 has no descriptors yet at this point; moving this case below the others would
    // weaken it.
    EXPECT_EQ(run(lonely), S::NO_FEATURES);
    // Too weak.
    auto weak = observe(0, V3(-0.3f, -0.2f, 2.0f));
    // 7 lies above the threshold of 6, so the partner is found on the line but rejected.
    weak->strengths[observe(1, V3(-0.3f, -0.2f, 2.0f)).get()] = 7.0f;
    EXPECT_EQ(run(weak), S::NO_STRONG_MATCHES);
    // Two close scores on one epipolar line: 2 and 2.4 (not above 2.6).
    auto pair = observe(0, V3(0.1f, -0.3f, 2.0f));
    // With ratio 0.3 the runner-up must score above 2 * 1.3 = 2.6 to leave the best match
    // unambiguous.
    pair->strengths[observe(1, V3(0.1f, -0.3f, 2.0f)).get()] = 2.0f;
    pair->strengths[observe(1, V3(0.15f, -0.45f, 3.0f)).get()] = 2.4f; // the same ray, deeper
    EXPECT_EQ(run(pair), S::AMBIGUOUS);
    // The partner is a ray parallel to the first: the point at infinity.
    auto parallel = observe(0, V3(0.4f, 0.4f, 2.0f));
    PointWithSqrtInfo inf = parallel->getLocation();
    inf.frameId.camId = map.cameras[1].getCamId();
    // Built by hand because observe projects points at a finite depth, whereas this one needs the
    // same ideal coordinates in both cameras.
    auto atInfinity = std::make_shared<Scripted>(inf, kf, 10.0f);
    cam(1).descriptors.push_back(atInfinity);
    parallel->strengths[atInfinity.get()] = 1.0f;
    EXPECT_EQ(run(parallel), S::TRIG_FAILED);
    // The best match belongs to an earlier candidate.
    auto taken = observe(0, V3(-0.1f, 0.35f, 1.5f));
    auto partner = observe(1, V3(-0.1f, 0.35f, 1.5f));
    taken->strengths[partner.get()] = 1.0f;
    // Marks the partner as used without creating a candidate for it.
    candidates.addAmbigFeat(partner);
    EXPECT_EQ(run(taken), S::TOP_ALREADY_ASSIGNED);
    // The feature that lost its partner is marked too, so later stages will not pick it up.
    EXPECT_TRUE(candidates.alreadySelected(taken));
    // A single candidate at the threshold: accepted without the ambiguity test.
    auto exact = observe(0, V3(0.35f, 0.0f, 1.2f));
    // Equal to the threshold still passes; only a larger score is too weak.
    exact->strengths[observe(1, V3(0.35f, 0.0f, 1.2f)).get()] = 6.0f;
    EXPECT_EQ(run(exact), S::SUCCESS);
}

TEST_F(Rig, OnlyTheFarEndValidExtendsThroughTheReflection) {
    const StereoMatchNewFeatures m = matcher();
    auto d = observe(0, V3(0.1f, 0.05f, 2.0f));
    // Camera 2 sits 0.3 in front of camera 1: the near end lies behind it.
    const OptimizablePose c1ToC2(AR::Math::SO3<float>(), V3(0.05f, 0.0f, -0.3f));
    StereoMatchNewFeatures::Segment seg;
    SFType band = 0;
    ASSERT_TRUE(m.setupEpipolarLine(c1ToC2, map.cameras[1], d, seg, band));
    const V2 x = d->getLocation().cam;
    // Ideal coordinates in camera 2 of the point at depth z on the descriptor's ray. Depth 1000
    // stands for the far end and depth 2 for the extra sample used when the near end cannot be
    // projected.
    const auto idealAt = [&](float z) {
        const V3 p = c1ToC2 * V3(x(0) * z, x(1) * z, z);
        return V2(p(0) / p(2), p(1) / p(2));
    };
    const V2 farEnd = idealAt(1000.0f), third = idealAt(2.0f);
    EXPECT_NEAR(seg[1](0), farEnd(0), 1e-6f);
    // The near end is replaced by mirroring the far end through the depth 2 sample. With x(0) =
    // 0.05 the sample is 0.15 / 1.7 = 0.0882 and the far end 0.0501, so the segment starts at
    // about 0.1264.
    EXPECT_NEAR(seg[0](0), 2 * third(0) - farEnd(0), 1e-5f);
    EXPECT_NEAR(seg[0](1), 2 * third(1) - farEnd(1), 1e-5f);
    StereoMatchNewFeatures::Segment shortPiece;
    shortPiece.push_back(third);
    shortPiece.push_back(farEnd);
    // The band width comes from the piece between the two valid projections, not from the extended
    // segment, hence the exact comparison.
    EXPECT_EQ(band, m.calculateIdealEpipolarError(shortPiece, map.cameras[1]));
    EXPECT_NEAR(band, 2.0f / 512.0f, 1e-4f); // 2 pixels of a linear camera
}

TEST_F(Rig, WorkingRule) {
    // Seven failures without a success make the matcher report that stereo is not working.
    for (int i = 0; i < 7; ++i) observe(0, V3(-0.4f + 0.1f * i, 0.2f, 2.0f)); // no partners
    EXPECT_FALSE(matcher().stereoMatch(cam(0), map.cameras[0], cam(1), map.cameras[1], candidates, debug, stats));
    auto d = observe(0, V3(0.3f, -0.3f, 2.0f));
    d->strengths[observe(1, V3(0.3f, -0.3f, 2.0f)).get()] = 1.0f;
    // One success among eight features is enough to turn the answer to true. The seven unmatched
    // features are tried again: their ideal y is 0.1 while the only partner sits at -0.15, so with
    // the cameras side by side it stays off their lines and they count as NoFeatures.
    EXPECT_TRUE(matcher().stereoMatch(cam(0), map.cameras[0], cam(1), map.cameras[1], candidates, debug, stats));
    EXPECT_EQ(stats.performanceStats.getTotal("NewStereo-StereoIsWorking").last, 1.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("NewStereo-NoFeatures").last, 7.0f);
}

TEST_F(Rig, MonoDepthsThresholdAndCut) {
    // A rig of one camera leaves no pair to match, so all candidates come from the mono stage.
    Cameras one = map.cameras.selectCameras(map.cameras[0].getCamId());
    SimpleInitFeatures init(params, one);
    // Smallest determinant of sqrtInfo the mono stage accepts, about 235844. An info of 600 gives
    // 360000 and passes.
    const float threshold = 0.65f * (512.0f / 0.85f) * (512.0f / 0.85f);
    std::vector<DescriptorPtr> ds;
    for (int i = 0; i < 10; ++i) {
        auto d = observe(0, V3(-0.4f + 0.08f * i, 0.1f, 2.0f));
        PointWithSqrtInfo loc = d->getLocation();
        // diag(threshold, 1) has a determinant of exactly the threshold, which shows that equality
        // is accepted.
        loc.sqrtInfo = AR::Math::Matrix22F(i == 0 ? threshold : 600.0f, 0, 0, i == 0 ? 1.0f : 600.0f);
        d->setLocation(loc);
        ds.push_back(d);
    }
    auto poor = observe(0, V3(0.4f, 0.4f, 2.0f), 400.0f); // 160000 < threshold
    EXPECT_FALSE(matcher().params.Map.targetAssignedFeatures <= 25);
    init.makeNewFeatureCandidates(25, feat, candidates, debug, stats);
    // monoTarget 30 - 25 tracked: five mono candidates, the first at threshold.
    ASSERT_EQ(candidates.candidates.size(), 5u);
    EXPECT_EQ(candidates.candidates[0].descriptors[0], ds[0]);
    // The score is the negated determinant, so better measured features score lower. This one is
    // the weakest of the ten and still comes first: candidates keep extraction order and are not
    // sorted before the cut.
    EXPECT_EQ(candidates.candidates[0].score, -threshold);
    // 5489 is the default seed of std::mt19937, so this engine replays the draws of a freshly
    // built SimpleInitFeatures.
    std::mt19937 reference(5489u);
    for (size_t i = 0; i < 5; ++i) {
        // Maps a 32-bit draw to a depth between 0.5 and 2. The first draw is about 0.8147 of the
        // range, giving 0.5 + 1.5 * 0.8147 = 1.722.
        const float depth = 0.5f + 1.5f * float(reference()) / 4294967296.0f;
        EXPECT_FLOAT_EQ(candidates.candidates[i].position(2), depth) << i;
    }
    EXPECT_NEAR(candidates.candidates[0].position(2), 1.7220855f, 1e-6f);
    EXPECT_FALSE(candidates.alreadySelected(poor));
    EXPECT_TRUE(candidates.alreadySelected(ds[9])); // cut, still spoken for
    EXPECT_EQ(stats.performanceStats.getTotal("NewStereoFeat").last, 0.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("NewMonoFeat").last, 5.0f);
    // The engine runs on: the next frame's first depth is the eleventh draw.
    for (int i = 5; i < 10; ++i) reference();
    NewMapPointCandidates next;
    auto fresh = observe(0, V3(0.0f, -0.2f, 1.0f), 600.0f);
    init.makeNewFeatureCandidates(25, feat, next, debug, stats);
    ASSERT_FALSE(next.candidates.empty());
    EXPECT_FLOAT_EQ(next.candidates[0].position(2), 0.5f + 1.5f * float(reference()) / 4294967296.0f);
    // Enough tracked: nothing at all, not even statistics.
    const size_t samples = size_t(stats.performanceStats.getTotal("NewMonoFeat").count);
    NewMapPointCandidates none;
    init.makeNewFeatureCandidates(50, feat, none, debug, stats);
    EXPECT_TRUE(none.candidates.empty());
    EXPECT_EQ(size_t(stats.performanceStats.getTotal("NewMonoFeat").count), samples);
}

TEST_F(Rig, StereoFirstThenTheCoreTurnsCandidatesIntoMapFeatures) {
    // The target must exceed the 40 tracked features passed below, or no stage would run.
    params.Map.targetAssignedFeatures = 50;
    SimpleInitFeatures init(params, map.cameras);
    auto l = observe(0, V3(0.2f, 0.1f, 2.0f), 500.0f);
    auto r = observe(1, V3(0.2f, 0.1f, 2.0f), 300.0f);
    l->strengths[r.get()] = 1.0f;
    init.makeNewFeatureCandidates(40, feat, candidates, debug, stats);
    ASSERT_EQ(candidates.candidates.size(), 1u); // 40 tracked: above monoTarget, no mono stage
    Keyframe keyframe(1);
    // The inverse of a shift by +1 along z, so a point 2 in front of the keyframe lies at z = 3 in
    // the frame checked below.
    keyframe.pose_s = OptimizablePose(AR::Math::SO3<float>(), V3(0.0f, 0.0f, 1.0f)).inverse();
    keyframe.initNewMapPoints(map.cameras, params, candidates, 10, debug, stats);
    ASSERT_EQ(keyframe.anchoredMapFeatures.size(), 1u);
    const MapFeaturePtr& f = keyframe.anchoredMapFeatures[0];
    EXPECT_EQ(f->getDescriptorPtr(), l); // the better-measured descriptor
    EXPECT_NEAR(f->getLocation_s(false)(2), 3.0f, 0.03f);
    EXPECT_EQ(l->getAssignmentStatus(), AssignmentStatus::ASSIGNED);
    EXPECT_EQ(r->getAssignmentStatus(), AssignmentStatus::ASSIGNED);
    EXPECT_GE(f->getId(), 0);
}

TEST(Candidates, ListEdges) {
    const NewMapPointCandidate empty;
    // Infinity is worse than any real score, since lower is better.
    EXPECT_EQ(empty.score, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(empty.descriptors.empty());
    EXPECT_EQ(empty.position(2), 0.0f);
    PointWithSqrtInfo a, b;
    a.sqrtInfo = AR::Math::Matrix22F(2, 0, 0, 2);
    // Both matrices have determinant 4, which makes the comparison below a tie.
    b.sqrtInfo = AR::Math::Matrix22F(4, 0, 0, 1);
    auto da = std::make_shared<NCCDescriptor>(a, nullptr), db = std::make_shared<NCCDescriptor>(b, nullptr);
    NewMapPointCandidate c;
    c.descriptors.push_back(da);
    EXPECT_EQ(c.bestMapFeatDescriptor(), da);
    c.descriptors.push_back(db);
    EXPECT_EQ(c.bestMapFeatDescriptor(), da); // a tie keeps the first
    NewMapPointCandidates list;
    list.addCandidate(c);
    LogCapture log(Logger::ERROR);
    // Adding the same candidate again is reported once per descriptor, hence two messages. The
    // candidate is still appended, while the set of selected descriptors does not grow.
    list.addCandidate(c);
    EXPECT_EQ(log.count("!alreadySelected(desc)"), 2u);
    EXPECT_EQ(list.candidates.size(), 2u);
    EXPECT_EQ(list.selectedDescriptors.size(), 2u);
    auto other = std::make_shared<NCCDescriptor>(a, nullptr);
    list.addAmbigFeat(other);
    EXPECT_TRUE(list.alreadySelected(other));
    EXPECT_EQ(list.candidates.size(), 2u);
}

TEST_F(Rig, ANonEmptyListOnEntryIsReported) {
    SimpleInitFeatures init(params, map.cameras);
    NewMapPointCandidates leftOver;
    leftOver.addCandidate(NewMapPointCandidate());
    LogCapture log(Logger::ERROR);
    // feat is empty here, so the report comes from the entry check and not from matching.
    init.makeNewFeatureCandidates(0, feat, leftOver, debug, stats);
    EXPECT_TRUE(log.contains("candidateMapPoints.candidates.size()==0"));
}

} // namespace
