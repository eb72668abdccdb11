// Hostile and faulty calls at the remote-call surface, made as the replay
// driver makes them: the client stubs over the in-process transport into the
// real dispatcher and entry functions, with the default filter tracker ("3.2")
// on a generated stereo + 1 kHz IMU recording of a device at rest.
//
// Each row starts a tracker, feeds clean frames, then the fault, then clean
// input again, and checks the calls' results, the reason bits of the pose
// records, and whether the clean input after the fault tracks again (where
// the tracker recovers by design) or keeps failing with the reason until a new
// device initialisation (where the time-stamp validation latches).
#include "AR/Common/Logger.h"
#include "ClientRecords.h"
#include "AR/SceneGen/Sequence.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "nubo_test.h"
#include "remote_clients.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::SceneGen::ImuSample;
using remote_call::ClientImage;
using remote_call::getLE32;
namespace wire = remote_call::wire;

constexpr int64_t kMs = 1000000;
constexpr uint32_t kTimestampBit = 0x10, kRefusedBit = 0x100;
constexpr int kBadParam = int(0x8000040e);
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const char* const kConfig = "<Config><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>"
                            "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";

// The generated recording, once for every row: 2 s at rest, 30 Hz stereo at
// 320 x 240, 1 kHz IMU.
struct Recording : AR::SceneGen::SequenceSink {
    struct Frame {
        int64_t t;
        AR::CV::Image8 images[2];
    };
    std::vector<Frame> frames;
    std::vector<ImuSample> samples;
    std::string device;

    bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
        if (camera == 0)
            frames.push_back({tNs, {}});
        frames.back().images[camera] = image;
        return true;
    }
    bool imu(const ImuSample& s) override {
        samples.push_back(s);
        return true;
    }
    bool groundTruth(const AR::SceneGen::GroundTruthState&) override { return true; }

    static const Recording& get() {
        static const Recording r = make();
        return r;
    }

private:
    static Recording make() {
        AR::SceneGen::SequenceConfig c;
        c.durationSeconds = 1.9;
        c.supersample = 1;
        c.rig.width = 320;
        c.rig.height = 240;
        Recording r;
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, r));
        AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
        EXPECT_TRUE(AR::SceneGen::makeRig(c.rig, rig));
        r.device = AR::SceneGen::deviceXml(rig, c.rig.bodyToCam0);
        return r;
    }
};

// A pose record as the client sees it.
struct Pose {
    int rc = 0;
    int32_t successful = -1;
    float translation[3] = {};
    float quality = -1;
    int32_t status = 0;
    uint32_t bits = 0;

    void read(int result, int32_t ok, const uint8_t (&p)[wire::kPose]) {
        rc = result;
        successful = ok;
        for (int i = 0; i < 3; ++i)
            std::memcpy(&translation[i], p + 36 + 4 * i, 4);
        std::memcpy(&quality, p + 48, 4);
        status = int32_t(getLE32(p + 52));
        bits = getLE32(p + 56);
    }
    bool finite() const {
        return std::isfinite(translation[0]) && std::isfinite(translation[1]) && std::isfinite(translation[2]);
    }
    // A tracked answer: a finite pose of full quality without failure bits.
    bool tracked() const { return rc == 0 && successful == 1 && quality == 1.0f && bits == 0 && finite(); }
};

struct Answer {
    Pose imu, camera;
    bool imuSent = false;
};

// What a row may do to the input of one frame before it is sent.
struct Input {
    remote_call::Faults* transport = nullptr;  // the camera call's transport faults
    std::vector<ImuSample> imu;
    int extraImuRecord = 0;  // records added past the pairs: an odd count
    int64_t cameraShiftNs = 0;
    int64_t accelShiftNs = 0;   // the accelerometer records of this call only
    int64_t pauseNs = 0;        // every stamp from this frame on: the recording paused
    ClientImage images[2];
    uint32_t count = 2;
};

class Session {
public:
    Session() : mTransport(tracker_6dof_skel_handle_invoke), mClient(mTransport) {
        nubo_test_set_kpe_units(2);
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
        dsp_sdk_test::setMinLevel(1000);
    }
    ~Session() {
        int32_t ok = 0;
        mClient.deinit(&ok);
        AR::Common::Testing::resetLogger();
        dsp_sdk_test::setMinLevel(0);
        nubo_test_set_kpe_units(0);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int32_t init(const std::string& device = Recording::get().device) {
        uint8_t ids[2 * wire::kCameraId] = {};
        std::strcpy(reinterpret_cast<char*>(ids), "cam0");
        std::strcpy(reinterpret_cast<char*>(ids) + wire::kCameraId, "cam1");
        int32_t ok = -1;
        EXPECT_EQ(mClient.device_init(&ok, kConfig, uint32_t(std::strlen(kConfig)), device.data(),
                                      uint32_t(device.size()), ids, 2),
                  0);
        mNextImu = 0;
        mPauseNs = 0;
        return ok;
    }
    void deinit() {
        int32_t ok = 0;
        EXPECT_EQ(mClient.deinit(&ok), 0);
        EXPECT_EQ(ok, 1);
    }

    // Frame k of the recording with its IMU: the samples up to and including
    // the first after the frame, as the replay driver sends them.
    Answer frame(size_t k, const std::function<void(Input&)>& fault = {}) {
        const Recording& r = Recording::get();
        const Recording::Frame& f = r.frames[k];
        Input in;
        while (mNextImu < r.samples.size()) {
            in.imu.push_back(r.samples[mNextImu++]);
            if (in.imu.back().tNs > f.t)
                break;
        }
        for (int c = 0; c < 2; ++c) {
            EntryTesting::fillClientImage(in.images[c], f.images[c], f.t, c);
        }
        in.transport = &mTransport.faults;
        if (fault)
            fault(in);
        mPauseNs += in.pauseNs;
        in.cameraShiftNs += mPauseNs;
        const remote_call::Faults cameraFaults = mTransport.faults;
        mTransport.faults = remote_call::Faults();
        Answer a;
        std::vector<uint8_t> records(in.imu.size() * 2 * wire::kSensorData + in.extraImuRecord * wire::kSensorData);
        for (size_t i = 0; i < in.imu.size(); ++i) {
            const int64_t t = in.imu[i].tNs + mPauseNs;
            uint8_t* at = records.data() + 2 * i * wire::kSensorData;
            EntryTesting::putSensorRecord(at, t, in.imu[i].gyro, 1);
            EntryTesting::putSensorRecord(at + wire::kSensorData, t + in.accelShiftNs, in.imu[i].accel, 0);
        }
        if (!records.empty()) {
            uint8_t pose[wire::kPose] = {};
            int32_t ok = -1;
            const int rc = mClient.imuupdate(&ok, records.data(), uint32_t(records.size() / wire::kSensorData), pose);
            a.imu.read(rc, ok, pose);
            a.imuSent = true;
        }
        for (ClientImage& im : in.images)
            im.timestamp += in.cameraShiftNs;
        uint8_t pose[wire::kPose] = {};
        int32_t ok = -1;
        mTransport.faults = cameraFaults;
        const int rc = mClient.cameraupdate(&ok, f.t + in.cameraShiftNs, in.images, in.count, pose);
        mTransport.faults = remote_call::Faults();
        a.camera.read(rc, ok, pose);
        return a;
    }

    remote_call::Tracker6dofClient& client() { return mClient; }

private:
    remote_call::Loopback mTransport;
    remote_call::Tracker6dofClient mClient;
    size_t mNextImu = 0;
    int64_t mPauseNs = 0;
};

// The frame of every row's fault: the tracker has bootstrapped and tracks.
constexpr size_t kFault = 15;
constexpr size_t kFrames = 45;

enum class After {
    Tracks,          // the clean frames after the fault track again
    LatchedUntilInit // every later frame fails with the time-stamp bit until deinit and init
};

struct Row {
    const char* what;
    std::function<void(Input&)> fault;
    // What the fault frame's calls answer.
    int imuSuccessful;      // -1: no IMU call in the fault frame
    uint32_t imuBit;
    int cameraRc;
    int cameraSuccessful;
    uint32_t cameraBit;     // a bit the camera answer must carry (0: none asked)
    After after;
    const char* logged;     // a line the fault must leave (the cause, once)
};

std::vector<Row> rows() {
    const auto burst = [](std::function<void(ImuSample&)> change) {
        return [change](Input& in) {
            for (ImuSample& s : in.imu)
                change(s);
        };
    };
    return {
        {"gyroscope 1e30", burst([](ImuSample& s) { s.gyro[0] = 1e30; }), 0, kRefusedBit, 0, 1, 0, After::Tracks,
         "IMU pair refused: beyond the sensor's range (gyro 1e+30 of 34 rad/s"},
        {"gyroscope 1e10", burst([](ImuSample& s) { s.gyro[1] = -1e10; }), 0, kRefusedBit, 0, 1, 0, After::Tracks,
         "IMU pair refused: beyond the sensor's range"},
        {"accelerometer NaN", burst([](ImuSample& s) { s.accel[2] = double(kNaN); }), 0, kRefusedBit, 0, 1, 0,
         After::Tracks, "IMU pair refused: a value is not finite"},
        {"gyroscope infinite", burst([](ImuSample& s) { s.gyro[2] = std::numeric_limits<double>::infinity(); }), 0,
         kRefusedBit, 0, 1, 0, After::Tracks, "IMU pair refused: a value is not finite"},
        {"image of the wrong size",
         [](Input& in) {
             for (ClientImage& im : in.images) {
                 im.width /= 2;
                 im.height /= 2;
                 im.stride = im.width;
                 im.length = uint32_t(im.width * im.height);
             }
         },
         1, 0, 0, 0, kRefusedBit, After::Tracks, "Input frame size does not match calibration size"},
        {"stride below the width", [](Input& in) { in.images[1].stride = in.images[1].width - 1; }, 1, 0, 0, 0,
         kRefusedBit, After::Tracks, "tracker_6dof_cameraupdate: bad image cam1"},
        {"height 0", [](Input& in) { in.images[0].height = 0; }, 1, 0, 0, 0, kRefusedBit, After::Tracks,
         "tracker_6dof_cameraupdate: bad image cam0"},
        {"rows past the pixel buffer", [](Input& in) { in.images[0].length = 1000; }, 1, 0, 0, 0, kRefusedBit,
         After::Tracks, "tracker_6dof_cameraupdate: bad image cam0"},
        {"pixels announced beyond their buffer",
         [](Input& in) {
             // The second image's pixel buffer (input buffer 3) arrives one byte short of its header's length.
             in.transport->shortenKind = remote_call::IN_BUFS;
             in.transport->shortenIndex = 3;
         },
         1, 0, kBadParam, -1, 0, After::Tracks, nullptr},
        {"a frame pair 167 ms after the last (warning)", [](Input& in) { in.cameraShiftNs = 133 * kMs; }, 1, 0, 0, 1,
         kTimestampBit, After::Tracks, "Dropped data: 0.166s gap between camera"},
        // The time-stamp validation makes these fatal: the tracker stays
        // stopped until the next device initialisation.
        {"IMU 100 ms backwards", burst([](ImuSample& s) { s.tNs -= 100 * kMs; }), 0, kTimestampBit, 0, 0,
         kTimestampBit, After::LatchedUntilInit, "Dropped data: -0.099s gap between accel"},
        {"a 10 s pause of both streams", [](Input& in) { in.pauseNs = 10000 * kMs; }, 0, kTimestampBit, 0, 0,
         kTimestampBit, After::LatchedUntilInit, "Dropped data: 10.001s gap between accel"},
        {"accelerometer 30 ms after the gyroscope", [](Input& in) { in.accelShiftNs = 30 * kMs; }, 0, kTimestampBit,
         0, 0, kTimestampBit, After::LatchedUntilInit, "Dropped data: 0.031s gap between accel"},
        {"one IMU batch skipped", [](Input& in) { in.imu.clear(); }, -1, 0, 0, 1, kTimestampBit,
         After::LatchedUntilInit, "s gap between accel at 1000.467s"},
        {"an odd sample count", [](Input& in) { in.extraImuRecord = 1; }, 0, 0, 0, 1, kTimestampBit,
         After::LatchedUntilInit, "Paired IMU measurements required: received"},
    };
}

class RemoteCallSurface : public ::testing::Test {};

TEST_F(RemoteCallSurface, CleanRecordingTracksThroughout) {
    Session s;
    ASSERT_EQ(s.init(), 1);
    for (size_t k = 0; k < kFrames; ++k) {
        const Answer a = s.frame(k);
        ASSERT_TRUE(a.imuSent);
        EXPECT_EQ(a.imu.successful, 1) << k;
        EXPECT_EQ(a.camera.successful, 1) << k;
        if (k >= 2) {
            EXPECT_TRUE(a.camera.tracked()) << k << " bits " << a.camera.bits << " q " << a.camera.quality;
        }
    }
}

// Clean frames up to the fault must track; they leave the session at kFault.
void warmUp(Session& s) {
    for (size_t k = 0; k < kFault; ++k) {
        const Answer a = s.frame(k);
        if (k >= 2) {
            ASSERT_TRUE(a.camera.tracked()) << "frame " << k << " before the fault";
        }
    }
}

TEST_F(RemoteCallSurface, HostileCallsAnswerWithTheirReasonAndTrackingResumesWhereIntended) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.what);
        Session s;
        ASSERT_EQ(s.init(), 1);
        warmUp(s);
        if (HasFatalFailure())
            return;
        std::string faultLog;
        Answer a;
        {
            LogCapture log(AR::Common::Logger::ERROR);
            a = s.frame(kFault, r.fault);
            for (const std::string& line : log.lines())
                faultLog += line;
        }
        if (r.imuSuccessful >= 0) {
            EXPECT_TRUE(a.imuSent);
            EXPECT_EQ(a.imu.rc, 0);
            EXPECT_EQ(a.imu.successful, r.imuSuccessful);
            EXPECT_EQ(a.imu.bits & r.imuBit, r.imuBit) << "IMU bits " << a.imu.bits;
        }
        EXPECT_EQ(a.camera.rc, r.cameraRc);
        if (r.cameraRc == 0) {
            EXPECT_EQ(a.camera.successful, r.cameraSuccessful);
            EXPECT_EQ(a.camera.bits & r.cameraBit, r.cameraBit) << "camera bits " << a.camera.bits;
            if (r.cameraBit != 0) {
                EXPECT_EQ(a.camera.quality, 0.0f);
            }
        }
        // Whatever happens, nothing that is not finite is ever handed out as a success.
        EXPECT_TRUE(a.camera.successful != 1 || a.camera.finite());
        EXPECT_TRUE(!a.imuSent || a.imu.successful != 1 || a.imu.finite());

        LogCapture after(AR::Common::Logger::ERROR);
        for (size_t k = kFault + 1; k < kFrames; ++k) {
            a = s.frame(k);
            EXPECT_TRUE(a.camera.successful != 1 || a.camera.finite()) << k;
            EXPECT_TRUE(a.imu.successful != 1 || a.imu.finite()) << k;
            if (r.after == After::LatchedUntilInit) {
                EXPECT_EQ(a.camera.successful, 0) << k;
                EXPECT_EQ(a.camera.bits & kTimestampBit, kTimestampBit) << k;
                EXPECT_EQ(a.imu.successful, 0) << k;
                EXPECT_EQ(a.imu.bits & kTimestampBit, kTimestampBit) << k << ": the IMU answer says why too";
            }
        }
        if (r.logged) {
            size_t n = 0;
            for (size_t at = faultLog.find(r.logged); at != std::string::npos; at = faultLog.find(r.logged, at + 1))
                ++n;
            EXPECT_EQ(n + after.count(r.logged), 1u) << "the cause is logged once:\n" << faultLog;
        }
        if (r.after == After::Tracks) {
            EXPECT_TRUE(a.camera.tracked()) << "the clean frames after the fault track again; bits " << a.camera.bits;
            EXPECT_EQ(a.imu.successful, 1);
            continue;
        }
        // A new device initialisation starts a new front: tracking again.
        s.deinit();
        ASSERT_EQ(s.init(), 1);
        warmUp(s);
    }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A device text with values no device has: device init refuses it naming the
// key, the calibration query refuses it too (never NaN with success), and a
// good text initialises and tracks afterwards.
TEST_F(RemoteCallSurface, DeviceInitRefusesAbsurdCalibrations) {
    const std::string& good = Recording::get().device;
    const std::string stateinit = "<Stateinit tbc=\"-0.05 0 0\" ombc=\"0 0 0\"";
    const struct {
        const char* what;
        std::string device;
        const char* logged;
    } cases[] = {
        {"NaN rig translation", replaced(good, "translation=\"-0.1 0 0 \"", "translation=\"nan 0 0 \""),
         "camera cam1 translation = nan is outside [-10, 10] m"},
        {"NaN tbc", replaced(good, "tbc=\"-0.05 0 0\"", "tbc=\"nan 0 0\""), "IMU SFConfig.Stateinit.tbc = nan"},
        {"ombc 1e30", replaced(good, "ombc=\"0 0 0\"", "ombc=\"1e30 0 0\""),
         "IMU SFConfig.Stateinit.ombc has the rotation angle 1e+30"},
        {"focal length 1e-30", replaced(good, "focal_length=\"224 224 \"", "focal_length=\"1e-30 224 \""),
         "camera cam0 Calibration.focal_length = 1e-30 is outside [1, 100000] pixels"},
        {"delta 1e300", replaced(good, stateinit, stateinit + " delta=\"1e300\""),
         "IMU SFConfig.Stateinit.delta = inf is outside [-1, 1] s"},
        {"delta NaN", replaced(good, stateinit, stateinit + " delta=\"nan\""),
         "IMU SFConfig.Stateinit.delta = nan is outside [-1, 1] s"},
        {"delta 1e10", replaced(good, stateinit, stateinit + " delta=\"1e10\""),
         "IMU SFConfig.Stateinit.delta = 1e+10 is outside [-1, 1] s"},
        {"delta of 91 digits", replaced(good, stateinit, stateinit + " delta=\"" + std::string(91, '7') + "\""),
         "IMU SFConfig.Stateinit.delta = inf is outside [-1, 1] s"},
    };
    Session s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            LogCapture log(AR::Common::Logger::ERROR);
            EXPECT_EQ(s.init(c.device), 0);
            EXPECT_TRUE(log.contains(c.logged));
            EXPECT_TRUE(log.contains("NLX: Init tracker failed"));
        }
        uint8_t calibration[wire::kDeviceCalibration];
        int32_t ok = -1;
        EXPECT_EQ(s.client().get_device_calibration(&ok, c.device.data(), uint32_t(c.device.size()), calibration), 0);
        EXPECT_EQ(ok, 0);
        const Answer a = s.frame(0);
        EXPECT_EQ(a.camera.successful, 0) << "no tracker";
        s.deinit();
    }
    ASSERT_EQ(s.init(), 1);
    warmUp(s);
}

} // namespace
