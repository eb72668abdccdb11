// The Tracker 3.5 back-end with the mapper's online camera calibration through
// the remote-call surface, on the generator's default motion (12 s, noisy,
// frame-stepped mapper): with the device's own cameras the calibration keeps
// them, for a radial-only rig (the analytic derivatives) and one with
// tangential distortion (the automatic differentiation); and it corrects
// both from a device XML that is wrong on purpose. Truth is the generator's
// rig and trajectory.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

#include "AR/Common/Logger.h"
#include "AR/Replay/Replay.h"
#include "AR/SceneGen/Metrics.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

using EntryTesting::RemoteFeeder;
using AR::Replay::MapCounts;

// The device's cameras with distortion: radial only, or with tangential terms.
AR::SceneGen::SequenceConfig distortedSequence(bool tangential) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(12.0);
    c.rig.k1 = -0.05;
    c.rig.k2 = 0.01;
    if (tangential) {
        c.rig.p1 = 0.002;
        c.rig.p2 = -0.001;
    }
    return c;
}

// The errors of a device XML that is wrong on purpose: cam0's focal length
// 2 % long and its principal point 4 px to the right, cam1 turned by 0.3
// degrees about its own y axis.
bool wrongDevice(const AR::SceneGen::SequenceConfig& c, std::string& xml) {
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    if (!AR::SceneGen::makeRig(c.rig, rig)) return false;
    AR::SceneGen::CameraError focal;
    focal.focalScale = 1.02;
    focal.cx = 4.0;
    AR::SceneGen::CameraError turn;
    turn.rotation = AR::SceneGen::Vec3(0.0, 0.3 * M_PI / 180.0, 0.0);
    if (!AR::SceneGen::perturbRig(rig, 0, focal) || !AR::SceneGen::perturbRig(rig, 1, turn)) return false;
    xml = AR::SceneGen::deviceXml(rig, c.rig.bodyToCam0);
    return true;
}

struct Outcome {
    size_t frames = 0, valid = 0;
    bool evaluated = false;
    double ate = 0.0;
    bool logged = false;
    MapCounts map;
};

Outcome run(const AR::SceneGen::SequenceConfig& c, const std::string& deviceXml, bool calibration) {
    AR::Common::Testing::TempDir dir;
    AR::Common::Testing::InFolder inside(dir.path());
    MappingScenarios::QuietLibrary quiet;
    const std::string config = MappingScenarios::steppedTracker35Config(
        false, "<Logging logToJSON=\"true\" JSONfilename=\"" + dir.file("run.json") + "\"/>", calibration);
    VIO::EndToEnd::Run r;
    {
        RemoteFeeder feeder(r);
        EXPECT_EQ(feeder.init(config, deviceXml), 1);
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    Outcome o;
    o.frames = r.frames.size();
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(r, 0);
    o.valid = f.validFrames;
    o.evaluated = f.trajectoryOk;
    o.ate = f.trajectory.ateRmse;
    o.logged = AR::Replay::readMapperLog(dir.file("runMapper.json"), o.map);
    return o;
}

// How far a camera the mapper left is from the generator's: focal length
// (relative), principal point (px) and the rotation against the reference
// (degrees).
struct CameraErrors {
    double focal = HUGE_VAL, principal = HUGE_VAL, rotation = HUGE_VAL;
};

CameraErrors errorsOf(const MapCounts::Camera& k, const AR::SceneGen::Rig& truth, uint32_t i) {
    const CamModel::CameraModel<double>& m = truth[i].getIntrinsics().getCamModel();
    CameraErrors e;
    e.focal = std::fabs(k.fx / m.mFocalLength[0] - 1.0);
    e.principal = std::hypot(k.cx - m.mPrincipalPoint[0], k.cy - m.mPrincipalPoint[1]);
    const AR::SceneGen::Mat3 R = AR::Math::SO3<double>::exp(AR::SceneGen::Vec3(k.r[0], k.r[1], k.r[2])).matrix();
    e.rotation = MappingScenarios::angleBetween(R, truth[i].getCamReferenceToLocal().rotation().matrix()) * 180.0 / M_PI;
    return e;
}

// The worst of the rig's cameras.
CameraErrors worst(const Outcome& o, const AR::SceneGen::Rig& truth) {
    CameraErrors w{0.0, 0.0, 0.0};
    if (o.map.camerasAfter.size() != truth.size()) return CameraErrors();
    for (uint32_t i = 0; i < truth.size(); ++i) {
        const CameraErrors e = errorsOf(o.map.camerasAfter[i], truth, i);
        w.focal = std::max(w.focal, e.focal);
        w.principal = std::max(w.principal, e.principal);
        w.rotation = std::max(w.rotation, e.rotation);
    }
    return w;
}

void print(const char* what, const Outcome& o, const AR::SceneGen::Rig& truth) {
    std::printf("%s: %zu/%zu valid, ATE %.4f m", what, o.valid, o.frames, o.ate);
    for (uint32_t i = 0; i < o.map.camerasAfter.size() && i < truth.size(); ++i) {
        const CameraErrors e = errorsOf(o.map.camerasAfter[i], truth, i);
        std::printf("; %s f %.3f %% c %.2f px r %.3f deg", o.map.camerasAfter[i].name.c_str(), 100.0 * e.focal,
                    e.principal, e.rotation);
    }
    std::printf("\n");
}

struct Runs {
    AR::SceneGen::Rig truth{AR::CV::CalibrationInfo()};
    Outcome on, off;
};

// The sequence with the device's own XML or the wrong one, calibration
// on and off, on the mapper's frame-stepped configuration.
void runBoth(bool tangential, bool wrongXml, Runs& r) {
    const AR::SceneGen::SequenceConfig c = distortedSequence(tangential);
    ASSERT_TRUE(AR::SceneGen::makeRig(c.rig, r.truth));
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    std::string xml = device.xml;
    if (wrongXml) {
        ASSERT_TRUE(wrongDevice(c, xml));
    }
    r.on = run(c, xml, true);
    print("calibration on", r.on, r.truth);
    r.off = run(c, xml, false);
    print("calibration off", r.off, r.truth);
    for (const Outcome* o : {&r.on, &r.off}) {
        ASSERT_TRUE(o->evaluated);
        ASSERT_TRUE(o->logged) << "no mapper log";
        // With the wrong cameras the map points' pose and the IMU's prediction
        // part beyond the pose gate on a few frames (4 to 7 of 360), and the
        // calibration's write-back moves the pose once: those are not valid.
        if (wrongXml)
            EXPECT_GE(o->valid, o->frames - o->frames / 40);
        else
            EXPECT_EQ(o->valid, o->frames - MappingScenarios::kTracker35StartFramesNotValid);
    }
}

// One scenario: the rig, the device XML, and the bounds from the generator's
// truth that the cameras the mapper left must keep (measured in brackets), and
// the run's ATE against the same run with the calibration off.
struct Scenario {
    const char* name;
    bool tangential, wrongXml;
    double focal, principal, rotation; // relative, px, degrees
    double ateOverOff;                 // the ATE with it on below this times the ATE with it off
    // The ATE with it off, in m: frames whose pose and the IMU's prediction
    // part only somewhat (the wrong cameras) are fused, not taken as a
    // refuted prediction's new state (which cost the radial rig 56 mm).
    double ateOff;
};

const Scenario kScenarios[] = {
    // The device's own cameras are kept: the runs once the keyframes have
    // moved gain less of their median than noise can give, so nothing is
    // written back and the poses are those of the run with it off (1.0 mm).
    // Taken, such a candidate moves the focal lengths 0.12 % and the
    // principal points 0.3 px; the bounds are far below that.
    {"RadialRigKeepsTheDevicesCameras", false, false, 0.0005, 0.2, 0.01, 1.2, 0.002},
    // The same for a rig with tangential distortion: 1.3 mm either way.
    {"TangentialRigKeepsTheDevicesCameras", true, false, 0.0005, 0.2, 0.01, 1.2, 0.002},
    // A device XML whose cam0 focal length is 2 % long and principal point
    // 4 px out, and whose cam1 is turned by 0.3 degrees, is corrected to the
    // bounds the calibration is for, and the poses end nearer the truth
    // (0.03 %, 0.4 px, 0.012 degrees; 39.5 mm against 40.1 mm).
    {"RadialRigCorrectsAWrongDeviceXml", false, true, 0.003, 1.0, 0.05, 1.0, 0.045},
    // The same wrong XML on the rig with tangential distortion (0.09 %,
    // 0.5 px, 0.022 degrees; 13 mm against 17 mm).
    {"TangentialRigCorrectsAWrongDeviceXml", true, true, 0.003, 1.0, 0.05, 1.0, 0.02},
};

class OnlineCalibrationScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(OnlineCalibrationScenarios, CamerasEndNearTheTruth) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "two 12 s runs: the plain build's";
    const Scenario& s = GetParam();
    Runs r;
    runBoth(s.tangential, s.wrongXml, r);
    const CameraErrors e = worst(r.on, r.truth);
    EXPECT_LT(e.focal, s.focal);
    EXPECT_LT(e.principal, s.principal);
    EXPECT_LT(e.rotation, s.rotation);
    EXPECT_LT(r.on.ate, s.ateOverOff * r.off.ate);
    EXPECT_LT(r.off.ate, s.ateOff);
}

INSTANTIATE_TEST_SUITE_P(DefaultMotion, OnlineCalibrationScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

} // namespace
