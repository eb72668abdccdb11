/*
 * Drives the tracker's query entry points and checks two results separately: the return code,
 * which stays 0 even for a refused request, and the successful flag, which carries the real
 * answer. Several tests ask the same query first without a tracker and then after deviceInit,
 * because the two states answer differently. Where the synthetic tracker can't give the wanted
 * answer, the running head tracker gets a scripted back-end, so that swap has to follow
 * deviceInit. The calibration queries take a device text of their own and need no tracker, except
 * when they are called without a text. The last test repeats the queries on a second thread while
 * trackers start and stop.
 */
#include "BackEndDouble.h"
#include "EntryFixture.h"

#include "../src/EntryState.h"
#include "TempDir.h"
#include "TrackerInterface/HeadTracker.h"
#include "dsp_sdk_test.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace EntryTesting;
using AR::Common::Testing::LogCapture;

class QueriesTest : public EntryTest {
protected:
    // Needs a head tracker, so call it only after a successful deviceInit. An ASSERT that fails in
    // here leaves this helper only, and the calling test goes on with the old back-end.
    void replaceBackEnd() {
        AR::Common::ConfigNode cfg;
        ASSERT_TRUE(cfg.setFromXMLString("<C/>"));
        ASSERT_TRUE(VIO::Entry::state().sfCore->getHeadTracker()->initWithBackEnd(
            cfg, std::make_unique<BackEndDouble>(script)));
    }
    // Returns the successful flag and checks the return code on the way. The flag starts at -1, so
    // a call that never writes it can't pass for a refusal (0) or a success (1).
    int setDebug(std::vector<uint8_t> bytes) {
        int successful = -1;
        EXPECT_EQ(tracker_6dof_set_debug_data(0, &successful, 0, bytes.data(), int(bytes.size())), 0);
        return successful;
    }
    // Lays out a map command as the command byte, the path and a zero byte. The vector is
    // zero-filled and two bytes longer than the path, so the terminator needs no write of its own:
    // "a.b" with command 1 gives five bytes, 1 'a' '.' 'b' 0.
    static std::vector<uint8_t> withPath(uint8_t command, const std::string& path) {
        std::vector<uint8_t> b(path.size() + 2, 0);
        b[0] = command;
        std::memcpy(b.data() + 1, path.data(), path.size());
        return b;
    }
    // Shared with the double: tests set refuse after the swap and read loadMapCalls back, so the
    // double has to work on this very object. It must outlive the calls into the back-end.
    BackEndScript script;
};

TEST_F(QueriesTest, FixedAnswers) {
    int successful = -1, r = 0, points = 0;
    tracker_6dof_warm_start_params warm;
    EXPECT_EQ(tracker_6dof_read_warm_start_params(0, &successful, &warm), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(tracker_6dof_interpretFPBuffer(0, nullptr, 0, nullptr, 0, 0, &r), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(tracker_6dof_set_tarq_fds(0, &successful, nullptr, 0), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_EQ(tracker_6dof_get_max_point_cloud_points(0, &points), 0);
    EXPECT_EQ(points, 10000);
    EXPECT_EQ(tracker_6dof_dumpKpe(0, nullptr, 0), 0);
}

TEST_F(QueriesTest, DebugDataBitThreeNeedsNoTracker) {
    int successful = -1;
    uint8_t three[3] = {0, 0, 0};
    // The mask 8 is 1 << 3. Only the sum of the three bytes is checked, which leaves open how the
    // 3 is spread over them.
    EXPECT_EQ(tracker_6dof_get_debug_data(0, &successful, 8, three, 3), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_EQ(three[0] + three[1] + three[2], 3);
    uint8_t two[2] = {0, 0};
    EXPECT_EQ(tracker_6dof_get_debug_data(0, &successful, 8, two, 2), 0);
    EXPECT_EQ(successful, 0) << "too short: the tracker is asked, and none runs";
    EXPECT_EQ(two[0], 0);
}

TEST_F(QueriesTest, VersionIsCutAndTerminated) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    int successful = 0;
    char full[256];
    EXPECT_EQ(tracker_6dof_get_version(0, &successful, reinterpret_cast<uint8_t*>(full), sizeof full), 0);
    EXPECT_EQ(successful, 1);
    const std::string text(full);
    EXPECT_NE(text.find("(SyntheticTracker)"), std::string::npos) << text;
    char five[5];
    // The fill shows that the fifth byte is really written: five bytes hold four characters of the
    // version and the zero. The comparison takes all 5 bytes by length, since a plain C string
    // compare would stop at the zero and not prove where it stands.
    std::memset(five, 'x', sizeof five);
    EXPECT_EQ(tracker_6dof_get_version(0, &successful, reinterpret_cast<uint8_t*>(five), 5), 0);
    EXPECT_EQ(std::string(five, 5), text.substr(0, 4) + std::string(1, '\0'));
    EXPECT_EQ(tracker_6dof_get_version(0, &successful, nullptr, 5), 0);
    EXPECT_EQ(successful, 0);
}

TEST_F(QueriesTest, DebugCommands) {
    EXPECT_EQ(setDebug({5}), 0) << "no tracker";
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left"}), 1);
    // The commands accepted in this test run from 1 to 6, so 0 and 7 are the nearest values on
    // either side.
    for (uint8_t unknown : {0, 7}) {
        LogCapture log;
        EXPECT_EQ(setDebug({unknown}), 0);
        EXPECT_TRUE(log.contains("Unknown command received: " + std::to_string(unknown)));
    }
    {
        LogCapture log;
        int successful = -1;
        EXPECT_EQ(tracker_6dof_set_debug_data(0, &successful, 0, nullptr, 0), 0);
        EXPECT_TRUE(log.contains("-- Invalid pointer."));
    }
    // Blanking clears the caller's pixels before tracking.
    EXPECT_EQ(setDebug({5}), 1);
    {
        Images frame({"left"}, 100 * kMs);
        tracker_6dof_pose pose;
        EXPECT_EQ(cameraUpdate(frame, &pose), 1);
        // First and last pixel of a 64 by 48 image, the last at index 64 * 48 - 1 = 3071, so
        // clearing only part of the buffer from either end would show.
        EXPECT_EQ(frame.buffers[0][0], 0);
        EXPECT_EQ(frame.buffers[0][64 * 48 - 1], 0);
    }
    EXPECT_EQ(setDebug({6}), 1);
    {
        Images frame({"left"}, 150 * kMs);
        tracker_6dof_pose pose;
        EXPECT_EQ(cameraUpdate(frame, &pose), 1);
        EXPECT_EQ(frame.buffers[0][0], 0x5a);
    }
    // Suspend and resume by debug command leave the clock vote alone.
    dsp_sdk_test::clearPowerCalls();
    // The record of power calls was emptied just above, so whatever deviceInit requested can't be
    // counted here. The entry points for suspending and resuming behave differently when the vote
    // change is enabled, as a later test shows.
    EXPECT_EQ(setDebug({3}), 1);
    EXPECT_EQ(setDebug({4}), 1);
    EXPECT_TRUE(dsp_sdk_test::powerCalls().empty());
    // Map commands: an empty path is refused; the synthetic tracker keeps no map.
    {
        LogCapture log;
        // Two forms of an empty path: a terminator with nothing before it, and no byte after the
        // command at all. Both must log the same message, hence the count of 2.
        EXPECT_EQ(setDebug({1, 0}), 0);
        EXPECT_EQ(setDebug({1}), 0);
        EXPECT_EQ(log.count("needs a map file path"), 2u);
    }
    AR::Common::Testing::TempDir dir;
    {
        LogCapture log;
        EXPECT_EQ(setDebug(withPath(1, dir.file("m.fmap"))), 0);
        EXPECT_TRUE(log.contains("Save FMAP in tracker failed"));
        EXPECT_EQ(setDebug(withPath(2, dir.file("none.fmap"))), 0);
        EXPECT_TRUE(log.contains("Load FMAP file failed"));
    }
    replaceBackEnd();
    EXPECT_EQ(setDebug(withPath(1, dir.file("m.fmap"))), 1);
    EXPECT_EQ(setDebug(withPath(1, dir.file("n.fmap"))), 1) << "a second save starts from an empty image";
    // Loads the file that the save just before it wrote, so these lines can't be reordered. The
    // count below is 1 because the earlier failed load went to the synthetic tracker, before the
    // swap.
    EXPECT_EQ(setDebug(withPath(2, dir.file("n.fmap"))), 1);
    EXPECT_EQ(script.loadMapCalls, 1);
    // A path running to the end of the buffer without its zero byte is read up to the end.
    std::vector<uint8_t> unterminated = withPath(2, dir.file("m.fmap"));
    // Drops just the terminator, so the last byte is now the final 'p' of m.fmap, a file the first
    // save wrote. Losing that character would ask for a different file.
    unterminated.pop_back();
    EXPECT_EQ(setDebug(unterminated), 1);
}

TEST_F(QueriesTest, PointCloud) {
    // 77 and 55 are marks: without a tracker the call must leave both outputs as they were.
    int successful = -1, revision = 77, num = 55;
    tracker_6dof_mappoint points[4];
    EXPECT_EQ(tracker_6dof_get_point_cloud(0, &successful, &revision, &num, points, 4), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(revision, 77);
    EXPECT_EQ(num, 55);
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left"}), 1);
    {
        LogCapture log;
        // One more than the 10000 that tracker_6dof_get_max_point_cloud_points reports. The array
        // has only 4 entries, so the length check has to come before any point is written. The
        // call still reports success, with zero points and the revision untouched.
        EXPECT_EQ(tracker_6dof_get_point_cloud(0, &successful, &revision, &num, points, 10001), 0);
        EXPECT_TRUE(log.contains("pointsLen <= MAX_NUM_MAP_POINTS"));
        EXPECT_EQ(successful, 1);
        EXPECT_EQ(revision, 77);
        EXPECT_EQ(num, 0);
    }
    replaceBackEnd();
    // A refusing back-end differs from a missing tracker: here both outputs are overwritten with
    // -1.
    script.refuse = true;
    EXPECT_EQ(tracker_6dof_get_point_cloud(0, &successful, &revision, &num, points, 4), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(revision, -1);
    EXPECT_EQ(num, -1);
}

TEST_F(QueriesTest, SuspendAndResumeMoveTheVoteWhenEnabled) {
    int successful = -1;
    EXPECT_EQ(tracker_6dof_suspend_tracking(0, &successful), 0);
    EXPECT_EQ(successful, 0) << "no tracker";
    ASSERT_EQ(deviceInit("<C><SyntheticTracker enabled=\"true\"/><VoteChangeConfig enabled=\"true\"/></C>", kDevice,
                         {"left"}),
              1);
    dsp_sdk_test::clearPowerCalls();
    EXPECT_EQ(tracker_6dof_suspend_tracking(0, &successful), 0);
    EXPECT_EQ(successful, 1);
    // A copy, so clearing the record below doesn't empty it. The size is asserted, not just
    // expected, because the next check indexes into it.
    auto calls = dsp_sdk_test::powerCalls();
    ASSERT_EQ(calls.size(), 2u) << "the vote is withdrawn";
    EXPECT_EQ(calls[0].request[0], 7);
    dsp_sdk_test::clearPowerCalls();
    EXPECT_EQ(tracker_6dof_resume_tracking(0, &successful), 0);
    EXPECT_EQ(successful, 1);
    calls = dsp_sdk_test::powerCalls();
    ASSERT_EQ(calls.size(), 3u) << "and cast again, in turbo";
    EXPECT_EQ(calls[1].request[20], 6);
}

// Closed forms: a rotation vector w of angle theta gives the quaternion (sin(theta/2) w/theta, cos(theta/2)).
void expectQuaternion(const XrQuaterniondWQT_t& q, double wx, double wy, double wz, double tol) {
    const double theta = std::sqrt(wx * wx + wy * wy + wz * wz);
    // sin(theta/2)/theta tends to 1/2 as theta goes to 0, and the branch avoids 0/0 there. For 0.3
    // rad about x, s is sin(0.15)/0.3 = 0.4981, giving x = 0.1494 and w = 0.9888. Signs are
    // compared too, so the negated quaternion fails although it is the same rotation.
    const double s = theta > 0 ? std::sin(theta / 2) / theta : 0.5;
    EXPECT_NEAR(q.x, s * wx, tol);
    EXPECT_NEAR(q.y, s * wy, tol);
    EXPECT_NEAR(q.z, s * wz, tol);
    EXPECT_NEAR(q.w, std::cos(theta / 2), tol);
}

// Puts the extra attributes ahead of those the element already has. XML allows an attribute once
// per element, so pass only names that kDevice doesn't set there. Should kDevice lose "uid-7" or
// "<Stateinit ", find returns npos and replace throws std::out_of_range.
std::string deviceWith(const std::string& uid, const std::string& stateinit) {
    std::string d = kDevice;
    d.replace(d.find("uid-7"), 5, uid);
    d.replace(d.find("<Stateinit "), std::string("<Stateinit ").size(), "<Stateinit " + stateinit + " ");
    return d;
}

int deviceCalibration(const std::string& xml, DeviceCalibrationWQT& out) {
    int successful = -1;
    EXPECT_EQ(tracker_6dof_get_device_calibration(0, &successful, reinterpret_cast<const uint8_t*>(xml.c_str()),
                                                  int(xml.size()), &out),
              0);
    return successful;
}

TEST_F(QueriesTest, DeviceCalibrationRecord) {
    auto out = std::make_unique<DeviceCalibrationWQT>();
    // ombg of 0.3 rad about x; delta 2 ms; the scales, biases and skews widened.
    const std::string xml = deviceWith("uid-A", "ombg=\"0.3 0 0\" ka=\"1 1.5 2\" aBias=\"0.1 0.2 0.3\" kg=\"3 3 3\"");
    ASSERT_EQ(deviceCalibration(xml, *out), 1);
    EXPECT_STREQ(out->description, "Device Calibration");
    EXPECT_STREQ(out->serial_num, "uid-A");
    EXPECT_EQ(out->num_imus, 1);
    EXPECT_STREQ(out->imus[0].description, "IMU");
    EXPECT_EQ(out->imus[0].intrinsics.accelerometer.scale.y, 1.5);
    // The text is read as float and then widened, so the result is 0.3f, about 0.300000012, and
    // not the double 0.3. The scales 1.5 and 3 are exact in float and compare directly.
    EXPECT_EQ(out->imus[0].intrinsics.accelerometer.bias.z, double(0.3f));
    EXPECT_EQ(out->imus[0].intrinsics.gyroscope.scale.x, 3.0);
    EXPECT_EQ(out->imus[0].intrinsics.magnetometer.scale.x, 0.0);
    expectQuaternion(out->imus[0].intrinsics.ombg, 0.3, 0, 0, 1e-7);
    EXPECT_EQ(out->imus[0].extrinsic.orientation.w, 1.0);
    EXPECT_EQ(out->imus[1].intrinsics.accelerometer.scale.x, 0.0) << "the second IMU stays zero";
    ASSERT_EQ(out->num_cameras, 2);
    EXPECT_EQ(out->cameras[0].device.x, 0);
    // The cameras lie side by side in one image: the second starts where the 64 pixels of the
    // first end.
    EXPECT_EQ(out->cameras[1].device.x, 64);
    EXPECT_EQ(out->cameras[1].device.y, 0);
    EXPECT_EQ(out->cameras[0].imu_camera_timestamp_offset, 2000000);
    EXPECT_STREQ(out->cameras[1].calibration.description, "right");
    EXPECT_EQ(out->cameras[0].calibration.intrinsics.size[0], 64);
    // The IMU-to-camera translation tbc = (0.01, 0.02, 0.03) and no rotation: camera 0 sits at -tbc.
    EXPECT_NEAR(out->cameras[0].calibration.extrinsic.position.x, -0.01, 1e-6);
    EXPECT_NEAR(out->cameras[0].calibration.extrinsic.orientation.w, 1.0, 1e-6);
}

TEST_F(QueriesTest, DeviceCalibrationRotationVectorsTable) {
    // The angles cover exactly zero, two small ones (0.001 and about 0.0071), a mixed axis (about
    // 0.46), and two large ones, 2.5 and 3.0, the latter close to pi.
    const double cases[][3] = {{0, 0, 0}, {0.001, 0, 0}, {0, 0.005, 0.005}, {0.2, -0.4, 0.1}, {0, 0, 3.0}, {2.5, 0, 0}};
    auto out = std::make_unique<DeviceCalibrationWQT>();
    for (const auto& w : cases) {
        char ombg[96];
        std::snprintf(ombg, sizeof ombg, "ombg=\"%g %g %g\"", w[0], w[1], w[2]);
        ASSERT_EQ(deviceCalibration(deviceWith("u", ombg), *out), 1) << ombg;
        // float inputs: tolerance of their rounding; the small-angle series is exact to theta^4.
        expectQuaternion(out->imus[0].intrinsics.ombg, double(float(w[0])), double(float(w[1])), double(float(w[2])),
                         1e-9);
    }
}

// A device text with values no device has is refused: never a record of NaNs with success.
TEST_F(QueriesTest, DeviceCalibrationRefusesAbsurdValues) {
    auto out = std::make_unique<DeviceCalibrationWQT>();
    const auto with = [](const std::string& from, const std::string& to) {
        std::string d = kDevice;
        return d.replace(d.find(from), from.size(), to);
    };
    // Values are logged as float: 1e30 still fits and appears as itself, while 1e300 overflows and
    // appears as inf.
    const struct {
        std::string xml;
        const char* logged;
    } cases[] = {
        {with("0.1, 0, 0", "nan, 0, 0"), "camera right translation = nan is outside"},
        {with("40 41", "1e-30 41"), "camera left Calibration.focal_length = 1e-30 is outside"},
        {with("0.01 0.02 0.03", "nan 0 0"), "IMU SFConfig.Stateinit.tbc = nan is outside"},
        {with("ombc=\"0 0 0\"", "ombc=\"1e30 0 0\""), "IMU SFConfig.Stateinit.ombc has the rotation angle 1e+30"},
        {with("0.002", "1e300"), "IMU SFConfig.Stateinit.delta = inf is outside"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Fills the record with nonzero bytes, so the zeros checked below must come from the
        // failing call itself.
        std::memset(out.get(), 0x7f, sizeof *out);
        EXPECT_EQ(deviceCalibration(c.xml, *out), 0) << c.logged;
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_TRUE(log.contains("tracker_6dof_get_device_calibration: Failed loading calibration to calibResult"));
        EXPECT_EQ(out->num_cameras, 0) << "the record is left zero";
        EXPECT_EQ(out->cameras[0].calibration.intrinsics.focal_length[0], 0.0);
    }
}

TEST_F(QueriesTest, DeviceCalibrationFailuresAndCache) {
    auto out = std::make_unique<DeviceCalibrationWQT>();
    // 63 characters and the terminator fill serial_num exactly; the 64 characters tried next leave
    // no room for it.
    EXPECT_EQ(deviceCalibration(deviceWith(std::string(63, 'u'), ""), *out), 1);
    {
        LogCapture log;
        EXPECT_EQ(deviceCalibration(deviceWith(std::string(64, 'v'), ""), *out), 0);
        EXPECT_TRUE(log.contains("can't fit in serial_num field."));
        EXPECT_STREQ(out->description, "Device Calibration") << "written before the failing step";
        EXPECT_EQ(out->num_imus, 0);
    }
    {
        LogCapture log;
        EXPECT_EQ(deviceCalibration("<Device", *out), 0);
        EXPECT_TRUE(log.contains("tracker_6dof_get_device_calibration: Failed loading device configuration"));
    }
    // A different text loads anew; the same text is served from the cache.
    EXPECT_EQ(deviceCalibration(deviceWith("first", ""), *out), 1);
    EXPECT_STREQ(out->serial_num, "first");
    EXPECT_EQ(deviceCalibration(deviceWith("second", ""), *out), 1);
    EXPECT_STREQ(out->serial_num, "second");
    int successful = -1;
    LogCapture log;
    EXPECT_EQ(tracker_6dof_get_device_calibration(0, &successful, nullptr, 0, nullptr), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_TRUE(log.contains("calibBuf!=nullptr"));
    // Without a text: the device tree of the last initialisation.
    ASSERT_EQ(deviceInit(kSynthetic, deviceWith("from-init", "").c_str(), {"left"}), 1);
    // The last text passed in was "second", so "from-init" proves that the answer comes from the
    // initialisation and not from the most recent query.
    EXPECT_EQ(tracker_6dof_get_device_calibration(0, &successful, nullptr, 0, out.get()), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_STREQ(out->serial_num, "from-init");
    // A remote caller has no null buffer: an empty one asks for the same.
    const uint8_t empty[1] = {0};
    // Flag and record are reset, since the previous call left the very values expected here.
    successful = -1;
    std::memset(out.get(), 0, sizeof *out);
    EXPECT_EQ(tracker_6dof_get_device_calibration(0, &successful, empty, 0, out.get()), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_STREQ(out->serial_num, "from-init");
}

// Device initialisations (whose command thread sets the logger's flags) while
// another remote thread asks the queries that log: ThreadSanitizer watches.
TEST_F(QueriesTest, QueriesWhileOtherThreadsInitialise) {
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    std::atomic<bool> done{false};
    std::thread queries([&done] {
        auto calibration = std::make_unique<DeviceCalibrationWQT>();
        // The answers aren't checked: a query may fall before, during or after a tracker's life.
        // The buffers belong to this thread, so besides done, what it shares with the main thread
        // is the library's own state.
        while (!done.load()) {
            int successful = -1;
            tracker_6dof_warm_start_params warm;
            tracker_6dof_read_warm_start_params(0, &successful, &warm);
            uint8_t version[32];
            tracker_6dof_get_version(0, &successful, version, int(sizeof version));
            uint8_t debug[4] = {};
            tracker_6dof_get_debug_data(0, &successful, 0, debug, int(sizeof debug));
            tracker_6dof_get_device_calibration(0, &successful, reinterpret_cast<const uint8_t*>(kDevice),
                                                int(std::strlen(kDevice)), calibration.get());
        }
    });
    for (int i = 0; i < 10; ++i) {
        // EXPECT and not ASSERT: an early return would destroy a joinable std::thread, which calls
        // std::terminate.
        EXPECT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1) << i;
        int successful = 0;
        tracker_6dof_deinit(0, &successful);
    }
    // The thread holds done by reference, so it has to be told to stop and joined before this
    // scope ends.
    done.store(true);
    queries.join();
}

} // namespace
