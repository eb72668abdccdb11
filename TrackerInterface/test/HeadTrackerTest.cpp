/*
 * Drives the HeadTracker front with small synthetic frames and IMU pairs and checks both what it
 * answers and what it lets through. Most tests parse a configuration from XML, give the front a
 * FakeBackEnd and compare the returned status with the calls noted in BackEndLog. The same log
 * object scripts the back-end's answers, so a test changes behaviour between calls by writing to
 * its fields. The last two tests go through init() and the real factory instead. Many expectations
 * match logged text, so rewording a message in the front can fail a test here.
 */
#include "TrackerInterface/HeadTracker.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;
using TrackerInterface::HeadTracker;
using TrackerInterface::HeadTrackerInterface;
using TrackerInterface::Measurement;

// Nanoseconds in a millisecond; every stamp in these tests is in nanoseconds.
constexpr int64_t kMs = 1000000;

// A back-end that records what reaches it and answers as scripted.
struct BackEndLog {
    int cameraCalls = 0;
    int imuCalls = 0;
    int suspendCalls = 0;
    // Addresses inside the caller's frame, kept for comparison and not for reading, as each Frame
    // frees its buffer when it goes out of scope. Entry i belongs to the same image as sizes[i].
    std::vector<const unsigned char*> firstPixels;
    std::vector<AR::Math::Vec2I> sizes;
    // Returned by both imuUpdate and cameraUpdate; false plays a back-end that refuses its input.
    bool result = true;
    // Set by the test alone: suspendTracking counts its calls but does not change this.
    bool suspended = false;
    // Written into each pose, so a test can tell which frame a returned status came from.
    float translationX = 1.0f;
};

// Overrides just what the tests observe. Other calls, such as resumeTracking, get the base class
// answers. The log is held by reference and has to be alive whenever the front is called.
class FakeBackEnd : public HeadTrackerInterface {
public:
    explicit FakeBackEnd(BackEndLog& log) : mLog(log) {}
    bool imuUpdate(const Measurement&, const Measurement&, VIO::HRpose&) override {
        ++mLog.imuCalls;
        return mLog.result;
    }
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override {
        ++mLog.cameraCalls;
        for (const auto& kv : images.mImageMap) {
            mLog.firstPixels.push_back(kv.second->pixels());
            mLog.sizes.push_back(kv.second->size());
        }
        // Claimed even when the scripted result is a refusal or the translation is not finite, so
        // a cleared flag in the caller's status has to be the front's doing.
        status.quality.pose_valid = true;
        status.pose.translation()[0] = mLog.translationX;
        return mLog.result;
    }
    bool suspendTracking(VIO::TrackingStatus::TrackingQuality&) override {
        ++mLog.suspendCalls;
        return true;
    }
    bool isTrackingSuspended() const override { return mLog.suspended; }

private:
    BackEndLog& mLog;
};

// Builds a front around a FakeBackEnd without the factory or a calibration. EXPECT is used because
// the ASSERT macros of gtest return void and cannot appear in a function that returns a value.
std::unique_ptr<HeadTracker> makeFront(const std::string& body, BackEndLog& log) {
    ConfigNode cfg;
    EXPECT_TRUE(cfg.setFromXMLString(("<C>" + body + "</C>").c_str()));
    auto front = std::make_unique<HeadTracker>();
    EXPECT_TRUE(front->initWithBackEnd(cfg, std::make_unique<FakeBackEnd>(log))) << body;
    return front;
}

// A 16-byte aligned frame of one camera, time-stamped.
struct Frame {
    // std::aligned_alloc wants a size that is a multiple of the alignment, so w * h has to be
    // divisible by 16, as 64 x 48 = 3072 is. The pixels are never filled, since the tests look at
    // addresses and sizes only.
    Frame(const char* camera, int w, int h, int64_t t) : pixels(static_cast<unsigned char*>(std::aligned_alloc(16, size_t(w) * h))) {
        // Rows are packed with no padding, which the address expected in the crop test depends on.
        image.setView(pixels, AR::Math::Vec2I(w, h), w, h);
        image.setCamId(AR::CV::CamImageId(camera));
        image.setDataTimestamp(t);
        map.addImage(&image);
    }
    ~Frame() { std::free(pixels); }
    unsigned char* pixels;
    AR::CV::Image8 image;
    VIO::CamImageMap map;
};

// Type 1 is the gyro and type 0 the accelerometer. The x, y and z values keep their defaults,
// which ImuLoggingFrequency expects to be logged as zeros.
Measurement sample(int64_t t, int32_t type) {
    Measurement m;
    m.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(t));
    m.type = type;
    return m;
}

TEST(CroppingConfig, AcceptedAndRejectedCrops) {
    struct Case {
        const char* xml;
        bool ok;
        const char* message;
    };
    // Several rows differ by one rule. Crops of 8 and 8 remove 16 columns, a multiple of 8, yet
    // fail because each side has to be a multiple of 16. Crops of 16 and 0 satisfy both rules,
    // while 4 and 0 break the one on the width. A top crop of 8 on one camera and 16 on the other
    // fails only because they differ.
    const Case cases[] = {
        {"<Cropping cropCalibration=\"true\"><Crop cam_name=\"left\" cropL=\"16\" cropR=\"16\" cropT=\"8\" cropB=\"0\"/></Cropping>",
         true, ""},
        {"<Cropping><Crop cam_name=\"left\" cropL=\"8\" cropR=\"8\"/></Cropping>", false,
         "cropL and cropR must both be multiples of 16"},
        {"<Cropping><Crop cam_name=\"left\" cropT=\"4\" cropB=\"0\"/></Cropping>", false,
         "cropT and cropB must be set so that the height after cropping is a multiple of 8"},
        {"<Cropping><Crop cam_name=\"left\" cropL=\"16\" cropR=\"0\"/></Cropping>", true, ""},
        {"<Cropping><Crop cam_name=\"left\" cropL=\"4\" cropR=\"0\"/></Cropping>", false,
         "croLT and cropR must be set so that the width after cropping is a multiple of 8"},
        {"<Cropping><Crop cam_name=\"left\" cropB=\"-8\"/></Cropping>", false, "Crops must not be negative"},
        {"<Cropping><Crop cam_name=\"left\" cropT=\"8\"/><Crop cam_name=\"right\" cropT=\"16\"/></Cropping>", false,
         "All images must have the same crop at the moment"},
        {"<Cropping><Crop cam_name=\"left\" cropT=\"8\"/><Crop cam_name=\"right\" cropT=\"8\"/></Cropping>", true, ""},
        {"<Cropping><Crop cropT=\"8\"/></Cropping>", false, "Attribute 'cam_name' (camera name) is required in Crop tag"},
        {"<Cropping><crop cam_name=\"left\"/></Cropping>", false, "Found child with name crop inside Cropping node"},
        {"<Cropping cropCalibration=\"perhaps\"/>", false, ""},
        {"<Cropping><Crop cam_name=\"left\" cropT=\"x\"/></Cropping>", false, ""},
    };
    for (const Case& c : cases) {
        ConfigNode cfg;
        ASSERT_TRUE(cfg.setFromXMLString((std::string("<C>") + c.xml + "</C>").c_str()));
        HeadTracker::Config_CroppingConfig crop;
        LogCapture log;
        EXPECT_EQ(crop.init(cfg), c.ok) << c.xml;
        // An empty message means that only the result is checked, as in the rows that succeed and
        // those whose value does not parse.
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.xml;
        }
    }
}

TEST(HeadTrackerCrop, ViewIntoTheCallersFrameAndUncroppedCamerasUnchanged) {
    BackEndLog log;
    auto front = makeFront("<Cropping><Crop cam_name=\"left\" cropL=\"16\" cropR=\"16\" cropT=\"8\" cropB=\"0\"/>"
                           "</Cropping>",
                           log);
    Frame left("left", 640, 480, 1000);
    VIO::TrackingStatus status;
    {
        // Limited to this block, so that it covers the first frame alone.
        LogCapture capture;
        ASSERT_TRUE(front->cameraUpdate(left.map, status));
        // 640 - 16 - 16 = 608 columns and 480 - 8 - 0 = 472 rows remain.
        EXPECT_TRUE(capture.contains("Cropping frame to size (608, 472)"));
        EXPECT_FALSE(capture.contains("AR_ASSERT"));
    }
    ASSERT_EQ(log.firstPixels.size(), 1u);
    // The back-end gets a view into the caller's buffer and not a copy: 8 rows of 640 bytes plus
    // 16 columns is an offset of 5136. That is 321 * 16, so the view starts on a 16-byte boundary
    // just as the buffer does.
    EXPECT_EQ(log.firstPixels[0], left.pixels + 8 * 640 + 16);
    EXPECT_EQ(log.sizes[0], AR::Math::Vec2I(608, 472));

    // Stamped 10 ms later, because a repeated camera stamp would raise a timestamp warning.
    Frame right("right", 64, 48, 1000 + 10 * kMs);
    ASSERT_TRUE(front->cameraUpdate(right.map, status));
    EXPECT_EQ(log.firstPixels[1], right.pixels) << "a camera without a crop passes unchanged";
    EXPECT_EQ(log.sizes[1], AR::Math::Vec2I(64, 48));
}

TEST(HeadTrackerCrop, CropLargerThanTheImageIsRefused) {
    // The last crops sum past the 32-bit range (UBSan would report an overflow).
    for (const char* crops : {"cropL=\"16\" cropR=\"16\"", "cropL=\"2147483632\" cropR=\"16\"",
                              "cropT=\"2147483640\" cropB=\"8\""}) {
        // All three crops obey the divisibility rules, so the configuration is accepted and only
        // the frame shows that they do not fit. 16 + 16 uses up all 32 columns, while 2147483632 +
        // 16 and 2147483640 + 8 both make 2147483648, one more than int32_t holds.
        BackEndLog log;
        auto front = makeFront(std::string("<Cropping><Crop cam_name=\"left\" ") + crops + "/></Cropping>", log);
        Frame small("left", 32, 8, 1000);
        VIO::TrackingStatus status;
        LogCapture capture;
        EXPECT_FALSE(front->cameraUpdate(small.map, status)) << crops;
        EXPECT_TRUE(capture.contains("image of camera left")) << crops;
        // The refusal comes from the front: the back-end is never called, and the status carries
        // the reason.
        EXPECT_EQ(log.cameraCalls, 0);
        EXPECT_FALSE(status.quality.pose_valid);
        EXPECT_TRUE(status.quality.failStatus.isSet(VIO::TrackFailStatus::ENTRY_REFUSED));
    }
}

// The cameras differ in focal length and principal point, so a mix-up between them shows in the
// results. The right one also has a rig offset of 0.1, which a crop has to preserve.
const char* kDevice =
    "<DeviceConfiguration deviceUID=\"uid-7\">"
    "<Camera cam_name=\"left\">"
    "<Calibration size=\"640 480\" focal_length=\"400 401\" principal_point=\"320.5 240.25\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "</Camera>"
    "<Camera cam_name=\"right\">"
    "<Calibration size=\"640 480\" focal_length=\"402 403\" principal_point=\"319 241\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>"
    "</Camera>"
    "<SFConfig><Stateinit tbc=\"0 0 0\" ombc=\"0 0 0\"/></SFConfig></DeviceConfiguration>";

VIO::CalibrationResult loadDevice() {
    ConfigNode node;
    EXPECT_TRUE(node.setFromXMLString(kDevice));
    VIO::CalibrationResult calib;
    EXPECT_TRUE(calib.loadCalibration(node));
    return calib;
}

// Checks that cropping the calibration matches cropping the frames: the size shrinks and the
// principal point shifts, while focal length and rig pose stay the same.
TEST(HeadTrackerCrop, CalibrationCroppedToTheView) {
    const VIO::CalibrationResult calib = loadDevice();
    ConfigNode cfg;
    ASSERT_TRUE(cfg.setFromXMLString("<C><Cropping><Crop cam_name=\"left\" cropL=\"16\" cropR=\"16\" cropT=\"8\"/>"
                                     "<Crop cam_name=\"right\" cropL=\"16\" cropR=\"16\" cropT=\"8\"/></Cropping></C>"));
    HeadTracker front;
    BackEndLog unused;
    ASSERT_TRUE(front.initWithBackEnd(cfg, std::make_unique<FakeBackEnd>(unused)));
    LogCapture log;
    const auto cropped = front.cropCalibration(calib);
    ASSERT_TRUE(cropped.has_value());
    // One line for each of the two cameras.
    EXPECT_EQ(log.count("Cropping calibration to size (608, 472)"), 2u);
    const auto& rig = cropped->getCameraCalibration();
    ASSERT_EQ(rig.size(), 2u);
    // Same focal lengths, the principal point moved by the left and top crops.
    const IntrinsicCameraCalibrationWQT l = rig[0u].getIntrinsics().toIDL(), r = rig[1u].getIntrinsics().toIDL();
    EXPECT_EQ(l.size[0], 608);
    EXPECT_EQ(l.size[1], 472);
    // The left principal point becomes (304.5, 232.25) and the right one starts at 303. Cropping
    // columns on the right or rows at the bottom would not move it.
    EXPECT_NEAR(l.principal_point[0], 320.5 - 16, 1e-4);
    EXPECT_NEAR(l.principal_point[1], 240.25 - 8, 1e-4);
    EXPECT_NEAR(l.focal_length[0], 400, 1e-4);
    EXPECT_NEAR(r.principal_point[0], 319 - 16, 1e-4);
    EXPECT_NEAR(r.focal_length[1], 403, 1e-4);
    EXPECT_NEAR(rig[1u].getCamReferenceToLocal().translation()[0], calib.getCameraCalibration()[1u].getCamReferenceToLocal().translation()[0], 1e-6);
    // The input is untouched.
    EXPECT_EQ(calib.getCameraCalibration()[0u].getIntrinsics().toIDL().size[0], 640);
}

// The crops parse without knowing the image size, so initWithBackEnd succeeds and the failure
// appears in cropCalibration. 640 leaves no columns of a 640-wide camera, and the other two sums
// are one past the int32_t range.
TEST(HeadTrackerCrop, CropLargerThanTheCalibrationFails) {
    const VIO::CalibrationResult calib = loadDevice();
    for (const char* crops : {"cropL=\"640\"", "cropL=\"2147483632\" cropR=\"16\"", "cropT=\"2147483640\" cropB=\"8\""}) {
        ConfigNode cfg;
        ASSERT_TRUE(cfg.setFromXMLString(
            (std::string("<C><Cropping><Crop cam_name=\"left\" ") + crops + "/></Cropping></C>").c_str()));
        HeadTracker front;
        BackEndLog unused;
        ASSERT_TRUE(front.initWithBackEnd(cfg, std::make_unique<FakeBackEnd>(unused))) << crops;
        LogCapture log;
        EXPECT_FALSE(front.cropCalibration(calib).has_value()) << crops;
        EXPECT_TRUE(log.contains("Calibration crop failed")) << crops;
    }
}

// A crop for a camera that the device lacks is an error and is not skipped. The message lists the
// real names in the format that ToStringOfCameraLists pins down.
TEST(HeadTrackerCrop, UnknownCameraFailsTheCalibrationCrop) {
    const VIO::CalibrationResult calib = loadDevice();
    ConfigNode cfg;
    ASSERT_TRUE(cfg.setFromXMLString("<C><Cropping><Crop cam_name=\"middle\" cropT=\"8\"/></Cropping></C>"));
    HeadTracker front;
    BackEndLog unused;
    ASSERT_TRUE(front.initWithBackEnd(cfg, std::make_unique<FakeBackEnd>(unused)));
    LogCapture log;
    EXPECT_FALSE(front.cropCalibration(calib).has_value());
    EXPECT_TRUE(log.contains("Camera middle not found in calibration. Make sure that the <Cropping> parameters refer "
                             "to the names of the cameras on this device (Size=2: (left,right))"));
    EXPECT_TRUE(log.contains("Calibration crop failed"));
}

// The size passed to the view decides how many names are printed, not the length of the array
// behind it.
TEST(HeadTracker, ToStringOfCameraLists) {
    AR::CV::CamImageId ids[] = {AR::CV::CamImageId("left"), AR::CV::CamImageId("right")};
    EXPECT_EQ(AR::Common::to_string(TrackerInterface::CamIdView(ids, 2)), "Size=2: (left,right)");
    EXPECT_EQ(AR::Common::to_string(TrackerInterface::CamIdView(ids, 1)), "Size=1: (left)");
    EXPECT_EQ(AR::Common::to_string(TrackerInterface::CamIdView()), "Size=0: ()");
}

TEST(HeadTracker, SubSamplingSkipsOddFramesWithTheLastTrackedStatus) {
    BackEndLog log;
    auto front = makeFront("<FrameSelectionConfig subSampleFrameRate=\"2\"/>", log);
    std::vector<int> tracked;
    for (int frame = 1; frame <= 5; ++frame) {
        // The frame number doubles as the pose, so a skipped frame reveals whose status it
        // repeats: frame 3 has to show 2 and frame 5 has to show 4.
        log.translationX = float(frame);
        // Steps of 50 ms stay within the timestamp limits, so a cleared pose_valid can only come
        // from skipping.
        Frame f("left", 64, 48, frame * 50 * kMs);
        VIO::TrackingStatus status;
        ASSERT_TRUE(front->cameraUpdate(f.map, status)) << frame;
        // The number of frames known to have been tracked so far. If the back-end's call count has
        // passed it, the current frame got through.
        const int before = int(tracked.size());
        if (log.cameraCalls > before)
            tracked.push_back(frame);
        if (frame % 2 == 1) {
            // Skipped: the last tracked frame's pose (none before frame 2: invalid identity).
            EXPECT_EQ(status.pose.translation()[0], frame == 1 ? 0.0f : float(frame - 1)) << frame;
            EXPECT_EQ(status.quality.pose_valid, frame != 1) << frame;
        }
    }
    EXPECT_EQ(tracked, (std::vector<int>{2, 4}));
}

TEST(HeadTracker, RateBelowOneIsTakenAsOne) {
    for (const char* rate : {"0", "-3"}) {
        BackEndLog log;
        // Created before the front because the message is logged while the configuration is read.
        LogCapture capture;
        auto front = makeFront(std::string("<FrameSelectionConfig subSampleFrameRate=\"") + rate + "\"/>", log);
        EXPECT_TRUE(capture.contains("must be at least 1; using 1")) << rate;
        // The rate is corrected in the stored configuration, and the single frame below is tracked
        // at once.
        EXPECT_EQ(front->getFrameSelection().subSampleFrameRate, 1);
        Frame f("left", 64, 48, 5 * kMs);
        VIO::TrackingStatus status;
        EXPECT_TRUE(front->cameraUpdate(f.map, status));
        EXPECT_EQ(log.cameraCalls, 1);
    }
}

TEST(HeadTracker, FrameStampsWarningAndFatal) {
    BackEndLog log;
    auto front = makeFront("", log);
    struct Step {
        int64_t t;
        bool result;
        bool valid;
        bool timestampBit;
        int cameraCalls;
    };
    // 50 ms steps are fine, a 200 ms gap warns after tracking, a jump back of 600 ms is fatal and latches.
    const Step steps[] = {
        {100 * kMs, true, true, false, 1},  {150 * kMs, true, true, false, 2}, {350 * kMs, true, false, true, 3},
        {350 * kMs, true, false, true, 4},  {-250 * kMs, false, false, true, 4}, {400 * kMs, false, false, true, 4},
    };
    for (const Step& s : steps) {
        Frame f("left", 64, 48, s.t);
        VIO::TrackingStatus status;
        EXPECT_EQ(front->cameraUpdate(f.map, status), s.result) << s.t;
        EXPECT_EQ(status.quality.pose_valid, s.valid) << s.t;
        EXPECT_EQ(status.quality.failStatus.isSet(VIO::TrackFailStatus::TIMESTAMP_ERROR), s.timestampBit) << s.t;
        EXPECT_EQ(log.cameraCalls, s.cameraCalls) << s.t;
    }
    VIO::TrackingStatus::TrackingQuality q;
    EXPECT_TRUE(front->isTimestampFatal());
    // The fake counts suspendTracking and inherits a resumeTracking that answers true, so both
    // false results have to come from the front.
    EXPECT_FALSE(front->suspendTracking(q));
    EXPECT_FALSE(front->resumeTracking(q));
    EXPECT_EQ(log.suspendCalls, 0);
}

TEST(HeadTracker, SuspendedTrackingSkipsValidation) {
    BackEndLog log;
    auto front = makeFront("", log);
    // While the back-end reports itself suspended, stamps are not validated. The sequence below
    // jumps 1900 ms ahead and then 1990 ms back, neither of which may set the timestamp bit.
    log.suspended = true;
    for (int64_t t : {100 * kMs, 2000 * kMs, 10 * kMs}) {
        Frame f("left", 64, 48, t);
        VIO::TrackingStatus status;
        EXPECT_TRUE(front->cameraUpdate(f.map, status)) << t;
        EXPECT_FALSE(status.quality.failStatus.isSet(VIO::TrackFailStatus::TIMESTAMP_ERROR));
    }
    VIO::HRpose pose;
    EXPECT_TRUE(front->imuUpdate(sample(0, 1), sample(0, 0), pose)) << "a zero stamp is fatal only when validated";
    VIO::TrackingStatus::TrackingQuality q;
    // The stamps above must not have latched a fatal error, which would make the front refuse this
    // call.
    EXPECT_TRUE(front->suspendTracking(q));
    EXPECT_EQ(log.suspendCalls, 1);
}

TEST(HeadTracker, RefusedUpdatesAndInputErrorTolerance) {
    for (bool tolerant : {false, true}) {
        BackEndLog log;
        // The back-end refuses everything, and continuePastInputErrors decides whether the caller
        // sees that: both updates return false without it and true with it.
        log.result = false;
        auto front = makeFront(std::string("<TrackerInterface continuePastInputErrors=\"") +
                                   (tolerant ? "true" : "false") + "\"/>",
                               log);
        Frame f("left", 64, 48, 5 * kMs);
        VIO::TrackingStatus status;
        EXPECT_EQ(front->cameraUpdate(f.map, status), tolerant);
        VIO::HRpose pose;
        EXPECT_EQ(front->imuUpdate(sample(5 * kMs, 1), sample(5 * kMs, 0), pose), tolerant);
    }
}

// A frame the back-end refuses carries the entry's refusal bit.
TEST(HeadTracker, RefusedFramesSayWhy) {
    BackEndLog log;
    // The fake still claims a valid pose with its refusal, so the checks below show that the front
    // does not pass that claim on.
    log.result = false;
    auto front = makeFront("", log);
    Frame f("left", 64, 48, 5 * kMs);
    VIO::TrackingStatus status;
    EXPECT_FALSE(front->cameraUpdate(f.map, status));
    EXPECT_FALSE(status.quality.pose_valid);
    EXPECT_TRUE(status.quality.failStatus.isSet(VIO::TrackFailStatus::ENTRY_REFUSED));
}

// Pairs with a value that is not finite never reach the back-end; their stamps
// still count, so a run of them is no gap for the validator. One line per run.
TEST(HeadTracker, NonFiniteImuPairsAreRefusedAfterTheirStamps) {
    BackEndLog log;
    auto front = makeFront("", log);
    VIO::HRpose pose;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    LogCapture capture;
    int64_t t = kMs;
    // A good pair sets the first stamps at 1 ms and is the one call the back-end may see before
    // the run of bad pairs.
    EXPECT_TRUE(front->imuUpdate(sample(t, 1), sample(t, 0), pose));
    // Odd rounds spoil the gyro and even ones the accelerometer, and every third value is infinite
    // instead of NaN. Rounds 0 to 3 already cover both sensors with both kinds of value.
    for (int i = 0; i < 30; ++i) {
        t += 5 * kMs;
        Measurement gyro = sample(t, 1), accel = sample(t, 0);
        (i % 2 ? gyro.y : accel.z) = i % 3 ? nan : inf;
        EXPECT_FALSE(front->imuUpdate(gyro, accel, pose)) << i;
    }
    EXPECT_EQ(log.imuCalls, 1);
    // Thirty refusals make one line, since they form a single run.
    EXPECT_EQ(capture.count("IMU pair refused: a value is not finite"), 1u);
    t += 5 * kMs;
    // The last refused pair is stamped 151 ms and this one 156 ms, a step of 5 ms. Had the refused
    // stamps been ignored, the step would be 155 ms.
    EXPECT_TRUE(front->imuUpdate(sample(t, 1), sample(t, 0), pose)) << "150 ms of refused pairs made no gap";
    EXPECT_FALSE(front->isTimestampFatal());
    EXPECT_EQ(log.imuCalls, 2);
    // The good pair just before ended the run, so this refusal starts a new one and is logged
    // again.
    Measurement gyro = sample(t + 5 * kMs, 1);
    gyro.x = nan;
    EXPECT_FALSE(front->imuUpdate(gyro, sample(t + 5 * kMs, 0), pose));
    EXPECT_EQ(capture.count("IMU pair refused: a value is not finite"), 2u) << "a new run is reported again";
}

TEST(HeadTracker, ImuPairsMustBeGyroFirst) {
    BackEndLog log;
    auto front = makeFront("", log);
    VIO::HRpose pose;
    LogCapture capture;
    // Swapped sensors and, further down, two gyro samples are both refused before the back-end is
    // called.
    EXPECT_FALSE(front->imuUpdate(sample(kMs, 0), sample(kMs, 1), pose));
    EXPECT_TRUE(capture.contains("Require gyro then accel; received types 0 1"));
    EXPECT_FALSE(front->imuUpdate(sample(kMs, 1), sample(kMs, 1), pose));
    EXPECT_EQ(log.imuCalls, 0);
    EXPECT_TRUE(front->imuUpdate(sample(kMs, 1), sample(kMs, 0), pose));
    EXPECT_EQ(log.imuCalls, 1);
    EXPECT_FALSE(front->imuUpdate(sample(0, 1), sample(0, 0), pose)) << "a zero IMU stamp is fatal";
    EXPECT_EQ(log.imuCalls, 1);
}

// With a frequency of 2, five pairs give three lines, so logging starts with the first pair and
// goes on with the third and fifth. The sample and the pose are logged at the same rate.
TEST(HeadTracker, ImuLoggingFrequency) {
    BackEndLog log;
    auto front = makeFront("<TrackerInterface loggingFrequency=\"2\"/>", log);
    VIO::HRpose pose;
    // Opened at INFO because these lines are not errors.
    LogCapture capture(AR::Common::Logger::INFO);
    for (int i = 1; i <= 5; ++i)
        front->imuUpdate(sample(i * kMs, 1), sample(i * kMs, 0), pose);
    EXPECT_EQ(capture.count("Gyro, <Data x=0.00000 y=0.00000 z=0.00000 timestamp='"), 3u);
    EXPECT_EQ(capture.count("imuUpdate(): pose: t=[0.0000 0.0000 0.0000]; r=[1.0000 0.0000 0.0000;"), 3u);
}

TEST(HeadTracker, NonFiniteTranslationIsNeverValid) {
    BackEndLog log;
    log.translationX = std::numeric_limits<float>::quiet_NaN();
    auto front = makeFront("", log);
    Frame f("left", 64, 48, 5 * kMs);
    VIO::TrackingStatus status;
    // The update itself still succeeds; only the validity flag is withdrawn, although the back-end
    // had set it.
    EXPECT_TRUE(front->cameraUpdate(f.map, status));
    EXPECT_FALSE(status.quality.pose_valid);
}

// The configured failure types write a message and nothing more, so the test process survives even
// SEGFAULT. An unknown type is reported in the same way and does not fail the initialisation.
TEST(HeadTracker, TestAssertionsOnlyLog) {
    struct Case {
        const char* type;
        const char* text;
    };
    const Case cases[] = {{"AR_ASSERT", "Triggering AR_ASSERT to test error handling"},
                          {"SEGFAULT", "Simulating failure type SEGFAULT on frame 1 to test error handling..."},
                          {"BAD_ALLOC", "Simulating failure type BAD_ALLOC on frame 1"},
                          {"NOPE", "Undefined error type NOPE"}};
    for (const Case& c : cases) {
        BackEndLog log;
        auto front = makeFront(std::string("<TriggerAssert failureType=\"") + c.type + "\" failureFrameNum=\"1\"/>", log);
        LogCapture capture;
        for (int i = 0; i < 3; ++i) {
            Frame f("left", 64, 48, (i + 1) * 50 * kMs);
            VIO::TrackingStatus status;
            EXPECT_TRUE(front->cameraUpdate(f.map, status));
        }
        // Three frames are sent but failureFrameNum matches just the first, so the text appears
        // once and all three frames reach the back-end.
        EXPECT_EQ(capture.count(c.text), 1u) << c.type;
        EXPECT_EQ(log.cameraCalls, 3);
    }
}

TEST(HeadTracker, FactoryInitWithTheSyntheticTracker) {
    ConfigNode cfg;
    ASSERT_TRUE(cfg.setFromXMLString("<C><SyntheticTracker enabled=\"true\"/></C>"));
    const VIO::CalibrationResult calib = loadDevice();
    AR::CV::CamImageId ids[] = {AR::CV::CamImageId("left"), AR::CV::CamImageId("right")};
    HeadTracker front;
    ASSERT_TRUE(front.init(cfg, calib, TrackerInterface::CamIdView(ids, 2), nullptr));
    EXPECT_TRUE(front.hasBackEnd());
    HeadTracker broken;
    ConfigNode bad;
    // The rate is a word and does not parse. That fails the whole init and leaves no back-end
    // behind, even though the tracker switch beside it is valid.
    ASSERT_TRUE(bad.setFromXMLString("<C><FrameSelectionConfig subSampleFrameRate=\"two\"/><SyntheticTracker enabled=\"true\"/></C>"));
    EXPECT_FALSE(broken.init(bad, calib, TrackerInterface::CamIdView(ids, 2), nullptr));
    EXPECT_FALSE(broken.hasBackEnd());
}

// A failed init leaves the front in place for the next one, which must read
// only its own configuration: no crop, rate or tolerance of the earlier one.
TEST(HeadTracker, ASecondInitStartsFromTheDefaults) {
    const VIO::CalibrationResult calib = loadDevice();
    AR::CV::CamImageId ids[] = {AR::CV::CamImageId("left"), AR::CV::CamImageId("right")};
    const TrackerInterface::CamIdView view(ids, 2);
    ConfigNode typo;
    // The misspelt camera name is what makes this init fail. The rate of 3, logging frequency of 5
    // and tolerance flag all differ from the defaults, so any that survived would show up after
    // the next init.
    ASSERT_TRUE(typo.setFromXMLString(
        "<C><SyntheticTracker enabled=\"true\"/><Cropping><Crop cam_name=\"lefft\" cropT=\"8\"/></Cropping>"
        "<FrameSelectionConfig subSampleFrameRate=\"3\"/>"
        "<TrackerInterface loggingFrequency=\"5\" continuePastInputErrors=\"true\"/>"
        "<TriggerAssert failureType=\"C_ASSERT\" failureFrameNum=\"2\"/></C>"));
    HeadTracker front;
    EXPECT_FALSE(front.init(typo, calib, view, nullptr));
    ConfigNode fixed;
    ASSERT_TRUE(fixed.setFromXMLString(
        "<C><SyntheticTracker enabled=\"true\"/><Cropping><Crop cam_name=\"left\" cropT=\"8\"/></Cropping></C>"));
    // The same front object is used again, which is the point of the test.
    ASSERT_TRUE(front.init(fixed, calib, view, nullptr));
    // One crop, not two: the entry for the misspelt camera has to be gone and not merely joined by
    // the new one.
    EXPECT_EQ(front.getCropping().crops.size(), 1u);
    EXPECT_EQ(front.getFrameSelection().subSampleFrameRate, 1);
    EXPECT_EQ(front.getLoggingFrequency(), 1000);
    EXPECT_FALSE(front.getContinuePastInputErrors());
    ConfigNode none;
    ASSERT_TRUE(none.setFromXMLString("<C><SyntheticTracker enabled=\"true\"/></C>"));
    // A new init also replaces the settings of a successful one, so the crop for the left camera
    // disappears.
    ASSERT_TRUE(front.init(none, calib, view, nullptr));
    EXPECT_TRUE(front.getCropping().crops.empty());
}

} // namespace
