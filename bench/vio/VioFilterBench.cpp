// Filter kernels against textbook float forms in Eigen:
//  - an update at n = 148 with m rows (Cholesky of S, gain, Joseph form),
//  - covariance propagation with a 25-long navigation block (dense Phi P Phi^T),
//  - one IMU step with its transition matrix (quaternion RK4),
//  - the Cholesky factor alone.
// Counters: max_dP is the largest |P - P_eigen| relative to max |P|.
#include "VIO/EKF.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "dsp_sdk_test.h"
#include "nubo_test.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// State size shared by the update and propagation benchmarks, and the row stride of the buffer
// handed to our Cholesky factor.
constexpr int N = 148;
using MatX = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using VecX = Eigen::VectorXf;

// A measurement with a dense H (m x n): the general case for both sides.
class DenseMeasurement : public VIO::IMeasurement {
public:
    // Keeps a transposed copy of H next to H, so that computePHt() can read a column of H as
    // consecutive floats.
    DenseMeasurement(const MatX& H, const MatX& R, const VecX& nu)
        : mH(H), mHt(H.transpose()), mR(R), mNu(uint32_t(nu.size())) {
        for (int i = 0; i < nu.size(); ++i) mNu[i] = nu[i];
    }
    int dimension() const override { return int(mH.rows()); }
    // Both products as row updates (axpy), the form a vectorising compiler handles.
    void computePHt(VIO::MatView& PHt, const VIO::State& s) const override {
        // Builds row i of P * H^T as a sum over c of P(i, c) times column c of H. The inner loop
        // then walks two contiguous arrays. The state size has to equal the column count of H.
        const int n = s.size(), m = int(mH.rows());
        for (int i = 0; i < n; ++i) {
            // __restrict promises that the output row does not overlap the matrix being read,
            // which lets the compiler vectorise the inner loop without overlap checks.
            float* __restrict out = &PHt(i, 0);
            // The row is cleared first because the loop below accumulates, and PHt may still hold
            // values from an earlier update.
            for (int r = 0; r < m; ++r) out[r] = 0;
            const float* Pi = &s.P()(i, 0);
            for (int c = 0; c < n; ++c) {
                const float p = Pi[c];
                // Row c of mHt starts at c * m and holds the m entries of column c of H.
                const float* __restrict ht = mHt.data() + size_t(c) * m;
                for (int r = 0; r < m; ++r) out[r] += p * ht[r];
            }
        }
    }
    void computeHPHt(VIO::MatView& HPHt, const VIO::MatView& PHt, const VIO::State&) const override {
        const int n = int(mH.cols()), m = int(PHt.cols());
        // Same scheme as computePHt(): row r is the sum over c of H(r, c) times row c of PHt. The
        // noise R is not added here and is handed over separately by
        // computeRobustMeasurementCovariance().
        for (int r = 0; r < int(mH.rows()); ++r) {
            float* __restrict out = &HPHt(r, 0);
            for (int j = 0; j < m; ++j) out[j] = 0;
            for (int c = 0; c < n; ++c) {
                const float h = mH(r, c);
                const float* __restrict row = &PHt(c, 0);
                for (int j = 0; j < m; ++j) out[j] += h * row[j];
            }
        }
    }
    void computeRobustMeasurementCovariance(VIO::MatView& R, const VIO::MatView&,
                                            const VIO::SensorFusionParameters&) const override {
        // Returns R unchanged, whatever the innovation covariance or the parameters are. With any
        // reweighting the result could no longer be compared with josephUpdate(), which uses the
        // plain pb.R.
        for (int i = 0; i < mR.rows(); ++i)
            for (int j = 0; j < mR.cols(); ++j) R(i, j) = mR(i, j);
    }
    const VIO::InnovationVector& getInnovation() const override { return mNu; }
    void addToMeasurement(VIO::Measurement&, const VIO::State&) const override {}

private:
    MatX mH, mHt, mR;
    VIO::InnovationVector mNu;
};

// Random but repeatable input for both sides. P is drawn before H and nu, so the same covariance
// is used for each m.
struct Problem {
    MatX P, H, R;
    VecX nu;
    explicit Problem(int m) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1, 1);
        MatX A(N, N);
        for (int i = 0; i < N * N; ++i) A.data()[i] = u(rng);
        // A * A^T has no negative eigenvalues, and the added 0.5 on the diagonal lifts each of
        // them to at least about 0.5. P is therefore symmetric positive definite, as a covariance
        // must be.
        P = (A * A.transpose()) / float(N) + MatX::Identity(N, N) * 0.5f;
        H.resize(m, N);
        for (int i = 0; i < m * N; ++i) H.data()[i] = u(rng) * 0.1f;
        // With this R, S = H P H^T + R is positive definite for each m, so its Cholesky factor
        // exists.
        R = MatX::Identity(m, m) * 0.5f;
        nu.resize(m);
        for (int i = 0; i < m; ++i) nu[i] = u(rng);
    }
};

// Sets up the state manager and the filter built on it. Members are destroyed in reverse order, so
// ekf goes before the sm it was constructed with, and params goes last.
struct Filter {
    VIO::SensorFusionParameters params;
    std::unique_ptr<VIO::StateManager> sm = std::make_unique<VIO::StateManager>();
    std::unique_ptr<VIO::EKF> ekf;
    Filter() {
        // Turns on the whole autocal set before the parameters are handed over; the propagation
        // and IMU benchmarks keep the default flags instead.
        params.Autocal.setAll(true);
        sm->setParameters(&params, nullptr);
        ekf = std::make_unique<VIO::EKF>(*sm);
        ekf->setParameters(&params);
    }
    void setP(const MatX& P) {
        VIO::State& s = sm->getState();
        s.initSize(int(P.rows()));
        // Copies row by row because the filter's matrix may have a longer row stride than P. The
        // offset i * P.cols() is right because MatX is stored by rows.
        for (int i = 0; i < P.rows(); ++i) std::memcpy(&s.P()(i, 0), P.data() + i * P.cols(), sizeof(float) * P.cols());
    }
};

// Reference for the covariance after one update, computed outside the timed loop.
MatX josephUpdate(const Problem& pb) {
    const MatX PHt = pb.P * pb.H.transpose();
    const MatX S = pb.H * PHt + pb.R;
    // S is symmetric, so the gain P H^T S^-1 is the transpose of the solution of S * X = (P
    // H^T)^T. The Cholesky solve avoids forming the inverse.
    const MatX K = S.llt().solve(PHt.transpose()).transpose();
    const MatX A = MatX::Identity(N, N) - K * pb.H;
    return A * pb.P * A.transpose() + K * pb.R * K.transpose();
}

// units: vector units granted to the rank update (0: its plain-loop fallback).
void BM_Update_ours(benchmark::State& st) {
    dsp_sdk_test::setEcho(false);
    nubo_test_set_kpe_units(unsigned(st.range(1)));
    const int m = int(st.range(0));
    const Problem pb(m);
    Filter f;
    DenseMeasurement meas(pb.H, pb.R, pb.nu);
    // The view points into this local array and does not own it, so list and meas have to live
    // until the loop ends.
    VIO::IMeasurement* list[] = {&meas};
    const AR::Common::ArrayView<VIO::IMeasurement*> view(list, 1);
    for (auto _ : st) {
        // The update overwrites P, so it is restored in each iteration. The copy of 148 * 148
        // floats, about 88 kB, is part of the reported time.
        f.setP(pb.P);
        f.ekf->updateStateAndCovariance(view);
        benchmark::ClobberMemory();
    }
    // The filter still holds the covariance of the last iteration, which started from pb.P, so a
    // single reference update is enough for the comparison.
    const MatX ref = josephUpdate(pb);
    float maxDiff = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) maxDiff = std::max(maxDiff, std::fabs(f.sm->getState().P()(i, j) - ref(i, j)));
    st.counters["max_dP"] = maxDiff / ref.cwiseAbs().maxCoeff();
    // The setting outlives this function, so it is put back to 0 for the benchmarks that follow.
    nubo_test_set_kpe_units(0);
}

void BM_Update_eigenJoseph(benchmark::State& st) {
    const Problem pb(int(st.range(0)));
    VecX x = VecX::Zero(N);
    for (auto _ : st) {
        const MatX PHt = pb.P * pb.H.transpose();
        const MatX S = pb.H * PHt + pb.R;
        const Eigen::LLT<MatX> llt(S);
        const MatX K = llt.solve(PHt.transpose()).transpose();
        // The state correction belongs to the peer's work as well, since our call updates both
        // state and covariance.
        x.noalias() = K * pb.nu;
        const MatX A = MatX::Identity(N, N) - K * pb.H;
        MatX Pn = A * pb.P * A.transpose() + K * pb.R * K.transpose();
        benchmark::DoNotOptimize(Pn.data());
    }
}

void BM_PropagateCovariance_ours(benchmark::State& st) {
    const Problem pb(1);
    VIO::SensorFusionParameters params;  // default flags: navigation block of 25
    auto sm = std::make_unique<VIO::StateManager>();
    sm->setParameters(&params, nullptr);
    VIO::EKF ekf(*sm);
    ekf.setParameters(&params);
    auto phi = std::make_unique<VIO::PhiMatrix>(AR::Math::IdentityMatrix(40));
    sm->computeStateTransitionMatrix(0.033f, VIO::expRotation(VIO::V3(0.1f, 0.2f, 0.3f)), VIO::V3(0.1f, 0.2f, 9.8f),
                                     VIO::V3(0.3f, -0.1f, 0.2f), *phi);
    auto Q = std::make_unique<VIO::Mnxn>();
    for (int i = 0; i < N; ++i) (*Q)(i, i) = 1e-6f;
    VIO::State& s = sm->getState();
    for (auto _ : st) {
        // The propagation changes P in place, so size and values are restored each time. Without
        // this the covariance would keep growing, and the comparison below, which expects one step
        // from pb.P, would fail.
        s.initSize(N);
        for (int i = 0; i < N; ++i) std::memcpy(&s.P()(i, 0), pb.P.data() + i * N, sizeof(float) * N);
        ekf.integrateCovariance(*phi, *Q);
        benchmark::ClobberMemory();
    }
    // Dense form of the same transition: the 25 x 25 navigation block inside an identity. The
    // other 148 - 25 = 123 states keep their own covariance apart from Qd, while their cross terms
    // with the navigation block are multiplied by it.
    MatX F = MatX::Identity(N, N);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) F(i, j) = (*phi)(i, j);
    MatX Qd = MatX::Identity(N, N) * 1e-6f;
    const MatX ref = F * pb.P * F.transpose() + Qd;
    float maxDiff = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) maxDiff = std::max(maxDiff, std::fabs(s.P()(i, j) - ref(i, j)));
    st.counters["max_dP"] = maxDiff / ref.cwiseAbs().maxCoeff();
}

void BM_PropagateCovariance_eigenDense(benchmark::State& st) {
    const Problem pb(1);
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    sm.setParameters(&params, nullptr);
    auto phi = std::make_unique<VIO::PhiMatrix>(AR::Math::IdentityMatrix(40));
    sm.computeStateTransitionMatrix(0.033f, VIO::expRotation(VIO::V3(0.1f, 0.2f, 0.3f)), VIO::V3(0.1f, 0.2f, 9.8f),
                                    VIO::V3(0.3f, -0.1f, 0.2f), *phi);
    MatX F = MatX::Identity(N, N);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) F(i, j) = (*phi)(i, j);
    const MatX Qd = MatX::Identity(N, N) * 1e-6f;
    MatX P(N, N);
    for (auto _ : st) {
        // The full product does not use the identity part of F. The result goes to a separate
        // matrix, so pb.P stays intact and needs no restoring inside the loop.
        P.noalias() = F * pb.P * F.transpose();
        P += Qd;
        benchmark::DoNotOptimize(P.data());
    }
}

void BM_ImuStep_ours(benchmark::State& st) {
    VIO::SensorFusionParameters params;
    auto sm = std::make_unique<VIO::StateManager>();
    sm->setParameters(&params, nullptr);
    // Same gravity as in the quaternion version. With the attitude at identity it almost cancels
    // the measured 9.8, leaving -0.01 along z.
    sm->getState().getNavStates().Gravity = VIO::V3(0, 0, -9.81f);
    auto phi = std::make_unique<VIO::PhiMatrix>(AR::Math::IdentityMatrix(40));
    const VIO::V3 gyro(0.3f, -0.2f, 0.1f), acc(0.2f, 0.1f, 9.8f);
    for (auto _ : st) {
        // The transition matrix is computed before the integration step, so it is based on the
        // attitude at the start of the step.
        sm->computeStateTransitionMatrix(0.005f, sm->getState().getNavStates().Rsb, acc, gyro, *phi);
        sm->rungeKutta(0.005f, acc, gyro, false);
        // Float round-off drifts Rsb out of the validator's 1e-4 over thousands of steps.
        sm->enforceRotation();
        benchmark::ClobberMemory();
    }
}

void BM_ImuStep_eigenQuaternionRK4(benchmark::State& st) {
    Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
    Eigen::Vector3f p = Eigen::Vector3f::Zero(), v = Eigen::Vector3f::Zero();
    const Eigen::Vector3f g(0, 0, -9.81f), w(0.3f, -0.2f, 0.1f), a(0.2f, 0.1f, 9.8f);
    const float dt = 0.005f;
    Eigen::Matrix<float, 15, 15> F = Eigen::Matrix<float, 15, 15>::Identity();
    // Cross-product matrix: skew(x) * y equals x cross y.
    auto skew = [](const Eigen::Vector3f& x) {
        Eigen::Matrix3f s;
        s << 0, -x.z(), x.y(), x.z(), 0, -x.x(), -x.y(), x.x(), 0;
        return s;
    };
    for (auto _ : st) {
        // Classic RK4 on (q, p, v) with the sample held over the step.
        auto qdot = [&](const Eigen::Quaternionf& qq) {
            // Quaternion kinematics: the derivative is half the product of q and the pure
            // quaternion of the body rate w.
            Eigen::Quaternionf d = qq * Eigen::Quaternionf(0, w.x(), w.y(), w.z());
            d.coeffs() *= 0.5f;
            return d;
        };
        // The intermediate quaternions are sums and no longer of unit length, so they are
        // normalised before they rotate the sample.
        auto accel = [&](const Eigen::Quaternionf& qq) { return Eigen::Vector3f(qq.normalized() * a + g); };
        const Eigen::Quaternionf k1 = qdot(q);
        Eigen::Quaternionf q2(q.coeffs() + 0.5f * dt * k1.coeffs());
        const Eigen::Quaternionf k2 = qdot(q2);
        Eigen::Quaternionf q3(q.coeffs() + 0.5f * dt * k2.coeffs());
        const Eigen::Quaternionf k3 = qdot(q3);
        Eigen::Quaternionf q4(q.coeffs() + dt * k3.coeffs());
        const Eigen::Quaternionf k4 = qdot(q4);
        const Eigen::Vector3f a1 = accel(q), a2 = accel(q2), a3 = accel(q3), a4 = accel(q4);
        // The four velocity stages of RK4 are v, v + dt/2 * a1, v + dt/2 * a2 and v + dt * a3.
        // Their weighted mean is v + dt/6 * (a1 + a2 + a3), which gives this closed form. It has
        // to run before v is updated, because it needs the velocity at the start of the step.
        p += dt * v + dt * dt / 6.0f * (a1 + a2 + a3);
        v += dt / 6.0f * (a1 + 2 * a2 + 2 * a3 + a4);
        q.coeffs() += dt / 6.0f * (k1.coeffs() + 2 * k2.coeffs() + 2 * k3.coeffs() + k4.coeffs());
        // Adding increments moves q off unit length, and without this the error would build up
        // over the iterations.
        q.normalize();
        const Eigen::Matrix3f R = q.toRotationMatrix();
        // The blocks below are assigned and not accumulated, so F remains a one-step matrix
        // although it is built once before the loop. Here the attitude error turns by -|w| * dt,
        // about -0.0019 rad.
        F.block<3, 3>(3, 3) = Eigen::AngleAxisf(-w.norm() * dt, w.normalized()).toRotationMatrix();
        F.block<3, 3>(3, 0) = -dt * Eigen::Matrix3f::Identity();
        F.block<3, 3>(9, 12) = dt * Eigen::Matrix3f::Identity();
        F.block<3, 3>(12, 3) = -dt * R * skew(a);
        F.block<3, 3>(12, 6) = -dt * R;
        benchmark::DoNotOptimize(F.data());
        benchmark::DoNotOptimize(p.data());
    }
}

void BM_LLT_ours(benchmark::State& st) {
    const int m = int(st.range(0));
    const Problem pb(m);
    const MatX S = pb.H * pb.P * pb.H.transpose() + pb.R;
    std::vector<float> s(size_t(N) * N);
    // The rows stay N floats apart whatever m is: for m = 6, element (1, 0) lies at index 148 and
    // not at 6.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) s[size_t(i) * N + j] = S(i, j);
    auto llt = std::make_unique<VIO::LLT<float, -1>>();
    for (auto _ : st) {
        benchmark::DoNotOptimize(llt->compute(s.data(), m));
        benchmark::ClobberMemory();
    }
}

void BM_LLT_eigen(benchmark::State& st) {
    const int m = int(st.range(0));
    const Problem pb(m);
    const MatX S = pb.H * pb.P * pb.H.transpose() + pb.R;
    // Allocates the factor for size m beforehand; each compute() then copies S into it and factors
    // that copy, leaving S as input for the next iteration.
    Eigen::LLT<MatX> llt(m);
    for (auto _ : st) {
        llt.compute(S);
        benchmark::DoNotOptimize(llt.matrixLLT().data());
    }
}

// Runs six combinations: m = 6, 40 and 80 as range(0), each with 0 and 2 units as range(1).
BENCHMARK(BM_Update_ours)->ArgsProduct({{6, 40, 80}, {0, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update_eigenJoseph)->Arg(6)->Arg(40)->Arg(80)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PropagateCovariance_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PropagateCovariance_eigenDense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImuStep_ours);
BENCHMARK(BM_ImuStep_eigenQuaternionRK4);
BENCHMARK(BM_LLT_ours)->Arg(6)->Arg(40)->Arg(80);
BENCHMARK(BM_LLT_eigen)->Arg(6)->Arg(40)->Arg(80);

} // namespace

BENCHMARK_MAIN();
