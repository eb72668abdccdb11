/*
 * Drives the tracker's C entry calls as a client would: initialise, feed IMU pairs or camera
 * frames, deinitialise. The calls return 0 even when they refuse their input; the outcome is in
 * the successful flag, the pose record and the log. Pose records usually start out poisoned, so a
 * field that a call left alone can be told from one it wrote. The entry keeps its state between
 * calls, so the order of init, updates and deinit matters within a test. The UpdatePose tests need
 * no tracker and check only the conversion from tracking status to pose record.
 */
#include "EntryFixture.h"

#include "../src/EntryState.h"
#include "AR/Common/Logger.h"
#include "Common/VIO/TrackingStatus.h"
#include "TempDir.h"
#include "dsp_sdk_test.h"

#include <cmath>

namespace {

using namespace EntryTesting;
using AR::Common::Testing::LogCapture;

// Runs one whole life cycle: track, fail, deinitialise, be idle, and start again.
TEST_F(EntryTest, SyntheticTrackerEndToEndAndBackToIdle) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    tracker_6dof_pose pose = poisonedPose();
    // Right, left and an extra image: both tracking cameras are found by name.
    {
        Images frame({"right", "left", "extra"}, 100 * kMs);
        EXPECT_EQ(cameraUpdate(frame, &pose), 1);
    }
    EXPECT_EQ(pose.pose_quality, 1.0f);
    EXPECT_EQ(pose.tracker_status, 3);
    EXPECT_EQ(pose.error_bitmask.error_bitset, 0u);
    EXPECT_EQ(pose.translation[0], 0.0f) << "the first five seconds sit at the origin";
    {
        // The second stamp lies 5001 ms after the first, just past the five second limit; dividing
        // and multiplying by 100 only rounds the difference down to a multiple of 100.
        Images frame({"left", "right"}, 100 * kMs + 5001 * kMs / 100 * 100);
        pose = poisonedPose();
        EXPECT_EQ(cameraUpdate(frame, &pose), 0) << "a 5 s gap between frames is fatal";
        EXPECT_EQ(pose.pose_quality, 0.0f);
        // A frame that fails inside a running tracker does write the record, unlike the idle calls
        // below.
        EXPECT_EQ(pose.error_bitmask.error_bitset, 0x10u);
    }
    int successful = 0;
    ASSERT_EQ(tracker_6dof_deinit(0, &successful), 0);
    EXPECT_EQ(successful, 1);
    // Stamped 200 ms, earlier than the 5101 ms the first tracker has already seen. The new tracker
    // accepts this same frame at the end, which shows that no clock survives deinit.
    Images frame({"left", "right"}, 200 * kMs);
    pose = poisonedPose();
    EXPECT_EQ(cameraUpdate(frame, &pose), 0);
    EXPECT_TRUE(untouched(pose)) << "idle: no pose field written";
    // A well-formed pair, so only the missing tracker can be the reason for the refusal.
    EXPECT_EQ(imuUpdate({sensor(kMs, 1), sensor(kMs, 0)}, &pose), 0);
    EXPECT_TRUE(untouched(pose));
    // A second initialisation after deinit gets a new tracker.
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    EXPECT_EQ(cameraUpdate(frame, &pose), 1);
}

// Reaches the constant pose through IMU calls alone, which also shows that the translation can
// move while the quality stays 0.
TEST_F(EntryTest, ConstantPoseAfterFiveSecondsThroughIMU) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    tracker_6dof_pose pose = poisonedPose();
    std::vector<tracker_6dof_sensor_data> samples;
    // Four pairs stamped 1, 6, 11 and 16 ms, gyro before accel with a shared stamp; the loop
    // further down carries on from 21 ms in the same rhythm.
    for (int i = 0; i < 4; ++i) {
        samples.push_back(sensor(kMs + i * 5 * kMs, 1));
        samples.push_back(sensor(kMs + i * 5 * kMs, 0));
    }
    EXPECT_EQ(imuUpdate(samples, &pose), 1);
    EXPECT_EQ(pose.translation[1], 0.0f);
    // Past five seconds after the first stamp: (x, y, z). Stamps advance in 5 ms steps up to there.
    for (int64_t t = 21 * kMs; t <= 5011 * kMs; t += 5 * kMs)
        imuUpdate({sensor(t, 1), sensor(t, 0)}, &pose);
    // The last pair is stamped 5011 ms, 5010 ms after the first one at 1 ms, so the jump from the
    // origin has happened.
    EXPECT_EQ(pose.translation[0], 1.0f);
    EXPECT_EQ(pose.translation[1], 2.0f);
    EXPECT_EQ(pose.translation[2], 3.0f);
    EXPECT_EQ(pose.pose_quality, 0.0f) << "no camera frame tracked yet";
    const float* R = pose.rotation;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = 0;
            // The dot product of rows i and j of the row-major matrix: 1 for a row with itself and
            // 0 for two different rows when the rotation is orthonormal.
            for (int k = 0; k < 3; ++k)
                d += double(R[3 * i + k]) * R[3 * j + k];
            EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-5) << "the reported rotation is orthonormal";
        }
}

TEST_F(EntryTest, SinePoseThroughCameraUpdates) {
    ASSERT_EQ(deviceInit("<C><SyntheticTracker enabled=\"true\" mode=\"sine\" amplitude=\"0.25\" frequency=\"2\" "
                         "y=\"1.5\"/></C>",
                         kDevice, {"left", "right"}),
              1);
    // The start value does not affect the expected poses, because the tracker measures time from
    // the first stamp it gets.
    const int64_t t0 = 100 * kMs;
    for (int k = 0; k < 8; ++k) {
        Images frame({"left", "right"}, t0 + k * 50 * kMs);
        tracker_6dof_pose pose = poisonedPose();
        ASSERT_EQ(cameraUpdate(frame, &pose), 1) << k;
        // The first stamp sets the clock (origin); then y = 1.5 + 0.25 sin(2 s), x and z stay 0.5.
        const double s = 0.05 * k;
        // The frequency multiplies the seconds directly, with no factor of two pi. At k = 4, s is
        // 0.2 and y is 1.5 + 0.25 * sin(0.4), about 1.5974.
        EXPECT_NEAR(pose.translation[1], k == 0 ? 0.0 : 1.5 + 0.25 * std::sin(2.0 * s), 1e-6) << k;
        // The config sets y but neither x nor z, so 0.5 is the default.
        EXPECT_EQ(pose.translation[0], k == 0 ? 0.0f : 0.5f);
        EXPECT_EQ(pose.pose_quality, 1.0f);
    }
}

// Images are matched to the tracking cameras by name, whatever their order, and extra ones are
// ignored. The count is checked as well, but it is not enough: two images that are both called
// left still leave right without one.
TEST_F(EntryTest, ImageSelectionTable) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    struct Case {
        std::initializer_list<const char*> names;
        int successful;
        // Empty where the call is expected to succeed; otherwise a part of the log line that gives
        // the reason.
        const char* message;
    };
    const Case cases[] = {
        {{"left", "right"}, 1, ""},
        {{"right", "left", "extra"}, 1, ""},
        {{"left"}, 0, "imgs_len:1 can't be smaller than trackingCamIds.size():2"},
        {{"left", "middle"}, 0, "tracker_6dof_cameraupdate: No image found from camId right"},
        {{"left", "left"}, 0, "No image found from camId right"},
    };
    int64_t t = 100 * kMs;
    for (const Case& c : cases) {
        // The stamp moves on for refused cases too, so no two frames share one and the gaps stay
        // far below the fatal five seconds.
        Images frame(c.names, t += 50 * kMs);
        tracker_6dof_pose pose = poisonedPose();
        // A new capture for each case, so a message logged by an earlier one cannot satisfy this
        // check.
        LogCapture log;
        EXPECT_EQ(cameraUpdate(frame, &pose), c.successful) << c.message;
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.message;
            EXPECT_TRUE(untouched(pose)) << c.message;
        }
    }
}

// Starts from a good image and spoils one header field per case. A stride wider than the image is
// allowed (80 for a width of 64), a narrower one (63) is not. The buffer length has to cover
// stride times height: 64 * 48 = 3072 passes and 3071 fails.
TEST_F(EntryTest, ImageHeadersAreChecked) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left"}), 1);
    struct Case {
        int width, height, stride, bufLen;
        bool nullBuf;
        int successful;
    };
    const Case cases[] = {
        {64, 48, 64, 64 * 48, false, 1}, {64, 48, 80, 80 * 48, false, 1}, {0, 48, 64, 64 * 48, false, 0},
        {64, -1, 64, 64 * 48, false, 0}, {64, 48, 63, 64 * 48, false, 0}, {64, 48, 64, 64 * 48 - 1, false, 0},
        {64, 48, 64, 64 * 48, true, 0},
    };
    int64_t t = 100 * kMs;
    for (const Case& c : cases) {
        // Made 80 by 48 so that the memory covers the widest valid case; after this only the
        // header changes, so a length that a valid case claims is really there.
        Images frame({"left"}, t += 50 * kMs, 80, 48);
        tracker_6dof_gray_image& im = frame.records[0];
        im.width = c.width;
        im.height = c.height;
        im.stride = c.stride;
        im.bufLen = c.bufLen;
        if (c.nullBuf)
            im.buf = nullptr;
        tracker_6dof_pose pose = poisonedPose();
        LogCapture log;
        EXPECT_EQ(cameraUpdate(frame, &pose), c.successful) << c.width << " " << c.height << " " << c.stride;
        if (c.successful == 0) {
            EXPECT_TRUE(log.contains("tracker_6dof_cameraupdate: bad image left"));
            // The reason reaches the caller; its rotation and translation stay.
            EXPECT_EQ(pose.error_bitmask.error_bitset, 0x100u);
            EXPECT_EQ(pose.pose_quality, 0.0f);
            // Compared as bytes, which works for whatever pattern the poison uses, even one that
            // does not equal itself as a float.
            EXPECT_EQ(std::memcmp(pose.translation, poisonedPose().translation, sizeof pose.translation), 0);
        }
    }
}

// An array pointer that is null with a count above 0 is refused with a clear
// result, never read; while the tracker runs the pose record says why.
TEST_F(EntryTest, NullArraysWithCountsAreRefused) {
    // Starts at a value that is neither answer, so reading 0 afterwards proves that the call wrote
    // it.
    int successful = -1;
    tracker_6dof_pose pose = poisonedPose();
    {
        LogCapture log;
        EXPECT_EQ(tracker_6dof_imuupdate(0, &successful, nullptr, 4, &pose), 0);
        EXPECT_EQ(successful, 0);
        EXPECT_TRUE(log.contains("tracker_6dof_imuupdate: no sample records for 4 samples"));
        EXPECT_TRUE(untouched(pose)) << "before initialisation no pose field is written";
        // Both XML texts are good, leaving the null id array with a count of 2 as the only cause
        // of failure.
        EXPECT_EQ(tracker_6dof_device_init(0, &successful, reinterpret_cast<const uint8_t*>(kSynthetic),
                                           int(std::strlen(kSynthetic)), reinterpret_cast<const uint8_t*>(kDevice),
                                           int(std::strlen(kDevice)), nullptr, 2),
                  0);
        EXPECT_EQ(successful, 0);
        EXPECT_TRUE(log.contains("tracker_6dof_device_init: no camera ids for cam_idsLen=2"));
    }
    // The refused init left nothing behind, so this one succeeds. From here on the same kind of
    // refusal also sets 0x100 in the pose record.
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left"}), 1);
    LogCapture log;
    EXPECT_EQ(tracker_6dof_imuupdate(0, &successful, nullptr, 2, &pose), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(pose.error_bitmask.error_bitset, 0x100u);
    // Poisoned again, otherwise the 0x100 left by the IMU call would satisfy the camera check.
    pose = poisonedPose();
    EXPECT_EQ(tracker_6dof_cameraupdate(0, &successful, 0, nullptr, 1, &pose), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_TRUE(log.contains("tracker_6dof_cameraupdate: no image records for imgs_len:1"));
    EXPECT_EQ(pose.error_bitmask.error_bitset, 0x100u);
    // The 7 is a marker: a refused call must not touch the caller's revision.
    int revision = 7, numPoints = 9;
    successful = -1;
    EXPECT_EQ(tracker_6dof_get_point_cloud(0, &successful, &revision, &numPoints, nullptr, 5), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(revision, 7);
    EXPECT_TRUE(log.contains("tracker_6dof_get_point_cloud: no point array for pointsLen=5"));
    // The null buffer is refused whether or not the mask has a bit set.
    for (uint64_t mask : {0ull, 8ull}) {
        successful = -1;
        EXPECT_EQ(tracker_6dof_get_debug_data(0, &successful, mask, nullptr, 16), 0);
        EXPECT_EQ(successful, 0) << mask;
    }
    EXPECT_TRUE(log.contains("tracker_6dof_get_debug_data: no buffer for debug_dataLen=16"));
}

// With no tracking cameras configured, zero images are enough, so the call succeeds. It still
// writes no pose, so success alone does not mean that the record is filled.
TEST_F(EntryTest, NoImagesWithoutCameraListSucceedsWithoutTracking) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {}), 1);
    tracker_6dof_pose pose = poisonedPose();
    int successful = -1;
    LogCapture log;
    EXPECT_EQ(tracker_6dof_cameraupdate(0, &successful, 0, nullptr, 0, &pose), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_TRUE(log.contains("Skip tracker_6dof_cameraupdate: no valid image"));
    EXPECT_TRUE(untouched(pose));
}

// Records are taken in pairs, gyro (1) then accel (0). An odd count refuses the whole batch at
// once, while a wrong order is found pair by pair.
TEST_F(EntryTest, ImuBatches) {
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    tracker_6dof_pose pose = poisonedPose();
    {
        LogCapture log;
        EXPECT_EQ(imuUpdate({sensor(kMs, 1), sensor(kMs, 0), sensor(2 * kMs, 1)}, &pose), 0);
        EXPECT_TRUE(log.contains("Paired IMU measurements required: received 3"));
        EXPECT_TRUE(untouched(pose));
    }
    {
        LogCapture log;
        EXPECT_EQ(imuUpdate({sensor(kMs, 0), sensor(kMs, 1)}, &pose), 0);
        EXPECT_TRUE(log.contains("Require gyro then accel; received types 0 1"));
    }
    // The second pair fails: the pose is that of the first, and the call succeeded.
    pose = poisonedPose();
    // Four records make two pairs: the one at 5 ms is in order and the one at 10 ms is reversed.
    // One good pair is enough for the call to succeed.
    EXPECT_EQ(imuUpdate({sensor(5 * kMs, 1), sensor(5 * kMs, 0), sensor(10 * kMs, 0), sensor(10 * kMs, 1)}, &pose), 1);
    EXPECT_EQ(pose.translation[0], 0.0f);
    // The poison is gone, so the entry call writes the coefficients itself; update_pose alone
    // leaves them untouched, as the UpdatePose test checks.
    EXPECT_EQ(pose.DLPosePredCoeffs[0], 0.0f) << "the pose's coefficients are copied";
}

// The status depends on two bits: 0x40 gives 2 and wins over 0x20, which gives 1; with neither it
// is 3. Those two bits are not passed on as errors, and neither are 0x200 and above within the
// tested range, so 0xfff comes out as 0x19f. The quality follows the valid flag alone: 0x11 with a
// valid pose still reports 1.
TEST(UpdatePose, StatusAndErrorBits) {
    struct Case {
        uint32_t bits;
        bool valid;
        int32_t status;
        uint32_t errorBits;
        float quality;
    };
    const Case cases[] = {
        {0x60, true, 2, 0x00, 1.0f}, {0x20, false, 1, 0x00, 0.0f}, {0x40, true, 2, 0x00, 1.0f},
        {0x00, true, 3, 0x00, 1.0f}, {0xfff, false, 2, 0x19f, 0.0f}, {0x11, true, 3, 0x11, 1.0f},
    };
    for (const Case& c : cases) {
        VIO::TrackingStatus s;
        s.quality.pose_valid = c.valid;
        s.quality.failStatus.bits = c.bits;
        s.pose.translation() = AR::Math::Vector<float, 3>(1.f, -2.f, 3.f);
        tracker_6dof_pose p = poisonedPose();
        update_pose(s, &p);
        EXPECT_EQ(p.tracker_status, c.status) << c.bits;
        EXPECT_EQ(p.error_bitmask.error_bitset, c.errorBits) << c.bits;
        EXPECT_EQ(p.pose_quality, c.quality) << c.bits;
        EXPECT_EQ(p.translation[1], -2.f);
        // The status was given a translation only, so the rotation seen here is the identity it
        // starts with.
        EXPECT_EQ(p.rotation[0], 1.f);
        EXPECT_EQ(p.rotation[1], 0.f);
        const tracker_6dof_pose q = poisonedPose();
        EXPECT_EQ(std::memcmp(p.DLPosePredCoeffs, q.DLPosePredCoeffs, sizeof q.DLPosePredCoeffs), 0)
            << "coefficients untouched";
    }
}

// Every bad value is reported; a tiny one is copied all the same, one that is
// not finite or beyond 1e15 is refused: the record keeps the caller's numbers
// and says why.
TEST(UpdatePose, BadTranslationIsReportedTinyCopiedUnusableRefused) {
    // Tiny values and unusable ones share the same log line; the copied flag tells which of them
    // still reach the caller.
    const struct {
        float v;
        bool copied;
    } cases[] = {{1e-31f, true}, {std::nanf(""), false}, {INFINITY, false}, {-INFINITY, false}, {2e15f, false}};
    for (const auto& c : cases) {
        VIO::TrackingStatus s;
        s.quality.pose_valid = true;
        s.pose.translation() = AR::Math::Vector<float, 3>(0.f, c.v, 0.f);
        tracker_6dof_pose p = poisonedPose();
        const tracker_6dof_pose before = p;
        LogCapture log;
        EXPECT_EQ(update_pose(s, &p), c.copied) << c.v;
        EXPECT_TRUE(log.contains("Bad float:")) << c.v;
        EXPECT_TRUE(log.contains("(element 1 in vector)")) << c.v;
        EXPECT_TRUE(log.contains("AR::Math::isGoodVector( vioTrackingStatus.pose.translation() )")) << c.v;
        if (c.copied) {
            // Compares the bits, so a tiny value that had been rounded to zero on the way would be
            // noticed.
            EXPECT_TRUE(std::memcmp(&p.translation[1], &c.v, sizeof c.v) == 0) << c.v;
            EXPECT_EQ(p.pose_quality, 1.0f);
            EXPECT_EQ(p.error_bitmask.error_bitset, 0u);
        } else {
            EXPECT_TRUE(log.contains("update_pose: pose refused")) << c.v;
            // One comparison spans both arrays, which relies on translation following rotation
            // directly in the record; a field put between them would break this check.
            EXPECT_EQ(std::memcmp(p.rotation, before.rotation, sizeof p.rotation + sizeof p.translation), 0) << c.v;
            EXPECT_EQ(p.pose_quality, 0.0f) << c.v;
            EXPECT_EQ(p.error_bitmask.error_bitset, 0x100u) << c.v;
            // The status is still filled in for a refused pose; only the quality and the error
            // bits report the refusal.
            EXPECT_EQ(p.tracker_status, 3);
        }
    }
    // A rotation element that is not finite is refused the same way.
    VIO::TrackingStatus s;
    // Zero times NaN is NaN as well, so every element of the identity turns bad. The translation
    // is good, so the refusal can only come from the rotation.
    s.pose = AR::Math::SE3<float>(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(AR::Math::IdentityMatrix(3)) *
                                                           std::nanf(""),
                                                       AR::Math::detail::NoEnforce()),
                                  AR::Math::Vector<float, 3>(1.f, 2.f, 3.f));
    tracker_6dof_pose p = poisonedPose();
    const tracker_6dof_pose before = p;
    EXPECT_FALSE(update_pose(s, &p));
    EXPECT_EQ(std::memcmp(p.translation, before.translation, sizeof p.translation), 0) << "1, 2, 3 not handed out";
    EXPECT_EQ(p.error_bitmask.error_bitset, 0x100u);
}

// Each case breaks a different part of the initialisation, and the log names the part. No deinit
// runs between the cases, so a failed init has to leave the entry ready for the next one.
TEST_F(EntryTest, FailedInitsAndSecondInit) {
    struct Case {
        std::string config;
        const char* device;
        const char* message;
    };
    const Case cases[] = {
        {"<Config", kDevice, "tracker_6dof_device_init: Failed parsing vio config"},
        {"<C><VoteChangeConfig enabled=\"x\"/></C>", kDevice, "NLX: Init VoteChangeConfig failed"},
        {kSynthetic, "<Device", "Failed parsing device config"},
        {"<C><DataCapture captureImu=\"q\"/></C>", kDevice, "NLX: Init datacapture failed"},
        {"<C><SyntheticTracker enabled=\"true\"/><DspClocksCfg version=\"5\"/></C>", kDevice, "NLX: Init tracker failed"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(deviceInit(c.config, c.device, {"left", "right"}), 0) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1) << "a good init after failed ones";
    {
        LogCapture log;
        // Asks for a different camera list on purpose: had the refused call stored it, the size
        // below would be 1 and the following frame would not find its cameras.
        EXPECT_EQ(deviceInit(kSynthetic, kDevice, {"middle"}), 0);
        EXPECT_TRUE(log.contains("tracker_6dof_device_init  gSFCoreImpl has already been initialized."));
    }
    EXPECT_EQ(VIO::Entry::state().trackingCamIds.size(), 2u) << "a refused second init keeps the camera list";
    Images frame({"left", "right"}, 100 * kMs);
    tracker_6dof_pose pose = poisonedPose();
    EXPECT_EQ(cameraUpdate(frame, &pose), 1);
}

TEST_F(EntryTest, DefaultCameraNames) {
    ASSERT_EQ(deviceInit(kSynthetic,
                         "<DeviceConfiguration deviceUID=\"d\"><Camera cam_name=\"default_cam_0\"><Calibration "
                         "size=\"64 48\" focal_length=\"40 40\" principal_point=\"32 24\" model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/></Camera>"
                         "<SFConfig><Stateinit tbc=\"0 0 0\" ombc=\"0 0 0\"/></SFConfig></DeviceConfiguration>",
                         {"default_cam_0"}),
              1);
    // Set by this init, whose only camera is called default_cam_0.
    EXPECT_TRUE(VIO::Entry::state().defaultNames);
    Images frame({"default_cam_0"}, 100 * kMs);
    std::strcpy(frame.records[0].cam_id.name, "default_cam_0");
    tracker_6dof_pose pose = poisonedPose();
    EXPECT_EQ(cameraUpdate(frame, &pose), 1);
    // The caller's record still carries its own name after the call.
    EXPECT_STREQ(frame.records[0].cam_id.name, "default_cam_0");
}

// In capture mode the samples go to two files and no tracker is made, yet the IMU and camera calls
// still report success.
TEST_F(EntryTest, DataCaptureModeKeepsEveryPair) {
    AR::Common::Testing::TempDir dir;
    const std::string accel = dir.file("a.xml"), gyro = dir.file("g.xml");
    const std::string config = "<C><DataCapture captureImu=\"true\" accelFilename=\"" + accel + "\" gyroFilename=\"" +
                               gyro + "\"/></C>";
    {
        LogCapture log;
        ASSERT_EQ(deviceInit(config, kDevice, {"left"}), 1);
        EXPECT_TRUE(log.contains("NLX: Data Capture mode is enabled. Won't initialize anything else."));
    }
    tracker_6dof_pose pose = poisonedPose();
    // Values 1 and 3 belong to the gyro, 2 and 4 to the accel, so a sample written to the wrong
    // file would show in the texts below.
    EXPECT_EQ(imuUpdate({sensor(10, 1, 1.f), sensor(10, 0, 2.f), sensor(20, 1, 3.f), sensor(20, 0, 4.f)}, &pose), 1);
    // The pose is reported as good although nothing tracks, so a client in capture mode sees no
    // failure.
    EXPECT_EQ(pose.pose_quality, 1.0f);
    EXPECT_EQ(pose.tracker_status, 3);
    Images frame({"left"}, 100);
    EXPECT_EQ(cameraUpdate(frame, &pose), 1);
    int successful = 0;
    // Needed before the files are read, since deinit is what ends them; the closing tags are part
    // of the expected text.
    tracker_6dof_deinit(0, &successful);
    const std::string head = "<?xml version='1.0' encoding='UTF-8'?>\n<Sequence>\n<Dataset>\n";
    EXPECT_EQ(AR::Common::Testing::readFile(gyro), head +
                                                       "<Data x='1' y='0' z='0' timestamp='10' />\n"
                                                       "<Data x='3' y='0' z='0' timestamp='20' />\n"
                                                       "</Dataset>\n</Sequence>\n");
    EXPECT_EQ(AR::Common::Testing::readFile(accel), head +
                                                        "<Data x='2' y='0' z='0' timestamp='10' />\n"
                                                        "<Data x='4' y='0' z='0' timestamp='20' />\n"
                                                        "</Dataset>\n</Sequence>\n");
}

TEST(TrackerEntry, ConnectionMethods) {
    remote_handle64 h = 5;
    EXPECT_EQ(tracker_6dof_open("file:///x", &h), 0);
    EXPECT_EQ(tracker_6dof_close(h), 0);
    int successful = 0;
    // A null argument is accepted here and still reported as a success.
    EXPECT_EQ(tracker_6dof_set_fds(h, &successful, nullptr), 0);
    EXPECT_EQ(successful, 1);
}

TEST(TrackerEntry, FastTraceLineAndLoggerOff) {
    // The logger is shared by the whole process, so state left by an earlier test has to be
    // cleared first.
    AR::Common::Testing::resetLogger();
    EXPECT_EQ(tracker_6dof_enable_fasttrace(0, 0x1234), 0);
    bool found = false;
    // Searches all the lines, so other output around the expected one does not matter.
    for (const auto& line : dsp_sdk_test::logLines())
        found = found || (line.text == "tracker_6dof_enable_fasttrace" && line.level == 2);
    EXPECT_TRUE(found);
    EXPECT_EQ(AR::Common::Logger::getInstance().getLevel(), AR::Common::Logger::OFF);
    // The call has left the logger off; without this reset, later tests that capture log lines
    // could find none.
    AR::Common::Testing::resetLogger();
}

// Capture files opened by one init are ended by deinit even when a later init
// (without deinit in between) turned capture mode off.
TEST_F(EntryTest, DeinitEndsCaptureFilesOfAnEarlierInit) {
    AR::Common::Testing::TempDir dir;
    const std::string accel = dir.file("a.xml"), gyro = dir.file("g.xml");
    const std::string config = "<C><DataCapture captureImu=\"true\" accelFilename=\"" + accel + "\" gyroFilename=\"" +
                               gyro + "\"/></C>";
    ASSERT_EQ(deviceInit(config, kDevice, {"left", "right"}), 1);
    // Both updates also accept a null pose pointer in capture mode.
    EXPECT_EQ(imuUpdate({sensor(10, 1, 1.f), sensor(10, 0, 2.f)}, nullptr), 1);
    Images frame({"left", "right"}, 100 * kMs);
    EXPECT_EQ(cameraUpdate(frame, nullptr), 1);
    // Not refused as a second init, because capture mode made no tracker. The files of the first
    // init are still open at this point.
    ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
    int successful = 0;
    tracker_6dof_deinit(0, &successful);
    const std::string head = "<?xml version='1.0' encoding='UTF-8'?>\n<Sequence>\n<Dataset>\n";
    EXPECT_EQ(AR::Common::Testing::readFile(gyro),
              head + "<Data x='1' y='0' z='0' timestamp='10' />\n</Dataset>\n</Sequence>\n");
    EXPECT_EQ(AR::Common::Testing::readFile(accel),
              head + "<Data x='2' y='0' z='0' timestamp='10' />\n</Dataset>\n</Sequence>\n");
    // Closed, so a new capture may open the same files again.
    ASSERT_EQ(deviceInit(config, kDevice, {"left", "right"}), 1);
}

} // namespace
