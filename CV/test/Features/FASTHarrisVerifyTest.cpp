/*
 * Tests the Harris check that follows the FAST detector: the border limit, the mapping of
 * positions between levels, the combined score, and the copying, parallel and in-place drivers.
 * Two tests replace the corner response with a stub to get exact numbers; the other two score a
 * synthetic scene for real. The copying driver serves as the reference for the parallel and
 * in-place ones.
 */
#include "FASTHarrisTestSupport.h"

#include "rapvis_test.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

using namespace fastharris_test;
using AR::Math::Vec2S;
using Keypoint = FASTHarris::Keypoint;

class HarrisVerify : public ::testing::Test {
protected:
    void SetUp() override { detector = std::make_unique<FASTHarris>(config); }
    // The stub outlives a test, so it is cleared here; otherwise the tests on real scenes would
    // get its fixed response.
    void TearDown() override { rapvis_test::clearStubCornerScore(); }
    // Declared before the detector, which keeps using it: tests change harrisThreshold after SetUp
    // and the detector follows.
    FASTHarris::CONFIG config = [] {
        FASTHarris::CONFIG c = sceneConfig(2, false);
        c.harrisThreshold = 100;
        return c;
    }();
    std::unique_ptr<FASTHarris> detector;
    Image8 image{Vec2I(640, 48), 50};
};

TEST_F(HarrisVerify, BorderTestAndPositionMapping) {
    rapvis_test::setStubCornerScore(12, 5000); // the window centre
    // Five pixels are needed on either side: in a width of 640, x = 5 to 634 is tested. A rejected
    // point must leave both outputs as they were, which the odd start values reveal.
    const struct {
        int x;
        bool tested;
    } cases[] = {{4, false}, {5, true}, {634, true}, {635, false}};
    for (const auto& c : cases) {
        Vec2I refined(-7, -7);
        int score = -3;
        EXPECT_EQ(detector->verifyKeypoint(image, Vec2I(c.x, 20), refined, score, config.harrisThreshold), c.tested)
            << c.x;
        if (c.tested) {
            EXPECT_EQ(refined, Vec2I(c.x, 20));
            // The response is scaled down by 2048, so 5000 gives 2.
            EXPECT_EQ(score, 5000 >> 11);
        } else {
            EXPECT_EQ(refined, Vec2I(-7, -7));
            EXPECT_EQ(score, -3);
        }
    }
    // Scaled keypoints are tested at (2x + 1, 2y + 1).
    FASTHarris::KeypointVector in, out;
    // (2, 2) maps to (5, 5), the first position inside the border limit. The cell is carried over
    // unscaled.
    in.push_back(Keypoint(Vec2I(2, 2), 10, Vec2S(0, 0)));
    in.push_back(Keypoint(Vec2I(10, 20), 10, Vec2S(1, 0)));
    detector->verifyKeypointsLambda(image, in, out, true);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pos, Vec2I(5, 5));
    EXPECT_EQ(out[1].pos, Vec2I(21, 41));
    EXPECT_EQ(out[1].cell, Vec2S(1, 0));
}

TEST_F(HarrisVerify, ScoresCombineFastAndHarris) {
    // The threshold of 100 is exclusive: 100 fails, 101 passes. The scores fit half the FAST
    // score, rounded down, times response >> 11 taken as at least 1: 2047 gives 5 * 1, 4096 gives
    // 5 * 2, and a FAST score of 1 gives 0 but still passes. The last case must stop at INT_MAX
    // instead of overflowing.
    const struct {
        int response, fastScore;
        bool passes;
        int newScore;
    } cases[] = {{2047, 10, true, 5},   {4096, 10, true, 10},      {4096, 1, true, 0},
                 {100, 10, false, 0},   {101, 10, true, 5},        {INT_MAX, INT_MAX, true, INT_MAX}};
    for (const auto& c : cases) {
        rapvis_test::setStubCornerScore(12, c.response);
        FASTHarris::KeypointVector in, out;
        in.push_back(Keypoint(Vec2I(30, 20), c.fastScore, Vec2S(0, 0)));
        detector->verifyKeypointsLambda(image, in, out, false);
        ASSERT_EQ(out.size(), c.passes ? 1u : 0u) << c.response;
        if (c.passes) {
            EXPECT_EQ(out[0].score, c.newScore) << c.response;
            EXPECT_TRUE(out[0].valid);
        }
    }
}

TEST_F(HarrisVerify, FourJobsGiveTheSequentialResultInOrder) {
    SquareScene scene(200, 120, 14, 30, 3);
    std::mt19937 rng(8);
    config.harrisThreshold = 1000;
    // The sizes include none at all, fewer keypoints than four jobs, and counts that do not divide
    // evenly by four.
    for (int n : {0, 1, 5, 6, 7, 60}) {
        FASTHarris::KeypointVector in, seq, par;
        for (int i = 0; i < n; ++i) {
            // Half of them near real corners, so that both outcomes occur.
            Vec2I p = i % 2 ? scene.corners[size_t(i) % scene.corners.size()]
                            : Vec2I(int(rng() % 200), int(rng() % 120));
            in.push_back(Keypoint(p, 100 + i, Vec2S(short(i % 8), 0)));
            in.back().valid = i % 3 != 0; // ignored by the copying drivers
        }
        detector->verifyKeypointsLambda(scene.image, in, seq, false);
        // An entry already in the output must survive, as results are appended; so par[i + 1] is
        // compared with seq[i].
        par.push_back(Keypoint(Vec2I(1, 1), 7, Vec2S(0, 0)));
        FASTHarris::captureAndCall(scene.image, in, par, false, detector.get());
        ASSERT_EQ(par.size(), seq.size() + 1) << n;
        EXPECT_EQ(par[0].score, 7);
        for (uint32_t i = 0; i < seq.size(); ++i) {
            EXPECT_EQ(par[i + 1].pos, seq[i].pos);
            EXPECT_EQ(par[i + 1].score, seq[i].score);
            EXPECT_TRUE(par[i + 1].valid);
        }
        // Guards the test itself: if all points passed or all failed, equal lists would say little
        // about order.
        if (n == 60) {
            EXPECT_GT(seq.size(), 0u);
            EXPECT_LT(seq.size(), 60u);
        }
    }
}

TEST_F(HarrisVerify, InPlaceKeepsFailuresMarkedAndSkipsInvalid) {
    SquareScene scene(200, 120, 14, 30, 3);
    config.harrisThreshold = 1000;
    FASTHarris::KeypointVector k;
    k.push_back(Keypoint(scene.corners[0], 80, Vec2S(0, 0)));  // passes
    k.push_back(Keypoint(Vec2I(100, 3), 90, Vec2S(1, 0)));     // fails the border test
    k.push_back(Keypoint(scene.corners[1], 70, Vec2S(2, 0)));  // skipped
    k[2].valid = false;
    FASTHarris::KeypointVector expected;
    // The copying driver has to run first, since the in-place call changes k. Its first result
    // belongs to k[0], which passes.
    detector->verifyKeypointsLambda(scene.image, k, expected, false);
    ASSERT_GE(expected.size(), 1u);
    // Nothing is removed, so indices stay valid for the caller. k[1] has y = 3, inside the 5 pixel
    // border, and is only flagged; k[2] lies on a real corner but was invalid before, so it is
    // neither tested nor revived.
    detector->verifyKeypointsInPlace(scene.image, k, false);
    EXPECT_TRUE(k[0].valid);
    EXPECT_EQ(k[0].pos, expected[0].pos);
    EXPECT_EQ(k[0].score, expected[0].score);
    EXPECT_FALSE(k[1].valid);
    EXPECT_EQ(k[1].pos, Vec2I(100, 3));
    EXPECT_EQ(k[1].score, 90);
    EXPECT_FALSE(k[2].valid);
    EXPECT_EQ(k[2].pos, scene.corners[1]);
    EXPECT_EQ(k[2].score, 70);
}

} // namespace
