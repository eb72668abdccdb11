// The out-of-state Gauss-Newton location against a Ceres solve of the same
// weighted inverse-depth problem (2 cameras x 8 window frames), and the
// re-anchoring of 20 in-state features against Eigen's dense J P J^T.
// Counters: the largest difference of the estimates / covariance entries.
#include "BenchRig.h"
#include "VIO/InStateFeatureParametrization.h"
#include "VIO/OutStateFeatureManager.h"

#include "AR/Common/Logger.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using VIO::M2x2;
using VIO::M3x3;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using Rig = VIO::OutStateFeatureManager::Rig;

// Times two filter steps against references that reach the same result another way. The first half
// projects one world point into 16 views, gives the noisy measurements both to computeGNDepth2 and
// to a Ceres solve, and compares the three estimated numbers. The second half fills a state with
// 20 inverse-depth features and a random covariance, lets reanchorOldFeatures transform it, and
// compares the covariance with a dense product. Both scenes use fixed seeds. W also fixes the
// reference view (item W - 1, camera 0) and the column layout that denseJ relies on.
constexpr int W = 8;

using VIO::Bench::makeRig;

struct GNScene {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    // Built from sm, so sm has to stay declared above it: members are initialised in declaration
    // order.
    VIO::OutStateFeatureManager mgr{sm};
    Rig rig = makeRig();
    VIO::CameraMeasurementsVector meas;
    VIO::ValidMeasurementIndexVector valid;
    VIO::FeatMeasCovarVectors cov;
    std::vector<SE3Pose> rel;  // reference camera to each measurement
    float sigma = 1.0f / 400.0f;

    GNScene() {
        mgr.init(&params, rig, nullptr);
        VIO::State& s = sm.getState();
        s.init(params);
        for (int k = 0; k < W; ++k) {
            // The pose must be in the nav state before addSlidingWindowItem, which takes no pose
            // of its own; w2c reads it back from the window item.
            s.getNavStates().Rsb = VIO::expRotation(V3(0.01f * k, 0.03f * k, -0.02f * k));
            s.getNavStates().Tsb = V3(0.06f * k, 0.02f * k, -0.01f * k);
            s.addSlidingWindowItem();
        }
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, sigma);
        const V3 world(0.3f, -0.2f, 3.0f);
        meas.resize(2);
        valid.resize(2);
        cov.resize(2);
        const SE3Pose refW2C = w2c(W - 1, 0);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < W; ++k) {
                // Dividing by depth gives ideal coordinates, not pixels. The noise has the same
                // sigma that goes into cov, so the weights match the data.
                const V3 p = w2c(k, c) * world;
                meas[uint32_t(c)].push_back(V2(p[0] / p[2] + n(rng), p[1] / p[2] + n(rng)));
                valid[uint32_t(c)].push_back(k);
                cov[uint32_t(c)].push_back(M2x2(sigma * sigma, 0.0f, 0.0f, sigma * sigma));
                // Entries follow the loop order, so view (c, k) sits at c * W + k, e.g. camera 1,
                // item 2 at index 10. ceresSolve counts its index in the same order, and the two
                // loops must stay alike.
                rel.push_back(w2c(k, c) * refW2C.inverse());
            }
    }
    // World to camera c at window item k: the item's pose times the nav state's camera pose is
    // camera to world, its inverse leads into the reference camera, and the rig transform goes on
    // to camera c.
    SE3Pose w2c(int k, int c) const {
        const auto& item = sm.getState().getSlidingWindow()[uint32_t(k)];
        const auto& nav = sm.getState().getNavStates();
        return rig[uint32_t(c)].getCamReferenceToLocal() *
               (SE3Pose(AR::Math::SO3<float>(item.Rsb), item.Tsb) * SE3Pose(AR::Math::SO3<float>(nav.Ombc), nav.Tbc)).inverse();
    }
};

// Reprojection error of one view for x = (u, v, inverse depth) in the reference camera. Example: x
// = (0.1, -0.05, 0.25) becomes the point (0.4, -0.2, 4). T is double or a Ceres Jet, hence the
// explicit T(...) around the constants.
struct Residual {
    double R[9], t[3], z[2], w;
    template <class T>
    bool operator()(const T* x, T* r) const {
        const T P[3] = {x[0] / x[2], x[1] / x[2], T(1) / x[2]};
        T p[3];
        for (int i = 0; i < 3; ++i)
            p[i] = T(R[3 * i]) * P[0] + T(R[3 * i + 1]) * P[1] + T(R[3 * i + 2]) * P[2] + T(t[i]);
        r[0] = (T(z[0]) - p[0] / p[2]) * T(w);
        r[1] = (T(z[1]) - p[1] / p[2]) * T(w);
        return true;
    }
};

// Refines x in place and also returns it as floats, so the caller's start value is gone
// afterwards. The 16 views give 32 residuals for 3 unknowns.
V3 ceresSolve(const GNScene& s, double x[3]) {
    ceres::Problem problem;
    int i = 0;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < W; ++k, ++i) {
            auto* res = new Residual;
            const M3x3& R = s.rel[size_t(i)].rotation().matrix();
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b)
                    res->R[3 * a + b] = R(uint32_t(a), uint32_t(b));
                res->t[a] = s.rel[size_t(i)].translation()[uint32_t(a)];
            }
            res->z[0] = s.meas[uint32_t(c)][uint32_t(k)][0];
            res->z[1] = s.meas[uint32_t(c)][uint32_t(k)][1];
            res->w = 1.0 / s.sigma;
            // The cost function owns res and the problem owns the cost function, so nothing is
            // deleted here. The null loss keeps plain weighted squares.
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<Residual, 2, 3>(res), nullptr, x);
        }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    // Tighter than Ceres' defaults, so that the remaining difference says little about where this
    // solver stopped.
    options.function_tolerance = 1e-12;
    options.parameter_tolerance = 1e-10;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    return V3(float(x[0]), float(x[1]), float(x[2]));
}

void BM_computeGNDepth2(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    GNScene s;
    V3 taucNf;
    M3x3 cov;
    float weight = 0.0f;
    for (auto _ : state) {
        const bool ok = s.mgr.computeGNDepth2(s.meas, s.valid, taucNf, cov, weight, 0.2f, 0.4f, s.cov, s.rig);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(taucNf);
    }
    const V2& z = s.meas[0].back();
    // Starts at the reference view's own measurement, the last one pushed for camera 0, with depth
    // 1 / 0.2 = 5.
    double x[3] = {z[0], z[1], 0.2};
    const V3 c = ceresSolve(s, x);
    float diff = 0.0f;
    for (int i = 0; i < 3; ++i)
        diff = std::max(diff, std::fabs(c[i] - taucNf[i]));
    state.counters["max_diff_to_ceres"] = diff;
}
BENCHMARK(BM_computeGNDepth2);

void BM_CeresInverseDepth(benchmark::State& state) {
    GNScene s;
    for (auto _ : state) {
        const V2& z = s.meas[0].back();
        // Set again in each pass because the solve overwrites it; a second solve from the solution
        // would have almost nothing to do. Building the problem is part of the measured time.
        double x[3] = {z[0], z[1], 0.2};
        benchmark::DoNotOptimize(ceresSolve(s, x));
    }
}
BENCHMARK(BM_CeresInverseDepth);

struct ReanchorScene {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    VIO::InStateFeatureVector features;
    VIO::Mnxn P0;
    std::vector<V3> feats;

    ReanchorScene() {
        // Has to precede setParameters: denseJ writes to the Ombc and Tbc columns of the state.
        params.Autocal.estimateOmbc = params.Autocal.estimateTbc = true;
        sm.setParameters(&params, nullptr);
        VIO::State& s = sm.getState();
        for (int k = 0; k < W; ++k) {
            s.getNavStates().Rsb = VIO::expRotation(V3(0.01f * k, 0.05f * k, -0.02f * k));
            s.getNavStates().Tsb = V3(0.05f * k, 0.01f * k, -0.02f * k);
            s.addSlidingWindowItem();
        }
        for (int i = 0; i < 20; ++i) {
            const V3 f(0.02f * float(i % 5) - 0.04f, 0.03f * float(i % 4) - 0.05f, 0.2f + 0.02f * float(i));
            s.addFeature(f);
            feats.push_back(f);
            VIO::InStateFeature isf;
            // Even features hang on the oldest item, odd ones on item 3. denseJ moves only the
            // even ones, so a change here needs one there and in restore().
            isf.mAnchorPoseIdx = i % 2 == 0 ? 0 : 3;
            isf.mIsInverseDepth = true;
            features.push_back(isf);
        }
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(-0.1f, 0.1f);
        const int n = s.size();
        Eigen::MatrixXf A(n, n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                A(r, c) = u(rng);
        // A A^T is symmetric and has no negative eigenvalues; the added 0.01 on the diagonal makes
        // S positive definite, as a covariance should be.
        const Eigen::MatrixXf S = A * A.transpose() * 0.1f + Eigen::MatrixXf::Identity(n, n) * 0.01f;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                s.P()(size_t(r), size_t(c)) = S(r, c);
        P0 = s.P();
    }
    // Puts back the covariance, the feature values and the anchors, so that each pass finds the
    // even features on item 0 again. The window poses are not reset.
    void restore() {
        VIO::State& s = sm.getState();
        s.P() = P0;
        for (int i = 0; i < 20; ++i) {
            s.getFeature(i) = feats[size_t(i)];
            features[uint32_t(i)].mAnchorPoseIdx = i % 2 == 0 ? 0 : 3;
        }
    }
};

void BM_reanchorOldFeatures(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    ReanchorScene s;
    for (auto _ : state) {
        // Runs inside the timed loop, so the copy of the covariance counts towards the result.
        s.restore();
        VIO::reanchorOldFeatures(s.sm, s.features, s.params);
        benchmark::DoNotOptimize(s.sm.getState().P()(20, 20));
    }
}
BENCHMARK(BM_reanchorOldFeatures);

// The same transform as a dense product, with J from the per-feature blocks.
Eigen::MatrixXf denseJ(ReanchorScene& s) {
    VIO::State& st = s.sm.getState();
    // Assumed column order: nav state, W window items of 6, then 3 per feature. Feature 2 thus
    // owns columns base + 6 to base + 8.
    const int n = st.size(), nav = st.getOffsets().navStateSize(), base = nav + 6 * W;
    Eigen::MatrixXf J = Eigen::MatrixXf::Identity(n, n);
    for (int f = 0; f < 20; f += 2) {
        VIO::ReanchorJacobian Jf;
        V3 q;
        VIO::reanchorFeatureParameters(st, 0, W - 1, s.feats[size_t(f)], true, q, &Jf);
        // Column starts of the seven 3-wide blocks of Jf, in its order: the feature, the old
        // anchor (item 0), the new anchor (item W - 1) and the two camera calibration blocks.
        const int cols[7] = {base + 3 * f, nav, nav + 3, nav + 6 * (W - 1), nav + 6 * (W - 1) + 3,
                             st.getOffsets().Ombc, st.getOffsets().Tbc};
        for (int r = 0; r < 3; ++r) {
            // Clears the identity's 1 first; otherwise it would be added to the feature's own
            // block.
            J.row(base + 3 * f + r).setZero();
            for (int g = 0; g < 7; ++g)
                for (int k = 0; k < 3; ++k)
                    J(base + 3 * f + r, cols[g] + k) += Jf(uint32_t(r), uint32_t(3 * g + k));
        }
    }
    return J;
}

void BM_EigenDenseJPJt(benchmark::State& state) {
    ReanchorScene s;
    s.restore();
    // Built once before timing, so the loop measures only the matrix products and not the
    // Jacobians.
    const Eigen::MatrixXf J = denseJ(s);
    const int n = s.sm.getState().size();
    Eigen::MatrixXf P(n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            P(r, c) = s.P0(size_t(r), size_t(c));
    Eigen::MatrixXf out;
    for (auto _ : state) {
        out.noalias() = J * P * J.transpose();
        benchmark::DoNotOptimize(out.data());
    }
    // Runs once after the loop on the same start covariance, to be compared with the last dense
    // result.
    VIO::reanchorOldFeatures(s.sm, s.features, s.params);
    float diff = 0.0f;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            diff = std::max(diff, std::fabs(out(r, c) - s.sm.getState().P()(size_t(r), size_t(c))));
    state.counters["max_diff_to_ours"] = diff;
}
BENCHMARK(BM_EigenDenseJPJt);

} // namespace
