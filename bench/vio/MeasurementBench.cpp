// The feature measurements of the filter beside dense and automatic-
// differentiation forms of the same numbers:
// - the sliding-window measurement's P H^T + H P H^T at n = 148 with 16
//   constraints, against Eigen with the dense 32 x 148 H;
// - its setup (Jacobians, innovation, noise) against Ceres AutoDiffCostFunctions
//   of the same residual, evaluated with Jacobians;
// - the map-feature measurement for 30 features (setup, and its products
//   against Eigen's dense 60 x 148 H);
// - the 32 x 32 LDL of the sliding-window innovation test against Eigen's LDLT.
// Each setup checks the agreement first (counter max_diff) and fails the
// benchmark when it is outside the bound.
#include "BenchRig.h"
#include "VIO/FeatureMeasurement.h"
#include "VIO/OutStateFeatureMeasurement.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "AR/Common/Logger.h"
#include "AR/Math/LDL.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using VIO::M2x2;
using VIO::M3x3;
using VIO::SE3Pose;
using VIO::State;
using VIO::V2;
using VIO::V3;

constexpr int kWindow = 9;  // anchor at slot 8, constraints at slots 0..7 in both cameras
// The same rate goes into the filter's setup and, through angularVelocity, into the Ceres
// residual. With two different rates the Delta columns would not agree.
const V3 kRate(0.3f, -0.2f, 0.5f);


void quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING); }

// A filter state of the full 148 columns: navigation with Delta, Ombc and Tbc,
// 9 window poses and in-state features filling the rest; P = A A^T + 0.01 I.
struct FilterScene {
    VIO::SensorFusionParameters params;
    State state;
    VIO::Bench::Rig rig = VIO::Bench::makeRig();
    // A fixed seed makes the covariance and the map points repeat from run to run. MapScene goes
    // on drawing from this generator after the covariance has used it.
    std::mt19937 rng{3};

    FilterScene() {
        // Set before init receives params, so that the state is laid out with the Ombc and Tbc
        // columns that the dense H fills.
        params.Autocal.estimateOmbc = params.Autocal.estimateTbc = true;
        state.init(params);
        auto& nav = state.getNavStates();
        nav.Ombc = VIO::expRotation(V3(0.02f, -0.01f, 0.03f));
        nav.Tbc = V3(0.03f, -0.01f, 0.02f);
        nav.Vsb = V3(0.4f, -0.3f, 0.2f);
        // Each pass moves the navigation pose and then adds a window item. The last pass leaves
        // navigation at Tsb = (0.48, 0.16, -0.08), the pose from which MapScene later places its
        // points.
        for (int k = 0; k < kWindow; ++k) {
            nav.Rsb = VIO::expRotation(V3(0.01f * k, 0.03f * k, -0.02f * k));
            nav.Tsb = V3(0.06f * k, 0.02f * k, -0.01f * k);
            state.addSlidingWindowItem();
        }
        while (state.size() + 3 <= VIO::MAX_STATE_SIZE) state.addFeature(V3(0.0f, 0.0f, 1.0f));
        // Read once the features have filled the state, because A, S and P must cover every column
        // in use.
        const int n = state.size();
        std::uniform_real_distribution<float> u(-0.1f, 0.1f);
        Eigen::MatrixXd A(n, n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) A(r, c) = u(rng);
        // A A^T alone is only positive semidefinite; the added 0.01 keeps every eigenvalue at 0.01
        // or more, apart from rounding. With entries uniform in -0.1 to 0.1 and n = 148, a
        // diagonal element is about 148 * 0.00333 + 0.01 = 0.5.
        const Eigen::MatrixXd S = A * A.transpose() + 0.01 * Eigen::MatrixXd::Identity(n, n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) state.P()(uint32_t(r), uint32_t(c)) = float(S(r, c));
    }

    // Copied element by element, so the two libraries may store their matrices in different
    // orders.
    Eigen::MatrixXf P() const {
        const int n = state.size();
        Eigen::MatrixXf out(n, n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) out(r, c) = state.P()(uint32_t(r), uint32_t(c));
        return out;
    }

    SE3Pose worldToCamera(const SE3Pose& bodyInWorld, int c) const {
        const auto& nav = state.getNavStates();
        // Body-in-world times camera-in-body gives camera-in-world. Its inverse takes a world
        // point to the camera reference frame, and the rig's transform then takes it to camera c.
        const SE3Pose camInBody(AR::Math::SO3<float>(nav.Ombc), nav.Tbc);
        return rig[uint32_t(c)].getCamReferenceToLocal() * (bodyInWorld * camInBody).inverse();
    }
    SE3Pose windowToCamera(int slot, int c) const {
        const auto& item = state.getSlidingWindow()[uint32_t(slot)];
        return worldToCamera(SE3Pose(AR::Math::SO3<float>(item.Rsb), item.Tsb), c);
    }
};

// The inputs of one sliding-window update of a point seen at slots 0..7 by both cameras.
struct WindowFeature {
    // The outer index of valid, obs and cov is the camera. In valid and obs the inner index is the
    // constraint, and the two must stay parallel.
    VIO::ValidMeasurementIndexVector valid;
    VIO::FullSWObservationsVec obs;
    VIO::FeatMeasCovarVectors cov;
    V3 tau;

    explicit WindowFeature(const FilterScene& s) {
        const V3 world(0.3f, -0.2f, 2.5f);
        const V3 a = s.windowToCamera(kWindow - 1, 0) * world;
        // The point as seen by camera 0 at the anchor slot, in normalised coordinates and inverse
        // depth. A point at (0.5, -0.25, 2.5) becomes (0.2, -0.1, 0.4).
        tau = V3(a[0] / a[2], a[1] / a[2], 1.0f / a[2]);
        valid.resize(2);
        obs.resize(2);
        cov.resize(2);
        // One pixel of standard deviation at 400 px focal length, in normalised units: 1 / 160000
        // = 6.25e-6.
        const float var = 1.0f / (400.0f * 400.0f);
        for (uint32_t c = 0; c < 2; ++c) {
            for (int k = 0; k < kWindow - 1; ++k) {
                const V3 p = s.windowToCamera(k, int(c)) * world;
                valid[c].push_back(k);
                // The offset of 1e-3 is 0.4 px. It makes the innovation nonzero, so comparing it
                // with the Ceres residual tests more than two zeros.
                obs[c].push_back(V2(p[0] / p[2] + 1e-3f, p[1] / p[2] - 1e-3f));
                cov[c].push_back(M2x2(var, 0.0f, 0.0f, var));
            }
            // One covariance more than there are observations: nine for each camera, as many as
            // the window has slots.
            cov[c].push_back(M2x2(var, 0.0f, 0.0f, var));
        }
    }
    void setup(const FilterScene& s, VIO::OutStateFeatureMeasurement& m) const {
        m.setup(valid, tau, true, kWindow - 1, -1, obs, cov, s.state, s.rig, kRate, &s.params);
    }
};

// Dense H of a sliding-window measurement by the filter's column rules.
Eigen::MatrixXf denseH(const VIO::OutStateFeatureMeasurement& m, const State& st) {
    const auto& o = st.getOffsets();
    const int nav = o.navStateSize();
    Eigen::MatrixXf H = Eigen::MatrixXf::Zero(m.dimension(), st.size());
    // Adds a row-major 2 x width block at the given column. Adding instead of assigning lets
    // blocks that share columns sum up, and a negative column means that the state has no such
    // part, so the block is left out.
    auto put = [&](int row, const float* J, int width, int col) {
        if (col < 0) return;
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < width; ++k) H(row + r, col + k) += J[r * width + k];
    };
    for (uint32_t i = 0; i < m._measInfo.size(); ++i) {
        const auto& mi = m._measInfo[i];
        // Constraint i owns rows 2i and 2i + 1. Window poses follow the navigation states with six
        // columns each, position before rotation, so the anchor at slot 8 starts at nav + 48.
        const int row = int(2 * i), w = nav + 6 * mi.augStateIndex, a = nav + 6 * m._stateAugIndex_anchor;
        put(row, mi.jacWindowPos.data(), 3, w);
        put(row, mi.jacWindowRot.data(), 3, w + 3);
        put(row, mi.jacOmbc.data(), 3, o.Ombc);
        put(row, mi.jacTbc.data(), 3, o.Tbc);
        put(row, mi.jacAnchorPos.data(), 3, a);
        put(row, mi.jacAnchorRot.data(), 3, a + 3);
        put(row, mi.jacDelta, 1, o.Delta);
        put(row, mi.jacFeature.data(), 3, m._featureOffset);
    }
    return H;
}

// Map features are seen from the current pose, so their blocks go into fixed navigation columns,
// rotation from 3 and position from 9, and none into the window. The Ombc, Tbc and Delta offsets
// are used without a test for negative values, so the state must contain all three, as
// FilterScene's does.
Eigen::MatrixXf denseH(const VIO::FeatureMeasurement& m, const State& st) {
    const auto& o = st.getOffsets();
    Eigen::MatrixXf H = Eigen::MatrixXf::Zero(m.dimension(), st.size());
    for (uint32_t i = 0; i < m._numFeatures; ++i) {
        const auto& mi = m._measFeatureInfo[i];
        for (int r = 0; r < 2; ++r) {
            for (int k = 0; k < 3; ++k) {
                H(2 * i + r, 3 + k) = mi.jacRot(uint32_t(r), uint32_t(k));
                H(2 * i + r, 9 + k) = mi.jacPos(uint32_t(r), uint32_t(k));
                H(2 * i + r, o.Ombc + k) = mi.jacOmbc(uint32_t(r), uint32_t(k));
                H(2 * i + r, o.Tbc + k) = mi.jacTbc(uint32_t(r), uint32_t(k));
            }
            H(2 * i + r, o.Delta) = mi.jacDelta[r];
        }
    }
    return H;
}

// Largest |a - b| / max(1, |b|).
float maxRelDiff(const Eigen::MatrixXf& a, const Eigen::MatrixXf& b) {
    // The floor of 1 makes the measure absolute for small entries and relative for large ones:
    // 0.02 against 0.01 gives 0.01, and 101 against 100 gives 0.01 too.
    float d = 0.0f;
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c)
            d = std::max(d, std::fabs(a(r, c) - b(r, c)) / std::max(1.0f, std::fabs(b(r, c))));
    return d;
}

// Buffers for the largest possible state, allocated once and reused by each run, so that the timed
// loops do not pay for allocating them.
struct Products {
    std::vector<float> PHt = std::vector<float>(size_t(VIO::MAX_STATE_SIZE) * VIO::MAX_STATE_SIZE, 0.0f);
    // Sized from PHt, which therefore has to be declared before it.
    std::vector<float> HPHt = std::vector<float>(PHt.size(), 0.0f);

    void run(const VIO::IMeasurement& m, const State& st) {
        VIO::MatView pht = VIO::viewOf(PHt.data(), st.size(), m.dimension());
        VIO::MatView hpht = VIO::viewOf(HPHt.data(), m.dimension(), m.dimension());
        // The order matters: computeHPHt takes the P H^T that this call has just written.
        m.computePHt(pht, st);
        m.computeHPHt(hpht, pht, st);
    }
    // Our products against Eigen's P H^T and H (P H^T).
    float diffToEigen(const VIO::IMeasurement& m, const State& st, const Eigen::MatrixXf& H, const Eigen::MatrixXf& P) {
        run(m, st);
        // Eigen's second product starts from its own P H^T and not from ours, so an error in our
        // first product cannot hide in both.
        const Eigen::MatrixXf ePHt = P * H.transpose(), eHPHt = H * ePHt;
        const int n = st.size(), d = m.dimension();
        // Rows in the buffers are MAX_STATE_SIZE apart however few columns are used: element (2,
        // 5) lies at 2 * MAX_STATE_SIZE + 5.
        Eigen::MatrixXf ours(n, d), oursH(d, d);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < d; ++c) ours(r, c) = PHt[size_t(r) * VIO::MAX_STATE_SIZE + size_t(c)];
        for (int r = 0; r < d; ++r)
            for (int c = 0; c < d; ++c) oursH(r, c) = HPHt[size_t(r) * VIO::MAX_STATE_SIZE + size_t(c)];
        return std::max(maxRelDiff(ours, ePHt), maxRelDiff(oursH, eHPHt));
    }
};

// Arg: 1 multi-threaded (the filter's setting), 0 on the calling thread.
void BM_OutStatePHtHPHt(benchmark::State& bs) {
    quiet();
    FilterScene s;
    VIO::OutStateFeatureMeasurement m;
    WindowFeature(s).setup(s, m);
    m.multiThreaded = bs.range(0) != 0;
    Products p;
    // The comparison runs before the timed loop, so neither the dense H nor Eigen's products count
    // towards the time.
    const float diff = p.diffToEigen(m, s.state, denseH(m, s.state), s.P());
    bs.counters["n"] = s.state.size();
    bs.counters["rows"] = m.dimension();
    bs.counters["max_diff"] = diff;
    // 32 rows are 2 cameras times 8 slots times 2 coordinates. After SkipWithError the loop below
    // does not run, so a wrong result yields an error and no timing.
    if (m.dimension() != 32 || s.state.size() != 148 || !(diff <= 1e-5f)) bs.SkipWithError("disagrees with Eigen");
    for (auto _ : bs) {
        p.run(m, s.state);
        benchmark::DoNotOptimize(p.HPHt.data());
    }
}
BENCHMARK(BM_OutStatePHtHPHt)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EigenDensePHtHPHt(benchmark::State& bs) {
    quiet();
    FilterScene s;
    VIO::OutStateFeatureMeasurement m;
    WindowFeature(s).setup(s, m);
    // H comes from the filter's own Jacobians, so both benchmarks multiply the same numbers and
    // differ only in how they use the zeros of H.
    const Eigen::MatrixXf H = denseH(m, s.state), P = s.P();
    Eigen::MatrixXf PHt(P.rows(), H.rows()), HPHt(H.rows(), H.rows());
    for (auto _ : bs) {
        // The results are sized beforehand, and noalias lets Eigen write straight into them
        // without a temporary matrix.
        PHt.noalias() = P * H.transpose();
        HPHt.noalias() = H * PHt;
        benchmark::DoNotOptimize(HPHt.data());
    }
}
BENCHMARK(BM_EigenDensePHtHPHt)->Unit(benchmark::kMicrosecond);

// The sliding-window residual obs - pi(X_l) over the error state of one
// constraint: window pose (position, rotation), anchor pose (position,
// rotation), Ombc, Tbc, the feature (alpha, beta, rho) and Delta. Rotation
// errors multiply on the right; at the zero error exp(w) = I + [w]x to first order.
struct WindowResidual {
    // Constants of one constraint. Rs, ps and Ra, pa are the window and anchor body poses in the
    // world, Rbc, tbc the camera reference in the body, and Rc, tc the step from there to the
    // camera itself. The rotations are row-major.
    double Rs[9], ps[3], Ra[9], pa[3], Rbc[9], tbc[3], Rc[9], tc[3], omega[3], V[3], obs[2];

    template <class T>
    static void mul(const double* R, const T* v, T* out) {
        for (int i = 0; i < 3; ++i) out[i] = T(R[3 * i]) * v[0] + T(R[3 * i + 1]) * v[1] + T(R[3 * i + 2]) * v[2];
    }
    template <class T>
    static void mulT(const double* R, const T* v, T* out) {
        // Multiplies by the transpose, which for a rotation is the inverse. The index steps down a
        // column of R where mul steps along a row.
        for (int i = 0; i < 3; ++i) out[i] = T(R[i]) * v[0] + T(R[3 + i]) * v[1] + T(R[6 + i]) * v[2];
    }
    // (I + [w]x) v and (I - [w]x) v: the first-order right error.
    template <class T>
    static void plus(const T* w, const T* v, T* out) {
        out[0] = v[0] + w[1] * v[2] - w[2] * v[1];
        out[1] = v[1] + w[2] * v[0] - w[0] * v[2];
        out[2] = v[2] + w[0] * v[1] - w[1] * v[0];
    }
    template <class T>
    static void minus(const T* w, const T* v, T* out) {
        const T n[3] = {-w[0], -w[1], -w[2]};
        plus(n, v, out);
    }

    template <class T>
    bool operator()(const T* dps, const T* dths, const T* dpa, const T* dtha, const T* dthbc, const T* dtbc,
                    const T* tau, const T* delta, T* res) const {
        // Undoes the feature's parametrisation: (0.2, -0.1, 0.4) gives back (0.5, -0.25, 2.5). The
        // inverse depth must not be zero.
        const T Xa[3] = {tau[0] / tau[2], tau[1] / tau[2], T(1) / tau[2]};
        // X_b0 = R_bc (I + [dthbc]) X_a + t_bc + dtbc
        T q[3], Xb0[3];
        plus(dthbc, Xa, q);
        mul(Rbc, q, Xb0);
        for (int i = 0; i < 3; ++i) Xb0[i] += T(tbc[i]) + dtbc[i];
        // X_w = R_a (I + [dtha]) X_b0 + p_a + dpa
        T Xw[3];
        plus(dtha, Xb0, q);
        mul(Ra, q, Xw);
        for (int i = 0; i < 3; ++i) Xw[i] += T(pa[i]) + dpa[i];
        // The window pose moved by its errors and by Delta along omega and V.
        T d[3], Xb[3];
        for (int i = 0; i < 3; ++i) d[i] = Xw[i] - T(ps[i]) - dps[i] - T(V[i]) * delta[0];
        mulT(Rs, d, q);
        // The rotation error and Delta share one small rotation. The derivative by Delta is thus
        // the one by dths applied to omega, plus the part that V contributes through the position
        // above.
        const T w[3] = {dths[0] + T(omega[0]) * delta[0], dths[1] + T(omega[1]) * delta[0],
                        dths[2] + T(omega[2]) * delta[0]};
        minus(w, q, Xb);
        // X_cs = (I - [dthbc]) R_bc^T (X_b - t_bc - dtbc); X_l = R_c X_cs + t_c
        for (int i = 0; i < 3; ++i) d[i] = Xb[i] - T(tbc[i]) - dtbc[i];
        mulT(Rbc, d, q);
        T Xcs[3], Xl[3];
        // dthbc and dtbc act twice, on the way out of the anchor camera and on the way into this
        // one. Automatic differentiation adds both contributions, and the filter's Ombc and Tbc
        // Jacobians have to contain both as well.
        minus(dthbc, q, Xcs);
        mul(Rc, Xcs, Xl);
        for (int i = 0; i < 3; ++i) Xl[i] += T(tc[i]);
        res[0] = T(obs[0]) - Xl[0] / Xl[2];
        res[1] = T(obs[1]) - Xl[1] / Xl[2];
        return true;
    }
};

using WindowCost = ceres::AutoDiffCostFunction<WindowResidual, 2, 3, 3, 3, 3, 3, 3, 3, 1>;

// Writes row-major, the order in which mul and mulT read their matrices.
void copy(const M3x3& R, double* out) {
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 3; ++j) out[3 * i + j] = R(i, j);
}
void copy(const V3& v, double* out) {
    for (uint32_t i = 0; i < 3; ++i) out[i] = v[i];
}

// Costs are ordered by camera and then by slot. jacobianDiff pairs them with _measInfo by index
// alone, so this order must match the one in which setup stores its constraints.
std::vector<std::unique_ptr<WindowCost>> windowCosts(const FilterScene& s, const WindowFeature& f) {
    std::vector<std::unique_ptr<WindowCost>> costs;
    const auto& nav = s.state.getNavStates();
    const auto& win = s.state.getSlidingWindow();
    const V3 omega = VIO::angularVelocity(nav, kRate);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t j = 0; j < f.valid[c].size(); ++j) {
            // The cost function below takes ownership of this functor, as AutoDiffCostFunction
            // does by default, so nothing else may delete it.
            auto* r = new WindowResidual;
            const auto& item = win[uint32_t(f.valid[c][j])];
            const auto& anchor = win[uint32_t(kWindow - 1)];
            copy(item.Rsb, r->Rs);
            copy(item.Tsb, r->ps);
            copy(anchor.Rsb, r->Ra);
            copy(anchor.Tsb, r->pa);
            copy(nav.Ombc, r->Rbc);
            copy(nav.Tbc, r->tbc);
            copy(s.rig[c].getCamReferenceToLocal().rotation().matrix(), r->Rc);
            copy(s.rig[c].getCamReferenceToLocal().translation(), r->tc);
            copy(omega, r->omega);
            copy(nav.Vsb, r->V);
            r->obs[0] = f.obs[c][j][0];
            r->obs[1] = f.obs[c][j][1];
            costs.emplace_back(new WindowCost(r));
        }
    return costs;
}

// Residuals and Jacobians of every constraint at the zero error.
struct CeresEval {
    double zero[3] = {0, 0, 0}, tau[3], delta[1] = {0};
    // One pointer for each parameter block, in the order of the residual's arguments. They point
    // into this same object, so a copied CeresEval would still refer to the arrays of the
    // original.
    const double* params[8];
    // Each Jacobian block is row-major, 2 rows by the block's width. Six values fit the blocks of
    // width 3, and Delta uses the first two.
    double res[2], jac[8][6];
    double* jacs[8];

    explicit CeresEval(const V3& t) {
        for (int i = 0; i < 3; ++i) tau[i] = t[uint32_t(i)];
        // The six pose and calibration errors are evaluated at zero and are three long, so they
        // can share one array. The feature is different: it needs its actual value.
        for (int b = 0; b < 6; ++b) params[b] = zero;
        params[6] = tau;
        params[7] = delta;
        for (int b = 0; b < 8; ++b) jacs[b] = jac[b];
    }
    void evaluate(const WindowCost& cost) { cost.Evaluate(params, res, jacs); }
};

// Ceres differentiates the residual; ours are derivatives of the prediction.
float jacobianDiff(const VIO::OutStateFeatureMeasurement& m, const std::vector<std::unique_ptr<WindowCost>>& costs,
                   CeresEval& e) {
    float diff = 0.0f;
    for (size_t i = 0; i < costs.size(); ++i) {
        e.evaluate(*costs[i]);
        const auto& mi = m._measInfo[uint32_t(i)];
        // Listed in the order of the residual's arguments, not in that of the filter's columns, so
        // that index b means the same block on both sides.
        const float* ours[8] = {mi.jacWindowPos.data(), mi.jacWindowRot.data(), mi.jacAnchorPos.data(),
                                mi.jacAnchorRot.data(), mi.jacOmbc.data(),      mi.jacTbc.data(),
                                mi.jacFeature.data(),   mi.jacDelta};
        for (int b = 0; b < 8; ++b) {
            // Because the signs are opposite, matching entries are added and not subtracted: -0.4
            // from Ceres and 0.4 from the filter sum to 0.
            const int width = b == 7 ? 1 : 3;
            for (int k = 0; k < 2 * width; ++k)
                diff = std::max(diff, std::fabs(float(e.jac[b][k]) + ours[b][k]) / std::max(1.0f, std::fabs(ours[b][k])));
        }
        // No change of sign here, since the residual and the innovation are both observation minus
        // prediction.
        for (int r = 0; r < 2; ++r)
            diff = std::max(diff, std::fabs(float(e.res[r]) - m._innovation[uint32_t(2 * i + uint32_t(r))]));
    }
    return diff;
}

void BM_OutStateSetup(benchmark::State& bs) {
    quiet();
    FilterScene s;
    const WindowFeature f(s);
    VIO::OutStateFeatureMeasurement m;
    f.setup(s, m);
    const auto costs = windowCosts(s, f);
    CeresEval e(f.tau);
    const float diff = jacobianDiff(m, costs, e);
    bs.counters["constraints"] = double(m._measInfo.size());
    bs.counters["max_diff"] = diff;
    // 16 constraints are 8 slots in each of 2 cameras. jacobianDiff indexes _measInfo by the
    // number of costs, so the two counts have to be equal.
    if (m._measInfo.size() != 16 || !(diff <= 1e-4f)) bs.SkipWithError("disagrees with Ceres");
    for (auto _ : bs) {
        f.setup(s, m);
        benchmark::DoNotOptimize(m._measCov.data());
    }
}
BENCHMARK(BM_OutStateSetup)->Unit(benchmark::kMicrosecond);

void BM_CeresAutoDiffWindowResiduals(benchmark::State& bs) {
    quiet();
    FilterScene s;
    const WindowFeature f(s);
    // Built once outside the timing, so the loop measures only the 16 evaluations.
    const auto costs = windowCosts(s, f);
    CeresEval e(f.tau);
    for (auto _ : bs) {
        // Each evaluation overwrites the residuals and Jacobians of the one before, so only the
        // last constraint's values remain in e.
        for (const auto& c : costs) e.evaluate(*c);
        benchmark::DoNotOptimize(e.jac[0][0]);
    }
}
BENCHMARK(BM_CeresAutoDiffWindowResiduals)->Unit(benchmark::kMicrosecond);

// 30 map points in front of the left camera, tracked there.
struct MapScene {
    struct Point : VIO::FeatureBase {
        void applyNewMeasurement(const VIO::PointWithCov& m, bool status, bool clipped, float,
                                 const SE3Pose*) override {
            applyNewMeasurementInternal(m, status, clipped);
        }
    };
    FilterScene s;
    // points owns the features, while candidates holds plain pointers to them. Owning them through
    // unique_ptr keeps their addresses fixed when the vector grows.
    std::vector<std::unique_ptr<Point>> points;
    VIO::FeatureBasePtrVector candidates;

    MapScene() {
        const auto& nav = s.state.getNavStates();
        const SE3Pose w2c = s.worldToCamera(SE3Pose(AR::Math::SO3<float>(nav.Rsb), nav.Tsb), 0);
        std::uniform_real_distribution<float> u(-0.4f, 0.4f), depth(1.0f, 4.0f);
        for (int i = 0; i < 30; ++i) {
            const float z = depth(s.rng);
            // The sideways offset scales with depth, so the normalised coordinates stay within 0.4
            // at any distance. At 400 px focal length that is at most 160 px from the principal
            // point, inside the 640 x 480 image.
            const V3 inCam(u(s.rng) * z, u(s.rng) * z, z);
            auto p = std::make_unique<Point>();
            // The track gets two entries, but only entry 0 is filled in, which goes with the
            // camera index 0 that setup passes.
            p->mCurrentTrack.init(2, VIO::PointWithCov());
            p->set3DLocation(w2c.inverse() * inCam);
            auto& t = p->mCurrentTrack[0];
            t.mTrackStatus = true;
            t.mCurrentMeasurement.cam = V2(inCam[0] / z + 1e-3f, inCam[1] / z);
            // A standard deviation of 0.002 in normalised units, or 0.8 px at 400 px focal length.
            t.mCurrentMeasurement.cov = M2x2(4e-6f, 0.0f, 0.0f, 4e-6f);
            candidates.push_back(p.get());
            points.push_back(std::move(p));
        }
    }
    void setup(VIO::FeatureMeasurement& m) const { m.setup(candidates, s.state, s.rig[0], 0, kRate, &s.params); }
};

void BM_MapFeatureSetup(benchmark::State& bs) {
    quiet();
    MapScene ms;
    VIO::FeatureMeasurement m;
    // Chosen before the first setup, because here setup itself is what the loop times.
    m.multiThreaded = bs.range(0) != 0;
    ms.setup(m);
    bs.counters["rows"] = m.dimension();
    // 30 features give two rows each. A smaller number would mean that setup had dropped
    // candidates and the loop was timing less work.
    if (m.dimension() != 60) bs.SkipWithError("not 30 features");
    for (auto _ : bs) {
        ms.setup(m);
        benchmark::DoNotOptimize(m._innovation.data());
    }
}
BENCHMARK(BM_MapFeatureSetup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_MapFeaturePHtHPHt(benchmark::State& bs) {
    quiet();
    MapScene ms;
    VIO::FeatureMeasurement m;
    ms.setup(m);
    Products p;
    const float diff = p.diffToEigen(m, ms.s.state, denseH(m, ms.s.state), ms.s.P());
    bs.counters["max_diff"] = diff;
    // The tolerance is the one used for the sliding-window products, applied to 60 rows.
    if (m.dimension() != 60 || !(diff <= 1e-5f)) bs.SkipWithError("disagrees with Eigen");
    for (auto _ : bs) {
        p.run(m, ms.s.state);
        benchmark::DoNotOptimize(p.HPHt.data());
    }
}
BENCHMARK(BM_MapFeaturePHtHPHt)->Unit(benchmark::kMicrosecond);

void BM_EigenDenseMapFeaturePHtHPHt(benchmark::State& bs) {
    quiet();
    MapScene ms;
    VIO::FeatureMeasurement m;
    ms.setup(m);
    // Taken out of the measurement once, so that the loop contains nothing but the two dense
    // products.
    const Eigen::MatrixXf H = denseH(m, ms.s.state), P = ms.s.P();
    Eigen::MatrixXf PHt(P.rows(), H.rows()), HPHt(H.rows(), H.rows());
    for (auto _ : bs) {
        PHt.noalias() = P * H.transpose();
        HPHt.noalias() = H * PHt;
        benchmark::DoNotOptimize(HPHt.data());
    }
}
BENCHMARK(BM_EigenDenseMapFeaturePHtHPHt)->Unit(benchmark::kMicrosecond);

// The 32 x 32 innovation covariance of a 16-constraint update: _measCov + H P H^T.
Eigen::MatrixXf innovationCovariance() {
    FilterScene s;
    VIO::OutStateFeatureMeasurement m;
    WindowFeature(s).setup(s, m);
    const Eigen::MatrixXf H = denseH(m, s.state);
    Eigen::MatrixXf S = H * s.P() * H.transpose();
    // The fixed 32 relies on all 16 constraints of WindowFeature being present in the measurement.
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) S(r, c) += m._measCov(uint32_t(r), uint32_t(c));
    return S;
}

void BM_LDL32(benchmark::State& bs) {
    quiet();
    const Eigen::MatrixXf S = innovationCovariance();
    AR::Math::Matrix<float, -1, -1, AR::Math::RowMajor, AR::Math::MatrixBufferedOwner> A;
    A.resize(32, 32);
    for (uint32_t r = 0; r < 32; ++r)
        for (uint32_t c = 0; c < 32; ++c) A(r, c) = S(int(r), int(c));
    AR::Math::LDL<float, -1> ldl;
    // Agreement: both solve S x = b alike.
    Eigen::VectorXf b = Eigen::VectorXf::LinSpaced(32, -1.0f, 1.0f);
    AR::Math::Vector<float, -1> bv(32), x(32);
    for (uint32_t i = 0; i < 32; ++i) bv[i] = b(int(i));
    const bool ok = ldl.compute(A, 0.0f, AR::Math::REGULARIZATION_ADDITIVE);
    ldl.solve(bv, x);
    const Eigen::VectorXf xe = S.ldlt().solve(b);
    // S is far from the identity (measurement noise beside H P H^T), so single
    // precision loses digits in both: each is measured against a double solve.
    const Eigen::VectorXd truth = S.cast<double>().ldlt().solve(b.cast<double>());
    Eigen::VectorXd xo(32);
    for (int i = 0; i < 32; ++i) xo(i) = x[uint32_t(i)];
    // Dividing by the largest component of the double solution turns both errors into relative
    // ones.
    const double scale = truth.lpNorm<Eigen::Infinity>();
    const double ours = (xo - truth).lpNorm<Eigen::Infinity>() / scale;
    const double eigen = (xe.cast<double>() - truth).lpNorm<Eigen::Infinity>() / scale;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(S.cast<double>());
    // Eigen sorts singular values in decreasing order, so first over last is the condition number.
    bs.counters["cond"] = svd.singularValues()(0) / svd.singularValues()(31);
    bs.counters["err_ours"] = ours;
    bs.counters["err_eigen"] = eigen;
    // Up to four times Eigen's error is accepted, but never less than 1e-5: an Eigen error of 1e-6
    // gives a bound of 1e-5, and one of 1e-5 gives 4e-5.
    if (!ok || !(ours <= std::max(4.0 * eigen, 1e-5))) bs.SkipWithError("less accurate than Eigen's LDLT");
    for (auto _ : bs) {
        // Only the factorisation is timed, with the same arguments as in the accuracy check. The
        // solve is left out here and in the Eigen counterpart.
        benchmark::DoNotOptimize(ldl.compute(A, 0.0f, AR::Math::REGULARIZATION_ADDITIVE));
        benchmark::DoNotOptimize(ldl.factor.data());
    }
}
BENCHMARK(BM_LDL32)->Unit(benchmark::kMicrosecond);

void BM_EigenLDLT32(benchmark::State& bs) {
    const Eigen::MatrixXf S = innovationCovariance();
    // The size given here lets Eigen allocate its storage before the loop.
    Eigen::LDLT<Eigen::MatrixXf> ldlt(32);
    for (auto _ : bs) {
        ldlt.compute(S);
        benchmark::DoNotOptimize(ldlt.matrixLDLT().data());
    }
}
BENCHMARK(BM_EigenLDLT32)->Unit(benchmark::kMicrosecond);

} // namespace
