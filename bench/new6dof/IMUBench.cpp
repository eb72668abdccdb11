// The IMU constraint's integration (integrateImuOnly) with automatic
// derivatives over 33 and 5000 samples of a smooth 1 kHz motion, next to the
// same steps written with Eigen 3.4 over ceres::Jet<float, 6> (the biases as
// the six lanes); the float instance against Eigen is in the estimation
// benchmark. Counter ns_per_sample. Also, on a 1500-keyframe component with
// 50 features anchored per keyframe, the keyframe's numLinksIfDeleted and
// one frame's pruneActiveKeyframes (after a first pass settled the window).
#include "ComponentFixture.h"

#include "AR/Math/ad.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <ceres/jet.h>
#include <ceres/rotation.h>

namespace {

using namespace New6DOF;
using New6DOF::Testing::IMURig;
using New6DOF::Testing::Motion;

struct Setup {
    IMURig rig;
    IMUParamSet set{true, true};
    IMUParams<float> params;
    IMUConstraintPtr constraint;

    explicit Setup(int n) {
        params = rig.manager.getInitParams();
        constraint = rig.constraint(Motion::smooth(), 1.0, 1.0 + double(n) / 1000.0, 1000.0, params, set);
    }
};

void perSample(benchmark::State& state) {
    state.counters["ns_per_sample"] = benchmark::Counter(
        double(state.range(0)) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_IntegrateImuOnly_OursAD(benchmark::State& state) {
    using A = AR::Math::ad<float, 6>;
    Setup s(int(state.range(0)));
    AR::Math::Vector<A, 6> x;
    const float b[6] = {0.01f, -0.02f, 0.03f, 0.001f, 0.002f, -0.001f};
    for (int i = 0; i < 6; ++i)
        x[i] = A::variable(b[i], i);
    AR::Math::SO3<A> dR;
    AR::Math::Vector<A, 3> dv, dp;
    for (auto _ : state) {
        s.constraint->integrateImuOnly(x, dR, dv, dp);
        benchmark::DoNotOptimize(dp);
    }
    perSample(state);
}

// The same steps as integrateImuOnly over Jets: the first step dt - delta,
// the last dt + delta, the mean force taken out and added back.
template <class T>
void jetLoop(const IMUConstraint& c, const T* bias, Eigen::Matrix<T, 3, 3>& dR, Eigen::Matrix<T, 3, 1>& dv,
               Eigen::Matrix<T, 3, 1>& dp) {
    using V = Eigen::Matrix<T, 3, 1>;
    using M = Eigen::Matrix<T, 3, 3>;
    const auto& meas = c.localImuData->meas;
    const size_t n = size_t(meas.size());
    Eigen::Matrix3f Ma, Mg;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            Ma(i, j) = c.params.accCorrection(i, j);
            Mg(i, j) = c.params.gyroCorrection(i, j);
        }
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    const V3 abias = c.params.getAbias();
    for (size_t i = 0; i < n; ++i) {
        const IMUMeasurement& s = meas[unsigned(i)];
        mean += Ma * Eigen::Vector3f(s.accel[0] - abias[0], s.accel[1] - abias[1], s.accel[2] - abias[2]);
    }
    mean /= float(n);
    const V meanT = mean.cast<T>();
    const V ba(bias[0], bias[1], bias[2]), bg(bias[3], bias[4], bias[5]);
    const M MaT = Ma.cast<T>(), MgT = Mg.cast<T>();
    const double t1 = toSeconds(c.t1_camTimeStamp), t2 = toSeconds(c.t2_camTimeStamp);
    const double td = double(c.params.getDelta());
    dR.setIdentity();
    dv.setZero();
    dp.setZero();
    double tPrev = t1;
    for (size_t i = 0; i < n; ++i) {
        const IMUMeasurement& s = meas[unsigned(i)];
        const bool last = i + 1 == n;
        const double t = last ? t2 : s.timestamp;
        const double dt = t - tPrev;
        tPrev = t;
        const float h = last ? float(dt + td) : (i == 0 ? float(dt - td) : float(dt));
        const V phi = MgT * (V(T(s.gyro[0]), T(s.gyro[1]), T(s.gyro[2])) - bg) * T(h);
        T aa[3] = {phi[0], phi[1], phi[2]};
        T R[9];
        ceres::AngleAxisToRotationMatrix(aa, ceres::ColumnMajorAdapter3x3(R));
        dR = dR * Eigen::Map<const M>(R);
        const V alpha = dR * (MaT * (V(T(s.accel[0]), T(s.accel[1]), T(s.accel[2])) - ba)) - meanT;
        dv += alpha * T(h);
        dp += dv * T(h);
    }
    const float T_ = float(t2 - t1);
    dv += meanT * T(T_);
    dp += meanT * T(0.5f * T_ * T_);
}

void BM_IntegrateImuOnly_Jet(benchmark::State& state) {
    using J = ceres::Jet<float, 6>;
    Setup s(int(state.range(0)));
    const float b[6] = {0.01f, -0.02f, 0.03f, 0.001f, 0.002f, -0.001f};
    J x[6];
    for (int i = 0; i < 6; ++i)
        x[i] = J(b[i], i);
    Eigen::Matrix<J, 3, 3> dR;
    Eigen::Matrix<J, 3, 1> dv, dp;
    for (auto _ : state) {
        jetLoop<J>(*s.constraint, x, dR, dv, dp);
        benchmark::DoNotOptimize(dp);
    }
    perSample(state);
}

BENCHMARK(BM_IntegrateImuOnly_OursAD)->Arg(33)->Arg(5000);
BENCHMARK(BM_IntegrateImuOnly_Jet)->Arg(33)->Arg(5000);

// 1500 keyframes 50 ms apart; each anchors 50 features observed in it and
// the next two keyframes; the middle keyframe is asked.
void BM_NumLinksIfDeleted(benchmark::State& state) {
    New6DOF::Testing::ComponentFixture f;
    const int n = 1500;
    for (int k = 0; k < n; ++k)
        f.add(TimeStamp(k + 1) * 50 * New6DOF::Testing::kMs);
    for (int k = 0; k + 2 < n; ++k) {
        const TimeStamp t = TimeStamp(k + 1) * 50 * New6DOF::Testing::kMs;
        for (int j = 0; j < 50; ++j)
            f.feature({t, t + 50 * New6DOF::Testing::kMs, t + 100 * New6DOF::Testing::kMs});
    }
    const KeyframePtr middle = f.kf(TimeStamp(n / 2) * 50 * New6DOF::Testing::kMs);
    for (auto _ : state)
        benchmark::DoNotOptimize(middle->numLinksIfDeleted(*f.component));
}
BENCHMARK(BM_NumLinksIfDeleted)->Unit(benchmark::kMicrosecond);

// The pruning's component: 1500 keyframes 1 cm apart, 50 features each
// observed in it and the next two keyframes.
void growForPruning(New6DOF::Testing::ComponentFixture& f) {
    const int n = 1500;
    for (int k = 0; k < n; ++k)
        f.add(TimeStamp(k + 1) * 50 * New6DOF::Testing::kMs, New6DOF::Testing::poseAt(0.01f * float(k)));
    for (int k = 0; k + 2 < n; ++k) {
        const TimeStamp t = TimeStamp(k + 1) * 50 * New6DOF::Testing::kMs;
        for (int j = 0; j < 50; ++j)
            f.feature({t, t + 50 * New6DOF::Testing::kMs, t + 100 * New6DOF::Testing::kMs});
    }
}

void BM_PruneActiveKeyframes(benchmark::State& state) {
    New6DOF::Testing::ComponentFixture f;
    growForPruning(f);
    TrackerCoreStatistics stats(f.params, "Bench", "ncc");
    f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
    state.counters["keyframes"] = double(f.component->numKeyframes());
    for (auto _ : state)
        f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
}
// The share of the pruning that is the consistency check it runs every frame.
void BM_CheckConsistency(benchmark::State& state) {
    New6DOF::Testing::ComponentFixture f;
    growForPruning(f);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.component->checkConsistency());
}
BENCHMARK(BM_CheckConsistency)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PruneActiveKeyframes)->Unit(benchmark::kMicrosecond);

} // namespace
