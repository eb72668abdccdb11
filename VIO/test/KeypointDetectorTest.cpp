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

// A 640 x 480 pyramid of one grey level with the given image drawn in.
ImgPyramid8UWithIdx& pyramidOf(const AR::CV::Image8& image, ImgPyramid8UWithIdx& pyr) {
    VIO::Testing::makePyramid(image, 1000, pyr);
    return pyr;
}

struct Candidates {
    UIntVector scores;
    Vec2FVector coords;
    void add(float x, float y, unsigned s) {
        coords.push_back(Vec2F(x, y));
        scores.push_back(s);
    }
};

struct Detector {
    SensorFusionParameters params;
    KeypointDetector kd;
    ImgPyramid8UWithIdx pyr{0};
    explicit Detector(int scheme = 2) {
        params.Features.initDistrScheme = scheme;
        kd.init(&params);
        pyramidOf(AR::CV::Image8(Vec2I(640, 480), 100), pyr);
    }
    std::vector<int> select(const Candidates& c) {
        IntVector out;
        kd.selectKeypoints(&params, c.scores, c.coords, out, pyr);
        return std::vector<int>(out.begin(), out.end());
    }
};

// ------------------------------------------------------------------ configuration

TEST(KeypointDetector, InitFillsTheDetectorConfiguration) {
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
        EXPECT_EQ(kd.detectionBorder(), 4);
        kd.init(&p);
        EXPECT_EQ(kd.detectionBorder(), c.border);
    }
    SensorFusionParameters p;
    KeypointDetector kd;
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
    for (int scheme : {0, 1, 2, 7}) {
        Detector d(scheme);
        EXPECT_TRUE(d.select(Candidates()).empty()) << scheme;
    }
}

TEST(KeypointSelection, ByScoreHigherIndexWinsTies) {
    Detector d(1);
    Candidates c;
    c.add(1, 1, 5);
    c.add(2, 2, 7);
    c.add(3, 3, 5);
    c.add(4, 4, 9);
    EXPECT_EQ(d.select(c), (std::vector<int>{3, 1, 2, 0}));
}

TEST(KeypointSelection, RandomOrderIsAPermutationRepeatedBySeed) {
    Detector a(0), b(0);
    Candidates c;
    for (int i = 0; i < 30; ++i) c.add(float(i), float(i), unsigned(i));
    const auto sa = a.select(c), sb = b.select(c);
    EXPECT_EQ(sa, sb);
    std::vector<int> sorted = sa;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 30; ++i) EXPECT_EQ(sorted[size_t(i)], i);
    EXPECT_NE(sa, sorted);
    // The engine moved on: the next call shuffles differently.
    EXPECT_NE(a.select(c), sa);
}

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
            const int idx = sel[size_t(round * 12 + i)];
            EXPECT_EQ(idx % 3, 2 - round) << "rank of round " << round;
            cells.insert(idx / 3);
        }
        EXPECT_EQ(cells.size(), 12u) << "each cell once per round";
    }
    Detector other;
    EXPECT_EQ(other.select(c), sel);
}

TEST(KeypointSelection, FullCellDropsTheRest) {
    Detector d;
    Candidates c;
    for (int i = 0; i < 66; ++i) c.add(10.0f + float(i), 20.0f, unsigned(i));
    c.add(700.0f, 20.0f, 1000);  // off the image: no cell
    c.add(-1.0f, 20.0f, 1000);
    LogCapture log(AR::Common::Logger::WARNING);
    const auto sel = d.select(c);
    EXPECT_EQ(log.count("Bin 0 0 in interest point filter is full. Should be very rare."), 2u);
    ASSERT_EQ(sel.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(sel[size_t(i)], 63 - i);  // by descending score
}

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
    VIO::Testing::StereoScene s;
    Scene() { EXPECT_TRUE(s.build(2.0, 12.0)); }
};

struct SFDetector {
    AR::CV::FASTHarris::CONFIG config;
    AR::Common::SmartPtr<SensorFusionKeypointDetector> det;
    SFDetector() {
        SensorFusionParameters p;
        KeypointDetector kd;
        kd.init(&p);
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
    d.det->detectAgainst2DPoints(scene.s.left, cam, none, true, 0, 16, stats);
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
    for (int i = 0; i < 8; ++i) pts.push_back(Vec2F(20.0f + 7.0f * float(i), 30.0f));
    d.det->detectAgainst2DPoints(scene.s.left, cam, pts, true, 0, 4, stats);
    const auto& masked = d.det->getKeypoints();
    EXPECT_EQ(d.det->getScores().size(), masked.size());
    ASSERT_GT(masked.size(), 30u);
    for (const Vec2F& k : masked) {
        EXPECT_FALSE(k(0) < 80.0f && k(1) < 80.0f) << "in the full cell " << k(0) << "," << k(1);
        for (uint32_t i = 0; i < 2; ++i) {
            // The disc of two mask pixels (8 image pixels) around each point is blocked.
            EXPECT_FALSE(std::fabs(k(0) - pts[i](0)) < 4.0f && std::fabs(k(1) - pts[i](1)) < 4.0f);
        }
    }
    // The cell's detection mask (quarter resolution) is blocked whole with the
    // full-cell rule, only around each point without it.
    auto openMaskPixels = [&]() {
        const auto& mask = d.det->interestPointFilter().mask;
        int open = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) open += mask.pixels()[y * mask.bufferSize()(0) + x] == 0 ? 1 : 0;
        return open;
    };
    EXPECT_EQ(openMaskPixels(), 0);
    d.det->detectAgainst2DPoints(scene.s.left, cam, pts, false, 0, 4, stats);
    EXPECT_GT(openMaskPixels(), 200);
}

TEST(SensorFusionKeypointDetector, StaticMaskBlocksItsArea) {
    Scene scene;
    const auto& cam = scene.s.frig[0];
    AR::Common::Testing::TempDir dir;
    // Quarter resolution: the left half of the image is blocked.
    AR::CV::Image8 mask(Vec2I(160, 120), 0);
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
    size_t left = 0;
    for (const Vec2F& k : d.det->getKeypoints()) left += k(0) < 320.0f ? 1 : 0;
    EXPECT_GT(left, 0u) << "a missing file changes nothing";

    d.config.staticMaskFileName = dir.file("mask.pgm");
    d.det->setStaticMask();
    {
        LogCapture log(AR::Common::Logger::INFO);
        d.det->detectAgainst2DPoints(scene.s.left, cam, pts, true, 0, 4, stats);
        EXPECT_EQ(log.count("Error storing feature point (100.000000, 100.000000) in ImagePointFilter"), 1u);
        EXPECT_EQ(log.count("Error storing feature point in ImagePointFilter"), 1u);
    }
    for (int call = 0; call < 2; ++call) {
        ASSERT_GT(d.det->getKeypoints().size(), 10u);
        for (const Vec2F& k : d.det->getKeypoints()) EXPECT_GE(k(0), 320.0f);
        d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 0, 4, stats);
    }

    // A mask of another size than the image's quarter is refused.
    SFDetector w;
    w.config.staticMaskFileName = dir.file("wrong.pgm");
    w.det->setStaticMask();
    LogCapture log(AR::Common::Logger::ERROR);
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
    d.det->computeScoresBasedonMeasNoiseCov(image, 0, -5, coords, scores);
    ASSERT_EQ(coords.size(), 2u);
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_LE(scores[0], 2u) << "edge";
    EXPECT_GE(scores[1], 110u) << "blob";
    EXPECT_LE(scores[1], 128u);

    AR::CV::PatchMatch8x8 matcher;
    EXPECT_FALSE(d.det->testTrackabilityOneKeypoint(image, 0, 5, 8, Vec2F(320, 240), matcher));
    EXPECT_TRUE(d.det->testTrackabilityOneKeypoint(image, 0, 5, 8, Vec2F(100, 100), matcher));
    EXPECT_FALSE(d.det->testTrackabilityOneKeypoint(image, 0, 5, 8, Vec2F(500, 300), matcher));
}

TEST(SensorFusionKeypointDetector, TrackabilityScreenDropsOrRescores) {
    Scene scene;
    const auto& cam = scene.s.frig[0];
    SFDetector d;
    AR::CV::FASTHarris::STATS stats{};
    d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 0, 4, stats);
    const size_t plain = d.det->getKeypoints().size();
    ASSERT_GT(plain, 20u);
    d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, -1, 4, stats);
    EXPECT_LE(d.det->getKeypoints().size(), plain);
    EXPECT_EQ(d.det->getScores().size(), d.det->getKeypoints().size());
    for (unsigned s : d.det->getScores()) EXPECT_LE(s, 128u);
    EXPECT_EQ(d.det->getNumDroppedKeypoints(), 0);
    d.det->detectAgainst2DPoints(scene.s.left, cam, Vec2FVector(), true, 127, 4, stats);
    const int dropped = d.det->getNumDroppedKeypoints();
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(size_t(dropped) + d.det->getKeypoints().size(), plain);
    EXPECT_EQ(d.det->getScores().size(), d.det->getKeypoints().size());
}

} // namespace
