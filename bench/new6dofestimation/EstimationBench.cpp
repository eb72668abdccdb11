// The New6DOF estimation layer, ours against Eigen and Ceres 2.1 where a peer does the
// same work:
// - IMU pre-integration over 33, 100, 1000 and 5000 samples (counter ns_per_sample), against the
//   same steps written with Eigen;
// - linearising one pre-integrated IMU constraint: analytic, ad<float, 18>, Ceres
//   AutoDiffCostFunction; and one point observation: analytic, ad<float, 9>, Ceres;
// - the high-rate pose: one IMU update; a camera pose over 100 buffered samples;
// - the tracker window (6 keyframes, 2 cameras, 300 points, ~3000 observations, 5
//   pre-integrated IMU constraints, Huber 1.5) for 2 and 10 iterations, ours analytic and
//   automatic against Ceres (the same residuals, HuberLoss(1.5), left-SE3 manifold, sparse
//   Schur, one thread) from the same start. Counters: setup_ms, ms_per_iter, cost (ours
//   reported as Ceres's 1/2 sum rho);
// - the mapper window: 100 keyframes, 5000 points, bias-estimating IMU, ours.
#include "New6DOF/HighRatePose.h"
#include "New6DOF/IMUConstraint.h"
#include "New6DOF/IMUManager.h"
#include "New6DOF/SWBAOptimizer.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Optimization/ADTraits.h"
#include "AR/SceneGen/Rig.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#ifdef AR_BENCH_PEERS
#include <Eigen/Dense>
#include <ceres/ceres.h>
#endif

using namespace New6DOF;

namespace {

using V3d = AR::Math::Vector<double, 3>;
using SO3d = AR::Math::SO3<double>;

// A global whose constructor runs before main and raises the log threshold, so that lesser log
// output does not enter the timings.
struct Quiet {
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR); }
};
const Quiet quiet;

// Rounds instead of truncating, so a time such as 1.0 + 0.1 * 3, which may fall just beside 1.3 as
// a double, still gives 1300000000. Keyframe look-ups by ns(t) rely on that.
TimeStamp ns(double s) { return TimeStamp(std::llround(s * 1e9)); }

// A slow turn and sway that keeps a field of points in view.
struct Motion {
    // R takes the body into the world and turns about y alone. With a fixed axis the body rate is
    // the plain derivative of the angle: 0.1 * 0.8 = 0.08 in omega.
    static SO3d R(double t) { return SO3d::exp(V3d(0.0, 1.0, 0.0) * (0.1 * std::sin(0.8 * t))); }
    static V3d omega(double t) { return V3d(0.0, 0.08 * std::cos(0.8 * t), 0.0); }
    // v and a are the derivatives of p by hand, so the three change together: 0.2 * 0.9 = 0.18 and
    // 0.18 * 0.9 = 0.162 for x. A mismatch would make the IMU samples contradict the keyframe
    // poses.
    static V3d p(double t) { return V3d(0.2 * std::sin(0.9 * t), 0.1 * std::sin(1.7 * t), 0.1 * std::cos(0.6 * t)); }
    static V3d v(double t) {
        return V3d(0.18 * std::cos(0.9 * t), 0.17 * std::cos(1.7 * t), -0.06 * std::sin(0.6 * t));
    }
    static V3d a(double t) {
        return V3d(-0.162 * std::sin(0.9 * t), -0.289 * std::sin(1.7 * t), -0.036 * std::cos(0.6 * t));
    }
    static OptimizablePose pose(double t) { // world into body
        const AR::Math::Matrix<double, 3, 3> Rt = R(t).matrix().T();
        return OptimizablePose(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(Rt)), V3(V3d(-(Rt * p(t)))));
    }
    // An accelerometer measures specific force, so g is added to the acceleration before turning
    // into the body: at rest it reads R^T g. The time is in seconds, unlike the nanosecond keys of
    // the keyframes.
    static IMUMeasurement sample(double t, const V3& g) {
        IMUMeasurement m;
        m.timestamp = t;
        m.accel = V3(V3d(R(t).matrix().T() * (a(t) + V3d(g))));
        m.gyro = V3(omega(t));
        return m;
    }
};

struct IMUSide {
    New6DOFParams params;
    // Declared before manager, which is built from *hrp; members are constructed in this order and
    // destroyed in reverse, so hrp outlives manager.
    std::unique_ptr<HighRatePose> hrp = HighRatePose::makeHighRatePose(params.HRP);
    IMUManager manager{params.IMU, *hrp};
    // A sample closes the step before it: the first is at t1 + 1 / rate, the last at t2 and none
    // at t1, so adjoining intervals share no sample. The biases are added to the true values, as a
    // biased sensor would report them.
    IMUMeasVecPtr samples(double t1, double t2, double rate, const V3& ba = V3(0, 0, 0),
                          const V3& bg = V3(0, 0, 0)) const {
        IMUMeasVecPtr meas = makeIMUMeasurements();
        // (1.1 - 1.0) * 1000 is not exactly 100 in floating point, so the count is rounded.
        const long n = std::lround((t2 - t1) * rate);
        for (long k = 1; k <= n; ++k) {
            IMUMeasurement s = Motion::sample(t1 + double(k) / rate, manager.getGravity_s());
            s.accel = s.accel + ba;
            s.gyro = s.gyro + bg;
            meas->meas.push_back(s);
        }
        return meas;
    }
};

// ------------------------------------------------------------------ IMU integration

void BM_IntegrateImuOnly(benchmark::State& state) {
    IMUSide side;
    const int n = int(state.range(0));
    IMUParams<float> p;
    const IMUParamSet set(true, true);
    const IMUConstraintPtr c =
        makePreintIMUConstraint(side.samples(1.0, 1.0 + n * 0.001, 1000.0), ns(1.0), ns(1.0 + n * 0.001), side.manager,
                                p, set);
    // Accelerometer biases first, then gyroscope biases; the same values as ba and bg in
    // BM_IntegrateEigen.
    const IMUParamSet::Params x(0.01f, 0.0f, 0.0f, 0.001f, 0.0f, 0.0f);
    AR::Math::SO3<float> dR;
    V3 dv, dp;
    for (auto _ : state) {
        c->integrateImuOnly(x, dR, dv, dp);
        benchmark::DoNotOptimize(dp);
    }
    // The rate of n * 1e-9 per second, inverted, is nanoseconds per sample: n = 1000 at 5
    // microseconds an iteration gives 1e-6 / 5e-6 = 0.2, inverted 5.
    state.counters["ns_per_sample"] = benchmark::Counter(
        double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IntegrateImuOnly)->Arg(33)->Arg(100)->Arg(1000)->Arg(5000);

#ifdef AR_BENCH_PEERS
// The same steps in Eigen: mean force out, Rodrigues per sample, mean back.
void BM_IntegrateEigen(benchmark::State& state) {
    IMUSide side;
    const int n = int(state.range(0));
    const IMUMeasVecPtr meas = side.samples(1.0, 1.0 + n * 0.001, 1000.0);
    const Eigen::Vector3f ba(0.01f, 0, 0), bg(0.001f, 0, 0);
    const Eigen::Matrix3f Ma = Eigen::Matrix3f::Identity(), Mg = Eigen::Matrix3f::Identity();
    for (auto _ : state) {
        // The mean force is taken out of the running sums to keep them small in float and added
        // back in closed form after the loop. Being an offset, it needs no bias correction of its
        // own.
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (const IMUMeasurement& s : meas->meas) mean += Ma * Eigen::Vector3f(s.accel[0], s.accel[1], s.accel[2]);
        mean /= float(n);
        Eigen::Matrix3f dR = Eigen::Matrix3f::Identity();
        Eigen::Vector3f dv = Eigen::Vector3f::Zero(), dp = Eigen::Vector3f::Zero();
        double prev = 1.0;
        for (int i = 0; i < n; ++i) {
            const IMUMeasurement& s = meas->meas[unsigned(i)];
            const float h = float(s.timestamp - prev);
            prev = s.timestamp;
            const Eigen::Vector3f phi = Mg * (Eigen::Vector3f(s.gyro[0], s.gyro[1], s.gyro[2]) - bg) * h;
            const float theta = phi.norm();
            Eigen::Matrix3f W;
            W << 0, -phi.z(), phi.y(), phi.z(), 0, -phi.x(), -phi.y(), phi.x(), 0;
            // sin(theta) / theta and (1 - cos(theta)) / theta^2 by series near zero, where the
            // closed forms divide by zero or cancel in float. At about 0.08 rad/s and 1 ms steps
            // theta is near 8e-5, so this data takes the series branch.
            const float A = theta < 0.01f ? 1 - theta * theta / 6 : std::sin(theta) / theta;
            const float B = theta < 0.01f ? 0.5f - theta * theta / 24 : (1 - std::cos(theta)) / (theta * theta);
            dR = dR * (Eigen::Matrix3f::Identity() + A * W + B * W * W);
            // One Newton step back towards a rotation; without it the rounding of thousands of
            // float products would build up in dR.
            dR = dR - 0.5f * (dR * dR.transpose() - Eigen::Matrix3f::Identity()) * dR;
            // dR already holds this step, since a sample stands for the interval that ends at its
            // time, and dp below uses the dv just updated. Changing the order changes the
            // integration rule.
            dv += h * (dR * (Ma * (Eigen::Vector3f(s.accel[0], s.accel[1], s.accel[2]) - ba)) - mean);
            dp += h * dv;
        }
        const float T = float(n) * 0.001f;
        // Constant acceleration mean over T: mean * T in velocity and mean * T^2 / 2 in position.
        dv += mean * T;
        dp += 0.5f * T * T * mean;
        benchmark::DoNotOptimize(dp);
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        double(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IntegrateEigen)->Arg(33)->Arg(100)->Arg(1000)->Arg(5000);
#endif

// ------------------------------------------------------------------ one pre-integrated constraint

struct PreintCase {
    IMUSide side;
    IMUParams<float> params;
    IMUParamSet set{false, false};
    IMUConstraintPtr c = makePreintIMUConstraint(side.samples(1.0, 1.1, 1000.0), ns(1.0), ns(1.1), side.manager,
                                                 params, set);
    OptimizablePose p1 = Motion::pose(1.0), p2 = Motion::pose(1.1);
    V3 v1 = V3(Motion::v(1.0)), v2 = V3(Motion::v(1.1)) + V3(0.01f, 0, 0);
};

void BM_PreintLinearise_Analytic(benchmark::State& state) {
    PreintCase k;
    IMUConstraint::Residual r;
    PreintIMUConstraint::Jacobian6 j1, j2;
    PreintIMUConstraint::Jacobian3 jv1, jv2;
    for (auto _ : state) {
        k.c->evaluate(r, k.p1, k.p2, k.v1, k.v2, &j1, &j2, &jv1, &jv2);
        benchmark::DoNotOptimize(j2);
    }
}
BENCHMARK(BM_PreintLinearise_Analytic);

void BM_PreintLinearise_AD18(benchmark::State& state) {
    PreintCase k;
    using A = AR::Math::ad<float, 18>;
    using AR::Math::Optimization::ad_traits;
    // The 18 derivative slots are 6 + 6 for the poses and 3 + 3 for the velocities, hence the
    // offsets 0, 6, 12 and 15 below; overlapping offsets would mix the derivatives of two
    // arguments.
    AR::Math::Vector<A, 15> r;
    for (auto _ : state) {
        (*k.c)(r, ad_traits<18, OptimizablePose>::make(&k.p1, 0), ad_traits<18, OptimizablePose>::make(&k.p2, 6),
               ad_traits<18, V3>::make(&k.v1, 12), ad_traits<18, V3>::make(&k.v2, 15));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PreintLinearise_AD18);

#ifdef AR_BENCH_PEERS
// The IMU residual on raw blocks, pose [R row-major | t] (12), velocity (3), from the
// increments dR, dv, dp over the interval.
struct CeresIMUResidual {
    double g[3], dt, wR, wv, wp;
    explicit CeresIMUResidual(const IMUConstraint& c) {
        for (int i = 0; i < 3; ++i) g[i] = c.imuManager.getGravity_s()[i];
        dt = c.duration();
        wR = c.rotationWeight;
        wv = c.velWeight;
        wp = c.translationWeight;
    }
    // Predicts the second state from the first and the increments, then compares. D is a type of
    // its own because the increments are plain doubles in the pre-integrated form and carry
    // derivatives in the bias-estimating one. r holds 9 rotation entries, 3 velocity and 3
    // position.
    template <class T, class D>
    void residual(const T* p1, const T* p2, const T* v1, const T* v2, const D* dR, const D* dv, const D* dp,
                  T* r) const {
        T A[9], a[3], Rh[9], vh[3], ph[3];
        // The poses map world to body, so A, the transpose of the first rotation, leads from body
        // to world.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) A[3 * i + j] = p1[3 * j + i];
        for (int i = 0; i < 3; ++i) a[i] = -(A[3 * i] * p1[9] + A[3 * i + 1] * p1[10] + A[3 * i + 2] * p1[11]);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) Rh[3 * i + j] = A[3 * i] * dR[j] + A[3 * i + 1] * dR[3 + j] + A[3 * i + 2] * dR[6 + j];
        // The increments still contain g from the accelerometer, so its effect, g * dt in velocity
        // and g * dt^2 / 2 in position, is taken off the prediction.
        for (int i = 0; i < 3; ++i) {
            const T Adv = A[3 * i] * dv[0] + A[3 * i + 1] * dv[1] + A[3 * i + 2] * dv[2];
            const T Adp = A[3 * i] * dp[0] + A[3 * i + 1] * dp[1] + A[3 * i + 2] * dp[2];
            vh[i] = v1[i] + Adv - g[i] * dt;
            ph[i] = a[i] + v1[i] * dt + Adp - 0.5 * g[i] * dt * dt;
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const T e = Rh[3 * i] * p2[j] + Rh[3 * i + 1] * p2[3 + j] + Rh[3 * i + 2] * p2[6 + j];
                r[3 * i + j] = wR * (e - (i == j ? 1.0 : 0.0));
            }
        // The second translation is -R2 times the body position, so Rh turns it into minus that
        // position when the rotations agree; adding ph leaves predicted minus estimated position.
        for (int i = 0; i < 3; ++i) {
            r[9 + i] = wv * (v2[i] - vh[i]);
            r[12 + i] = wp * (Rh[3 * i] * p2[9] + Rh[3 * i + 1] * p2[10] + Rh[3 * i + 2] * p2[11] + ph[i]);
        }
    }
};

// The pre-integrated form: the stored increments.
struct CeresPreint : CeresIMUResidual {
    // Constants to the solver: autodiff sees poses and velocities, not the samples behind the
    // increments.
    double dR[9], dv[3], dp[3];
    explicit CeresPreint(const PreintIMUConstraint& c) : CeresIMUResidual(c) {
        for (int i = 0; i < 9; ++i) dR[i] = c.dR_preint_b.matrix()(i / 3, i % 3);
        for (int i = 0; i < 3; ++i) {
            dv[i] = c.dv_preint_b[i];
            dp[i] = c.dp_preint_b[i];
        }
    }
    template <class T>
    bool operator()(const T* p1, const T* p2, const T* v1, const T* v2, T* r) const {
        residual(p1, p2, v1, v2, dR, dv, dp, r);
        return true;
    }
};

// The bias-estimating form: the samples integrated at every evaluation with the
// biases b (accelerometer 0..2, gyroscope 3..5), the steps of our integration
// (mean force out and back, the first and last step moved by the time offset,
// one re-orthonormalisation per rotation product).
struct CeresBiasIMU : CeresIMUResidual {
    struct Sample {
        double h, acc[3], gyro[3];
    };
    std::vector<Sample> samples;
    double Ma[9], Mg[9], mean[3] = {0, 0, 0}, T = 0;
    // The samples are copied with their step lengths, so evaluation needs no time stamps and no
    // access to the constraint.
    CeresBiasIMU(const IMUConstraint& c, const IMUParams<float>& p) : CeresIMUResidual(c) {
        for (int i = 0; i < 9; ++i) {
            Ma[i] = p.accCorrection(i / 3, i % 3);
            Mg[i] = p.gyroCorrection(i / 3, i % 3);
        }
        const auto& meas = c.localImuData->meas;
        const size_t n = meas.size();
        const double t1 = double(c.t1_camTimeStamp) * 1e-9, t2 = double(c.t2_camTimeStamp) * 1e-9;
        const double td = double(p.getDelta());
        double prev = t1;
        for (size_t i = 0; i < n; ++i) {
            const IMUMeasurement& m = meas[unsigned(i)];
            const bool last = i + 1 == n;
            // The last sample is taken to end at t2, so the steps cover the interval exactly. The
            // offset td shortens the first step and lengthens the last: samples at 1.001, 1.002,
            // 1.003 from t1 = 1 with td = 0.0002 give 0.0008, 0.001, 0.0012, still 0.003 in total.
            // A single sample takes the last-sample branch.
            const double t = last ? t2 : m.timestamp;
            Sample s;
            s.h = last ? t - prev + td : (i == 0 ? t - prev - td : t - prev);
            prev = t;
            for (int k = 0; k < 3; ++k) {
                s.acc[k] = m.accel[k];
                s.gyro[k] = m.gyro[k];
            }
            // The mean uses the biases held in p, not the block b being estimated, so it stays
            // constant during the solve and carries no derivatives.
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) mean[r] += Ma[3 * r + k] * (s.acc[k] - double(p.getAbias()[k]));
            samples.push_back(s);
        }
        for (double& v : mean) v /= double(std::max<size_t>(n, 1));
        T = t2 - t1;
    }
    // b is a parameter block, so the integration runs again for each evaluation in the scalar type
    // J, and the derivatives with respect to the biases flow through dR, dv and dp into the
    // residual.
    template <class J>
    bool operator()(const J* p1, const J* p2, const J* v1, const J* v2, const J* b, J* r) const {
        J dR[9], dv[3], dp[3];
        for (int i = 0; i < 9; ++i) dR[i] = J(i % 4 == 0 ? 1.0 : 0.0);
        for (int i = 0; i < 3; ++i) dv[i] = dp[i] = J(0.0);
        for (const Sample& s : samples) {
            J w[3], phi[3], f[3], E[9], N[9];
            for (int k = 0; k < 3; ++k) w[k] = s.gyro[k] - b[3 + k];
            for (int k = 0; k < 3; ++k) phi[k] = (Mg[3 * k] * w[0] + Mg[3 * k + 1] * w[1] + Mg[3 * k + 2] * w[2]) * s.h;
            const J th2 = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
            J A, B;
            // th2 < 1e-4 means an angle below 0.01. Besides the rounding, the series avoids sqrt
            // at zero, whose derivative is infinite and would put NaN into the autodiff Jacobian.
            if (th2 < 1e-4) {
                A = 1.0 - th2 / 6.0;
                B = 0.5 - th2 / 24.0;
            } else {
                const J th = ceres::sqrt(th2);
                A = ceres::sin(th) / th;
                B = (1.0 - ceres::cos(th)) / th2;
            }
            const J W[9] = {J(0.0), -phi[2], phi[1], phi[2], J(0.0), -phi[0], -phi[1], phi[0], J(0.0)};
            // Rodrigues: E = I + A W + B W^2, the rotation of this one step; the next loop appends
            // it on the right as N = dR E.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) {
                    J ww = W[3 * i] * W[j] + W[3 * i + 1] * W[3 + j] + W[3 * i + 2] * W[6 + j];
                    E[3 * i + j] = (i == j ? 1.0 : 0.0) + A * W[3 * i + j] + B * ww;
                }
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) N[3 * i + j] = dR[3 * i] * E[j] + dR[3 * i + 1] * E[3 + j] + dR[3 * i + 2] * E[6 + j];
            // One step towards orthonormal: N - (N N^T - I) N / 2.
            J G[9];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    G[3 * i + j] = N[3 * i] * N[3 * j] + N[3 * i + 1] * N[3 * j + 1] + N[3 * i + 2] * N[3 * j + 2] -
                                   (i == j ? 1.0 : 0.0);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    dR[3 * i + j] = N[3 * i + j] - 0.5 * (G[3 * i] * N[j] + G[3 * i + 1] * N[3 + j] + G[3 * i + 2] * N[6 + j]);
            J a[3];
            for (int k = 0; k < 3; ++k) a[k] = s.acc[k] - b[k];
            for (int k = 0; k < 3; ++k) f[k] = Ma[3 * k] * a[0] + Ma[3 * k + 1] * a[1] + Ma[3 * k + 2] * a[2];
            for (int k = 0; k < 3; ++k) {
                const J alpha = dR[3 * k] * f[0] + dR[3 * k + 1] * f[1] + dR[3 * k + 2] * f[2] - mean[k];
                dv[k] += alpha * s.h;
                dp[k] += dv[k] * s.h;
            }
        }
        // dv and dp excluded the mean force so far; it returns here for the whole interval T.
        for (int k = 0; k < 3; ++k) {
            dv[k] += mean[k] * T;
            dp[k] += mean[k] * (0.5 * T * T);
        }
        residual(p1, p2, v1, v2, dR, dv, dp, r);
        return true;
    }
};

// The bias prior: (b - value) * weights.
struct CeresPrior {
    double value[6], weights[6];
    template <class J>
    bool operator()(const J* b, J* r) const {
        for (int i = 0; i < 6; ++i) r[i] = (b[i] - value[i]) * weights[i];
        return true;
    }
};

void BM_PreintLinearise_Ceres(benchmark::State& state) {
    PreintCase k;
    // 15 residuals over blocks of 12, 12, 3 and 3. Autodiff therefore carries 30 derivatives, for
    // the raw pose entries, where our automatic version carries 18 in the tangent space. The cost
    // owns the functor.
    ceres::AutoDiffCostFunction<CeresPreint, 15, 12, 12, 3, 3> cost(new CeresPreint(*k.c));
    // Row-major Jacobians, residuals times block size: 15 * 12 = 180 and 15 * 3 = 45.
    double p1[12], p2[12], v1[3], v2[3], r[15], J1[180], J2[180], J3[45], J4[45];
    for (int i = 0; i < 9; ++i) {
        p1[i] = k.p1.rotation().matrix()(i / 3, i % 3);
        p2[i] = k.p2.rotation().matrix()(i / 3, i % 3);
    }
    for (int i = 0; i < 3; ++i) {
        p1[9 + i] = k.p1.translation()[i];
        p2[9 + i] = k.p2.translation()[i];
        v1[i] = k.v1[i];
        v2[i] = k.v2[i];
    }
    const double* params[] = {p1, p2, v1, v2};
    double* jac[] = {J1, J2, J3, J4};
    for (auto _ : state) {
        cost.Evaluate(params, r, jac);
        benchmark::DoNotOptimize(J2[0]);
    }
}
BENCHMARK(BM_PreintLinearise_Ceres);
#endif

// ------------------------------------------------------------------ high-rate pose

void BM_ImuHrpUpdate(benchmark::State& state) {
    IMUSide side;
    IMUParams<float> p;
    VIO::HRpose out;
    side.hrp->imuHrpUpdate(Motion::sample(1.0, side.manager.getGravity_s()), out);
    // The camera pose just before the first sample: the buffer reaches back to it.
    side.hrp->addCameraPose(OptimizablePose(), V3(0, 0, 0), ns(0.9995), p, side.manager.getGravity_s());
    double t = 1.0;
    long k = 0;
    IMUMeasVector drained;
    for (auto _ : state) {
        // Time moves on by 1 ms per iteration so that each sample is newer than the last; making
        // the sample is part of the measured time.
        t += 0.001;
        benchmark::DoNotOptimize(side.hrp->imuHrpUpdate(Motion::sample(t, side.manager.getGravity_s()), out));
        // Once per 1000 samples the buffer is drained into a reused vector, so its size stays
        // bounded no matter how many iterations run.
        if (++k % 1000 == 0) {
            drained.clear();
            side.hrp->moveIMU(0, ns(t), drained);
        }
    }
}
BENCHMARK(BM_ImuHrpUpdate);

void BM_AddCameraPose100(benchmark::State& state) {
    New6DOFParams params;
    params.HRP.algorithm = uint8_t(state.range(0));
    auto hrp = HighRatePose::makeHighRatePose(params.HRP);
    IMUParams<float> p;
    const V3 g(9.79f, 0, 0);
    VIO::HRpose out;
    hrp->imuHrpUpdate(Motion::sample(1.0, g), out);
    hrp->addCameraPose(OptimizablePose(), V3(0, 0, 0), ns(0.9995), p, g);
    // Samples at 1.001 to 1.1, newer than the camera pose at 0.9995, for the timed call to work
    // over.
    for (int k = 1; k <= 100; ++k) hrp->imuHrpUpdate(Motion::sample(1.0 + k * 0.001, g), out);
    // Repeats the same camera time, so the iterations face the same samples. Motion::pose maps
    // world to body and is inverted for a body-to-world pose.
    for (auto _ : state) hrp->addCameraPose(Motion::pose(1.05).inverse(), V3(0, 0, 0), ns(0.9995), p, g);
    state.SetLabel(params.HRP.algorithm == 0 ? "smooth" : "PID reset");
}
BENCHMARK(BM_AddCameraPose100)->Arg(0)->Arg(2);

// ------------------------------------------------------------------ windows

struct Window {
    // comp is built from side.params, and the IMU constraints made below take side.manager, so
    // side comes first and must outlive comp.
    IMUSide side;
    Cameras cameras{AR::CV::CalibrationInfo()};
    MapComponentPtr comp = std::make_shared<MapComponent>(1, IMUParams<SFType>(), side.params);
    std::vector<MapFeaturePtr> features;
    std::vector<double> times;

    Window(int numKeyframes, int numPoints, double dt, bool biased) {
        AR::SceneGen::RigConfig config;
        // Must match the 512 in the projection below; the other constants there are the image
        // centre of 640 x 480.
        config.fx = config.fy = 512.0;
        AR::SceneGen::makeRig(config, cameras);
        const V3 ba = biased ? V3(0.05f, -0.03f, 0.04f) : V3(0, 0, 0);
        const V3 bg = biased ? V3(0.003f, -0.002f, 0.001f) : V3(0, 0, 0);
        for (int k = 0; k < numKeyframes; ++k) {
            const double t = 1.0 + dt * k;
            // Kept as the doubles that made the keyframe keys, so ns(times[k]) finds the same key
            // again.
            times.push_back(t);
            auto kf = std::make_shared<Keyframe>(ns(t));
            kf->pose_s = Motion::pose(t);
            kf->velocity_s = V3(Motion::v(t));
            comp->keyframes[kf->getTimeStamp()] = kf;
        }
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> ux(-1.5, 1.5), uy(-1.0, 1.0), uz(2.0, 6.0);
        for (int i = 0; i < numPoints; ++i) {
            const V3 X(V3d(ux(rng), uy(rng), uz(rng)));
            auto f = std::make_shared<MapFeature>(int64_t(i + 1), X, nullptr);
            for (const auto& e : comp->keyframes) {
                bool any = false;
                for (uint32_t c = 0; c < cameras.size(); ++c) {
                    const V3 local = cameras[c].getCamReferenceToLocal() * (e.second->pose_s.value() * X);
                    // Written as a negation so that a NaN depth is dropped as well.
                    if (!(local[2] > 0.5f)) continue;
                    const V2 ideal(local[0] / local[2], local[1] / local[2]);
                    const V2 pix(512.0f * ideal[0] + 320.0f, 512.0f * ideal[1] + 240.0f);
                    if (pix[0] < 8 || pix[0] > 632 || pix[1] < 8 || pix[1] > 472) continue;
                    PointWithSqrtInfo m;
                    // Noise of 0 to 0.00198 on x alone, about one pixel at focal length 512. pix
                    // stays exact.
                    m.cam = ideal + V2(0.002f * float(rng() % 100) / 100.0f, 0.0f);
                    m.pix = pix;
                    m.frameId.timestamp = e.first;
                    m.frameId.camId = cameras[c].getCamId();
                    // With 500 on the diagonal an error of 0.002 in ideal coordinates becomes a
                    // residual of 1.
                    m.sqrtInfo = AR::Math::Matrix22F(500, 0, 0, 500);
                    f->assign(*e.second, m, cameras);
                    any = true;
                }
                // A keyframe lists the feature once even when two cameras see it.
                if (any) e.second->addObservation(f);
            }
            features.push_back(f);
        }
        // The true pose of the first keyframe, the one perturb leaves in place. Without this
        // anchor the window could shift as a whole at no cost.
        comp->fixedPositionConstraint.pose = Motion::pose(times.front());
        // n keyframes give n - 1 constraints. The two neighbours share one object, as the later
        // constraint of the first and the earlier one of the second.
        for (size_t k = 0; k + 1 < times.size(); ++k) {
            const IMUConstraintPtr c =
                makePreintIMUConstraint(side.samples(times[k], times[k + 1], 1000.0, ba, bg), ns(times[k]),
                                        ns(times[k + 1]), side.manager, comp->imuParams, side.params.imuParamSet);
            comp->keyframes.at(ns(times[k]))->laterConstraint = c;
            comp->keyframes.at(ns(times[k + 1]))->earlierConstraint = c;
        }
    }
    // The same perturbed start for every solver.
    void perturb() {
        // A fixed seed and a fixed walk, keyframes in map order and then points by index, repeat
        // the same draws.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        bool first = true;
        for (auto& e : comp->keyframes) {
            if (first) {
                first = false;
                continue;
            }
            // Translation first, up to 0.01, then rotation, up to 0.005 rad, multiplied from the
            // left like the solver step in LeftSE3.
            const AR::Math::Vector<float, 6> xi(0.01f * u(rng), 0.01f * u(rng), 0.01f * u(rng), 0.005f * u(rng),
                                                0.005f * u(rng), 0.005f * u(rng));
            e.second->pose_s = OptimizablePose(OptimizablePose::exp(xi) * e.second->pose_s.value());
        }
        for (const MapFeaturePtr& f : features)
            f->setLocation(f->getLocation_s(false) + V3(0.02f * u(rng), 0.02f * u(rng), 0.02f * u(rng)));
    }
};

void runOurs(benchmark::State& state, bool ad, int iters) {
    double setupMs = 0, solveMs = 0, cost = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh window for each iteration, off the clock, because the solve must not start from
        // an earlier result.
        Window w(6, 300, 0.1, false);
        w.perturb();
        w.side.params.SWOptimization.useADConstraints = ad;
        SWBAOptimizer o(w.side.params, false);
        TrackerCoreStatistics stats(w.side.params, "", "bench");
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        // Setup and solve get separate stopwatches, because the benchmark's own time covers both.
        o.setupConstraints(w.comp, stats);
        const auto t1 = std::chrono::steady_clock::now();
        o.solver.maxIterations = unsigned(iters);
        o.solver.deltaInfThreshold = 0.0f; // run the iterations asked for
        o.solver.relErrorThreshold = 0.0f;
        const auto result = o.solver.solve(o.system);
        const auto t2 = std::chrono::steady_clock::now();
        setupMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        // Per linear solve actually made; the max guards a run that ends before the first.
        solveMs += std::chrono::duration<double, std::milli>(t2 - t1).count() / double(std::max<size_t>(result.inversions, 1));
        cost += 0.5 * double(result.error);
        state.counters["observations"] = double(o.numConstraints());
        ++runs;
    }
    state.counters["setup_ms"] = setupMs / runs;
    state.counters["ms_per_iter"] = solveMs / runs;
    state.counters["cost"] = cost / runs;
}
void BM_TrackerWindow_Analytic(benchmark::State& state) { runOurs(state, false, int(state.range(0))); }
void BM_TrackerWindow_AD(benchmark::State& state) { runOurs(state, true, int(state.range(0))); }
BENCHMARK(BM_TrackerWindow_Analytic)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackerWindow_AD)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_PEERS
struct CeresPoint {
    double m[2], S[4], Rc[9], tc[3];
    explicit CeresPoint(const PointObsConstraint& o) {
        m[0] = o.meas.cam[0];
        m[1] = o.meas.cam[1];
        for (int i = 0; i < 4; ++i) S[i] = o.meas.sqrtInfo(i / 2, i % 2);
        const OptimizablePose& c = o.camera->getCamReferenceToLocal();
        for (int i = 0; i < 9; ++i) Rc[i] = c.rotation().matrix()(i / 3, i % 3);
        for (int i = 0; i < 3; ++i) tc[i] = c.translation()[i];
    }
    template <class T>
    bool operator()(const T* pose, const T* X, T* r) const {
        T P[3], L[3];
        for (int i = 0; i < 3; ++i) P[i] = pose[3 * i] * X[0] + pose[3 * i + 1] * X[1] + pose[3 * i + 2] * X[2] + pose[9 + i];
        for (int i = 0; i < 3; ++i) L[i] = Rc[3 * i] * P[0] + Rc[3 * i + 1] * P[1] + Rc[3 * i + 2] * P[2] + tc[i];
        const T e0 = L[0] / L[2] - m[0], e1 = L[1] / L[2] - m[1];
        r[0] = S[0] * e0 + S[1] * e1;
        r[1] = S[2] * e0 + S[3] * e1;
        return true;
    }
};

struct CeresFixed {
    double ref[12];
    template <class T>
    bool operator()(const T* p, T* r) const {
        // R^T (t_ref - t) is the shift of the body position when the rotations agree. With the
        // factor 1000 a shift of 0.001 gives a residual of 1.
        for (int i = 0; i < 3; ++i) {
            T s(0.0);
            for (int k = 0; k < 3; ++k) s += p[3 * k + i] * (ref[9 + k] - p[9 + k]);
            r[i] = 1000.0 * s;
        }
        // R^T R_ref - I, zero when the rotations agree, with weight 1 against 1000 for the
        // position.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                T s(0.0);
                for (int k = 0; k < 3; ++k) s += p[3 * k + i] * ref[3 * k + j];
                r[3 + 3 * i + j] = s - (i == j ? 1.0 : 0.0);
            }
        return true;
    }
};

// exp(delta) x on [R | t], delta = (translation, rotation): the step rule of our poses.
class LeftSE3 : public ceres::Manifold {
public:
    // 12 stored numbers but 6 degrees of freedom: without the manifold the solver could step off
    // the rotations.
    int AmbientSize() const override { return 12; }
    int TangentSize() const override { return 6; }
    bool Plus(const double* x, const double* delta, double* out) const override {
        AR::Math::Matrix<double, 3, 3> R;
        for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = x[i];
        const AR::Math::SE3<double> p(AR::Math::SO3<double>(R, AR::Math::detail::NoEnforce()),
                                      V3d(x[9], x[10], x[11]));
        // The poses map world to body, so a factor on the left is a step expressed in the body
        // frame.
        const AR::Math::SE3<double> q =
            AR::Math::SE3<double>::exp(AR::Math::Vector<double, 6>(delta[0], delta[1], delta[2], delta[3], delta[4],
                                                                   delta[5])) *
            p;
        for (int i = 0; i < 9; ++i) out[i] = q.rotation().matrix()(i / 3, i % 3);
        for (int i = 0; i < 3; ++i) out[9 + i] = q.translation()[i];
        return true;
    }
    // The derivative of Plus at delta = 0, a 12 x 6 row-major table: rows 0 to 8 are the rotation
    // entries, 9 to 11 the translation; columns 0 to 2 are translation steps, 3 to 5 rotation
    // steps.
    bool PlusJacobian(const double* x, double* J) const override {
        for (int i = 0; i < 72; ++i) J[i] = 0.0;
        // d[R|t]/d omega_k = G_k [R|t]; dt/d rho = I.
        for (int k = 0; k < 3; ++k) {
            const int a = (k + 1) % 3, b = (k + 2) % 3; // G_k: row b gets +row a, row a gets -row b
            for (int col = 0; col < 3; ++col) {
                J[(3 * b + col) * 6 + 3 + k] += x[3 * a + col];
                J[(3 * a + col) * 6 + 3 + k] -= x[3 * b + col];
            }
            // A turn from the left moves the translation along with the rotation, by the same
            // rule.
            J[(9 + b) * 6 + 3 + k] += x[9 + a];
            J[(9 + a) * 6 + 3 + k] -= x[9 + b];
            J[(9 + k) * 6 + k] = 1.0;
        }
        return true;
    }
    // The reverse of Plus: ln(y x^-1) is the delta for which Plus(x, delta) gives y.
    bool Minus(const double* y, const double* x, double* d) const override {
        AR::Math::Matrix<double, 3, 3> Ry, Rx;
        for (int i = 0; i < 9; ++i) {
            Ry(i / 3, i % 3) = y[i];
            Rx(i / 3, i % 3) = x[i];
        }
        const AR::Math::SE3<double> py(AR::Math::SO3<double>(Ry, AR::Math::detail::NoEnforce()), V3d(y[9], y[10], y[11]));
        const AR::Math::SE3<double> px(AR::Math::SO3<double>(Rx, AR::Math::detail::NoEnforce()), V3d(x[9], x[10], x[11]));
        const auto xi = AR::Math::SE3<double>::ln(py * px.inverse());
        for (int i = 0; i < 6; ++i) d[i] = xi[i];
        return true;
    }
    bool MinusJacobian(const double* x, double* J) const override {
        double P[72];
        PlusJacobian(x, P);
        // The plus Jacobian has orthonormal-like rotation columns; its transpose, scaled by
        // the column norms, is a left inverse good enough for Ceres's checks.
        for (int i = 0; i < 6; ++i) {
            // The squared column norm is 1 for a translation step; for a rotation step it is 2
            // from two unit rows of R plus the squares of two translation entries.
            double n = 0;
            for (int r = 0; r < 12; ++r) n += P[r * 6 + i] * P[r * 6 + i];
            for (int r = 0; r < 12; ++r) J[i * 12 + r] = n > 0 ? P[r * 6 + i] / n : 0.0;
        }
        return true;
    }
};

// The fixed-position residual on the component's reference pose.
ceres::CostFunction* fixedPositionCost(const MapComponent& comp) {
    // The cost function takes over the functor, and the problem that receives the cost takes over
    // that.
    auto* fixed = new CeresFixed;
    for (int i = 0; i < 9; ++i) fixed->ref[i] = comp.fixedPositionConstraint.pose.rotation().matrix()(i / 3, i % 3);
    for (int i = 0; i < 3; ++i) fixed->ref[9 + i] = comp.fixedPositionConstraint.pose.translation()[i];
    return new ceres::AutoDiffCostFunction<CeresFixed, 12, 12>(fixed);
}

// Sparse Schur, one thread, exactly `iters` iterations; the milliseconds per iteration.
double solveCeres(ceres::Problem& problem, int iters, ceres::Solver::Summary& summary) {
    ceres::Solver::Options so;
    so.linear_solver_type = ceres::SPARSE_SCHUR;
    so.num_threads = 1;
    so.max_num_iterations = iters;
    // Zero tolerances keep the convergence tests from ending the run early, matching the zero
    // thresholds set on our solver.
    so.function_tolerance = so.gradient_tolerance = so.parameter_tolerance = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    ceres::Solve(so, &problem, &summary);
    const auto t1 = std::chrono::steady_clock::now();
    // Entry 0 of the summary is the evaluation at the start, so 10 iterations leave 11 entries and
    // the division is by 10.
    return std::chrono::duration<double, std::milli>(t1 - t0).count() /
           double(summary.iterations.size() > 1 ? summary.iterations.size() - 1 : 1);
}

void BM_TrackerWindow_Ceres(benchmark::State& state) {
    const int iters = int(state.range(0));
    double setupMs = 0, solveMs = 0, cost = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Window w(6, 300, 0.1, false);
        w.perturb();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ceres::Problem::Options po;
        // The manifold is static and shared by the pose blocks; a problem that owned it would
        // delete an object it did not allocate.
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        static LeftSE3 manifold;
        std::vector<std::array<double, 12>> poses;
        std::vector<std::array<double, 3>> vels, points;
        // The problem keeps raw pointers into these vectors, so they must not reallocate while
        // blocks are added. The 6 is the keyframe count passed to Window and changes with it.
        poses.reserve(6);
        vels.reserve(6);
        points.reserve(w.features.size());
        std::vector<double> times;
        for (auto& e : w.comp->keyframes) {
            std::array<double, 12> p;
            for (int i = 0; i < 9; ++i) p[size_t(i)] = e.second->pose_s.rotation().matrix()(i / 3, i % 3);
            for (int i = 0; i < 3; ++i) p[size_t(9 + i)] = e.second->pose_s.translation()[i];
            poses.push_back(p);
            vels.push_back({e.second->velocity_s[0], e.second->velocity_s[1], e.second->velocity_s[2]});
            // A nanosecond time of this size is exact in a double, so the search by equality below
            // finds it.
            times.push_back(double(e.first));
            problem.AddParameterBlock(poses.back().data(), 12, &manifold);
        }
        // One loss object serves the point and IMU residuals below; this problem owns it, and
        // Ceres deletes a shared loss once.
        auto* huber = new ceres::HuberLoss(1.5);
        size_t pi = 0;
        for (const MapFeaturePtr& f : w.features) {
            const V3 X = f->getLocation_s(false);
            points.push_back({X[0], X[1], X[2]});
            int k = 0;
            for (const auto& entry : f->mutableTrajectory()) {
                // The position in times is also the index into poses, since both are filled in the
                // same loop.
                const size_t kfIndex = size_t(std::find(times.begin(), times.end(), double(entry.first)) - times.begin());
                for (const auto& obs : *entry.second) {
                    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPoint, 2, 12, 3>(new CeresPoint(obs.second)),
                                             huber, poses[kfIndex].data(), points[pi].data());
                    ++k;
                }
            }
            ++pi;
        }
        size_t k = 0;
        for (auto& e : w.comp->keyframes) {
            // The walk repeats the order in which poses and vels were filled, so constraint k
            // joins entries k and k + 1. The last keyframe has none.
            if (e.second->laterConstraint) {
                problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPreint, 15, 12, 12, 3, 3>(
                                             new CeresPreint(*e.second->laterConstraint)),
                                         huber, poses[k].data(), poses[k + 1].data(), vels[k].data(),
                                         vels[k + 1].data());
            }
            ++k;
        }
        problem.AddResidualBlock(fixedPositionCost(*w.comp), nullptr, poses[0].data());
        const auto t1 = std::chrono::steady_clock::now();
        ceres::Solver::Summary summary;
        solveMs += solveCeres(problem, iters, summary);
        setupMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        cost += summary.final_cost;
        ++runs;
    }
    state.counters["setup_ms"] = setupMs / runs;
    state.counters["ms_per_iter"] = solveMs / runs;
    state.counters["cost"] = cost / runs;
}
BENCHMARK(BM_TrackerWindow_Ceres)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);
#endif

// The mapper's window: 100 keyframes (the newest two active, so 98 in the window),
// 5000 points, biased samples, the bias-estimating IMU constraints; 10 iterations.
constexpr int kMapperIters = 10;

// Built in place: the IMU manager and the constraints refer into the window.
struct MapperWindow : Window {
    // Base first, then members: o and stats can take side.params because Window is complete by
    // then.
    SWBAOptimizer o{side.params, true};
    TrackerCoreStatistics stats{side.params, "", "bench"};
    MapperWindow() : Window(100, 5000, 0.1, true) {
        comp->activeWindowSize = 2;
        perturb();
    }
};

void BM_MapperWindow(benchmark::State& state) {
    double setupMs = 0, solveMs = 0, totalMs = 0, cost = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MapperWindow w;
        SWBAOptimizer& o = w.o;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        o.setupConstraints(w.comp, w.stats);
        const auto t1 = std::chrono::steady_clock::now();
        o.solver.maxIterations = unsigned(kMapperIters);
        o.solver.deltaInfThreshold = 0.0f;
        o.solver.relErrorThreshold = 0.0f;
        const auto result = o.solver.solve(o.system);
        const auto t2 = std::chrono::steady_clock::now();
        o.writeBackOptimizedParameters();
        const auto t3 = std::chrono::steady_clock::now();
        setupMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        solveMs += std::chrono::duration<double, std::milli>(t2 - t1).count() / double(std::max<size_t>(result.inversions, 1));
        totalMs += std::chrono::duration<double, std::milli>(t3 - t0).count();
        cost += 0.5 * double(result.error);
        state.counters["constraints"] = double(o.numConstraints());
        state.counters["keyframes"] = double(o.activeKeyframes.size());
        ++runs;
    }
    state.counters["setup_ms"] = setupMs / runs;
    state.counters["ms_per_iter"] = solveMs / runs;
    state.counters["total_ms"] = totalMs / runs;
    state.counters["cost"] = cost / runs;
}
BENCHMARK(BM_MapperWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef AR_BENCH_PEERS
// The same problem in Ceres: the window, fixed keyframes and points, observations and
// IMU constraints our setup chose (so both solve one problem), Huber 1.5 on
// observations and IMU constraints, the bias prior and the fixed first pose.
void BM_MapperWindow_Ceres(benchmark::State& state) {
    double setupMs = 0, solveMs = 0, cost = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MapperWindow w;
        SWBAOptimizer& o = w.o;
        o.setupConstraints(w.comp, w.stats);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ceres::Problem::Options po;
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        // huber is a local object here, so the problem must not delete it, unlike the allocated
        // loss in BM_TrackerWindow_Ceres.
        po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        static LeftSE3 manifold;
        ceres::HuberLoss huber(1.5);
        // Map nodes stay in place when entries are added, so the data pointers handed to the
        // problem remain valid without reserving.
        std::map<TimeStamp, std::array<double, 12>> poses;
        std::map<TimeStamp, std::array<double, 3>> vels;
        std::map<int64_t, std::array<double, 3>> points;
        std::array<double, 6> bias{};
        TimeStamp maxTime = std::numeric_limits<TimeStamp>::min();
        for (const auto& e : o.activeKeyframes) maxTime = std::max(maxTime, e.first);
        // Makes the block on first use and returns the same pointer afterwards. A keyframe outside
        // activeKeyframes takes part as a constant, so it holds the window in place without being
        // moved.
        const auto pose = [&](TimeStamp t) {
            auto it = poses.find(t);
            if (it != poses.end()) return it->second.data();
            const KeyframePtr kf = w.comp->getKeyframe(t);
            std::array<double, 12> p;
            for (int i = 0; i < 9; ++i) p[size_t(i)] = kf->pose_s.rotation().matrix()(i / 3, i % 3);
            for (int i = 0; i < 3; ++i) p[size_t(9 + i)] = kf->pose_s.translation()[i];
            double* d = poses.emplace(t, p).first->second.data();
            problem.AddParameterBlock(d, 12, &manifold);
            if (!o.activeKeyframes.count(t)) problem.SetParameterBlockConstant(d);
            return d;
        };
        const auto vel = [&](TimeStamp t) {
            auto it = vels.find(t);
            if (it != vels.end()) return it->second.data();
            const KeyframePtr kf = w.comp->getKeyframe(t);
            double* d = vels.emplace(t, std::array<double, 3>{kf->velocity_s[0], kf->velocity_s[1], kf->velocity_s[2]})
                            .first->second.data();
            problem.AddParameterBlock(d, 3);
            if (!o.activeKeyframes.count(t)) problem.SetParameterBlockConstant(d);
            return d;
        };
        const auto addPoint = [&](const MapFeaturePtr& f, bool active) {
            const V3 X = f->getLocation_s(false);
            double* x = points.emplace(f->getId(), std::array<double, 3>{X[0], X[1], X[2]}).first->second.data();
            bool any = false;
            for (const auto& entry : f->getTrajectory()) {
                if (entry.first > maxTime) continue;
                // For a fixed point an observation from a keyframe outside the window would have
                // no free parameter, so it is skipped. An active point keeps it: the point itself
                // can still move.
                if (!active && !o.activeKeyframes.count(entry.first)) continue;
                const KeyframePtr kf = w.comp->getKeyframe(entry.first);
                for (const auto& obs : *entry.second) {
                    V3 local;
                    if (!obs.second.camera || !obs.second.transformToLocal<float>(kf->pose_s, X, local)) continue;
                    problem.AddResidualBlock(
                        new ceres::AutoDiffCostFunction<CeresPoint, 2, 12, 3>(new CeresPoint(obs.second)), &huber,
                        pose(entry.first), x);
                    any = true;
                }
            }
            // Ceres accepts this call only for a block it already knows, and x becomes known with
            // its first residual.
            if (any && !active) problem.SetParameterBlockConstant(x);
        };
        // The lists hold weak pointers; a feature that is gone is passed over.
        for (const auto& e : o.activeMapPoints)
            if (const MapFeaturePtr f = e.second.lock()) addPoint(f, true);
        for (const auto& e : o.fixedMapPoints)
            if (const MapFeaturePtr f = e.second.lock()) addPoint(f, false);
        // One bias block, starting at zero, is shared by these constraints; that ties the biases
        // of the whole window together.
        for (const IMUConstraintPtr& c : o.optimizedIMUConstraints)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresBiasIMU, 15, 12, 12, 3, 3, 6>(
                                         new CeresBiasIMU(*c, w.comp->imuParams)),
                                     &huber, pose(c->t1_camTimeStamp), pose(c->t2_camTimeStamp),
                                     vel(c->t1_camTimeStamp), vel(c->t2_camTimeStamp), bias.data());
        // With 10 or more constraints the biases are estimated under the prior; with 1 to 9 they
        // stay at zero. With none the block was never added, so it must not be set constant.
        if (o.optimizedIMUConstraints.size() > 9) {
            auto* prior = new CeresPrior;
            for (int i = 0; i < 6; ++i) {
                prior->value[i] = o.imuParamPrior.value[i];
                prior->weights[i] = o.imuParamPrior.weights[i];
            }
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPrior, 6, 6>(prior), nullptr, bias.data());
        } else if (!o.optimizedIMUConstraints.empty()) {
            problem.SetParameterBlockConstant(bias.data());
        }
        const TimeStamp first = w.comp->keyframes.begin()->first;
        // The anchor applies only if the first keyframe is free; pose(first) would otherwise add a
        // block that cannot move.
        if (o.activeKeyframes.count(first)) {
            problem.AddResidualBlock(fixedPositionCost(*w.comp), nullptr, pose(first));
        }
        const auto t1 = std::chrono::steady_clock::now();
        ceres::Solver::Summary summary;
        solveMs += solveCeres(problem, kMapperIters, summary);
        setupMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        cost += summary.final_cost;
        state.counters["residual_blocks"] = double(problem.NumResidualBlocks());
        ++runs;
        state.PauseTiming();
        o.writeBackOptimizedParameters(); // releases the locks before the window goes
        state.ResumeTiming();
    }
    state.counters["setup_ms"] = setupMs / runs;
    state.counters["ms_per_iter"] = solveMs / runs;
    state.counters["cost"] = cost / runs;
}
BENCHMARK(BM_MapperWindow_Ceres)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// ------------------------------------------------------------------ one point observation

struct PointCase {
    Cameras cameras{AR::CV::CalibrationInfo()};
    PointObsConstraint obs;
    OptimizablePose T = OptimizablePose(AR::Math::SO3<float>::exp(V3(0.1f, -0.2f, 0.05f)), V3(0.3f, -0.1f, 0.2f));
    V3 X{0.4f, 0.3f, 3.0f};
    PointCase() {
        AR::SceneGen::RigConfig config;
        AR::SceneGen::makeRig(config, cameras);
        PointWithSqrtInfo m;
        m.cam = V2(0.05f, -0.1f);
        m.pix = V2(100, 100);
        // Off-diagonal entries make both error components enter both residuals, so no term drops
        // out.
        m.sqrtInfo = AR::Math::Matrix22F(400, 30, -20, 350);
        // obs keeps a pointer into cameras, so a PointCase has to stay where it was built.
        obs = PointObsConstraint(m, &cameras[1]);
    }
};

void BM_PointLinearise_Analytic(benchmark::State& state) {
    PointCase k;
    PointObsConstraint::Residual r;
    PointObsConstraint::PoseJacobian Jp;
    PointObsConstraint::PointJacobian Jx;
    for (auto _ : state) {
        k.obs.evaluate(r, k.T, k.X, &Jp, &Jx);
        benchmark::DoNotOptimize(Jx);
    }
}
BENCHMARK(BM_PointLinearise_Analytic);

void BM_PointLinearise_AD9(benchmark::State& state) {
    PointCase k;
    using A = AR::Math::ad<float, 9>;
    using AR::Math::Optimization::ad_traits;
    // 9 slots: the pose takes 0 to 5, the point 6 to 8.
    AR::Math::Vector<A, 2> r;
    for (auto _ : state) {
        k.obs.computeResidual(r, ad_traits<9, OptimizablePose>::make(&k.T, 0), ad_traits<9, V3>::make(&k.X, 6));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_PointLinearise_AD9);

#ifdef AR_BENCH_PEERS
void BM_PointLinearise_Ceres(benchmark::State& state) {
    PointCase k;
    ceres::AutoDiffCostFunction<CeresPoint, 2, 12, 3> cost(new CeresPoint(k.obs));
    double pose[12], X[3] = {k.X[0], k.X[1], k.X[2]}, r[2], J1[24], J2[6];
    for (int i = 0; i < 9; ++i) pose[i] = k.T.rotation().matrix()(i / 3, i % 3);
    for (int i = 0; i < 3; ++i) pose[9 + i] = k.T.translation()[i];
    const double* params[] = {pose, X};
    double* jac[] = {J1, J2};
    for (auto _ : state) {
        cost.Evaluate(params, r, jac);
        benchmark::DoNotOptimize(J1[0]);
    }
}
BENCHMARK(BM_PointLinearise_Ceres);
#endif

} // namespace
