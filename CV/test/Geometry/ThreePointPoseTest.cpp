/*
 * Tests robust camera pose estimation from 3D-2D correspondences, mostly on synthetic scenes with
 * a known pose, a known set of inliers and a fixed seed. A scene places points in camera space,
 * maps them back to the world and replaces some observations with random ones; the estimator must
 * then recover the pose and the inlier indices. Further tests call the estimator's stages
 * directly: sorting by strength, grouping samples by camera, scoring one correspondence, growing
 * an inlier set and counting unique pairs. Those tests set only the members and metadata that the
 * stage under test needs.
 */
#include "AR/CV/ThreePointPose.h"

#include "PoseMetadata.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using AR::Math::SE3;
using AR::Math::SO3;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;

using PoseFixtures::Corr;
using PoseFixtures::Meta;
using Pose3 = AR::CV::ThreePointPose<float, float, Corr>;

// Half-open range: indexRange(10, 18) gives the eight indices 10 to 17.
Pose3::IndexVector indexRange(unsigned first, unsigned last) {
    Pose3::IndexVector v;
    for (unsigned i = first; i < last; ++i) v.push_back(i);
    return v;
}

float rotationErrorDeg(const SE3<float>& a, const SE3<float>& b) {
    // Relative rotation between the two poses. Its trace is 1 + 2 cos(angle), which the next line
    // solves for the cosine: a 90 degree difference has trace 1 and so cosine 0.
    const AR::Math::Matrix<float, 3, 3> d = a.rotation().matrix() * b.rotation().matrix().T();
    // Rounding can push the cosine of two nearly equal rotations just past 1, where acos returns
    // NaN and the error comparisons would fail, hence the clamp.
    const float c = std::max(-1.0f, std::min(1.0f, (d(0, 0) + d(1, 1) + d(2, 2) - 1) / 2));
    return std::acos(c) * 180.0f / float(M_PI);
}

// n points in front of the camera(s); the first `outliers` get random observations.
// With rigs, camera i of the correspondence sees it through rigs[i].
struct Scene {
    // Maps world points to camera coordinates, or to rig coordinates when rigs are given.
    SE3<float> truth;
    std::vector<Corr> corrs;
    std::set<unsigned> trueInliers;

    Scene(unsigned n, unsigned outliers, float noise, std::vector<SE3<float>*> rigs = {}, unsigned seed = 7) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        std::normal_distribution<float> nd(0, 1);
        truth = SE3<float>(SO3<float>::exp(V3(0.3f, -0.5f, 0.2f)), V3(0.4f, -0.2f, 1.0f));
        for (unsigned i = 0; i < n; ++i) {
            // Cameras take turns: with two rigs, even indices belong to the first and odd ones to
            // the second.
            const unsigned cam = rigs.empty() ? 0 : i % unsigned(rigs.size());
            SE3<float>* rel = rigs.empty() ? nullptr : rigs[cam];
            // World to rig first, then rig to camera, so the estimator has to return the rig pose
            // and not the pose of a single camera.
            const SE3<float> camPose = rel ? *rel * truth : truth;
            // Maps a draw in [-1, 1] to a depth of 2 to 8. Scaling x and y by z on the next line
            // keeps the projections within 0.6 and 0.5 at every depth, the same window the random
            // outlier observations are drawn from.
            const float z = 2 + 6 * (u(rng) + 1) / 2;
            const V3 pc(u(rng) * z * 0.6f, u(rng) * z * 0.5f, z);
            V2 obs(pc[0] / z + noise * nd(rng), pc[1] / z + noise * nd(rng));
            if (i < outliers)
                obs = V2(u(rng) * 0.6f, u(rng) * 0.5f);
            else
                trueInliers.insert(i);
            Meta m;
            // The modulus keeps the strength below the limit of 4096 that the tests pass in. It
            // wraps at index 111, where 4107 becomes 11, so strength does not simply follow the
            // index.
            m.strength = (i * 37) % 4096;
            m.pointId = i;
            m.camId = i;
            m.cameraId = cam;
            m.relPose = rel;
            // The world point is derived backwards from the camera point, so projecting it through
            // camPose gives the observation exactly when there is no noise.
            corrs.emplace_back(camPose.inverse() * pc, obs, m);
        }
    }
};

void expectGoodResult(const Pose3& r, const SE3<float>& pose, const Scene& s) {
    EXPECT_LT(rotationErrorDeg(pose, s.truth), 0.5f);
    EXPECT_LT(AR::Math::length(V3(pose.translation() - s.truth.translation())), 0.05f);
    EXPECT_TRUE(std::is_sorted(r.bestInliers.begin(), r.bestInliers.end()));
    unsigned found = 0;
    for (unsigned idx : r.bestInliers) found += s.trueInliers.count(idx);
    // Integer form of "at least 95 percent found": with 120 true inliers, 114 must be present.
    // Outliers that happen to fit the pose are not counted against the result.
    EXPECT_GE(found * 100, 95 * s.trueInliers.size());
}

TEST(ThreePointPoseRansac, MonocularSceneWithOutliers) {
    // 0.5 px noise at a focal length of 500 px; 40% outliers.
    const Scene s(200, 80, 0.001f);
    Pose3 r;
    SE3<float> pose;
    // The 60 is the number of guided entries, 4096 the exclusive upper limit on strength and 20
    // the number of bits available for a correspondence index.
    ASSERT_TRUE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pose, 4096, 20));
    expectGoodResult(r, pose, s);
}

// The switches change how samples are drawn and when hypotheses are refined, not
// what is found.
TEST(ThreePointPoseRansac, SettingVariantsFindTheSamePose) {
    const Scene s(150, 50, 0.001f);
    const struct {
        const char* name;
        void (*apply)(Pose3&);
    } variants[] = {
        {"refine at once", [](Pose3& r) { r.refineAfterTriplets = 0; }},
        {"no shuffle", [](Pose3& r) { r.shuffle = false; }},
        {"no sample tests", [](Pose3& r) { r.maxCollinearCos = 1.0f; }},
        {"no iteration cap", [](Pose3& r) { r.maxIterations = 0; }},
        {"short pre-check", [](Pose3& r) { r.preCheckCount = 10; }},
        {"all guided", [](Pose3& r) { r.minIterations = 60; }},
    };
    for (const auto& v : variants) {
        Pose3 r;
        v.apply(r);
        SE3<float> pose;
        ASSERT_TRUE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 150, pose, 4096, 20)) << v.name;
        EXPECT_LT(rotationErrorDeg(pose, s.truth), 0.5f) << v.name;
        // Finding a good pose early must not end the search before the minimum number of
        // iterations, whichever variant is active.
        EXPECT_GE(r.iteration, r.minIterations) << v.name;
    }
}

// Normals pointing at the camera keep the points; normals facing away reject them all.
TEST(ThreePointPoseRansac, SurfaceNormalsScreenPoints) {
    for (float facing : {1.0f, -1.0f}) {
        Scene s(80, 20, 0.001f);
        for (auto& c : s.corrs) {
            // The pose maps world to camera, so the camera centre in world coordinates is the
            // translation of the inverse.
            const V3 centre = s.truth.inverse().translation();
            const V3 n = AR::Math::unit(V3(centre - c.obj())) * facing;
            c.meta().hasNormal = true;
            for (int i = 0; i < 3; ++i) c.meta().normal[i] = n[i];
        }
        Pose3 r;
        SE3<float> pose;
        const bool ok = r.ransacGuided(s.corrs.data(), s.corrs.size(), 80, pose, 4096, 20);
        // With the normals flipped no point can support a pose, so the whole call has to fail.
        EXPECT_EQ(ok, facing > 0);
        if (ok) {
            EXPECT_LT(rotationErrorDeg(pose, s.truth), 0.5f);
        }
    }
}

TEST(ThreePointPoseRansac, StereoRigWithOutliers) {
    SE3<float> left(SO3<float>(), V3(0.05f, 0, 0));
    // The second camera is also turned by 0.15 rad, about 8.6 degrees, so ignoring the relative
    // poses could not explain both cameras with one pose.
    SE3<float> right(SO3<float>::exp(V3(0, 0.15f, 0)), V3(-0.05f, 0, 0));
    const Scene s(200, 80, 0.001f, {&left, &right});
    Pose3 r;
    r.stereo = true;
    SE3<float> pose;
    ASSERT_TRUE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pose, 4096, 20));
    expectGoodResult(r, pose, s);
}

TEST(ThreePointPoseRansac, UniqueCorrespondencesCountEachIdOnce) {
    Scene s(120, 30, 0.001f);
    for (auto& c : s.corrs) {
        // Correspondences 0 to 19 are outliers and 100 to 119 are true inliers, so each repeated
        // id pairs a random observation with a correct one.
        c.meta().pointId = c.meta().pointId % 100; // ids 100..119 repeat 0..19
        c.meta().camId = c.meta().camId % 100;
    }
    Pose3 r;
    r.uniqueCorrespondences = true;
    // The largest id that occurs, not a count: the ids run from 0 to 99.
    r.maxPointId = 99;
    r.maxCamId = 99;
    SE3<float> pose;
    ASSERT_TRUE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pose, 4096, 20));
    EXPECT_LT(rotationErrorDeg(pose, s.truth), 0.5f);
    std::set<size_t> ids;
    // insert reports false in second when the id is already in the set, so a point listed twice
    // among the inliers fails here.
    for (unsigned idx : r.bestInliers) EXPECT_TRUE(ids.insert(s.corrs[idx].meta().pointId).second) << idx;
}

TEST(ThreePointPoseRansac, TwoFreshObjectsGiveTheSameResult) {
    const Scene s(150, 50, 0.001f);
    Pose3 a, b;
    SE3<float> pa, pb;
    ASSERT_TRUE(a.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pa, 4096, 20));
    ASSERT_TRUE(b.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pb, 4096, 20));
    ASSERT_EQ(a.bestInliers.size(), b.bestInliers.size());
    // Exact comparison, here and for the pose below: a fresh object must draw the same samples
    // every time, with no random state shared between objects.
    for (unsigned i = 0; i < a.bestInliers.size(); ++i) EXPECT_EQ(a.bestInliers[i], b.bestInliers[i]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pa.translation()[i], pb.translation()[i]);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(pa.rotation().matrix()(i, j), pb.rotation().matrix()(i, j));
    }
}

TEST(ThreePointPoseRansac, TooFewCorrespondencesLeaveTheResultAlone) {
    const Scene s(40, 0, 0);
    Pose3 r;
    // A marker value that is no valid index for this scene; finding it afterwards shows that the
    // refused call did not clear the earlier result.
    r.bestInliers.push_back(77);
    const SE3<float> start(SO3<float>::exp(V3(0.1f, 0, 0)), V3(1, 2, 3));
    SE3<float> pose = start;
    // The count passed is below the real array size. It may be raised only while minInliers + 3
    // stays within the 40 points of the scene.
    EXPECT_FALSE(r.ransacGuided(s.corrs.data(), r.minInliers + 2, 60, pose, 4096, 20));
    EXPECT_EQ(pose.translation()[2], 3.0f);
    ASSERT_EQ(r.bestInliers.size(), 1u);
    EXPECT_EQ(r.bestInliers[0], 77u);
    // One more correspondence runs; the noise-free points are all inliers.
    EXPECT_TRUE(r.ransacGuided(s.corrs.data(), r.minInliers + 3, 60, pose, 4096, 20));
    EXPECT_EQ(r.bestInliers.size(), r.minInliers + 3);
}

TEST(ThreePointPoseRansac, FewerThanThreeGuidedEntriesFailInsteadOfLooping) {
    const Scene s(40, 0, 0);
    for (size_t guided : {0u, 1u, 2u}) {
        Pose3 r;
        SE3<float> pose(SO3<float>::exp(V3(0.1f, 0, 0)), V3(1, 2, 3));
        EXPECT_FALSE(r.ransacGuided(s.corrs.data(), s.corrs.size(), guided, pose, 4096, 20)) << guided;
        EXPECT_TRUE(r.bestInliers.empty());
        // Unlike a call refused for too few correspondences, this one has already overwritten the
        // caller's pose when it fails.
        EXPECT_EQ(pose.translation()[2], 0.0f); // the identity: nothing was refined
    }
}

TEST(ThreePointPoseRansac, MoreCorrespondencesThanIndexBitsAreRefused) {
    const Scene s(40, 0, 0);
    Pose3 r;
    SE3<float> pose;
    EXPECT_FALSE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pose, 4096, 5)); // 32 indices at most
}

// The largest usable outlier ratio comes from the iteration limit, 1.1 times the cap
// unless that exceeds the count above it: a cap near the unsigned range must not wrap.
TEST(ThreePointPoseRansac, OutlierRatioLimitFollowsTheIterationCap) {
    const Scene s(40, 0, 0);
    // A cap of 0 means no cap. 500 gives 1.1 x 500 = 550, while 1.1 x 4000000000 exceeds both the
    // unsigned range and the upper limit of 1000000000, so the latter applies.
    const struct {
        unsigned cap, limit;
    } cases[] = {{0u, 1000000000u}, {500u, 550u}, {4000000000u, 1000000000u}, {UINT32_MAX, 1000000000u}};
    for (const auto& c : cases) {
        Pose3 r;
        r.maxIterations = c.cap;
        SE3<float> pose;
        EXPECT_TRUE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 40, pose, 4096, 20)) << c.cap;
        const float p = r.confidence;
        // The iteration formula N = log(1 - p) / log(1 - (1 - e)^3) solved for the outlier ratio
        // e, with three points per sample. For p = 0.99 and N = 550 it gives about 0.80. The exact
        // comparison below needs this evaluated in float.
        const float expected = 1.0f - std::pow(1.0f - std::pow(1.0f - p, 1.0f / float(c.limit)), 1.0f / 3.0f);
        EXPECT_EQ(r.ransac.maxOutlierRatio, expected) << c.cap;
    }
}

TEST(ThreePointPoseRansac, AllOutliersFail) {
    Scene s(60, 60, 0);
    Pose3 r;
    SE3<float> pose;
    EXPECT_FALSE(r.ransacGuided(s.corrs.data(), s.corrs.size(), 60, pose, 4096, 20));
    // A few random observations may agree with some pose by chance, so the set need not be empty,
    // only too small to accept.
    EXPECT_LT(r.bestInliers.size(), r.minInliers);
}

TEST(ThreePointPoseSorting, DecreasingStrengthThenIncreasingIndex) {
    std::vector<Corr> corrs(6);
    const uint32_t strengths[6] = {5, 9, 5, 0, 9, 4095};
    for (int i = 0; i < 6; ++i) corrs[i].meta().strength = strengths[i];
    Pose3 r;
    r.generateSortedIndices(corrs.data(), corrs.size(), 4096, 20);
    // Strength 4095 at index 5 leads, then the two 9s at 1 and 4, the two 5s at 0 and 2, and the 0
    // at 3; equal strengths keep index order.
    const unsigned expected[6] = {5, 1, 4, 0, 2, 3};
    ASSERT_EQ(r.sortedIndices.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.sortedIndices[i], expected[i]) << i;

    // Emptied first so that a message found below can only come from the second sort, where one
    // strength equals the limit and is therefore already out of range.
    dsp_sdk_test::clearLog();
    corrs[2].meta().strength = 4096;
    r.generateSortedIndices(corrs.data(), corrs.size(), 4096, 20);
    bool reported = false;
    for (const auto& l : dsp_sdk_test::logLines()) reported = reported || l.text.find("strength < maxValue") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST(ThreePointPoseStereo, RegroupingMakesOneCameraTriplets) {
    std::vector<Corr> corrs(10);
    const size_t cams[10] = {0, 1, 1, 0, 1, 0, 0, 1, 0, 1};
    for (int i = 0; i < 10; ++i) corrs[i].meta().cameraId = cams[i];
    Pose3 r;
    r.samples = indexRange(0, 10);
    r.rearrangeHypothesisIndicesForStereo(corrs.data());
    // camera 1 fills first (1 2 4), then camera 0 (0 3 5); the rest: 6 8, then 7 9
    const unsigned expected[10] = {1, 2, 4, 0, 3, 5, 6, 8, 7, 9};
    ASSERT_EQ(r.samples.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.samples[i], expected[i]) << i;
}

TEST(ThreePointPoseEvaluate, DepthAndNormalLimits) {
    Pose3 r;
    // With the identity pose the world points below are camera points too, so x[2] is the depth
    // under test.
    const SE3<float> id;
    const struct {
        V3 x;
        bool hasNormal;
        V3 normal;
        bool ok;
    } cases[] = {
        {V3(0, 0, 0.01f), false, V3(0, 0, 0), true},
        {V3(0, 0, 0.0099f), false, V3(0, 0, 0), false},
        {V3(0.1f, 0, 2), true, V3(0, 0, -1), true},   // facing the camera
        {V3(0.1f, 0, 2), true, V3(0, 0, 1), false},   // seen from behind
        {V3(0, 0, 2), true, V3(1, 0, 0), false},      // edge-on: cosine 0
    };
    for (const auto& c : cases) {
        Meta m;
        m.hasNormal = c.hasNormal;
        for (int i = 0; i < 3; ++i) m.normal[i] = c.normal[i];
        const Corr corr(c.x, V2(0.06f, 0.08f), m);
        float err = -1;
        EXPECT_EQ(r.evaluatePose(corr, id, err), c.ok) << c.x[2];
        if (c.ok) {
            const float px = c.x[0] / c.x[2];
            // The error is a squared distance, not a length. The second term has no projected y
            // because each point has y = 0. For the point (0.1, 0, 2), px is 0.05 and the error is
            // 0.0001 + 0.0064 = 0.0065.
            EXPECT_NEAR(err, (0.06f - px) * (0.06f - px) + 0.08f * 0.08f, 1e-7f);
        }
    }
}

TEST(ThreePointPoseExpand, SmallStartSetsAreNotRefined) {
    const Scene s(30, 0, 0);
    Pose3 r;
    Pose3::IndexVector candidates = indexRange(0, 30), selected = indexRange(0, 5), scratch;
    SE3<float> pose(SO3<float>::exp(V3(0.1f, 0, 0)), V3(1, 2, 3));
    const float score = r.expandInlierSet(s.corrs.data(), candidates, selected, pose, scratch, 4e-4f);
    EXPECT_EQ(score, 500.0f);
    // The start set is still handed back through scratch, although the pose stays as it was.
    EXPECT_EQ(scratch.size(), 5u);
    EXPECT_EQ(pose.translation()[2], 3.0f);
}

TEST(ThreePointPoseExpand, GrowsFromAFewInliersToAll) {
    const Scene s(40, 10, 0.0005f);
    Pose3 r;
    // The first 10 candidates are the outliers, so the start set holds 8 true inliers and growth
    // has to add the other 22 without taking in an outlier.
    Pose3::IndexVector candidates = indexRange(0, 40), selected = indexRange(10, 18), scratch;
    SE3<float> pose = AR::CV::PoseRefiner<float>::updatePoseFromDelta(
        s.truth, AR::Math::Vector<float, 6>(0.01f, 0, -0.01f, 0.003f, 0, 0.002f));
    r.expandInlierSet(s.corrs.data(), candidates, selected, pose, scratch, 4e-4f);
    std::set<unsigned> got(scratch.begin(), scratch.end());
    for (unsigned i = 10; i < 40; ++i) EXPECT_TRUE(got.count(i)) << i;
    for (unsigned i = 0; i < 10; ++i) EXPECT_FALSE(got.count(i)) << i;
    // The pose is the refinement on the start set: the last, not larger, set is not used.
    EXPECT_LT(rotationErrorDeg(pose, s.truth), 0.3f);
}

TEST(ThreePointPoseUnique, DistinctPointAndObservationPairs) {
    std::vector<Corr> corrs(5);
    const size_t ids[5][2] = {{1, 1}, {1, 1}, {1, 2}, {2, 1}, {1, 1}};
    for (int i = 0; i < 5; ++i) {
        corrs[i].meta().pointId = ids[i][0];
        corrs[i].meta().camId = ids[i][1];
    }
    Pose3 r;
    Pose3::IndexVector all = indexRange(0, 5);
    // The distinct pairs are (1, 1), (1, 2) and (2, 1). Counting by point id alone would give 2,
    // so both ids have to take part.
    EXPECT_EQ(r.computeUniqueInliers(corrs.data(), all), 3u);
}

} // namespace
