// One IMU pair through the high-rate pose (locks, sample lists, propagation,
// output, and a frame's hand-over every 33 pairs) against a bare Eigen
// quaternion integration loop of the same motion; and the hand-over's
// re-basing onto the pose history alone against the same math in Eigen.
#include "VIO/PropHighRatePose.h"
#include "VIO/SensorFusionParameters.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

AR::Common::SensorMeasurement<float> sample(int64_t ns, float x, float y, float z, int type) {
    AR::Common::SensorMeasurement<float> m;
    m.timeStamp.setAsNanoSeconds(uint64_t(ns));
    m.x = x;
    m.y = y;
    m.z = z;
    m.type = type;
    return m;
}

VIO::PropHighRatePose::HRPStates states(double t) {
    VIO::PropHighRatePose::HRPStates s;
    s.Gravity = VIO::V3(0, 0, -9.81f);
    s.BodyPose.timeStamp = t;
    return s;
}

void BM_HrpImuUpdate(benchmark::State& st) {
    VIO::SensorFusionParameters p;
    VIO::PropHighRatePose hrp(p);
    hrp.addCameraPose(states(1.0), VIO::SO3Pose(), false, false);
    VIO::HRpose pose;
    int64_t t = 1000000000;
    int n = 0;
    for (auto _ : st) {
        t += 1000000;
        hrp.hrpImuUpdate(sample(t, 0.3f, -0.2f, 0.5f, 1), sample(t, 0.1f, 0.2f, 9.9f, 0), pose, false);
        // A camera frame every 33 samples keeps the lists short, as in tracking.
        if (++n % 33 == 0) hrp.addCameraPose(states(double(t) * 1e-9 - 0.02), VIO::SO3Pose(), false, false);
        benchmark::DoNotOptimize(pose.Tsb(0));
    }
}
BENCHMARK(BM_HrpImuUpdate);

void BM_EigenQuaternionStep(benchmark::State& st) {
    Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
    Eigen::Vector3f p = Eigen::Vector3f::Zero(), v = Eigen::Vector3f::Zero();
    const Eigen::Vector3f g(0, 0, -9.81f), w(0.3f, -0.2f, 0.5f), a(0.1f, 0.2f, 9.9f);
    const float dt = 0.001f;
    for (auto _ : st) {
        const Eigen::Vector3f th = w * dt;
        const float angle = th.norm();
        q = (q * Eigen::Quaternionf(Eigen::AngleAxisf(angle, th / angle))).normalized();
        const Eigen::Vector3f f = q * a + g;
        p += v * dt + 0.5f * dt * dt * f;
        v += f * dt;
        benchmark::DoNotOptimize(p.x());
    }
}
BENCHMARK(BM_EigenQuaternionStep);

// The hand-over alone: filter states 20 ms old re-based onto a frame's 33 propagated
// poses (old samples and poses erased, the state integrated up to the first kept pose,
// then moved by the history's motion from its first to its last pose). Every instance
// gets a frame of IMU pairs outside the timing, then one hand-over is timed.
void BM_HrpRebase(benchmark::State& st) {
    constexpr int kInstances = 64, kFrame = 33;
    VIO::SensorFusionParameters p;
    std::vector<std::unique_ptr<VIO::PropHighRatePose>> hrps;
    for (int k = 0; k < kInstances; ++k) {
        hrps.push_back(std::make_unique<VIO::PropHighRatePose>(p));
        hrps.back()->addCameraPose(states(1.0), VIO::SO3Pose(), false, false);
    }
    VIO::HRpose pose;
    int64_t t = 1000000000;
    int next = kInstances;
    for (auto _ : st) {
        if (next == kInstances) {
            st.PauseTiming();
            for (int i = 0; i < kFrame; ++i) {
                t += 1000000;
                for (auto& h : hrps)
                    h->hrpImuUpdate(sample(t, 0.3f, -0.2f, 0.5f, 1), sample(t, 0.1f, 0.2f, 9.9f, 0), pose, false);
            }
            next = 0;
            st.ResumeTiming();
        }
        hrps[size_t(next++)]->addCameraPose(states(double(t) * 1e-9 - 0.02), VIO::SO3Pose(), false, false);
    }
    benchmark::DoNotOptimize(hrps[0]->correction());
}
BENCHMARK(BM_HrpRebase);

// The same re-basing in Eigen: one quaternion step of the new state up to the first
// kept pose, then the history's relative motion (rotation, velocity and position change
// with gravity taken out) applied on top of it.
void BM_EigenQuaternionRebase(benchmark::State& st) {
    struct Pose {
        Eigen::Quaternionf q;
        Eigen::Vector3f p, v;
    };
    const Eigen::Vector3f g(0, 0, -9.81f), w(0.3f, -0.2f, 0.5f), a(0.1f, 0.2f, 9.9f);
    const float dt = 0.001f, span = 0.02f;
    // The history's first and last pose, from a run of the quaternion step.
    Pose f{Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(0.6f, 0.8f, 0.0f))), Eigen::Vector3f(0.1f, 0.2f, 0.3f),
           Eigen::Vector3f(0.5f, -0.1f, 0.05f)};
    Pose b = f;
    for (int i = 0; i < 20; ++i) {
        const Eigen::Vector3f th = w * dt;
        b.q = (b.q * Eigen::Quaternionf(Eigen::AngleAxisf(th.norm(), th.normalized()))).normalized();
        const Eigen::Vector3f acc = b.q * a + g;
        b.p += b.v * dt + 0.5f * dt * dt * acc;
        b.v += acc * dt;
    }
    Pose s{Eigen::Quaternionf::Identity(), Eigen::Vector3f::Zero(), Eigen::Vector3f::Zero()};
    for (auto _ : st) {
        // Up to the first kept pose.
        const Eigen::Vector3f th = w * dt;
        Eigen::Quaternionf q = (s.q * Eigen::Quaternionf(Eigen::AngleAxisf(th.norm(), th.normalized()))).normalized();
        const Eigen::Vector3f acc = q * a + g;
        Eigen::Vector3f pos = s.p + s.v * dt + 0.5f * dt * dt * acc, vel = s.v + acc * dt;
        // The history's motion, re-based.
        const Eigen::Matrix3f RfT = f.q.toRotationMatrix().transpose();
        const Eigen::Quaternionf dq = (f.q.conjugate() * b.q).normalized();
        const Eigen::Vector3f dv = RfT * (b.v - f.v - g * span);
        const Eigen::Vector3f dp = RfT * (b.p - f.p - f.v * span - g * (0.5f * span * span));
        const Eigen::Matrix3f Rn = q.toRotationMatrix();
        pos += vel * span + g * (0.5f * span * span) + Rn * dp;
        vel += g * span + Rn * dv;
        q = q * dq;
        benchmark::DoNotOptimize(pos);
        benchmark::DoNotOptimize(vel);
        benchmark::DoNotOptimize(q);
        s.v.x() = vel.x() * 1e-6f; // a new state every time, kept small
    }
}
BENCHMARK(BM_EigenQuaternionRebase);

} // namespace
