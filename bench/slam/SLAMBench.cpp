// ns/op of the IMU preintegrator. Each ours/Eigen pair works on the same
// inputs, so the ratio of the two rows is the figure to read. Ours does more
// than the dense peer: it builds the transition from the sample (rotation
// exponential, skew products, noise blocks) and also advances the
// accumulated transition.
#include "SLAM/IMUPreintegrator.h"

#include "AR/Common/Logger.h"

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/LU>
#include <benchmark/benchmark.h>

#include <random>

namespace {

using SLAM::IMUPreintegrator;
using V3 = IMUPreintegrator::V3;
using M3x3 = IMUPreintegrator::M3x3;
using M9x9 = IMUPreintegrator::M9x9;
using E9 = Eigen::Matrix<float, 9, 9, Eigen::RowMajor>;

// A well-conditioned symmetric positive definite 9x9: Q Q^T + I.
M9x9 spd(unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    M9x9 q, r;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) q(i, j) = d(gen);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            float s = i == j ? 1.f : 0.f;
            for (int k = 0; k < 9; ++k) s += q(i, k) * q(j, k);
            r(i, j) = s;
        }
    return r;
}

E9 toEigen(const M9x9& m) {
    E9 e;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) e(i, j) = m(i, j);
    return e;
}

// (A copy would start a new interval, so the preintegrator is set up in place.)
struct Preintegrator {
    IMUPreintegrator p{0, V3(0.0002f, 0.0002f, 0.0002f), V3(2.5e-6f, 2.5e-6f, 2.5e-6f), 0.1f, 0.1f, 0.5f};
    Preintegrator() {
        p.setIntegrationParams(V3(0.01f, -0.02f, 0.005f), V3(0.05f, 0.f, -0.03f), M3x3(AR::Math::IdentityMatrix(3)),
                           V3(0.f, 0.f, -9.81f), 0.0, M3x3(AR::Math::IdentityMatrix(3)),
                               M3x3(AR::Math::IdentityMatrix(3)));
        p.mRotation = AR::Math::SO3<float>::exp(V3(0.3f, -0.2f, 0.7f)).matrix();
    }
};

void BM_UpdateCovariance_Ours(benchmark::State& st) {
    Preintegrator setup;
    IMUPreintegrator& p = setup.p;
    const M9x9 start = spd(1);
    const V3 accel(0.3f, -0.1f, 9.7f), gyro(0.2f, 0.1f, -0.4f);
    for (auto _ : st) {
        p.mCovariance = start;
        p.updateCovariance(0.005f, accel, gyro, p.mAccelNoise, p.mGyroNoise);
        benchmark::DoNotOptimize(p.mCovariance);
        benchmark::DoNotOptimize(p.mTransition);
    }
}
BENCHMARK(BM_UpdateCovariance_Ours);

// The dense form with A and N given: P = A P A^T + N.
void BM_UpdateCovariance_EigenDense(benchmark::State& st) {
    Preintegrator setup;
    IMUPreintegrator& p = setup.p;
    // The A and N of the same step, taken from a propagation of the identity.
    p.updateCovariance(0.005f, V3(0.3f, -0.1f, 9.7f), V3(0.2f, 0.1f, -0.4f), p.mAccelNoise, p.mGyroNoise);
    const E9 a = toEigen(p.mTransition), n = toEigen(p.mCovariance), start = toEigen(spd(1));
    E9 cov;
    for (auto _ : st) {
        cov = start;
        benchmark::DoNotOptimize(cov);
        cov = (a * cov * a.transpose() + n).eval();
        benchmark::DoNotOptimize(cov);
    }
}
BENCHMARK(BM_UpdateCovariance_EigenDense);

void BM_Finalize_Ours(benchmark::State& st) {
    Preintegrator setup;
    IMUPreintegrator& p = setup.p;
    p.mCovariance = spd(2);
    for (auto _ : st) {
        p.mFinalized = false;
        p.finalizeIntegration();
        benchmark::DoNotOptimize(p.mSqrPrecision);
    }
}
BENCHMARK(BM_Finalize_Ours);

// Inverse through a partially pivoted LU, then the Cholesky factor of it.
void BM_Finalize_Eigen(benchmark::State& st) {
    const E9 cov = toEigen(spd(2));
    E9 precision, factor;
    for (auto _ : st) {
        benchmark::DoNotOptimize(cov);
        precision = Eigen::PartialPivLU<E9>(cov).inverse();
        factor = Eigen::LLT<E9>(precision).matrixL();
        benchmark::DoNotOptimize(factor);
    }
}
BENCHMARK(BM_Finalize_Eigen);

// Frames of 10 gyroscope/accelerometer pairs at 1 kHz; items are samples. The
// frame is made once and moved on by 10 ms per call (20 stores, timed too).
void BM_Preintegrate_PerSample(benchmark::State& st) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    constexpr int kPairs = 10;
    constexpr int64_t kMs = 1000000;
    Preintegrator setup;
    IMUPreintegrator& p = setup.p;
    IMUPreintegrator::SensorMeasurementVector frame;
    for (int k = 1; k <= kPairs; ++k) {
        AR::Common::SensorMeasurement<float> g, a;
        g.timeStamp.setAsNanoSeconds(static_cast<uint64_t>(k * kMs));
        g.type = AR::Common::SENSOR_GYRO;
        g.x = 0.2f, g.y = 0.1f, g.z = -0.4f;
        a.timeStamp = g.timeStamp;
        a.type = AR::Common::SENSOR_ACCELEROMETER;
        a.x = 0.3f, a.y = -0.1f, a.z = 9.7f;
        frame.push_back(g);
        frame.push_back(a);
    }
    int64_t frameEnd = kPairs * kMs;
    for (auto _ : st) {
        p.preintegrate(frame, frameEnd - kMs / 2);
        benchmark::DoNotOptimize(p.mRotation);
        for (auto& sample : frame)
            sample.timeStamp.setAsNanoSeconds(sample.timeStamp.getAsNanoSeconds() + kPairs * kMs);
        frameEnd += kPairs * kMs;
    }
    st.SetItemsProcessed(st.iterations() * kPairs * 2);
}
BENCHMARK(BM_Preintegrate_PerSample);

} // namespace
