/*
 * Tests the voxel store that merges world points into grid cells, limits their number and hands
 * them out as clouds or PLY files. Points enter directly through addPoint, or as stereo matches
 * that a feature factory places in the world from pixel, depth, calibration and pose. Ending a
 * frame records its timestamp and trims the store to its voxel limit, oldest first. Expected
 * positions are worked out independently in double precision, and file tests compare the exact
 * text. Initialisation clears the log folder, so the tests that initialise a store give it a
 * scratch directory.
 */
#include "PointCloud/PointCloudFeaturePoints.h"

#include "AR/CV/Camera/CameraModel.h"
#include "AR/Common/ConfigNode.h"
#include "LogCapture.h"
#include "PointCloud/PointCloudParams.h"
#include "TempDir.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using AR::Math::Vec3F;
using AR::Math::Vec3I;
using PointCloud::CreateFeature;
using PointCloud::PointCloudFeaturePoints;
using PointCloud::PointCloudParams;

// The default logDir is empty, which init refuses, so a caller that expects init to succeed has to
// supply a folder.
PointCloudParams params(float voxelSize = 0.1f, uint32_t maxVoxels = 1000, const std::string& logDir = "",
                        bool debug = false) {
    PointCloudParams p;
    p.PointCloudConfig.voxelSize = voxelSize;
    p.PointCloudConfig.maxNumVoxels = maxVoxels;
    p.PointCloudConfig.logDir = logDir;
    p.PointCloudConfig.debugLogging = debug;
    return p;
}

// A store in a scratch log folder (the store clears its folder at init).
struct Store {
    explicit Store(float voxelSize = 0.1f, uint32_t maxVoxels = 1000, bool debug = false) {
        EXPECT_TRUE(store.init(params(voxelSize, maxVoxels, dir.file("log"), debug)));
    }
    // Declared before the store so that the folder is created first and destroyed last.
    TempDir dir;
    PointCloudFeaturePoints store;
};

// The key is the voxel centre times 100, truncated toward zero. With size 0.1, 0.37 falls in cell
// 3, whose centre 0.35 gives 35, while -0.37 falls in cell -4 with centre -0.35 and gives -35.
// With size 0.25, 0.3 has the centre 0.375, so 37.5 becomes 37.
TEST(VoxelKey, CentresInHundredthsComputedInFloat) {
    struct Case {
        float size, c;
        int key;
    };
    const Case cases[] = {
        {0.1f, 0.37f, 35},   {0.1f, -0.37f, -35}, {0.1f, 1.0f, 104},  // 104.99999 truncated
        {0.1f, 0.0f, 5},     {0.1f, 0.2f, 25},    {0.1f, -0.2f, -15},  // faces go to the voxel above
        {0.25f, 0.3f, 37},   {0.25f, -0.3f, -37}, {0.25f, 0.25f, 37},
        {0.005f, 0.0f, 0},   {0.005f, 0.004f, 0},  // below 0.01 neighbours share a key
    };
    for (const Case& c : cases) {
        Store s(c.size);
        const Vec3I k = s.store.getVoxelCoord(Vec3F(c.c, c.c, -c.c));
        EXPECT_EQ(k[0], c.key) << c.size << " " << c.c;
        EXPECT_EQ(k[1], c.key);
        // The z input has the opposite sign, so its key is compared with the x key of the negated
        // value: the axes must follow the same rule.
        EXPECT_EQ(k[2], s.store.getVoxelCoord(Vec3F(-c.c, 0, 0))[0]);
    }
}

// Keys are 32-bit hundredths, which limits positions to about 21 million metres: 2.2e7 would need
// 2.2e9, above INT32_MAX (2147483647), while 2.0e7 needs 2.0e9 and still fits. The key function
// clamps such input, but addPoint refuses it, since clamped points would pile up in one false
// voxel.
TEST(VoxelKey, OutOfRangePositionsSaturateAndAreNotStored) {
    Store s;
    const float inf = std::numeric_limits<float>::infinity();
    const Vec3I k = s.store.getVoxelCoord(Vec3F(1e30f, -1e30f, std::nanf("")));
    EXPECT_EQ(k[0], INT32_MAX);
    EXPECT_EQ(k[1], INT32_MIN);
    EXPECT_EQ(k[2], 0);
    LogCapture log;
    for (const Vec3F& p : {Vec3F(1e30f, 0, 0), Vec3F(0, -inf, 0), Vec3F(0, 0, std::nanf("")), Vec3F(2.2e7f, 0, 0)})
        EXPECT_FALSE(s.store.addPoint(p, 1));
    EXPECT_TRUE(s.store.addPoint(Vec3F(2.0e7f, 0, 0), 1));
    EXPECT_EQ(s.store.numVoxels(), 1u);
    EXPECT_TRUE(log.contains("has no voxel"));
}

TEST(VoxelStore, PointsOfOneVoxelAverage) {
    Store s;
    ASSERT_TRUE(s.store.addPoint(Vec3F(0.31f, 0.32f, 0.33f), 10));
    ASSERT_TRUE(s.store.addPoint(Vec3F(0.39f, 0.38f, 0.35f), 20));
    ASSERT_TRUE(s.store.addPoint(Vec3F(0.41f, 0.3f, 0.3f), 20));  // the next voxel in x
    s.store.finishFrame(20);
    ASSERT_EQ(s.store.numVoxels(), 2u);
    // The key 35 stands for the centre 0.35 on each axis. The stored mean is that of the points,
    // not the centre: z averages 0.33 and 0.35 to 0.34.
    const auto it = s.store.voxels().find(Vec3I(35, 35, 35));
    ASSERT_NE(it, s.store.voxels().end());
    EXPECT_EQ(it->second.count, 2u);
    // The voxel carries the time of its latest point, 20, and no longer the 10 it began with.
    EXPECT_EQ(it->second.time, 20);
    EXPECT_NEAR(it->second.mean()[0], 0.35, 1e-6);
    EXPECT_NEAR(it->second.mean()[1], 0.35, 1e-6);
    EXPECT_NEAR(it->second.mean()[2], 0.34, 1e-6);
    EXPECT_EQ(s.store.lastTimestamp(), 20);
}

// A depth passes if it lies strictly between the two bounds. When the minimum is not below the
// maximum, as in 2..1 or 3..3, the filter is off and even -1 or 0 passes. NaN fails because
// comparisons with it are false.
TEST(VoxelStore, DepthFilterIsStrictAndOffWhenTheRangeIsEmpty) {
    struct Case {
        float minDepth, maxDepth, depth;
        bool accepted;
    };
    const Case cases[] = {
        {0, 10, 0, false},  {0, 10, 10, false}, {0, 10, 5, true},     {0, 10, 1e-4f, true},
        {0, 10, -1, false}, {2, 1, -1, true},   {2, 1, 100, true},    {3, 3, 0, true},
        {0, 10, std::nanf(""), false},
    };
    for (const Case& c : cases) {
        PointCloudParams p = params();
        TempDir dir;
        p.PointCloudConfig.logDir = dir.file("log");
        p.PointCloudConfig.minDepth = c.minDepth;
        p.PointCloudConfig.maxDepth = c.maxDepth;
        PointCloudFeaturePoints store;
        ASSERT_TRUE(store.init(p));
        EXPECT_EQ(store.acceptDepth(c.depth), c.accepted) << c.minDepth << " " << c.maxDepth << " " << c.depth;
    }
}

// Voxel i at x = i * 0.1 + 0.05: distinct keys.
void addVoxels(PointCloudFeaturePoints& store, int first, int count, ARTimestamp time) {
    // A failed ASSERT leaves just this helper and not the calling test, so callers check the
    // resulting number of voxels themselves.
    for (int i = first; i < first + count; ++i)
        ASSERT_TRUE(store.addPoint(Vec3F(0.1f * i + 0.05f, 0, 0), time));
}

// Returns the keys in the map's iteration order, which the test of ties depends on.
std::vector<Vec3I> keysAt(const PointCloudFeaturePoints& store, ARTimestamp time) {
    std::vector<Vec3I> keys;
    for (const auto& e : store.voxels())
        if (e.second.time == time) keys.push_back(e.first);
    return keys;
}

TEST(VoxelStore, TimeFilterKeepsTheNewestAndDropsTiesInMapOrder) {
    Store s(0.1f, 1000);
    addVoxels(s.store, 0, 990, 5);
    addVoxels(s.store, 990, 8, 3);
    addVoxels(s.store, 998, 5, 1);  // the cut-off time: 2 of these 5 fit
    // The store may exceed its limit of 1000 while points are being added; the filter is what
    // brings it back.
    ASSERT_EQ(s.store.numVoxels(), 1003u);
    // Must be taken before filtering, as it is the reference for which ties survive. Times 5 and 3
    // use 998 of the 1000 places, so two of the five oldest voxels stay: the first three in map
    // order go, and indices 3 and 4 remain.
    const std::vector<Vec3I> oldest = keysAt(s.store, 1);
    s.store.FilterVoxelsbyTime();
    ASSERT_EQ(s.store.numVoxels(), 1000u);
    EXPECT_EQ(keysAt(s.store, 5).size(), 990u);
    EXPECT_EQ(keysAt(s.store, 3).size(), 8u);
    const std::vector<Vec3I> kept = keysAt(s.store, 1);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], oldest[3]);
    EXPECT_EQ(kept[1], oldest[4]);
}

TEST(VoxelStore, TimeFilterDropsAWholeOlderTimeWhenTheBudgetEndsBeforeIt) {
    // The four voxels of time 7 use up the limit of 4, so nothing is left for time 2 and its three
    // voxels go together.
    Store s(0.1f, 4);
    addVoxels(s.store, 0, 4, 7);
    addVoxels(s.store, 4, 3, 2);
    s.store.finishFrame(7);  // the frame end runs the filter
    EXPECT_EQ(s.store.numVoxels(), 4u);
    EXPECT_EQ(keysAt(s.store, 7).size(), 4u);
    // Under the limit nothing moves.
    s.store.FilterVoxelsbyTime();
    EXPECT_EQ(s.store.numVoxels(), 4u);
}

// Points as a fixed-size record array.
struct Record {
    // The value -9 marks records that have not been written, and revision 42 shows whether a call
    // changes a field it should leave alone. The cloud points into this object's own vector, so a
    // copied Record would still refer to the storage of the first.
    explicit Record(uint32_t capacity) : points(capacity, tracker_6dof_mappoint{{-9, -9, -9}, -9}) {
        cloud.revision = 42;
        cloud.points = points.empty() ? nullptr : points.data();
        cloud.maxPoints = capacity;
    }
    std::vector<tracker_6dof_mappoint> points;
    VIO::PointCloud cloud;
};

TEST(VoxelStore, HandsOutMeansWithIdsFromOne) {
    Store s(0.1f, 3);
    addVoxels(s.store, 0, 3, 1);
    std::vector<Vec3I> order;
    // This index list has the same order as the cloud, so entry i belongs to the record with id i
    // + 1.
    s.store.getVoxelMapIdx(order);
    ASSERT_EQ(order.size(), 3u);

    Record all(5);
    s.store.getPointCloud(all.cloud);
    EXPECT_EQ(all.cloud.numPoints, 3u);
    EXPECT_EQ(all.cloud.revision, 42);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all.points[i].id, int32_t(i + 1));
        EXPECT_EQ(s.store.getVoxelCoord(Vec3F(all.points[i].translation[0], 0, 0)), order[i]);
        // The points were added at y = 0, and the mean keeps that value where a voxel centre would
        // give 0.05.
        EXPECT_FLOAT_EQ(all.points[i].translation[1], 0.0f);
    }
    // Records past numPoints must stay untouched.
    EXPECT_EQ(all.points[3].id, -9);

    Record two(2);
    s.store.getPointCloud(two.cloud);
    EXPECT_EQ(two.cloud.numPoints, 2u);

    Record none(0);
    none.cloud.maxPoints = 7;  // a capacity without storage takes nothing
    s.store.getPointCloud(none.cloud);
    EXPECT_EQ(none.cloud.numPoints, 0u);

    Store empty;
    Record r(4);
    // A stale count from an earlier use has to be reset to 0 even when the store has nothing to
    // give.
    r.cloud.numPoints = 3;
    empty.store.getPointCloud(r.cloud);
    EXPECT_EQ(r.cloud.numPoints, 0u);
    EXPECT_EQ(r.points[0].id, -9);
}

const char* kHeader =
    "ply\nformat ascii 1.0\nelement vertex %u\nproperty float x\nproperty float y\nproperty float z\n"
    "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";

std::string header(unsigned n) {
    // The filled-in header stays below 170 characters even with a ten-digit count, so 256 is
    // enough.
    char text[256];
    std::snprintf(text, sizeof(text), kHeader, n);
    return text;
}

TEST(Ply, ExactTextOfVoxelsAndOfClouds) {
    Store s;
    const std::string empty = s.dir.file("empty.ply");
    s.store.savePly(empty);
    EXPECT_EQ(readFile(empty), header(0));

    // Both points share a voxel, so one vertex is written at their mean, z = 2.02. Colours are a
    // constant white.
    ASSERT_TRUE(s.store.addPoint(Vec3F(0.5f, -1.25f, 2.01f), 3));
    ASSERT_TRUE(s.store.addPoint(Vec3F(0.5f, -1.25f, 2.03f), 3));
    const std::string voxels = s.dir.file("v.ply");
    s.store.savePly(voxels);
    EXPECT_EQ(readFile(voxels), header(1) + "0.5 -1.25 2.02 255 255 255\n");

    Record r(2);
    // These values pin the number format of six significant digits: 1/3 becomes 0.333333 and
    // 1234567 becomes 1.23457e+06.
    r.points[0] = {{1.0f / 3.0f, 100000.0f, -2e-7f}, 5};
    r.points[1] = {{1234567.0f, 0.0f, 1.5f}, 6};
    r.cloud.numPoints = 2;
    const std::string cloud = s.dir.file("c.ply");
    s.store.savePly(cloud, r.cloud);
    EXPECT_EQ(readFile(cloud), header(2) + "0.333333 100000 -2e-07 255 255 255\n1.23457e+06 0 1.5 255 255 255\n");

    LogCapture log;
    // The parent folder doesn't exist. The failure shows up in the log, with the path in quotes.
    s.store.savePly(s.dir.file("missing/x.ply"));
    EXPECT_TRUE(log.contains("Open file failed: \"" + s.dir.file("missing/x.ply") + "\""));
}

// A record that claims more points than it has room for is written up to
// its room, never read past it.
TEST(Ply, ACloudClaimingMorePointsThanItHoldsWritesOnlyWhatItHolds) {
    Store s;
    Record r(2);
    r.points[0] = {{1.0f, 2.0f, 3.0f}, 1};
    r.points[1] = {{4.0f, 5.0f, 6.0f}, 2};
    // The count claims 7 where maxPoints is 2. The header has to state 2 as well, or a reader of
    // the file would expect five more vertices.
    r.cloud.numPoints = 7;
    const std::string cloud = s.dir.file("c.ply");
    LogCapture log;
    s.store.savePly(cloud, r.cloud);
    EXPECT_EQ(readFile(cloud), header(2) + "1 2 3 255 255 255\n4 5 6 255 255 255\n");
    EXPECT_TRUE(log.contains("claims 7 points but holds 2"));
}

TEST(Ply, DebugLoggingWritesTheHandedOutCloudsAndTheVoxels) {
    Store s(0.1f, 1000, true);
    const std::string log = s.dir.file("log");
    ASSERT_TRUE(std::filesystem::is_directory(log));
    Record r(4);
    s.store.getPointCloud(r.cloud);
    // File names carry the last timestamp, padded to 13 characters. Before the first frame it is
    // -1, which gives a minus sign and twelve digits.
    EXPECT_EQ(readFile(log + "/getPointCloud_-000000000001.ply"), header(0));

    ASSERT_TRUE(s.store.addPoint(Vec3F(0.05f, 0.05f, 0.05f), 1234));
    {
        // The voxel file is written just while the log level is VERBOSE; the inner scope ends that
        // level before the next frame.
        LogCapture verbose(Logger::VERBOSE);
        s.store.finishFrame(1234);
    }
    EXPECT_EQ(readFile(log + "/0000000001234.ply"), header(1) + "0.05 0.05 0.05 255 255 255\n");
    s.store.finishFrame(1300);  // below VERBOSE no voxel file
    EXPECT_FALSE(std::filesystem::exists(log + "/0000000001300.ply"));
    s.store.getPointCloud(r.cloud);
    // The name uses 1300, the time of the latest finished frame, although the voxel itself dates
    // from 1234.
    EXPECT_EQ(readFile(log + "/getPointCloud_0000000001300.ply"), header(1) + "0.05 0.05 0.05 255 255 255\n");
}

TEST(VoxelStoreInit, ClearsTheLogFolderAndRefusesWhatCannotWork) {
    TempDir dir;
    const std::string logDir = dir.file("log");
    std::filesystem::create_directories(logDir + "/old");
    { std::ofstream(logDir + "/old/a.ply") << "x"; }
    std::filesystem::create_directory(dir.file("keep"));
    // The link leads out of the log folder. Clearing must remove the link and leave its target in
    // place.
    std::filesystem::create_directory_symlink(dir.file("keep"), logDir + "/link");

    PointCloudFeaturePoints store;
    ASSERT_TRUE(store.init(params(0.1f, 1000, logDir, false)));
    // With debug logging off the folder is deleted and not created again.
    EXPECT_FALSE(std::filesystem::exists(logDir));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("keep")));  // links are not followed

    struct Case {
        const char* name;
        PointCloudParams p;
        const char* logged;
    };
    // Because init deletes the folder's contents, an empty path, the root and the working folder
    // are refused before they could be wiped. The last case turns on debug logging, so the folder
    // must be created, and that fails because its parent is missing. A voxel size must be above
    // zero, which also rules out NaN.
    const Case cases[] = {
        {"voxel size 0", params(0.0f, 1000, logDir), "PointCloudConfig.voxelSize"},
        {"negative voxel size", params(-0.1f, 1000, logDir), "PointCloudConfig.voxelSize"},
        {"NaN voxel size", params(std::nanf(""), 1000, logDir), "PointCloudConfig.voxelSize"},
        {"empty folder", params(0.1f, 1000, ""), "Failed to create directory "},
        {"root folder", params(0.1f, 1000, "/"), "Failed to create directory /"},
        {"working folder", params(0.1f, 1000, "./"), "Failed to create directory ./"},
        {"folder below a missing one", params(0.1f, 1000, dir.file("a/b"), true),
         "Failed to create directory "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PointCloudFeaturePoints s;
        EXPECT_FALSE(s.init(c.p));
        EXPECT_TRUE(log.contains(c.logged));
    }
}

// ---- placing a keypoint in the world, against a closed form in double

using M3 = double[3][3];

// Turns a rotation vector into a matrix: cos(t) times the identity, plus (1 - cos(t)) times the
// outer product of the unit axis, plus sin(t) times its cross-product matrix. The length t is a
// divisor, so w must not be zero.
void rodrigues(const double w[3], M3 r) {
    const double t = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    const double k[3] = {w[0] / t, w[1] / t, w[2] / t};
    const double c = std::cos(t), s = std::sin(t);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = (i == j ? c : 0.0) + (1 - c) * k[i] * k[j];
    r[0][1] -= s * k[2];
    r[0][2] += s * k[1];
    r[1][0] += s * k[2];
    r[1][2] -= s * k[0];
    r[2][0] -= s * k[1];
    r[2][1] += s * k[0];
}

// Computes r * x + t. The arrays out and x must not overlap, because out[0] is written before the
// later rows read x[0].
void apply(const M3 r, const double t[3], const double x[3], double out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = r[i][0] * x[0] + r[i][1] * x[1] + r[i][2] * x[2] + t[i];
}

// Builds a rig with one distortion-free 640x480 camera at the identity pose, so the IMU
// calibration alone decides how camera and body differ. The principal point (320, 240) looks
// straight along z, which other tests use to place points by depth alone.
VIO::CalibrationResult pinholeCalibration(const VIO::IMUCalibration& imu) {
    CamModel::CameraModel<float> m;
    m.mSize = {640, 480};
    m.mPrincipalPoint = {320, 240};
    m.mFocalLength = {400, 500};
    m.mModel = AR::CV::LINEAR;
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    AR::CV::FullCamera<float> cam{AR::CV::CamImageId("left")};
    EXPECT_TRUE(cam.init(m, AR::Math::SE3<float>(), AR::CV::CamImageId("left"), false, 0, CaptureDetails{}, 0));
    testing::internal::GetCapturedStdout();
    rig.push_back(cam);
    VIO::CalibrationResult calib;
    calib.setCameraCalibration(rig);
    calib.setImuCalibration(imu);
    return calib;
}

// Follows a point from pixel to ray, camera, body and world, and compares the result with the same
// chain in double. The second rotation has a length of about 0.0037 radians and so reaches the
// small-angle branch.
TEST(CreateFeature, PlacesAPinholePixelThroughCameraToBodyAndPose) {
    const double poseW[3] = {0.3, -0.1, 0.7};
    const double poseT[3] = {1.0, -2.0, 0.5};
    M3 poseR;
    rodrigues(poseW, poseR);
    AR::Math::Matrix<float, 3, 3> poseRf;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            poseRf(i, j) = float(poseR[i][j]);
    const AR::Math::SE3<float> pose{AR::Math::SO3<float>(poseRf),
                                    Vec3F(float(poseT[0]), float(poseT[1]), float(poseT[2]))};

    // A large rotation and one below the series threshold.
    for (const Vec3F& ombc : {Vec3F(0.1f, -0.2f, 0.3f), Vec3F(0.001f, 0.002f, -0.003f)}) {
        VIO::IMUCalibration imu;
        imu.ombc = ombc;
        imu.tbc = Vec3F(0.01f, 0.02f, -0.03f);
        const VIO::CalibrationResult calib = pinholeCalibration(imu);

        // Pixel (420, 140) is the ray (0.25, -0.2, 1); at depth 2 the point (0.5, -0.4, 2).
        const double pc[3] = {0.5, -0.4, 2.0};
        // Read back from the float vector, so that rounding of the input is the same on both sides
        // and does not count as an error.
        const double w[3] = {ombc[0], ombc[1], ombc[2]};
        const double tbc[3] = {0.01, 0.02, -0.03};
        M3 rcb;
        rodrigues(w, rcb);
        double pb[3], pw[3];
        // Camera to body comes first, then body to world; swapping the two would give a different
        // point, as both contain rotations.
        apply(rcb, tbc, pc, pb);
        apply(poseR, poseT, pb, pw);

        Vec3F world;
        ASSERT_TRUE(CreateFeature::toWorld(AR::Math::Vec2F(420, 140), 2.0f, pose, calib, world));
        // The tolerance grows with the coordinate because float rounding error does too.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(world[i], pw[i], 2e-6 * (1 + std::fabs(pw[i]))) << i;
    }
}

TEST(CreateFeature, ARigWithoutCamerasPlacesNothing) {
    VIO::CalibrationResult calib;
    Vec3F world(7, 7, 7);
    // On failure the output keeps its old value, so callers must check the result before using it.
    EXPECT_FALSE(CreateFeature::toWorld(AR::Math::Vec2F(1, 1), 1.0f, AR::Math::SE3<float>(), calib, world));
    EXPECT_EQ(world[0], 7.0f);
}

} // namespace

namespace {

// A depth of 0 or less leaves the match without a found partner, which is how a keypoint that
// failed stereo matching is represented.
VIO::Stereo::StereoFeatureMatch match(float x, float y, int score, float depth) {
    VIO::Stereo::StereoFeatureMatch m(0, AR::Math::Vec2F(x, y), score, VIO::Stereo::DepthRange(0.3f, 20.0f, -1), "");
    if (depth > 0)
        m.setMatchFound(VIO::PointWithCov(), VIO::DepthEst(depth, 0.1f, VIO::DepthEst::SET_FROM_STEREO, VIO::FrameId()));
    return m;
}

TEST(AddFeatures, PlacesMatchesInsideTheDepthRangeAndSkipsWhatTheFactoryRefuses) {
    TempDir dir;
    PointCloudFeaturePoints store;
    // Refuses score 7, otherwise the real placement.
    auto factory = [](PointCloud::PointCloudFeature& f, const VIO::Stereo::StereoFeatureMatch& m,
                      const AR::Math::SE3<float>& pose, const VIO::CalibrationResult& calib) {
        // The score is tested first, so a refused match never reaches the real placement.
        return m.mKeypointScore != 7 && CreateFeature()(f, m, pose, calib);
    };
    ASSERT_TRUE(store.init(factory, params(0.1f, 1000, dir.file("log"))));
    const VIO::CalibrationResult calib = pinholeCalibration(VIO::IMUCalibration());

    AR::Common::Vector<VIO::Stereo::StereoFeatureMatch> matches;
    LogCapture log;
    // Of the five matches, 5.0 and 9.99 are stored. 10.0 lies on the strict upper depth limit,
    // score 7 is refused by the factory, and depth 0 has no match.
    for (const auto& m : {match(320, 240, 5, 5.0f), match(320, 240, 5, 10.0f), match(320, 240, 5, 9.99f),
                          match(720, 240, 7, 2.0f), match(320, 240, 5, 0.0f)})
        matches.push_back(m);
    const AR::Math::SE3<float> pose(AR::Math::SO3<float>(), Vec3F(0, 1, 0));
    store.addFeatures(matches, pose, calib, 77);
    // A count of one shows that matches dropped for depth or for a missing partner are not
    // reported as factory failures.
    EXPECT_EQ(log.count("PointCloudFeaturePoints::addFeatures feature init failed"), 1u);

    ASSERT_EQ(store.numVoxels(), 2u);
    for (float z : {5.0f, 9.99f}) {
        // The pixel lies on the optical axis and the pose shifts y by 1, so the expected point is
        // (0, 1, z).
        const auto it = store.voxels().find(store.getVoxelCoord(Vec3F(0, 1, z)));
        ASSERT_NE(it, store.voxels().end()) << z;
        EXPECT_EQ(it->second.count, 1u);
        EXPECT_EQ(it->second.time, 77);
        EXPECT_NEAR(it->second.mean()[2], z, 1e-5);
    }
    EXPECT_EQ(store.lastTimestamp(), 77);

    // A frame without matches still ends the frame.
    store.addFeatures({}, pose, calib, 90);
    EXPECT_EQ(store.lastTimestamp(), 90);
}

TEST(AddFeatures, TheFactoryKeepsPixelAndScore) {
    const VIO::CalibrationResult calib = pinholeCalibration(VIO::IMUCalibration());
    PointCloud::PointCloudFeature f;
    // With identity pose and calibration the world point is the camera point: ((420 - 320) / 400,
    // (140 - 240) / 500, 1) times depth 2 gives (0.5, -0.4, 2).
    ASSERT_TRUE(CreateFeature()(f, match(420, 140, 12, 2.0f), AR::Math::SE3<float>(), calib));
    EXPECT_EQ(f.pixel, AR::Math::Vec2F(420, 140));
    EXPECT_EQ(f.keypointScore, 12);
    EXPECT_NEAR(f.worldPosition[0], 0.5f, 1e-6);
    EXPECT_NEAR(f.worldPosition[1], -0.4f, 1e-6);
    EXPECT_NEAR(f.worldPosition[2], 2.0f, 1e-6);
}

} // namespace
