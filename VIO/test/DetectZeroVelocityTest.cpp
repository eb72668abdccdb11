#include "VIO/DetectZeroVelocity.h"

#include "VIO/FeatureTracker.h"
#include "VIO/InStateFeature.h"
#include "VIO/OutStateFeature.h"
#include "VIO/SensorFusionParameters.h"
#include "Tracker3_5/MapPointFeature.h"

#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"
#include "AR/SceneGen/Trajectory.h"

#include "LogCapture.h"
#include "OneLevelPyramid.h"
#include "TrackingScene.h"
#include "../../CV/test/Camera/TestCameraModel.h"

#include "nubo_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using VIO::STATSTATE;
using Stats = VIO::DetectZeroVelocity::FeatureMotionStats;
using OSVector = AR::Common::SmallVector<VIO::OutStateFeature*, 400>;

constexpr int64_t kMs = 1000000;

AR::CV::FullCamera<float> cameraOfSize(int w, int h) {
    auto model = AR::CV::Testing::makeRadialModel();
    model.mSize = {float(w), float(h)};
    model.mPrincipalPoint = {w / 2.0f, h / 2.0f};
    AR::CV::FullCamera<float> cam{AR::CV::CamImageId("left")};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cam.init(model, AR::Math::SE3<float>(), AR::CV::CamImageId("left"), false, 0.0f,
                         CaptureDetails{}, 0.0));
    testing::internal::GetCapturedStdout();
    return cam;
}

// A feature tracked in the frame's camera from prev to cur.
template <class F>
F trackedFeature(const VIO::V2& prev, const VIO::V2& cur, const VIO::FrameId& id, bool tracked = true) {
    F f;
    f.mCurrentTrack.mTracks.resize(2);
    auto& t = f.mCurrentTrack[id.getCamIdx()];
    t.mLastMeasuredLocationPix = prev;
    t.mCurrentMeasurement.frameId = id;
    t.mCurrentMeasurement.pix = tracked ? cur : VIO::V2(-1.0f, -1.0f);
    t.mTrackStatus = tracked;
    return f;
}


class DetectZeroVelocityTest : public testing::Test {
protected:
    DetectZeroVelocityTest() {
        cameras.push_back(cameraOfSize(320, 240));
        cameras.push_back(cameraOfSize(320, 240));
        det.init(&params, &cameras);
    }

    // n votes of displacement d each (signs per entry).
    static Stats votes(const std::vector<Vec2F>& d, const VIO::DetectZeroVelocity& det) {
        Stats s;
        for (const Vec2F& v : d)
            det.measureFeatureLocChange(Vec2F(100.0f, 100.0f), Vec2F(100.0f + v(0), 100.0f + v(1)), s);
        return s;
    }
    static std::vector<Vec2F> same(int n, const Vec2F& d) { return std::vector<Vec2F>(size_t(n), d); }
    // Magnitude r, random signs on both axes.
    static std::vector<Vec2F> jitter(int n, float r, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<Vec2F> d;
        for (int i = 0; i < n; ++i) {
            const float a = float(rng() % 6283) * 1e-3f;
            d.push_back(Vec2F(r * std::cos(a), r * std::sin(a)));
        }
        return d;
    }
    // n still votes of which the first k have a displacement that is not a number.
    static std::vector<Vec2F> nanVotes(int n, int k) {
        std::vector<Vec2F> d(size_t(n), Vec2F(0, 0));
        for (int i = 0; i < k; ++i)
            d[size_t(i)] = Vec2F(NAN, 0.0f);
        return d;
    }
    AR::Common::TimeStamp at(int64_t ns) const { return AR::Common::TimeStamp::fromNanoSeconds(uint64_t(ns)); }

    VIO::SensorFusionParameters params;
    VIO::DetectZeroVelocity::CameraVector cameras;
    VIO::DetectZeroVelocity det;
};

TEST_F(DetectZeroVelocityTest, ClassificationTable) {
    // Each case on a fresh detector, 1 s after its first (moving) frame.
    struct Case {
        const char* name;
        std::vector<Vec2F> d;
        bool allowExact;
        STATSTATE expected;
    } cases[] = {
        {"three features", same(3, Vec2F(0, 0)), true, VIO::UNKNOWN},
        {"four still: T = 3.8", same(4, Vec2F(0.1f, -0.1f)), false, VIO::NEAR_STATIONARY},
        {"three of four still", {Vec2F(0, 0), Vec2F(0, 0), Vec2F(0, 0), Vec2F(2, 0)}, true, VIO::MOVING},
        {"0.5 px drift", same(16, Vec2F(0.5f, 0)), true, VIO::NEAR_STATIONARY},
        {"0.3 px drift: z = 4", same(16, Vec2F(0.3f, 0)), true, VIO::NEAR_STATIONARY},
        {"0.3 px jitter", jitter(16, 0.3f, 1), true, VIO::EXACTLY_STATIONARY},
        {"0.3 px jitter without the out-of-state flag", jitter(16, 0.3f, 1), false, VIO::NEAR_STATIONARY},
        {"0.5 px jitter", jitter(16, 0.5f, 2), true, VIO::NEAR_STATIONARY},
        {"all exactly zero", same(16, Vec2F(0, 0)), true, VIO::EXACTLY_STATIONARY},
        {"1 px jitter", jitter(16, 1.0f, 3), true, VIO::MOVING},
        // A vote that is not a number counts as a feature that moved: 12 of 16
        // still is below T = 13.4.
        {"four NaN votes of sixteen", nanVotes(16, 4), true, VIO::MOVING},
        {"one NaN vote of sixteen", nanVotes(16, 1), true, VIO::EXACTLY_STATIONARY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VIO::DetectZeroVelocity d;
        d.init(&params, &cameras);
        d.classifyStationary(at(kMs), votes(same(16, Vec2F(3, 3)), d), true);
        EXPECT_EQ(d.classifyStationary(at(1000 * kMs), votes(c.d, d), c.allowExact), c.expected);
    }
}

TEST_F(DetectZeroVelocityTest, ExactOnlyLongEnoughAfterTheLastMotion) {
    const int64_t t0 = 5000 * kMs, frame = 33333333;
    EXPECT_EQ(det.classifyStationary(at(t0), votes(same(16, Vec2F(3, 0)), det), true), VIO::MOVING);
    const STATSTATE expected[] = {VIO::NEAR_STATIONARY, VIO::NEAR_STATIONARY, VIO::NEAR_STATIONARY,
                                  VIO::EXACTLY_STATIONARY, VIO::EXACTLY_STATIONARY};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(det.classifyStationary(at(t0 + (i + 1) * frame), votes(jitter(16, 0.3f, uint32_t(i)), det), true),
                  expected[i])
            << i;
    // Motion restarts the wait.
    EXPECT_EQ(det.classifyStationary(at(t0 + 6 * frame), votes(same(16, Vec2F(0, 3)), det), true), VIO::MOVING);
    EXPECT_EQ(det.classifyStationary(at(t0 + 7 * frame), votes(jitter(16, 0.3f, 9), det), true),
              VIO::NEAR_STATIONARY);
    EXPECT_EQ(det.debug().numMoving, 2);
    EXPECT_EQ(det.debug().numExactlyStationary, 2);
    EXPECT_EQ(det.debug().numNearStationary, 4);
}

TEST_F(DetectZeroVelocityTest, WhichFeaturesVote) {
    const VIO::FrameId id(1000 * kMs, 0);
    const VIO::V2 still(100.0f, 100.0f);
    AR::Common::Vector<VIO::InStateFeature> inState;
    for (int i = 0; i < 4; ++i)
        inState.push_back(trackedFeature<VIO::InStateFeature>(still, still, id));
    inState.push_back(trackedFeature<VIO::InStateFeature>(VIO::V2(-1, -1), still, id));        // no previous
    inState.push_back(trackedFeature<VIO::InStateFeature>(still, still, id, false));            // not tracked
    inState.push_back(trackedFeature<VIO::InStateFeature>(VIO::V2(3, 50), VIO::V2(3.5f, 50), id));  // 3 px from the edge
    inState.push_back(trackedFeature<VIO::InStateFeature>(VIO::V2(200, 235), VIO::V2(200, 236.5f), id));
    VIO::OutStateFeature os1 = trackedFeature<VIO::OutStateFeature>(still, VIO::V2(104, 100), id);
    VIO::OutStateFeature os2 = trackedFeature<VIO::OutStateFeature>(still, VIO::V2(104, 100), id);
    OSVector outState;
    outState.push_back(&os1);
    outState.push_back(&os2);
    VIO::InStateFeature extra = trackedFeature<VIO::InStateFeature>(VIO::V2(50.2f, 60.0f), VIO::V2(50.7f, 60.9f), id);
    AR::Common::Vector<VIO::FeatureBase*> more;
    more.push_back(&extra);

    // Four still votes alone (T = 3.8); the extra list's 1 px vote makes 4 of
    // 5 (T = 4.6); the two out-of-state features count only with the flag.
    const struct {
        const AR::Common::Vector<VIO::FeatureBase*>* more;
        bool withOutState;
        uint32_t corners;
        STATSTATE expected;
    } cases[] = {
        {nullptr, false, 4, VIO::NEAR_STATIONARY},
        {&more, false, 5, VIO::MOVING},
        {nullptr, true, 6, VIO::MOVING},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(det.detectFromFeatureTracks(id, inState, outState, c.more, c.withOutState), c.expected);
        ASSERT_EQ(det.corners(0).size(), c.corners);
        EXPECT_EQ(det.corners(0)[0], AR::Math::Vec2I(100, 100));
    }
    EXPECT_EQ(det.corners(0)[4], AR::Math::Vec2I(104, 100));
    det.detectFromFeatureTracks(id, inState, outState, &more, false);
    EXPECT_EQ(det.corners(0)[4], AR::Math::Vec2I(50, 60));
}

// A 320 x 240 image whose pixel (x, y) is (7 x + 31 y) mod 256.
AR::CV::Image8 rampImage() {
    AR::CV::Image8 im(AR::Math::Vec2I(320, 240), 0);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            im.pixels()[y * im.stride() + x] = static_cast<unsigned char>((7 * x + 31 * y) & 255);
    return im;
}

TEST_F(DetectZeroVelocityTest, DirectTestNeedsSavedPatchesAndTheLeftImage) {
    const char* const noPatches = "Patches not extracted in previous frame for zero velocity detection";
    const char* const noLeft = "Left frame unavailable";
    const AR::CV::Image8 image = rampImage();
    const VIO::ImgPyramids pyramids = VIO::Testing::oneLevelPyramid(image, 1000 * kMs);
    {
        LogCapture log(AR::Common::Logger::WARNING);
        EXPECT_EQ(det.testForStationaryByDirectPatchMatch(pyramids), VIO::UNKNOWN);
        EXPECT_TRUE(log.contains(noPatches));
        EXPECT_FALSE(log.contains(noLeft));
    }

    VIO::DetectZeroVelocity::CornerVector corners;
    for (int x = 60; x <= 260; x += 40)
        corners.push_back(AR::Math::Vec2I(x, 120));
    det.setCorners(corners);
    det.setupPatches(pyramids);
    ASSERT_EQ(det.patches(0).size(), corners.size());

    // Saved patches, but no left image: no frame at all, or the right camera only.
    VIO::ImgPyramids none;
    VIO::ImgPyramids rightOnly;
    rightOnly.setup(2);
    rightOnly.mImgPyrVector[1]->setup(1, 0.5f, true, AR::CV::CamImageId("right"));
    AR::CV::Image8 right = image;
    right.setDataTimestamp(1000 * kMs);
    rightOnly.mImgPyrVector[1]->setImage(right);
    ASSERT_TRUE(rightOnly.isAvailable(1));
    for (const VIO::ImgPyramids* p : {&none, &rightOnly}) {
        LogCapture log(AR::Common::Logger::WARNING);
        EXPECT_EQ(det.testForStationaryByDirectPatchMatch(*p), VIO::UNKNOWN);
        EXPECT_EQ(log.count(noLeft), 1u);
        EXPECT_FALSE(log.contains(noPatches));
    }
    EXPECT_EQ(det.debug().numCalls, 0);
}

TEST_F(DetectZeroVelocityTest, PatchesAreCutOnlyFourPixelsInsideTheImage) {
    const AR::CV::Image8 image = rampImage();
    const VIO::ImgPyramids pyramids = VIO::Testing::oneLevelPyramid(image, 1000 * kMs);
    const struct {
        int x, y;
        bool inside;
    } cases[] = {{4, 4, true},     {315, 235, true}, {160, 120, true}, {3, 50, false},
                 {50, 3, false},   {316, 50, false}, {50, 236, false}};
    VIO::DetectZeroVelocity::CornerVector corners;
    for (const auto& c : cases)
        corners.push_back(AR::Math::Vec2I(c.x, c.y));
    det.setCorners(corners);
    LogCapture log;
    det.setupPatches(pyramids);
    EXPECT_EQ(log.count("patchInsideIm"), 4u);
    ASSERT_EQ(det.patches(0).size(), corners.size());
    for (uint32_t i = 0; i < corners.size(); ++i) {
        if (!cases[i].inside)
            continue;
        SCOPED_TRACE(testing::Message() << cases[i].x << ", " << cases[i].y);
        // The block whose top-left pixel is (x - 4, y - 4).
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u)
                ASSERT_EQ(int(det.patches(0)[i].at(u, v)), (7 * (cases[i].x - 4 + u) + 31 * (cases[i].y - 4 + v)) & 255);
    }
}

// The default room rendered into a 320 x 240 camera at the start pose, turned
// about the camera's y axis by the angle that moves the image centre by
// `shift` pixels.
class DetectZeroVelocityScene : public DetectZeroVelocityTest {
protected:
    // The batched matcher runs on the vector units.
    void TearDown() override { nubo_test_set_kpe_units(0); }
    void SetUp() override {
        nubo_test_set_kpe_units(2);
        rc.width = 320;
        rc.height = 240;
        ASSERT_TRUE(AR::SceneGen::makeRig(rc, rig));
        ASSERT_TRUE(renderer.init(rig, rc, 3));
        start = AR::SceneGen::Trajectory::create(AR::SceneGen::TrajectoryConfig())->pose(0.0);
        fx = AR::SceneGen::resolved(rc).fx;
    }
    AR::CV::Image8 render(double shift, double noiseSigma, uint32_t seed) {
        const AR::Math::SE3<double> turn(AR::Math::SO3<double>::exp(AR::SceneGen::Vec3(0.0, shift / fx, 0.0)),
                                         AR::SceneGen::Vec3(0.0, 0.0, 0.0));
        AR::SceneGen::CameraFrame frame;
        EXPECT_TRUE(renderer.render(scene, start * turn, 0, frame));
        if (noiseSigma > 0)
            AR::SceneGen::addImageNoise(frame.image, noiseSigma, seed);
        return frame.image;
    }
    // Features on a grid, tracked from the previous frame with jitter of the
    // given size, or all moved by `move`.
    AR::Common::Vector<VIO::InStateFeature> grid(const VIO::FrameId& id, float jitterPx, const VIO::V2& move,
                                                 uint32_t seed) const {
        std::mt19937 rng(seed);
        std::normal_distribution<float> n(0.0f, jitterPx);
        AR::Common::Vector<VIO::InStateFeature> v;
        for (int y = 20; y < 230; y += 21)
            for (int x = 20; x < 310; x += 23) {
                const VIO::V2 cur(float(x) + 0.25f, float(y) + 0.5f);
                const VIO::V2 prev(cur(0) - move(0) + n(rng), cur(1) - move(1) + n(rng));
                v.push_back(trackedFeature<VIO::InStateFeature>(prev, cur, id));
            }
        return v;
    }

    AR::SceneGen::RigConfig rc;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    AR::SceneGen::Renderer renderer;
    AR::SceneGen::Scene scene = AR::SceneGen::defaultScene(0.05);
    AR::Math::SE3<double> start;
    double fx = 0.0;
    const OSVector noOutState;
};

TEST_F(DetectZeroVelocityScene, StillFramesSavePatchesThatTheDirectTestMatches) {
    const int64_t t0 = 1000 * kMs, frame = 33333333;
    const AR::CV::Image8 still = render(0.0, 0.0, 0);
    // Sub-pixel track noise on a still device: EXACTLY_STATIONARY once 0.13 s
    // have passed, and that frame keeps its patches.
    STATSTATE s = VIO::UNKNOWN;
    int i = 0;
    for (; i < 8 && s != VIO::EXACTLY_STATIONARY; ++i) {
        const int64_t t = t0 + i * frame;
        s = det.detectFromFeatureTracksAndSetupStationaryDetection(
            VIO::Testing::oneLevelPyramid(still, t), grid(VIO::FrameId(t, 0), 0.1f, VIO::V2(0, 0), uint32_t(i)), noOutState, nullptr,
            true, true);
    }
    ASSERT_EQ(s, VIO::EXACTLY_STATIONARY);
    EXPECT_EQ(i, 5);  // frames 0..4: 0.133 s after the first
    ASSERT_EQ(det.patches(0).size(), det.corners(0).size());
    ASSERT_GT(det.patches(0).size(), 100u);

    // The same image: every patch scores 128 at its saved corner and is found
    // within the exact threshold, yet EXACTLY_STATIONARY is not guaranteed.
    // The parabola through the integer scores misses an asymmetric peak (an
    // edge at a sub-pixel phase) by up to 0.3 px. That is no sign bias of the
    // refinement: mirroring the image mirrors every offset (to 1e-5 px here;
    // the matcher's own tests check it). But the grid keeps one phase per
    // column and row against the room's vertical and horizontal structure, so
    // offsets share their sign along columns and rows, the votes are not
    // independent, and the drift statistic reaches 3.5 > 3.3 here (NEAR).
    // Re-rendered frames with sensor noise do give EXACT
    // (DetectZeroVelocityTracked). A turn of 0.2 px is a drift in one
    // direction; 2 px is motion.
    const struct {
        double shift;
        STATSTATE expected;
        bool allExact;
    } cases[] = {{0.0, VIO::UNKNOWN, true}, {0.2, VIO::NEAR_STATIONARY, false}, {2.0, VIO::MOVING, false}};
    int64_t t = t0 + 10 * frame;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        t += frame;
        LogCapture log(AR::Common::Logger::INFO);
        const STATSTATE s2 = det.testForStationaryByDirectPatchMatch(VIO::Testing::oneLevelPyramid(render(c.shift, 0.0, 7), t));
        int tracked = -1, below = -1, belowExact = -1;
        for (const std::string& line : log.lines()) {
            const size_t k = line.find("feat_tracked");
            if (k != std::string::npos) {
                ASSERT_EQ(sscanf(line.c_str() + k, "feat_tracked %d below_thresh %d %d", &tracked, &below, &belowExact),
                          3);
            }
        }
        if (c.allExact) {
            EXPECT_TRUE(s2 == VIO::NEAR_STATIONARY || s2 == VIO::EXACTLY_STATIONARY);
            EXPECT_EQ(tracked, int(det.patches(0).size()));
            EXPECT_EQ(belowExact, tracked);
        } else {
            EXPECT_EQ(s2, c.expected);
            EXPECT_GT(tracked, 50);
        }
    }
}

TEST_F(DetectZeroVelocityScene, TrackedMotionOfOnePixelIsMoving) {
    const int64_t t = 1000 * kMs;
    const AR::CV::Image8 im = render(0.0, 0.0, 0);
    EXPECT_EQ(det.detectFromFeatureTracksAndSetupStationaryDetection(
                  VIO::Testing::oneLevelPyramid(im, t), grid(VIO::FrameId(t, 0), 0.1f, VIO::V2(1.0f, 0.0f), 1), noOutState, nullptr,
                  true, true),
              VIO::MOVING);
    EXPECT_EQ(det.patches(0).size(), 0u);
}

// The feature tracker follows wall junctions through frames re-rendered at
// one pose, each with its own sensor noise, and then through a frame whose
// camera moved sideways by one pixel's worth.
class DetectZeroVelocityTracked : public testing::Test {
protected:
    using RenderedFrame = VIO::Testing::RenderedFrame;
    using PlainFeature = VIO::Testing::PlainFeature;

    DetectZeroVelocityTracked() : features(0) {
        scene.render(key, kT0, keyFrame);
        points = scene.junctions(key, 40);
        features = std::vector<PlainFeature>(points.size());
        for (size_t i = 0; i < points.size(); ++i)
            EXPECT_TRUE(scene.makeFeature(features[i], points[i], key, keyFrame, int(i)));
        for (uint32_t c = 0; c < 2; ++c)
            cameras.push_back(scene.rig[c]);
        det.init(&params, &cameras);
    }

    // Tracks every feature into frame (body pose `pose`), predicted where it
    // was last seen, as for a device believed still; then the detector's vote.
    STATSTATE trackAndDetect(const RenderedFrame& frame, int64_t t, const AR::Math::SE3<double>& pose) {
        AR::Common::Vector<VIO::FeatureBase*> list;
        std::vector<PlainFeature*> ptrs;
        for (size_t i = 0; i < features.size(); ++i) {
            PlainFeature& f = features[i];
            for (int c = 0; c < 2; ++c) {
                const auto& track = f.mCurrentTrack[c];
                const VIO::V2 last = track.mTrackStatus ? track.mCurrentMeasurement.pix
                                                        : scene.truePixel(key, c, points[i]);
                f.prepareTrackingNewFrame(VIO::FrameId(t, c), last, true);
            }
            ptrs.push_back(&f);
            list.push_back(&f);
        }
        VIO::FeatureTracker tracker(scene.rig, params, "IS", nullptr);
        tracker.track(AR::Common::ArrayView<PlainFeature*>(ptrs.data(), uint32_t(ptrs.size())), frame.pyramids,
                      scene.rigPose(pose), 0.033f);
        return det.detectFromFeatureTracksAndSetupStationaryDetection(frame.pyramids, noInState, noOutState, &list,
                                                                     true, true);
    }

    // Tracked displacements in camera 0 since the previous frame.
    std::vector<VIO::V2> displacements() const {
        std::vector<VIO::V2> d;
        for (const PlainFeature& f : features) {
            const auto& t = f.mCurrentTrack[0];
            if (t.mTrackStatus)
                d.push_back(VIO::V2(t.mCurrentMeasurement.pix(0) - t.mLastMeasuredLocationPix(0),
                                    t.mCurrentMeasurement.pix(1) - t.mLastMeasuredLocationPix(1)));
        }
        return d;
    }

    static constexpr int64_t kT0 = 1000 * kMs;
    static constexpr int64_t kFrame = 33333333;
    VIO::Testing::VectorUnits units;
    VIO::Testing::TrackingScene scene;
    const AR::Math::SE3<double> key = VIO::Testing::TrackingScene::bodyPose(0, 0, 0);
    RenderedFrame keyFrame;
    std::vector<VIO::V3> points;
    std::vector<PlainFeature> features;
    VIO::SensorFusionParameters params;
    VIO::DetectZeroVelocity::CameraVector cameras;
    VIO::DetectZeroVelocity det;
    const AR::Common::Vector<VIO::InStateFeature> noInState;
    const OSVector noOutState;
};

TEST_F(DetectZeroVelocityTracked, StillFramesWithImageNoiseBecomeExactAndAOnePixelShiftIsMoving) {
    ASSERT_GE(points.size(), 30u);
    // Frames 1..4 lie within 0.13 s of the first classification (frame 1),
    // frame 5 beyond it.
    const STATSTATE expected[] = {VIO::NEAR_STATIONARY, VIO::NEAR_STATIONARY, VIO::NEAR_STATIONARY,
                                  VIO::NEAR_STATIONARY, VIO::EXACTLY_STATIONARY};
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        const int64_t t = kT0 + k * kFrame;
        RenderedFrame frame;
        VIO::Testing::TrackingScene::reRender(keyFrame, t, 2.0, uint32_t(10 * k), frame);
        EXPECT_EQ(trackAndDetect(frame, t, key), expected[k - 1]);
        if (k < 5) {
            // Nothing saved yet for the direct test.
            LogCapture log(AR::Common::Logger::WARNING);
            EXPECT_EQ(det.testForStationaryByDirectPatchMatch(frame.pyramids), VIO::UNKNOWN);
            EXPECT_TRUE(log.contains("Patches not extracted in previous frame"));
        }
        const std::vector<VIO::V2> d = displacements();
        ASSERT_GE(d.size(), points.size() * 9 / 10);
        float largest = 0.0f;
        for (const VIO::V2& v : d)
            largest = std::max(largest, std::hypot(v(0), v(1)));
        EXPECT_LT(largest, 0.4f);  // the noise moves tracks by less than a pixel
        EXPECT_GT(largest, 0.0f);  // ... but it does move them
    }
    // The exactly-stationary frame kept one patch per voting feature.
    EXPECT_EQ(det.patches(0).size(), displacements().size());
    EXPECT_EQ(det.corners(0).size(), det.patches(0).size());

    // The direct test on a further re-rendering: the saved patches are found
    // again within the noise, without drift.
    {
        RenderedFrame again;
        const int64_t t = kT0 + 6 * kFrame;
        VIO::Testing::TrackingScene::reRender(keyFrame, t, 2.0, 99u, again);
        EXPECT_EQ(det.testForStationaryByDirectPatchMatch(again.pyramids), VIO::EXACTLY_STATIONARY);
    }

    // Sideways by depth / f: every junction of the wall 2 m ahead moves 1 px.
    const VIO::V3& X = points[0];
    const double perMetre = (scene.truePixel(VIO::Testing::TrackingScene::bodyPose(0.01, 0, 0), 0, X)(0) -
                             scene.truePixel(key, 0, X)(0)) /
                            0.01;
    const AR::Math::SE3<double> moved = VIO::Testing::TrackingScene::bodyPose(1.0 / std::fabs(perMetre), 0, 0);
    RenderedFrame shifted;
    const int64_t t = kT0 + 7 * kFrame;
    scene.render(moved, t, shifted);
    EXPECT_EQ(trackAndDetect(shifted, t, moved), VIO::MOVING);
    const std::vector<VIO::V2> d = displacements();
    ASSERT_GE(d.size(), points.size() * 9 / 10);
    for (const VIO::V2& v : d)
        EXPECT_NEAR(std::hypot(v(0), v(1)), 1.0f, 0.2f);
}

} // namespace

namespace {

// Two one-level 320 x 240 camera images at time t.
VIO::ImgPyramids twoCameraFrame(int64_t t) {
    VIO::ImgPyramids p;
    p.setup(2);
    const char* names[] = {"left", "right"};
    for (int c = 0; c < 2; ++c) {
        AR::CV::Image8 image(AR::Math::Vec2I(320, 240), 0);
        image.setDataTimestamp(t);
        p.mImgPyrVector[uint32_t(c)]->setup(1, 0.5f, true, AR::CV::CamImageId(names[c]));
        p.mImgPyrVector[uint32_t(c)]->setImage(image);
        p.mImgPyrVector[uint32_t(c)]->mCameraIdx = c;
    }
    return p;
}

TEST_F(DetectZeroVelocityTest, MapFeatureVotesOfBothCamerasWithTheBorderTest) {
    const int64_t t = 1000 * kMs;
    const VIO::ImgPyramids frame = twoCameraFrame(t);
    const VIO::FrameId left(t, 0), right(t, 1);
    // Pixel columns just inside and just outside the 4-pixel border of a
    // 320-wide image: 3.9 and 316 do not vote, 4 and 315.9 do.
    struct Case {
        float u;
        bool votes;
    } cases[] = {{3.9f, false}, {4.0f, true}, {315.9f, true}, {316.0f, false}};
    std::vector<VIO::MapPointFeature> features;
    for (const Case& c : cases)
        features.push_back(trackedFeature<VIO::MapPointFeature>(VIO::V2(c.u, 50), VIO::V2(c.u, 50), left));
    for (int i = 0; i < 3; ++i)
        features.push_back(trackedFeature<VIO::MapPointFeature>(VIO::V2(100, 100), VIO::V2(100, 100), right));
    std::vector<VIO::MapPointFeature*> ptrs;
    for (VIO::MapPointFeature& f : features) ptrs.push_back(&f);
    const AR::Common::ArrayView<VIO::MapPointFeature*> lists[2] = {{ptrs.data(), ptrs.data() + 4},
                                                                   {ptrs.data() + 4, ptrs.data() + 7}};
    det.detectFromMapFeatureTracksAndSetupStationaryDetection(frame, lists, 2, false);
    std::vector<int> columns;
    for (const auto& c : det.corners(0)) columns.push_back(c(0));
    EXPECT_EQ(columns, (std::vector<int>{4, 315}));
    EXPECT_EQ(det.corners(1).size(), 3u);
    EXPECT_EQ(det.debug().numCalls, 1);

    // Only the pyramids' cameras are read: one list of two is enough.
    det.detectFromMapFeatureTracksAndSetupStationaryDetection(frame, lists, 1, false);
    EXPECT_EQ(det.corners(0).size(), 2u);
    EXPECT_EQ(det.corners(1).size(), 0u);
}

} // namespace
