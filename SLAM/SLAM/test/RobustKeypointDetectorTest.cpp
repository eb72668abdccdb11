/*
 * Checks which pixel positions the robust keypoint detector tells its corner search to avoid, and
 * how many corners come out afterwards. The mask tests fill a map, a list of observations or a
 * depth image, call one mask-building method and compare the resulting vector, mostly entry by
 * entry. The occlusion tests replace the detector's point search with a scripted one, so the
 * outcome and the number of searches do not depend on image content. The detection tests run on a
 * synthetic block pyramid and check counts and log messages rather than corner positions.
 */
#include "SLAM/RobustKeypointDetector.h"

#include "SLAM/KeypointDetector.h"

#include "DetectorFixture.h"
#include "FinderFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace DetectorFixture;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::ObservedMapPoint;
using SLAM::RobustKeypointDetector;
using Stats = RobustKeypointDetector::STATS;

// The finder answers as a test scripts it, and counts its calls.
class ScriptedDetector : public RobustKeypointDetector {
public:
    using RobustKeypointDetector::RobustKeypointDetector;
    // The defaults describe a successful search: a score of 120 lies above the 100 that the cases
    // below expect for a verified point.
    ObservedMapPoint::STATUS status = ObservedMapPoint::LOCATED;
    float score = 120.f;
    int calls = 0;

protected:
    ObservedMapPoint::STATUS locateForVerification(const SLAM::Pose&, const Camera&, const AR::CV::Image8&, int,
                                                   const SLAM::SourceMapPoint&, const SLAM::SourceMap&, int,
                                                   float& s) override {
        // Counting here lets a test tell a search that was never attempted from one that was
        // attempted and failed.
        ++calls;
        s = score;
        return status;
    }
};

struct Inputs {
    FinderFixture::Scene scene; // config, a source map and its 320 x 240 camera
    // The pyramid has the size of the scene's camera, so a camera pixel and an image pixel are the
    // same position.
    AR::CV::FASTHarris::ImagePyramid pyramid = blocks(320, 240, 11);
    const AR::CV::Camera<float>& camera() const { return scene.camera(); }
};

// The world point on the optical axis plane z that the camera sees at pixel
// x exactly (the float nearest to it that projects there).
Vec3F pointAtColumn(const AR::CV::Camera<float>& cam, float x, float y, float z) {
    // Inverts a pinhole projection with focal length 200 and centre (160, 120): x = 315 at z = 2
    // gives 155 / 200 * 2 = 1.55. Rounding can leave the projection slightly beside x, so this is
    // just the starting value.
    Vec3F p((x - 160.f) / 200.f * z, (y - 120.f) / 200.f * z, z);
    // Moves p[0] by one representable float per step. The column grows with p[0], so a projection
    // left of x moves it up and one right of x moves it down. If no float lands on x, the loop
    // ends after 200 steps and the last value is returned, which is why the caller projects the
    // point again.
    for (int it = 0; it < 200; ++it) {
        Vec2F px;
        cam.tryProjectToPix(p, px);
        if (px[0] == x) break;
        p[0] = std::nextafter(p[0], px[0] < x ? 1e9f : -1e9f);
    }
    return p;
}

// ------------------------------------------------------------------------- avoid lists

TEST(RobustKeypointDetector, MapPointsAreListedWhereTheCameraProjectsThem) {
    Inputs in;
    RobustKeypointDetector d(in.scene.config);
    const SLAM::Pose pose = SLAM::Testing::poseAt(0.02f, -0.01f, 0.f, Vec3F(0.01f, 0.02f, 0.f)).inverse();
    std::vector<Vec3F> world;
    // A row of points in front of the camera, running from (-1.5, -0.6, 2) to (1.4, 0.56, 3.45).
    for (int i = 0; i < 30; ++i) world.push_back(Vec3F(-1.5f + 0.1f * float(i), -0.6f + 0.04f * float(i), 2.f + 0.05f * float(i)));
    world.push_back(Vec3F(0.f, 0.f, -2.f));     // behind
    world.push_back(Vec3F(0.f, 0.f, 0.005f));   // nearer than 0.01
    world.push_back(Vec3F(40.f, 0.f, 1.f));     // outside the view
    for (const Vec3F& w : world) SLAM::Testing::addPoint(*in.scene.map, w);
    SLAM::Vec2FVector A, B, avoid;
    // Both positions lie outside the 320 x 240 image. Finding them in the result shows that the
    // window limits the map points but not these two lists.
    A.push_back(Vec2F(-7, -7)); // lists A and B are taken as they are
    B.push_back(Vec2F(1000, 3));
    Stats stats{};
    d.generateMaskedPoints(pose, in.scene.map.get(), in.camera(), A, B, stats, avoid);
    // Works out the expected list separately from the detector: camera depth of at least 0.01, a
    // successful projection, and a 5 pixel margin, which gives columns 5 to 315 and rows 5 to 235
    // with both ends included.
    std::vector<Vec2F> expected;
    for (const Vec3F& w : world) {
        Vec2F px;
        const Vec3F c = pose * w;
        if (c[2] < 0.01f || !in.camera().tryProjectToPix(c, px)) continue;
        if (px[0] >= 5 && px[0] <= 315 && px[1] >= 5 && px[1] <= 235) expected.push_back(px);
    }
    // Without this, a pose that moved nearly everything out of view would leave the comparisons
    // below with little to check.
    ASSERT_GT(expected.size(), 10u);
    ASSERT_EQ(avoid.size(), expected.size() + 2);
    // Compared exactly and by index, so the map points have to appear in the order they were
    // added, ahead of A and B.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(avoid[uint32_t(i)], expected[i]) << i;
    EXPECT_EQ(avoid[avoid.size() - 2], Vec2F(-7, -7));
    EXPECT_EQ(avoid[avoid.size() - 1], Vec2F(1000, 3));
    // No map: just the two lists.
    d.generateMaskedPoints(pose, nullptr, in.camera(), A, B, stats, avoid);
    // The vector still held the longer result of the first call, so a size of 2 also shows that
    // the method starts its output afresh.
    EXPECT_EQ(avoid.size(), 2u);
}

TEST(RobustKeypointDetector, WindowEdgesAreIncluded) {
    Inputs in;
    RobustKeypointDetector d(in.scene.config);
    struct Case {
        float x;
        bool listed;
    };
    // One pair for each side: 5 and 320 - 5 = 315 are still listed, a hundredth of a pixel further
    // out is not.
    const Case cases[] = {{5.f, true}, {4.99f, false}, {315.f, true}, {315.01f, false}};
    for (const Case& c : cases) {
        SLAM::Testing::MapPtr map(SLAM::SourceMap::create(in.scene.config, nullptr));
        const Vec3F p = pointAtColumn(in.camera(), c.x, 100.f, 2.f);
        Vec2F px;
        ASSERT_TRUE(in.camera().tryProjectToPix(p, px));
        // A listed edge needs an exact hit, because a projection a rounding step outside would be
        // left out for the wrong reason. For the other cases it is enough to land on the outer
        // side.
        if (c.listed) {
            ASSERT_EQ(px[0], c.x);
        } else {
            ASSERT_TRUE(px[0] < 5.f || px[0] > 315.f) << px[0];
        }
        SLAM::Testing::addPoint(*map, p);
        SLAM::Vec2FVector avoid;
        Stats stats{};
        d.generateMaskedPoints(SLAM::Pose(), map.get(), in.camera(), SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats,
                               avoid);
        EXPECT_EQ(avoid.size(), c.listed ? 1u : 0u) << c.x;
    }
}

TEST(RobustKeypointDetector, TwoDimensionalListsTakeFoundObservations) {
    Inputs in;
    RobustKeypointDetector d(in.scene.config);
    SLAM::ObservedMapPointVector obs;
    // The status decides here, not the score: LOCATED is listed with a score of 10, LOW_SCORE is
    // left out with 120.
    obs.push_back(observed(1, Vec2F(50, 50), ObservedMapPoint::LOCATED, 10.f));
    obs.push_back(observed(2, Vec2F(60, 50), ObservedMapPoint::LOW_SCORE, 120.f));
    obs.push_back(observed(3, Vec2F(4, 50), ObservedMapPoint::LOCATED, 120.f)); // outside the window
    SLAM::Vec2FVector points, avoid;
    points.push_back(Vec2F(70, 80));
    // Row 236 is one past the limit of 240 - 5 = 235, so plain points are held to the same window
    // as observations.
    points.push_back(Vec2F(70, 236));
    Stats stats{};
    d.generateMaskFrom2DPoints(obs, points, in.camera(), SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats, avoid);
    ASSERT_EQ(avoid.size(), 2u);
    EXPECT_EQ(avoid[0], Vec2F(50, 50));
    EXPECT_EQ(avoid[1], Vec2F(70, 80));
}

TEST(RobustKeypointDetector, PixelsWithoutDepthAreListedOnTheCameraGrid) {
    FinderFixture::Scene wide;
    RobustKeypointDetector d(wide.config);
    // The camera is 640 x 480 and the depth image 160 x 120, so one depth pixel stands for 4 x 4
    // camera pixels.
    const AR::CV::Camera<float> cam = FinderScenes::camera(400.f, 640.f, 480.f);
    const auto depth = depthImage(160, 120, false, 0.f);
    SLAM::Vec2FVector avoid;
    Stats stats{};
    d.generateMaskFrom2DPointsAndDepth(SLAM::ObservedMapPointVector(), depth.get(), SLAM::Vec2FVector(), cam,
                                       SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats, avoid);
    // Border positions such as (0, 0) are included: the 5 pixel margin of the other lists does not
    // apply to missing depth.
    ASSERT_EQ(avoid.size(), 160u * 120u);
    for (uint32_t y = 0; y < 120; y += 17)
        for (uint32_t x = 0; x < 160; x += 13) EXPECT_EQ(avoid[y * 160 + x], Vec2F(float(4 * x), float(4 * y)));
    // A float image with one hole, and images the camera cannot be stepped onto.
    const auto f = depthImage(160, 120, true, 1.f);
    // Depth pixel (3, 2) times the step of 4 gives the camera position (12, 8).
    setDepth(*f, 3, 2, 0.f);
    d.generateMaskFrom2DPointsAndDepth(SLAM::ObservedMapPointVector(), f.get(), SLAM::Vec2FVector(), cam,
                                       SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats, avoid);
    ASSERT_EQ(avoid.size(), 1u);
    EXPECT_EQ(avoid[0], Vec2F(12, 8));
    // 800 columns are more than the camera's 640, so there is no whole-pixel step from the depth
    // grid to the camera grid.
    const auto tooWide = depthImage(800, 10, false, 0.f);
    const AR::Common::Image* bad[] = {nullptr, tooWide.get()};
    for (const AR::Common::Image* b : bad) {
        LogCapture log(AR::Common::Logger::ERROR);
        // The earlier result still holds one entry, which would hide whether a refused image adds
        // anything.
        avoid.clear();
        d.generateMaskFrom2DPointsAndDepth(SLAM::ObservedMapPointVector(), b, SLAM::Vec2FVector(), cam,
                                           SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats, avoid);
        EXPECT_TRUE(log.contains("RobustKeypointDetector::generateMaskFrom2DPointsAndDepth no valid depth image"));
        EXPECT_TRUE(avoid.empty());
    }
}

// ------------------------------------------------------------------------- occlusion handling

// Three map points in one depth-mask cell, a fourth elsewhere, seen at
// pixels (163, 121), (167, 121), (171, 121) and (60, 121) at the given depths.
struct OcclusionInputs : Inputs {
    // points and ids run in parallel: entry i of both belongs to the same map point.
    SLAM::Vec2FVector points;
    SLAM::MapPointUniqueIdVector ids;
    // A test passes its own depths to place points in front of or behind a depth reading. Four
    // entries are needed, as the loop indexes them without a check.
    explicit OcclusionInputs(std::vector<float> depths = {3.f, 3.f, 3.f, 3.f}) {
        scene.addKeyframe(Vec3F(0, 0, 0));
        const float xs[4] = {163.f, 167.f, 171.f, 60.f};
        for (int i = 0; i < 4; ++i) {
            const float z = depths[size_t(i)];
            // Projects the pixel back to depth z: column 171 at z = 3 gives 11 / 200 * 3 = 0.165.
            // The point therefore belongs to the stored pixel whatever depth is chosen.
            SLAM::SourceMapPoint::Ptr p = SLAM::Testing::addPoint(
                *scene.map, Vec3F((xs[i] - 160.f) / 200.f * z, (121.f - 120.f) / 200.f * z, z));
            points.push_back(Vec2F(xs[i], 121.f));
            ids.push_back(p->getId().getUniqueId());
        }
    }
    void run(RobustKeypointDetector& d, const AR::Common::Image* depth, const SLAM::ObservedMapPointVector& obs,
             SLAM::Vec2FVector& avoid) {
        Stats stats{};
        // Both additional lists are empty, so an entry in avoid comes from the map points or from
        // obs.
        d.generateMaskWithOcclusionHandling(pyramid, depth, scene.map->getMapPointSet(), *scene.map, obs, camera(),
                                            points, ids, SLAM::Pose(), 0, SLAM::Vec2FVector(), SLAM::Vec2FVector(),
                                            stats, avoid);
    }
};

TEST(RobustKeypointDetectorOcclusion, VerifiedPointsAreListedOnceOrTwice) {
    struct Case {
        ObservedMapPoint::STATUS status;
        float score;
        uint32_t listedPerPoint;
    };
    // The score has to reach 100: exactly 100 confirms a point as visible and lists it once. With
    // 99.99, or with LOW_SCORE at 120, it counts as occluded and is listed twice.
    const Case cases[] = {{ObservedMapPoint::LOCATED, 100.f, 1},
                          {ObservedMapPoint::LOCATED, 99.99f, 2},
                          {ObservedMapPoint::LOW_SCORE, 120.f, 2}};
    for (const Case& c : cases) {
        OcclusionInputs in;
        ScriptedDetector d(in.scene.config);
        d.status = c.status;
        d.score = c.score;
        SLAM::Vec2FVector avoid;
        LogCapture log(AR::Common::Logger::ERROR);
        in.run(d, nullptr, SLAM::ObservedMapPointVector(), avoid);
        // Two verifications in the shared cell, one in the other; the third of the cell is visible.
        EXPECT_EQ(d.calls, 3) << c.score;
        // Three searched points give 3 or 6 entries; the fourth, visible without a search, adds
        // none.
        EXPECT_EQ(avoid.size(), 3 * c.listedPerPoint) << c.score;
        const auto& v = d.lastVisibilityStats();
        EXPECT_EQ(v.visible, 1u);
        EXPECT_EQ(c.listedPerPoint == 1 ? v.verifiedVisible : v.verifiedOccluded, 3u) << c.score;
        // The interest-point filter is sized for the test: no mask position is out of bounds.
        EXPECT_FALSE(log.contains("MaskPos"));
    }
}

TEST(RobustKeypointDetectorOcclusion, ObservedPointsListedUnlessFoundWithALowScore) {
    OcclusionInputs in;
    ScriptedDetector d(in.scene.config);
    SLAM::ObservedMapPointVector obs;
    // The rule differs from that of the 2D lists: here LOCATED needs a score of 100, while
    // LOW_SCORE is listed even with 0.
    obs.push_back(observed(900, Vec2F(30, 30), ObservedMapPoint::LOW_SCORE, 0.f));
    obs.push_back(observed(901, Vec2F(40, 30), ObservedMapPoint::LOCATED, 99.9f));
    obs.push_back(observed(902, Vec2F(50, 30), ObservedMapPoint::LOCATED, 100.f));
    // With both parallel vectors emptied, obs is the one source left.
    in.points.clear();
    in.ids.clear();
    SLAM::Vec2FVector avoid;
    in.run(d, nullptr, obs, avoid);
    ASSERT_EQ(avoid.size(), 2u);
    EXPECT_EQ(avoid[0], Vec2F(30, 30));
    EXPECT_EQ(avoid[1], Vec2F(50, 30));
}

TEST(RobustKeypointDetectorOcclusion, MeasuredDepthCountsAndNeverVerifies) {
    // A 16-bit reading of 1000 mm: tolerance max(0.06, 0.07) = 0.07. Points at
    // 1.06 and 1.08, one where the sensor read 0, one on the reading.
    OcclusionInputs in({1.06f, 1.08f, 2.f, 1.f});
    ScriptedDetector d(in.scene.config);
    const auto depth = depthImage(320, 240, false, 1000.f);
    // Column 171 is where the third point projects, so that point alone has no reading.
    for (int y = 0; y < 240; ++y) setDepth(*depth, 171, y, 0.f);
    SLAM::Vec2FVector avoid;
    in.run(d, depth.get(), SLAM::ObservedMapPointVector(), avoid);
    const auto& v = d.lastVisibilityStats();
    // 1.06 is 0.06 behind the reading and within the tolerance of 0.07; 1.08 is 0.08 behind and
    // beyond it.
    EXPECT_EQ(v.visible, 2u);  // 1.06, and on the reading
    EXPECT_EQ(v.occluded, 1u); // 1.08
    // Visible and occluded add up to 3 of the 4 points. The one without a reading appears in no
    // counter, and it is not searched for either.
    EXPECT_EQ(v.verifiedVisible + v.verifiedOccluded, 0u);
    EXPECT_EQ(d.calls, 0);
    EXPECT_TRUE(avoid.empty());
    // Depth image and camera are both 320 x 240.
    EXPECT_EQ(d.depthScale(), Vec2F(1, 1));
}

TEST(RobustKeypointDetectorOcclusion, ExpectVisibilityOutsideTheMasks) {
    OcclusionInputs in;
    ScriptedDetector d(in.scene.config);
    SLAM::Vec2FVector avoid;
    // The direct call below works on masks held by the detector, so a full run goes first.
    in.run(d, nullptr, SLAM::ObservedMapPointVector(), avoid);
    RobustKeypointDetector::VisibilityStats vis;
    bool verify = true, markBad = true, addUntested = true;
    LogCapture log(AR::Common::Logger::ERROR);
    // Shifted right by 2, (400, 10) becomes cell (100, 2), while a width of 320 gives just 80
    // columns.
    EXPECT_FALSE(d.expectVisibility(Vec2F(400, 10), Vec3F(0, 0, 3), false, verify, markBad, addUntested, vis));
    EXPECT_TRUE(log.contains("MaskPos 100 2 out of bounds. Pos 400.000000 10.000000 MASK_SHIFT 2"));
    // A position outside the masks counts as occluded, and the three flags passed in keep their
    // values.
    EXPECT_EQ(vis.occluded, 1u);
    EXPECT_TRUE(verify && markBad && addUntested);
}

// ------------------------------------------------------------------------- detections

TEST(RobustKeypointDetector, CornerBudgetGrowsWithTheAvoidList) {
    Inputs in;
    SLAM::Vec2FVector avoid40;
    // Forty positions from column 20 to 293 on row 30, all inside the window, so none is dropped
    // before it counts towards the budget.
    for (int i = 0; i < 40; ++i) avoid40.push_back(Vec2F(20.f + 7.f * float(i), 30.f));
    struct Case {
        int maxPoints;
        bool some;
    };
    for (const Case& c : {Case{0, false}, Case{5, true}}) {
        // The limit has to be in the config before the detector is constructed from it.
        in.scene.config.SLAM.KeypointDetector.maxPoints = c.maxPoints;
        RobustKeypointDetector d(in.scene.config);
        Stats stats{};
        d.detectAgainst2DPoints(in.pyramid, SLAM::ObservedMapPointVector(), avoid40, in.camera(), SLAM::Vec2FVector(),
                                SLAM::Vec2FVector(), stats);
        // 40 tracked points take 40 of maxPoints + 40: the new corners are at most maxPoints.
        EXPECT_EQ(d.getKeypoints().size() > 0, c.some) << c.maxPoints;
        EXPECT_LE(d.getKeypoints().size(), size_t(c.maxPoints)) << c.maxPoints;
    }
}

TEST(RobustKeypointDetector, EmptyPyramidIsReportedAndDetectsNothing) {
    Inputs in;
    RobustKeypointDetector d(in.scene.config);
    AR::CV::FASTHarris::ImagePyramid empty;
    LogCapture log(AR::Common::Logger::ERROR);
    Stats stats{};
    d.detectAgainstMap(empty, SLAM::Pose(), nullptr, in.camera(), SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    // The pyramid has no levels, so access to one fails an index check, and the log shows the
    // condition of that check.
    EXPECT_TRUE(log.contains("index<current_size"));
    EXPECT_TRUE(d.getKeypoints().empty());
}

TEST(RobustKeypointDetector, PlainDetectorHandsEveryDetectionOver) {
    Inputs in;
    in.scene.config.SLAM.KeypointDetector.useRobustFastHarris = true;
    in.scene.config.SLAM.KeypointDetector.maxPoints = 80;
    SLAM::KeypointDetector plain(in.scene.config);
    Stats stats{};
    plain.detectAgainst2DPoints(in.pyramid, SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), in.camera(),
                                SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    ASSERT_GT(plain.getKeypoints().size(), 10u);
    // Compared by address: the plain detector returns the robust detector's own list, not a copy
    // of it.
    EXPECT_EQ(&plain.getKeypoints(), &plain.robustDetector().getKeypoints());
    // The qualified call reaches the base class's list, which stays empty because the detection
    // ran in the other object.
    EXPECT_TRUE(plain.AR::CV::FASTHarris::getKeypoints().empty());
    // The same detection by a robust detector of its own gives the same corners.
    RobustKeypointDetector own(in.scene.config);
    own.detectAgainst2DPoints(in.pyramid, SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), in.camera(),
                              SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    EXPECT_EQ(own.getKeypoints().size(), plain.getKeypoints().size());
    plain.detect(in.pyramid, stats, true);
    EXPECT_GT(plain.getKeypoints().size(), 10u);
}

} // namespace
