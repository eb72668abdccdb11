// The entry layer's own cost per call: the dispatcher, the command thread's
// hand-over and the front, with the synthetic back-end doing next to nothing.
// Beside it, a bare mutex/condition ping-pong between two threads: the floor of
// any hand-over to a command thread. No peer: our figures only.
#include "remote_clients.h"
#include "tracker_6dof.h"

#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace remote_call;

namespace {

const char* kConfig = "<Config><SyntheticTracker enabled=\"true\"/><DspClocksCfg enabled=\"false\"/></Config>";
// The cam_name values must equal the ids that Session passes to device_init. The right camera also
// carries a Rig whose translation is 0.11 along negative x with an identity rotation.
const char* kDevice =
    "<DeviceConfiguration deviceUID=\"bench\">"
    "<Camera cam_name=\"left\"><Calibration size=\"752 480\" focal_length=\"460 460\" principal_point=\"376 240\" "
    "model=\"RADIAL_2_PARAMETERS\" radial_distortion=\"-0.28 0.07 0 0 0 0\"/></Camera>"
    "<Camera cam_name=\"right\"><Calibration size=\"752 480\" focal_length=\"460 460\" principal_point=\"376 240\" "
    "model=\"RADIAL_2_PARAMETERS\" radial_distortion=\"-0.28 0.07 0 0 0 0\"/>"
    "<Rig translation=\"-0.11 0 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera>"
    "<SFConfig><Stateinit tbc=\"0 0 0\" ombc=\"0 0 0\"/></SFConfig></DeviceConfiguration>";

// One initialised tracker for the length of a benchmark. The client calls through lb into the
// skeleton's dispatcher, so lb has to be declared first: it is built before the client and
// destroyed after it.
struct Session {
    Loopback lb{tracker_6dof_skel_handle_invoke};
    Tracker6dofClient client{lb};
    Session() {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        // Two fixed-width name slots, back to back. The second name starts at wire::kCameraId
        // however short the first is, and the zero fill pads both.
        uint8_t ids[2 * wire::kCameraId] = {};
        std::strcpy(reinterpret_cast<char*>(ids), "left");
        std::strcpy(reinterpret_cast<char*>(ids) + wire::kCameraId, "right");
        int32_t ok = 0;
        client.device_init(&ok, kConfig, uint32_t(std::strlen(kConfig)), kDevice, uint32_t(std::strlen(kDevice)), ids,
                           2);
        // A constructor has no benchmark state to report an error through, and timing refused
        // calls would give meaningless figures.
        if (ok != 1)
            std::abort();
    }
    ~Session() {
        int32_t ok = 0;
        client.deinit(&ok);
    }
};

void BM_CameraUpdateTwo752x480(benchmark::State& state) {
    Session s;
    // Static, because two frames of 360960 bytes each are a heavy load for a stack. They stay zero
    // throughout.
    static uint8_t pixels[2][752 * 480];
    ClientImage imgs[2] = {{752, 480, 0, pixels[0], sizeof pixels[0], 752, "left"},
                           {752, 480, 0, pixels[1], sizeof pixels[1], 752, "right"}};
    uint8_t pose[wire::kPose] = {};
    int32_t ok = 0;
    int64_t t = 1000000000;
    for (auto _ : state) {
        // Both images and the call share one timestamp, which moves on by 33 ms: 1.033 s for the
        // first call, then 1.066 s.
        t += 33000000;
        imgs[0].timestamp = imgs[1].timestamp = t;
        s.client.cameraupdate(&ok, t, imgs, 2, pose);
        if (ok != 1)
            state.SkipWithError("camera update refused");
    }
}

void BM_ImuUpdatePerPair(benchmark::State& state) {
    Session s;
    uint8_t records[2 * wire::kSensorData] = {};
    // Written once, since the loop rewrites just the timestamps at the start of the two records.
    putLE32(records + 56, 1);
    uint8_t pose[wire::kPose] = {};
    int32_t ok = 0;
    int64_t t = 1000000000;
    for (auto _ : state) {
        t += 1000000;
        putLE64(records, uint64_t(t));
        putLE64(records + wire::kSensorData, uint64_t(t));
        s.client.imuupdate(&ok, records, 2, pose);
        if (ok != 1)
            state.SkipWithError("IMU update refused");
    }
}

// One round trip: post to a waiting thread and wait for its answer.
void BM_MutexConditionPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable posted, done;
    // Both flags are guarded by m. pending serves as request and answer: the poster sets it, the
    // worker clears it.
    bool pending = false, stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // The predicate covers spurious wake-ups and a post made before the worker first
            // waits. Waiting releases m, which lets the poster in.
            posted.wait(lock, [&] { return pending || stop; });
            if (stop)
                return;
            pending = false;
            done.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        pending = true;
        posted.notify_one();
        done.wait(lock, [&] { return !pending; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the lock, so the worker cannot miss it between testing its predicate and going
        // to sleep.
        stop = true;
    }
    posted.notify_one();
    // The worker uses this function's locals by reference, so it must end before they go out of
    // scope.
    worker.join();
}

BENCHMARK(BM_CameraUpdateTwo752x480)->UseRealTime();
BENCHMARK(BM_ImuUpdatePerPair);
// Wall-clock time, because the poster sleeps during part of each round trip and its CPU time would
// leave that out.
BENCHMARK(BM_MutexConditionPingPong)->UseRealTime();

} // namespace
