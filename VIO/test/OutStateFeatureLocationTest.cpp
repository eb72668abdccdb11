/*
 * Tests how features outside the filter state are located from a window of camera poses, ranked,
 * and used for a sliding window update. The scene supplies true poses and synthetic observations,
 * so that Gauss-Newton locations, their covariances and the updates can be held against the truth
 * or against finite differences. A location is written as (x/z, y/z, 1/z) in the camera of a
 * reference frame, mostly camera 0 of the newest window pose. The ranking tests follow the
 * production order: a one-dimensional stage scores eligible features, Gauss-Newton refines them,
 * and the resulting record feeds the window update. That record has to be taken while the window
 * poses are still true, before a test disturbs one of them.
 */
#include "VIO/OutStateFeatureManager.h"
#include "VIO/EkfManager.h"

#include "LogCapture.h"
#include "OutStateTestScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::M2x2;
using VIO::M3x3;
using VIO::OutStateFeatureManager;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using Rig = OutStateFeatureManager::Rig;
using Scene = VIO::Testing::OutStateScene;
using VIO::Testing::Problem;
using VIO::Testing::observe;
using VIO::Testing::rotation;

TEST(OutStateFeatureLocation, ChiSquareTableAndDegreesOfFreedom) {
    const struct {
        // Values outside the table are held at its ends: 0 reads like 1, and 60 like 49.
        int d;
        float cutoff;
    } table[] = {{0, 7.013f}, {1, 7.013f}, {4, 12.375f}, {49, 70.423f}, {60, 70.423f}};
    for (const auto& t : table)
        EXPECT_FLOAT_EQ(OutStateFeatureManager::chiSquareCutoff(t.d), t.cutoff) << t.d;

    Scene s;
    const M2x2 set(1e-4f, 0.0f, 0.0f, 1e-4f);
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite variance stands for a measurement that was not made.
    const M2x2 unset(inf, 0.0f, 0.0f, inf);
    const struct {
        M2x2 first0, first1;
        int n0, n1, dofs;
    } cases[] = {{set, set, 2, 2, 7}, {set, unset, 2, 2, 8}, {unset, unset, 3, 1, 8}, {set, set, 8, 0, 15}};
    // Each measurement gives two rows, and one degree is taken off when the first covariance of
    // both cameras is set. With 2 and 2 measurements that is 8 - 1 = 7, or 8 if one camera is
    // unset; 8 and 0 give 16 - 1 = 15.
    for (const auto& c : cases) {
        VIO::FeatMeasCovarVectors cov;
        cov.resize(2);
        cov[0].push_back(c.first0);
        cov[1].push_back(c.first1);
        AR::Common::SmallVector<int, 2> n;
        n.push_back(c.n0);
        n.push_back(c.n1);
        EXPECT_EQ(s.mgr.computeDOFs(2, cov, n), c.dofs) << c.n0 << " " << c.n1;
    }
}

TEST(OutStateFeatureLocation, NoiseFreePointIsRecoveredExactly) {
    Scene s;
    const V3 world(0.3f, -0.2f, 3.0f);
    // Without a random generator the observations are exact projections; sigma then goes into the
    // covariances alone.
    const Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
    V3 taucNf;
    M3x3 cov;
    // Starts at a value that a computed weight cannot have, so that a weight left unwritten is
    // noticed.
    float weight = -1.0f;
    ASSERT_TRUE(s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, 0.2f, 0.4f, p.cov, s.rig));
    const V3 truth = s.taucNfTrue(world, Scene::W - 1, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(taucNf[i], truth[i], 1e-4f) << i;
    // The weight comes from the residuals, which vanish for exact observations.
    EXPECT_NEAR(weight, 0.0f, 1e-3f);
    EXPECT_GT(cov(2, 2), 0.0f);
}

TEST(OutStateFeatureLocation, NormalisedErrorsFollowTheCovarianceAndMostAreAccepted) {
    Scene s;
    std::mt19937 rng(7);
    const float sigma = 1.0f / 400.0f;
    double sumNees = 0.0;
    int accepted = 0, converged = 0;
    // A chi-square variable with 3 degrees of freedom has variance 6. The mean of 400 trials
    // therefore scatters by sqrt(6 / 400), about 0.12, and the tolerance of 0.5 is some four times
    // that.
    const int trials = 400;
    for (int t = 0; t < trials; ++t) {
        // Sine and cosine move the point sideways while the depth coordinate cycles through 2, 3,
        // 4, 5 and 6, so the statistics cover near and far points.
        const V3 world(0.4f * std::sin(float(t)), 0.3f * std::cos(float(t)), 2.0f + float(t % 5));
        const Problem p = observe(s, world, sigma, &rng);
        V3 taucNf;
        M3x3 cov;
        float weight = -1.0f;
        const bool ok = s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, 0.2f, 0.4f, p.cov, s.rig);
        accepted += ok ? 1 : 0;
        // Converging and being accepted are counted apart. A refused trial with a finite weight
        // still goes into the error mean; dropping it would bias the mean downward.
        if (!std::isfinite(weight) || weight < 0.0f) continue;
        ++converged;
        const V3 e = taucNf - s.taucNfTrue(world, Scene::W - 1, 0);
        // e^T cov^-1 e through a 3x3 solve by LDL.
        AR::Math::LDL<float, -1> ldl;
        AR::Math::Matrix<float, -1, -1, AR::Math::RowMajor, AR::Math::MatrixBufferedOwner> c(3, 3);
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 3; ++j)
                c(i, j) = cov(i, j);
        // No regularisation is added, since it would shrink the normalised error. A covariance
        // that is not positive definite must fail here.
        ASSERT_TRUE(ldl.compute(c, 0.0f, AR::Math::REGULARIZATION_ADDITIVE));
        VIO::ResidualVector r, x;
        r.resize(3);
        for (uint32_t i = 0; i < 3; ++i)
            r[i] = e[i];
        ldl.solve(r, x);
        // x solves cov * x = e, so the dot product of e and x is e^T cov^-1 e.
        sumNees += double(e[0] * x[0] + e[1] * x[1] + e[2] * x[2]);
    }
    ASSERT_EQ(converged, trials);
    // chi-square with 3 degrees of freedom: mean 3.
    EXPECT_NEAR(sumNees / trials, 3.0, 0.5);
    // 23 degrees of freedom less 3: the 0.97 quantile of 21.
    EXPECT_GT(accepted, int(0.92 * trials));
    // The gate has to turn some noisy trials down; accepting all 400 would mean that it does not
    // act.
    EXPECT_LT(accepted, trials);
}

// The covariance is the inverse of the normal matrix: rebuilt here from central
// differences of the projection through the scene's own poses, it checks the
// Gauss-Newton Jacobian (all three columns, both cameras, every frame).
TEST(OutStateFeatureLocation, CovarianceMatchesTheNormalMatrixOfFiniteDifferences) {
    Scene s;
    const float sigma = 1.0f / 400.0f;
    // Points at different depths and on either side of the axis, so that columns with very
    // different scales are checked.
    for (const V3& world : {V3(0.3f, -0.2f, 3.0f), V3(-0.5f, 0.4f, 1.2f), V3(0.1f, 0.1f, 8.0f)}) {
        const Problem p = observe(s, world, sigma, nullptr);
        V3 taucNf;
        M3x3 cov;
        float weight;
        ASSERT_TRUE(s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, 0.2f, 0.4f, p.cov, s.rig));
        const SE3Pose refToWorld = s.worldToCamera(Scene::W - 1, 0).inverse();
        // Turns (a, b, rho) back into the point (a / rho, b / rho, 1 / rho) of the reference
        // camera and projects it into camera c of frame k. For example (0.1, -0.05, 0.5) stands
        // for (0.2, -0.1, 2).
        auto project = [&](const double x[3], int k, int c, double h[2]) {
            const V3 inRef(float(x[0] / x[2]), float(x[1] / x[2]), float(1.0 / x[2]));
            const V3 q = s.worldToCamera(k, c) * (refToWorld * inRef);
            h[0] = double(q[0]) / double(q[2]);
            h[1] = double(q[1]) / double(q[2]);
        };
        double H[3][3] = {};
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < Scene::W; ++k) {
                double J[2][3];
                for (int j = 0; j < 3; ++j) {
                    double xp[3] = {taucNf[0], taucNf[1], taucNf[2]}, xm[3] = {taucNf[0], taucNf[1], taucNf[2]};
                    // The step for the inverse depth is a thousandth of its value. At depth 8 the
                    // inverse is 0.125 and the step 1.25e-4, so the shifted point stays in front
                    // of the camera and the difference stays nearly linear.
                    const double step = j == 2 ? 1e-3 * double(taucNf[2]) : 1e-3;
                    xp[j] += step;
                    xm[j] -= step;
                    double hp[2], hm[2];
                    project(xp, k, c, hp);
                    project(xm, k, c, hm);
                    for (int a = 0; a < 2; ++a)
                        J[a][j] = (hp[a] - hm[a]) / (2.0 * step);
                }
                // Adds J^T J / sigma^2 for this one observation. The sum over both cameras and all
                // frames is the normal matrix.
                for (int u = 0; u < 3; ++u)
                    for (int v = 0; v < 3; ++v)
                        H[u][v] += (J[0][u] * J[0][v] + J[1][u] * J[1][v]) / double(sigma * sigma);
            }
        // cov * H must be the identity.
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 3; ++j) {
                double e = 0.0;
                for (uint32_t k = 0; k < 3; ++k)
                    e += double(cov(i, k)) * H[k][j];
                // Multiplying avoids inverting the reference, and the tolerance applies to entries
                // near 0 or 1 whatever the scale of the depth column.
                EXPECT_NEAR(e, i == j ? 1.0 : 0.0, 2e-2) << "depth " << world[2] << " (" << i << "," << j << ")";
            }
    }
}

TEST(OutStateFeatureLocation, DepthLimitAndRestart) {
    Scene s;
    V3 taucNf;
    M3x3 cov;
    float weight;
    const struct {
        float depth;
        // The start value for the inverse depth. A depth of 90 is accepted and 150 refused,
        // whether started at the truth or at 0.2. For depth 3, a negative start and a start at
        // depth 1000 must both still lead to the solution.
        float initInvDepth;
        bool accepted;
    } cases[] = {{90.0f, 1.0f / 90.0f, true}, {150.0f, 1.0f / 150.0f, false}, {150.0f, 0.2f, false},
                 {3.0f, -1.0f, true}, {3.0f, 0.001f, true}};
    for (const auto& c : cases) {
        // The point lies on the optical axis of the newest left camera, so its depth there is
        // exactly the table's value.
        const V3 world = s.worldToCamera(Scene::W - 1, 0).inverse() * V3(0.0f, 0.0f, c.depth);
        const Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
        const bool ok = s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, c.initInvDepth, 0.4f, p.cov, s.rig);
        EXPECT_EQ(ok, c.accepted) << c.depth << " from " << c.initInvDepth;
        // The location is compared for accepted cases alone, with a tolerance of a thousandth of
        // the depth.
        if (ok) {
            EXPECT_NEAR(1.0f / taucNf[2], c.depth, c.depth * 1e-3f) << c.depth;
        }
    }
}

TEST(OutStateFeatureLocation, SingularProblemIsRefused) {
    Scene s;
    const V3 world(0.3f, -0.2f, 3.0f);
    Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
    // One measurement only: the normal matrix has rank 2.
    for (int c = 0; c < 2; ++c) {
        // Keeps the first measurement of camera 0 and empties camera 1: two equations for three
        // unknowns. The three lists must shrink together, as they are indexed alike.
        p.meas[uint32_t(c)].resize(c == 0 ? 1 : 0);
        p.valid[uint32_t(c)].resize(c == 0 ? 1 : 0);
        p.cov[uint32_t(c)].resize(c == 0 ? 1 : 0);
    }
    V3 taucNf;
    M3x3 cov;
    float weight;
    LogCapture log;
    EXPECT_FALSE(s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, 0.2f, 0.4f, p.cov, s.rig));
}

TEST(OutStateFeatureLocation, InitialInverseDepthFromTheWindowPose) {
    Scene s;
    // Placed relative to window pose 2, the same index that is passed to the call below, so the
    // depth seen from it is exactly 4.
    const V3 front = s.worldToCamera(2, 0).inverse() * V3(0.1f, 0.1f, 4.0f);
    const V3 behind = s.worldToCamera(2, 0).inverse() * V3(0.1f, 0.1f, -4.0f);
    EXPECT_NEAR(s.mgr.computeInitialDepthForOutOfStateFeature(2, front), 0.25f, 1e-5f);
    // A point behind the camera has no usable depth, and a fixed 0.4 is returned instead of the
    // negative inverse.
    EXPECT_FLOAT_EQ(s.mgr.computeInitialDepthForOutOfStateFeature(2, behind), 0.4f);
    s.params.GN.initializeFrom1DEKF = false;
    // With the switch off the feature's location is ignored: the same point that gave 0.25 now
    // gives the fixed 0.2.
    EXPECT_FLOAT_EQ(s.mgr.computeInitialDepthForOutOfStateFeature(2, front), 0.2f);
}

TEST(OutStateFeatureLocation, TcifPutsTheReferencePointIntoEveryCamera) {
    Scene s;
    const V3 world(0.3f, -0.2f, 3.0f);
    const Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
    const VIO::AugStateIdxVec augIdx = OutStateFeatureManager::makeAugStateIdx(Scene::W - 1, Scene::W - 1);
    VIO::TcifVector tcif;
    // The second argument selects the reference camera and has to agree with the camera in which
    // the location is expressed, here camera 1 in both places.
    s.mgr.computeTcif(s.rig, 1, augIdx, p.valid, s.taucNfTrue(world, Scene::W - 1, 1), tcif);
    ASSERT_EQ(tcif.size(), 2u);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < Scene::W; ++k) {
            // Each result is the same world point seen from camera c at frame k, so mixing up
            // cameras or frames shows as an offset.
            const V3 expected = s.worldToCamera(k, c) * world;
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(tcif[uint32_t(c)][uint32_t(k)][uint32_t(i)], expected[uint32_t(i)], 1e-4f);
        }
}

TEST(OutStateFeatureLocation, WorldPositionAndItsCovarianceAgainstFiniteDifferences) {
    Scene s;
    VIO::State& st = s.sm.getState();
    auto& nav = st.getNavStates();
    nav.Rsb = rotation(V3(0.1f, -0.2f, 0.3f)).matrix();
    nav.Tsb = V3(1.0f, 2.0f, 3.0f);
    const V3 pc(0.2f, -0.1f, 2.0f);
    // The point goes from camera to body with (Ombc, Tbc), and then from body to world with (Rsb,
    // Tsb).
    const V3 expected = SE3Pose(AR::Math::SO3<float>(nav.Rsb), nav.Tsb) *
                        (SE3Pose(AR::Math::SO3<float>(nav.Ombc), nav.Tbc) * pc);
    const V3 tsf = s.mgr.computeOutOfStateFeatureTsf(pc);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(tsf[i], expected[i], 1e-5f);

    // A variance on one body-orientation error only: Sigma = J e e^T J^T with
    // J's column from a central difference of the rotation.
    for (int axis = 0; axis < 3; ++axis) {
        // Cleared for each axis, so that the variance of the previous one does not add to the
        // result.
        st.P() = VIO::Mnxn();
        st.P()(size_t(3 + axis), size_t(3 + axis)) = 1e-2f;
        const M3x3 sigma = s.mgr.computeOutOfStateFeatureTsfCovar(pc, M3x3());
        const float h = 1e-3f;
        V3 dw;
        dw[uint32_t(axis)] = h;
        const M3x3 R0 = nav.Rsb;
        // The small turn is applied on the right, in the body frame, which is the convention of
        // the orientation error at indices 3 to 5.
        nav.Rsb = R0 * VIO::expRotation(dw);
        const V3 plus = s.mgr.computeOutOfStateFeatureTsf(pc);
        nav.Rsb = R0 * VIO::expRotation(-dw);
        const V3 minus = s.mgr.computeOutOfStateFeatureTsf(pc);
        // The pose is put back before the next axis; otherwise its covariance would be evaluated
        // at a turned state.
        nav.Rsb = R0;
        const V3 col = (plus - minus) * (1.0f / (2 * h));
        // With one variance of 0.01 the covariance is 0.01 * col * col^T, a matrix of rank one.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(sigma(uint32_t(i), uint32_t(j)), 1e-2f * col[i] * col[j], 2e-4f) << axis;
    }
    // The point's own covariance is rotated into the world.
    st.P() = VIO::Mnxn();
    const M3x3 covPc(AR::Math::IdentityMatrix(3));
    // P is zero, so just the point's covariance is left, and R * I * R^T is the identity for any
    // rotation.
    const M3x3 sigma = s.mgr.computeOutOfStateFeatureTsfCovar(pc, covPc);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(sigma(uint32_t(i), uint32_t(j)), i == j ? 1.0f : 0.0f, 1e-4f);
}


} // namespace

namespace {

using VIO::FeatWeightsOS;
using VIO::OutStateFeature;

// n tracked, ready features at increasing depth in front of the newest
// window camera, each with its trajectory over all W frames in both cameras.
struct RankingScene : Scene {
    VIO::KPI::Stats stats;
    std::vector<float> depths;

    // Any n without the factor 7 works. With sigma above zero, the observations get normal noise
    // from a generator with a fixed seed.
    explicit RankingScene(int n, float sigma = 0.0f) {
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, sigma);
        for (int i = 0; i < n; ++i) {
            // The factor 7 shuffles the depths against the feature index. For n = 10 the multiples
            // are 0, 7, 4, 1, 8, 5, 2, 9, 6, 3, so feature 1 lies at 1.5 + 0.9 * 7 = 7.8 and no
            // depth occurs twice.
            const float depth = 1.5f + 0.9f * float((i * 7) % n);
            depths.push_back(depth);
            const V3 world = worldToCamera(W - 1, 0).inverse() *
                             V3(0.05f * float(i % 5) - 0.1f, 0.04f * float(i % 3) - 0.04f, depth);
            OutStateFeature* f = mgr.mFeaturePool.getNewObject();
            f->mId = i;
            f->mCurrentTrack.mTracks.resize(2);
            // The next lines set what makes the feature eligible: a live track in camera 0, the
            // ready flag and a full window of measurements.
            f->mCurrentTrack[0].mTrackStatus = true;
            f->mReadyForUpdate = true;
            f->mNumAnchorMeas = W;
            // The one-dimensional stage reports the square root of this as depthStd, which is 0.2.
            f->mFilterDepthVar = 0.04f;
            f->mUndistortedMeas.resize(2);
            f->mUndistortedMeasCov.resize(2);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < W; ++k) {
                    const V2 z = ideal(world, k, c);
                    // noise is drawn only for a positive sigma, since a normal distribution with
                    // zero deviation is outside what the standard library allows.
                    f->mUndistortedMeas[uint32_t(c)](uint32_t(k), 0) = z[0] + (sigma > 0 ? noise(rng) : 0.0f);
                    f->mUndistortedMeas[uint32_t(c)](uint32_t(k), 1) = z[1] + (sigma > 0 ? noise(rng) : 0.0f);
                    const float v = 1.0f / (400.0f * 400.0f);
                    f->mUndistortedMeasCov[uint32_t(c)][uint32_t(k)] = M2x2(v, 0.0f, 0.0f, v);
                }
            // Starts 2 percent off, so that a location found within 1 percent must come from the
            // refinement.
            f->set3DLocation(world * 1.02f);
            mgr.mFeatures.push_back(f);
        }
    }
    int rank(int numTracked, int maxNew) { return mgr.rankOutStateFeatures(numTracked, 0, stats, rig, maxNew); }
};

TEST(OutStateFeatureRanking, BudgetOfMeasurements) {
    const struct {
        bool delayLine;
        int tracked, maxNew, extra;
        std::vector<int> constraints;
        // The expected counts need not agree. With five candidates, 16 tracked and the delay line
        // on, five are refined but four are planned; without the delay line the computational
        // count is 0.
        int compComplex, refinements, planned;
    } table[] = {
        {true, 16, 4, 0, {8, 6, 5}, 3, 3, 3},
        {true, 16, 4, 0, {8, 6, 5, 4, 2}, 4, 5, 4},
        {true, 20, 4, 0, {2, 2}, 0, 0, 0},
        {true, 0, 4, 0, std::vector<int>(20, 2), 20, 20, 20},
        {true, 19, 4, 2, {8}, 2, 1, 1},
        {false, 16, 4, 0, {8, 6, 5, 4, 3}, 0, 5, 4},
        {false, 16, 0, 0, {8, 6, 5}, 0, 0, 0},
    };
    for (const auto& t : table) {
        Scene s;
        s.params.Delaylineupdate.enabled = t.delayLine;
        s.params.Delaylineupdate.maxUpdatesWithFullState = t.extra;
        // The calculation is called directly, so the records are made by hand and numConstraints
        // is the one field filled in. The number of valid records is held separately and must be
        // set as well.
        s.mgr.mWeights1DEKF.resize(uint32_t(t.constraints.size()));
        for (size_t i = 0; i < t.constraints.size(); ++i)
            s.mgr.mWeights1DEKF[uint32_t(i)].numConstraints = t.constraints[i];
        s.mgr.mNumPossible1DEKF = int(t.constraints.size());
        s.mgr.computeNumUpdatesAndRefinements(t.tracked, t.maxNew);
        EXPECT_EQ(s.mgr.mNumCompComplex, t.compComplex) << t.tracked << " " << t.constraints.size();
        EXPECT_EQ(s.mgr.mNumGNRefinements, t.refinements) << t.tracked << " " << t.constraints.size();
        EXPECT_EQ(s.mgr.mNumGN, t.planned) << t.tracked << " " << t.constraints.size();
    }
}

TEST(OutStateFeatureRanking, OneDimensionalStageScoresEligibleFeatures) {
    RankingScene s(5);
    s.mgr.mFeatures[1]->mReadyForUpdate = false;              // tracked but not ready
    s.mgr.mFeatures[2]->mCurrentTrack[0].mTrackStatus = false;  // lost, no partial updates
    s.mgr.mFeatures[3]->mNumAnchorMeas = 3;                     // fewer frames than the window
    // Sized here because the stage is called without rankOutStateFeatures. The vector stays at
    // 100, and mNumPossible1DEKF tells how many records at its front are valid.
    s.mgr.mWeights1DEKF.resize(100);
    s.mgr.selectFeaturesUsing1DEKF(0, s.rig);
    // Features 1 and 2 drop out, which leaves 0, 3 and 4. A short trajectory does not exclude
    // feature 3.
    ASSERT_EQ(s.mgr.mNumPossible1DEKF, 3);
    for (int i = 0; i < 3; ++i) {
        const FeatWeightsOS& w = s.mgr.mWeights1DEKF[uint32_t(i)];
        const int A = s.mgr.mFeatures[uint32_t(w.index)]->mNumAnchorMeas;
        EXPECT_TRUE(w.index == 0 || w.index == 3 || w.index == 4);
        // The newest measurement serves as the anchor, so three measurements give two constraints.
        // The list of valid positions still includes the anchor and is one longer.
        EXPECT_EQ(w.numConstraints, A < Scene::W ? A - 1 : Scene::W - 1);
        EXPECT_EQ(w.beginMeasIndex, 0);
        EXPECT_EQ(w.lastMeasIdx, Scene::W - 1);
        EXPECT_EQ(w.validMeasurementIndex[0].size(), uint32_t(w.numConstraints + 1));
        EXPECT_FLOAT_EQ(w.depthStd, 0.2f);
        // Records are sorted by ascending score; a lower score ranks better.
        if (i > 0) {
            EXPECT_LE(s.mgr.mWeights1DEKF[uint32_t(i - 1)].score, w.score);
        }
    }
    // The partial key lets the lost one in, ready for a partial update.
    s.params.Delaylineupdate.partial = true;
    // Both are needed: the parameter that permits partial updates and this flag on the feature
    // itself.
    s.mgr.mFeatures[2]->mReadyForPartialUpdate = true;
    s.mgr.selectFeaturesUsing1DEKF(0, s.rig);
    EXPECT_EQ(s.mgr.mNumPossible1DEKF, 4);
}

TEST(OutStateFeatureRanking, RecordsStopAtMaxOutState) {
    RankingScene s(6);
    s.params.Features.maxOutState = 4;
    LogCapture log;
    // Six features are eligible for four records. The surplus is reported once for the call, not
    // once for each of the two left out.
    const int n = s.rank(0, 2);
    EXPECT_EQ(s.mgr.mNumPossible1DEKF, 4);
    EXPECT_EQ(s.mgr.mWeights1DEKF.size(), 4u);
    EXPECT_LE(n, 4);
    EXPECT_EQ(log.count("more eligible out-of-state features"), 1u);
}

TEST(OutStateFeatureRanking, GaussNewtonRecordsLocateTheFeatures) {
    RankingScene s(10);
    const int n = s.rank(0, 4);
    ASSERT_EQ(n, 10);
    for (int i = 0; i < n; ++i) {
        const FeatWeightsOS& g = s.mgr.mWeightsGN[uint32_t(i)];
        const OutStateFeature& f = *s.mgr.mFeatures[uint32_t(g.index)];
        EXPECT_NEAR(g.depth, s.depths[uint32_t(g.index)], 1e-2f * g.depth);
        EXPECT_TRUE(f.mUsedInGN);
        EXPECT_TRUE(f.hasGN3Dlocation());
        EXPECT_GT(g.priorInvDepth, 0.0f);
        // Compared exactly, because the covariance of the newest measurement is copied into the
        // record and not recomputed.
        EXPECT_EQ(g.lastMeasCov(0, 0), 1.0f / (400.0f * 400.0f));
        if (i > 0) {
            EXPECT_LE(s.mgr.mWeightsGN[uint32_t(i - 1)].score, g.score);  // method 0: by weight
        }
    }
    EXPECT_GE(s.stats.timeSelection1DEKF, 0.0f);
}

TEST(OutStateFeatureRanking, SpreadOverDepthPicksEvenlyThenTheRest) {
    RankingScene s(10);
    // This method orders by spread over depth instead of by score.
    s.params.Features.stateFeatureSelectionMethod = 1;
    ASSERT_EQ(s.rank(0, 4), 10);
    std::vector<float> sorted(s.depths);
    std::sort(sorted.begin(), sorted.end());
    // Positions in the list sorted by depth. Four picks over ten features are three apart, 0, 3, 6
    // and 9, and the others follow from near to far.
    const int order[] = {0, 3, 6, 9, 1, 2, 4, 5, 7, 8};
    for (int i = 0; i < 10; ++i)
        EXPECT_NEAR(s.mgr.mWeightsGN[uint32_t(i)].depth, sorted[uint32_t(order[i])], 1e-2f * sorted[uint32_t(order[i])]);
}

TEST(OutStateFeatureRanking, RandomOrderIsReproducibleFromTheSeed) {
    // Each call builds its own scene, so the result depends on the seed and not on how often a
    // generator was used before.
    auto order = [](uint32_t seed) {
        RankingScene s(10);
        s.params.Features.stateFeatureSelectionMethod = 3;
        s.params.Features.randSeed = seed;
        // Repeated because the constructor set the manager up with the old seed. The features
        // already in the manager survive it.
        s.mgr.init(&s.params, s.rig, nullptr);
        std::vector<int> o;
        const int n = s.rank(0, 4);
        for (int i = 0; i < n; ++i)
            o.push_back(s.mgr.mWeightsGN[uint32_t(i)].index);
        return o;
    };
    const std::vector<int> a = order(100), b = order(100), c = order(101);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Sorted, the order must give each index once, so the shuffle neither loses nor repeats a
    // feature.
    std::vector<int> sorted(a);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(OutStateFeatureRanking, NoEligibleFeatureStillRecordsTheTimes) {
    RankingScene s(0);
    // Negative start values show that both times are written even when there is nothing to rank.
    s.stats.timeSelection1DEKF = -1.0f;
    s.stats.timeGN = -1.0f;
    EXPECT_EQ(s.rank(0, 4), 0);
    EXPECT_GE(s.stats.timeSelection1DEKF, 0.0f);
    EXPECT_GE(s.stats.timeGN, 0.0f);
}

TEST(OutStateFeatureRanking, EvaluationBehindTheCameraLeavesResidualsAlone) {
    RankingScene s(1);
    OutStateFeature& f = *s.mgr.mFeatures[0];
    // Two units behind the newest left camera, where a projection has no meaning.
    f.set3DLocation(s.worldToCamera(Scene::W - 1, 0).inverse() * V3(0.0f, 0.0f, -2.0f));
    VIO::ValidMeasurementIndexVector valid;
    valid.resize(2);
    for (int k = 0; k < Scene::W; ++k)
        valid[0].push_back(k);
    VIO::ResidualVector residuals;
    residuals.resize(3);
    // A marker and an unusual size, to detect writing or resizing by an evaluation that fails.
    residuals[0] = 7.0f;
    V3 taucNf;
    EXPECT_FALSE(s.mgr.evaluateFeatureLocation(s.rig, f, valid, Scene::W - 1, 0, Scene::W - 1, taucNf, residuals));
    EXPECT_EQ(residuals.size(), 3u);
    EXPECT_EQ(residuals[0], 7.0f);
}

TEST(OutStateFeatureRanking, SlidingWindowInputLeavesTheNewestPositionOut) {
    RankingScene s(3);
    VIO::State& st = s.sm.getState();
    // The two mirrored entries differ on purpose. After the call (1, 0) must read 2, so the
    // preparation copies the upper triangle onto the lower one.
    st.P()(0, 1) = 2.0f;
    st.P()(1, 0) = 3.0f;
    ASSERT_EQ(s.rank(0, 4), 3);
    const FeatWeightsOS& g = s.mgr.mWeightsGN[0];
    const struct {
        int stateIndex;
        float depth;
        // An in-state feature switches to inverse depth at a depth of 2: 1.99 does not use it and
        // 2.0 does. One outside the state, with index -1, uses it even at depth 1.
        bool inverse;
    } cases[] = {{-1, 1.0f, true}, {2, 1.99f, false}, {2, 2.0f, true}};
    for (const auto& c : cases) {
        OutStateFeatureManager::SlidingWindowInput in;
        ASSERT_TRUE(s.mgr.prepareSlidingWindowUpdate(g, c.stateIndex, c.depth, s.rig, in));
        EXPECT_EQ(st.P()(1, 0), 2.0f);
        EXPECT_EQ(in.useInverseDepth, c.inverse) << c.depth;
        // In-state features follow the navigation states and the window poses, with 6 entries for
        // a pose and 3 for a feature. Index 2 therefore lies 6 entries past the end of the window.
        const int expectedIndex = c.stateIndex < 0 ? -1
                                                   : st.getOffsets().navStateSize() + 3 * c.stateIndex +
                                                         6 * st.numSlidingWindowItems();
        EXPECT_EQ(in.stateIndex, expectedIndex);
        for (uint32_t cam = 0; cam < 2; ++cam) {
            // The anchor, whose index is numConstraints, is taken out of the lists, so their
            // length equals the number of constraints.
            EXPECT_EQ(in.valid[cam].size(), uint32_t(g.numConstraints));
            for (int k : in.valid[cam])
                EXPECT_NE(k, g.numConstraints);
            EXPECT_EQ(in.meas[cam].size(), in.valid[cam].size());
            // The covariances keep one more element than the measurements: the last belongs to the
            // anchor, which has no row of its own here.
            ASSERT_EQ(in.cov[cam].size(), in.meas[cam].size() + 1);
            EXPECT_EQ(in.cov[cam].back()(0, 0), g.lastMeasCov(0, 0));
        }
    }

    // One camera only: camera 1's lists, a one-camera rig, and the report every time.
    s.params.GN.useStereoSlidingWindowUpdate = false;
    s.params.GN.monoSlidingWindowUpdateCameraIndex = 1;
    LogCapture log;
    // Runs twice to show that the message is written on each call and not just the first time.
    for (int i = 0; i < 2; ++i) {
        OutStateFeatureManager::SlidingWindowInput in;
        ASSERT_TRUE(s.mgr.prepareSlidingWindowUpdate(g, -1, 1.0f, s.rig, in));
        EXPECT_TRUE(in.mono);
        // The lists shrink to a single camera, so the rig given to the update must shrink too;
        // index 0 then means the right camera.
        ASSERT_EQ(in.monoRig.size(), 1u);
        EXPECT_EQ(in.monoRig[0].getName(), "right");
        ASSERT_EQ(in.valid.size(), 1u);
        EXPECT_EQ(in.cov[0].size(), in.meas[0].size() + 1);
    }
    EXPECT_EQ(log.count("Unintentional camera copying here-Fix me"), 2u);
}

// A filter over the scene's state (the manager's set-up re-initialises the
// state, so the scene's is put back), with small variances and a looser
// position of window pose 2.
struct WindowFilter {
    VIO::EkfManager ekf;
    // Initialised before the constructor's body runs, so it holds the scene's state from before
    // setParameters resets it.
    const VIO::State scene;

    explicit WindowFilter(RankingScene& s) : ekf(s.sm), scene(s.sm.getState()) {
        ekf.setParameters(&s.params, &s.rig);
        restore(s);
    }
    // Puts back both the states and the covariance, so a test can run a second update from the
    // same starting point.
    VIO::State& restore(RankingScene& s) const {
        VIO::State& st = s.sm.getState();
        st = scene;
        const int n = st.size(), nav = st.getOffsets().navStateSize();
        std::vector<float> var(size_t(n), 1e-6f);
        // 1e-3 against 1e-6 elsewhere: the update can explain a residual most cheaply by moving
        // this position, which is what the tests look for.
        for (int k = 0; k < 3; ++k) var[size_t(nav + 6 * 2 + k)] = 1e-3f;
        st.setErrorCovarMatrix(var.data(), n);
        return st;
    }
};

// Exact observations from the true window poses: the update with one feature
// pulls a window pose with a known position error toward the truth.
TEST(OutStateFeatureRanking, SlidingWindowUpdateReducesAKnownPoseError) {
    for (bool keepTillMap : {false, true}) {
        RankingScene s(1);
        ASSERT_EQ(s.rank(0, 4), 1);
        // A copy of the record. It was made with the true window poses and keeps the correct
        // location after the pose is disturbed below.
        const VIO::FeatWeightsOS g = s.mgr.mWeightsGN[0];
        s.params.Delaylineupdate.keepOutStateFeatTillMap = keepTillMap;
        WindowFilter filter(s);
        VIO::EkfManager& ekf = filter.ekf;
        VIO::State& st = s.sm.getState();
        const V3 truth = st.getSlidingWindow()[2].Tsb;
        const V3 error(0.02f, -0.015f, 0.01f);
        // The error has a length of sqrt(0.0004 + 0.000225 + 0.0001), about 0.027, so less than
        // about 0.0135 may remain after the update.
        st.getSlidingWindow()[2].Tsb = truth + error;

        ASSERT_TRUE(s.mgr.slidingWindowUpdate(ekf, g, -1, g.depth, s.rig));
        const V3 left = st.getSlidingWindow()[2].Tsb - truth;
        const float before = std::sqrt(error[0] * error[0] + error[1] * error[1] + error[2] * error[2]);
        const float after = std::sqrt(left[0] * left[0] + left[1] * left[1] + left[2] * left[2]);
        EXPECT_LT(after, 0.5f * before) << keepTillMap;
        const VIO::OutStateFeature& f = *s.mgr.mFeatures[uint32_t(g.index)];
        EXPECT_EQ(f.mNumSlidingWindowUpdates, 1u);
        // When features are kept until they enter the map, a used feature is no longer ready and
        // remembers the last measurement it used, so the same data is not applied again.
        EXPECT_EQ(f.mReadyForUpdate, !keepTillMap);
        if (keepTillMap) {
            EXPECT_EQ(f.mLastUpdateMeasIdx, f.mNumAnchorMeas - 1);
        }
    }
}

// The Gauss-Newton location is given in the camera of the newest measurement,
// the right one when only it saw the feature then, while the update places
// the point in the rig's reference camera. Whichever camera saw the newest
// position, exact observations give no innovation at the true window poses,
// and a known window-pose error is pulled toward the truth. (Taken in the
// wrong camera, the point is off by the 10 cm baseline: innovations of
// several hundredths and a pose pulled away.)
TEST(OutStateFeatureRanking, SlidingWindowUpdateWhicheverCameraSawTheNewestPosition) {
    const float inf = std::numeric_limits<float>::infinity();
    for (bool rightOnly : {false, true}) {
        SCOPED_TRACE(rightOnly ? "newest position in the right camera only" : "newest position in both cameras");
        RankingScene s(1);
        // The infinite covariance removes the left camera's newest measurement, so the record's
        // reference becomes camera 1.
        if (rightOnly)
            s.mgr.mFeatures[0]->mUndistortedMeasCov[0][uint32_t(Scene::W - 1)] = M2x2(inf, 0.0f, 0.0f, inf);
        ASSERT_EQ(s.rank(0, 4), 1);
        const FeatWeightsOS g = s.mgr.mWeightsGN[0];
        ASSERT_EQ(OutStateFeatureManager::referenceCamera(g.validMeasurementIndex), rightOnly ? 1 : 0);
        WindowFilter filter(s);
        ASSERT_TRUE(s.mgr.slidingWindowUpdate(filter.ekf, g, -1, g.depth, s.rig));
        const VIO::InnovationVector& innovation = s.mgr.mMeasurement.getInnovation();
        // Without this check an empty innovation would pass the loop below unseen.
        ASSERT_GT(innovation.size(), 0u);
        for (uint32_t r = 0; r < innovation.size(); ++r)
            EXPECT_NEAR(innovation[r], 0.0f, 1e-4f) << "row " << r;

        // The first update has changed the states and reduced the covariance. Both must be back
        // before a new error is put in, or the filter would trust the wrong pose too much.
        VIO::State& st = filter.restore(s);
        const V3 truth = st.getSlidingWindow()[2].Tsb;
        const V3 error(0.02f, -0.015f, 0.01f);
        st.getSlidingWindow()[2].Tsb = truth + error;
        ASSERT_TRUE(s.mgr.slidingWindowUpdate(filter.ekf, g, -1, g.depth, s.rig));
        const V3 left = st.getSlidingWindow()[2].Tsb - truth;
        EXPECT_LT(std::sqrt(left[0] * left[0] + left[1] * left[1] + left[2] * left[2]),
                  0.5f * std::sqrt(error[0] * error[0] + error[1] * error[1] + error[2] * error[2]));
    }
}

// A record whose newest kept position is not right before the anchor would
// shift every constraint to the wrong window pose: no update.
TEST(OutStateFeatureRanking, SlidingWindowUpdateRefusesAGapBeforeTheAnchor) {
    RankingScene s(1);
    ASSERT_EQ(s.rank(0, 4), 1);
    VIO::FeatWeightsOS g = s.mgr.mWeightsGN[0];
    // Removes the position just before the anchor from both cameras: if the anchor is 7, position
    // 6 goes and the newest one kept is 5.
    for (auto& list : g.validMeasurementIndex) {
        AR::Common::SmallVector<int, 8> kept;
        for (int k : list)
            if (k != g.numConstraints - 1) kept.push_back(k);
        list = kept;
    }
    VIO::EkfManager ekf(s.sm);
    // Taken before setParameters, which initialises the state anew, and written back right after
    // it. WindowFilter does the same for the other tests.
    const VIO::State scene = s.sm.getState();
    ekf.setParameters(&s.params, &s.rig);
    s.sm.getState() = scene;
    const V3 before = s.sm.getState().getSlidingWindow()[2].Tsb;
    LogCapture log;
    EXPECT_FALSE(s.mgr.slidingWindowUpdate(ekf, g, -1, g.depth, s.rig));
    EXPECT_EQ(log.count("no update"), 1u);
    // A refused update leaves the pose, and below it the feature's update counter, as they were.
    EXPECT_EQ(s.sm.getState().getSlidingWindow()[2].Tsb[0], before[0]);
    EXPECT_EQ(s.mgr.mFeatures[0]->mNumSlidingWindowUpdates, 0u);
}

} // namespace
