/*
 * Exercises the detector that decides from stereo match rates whether the camera calibration has
 * gone bad. Synthetic image pairs and poses are fed in frame by frame; running averages of
 * attempts and matches are compared with two thresholds, and a low rate is recorded as a failure
 * place only if its pose and appearance are new. Enough distinct places turn calibrationStatus()
 * true, meaning bad, and a good rate clears it. As the averages start at zero and move by a tenth
 * per call, tests need warm-up frames.
 */
#include "VIO/StereoCalibFailDetection.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using AR::CV::Image8;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;
using VIO::SE3Pose;
using VIO::StereoCalibFailDetection;
using VIO::StereoImageStats;
using VIO::V3;
using Config = VIO::StereoCalibFailDetectConfig;
using Pixel = std::function<unsigned char(int x, int y)>;

// Pixels are addressed through bufferSize()(0), since a row in memory may be longer than the
// visible 320. Both views carry the same timestamp so that they form one stereo pair.
std::unique_ptr<Image8> image(const char* cam, const Pixel& pixel) {
    auto im = std::make_unique<Image8>(Vec2I(320, 240), static_cast<unsigned char>(0));
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = pixel(x, y);
    im->setCamId(AR::CV::CamImageId(cam));
    im->setDataTimestamp(1000);
    return im;
}

// Owns the two images and hands raw pointers to the pyramids. The images are declared first, so
// they are destroyed after the pyramids.
struct StereoFrame {
    std::unique_ptr<Image8> left, right;
    VIO::ImgPyramids pyramids;
    StereoFrame(const Pixel& l, const Pixel& r) : left(image("left", l)), right(image("right", r)) {
        VIO::ImgPtrVector v;
        v.mImages.push_back(left.get());
        v.mImages.push_back(right.get());
        VIO::TaskPerCameraVector tasks;
        tasks.push_back({0, 1, true, true, true});
        tasks.push_back({1, 1, true, true, true});
        pyramids.setImages(v, tasks, false);
    }
};

// A two-level texture whose bright share (1/period of the 8-pixel sample
// cells) sets the histogram's shape: different periods do not look alike.
Pixel texture(int period) {
    // The lambda captures period by value because it is called after this function has returned.
    return [period](int x, int y) { return static_cast<unsigned char>(((x / 8 + y / 8) % period == 0) ? 200 : 20); };
}
// Half the sample cells at 200, half at v: each v below fills its own pair
// of bins, so no two of them look alike.
Pixel checker(int v) {
    return [v](int x, int y) { return static_cast<unsigned char>(((x / 8 + y / 8) % 2 == 0) ? 200 : v); };
}
const Pixel black = [](int, int) { return static_cast<unsigned char>(0); };

// Identity rotation with a shift along x, so the distance between two such poses is the difference
// of their arguments.
SE3Pose at(float x) { return SE3Pose(AR::Math::SO3<float>(), V3(x, 0.0f, 0.0f)); }

SE3Pose rotatedZ(float degrees) {
    const float a = degrees * float(M_PI / 180.0);
    AR::Math::Matrix<float, 3, 3> r(AR::Math::IdentityMatrix(3));
    r(0, 0) = std::cos(a), r(0, 1) = -std::sin(a), r(1, 0) = std::sin(a), r(1, 1) = std::cos(a);
    return SE3Pose(AR::Math::SO3<float>(r), V3());
}

// The detector receives a pointer to config, which therefore sits in the same object and is
// declared before it. By default notify() uses a perfect score and the update event, so the pose
// score plays no part unless a test asks for it.
struct Detector {
    Config config;
    StereoCalibFailDetection d;
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    Detector() { d.setConfig(&config); }
    void notify(int attempts, int matches, const StereoFrame& f, const SE3Pose& pose, float score = 1.0f,
                StereoCalibFailDetection::EVENT e = StereoCalibFailDetection::EVENT_OUTSTATE_UPDATE) {
        d.notifyMatchRate(attempts, matches, score, f.pyramids, pose, e, rig);
    }
};

// Later tests derive their expected numbers from these values, for example 0.39 and 0.41 either
// side of the 0.4 distance. Changing a default means revisiting them.
TEST(StereoCalibFailDetection, DefaultsOfTheConfiguration) {
    const Config c;
    EXPECT_EQ(c.numFailuresRequired, 4);
    EXPECT_FLOAT_EQ(c.propMatchesWhenGoodThresh, 0.75f);
    EXPECT_EQ(c.numExtraMatchesWhenGood, 2);
    EXPECT_FLOAT_EQ(c.propMatchesWhenBadThresh, 0.4f);
    EXPECT_EQ(c.numFewerMatchesWhenBad, 10);
    EXPECT_FLOAT_EQ(c.nearbyAngleDegrees, 40.0f);
    EXPECT_FLOAT_EQ(c.nearbyDistMoved, 0.4f);
    EXPECT_FLOAT_EQ(c.similarityThreshold, 0.8f);
    EXPECT_FLOAT_EQ(c.margin, 0.2f);
    EXPECT_FLOAT_EQ(c.poseScoreThreshold, 0.9f);
    EXPECT_FLOAT_EQ(c.smoothingFactor, 0.1f);
}

TEST(StereoCalibFailDetection, HistogramIsUnitLengthAndBrightnessInvariant) {
    const Config c;
    const auto flat = image("left", [](int, int) { return static_cast<unsigned char>(100); });
    const StereoImageStats::ImageStats s(*flat, c);
    for (int i = 0; i < 16; ++i)
        EXPECT_FLOAT_EQ(s.hist[i], i == 6 ? 1.0f : 0.0f) << i;  // 100 * 16 / 255 = 6.27

    // Values run from 40 to 99, so doubling them gives at most 198 and nothing saturates. Clipping
    // at 255 would change the shape of the histogram.
    const auto dim = image("left", [](int x, int y) { return static_cast<unsigned char>(40 + (x * 7 + y * 3) % 60); });
    const auto bright = image("left", [](int x, int y) { return static_cast<unsigned char>(2 * (40 + (x * 7 + y * 3) % 60)); });
    const StereoImageStats::ImageStats a(*dim, c), b(*bright, c);
    EXPECT_NEAR(a.dot(a), 1.0f, 1e-5f);
    EXPECT_GT(a.dot(b), 0.95f);
}

TEST(StereoCalibFailDetection, AlikeOnlyStrictlyAboveTheThreshold) {
    Config c;
    StereoImageStats::ImageStats a, b;
    // Both vectors have unit length (0.8^2 + 0.6^2 = 1) and overlap in bin 0 alone, so the product
    // is exactly the default threshold. Equality must not count as alike.
    a.hist[0] = 1.0f;
    b.hist[0] = 0.8f;
    b.hist[1] = 0.6f;
    EXPECT_FALSE(StereoImageStats::ImageStats::imagesAreSimilar(a, b, c));  // dot == 0.8
    c.similarityThreshold = 0.79f;
    EXPECT_TRUE(StereoImageStats::ImageStats::imagesAreSimilar(a, b, c));

    // A black image has no histogram: never alike, not even to itself.
    const auto dark = image("left", black);
    const StereoImageStats::ImageStats k(*dark, c);
    EXPECT_FALSE(StereoImageStats::ImageStats::imagesAreSimilar(k, k, c));
}

TEST(StereoCalibFailDetection, NearbyFailureByAngleAndDistance) {
    Detector t;
    const StereoFrame f(texture(2), texture(2));
    // With no matches, a failure needs 0.4 * average - 10 to be above zero. The average of 100
    // attempts goes 10, 19, 27.1, so the threshold turns positive at the third call. Repeats at
    // the same pose add no second failure.
    for (int i = 0; i < 10; ++i)
        t.notify(100, 0, f, SE3Pose());
    ASSERT_EQ(t.d.numFailures(), 1);
    // The limits are 0.4 in distance and 40 degrees in angle. The 150 degree case catches a
    // measure based on the sine, which would read it as 30.
    const struct {
        SE3Pose pose;
        bool near;
    } cases[] = {{at(0.39f), true}, {at(0.41f), false}, {rotatedZ(39.0f), true}, {rotatedZ(41.0f), false},
                 {rotatedZ(150.0f), false}};
    for (const auto& c : cases)
        EXPECT_EQ(t.d.hasNearbyFailure(c.pose), c.near) << c.pose.translation()[0];
}

TEST(StereoCalibFailDetection, LowPoseScoreOnlyCountsOutsideTheUpdateEvent) {
    Detector t;
    const StereoFrame f(texture(2), texture(2));
    // A score of 0.89 lies below the limit of 0.9, so this frame must not reach the averages at
    // all.
    t.notify(20, 0, f, SE3Pose(), 0.89f, StereoCalibFailDetection::EVENT_NONE);
    EXPECT_EQ(t.d.debugLog().numLowPoseQuality, 1);
    EXPECT_EQ(t.d.averageAttempts(), 0.0f);
    t.notify(20, 0, f, SE3Pose(), 0.89f);  // the update event skips the test
    EXPECT_EQ(t.d.debugLog().numLowPoseQuality, 1);
    // Starting from zero, one frame of 20 attempts with smoothing factor 0.1 gives 2.
    EXPECT_FLOAT_EQ(t.d.averageAttempts(), 2.0f);
}

TEST(StereoCalibFailDetection, SteadyRateBetweenThresholdsIsIndeterminate) {
    Detector t;
    const StereoFrame f(texture(2), texture(2));
    // With half the attempts matched, the average is 0.5a for any attempt average a. That stays
    // below 0.75a + 2 and above 0.4a - 10, so all 300 frames are indeterminate, warm-up included.
    for (int i = 0; i < 300; ++i)
        t.notify(20, 10, f, at(float(i)));
    // Thresholds 20 * 0.75 + 2 = 17 and 20 * 0.4 - 10 = -2.
    EXPECT_NEAR(t.d.averageAttempts() * 0.75f + 2.0f, 17.0f, 1e-3f);
    EXPECT_NEAR(t.d.averageAttempts() * 0.4f - 10.0f, -2.0f, 1e-3f);
    EXPECT_EQ(t.d.debugLog().numIndeterminate, 300);
    EXPECT_FALSE(t.d.calibrationStatus());
    EXPECT_EQ(t.d.numFailures(), 0);
}

TEST(StereoCalibFailDetection, FourthDistinctFailureMakesItBadAndAGoodRateClearsIt) {
    Detector t;
    LogCapture log;
    const StereoFrame places[] = {{texture(2), texture(2)}, {texture(3), texture(3)}, {texture(5), texture(5)},
                                  {texture(9), texture(9)}};
    for (int i = 0; i < 10; ++i)  // warm up the averages at the first place
        t.notify(100, 0, places[0], at(0.0f));
    EXPECT_EQ(t.d.numFailures(), 1);
    EXPECT_GT(t.d.debugLog().numFailNearExistingFail, 0);
    // A new position alone is not enough: the same scene seen from far away is rejected by
    // appearance, and the failure count stays at one.
    t.notify(100, 0, places[0], at(5.0f));  // far, but looks like place 0
    EXPECT_EQ(t.d.debugLog().numSimilarAppearanceToExistingFail, 1);
    // The places lie one unit apart and differ in texture, so each passes both tests and adds one
    // failure. The status is checked before each addition to show that three failures are not yet
    // enough.
    for (int p = 1; p < 4; ++p) {
        EXPECT_FALSE(t.d.calibrationStatus()) << p;
        t.notify(100, 0, places[p], at(float(p)));
        EXPECT_EQ(t.d.numFailures(), p + 1);
    }
    EXPECT_TRUE(t.d.calibrationStatus());
    EXPECT_EQ(log.count("Bad calibration detected in 4 distinct locations"), 1u);
    EXPECT_EQ(t.d.debugLog().numTimesNotifyFail, 1);

    // The match average climbs by a tenth of the remaining gap per frame, so recovery takes
    // several good frames. The limit of 40 ends the loop if the status never clears.
    for (int i = 0; i < 40 && t.d.calibrationStatus(); ++i)
        t.notify(100, 100, places[0], at(0.0f));
    EXPECT_FALSE(t.d.calibrationStatus());
    EXPECT_EQ(t.d.numFailures(), 0);
    EXPECT_EQ(log.count("Stereo calibration appears good"), 1u);
}

// Two views of one scene should look alike, so a differing pair points to a covered camera and not
// to the calibration. A black pair belongs here as well, since black is not even alike to itself.
TEST(StereoCalibFailDetection, OccludedOrBlackPairIsNotCounted) {
    const struct {
        const char* name;
        Pixel left, right;
    } cases[] = {{"black right", texture(2), black}, {"black both", black, black}, {"occluded right", texture(2), texture(9)}};
    for (const auto& c : cases) {
        Detector t;
        LogCapture log;
        const StereoFrame f(c.left, c.right);
        // Each frame has a new pose, so the zero count below cannot come from the check for nearby
        // failures.
        for (int i = 0; i < 10; ++i)
            t.notify(100, 0, f, at(float(i)));
        EXPECT_EQ(t.d.numFailures(), 0) << c.name;
        EXPECT_GT(t.d.debugLog().numDissimilarStereoAppearance, 0) << c.name;
        EXPECT_GT(log.count("probably caused by camera occlusion"), 0u) << c.name;
    }
}

// A pyramid set without a second camera offers no pair to compare, so the averages stay at zero.
TEST(StereoCalibFailDetection, MissingPyramidSkipsTheFrame) {
    Detector t;
    const StereoFrame f(texture(2), texture(2));
    VIO::ImgPyramids one = VIO::ImgPyramids::makeEmpty1CamImgPyramidForTesting();
    t.d.notifyMatchRate(100, 0, 1.0f, one, SE3Pose(), StereoCalibFailDetection::EVENT_OUTSTATE_UPDATE, t.rig);
    EXPECT_EQ(t.d.averageAttempts(), 0.0f);
}

TEST(StereoCalibFailDetection, RequiredFailuresAboveTheListAreClampedToTen) {
    Detector t;
    t.config.numFailuresRequired = 12;
    LogCapture log;
    // Setting the config again triggers the clamp and its message. The requirement becomes 10,
    // since a count of 12 could not be reached with ten places.
    t.d.setConfig(&t.config);
    EXPECT_EQ(log.count("exceeds the 10 failure places"), 1u);
    // The warm-up leaves one failure, and the nine levels below bring the total to ten. They are
    // at least 10 units apart, so appearance is what has to separate them.
    for (int i = 0; i < 10; ++i)
        t.notify(100, 0, StereoFrame(checker(0), checker(0)), at(0.0f));
    const int levels[] = {10, 20, 30, 40, 55, 65, 95, 135, 185};
    for (int v : levels) {
        // Asserted before every new place, so reaching the limit early fails at the level where it
        // happened.
        ASSERT_FALSE(t.d.calibrationStatus());
        t.notify(100, 0, StereoFrame(checker(v), checker(v)), at(float(v)));
    }
    EXPECT_EQ(t.d.numFailures(), 10);
    EXPECT_TRUE(t.d.calibrationStatus());
}

} // namespace
