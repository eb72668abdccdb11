// The densifier's epipolar search on a rendered textured plane seen by
// known keyframes, and the segment clipping.
#include "SLAM/Mapper/MapPointsDensifier.h"
#include "SLAM/Mapper/MapPointsDensifierHelper.h"

#include "FinderScenes.h"
#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec2I;
using AR::Math::Vec3F;
using Helper = SLAM::Mapper::MapPointsDensifierHelper;

// The plane z = 3 (world), textured, seen from cameras looking along +z.
struct PlaneScene {
    SLAM::CameraVectorPtr rig = SLAM::Testing::stereoRig();
    // The corner at z = 3 with axes along x and y fixes the depth that the constructor and truth()
    // repeat as 3.f, so moving the plane means changing all three.
    FinderScenes::Plane plane{FinderScenes::V3d{-4, -4, 3}, FinderScenes::V3d{1, 0, 0}, FinderScenes::V3d{0, 1, 0},
                              7, 8.0, 384, 1};
    // The tests pass raw pointers into this vector and turn them back into indices by subtraction,
    // so it must not grow after construction.
    std::vector<Helper::KeyframeInfo> keyframes;
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();

    explicit PlaneScene(std::vector<Vec3F> centres) {
        keyframes.reserve(centres.size());
        for (const Vec3F& c : centres) {
            Helper::KeyframeInfo k;
            k.pose = SLAM::Testing::poseAt(c[0], c[1], c[2]);
            // The pose maps camera to world, so its translation is the camera centre, and the
            // depth of the plane is the same at every pixel: 3 minus the centre's z.
            k.avgDepth = 3.f - c[2];
            k.camera = SLAM::Testing::keyframeCamera(rig, 0);
            AR::CV::Image8 image = FinderScenes::render(plane, k.pose.inverse(), k.camera->getIntrinsics(), 640, 480);
            k.imageStack = AR::CV::ImageStackT::createWithOwnership(image, 4);
            keyframes.push_back(k);
        }
    }
    // Where the reference ray of a pixel meets the plane.
    Vec3F truth(const Vec2F& pixel) const {
        Vec2F ideal;
        // EXPECT is used because gtest's ASSERT returns without a value, which does not compile in
        // a function that returns one.
        EXPECT_TRUE(keyframes[0].camera->getIntrinsics().tryPixel2ideal(pixel, ideal));
        const Vec3F c = keyframes[0].pose.translation();
        const float t = (3.f - c[2]);
        // The ray has z = 1, so scaling it by t lands exactly on the plane. From the origin, an
        // ideal point (0.1, 0) gives (0.3, 0, 3). The ray is not rotated, which holds only for
        // cameras looking along +z.
        return c + Vec3F(ideal[0], ideal[1], 1.f) * t;
    }
    Vec2F pixelIn(size_t i, const Vec3F& x) const {
        Vec2F p;
        EXPECT_TRUE(keyframes[i].camera->getIntrinsics().tryProjectToPix(keyframes[i].pose.inverse() * x, p));
        return p;
    }
};

// Keyframe 0 is the reference, keyframe 1 is searched along the epipolar line, and keyframes 2 to
// 4 then confirm the candidates before one is scored, chosen and refined.
TEST(DensifierSearch, EpipolarCandidatesHoldTheTruePointAndAreConfirmed) {
    PlaneScene s({Vec3F(0, 0, 0), Vec3F(0.15f, 0, 0), Vec3F(0.35f, 0.05f, 0), Vec3F(-0.3f, 0.1f, 0),
                  Vec3F(0.1f, -0.3f, 0)});
    Helper helper(s.config);
    int found = 0;
    for (const Vec2F& kp : {Vec2F(320, 240), Vec2F(210, 160), Vec2F(430, 310), Vec2F(260, 330)}) {
        const Vec3F truth = s.truth(kp);
        Helper::PointDataVector candidates;
        helper.searchEpipolarLineWithNCCnew(&s.keyframes[0], kp, &s.keyframes[1], 1.f, 80, 0.4f, candidates);
        // An ASSERT, because best stays null on an empty list and is dereferenced after the loop.
        ASSERT_FALSE(candidates.empty()) << kp[0];
        const Helper::PointData* best = nullptr;
        for (const Helper::PointData& c : candidates) {
            ASSERT_EQ(c.observations.size(), 2u);
            EXPECT_EQ(c.observations[0].pixel, kp);
            EXPECT_EQ(c.observations[0].keyframe, &s.keyframes[0]);
            EXPECT_EQ(c.observations[1].keyframe, &s.keyframes[1]);
            EXPECT_GE(c.observations[1].score, 80.f);
            // The nearest candidate is picked by its distance to the truth, not by its score: at
            // this stage the true point only has to be among the candidates.
            if (!best || AR::Math::length(c.position - truth) < AR::Math::length(best->position - truth))
                best = &c;
        }
        EXPECT_LT(AR::Math::length(best->position - truth), 0.03f) << kp[0];
        const Vec2F match = s.pixelIn(1, truth);
        EXPECT_LT(AR::Math::length(best->observations[1].pixel - match), 0.5f) << kp[0];

        // Starts at 2 because the search already recorded observations for keyframes 0 and 1. The
        // weight 0.7 passed here is the one expected on the later observations.
        for (size_t i = 2; i < s.keyframes.size(); ++i)
            helper.verifyCandidatesWithNCC(&s.keyframes[0], &s.keyframes[i], kp, 0.7f, 80, candidates);
        // The scoring chain picks the true point, refined from all views.
        Helper::ScoreIndexMapVector scores, maxima;
        SLAM::Mapper::MapPointsDensifier::calculateFinalScores(candidates, 100.f, 110.f, 4, scores);
        // A keypoint that drops out at any stage of the chain is passed over rather than failed;
        // the count of found points at the end bounds how many may do so.
        if (scores.empty())
            continue;
        helper.calculateLocalMaxima(scores, maxima);
        Helper::ScoreIndexMap chosen;
        helper.fillScoreMap(maxima, chosen);
        if (chosen.index < 0)
            continue;
        Helper::PointDataVector points;
        if (!helper.extractPoint(candidates, chosen, 100.f, points))
            continue;
        ++found;
        // Three times tighter than the bound on the raw candidate, since this position uses the
        // confirming views too.
        EXPECT_LT(AR::Math::length(points[0].position - truth), 0.01f) << kp[0];
        for (size_t o = 2; o < points[0].observations.size(); ++o) {
            const Helper::Observation& obs = points[0].observations[o];
            // The difference of pointers gives the keyframe's index, which works only because
            // observations point into the scene's own vector.
            const size_t index = size_t(obs.keyframe - &s.keyframes[0]);
            EXPECT_LT(AR::Math::length(obs.pixel - s.pixelIn(index, truth)), 0.5f) << kp[0];
            EXPECT_EQ(obs.weight, 0.7f);
            EXPECT_GT(obs.angle, 0.f);
        }
    }
    EXPECT_GE(found, 2) << "most keypoints give a confirmed point";
}

// Each call shares one candidate list that must stay empty, so a point added by an earlier call
// would also fail the later checks.
TEST(DensifierSearch, NoDepthOrAnOutOfRangeFactorGivesNothing) {
    PlaneScene s({Vec3F(0, 0, 0), Vec3F(0.15f, 0, 0)});
    Helper helper(s.config);
    Helper::PointDataVector candidates;
    s.keyframes[0].avgDepth = 0.f;
    helper.searchEpipolarLineWithNCCnew(&s.keyframes[0], Vec2F(320, 240), &s.keyframes[1], 1.f, 80, 0.4f, candidates);
    EXPECT_TRUE(candidates.empty());
    // The depth is restored so that the factor alone can be the reason for an empty result.
    s.keyframes[0].avgDepth = 3.f;
    for (float factor : {25.f, 0.0005f}) {
        helper.searchEpipolarLineWithNCCrollingshutter(&s.keyframes[0], Vec2F(320, 240), &s.keyframes[1], 1.f, 80,
                                                       factor, candidates);
        EXPECT_TRUE(candidates.empty()) << factor;
    }
    // Confirmation only extends existing candidates, so an empty list has to stay empty.
    helper.verifyCandidatesWithNCC(&s.keyframes[0], &s.keyframes[1], Vec2F(320, 240), 1.f, 80, candidates);
    EXPECT_TRUE(candidates.empty());
}

// A segment from a to b clipped to a 640x480 image: kept or not, and the clipped ends.
struct ClipCase {
    // The ends ca and cb are compared only when kept is true; rejected cases leave them default.
    Vec2I a, b;
    bool kept;
    Vec2I ca, cb;
};
template <size_t N>
void expectClips(const ClipCase (&cases)[N]) {
    for (const ClipCase& c : cases) {
        // Copies, because clipSegment moves the ends in place and the table is const.
        Vec2I a = c.a, b = c.b;
        EXPECT_EQ(Helper::clipSegment(a, b, 640, 480), c.kept) << c.a[0] << "," << c.a[1];
        if (!c.kept)
            continue;
        EXPECT_EQ(a, c.ca) << c.a[0] << "," << c.a[1];
        EXPECT_EQ(b, c.cb) << c.a[0] << "," << c.a[1];
    }
}

// The kept area leaves a margin of 4 pixels on each side: x from 4 to 635 and y from 4 to 475.
// That is why a segment starting at y = 476 is rejected although it begins inside the image.
TEST(DensifierSearch, SegmentClipping) {
    const ClipCase cases[] = {
        {Vec2I(10, 10), Vec2I(100, 50), true, Vec2I(10, 10), Vec2I(100, 50)},        // inside
        {Vec2I(0, 20), Vec2I(100, 20), true, Vec2I(4, 20), Vec2I(100, 20)},          // left end moved
        {Vec2I(10, 20), Vec2I(700, 20), true, Vec2I(10, 20), Vec2I(635, 20)},        // right border w - 5
        {Vec2I(10, -50), Vec2I(10, 600), true, Vec2I(10, 4), Vec2I(10, 475)},        // both ends moved
        {Vec2I(-10, 10), Vec2I(-1, 400), false, Vec2I(), Vec2I()},                   // wholly left
        {Vec2I(10, 476), Vec2I(600, 500), false, Vec2I(), Vec2I()},                  // wholly below
        {Vec2I(0, 0), Vec2I(8, 8), true, Vec2I(4, 4), Vec2I(8, 8)},                  // corner, |dx| = |dy|
    };
    expectClips(cases);
}

// Ends far outside the image (a near point just in front of the search camera
// projects tens of thousands of pixels out): the crossings are those of the
// exact integer clip, never a wrapped product.
TEST(DensifierSearch, SegmentClippingOfFarEnds) {
    // In the first case y is 0.8 x, so y = 4 is met at x = 5 and y = 475 at x = 593.75, stored as
    // 593. The fifth case is rejected because the line is still near y = -290 at x = 635 and
    // passes above the image. In the last, the difference in y alone is 4000000000, beyond a
    // signed 32-bit integer.
    const ClipCase cases[] = {
        {Vec2I(-100000, -80000), Vec2I(100000, 80000), true, Vec2I(5, 4), Vec2I(593, 475)},
        {Vec2I(98055, -79847), Vec2I(-616, 998), true, Vec2I(598, 4), Vec2I(23, 475)},
        {Vec2I(232380, -100929), Vec2I(242, 163), true, Vec2I(608, 4), Vec2I(242, 163)},
        {Vec2I(-209333, 160284), Vec2I(1082, -558), true, Vec2I(4, 266), Vec2I(346, 4)},
        {Vec2I(-195143, -105064), Vec2I(1577, 214), false, Vec2I(), Vec2I()},
        {Vec2I(320, -2000000000), Vec2I(320, 2000000000), true, Vec2I(320, 4), Vec2I(320, 475)},
    };
    expectClips(cases);
}

TEST(DensifierSearch, WindowFollowsTheSlope) {
    Vec2F v[4];
    // The window reaches 6 along x and 3.5 to either side in y, sheared by the slope. At x = 6 the
    // centre line is at 6 * 0.5 = 3, which gives 3 - 3.5 = -0.5 and 3 + 3.5 = 6.5; at x = -6 the
    // signs turn round.
    Helper::windowPolygon(true, 0.5f, v);
    EXPECT_EQ(v[0], Vec2F(6.f, -0.5f));
    EXPECT_EQ(v[1], Vec2F(6.f, 6.5f));
    EXPECT_EQ(v[2], Vec2F(-6.f, 0.5f));
    EXPECT_EQ(v[3], Vec2F(-6.f, -6.5f));
    // With false the axes swap: the long half-length 6 runs along y and 3.5 along x.
    Helper::windowPolygon(false, 0.f, v);
    EXPECT_EQ(v[0], Vec2F(3.5f, -6.f));
    EXPECT_EQ(v[2], Vec2F(-3.5f, 6.f));
}

} // namespace
