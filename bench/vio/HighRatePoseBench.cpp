// One IMU pair through the high-rate pose (locks, sample lists, propagation,
// output) and a frame's hand-over with re-basing, against a bare Eigen
// quaternion integration loop of the same motion.
#include "VIO/PropHighRatePose.h"
#include "VIO/SensorFusionParameters.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cmath>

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

} // namespace
