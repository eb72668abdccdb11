/*
 * Checks one camera's calibration state, its conversion to and from plain records, the origin and
 * version tag of a calibration, and the rig container that holds several cameras. Most cases build
 * cameras through one helper that runs init on a shared radial model, then convert, move or select
 * them and read back pose, intrinsics and rolling-shutter settings. Much misuse is reported
 * through the log while the call still returns, so a log capture has to exist before the call
 * whose message is checked. The matched texts are often pieces of assertion expressions, so
 * rewording such an assertion in the library makes these checks fail.
 */
#include "AR/CV/Camera/StereoCamera.h"

#include "../../../Common/test/LogCapture.h"
#include "TestCameraModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using AR::Common::Testing::LogCapture;

namespace {

using AR::CV::CalibrationInfo;
using AR::CV::CamImageId;
using FullCam = AR::CV::FullCamera<float>;
using Rig = AR::CV::FullStereoCameraCalibration<float>;
using SE3 = AR::Math::SE3<float>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;

CamModel::CameraModel<float> makeModel() { return AR::CV::Testing::makeRadialModel(); }

// The matrix is given row by row and turns x into y: (1, 0, 0) becomes (0, 1, 0). The translation
// t is applied after the rotation.
SE3 rotZ90(V3 t) {
    return SE3(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(0, -1, 0, 1, 0, 0, 0, 0, 1)), t);
}

// Runs the full init, so the result has conversion tables as well as a name. The defaults give an
// identity pose and no rolling shutter. A failed init is recorded by EXPECT_TRUE but does not stop
// the caller, which still receives the camera.
FullCam makeCamera(const char* name, const SE3& pose = SE3(), bool rs = false, float lineTime = 0) {
    FullCam cam{CamImageId(name)};
    // The four crop values all differ, so a conversion that swaps two of them is noticed: cropR
    // reads back as 2 and cropT as 3.
    const CaptureDetails cd{{4000, 3000}, 1, 2, 3, 4, 2, 2};
    EXPECT_TRUE(cam.init(makeModel(), pose, CamImageId(name), rs, lineTime, cd, 0.25));
    return cam;
}

TEST(CalibrationInfoTest, NamesVersionsAndTheDestructorLine) {
    // The capture is opened at INFO because the destructor line is looked for below; the inner
    // scopes end each object's life before the log is read.
    LogCapture log(AR::Common::Logger::INFO);
    { CalibrationInfo online(CalibrationInfo::ONLINE_CALIBRATION, 3); }
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_TRUE(log.contains("~CalibrationOrigin: origin=ONLINE_CALIB version=3"));
    {
        CalibrationInfo ext(CalibrationInfo::EXT_CALIB, 3);
        // The assertion about a version without online calibration only reports: the object is
        // still built and keeps version 3.
        EXPECT_EQ(ext.getVersion(), 3);
    }
    EXPECT_TRUE(log.contains("origin == CalibrationInfo::ONLINE_CALIBRATION || version == 0"));
    EXPECT_STREQ(CalibrationInfo::originName(CalibrationInfo::RECTIFICATION), "RECTIFICATION");
    // The cast makes a value that originName has no case for; the call must return and report it
    // through the assertion checked next.
    EXPECT_STREQ(CalibrationInfo::originName(CalibrationInfo::Origin(8)), "");
    EXPECT_TRUE(log.contains("0 && \"unhandled enum\""));

    // A default-constructed info must write no destructor line, even with the capture opened at
    // DEBUG.
    LogCapture quiet(AR::Common::Logger::DEBUG);
    { CalibrationInfo info; }
    EXPECT_FALSE(quiet.contains("~CalibrationOrigin"));
}

TEST(FullCameraTest, NewCameraState) {
    const FullCam unnamed;
    EXPECT_FALSE(unnamed.isInitialized());
    // A name alone makes a camera count as initialised, with no call to init. isInitialized
    // therefore says nothing about whether usable intrinsics were loaded.
    const FullCam named{CamImageId("left")};
    EXPECT_TRUE(named.isInitialized());
    EXPECT_EQ(named.getRSCorrector().velocities().size(), 1u);
    EXPECT_FALSE(named.getRSCorrector().rsCorrectionEnable);
    EXPECT_EQ(named.getDelta(), 0.0);
    EXPECT_TRUE(named.hasIntrinsics());
}

TEST(FullCameraTest, InitSetsRollingShutterAndPose) {
    FullCam cam = makeCamera("left", rotZ90(V3(1, 0, 0)), true, 2e-5f);
    // No argument of init carries the reference row; init sets it itself, and 240 is the result
    // for this model.
    EXPECT_EQ(cam.getRSCorrector().getReferenceRow(), 240.0f);
    EXPECT_EQ(cam.getRSCorrector().velocities().size(), 1u);
    EXPECT_TRUE(cam.getRSCorrector().rsCorrectionEnable);
    EXPECT_EQ(cam.getCaptureDetails().cropR, 2);
    EXPECT_EQ(cam.getDelta(), 0.25);
    // The inverse of 90 degrees about z with (1, 0, 0) is -90 degrees with (0, 1, 0).
    const SE3 inv = cam.getLocalToCamReference();
    EXPECT_NEAR(inv.rotation().matrix()(0, 1), 1, 1e-6);
    EXPECT_NEAR(inv.rotation().matrix()(1, 0), -1, 1e-6);
    EXPECT_NEAR(inv.translation()[0], 0, 1e-6);
    EXPECT_NEAR(inv.translation()[1], 1, 1e-6);

    // Invalid intrinsics: false, but the name is already the new one.
    FullCam other{CamImageId("a")};
    CamModel::CameraModel<float> bad = makeModel();
    // A zero focal length makes the model invalid, which is what drives init to return false
    // below.
    bad.mFocalLength[0] = 0;
    // Everything printed to stdout from here is held back until GetCapturedStdout, which has to
    // follow because googletest allows one such capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(other.init(bad, SE3(), CamImageId("b"), false, 0, CaptureDetails{}, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(other.getName(), "b");
}

TEST(FullCameraTest, ProjectionThroughThePose) {
    // The pose adds 1 to z, so a point's depth is its z plus 1. The two near points get depths
    // 0.0099 and 0.0101, which puts the smallest accepted depth between them.
    const FullCam cam = makeCamera("left", SE3(AR::Math::SO3<float>(), V3(0, 0, 1)));
    V2 pixel;
    EXPECT_FALSE(cam.projectCameraToDevicePix(V3(0, 0, -0.9901f), pixel)); // depth 0.0099
    EXPECT_TRUE(cam.projectCameraToDevicePix(V3(0, 0, -0.9899f), pixel));
    EXPECT_TRUE(cam.projectCameraToDevicePix(V3(0.1f, 0, 1), pixel));
    V2 direct;
    // The same point with the pose applied by hand: z = 1 + 1 = 2, x unchanged. Projecting through
    // the camera must give exactly the pixel that its intrinsics give on their own.
    ASSERT_TRUE(cam.getIntrinsics().tryProjectToPix(V3(0.1f, 0, 2), direct));
    EXPECT_EQ(pixel, direct);
}

TEST(FullCameraTest, MoveEmptiesTheSource) {
    FullCam a = makeCamera("left");
    FullCam b;
    b = std::move(a);
    // Reading the moved-from camera is intended here: its table and velocity list must be empty,
    // not merely unspecified.
    EXPECT_EQ(a.getIntrinsics().getDistortionTable().numSegments(), 0u);
    EXPECT_EQ(a.getRSCorrector().velocities().size(), 0u);
    EXPECT_GT(b.getIntrinsics().getDistortionTable().numSegments(), 0u);
    b.clearIntrinsics();
    // hasIntrinsics stays true after the tables are cleared, so it cannot be used to tell whether
    // conversions will work.
    EXPECT_TRUE(b.hasIntrinsics());
    EXPECT_EQ(b.getIntrinsics().getUndistortionTable().numSegments(), 0u);
    EXPECT_EQ(b.getName(), "left");
}

TEST(FullCameraTest, HashCoversThePose) {
    const FullCam a = makeCamera("left", SE3(AR::Math::SO3<float>(), V3(0.1f, 0, 0)));
    // nextafter moves x by the smallest possible float step, so the hash has to see every bit of
    // the translation and not a rounded value.
    const FullCam b = makeCamera("right", SE3(AR::Math::SO3<float>(), V3(std::nextafter(0.1f, 1.0f), 0, 0)));
    const unsigned long long seed = 0xcbf29ce484222325ULL;
    EXPECT_NE(a.getHash(seed), b.getHash(seed));
    // The pose bytes continue the intrinsics hash.
    float pose[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.1f, 0, 0};
    std::array<unsigned char, 48> bytes;
    memcpy(bytes.data(), pose, 48);
    // The expected value is built from the intrinsics hash and the pose bytes alone, so the camera
    // name and the rolling-shutter settings do not enter the hash.
    EXPECT_EQ(a.getHash(seed), AR::Common::fnv1(bytes, a.getIntrinsics().getHash(seed)));
}

// ---- remote-call records ---------------------------------------------------

TEST(CalibrationRecords, RoundTrip) {
    const AR::Math::SO3<float> r(AR::Math::Vector<float, 3>(0.2f, -0.4f, 0.1f));
    const FullCam cam = makeCamera("tracking_left", SE3(r, V3(0.05f, -0.01f, 0.002f)), true, 3e-5f);
    // An identity reference leaves the camera's own pose in the record unchanged by composition.
    const CameraCalibrationWQT rec = cam.toIdl(SE3());
    EXPECT_STREQ(rec.description, "tracking_left");
    EXPECT_EQ(rec.timestamp_row, 240);
    EXPECT_EQ(rec.capture_details.binningV, 2);

    FullCam back;
    back.setFromIdl(rec);
    EXPECT_EQ(back.getName(), "tracking_left");
    // Focal length and distortion coefficients must survive the round trip bit for bit. The pose
    // below gets a tolerance because its rotation is stored as a quaternion and has to be rebuilt
    // as a matrix.
    EXPECT_EQ(back.getIntrinsics().getOriginalFocalLength(), cam.getIntrinsics().getOriginalFocalLength());
    EXPECT_EQ(back.getIntrinsics().getRadialDistortionCoeffs(), cam.getIntrinsics().getRadialDistortionCoeffs());
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back.getCamReferenceToLocal().translation()[i], cam.getCamReferenceToLocal().translation()[i], 1e-7);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(back.getCamReferenceToLocal().rotation().matrix()(i, j), r.matrix()(i, j), 1e-6);
    }
    // 3e-5 s is 30000 ns. Dropping the fraction can lose up to 1 ns, so the tolerance is just
    // above 1e-9.
    EXPECT_NEAR(back.getRSCorrector().getLineTime(), 3e-5f, 1.01e-9); // whole nanoseconds
    EXPECT_TRUE(back.getRSCorrector().rsCorrectionEnable);
    EXPECT_EQ(back.getRSCorrector().getReferenceRow(), 240.0f);
    EXPECT_EQ(back.getCaptureDetails().cropT, 3);

    // The reference pose is composed in: relative to itself, the pose is the identity.
    const CameraCalibrationWQT self = cam.toIdl(cam.getCamReferenceToLocal());
    EXPECT_NEAR(self.extrinsic.orientation.w, 1, 1e-6);
    EXPECT_NEAR(self.extrinsic.position.x, 0, 1e-7);
}

TEST(CalibrationRecords, QuaternionBranchesAndNormalisation) {
    const FullCam id = makeCamera("a");
    const CameraCalibrationWQT rec = id.toIdl(SE3());
    // The identity must convert without any rounding, hence exact comparisons rather than
    // tolerances.
    EXPECT_EQ(rec.extrinsic.orientation.x, 0);
    EXPECT_EQ(rec.extrinsic.orientation.w, 1);
    EXPECT_EQ(rec.extrinsic.position.z, 0);

    // 180 degrees about x takes the second branch.
    const FullCam flipped = makeCamera("b", SE3(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(1, 0, 0, 0, -1, 0,
                                                                                                   0, 0, -1)),
                                                V3(0, 0, 0.1f)));
    const CameraCalibrationWQT f = flipped.toIdl(SE3());
    // The trace of this rotation is 1 - 1 - 1 = -1, so w = sqrt(1 + trace) / 2 is 0 and the other
    // parts cannot be found by dividing by it. The result has to come from the largest diagonal
    // element, here x.
    EXPECT_EQ(f.extrinsic.orientation.x, 1);
    EXPECT_EQ(f.extrinsic.orientation.y, 0);
    EXPECT_EQ(f.extrinsic.orientation.z, 0);
    EXPECT_EQ(f.extrinsic.orientation.w, 0);

    CameraCalibrationWQT scaled = rec;
    // The order is x, y, z, w. A quaternion of length 2 stands for the same rotation as one of
    // length 1, so reading it back must give the identity matrix.
    scaled.extrinsic.orientation = {0, 0, 0, 2};
    FullCam back;
    back.setFromIdl(scaled);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_FLOAT_EQ(back.getCamReferenceToLocal().rotation().matrix()(i, j), i == j ? 1.0f : 0.0f);
}

TEST(CalibrationRecords, LineTimeInNanoseconds) {
    // The float nearest to 2e-5 lies slightly below it, and the conversion drops the fraction of a
    // nanosecond, giving 19999. The double camera further down gives 20000 for the same line time.
    EXPECT_EQ(makeCamera("f", SE3(), true, 2e-5f).toIdl(SE3()).line_time, 19999);
    AR::Math::SE3<double> identity;
    AR::CV::FullCamera<double> d{CamImageId("d")};
    CamModel::CameraModel<double> m;
    m.mSize = {640, 480};
    m.mPrincipalPoint = {320, 240};
    m.mFocalLength = {400, 400};
    ASSERT_TRUE(d.init(m, identity, CamImageId("d"), true, 2e-5, CaptureDetails{}, 0));
    EXPECT_EQ(d.toIdl(identity).line_time, 20000);

    // line_time 0 keeps a camera's rolling-shutter settings.
    FullCam cam = makeCamera("g", SE3(), true, 3e-5f);
    // Three velocities differ from the single one that a camera gets by default, so a reset by
    // setFromIdl would show in the size check.
    cam.getRSCorrector().velocities().resize(3);
    CameraCalibrationWQT rec = cam.toIdl(SE3());
    rec.line_time = 0;
    // Row 100 must be ignored together with the zero line time; the camera keeps 240.
    rec.timestamp_row = 100;
    cam.setFromIdl(rec);
    EXPECT_EQ(cam.getRSCorrector().getLineTime(), 3e-5f);
    EXPECT_EQ(cam.getRSCorrector().getReferenceRow(), 240.0f);
    EXPECT_EQ(cam.getRSCorrector().velocities().size(), 3u);

    FullCam global = makeCamera("h");
    rec.line_time = 20000;
    // A positive line time switches correction on for a camera that had none. 20000 ns become 2e-5
    // s, and the reference row now comes from the record, unlike in the case above.
    global.setFromIdl(rec);
    EXPECT_TRUE(global.getRSCorrector().rsCorrectionEnable);
    EXPECT_NEAR(global.getRSCorrector().getLineTime(), 2e-5f, 1e-12);
    EXPECT_EQ(global.getRSCorrector().getReferenceRow(), 100.0f);
    EXPECT_EQ(global.getRSCorrector().velocities().size(), 1u);
}

// A negative line time would wrap to some 585 years per row; it is refused
// and the camera keeps its rolling-shutter settings.
TEST(CalibrationRecords, NegativeLineTimeIsRefused) {
    FullCam cam = makeCamera("g", SE3(), true, 3e-5f);
    CameraCalibrationWQT rec = cam.toIdl(SE3());
    // The row differs from the camera's 240, so a refusal that still took over part of the record
    // would be caught.
    rec.timestamp_row = 100;
    // Covers the value next to zero, an ordinary negative one, and the int64 minimum, which has no
    // positive counterpart and so cannot simply be negated.
    for (const int64_t lineTime : {int64_t(-1), int64_t(-20000), std::numeric_limits<int64_t>::min()}) {
        rec.line_time = lineTime;
        LogCapture log(AR::Common::Logger::ERROR);
        cam.setFromIdl(rec);
        EXPECT_TRUE(log.contains("line_time")) << lineTime;
        EXPECT_EQ(cam.getRSCorrector().getLineTime(), 3e-5f) << lineTime;
        EXPECT_EQ(cam.getRSCorrector().getReferenceRow(), 240.0f) << lineTime;
        EXPECT_TRUE(cam.getRSCorrector().rsCorrectionEnable);
    }
    FullCam global = makeCamera("h");
    rec.line_time = -5;
    global.setFromIdl(rec);
    // Refusing the value must also leave correction off in a camera that never had it.
    EXPECT_FALSE(global.getRSCorrector().rsCorrectionEnable);
    EXPECT_EQ(global.getRSCorrector().getLineTime(), 0.0f);
}

// A zero quaternion has no rotation: the record's pose is refused and the
// camera keeps the one it had instead of becoming NaN.
TEST(CalibrationRecords, ZeroOrientationKeepsThePose) {
    const SE3 pose = rotZ90(V3(0.1f, 0.2f, 0.3f));
    FullCam cam = makeCamera("z", pose);
    CameraCalibrationWQT rec = cam.toIdl(SE3());
    rec.extrinsic.orientation = {0, 0, 0, 0};
    // The position is valid by itself but must be dropped along with the orientation: a pose is
    // taken whole or not at all.
    rec.extrinsic.position = {5, 6, 7};
    rec.intrinsics.focal_length[0] = 410;
    LogCapture log(AR::Common::Logger::ERROR);
    testing::internal::CaptureStdout();
    cam.setFromIdl(rec);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("orientation"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cam.getCamReferenceToLocal().translation()[i], pose.translation()[i]);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(cam.getCamReferenceToLocal().rotation().matrix()(i, j), pose.rotation().matrix()(i, j));
    }
    // The rest of the record is still taken.
    EXPECT_EQ(cam.getIntrinsics().getOriginalFocalLength()[0], 410.0f);
    // A NaN in the pose would spread into the pixel, so a finite projection confirms that the old
    // pose is the one in use.
    V2 pixel;
    EXPECT_TRUE(cam.projectCameraToDevicePix(V3(0, 0, 1), pixel));
    EXPECT_TRUE(std::isfinite(pixel[0]) && std::isfinite(pixel[1]));
}

TEST(CalibrationRecords, RigFromRecords) {
    std::vector<CameraCalibrationWQT> records;
    for (const char* name : {"left", "right", "top"})
        records.push_back(makeCamera(name, SE3(AR::Math::SO3<float>(), V3(0.1f, 0, 0))).toIdl(SE3()));
    Rig rig(CalibrationInfo{});
    // The rig begins with two cameras and then receives three records. A differing count on a rig
    // that is not empty is reported, yet the conversion goes on and replaces the cameras.
    rig.setupEmptyCalibrationWithDefaultIds(2);
    LogCapture log(AR::Common::Logger::ERROR);
    rig.setFromIdl(AR::Common::ArrayView<const CameraCalibrationWQT>(records.data(), 3u),
                   CalibrationInfo(CalibrationInfo::API));
    EXPECT_TRUE(log.contains("this->empty()"));
    ASSERT_EQ(rig.size(), 3u);
    EXPECT_EQ(rig[0].getName(), "left");
    EXPECT_EQ(rig[2].getName(), "top");
    EXPECT_EQ(rig.getInfo().getOrigin(), CalibrationInfo::API);
    V2 pixel;
    EXPECT_TRUE(rig[1].projectCameraToDevicePix(V3(0, 0, 1), pixel));

    // Same count: converted in place, no assertion.
    log.clear();
    // Swapping the first and last records shows that an in-place conversion really rereads each
    // one: slot 0 changes from "left" to "top".
    std::swap(records[0], records[2]);
    rig.setFromIdl(AR::Common::ArrayView<const CameraCalibrationWQT>(records.data(), 3u),
                   CalibrationInfo(CalibrationInfo::API));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_EQ(rig[0].getName(), "top");

    // Seven records do not fit: refused, the rig is left alone.
    std::vector<CameraCalibrationWQT> seven(7, records[0]);
    // MAP_LOAD differs from the API origin already stored, so the last check would notice a
    // refused call that still overwrote the info.
    rig.setFromIdl(AR::Common::ArrayView<const CameraCalibrationWQT>(seven.data(), 7u),
                   CalibrationInfo(CalibrationInfo::MAP_LOAD));
    EXPECT_TRUE(log.contains("new_size<=MAX_SIZE"));
    EXPECT_EQ(rig.size(), 3u);
    EXPECT_EQ(rig.getInfo().getOrigin(), CalibrationInfo::API);
}

TEST(CalibrationRecords, FailedIntrinsicsLeaveACameraThatRefusesConversions) {
    // The record carries its limits, so no range set-up stands between the values and the tables.
    for (const double fx : {-1.0, double(NAN), double(INFINITY)}) {
        CameraCalibrationWQT rec = makeCamera("x").toIdl(SE3());
        rec.intrinsics.focal_length[0] = fx;
        // The camera is valid before the update. Unlike a bad pose, bad intrinsics do not leave
        // the old ones in use: projection must refuse afterwards.
        FullCam cam = makeCamera("x");
        LogCapture log(AR::Common::Logger::ERROR);
        testing::internal::CaptureStdout();
        cam.setFromIdl(rec);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.contains("AR_ASSERT result")) << fx;
        V2 pixel;
        EXPECT_FALSE(cam.projectCameraToDevicePix(V3(0, 0, 1), pixel)) << fx;
    }
}

// ---- rig container ---------------------------------------------------------

Rig leftRight() {
    Rig rig(CalibrationInfo{});
    // The slots have to exist before they are assigned through the index operator.
    rig.resize(2);
    rig[0] = makeCamera("left");
    rig[1] = makeCamera("right", SE3(AR::Math::SO3<float>(), V3(0.1f, 0, 0)));
    rig.setDeviceUID("dev-1");
    return rig;
}

TEST(RigContainer, EmptyRig) {
    LogCapture log(AR::Common::Logger::ERROR);
    const Rig rig{CalibrationInfo(CalibrationInfo::UNIT_TEST)};
    EXPECT_FALSE(rig.isInitialized());
    EXPECT_TRUE(rig.getCamIds().empty());
    const Rig copy = rig.clone();
    EXPECT_TRUE(copy.empty());
    // Cloning carries the calibration info over even when there are no cameras to copy.
    EXPECT_EQ(copy.getInfo().getOrigin(), CalibrationInfo::UNIT_TEST);
    // An unknown name is reported in the log instead of stopping the program; the returned value
    // is not examined.
    rig[CamImageId("left")];
    EXPECT_TRUE(log.contains("camId left not found in FullStereoCameraCalibration"));
}

TEST(RigContainer, SelectionKeepsTheRigOrder) {
    const Rig rig = leftRight();
    // The names are asked for in the reverse of the rig's order, yet the selection comes back with
    // "left" first. Callers must not match results to their request by position.
    const CamImageId rl[] = {CamImageId("right"), CamImageId("left")};
    const Rig both = rig.selectCameras(Rig::CamIds(rl, 2u));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].getName(), "left");
    EXPECT_EQ(both.getDeviceUID(), "dev-1");

    LogCapture log(AR::Common::Logger::ERROR);
    // "top" is not in the rig, so one camera is found for two names. The mismatch is reported and
    // the partial selection is still returned.
    const CamImageId rt[] = {CamImageId("right"), CamImageId("top")};
    const Rig one = rig.selectCameras(Rig::CamIds(rt, 2u));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].getName(), "right");
    EXPECT_TRUE(log.contains("camIds.empty() || cameraSubset.size() == camIds.size()"));
    EXPECT_EQ(rig.selectCameras(CamImageId("right")).size(), 1u);
    EXPECT_EQ(rig[CamImageId("right")].getCamReferenceToLocal().translation()[0], 0.1f);
}

TEST(RigContainer, SetupsAndIdentifiers) {
    Rig rig(CalibrationInfo{});
    rig.setupEmptyCalibrationWithDefaultIds(3);
    ASSERT_EQ(rig.size(), 3u);
    // Default names count from 0, so the third camera ends in 2.
    EXPECT_EQ(rig[2].getName(), "default_cam_2");
    EXPECT_TRUE(rig.isInitialized());

    Rig ab(CalibrationInfo{});
    const CamImageId names[] = {CamImageId("a"), CamImageId("b")};
    ab.trySetupEmptyCalibration(Rig::CamIds(names, 2u));
    ASSERT_EQ(ab.size(), 2u);
    EXPECT_EQ(ab[1].getName(), "b");

    Rig ac(CalibrationInfo{});
    const CamImageId other[] = {CamImageId("a"), CamImageId("c")};
    ac.trySetupEmptyCalibration(Rig::CamIds(other, 2u));
    LogCapture log(AR::Common::Logger::ERROR);
    // The rig already holds "a" and "c". Of the requested names only "b" is absent, hence exactly
    // one assertion, and no camera is added.
    ac.trySetupEmptyCalibration(Rig::CamIds(names, 2u));
    EXPECT_EQ(log.count("AR_ASSERT std::find_if"), 1u);
    EXPECT_EQ(ac.size(), 2u);

    const Rig clone = ab.clone();
    EXPECT_EQ(clone.getCamIds()[1], CamImageId("b"));
    // Different addresses show that the clone keeps its own identifier storage and does not point
    // into the source rig.
    EXPECT_NE(clone.getCamIds().data(), ab.getCamIds().data());

    log.clear();
    Rig big(CalibrationInfo{});
    big.setupEmptyCalibrationWithDefaultIds(7);
    EXPECT_TRUE(log.contains("new_size<=MAX_SIZE"));
    // A size above the capacity is refused outright rather than cut down to what fits.
    EXPECT_TRUE(big.empty());
}

TEST(RigContainer, IdentifierCacheFollowsTheCameras) {
    Rig rig = leftRight();
    // Asking once with two cameras makes the identifiers exist before the rig grows; the later
    // call must not hand back that older list.
    EXPECT_EQ(rig.getCamIds().size(), 2u);
    rig.resize(3);
    rig[2] = makeCamera("top");
    LogCapture log(AR::Common::Logger::ERROR);
    const auto ids = rig.getCamIds();
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[2], CamImageId("top"));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(RigContainer, NoCameraIdsProvided) {
    // A single default name is enough for the whole list to count as not provided, even beside a
    // real one. An empty list counts the same way.
    const CamImageId leftDefault[] = {CamImageId("left"), CamImageId::makeDefaultId(1)};
    // The bare prefix without a number is an ordinary name, not a default one.
    const CamImageId shortName[] = {CamImageId("default_cam")};
    const CamImageId named[] = {CamImageId("left"), CamImageId("right")};
    EXPECT_TRUE(Rig::noCameraIdsProvided(Rig::CamIds()));
    EXPECT_TRUE(Rig::noCameraIdsProvided(Rig::CamIds(leftDefault, 2u)));
    EXPECT_FALSE(Rig::noCameraIdsProvided(Rig::CamIds(shortName, 1u)));
    EXPECT_FALSE(Rig::noCameraIdsProvided(Rig::CamIds(named, 2u)));
}

} // namespace
