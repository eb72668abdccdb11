// The remote-call dispatcher's own cost through the in-process transport (the
// entry functions are the recording double), and time-stamp validation per
// camera/IMU pair. No peer: our figures only.
#include "EntryDouble.h"
#include "remote_clients.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/ValidateTimestamps.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace remote_call;

namespace {

// The transport alone (copies, poison, copy-back) with a dispatcher that does nothing.
int noDispatch(remote_handle64, uint32_t, remote_arg*) { return 0; }

void BM_CameraUpdateTwoImages(benchmark::State& state, remote_dispatch_fn dispatch) {
    Loopback lb(dispatch);
    Tracker6dofClient client(lb);
    static uint8_t pixels[2][640 * 480];
    ClientImage imgs[2] = {{640, 480, 1, pixels[0], sizeof pixels[0], 640, "left"},
                           {640, 480, 1, pixels[1], sizeof pixels[1], 640, "right"}};
    // The pixel buffers are large; time the dispatch without their copy by announcing 64 bytes each.
    imgs[0].length = imgs[1].length = 64;
    uint8_t pose[wire::kPose] = {};
    int32_t successful = 0;
    for (auto _ : state) {
        EntryDouble::reset();
        benchmark::DoNotOptimize(client.cameraupdate(&successful, 1000, imgs, 2, pose));
    }
}

void BM_ImuUpdateTwentySamples(benchmark::State& state, remote_dispatch_fn dispatch) {
    Loopback lb(dispatch);
    Tracker6dofClient client(lb);
    uint8_t samples[20 * wire::kSensorData] = {};
    uint8_t pose[wire::kPose] = {};
    int32_t successful = 0;
    for (auto _ : state) {
        EntryDouble::reset();
        benchmark::DoNotOptimize(client.imuupdate(&successful, samples, 20, pose));
    }
}

BENCHMARK_CAPTURE(BM_CameraUpdateTwoImages, dispatcher, tracker_6dof_skel_handle_invoke);
BENCHMARK_CAPTURE(BM_CameraUpdateTwoImages, transport_only, noDispatch);
BENCHMARK_CAPTURE(BM_ImuUpdateTwentySamples, dispatcher, tracker_6dof_skel_handle_invoke);
BENCHMARK_CAPTURE(BM_ImuUpdateTwentySamples, transport_only, noDispatch);

// The dispatcher called directly on prepared arguments: no transport at all.
void BM_ImuUpdateDirect(benchmark::State& state) {
    alignas(16) uint8_t in0[160] = {}, in1[20 * 64] = {}, out0[160];
    putLE32(in0, 20);
    remote_arg args[3];
    args[0].buf = {in0, sizeof in0};
    args[1].buf = {in1, sizeof in1};
    args[2].buf = {out0, sizeof out0};
    const uint32_t sc = remote_scalars_make(6, 2, 1, 0, 0);
    for (auto _ : state) {
        EntryDouble::reset();
        benchmark::DoNotOptimize(tracker_6dof_skel_handle_invoke(0, sc, args));
    }
}
BENCHMARK(BM_ImuUpdateDirect);

// One camera frame per ten IMU pairs, all well timed: cost per IMU pair.
void BM_ValidatePair(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    TrackerInterface::ValidateTimestamps v;
    AR::Common::SensorMeasurement<float> gyro, accel;
    int64_t t = 1000000000;
    int i = 0;
    for (auto _ : state) {
        t += 1000000;
        gyro.timeStamp = accel.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(t));
        if (++i == 10) {
            i = 0;
            benchmark::DoNotOptimize(v.validateTimestampsOnCam(t - 5000000));
        }
        benchmark::DoNotOptimize(v.validateTimestampsOnIMU(gyro, accel));
    }
}
BENCHMARK(BM_ValidatePair);

} // namespace
