/*
 * Scores candidate 3D points, picks the best one and refines its position from the keyframes that
 * observe it. The stages are joined by an index: calculateFinalScores gives each accepted
 * candidate a score entry with its place in the candidate list, calculateLocalMaxima keeps the
 * peaks, fillScoreMap settles on one or none, and extractPoint looks that candidate up and outputs
 * it refined. Each stage gets hand-made input here, so a failure points at a single stage.
 * Throughout, a candidate's first observation is the reference and the rest are confirmations. The
 * refinement tests share a synthetic scene whose true point is known.
 */
#include "SLAM/Mapper/MapPointsDensifier.h"
#include "SLAM/Mapper/MapPointsDensifierHelper.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Mapper::MapPointsDensifier;
using Helper = SLAM::Mapper::MapPointsDensifierHelper;

// The reference takes up a slot of its own, so n scores give n + 1 observations, and an empty list
// still gives one.
Helper::PointData candidateWith(std::vector<float> confirmations) {
    Helper::PointData c;
    c.observations.push_back(Helper::Observation()); // the reference
    for (float s : confirmations) {
        Helper::Observation o;
        o.score = s;
        c.observations.push_back(o);
    }
    return c;
}

// A candidate passes when enough confirmations are good, good ones outnumber bad ones and the mean
// is above the limit. The mean is taken over good scores alone: {130, 130, 130, 10, 10, 85, 99.99,
// 80} passes, though all eight average about 84. Equality fails twice: a mean of exactly 110, and
// three good against three bad.
TEST(DensifierScoring, GoodConfirmationsDecide) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        bool scored;
        uint32_t good, bad, weak;
    } cases[] = {
        {"mean 111.7", {120, 115, 100}, true, 3, 0, 0},
        {"mean exactly 110", {120, 110, 100}, false, 3, 0, 0},
        {"three good, three bad", {130, 130, 130, 10, 10, 10}, false, 3, 3, 0},
        {"three good, two bad, weak ones", {130, 130, 130, 10, 10, 85, 99.99f, 80}, true, 3, 2, 3},
        {"two good only", {130, 130, 90}, false, 2, 0, 1},
        {"not a number is weak", {130, 130, 130, NAN}, true, 3, 0, 1},
        {"reference alone", {}, false, 0, 0, 0},
    };
    Helper::PointDataVector candidates;
    for (const Case& c : cases) candidates.push_back(candidateWith(c.scores));
    Helper::ScoreIndexMapVector scores;
    scores.push_back(Helper::ScoreIndexMap()); // replaced
    // A score of 100 is already good, the mean must exceed 110, and the 4 observations needed
    // include the reference. So {130, 130, 90} fails with two good confirmations plus the
    // reference, although its good mean is 130.
    MapPointsDensifier::calculateFinalScores(candidates, 100.f, 110.f, 4, scores);
    // The output holds accepted candidates alone, in candidate order, so this cursor moves on just
    // when the entry's index matches the case at hand.
    size_t next = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        const bool found = next < scores.size() && scores[next].index == int32_t(i);
        EXPECT_EQ(found, c.scored) << c.name;
        if (!found)
            continue;
        EXPECT_EQ(scores[next].numGoodObservations, c.good) << c.name;
        EXPECT_EQ(scores[next].numBadObservations, c.bad) << c.name;
        EXPECT_EQ(scores[next].numWeakObservations, c.weak) << c.name;
        EXPECT_EQ(scores[next].numPlateauSteps, 0u);
        ++next;
    }
    // Entries left over here would be duplicates, out of order or for a wrong candidate, which the
    // loop above would pass by.
    EXPECT_EQ(next, scores.size());
    // With two observations needed, one good confirmation is enough.
    Helper::PointDataVector single;
    single.push_back(candidateWith({130}));
    // The vector still holds the three entries of the first call, so a size of 1 also shows that
    // old results are replaced.
    MapPointsDensifier::calculateFinalScores(single, 100.f, 110.f, 2, scores);
    EXPECT_EQ(scores.size(), 1u);
}

// The index equals the place in the list, so an expected index can be read straight off the
// values.
Helper::ScoreIndexMapVector scoreList(std::vector<float> values) {
    Helper::ScoreIndexMapVector list;
    for (size_t i = 0; i < values.size(); ++i) {
        Helper::ScoreIndexMap s;
        s.score = values[i];
        s.index = int32_t(i);
        list.push_back(s);
    }
    return list;
}

// A run of equal scores counts as one maximum if it falls off on both sides or meets an end of the
// list. It is reported at its middle, rounded up, with its length less one as plateau steps: in
// {1, 2, 2, 2, 2, 1} the run covers 1 to 4, giving index 3 and 3 steps. The run in {6, 5, 5, 4}
// has a higher neighbour and is none. Two equal scores alone give no maximum, while three do.
TEST(DensifierScoring, LocalMaxima) {
    struct Case {
        std::vector<float> scores;
        std::vector<std::pair<int, uint32_t>> maxima; // index, plateau steps
    } cases[] = {
        {{5}, {{0, 0}}},
        {{4, 4}, {}},
        {{4, 6}, {{1, 0}}},
        {{6, 4}, {{0, 0}}},
        {{1, 3, 3, 2, 5, 4}, {{2, 1}, {4, 0}}},
        {{2, 2, 2}, {{1, 2}}},
        {{6, 5, 5, 4}, {{0, 0}}},
        {{1, 2, 3}, {{2, 0}}},
        {{1, 2, 2, 2, 2, 1}, {{3, 3}}},
    };
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    Helper helper(config);
    for (const Case& c : cases) {
        Helper::ScoreIndexMapVector maxima;
        helper.calculateLocalMaxima(scoreList(c.scores), maxima);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(maxima.size(), c.maxima.size()) << c.scores.size();
        for (size_t k = 0; k < c.maxima.size(); ++k) {
            EXPECT_EQ(maxima[k].index, c.maxima[k].first);
            EXPECT_EQ(maxima[k].numPlateauSteps, c.maxima[k].second);
        }
    }
    // Empty input is reported as an error in the log and leaves the output empty.
    LogCapture log(AR::Common::Logger::ERROR);
    Helper::ScoreIndexMapVector maxima;
    helper.calculateLocalMaxima(Helper::ScoreIndexMapVector(), maxima);
    EXPECT_TRUE(maxima.empty());
    EXPECT_TRUE(log.contains("scores.size() > 0"));
}

// The rival's closeness decides, whatever the order: 360 beside 400 rejects both, 359 lets the 400
// win. A rejection shows as index -1 and score 0.
TEST(DensifierScoring, ASecondMaximumNearTheBestRejects) {
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    Helper helper(config);
    struct Case {
        float first, second;
        int chosen;
    } cases[] = {{400, 360, -1}, {400, 359, 0}, {360, 400, -1}, {359, 400, 1}};
    for (const Case& c : cases) {
        Helper::ScoreIndexMapVector maxima = scoreList({c.first, c.second});
        Helper::ScoreIndexMap best;
        best.numGoodObservations = 7;
        helper.fillScoreMap(maxima, best);
        EXPECT_EQ(best.index, c.chosen) << c.first << " " << c.second;
        if (c.chosen < 0) {
            EXPECT_EQ(best.score, 0.f);
        }
    }
    Helper::ScoreIndexMapVector none;
    Helper::ScoreIndexMap best;
    // Starts from a valid-looking index, so that the -1 proves an empty list overwrites an earlier
    // choice.
    best.index = 3;
    helper.fillScoreMap(none, best);
    EXPECT_EQ(best.index, -1);
    Helper::ScoreIndexMapVector one = scoreList({50});
    // A single maximum has no rival and is chosen even at a score as low as 50.
    helper.fillScoreMap(one, best);
    EXPECT_EQ(best.index, 0);
}

// Three pinhole keyframes looking along +z at a point; the point's pixels
// are exact projections.
struct RaysScene {
    SLAM::CameraVectorPtr rig = SLAM::Testing::stereoRig();
    // Observations made by candidate() point into this vector, so it must not grow or go away
    // while a candidate is in use.
    std::vector<Helper::KeyframeInfo> keyframes;
    Vec3F truth{0.3f, -0.2f, 4.f};
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();

    RaysScene() {
        // The first centre, at the origin, is the reference from which angleTo() measures.
        for (const Vec3F& c : {Vec3F(0, 0, 0), Vec3F(0.5f, 0, 0), Vec3F(-0.4f, 0.3f, 0), Vec3F(0.2f, -0.5f, 0.1f)}) {
            Helper::KeyframeInfo k;
            k.pose = SLAM::Testing::poseAt(c[0], c[1], c[2], Vec3F(0.02f * c[0], -0.03f * c[1], 0.01f));
            k.camera = SLAM::Testing::keyframeCamera(rig, 0);
            keyframes.push_back(k);
        }
    }
    Vec2F pixelOf(const Helper::KeyframeInfo& k, const Vec3F& x) const {
        // The pose maps camera to world coordinates, hence the inverse before projecting.
        const Vec3F c = k.pose.inverse() * x;
        Vec2F pixel;
        EXPECT_TRUE(k.camera->getIntrinsics().tryProjectToPix(c, pixel));
        return pixel;
    }
    // Parallax in radians at the true point between the reference and keyframe i. For keyframe 1,
    // half a metre to the side at depth 4, it is about 0.125, or 7 degrees.
    float angleTo(size_t i) const {
        const Vec3F a = truth - keyframes[0].pose.translation(), b = truth - keyframes[i].pose.translation();
        return std::acos(AR::Math::dot(a, b) / (AR::Math::length(a) * AR::Math::length(b)));
    }
    // A candidate with the reference and the other keyframes' confirmations.
    Helper::PointData candidate(std::vector<float> scores) const {
        Helper::PointData c;
        // Starting off the truth makes the refinement tests fail if the position is merely passed
        // through.
        c.position = truth + Vec3F(0.05f, 0.05f, -0.1f); // the two-view guess
        for (size_t i = 0; i < keyframes.size() && i <= scores.size(); ++i) {
            Helper::Observation o;
            o.keyframe = &keyframes[i];
            o.pixel = pixelOf(keyframes[i], truth);
            o.score = i == 0 ? 0.f : scores[i - 1];
            o.angle = i == 0 ? 0.f : angleTo(i);
            c.observations.push_back(o);
        }
        return c;
    }
};

// Against the limit of 100 the 90 goes, while the reference stays despite its score of 0, which
// leaves three rays.
TEST(DensifierRefinement, KeptObservationsMeetAtTheTruePoint) {
    RaysScene s;
    Helper helper(s.config);
    Helper::PointDataVector candidates;
    candidates.push_back(s.candidate({120, 90, 125}));
    Helper::ScoreIndexMap best;
    best.index = 0;
    Helper::PointDataVector output;
    ASSERT_TRUE(helper.extractPoint(candidates, best, 100.f, output));
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0].observations.size(), 3u) << "the weak confirmation is dropped";
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(output[0].position[a], s.truth[a], 1e-4f);
}

TEST(DensifierRefinement, ParallaxObservationsAndDepthRefuse) {
    RaysScene s;
    Helper helper(s.config);
    Helper::PointDataVector output;
    Helper::ScoreIndexMap best;
    best.index = 0;
    {
        // Every good angle at most 5 degrees: no point, no line.
        Helper::PointDataVector candidates;
        candidates.push_back(s.candidate({120, 120, 120}));
        // 0.0872 rad is just under 5 degrees (0.08727). This refusal logs nothing, unlike the one
        // for too few observations below.
        for (auto& o : candidates[0].observations) o.angle = std::min(o.angle, 0.0872f);
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(helper.extractPoint(candidates, best, 100.f, output));
        EXPECT_TRUE(log.lines().empty());
    }
    {
        Helper::PointDataVector candidates;
        // Only the 120 reaches 100, so with the reference two observations remain, one short of
        // three.
        candidates.push_back(s.candidate({120, 50, 60}));
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(helper.extractPoint(candidates, best, 100.f, output));
        EXPECT_TRUE(log.contains("MapPointsDensifierHelper::extractPoint(): Point has less than 3 observations"));
    }
    {
        // One keyframe beyond the point, looking the same way: the point lies
        // behind it, whatever its pixel says.
        RaysScene t;
        Helper::PointDataVector candidates;
        // The candidate has to be built before the keyframe moves, because pixelOf() expects the
        // point in front of the camera. The observation points at the keyframe, so it sees the new
        // pose, from which the point lies at depth -4.
        candidates.push_back(t.candidate({120, 120, 120}));
        t.keyframes[3].pose = SLAM::Testing::poseAt(0.2f, -0.5f, 8.f);
        candidates[0].observations[3].pixel = Vec2F(330, 250);
        EXPECT_FALSE(helper.extractPoint(candidates, best, 100.f, output));
    }
    // All three refusals were given this same vector, so none of them may have appended a point.
    EXPECT_TRUE(output.empty());
    Helper::PointData empty;
    EXPECT_FALSE(helper.refine3DPoint(empty));
}

// Rays that do not meet: the refined point is the weighted least-squares point
// of all rays, each weighted by 1 / (the camera centre's distance to the entry
// position in the first two world coordinates), solved here in double.
TEST(DensifierRefinement, NoisyRaysGiveTheWeightedLeastSquaresPoint) {
    RaysScene s;
    Helper helper(s.config);
    Helper::PointData p = s.candidate({120, 120, 120});
    p.observations[1].pixel += Vec2F(3.f, -2.f);
    p.observations[3].pixel += Vec2F(-4.f, 1.5f);
    // Saved because refine3DPoint overwrites the position, while the weights depend on the one it
    // started from.
    const Vec3F entry = p.position;
    double a[3][3] = {}, b[3] = {};
    for (const Helper::Observation& o : p.observations) {
        AR::Math::Vec3F ray;
        ASSERT_TRUE(o.keyframe->camera->getIntrinsics().tryUnprojectFromPix(o.pixel, ray, 1.f));
        const Vec3F d = o.keyframe->pose.rotation().matrix() * ray;
        const Vec3F c = o.keyframe->pose.translation();
        const double n = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
        const double u[3] = {d[0] / n, d[1] / n, d[2] / n};
        // The reference at the origin and the entry at (0.35, -0.15) are 0.381 apart, giving a
        // weight of about 2.63. Depth does not enter.
        const double w = 1.0 / std::hypot(double(c[0]) - entry[0], double(c[1]) - entry[1]);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                // I - u * u^T removes the part along the ray, so just the distance across it
                // counts. Summed over the rays this gives the normal equations a * x = b.
                const double m = w * ((r == k ? 1.0 : 0.0) - u[r] * u[k]);
                a[r][k] += m;
                b[r] += m * c[k];
            }
    }
    // Cramer's rule on the 3x3 normal equations.
    const auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d0 = det(a);
    // The determinant vanishes when all rays are parallel, and the division below would then be
    // meaningless.
    ASSERT_GT(std::fabs(d0), 1e-12);
    double expected[3];
    for (int col = 0; col < 3; ++col) {
        double m[3][3];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) m[r][k] = k == col ? b[r] : a[r][k];
        expected[col] = det(m) / d0;
    }
    ASSERT_TRUE(helper.refine3DPoint(p));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p.position[k], expected[k], 2e-4) << k;
    // If the rays met in one point, any weights would give that point and the comparison above
    // would not test them.
    EXPECT_GT(AR::Math::length(p.position - s.truth), 1e-3f) << "the rays really miss each other";
}

// With rolling shutter the ray of an observation starts at the pose of its
// row: a point seen by moving cameras is still recovered.
TEST(DensifierRefinement, RollingShutterRowPoses) {
    RaysScene s;
    // Works on a copy of the rig, so enabling the correction leaves the scene's own rig as it was.
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(*s.rig);
    (*rig)[0].getRSCorrector().rsCorrectionEnable = true;
    Helper helper(s.config);
    const SLAM::FullCameraPtr rs(rig, &(*rig)[0]);
    for (auto& k : s.keyframes) {
        k.camera = rs;
        k.cameraVelocity.linear = Vec3F(1e-4f, 0, 0);
        k.cameraVelocity.angular = Vec3F(0, 1e-5f, 0);
    }
    Helper::PointData p = s.candidate({120, 120, 120});
    // Pixels seen from the row poses: iterate the row once from the plain projection.
    for (auto& o : p.observations) {
        // The row selects the pose, and the pose shifts the row, so each round projects again from
        // the pose of the last row found.
        for (int it = 0; it < 3; ++it) {
            const AR::Math::SE3<float> pose =
                o.keyframe->pose * rs->getRSCorrector().getRSTransform(o.pixel[1], false, o.keyframe->cameraVelocity);
            EXPECT_TRUE(rs->getIntrinsics().tryProjectToPix(pose.inverse() * s.truth, o.pixel));
        }
    }
    ASSERT_TRUE(helper.refine3DPoint(p));
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p.position[a], s.truth[a], 2e-3f);
}

} // namespace
