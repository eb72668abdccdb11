/*
 * Checks the keypoint detector from its masks to the final corners, and the depth mask it uses to
 * judge whether map points are hidden. Detection marks occupied positions, untested points and
 * depth holes in a mask of a quarter of the image size, then keeps only corners on free mask
 * pixels. With occlusion handling, each untested map point is first judged as occluded, visible or
 * still to be verified, and that verdict decides which marks are drawn. The tests read the masks,
 * counters and log lines directly, and some call single stages, in which case they must size the
 * masks themselves first.
 */
#include "SLAM/KeypointDetector.h"

#include "DetectorFixture.h"
#include "FinderFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace DetectorFixture;
using AR::Common::Testing::LogCapture;
using SLAM::KeypointDetector;
using SLAM::ObservedMapPoint;
using Stats = SLAM::KeypointDetectorStats;

// The detector works on this config rather than on a copy: tests see values it writes back and
// change settings after constructing it. An Inputs object must therefore be declared before the
// detector and outlive it.
struct Inputs {
    SLAM::Config_Vesk config;
    AR::CV::Camera<float> camera = FinderScenes::camera(200.f, 320.f, 240.f);
    AR::CV::FASTHarris::ImagePyramid pyramid = blocks(320, 240, 5);
    Inputs() { SLAM::ConfigDefault().set(config); }
};

// Values seen in this mask are 0 for free, 128 for an existing point, and 255 for a newly kept
// corner or a pixel without depth. Image positions are shifted right by two to index it, so pixel
// 100 is mask pixel 25. The reference shows the state left by the latest call.
const AR::CV::Image8& maskOf(KeypointDetector& d) { return d.interestPointFilter().mask; }
// Holds 64 around places where a point was expected but not found or was judged hidden.
const AR::CV::Image8& badOf(KeypointDetector& d) { return d.interestPointFilter().badMask; }

// ------------------------------------------------------------------------- plain masks

TEST(KeypointDetector, NoMapAndNoListsMasksNothing) {
    Inputs s;
    s.config.SLAM.KeypointDetector.maxPoints = 60;
    KeypointDetector d(s.config);
    Stats stats;
    d.detectAgainstMap(s.pyramid, SLAM::Pose(), nullptr, s.camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    const auto& k = d.getKeypoints();
    ASSERT_GT(k.size(), 10u);
    EXPECT_LE(k.size(), 60u);
    EXPECT_EQ(d.getScores().size(), k.size());
    // Only the kept corners are marked (255), nothing as old (128).
    const AR::CV::Image8& mask = maskOf(d);
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) EXPECT_NE(at(mask, x, y), 128);
    // At most the per-cell limit in any of the 8 x 6 cells.
    int cells[8][6] = {};
    // 320 / 8 and 240 / 6 are both 40, so dividing by 40 gives the cell.
    for (const Vec2F& p : k) ++cells[int(p[0] / 40)][int(p[1] / 40)];
    // The limit has to be read after the detection: it starts as -1 and is replaced by the chosen
    // value during the first call.
    for (auto& c : cells)
        for (int n : c) EXPECT_LE(n, s.config.SLAM.KeypointDetector.maxPointsPerCell);
}

TEST(KeypointDetector, PerCellLimitIsChosenOnceFromTheFirstImage) {
    Inputs s;
    // -1 asks the detector to choose. Without it the 20 below could simply be a configured value.
    ASSERT_EQ(s.config.SLAM.KeypointDetector.maxPointsPerCell, -1);
    KeypointDetector d(s.config);
    Stats stats;
    d.detectAgainstMap(s.pyramid, SLAM::Pose(), nullptr, s.camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    EXPECT_EQ(s.config.SLAM.KeypointDetector.maxPointsPerCell, 20);
    const auto tall = blocks(640, 800, 6);
    const AR::CV::Camera<float> cam = FinderScenes::camera(300.f, 640.f, 800.f);
    // The config now holds 20 instead of -1, so an image of another size no longer triggers a
    // choice.
    d.detectAgainstMap(tall, SLAM::Pose(), nullptr, cam, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    EXPECT_EQ(s.config.SLAM.KeypointDetector.maxPointsPerCell, 20);
}

TEST(KeypointDetector, OccupiedPositionsSuppressCornersAroundThem) {
    Inputs s;
    KeypointDetector d(s.config);
    Stats stats;
    d.detectAgainstMap(s.pyramid, SLAM::Pose(), nullptr, s.camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    ASSERT_GT(d.getKeypoints().size(), 5u);
    SLAM::Vec2FVector occupied;
    // Taking corners found by the first run guarantees that the second run, on the same image,
    // would find something at these places if they were not blocked.
    for (uint32_t i = 0; i < 5; ++i) occupied.push_back(d.getKeypoints()[i]);
    d.detectAgainst2DPoints(s.pyramid, SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), s.camera, occupied,
                            SLAM::Vec2FVector(), stats);
    for (const Vec2F& o : occupied) {
        EXPECT_EQ(at(maskOf(d), int(o[0]) >> 2, int(o[1]) >> 2), 128);
        // The larger of the two axis distances is compared, so a square reaching 4 pixels, one
        // mask pixel, to each side must stay empty.
        for (const Vec2F& k : d.getKeypoints()) EXPECT_GT(std::max(std::fabs(k[0] - o[0]), std::fabs(k[1] - o[1])), 4.f);
    }
}

// A position is accepted from 5 up to and including the image width minus 5, that is 5 to 315.
// Refused positions leave no mark.
TEST(KeypointDetector, BorderOfTheImageIsFiveAndIncluded) {
    Inputs s;
    KeypointDetector d(s.config);
    Stats stats;
    SLAM::Vec2FVector untested;
    // 4.9 and 5.0 both fall into mask column 1, and 315 and 315.01 both into column 78. Each point
    // gets its own row, far from the others, so that the marks cannot be confused: y = 160, for
    // instance, is mask row 40.
    untested.push_back(Vec2F(4.9f, 100));
    untested.push_back(Vec2F(5.0f, 160));
    untested.push_back(Vec2F(315.f, 200));
    untested.push_back(Vec2F(315.01f, 40));
    d.detectAgainst2DPoints(s.pyramid, SLAM::ObservedMapPointVector(), untested, s.camera, SLAM::Vec2FVector(),
                            SLAM::Vec2FVector(), stats);
    EXPECT_EQ(at(maskOf(d), 1, 25), 0);
    EXPECT_EQ(at(maskOf(d), 1, 40), 128);
    EXPECT_EQ(at(maskOf(d), 78, 50), 128);
    EXPECT_EQ(at(maskOf(d), 78, 10), 0);
}

TEST(KeypointDetector, FoundObservationsBlockAndOthersDoNot) {
    Inputs s;
    KeypointDetector d(s.config);
    Stats stats;
    SLAM::ObservedMapPointVector obs;
    obs.push_back(observed(1, Vec2F(100, 100), ObservedMapPoint::LOCATED, 50.f));
    // Has the higher score of the two but was not found, which shows that the state decides here
    // and not the score.
    obs.push_back(observed(2, Vec2F(200, 100), ObservedMapPoint::LOW_SCORE, 120.f));
    d.detectAgainst2DPoints(s.pyramid, obs, SLAM::Vec2FVector(), s.camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(),
                            stats);
    EXPECT_EQ(at(maskOf(d), 25, 25), 128);
    // Tested as "not 128" rather than 0, because a new corner may be kept here and mark the pixel
    // with 255.
    EXPECT_NE(at(maskOf(d), 50, 25), 128);
}

// With filtering skipped, the corners of level 0 are passed on in their order with their scores,
// and neither maxPoints nor the selection by cell applies.
TEST(KeypointDetector, SkippedFilteringReturnsEveryMaskedCorner) {
    Inputs s;
    s.config.SLAM.KeypointDetector.maxPoints = 10;
    s.config.SLAM.KeypointDetector.skipPointFiltering = true;
    KeypointDetector d(s.config);
    Stats stats;
    d.detectAgainst2DPoints(s.pyramid, SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), s.camera,
                            SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    const auto& raw = d.levelKeypoints(0);
    // More raw corners than maxPoints are needed, or the test could not tell that the limit of 10
    // was ignored.
    ASSERT_GT(raw.size(), 10u);
    ASSERT_EQ(d.getKeypoints().size(), raw.size());
    for (uint32_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(d.getKeypoints()[i], Vec2F(float(raw[i].pos[0]), float(raw[i].pos[1])));
        EXPECT_EQ(d.getScores()[i], unsigned(raw[i].score));
    }
}

TEST(KeypointDetector, BinningCheckReportsOnlyAboveTheBinSize) {
    Inputs s;
    KeypointDetector d(s.config);
    // The check stays silent up to and including 256 refused points and reports from 257 on.
    for (int refused : {256, 300}) {
        SLAM::Vec2FVector outside;
        // All positions are left of and above the image, so every one is refused; this yields the
        // 300/300 in the message.
        for (int i = 0; i < refused; ++i) outside.push_back(Vec2F(-50.f - float(i), -60.f));
        // A new capture for each pass, so the lines of one pass are not counted in the next.
        LogCapture log(AR::Common::Logger::DEBUG);
        Stats stats;
        d.detectAgainst2DPoints(s.pyramid, SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), s.camera, outside,
                                SLAM::Vec2FVector(), stats);
        EXPECT_EQ(log.count("generateMaskFrom2DPoints: Failed to store"), refused > 256 ? 1u : 0u) << refused;
        if (refused > 256) {
            EXPECT_TRUE(log.contains("Failed to store 300/300 points in ImagePointFilter, probably because bin is full"));
        }
    }
}

TEST(KeypointDetector, SelectionSaturatesScoresAboveSixteenBits) {
    Inputs s;
    KeypointDetector d(s.config);
    // selectPoints() is called without a detection before it, so the filter has to be given the
    // image size by hand.
    d.interestPointFilter().setSize(Vec2I(320, 240));
    AR::CV::FASTHarris::KeypointVector k;
    k.push_back(AR::CV::FASTHarris::Keypoint(Vec2I(100, 100), 70000, AR::Math::Vec2S(2, 2)));
    k.push_back(AR::CV::FASTHarris::Keypoint(Vec2I(200, 100), 1234, AR::Math::Vec2S(5, 2)));
    // Set by hand because no detection has run to replace the initial -1. It takes effect although
    // the detector already exists.
    s.config.SLAM.KeypointDetector.maxPointsPerCell = 20;
    Stats stats;
    d.selectPoints(k, stats);
    const auto& f = d.interestPointFilter();
    ASSERT_EQ(f.newPtScores.size(), 2u);
    // 70000 does not fit into 16 bits. It is clamped to 65535 instead of wrapping to 70000 - 65536
    // = 4464, which would have made the strongest corners look weak.
    EXPECT_EQ(f.newPtScores[0], 65535u);
    EXPECT_EQ(f.newPtScores[1], 1234u);
    EXPECT_EQ(f.filteredNewCoords.size(), 2u);
}

// ------------------------------------------------------------------------- depth masks

TEST(KeypointDetector, PixelsWithoutDepthAreMasked) {
    Inputs s;
    KeypointDetector d(s.config);
    // One eighth of the camera width: every depth pixel lands on every second mask column.
    const auto depth = depthImage(40, 30, false, 800.f);
    for (int y = 0; y < 30; ++y) setDepth(*depth, 7, y, 0.f);
    setDepth(*depth, 20, 10, 0.f);
    Stats stats;
    // Only the mask stage is run. A full detection would also mark its kept corners with 255, and
    // the count of holes below would no longer hold.
    d.generateMaskFrom2DPointsAndDepth(SLAM::ObservedMapPointVector(), depth.get(), SLAM::Vec2FVector(), s.camera,
                                       SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    const AR::CV::Image8& mask = maskOf(d);
    int marked = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) marked += at(mask, x, y) == 255;
    // 30 holes in column 7 and the single one at (20, 10).
    EXPECT_EQ(marked, 31);
    for (int y = 0; y < 30; ++y) {
        // A depth pixel spans 320 / 40 = 8 image pixels, or two mask pixels. Column 7 goes to mask
        // column 14, and only the first of the two pixels is written in each direction, so column
        // 15 and the odd rows stay free.
        EXPECT_EQ(at(mask, 14, 2 * y), 255) << y;
        EXPECT_EQ(at(mask, 15, 2 * y), 0) << y;
        EXPECT_EQ(at(mask, 14, 2 * y + 1), 0) << y;
    }
    // Depth pixel (20, 10) doubled.
    EXPECT_EQ(at(mask, 40, 20), 255);
    // The whole detection keeps corners off the holes.
    d.detectAgainst2DPointsAndDepth(s.pyramid, SLAM::ObservedMapPointVector(), depth.get(), SLAM::Vec2FVector(),
                                    s.camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    EXPECT_GT(d.getKeypoints().size(), 10u);
}

TEST(KeypointDetector, DepthEntryWithoutAUsableDepthImageDetectsEverywhere) {
    Inputs s;
    KeypointDetector d(s.config);
    const auto wide = depthImage(640, 30, true, 1.f); // wider than the camera: no step
    // A missing depth image and one that is too wide take the same way out: an error is logged, no
    // depth holes are masked, and detection carries on.
    const AR::Common::Image* depths[] = {nullptr, wide.get()};
    for (const AR::Common::Image* depth : depths) {
        LogCapture log(AR::Common::Logger::ERROR);
        Stats stats;
        d.detectAgainst2DPointsAndDepth(s.pyramid, SLAM::ObservedMapPointVector(), depth, SLAM::Vec2FVector(),
                                        s.camera, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
        EXPECT_TRUE(log.contains("KeypointDetector::generateMaskFrom2DPointsAndDepth no valid depth image"));
        EXPECT_GT(d.getKeypoints().size(), 10u);
        EXPECT_EQ(stats.unused0, 0.f);
    }
}

// ------------------------------------------------------------------------- visibility estimates

struct VisibilityCase {
    const char* name;
    // Preset before the call: `point` puts 128 into the filter's mask and `bad` puts 64 into its
    // bad mask.
    bool point, bad; // the filter's masks at the position
    float d, t;      // nearest drawn depth and the cell's threshold
    // Depth of the tested point in front of the camera, compared with d and t above.
    float z;
    // The three flags as expected after the call. `verify` goes in as true, so false means that
    // the masks alone settled the case.
    bool verify, markBad, markUntested;
    int occluded, visible;
};

// With d = 2 and t = 0.1, a point under the point mask is occluded beyond 2.1 and visible at about
// 2. Under the bad mask alone it is occluded as soon as it is no longer clearly in front: 1.95 is,
// 1.85 is not. With both masks only the far case is settled. Free masks, points clearly in front
// and the undecided rest are left for verification. In an empty cell the hugely negative threshold
// makes the point count as behind.
TEST(KeypointDetectorVisibility, DepthMaskTable) {
    const VisibilityCase cases[] = {
        {"masks free", false, false, 2.f, 0.1f, 9.f, true, false, false, 0, 0},
        {"both, behind", true, true, 2.f, 0.1f, 2.2f, false, false, false, 1, 0},
        {"both, near", true, true, 2.f, 0.1f, 2.05f, true, false, false, 0, 0},
        {"bad, behind", false, true, 2.f, 0.1f, 1.95f, false, true, false, 1, 0},
        {"bad, in front", false, true, 2.f, 0.1f, 1.85f, true, false, false, 0, 0},
        {"point, behind", true, false, 2.f, 0.1f, 2.2f, false, false, true, 1, 0},
        {"point, at it", true, false, 2.f, 0.1f, 2.05f, false, false, true, 0, 1},
        {"point, in front", true, false, 2.f, 0.1f, 1.5f, true, false, false, 0, 0},
        {"empty cell", true, false, 0.f, -1e36f, 3.f, false, false, true, 1, 0},
    };
    for (const VisibilityCase& c : cases) {
        Inputs s;
        KeypointDetector d(s.config);
        auto& f = d.interestPointFilter();
        f.setSize(Vec2I(320, 240));
        d.depthMask().setSize(Vec2I(320, 240));
        const Vec2F pos(101.f, 61.f);
        const Vec2I m(25, 15);
        if (c.point) f.mask.atInternal(m[0], m[1]) = 128;
        if (c.bad) f.badMask.atInternal(m[0], m[1]) = 64;
        // Written straight into the pixel buffer, where rows are bufferSize()(0) apart, which need
        // not equal the mask width.
        d.depthMask().mask.pixels()[m[1] * d.depthMask().mask.bufferSize()(0) + m[0]] = c.d;
        int cx, cy;
        d.depthMask().cellOf(pos, cx, cy);
        // The threshold is set directly instead of being computed from drawn points. The cell
        // array is indexed by column first, then row.
        d.depthMask().mCells[cx][cy].threshold = c.t;
        int failures = 0;
        bool verify = true, markBad = false, markUntested = false;
        KeypointDetector::VisibilityStats vis;
        const bool result = d.expectVisibility(pos, AR::Math::Vec3F(0, 0, c.z), failures, verify, markBad,
                                               markUntested, vis);
        EXPECT_EQ(verify, c.verify) << c.name;
        EXPECT_EQ(markBad, c.markBad) << c.name;
        EXPECT_EQ(markUntested, c.markUntested) << c.name;
        EXPECT_EQ(int(vis.occluded), c.occluded) << c.name;
        EXPECT_EQ(int(vis.visible), c.visible) << c.name;
        // The result is false only for occluded points; a point that still awaits verification
        // also returns true.
        EXPECT_EQ(result, c.occluded == 0) << c.name;
        // A verification takes one of the cell's two; marks are drawn otherwise.
        EXPECT_EQ(d.depthMask().mVerifyCount[cx][cy], c.verify ? 1 : 0) << c.name;
        if (c.markBad) {
            // The pixel above the position was not preset, so 64 there shows that a whole patch
            // was drawn and not just one pixel.
            EXPECT_EQ(f.badMask.atInternal(m[0], m[1] - 1), 64) << c.name;
        }
        if (c.markUntested && !c.bad) {
            // Drawing the mark also registers the position as an old point in the filter. The
            // patch carries 192, which tells it apart from the 128 preset at its centre.
            EXPECT_EQ(f.oldPtCoords.size(), 1u) << c.name;
            EXPECT_EQ(f.mask.atInternal(m[0], m[1] - 1), 192) << c.name;
        }
    }
}

TEST(KeypointDetectorVisibility, TwoVerificationsPerCellThenVisible) {
    Inputs s;
    KeypointDetector d(s.config);
    d.interestPointFilter().setSize(Vec2I(320, 240));
    d.depthMask().setSize(Vec2I(320, 240));
    KeypointDetector::VisibilityStats vis;
    int failures = 0;
    // Cells are 20 x 20 pixels (320 / 16, 240 / 12). The positions x = 101, 105 and 109 share the
    // cell from 100 to 119, so the third exceeds its two verifications and is taken as visible
    // without one.
    const bool expected[] = {true, true, false};
    for (int i = 0; i < 3; ++i) {
        bool verify = true, markBad = false, markUntested = false;
        d.expectVisibility(Vec2F(101.f + float(i) * 4, 61.f), AR::Math::Vec3F(0, 0, 2), failures, verify, markBad,
                           markUntested, vis);
        EXPECT_EQ(verify, expected[i]) << i;
    }
    // Only the third point is counted; the first two are left to the verification to count.
    EXPECT_EQ(vis.visible, 1u);
    // Outside the masks: logged, counted occluded, one failure, the flag as given.
    LogCapture log(AR::Common::Logger::ERROR);
    bool verify = true, markBad = false, markUntested = false;
    EXPECT_FALSE(d.expectVisibility(Vec2F(-3.f, 10.f), AR::Math::Vec3F(0, 0, 2), failures, verify, markBad,
                                    markUntested, vis));
    EXPECT_TRUE(verify);
    EXPECT_EQ(vis.occluded, 1u);
    // The shared counter was still 0 after the three valid positions, so only the position outside
    // the masks counts as a failure.
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(log.contains("MaskPos"));
}

// With a depth image the point is compared with the measured depth at its pixel. It is occluded
// when it lies further behind than a tolerance that grows with depth: 0.07 is too much at depth
// 0.5, while at 1000 mm the limit lies between 0.06 and 0.08. A pixel without a measurement gives
// no verdict and no mark.
TEST(KeypointDetectorVisibility, MeasuredDepthTable) {
    struct Case {
        const char* name;
        bool isFloat;
        float stored, z;
        int occluded, visible;
    };
    // Depth 0.5: tolerance max(0.06, 0.035) = 0.06.
    const Case cases[] = {{"0.05 behind", true, 0.5f, 0.55f, 0, 1}, {"0.07 behind", true, 0.5f, 0.57f, 1, 0},
                          {"16-bit 1000 mm, 1.06", false, 1000.f, 1.06f, 0, 1},
                          {"16-bit 1000 mm, 1.08", false, 1000.f, 1.08f, 1, 0},
                          {"no depth", false, 0.f, 3.f, 0, 0}};
    for (const Case& c : cases) {
        Inputs s;
        KeypointDetector d(s.config);
        const auto depth = depthImage(320, 240, c.isFloat, c.stored);
        // Occlusion handling sets the depth scale from the image; here one pixel per pixel.
        Stats stats;
        // Run only so that the detector takes over the depth scale; the point set and the lists
        // are empty. The temporary Scene lives until the end of this statement, long enough for
        // the call to use its map.
        d.detectWithOcclusionHandling(s.pyramid, depth.get(), SLAM::SourceMapPointSet(nullptr, s.config),
                                      *FinderFixture::Scene().map, SLAM::ObservedMapPointVector(), s.camera,
                                      SLAM::Vec2FVector(), SLAM::MapPointUniqueIdVector(), SLAM::Pose(), 0,
                                      SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
        // At scale 1 the position (100, 100) reads depth pixel (100, 100). With another scale the
        // rows below would test a different pixel.
        ASSERT_EQ(d.depthScale(), Vec2F(1, 1));
        int failures = 0;
        bool verify = true, markBad = false, markUntested = false;
        KeypointDetector::VisibilityStats vis;
        d.checkVisibility(depth.get(), Vec2F(100, 100), AR::Math::Vec3F(0, 0, c.z), failures, verify, markBad,
                          markUntested, vis);
        // Verification is switched off in every case, even where no depth was measured.
        EXPECT_FALSE(verify) << c.name;
        EXPECT_EQ(int(vis.occluded), c.occluded) << c.name;
        EXPECT_EQ(int(vis.visible), c.visible) << c.name;
        // An occluded point asks for a bad mark and a visible one for an untested mark, so the two
        // flags are never set together here.
        EXPECT_EQ(markBad, c.occluded == 1) << c.name;
        EXPECT_EQ(markUntested, c.visible == 1) << c.name;
    }
}

TEST(KeypointDetectorVisibility, DepthImagesOfOtherFormatsAreRefused) {
    Inputs s;
    KeypointDetector d(s.config);
    const AR::Common::Image::Ptr grey = AR::Common::Image::create(AR::Common::Image::Size(320, 240), AR::Common::GRAYSCALE);
    // The stride is used rather than the width so that padding bytes at the row ends are filled
    // too.
    std::memset(grey->getData(), 200, size_t(grey->getStride()) * 240);
    LogCapture log(AR::Common::Logger::ERROR);
    int failures = 0;
    bool verify = true, markBad = false, markUntested = false;
    KeypointDetector::VisibilityStats vis;
    d.checkVisibility(grey.get(), Vec2F(100, 100), AR::Math::Vec3F(0, 0, 9), failures, verify, markBad, markUntested,
                      vis);
    EXPECT_TRUE(log.contains("neither 16-bit nor float depth"));
    // An unsupported format must yield no verdict, although the point at depth 9 would be easy to
    // call occluded if the bytes were read as depth.
    EXPECT_EQ(vis.occluded + vis.visible, 0u);
}

// ------------------------------------------------------------------------- occlusion handling

struct OcclusionScene {
    FinderFixture::Scene scene;
    // Refers to the scene's own config, so `scene` has to stay declared before it; members are
    // initialised in the order of declaration.
    SLAM::Config_Vesk& config = scene.config;
    AR::CV::FASTHarris::ImagePyramid pyramid;
    OcclusionScene() {
        scene.addKeyframe(AR::Math::Vec3F(0, 0, 0));
        for (int i = 0; i < 3; ++i) scene.addPoint(0.05 + 0.05 * i, 0.02); // pixels 163.3 .. 176.7, row 121
        scene.addPoint(-1.0, -0.5);
        const auto v = scene.view(AR::Math::Vec3F(0.01f, 0, 0), AR::Math::Vec3F(0, 0, 0));
        // The pyramid must be set up before an image is assigned to it.
        pyramid.setup(3, 0.5f, true, AR::CV::CamImageId());
        pyramid.setImage(v.image);
    }
};

// Each observation falls into one of three groups. Found with a score of at least 100, it blocks
// its surroundings; found with less, it has no effect; not found, it marks the bad mask and leaves
// the ordinary mask open for new corners. The three positions are far enough apart for their marks
// not to overlap.
TEST(KeypointDetectorOcclusion, ObservedPointsBlockOrOpenTheMask) {
    OcclusionScene o;
    KeypointDetector d(o.config);
    SLAM::ObservedMapPointVector obs;
    obs.push_back(observed(999, Vec2F(60, 60), ObservedMapPoint::LOCATED, 100.f));
    obs.push_back(observed(998, Vec2F(120, 60), ObservedMapPoint::LOCATED, 99.9f));
    obs.push_back(observed(997, Vec2F(200, 60), ObservedMapPoint::LOW_SCORE, 0.f));
    Stats stats;
    d.detectWithOcclusionHandling(o.pyramid, nullptr, o.scene.map->getMapPointSet(), *o.scene.map, obs,
                                  o.scene.camera(), SLAM::Vec2FVector(), SLAM::MapPointUniqueIdVector(), SLAM::Pose(), 0,
                                  SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    EXPECT_EQ(at(maskOf(d), 15, 15), 128);  // score 100 blocks
    EXPECT_NE(at(maskOf(d), 30, 15), 128);  // 99.9 neither blocks ...
    EXPECT_EQ(at(badOf(d), 30, 15), 0);     // ... nor opens
    EXPECT_EQ(at(badOf(d), 50, 15), 64);    // not found: bad
    EXPECT_NE(at(maskOf(d), 50, 15), 128);  // and the mask open there
    for (const Vec2F& k : d.getKeypoints()) EXPECT_FALSE(std::fabs(k[0] - 60) < 4 && std::fabs(k[1] - 60) < 4);
}

TEST(KeypointDetectorOcclusion, ThirdUntestedPointOfACellIsNotVerified) {
    OcclusionScene o;
    KeypointDetector d(o.config);
    SLAM::Vec2FVector untested;
    SLAM::MapPointUniqueIdVector ids;
    for (int i = 0; i < 3; ++i) {
        const auto& p = *o.scene.points[size_t(i)];
        untested.push_back(Vec2F(163.3f + 6.7f * float(i), 121.f));
        // Positions and ids are parallel lists: entry i of one belongs to entry i of the other.
        ids.push_back(p.getId().getUniqueId());
    }
    // The verdicts on the single points are not returned, so the test reads the summary line that
    // the call logs at INFO level.
    LogCapture log(AR::Common::Logger::INFO);
    Stats stats;
    d.detectWithOcclusionHandling(o.pyramid, nullptr, o.scene.map->getMapPointSet(), *o.scene.map,
                                  SLAM::ObservedMapPointVector(), o.scene.camera(), untested, ids, SLAM::Pose(), 0,
                                  SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    // All three in one 20 x 20 cell with free masks: two go to the finder.
    EXPECT_TRUE(log.contains("untestedVisibleMapPoints 0 / 3 : occluded 0, visible 1, verified (occluded 0, visible 2)"))
        << (log.lines().empty() ? std::string() : log.lines().back());
}

TEST(KeypointDetectorOcclusion, WithADepthImageNothingIsVerifiedOrDrawn) {
    OcclusionScene o;
    KeypointDetector d(o.config);
    // The wall lies at depth 3: points 0.05 behind a measured 2.95 are visible, 0.3 behind 2.7 occluded.
    const auto depth = depthImage(320, 240, true, 2.95f);
    // The patch covers only the third position, x = 176.7; the other two, at 163.3 and 170, keep
    // the measured depth of 2.95.
    for (int y = 110; y < 130; ++y)
        for (int x = 172; x < 180; ++x) setDepth(*depth, x, y, 2.7f);
    SLAM::Vec2FVector untested;
    SLAM::MapPointUniqueIdVector ids;
    for (int i = 0; i < 3; ++i) {
        untested.push_back(Vec2F(163.3f + 6.7f * float(i), 121.f));
        ids.push_back(o.scene.points[size_t(i)]->getId().getUniqueId());
    }
    LogCapture log(AR::Common::Logger::INFO);
    Stats stats;
    d.detectWithOcclusionHandling(o.pyramid, depth.get(), o.scene.map->getMapPointSet(), *o.scene.map,
                                  SLAM::ObservedMapPointVector(), o.scene.camera(), untested, ids, SLAM::Pose(), 0,
                                  SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    // The measured depth settles all three points, so the finder gets nothing to verify and both
    // of its counts stay 0.
    EXPECT_TRUE(log.contains("untestedVisibleMapPoints 0 / 3 : occluded 1, visible 2, verified (occluded 0, visible 0)"))
        << (log.lines().empty() ? std::string() : log.lines().back());
    // Neither the two visible points nor the occluded one is registered with the filter when a
    // depth image is in use.
    EXPECT_EQ(d.interestPointFilter().oldPtCoords.size(), 0u);
}

TEST(KeypointDetectorOcclusion, OutlierAbsentAndOutsidePointsAreSkipped) {
    OcclusionScene o;
    KeypointDetector d(o.config);
    // Has to happen before the detection, which looks at the outlier state when it resolves the
    // id.
    o.scene.points[0]->makeOutlier();
    SLAM::Vec2FVector untested;
    SLAM::MapPointUniqueIdVector ids;
    untested.push_back(Vec2F(163.3f, 121.f));
    ids.push_back(o.scene.points[0]->getId().getUniqueId()); // an outlier
    untested.push_back(Vec2F(170.f, 121.f));
    ids.push_back(SLAM::MapPointId::UniqueId(4000000u)); // no such point
    untested.push_back(Vec2F(3.f, 121.f));
    ids.push_back(o.scene.points[1]->getId().getUniqueId()); // outside the border
    // Without an id there is no map point to look up, so the entry is skipped and the shorter list
    // is not read past its end.
    untested.push_back(Vec2F(100.f, 100.f)); // no id: the lists differ in length
    LogCapture log(AR::Common::Logger::INFO);
    Stats stats;
    d.detectWithOcclusionHandling(o.pyramid, nullptr, o.scene.map->getMapPointSet(), *o.scene.map,
                                  SLAM::ObservedMapPointVector(), o.scene.camera(), untested, ids, SLAM::Pose(), 0,
                                  SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    // The first number counts the skipped entries, here all four, each for a different reason.
    // None of them reaches the visibility check.
    EXPECT_TRUE(log.contains("untestedVisibleMapPoints 4 / 4 : occluded 0, visible 0, verified (occluded 0, visible 0)"));
}

// ------------------------------------------------------------------------- depth mask

TEST(DepthMask, DrawsNearestDepthsAndKeepsCellRanges) {
    // 16 columns by 12 rows of cells, with at most 10 points drawn per cell unless a further one
    // is nearer.
    SLAM::DepthMask<16, 12, 10> m;
    m.setSize(Vec2I(320, 240));
    EXPECT_EQ(m.mask.size(), Vec2I(80, 60));
    // The scale turns an image position into a cell index: 16 / 320 = 0.05, so x = 105 falls into
    // column 5.
    EXPECT_FLOAT_EQ(m.mCellScale[0], 16.f / 320);
    // The footprint: a disc in the middle; at the left and top edge the disc
    // moved in to centre 2; at the right and bottom edge the clipped rectangle.
    EXPECT_TRUE(m.drawToMask(Vec2I(40, 30), 2.f));
    // Overlaps the first disc one column further right. Where the two meet, the smaller depth
    // wins, whatever the order of drawing.
    EXPECT_TRUE(m.drawToMask(Vec2I(41, 30), 1.5f));
    EXPECT_EQ(m.depthAt(Vec2I(40, 30)), 1.5f);  // the nearer
    EXPECT_EQ(m.depthAt(Vec2I(38, 28)), 0.f);   // a corner of the first disc
    // The second disc reaches only from column 39 to 43, so here the depth of the first one
    // remains.
    EXPECT_EQ(m.depthAt(Vec2I(38, 30)), 2.f);
    EXPECT_TRUE(m.drawToMask(Vec2I(0, 0), 4.f));
    EXPECT_EQ(m.depthAt(Vec2I(2, 2)), 4.f);
    // One column and two rows from the moved centre (2, 2), so inside the disc; (5, 2) is three
    // columns away and outside.
    EXPECT_EQ(m.depthAt(Vec2I(3, 0)), 4.f);
    EXPECT_EQ(m.depthAt(Vec2I(0, 0)), 0.f);     // a corner of the moved disc
    EXPECT_EQ(m.depthAt(Vec2I(5, 2)), 0.f);
    EXPECT_TRUE(m.drawToMask(Vec2I(-2, 10), 4.f)); // drawn as if at column 2
    EXPECT_EQ(m.depthAt(Vec2I(4, 10)), 4.f);
    EXPECT_TRUE(m.drawToMask(Vec2I(79, 59), 3.f));
    EXPECT_EQ(m.depthAt(Vec2I(77, 57)), 3.f);   // clipped: corners included
    // A footprint around column 81 starts at 79, the last column of the mask. One remaining column
    // is too little, and false tells the caller that nothing was drawn.
    EXPECT_FALSE(m.drawToMask(Vec2I(81, 30), 4.f)); // one column left: nothing
    m.clear();
    EXPECT_EQ(m.depthAt(Vec2I(40, 30)), 0.f);
    // Larger than any real depth, so the first point drawn after a clear always becomes the
    // minimum.
    EXPECT_EQ(m.mCells[3][4].minDepth, 1e37f);
    m.computeThresholds();
    // An empty cell gets a tenth of 1e37 with a negative sign. Such a threshold makes every point
    // tested there count as behind, as the "empty cell" row of the visibility table expects.
    EXPECT_FLOAT_EQ(m.mCells[3][4].threshold, -1e36f);
    // A size that is not positive maps nothing.
    m.setSize(Vec2I(0, 240));
    EXPECT_EQ(m.mask.width(), 0);
    // A zero scale is stored, so no division by the width of 0 takes place.
    EXPECT_EQ(m.mCellScale, Vec2F(0, 0));
}

TEST(DepthMask, BuildCountsAtMostTenPointsPerCellUnlessNearer) {
    FinderFixture::Scene s;
    s.addKeyframe(AR::Math::Vec3F(0, 0, 0));
    SLAM::ObservedMapPointVector obs;
    // Twelve points in one 20 x 20 cell (x 100 .. 119), at depths 3 .. 3.11.
    for (int i = 0; i < 12; ++i) {
        const float z = 3.f + 0.01f * float(i);
        const Vec2F pixel(100.f + float(i), 105.f);
        // The twelfth point keeps x and y computed for depth 3.11 but lies at depth 1, so it would
        // project to about (7.6, 73.4), in another cell. That it still counts in this one shows
        // that build() places observed points by their observed pixel and takes only the depth
        // from the map.
        SLAM::SourceMapPoint::Ptr p = SLAM::Testing::addPoint(
            *s.map, AR::Math::Vec3F((pixel[0] - 160) / 200 * z, (pixel[1] - 120) / 200 * z, i == 11 ? 1.f : z));
        obs.push_back(observed(p->getId().getUniqueId().get(), pixel, ObservedMapPoint::LOW_SCORE, 0.f));
    }
    SLAM::DepthMask<16, 12, 10> m;
    m.setSize(Vec2I(320, 240));
    m.build(s.map->getMapPointSet(), SLAM::Pose(), obs, s.camera(), SLAM::Vec2FVector(), SLAM::MapPointUniqueIdVector(),
            true);
    m.computeThresholds();
    int cx, cy;
    m.cellOf(Vec2F(105, 105), cx, cy);
    EXPECT_EQ(m.mCellCount[cx][cy], 11); // the 11th was skipped, the nearer 12th drawn
    EXPECT_FLOAT_EQ(m.mCells[cx][cy].minDepth, 1.f);
    // The tenth point, at 3.09, is the farthest one drawn. The eleventh, at 3.10, met a full cell
    // without being nearer and left the range unchanged.
    EXPECT_FLOAT_EQ(m.mCells[cx][cy].maxDepth, 3.09f);
    // A tenth of the cell's depth range: (3.09 - 1) * 0.1 = 0.209.
    EXPECT_FLOAT_EQ(m.mCells[cx][cy].threshold, 0.209f);
}

} // namespace
