#include "AR/SceneGen/Asl.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace AR {
namespace SceneGen {
namespace {

using SE3 = Math::SE3<double>;

CV::Image8 pattern(int w, int h, int seed) {
    CV::Image8 im(Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.pixels()[size_t(y) * im.bufferSize()(0) + x] = uint8_t(x * 7 + y * 13 + seed);
    return im;
}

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

    Fixture() {
        const SE3 b0(Math::SO3<double>(Vec3(0.1, -0.2, 0.3)), Vec3(-0.05, 0.01, 0.02));
        cams[0] = aslCamera(b0, 20.0, 16, 12, 11.2, 11.3, 8.1, 6.2, {-0.1, 0.02, 0.001, -0.002});
        cams[1] = aslCamera(b0 * SE3(Math::SO3<double>(), Vec3(0.1, 0, 0)), 20.0, 16, 12, 11.2, 11.3, 8.1, 6.2,
                            {0, 0, 0, 0});
        ImuNoiseConfig n;
        n.gyroNoiseVariance = 1e-5;
        n.accelBiasWalkVariance = 4e-6;
        imu = aslImu(1000.0, n);
        for (int k = 0; k < 3; ++k) {
            ImuSample s;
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

    bool write(const std::string& root, bool withTruth = true) const {
        AslWriter w;
        if (!w.open(root, cams, imu, withTruth)) return false;
        bool ok = w.addFrame(0, 0, pattern(16, 12, 0)) && w.addFrame(0, 50000000, pattern(16, 12, 1)) &&
                  w.addFrame(1, 0, pattern(16, 12, 2)) && w.addFrame(1, 0, pattern(16, 12, 3));
        for (const ImuSample& s : samples) ok = w.addImu(s) && ok;
        if (withTruth)
            for (const GroundTruthState& g : truth) ok = w.addGroundTruth(g) && ok;
        return w.close() && ok;
    }
};

double maxDiff(const SE3& a, const SE3& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i) {
        m = std::max(m, std::fabs(a.translation()[i] - b.translation()[i]));
        for (int j = 0; j < 3; ++j)
            m = std::max(m, std::fabs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)));
    }
    return m;
}

TEST(Asl, WrittenRecordingReadsBackTheSame) {
    Common::Testing::TempDir dir;
    const Fixture fx;
    ASSERT_TRUE(fx.write(dir.path()));
    AslRecording r;
    ASSERT_TRUE(readAsl(dir.path(), r));
    for (int c = 0; c < 2; ++c) {
        const AslCamera &a = r.cameras[size_t(c)], &b = fx.cams[size_t(c)];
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

TEST(Asl, GroundTruthIsOptional) {
    Common::Testing::TempDir dir;
    ASSERT_TRUE(Fixture().write(dir.path(), false));
    AslRecording r;
    ASSERT_TRUE(readAsl(dir.path(), r));
    EXPECT_FALSE(r.hasGroundTruth);
    EXPECT_EQ(r.imu.size(), 3u);
}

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

void replaceInFile(const std::string& path, const std::string& from, const std::string& to) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(path) << text;
}

TEST(Asl, RefusesMalformedRecordings) {
    struct Case {
        const char* name;
        const char* file;
        const char* from;
        const char* to;
        const char* log;
    };
    const Case cases[] = {
        {"truncated imu row", "imu0/data.csv", "\n1000017,", "\n1000017\n", "has 1 fields, expected 7"},
        {"imu text", "imu0/data.csv", "\n2000017,0.2", "\n2000017,x0.2", "line 4 is malformed"},
        {"frame stamp text", "cam0/data.csv", "50000000,", "5e7,", "malformed"},
        {"path in a file name", "cam1/data.csv", "0_1.png", "../../imu0/data.csv", "malformed"},
        {"fisheye camera", "cam0/sensor.yaml", "radial-tangential", "equidistant", "is not supported"},
        {"no intrinsics", "cam1/sensor.yaml", "intrinsics:", "focal:", "lacks or garbles"},
        {"short resolution", "cam1/sensor.yaml", "resolution: [16, 12]", "resolution: [16]", "lacks or garbles"},
        {"T_BS not rigid", "cam0/sensor.yaml", "data: [", "data: [2.0, ", "lacks or garbles"},
        {"imu rate text", "imu0/sensor.yaml", "rate_hz: 1000", "rate_hz: fast", "lacks or garbles"},
        {"truth row short", "state_groundtruth_estimate0/data.csv", "0.050000000000000003,0\n", "0.05\n", "expected 17"},
        {"zero quaternion", "state_groundtruth_estimate0/data.csv", "#timestamp,",
         "1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n#timestamp,", "line 1 is malformed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Common::Testing::TempDir dir;
        ASSERT_TRUE(Fixture().write(dir.path()));
        replaceInFile(dir.path() + "/mav0/" + k.file, k.from, k.to);
        AslRecording r;
        Common::Testing::LogCapture log;
        EXPECT_FALSE(readAsl(dir.path(), r));
        EXPECT_TRUE(log.contains(k.log)) << (log.lines().empty() ? "" : log.lines().back());
    }
    Common::Testing::TempDir empty;
    AslRecording r;
    Common::Testing::LogCapture log;
    EXPECT_FALSE(readAsl(empty.path(), r));
    EXPECT_TRUE(log.contains("cannot read"));
    CV::Image8 im;
    EXPECT_FALSE(readAslImage(empty.path(), 0, AslFrame{0, "0.png"}, im));
    EXPECT_FALSE(readAslImage(empty.path(), 0, AslFrame{0, "../x.png"}, im));
}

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

} // namespace
} // namespace SceneGen
} // namespace AR
