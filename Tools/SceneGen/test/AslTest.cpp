/*
 * Tests the ASL reader and writer against recordings made in temporary folders. The fixture holds
 * known cameras, IMU rows and poses and writes them through the writer; a test then reads the
 * folder back and compares, or first edits one file on disk and checks the refusal text. Images
 * are numeric patterns whose seed tells them apart, so a mixed-up file shows as a pixel
 * difference. The writer must be opened before rows or frames are added, and its close gives the
 * final verdict on the recording. Much of the expected text is matched literally, so a change of
 * wording, number format or file layout shows up here.
 */
#include "AR/SceneGen/Asl.h"

#include "CalibrationText.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include "AR/CV/Image/ImageIO.h"

#include <filesystem>
#include <fstream>

#include <zlib.h>

namespace AR {
namespace SceneGen {
namespace {

using SE3 = Math::SE3<double>;

// Each pixel is x * 7 + y * 13 + seed, cut to 8 bits: with seed 3 the pixel at (2, 1) is 14 + 13 +
// 3 = 30. Seeds less than 256 apart differ at each pixel, which lets a test tell which frame a
// file holds. Rows are stepped by the buffer width, not by w, because the buffer may be wider than
// the image.
CV::Image8 pattern(int w, int h, int seed) {
    CV::Image8 im(Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.pixels()[size_t(y) * im.bufferSize()(0) + x] = uint8_t(x * 7 + y * 13 + seed);
    return im;
}

// Sizes are compared first, so the loops stay inside both images. Each image is indexed with its
// own row stride, and bytes beyond the visible width take no part: two images with different
// padding can still be the same.
bool sameImage(const CV::Image8& a, const CV::Image8& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixels()[size_t(y) * a.bufferSize()(0) + x] != b.pixels()[size_t(y) * b.bufferSize()(0) + x])
                return false;
    return true;
}

// A small recording: two frames per camera (cam1 repeats a stamp), three IMU
// rows and two ground-truth rows.
struct Fixture {
    std::array<AslCamera, 2> cams;
    AslImu imu;
    std::vector<ImuSample> samples;
    std::vector<GroundTruthState> truth;

    // The values are chosen to expose lost precision: -1/3, 1/7 and 1e-7 come back unchanged only
    // if enough digits are written. Other tests edit the resulting text literally (stamps 17,
    // 1000017 and 2000017, the 16 x 12 resolution, a focal length of 11.2), so a change here must
    // be carried over to their search strings.
    Fixture() {
        const SE3 b0(Math::SO3<double>(Vec3(0.1, -0.2, 0.3)), Vec3(-0.05, 0.01, 0.02));
        cams[0] = aslCamera(b0, 20.0, 16, 12, 11.2, 11.3, 8.1, 6.2, {-0.1, 0.02, 0.001, -0.002});
        // The offset is composed on the right, so it acts in the axes of cam0: cam1 sits 0.1 along
        // the x axis of the rotated cam0 and shares its rotation. Its distortion is all zero where
        // cam0's is not, so swapped cameras would show.
        cams[1] = aslCamera(b0 * SE3(Math::SO3<double>(), Vec3(0.1, 0, 0)), 20.0, 16, 12, 11.2, 11.3, 8.1, 6.2,
                            {0, 0, 0, 0});
        // At the 1000 Hz passed below, the gyro variance 1e-5 corresponds to a density of
        // sqrt(1e-5 / 1000) = 1e-4, and the bias walk variance 4e-6 to sqrt(4e-6) = 2e-3. The
        // round-trip test expects these two results.
        ImuNoiseConfig n;
        n.gyroNoiseVariance = 1e-5;
        n.accelBiasWalkVariance = 4e-6;
        imu = aslImu(1000.0, n);
        for (int k = 0; k < 3; ++k) {
            ImuSample s;
            // The odd 17 ns make a stamp that was rounded to microseconds or milliseconds on its
            // way through the file come back wrong.
            s.tNs = 1000000 * k + 17;
            s.gyro = Vec3(0.1 * k, -1.0 / 3.0, 1e-7);
            s.accel = Vec3(0.2, 9.81, -0.3 * k);
            samples.push_back(s);
        }
        for (int k = 0; k < 2; ++k) {
            GroundTruthState g;
            g.tNs = 50000000 * k;
            g.worldFromBody = SE3(Math::SO3<double>(Vec3(0.4 * k, 2.5, -0.1)), Vec3(1.0 / 7.0, k, -2.0));
            g.velocity = Vec3(0.01, 0.02 * k, 0.03);
            g.gyroBias = Vec3(1e-3, 0, -1e-3);
            g.accelBias = Vec3(0, 0.05, 0);
            truth.push_back(g);
        }
    }

    // Returns true only if the open, the additions and the close all succeed. With withTruth false
    // the writer is opened without ground truth and no truth row is added; the two must agree.
    bool write(const std::string& root, bool withTruth = true) const {
        AslWriter w;
        if (!w.open(root, cams, imu, withTruth)) return false;
        // The seed is 2 * camera + frame index, which the round-trip test uses to work out the
        // image it expects. The last frame repeats stamp 0 on cam1 to bring about a second file
        // name. The chain stops at the first refused frame.
        bool ok = w.addFrame(0, 0, pattern(16, 12, 0)) && w.addFrame(0, 50000000, pattern(16, 12, 1)) &&
                  w.addFrame(1, 0, pattern(16, 12, 2)) && w.addFrame(1, 0, pattern(16, 12, 3));
        // The call stands before "&& ok", so the remaining rows are still handed over after a
        // failure; the other way round, short-circuiting would skip them.
        for (const ImuSample& s : samples) ok = w.addImu(s) && ok;
        if (withTruth)
            for (const GroundTruthState& g : truth) ok = w.addGroundTruth(g) && ok;
        // The close comes first in the expression for the same reason: it has to run even when an
        // earlier addition failed.
        return w.close() && ok;
    }
};

using Testing::maxDiff;

TEST(Asl, WrittenRecordingReadsBackTheSame) {
    Common::Testing::TempDir dir;
    const Fixture fx;
    ASSERT_TRUE(fx.write(dir.path()));
    AslRecording r;
    ASSERT_TRUE(readAsl(dir.path(), r));
    for (int c = 0; c < 2; ++c) {
        const AslCamera &a = r.cameras[size_t(c)], &b = fx.cams[size_t(c)];
        // The extrinsics are written as a matrix and compared within 1e-15. The ground-truth poses
        // further down get 1e-14, since they pass through a quaternion and back, which adds
        // rounding. Plain numbers are compared exactly.
        EXPECT_LT(maxDiff(a.bodyToSensor, b.bodyToSensor), 1e-15);
        EXPECT_EQ(a.rateHz, b.rateHz);
        EXPECT_EQ(a.width, 16);
        EXPECT_EQ(a.height, 12);
        EXPECT_EQ(a.fu, b.fu);
        EXPECT_EQ(a.cv, b.cv);
        EXPECT_EQ(a.distortion, b.distortion);
    }
    ASSERT_EQ(r.frames[0].size(), 2u);
    ASSERT_EQ(r.frames[1].size(), 2u);
    EXPECT_EQ(r.frames[0][1].tNs, 50000000);
    EXPECT_EQ(r.frames[0][1].file, "50000000.png");
    // The repeated stamp keeps both images under two names.
    EXPECT_EQ(r.frames[1][0].file, "0.png");
    EXPECT_EQ(r.frames[1][1].file, "0_1.png");
    EXPECT_EQ(r.frames[1][1].tNs, 0);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 2; ++k) {
            CV::Image8 im;
            ASSERT_TRUE(readAslImage(dir.path(), c, r.frames[size_t(c)][size_t(k)], im));
            // 2 * c + k repeats the seeds used by the fixture: camera 1, frame 1 must hold pattern
            // 3. As both cam1 frames have stamp 0, this is what shows that the second did not
            // replace the first.
            EXPECT_TRUE(sameImage(im, pattern(16, 12, 2 * c + k)));
            EXPECT_EQ(im.getDataTimestamp(), r.frames[size_t(c)][size_t(k)].tNs);
            EXPECT_EQ(im.getCamId().getName(), c == 0 ? "cam0" : "cam1");
        }
    EXPECT_EQ(r.imuInfo.rateHz, 1000.0);
    EXPECT_NEAR(r.imuInfo.gyroscopeNoiseDensity, 1e-4, 1e-18);
    EXPECT_NEAR(r.imuInfo.accelerometerRandomWalk, 2e-3, 1e-18);
    ASSERT_EQ(r.imu.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(r.imu[k].tNs, fx.samples[k].tNs);
        // A squared distance of exactly 0 demands that each component survives the decimal text
        // bit for bit; a writer with fewer digits would already fail on the -1/3 in the gyro.
        EXPECT_EQ(Math::sqrLength(r.imu[k].gyro - fx.samples[k].gyro), 0.0);
        EXPECT_EQ(Math::sqrLength(r.imu[k].accel - fx.samples[k].accel), 0.0);
    }
    ASSERT_TRUE(r.hasGroundTruth);
    ASSERT_EQ(r.groundTruth.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(r.groundTruth[k].tNs, fx.truth[k].tNs);
        EXPECT_LT(maxDiff(r.groundTruth[k].worldFromBody, fx.truth[k].worldFromBody), 1e-14);
        EXPECT_EQ(Math::sqrLength(r.groundTruth[k].velocity - fx.truth[k].velocity), 0.0);
        EXPECT_EQ(Math::sqrLength(r.groundTruth[k].accelBias - fx.truth[k].accelBias), 0.0);
    }
}

// Leaving out the ground truth must not make the recording unreadable: the read succeeds, the flag
// is false, and the IMU rows are there as usual.
TEST(Asl, GroundTruthIsOptional) {
    Common::Testing::TempDir dir;
    ASSERT_TRUE(Fixture().write(dir.path(), false));
    AslRecording r;
    ASSERT_TRUE(readAsl(dir.path(), r));
    EXPECT_FALSE(r.hasGroundTruth);
    EXPECT_EQ(r.imu.size(), 3u);
}

// Looks at the raw text instead of reading it back, because a column order swapped in both writer
// and reader would pass a round trip unnoticed.
TEST(Asl, GroundTruthFollowsTheEurocColumns) {
    Common::Testing::TempDir dir;
    ASSERT_TRUE(Fixture().write(dir.path()));
    std::ifstream in(dir.path() + "/mav0/state_groundtruth_estimate0/data.csv");
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    EXPECT_EQ(header.rfind("#timestamp, p_RS_R_x [m], p_RS_R_y [m], p_RS_R_z [m], q_RS_w [], q_RS_x []", 0), 0u);
    // Identity-free first row: t, p, then q with w first (w of a 2.5 rad turn about y is cos(1.25...)).
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 16);
    EXPECT_EQ(row.rfind("0,0.14285714285714285,0,-2,", 0), 0u) << row;
}

// The search goes on behind the inserted text, so a replacement that contains the search text is
// not replaced again. The search text must not be empty: it would be found at each new position
// and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Changes the first occurrence only, so the search text must be long enough to hit the intended
// place. Text that is not found fails the test; otherwise a case could go on with an unedited
// file. The assertion leaves this helper alone, not the test that called it.
void replaceInFile(const std::string& path, const std::string& from, const std::string& to) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    // The stream is a temporary and is closed at the end of this statement, so the new content is
    // in the file before the caller reads it.
    std::ofstream(path) << text;
}

// Every refusal names the file below mav0, the key or line, and what was expected.
TEST(Asl, RefusesMalformedRecordingsNamingFileKeyAndExpectation) {
    // One edit and its outcome: in the given file below mav0, the first "from" becomes "to", and
    // the error must begin with the message. The message may stop early, which leaves room for
    // text that comes from the YAML parser.
    struct Case {
        const char* name;
        const char* file;
        const char* from;
        const char* to;
        const char* message;
    };
    const Case cases[] = {
        {"truncated imu row", "imu0/data.csv", "\n1000017,", "\n1000017\n", "imu0/data.csv: line 3: expected 7 fields, got 1"},
        {"imu text", "imu0/data.csv", "\n2000017,0.2", "\n2000017,x0.2",
         "imu0/data.csv: line 4: field 2 is not a number: 'x0.2"},
        {"imu not finite", "imu0/data.csv", "\n2000017,0.20000000000000001", "\n2000017,nan",
         "imu0/data.csv: line 4: field 2 is not a number: 'nan'"},
        {"imu beyond double", "imu0/data.csv", "\n2000017,0.20000000000000001", "\n2000017,1e999",
         "imu0/data.csv: line 4: field 2 is not a number: '1e999'"},
        {"stamp beyond 64 bits", "cam0/data.csv", "50000000,", "99999999999999999999,",
         "cam0/data.csv: line 3: field 1 is not a time stamp in ns: '99999999999999999999'"},
        // Stamps far from any clock would overflow the sums and differences the replay takes of them.
        {"negative stamp", "cam0/data.csv", "50000000,", "-50000000,",
         "cam0/data.csv: line 3: field 1 is a time stamp out of range (0 to 4611686018427387903 ns): '-50000000'"},
        {"stamp at the 64-bit limit", "imu0/data.csv", "\n2000017,", "\n9223372036854775807,",
         "imu0/data.csv: line 4: field 1 is a time stamp out of range (0 to 4611686018427387903 ns): "
         "'9223372036854775807'"},
        {"truth stamp at the 64-bit limit", "state_groundtruth_estimate0/data.csv", "\n0,", "\n-9223372036854775808,",
         "state_groundtruth_estimate0/data.csv: line 2: field 1 is a time stamp out of range"},
        {"intrinsics not finite", "cam0/sensor.yaml", "intrinsics: [11.199999999999999, ", "intrinsics: [.inf, ",
         "cam0/sensor.yaml: intrinsics: expected 4 numbers, item 1 is '.inf'"},
        {"frame stamp text", "cam0/data.csv", "50000000,", "5e7,",
         "cam0/data.csv: line 3: field 1 is not a time stamp in ns: '5e7'"},
        {"path in a file name", "cam1/data.csv", "0_1.png", "../../imu0/data.csv",
         "cam1/data.csv: line 3: field 2 is not a file name in data/: '../../imu0/data.csv'"},
        {"fisheye of another kind", "cam0/sensor.yaml", "radial-tangential", "fov",
         "cam0/sensor.yaml: distortion_model: expected radial-tangential or equidistant, got 'fov'"},
        {"omnidirectional camera", "cam0/sensor.yaml", "camera_model: pinhole", "camera_model: omni",
         "cam0/sensor.yaml: camera_model: expected pinhole, got 'omni'"},
        {"no intrinsics", "cam1/sensor.yaml", "intrinsics:", "focal:", "cam1/sensor.yaml: intrinsics: missing"},
        {"three intrinsics", "cam0/sensor.yaml", "intrinsics: [11.199999999999999, ", "intrinsics: [",
         "cam0/sensor.yaml: intrinsics: expected 4 numbers, got 3"},
        {"short resolution", "cam1/sensor.yaml", "resolution: [16, 12]", "resolution: [16]",
         "cam1/sensor.yaml: resolution: expected 2 numbers, got 1"},
        {"fractional resolution", "cam1/sensor.yaml", "resolution: [16, 12]", "resolution: [16, 12.5]",
         "cam1/sensor.yaml: resolution: expected 2 whole numbers from 1 to 65535, item 2 is '12.5'"},
        {"intrinsics a map", "cam0/sensor.yaml", "intrinsics: [", "intrinsics: {a: 1}\nx: [",
         "cam0/sensor.yaml: intrinsics: expected 4 numbers, got a map"},
        {"T_BS not rigid", "cam0/sensor.yaml", "data: [", "data: [2.0, ",
         "cam0/sensor.yaml: T_BS: data: expected 16 numbers, got 17"},
        {"T_BS scaled", "imu0/sensor.yaml", "data: [1, 0, 0, 0,", "data: [2, 0, 0, 0,",
         "imu0/sensor.yaml: T_BS: expected a rigid transform, but its rotation is not orthonormal"},
        {"T_BS mirrored", "imu0/sensor.yaml", "data: [1, 0, 0, 0,", "data: [-1, 0, 0, 0,",
         "imu0/sensor.yaml: T_BS: expected a rigid transform, but its rotation is a reflection"},
        {"T_BS 3 rows", "imu0/sensor.yaml", "rows: 4", "rows: 3",
         "imu0/sensor.yaml: T_BS: expected a 4 x 4 matrix, got rows '3' and cols '4'"},
        {"imu rate text", "imu0/sensor.yaml", "rate_hz: 1000", "rate_hz: fast",
         "imu0/sensor.yaml: rate_hz: expected a number, got 'fast'"},
        {"camera rate zero", "cam0/sensor.yaml", "rate_hz: 20", "rate_hz: 0",
         "cam0/sensor.yaml: rate_hz: expected a positive number, got '0'"},
        {"noise text", "imu0/sensor.yaml", "gyroscope_random_walk: 0", "gyroscope_random_walk: x",
         "imu0/sensor.yaml: gyroscope_random_walk: expected a number, got 'x'"},
        {"not YAML", "cam1/sensor.yaml", "camera_model: pinhole", "camera_model: [pinhole",
         "cam1/sensor.yaml: not valid YAML: "},
        {"a list, not keys", "imu0/sensor.yaml", "sensor_type: imu", "- sensor_type: imu\n- x",
         "imu0/sensor.yaml: expected a map of keys, got a sequence of 2"},
        {"truth row short", "state_groundtruth_estimate0/data.csv", "0.050000000000000003,0\n", "0.05\n",
         "state_groundtruth_estimate0/data.csv: line 2: expected 17 fields, got 16"},
        {"zero quaternion", "state_groundtruth_estimate0/data.csv", "#timestamp,",
         "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n#timestamp,",
         "state_groundtruth_estimate0/data.csv: line 1: fields 5 to 8 are not a unit quaternion (norm 0.000000)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case gets a fresh recording, so its refusal stems from its own edit and not from
        // one left behind by an earlier case.
        Common::Testing::TempDir dir;
        ASSERT_TRUE(Fixture().write(dir.path()));
        replaceInFile(dir.path() + "/mav0/" + k.file, k.from, k.to);
        AslRecording r;
        std::string error;
        EXPECT_FALSE(readAsl(dir.path(), r, &error));
        // rfind with start position 0 can match at the beginning only, which makes this a prefix
        // test; the full error is printed when it fails.
        EXPECT_EQ(error.rfind(k.message, 0), 0u) << error;
        // Without a place for the message it becomes one ERROR line.
        Common::Testing::LogCapture log;
        EXPECT_FALSE(readAsl(dir.path(), r));
        // The capture begins after the first read, so this count covers the second call alone: the
        // message must be logged once, not repeated by several layers.
        EXPECT_EQ(log.count(k.message), 1u);
    }
    Common::Testing::TempDir empty;
    AslRecording r;
    std::string error;
    // In an empty folder the camera 0 sensor file is the first one reported. The same string is
    // passed to the calls below, and the exact comparisons show that a new message replaces the
    // old one instead of being added to it.
    EXPECT_FALSE(readAsl(empty.path(), r, &error));
    EXPECT_EQ(error, "cam0/sensor.yaml: cannot be read (No such file or directory)");
    CV::Image8 im;
    EXPECT_FALSE(readAslImage(empty.path(), 0, AslFrame{0, "0.png"}, im, &error));
    EXPECT_EQ(error, "cam0/data/0.png: cannot be read (No such file or directory)");
    // A name that leads out of the data folder is refused for the name itself: the message differs
    // from the "cannot be read" that a missing file gives.
    EXPECT_FALSE(readAslImage(empty.path(), 0, AslFrame{0, "../x.png"}, im, &error));
    EXPECT_EQ(error, "image '../x.png' of camera 0 refused");
}

// A list is "a map of keys" only at the top: the %YAML line dropped, yaml-cpp
// takes what follows as a document of its own.
TEST(Asl, TopLevelMustBeAMap) {
    Common::Testing::TempDir dir;
    ASSERT_TRUE(Fixture().write(dir.path()));
    std::ofstream(dir.path() + "/mav0/cam0/sensor.yaml") << "%YAML:1.0\n- 1\n- 2\n";
    AslRecording r;
    std::string error;
    EXPECT_FALSE(readAsl(dir.path(), r, &error));
    EXPECT_EQ(error, "cam0/sensor.yaml: expected a map of keys, got a sequence of 2");
}

// The same camera written in every way YAML allows (and EuRoC's files use).
TEST(Asl, EquivalentYamlSpellingsGiveTheSameCamera) {
    // The reference text, from which most of the spellings below are derived. The block and flow
    // map versions are written out by hand and must carry the same numbers, as all are checked
    // against one set of expected values.
    const std::string flow = "T_BS:\n  cols: 4\n  rows: 4\n  data: [0.0, -1.0, 0.0, 0.1, 1.0, 0.0, 0.0, -0.2,\n"
                             "         0.0, 0.0, 1.0, 0.03, 0.0, 0.0, 0.0, 1.0]\n"
                             "rate_hz: 20\nresolution: [752, 480]\ncamera_model: pinhole\n"
                             "intrinsics: [458.654, 457.296, 367.215, 248.375] #fu, fv, cu, cv\n"
                             "distortion_model: radial-tangential\n"
                             "distortion_coefficients: [-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05]\n";
    const std::string block = "T_BS:\n  cols: 4\n  rows: 4\n  data:\n"
                              "    - 0.0\n    - -1.0\n    - 0.0\n    - 0.1\n    - 1.0\n    - 0.0\n    - 0.0\n"
                              "    - -0.2\n    - 0.0\n    - 0.0\n    - 1.0\n    - 0.03\n    - 0.0\n    - 0.0\n"
                              "    - 0.0\n    - 1.0\n"
                              "rate_hz: 20\nresolution:\n  - 752\n  - 480\ncamera_model: pinhole\n"
                              "intrinsics:\n  - 458.654   # fu\n  - 457.296\n  - 367.215\n  - 248.375\n"
                              "distortion_model: radial-tangential\n"
                              "distortion_coefficients:\n  - -0.28340811\n  - 0.07395907\n  - 0.00019359\n"
                              "  - 1.76187114e-05\n";
    std::string crlf = "%YAML:1.0\r\n" + flow;
    // The first line already ends in CRLF, with its line feed at index 10, so the search starts at
    // 12 to leave it alone. After a replacement the line feed has moved to at + 1; going on from
    // at + 2 steps over it, where at + 1 would find it again and never finish.
    for (size_t at = crlf.find('\n', 12); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.replace(at, 1, "\r\n");
    std::string quoted = flow;
    replaceAll(quoted, "rate_hz: 20", "rate_hz: \"20\"");
    replaceAll(quoted, "[458.654, 457.296,", "['458.654', \"457.296\",");
    replaceAll(quoted, "camera_model: pinhole", "camera_model: 'pinhole'");
    // The entry with another key order moves camera_model to the front and joins the text before
    // it to the text from the intrinsics on, so the key is moved and not duplicated.
    const struct {
        const char* name;
        std::string text;
    } spellings[] = {
        {"flow sequences", flow},
        {"block sequences", block},
        {"EuRoC's %YAML:1.0 line", "%YAML:1.0\n# General sensor definitions.\nsensor_type: camera\n" + flow},
        {"comments everywhere", "# a comment\n" + flow + "# the end\n"},
        {"quoted numbers and text", quoted},
        {"CRLF line ends", crlf},
        {"keys in another order", "camera_model: pinhole\n" + flow.substr(0, flow.find("camera_model")) +
                                      flow.substr(flow.find("intrinsics"))},
        {"a flow map", "{T_BS: {rows: 4, cols: 4, data: [0, -1, 0, 0.1, 1, 0, 0, -0.2, 0, 0, 1, 0.03, 0, 0, 0, 1]}, "
                       "rate_hz: 20, resolution: [752, 480], camera_model: pinhole, intrinsics: [458.654, 457.296, "
                       "367.215, 248.375], distortion_model: radial-tangential, distortion_coefficients: "
                       "[-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05]}\n"},
    };
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.name);
        Common::Testing::TempDir dir;
        ASSERT_TRUE(Fixture().write(dir.path()));
        // Binary mode keeps the bytes as composed. A text stream may translate line ends on some
        // platforms, and the CRLF case would then test something else.
        std::ofstream(dir.path() + "/mav0/cam0/sensor.yaml", std::ios::binary) << s.text;
        AslRecording r;
        std::string error;
        ASSERT_TRUE(readAsl(dir.path(), r, &error)) << error;
        const AslCamera& c = r.cameras[0];
        EXPECT_EQ(c.rateHz, 20.0);
        EXPECT_EQ(c.width, 752);
        EXPECT_EQ(c.height, 480);
        // Exact comparison is right here: the decimal in the file and the literal in the test must
        // both become the same nearest double, however the number was quoted or laid out.
        EXPECT_EQ(c.fu, 458.654);
        EXPECT_EQ(c.fv, 457.296);
        EXPECT_EQ(c.cu, 367.215);
        EXPECT_EQ(c.cv, 248.375);
        EXPECT_EQ(c.distortionModel, AslDistortion::RadialTangential);
        EXPECT_EQ(c.distortion, (std::array<double, 4>{-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05}));
        // A quarter turn about z, then (0.1, -0.2, 0.03).
        EXPECT_EQ(c.bodyToSensor.rotation().matrix()(0, 1), -1.0);
        EXPECT_EQ(c.bodyToSensor.rotation().matrix()(1, 0), 1.0);
        EXPECT_EQ(c.bodyToSensor.translation()[0], 0.1);
        EXPECT_EQ(c.bodyToSensor.translation()[1], -0.2);
        EXPECT_EQ(c.bodyToSensor.translation()[2], 0.03);
    }
}

// Equidistant cameras, and a body.yaml that must be YAML when it is there.
TEST(Asl, EquidistantCamerasAndTheBodyFile) {
    Common::Testing::TempDir dir;
    ASSERT_TRUE(Fixture().write(dir.path()));
    // Only cam1 is changed, so the checks below also show that the model is read per camera and
    // not shared between the two.
    replaceInFile(dir.path() + "/mav0/cam1/sensor.yaml", "radial-tangential", "equidistant");
    std::ofstream(dir.path() + "/mav0/body.yaml") << "%YAML:1.0\ncomment: 'the body is the IMU'\n";
    AslRecording r;
    std::string error;
    ASSERT_TRUE(readAsl(dir.path(), r, &error)) << error;
    EXPECT_EQ(r.cameras[0].distortionModel, AslDistortion::RadialTangential);
    EXPECT_EQ(r.cameras[1].distortionModel, AslDistortion::Equidistant);
    // The folder was readable a moment ago with a valid body file; the unclosed bracket is the one
    // difference. The parser's own words follow the prefix, so they are not compared.
    std::ofstream(dir.path() + "/mav0/body.yaml") << "comment: [unclosed\n";
    EXPECT_FALSE(readAsl(dir.path(), r, &error));
    EXPECT_EQ(error.rfind("body.yaml: not valid YAML: ", 0), 0u) << error;
}

// Each camera's distortion model comes back as it was written.
TEST(Asl, WrittenDistortionModelsReadBackTheSame) {
    // The mixed pairs appear in both orders, so a writer or reader that used one camera's model
    // for both would fail. The pair with both radial-tangential is the fixture's default and is
    // covered by the round trip.
    const AslDistortion models[][2] = {{AslDistortion::RadialTangential, AslDistortion::Equidistant},
                                       {AslDistortion::Equidistant, AslDistortion::RadialTangential},
                                       {AslDistortion::Equidistant, AslDistortion::Equidistant}};
    for (const auto& m : models) {
        Common::Testing::TempDir dir;
        Fixture fx;
        fx.cams[0].distortionModel = m[0];
        fx.cams[1].distortionModel = m[1];
        ASSERT_TRUE(fx.write(dir.path()));
        AslRecording r;
        std::string error;
        ASSERT_TRUE(readAsl(dir.path(), r, &error)) << error;
        for (size_t c = 0; c < 2; ++c) {
            EXPECT_EQ(r.cameras[c].distortionModel, m[c]) << "cam" << c;
            EXPECT_EQ(r.cameras[c].distortion, fx.cams[c].distortion) << "cam" << c;
        }
    }
}

// The writer's sensor files, byte for byte as generated folders hold them.
TEST(Asl, WriterKeepsItsSensorFilesByteForByte) {
    // The comparison takes in spacing, comments and digits: -0.05 appears as
    // -0.050000000000000003, its 17-digit form, while the fixed last matrix row is written as 0.0
    // and 1.0. No frames or rows are added, so opening and closing alone must produce complete
    // sensor files.
    Common::Testing::TempDir dir;
    std::array<AslCamera, 2> cams;
    cams[0] = aslCamera(SE3(Math::SO3<double>(), Vec3(-0.05, 0, 0)), 30.0, 640, 480, 448, 448, 320, 240, {0, 0, 0, 0});
    cams[1] = aslCamera(SE3(Math::SO3<double>(), Vec3(0.05, 0, 0)), 30.0, 640, 480, 448, 448, 320, 240, {0, 0, 0, 0});
    AslWriter w;
    ASSERT_TRUE(w.open(dir.path(), cams, aslImu(1000.0, ImuNoiseConfig()), false));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(Common::Testing::readFile(dir.path() + "/mav0/cam0/sensor.yaml"),
              "# General sensor definitions.\nsensor_type: camera\ncomment: synthetic cam0\n\n"
              "# Sensor extrinsics wrt. the body-frame.\nT_BS:\n  cols: 4\n  rows: 4\n"
              "  data: [1, 0, 0, -0.050000000000000003,\n         0, 1, 0, 0,\n         0, 0, 1, 0,\n"
              "         0.0, 0.0, 0.0, 1.0]\n\n# Camera specific definitions.\nrate_hz: 30\n"
              "resolution: [640, 480]\ncamera_model: pinhole\nintrinsics: [448, 448, 320, 240] #fu, fv, cu, cv\n"
              "distortion_model: radial-tangential\ndistortion_coefficients: [0, 0, 0, 0]\n");
    EXPECT_EQ(Common::Testing::readFile(dir.path() + "/mav0/imu0/sensor.yaml"),
              "sensor_type: imu\ncomment: synthetic imu0\n\n# Sensor extrinsics wrt. the body-frame.\nT_BS:\n"
              "  cols: 4\n  rows: 4\n  data: [1, 0, 0, 0,\n         0, 1, 0, 0,\n         0, 0, 1, 0,\n"
              "         0.0, 0.0, 0.0, 1.0]\nrate_hz: 1000\n\n# inertial sensor noise model parameters (static)\n"
              "gyroscope_noise_density: 0 # [ rad / s / sqrt(Hz) ]\ngyroscope_random_walk: 0 # [ rad / s^2 / sqrt(Hz) ]\n"
              "accelerometer_noise_density: 0 # [ m / s^2 / sqrt(Hz) ]\n"
              "accelerometer_random_walk: 0 # [ m / s^3 / sqrt(Hz) ]\n");
}

// Colour and 16-bit images come back as 8-bit grey and say what they were;
// layouts the reader cannot take are named.
TEST(Asl, ImagesOfOtherLayoutsAreConvertedOrNamed) {
    Common::Testing::TempDir dir;
    const std::string folder = dir.path() + "/mav0/cam0/data";
    std::filesystem::create_directories(folder);
    CV::Image<CV::Pixel24> rgb(Math::Vec2I(4, 2), CV::Pixel24{{0, 0, 0}});
    // Red alone varies along the row, so the grey values differ from pixel to pixel. Only the
    // first row is filled, and only that row is checked.
    for (int x = 0; x < 4; ++x)
        rgb.pixels()[x] = CV::Pixel24{{uint8_t(40 * x), 100, 200}};
    ASSERT_TRUE(CV::ImageIO::writePNG(Common::Path(folder + "/rgb.png"), rgb));
    CV::Image16 wide(Math::Vec2I(4, 2), 0);
    // The low bytes are not zero, so taking the wrong half of a 16-bit value would show: 0x1234,
    // 0x2468, 0x369C and 0x48D0 have the high bytes 0x12, 0x24, 0x36 and 0x48.
    for (int x = 0; x < 4; ++x)
        wide.pixels()[x] = uint16_t(0x1234 * (x + 1));
    wide.setFormat(Common::GRAYSCALE16);
    ASSERT_TRUE(CV::ImageIO::writePNG(Common::Path(folder + "/wide.png"), wide));
    std::ofstream(folder + "/text.png") << "not a picture at all, but long enough to hold a header";

    CV::Image8 im;
    // Starts as a layout that neither picture has, so the checks below pass only if the reader
    // sets it.
    AslPixels pixels = AslPixels::Grey8;
    std::string error;
    ASSERT_TRUE(readAslImage(dir.path(), 0, AslFrame{7, "rgb.png"}, im, &error, &pixels)) << error;
    EXPECT_EQ(pixels, AslPixels::Rgb8);
    // Grey is (2 R + 5 G + B) / 8 in whole numbers, rounded down. For x = 1 that is (80 + 500 +
    // 200) >> 3 = 780 >> 3 = 97; a rounded or floating-point conversion could give 98 and fail.
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(im.pixels()[x], uint8_t((2 * 40 * x + 5 * 100 + 200) >> 3)) << x;
    EXPECT_EQ(im.getDataTimestamp(), 7);
    ASSERT_TRUE(readAslImage(dir.path(), 0, AslFrame{8, "wide.png"}, im, &error, &pixels)) << error;
    EXPECT_EQ(pixels, AslPixels::Grey16);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(im.pixels()[x], uint8_t((0x1234 * (x + 1)) >> 8)) << x;
    EXPECT_FALSE(readAslImage(dir.path(), 0, AslFrame{9, "text.png"}, im, &error));
    EXPECT_EQ(error, "cam0/data/text.png: not a PNG file");
}

// A PNG file of the given header and no usable pixel data.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // PNG stores its integers with the most significant byte first: 60000 is 0xEA60 and becomes
    // the bytes 00 00 EA 60.
    const auto be = [](std::string& s, uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 255));
    };
    // The length counts the data alone, while the checksum covers the type and the data but not
    // the length. Keeping the checksums right matters: a reader that verifies them would otherwise
    // refuse the file for damage before its size comes into question.
    const auto chunk = [&](const char* type, const std::string& data) {
        be(png, uint32_t(data.size()));
        const std::string typed = std::string(type, 4) + data;
        png += typed;
        be(png, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
    };
    // The strings here are built with explicit lengths because they contain zero bytes, at which a
    // plain C string would end.
    std::string ihdr;
    be(ihdr, width);
    be(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5); // 8-bit grey
    chunk("IHDR", ihdr);
    chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk("IEND", "");
    return png;
}

// A stamp that comes back later (a jump back in time) must not overwrite the
// image written first under that stamp.
TEST(Asl, AStampWrittenBeforeKeepsItsImageAlsoWhenItComesBackLater) {
    Common::Testing::TempDir dir;
    const Fixture fx;
    AslWriter w;
    ASSERT_TRUE(w.open(dir.path(), fx.cams, fx.imu, false));
    // A name carries the number of earlier frames with the same stamp, none for the first: stamp 0
    // comes at positions 0, 2 and 4 and gives 0.png, 0_1.png and 0_2.png. Comparing with the
    // previous stamp alone would miss this, as no two neighbours are equal.
    const int64_t stamps[] = {0, 50000000, 0, 50000000, 0};
    for (size_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(w.addFrame(0, stamps[k], pattern(16, 12, int(k))));
        ASSERT_TRUE(w.addFrame(1, stamps[k], pattern(16, 12, int(k))));
    }
    for (const ImuSample& s : fx.samples) ASSERT_TRUE(w.addImu(s));
    ASSERT_TRUE(w.close());
    AslRecording r;
    ASSERT_TRUE(readAsl(dir.path(), r));
    ASSERT_EQ(r.frames[0].size(), 5u);
    const char* const names[] = {"0.png", "50000000.png", "0_1.png", "50000000_1.png", "0_2.png"};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r.frames[0][k].file, names[k]);
        EXPECT_EQ(r.frames[0][k].tNs, stamps[k]);
        CV::Image8 im;
        ASSERT_TRUE(readAslImage(dir.path(), 0, r.frames[0][k], im));
        EXPECT_TRUE(sameImage(im, pattern(16, 12, int(k))));
    }
}

// The header's size is compared with the camera's resolution before any
// decoding, so a file of another size never reaches the tracker.
TEST(Asl, AnImageOfAnotherSizeThanItsCameraIsRefused) {
    Common::Testing::TempDir dir;
    const std::string folder = dir.path() + "/mav0/cam1/data";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(CV::ImageIO::writePNG(Common::Path(folder + "/right.png"), pattern(16, 12, 0)));
    ASSERT_TRUE(CV::ImageIO::writePNG(Common::Path(folder + "/small.png"), pattern(8, 12, 0)));
    // Announces 2.4 billion pixels without holding them. The expected error is about the size, not
    // about broken pixel data, so the test fails if decoding is tried first.
    std::ofstream(folder + "/huge.png", std::ios::binary) << pngHeaderOnly(60000, 40000);
    const Fixture fx;
    const struct {
        const char* file;
        bool ok;
        const char* error;
    } cases[] = {
        {"right.png", true, ""},
        {"small.png", false, "cam1/data/small.png: 8 x 12 pixels where the camera's resolution is 16 x 12"},
        {"huge.png", false, "cam1/data/huge.png: 60000 x 40000 pixels where the camera's resolution is 16 x 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CV::Image8 im;
        std::string error;
        // The last argument supplies the resolution to compare with. Calls that leave it out, as
        // in the layout test above, take an image of 4 x 2 without complaint.
        EXPECT_EQ(readAslImage(dir.path(), 1, AslFrame{3, c.file}, im, &error, nullptr, &fx.cams[1]), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_TRUE(sameImage(im, pattern(16, 12, 0)));
        }
    }
}

// Additions to a writer that was never opened return false instead of writing anywhere. The open
// is then tried below /proc, where ordinary folders cannot be created even with full rights, and
// the failure has to be logged.
TEST(Asl, WriterRefusesWhenNotOpenOrFolderUnwritable) {
    AslWriter w;
    Common::Testing::LogCapture log;
    EXPECT_FALSE(w.addFrame(0, 0, pattern(8, 8, 0)));
    EXPECT_FALSE(w.addImu(ImuSample()));
    EXPECT_FALSE(w.addGroundTruth(GroundTruthState()));
    const Fixture fx;
    EXPECT_FALSE(w.open("/proc/no-such-place", fx.cams, fx.imu, true));
    EXPECT_TRUE(log.contains("ASL: cannot"));
}

// Images are written behind the caller's back: one whose file cannot be made
// still fails the recording, and names the file.
TEST(Asl, AnImageThatCannotBeWrittenFailsTheRecording) {
    Common::Testing::TempDir dir;
    const Fixture fx;
    AslWriter w;
    ASSERT_TRUE(w.open(dir.path(), fx.cams, fx.imu, true));
    const std::string data = dir.path() + "/mav0/cam1/data";
    // The folder is removed after the open has created it, so the failure arises when the images
    // are written and not during setup.
    std::filesystem::remove_all(data);
    Common::Testing::LogCapture log;
    for (int k = 0; k < 20; ++k) {
        // The results are ignored on purpose: as writing happens in the background, the call at
        // which a failure first shows is not fixed. What must hold is that close returns false.
        w.addFrame(0, int64_t(k) * 50000000, pattern(16, 12, k));
        w.addFrame(1, int64_t(k) * 50000000, pattern(16, 12, k));
    }
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(log.contains("ASL: cannot write " + data + "/0.png"));
    // The last cam0 stamp is 19 * 50000000 = 950000000. Its file must exist, so the failure on
    // cam1 may not stop the images of the other camera from being written.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/mav0/cam0/data/950000000.png"));
}

} // namespace
} // namespace SceneGen
} // namespace AR
