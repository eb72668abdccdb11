#include "VIO/OutStateFeatureManager.h"

#include "LogCapture.h"
#include "../../CV/test/Camera/TestCameraModel.h"

#include <gtest/gtest.h>

#include <cmath>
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

AR::Math::SO3<float> rotation(const V3& w) { return AR::Math::SO3<float>(VIO::expRotation(w)); }

Rig makeRig() {
    Rig rig(AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST));
    const auto model = AR::CV::Testing::makeRadialModel();
    const SE3Pose extrinsics[2] = {SE3Pose(), SE3Pose(rotation(V3(0.0f, 0.01f, 0.0f)), V3(-0.1f, 0.0f, 0.0f))};
    const char* names[2] = {"left", "right"};
    for (int c = 0; c < 2; ++c) {
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId(names[c])};
        testing::internal::CaptureStdout();
        cam.init(model, extrinsics[c], AR::CV::CamImageId(names[c]), false, 0, CaptureDetails{}, 0);
        testing::internal::GetCapturedStdout();
        rig.push_back(cam);
    }
    return rig;
}

// A filter state with W window poses along a sideways arc and a slightly
// rotated camera-to-body transform.
struct Scene {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    OutStateFeatureManager mgr{sm};
    Rig rig = makeRig();
    static constexpr int W = 6;

    Scene() {
        mgr.init(&params);
        VIO::State& s = sm.getState();
        s.initSize(15);
        auto& nav = s.getNavStates();
        nav.Ombc = rotation(V3(0.02f, -0.01f, 0.03f)).matrix();
        nav.Tbc = V3(0.03f, -0.01f, 0.02f);
        for (int k = 0; k < W; ++k) {
            nav.Rsb = rotation(V3(0.01f * k, 0.03f * k, -0.02f * k)).matrix();
            nav.Tsb = V3(0.08f * k, 0.02f * k, -0.01f * k);
            s.addSlidingWindowItem();
        }
    }

    // World to camera c at window frame k, built here from the state's fields.
    SE3Pose worldToCamera(int k, int c) const {
        const auto& item = sm.getState().getSlidingWindow()[uint32_t(k)];
        const auto& nav = sm.getState().getNavStates();
        const SE3Pose bodyInWorld(AR::Math::SO3<float>(item.Rsb), item.Tsb);
        const SE3Pose camInBody(AR::Math::SO3<float>(nav.Ombc), nav.Tbc);
        return rig[uint32_t(c)].getCamReferenceToLocal() * (bodyInWorld * camInBody).inverse();
    }
    V2 ideal(const V3& world, int k, int c) const {
        const V3 p = worldToCamera(k, c) * world;
        return V2(p[0] / p[2], p[1] / p[2]);
    }
    V3 taucNfTrue(const V3& world, int k, int c) const {
        const V3 p = worldToCamera(k, c) * world;
        return V3(p[0] / p[2], p[1] / p[2], 1.0f / p[2]);
    }
};

struct Problem {
    VIO::CameraMeasurementsVector meas;
    VIO::ValidMeasurementIndexVector valid;
    VIO::FeatMeasCovarVectors cov;
};

// Both cameras at every window frame, ideal-coordinate noise sigma.
Problem observe(const Scene& s, const V3& world, float sigma, std::mt19937* rng) {
    Problem p;
    p.meas.resize(2);
    p.valid.resize(2);
    p.cov.resize(2);
    std::normal_distribution<float> n(0.0f, sigma);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < Scene::W; ++k) {
            V2 z = s.ideal(world, k, c);
            if (rng) z = z + V2(n(*rng), n(*rng));
            p.meas[uint32_t(c)].push_back(z);
            p.valid[uint32_t(c)].push_back(k);
            p.cov[uint32_t(c)].push_back(M2x2(sigma * sigma, 0.0f, 0.0f, sigma * sigma));
        }
    return p;
}

TEST(OutStateFeatureLocation, ChiSquareTableAndDegreesOfFreedom) {
    const struct {
        int d;
        float cutoff;
    } table[] = {{0, 7.013f}, {1, 7.013f}, {4, 12.375f}, {49, 70.423f}, {60, 70.423f}};
    for (const auto& t : table)
        EXPECT_FLOAT_EQ(OutStateFeatureManager::chiSquareCutoff(t.d), t.cutoff) << t.d;

    Scene s;
    const M2x2 set(1e-4f, 0.0f, 0.0f, 1e-4f);
    const float inf = std::numeric_limits<float>::infinity();
    const M2x2 unset(inf, 0.0f, 0.0f, inf);
    const struct {
        M2x2 first0, first1;
        int n0, n1, dofs;
    } cases[] = {{set, set, 2, 2, 7}, {set, unset, 2, 2, 8}, {unset, unset, 3, 1, 8}, {set, set, 8, 0, 15}};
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
    const Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
    V3 taucNf;
    M3x3 cov;
    float weight = -1.0f;
    ASSERT_TRUE(s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, 0.2f, 0.4f, p.cov, s.rig));
    const V3 truth = s.taucNfTrue(world, Scene::W - 1, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(taucNf[i], truth[i], 1e-4f) << i;
    EXPECT_NEAR(weight, 0.0f, 1e-3f);
    EXPECT_GT(cov(2, 2), 0.0f);
}

TEST(OutStateFeatureLocation, NormalisedErrorsFollowTheCovarianceAndMostAreAccepted) {
    Scene s;
    std::mt19937 rng(7);
    const float sigma = 1.0f / 400.0f;
    double sumNees = 0.0;
    int accepted = 0, converged = 0;
    const int trials = 400;
    for (int t = 0; t < trials; ++t) {
        const V3 world(0.4f * std::sin(float(t)), 0.3f * std::cos(float(t)), 2.0f + float(t % 5));
        const Problem p = observe(s, world, sigma, &rng);
        V3 taucNf;
        M3x3 cov;
        float weight = -1.0f;
        const bool ok = s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, 0.2f, 0.4f, p.cov, s.rig);
        accepted += ok ? 1 : 0;
        if (!std::isfinite(weight) || weight < 0.0f) continue;
        ++converged;
        const V3 e = taucNf - s.taucNfTrue(world, Scene::W - 1, 0);
        // e^T cov^-1 e through a 3x3 solve by LDL.
        AR::Math::LDL<float, -1> ldl;
        AR::Math::Matrix<float, -1, -1, AR::Math::RowMajor, AR::Math::MatrixBufferedOwner> c(3, 3);
        for (uint32_t i = 0; i < 3; ++i)
            for (uint32_t j = 0; j < 3; ++j)
                c(i, j) = cov(i, j);
        ASSERT_TRUE(ldl.compute(c, 0.0f, AR::Math::REGULARIZATION_ADDITIVE));
        VIO::ResidualVector r, x;
        r.resize(3);
        for (uint32_t i = 0; i < 3; ++i)
            r[i] = e[i];
        ldl.solve(r, x);
        sumNees += double(e[0] * x[0] + e[1] * x[1] + e[2] * x[2]);
    }
    ASSERT_EQ(converged, trials);
    // chi-square with 3 degrees of freedom: mean 3.
    EXPECT_NEAR(sumNees / trials, 3.0, 0.5);
    // 23 degrees of freedom less 3: the 0.97 quantile of 21.
    EXPECT_GT(accepted, int(0.92 * trials));
    EXPECT_LT(accepted, trials);
}

TEST(OutStateFeatureLocation, DepthLimitAndRestart) {
    Scene s;
    V3 taucNf;
    M3x3 cov;
    float weight;
    const struct {
        float depth;
        float initInvDepth;
        bool accepted;
    } cases[] = {{90.0f, 1.0f / 90.0f, true}, {150.0f, 1.0f / 150.0f, false}, {150.0f, 0.2f, false},
                 {3.0f, -1.0f, true}, {3.0f, 0.001f, true}};
    for (const auto& c : cases) {
        const V3 world = s.worldToCamera(Scene::W - 1, 0).inverse() * V3(0.0f, 0.0f, c.depth);
        const Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
        const bool ok = s.mgr.computeGNDepth2(p.meas, p.valid, taucNf, cov, weight, c.initInvDepth, 0.4f, p.cov, s.rig);
        EXPECT_EQ(ok, c.accepted) << c.depth << " from " << c.initInvDepth;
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
    const V3 front = s.worldToCamera(2, 0).inverse() * V3(0.1f, 0.1f, 4.0f);
    const V3 behind = s.worldToCamera(2, 0).inverse() * V3(0.1f, 0.1f, -4.0f);
    EXPECT_NEAR(s.mgr.computeInitialDepthForOutOfStateFeature(2, front), 0.25f, 1e-5f);
    EXPECT_FLOAT_EQ(s.mgr.computeInitialDepthForOutOfStateFeature(2, behind), 0.4f);
    s.params.GN.initializeFrom1DEKF = false;
    EXPECT_FLOAT_EQ(s.mgr.computeInitialDepthForOutOfStateFeature(2, front), 0.2f);
}

TEST(OutStateFeatureLocation, TcifPutsTheReferencePointIntoEveryCamera) {
    Scene s;
    const V3 world(0.3f, -0.2f, 3.0f);
    const Problem p = observe(s, world, 1.0f / 400.0f, nullptr);
    const VIO::AugStateIdxVec augIdx = OutStateFeatureManager::makeAugStateIdx(Scene::W - 1, Scene::W - 1);
    VIO::TcifVector tcif;
    s.mgr.computeTcif(s.rig, 1, augIdx, p.valid, s.taucNfTrue(world, Scene::W - 1, 1), tcif);
    ASSERT_EQ(tcif.size(), 2u);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < Scene::W; ++k) {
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
    const V3 expected = SE3Pose(AR::Math::SO3<float>(nav.Rsb), nav.Tsb) *
                        (SE3Pose(AR::Math::SO3<float>(nav.Ombc), nav.Tbc) * pc);
    const V3 tsf = s.mgr.computeOutOfStateFeatureTsf(pc);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(tsf[i], expected[i], 1e-5f);

    // A variance on one body-orientation error only: Sigma = J e e^T J^T with
    // J's column from a central difference of the rotation.
    for (int axis = 0; axis < 3; ++axis) {
        st.P() = VIO::Mnxn();
        st.P()(size_t(3 + axis), size_t(3 + axis)) = 1e-2f;
        const M3x3 sigma = s.mgr.computeOutOfStateFeatureTsfCovar(pc, M3x3());
        const float h = 1e-3f;
        V3 dw;
        dw[uint32_t(axis)] = h;
        const M3x3 R0 = nav.Rsb;
        nav.Rsb = R0 * VIO::expRotation(dw);
        const V3 plus = s.mgr.computeOutOfStateFeatureTsf(pc);
        nav.Rsb = R0 * VIO::expRotation(-dw);
        const V3 minus = s.mgr.computeOutOfStateFeatureTsf(pc);
        nav.Rsb = R0;
        const V3 col = (plus - minus) * (1.0f / (2 * h));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(sigma(uint32_t(i), uint32_t(j)), 1e-2f * col[i] * col[j], 2e-4f) << axis;
    }
    // The point's own covariance is rotated into the world.
    st.P() = VIO::Mnxn();
    const M3x3 covPc(AR::Math::IdentityMatrix(3));
    const M3x3 sigma = s.mgr.computeOutOfStateFeatureTsfCovar(pc, covPc);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(sigma(uint32_t(i), uint32_t(j)), i == j ? 1.0f : 0.0f, 1e-4f);
}

} // namespace
