// The default filter tracker ("3.2") end to end through the remote-call
// surface: the client stubs over the in-process transport into the real
// dispatcher, entry functions and command thread, on the generator's pan
// (yaw +-65 degrees, features leaving the view all the time) seen by a
// rolling-shutter rig with the filter's correction on, with the pose
// records as the application processor reads them turned into accuracy
// figures against the generator's truth.
#include "ClientRecords.h"
#include "EndToEnd.h"

#include "AR/Common/Logger.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "remote_clients.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace wire = remote_call::wire;
using VIO::EndToEnd::FrameResult;

constexpr double kDegree = 3.14159265358979 / 180.0;

// Streams a sequence as the service does: the IMU pairs since the last frame
// in one imuupdate call, then the stereo pair in one cameraupdate call.
class RemoteFeeder : public VIO::EndToEnd::PairFeeder {
public:
    explicit RemoteFeeder(VIO::EndToEnd::Run& run)
        : PairFeeder(run), mTransport(tracker_6dof_skel_handle_invoke), mClient(mTransport) {}
    ~RemoteFeeder() override {
        int32_t ok = 0;
        mClient.deinit(&ok);
    }
    RemoteFeeder(const RemoteFeeder&) = delete;
    RemoteFeeder& operator=(const RemoteFeeder&) = delete;

    int32_t init(const std::string& config, const std::string& device) {
        uint8_t ids[2 * wire::kCameraId] = {};
        std::strcpy(reinterpret_cast<char*>(ids), "cam0");
        std::strcpy(reinterpret_cast<char*>(ids) + wire::kCameraId, "cam1");
        int32_t ok = -1;
        EXPECT_EQ(mClient.device_init(&ok, config.data(), uint32_t(config.size()), device.data(),
                                      uint32_t(device.size()), ids, 2),
                  0);
        return ok;
    }

protected:
    void sample(const AR::SceneGen::ImuSample& s) override { mImu.push_back(s); }

    void pair(int64_t tNs, AR::CV::Image8 (&pair)[2]) override {
        if (!mImu.empty()) {
            std::vector<uint8_t> records(mImu.size() * 2 * wire::kSensorData);
            for (size_t i = 0; i < mImu.size(); ++i) {
                EntryTesting::putSensorRecord(records.data() + (2 * i) * wire::kSensorData, mImu[i].tNs,
                                                      mImu[i].gyro, 1);
                EntryTesting::putSensorRecord(records.data() + (2 * i + 1) * wire::kSensorData,
                                                      mImu[i].tNs, mImu[i].accel, 0);
            }
            uint8_t pose[wire::kPose] = {};
            int32_t ok = -1;
            EXPECT_EQ(mClient.imuupdate(&ok, records.data(), uint32_t(records.size() / wire::kSensorData), pose),
                      0);
            mImu.clear();
        }
        remote_call::ClientImage images[2];
        for (int c = 0; c < 2; ++c)
            EntryTesting::fillClientImage(images[c], pair[c], tNs, c);
        uint8_t pose[wire::kPose] = {};
        int32_t ok = -1;
        FrameResult r;
        r.tNs = tNs;
        const auto start = std::chrono::steady_clock::now();
        const int rc = mClient.cameraupdate(&ok, tNs, images, 2, pose);
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The record as tracker_6dof_pose lays it out: row-major rotation,
        // translation, quality, status, failure bits.
        r.returned = rc == 0 && ok == 1;
        r.poseValid = floatAt(pose + 48) == 1.0f;
        r.failBits = remote_call::getLE32(pose + 56);
        AR::SceneGen::Mat3 R;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                R(i, j) = floatAt(pose + 4 * (3 * i + j));
        r.pose = VIO::EndToEnd::SE3d(AR::Math::SO3<double>(R, AR::Math::detail::NoEnforce()),
                                     AR::SceneGen::Vec3(floatAt(pose + 36), floatAt(pose + 40), floatAt(pose + 44)));
        mRun.frames.push_back(r);
    }

private:
    static float floatAt(const uint8_t* p) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }

    remote_call::Loopback mTransport;
    remote_call::Tracker6dofClient mClient;
    std::vector<AR::SceneGen::ImuSample> mImu;
};

// The rolling-shutter pan of the back-end's own end-to-end test (noisy, seed
// 1; 30 us between rows) through the remote-call surface. Limits as there
// (about twice the worst of three noise seeds).
TEST(RemoteCallEndToEnd, TracksTheRollingShutterPan) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "a long end-to-end run: the plain build runs it";
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = 12.0;
    c.variant = AR::SceneGen::Variant::Noisy;
    c.supersample = 1;
    c.trajectory = AR::SceneGen::SequenceConfig::panTrajectory();
    c.rig.lineTime = 30e-6;
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;

    VIO::EndToEnd::VectorUnits units;
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    VIO::EndToEnd::Run run;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(VIO::EndToEnd::configXml("<Stateinit outputGravityDirection=\"0 0 -1\"/>"), device.xml),
                  1);
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    AR::Common::Testing::resetLogger();
    dsp_sdk_test::setMinLevel(0);

    // Every call answered; from the first tracked record on (during the
    // still start) every record tracked, without failure bits.
    ASSERT_GT(run.frames.size(), 300u);
    size_t first = 0;
    while (first < run.frames.size() && !run.frames[first].poseValid) ++first;
    ASSERT_LT(first, run.frames.size()) << "never bootstrapped";
    EXPECT_LT(run.frames[first].tNs, c.startNs + int64_t(2e9));
    for (size_t i = 0; i < run.frames.size(); ++i) {
        EXPECT_TRUE(run.frames[i].returned) << "frame " << i;
        if (i >= first) {
            EXPECT_TRUE(run.frames[i].poseValid) << "frame " << i;
            EXPECT_EQ(run.frames[i].failBits, 0u) << "frame " << i;
        }
    }
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(run, c.startNs + int64_t(2e9));
    std::printf("remote-call rolling-shutter pan: %zu valid frames, ATE %.4f m, drift %.4f /m over %zu segments, gravity %.3f deg, "
                "cameraupdate median %.1f p95 %.1f ms\n",
                f.validFrames, f.trajectory.ateRmse, f.trajectory.driftPerMetre, f.trajectory.segments,
                f.trajectory.maxGravityErrorRad / kDegree, f.medianMs, f.p95Ms);
    ASSERT_TRUE(f.trajectoryOk);
    EXPECT_GT(f.trajectory.segments, 0u);
    EXPECT_LT(f.trajectory.ateRmse, 0.006);
    EXPECT_LT(f.trajectory.driftPerMetre, 0.01);
    EXPECT_LT(f.trajectory.maxGravityErrorRad, 0.7 * kDegree);
}

} // namespace
