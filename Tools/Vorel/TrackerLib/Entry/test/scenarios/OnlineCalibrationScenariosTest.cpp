// The Tracker 3.5 back-end with the mapper's online camera calibration through
// the remote-call surface, on the generator's default motion (12 s, noisy,
// frame-stepped mapper): with the device's own cameras the calibration runs,
// judges every rig it fits no better than the device's and writes nothing
// back, for a radial-only rig (the analytic derivatives) and one with
// tangential distortion (the automatic differentiation); from a device XML
// that is wrong on purpose it corrects focal length, principal point and
// rotation on both rigs, and the radial terms on the radial-only rig; and on
// a 20 Hz walk whose map lags it keeps the device's cameras too. What the
// calibration did is read from its own lines; truth is the generator's rig
// and trajectory.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"
#include "ScenarioDigest.h"

#include "AR/Common/LogFilter.h"
#include "AR/Common/Logger.h"
#include "AR/Replay/Replay.h"
#include "AR/SceneGen/Metrics.h"
#include "FileMap/FMapData.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "dsp_sdk_test.h"
#include "mapsvcCmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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

// What the device XML gets wrong.
enum class Xml {
    Own,
    // cam0's focal length 2 % long and its principal point 4 px to the right,
    // cam1 turned by 0.3 degrees about its own y axis.
    WrongFocalAndTurn,
    // Both cameras' radial terms: k1 -0.01 and k2 -0.01 for -0.05 and 0.01,
    // pixels up to 7.7 px from where the lens puts them. Setting them right
    // takes k1 and k2 in opposite directions.
    WrongRadial,
};

bool deviceXmlOf(const AR::SceneGen::SequenceConfig& c, Xml kind, std::string& xml) {
    AR::SceneGen::RigConfig config = c.rig;
    if (kind == Xml::WrongRadial) {
        config.k1 = -0.01;
        config.k2 = -0.01;
    }
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    if (!AR::SceneGen::makeRig(config, rig)) return false;
    if (kind == Xml::WrongFocalAndTurn) {
        AR::SceneGen::CameraError focal;
        focal.focalScale = 1.02;
        focal.cx = 4.0;
        AR::SceneGen::CameraError turn;
        turn.rotation = AR::SceneGen::Vec3(0.0, 0.3 * M_PI / 180.0, 0.0);
        if (!AR::SceneGen::perturbRig(rig, 0, focal) || !AR::SceneGen::perturbRig(rig, 1, turn)) return false;
    }
    xml = AR::SceneGen::deviceXml(rig, c.rig.bodyToCam0);
    return true;
}

// The calibration engine's own lines at DEBUG while the rest of the library
// keeps the quiet level: each run's check ("VALIDATION ...", then "No
// improvement from online calibration" for a rig refused) and, when the
// engine goes at deinit, its count of runs and improvements. Made before the
// library starts its threads and gone after they are joined.
class CalibrationLines {
public:
    CalibrationLines() : mSaved(logger().getLogFilter()), mFiltered(logger().getFlag(AR::Common::Logger::FLAG_FILTER)) {
        AR::Common::LogFilter& filter = logger().getLogFilter();
        const int quiet = AR::Common::Logger::ERROR;
        filter.setFilterLevel(nullptr, quiet, AR::Common::LOG_FILTER_SET_LEVEL);
        // A node made on the way to a deeper one takes that one's level: the
        // namespaces above the engine's are set first.
        filter.setFilterLevel("AR", quiet, AR::Common::LOG_FILTER_SET_LEVEL);
        filter.setFilterLevel("AR::CV", quiet, AR::Common::LOG_FILTER_SET_LEVEL);
        filter.setFilterLevel("AR::CV::CameraCalibration", AR::Common::Logger::DEBUG, AR::Common::LOG_FILTER_KEEP);
        logger().setFlag(AR::Common::Logger::FLAG_FILTER, true);
    }
    ~CalibrationLines() {
        logger().setFlag(AR::Common::Logger::FLAG_FILTER, mFiltered);
        logger().getLogFilter() = mSaved;
    }
    CalibrationLines(const CalibrationLines&) = delete;
    CalibrationLines& operator=(const CalibrationLines&) = delete;

    size_t count(const std::string& text) const { return mCapture.count(text); }
    // The engine's count of runs and improvements; false without one.
    bool engineCount(int& runs, int& improvements) const {
        bool found = false;
        for (const std::string& line : mCapture.lines()) {
            const size_t at = line.find("Online calibration ran ");
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at, "Online calibration ran %d times; improvement %d times", &runs,
                            &improvements) == 2)
                found = true;
        }
        return found;
    }

private:
    static AR::Common::Logger& logger() { return AR::Common::Logger::getInstance(); }
    AR::Common::LogFilter mSaved;
    bool mFiltered;
    // The logger at DEBUG (the filter then decides), its old level back at the end.
    AR::Common::Testing::LogCapture mCapture{AR::Common::Logger::DEBUG};
};

// What the calibration did in a run, by its own lines.
struct Judgement {
    size_t checks = 0;    // "VALIDATION ...": a fitted rig checked against the one in use
    size_t refused = 0;   // "No improvement from online calibration"
    size_t failed = 0;    // "Online calibration failed"
    bool counted = false; // the engine's count came
    int runs = 0, improvements = 0;
};

struct Outcome {
    size_t frames = 0, valid = 0;
    bool evaluated = false;
    double ate = 0.0;
    bool logged = false;
    MapCounts map;
    Judgement judged;
    std::vector<uint8_t> saved; // the map saved after the last frame
    uint64_t poses = 0;
};

// The mapper's bundle adjustment after each keyframe takes one iteration
// where it takes five: the map lags behind the frames, as on the mapper's own
// thread under load, but in step with them.
std::string withLaggingMap(std::string config) {
    const std::string element = "<BundleAdjusterSyncTask ";
    const size_t at = config.find(element);
    if (at != std::string::npos) config.insert(at + element.size(), "maxNumIterations=\"1\" ");
    return config;
}

Outcome run(const AR::SceneGen::SequenceConfig& c, const std::string& deviceXml, bool calibration,
            bool laggingMap = false) {
    AR::Common::Testing::TempDir dir;
    AR::Common::Testing::InFolder inside(dir.path());
    MappingScenarios::QuietLibrary quiet;
    std::string config = MappingScenarios::steppedTracker35Config(
        false, "<Logging logToJSON=\"true\" JSONfilename=\"" + dir.file("run.json") + "\"/>", calibration);
    if (laggingMap) config = withLaggingMap(config);
    VIO::EndToEnd::Run r;
    Outcome o;
    {
        CalibrationLines lines;
        {
            remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
            remote_call::MapsvcClient mapsvc(transport);
            RemoteFeeder feeder(r);
            EXPECT_EQ(feeder.init(config, deviceXml), 1);
            EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
            feeder.finish();
            o.saved = MappingScenarios::savedMap(mapsvc);
        }
        o.judged.checks = lines.count("VALIDATION Original median RE");
        o.judged.refused = lines.count("No improvement from online calibration");
        o.judged.failed = lines.count("Online calibration failed");
        o.judged.counted = lines.engineCount(o.judged.runs, o.judged.improvements);
    }
    o.frames = r.frames.size();
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(r, 0);
    o.valid = f.validFrames;
    o.evaluated = f.trajectoryOk;
    o.ate = f.trajectory.ateRmse;
    o.logged = AR::Replay::readMapperLog(dir.file("runMapper.json"), o.map);
    o.poses = ScenarioDigest::poseHash(r);
    return o;
}

// How far a camera the mapper left is from the generator's: focal length
// (relative), principal point (px) and the rotation against the reference
// (degrees), from the bridge's log; the radial and the tangential terms, and
// the largest distance between where the two cameras put one ray (px), from
// the map saved at the end.
struct CameraErrors {
    double focal = HUGE_VAL, principal = HUGE_VAL, rotation = HUGE_VAL;
    double k1 = HUGE_VAL, k2 = HUGE_VAL, tangential = HUGE_VAL, image = HUGE_VAL;
};

// The saved map's record of the camera named name; null when it has none.
const FileMap::Camera* savedCamera(const FileMap::FMapData& map, const std::string& name) {
    if (!map.isValid() || !map.getFMap()->cameraData() || !map.getFMap()->cameraData()->cameras()) return nullptr;
    for (const FileMap::Camera* camera : *map.getFMap()->cameraData()->cameras())
        if (FileMap::FMapData::checkCamera(camera) && camera->name()->str() == name) return camera;
    return nullptr;
}

bool errorsOf(const MapCounts::Camera& k, const FileMap::FMapData& map, const AR::SceneGen::Rig& truth, uint32_t i,
              CameraErrors& e) {
    const CamModel::CameraModel<double>& m = truth[i].getIntrinsics().getCamModel();
    e.focal = std::fabs(k.fx / m.mFocalLength[0] - 1.0);
    e.principal = std::hypot(k.cx - m.mPrincipalPoint[0], k.cy - m.mPrincipalPoint[1]);
    const AR::SceneGen::Mat3 R = AR::Math::SO3<double>::exp(AR::SceneGen::Vec3(k.r[0], k.r[1], k.r[2])).matrix();
    e.rotation = MappingScenarios::angleBetween(R, truth[i].getCamReferenceToLocal().rotation().matrix()) * 180.0 / M_PI;
    const FileMap::Camera* saved = savedCamera(map, k.name);
    if (!saved) return false;
    const FileMap::Intrinsics& s = *saved->intrinsics();
    CamModel::CameraModel<double> fitted = m;
    fitted.mFocalLength = {s.fx(), s.fy()};
    fitted.mPrincipalPoint = {s.cx(), s.cy()};
    const double radial[6] = {s.k1(), s.k2(), s.k3(), s.k4(), s.k5(), s.k6()};
    for (size_t j = 0; j < 6; ++j) fitted.mRadialCoeffs[j] = radial[j];
    e.k1 = std::fabs(s.k1() - m.mRadialCoeffs[0]);
    e.k2 = std::fabs(s.k2() - m.mRadialCoeffs[1]);
    e.tangential = std::max(std::fabs(s.p1() - m.mTangentialCoeffs[0]), std::fabs(s.p2() - m.mTangentialCoeffs[1]));
    // Rays on a grid over the true camera's view, inside the radius its
    // distortion holds to (0.9 on these rigs): the image's corners in.
    e.image = 0.0;
    const int n = 16;
    for (int a = 0; a <= n; ++a)
        for (int b = 0; b <= n; ++b) {
            const std::array<double, 2> x = {(m.mSize[0] * a / n - m.mPrincipalPoint[0]) / m.mFocalLength[0],
                                             (m.mSize[1] * b / n - m.mPrincipalPoint[1]) / m.mFocalLength[1]};
            if (!(x[0] * x[0] + x[1] * x[1] < 0.8)) continue;
            const std::array<double, 2> p = m.idealToPixel(x, true), q = fitted.idealToPixel(x, true);
            e.image = std::max(e.image, std::hypot(p[0] - q[0], p[1] - q[1]));
        }
    return true;
}

// The worst of the rig's cameras.
CameraErrors worst(const Outcome& o, const AR::SceneGen::Rig& truth) {
    CameraErrors w{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (o.map.camerasAfter.size() != truth.size()) return CameraErrors();
    const FileMap::FMapData map(o.saved.data(), o.saved.size());
    for (uint32_t i = 0; i < truth.size(); ++i) {
        CameraErrors e;
        if (!errorsOf(o.map.camerasAfter[i], map, truth, i, e)) return CameraErrors();
        w.focal = std::max(w.focal, e.focal);
        w.principal = std::max(w.principal, e.principal);
        w.rotation = std::max(w.rotation, e.rotation);
        w.k1 = std::max(w.k1, e.k1);
        w.k2 = std::max(w.k2, e.k2);
        w.tangential = std::max(w.tangential, e.tangential);
        w.image = std::max(w.image, e.image);
    }
    return w;
}

void print(const char* what, const Outcome& o, const AR::SceneGen::Rig& truth) {
    std::printf("%s: %zu/%zu valid, ATE %.4f m; %zu rigs checked, %zu refused, %zu failed; the engine's count %s: "
                "%d runs, %d improvements",
                what, o.valid, o.frames, o.ate, o.judged.checks, o.judged.refused, o.judged.failed,
                o.judged.counted ? "came" : "missing", o.judged.runs, o.judged.improvements);
    const FileMap::FMapData map(o.saved.data(), o.saved.size());
    for (uint32_t i = 0; i < o.map.camerasAfter.size() && i < truth.size(); ++i) {
        CameraErrors e;
        if (!errorsOf(o.map.camerasAfter[i], map, truth, i, e)) continue;
        std::printf("; %s f %.3f %% c %.2f px r %.3f deg k1 %.5f k2 %.5f image %.2f px",
                    o.map.camerasAfter[i].name.c_str(), 100.0 * e.focal, e.principal, e.rotation, e.k1, e.k2, e.image);
    }
    std::printf("\n");
}

bool sameCameras(const std::vector<MapCounts::Camera>& a, const std::vector<MapCounts::Camera>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const MapCounts::Camera &x = a[i], &y = b[i];
        if (x.name != y.name || x.fx != y.fx || x.fy != y.fy || x.cx != y.cx || x.cy != y.cy) return false;
        for (int j = 0; j < 3; ++j)
            if (x.t[j] != y.t[j] || x.r[j] != y.r[j]) return false;
    }
    return true;
}

struct Runs {
    AR::SceneGen::Rig truth{AR::CV::CalibrationInfo()};
    Outcome on, off;
};

// The sequence with the device's own XML or a wrong one, calibration on and
// off, on the mapper's frame-stepped configuration.
void runBoth(bool tangential, Xml xmlKind, Runs& r) {
    const AR::SceneGen::SequenceConfig c = distortedSequence(tangential);
    ASSERT_TRUE(AR::SceneGen::makeRig(c.rig, r.truth));
    std::string xml;
    ASSERT_TRUE(deviceXmlOf(c, xmlKind, xml));
    r.on = run(c, xml, true);
    print("calibration on", r.on, r.truth);
    r.off = run(c, xml, false);
    print("calibration off", r.off, r.truth);
    for (const Outcome* o : {&r.on, &r.off}) {
        ASSERT_TRUE(o->evaluated);
        ASSERT_TRUE(o->logged) << "no mapper log";
        ASSERT_FALSE(o->saved.empty()) << "no map saved";
        // With wrong cameras the map points' pose and the IMU's prediction
        // part beyond the pose gate on a few frames (4 to 7 of 360), and the
        // calibration's write-back moves the pose once: those are not valid.
        if (xmlKind != Xml::Own)
            EXPECT_GE(o->valid, o->frames - o->frames / 40);
        else
            EXPECT_EQ(o->valid, o->frames - MappingScenarios::kTracker35StartFramesNotValid);
    }
}

// One scenario: the rig, the device XML, whether the calibration is to write
// a rig back, and the bounds from the generator's truth that the cameras the
// mapper left must keep (measured in brackets), with the run's ATE against
// the same run with the calibration off.
struct Scenario {
    const char* name;
    bool tangential;
    Xml xml;
    bool corrects;                     // a rig is taken; else every one is refused
    double focal, principal, rotation; // relative, px, degrees
    double k1, k2, image;              // the radial terms, and px
    double ateOverOff;                 // corrected: the ATE below this times the ATE with it off
    // The ATE with it off, in m: frames whose pose and the IMU's prediction
    // part only somewhat (the wrong cameras) are fused, not taken as a
    // refuted prediction's new state (which cost the radial rig 56 mm).
    double ateOff;
};

const Scenario kScenarios[] = {
    // The device's own cameras are kept: the runs once the keyframes have
    // moved (two) gain less of their median than noise can give, so nothing
    // is written back and the poses are those of the run with it off (1.0
    // mm). Taken, such a candidate moves the focal lengths 0.12 % and the
    // principal points 0.3 px; the bounds are far below that.
    {"RadialRigKeepsTheDevicesCameras", false, Xml::Own, false, 0.0005, 0.2, 0.01, 1e-6, 1e-6, 0.01, 1.0, 0.002},
    // The same for a rig with tangential distortion (one run): 1.3 mm either way.
    {"TangentialRigKeepsTheDevicesCameras", true, Xml::Own, false, 0.0005, 0.2, 0.01, 1e-6, 1e-6, 0.01, 1.0, 0.002},
    // A device XML whose cam0 focal length is 2 % long and principal point
    // 4 px out, and whose cam1 is turned by 0.3 degrees, is corrected to the
    // bounds the calibration is for, and the poses end nearer the truth
    // (0.15 %, 0.3 px, 0.021 degrees, k1 0.0010, k2 0.0008, 0.9 px for 11.2
    // px; 39.3 mm against 40.1 mm).
    {"RadialRigCorrectsAWrongDeviceXml", false, Xml::WrongFocalAndTurn, true, 0.003, 1.0, 0.05, 0.005, 0.005, 3.0,
     1.0, 0.045},
    // The same wrong XML on the rig with tangential distortion (0.09 %,
    // 0.5 px, 0.022 degrees, k1 0.0008, k2 0.0003, 1.1 px; 13 mm against 17 mm).
    {"TangentialRigCorrectsAWrongDeviceXml", true, Xml::WrongFocalAndTurn, true, 0.003, 1.0, 0.05, 0.005, 0.005, 3.0,
     1.0, 0.02},
    // Wrong radial terms on the radial-only rig are corrected (k1 0.0006, k2
    // 0.0004, 0.27 px for 7.7 px; 0.0007, 0.0017 and 0.9 px in a clang
    // build; focal lengths and principal points within 0.06 % and 0.5 px),
    // and the poses end nearer the truth (2.9 mm against 3.6 mm). With the
    // derivative by k2 taken as k1's the two terms move together and end
    // 0.025 and 0.035 out, 2.6 px.
    {"RadialRigCorrectsWrongRadialTerms", false, Xml::WrongRadial, true, 0.003, 1.0, 0.05, 0.005, 0.005, 1.5, 0.95, 0.005},
};

class OnlineCalibrationScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(OnlineCalibrationScenarios, CamerasEndNearTheTruth) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "two 12 s runs: the plain build's";
    const Scenario& s = GetParam();
    Runs r;
    ASSERT_NO_FATAL_FAILURE(runBoth(s.tangential, s.xml, r));
    // A run took place once the keyframes had moved, and every rig it fitted
    // was checked: refused, or taken and written back.
    const Judgement& j = r.on.judged;
    ASSERT_TRUE(j.counted) << "the engine gave no count of its runs";
    EXPECT_GE(j.runs, 1) << "the calibration never ran";
    EXPECT_EQ(j.checks, size_t(j.runs));
    EXPECT_EQ(j.failed, 0u);
    EXPECT_EQ(j.refused + size_t(j.improvements), j.checks);
    EXPECT_EQ(j.improvements >= 1, s.corrects);
    EXPECT_EQ(sameCameras(r.on.map.camerasAfter, r.on.map.camerasBefore), !s.corrects);
    // Off, it never runs.
    EXPECT_EQ(r.off.judged.checks, 0u);
    EXPECT_EQ(r.off.judged.runs, 0);
    EXPECT_TRUE(sameCameras(r.off.map.camerasAfter, r.off.map.camerasBefore));
    if (!s.corrects) {
        EXPECT_EQ(r.on.poses, r.off.poses) << "cameras kept, but the poses moved";
    }
    const CameraErrors e = worst(r.on, r.truth);
    EXPECT_LT(e.focal, s.focal);
    EXPECT_LT(e.principal, s.principal);
    EXPECT_LT(e.rotation, s.rotation);
    EXPECT_LT(e.k1, s.k1);
    EXPECT_LT(e.k2, s.k2);
    EXPECT_LT(e.image, s.image);
    // Held at the device's values, which are the lens's on every rig here.
    EXPECT_LT(e.tangential, 1e-6) << "the tangential terms moved";
    if (s.corrects) {
        EXPECT_LT(r.on.ate, s.ateOverOff * r.off.ate);
    }
    EXPECT_LT(r.off.ate, s.ateOff);
    ScenarioDigest::Figures digest(std::string("calibration.") + s.name);
    digest.count("frames", r.on.frames);
    digest.count("runs", size_t(j.runs));
    digest.count("improvements", size_t(j.improvements));
    digest.length("focal", e.focal);
    digest.length("principal", e.principal);
    digest.length("rotation", e.rotation);
    digest.length("k1", e.k1);
    digest.length("k2", e.k2);
    digest.length("image", e.image);
    digest.length("ateOn", r.on.ate);
    digest.length("ateOff", r.off.ate);
    digest.hash("posesOn", r.on.poses);
    digest.hash("posesOff", r.off.poses);
    digest.check();
}

INSTANTIATE_TEST_SUITE_P(DefaultMotion, OnlineCalibrationScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return i.param.name; });

// The walk of the gyroscope-spike table (20 Hz frames, 200 Hz IMU with
// raised noise, the random texture, under way a second after the start),
// without the spike, with the device's own cameras, on a map that lags: the
// runs on its early maps (six and eight keyframe poses) fit their noise by
// 0.6 % of the median and more, which the check took, writing back focal
// lengths 0.28 % short and principal points 0.5 px out (1.5 px across the
// image). Now every rig is refused and the poses are those of the run with
// the calibration off (3.2 mm).
TEST(OnlineCalibrationWalk, AMapThatLagsKeepsTheDevicesCameras) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "two 5.5 s runs: the plain build's";
    AR::SceneGen::SequenceConfig c = MappingScenarios::twentyHertzSequence(5.5);
    c.trajectory = AR::SceneGen::SequenceConfig::walkTrajectory();
    c.trajectory.stillSeconds = 1.0;
    AR::SceneGen::Rig truth{AR::CV::CalibrationInfo()};
    ASSERT_TRUE(AR::SceneGen::makeRig(c.rig, truth));
    std::string xml;
    ASSERT_TRUE(deviceXmlOf(c, Xml::Own, xml));
    const Outcome on = run(c, xml, true, true);
    print("calibration on", on, truth);
    const Outcome off = run(c, xml, false, true);
    print("calibration off", off, truth);
    for (const Outcome* o : {&on, &off}) {
        ASSERT_TRUE(o->evaluated);
        ASSERT_TRUE(o->logged) << "no mapper log";
        EXPECT_EQ(o->valid, o->frames - MappingScenarios::kTracker35StartFramesNotValid);
    }
    const Judgement& j = on.judged;
    ASSERT_TRUE(j.counted) << "the engine gave no count of its runs";
    EXPECT_GE(j.runs, 1) << "the calibration never ran";
    EXPECT_EQ(j.checks, size_t(j.runs));
    EXPECT_EQ(j.refused, j.checks);
    EXPECT_EQ(j.improvements, 0);
    EXPECT_TRUE(sameCameras(on.map.camerasAfter, on.map.camerasBefore)) << "a rig was written back";
    EXPECT_EQ(on.poses, off.poses) << "cameras kept, but the poses moved";
    ScenarioDigest::Figures digest("calibration.WalkOnALaggingMap");
    digest.count("frames", on.frames);
    digest.count("runs", size_t(j.runs));
    digest.count("improvements", size_t(j.improvements));
    digest.length("ateOn", on.ate);
    digest.length("ateOff", off.ate);
    digest.hash("posesOn", on.poses);
    digest.hash("posesOff", off.poses);
    digest.check();
}

} // namespace
