/*
 * Checks how SimpleCorrespondenceFinder pairs a frame's descriptors with predicted map features,
 * and how it drops stereo observations whose two rays do not agree. The Decisions tests script the
 * match strength of chosen pairs, run the finder on one camera and read the result from assignment
 * states, feature trajectories and counters. The Epipolar tests project known points through the
 * synthetic two-camera rig and then disturb a ray or a pixel. Features, descriptors and strengths
 * have to be in place before the finder runs, and the statistics object keeps its samples from one
 * run to the next.
 */
#include "New6DOF/CorrespondenceFinder.h"

#include "New6DOF/MapFeature.h"
#include "MapFixture.h"
#include "ScriptedDescriptor.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;


// The map features are anchored at time 1 and the frame's descriptors belong to time 100, so a
// trajectory entry at 100 can only come from an assignment made by the finder.
struct Decisions : ::testing::Test {
    SyntheticMap map;
    New6DOFParams params; // relocaliser descriptors: threshold 6, ratio 0.3
    KeyframePtr frameKf = std::make_shared<Keyframe>(100);
    KeyframePtr anchor = map.addKeyframe(1);
    SimpleVisibleFeatureSet visible;
    ExtractedFeatOneFrame frame;
    TrackerCoreStatistics stats{params, "", "t"};

    // The normalised position must agree with the pixel under the rig's focal length 512 and
    // centre (320, 240): pixel (100, 200) becomes (-0.43, -0.078).
    PointWithSqrtInfo at(float x, float y, const KeyframePtr& kf) const {
        PointWithSqrtInfo p;
        p.pix = V2(x, y);
        p.cam = V2((x - 320) / 512, (y - 240) / 512);
        p.frameId.timestamp = kf->getTimeStamp();
        p.frameId.camId = map.cameras[0].getCamId();
        p.sqrtInfo = AR::Math::Matrix22F(400, 0, 0, 400);
        return p;
    }
    // A map feature predicted at (x, 200) with a generous radius.
    MapFeaturePtr feature(float x) {
        auto ref = std::make_shared<Scripted>(at(x, 200, anchor), anchor, std::numeric_limits<float>::infinity());
        auto f = std::make_shared<MapFeature>(map.nextId++, V3(0, 0, 2), ref);
        f->assign(*anchor, ref->getLocation(), map.cameras);
        anchor->anchoredMapFeatures.push_back(f);
        // The radius of 80 decides who competes: a descriptor at 300 reaches the features at 300,
        // 310 and 320, while features 100 pixels away stay out of reach.
        visible.addFeature(VisibleFeature::make(f, V2(x, 200), map.cameras[0].getCamId(), 80.0f));
        return f;
    }
    DescriptorPtr descriptor(float x) {
        auto d = std::make_shared<Scripted>(at(x, 200, frameKf), frameKf, std::numeric_limits<float>::infinity());
        frame.descriptors.push_back(d);
        return d;
    }
    static void strength(const MapFeaturePtr& f, const DescriptorPtr& d, float s) {
        // Lower is better. The strength is kept in the map feature's own descriptor under the
        // address of the frame descriptor, so the feature must come from feature(), whose
        // descriptor is a Scripted; the cast does not check this.
        static_cast<Scripted&>(*f->getDescriptorPtr()).strengths[d.get()] = s;
    }
    void run() {
        // The finder is new for each run, but visible, frame and stats are not reset, so a second
        // run in one test meets the earlier features and descriptors again.
        SimpleCorrespondenceFinder finder(params);
        finder.findCorrespondencesToMapOneCam(map.cameras, visible, frame, nullptr, stats);
    }
};

TEST_F(Decisions, TheTableOfOutcomes) {
    const MapFeaturePtr A = feature(100), B = feature(200), C = feature(300), D = feature(310), E = feature(320),
                        G = feature(600);
    const DescriptorPtr lone = descriptor(700);   // nothing nearby
    const DescriptorPtr single = descriptor(100); // A only, 5
    // 5 is below the threshold of 6 and no rival is near, so this is the one clean assignment.
    strength(A, single, 5.0f);
    const DescriptorPtr twin1 = descriptor(200), twin2 = descriptor(201); // both to B: 3 and 3.5
    // The outcomes fit a ratio of 0.3 read as a 30 percent lead: 3 * 1.3 = 3.9 is more than 3.5,
    // so B cannot tell its two descriptors apart and both become ambiguous.
    strength(B, twin1, 3.0f);
    strength(B, twin2, 3.5f);
    const DescriptorPtr three = descriptor(300); // C 1, D 4, E 1.2
    // Here the rivals are map features. D at 4 is far enough behind C at 1, but E at 1.2 lies
    // within 1 * 1.3 = 1.3, which makes the descriptor ambiguous.
    strength(C, three, 1.0f);
    strength(D, three, 4.0f);
    strength(E, three, 1.2f);
    const DescriptorPtr weak = descriptor(600); // G at 8: never collected
    // Collection reaches up to 6 * 1.3 = 7.8. At 8 the pair is not even a candidate, so the
    // descriptor ends unassigned and not ambiguous.
    strength(G, weak, 8.0f);
    run();
    EXPECT_EQ(lone->getAssignmentStatus(), AssignmentStatus::UNASSIGNED);
    EXPECT_EQ(single->getAssignmentStatus(), AssignmentStatus::ASSIGNED);
    EXPECT_NE(A->getTrajectory().find(100), nullptr);
    EXPECT_EQ(twin1->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
    EXPECT_EQ(twin2->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
    EXPECT_EQ(three->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
    EXPECT_EQ(weak->getAssignmentStatus(), AssignmentStatus::UNASSIGNED);
    EXPECT_EQ(B->getTrajectory().find(100), nullptr);
    EXPECT_EQ(stats.performanceStats.getTotal("FeatAssignedToMap").last, 1.0f);
    // twin2 was marked while twin1 was decided: skipped, not counted.
    EXPECT_EQ(stats.performanceStats.getTotal("FeatWithAmbigAssigmentToMap").last, 2.0f);
    // These are lone and weak. With one assigned and two ambiguous that makes five outcomes for
    // six descriptors, the sixth being the skipped twin2.
    EXPECT_EQ(stats.performanceStats.getTotal("FeatNotAssignedToMap").last, 2.0f);
    EXPECT_EQ(size_t(stats.performanceStats.getTotal("NearbyMapFeat").count), 6u);
    EXPECT_EQ(size_t(stats.timingStats.getTotal("FindCorrToMap").count), 1u);
}

// A descriptor whose best map feature prefers another descriptor turns every
// descriptor under that feature ambiguous, one assigned earlier too; its
// observation stays.
TEST_F(Decisions, APreferredRivalSpreadsTheAmbiguity) {
    // G is 60 pixels from first and 30 from second, so both features are in reach of both
    // descriptors and only the scripted strengths decide.
    const MapFeaturePtr F = feature(100), G = feature(160);
    const DescriptorPtr first = descriptor(100), second = descriptor(130);
    strength(F, first, 1.0f);
    // Seen from second, F is a clear winner, since 2 * 1.3 = 2.6 is below the 5 of G. F however
    // has first at 1, so the preference is not mutual and second cannot take it.
    strength(F, second, 2.0f);
    strength(G, second, 5.0f);
    LogCapture log(Logger::INFO);
    run();
    EXPECT_TRUE(log.contains("is a different descriptor"));
    EXPECT_EQ(first->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
    EXPECT_EQ(second->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
    EXPECT_NE(F->getTrajectory().find(100), nullptr);
    EXPECT_EQ(stats.performanceStats.getTotal("FeatAssignedToMap").last, 1.0f); // counted when decided
    // The summary counts decisions as they were made: first stays in the assigned total although
    // its state was changed to ambiguous afterwards.
    EXPECT_TRUE(log.contains("Assign: 1 assigned, 1 ambiguous, 0 unassigned"));
}

TEST_F(Decisions, CandidatesAboveTheThresholdButCollectedAreAmbiguous) {
    const MapFeaturePtr F = feature(100);
    const DescriptorPtr d = descriptor(100);
    strength(F, d, 7.0f); // collected (below 7.8), above 6
    run();
    EXPECT_EQ(d->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
    // A strength of 100 would normally be dropped at collection and leave the descriptor
    // unassigned. With this switch it stays a candidate, fails the threshold and is reported as
    // ambiguous.
    params.Descriptor.keepAllMatchCandidates = true;
    // The new pair sits 300 pixels from the first one, so the descriptor left over from the first
    // run cannot compete with it.
    const MapFeaturePtr H = feature(400);
    const DescriptorPtr far = descriptor(400);
    strength(H, far, 100.0f);
    run();
    EXPECT_EQ(far->getAssignmentStatus(), AssignmentStatus::AMBIGUOUS);
}

// The rig: cam1 0.1 to the right of cam0, fx 512.
struct Epipolar : ::testing::Test {
    SyntheticMap map;
    New6DOFParams params;
    // Declared after params because members are initialised in declaration order and the finder is
    // constructed from params.
    SimpleCorrespondenceFinder finder{params};

    // Builds the measurement a camera would make of a point given in rig coordinates. The ray
    // (meas.cam) and the pixel (meas.pix) are filled separately so that a test can disturb one and
    // leave the other consistent. The timestamp is left for the caller to set where it matters.
    PointObsConstraint observe(int c, const V3& inRig) const {
        const auto& cam = map.cameras[uint32_t(c)];
        // The point has to lie in front of this camera, since the ray is formed by dividing by its
        // depth.
        const V3 q = cam.getCamReferenceToLocal() * inRig;
        PointObsConstraint o;
        o.meas.cam = V2(q(0) / q(2), q(1) / q(2));
        EXPECT_TRUE(cam.projectCameraToDevicePix(inRig, o.meas.pix));
        o.meas.frameId.camId = cam.getCamId();
        // A square-root information of 500 means a deviation of 1/500 in normalised units, about
        // one pixel at focal length 512.
        o.meas.sqrtInfo = AR::Math::Matrix22F(500, 0, 0, 500);
        return o;
    }
    // The cameras are fixed, so a must be the observation from camera 0 and b the one from camera
    // 1.
    bool check(const PointObsConstraint& a, const PointObsConstraint& b) const {
        return finder.epipolarCheck(a, b, map.cameras[0], map.cameras[1]);
    }
};

TEST_F(Epipolar, TruePairsPassOffsetsAndDegenerateRaysFail) {
    // The three depths give very different disparities, 512 * 0.1 / depth: about 26 pixels at 2 m,
    // 51 at 1 m and 171 at 0.3 m.
    for (const V3& X : {V3(0.2f, -0.1f, 2.0f), V3(-0.5f, 0.3f, 1.0f), V3(0.0f, 0.0f, 0.3f)}) {
        const PointObsConstraint o0 = observe(0, X), o1 = observe(1, X);
        EXPECT_TRUE(check(o0, o1));
        PointObsConstraint off = o0;
        // The ray is untouched, so both rays still meet in the true point and only the comparison
        // with the measured pixel can reject the pair.
        off.meas.pix(1) += 3.0f; // measured 3 pixels off the consistent position
        EXPECT_FALSE(check(off, o1));
        PointObsConstraint vertical = o1; // the other ray 6 pixels off the epipolar line:
        vertical.meas.cam(1) += 6.0f / 512.0f; // the mid-point carries half of it

        EXPECT_FALSE(check(o0, vertical));
    }
    // Parallel rays (a point at infinity straight ahead of both cameras).
    PointObsConstraint p0 = observe(0, V3(0, 0, 2)), p1 = observe(1, V3(0.1f, 0, 2));
    p0.meas.cam = V2(0, 0);
    p1.meas.cam = V2(0, 0);
    EXPECT_FALSE(check(p0, p1));
    // Crossing behind the cameras.
    PointObsConstraint b0 = observe(0, V3(0, 0, 2)), b1 = observe(1, V3(0, 0, 2));
    // Ray 0 starts at x = 0 and ray 1 at x = 0.1, and they spread apart going forward: -0.05 z =
    // 0.1 + 0.05 z gives z = -1.
    b0.meas.cam = V2(-0.05f, 0);
    b1.meas.cam = V2(0.05f, 0);
    EXPECT_FALSE(check(b0, b1));
    // A NaN error fails.
    PointObsConstraint n0 = observe(0, V3(0, 0, 2));
    // Every ordered comparison with NaN is false, so a check written as "error too large" would
    // let this pair through.
    n0.meas.pix(0) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(check(n0, observe(1, V3(0, 0, 2))));
}

TEST_F(Epipolar, InconsistentStereoObservationsAreRemoved) {
    TrackerCoreStatistics stats(params, "", "t");
    TrackerCoreDebugInfo debug;
    KeyframePtr anchor = map.addKeyframe(1);
    Keyframe frame(50);
    VisibleFeatureSetAllCams visible;
    // Gives each camera of the rig its own set, which the at() call below relies on.
    visible.clear(map.cameras);
    ExtractedFeat extracted;
    // Indexing creates an empty entry per camera. The finder therefore has nothing new to assign,
    // and what changes below is the work of the stereo check alone.
    for (uint32_t c = 0; c < 2; ++c) extracted.featuresAllFrames[map.cameras[c].getCamId()];
    const V3 X(0.1f, 0.05f, 2.0f);
    MapFeaturePtr good = map.addFeature(anchor, 300, 200, 2.0f), bad = map.addFeature(anchor, 350, 220, 2.0f);
    for (const MapFeaturePtr& f : {good, bad}) {
        const V3 p = f->getLocation_s(false);
        PointObsConstraint o0 = observe(0, p), o1 = observe(1, p);
        if (f == bad)
            o1.meas.cam(1) += 4.0f / 512.0f;
        // Both observations need the same frame time, because the pair is looked up as one moment
        // of the feature's trajectory.
        o0.meas.frameId.timestamp = o1.meas.frameId.timestamp = 50;
        f->assign(frame, o0.meas, map.cameras);
        f->assign(frame, o1.meas, map.cameras);
        // Listing the feature for camera 0 alone is enough for its stereo pair to be examined.
        visible.at(map.cameras[0].getCamId())
            ->addFeature(VisibleFeature::make(f, o0.meas.pix, map.cameras[0].getCamId(), 10.0f));
    }
    SimpleCorrespondenceFinder finder2(params);
    finder2.findCorrespondencesToMap(frame, map.cameras, visible, extracted, debug, stats);
    EXPECT_NE(good->getTrajectory().find(50), nullptr);
    EXPECT_EQ(bad->getTrajectory().find(50), nullptr);
    // Dropping the pair counts as one removal, although two observations were assigned.
    EXPECT_EQ(bad->numOutlierRemovals, 1);
    // One of the two stereo pairs failed, hence 1 / 2.
    EXPECT_EQ(stats.performanceStats.getTotal("PropEpipolarConstrFail").last, 0.5f);
    // One camera: nothing to test, no sample.
    Cameras one = map.cameras.selectCameras(map.cameras[0].getCamId());
    VisibleFeatureSetAllCams single;
    single.clear(one);
    finder2.findCorrespondencesToMap(frame, one, single, extracted, debug, stats);
    // The count is still the one sample of the first call, so a single camera adds none, not even
    // a zero.
    EXPECT_EQ(size_t(stats.performanceStats.getTotal("PropEpipolarConstrFail").count), 1u);
}

TEST_F(Epipolar, ACameraWithoutExtractedFeaturesIsReportedAndPassedOver) {
    TrackerCoreStatistics stats(params, "", "t");
    TrackerCoreDebugInfo debug;
    Keyframe frame(50);
    VisibleFeatureSetAllCams visible;
    visible.clear(map.cameras);
    ExtractedFeat extracted;
    // Only camera 0 gets an entry, while the rig and the visible sets still have both cameras.
    extracted.featuresAllFrames[map.cameras[0].getCamId()];
    SimpleCorrespondenceFinder finder(params);
    LogCapture log(Logger::ERROR);
    finder.findCorrespondencesToMap(frame, map.cameras, visible, extracted, debug, stats);
    EXPECT_EQ(log.count("el != end()"), 1u);
    EXPECT_EQ(stats.performanceStats.getTotal("FeatAssignedToMap").count, 1); // the camera that has an entry
}

} // namespace
