/*
 * Checks a tracker whose pose comes from XML attributes and elapsed time instead of sensor data.
 * make() wraps the attributes in a config node and builds the tracker. The first stamp the tracker
 * is given, through getTranslation or cameraUpdate, starts its clock, and later translations
 * depend on the distance from that stamp. A test must therefore spend one call on starting the
 * clock before it can expect a moved pose, and a case with another start needs a new tracker.
 * Rotations are compared with kStored, either as it stands or after enforcedInDouble.
 */
#include "SyntheticTracker/TrackerCore.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

using AR::Common::Testing::LogCapture;
using SyntheticTracker::TrackerCore;

namespace {

// Row-major rotation expected from a default configuration. Its rows are only nearly of unit
// length and at right angles, which is why the camera pose and the IMU pose are compared with
// different values below.
constexpr double kStored[9] = {0.0160889626, 0.987026036, -0.15975225, -0.993002474, 0.034467876,
                               0.11295189,   0.116992772, 0.156817093, 0.98067379};

std::unique_ptr<TrackerCore> make(const std::string& attributes, LogCapture* log = nullptr) {
    AR::Common::ConfigNode root;
    // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(root.setFromXMLString(("<root><SyntheticTracker " + attributes + "/></root>").c_str()));
    // Clearing after the XML is parsed leaves just the constructor's lines for the caller to
    // inspect.
    if (log)
        log->clear();
    return std::make_unique<TrackerCore>(root);
}

// The camera pose's rotation: one step R - (R R^T - I) R / 2, in double.
void enforcedInDouble(double out[9]) {
    // Half the deviation of R R^T from the identity. Element (i, j) comes from the dot product of
    // rows i and j, so the diagonal holds length errors and the rest angle errors. A row of length
    // 1.001 gives 0.5 * (1.002001 - 1), about 0.001.
    double e[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d += kStored[3 * i + k] * kStored[3 * j + k];
            e[3 * i + j] = 0.5 * (d - (i == j ? 1.0 : 0.0));
        }
    // Subtracting e R removes the error to first order: a length of 1.001 becomes about 0.9999985.
    // One step is enough only for a matrix already close to a rotation.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d += e[3 * i + k] * kStored[3 * k + j];
            out[3 * i + j] = kStored[3 * i + j] - d;
        }
}

} // namespace

TEST(SyntheticTracker, ConstantModeStartsAfterFiveSeconds) {
    auto t = make("x=\"1\" y=\"2\" z=\"3\"");
    // A start other than zero shows that time is counted from the first call and not from stamp 0.
    const int64_t t0 = 777;
    struct {
        // Nanoseconds after t0. The delay ends strictly after 5 s: 5000000000 still gives zero,
        // one nanosecond more gives (1, 2, 3). The last row then goes back in time and expects
        // zero again, so having once started is not remembered.
        int64_t d;
        float x, y, z;
    } table[] = {
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {5000000000, 0, 0, 0},
        {5000000001, 1, 2, 3},
        {-7000000000, 0, 0, 0},
    };
    EXPECT_EQ(t->getTranslation(t0)[0], 0.0f);  // starts the clock
    for (const auto& row : table) {
        const AR::Math::Vec3F v = t->getTranslation(t0 + row.d);
        EXPECT_EQ(v[0], row.x) << row.d;
        EXPECT_EQ(v[1], row.y) << row.d;
        EXPECT_EQ(v[2], row.z) << row.d;
    }
}

// With time-stamp validation off the stamps are whatever the caller sends: a
// step too large for 64 bits counts as far ahead or far behind, never wraps.
TEST(SyntheticTracker, ExtremeStepsSaturate) {
    // From -5 to INT64_MAX the true step is 2^63 + 4; wrapped to 64 bits it would be negative and
    // give zero instead of (1, 2, 3).
    struct {
        int64_t first, later;
        bool configured;  // (x, y, z) rather than zero
    } table[] = {
        {1, INT64_MIN, false},
        {-5, INT64_MAX, true},
        {INT64_MIN, INT64_MAX, true},
        {INT64_MAX, INT64_MIN, false},
    };
    for (const auto& row : table) {
        auto t = make("x=\"1\" y=\"2\" z=\"3\"");
        t->getTranslation(row.first);
        const AR::Math::Vec3F v = t->getTranslation(row.later);
        EXPECT_EQ(v[0], row.configured ? 1.0f : 0.0f) << row.first << " " << row.later;
        EXPECT_EQ(v[2], row.configured ? 3.0f : 0.0f) << row.first << " " << row.later;
    }
    // Only the range is checked for a saturated step: base 0.5 plus or minus the default amplitude
    // 1. A NaN would fail too, because its comparisons are false.
    auto sine = make("mode=\"sine\" y=\"0.5\"");
    sine->getTranslation(INT64_MAX);
    const float y = sine->getTranslation(INT64_MIN)[1];
    EXPECT_TRUE(y >= -0.5f && y <= 1.5f) << y;
}

TEST(SyntheticTracker, DefaultTranslationIsHalfAMetre) {
    auto t = make("");
    t->getTranslation(1);
    const AR::Math::Vec3F v = t->getTranslation(1 + 5000000001);
    EXPECT_EQ(v[0], 0.5f);
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_EQ(v[2], 0.5f);
}

TEST(SyntheticTracker, SineModeOscillatesTheHeight) {
    auto t = make("mode=\"cosine_wave\" amplitude=\"2\" frequency=\"3\" x=\"1\" y=\"0.25\" z=\"-1\"");
    const int64_t t0 = 1000;
    // The call that starts the clock returns 0, although the formula gives the base 0.25 at s = 0;
    // one nanosecond later the base is already expected.
    EXPECT_EQ(t->getTranslation(t0)[1], 0.0f);
    for (int64_t d : {int64_t(1), int64_t(250000000), int64_t(1570796327), int64_t(9000000000)}) {
        const AR::Math::Vec3F v = t->getTranslation(t0 + d);
        const double s = double(d) / 1e9;
        EXPECT_NEAR(v[1], 0.25 + 2.0 * std::sin(3.0 * s), 1e-5) << d;
        EXPECT_EQ(v[0], 1.0f);  // no start delay in this mode
        EXPECT_EQ(v[2], -1.0f);
    }
    // With amplitude and frequency left at 1 the peak comes at pi/2 s, so frequency is in radians
    // per second and the height is 0.5 + 1.
    auto unit = make("mode=\"sine\" y=\"0.5\"");
    unit->getTranslation(0);
    EXPECT_NEAR(unit->getTranslation(1570796327)[1], 1.5f, 1e-6);  // pi/2 s to the nanosecond
}

TEST(SyntheticTracker, ModeTextIsCaseSensitive) {
    auto t = make("mode=\"Sine\" y=\"0.5\"");
    t->getTranslation(0);
    EXPECT_EQ(t->getTranslation(1570796327)[1], 0.0f) << "constant mode: still within 5 s";
}

TEST(SyntheticTracker, MalformedKeyLeavesIdentityAndZero) {
    // One unreadable value drops the defaults as well: x and z stay 0 after 9 s instead of
    // reaching 0.5, and the rotation is the identity instead of kStored.
    struct {
        const char* attributes;
        bool sinusoidal;
    } table[] = {
        {"y=\"high\"", false},
        {"mode=\"sine\" amplitude=\"big\"", true},
    };
    for (const auto& row : table) {
        LogCapture log;
        auto t = make(row.attributes, &log);
        EXPECT_FALSE(log.contains("Configured a")) << row.attributes;
        VIO::CamImageMap images;
        VIO::TrackingStatus status;
        EXPECT_TRUE(t->cameraUpdate(images, status));  // empty map: stamp -1 starts the clock
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(status.pose.rotation().matrix()(i / 3, i % 3), i % 4 == 0 ? 1.0f : 0.0f) << row.attributes;
        t->getTranslation(1);
        // Elapsed since stamp -1 is 9000000002 ns, past the constant mode's delay and near enough
        // to 9 s for the tolerance below.
        const AR::Math::Vec3F v = t->getTranslation(1 + 9000000000);
        if (row.sinusoidal) {
            EXPECT_NEAR(v[1], std::sin(9.0), 1e-5);  // the mode stays; base 0, amplitude 1, frequency 1
        } else {
            EXPECT_EQ(v[1], 0.0f);
        }
        EXPECT_EQ(v[0], 0.0f);
        EXPECT_EQ(v[2], 0.0f);
    }
}

TEST(SyntheticTracker, CameraPoseOrthonormalisedImuPoseAsStored) {
    LogCapture log;
    auto t = make("", &log);
    EXPECT_TRUE(log.contains("Configured a constant pose synthetic tracker"));
    double expected[9];
    enforcedInDouble(expected);

    AR::CV::Image8 image(AR::Math::Vec2I(4, 4), static_cast<unsigned char>(0));
    image.setCamId(AR::CV::CamImageId("left"));
    image.setDataTimestamp(100);
    VIO::CamImageMap images;
    images.addImage(&image);
    VIO::TrackingStatus status;
    // Preset failure bits, so that the zero expected below proves cameraUpdate clears them.
    status.quality.failStatus.bits = 0x1ff;
    EXPECT_TRUE(t->cameraUpdate(images, status));
    EXPECT_TRUE(status.quality.pose_valid);
    EXPECT_EQ(status.quality.failStatus.bits, 0u);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(status.pose.rotation().matrix()(i / 3, i % 3), expected[i], 2e-7) << i;

    TrackerInterface::Measurement gyro, accel;
    // The image's stamp 100 started the clock, so the gyro is 6 s in and the 0.5 offset applies.
    // Using the accelerometer's stamp would give a step of -99 ns and a zero translation.
    gyro.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(100 + 6000000000ull);
    accel.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(1);  // ignored
    VIO::HRpose pose;
    // A marker value: imuUpdate must leave the prediction coefficients as the caller set them.
    pose.DLPosePredCoeffs[3] = 4.0f;
    EXPECT_TRUE(t->imuUpdate(gyro, accel, pose));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(pose.Rsb.matrix()(i / 3, i % 3), float(kStored[i])) << i;
    EXPECT_EQ(pose.Tsb[0], 0.5f);
    EXPECT_EQ(pose.DLPosePredCoeffs[3], 4.0f);
}

TEST(SyntheticTracker, InterfaceDefaultsForTheRest) {
    auto t = make("");
    EXPECT_EQ(t->addAnchor(AR::Math::SE3<float>()), AR::Common::UUID::nilUUID);
    EXPECT_FALSE(t->removeAnchor(AR::Common::UUID::nilUUID));
    EXPECT_TRUE(t->getAnchorData().empty());
    VIO::PointCloud cloud;
    // Preset so that the check below shows the call keeps the caller's revision.
    cloud.revision = 9;
    EXPECT_TRUE(t->getPointCloud(cloud));
    EXPECT_EQ(cloud.revision, 9);
    EXPECT_EQ(cloud.numPoints, 0u);
    VIO::DebugDataBuffer debug;
    EXPECT_EQ(t->writeDebugData(debug), 0);
    VIO::TrackingStatus::TrackingQuality q;
    q.pose_valid = true;
    q.failStatus.bits = 0x21;
    EXPECT_TRUE(t->suspendTracking(q));
    EXPECT_TRUE(t->resumeTracking(q));
    EXPECT_TRUE(q.pose_valid);
    EXPECT_EQ(q.failStatus.bits, 0x21u);
    EXPECT_FALSE(t->isTrackingSuspended());
    AR::Common::ConfigNode root;
    EXPECT_FALSE(t->init(root, VIO::CalibrationResult(), TrackerInterface::CamIdView(), nullptr));
}
