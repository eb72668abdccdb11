/*
 * Tests keypoint handling from detector configuration through score-based selection, masked
 * detection and trackability scoring to stereo matching and the spawning of out-of-state tracks.
 * Small fixtures carry the work: one holds a flat pyramid for selection, one owns a bare detector
 * with its config, and one holds a rendered stereo pair with the pool that spawned features are
 * borrowed from. Data runs from image to pyramid, to keypoints and scores, to stereo candidates,
 * to features, and the tests step in at different points of that path. Parameters are edited in
 * place between calls, and features go back to the pool before a fixture dies. Expected log
 * messages serve as evidence for inputs that are refused or dropped.
 */
#include "VIO/KeypointDetector.h"

#include "AR/CV/Image/ImageIO.h"
#include "LogCapture.h"
#include "StereoScene.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace {

using namespace VIO;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using VIO::Testing::FloatRig;

// A 640 x 480 pyramid of one grey level with the given image drawn in.
ImgPyramid8UWithIdx& pyramidOf(const AR::CV::Image8& image, ImgPyramid8UWithIdx& pyr) {
    // The pyramid belongs to the caller and is filled in place; the returned reference is the same
    // object, so it must not outlive pyr.
    VIO::Testing::makePyramid(image, 1000, pyr);
    return pyr;
}

// Two parallel arrays: entry i of scores belongs to entry i of coords. Selection answers with
// these indices, so the order of the add calls is what the expected results are written in.
struct Candidates {
    UIntVector scores;
    Vec2FVector coords;
    void add(float x, float y, unsigned s) {
        coords.push_back(Vec2F(x, y));
        scores.push_back(s);
    }
};

// Bundles a detector with its parameters and a flat image. The image has no texture, so the
// selection tests depend only on the coordinates and scores they pass in, with the pyramid
// supplying the 640 x 480 size.
struct Detector {
    SensorFusionParameters params;
    KeypointDetector kd;
    ImgPyramid8UWithIdx pyr{0};
    explicit Detector(int scheme = 2) {
        // The scheme is set before init, so that init and the later selectKeypoints calls are
        // given the same parameters.
        params.Features.initDistrScheme = scheme;
        kd.init(&params);
        pyramidOf(AR::CV::Image8(Vec2I(640, 480), 100), pyr);
    }
    // Starts from an empty output list and copies the result into a std::vector, which the tests
    // can compare directly with literal lists.
    std::vector<int> select(const Candidates& c) {
        IntVector out;
        kd.selectKeypoints(&params, c.scores, c.coords, out, pyr);
        return std::vector<int>(out.begin(), out.end());
    }
};

// ------------------------------------------------------------------ configuration

TEST(KeypointDetector, InitFillsTheDetectorConfiguration) {
    // Only the second case widens the border: it needs success on all levels, no incomplete
    // observations and more than one level. The values agree with 4 << (levels - 1): three levels
    // give 16, one level gives 4.
    struct Case {
        bool succeedAll, allowIncomplete;
        int levels, border;
    } cases[] = {{true, true, 3, 4}, {true, false, 3, 16}, {true, false, 1, 4}, {false, false, 3, 4}};
    for (const Case& c : cases) {
        SensorFusionParameters p;
        p.Tracker.succeedAllLevels = c.succeedAll;
        p.Tracker.allowIncompleteObservations = c.allowIncomplete;
        p.Tracker.numTrackingLevels = c.levels;
        KeypointDetector kd;
        // The border is already 4 before init, so the cases that expect 4 show that init leaves it
        // alone, and the 16 shows that init does write it.
        EXPECT_EQ(kd.detectionBorder(), 4);
        kd.init(&p);
        EXPECT_EQ(kd.detectionBorder(), c.border);
    }
    SensorFusionParameters p;
    KeypointDetector kd;
    // Reading the threshold before init pins the built-in 2000, which proves that the 500 below
    // comes from init and not from a default.
    EXPECT_EQ(kd.detectorConfig().harrisThreshold, 2000);
    kd.init(&p);
    const auto& c = kd.detectorConfig();
    EXPECT_EQ(c.harrisThreshold, 500);
    EXPECT_EQ(c.numLevels, 3);
    EXPECT_EQ(c.maxPointsPerCell, 8);
    // "fastThreshold" 80, 60, 11 lands in the slots in reverse order.
    EXPECT_EQ(c.fastThresholdLevel2, 11);
    EXPECT_EQ(c.fastThresholdLevel1, 60);
    EXPECT_EQ(c.fastThresholdLevel0, 80);
    EXPECT_FALSE(c.dynamicEnabled);
    EXPECT_FALSE(kd.usesRobustDetector());
}

// ------------------------------------------------------------------ selection

TEST(KeypointSelection, EmptyInputGivesNothing) {
    // Scheme 7 is used by no other test here; with 0, 1 and 2 it checks that an empty list returns
    // early whatever the scheme value.
    for (int scheme : {0, 1, 2, 7}) {
        Detector d(scheme);
        EXPECT_TRUE(d.select(Candidates()).empty()) << scheme;
    }
}

// Scores 9 and 7 put indices 3 and 1 first. Indices 0 and 2 tie at 5, and the higher index goes
// first, giving 3, 1, 2, 0.
TEST(KeypointSelection, ByScoreHigherIndexWinsTies) {
    Detector d(1);
    Candidates c;
    c.add(1, 1, 5);
    c.add(2, 2, 7);
    c.add(3, 3, 5);
    c.add(4, 4, 9);
    EXPECT_EQ(d.select(c), (std::vector<int>{3, 1, 2, 0}));
}

// Two fresh detectors must start from the same random state, otherwise runs could not be
// reproduced. Sorting the result and finding 0 to 29 proves that no index is lost or repeated.
TEST(KeypointSelection, RandomOrderIsAPermutationRepeatedBySeed) {
    Detector a(0), b(0);
    Candidates c;
    for (int i = 0; i < 30; ++i) c.add(float(i), float(i), unsigned(i));
    const auto sa = a.select(c), sb = b.select(c);
    EXPECT_EQ(sa, sb);
    std::vector<int> sorted = sa;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 30; ++i) EXPECT_EQ(sorted[size_t(i)], i);
    // Guards against a shuffle that does nothing: sorted is the input order, so equality would
    // mean the candidates came back untouched.
    EXPECT_NE(sa, sorted);
    // The engine moved on: the next call shuffles differently.
    EXPECT_NE(a.select(c), sa);
}

// The rank k is the innermost loop, so index = 3 * cell + k. Scores are 100 * k + cell with cell
// from 0 to 11, so ranks do not overlap: k = 1 spans 100 to 111 and k = 2 spans 200 to 211.
TEST(KeypointSelection, GridTakesTheBestOfEveryCellFirst) {
    Detector d;
    Candidates c;
    // Three candidates in each of the 12 cells (160 x 160 pixels each), scores by cell and rank.
    for (int cy = 0; cy < 3; ++cy)
        for (int cx = 0; cx < 4; ++cx)
            for (int k = 0; k < 3; ++k) c.add(cx * 160.0f + 10.0f + k, cy * 160.0f + 10.0f, unsigned(100 * k + cx + 4 * cy));
    const auto sel = d.select(c);
    ASSERT_EQ(sel.size(), c.scores.size());
    for (int round = 0; round < 3; ++round) {
        std::set<int> cells;
        for (int i = 0; i < 12; ++i) {
            // Undoes the index layout: idx % 3 is the rank and idx / 3 the cell. Index 17, for
            // example, is rank 2 of cell 5 and has to appear in round 0, among the first 12
            // results.
            const int idx = sel[size_t(round * 12 + i)];
            EXPECT_EQ(idx % 3, 2 - round) << "rank of round " << round;
            cells.insert(idx / 3);
        }
        EXPECT_EQ(cells.size(), 12u) << "each cell once per round";
    }
    // A second fresh detector must give the identical list, so the order of cells within a round
    // is reproducible too.
    Detector other;
    EXPECT_EQ(other.select(c), sel);
}

// All 66 points have x from 10 to 75 and so share the first 160-pixel cell, which holds 64. The
// cell fills in input order before sorting, so indices 64 and 65 are dropped although they score
// higher than the rest, with one warning each.
TEST(KeypointSelection, FullCellDropsTheRest) {
    Detector d;
    Candidates c;
    for (int i = 0; i < 66; ++i) c.add(10.0f + float(i), 20.0f, unsigned(i));
    // The score of 1000 would put these two at the front if they were accepted, so the size of 64
    // and the first result of 63 also show that points off the image are left out without a cell
    // warning.
    c.add(700.0f, 20.0f, 1000);  // off the image: no cell
    c.add(-1.0f, 20.0f, 1000);
    LogCapture log(AR::Common::Logger::WARNING);
    const auto sel = d.select(c);
    EXPECT_EQ(log.count("Bin 0 0 in interest point filter is full. Should be very rare."), 2u);
    ASSERT_EQ(sel.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(sel[size_t(i)], 63 - i);  // by descending score
}

// The output list starts with one entry to show that selection appends and does not clear. The new
// entries follow in score order: 9 at (7, 8), then 3.
TEST(KeypointSelection, SortedKeypointsAppend) {
    Detector d(1);
    Candidates c;
    c.add(5, 6, 3);
    c.add(7, 8, 9);
    KeypointDetector::KeypointVec out;
    out.push_back(KeypointDetector::Keypoint(Vec2F(1, 1), 1));
    d.kd.selectSortedKeypoints(&d.params, c.scores, c.coords, out, d.pyr);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].position, Vec2F(7, 8));
    EXPECT_EQ(out[1].score, 9);
    EXPECT_EQ(out[2].score, 3);
}

// ------------------------------------------------------------------ detection against points

struct Scene {
    // The constructor uses EXPECT because googletest's fatal assertions cannot be used in
    // constructors. A failed build marks the test as failed, but the test body still runs.
    VIO::Testing::StereoScene s;
    Scene() { EXPECT_TRUE(s.build(2.0, 12.0)); }
};

// The static mask test edits config after det is built and expects det to see the change, so
// config has to stay in place for as long as det is used. Being declared first, it is also
// destroyed last.
struct SFDetector {
    AR::CV::FASTHarris::CONFIG config;
    AR::Common::SmartPtr<SensorFusionKeypointDetector> det;
    SFDetector() {
        SensorFusionParameters p;
        KeypointDetector kd;
        kd.init(&p);
        // Starts from what init produces and not from the raw defaults, so these tests run with
        // the thresholds and the 8 points per cell checked in the configuration test.
        config = kd.detectorConfig();
        config.maxPoints = 400;
        det = new SensorFusionKeypointDetector(config);
    }
};

TEST(SensorFusionKeypointDetector, KeepsClearOfPointsBordersAndFullCells) {
    Scene scene;
    const auto& cam = scene.s.frig[0];
    SFDetector d;
    AR::CV::FASTHarris::STATS stats{};
    Vec2FVector none;
    // The arguments after the points are the full-cell rule, the trackability margin and the
    // border. A margin of 0 leaves the trackability screen out, as the screening test further down
    // relies on.
    d.det->detectAgainst2DPoints(scene.s.left, cam, none, true, 0, 16, stats);
    // This is a copy, because the next detection replaces the detector's list. The masked list
    // below is held by reference and is therefore read before another detection runs.
    const auto free = d.det->getKeypoints();
    ASSERT_GT(free.size(), 50u);
    EXPECT_EQ(d.det->getScores().size(), free.size());
    EXPECT_LE(free.size(), 400u);
    for (const Vec2F& k : free) {
        EXPECT_GE(k(0), 16.0f);
        EXPECT_GE(k(1), 16.0f);
        EXPECT_LT(k(0), 640.0f - 16.0f);
        EXPECT_LT(k(1), 480.0f - 16.0f);
    }
    // Existing points: a few single ones, and 8 in the first cell (80 x 80 pixels), which fills it.
    Vec2FVector pts;
    pts.push_back(Vec2F(300, 200));
    pts.push_back(Vec2F(420, 330));
    // The x values run from 20 to 69 in steps of 7, all below 80, so the eight points share one
    // cell and reach its limit of 8.
    for (int i = 0; i < 8; ++i) pts.push_back(Vec2F(20.0f + 7.0f * float(i), 30.0f));
    d.det->detectAgainst2DPoints(scene.s.left, cam, pts, true, 0, 4, stats);
    const auto& masked = d.det->getKeypoints();
    EXPECT_EQ(d.det->getScores().size(), masked.size());
    ASSERT_GT(masked.size(), 30u);
    for (const Vec2F& k : masked) {
        EXPECT_FALSE(k(0) < 80.0f && k(1) < 80.0f) << "in the full cell " << k(0) << "," << k(1);
        // Only the two single points need the distance check; the eight others lie in the full
        // cell, which is tested as a whole just above.
        for (uint32_t i = 0; i < 2; ++i) {
            // The disc of two mask pixels (8 image pixels) around each point is blocked.
            EXPECT_FALSE(std::fabs(k(0) - pts[i](0)) < 4.0f && std::fabs(k(1) - pts[i](1)) < 4.0f);
        }
    }
    // The cell's detection mask (quarter resolution) is blocked whole with the
    // full-cell rule, only around each point without it.
    auto openMaskPixels = [&]() {
        // An 80-pixel cell is 20 x 20 pixels at quarter resolution, 400 in all, and 0 means open.
        // Rows are addressed through the buffer width, which need not equal the image width.
        const auto& mask = d.det->interestPointFilter().mask;
        int open = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) open += mask.pixels()[y * mask.bufferSize()(0) + x] == 0 ? 1 : 0;
        return open;
    };
    EXPECT_EQ(openMaskPixels(), 0);
    // The same points with the full-cell rule off: more than half of the 400 mask pixels must now
    // stay open, so the earlier zero came from the rule and not from the discs around the points.
    d.det->detectAgainst2DPoints(scene.s.left, cam, pts, false, 0, 4, stats);
    EXPECT_GT(openMaskPixels(), 200);
}

TEST(SensorFusionKeypointDetector, StaticMaskBlocksItsArea) {
    Scene scene;
    const auto& cam = scene.s.frig[0];
    AR::Common::Testing::TempDir dir;
    // Quarter resolution: the left half of the image is blocked.
    AR::CV::Image8 mask(Vec2I(160, 120), 0);
    // The value 255 blocks. Mask columns 0 to 79 cover image columns 0 to 319 at quarter
    // resolution, which is where the limit of 320 in the checks below comes from.
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 80; ++x) mask.pixels()[y * mask.bufferSize()(0) + x] = 255;
    ASSERT_TRUE(AR::CV::ImageIO::writePGM(AR::Common::Path(dir.file("mask.pgm")), mask, false));
    AR::CV::Image8 wrong(Vec2I(100, 100), 255);
    ASSERT_TRUE(AR::CV::ImageIO::writePGM(AR::Common::Path(dir.file("wrong.pgm")), wrong, false));

    SFDetector d;
    AR::CV::FASTHarris::STATS stats{};
    Vec2FVector pts;
    pts.push_back(Vec2F(100, 100));  // on the mask: refused and logged
    pts.push_back(Vec2F(500, 100));
    d.config.staticMaskFileName = dir.file("missing.pgm");
    d.det->setStaticMask();
    d.det->detectAgainst2DPoints(scene.s.left, cam, pts, true, 0, 4, stats);
    // Counts keypoints in the half that the real mask will block later. Without this count the
    // later check could pass simply because the scene had nothing to find there.
    size_t left = 0;
    for (const Vec2F& k : d.det->getKeypoints()) left += k(0) < 320.0f ? 1 : 0;
    EXPECT_GT(left, 0u) << "a missing file changes nothing";

    d.config.staticMaskFileName = dir.file("mask.pgm");
    d.det->setStaticMask();
    {
        LogCapture log(AR::Common::Logger::INFO);
        d.det->detectAgainst2DPoints(scene.s.left, cam, pts, true, 0, 4, stats);
        // The two patterns cannot match the same text, since the first has coordinates between
        // "point" and "in". Each must occur exactly once, so the point at (500, 100) outside the
        // blocked half raises no error.
        EXPECT_EQ(log.count("Error storing feature point (100.000000, 100.000000) in ImagePointFilter"), 1u);
        EXPECT_EQ(log.count("Error storing feature point in ImagePointFilter"), 1u);
    }
    // The first pass checks the detection made with points, then detects again without any. The
    // second pass checks that result, showing that the static mask survives from one call to the
    // next.
    for (int call = 0; call < 2; ++call) {
        ASSERT_GT(d.det->getKeypoints().size(), 10u);
        for (const Vec2F& k : d.det->getKeypoints()) EXPECT_GE(k(0), 320.0f);
        d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 0, 4, stats);
    }

    // A mask of another size than the image's quarter is refused.
    SFDetector w;
    // A new detector is used so that the valid mask loaded above cannot influence the result.
    w.config.staticMaskFileName = dir.file("wrong.pgm");
    w.det->setStaticMask();
    // The capture starts after setStaticMask, so the message it counts comes from the detection
    // call, where the mask meets the real image size.
    LogCapture log(AR::Common::Logger::ERROR);
    // After refusing the mask, detection carries on as if none were set, hence the demand for more
    // than 50 keypoints.
    w.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 0, 4, stats);
    EXPECT_EQ(log.count("does not fit"), 1u);
    EXPECT_GT(w.det->getKeypoints().size(), 50u);
}

// ------------------------------------------------------------------ trackability

TEST(SensorFusionKeypointDetector, TrackabilityMarginOfEdgesAndBlobs) {
    // A vertical edge and an isolated 3 x 3 blob on a flat background.
    AR::CV::Image8 image(Vec2I(640, 480), 60);
    for (int y = 0; y < 480; ++y)
        for (int x = 320; x < 640; ++x) image.pixels()[y * image.bufferSize()(0) + x] = 200;
    // Rows and columns 99 to 101 centre the blob on (100, 100), the keypoint tested below.
    for (int y = 99; y < 102; ++y)
        for (int x = 99; x < 102; ++x) image.pixels()[y * image.bufferSize()(0) + x] = 220;
    SFDetector d;
    KeypointDetector::KeypointVec unused;
    (void)unused;
    SensorFusionKeypointDetector::KeypointCoordVector coords;
    UIntVector scores;
    coords.push_back(Vec2F(320, 240));  // on the edge
    coords.push_back(Vec2F(100, 100));  // the blob
    coords.push_back(Vec2F(2, 2));      // too close to the border
    coords.push_back(Vec2F(500, 300));  // flat: too little texture
    for (int i = 0; i < 4; ++i) scores.push_back(50);
    // Edits both lists in place: the border point and the flat point are removed, the rest keep
    // their order and their scores of 50 are overwritten. The edge is thus entry 0 and the blob
    // entry 1.
    d.det->computeScoresBasedonMeasNoiseCov(image, 0, -5, coords, scores);
    ASSERT_EQ(coords.size(), 2u);
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_LE(scores[0], 2u) << "edge";
    EXPECT_GE(scores[1], 110u) << "blob";
    EXPECT_LE(scores[1], 128u);

    AR::CV::PatchMatch8x8 matcher;
    // The edge scored at most 2 above and so fails a margin of 5, while the blob with at least 110
    // passes. An edge can slide along itself without changing the patch, which makes its position
    // ambiguous.
    EXPECT_FALSE(d.det->testTrackabilityOneKeypoint(image, 0, 5, 8, Vec2F(320, 240), matcher));
    EXPECT_TRUE(d.det->testTrackabilityOneKeypoint(image, 0, 5, 8, Vec2F(100, 100), matcher));
    EXPECT_FALSE(d.det->testTrackabilityOneKeypoint(image, 0, 5, 8, Vec2F(500, 300), matcher));
}

TEST(SensorFusionKeypointDetector, TrackabilityScreenDropsOrRescores) {
    Scene scene;
    const auto& cam = scene.s.frig[0];
    SFDetector d;
    AR::CV::FASTHarris::STATS stats{};
    // This run without the screen gives the reference count. The later runs use the same image,
    // border and empty point list, so any difference comes from the margin.
    d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 0, 4, stats);
    const size_t plain = d.det->getKeypoints().size();
    ASSERT_GT(plain, 20u);
    // A negative margin rescores without counting drops: the scores move to the range up to 128,
    // while the drop counter stays at 0.
    d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, -1, 4, stats);
    EXPECT_LE(d.det->getKeypoints().size(), plain);
    EXPECT_EQ(d.det->getScores().size(), d.det->getKeypoints().size());
    for (unsigned s : d.det->getScores()) EXPECT_LE(s, 128u);
    EXPECT_EQ(d.det->getNumDroppedKeypoints(), 0);
    d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 127, 4, stats);
    const int dropped = d.det->getNumDroppedKeypoints();
    EXPECT_GT(dropped, 0);
    // Kept and dropped keypoints must add up to the reference count, so the screen neither loses a
    // keypoint unreported nor counts one twice.
    EXPECT_EQ(size_t(dropped) + d.det->getKeypoints().size(), plain);
    EXPECT_EQ(d.det->getScores().size(), d.det->getKeypoints().size());
}

// ------------------------------------------------------------------ spawning

InStateFeature inStateAt(const V3& position, bool inView) {
    // The tracks are resized to two before track 0 is accessed, one per camera of the rig. Only
    // camera 0 gets a view flag, since the callers work with that camera.
    InStateFeature f;
    f.mCurrentTrack.mTracks.resize(2);
    f.mCurrentTrack[0].mInView = inView;
    f.set3DLocation(position);
    return f;
}

// Tracked in camera 0 at pixel p in this frame.
void trackAt(FeatureBase& f, const V2& p, const FrameId& frame) {
    // The measurement is stamped with the frame it belongs to, and the track status is set along
    // with it. Callers pass the id of the pyramid they detect on, so the feature counts as tracked
    // in that image.
    PointWithCov m(frame);
    m.pix = p;
    f.mCurrentTrack[0].mCurrentMeasurement = m;
    f.mCurrentTrack[0].mTrackStatus = true;
}

TEST(KeypointSpawning, DepthPriorIsTheMedianInFront) {
    // Fewer than two usable depths give the default of 1. An even count averages the middle pair:
    // 6, 1, 5, 2 sorts to 1, 2, 5, 6 and gives (2 + 5) / 2 = 3.5. In the case with -2, that depth
    // is left out and 1, 2, 5 gives 2.
    struct Case {
        std::vector<float> depths;
        float prior;
    } cases[] = {{{}, 1.0f}, {{3.0f}, 1.0f}, {{2.0f, 4.0f}, 3.0f}, {{1.0f, 5.0f, 2.0f}, 2.0f},
                 {{1.0f, -2.0f, 5.0f, 2.0f}, 2.0f}, {{6.0f, 1.0f, 5.0f, 2.0f}, 3.5f}};
    KeypointDetector kd;
    SensorFusionParameters p;
    kd.init(&p);
    const FrameId id(5, 0);
    for (const Case& c : cases) {
        InStateFeatureVector feats;
        for (float d : c.depths) feats.push_back(inStateAt(V3(0.1f, 0.2f, d), true));
        // If this feature were counted, the single depth 3 would become the pair 3 and 100, and
        // the prior would be 51.5 instead of 1.
        feats.push_back(inStateAt(V3(0.0f, 0.0f, 100.0f), false));  // out of view: not counted
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FLOAT_EQ(kd.computeDepthPrior(&p, feats, SE3Pose(), id), c.prior) << c.depths.size();
        // The size test comes first so that depths[1] is not read from a shorter list. The
        // condition holds only for the case with -2, where exactly one error is expected.
        EXPECT_EQ(log.count("behind camera in a single update"), c.depths.size() == 4 && c.depths[1] < 0 ? 1u : 0u);
    }
    // Only the first 20 depths in front count.
    InStateFeatureVector many;
    for (int i = 0; i < 25; ++i) many.push_back(inStateAt(V3(0.0f, 0.0f, i < 20 ? 1.0f : 50.0f), true));
    EXPECT_FLOAT_EQ(kd.computeDepthPrior(&p, many, SE3Pose(), id), 1.0f);
    // With the median switched off, depths 2 and 4 no longer give 3 as in the table; the prior
    // falls back to 1.
    p.EKF1D.useMedianDepth = false;
    InStateFeatureVector two;
    two.push_back(inStateAt(V3(0, 0, 2), true));
    two.push_back(inStateAt(V3(0, 0, 4), true));
    EXPECT_FLOAT_EQ(kd.computeDepthPrior(&p, two, SE3Pose(), id), 1.0f);
}

// Holds what spawning needs for one stereo pair. The features vector has raw pointers borrowed
// from pool, and the destructor returns them while pool is still alive.
struct SpawnFixture {
    VIO::Testing::StereoScene s;
    ImgPyramids pyramids;
    SensorFusionParameters params;
    Stereo stereo;
    KeypointDetector kd;
    Stereo::StereoFeatureMatchVector candidates;
    std::vector<VIO::Testing::StereoScene::Corner> corners;
    OutStateFeaturePool pool;
    OutStateFeatureVector features;

    explicit SpawnFixture(size_t n) {
        EXPECT_TRUE(s.build(2.0));
        // Creates the two pyramids that the next lines dereference. Both are then filled with the
        // same time, as the two images of one stereo frame.
        pyramids.setup(2);
        VIO::Testing::makePyramid(s.frames[0].image, 1000000000, *pyramids.mImgPyrVector[0]);
        VIO::Testing::makePyramid(s.frames[1].image, 1000000000, *pyramids.mImgPyrVector[1]);
        stereo.init(&params);
        kd.init(&params);
        corners = s.corners(30, n);
        // Candidates are added in corner order, so candidates[i] belongs to corners[i]; the depth
        // comparison in the spawning test depends on that pairing.
        for (const auto& c : corners)
            candidates.push_back(Stereo::StereoFeatureMatch(0, c.left, 40, Stereo::DepthRange(params.StereoCfg), ""));
    }
    // Writes the stereo results into the candidates. It is kept out of the constructor so that a
    // test can spawn from candidates that were never matched.
    void match() {
        stereo.matchStereoKeypointsNew(*pyramids.mImgPyrVector[0], *pyramids.mImgPyrVector[1], s.frig, nullptr,
                                       candidates);
    }
    ~SpawnFixture() {
        for (OutStateFeature* f : features) pool.returnObject(f);
    }
};

TEST(KeypointSpawning, StereoDepthsOrThePriorUntilTheBudgetIsFull) {
    SpawnFixture fx(12);
    ASSERT_EQ(fx.candidates.size(), 12u);
    fx.match();
    // The last two candidates keep no stereo result: they start from the prior.
    fx.candidates[10].clearSolution();
    fx.candidates[11].clearSolution();
    // Counted after two solutions were cleared, so it is at most 10. It is also the exact number
    // of stereo spawns expected in the statistics.
    int found = 0;
    for (const auto& c : fx.candidates) found += c.foundMatch() ? 1 : 0;
    ASSERT_GE(found, 8);
    KPI::Stats stats;
    // Each spawned feature advances the id by 2 before taking it: starting from 7 the ids are 9,
    // 11 and so on up to 31, and the counter ends at 7 + 24 = 31.
    int id = 7;
    fx.kd.spawnNewFeatureTracksNew(&fx.params, fx.s.frig, 2.0f, fx.candidates, fx.features, fx.pool, id, fx.pyramids,
                                   SE3Pose(), stats);
    ASSERT_EQ(fx.features.size(), 12u);
    EXPECT_EQ(stats.numOSFeatAdded, 12);
    EXPECT_EQ(stats.numOSFeatAddedWithStereo, found);
    EXPECT_EQ(id, 7 + 2 * 12);
    const FrameId frame = fx.pyramids.mImgPyrVector[0]->getFrameId();
    for (uint32_t i = 0; i < fx.features.size(); ++i) {
        const OutStateFeature& f = *fx.features[i];
        EXPECT_EQ(f.getId(), 9 + 2 * int(i));
        EXPECT_TRUE(stats.oosFeatIdsAdded.find(f.getId()) != stats.oosFeatIdsAdded.end());
        const DepthEst& d = f.mCurrentTrack[0].mDepthEstimate;
        // The index is shared because all 12 candidates were spawned in order; one failure would
        // shift every later pair.
        if (fx.candidates[i].foundMatch()) {
            EXPECT_EQ(d.depthSource, DepthEst::SET_FROM_STEREO);
            EXPECT_NEAR(d.depth, fx.corners[i].depth, 3 * d.depthStd);
            // The 3-D location lies on the plane at 2 m.
            EXPECT_NEAR(f.get3Dlocation()(2), 2.0f, 3 * d.depthStd);
        } else {
            EXPECT_EQ(d.depthSource, DepthEst::DEFAULTPRIOR);
            EXPECT_FLOAT_EQ(d.depth, 2.0f);
            // The spread is the squared depth times the square root of 3: 2 * 2 * 1.732 is about
            // 6.93. Divided by the squared depth, it is the spread in inverse depth, which the
            // next line checks.
            EXPECT_NEAR(d.depthStd, 4.0f * std::sqrt(3.0f), 1e-5f);
            EXPECT_NEAR(d.depthStd / (d.depth * d.depth), std::sqrt(3.0f), 1e-5f);
        }
        EXPECT_EQ(d.frameId, frame);
    }
    // A full budget adds nothing; one free slot adds one.
    fx.params.Features.maxOutState = 12;
    KPI::Stats again;
    fx.kd.spawnNewFeatureTracksNew(&fx.params, fx.s.frig, 2.0f, fx.candidates, fx.features, fx.pool, id, fx.pyramids,
                                   SE3Pose(), again);
    EXPECT_EQ(fx.features.size(), 12u);
    fx.params.Features.maxOutState = 13;
    fx.kd.spawnNewFeatureTracksNew(&fx.params, fx.s.frig, 2.0f, fx.candidates, fx.features, fx.pool, id, fx.pyramids,
                                   SE3Pose(), again);
    EXPECT_EQ(fx.features.size(), 13u);
    // The statistics object was passed to both calls, and the first added nothing, so the total is
    // 1.
    EXPECT_EQ(again.numOSFeatAdded, 1);
}

// The id moves only once a candidate has a valid measurement. The good candidate takes it from 0
// to 2, the one at the border takes it to 4 before its setup fails, and the one outside the
// undistortion range leaves it there.
TEST(KeypointSpawning, FailedCandidatesCostIdsOnlyAfterTheMeasurement) {
    SpawnFixture fx(1);
    ASSERT_EQ(fx.candidates.size(), 1u);
    // Undistortable but too close to the border for the reference patches.
    fx.candidates.push_back(Stereo::StereoFeatureMatch(0, V2(1.0f, 1.0f), 40, Stereo::DepthRange(fx.params.StereoCfg), ""));
    // Outside the camera's undistortion range: not even a measurement.
    fx.candidates.push_back(Stereo::StereoFeatureMatch(0, V2(5000.0f, 5000.0f), 40, Stereo::DepthRange(fx.params.StereoCfg), ""));
    KPI::Stats stats;
    int id = 0;
    fx.kd.spawnNewFeatureTracksNew(&fx.params, fx.s.frig, 1.0f, fx.candidates, fx.features, fx.pool, id, fx.pyramids,
                                   SE3Pose(), stats);
    EXPECT_EQ(fx.features.size(), 1u);
    EXPECT_EQ(id, 4);  // the good one and the one whose init failed
    EXPECT_EQ(stats.numOSFeatAdded, 1);
    // The candidates were never matched, so the feature that succeeds starts from the prior of 1.
    EXPECT_EQ(stats.numOSFeatAddedWithStereo, 0);
}

// ------------------------------------------------------------------ keyframe candidates

struct KeyframeRun {
    // Zero prepared corners: here the candidates come from detection itself. The map vector holds
    // plain pointers, so the features a test puts in must live until its last run.
    SpawnFixture fx{0};
    TaskPerCameraVector tasks;
    InStateFeatureVector inState;
    FeatureBasePtrVector map;
    KeyframeRun() {
        TaskPerCamera t;
        t.cameraIdx = 0;
        t.numPyramidLevels = 3;
        t.detectKeypoints = true;
        tasks.push_back(t);
    }
    // Statistics and ids start afresh on each run, while the features pile up until released. Ids
    // can therefore repeat between runs, and the tests using this fixture compare positions
    // instead.
    KPI::Stats run() {
        KPI::Stats stats;
        int id = 0;
        fx.kd.detectKeypointsAndSpawnNewOutStateFeatures(&fx.params, fx.s.frig, tasks, fx.stereo, SE3Pose(), inState,
                                                         map, fx.features, fx.pool, id, fx.pyramids, stats);
        return stats;
    }
    // Clearing the list matters as much as returning the features: the destructor of fx returns
    // whatever is still listed, so leftover pointers would be returned twice.
    void release() {
        for (OutStateFeature* f : fx.features) fx.pool.returnObject(f);
        fx.features.clear();
    }
};

TEST(KeypointCandidates, KeyframeSpawnsStereoFeaturesAwayFromTrackedOnes) {
    KeyframeRun r;
    r.fx.params.Features.maxOutState = 30;
    const FrameId frame = r.fx.pyramids.mImgPyrVector[0]->getFrameId();
    // Two tracked in-state features; one map feature in view, not tracked, masked at its prediction.
    for (V2 p : {V2(200.0f, 200.0f), V2(400.0f, 260.0f)}) {
        // The track is set before push_back because the vector stores a copy; later changes to f
        // would not reach it.
        InStateFeature f = inStateAt(V3(0, 0, 2), true);
        trackAt(f, p, frame);
        r.inState.push_back(f);
    }
    // Only a prediction is given and no measurement, so its place can be blocked only through
    // maskMapFeatures.
    InStateFeature mapFeature = inStateAt(V3(0, 0, 2), true);
    mapFeature.mCurrentTrack[0].setPredictedLocationPix(V2(320.0f, 120.0f));
    r.map.push_back(&mapFeature);
    r.fx.params.KeypointDetector.maskMapFeatures = true;
    const KPI::Stats stats = r.run();
    ASSERT_EQ(r.fx.features.size(), 30u);
    EXPECT_EQ(stats.numOSFeatAdded, 30);
    EXPECT_GT(stats.numOSFeatAddedWithStereo, 20);
    EXPECT_GE(stats.numKeypointsDetected, 30);
    for (const OutStateFeature* f : r.fx.features) {
        const V2& p = f->mInitMeasLocPix;
        for (V2 q : {V2(200.0f, 200.0f), V2(400.0f, 260.0f), V2(320.0f, 120.0f)}) {
            EXPECT_FALSE(std::fabs(p(0) - q(0)) < 4.0f && std::fabs(p(1) - q(1)) < 4.0f) << p(0) << "," << p(1);
        }
        const DepthEst& d = f->mCurrentTrack[0].mDepthEstimate;
        if (d.depthSource == DepthEst::SET_FROM_STEREO) {
            EXPECT_NEAR(d.depth, 2.0f, 3 * d.depthStd);
        }
    }
    // Empties the budget. With 30 features still held and a limit of 30, the next run would have
    // no free slot.
    r.release();

    // Without stereo every candidate starts from the prior (median of the two in-state depths).
    r.fx.params.StereoCfg.useStereoVIO = false;
    // Both in-state depths are 2, so the median is (2 + 2) / 2 = 2. Two features are needed, since
    // a single depth would give the default of 1.
    const KPI::Stats mono = r.run();
    EXPECT_EQ(mono.numOSFeatAddedWithStereo, 0);
    ASSERT_EQ(r.fx.features.size(), 30u);
    for (const OutStateFeature* f : r.fx.features) {
        EXPECT_EQ(f->mCurrentTrack[0].mDepthEstimate.depthSource, DepthEst::DEFAULTPRIOR);
        EXPECT_FLOAT_EQ(f->mCurrentTrack[0].mDepthEstimate.depth, 2.0f);
    }
    r.release();

    // One free slot.
    r.fx.params.Features.maxOutState = 1;
    r.run();
    EXPECT_EQ(r.fx.features.size(), 1u);
    r.release();

    // A camera that asks for no keypoints spawns nothing.
    r.tasks[0].detectKeypoints = false;
    r.fx.params.Features.maxOutState = 30;
    r.run();
    EXPECT_TRUE(r.fx.features.empty());
}

TEST(KeypointCandidates, NewFeaturesKeepClearOfTrackedOutOfStateOnes) {
    KeyframeRun r;
    r.fx.params.Features.maxOutState = 30;
    r.run();
    ASSERT_EQ(r.fx.features.size(), 30u);
    // The first features sit on detected corners and are tracked in this frame; a second
    // detection with room for more must not spawn a second feature on any of those corners.
    const FrameId frame = r.fx.pyramids.mImgPyrVector[0]->getFrameId();
    std::vector<V2> tracked;
    for (OutStateFeature* f : r.fx.features) {
        // Confirms that a spawned feature is already tracked in the frame it came from, the
        // condition under which the second run has to keep clear of it.
        ASSERT_TRUE(f->mCurrentTrack.find(0)->getTrackStatus(frame));
        tracked.push_back(f->mCurrentTrack.find(0)->mCurrentMeasurement.pix);
    }
    // The 30 features are kept on purpose, which leaves room for 30 more under the new limit.
    r.fx.params.Features.maxOutState = 60;
    const KPI::Stats stats = r.run();
    ASSERT_GT(stats.numOSFeatAdded, 10);
    ASSERT_EQ(r.fx.features.size(), 30u + uint32_t(stats.numOSFeatAdded));
    // New features are appended, so those from index 30 on belong to the second run. The
    // statistics cover that run alone, which is why 30 is added to them in the size check.
    for (uint32_t i = 30; i < r.fx.features.size(); ++i) {
        const V2& p = r.fx.features[i]->mInitMeasLocPix;
        for (const V2& q : tracked)
            EXPECT_FALSE(std::fabs(p(0) - q(0)) < 4.0f && std::fabs(p(1) - q(1)) < 4.0f) << p(0) << "," << p(1);
    }
    r.release();
}

TEST(KeypointCandidates, MapPointCandidatesOfBothCameras) {
    SpawnFixture fx(0);
    // One list of points to avoid per camera, both left empty, so that the only thing keeping
    // right-camera candidates away is the set of left matches.
    AR::Common::SmallVector<Vec2FVector, 2> avoid;
    avoid.resize(2);
    KPI::Stats stats;
    fx.kd.detectKeypointsAndFindStereoMatches(&fx.params, fx.s.frig, fx.stereo, avoid, fx.pyramids, stats);
    const auto& m = fx.kd.mFeaturesToMatch;
    ASSERT_GT(m.size(), 40u);
    // Camera 0 candidates are stored first. The walk stops at the first candidate of another
    // camera, or at the end of the list, so left becomes the split point and found counts the
    // matches before it.
    uint32_t left = 0, found = 0;
    while (left < m.size() && m[left].mSourceCameraIdx == 0) found += m[left++].foundMatch() ? 1 : 0;
    EXPECT_GT(left, 20u);
    EXPECT_GT(found, left / 2);
    for (uint32_t i = left; i < m.size(); ++i) {
        EXPECT_EQ(m[i].mSourceCameraIdx, 1);
        // Matching runs from left to right only, so candidates detected in the right camera carry
        // no stereo result.
        EXPECT_FALSE(m[i].foundMatch());
    }
    // Each successful left match must leave exactly one right position, the points that the right
    // camera's detection then avoids.
    EXPECT_EQ(fx.kd.mMatchedRightPoints.size(), found);
    // Right-camera candidates keep clear of the left matches' right positions.
    for (uint32_t i = left; i < m.size(); ++i)
        for (const Vec2F& p : fx.kd.mMatchedRightPoints) {
            EXPECT_FALSE(std::fabs(p(0) - m[i].mKeypoint(0)) < 4.0f && std::fabs(p(1) - m[i].mKeypoint(1)) < 4.0f);
        }
}

TEST(KeypointCandidates, MapFeatureMasks) {
    KeyframeRun r;
    r.fx.params.Features.maxOutState = 40;
    r.fx.params.MappingCfg.flagMappedFeatures = true;
    const FrameId frame = r.fx.pyramids.mImgPyrVector[0]->getFrameId();
    // Map features: one tracked at the image centre, two whose predictions lie off the image.
    std::vector<InStateFeature> mapFeats;
    for (V2 p : {V2(320.0f, 240.0f), V2(-40.0f, 100.0f), V2(5000.0f, 5000.0f)}) {
        InStateFeature f = inStateAt(V3(0, 0, 2), true);
        f.mCurrentTrack[0].setPredictedLocationPix(p);
        // Picks out the first position by its x value. The other two features keep only a
        // prediction, at (-40, 100) and (5000, 5000), and must not lead to an entry in the mask.
        if (p(0) == 320.0f)
            trackAt(f, p, frame);
        mapFeats.push_back(f);
    }
    // The pointers are taken only after the vector is complete, because a push_back that
    // reallocates would leave earlier ones dangling.
    for (InStateFeature& f : mapFeats) r.map.push_back(&f);
    // In-state features: one next to the map feature, one far away.
    for (V2 p : {V2(330.0f, 250.0f), V2(40.0f, 40.0f)}) {
        // In 32-pixel cells the map feature at (320, 240) lies in (10, 7), and so does (330, 250).
        // The point (40, 40) lies in (1, 1), nine columns away, so only the first is expected to
        // be flagged as mapped.
        InStateFeature f = inStateAt(V3(0, 0, 2), true);
        trackAt(f, p, frame);
        r.inState.push_back(f);
    }
    LogCapture log(AR::Common::Logger::ERROR);
    r.run();
    // The slice mask holds the one map feature inside the image, in its 4-pixel cell.
    int set = 0;
    // The entries are summed, so a total of 1 means that exactly one cell is set and that it holds
    // the value 1.
    for (uint8_t v : r.fx.kd.mMapFeatureMask) set += v;
    EXPECT_EQ(set, 1);
    // The mask is stored column by column: x selects the block and y the place in it, here 80 *
    // MAXBINARYMASKSIZE + 60. Swapping the two would address another cell.
    EXPECT_EQ(r.fx.kd.mMapFeatureMask[(320 / 4) * KeypointDetector::MAXBINARYMASKSIZE + 240 / 4], 1);
    // 32-pixel mask cells blocked within two cells around the map feature.
    EXPECT_TRUE(r.inState[0].mapped());
    EXPECT_FALSE(r.inState[1].mapped());
    ASSERT_FALSE(r.fx.features.empty());
    for (const OutStateFeature* f : r.fx.features) {
        const V2& p = f->mInitMeasLocPix;
        // Shifting by 5 divides by 32. Columns 8 to 12 and rows 5 to 9 are blocked, so no new
        // feature may start at x from 256 to 415 together with y from 160 to 319.
        const int cx = int(p(0)) >> 5, cy = int(p(1)) >> 5;
        EXPECT_FALSE(std::abs(cx - 10) <= 2 && std::abs(cy - 7) <= 2) << p(0) << "," << p(1);
        EXPECT_FALSE(f->mIsMapDuplicate);
    }
    r.release();
    // Reset must wipe the mask, or the map feature of this run would still block its place in a
    // later one.
    r.fx.kd.reset();
    for (uint8_t v : r.fx.kd.mMapFeatureMask) EXPECT_EQ(v, 0);
}

// The fixture sets up no detection engine. The call has to report that once and return with an
// empty keypoint list.
TEST(KeypointDetector, EngineDetectionFindsNothingWithoutAnEngine) {
    SpawnFixture fx(0);
    TaskPerCameraVector tasks;
    TaskPerCamera t;
    t.detectKeypoints = true;
    tasks.push_back(t);
    KPI::Stats stats;
    LogCapture log;
    fx.kd.detectKeypoints(&fx.params, tasks, fx.pyramids, stats);
    EXPECT_EQ(log.count("mIlmoInterface"), 1u);
    EXPECT_TRUE(fx.kd.detector().getKeypoints().empty());
}

TEST(StereoDebugPictures, EpipolarSamplesAndEnds) {
    // The rig is built in a lambda so that it can be const. Inside, EXPECT is used because
    // googletest's fatal assertions need a function that returns void.
    const FloatRig rig = [] {
        AR::SceneGen::RigConfig c;
        AR::SceneGen::Rig d{AR::CV::CalibrationInfo()};
        EXPECT_TRUE(AR::SceneGen::makeRig(c, d));
        return VIO::Testing::toFloatRig(d);
    }();
    const auto& cam = rig[1].getIntrinsics();
    V2 a, b;
    // The epipolar line takes its ends in ideal coordinates, so the chosen pixels are converted
    // first; drawing converts them back through the same camera.
    ASSERT_TRUE(cam.tryPixel2ideal(V2(100, 50), a));
    ASSERT_TRUE(cam.tryPixel2ideal(V2(110, 50), b));
    const Stereo::EpipolarLine line(a, b, b, 1, 2, 2);
    PixelCoordVector px;
    // The sample lies 10 rows below the line's ends, so its mark cannot be confused with theirs.
    px.push_back(Vec2I(105, 60));
    px.push_back(Vec2I(-3, 60));  // outside: skipped
    AR::CV::Image<AR::CV::Pixel24> image(Vec2I(640, 480), AR::CV::Pixel24{{0, 0, 0}});
    drawEpipolarLinePixels(image, line, px, cam);
    auto at = [&](int x, int y) { return image.pixels()[y * image.bufferSize()(0) + x]; };
    EXPECT_EQ(at(105, 60).c[0], 255);
    EXPECT_EQ(at(100, 50).c[1], 255);  // the near end, green
    EXPECT_EQ(at(110, 50).c[2], 255);  // the far end, blue
    EXPECT_EQ(at(101, 50).c[1], 255);  // radius 2 about the truncated end pixel
    // The round trip through ideal coordinates may truncate an end to the pixel before it. Column
    // 104 is still at least 4 from the near end and 5 from the far end, outside the radius of 2,
    // and must stay black.
    EXPECT_EQ(at(104, 50).c[1], 0);
}

} // namespace
