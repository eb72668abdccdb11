/*
 * Checks how two descriptors are scored against each other, along with the angle, status and text
 * helpers around that score. Signature vectors are compared by squared distance, which grows when
 * their orientations disagree with the roll predicted from the two keyframe poses. Patch
 * descriptors are compared through the images their keyframes hold. A lower score is a better
 * match, and infinity means no match. A descriptor does not keep its keyframe alive, so the tests
 * hold the keyframes while matching.
 */
#include "New6DOF/Descriptor.h"

#include "New6DOF/Keyframe.h"
#include "SceneFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;
using V3d = AR::Math::Vector<double, 3>;
using V2d = AR::Math::Vector<double, 2>;

constexpr float kInf = std::numeric_limits<float>::infinity();

PointWithSqrtInfo point(const AR::CV::CamImageId& cam, float px, float py, float ix, float iy, TimeStamp t = 1) {
    PointWithSqrtInfo p;
    p.pix = V2(px, py);
    p.cam = V2(ix, iy);
    p.frameId.camId = cam;
    p.frameId.timestamp = t;
    p.sqrtInfo = AR::Math::Matrix22F(100, 0, 0, 100);
    return p;
}

std::shared_ptr<VectorDescriptor> vectorDesc(int8_t value, std::optional<float> orientation, const KeyframePtr& kf,
                                             const PointWithSqrtInfo& loc) {
    // All elements get the same value, so the distance between two such vectors is 36 times the
    // squared difference of their values: 10 against 14 gives 36 * 16 = 576.
    int8_t v[36];
    for (int8_t& x : v) x = value;
    return std::make_shared<VectorDescriptor>(loc, kf, v, orientation);
}

TEST(Descriptor, VectorStrengthsAndMismatchedClasses) {
    const PointWithSqrtInfo loc;
    EXPECT_EQ(vectorDesc(5, {}, nullptr, loc)->matchVectors(*vectorDesc(5, {}, nullptr, loc)), 0.0f);
    // The largest distance possible: 127 - (-128) = 255, and 36 * 255^2 = 2340900. This is below
    // 2^24, so a float holds it exactly and equality can be tested.
    EXPECT_EQ(vectorDesc(127, {}, nullptr, loc)->matchVectors(*vectorDesc(-128, {}, nullptr, loc)), 2340900.0f);
    LogCapture log(Logger::ERROR);
    const NCCDescriptor ncc(loc, nullptr);
    EXPECT_EQ(vectorDesc(5, {}, nullptr, loc)->matchVectors(ncc), kInf);
    EXPECT_EQ(ncc.matchVectors(ncc), kInf);
    EXPECT_TRUE(log.contains("don't call this -- todo merge with matchNCCPair?"));
}

// The signature distance is the sum of squared element differences, every
// element counted once (the head and the tail of the vector alike): random
// vectors against a sum in double, and a difference in each single element.
TEST(Descriptor, SignatureDistanceCountsEveryElement) {
    const PointWithSqrtInfo loc;
    std::mt19937 engine(3u);
    // Draws int because the standard does not allow this distribution for int8_t; the bounds are
    // those of int8_t, so the later casts lose nothing.
    std::uniform_int_distribution<int> value(-128, 127);
    for (int round = 0; round < 100; ++round) {
        const auto a = vectorDesc(0, {}, nullptr, loc), b = vectorDesc(0, {}, nullptr, loc);
        double truth = 0.0;
        for (int i = 0; i < VectorDescriptor::LENGTH; ++i) {
            a->vector[i] = int8_t(value(engine));
            b->vector[i] = int8_t(value(engine));
            truth += (double(a->vector[i]) - double(b->vector[i])) * (double(a->vector[i]) - double(b->vector[i]));
        }
        // Exact equality holds because each partial sum is a whole number of at most 2340900,
        // which a float stores without rounding in whatever order the terms are added.
        EXPECT_EQ(double(VectorDescriptor::distance(*a, *b)), truth) << round;
    }
    for (int at = 0; at < VectorDescriptor::LENGTH; ++at) {
        const auto a = vectorDesc(-128, {}, nullptr, loc), b = vectorDesc(-128, {}, nullptr, loc);
        // One element differs by 255 and the other 35 cancel, so the result is 255^2 = 65025 at
        // each position. A skipped element would give 0, one counted twice 130050.
        b->vector[at] = 127;
        EXPECT_EQ(VectorDescriptor::distance(*a, *b), 65025.0f) << at;
    }
}

TEST(Descriptor, AngularDiffTable) {
    // The difference is unsigned and taken the short way round. For 10 and 0 the angle wraps to 10
    // - 6.2831855 = 3.7168145, more than half a turn, so the answer is the rest of the circle,
    // about 2.566.
    const struct {
        float a, b, expected;
    } cases[] = {{0.0f, 6.2f, 6.2831855f - 6.2f}, {1.3f, 1.3f, 0.0f}, {3.1415927f, -3.1415927f, 0.0f},
                 {0.5f, -0.5f, 1.0f},        {10.0f, 0.0f, 6.2831855f - 3.7168145f}};
    for (const auto& c : cases) EXPECT_NEAR(angularDiff(c.a, c.b), c.expected, 1e-5f) << c.a << " " << c.b;
    EXPECT_NEAR(angularDiff(0.0f, 6.2f), 0.0832f, 1e-4f);
}

TEST(Descriptor, BestDescriptorColoursTextsAndStatus) {
    PointWithSqrtInfo a, b;
    // The choice goes by the determinant of sqrtInfo: 2 * 2 and 4 * 1 tie at 4 although the shapes
    // differ, and the later determinant of 1 loses. A larger determinant means a smaller position
    // uncertainty.
    a.sqrtInfo = AR::Math::Matrix22F(2, 0, 0, 2);
    b.sqrtInfo = AR::Math::Matrix22F(4, 0, 0, 1);
    const DescriptorPtr da = vectorDesc(0, {}, nullptr, a), db = vectorDesc(0, {}, nullptr, b);
    EXPECT_EQ(bestDescriptor(da, db), db); // equal determinants: the second
    b.sqrtInfo = AR::Math::Matrix22F(1, 0, 0, 1);
    EXPECT_EQ(bestDescriptor(da, vectorDesc(0, {}, nullptr, b)), da);

    using C = AR::Math::Vector<uint8_t, 4>;
    EXPECT_TRUE(assignmentColor(AssignmentStatus::UNASSIGNED) == C(255, 0, 0, 255));
    EXPECT_TRUE(assignmentColor(AssignmentStatus::ASSIGNED) == C(0, 255, 0, 255));
    EXPECT_TRUE(assignmentColor(AssignmentStatus::AMBIGUOUS) == C(255, 200, 0, 255));
    LogCapture log(Logger::ERROR);
    EXPECT_TRUE(assignmentColor(AssignmentStatus(3)) == C(0, 0, 0, 0));
    EXPECT_TRUE(log.contains("0 && \"unhandled enum\""));

    AR::CV::FrameId id;
    EXPECT_EQ(id.to_string(), "Time? Cam ? ");
    // Time stamps count nanoseconds, so 12345000000 prints as 12.345 s.
    id.timestamp = 12345000000;
    id.camId = AR::CV::CamImageId("left");
    EXPECT_EQ(id.to_string(), "Time=12.345s Cam left ");
    PointWithSqrtInfo loc;
    loc.frameId = id;
    loc.pix = V2(320.5f, 240.25f);
    EXPECT_EQ(vectorDesc(0, {}, nullptr, loc)->to_string(), "Time=12.345s Cam left (320.500000,240.250000)");

    log.clear();
    const DescriptorPtr d = vectorDesc(0, {}, nullptr, loc);
    d->setAssignmentStatus(AssignmentStatus::AMBIGUOUS);
    // Deciding a descriptor that is already AMBIGUOUS is reported, but the new status is stored
    // all the same.
    d->setAssignmentStatus(AssignmentStatus::ASSIGNED);
    EXPECT_TRUE(log.contains("status == AssignmentStatus::UNASSIGNED"));
    EXPECT_EQ(d->getAssignmentStatus(), AssignmentStatus::ASSIGNED);
    d->setAssignmentStatus(AssignmentStatus::UNASSIGNED);
    // A set ideal position is never unset again.
    log.clear();
    PointWithSqrtInfo set = point(id.camId, 1, 2, 0.1f, 0.2f);
    d->setLocation(set);
    // The first setLocation gave the descriptor a real ideal position; this one offers the unset
    // marker instead, which the check reports.
    set.cam = VIO::UNINIT_2D_POINT;
    d->setLocation(set);
    EXPECT_TRUE(log.contains("newLoc.cam != VIO::UNINIT_2D_POINT || location.cam == VIO::UNINIT_2D_POINT"));
}

TEST(Descriptor, OrientationPredictionForAKnownRoll) {
    Cameras rig{AR::CV::CalibrationInfo()};
    rig.setupEmptyCalibrationWithDefaultIds(1);
    const auto cam = rig[0].getCamId();
    for (double roll : {0.3, -1.0, 2.5}) {
        const Pose pose1;
        // The second view is the first rolled about its optical axis.
        const Pose pose2 = toFloat(PoseD(axisAngle(0, 0, 1, roll), V3d(0, 0, 0)).inverse());
        // The point lies on the optical axis, so the roll leaves it in place and only turns
        // directions around it. The predicted angle is therefore the roll itself, sign included.
        const auto o = orientationBetweenDescriptors_1to2_simple(pose1, pose2, point(cam, 1, 1, 0, 0),
                                                                 point(cam, 1, 1, 0, 0), rig);
        ASSERT_TRUE(o.has_value());
        EXPECT_NEAR(*o, roll, 1e-4);
        const float full = orientationBetweenDescriptors_1to2(pose1, pose2, point(cam, 1, 1, 0, 0),
                                                              point(cam, 1, 1, 0, 0), rig);
        // Compared through angularDiff so that a result one full turn away also counts as equal:
        // -1.0 and 5.283 are the same direction.
        EXPECT_NEAR(angularDiff(full, float(roll)), 0.0f, 1e-3f);
    }
    // Turned behind the first view: no prediction.
    LogCapture log(Logger::ERROR);
    // A turn of 3.0 rad about y takes the viewing direction to a depth of cos(3.0) = -0.99, behind
    // the other camera.
    const Pose behind = toFloat(PoseD(axisAngle(0, 1, 0, 3.0), V3d(0, 0, 0)).inverse());
    EXPECT_FALSE(orientationBetweenDescriptors_1to2_simple(Pose(), behind, point(cam, 1, 1, 0, 0),
                                                           point(cam, 1, 1, 0, 0), rig));
    EXPECT_TRUE(log.contains("Ideals rotate to behind other camera--Not sure this should happen?"));
    // The same from the rotation between the two cameras, quietly: a caller
    // trying keyframes that face anywhere meets this case all the time.
    log.clear();
    for (double roll : {0.3, -1.0, 2.5}) {
        // The rotation goes in without the inverse taken for pose2 above and gives the same sign;
        // the opposite rotation would flip it.
        const auto o = orientationUnderRotation(toFloat(PoseD(axisAngle(0, 0, 1, roll), V3d(0, 0, 0))).rotation(), V2(0, 0));
        ASSERT_TRUE(o.has_value());
        EXPECT_NEAR(*o, roll, 1e-4);
    }
    EXPECT_FALSE(orientationUnderRotation(toFloat(PoseD(axisAngle(0, 1, 0, 3.0), V3d(0, 0, 0))).rotation(), V2(0, 0)));
    EXPECT_TRUE(log.lines().empty());
}

TEST(Descriptor, OrientedPairWeighsTheOrientationError) {
    Cameras rig{AR::CV::CalibrationInfo()};
    rig.setupEmptyCalibrationWithDefaultIds(1);
    const auto cam = rig[0].getCamId();
    New6DOFParams params;
    params.Descriptor.useNewRelocatorDescriptor = false; // threshold 75000
    // With weight 1, each radian of orientation error beyond the first 0.2 adds the plain strength
    // once more.
    params.Descriptor.orientationWeighting = 1.0f;
    auto k1 = std::make_shared<Keyframe>(1), k2 = std::make_shared<Keyframe>(2);
    const float roll = 0.4f;
    // k1 keeps its default pose, so the roll between the views is 0.4, and d1 with its orientation
    // of 0.1 is expected at 0.5 in k2.
    k2->pose_s = toFloat(PoseD(axisAngle(0, 0, 1, roll), V3d(0, 0, 0)).inverse());
    const auto loc1 = point(cam, 1, 1, 0, 0, 1), loc2 = point(cam, 1, 1, 0, 0, 2);
    const auto d1 = vectorDesc(10, 0.1f, k1, loc1);
    // In either tracking mode: with NCC tracking these kinds are the loop
    // closer's keyframe signatures, whose limit is still 75000, not the
    // patch correlation's stereo limit.
    for (const bool ncc : {false, true}) {
        params.NCC.enabled = ncc;
        // Strength 36 * 4^2 = 576; orientations agreeing with the roll cost nothing.
        EXPECT_NEAR(matchDescriptors(*d1, *vectorDesc(14, 0.1f + roll, k2, loc2), rig, params), 576.0f, 1e-2f) << ncc;
        // 0.7 rad off: 1 + (0.7 - 0.2).
        EXPECT_NEAR(matchDescriptors(*d1, *vectorDesc(14, 0.1f + roll + 0.7f, k2, loc2), rig, params),
                    576.0f * 1.5f, 0.5f)
            << ncc;
        // Above the threshold the plain strength, whatever the orientations.
        const auto far = vectorDesc(-100, 2.0f, k2, loc2);
        // The difference of 110 gives 36 * 12100 = 435600, over the limit of 75000. The
        // orientation is 1.5 rad from the expected 0.5 and would have multiplied this by 2.3.
        EXPECT_EQ(matchDescriptors(*d1, *far, rig, params), 36.0f * 110 * 110) << ncc;
    }
    params.NCC.enabled = false;
    // An impossible prediction or a gone keyframe: no match, though the vectors agree.
    auto behind = std::make_shared<Keyframe>(3);
    behind->pose_s = toFloat(PoseD(axisAngle(0, 1, 0, 3.0), V3d(0, 0, 0)).inverse());
    LogCapture log(Logger::ERROR);
    // Both vectors are all 10 and their distance is 0, so the infinity comes from the failed
    // prediction.
    EXPECT_EQ(matchDescriptors(*d1, *vectorDesc(10, 0.1f, behind, point(cam, 1, 1, 0, 0, 3)), rig, params), kInf);
    // The keyframe is a temporary that dies with this statement, because the descriptor does not
    // own it.
    const auto orphan = vectorDesc(10, 0.1f, std::make_shared<Keyframe>(4), loc2);
    EXPECT_EQ(matchDescriptors(*d1, *orphan, rig, params), kInf);
    EXPECT_TRUE(log.contains("kf"));
    // Without orientations the plain strength.
    EXPECT_EQ(matchDescriptors(*vectorDesc(10, {}, k1, loc1), *vectorDesc(12, {}, k2, loc2), rig, params), 144.0f);
}

// NCC pair matching on the textured plane seen from two keyframes.
struct NccPair : ::testing::Test {
    PlaneScene s;
    New6DOFParams params;
    KeyframePtr k1, k2;
    PoseD w1, w2; // rig to world
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a scene
        // that was not built.
        ASSERT_TRUE(s.build(2.0, 0.02));
        params.NCC.enabled = true;
        params.NCC.levels = 3;
        w1 = PoseD(axisAngle(0, 1, 0, 0.02), V3d(0, 0, 0));
        w2 = PoseD(axisAngle(1, 0.3, 0.2, 0.06), V3d(0.04, 0.02, 0.03));
        k1 = s.keyframe(w1, 1000, params);
        k2 = s.keyframe(w2, 2000, params);
    }
    // The descriptor at pixel u of keyframe k (camera 0), normal facing the cameras.
    std::shared_ptr<NCCDescriptor> at(const KeyframePtr& k, const V2d& u) const {
        AR::Math::Vector<float, 2> ideal;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(s.cameras[0].getIntrinsics().tryPixel2ideal(V2(float(u(0)), float(u(1))), ideal));
        PointWithSqrtInfo loc = point(s.cameras[0].getCamId(), float(u(0)), float(u(1)), ideal(0), ideal(1),
                                      k->getTimeStamp());
        auto d = std::make_shared<NCCDescriptor>(loc, k);
        d->normal = V3(0, 0, -1);
        return d;
    }
    // Where view b sees the plane point that view a sees at u. The frame's
    // descriptor sits on whole pixels (the pair score does not interpolate),
    // so the keyframe descriptor is placed where that pixel maps.
    V2d transfer(const PoseD& a, const PoseD& b, const V2d& u) const {
        AR::Math::Vector<double, 2> ideal, pix;
        EXPECT_TRUE(s.rig[0].getIntrinsics().tryPixel2ideal(u, ideal));
        // The pixel becomes a ray of view a, is turned into the world and cut with the plane z =
        // s.depth; that point is then taken into b and divided by its depth. The scale is the
        // distance left to the plane over d(2), so the ray must not run parallel to the plane,
        // which the small rotations here ensure.
        const V3d d = a.rotation().matrix() * V3d(ideal(0), ideal(1), 1.0);
        const V3d X = a.translation() + d * ((s.depth - a.translation()(2)) / d(2));
        const V3d q = b.inverse() * X;
        EXPECT_TRUE(s.rig[0].getIntrinsics().tryIdeal2pixel(V2d(q(0) / q(2), q(1) / q(2)), pix));
        return pix;
    }
    V2d inK1(const V2d& v) const { return transfer(w2, w1, v); }
};

TEST_F(NccPair, LowAtTheTrueMatchHighOffItInfiniteAtTheBorder) {
    for (int levels : {1})
        for (const V2d& v : {V2d(320, 240), V2d(200, 160), V2d(430, 300)}) {
            params.NCC.levels = levels;
            const auto d1 = at(k1, inK1(v));
            const float truth = matchDescriptors(*d1, *at(k2, v), s.cameras, params);
            EXPECT_LT(truth, 15.0f) << v(0) << " " << levels;
            // Only the frame's descriptor moves, by (5, 3) pixels, so the step from below 15 to
            // above 50 is due to position alone.
            const float off = matchDescriptors(*d1, *at(k2, v + V2d(5, 3)), s.cameras, params);
            EXPECT_GT(off, 50.0f) << v(0) << " " << levels;
        }
    params.NCC.levels = 3;
    const auto d1 = at(k1, V2d(320, 240));
    EXPECT_EQ(matchDescriptors(*d1, *at(k2, V2d(3.9, 200)), s.cameras, params), kInf);
    EXPECT_EQ(matchDescriptors(*d1, *at(k2, V2d(300, 476.5)), s.cameras, params), kInf);
    // Near the border only at level 1: the levels before it alone.
    New6DOFParams one = params;
    one.NCC.levels = 1;
    const auto nearEdge = at(k2, V2d(7.5, 200));
    EXPECT_EQ(matchDescriptors(*d1, *nearEdge, s.cameras, params), matchDescriptors(*d1, *nearEdge, s.cameras, one));
}

TEST_F(NccPair, ACompressedKeyframeIsMatchedOnLevelZeroAlone) {
    const V2d v(300, 220);
    const auto d1 = at(k1, inK1(v)), d2 = at(k2, v);
    New6DOFParams one = params;
    one.NCC.levels = 1;
    // Taken before compress() changes k2, as the reference for the three-level call afterwards.
    const float levelZero = matchDescriptors(*d1, *d2, s.cameras, one);
    CamIdList keep;
    keep.push_back(s.cameras[0].getCamId());
    k2->imageData->compress(keep, 1);
    EXPECT_EQ(matchDescriptors(*d1, *d2, s.cameras, params), levelZero);
    // Missing images or keyframes: no match, nothing dereferenced.
    LogCapture log(Logger::ERROR);
    // k2 itself lives on here and only its images are gone; further down k1 is released as a
    // whole. Both end in infinity.
    k2->imageData.reset();
    EXPECT_EQ(matchDescriptors(*d1, *d2, s.cameras, params), kInf);
    // Built while k1 still exists, because at() reads the time stamp from the keyframe.
    const auto orphan = at(k1, inK1(v));
    k1.reset();
    EXPECT_EQ(matchDescriptors(*orphan, *d2, s.cameras, params), kInf);
    EXPECT_TRUE(log.contains("imData"));
}

TEST_F(NccPair, SadVariantGivesTheMeanAbsoluteDifference) {
    params.NCC.useNCCforStereoMatching = false;
    params.NCC.levels = 1;
    const V2d v(320, 240);
    const float truth = matchDescriptors(*at(k1, inK1(v)), *at(k2, v), s.cameras, params);
    const float off = matchDescriptors(*at(k1, inK1(v)), *at(k2, v + V2d(6, 0)), s.cameras, params);
    EXPECT_LT(truth, 20.0f);
    // The limit is relative to the true match because a mean grey difference grows with the
    // contrast of the texture.
    EXPECT_GT(off, 1.5f * truth);
}

TEST(Descriptor, LogAssignmentsLine) {
    LogAssignments counts;
    counts.add(AssignmentStatus::ASSIGNED);
    counts.add(AssignmentStatus::ASSIGNED);
    counts.add(AssignmentStatus::AMBIGUOUS);
    // Opened at DEBUG, unlike the captures above, since the summary is not an error.
    LogCapture log(Logger::DEBUG);
    counts.print("Assign");
    EXPECT_TRUE(log.contains("Assign: 2 assigned, 1 ambiguous, 0 unassigned"));
}

} // namespace
