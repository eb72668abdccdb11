/*
 * Checks the pose side of the back-end against synthetic geometry: recovery of a rigid map
 * correction from the previous frame's observations, the text export of the three-point pose
 * input, and the rule that accepts or refuses a frame's refined pose. A scene struct loads a core
 * with a known camera pose, old observations and moved map points. getDeltaPose then pairs
 * observations and points by id and leaves its records in the core, where the tests count them.
 */
#include "Tracker3_5CoreTestAccess.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Access = VIO::Tracker3_5CoreTestAccess;
using AR::Common::Testing::LogCapture;
using VIO::IDnPos;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;

// Angle in radians of the relative rotation, from trace = 1 + 2 cos(angle). Rounding can push the
// cosine just above 1, where acos gives NaN, so it is clamped. Near 1 a single float step is
// already about 3.5e-4 rad, which limits how tight a bound can be.
float rotationError(const SE3Pose& a, const SE3Pose& b) {
    const VIO::M3x3 d = a.rotation().matrix() * b.rotation().matrix().T();
    const float c = 0.5f * (d(0, 0) + d(1, 1) + d(2, 2) - 1.0f);
    return std::acos(std::max(-1.0f, std::min(1.0f, c)));
}
float translationError(const SE3Pose& a, const SE3Pose& b) {
    return AR::Math::length(V3(a.translation() - b.translation()));
}

// The previous frame saw points of the old map from a known camera pose; a
// loop closure then moved the whole map by a known rigid transform.
struct RealignmentScene {
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    std::unique_ptr<VIO::Tracker3_5Core> core = Access::make(rig);
    SE3Pose oldCameraPose{VIO::Testing::rotation(V3(0.1f, -0.2f, 0.05f)), V3(0.4f, -0.1f, 0.3f)};  // T_cs
    SE3Pose delta{VIO::Testing::rotation(V3(0.02f, -0.03f, 0.05f)), V3(0.1f, -0.05f, 0.08f)};    // old map -> new
    std::vector<V3> oldPoints;

    explicit RealignmentScene(int numPoints) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), z(2.0f, 4.0f);
        for (int i = 0; i < numPoints; ++i) {
            const float depth = z(rng);
            // Scaling by depth keeps x/z within 0.5 and y/z within 0.4 at any depth. The point is
            // made in camera coordinates and then taken back to the old map.
            const V3 pc(u(rng) * 0.5f * depth, u(rng) * 0.4f * depth, depth);
            oldPoints.push_back(oldCameraPose.inverse() * pc);
        }
        Access::lastCameraPose(*core) = oldCameraPose;
    }
    // Projects from the map through the reference camera into camera c, onto the plane z = 1. The
    // result is in normalised units, so a pixel error must be divided by the focal length first.
    V2 observation(const V3& X, int c) const {
        const V3 p = rig[uint32_t(c)].getCamReferenceToLocal() * oldCameraPose * X;
        return V2(p(0) / p(2), p(1) / p(2));
    }
    // The previous frame's inliers in the cameras of mask (bit c: camera c).
    void observe(int id, unsigned mask, V2 error = V2(0, 0)) {
        for (int c = 0; c < 2; ++c) {
            if (!(mask & (1u << c)))
                continue;
            IDnPos p;
            p.id = id;
            p.pos3D = oldPoints[size_t(id)];
            // Only camera 0 takes the error, so an outlier point gives one bad and one good
            // observation.
            p.pos2D = observation(p.pos3D, c) + (c == 0 ? error : V2(0, 0));
            p.camIdx = c;
            Access::tppPoints(*core).push_back(p);
        }
    }
    // The point as the new map holds it.
    void keepInMap(int id) {
        // The id ties this feature to the old observation; an id not kept here stands for a point
        // the new map has lost.
        VIO::MapPointFeature f;
        f.mId = id;
        f.mSpatialFrame3Dlocation = delta * oldPoints[size_t(id)];
        Access::features(*core).mMapFeatures.push_back(f);
    }
};

TEST(Tracker3_5CoreDeltaPose, RecoversTheMapCorrectionFromThePreviousFrame) {
    struct Case {
        const char* name;
        int points, outliers, missing;
    } cases[] = {
        {"clean", 40, 0, 0},
        {"outliers in the old observations", 40, 8, 0},
        {"points gone from the new map", 40, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealignmentScene s(c.points);
        for (int i = 0; i < c.points; ++i) {
            const bool outlier = i < c.outliers;
            // 20 pixels off: far beyond the 5-pixel consistency test and Tukey's cut.
            s.observe(i, 3u, outlier ? V2(20.0f / VIO::Testing::kFocal, 0.0f) : V2(0, 0));
            // Ids from outliers up to outliers + missing are dropped: 0 to 5 in the third case,
            // which leaves 34 of 40 points.
            if (i >= c.outliers + c.missing || i < c.outliers)
                s.keepInMap(i);
        }
        const std::optional<SE3Pose> d = Access::getDeltaPose(*s.core);
        ASSERT_TRUE(d.has_value());
        EXPECT_LT(rotationError(*d, s.delta), 1e-3f);
        EXPECT_LT(translationError(*d, s.delta), 2e-3f);

        const auto& records = Access::deltaPosePoints(*s.core);
        // A point without a map counterpart makes no record, so the cases give 80, 80 and 68. In
        // the second, 8 records are invalid and 72 go on as correspondences.
        EXPECT_EQ(records.size(), uint32_t(2 * (c.points - c.missing)));
        int invalid = 0;
        for (const IDnPos& r : records) {
            invalid += r.valid ? 0 : 1;
            // The records carry the new map's positions.
            EXPECT_LT(AR::Math::length(V3(r.pos3D - s.delta * s.oldPoints[size_t(r.id)])), 1e-5f);
        }
        EXPECT_EQ(invalid, c.outliers);
        // Only the consistent observations go to the three-point pose (the
        // outliers are off in camera 0 only).
        EXPECT_EQ(Access::numCorrespondences(*s.core), uint32_t(2 * (c.points - c.missing) - c.outliers));
    }
}

TEST(Tracker3_5CoreDeltaPose, ThreePointPoseRunsFromThirteenCorrespondences) {
    struct Case {
        // Six stereo points give 12 correspondences, one too few; a seventh point seen by camera 0
        // alone makes 13.
        int stereoPoints;
        bool oneMoreMono;
        bool runs;
    } cases[] = {{6, false, false}, {6, true, true}, {30, false, true}};
    for (const Case& c : cases) {
        RealignmentScene s(c.stereoPoints + 1);
        for (int i = 0; i < c.stereoPoints; ++i) {
            s.observe(i, 3u);
            s.keepInMap(i);
        }
        if (c.oneMoreMono) {
            s.observe(c.stereoPoints, 1u);
            s.keepInMap(c.stereoPoints);
        }
        LogCapture log(AR::Common::Logger::INFO);
        const std::optional<SE3Pose> d = Access::getDeltaPose(*s.core);
        const unsigned n = Access::numCorrespondences(*s.core);
        EXPECT_EQ(log.contains("calling ransacInternal with " + std::to_string(n) + " number of correspondences"),
                  c.runs);
        if (!c.runs) {
            EXPECT_TRUE(log.contains("insufficient number of correspondences (12) input to ransac"));
            EXPECT_FALSE(d.has_value());
            EXPECT_TRUE(log.contains("three point pose failed to calculate prev frame pose using new point locations"));
        }
        // A run need not end in a pose here, but a pose that is returned must be accurate.
        if (d) {
            EXPECT_LT(rotationError(*d, s.delta), 1e-3f);
            EXPECT_LT(translationError(*d, s.delta), 2e-3f);
        }
    }
}

TEST(Tracker3_5CoreDeltaPose, ExportWritesTheThreePointPoseInput) {
    char dir[] = "/tmp/tppexportXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The export is written to the working directory, so the test enters its own folder first.
    ASSERT_EQ(chdir(dir), 0);

    RealignmentScene s(3);
    // Camera 1 first: the export lists the correspondences by camera.
    for (int c : {1, 0}) {
        IDnPos p;
        p.id = 10 + c;
        p.pos3D = V3(1.0f + c, 2.0f, 3.5f);
        p.pos2D = V2(0.25f, -0.5f);
        p.camIdx = c;
        p.valid = true;
        Access::deltaPosePoints(*s.core).push_back(p);
    }
    IDnPos skipped;
    skipped.id = 99;
    skipped.valid = false;
    Access::deltaPosePoints(*s.core).push_back(skipped);
    VIO::Tracker3_5Core::InitialPoseeTPPInput in;
    in.pixelToNormalised = 0.0025f;
    for (uint32_t c = 0; c < s.rig.size(); ++c) in.cameraPoses.push_back(s.rig[c].getCamReferenceToLocal());
    // Two valid records yield no pose, yet the export requested by the last argument must still be
    // written.
    EXPECT_FALSE(Access::initialPoseUsingTPP(*s.core, in, true).has_value());

    std::ifstream file("TPPInput.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    // Two header lines, three matrix rows for each of two cameras and one line per valid
    // correspondence make 10; the invalid record adds none.
    ASSERT_EQ(lines.size(), 2u + 3u * 2u + 2u);
    EXPECT_EQ(lines[0], "2 2");
    EXPECT_EQ(lines[1], "0.0025");
    EXPECT_EQ(lines[2], "1 0 0 0");
    // Index 5 is camera 1's first row, after 2 header lines and camera 0's 3 rows. A row holds
    // three rotation entries, then one of the translation.
    std::istringstream right(lines[5]);
    float r00, r01, r02, t0;
    right >> r00 >> r01 >> r02 >> t0;
    const SE3Pose& T1 = s.rig[1].getCamReferenceToLocal();
    EXPECT_NEAR(r00, T1.rotation().matrix()(0, 0), 1e-5f);
    EXPECT_NEAR(t0, T1.translation()(0), 1e-5f);
    EXPECT_EQ(lines[8], "10 1 2 3.5 0.25 -0.5 0");
    EXPECT_EQ(lines[9], "11 2 2 3.5 0.25 -0.5 1");

    // rmdir removes only an empty folder, so the file goes first.
    std::remove("TPPInput.txt");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir);
}

// Either 25 inliers or a ratio above 0.25 is enough: 24 at 0.25 fails, 24 at 0.26 passes. A valid
// pose and the tracking ratio are needed besides, and zero tried points count as a failure.
TEST(Tracker3_5CoreTrackingWell, AcceptanceOfTheFramesIRLSPose) {
    // Defaults: 25 inliers, ratio above 0.25, tracking ratio above 0.15 (no stereo mapper).
    struct Case {
        int inliers;
        float ratio;
        bool valid;
        int tried, tracked;
        bool accepted;
    } cases[] = {
        {25, 0.0f, true, 100, 50, true},   {24, 0.25f, true, 100, 50, false}, {24, 0.26f, true, 100, 50, true},
        {80, 0.9f, false, 100, 50, false}, {80, 0.9f, true, 100, 15, false}, {80, 0.9f, true, 100, 16, true},
        {80, 0.9f, true, 0, 0, false},
    };
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    auto core = Access::make(rig);
    const VIO::ImgPyramids none;
    for (const Case& c : cases) {
        VIO::KPI::Stats& st = Access::stats(*core);
        // The ratio is taken over both cameras: 15 tracked of 50 + 50 tried is refused, although
        // 15 of the left camera's own 50 would pass 0.15.
        st.numMapTriedTrackL = c.tried / 2;
        st.numMapTriedTrackR = c.tried - c.tried / 2;
        st.numMapTrackedL = c.tracked;
        st.numMapTrackedR = 0;
        VIO::PoseRefinerOutput out;
        out.numInliers = c.inliers;
        out.inlierRatio = c.ratio;
        EXPECT_EQ(Access::isTrackingWell(*core, c.valid, out, none), c.accepted)
            << c.inliers << " " << c.ratio << " " << c.valid << " " << c.tracked << "/" << c.tried;
    }
}

} // namespace
