// Every back-end the factory can select, through the replay driver and the
// configuration files that Tools/Replay/configs/ ships: short generated
// recordings, truth from the generator. Also the point-cloud PLY round trip,
// the version text the summary names the back-end by, and the set-ups that
// device initialisation refuses.
#include "AR/Replay/Replay.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Math/Quaternion.h"
#include "AR/SceneGen/Asl.h"
#include "AR/SceneGen/Metrics.h"
#include "AR/SceneGen/Scene.h"
#include "AR/SceneGen/Sequence.h"
#include "RelocData/Dataset.h"
#include "BackendRuns.h"
#include "ReplayFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using AR::Replay::Options;
using AR::Replay::Testing::linesOf;
using AR::Replay::Testing::readText;
using AR::Replay::Testing::recording;
using AR::Replay::Testing::replay;
using AR::Replay::Testing::Result;
using AR::Replay::Testing::shipped;
using AR::SceneGen::Vec3;

const std::string kVectors = AR_TEST_VECTORS;

// seconds of 640 x 480 stereo at 30 Hz (2 s still, then the head motion),
// noise free.
const std::string& cleanRecording(const char* name, double seconds) {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = seconds;
    c.rig.width = 640;
    c.rig.height = 480;
    c.supersample = 1;
    return recording(name, c);
}

// 3 s: the generator takes seconds, the back-ends about one.
const std::string& shortRecording() { return cleanRecording("short", 3.0); }

// 6 s (4 s of head motion): long enough that the IMU alone drifts
// centimetres away, which the short one does not show.
const std::string& longerRecording() { return cleanRecording("longer", 6.0); }

// The second pass through the relocaliser data set's room, cut to 2 s.
AR::SceneGen::SequenceConfig querySequence() {
    AR::SceneGen::SequenceConfig c = RelocData::queryDataset().sequence;
    c.durationSeconds = 2.0;
    return c;
}

const std::string& queryRecording() { return recording("query", querySequence()); }

// The map-tracker configuration pointed at this build's map and vocabulary.
std::string mapTracker(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> set = {
        {"NewRelocator.MapTracker.mapPath", kVectors + "/"},
        {"NewRelocator.HKMeans.initFile", kVectors + "/hk_trained_qsd4.bin"},
        {"NewRelocator.MapTracker.subsampleFrames", "10"}};
    set.insert(set.end(), more.begin(), more.end());
    return shipped("maptracker.xml", set);
}

std::vector<AR::SceneGen::StampedPose> readTum(const std::string& path) {
    std::vector<AR::SceneGen::StampedPose> poses;
    for (const std::string& line : linesOf(readText(path))) {
        double t, x, y, z, qx, qy, qz, qw;
        if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &t, &x, &y, &z, &qx, &qy, &qz, &qw) != 8)
            continue;
        AR::Math::Quaternion<double> q;
        q.x = qx;
        q.y = qy;
        q.z = qz;
        q.w = qw;
        AR::Math::Matrix<double, 3, 3> R;
        q.toMatrix(R);
        AR::SceneGen::StampedPose p;
        p.tNs = int64_t(std::llround(t * 1e9));
        p.worldFromBody = AR::Math::SE3<double>(AR::Math::SO3<double>(R), Vec3(x, y, z));
        poses.push_back(p);
    }
    return poses;
}

std::vector<AR::SceneGen::StampedPose> truthOf(const std::string& folder) {
    AR::SceneGen::AslRecording rec;
    std::string error;
    EXPECT_TRUE(AR::SceneGen::readAsl(folder, rec, &error)) << error;
    std::vector<AR::SceneGen::StampedPose> truth;
    for (const auto& g : rec.groundTruth)
        truth.push_back({g.tNs, g.worldFromBody});
    return truth;
}

double distanceToRect(const AR::SceneGen::TexturedRect& r, const Vec3& p) {
    const Vec3 d = p - r.origin;
    const double a = std::clamp(AR::Math::dot(d, r.axisU), 0.0, r.sizeU);
    const double b = std::clamp(AR::Math::dot(d, r.axisV), 0.0, r.sizeV);
    return AR::Math::length(Vec3(p - (r.origin + r.axisU * a + r.axisV * b)));
}

double distanceToScene(const AR::SceneGen::Scene& scene, const Vec3& p) {
    double best = 1e9;
    for (const auto& r : scene.rects())
        best = std::min(best, distanceToRect(r, p));
    return best;
}

size_t framesAfterFirstPose(const AR::Replay::Summary& s) { return s.tracked + s.lostAfterStart; }

TEST(ReplayBackends, SyntheticConfigurationGivesItsConstantPose) {
    TempDir dir;
    const Result r = replay(dir, shortRecording(), shipped("synthetic.xml"));
    ASSERT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_EQ(r.summary.backend, "SyntheticTracker");
    EXPECT_EQ(r.summary.wrappedBackend, "");
    EXPECT_EQ(r.summary.tracked, 90u);
    EXPECT_NE(r.err.find("replay: back-end SyntheticTracker\n"), std::string::npos) << r.err;
}

// New6DOF: a pose for at least 90 % of the frames after its first one, near
// the generator's trajectory (the shipped patch-tracking mode: 4 mm ATE; with
// its sliding-window update switched off 5.3 cm).
TEST(ReplayBackends, New6DofConfigurationTracksTheShortRecording) {
    TempDir dir;
    const Result r = replay(dir, shortRecording(), shipped("new6dof.xml"));
    ASSERT_TRUE(r.code == AR::Replay::EXIT_TRACKED || r.code == AR::Replay::EXIT_FRAMES_FAILED) << r.err;
    EXPECT_EQ(r.summary.backend, "New6Dof");
    ASSERT_GT(framesAfterFirstPose(r.summary), 60u) << r.err;
    EXPECT_GE(double(r.summary.tracked), 0.9 * double(framesAfterFirstPose(r.summary))) << r.err;
    ASSERT_TRUE(r.summary.hasTruth) << r.err;
    EXPECT_LT(r.summary.ateRmse, 0.02) << r.err;
}

// Tracker 3.5 with its mapper bridge: a pose for at least 90 % of the frames
// after its first one, near the generator's trajectory, and a SLAM map built
// beside it. The error is taken from the poses written against the truth
// (first runs: 0.8 mm over all 180 frames, about 1100 map points; without the
// map-point pose updates the IMU alone gives 4.7 cm).
TEST(ReplayBackends, Tracker35ConfigurationTracksASixSecondRecording) {
    TempDir dir;
    Options o;
    o.outFile = dir.file("poses.tum");
    const Result r = replay(dir, longerRecording(), shipped("tracker35.xml"), o);
    ASSERT_TRUE(r.code == AR::Replay::EXIT_TRACKED || r.code == AR::Replay::EXIT_FRAMES_FAILED) << r.err;
    EXPECT_EQ(r.summary.backend, "3.5");
    ASSERT_GT(framesAfterFirstPose(r.summary), 60u) << r.err;
    EXPECT_GE(double(r.summary.tracked), 0.9 * double(framesAfterFirstPose(r.summary))) << r.err;
    EXPECT_GT(r.summary.map.mapPoints, 300u) << r.err;

    AR::SceneGen::TrajectoryErrors e;
    ASSERT_TRUE(AR::SceneGen::evaluateTrajectory(readTum(o.outFile), truthOf(longerRecording()), 1.0, 7500000, e));
    EXPECT_GE(double(e.pairs), 0.9 * double(framesAfterFirstPose(r.summary)));
    EXPECT_LT(e.ateRmse, 0.005) << r.err;
}

// Map files between two Tracker 3.5 runs: the first run's map goes into the
// second once that run's own map has keyframes (the mapper refuses a load
// before), and the run goes on from there; the same map with a device of
// another focal length is refused before any frame, and so is the filter
// back-end, which takes no maps.
TEST(ReplayBackends, Tracker35MapOfOneRunIsLoadedIntoTheNextOnceItsOwnMapHasKeyframes) {
    TempDir dir;
    const std::string config = shipped("tracker35.xml");
    Options save;
    save.saveMapFile = dir.file("a.fmap");
    const Result a = replay(dir, shortRecording(), config, save);
    ASSERT_TRUE(a.code == AR::Replay::EXIT_TRACKED || a.code == AR::Replay::EXIT_FRAMES_FAILED) << a.err;
    ASSERT_GT(a.summary.savedMapBytes, 0u) << a.err;

    Options load;
    load.loadMapFile = save.saveMapFile;
    const Result b = replay(dir, shortRecording(), config, load);
    ASSERT_TRUE(b.code == AR::Replay::EXIT_TRACKED || b.code == AR::Replay::EXIT_FRAMES_FAILED) << b.err;
    EXPECT_EQ(b.summary.frames, 90u);
    const std::string loaded = "replay: map of " + std::to_string(a.summary.savedMapBytes) + " bytes loaded from " +
                               load.loadMapFile + " at frame ";
    const size_t at = b.err.find(loaded);
    ASSERT_NE(at, std::string::npos) << b.err;
    const long frame = std::strtol(b.err.c_str() + at + loaded.size(), nullptr, 10);
    // At the first tracked frame whose map has points: the mapper makes them
    // on its own thread, a frame after the first on an idle machine, six or
    // more on a loaded one; well before the end, so the run goes on with it.
    EXPECT_GE(frame, 0) << b.err;
    EXPECT_LE(frame, long(90 - b.summary.tracked) + 30) << b.err;
    EXPECT_EQ(b.err.find("No sourcemap for loading"), std::string::npos) << b.err;

    std::string device = readText(shortRecording() + "/device.xml");
    const std::string focal = "focal_length=\"448 448 \"";
    ASSERT_NE(device.find(focal), std::string::npos) << device;
    while (device.find(focal) != std::string::npos) device.replace(device.find(focal), focal.size(), "focal_length=\"520 520 \"");
    Options other = load;
    other.deviceFile = dir.file("other-device.xml");
    std::ofstream(other.deviceFile) << device;
    const Result c = replay(dir, shortRecording(), config, other);
    EXPECT_EQ(c.code, AR::Replay::EXIT_RECORDING) << c.err;
    EXPECT_NE(c.err.find("replay: --load-map " + load.loadMapFile + ": the map was made with another device "
                         "calibration: its camera (cam"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(c.summary.frames, 0u);

    // The filter back-end loads no maps: said before any frame, with the
    // configuration that does, instead of after every frame ran.
    const Result d = replay(dir, shortRecording(),
                            "<Config><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>"
                            "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>",
                            load);
    EXPECT_EQ(d.code, AR::Replay::EXIT_RECORDING) << d.err;
    EXPECT_EQ(d.summary.frames, 0u);
    EXPECT_NE(d.err.find("replay: --load-map " + load.loadMapFile + ": back-end 3.2 loads no maps "
                         "(Tools/Replay/configs/tracker35.xml selects one that does); no frame was sent"),
              std::string::npos)
        << d.err;
}

// The point cloud around the filter back-end: the summary names both, and
// the cloud written at the end lies on the room's surfaces once the
// trajectory's alignment to the truth is applied to it.
TEST(ReplayBackends, PointCloudConfigurationWritesPointsOnTheSceneSurfaces) {
    TempDir dir;
    Options o;
    o.pointCloudFile = dir.file("cloud.ply");
    o.outFile = dir.file("poses.tum");
    const Result r = replay(dir, shortRecording(), shipped("pointcloud.xml"), o);
    ASSERT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_EQ(r.summary.backend, "PointCloud_w_Tracker");
    EXPECT_EQ(r.summary.wrappedBackend, "3.2");
    EXPECT_NE(r.err.find("replay: back-end PointCloud_w_Tracker around 3.2\n"), std::string::npos) << r.err;

    std::vector<AR::Replay::CloudPoint> cloud;
    std::string error;
    ASSERT_TRUE(AR::Replay::readPly(o.pointCloudFile, cloud, error)) << error;
    EXPECT_EQ(cloud.size(), r.summary.cloudPoints);
    ASSERT_GT(cloud.size(), 30u) << r.err;

    AR::SceneGen::TrajectoryErrors e;
    ASSERT_TRUE(AR::SceneGen::evaluateTrajectory(readTum(o.outFile), truthOf(shortRecording()), 1.0, 7500000, e));
    const AR::SceneGen::Scene scene = AR::SceneGen::defaultScene(0.1);
    const double c = std::cos(e.alignment.yaw), s = std::sin(e.alignment.yaw);
    std::vector<double> distances;
    size_t seen = 0;
    for (const AR::Replay::CloudPoint& p : cloud) {
        const Vec3 w(c * p.x - s * p.y + e.alignment.translation[0], s * p.x + c * p.y + e.alignment.translation[1],
                     p.z + e.alignment.translation[2]);
        distances.push_back(distanceToScene(scene, w));
        seen += p.grey != 0;
    }
    std::sort(distances.begin(), distances.end());
    // First run: median 1.9 cm, 90 % within 4.2 cm (stereo depth at 2 m with
    // a 10 cm baseline and f = 448 px: a pixel of disparity is 9 cm).
    EXPECT_LT(distances[distances.size() / 2], 0.04);
    EXPECT_LT(distances[distances.size() * 9 / 10], 0.08);
    EXPECT_GT(seen, cloud.size() / 4) << "the last frame sees a part of the cloud";
}

// The relocaliser back-end against the map that the data set's tool made of
// the first pass, on frames of the second: the driver's figures agree with
// the statistics rows judged against the generator's truth here.
TEST(ReplayBackends, MapTrackerRelocalisesTheSecondPassAgainstTheFirstPassMap) {
    TempDir dir;
    const Result r = replay(dir, queryRecording(), mapTracker());
    EXPECT_EQ(r.code, AR::Replay::EXIT_NO_POSE) << "no pose by design\n" << r.err;
    EXPECT_EQ(r.summary.backend, "NewRelocator_MapTracker");
    ASSERT_TRUE(r.summary.hasRelocalisation) << r.err;
    EXPECT_EQ(r.summary.relocAttempts, 6u) << "frames 0, 10, ... 50 of 60";
    EXPECT_GE(r.summary.relocSucceeded, 2u) << r.err;
    EXPECT_EQ(r.summary.relocCompared, r.summary.relocSucceeded);
    EXPECT_NE(r.err.find("replay: relocalisation succeeded in"), std::string::npos) << r.err;

    // The rows again, with the truth of the recording's own generator.
    std::ifstream in(dir.file("relposeest_Frames.csv"));
    std::string header;
    ASSERT_TRUE(std::getline(in, header));
    std::vector<std::string> names;
    {
        std::istringstream h(header);
        for (std::string f; std::getline(h, f, ',');)
            names.push_back(f);
    }
    const size_t success = size_t(std::find(names.begin(), names.end(), "ransac_success") - names.begin());
    const size_t pose = size_t(std::find(names.begin(), names.end(), "pose0") - names.begin());
    ASSERT_LT(pose, names.size());
    RelocData::Dataset query = RelocData::queryDataset();
    query.sequence = querySequence();
    std::vector<RelocData::Frame> frames;
    ASSERT_TRUE(RelocData::renderFrames(query, [](int k) { return k % 10 == 0; }, frames));
    double worst = 0.0;
    size_t k = 0, succeeded = 0;
    for (std::string row; std::getline(in, row); ++k) {
        std::vector<std::string> f;
        std::istringstream s(row);
        for (std::string x; std::getline(s, x, ',');)
            f.push_back(x);
        ASSERT_LT(k, frames.size());
        if (f.size() <= pose || f[success] != "1")
            continue;
        ++succeeded;
        std::istringstream text(f[pose]);
        AR::Math::Vector<double, 6> xi;
        for (int i = 0; i < 6; ++i)
            text >> xi[i];
        const AR::Math::SE3<double> found = AR::Math::SE3<double>::exp(xi);
        const Vec3 centre = found.inverse().translation(), truth = frames[k].cameraFromWorld.inverse().translation();
        worst = std::max(worst, AR::Math::length(Vec3(centre - truth)));
    }
    EXPECT_EQ(k, r.summary.relocAttempts);
    EXPECT_EQ(succeeded, r.summary.relocSucceeded);
    EXPECT_LT(worst, 0.05);
    EXPECT_NEAR(r.summary.relocMaxMetres, worst, 1e-3);
}

// Statistics rows left in the folder by an earlier run are not this run's
// figures: with the estimator's rows written elsewhere, none are reported.
TEST(ReplayBackends, MapTrackerIgnoresAnOlderStatisticsFile) {
    TempDir dir;
    std::ofstream(dir.file("relposeest_Frames.csv")) << "ransac_success,pose0\n1,0 0 0 0 0 0\n1,0 0 0 0 0 0\n";
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("relposeest_Frames.csv").c_str(), old, 0), 0);
    const Result r = replay(dir, queryRecording(), mapTracker({{"NewRelocator.RelativePoseEstimator.nKPIFilnameBase", "elsewhere"}}));
    EXPECT_EQ(r.code, AR::Replay::EXIT_NO_POSE) << r.err;
    EXPECT_EQ(r.summary.backend, "NewRelocator_MapTracker");
    EXPECT_FALSE(r.summary.hasRelocalisation) << r.err;
    EXPECT_NE(r.err.find("the relocaliser wrote no statistics rows"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("relocalisation succeeded in"), std::string::npos) << r.err;
    std::ifstream written(dir.file("elsewhere_Frames.csv"));
    EXPECT_TRUE(written.good()) << "the rows went where the configuration said";
}

// What device initialisation refuses (exit 4, the library's own message), and
// what it takes: of two back-ends switched on, the first in the factory's
// order.
TEST(ReplayBackends, RefusedAndContradictoryConfigurations) {
    struct Case {
        const char* name;
        std::string config;
        int code;
        const char* message; // in the library's lines; the back-end when taken
    };
    const std::string synthetic = "<SyntheticTracker enabled=\"true\"/>";
    const Case cases[] = {
        {"missing map file", mapTracker({{"NewRelocator.MapTracker.mapPath", "/nonexistent/"}}), AR::Replay::EXIT_INIT,
         "NewRelocatorMapTrackerCore::init - loading map failed - file not existing? : /nonexistent/relocset_QSD4.bin"},
        {"missing vocabulary", mapTracker({{"NewRelocator.HKMeans.initFile", "/nonexistent/hk.bin"}}),
         AR::Replay::EXIT_INIT, "HKMeans::init from file failed - file not existing? : /nonexistent/hk.bin"},
        {"unknown descriptor", mapTracker({{"NewRelocator.MapTracker.descriptor", "BRISK"}}), AR::Replay::EXIT_INIT,
         "descriptor type not provided"},
        {"point cloud around a refused back-end",
         mapTracker({{"NewRelocator.MapTracker.mapPath", "/nonexistent/"}, {"PointCloud.enabled", "true"}}),
         AR::Replay::EXIT_INIT, "At least one tracker configuration is needed. Please fix the configuration file."},
        {"New6Dof setting out of range",
         shipped("new6dof.xml", {{"New6dof.FeatureMeasurement.epipolarErrorThreshPixels", "20"}}),
         AR::Replay::EXIT_INIT, "Load config failed"},
        {"unparsable switch", "<Config><SyntheticTracker enabled=\"maybe\"/><New6dof enabled=\"true\"/></Config>",
         AR::Replay::EXIT_INIT, "NLX: Init tracker failed"},
        {"calibration back-end", "<Config><VIOCalib enabled=\"true\"/>" + synthetic + "</Config>",
         AR::Replay::EXIT_INIT, "VIOCalib is not linked to vorel build at the moment as it causes problems on device"},
        {"synthetic and map tracker both on", "<Config>" + synthetic + "<NewRelocator><MapTracker enabled=\"true\"/></NewRelocator></Config>",
         AR::Replay::EXIT_TRACKED, "SyntheticTracker"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const Result r = replay(dir, shortRecording(), c.config);
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
        if (c.code == AR::Replay::EXIT_INIT) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_NE(r.err.find("replay: device_init refused"), std::string::npos) << c.name << "\n" << r.err;
        } else {
            EXPECT_EQ(r.summary.backend, c.message) << c.name;
        }
    }
}

TEST(ReplayBackends, BackEndFromTheVersionText) {
    const struct {
        const char* version;
        bool named;
        const char* backend;
        const char* wrapped;
    } cases[] = {
        {"UDRA-release-36a Nov  1 2021 21:09:42 (3.2)", true, "3.2", ""},
        {"UDRA-release-36a Nov  1 2021 21:09:42 (New6Dof)", true, "New6Dof", ""},
        {"UDRA-release-36a Nov  1 2021 21:09:42 (NewRelocator_MapTracker)", true, "NewRelocator_MapTracker", ""},
        {"b (PointCloud_w_Trackerb (SyntheticTracker))", true, "PointCloud_w_Tracker", "SyntheticTracker"},
        {"UDRA-release-36a Nov  1 2021 21:09:42", false, "", ""},
        {"", false, "", ""},
        {"b (", false, "", ""},
        {"b ()", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string backend = "x", wrapped = "y";
        EXPECT_EQ(AR::Replay::backendFromVersion(c.version, backend, wrapped), c.named) << c.version;
        EXPECT_EQ(backend, c.backend) << c.version;
        EXPECT_EQ(wrapped, c.wrapped) << c.version;
    }
}

// Written and read back bit for bit, in the header common viewers read;
// damaged files are refused with a reason.
TEST(ReplayBackends, PlyRoundTripAndDamagedFiles) {
    TempDir dir;
    const std::vector<AR::Replay::CloudPoint> points = {
        {0.0f, -1.5f, 2.25f, 0}, {1e-7f, 3.4e38f, -0.0f, 255}, {-12.5f, 0.125f, 7.0f, 128}};
    std::string error;
    ASSERT_TRUE(AR::Replay::writePly(dir.file("a.ply"), points, error)) << error;
    const std::string bytes = readText(dir.file("a.ply"));
    EXPECT_EQ(bytes.rfind("ply\nformat binary_little_endian 1.0\n", 0), 0u) << bytes.substr(0, 40);
    const size_t body = bytes.find("end_header\n") + 11;
    EXPECT_EQ(bytes.size() - body, 13u * points.size());
    // Little endian by hand: 2.25f is 0x40100000.
    EXPECT_EQ(uint8_t(bytes[body + 8]), 0x00);
    EXPECT_EQ(uint8_t(bytes[body + 11]), 0x40);
    EXPECT_EQ(uint8_t(bytes[body + 10]), 0x10);
    std::vector<AR::Replay::CloudPoint> back;
    ASSERT_TRUE(AR::Replay::readPly(dir.file("a.ply"), back, error)) << error;
    ASSERT_EQ(back.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(std::memcmp(&back[i].x, &points[i].x, 4), 0) << i;
        EXPECT_EQ(back[i].y, points[i].y) << i;
        EXPECT_EQ(std::signbit(back[i].z), std::signbit(points[i].z)) << i;
        EXPECT_EQ(back[i].grey, points[i].grey) << i;
    }
    ASSERT_TRUE(AR::Replay::writePly(dir.file("empty.ply"), {}, error));
    EXPECT_TRUE(AR::Replay::readPly(dir.file("empty.ply"), back, error)) << error;
    EXPECT_TRUE(back.empty());

    const std::string header = bytes.substr(0, body);
    const struct {
        const char* name;
        std::string text;
    } damaged[] = {
        {"cut body", bytes.substr(0, bytes.size() - 5)},
        {"not PLY", "plx\n" + bytes.substr(4)},
        {"no end of header", header.substr(0, header.size() - 11)},
        {"colour instead of grey", [&] {
             std::string t = bytes;
             t.replace(t.find("uchar grey"), 10, "uchar red ");
             return t;
         }()},
        {"big endian", [&] {
             std::string t = bytes;
             t.replace(t.find("binary_little_endian"), 20, "binary_big_endian   ");
             return t;
         }()},
        {"a million points announced", [&] {
             std::string t = bytes;
             t.replace(t.find("vertex 3"), 8, "vertex 1000000");
             return t;
         }()},
    };
    for (const auto& d : damaged) {
        std::ofstream(dir.file("d.ply"), std::ios::binary) << d.text;
        error.clear();
        EXPECT_FALSE(AR::Replay::readPly(dir.file("d.ply"), back, error)) << d.name;
        EXPECT_FALSE(error.empty()) << d.name;
    }
    EXPECT_FALSE(AR::Replay::readPly(dir.file("absent.ply"), back, error));
    EXPECT_FALSE(AR::Replay::writePly(dir.file("no-such-folder/a.ply"), points, error));
}

} // namespace
