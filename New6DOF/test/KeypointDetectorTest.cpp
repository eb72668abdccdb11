/*
 * Covers the keypoint detectors from construction to filtered output. A factory picks a detector
 * from the parameters; detection then finds raw corners, passes them through the interest point
 * filter together with the old points, and records statistics. Two of the detector kinds also
 * record an adaptive threshold, which moves towards a target number of corners. The remaining
 * tests check the border margin and the step that cuts relocaliser observations down to the
 * keypoints that survived filtering.
 */
#include "New6DOF/KeypointDetector.h"

#include "LogCapture.h"
#include "NewRelocator/Observation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using namespace New6DOF;

// A one-camera frame with a synthetic texture. tarq is declared before data because data is
// constructed from it and members are initialised in declaration order.
struct Frame {
    Cameras rig{AR::CV::CalibrationInfo()};
    AR::CV::Image8 image{AR::Math::Vec2I(640, 480), 0};
    TarqImages tarq;
    FullImageData data{tarq};
    Frame() {
        rig.setupEmptyCalibrationWithDefaultIds(1);
        // A fixed seed gives the same image on each run, so the keypoint counts are repeatable.
        std::mt19937 rng(1);
        // A wavy pattern of amplitude 70 with noise from -5 to 5, so values stay within 53 to 203
        // and fit a byte. The row offset uses bufferSize because a stored row may be wider than
        // the image. The draw is cast to int before 5 is subtracted, since unsigned arithmetic
        // would wrap.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                image.pixels()[y * image.bufferSize()(0) + x] =
                    uint8_t(128 + 70 * std::sin(x * 0.37 + 0.2 * std::sin(y * 0.1)) * std::cos(y * 0.29) +
                            int(rng() % 11) - 5);
        image.setCamId(rig[0].getCamId());
        VIO::CamImageMap images;
        images.addImage(&image);
        data.imageData = ImageData::make(rig, New6DOFParams(), images);
    }
    const AR::CV::CamImageId& cam() const { return rig[0].getCamId(); }
};

New6DOFParams detectorParams(int kind) {
    New6DOFParams p;
    p.KeypointDetector.kpDetector = uint8_t(kind);
    return p;
}

TEST(KeypointDetector, FactoryBuildsOnlyTheThreeDetectors) {
    TarqSession session;
    const struct {
        int kind;
        bool made;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {4, false}, {255, false}};
    for (const auto& c : cases) {
        const New6DOFParams p = detectorParams(c.kind);
        LogCapture log(Logger::ERROR);
        // The error log is checked in both directions: a valid kind must not log the message, an
        // unknown one must log it and return null.
        const KeypointDetectorPtr d = KeypointDetector::makeKeypointDetector(p, nullptr, session, 12);
        EXPECT_EQ(bool(d), c.made) << c.kind;
        EXPECT_EQ(log.contains("0 && \"Unhandled enum\""), !c.made) << c.kind;
    }
    // maskShift 4 leaves a detector without a filter: no keypoints, no crash.
    New6DOFParams p = detectorParams(1);
    p.KeypointDetector.InterestPointFilter.maskShift = 4;
    LogCapture log(Logger::ERROR);
    const KeypointDetectorPtr d = KeypointDetector::makeKeypointDetector(p, nullptr, session, 12);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->hasFilter());
    Frame f;
    AllKeypoints kp;
    TrackerCoreStatistics stats(p, "", "t");
    d->detectKeypoints(f.cam(), f.data, Points2(), kp, nullptr, stats);
    EXPECT_TRUE(kp.maskedFilteredPoints.empty());
}

TEST(KeypointDetector, AdaptiveThresholdSequences) {
    New6DOFParams p; // threshold 100, target 250, rate 0.1, bounds 1 .. 10000
    AdaptiveThreshold t(p.KeypointDetector);
    EXPECT_EQ(t.lowestThreshold, 1);
    EXPECT_EQ(t.highestThreshold, 10000);
    // Above the target of 250 the threshold rises by a tenth: 100 + 10 = 110. Below it, the
    // threshold falls by a tenth, truncated to a whole number.
    t.adapt(300);
    EXPECT_EQ(t.currentThreshold, 110);
    t.adapt(200);
    EXPECT_EQ(t.currentThreshold, 99); // step trunc(11.0)
    t.adapt(250);
    EXPECT_EQ(t.currentThreshold, 90); // equality goes down
    // A tenth of 5 truncates to 0, which would leave the threshold stuck, so the step is raised to
    // 1.
    t.currentThreshold = 5;
    t.adapt(1000);
    EXPECT_EQ(t.currentThreshold, 6); // at least 1
    t.currentThreshold = 2;
    for (int i = 0; i < 5; ++i) t.adapt(0);
    EXPECT_EQ(t.currentThreshold, 1);
    // 9990 + 999 would overshoot, so the result is held at the upper bound of 10000.
    t.currentThreshold = 9990;
    for (int i = 0; i < 5; ++i) t.adapt(100000);
    EXPECT_EQ(t.currentThreshold, 10000);
    p.KeypointDetector.adaptiveKeypointDetect = false;
    AdaptiveThreshold off(p.KeypointDetector);
    off.adapt(1000);
    EXPECT_EQ(off.currentThreshold, 100);
}

// Opens the detector's filter to the test, so takeCorners can be fed by hand. It dereferences the
// filter without a check and therefore needs a maskShift the factory supports.
struct AdaptiveProbe : RvsAdaptiveHarrisKeypointDetector {
    using RvsAdaptiveHarrisKeypointDetector::RvsAdaptiveHarrisKeypointDetector;
    InterestPointFilterWrapper& filter() { return *interestPointFilter; }
};

TEST(KeypointDetector, AdaptiveDetectorCutsItsMargin) {
    const New6DOFParams p = detectorParams(3);
    AdaptiveProbe d(p, 12);
    d.filter().setSize(AR::Math::Vec2I(640, 480));
    // Six x, y pairs around a margin of 12. The lower edge is included and the upper one excluded:
    // x must be at least 12 and below 640 - 12 = 628, y below 480 - 12 = 468. Kept are (627.5,
    // 100), (12, 100) and (300, 467.9).
    const float xy[] = {627.5f, 100, 628.0f, 100, 11.99f, 100, 12.0f, 100, 300, 467.9f, 300, 468.0f};
    d.takeCorners(xy, 6, 640, 480, nullptr);
    ASSERT_EQ(d.filter().getUnfilteredPoints().size(), 3u);
    EXPECT_EQ(d.filter().getUnfilteredPoints()[0](0), 627.5f);
    EXPECT_EQ(d.filter().getUnfilteredPoints()[1](0), 12.0f);
    EXPECT_EQ(d.currentThreshold, 90); // 3 kept, below the target
}

TEST(KeypointDetector, DetectionFiltersAgainstOldPointsAndCaps) {
    Frame f;
    for (int kind : {0, 1, 3}) {
        New6DOFParams p = detectorParams(kind);
        // Half of the target of 250 caps the filtered keypoints at 125.
        p.KeypointDetector.fractionToReturn = 0.5f;
        TarqSession session;
        const KeypointDetectorPtr d = KeypointDetector::makeKeypointDetector(p, nullptr, session, 12);
        TrackerCoreStatistics stats(p, "", "t");
        Points2 old;
        old.push_back(Vec2F(320, 240));
        AllKeypoints kp;
        AR::CV::Image<AR::CV::Pixel24> debug(AR::Math::Vec2I(640, 480), AR::CV::Pixel24{{0, 0, 0}});
        d->detectKeypoints(f.cam(), f.data, old, kp, &debug, stats);
        // Raw points are stored before filtering, so there must be more of them than survivors.
        EXPECT_GT(kp.rawPoints.size(), kp.maskedFilteredPoints.size()) << kind;
        EXPECT_GT(kp.maskedFilteredPoints.size(), 20u) << kind;
        EXPECT_LE(kp.maskedFilteredPoints.size(), 125u) << kind;
        for (const Vec2F& k : kp.maskedFilteredPoints) // the old point's stamp: +-16 pixels at shift 3
            EXPECT_FALSE(std::fabs(k(0) - 320) <= 16 && std::fabs(k(1) - 240) <= 16) << kind;
        EXPECT_EQ(stats.performanceStats.getTotal("UnfilteredKeypoints").last, float(kp.rawPoints.size()));
        EXPECT_EQ(stats.performanceStats.getTotal("MaskedFilteredKeypoints").last, float(kp.maskedFilteredPoints.size()));
        // Kind 1 runs without adaptation and records no threshold; the other two record one sample
        // per detection.
        EXPECT_EQ(size_t(stats.performanceStats.getTotal("AdaptiveThreshold").count), kind == 1 ? 0u : 1u);
        // The old point's cross is drawn last, magenta.
        const AR::CV::Pixel24 c = debug.pixels()[240 * debug.bufferSize()(0) + 320];
        EXPECT_EQ(c.c[0], 255);
        EXPECT_EQ(c.c[1], 0);
        EXPECT_EQ(c.c[2], 255);
    }
}

TEST(KeypointDetector, RelocaliserObservationsAreCutToTheFilteredKeypoints) {
    const New6DOFParams p = detectorParams(1);
    CvHarrisKeypointDetector d(p, 12, 100);
    AllKeypoints kp;
    std::mt19937 rng(3);
    std::vector<Vec2F> all;
    // Whole numbers are exact in float, so the equality checks below need no tolerance.
    for (int i = 0; i < 30; ++i) all.push_back(Vec2F(float(rng() % 600), float(rng() % 400)));
    for (const Vec2F& v : all) {
        auto o = std::make_unique<NewRelocator::Observation>(NewRelocator::IDGenerator::gen<NewRelocator::Observation>());
        o->setPosPix(v);
        kp.nrDetections.push_back(std::move(o));
    }
    // Takes every third point from the back, indices 29, 26 down to 2, so the input is out of step
    // with the observations.
    for (int i = 29; i >= 0; i -= 3) kp.maskedFilteredPoints.push_back(all[size_t(i)]);
    ASSERT_EQ(kp.maskedFilteredPoints.size(), 10u);
    d.filterNRDetections(kp);
    ASSERT_EQ(kp.nrDetections.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        // Both lists come back ordered by x and then y, so equal indices refer to the same point.
        // Code that pairs them by index relies on this order.
        EXPECT_TRUE(kp.nrDetections[i]->getPosPix() == kp.maskedFilteredPoints[i]) << i;
        if (i > 0) {
            const Vec2F& a = kp.maskedFilteredPoints[i - 1];
            const Vec2F& b = kp.maskedFilteredPoints[i];
            EXPECT_TRUE(a(0) < b(0) || (a(0) == b(0) && a(1) <= b(1)));
        }
    }
    // Copies exist for containers only: empty, and reported.
    LogCapture log(Logger::ERROR);
    const AllKeypoints copy(kp);
    EXPECT_TRUE(copy.nrDetections.empty());
    EXPECT_TRUE(log.contains("Workaround for nrDetections being non-copyable"));
}

} // namespace
