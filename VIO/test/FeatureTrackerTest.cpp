/*
 * Runs the feature tracker on rendered views of a synthetic two-camera scene and compares pixels,
 * warps, result codes, counters and log texts with values worked out from the scene geometry or
 * from tables. One shared fixture holds the scene and its frames, while features and trackers are
 * built anew for the separate runs, because tracking writes its results into the features. A
 * tracking run cuts features in the keyframe, gives them a prediction for both cameras, passes
 * pointers to them to the tracker, and then reads the tracks and the per-camera statistics by
 * feature index. Other tests call the warp, border, judgement and text functions directly, with
 * hand-made statistics.
 */
#include "VIO/FeatureTracker.h"

#include "TrackingScene.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FeatureTracker;
using VIO::FeatureTrackStats;
using VIO::SensorFusionParameters;
using VIO::V2;
using VIO::V3;
using VIO::Testing::PlainFeature;
using VIO::Testing::RenderedFrame;
using VIO::Testing::TrackingScene;
using FTS = FeatureTrackStats;

// Body poses of the keyframe and of the current frame. The first three numbers are metres and the
// last three radians, so the move is about 0.067 m with turns of at most 0.02 rad, a little over
// one degree.
struct Motion {
    AR::Math::SE3<double> key = TrackingScene::bodyPose(0, 0, 0);
    AR::Math::SE3<double> now = TrackingScene::bodyPose(0.04, -0.02, 0.05, 0.01, -0.02, 0.005);
};

// The scene, its two frames and the features, built once for the file.
struct Fixture {
    TrackingScene scene;
    Motion motion;
    // The last two frames share pose and stamp. They differ in the cameras rendered, which lets a
    // test take away the second camera and change nothing else.
    RenderedFrame key, now, nowLeftOnly;
    std::vector<V3> points;
    Fixture() {
        // The stamps tell the two frames apart; 2000 is also the one features() puts into the
        // FrameId of its predictions.
        scene.render(motion.key, 1000, key);
        scene.render(motion.now, 2000, now);
        scene.render(motion.now, 2000, nowLeftOnly, 1);
        points = scene.junctions(motion.key, 40);
    }
    // The static is built on the first call and then shared by the tests of this process, so a
    // test must treat the fixture as read-only. Tests that need another view or damaged features
    // make their own copies.
    static Fixture& get() {
        static Fixture f;
        return f;
    }

    // Features cut in the keyframe, predicted into the current frame at truth + offset.
    std::vector<PlainFeature> features(float offset, const RenderedFrame& frame) {
        // Sized up front so that out[i] belongs to points[i]. The tests rely on this index to look
        // up the true pixel of a feature.
        std::vector<PlainFeature> out(points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            // EXPECT is used because the ASSERT macros return without a value and so do not
            // compile in a function that returns a vector.
            EXPECT_TRUE(scene.makeFeature(out[i], points[i], motion.key, key, int(i)));
            for (int c = 0; c < 2; ++c) {
                // The error goes into both axes with opposite signs: an offset of 3 predicts 3 px
                // too far in x and 1.5 px too little in y. Offset 0 predicts the truth itself.
                const V2 truth = scene.truePixel(motion.now, c, points[i]);
                out[i].prepareTrackingNewFrame(VIO::FrameId(2000, c), V2(truth(0) + offset, truth(1) - offset * 0.5f),
                                               true);
            }
        }
        (void)frame;
        return out;
    }
};

// Everything but the concurrency switch stays at its default, including the three pyramid levels
// that many tests assume when they index level 2.
SensorFusionParameters params(bool concurrency) {
    SensorFusionParameters p;
    p.Tracker.useConcurrency = concurrency;
    return p;
}

// Owns copies of what the tests inspect, since the tracker and its statistics are gone when
// runTrack returns.
struct TrackResult {
    int measured = 0;
    std::vector<PlainFeature> features;
    std::vector<FTS::TRACK_RETCODE> level0[2];  // by camera and feature
};

// Makes one complete pass with a new tracker and new features, so two calls share no tracking
// state and their results can be compared directly.
TrackResult runTrack(const SensorFusionParameters& p, float offset, const RenderedFrame& frame) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    FeatureTracker tracker(fx.scene.rig, p, "IS", nullptr);
    TrackResult r;
    r.features = fx.features(offset, frame);
    std::vector<PlainFeature*> ptrs;
    // The pointers refer to elements of r.features, so that vector must not grow or be reassigned
    // before track() has returned.
    for (PlainFeature& f : r.features) ptrs.push_back(&f);
    r.measured = tracker.track(AR::Common::ArrayView<PlainFeature*>(ptrs.data(), uint32_t(ptrs.size())),
                               frame.pyramids, fx.scene.rigPose(fx.motion.now), 0.033f);
    // The statistics follow the order of the pointer list, so level0[c][i] speaks of feature i in
    // camera c. Entry 0 is the finest level, at full image resolution.
    for (int c = 0; c < 2; ++c)
        for (const FeatureTrackStats& s : tracker.featureStats(c)) r.level0[c].push_back(s.corrsInfos[0].retCode);
    return r;
}

// ---------------------------------------------------------------------------

TEST(FeatureTracker, FollowsTrueTracksFromOffsetPredictionsInBothPasses) {
    Fixture& fx = Fixture::get();
    // Without a minimum number of points the share demanded below would say little; 20 points give
    // 40 possible measurements.
    ASSERT_GE(fx.points.size(), 20u);
    for (bool concurrency : {false, true})
        for (float offset : {0.0f, 1.0f, 3.0f, 7.0f}) {
            // The largest offset, 7 px, shrinks to 1.75 px at level 2, well inside the radius
            // there, but is beyond the 3 px that level 0 searches. It can succeed at level 0 only
            // if the coarser result is handed down as the new starting point.
            const TrackResult r = runTrack(params(concurrency), offset, fx.now);
            int tracked = 0;
            std::vector<float> errors;
            for (size_t i = 0; i < r.features.size(); ++i)
                for (int c = 0; c < 2; ++c) {
                    const auto& track = r.features[i].mCurrentTrack[c];
                    if (!track.mTrackStatus)
                        continue;
                    // Counted per camera, so a feature seen by both cameras adds two. The return
                    // value of track() must follow the same count.
                    ++tracked;
                    // A track may end with a measurement from a coarser level. It still counts as
                    // tracked, but a level 2 pixel spans four at level 0, so the 0.1 px bound is
                    // not applied to it.
                    if (r.level0[c][i] != FTS::SUCCESS)
                        continue;
                    const V2 truth = fx.scene.truePixel(fx.motion.now, c, fx.points[i]);
                    const float d = std::hypot(track.mCurrentMeasurement.pix(0) - truth(0),
                                               track.mCurrentMeasurement.pix(1) - truth(1));
                    errors.push_back(d);
                }
            // The integer arithmetic rounds the demanded share down: 20 points give 40 possible
            // measurements and at least 28 errors to judge.
            const int all = int(fx.points.size()) * 2;
            EXPECT_EQ(r.measured, tracked);
            ASSERT_GE(errors.size(), size_t(all * 7 / 10)) << "offset " << offset << " concurrency " << concurrency;
            for (float e : errors) EXPECT_LT(e, 0.1f) << "offset " << offset << " concurrency " << concurrency;
        }
}

// Guards against results that merely echo the truth: with a start this far off, a correct position
// would have to come from somewhere other than the search.
TEST(FeatureTracker, OutOfReachPredictionsGiveNoMeasurementNearTheTruth) {
    Fixture& fx = Fixture::get();
    // 60 px at level 0 is 15 px at level 2, beyond the radius of 5.
    const TrackResult r = runTrack(params(false), 60.0f, fx.now);
    for (size_t i = 0; i < r.features.size(); ++i)
        for (int c = 0; c < 2; ++c) {
            const auto& track = r.features[i].mCurrentTrack[c];
            // A feature may fail or may lock onto similar texture elsewhere, and both are
            // accepted. What is ruled out below is a reported position within 1 px of the true
            // one.
            if (!track.mTrackStatus)
                continue;
            const V2 truth = fx.scene.truePixel(fx.motion.now, c, fx.points[i]);
            EXPECT_GT(std::hypot(track.mCurrentMeasurement.pix(0) - truth(0),
                                 track.mCurrentMeasurement.pix(1) - truth(1)),
                      1.0f);
        }
}

// Runs the same input through both modes and demands equal floats, not close ones. The order in
// which jobs are done must therefore not influence any value compared here.
TEST(FeatureTracker, ConcurrentAndSequentialPassesAgree) {
    Fixture& fx = Fixture::get();
    // With one or two levels the preparing job starts below the first camera's top level (or has nothing of it).
    for (int levels : {3, 2, 1})
        for (float offset : {0.0f, 3.0f}) {
            SCOPED_TRACE(levels);
            SensorFusionParameters sequential = params(false), concurrent = params(true);
            // Both settings get the same level count, so concurrency is the one difference between
            // the two runs.
            sequential.Tracker.numTrackingLevels = concurrent.Tracker.numTrackingLevels = levels;
            const TrackResult a = runTrack(sequential, offset, fx.now);
            const TrackResult b = runTrack(concurrent, offset, fx.now);
            // With a single level and an offset of 3 the true place lies at the edge of the
            // search, so finding nothing is allowed. The two modes must still agree on the count.
            if (offset == 0.0f || levels > 1) {  // one level searches 3 px only
                EXPECT_GT(a.measured, 0);
            }
            ASSERT_EQ(a.measured, b.measured);
            for (size_t i = 0; i < a.features.size(); ++i)
                for (int c = 0; c < 2; ++c) {
                    const auto& ta = a.features[i].mCurrentTrack[c];
                    const auto& tb = b.features[i].mCurrentTrack[c];
                    EXPECT_EQ(ta.mTrackStatus, tb.mTrackStatus);
                    EXPECT_EQ(ta.mCurrentMeasurement.pix(0), tb.mCurrentMeasurement.pix(0));
                    EXPECT_EQ(ta.mCurrentMeasurement.pix(1), tb.mCurrentMeasurement.pix(1));
                    EXPECT_EQ(ta.mPredictedLocationPix(0), tb.mPredictedLocationPix(0));
                    EXPECT_EQ(ta.mClipped, tb.mClipped);
                }
        }
}

// Checks the number of measurement calls a feature receives, which depends on the cameras present
// in the frame and not on whether the match succeeded.
TEST(FeatureTracker, OneMeasurementCallPerAvailableCamera) {
    Fixture& fx = Fixture::get();
    for (bool concurrency : {false, true}) {
        const TrackResult both = runTrack(params(concurrency), 0.0f, fx.now);
        // The expected 2 is asked of all features without looking at their track status, so a
        // failed track has to be reported to the feature as well.
        for (const PlainFeature& f : both.features) EXPECT_EQ(f.calls, 2);
        // These features still carry a prediction for camera 1. With no image for it, that camera
        // must produce neither a call nor a valid track.
        const TrackResult left = runTrack(params(concurrency), 0.0f, fx.nowLeftOnly);
        for (const PlainFeature& f : left.features) {
            EXPECT_EQ(f.calls, 1);
            EXPECT_FALSE(f.mCurrentTrack[1].mTrackStatus);
        }
    }
}

// The pixel is converted with the intrinsics of camera 0 and must agree with the stored normalised
// location. Its variance is the pixel variance over the squared focal length: 1.5 / 200704 is
// about 7.5e-6, so the tolerance of 1e-7 is a little over one percent.
TEST(FeatureTracker, MeasurementCarriesTheUndistortedLocationAndItsCovariance) {
    Fixture& fx = Fixture::get();
    const TrackResult r = runTrack(params(false), 1.0f, fx.now);
    const auto& cam = fx.scene.rig[0].getIntrinsics();
    int checked = 0;
    for (const PlainFeature& f : r.features) {
        const auto& t = f.mCurrentTrack[0];
        if (!t.mTrackStatus)
            continue;
        V2 ideal;
        ASSERT_TRUE(cam.tryPixel2ideal(t.mCurrentMeasurement.pix, ideal));
        EXPECT_NEAR(t.mCurrentMeasurement.cam(0), ideal(0), 1e-6f);
        EXPECT_NEAR(t.mCurrentMeasurement.cam(1), ideal(1), 1e-6f);
        // 1.5 px^2 seen through f = 448 px.
        EXPECT_NEAR(t.mCurrentMeasurement.cov(0, 0), 1.5f / (448.0f * 448.0f), 1e-7f);
        ++checked;
    }
    // Keeps the test from passing when the loop skipped all features as untracked.
    EXPECT_GT(checked, 0);
}

TEST(FeatureTracker, EmptyListAndNoCamera) {
    Fixture& fx = Fixture::get();
    FeatureTracker tracker(fx.scene.rig, params(false), "OS", nullptr);
    LogCapture log;
    // An empty list is not an error: the pass still walks the levels, measures nothing and returns
    // 0.
    EXPECT_EQ(tracker.track(AR::Common::ArrayView<PlainFeature*>(), fx.now.pyramids, VIO::SE3Pose(), 0.033f), 0);
    // Exactly one message is expected per level although the frame holds two cameras, so the
    // report must not be repeated per camera.
    for (int L = 2; L >= 0; --L)
        EXPECT_EQ(log.count("FeatureTracker[OS] - Zero features after patch extract on all pyramids. Before there "
                            "were 0, scale " +
                            std::to_string(L)),
                  1u);
    // The messages of the first call would otherwise satisfy the search for "Zero features" at the
    // end and fail the test.
    log.clear();
    VIO::ImgPyramids none;
    std::vector<PlainFeature> features = fx.features(0.0f, fx.now);
    PlainFeature* one = &features[0];
    // A pyramid set without images ends the call before the feature is touched: no measurement
    // call and no message about lost features, even though the list is not empty.
    EXPECT_EQ(tracker.track(AR::Common::ArrayView<PlainFeature*>(&one, 1), none, VIO::SE3Pose(), 0.033f), 0);
    EXPECT_EQ(features[0].calls, 0);
    EXPECT_FALSE(log.contains("Zero features"));
}

TEST(FeatureTracker, OverLimitInputIsReportedAndTrackedUpTo400) {
    Fixture& fx = Fixture::get();
    SensorFusionParameters p = params(false);
    // A configured count of 0 is raised to one level, as the check on numLevels() confirms. One
    // level also keeps the long list below cheap.
    p.Tracker.numTrackingLevels = 0;
    LogCapture log;
    FeatureTracker tracker(fx.scene.rig, p, "IS", nullptr);
    EXPECT_EQ(tracker.numLevels(), 1);
    std::vector<PlainFeature> features = fx.features(0.0f, fx.now);
    std::vector<PlainFeature*> ptrs;
    // The modulo repeats the available features until there are 401 pointers, one above the limit.
    // The same feature then appears several times, so the measured count is not checked.
    for (int k = 0; k < 401; ++k) ptrs.push_back(&features[size_t(k) % features.size()]);
    tracker.track(AR::Common::ArrayView<PlainFeature*>(ptrs.data(), uint32_t(ptrs.size())), fx.now.pyramids,
                  fx.scene.rigPose(fx.motion.now), 0.033f);
    EXPECT_TRUE(log.contains("features.size() <= MAX_FEATURES_TO_TRACK"));
    // One statistics entry per feature that was accepted: the 401st is dropped after the report,
    // and the first 400 are processed.
    EXPECT_EQ(tracker.featureStats(0).size(), 400u);
}

// A feature whose reference observation holds no stored patch (a map record
// cut short) has no level to warp from: it fails its warp, the others track.
TEST(FeatureTracker, FeatureWithoutStoredPatchesFailsItsWarp) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    FeatureTracker tracker(fx.scene.rig, params(false), "IS", nullptr);
    std::vector<PlainFeature> features = fx.features(0.0f, fx.now);
    // Done after the features were cut, so pixel and pose of the reference observation stay valid
    // and the missing patches are the only defect.
    features[0].mObservations[0].patches.clear();
    std::vector<PlainFeature*> ptrs;
    for (PlainFeature& f : features) ptrs.push_back(&f);
    LogCapture log;
    const int measured = tracker.track(AR::Common::ArrayView<PlainFeature*>(ptrs.data(), uint32_t(ptrs.size())),
                                       fx.now.pyramids, fx.scene.rigPose(fx.motion.now), 0.033f);
    // The failed condition is logged under its own text and the pass goes on, which the count at
    // the end of the test depends on.
    EXPECT_TRUE(log.contains("keyframeScaleLevel < obs.getScalelevel()"));
    for (int c = 0; c < 2; ++c) {
        // Index 2 is the coarsest of the three default levels, where tracking starts and where the
        // missing patch is first needed.
        EXPECT_EQ(int(tracker.featureStats(c)[0].corrsInfos[2].retCode), int(FTS::FAILED_WARPING)) << c;
        EXPECT_FALSE(features[0].mCurrentTrack[c].mTrackStatus) << c;
    }
    // Each remaining feature can give two measurements. With 40 features there are 78 possible,
    // and at least 41 are needed, so one camera alone could not satisfy this.
    EXPECT_GT(measured, int(features.size()));
}

// ---------------------------------------------------------------------------
// Warp

TEST(FeatureTracker, WarpIsTheInverseOfThePlaneInducedPixelMap) {
    // Rebuilds the map from keyframe pixels to current pixels through the patch plane,
    // differentiates it numerically and inverts the 2x2 result. This gives a reference for
    // current2keyframe that shares no warp formula with the tracker.
    Fixture& fx = Fixture::get();
    FeatureTracker tracker(fx.scene.rig, params(false), "IS", nullptr);
    std::vector<PlainFeature> features = fx.features(0.0f, fx.now);
    const VIO::SE3Pose Tkey = fx.scene.cameraPose(fx.motion.key, 0);
    const auto& cam = fx.scene.rig[0].getIntrinsics();
    for (int c = 0; c < 2; ++c) {
        const VIO::SE3Pose Tnow = fx.scene.cameraPose(fx.motion.now, c);
        for (size_t i = 0; i < 5; ++i) {
            // New statistics for each camera and feature, because a matrix already marked valid
            // would be reused instead of computed, as WarpCodes does on purpose.
            FeatureTrackStats stats;
            stats.setup(3);
            ASSERT_EQ(tracker.computeWarpParameters(features[i], Tnow, c, 2, stats), FTS::SUCCESS);
            // The patch plane: through P, facing the midpoint of both camera centres.
            const V3 P = fx.points[i];
            // The poses take world points into the camera, so the translation of the inverse is
            // the camera centre in the world.
            const V3 ck = Tkey.inverse().translation(), cn = Tnow.inverse().translation();
            V3 n(0.5f * (ck(0) + cn(0)) - P(0), 0.5f * (ck(1) + cn(1)) - P(1), 0.5f * (ck(2) + cn(2)) - P(2));
            const float len = std::sqrt(n(0) * n(0) + n(1) * n(1) + n(2) * n(2));
            n = V3(n(0) / len, n(1) / len, n(2) / len);
            // Turns a keyframe pixel into a viewing ray, cuts the ray with the patch plane and
            // projects the hit into camera c. The feature's own pixel therefore maps to its place
            // in the current image.
            const auto map = [&](const V2& q) {
                V2 ideal;
                cam.tryPixel2ideal(q, ideal);
                const VIO::SE3Pose toWorld = Tkey.inverse();
                const V3 o = toWorld.translation();
                const V3 d = toWorld.rotation().matrix() * V3(ideal(0), ideal(1), 1.0f);
                // Ray parameter from n.(P - o) / n.d. The sign and length of n cancel out, so only
                // the direction of the plane matters here.
                const float s = (n(0) * (P(0) - o(0)) + n(1) * (P(1) - o(1)) + n(2) * (P(2) - o(2))) /
                                (n(0) * d(0) + n(1) * d(1) + n(2) * d(2));
                V2 pix;
                fx.scene.rig[uint32_t(c)].getIntrinsics().tryProjectToPix(Tnow * V3(o(0) + s * d(0), o(1) + s * d(1),
                                                                                  o(2) + s * d(2)),
                                                                           pix);
                return pix;
            };
            const V2 q0 = features[i].getObservation().pix;
            // Half a pixel to either side makes a central difference over exactly one pixel, in
            // which the second-order part of the map cancels.
            const float h = 0.5f;
            const V2 ax = map(V2(q0(0) + h, q0(1))), bx = map(V2(q0(0) - h, q0(1)));
            const V2 ay = map(V2(q0(0), q0(1) + h)), by = map(V2(q0(0), q0(1) - h));
            // The first index is the output axis and the second the input axis: a10 is the change
            // of the current y for a step in the keyframe x.
            const float a00 = (ax(0) - bx(0)) / (2 * h), a10 = (ax(1) - bx(1)) / (2 * h);
            const float a01 = (ay(0) - by(0)) / (2 * h), a11 = (ay(1) - by(1)) / (2 * h);
            const float det = a00 * a11 - a01 * a10;
            // Stored row by row. The inverse of (a00 a01; a10 a11) is (a11 -a01; -a10 a00) / det,
            // which fixes the signs and the order in the four checks.
            const float* w = stats.current2keyframe;
            EXPECT_NEAR(w[0], a11 / det, 2e-3f);
            EXPECT_NEAR(w[1], -a01 / det, 2e-3f);
            EXPECT_NEAR(w[2], -a10 / det, 2e-3f);
            EXPECT_NEAR(w[3], a00 / det, 2e-3f);
            // The determinant is the area ratio at level 0, and one level 2 pixel covers 4 x 4 =
            // 16 level 0 pixels. An unchanged view would give 16.
            EXPECT_NEAR(stats.areaRatio[2], 16.0f * (w[0] * w[3] - w[1] * w[2]), 1e-4f);
        }
    }
}

// The template is the keyframe patch seen from the current pose: pixel (u, v)
// shows the current image at truth + (u - 4, v - 4).
TEST(FeatureTracker, WarpedTemplateMatchesTheRenderedCurrentPatch) {
    Fixture& fx = Fixture::get();
    // Turned 17 degrees about the view axis, tilted, moved 0.15 m: the scale
    // stays near 1, so both images carry the same lens blur.
    const AR::Math::SE3<double> now = TrackingScene::bodyPose(0.1, -0.05, 0.1, 0.03, -0.04, 0.3);
    RenderedFrame frame;
    fx.scene.render(now, 2000, frame);
    VIO::Testing::VectorUnits units;
    FeatureTracker tracker(fx.scene.rig, params(false), "IS", nullptr);
    std::vector<PlainFeature> features(fx.points.size());
    std::vector<PlainFeature*> ptrs;
    for (size_t i = 0; i < fx.points.size(); ++i) {
        ASSERT_TRUE(fx.scene.makeFeature(features[i], fx.points[i], fx.motion.key, fx.key, int(i)));
        // The prediction is the exact truth, so what remains to be judged is the warp and not the
        // reach of the search.
        for (int c = 0; c < 2; ++c)
            features[i].prepareTrackingNewFrame(VIO::FrameId(2000, c), fx.scene.truePixel(now, c, fx.points[i]), true);
        ptrs.push_back(&features[i]);
    }
    // Must run before the comparison, which picks its features by the level 0 codes that this pass
    // leaves in the statistics.
    tracker.track(AR::Common::ArrayView<PlainFeature*>(ptrs.data(), uint32_t(ptrs.size())), frame.pyramids,
                  fx.scene.rigPose(now), 0.033f);

    // Weighs the four pixels around (x, y) by their nearness: x = 10.25 takes 0.75 of column 10
    // and 0.25 of column 11. It does no range check, so the point and its right and lower
    // neighbours must lie inside the image.
    const auto bilinear = [](const AR::CV::Image8& im, float x, float y) {
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const float a = x - float(x0), b = y - float(y0);
        const auto at = [&](int u, int v) { return float(im.pixels()[v * im.bufferSize()(0) + u]); };
        return (1 - b) * ((1 - a) * at(x0, y0) + a * at(x0 + 1, y0)) +
               b * ((1 - a) * at(x0, y0 + 1) + a * at(x0 + 1, y0 + 1));
    };
    int compared = 0;
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < features.size(); ++i) {
            if (tracker.featureStats(c)[i].corrsInfos[0].retCode != FTS::SUCCESS)
                continue;
            // Called just before the template is read, with the same camera, level and index, so
            // the pixels compared belong to this feature.
            ASSERT_EQ(tracker.warpPatch(features[i], c, 0, int(i)), FTS::SUCCESS);
            const FeatureTracker::Template& t = tracker.levelTemplate(c, 0, int(i));
            const V2 truth = fx.scene.truePixel(now, c, fx.points[i]);
            // Sums of absolute grey differences over the 64 patch pixels. The second one uses the
            // keyframe patch without any warp and serves as the control.
            float warped = 0, unwarped = 0;
            const AR::CV::Image8& key = *fx.key.images[0];
            const V2 q = features[i].getObservation().pix;
            // The patch is not symmetric about its centre: offsets run from -4 to +3, and pixel
            // (4, 4) lies on the feature.
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const float seen = bilinear(*frame.images[c], truth(0) + float(u - 4), truth(1) + float(v - 4));
                    warped += std::abs(float(t.at(u, v)) - seen);
                    unwarped += std::abs(bilinear(key, q(0) + float(u - 4), q(1) + float(v - 4)) - seen);
                }
            // Bilinear resampling on both sides and 8-bit weights: about 2 grey levels.
            EXPECT_LT(warped / 64, 3.5f) << "camera " << c << " feature " << i;
            // The keyframe patch as it was would not pass: the test sees the warp.
            EXPECT_GT(unwarped / 64, 3 * warped / 64) << "camera " << c << " feature " << i;
            ++compared;
        }
    // There are two candidates per point, one for each camera, so at least half of all pairs must
    // have reached the comparison.
    EXPECT_GE(compared, int(fx.points.size()));
}

TEST(FeatureTracker, WarpCodes) {
    Fixture& fx = Fixture::get();
    FeatureTracker tracker(fx.scene.rig, params(false), "IS", nullptr);
    std::vector<PlainFeature> features = fx.features(0.0f, fx.now);
    const VIO::SE3Pose Tnow = fx.scene.cameraPose(fx.motion.now, 0);
    // The area is the determinant times 4 to the power of the level. Zero or negative is
    // back-facing, and 0.001 to 1000 is accepted with both ends included. The factor 0.015625 is a
    // power of two, so its product with 0.064 meets the lower limit without rounding, while 0.0625
    // gives 0.00098 and fails.
    struct Case {
        float w[4];
        int level;
        FTS::TRACK_RETCODE code;
    } cases[] = {
        {{1, 0, 0, 0}, 0, FTS::BACKFACING_PATCH},        // det exactly 0
        {{-1, 0, 0, 1}, 0, FTS::BACKFACING_PATCH},
        {{0.25f, 0, 0, 0.25f}, 1, FTS::SUCCESS},         // 1/16 * 4
        {{1, 0, 0, 1}, 2, FTS::SUCCESS},                 // area 16
        {{0.015625f, 0, 0, 0.0625f}, 0, FTS::BAD_WARP_MAT},  // below 0.001
        {{0.015625f, 0, 0, 0.064f}, 0, FTS::SUCCESS},    // exactly 0.001
        {{25, 0, 0, 40}, 0, FTS::SUCCESS},               // exactly 1000
        {{25, 0, 0, 40.01f}, 0, FTS::BAD_WARP_MAT},
    };
    for (const Case& k : cases) {
        FeatureTrackStats stats;
        stats.setup(3);
        // Makes the tracker take the matrix written below instead of deriving one from the poses,
        // so the limits are tested alone.
        stats.warpValid = true;
        stats.lastSuccessfulTrackLevel = k.level + 1;  // the coarser level found it
        for (int j = 0; j < 4; ++j) stats.current2keyframe[j] = k.w[j];
        EXPECT_EQ(tracker.computeWarpParameters(features[0], Tnow, 0, k.level, stats), k.code)
            << k.w[0] << " " << k.w[3] << " level " << k.level;
    }
    // Here the statistics hold no valid warp, and the view flag of the track alone must decide the
    // result.
    features[0].mCurrentTrack[0].mInView = false;
    FeatureTrackStats stats;
    stats.setup(3);
    EXPECT_EQ(tracker.computeWarpParameters(features[0], Tnow, 0, 0, stats), FTS::POINT_OUT_OF_VIEW);
}

// ---------------------------------------------------------------------------
// Rules and texts

TEST(FeatureTracker, DefaultsThresholdAndMatcherConfiguration) {
    Fixture& fx = Fixture::get();
    struct Case {
        bool thresholdAtTop;
        float difference;
        bool peakOnBorder;
        // With the flag set the threshold is 90 less the difference: 85, 90 and 91, so a negative
        // difference raises it. With the flag off the same difference of 5 gives 45.
        float threshold;
        // Expected flag value of the matcher. A difference of 5 gives 8 even though the border
        // setting is on, a difference of 0 with that setting gives 2, and -1 without it gives 0.
        uint8_t bits;
    } cases[] = {
        {true, 5.0f, true, 85.0f, 8},
        {false, 5.0f, true, 45.0f, 8},
        {true, 0.0f, true, 90.0f, 2},
        {true, -1.0f, false, 91.0f, 0},
    };
    for (const Case& k : cases) {
        SensorFusionParameters p;
        p.Tracker.thresholdNCCAtTopLevels = k.thresholdAtTop;
        p.Tracker.minNCCDifference = k.difference;
        p.Tracker.usePeakOnBorder = k.peakOnBorder;
        FeatureTracker tracker(fx.scene.rig, p, "IS", nullptr);
        EXPECT_EQ(tracker.candidateThreshold(), k.threshold);
        const AR::CV::PatchMatch8x8::CONFIG c = tracker.matcherConfig();
        EXPECT_EQ(c.method, AR::CV::PatchMatch8x8::NCC);
        EXPECT_EQ(c.minScore, -128.0f);
        EXPECT_EQ(c.maxMeanRatio, -1.0f);
        EXPECT_EQ(c.maxContrastRatio, -1.0f);
        EXPECT_EQ(c.minContrast, 5);
        EXPECT_EQ(c.min12x11Pixels, 0);
        EXPECT_EQ(c.noiseScoreScale, 12.0f);
        EXPECT_EQ(c.flags, k.bits);
    }
    // Untouched parameters must give three levels; the tests that read level 2 of the statistics
    // depend on this.
    FeatureTracker tracker(fx.scene.rig, SensorFusionParameters(), "IS", nullptr);
    EXPECT_EQ(tracker.numLevels(), 3);
}

// Predictions on the four corners of the top level's border margin are
// searched (the matcher clips what it cannot reach, nothing is read outside
// the images); just outside they are OUT_OF_IMAGE. Run under ASan too.
TEST(FeatureTracker, PredictionsOnTheBorderMarginAreSearchedInsideTheImages) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    // Radius 5 plus half a patch of 4 is 9 px at level 2, which is 36 px in level 0 coordinates.
    const float W = TrackingScene::W, H = TrackingScene::H, m = float((5 + 4) << 2);
    const V2 corners[4] = {V2(m, m), V2(W - 2 - m - 0.01f, m), V2(m, H - m - 0.01f),
                           V2(W - 2 - m - 0.01f, H - m - 0.01f)};
    for (bool concurrency : {false, true}) {
        FeatureTracker tracker(fx.scene.rig, params(concurrency), "IS", nullptr);
        std::vector<PlainFeature> features = fx.features(0.0f, fx.now);
        // Only eight features are needed: four for the corners and four for the same corners moved
        // outwards.
        features.resize(8);
        for (int k = 0; k < 8; ++k)
            for (int c = 0; c < 2; ++c) {
                V2 p = corners[k % 4];
                // The 0.02 px step exceeds the 0.01 px slack of the right-hand corners, so these
                // end 0.01 px beyond the limit and the left-hand ones 0.02 px before it.
                if (k >= 4)  // one step outside
                    p = V2(p(0) < W / 2 ? p(0) - 0.02f : p(0) + 0.02f, p(1));
                // Replaces the prediction that features() had set, for the same frame and camera.
                features[size_t(k)].prepareTrackingNewFrame(VIO::FrameId(2000, c), p, true);
            }
        std::vector<PlainFeature*> ptrs;
        for (PlainFeature& f : features) ptrs.push_back(&f);
        tracker.track(AR::Common::ArrayView<PlainFeature*>(ptrs.data(), uint32_t(ptrs.size())), fx.now.pyramids,
                      fx.scene.rigPose(fx.motion.now), 0.033f);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 8; ++k) {
                const int top = int(tracker.featureStats(c)[uint32_t(k)].corrsInfos[2].retCode);
                // On the margin any result but OUT_OF_IMAGE will do, since the texture at a corner
                // need not match the feature.
                if (k < 4)
                    EXPECT_NE(top, int(FTS::OUT_OF_IMAGE)) << concurrency << " camera " << c << " corner " << k;
                else
                    EXPECT_EQ(top, int(FTS::OUT_OF_IMAGE)) << concurrency << " camera " << c << " corner " << k;
                // Predictions outside the image still get their measurement call from both
                // cameras, unlike a camera that has no image.
                EXPECT_EQ(features[size_t(k)].calls, 2);
            }
    }
}

// The margin is (radius + 4) shifted by the level: 7 px at level 0, 14 at level 1 and 36 at level
// 2, in level 0 coordinates. The lower limit is included and the upper one excluded, and the right
// side gives up two more columns than the bottom.
TEST(FeatureTracker, BorderBounds) {
    Fixture& fx = Fixture::get();
    FeatureTracker tracker(fx.scene.rig, SensorFusionParameters(), "IS", nullptr);
    const float W = TrackingScene::W, H = TrackingScene::H;
    struct Case {
        int level;
        float x, y;
        bool inside;
    } cases[] = {
        {0, 7, 7, true},           {0, 6.99f, 100, false},    {0, W - 2 - 7, 100, false},
        {0, W - 2 - 7.01f, 100, true}, {0, 100, H - 7 - 1, true}, {0, 100, H - 7, false},
        {2, 36, 36, true},         {2, 35.9f, 100, false},    {2, W - 2 - 36, 100, false},
        {1, 14, H - 14 - 1, true}, {1, 14, H - 14, false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(tracker.insideBorder(V2(k.x, k.y), 0, k.level), k.inside) << k.level << " " << k.x << " " << k.y;
}

// A configured search radius the matcher cannot search is reported and taken
// into 0..5, and the border margin follows the radius in use.
TEST(FeatureTracker, SearchRadiusOutsideTheMatchersRangeIsClamped) {
    Fixture& fx = Fixture::get();
    // The large value also shows that clamping must come before the margin is computed: 1000000004
    // shifted by two no longer fits an int.
    struct Case {
        int configured, used;
    } cases[] = {{-10, 0}, {7, 5}, {1000000000, 5}};
    for (const Case& k : cases) {
        SensorFusionParameters p = params(false);
        p.Tracker.nccSearchRadius[0] = k.configured;
        p.Tracker.nccSearchRadius[2] = k.configured;
        LogCapture log;
        FeatureTracker tracker(fx.scene.rig, p, "OS", nullptr);
        EXPECT_TRUE(log.contains("FeatureTracker[OS]: nccSearchRadius " + std::to_string(k.configured) +
                                 " of level 2 outside 0..5; using " + std::to_string(k.used)));
        for (int L : {0, 2}) {
            // A used radius of 0 leaves half a patch, 4 px at level 0 and 16 at level 2. A radius
            // of 5 gives 9 and 36.
            const float m = float((k.used + 4) << L);
            EXPECT_TRUE(tracker.insideBorder(V2(m, 100), 0, L)) << k.configured << " level " << L;
            EXPECT_FALSE(tracker.insideBorder(V2(m - 0.01f, 100), 0, L)) << k.configured << " level " << L;
        }
    }
    // Radius 7 everywhere still tracks, with the radius of 5.
    SensorFusionParameters p = params(false);
    for (int L = 0; L < 3; ++L) p.Tracker.nccSearchRadius[uint32_t(L)] = 7;
    EXPECT_GT(runTrack(p, 1.0f, Fixture::get().now).measured, 0);
}

TEST(FeatureTracker, TrackOnLowerLevelOverCodesAndFlags) {
    Fixture& fx = Fixture::get();
    // Codes of the coarser level that let the search go on at the next finer one when incomplete
    // observations are allowed; the other codes stop it.
    const FTS::TRACK_RETCODE passing[] = {FTS::CLIPPING, FTS::OUT_OF_IMAGE, FTS::FAILED_GET_SEARCH_SCALE,
                                          FTS::FAILED_WARPING};
    for (int code = 0; code < FTS::NUM_RETCODES; ++code)
        for (int flags = 0; flags < 8; ++flags) {
            // The three low bits of flags become the three switches, so the loops cover all eight
            // settings for each code.
            SensorFusionParameters p;
            p.Tracker.succeedAllLevels = flags & 1;
            p.Tracker.allowIncompleteObservations = flags & 2;
            p.Tracker.useConcurrency = flags & 4;
            FeatureTracker tracker(fx.scene.rig, p, "IS", nullptr);
            FeatureTrackStats s;
            s.setup(3);
            s.corrsInfos[2].retCode = FTS::TRACK_RETCODE(code);
            bool passes = false;
            for (FTS::TRACK_RETCODE c : passing) passes |= c == code;
            // Without succeedAllLevels a failure never stops the descent. With it, the descent
            // goes on only if incomplete observations are allowed and the code is in the passing
            // list.
            const bool expected = !(flags & 1) || ((flags & 2) && passes);
            // The top level has no coarser result to depend on, so it is tried under all settings.
            EXPECT_TRUE(tracker.trackOnLowerLevel(2, s, false));
            EXPECT_EQ(tracker.trackOnLowerLevel(1, s, false), expected) << code << " " << flags;
            // With the last argument true, concurrency alone is enough to go on, whatever the
            // coarser level returned.
            EXPECT_EQ(tracker.trackOnLowerLevel(1, s, true), expected || (flags & 4)) << code << " " << flags;
            // A success on a coarser level overrides the code and the switches, even while the
            // failure code is still stored for level 2.
            s.lastSuccessfulTrackLevel = 2;
            EXPECT_TRUE(tracker.trackOnLowerLevel(1, s, false));
        }
}

TEST(FeatureTracker, JudgementOfCandidates) {
    Fixture& fx = Fixture::get();
    // Builds a candidate with different variances in x and y, so that an exchange of the two axes
    // would show up in the covariance check.
    const auto match = [](float x, float y, float score) {
        FeatureTracker::Match m;
        m.position = AR::Math::Vec2F(x, y);
        m.score = score;
        m.measNoiseCov = AR::Math::Matrix<float, 2, 2>(0.1f, 0.0f, 0.0f, 0.2f);
        return m;
    };
    struct Case {
        bool thresholdAtTop;
        int level;
        // Scores in falling order. A second score within 5 of the best makes the result ambiguous.
        // A best score below 90 is too low at level 0 in either mode, and at level 1 only with the
        // flag set. A negative score is a matcher error code, not a quality.
        std::vector<float> scores;
        FTS::TRACK_RETCODE code;
        // Rejected candidates are kept as well, with the first as inlier, provided the score is a
        // real one. An empty list or an error code stores nothing and leaves the index at -1.
        bool stored;
    } cases[] = {
        {true, 0, {}, FTS::LOW_NCC, false},
        {true, 0, {-1004.0f}, FTS::HIGH_MEAN_RATIO, false},
        {true, 0, {95.0f}, FTS::SUCCESS, true},
        {true, 0, {95.0f, 90.0f}, FTS::SUCCESS, true},   // 90 + 5 is not above 95
        {true, 0, {95.0f, 90.5f}, FTS::AMBIGUOUS, true},
        {true, 0, {89.0f}, FTS::LOW_NCC, true},
        {false, 0, {89.0f}, FTS::LOW_NCC, true},
        {true, 1, {89.0f}, FTS::LOW_NCC, true},
        {false, 1, {89.0f}, FTS::SUCCESS, true},
        {true, 0, {89.0f, 88.0f}, FTS::LOW_NCC, true},   // low wins over ambiguous
        {false, 2, {89.0f, 88.0f}, FTS::AMBIGUOUS, true},
    };
    for (const Case& k : cases) {
        SensorFusionParameters p;
        p.Tracker.thresholdNCCAtTopLevels = k.thresholdAtTop;
        FeatureTracker tracker(fx.scene.rig, p, "IS", nullptr);
        AR::Common::SmallVector<FeatureTracker::Match, 8> candidates;
        for (size_t i = 0; i < k.scores.size(); ++i) candidates.push_back(match(10.0f + float(i), 20.0f, k.scores[i]));
        FTS::CorrespondencesInfo corrs;
        EXPECT_EQ(tracker.testForSuccess(candidates, corrs, k.level), k.code) << k.level << " " << k.thresholdAtTop;
        EXPECT_EQ(corrs.inlierIdx, k.stored ? 0 : -1);
        if (k.stored) {
            ASSERT_EQ(corrs.matches.size(), candidates.size());
            // Stored values are in level 0 pixels: positions grow by the scale and covariances by
            // its square. At level 1, x goes from 10 to 20 and the variance from 0.2 to 0.8.
            // Powers of two scale floats without rounding, hence the exact comparison.
            const float s = float(1 << k.level);
            EXPECT_EQ(corrs.matches[0].position(0), 10.0f * s);
            EXPECT_EQ(corrs.matches[0].position(1), 20.0f * s);
            EXPECT_EQ(corrs.matches[0].measNoiseCov(1, 1), 0.2f * s * s);
        }
    }
}

// The result is capped at the last existing level: a ratio of 100 gives 1 with two levels and 0
// with one. With twelve levels the answer still stops at 7.
TEST(FeatureTracker, FindBestScaleLevelSquare) {
    struct Case {
        int levels;
        float ratio;
        int best;
    } cases[] = {{3, 0.5f, 0}, {3, 2.5f, 0}, {3, 2.6f, 1}, {3, 5.0f, 2}, {3, 16.0f, 2}, {3, 1000.0f, 2},
                 {2, 100.0f, 1}, {1, 100.0f, 0}, {8, 40.0f, 2}, {8, 41.0f, 3}, {12, 1e6f, 7}};
    for (const Case& k : cases)
        EXPECT_EQ(FeatureTracker::findBestScaleLevelSquare(k.levels, k.ratio), k.best) << k.levels << " " << k.ratio;
}

TEST(FeatureTrackStats, CodeTextsAndMatcherCodes) {
    EXPECT_EQ(FTS::trackRetCodeToString(FTS::NO_OBSERVATION), "NO_OBSERVATION");
    EXPECT_EQ(FTS::trackRetCodeToString(FTS::TRACK_RETCODE(13)), "CLIPPING");
    EXPECT_EQ(FTS::trackRetCodeToString(FTS::SUCCESS), "SUCCESS");
    EXPECT_EQ(FTS::trackRetCodeToString(FTS::TARQ_EPIPOLARLINE_FAIL), "TARQ_EPIPOLARLINE_FAIL");
    {
        LogCapture log;
        // A value without a text must not fail hard: it is logged as an assertion and a fixed
        // replacement text is returned.
        EXPECT_EQ(FTS::trackRetCodeToString(FTS::TRACK_RETCODE(27)), "Unhandled enum value");
        EXPECT_TRUE(log.contains("AR_ASSERT"));
    }
    // The order matters: entry k is the text for code 12 + k, which belongs to the matcher score
    // -1001 - k. For example, -1004 is k = 3, code 15, HIGH_MEAN_RATIO.
    const char* names[] = {"AREA_TOO_LARGE",    "CLIPPING",          "NO_GOOD_MATCH",      "HIGH_MEAN_RATIO",
                           "HIGH_CONTRAST_RATIO", "LOW_PATCH_CONTRAST", "LOW_IMAGE_CONTRAST", "INVALID_METHOD",
                           "INVALID_SEARCH_REGION", "KPE_ERROR"};
    for (int k = 0; k < 10; ++k) {
        const FTS::TRACK_RETCODE code = FTS::patchMatchResultToTrackRetcode(float(-1001 - k));
        EXPECT_EQ(int(code), 12 + k);
        EXPECT_EQ(FTS::trackRetCodeToString(code), names[k]);
    }
    EXPECT_EQ(FTS::patchMatchResultToTrackRetcode(-1004.0f), FTS::HIGH_MEAN_RATIO);
    EXPECT_EQ(FTS::patchMatchResultToTrackRetcode(-1.0f), FTS::TARQ_MATCH_LOWSCORE);
    EXPECT_EQ(FTS::patchMatchResultToTrackRetcode(-2.0f), FTS::TARQ_MATCH_AMBIGUOUS);
    EXPECT_EQ(FTS::patchMatchResultToTrackRetcode(-3.0f), FTS::TARQ_EPIPOLARLINE_FAIL);
    LogCapture log;
    // -1000 means OK to the matcher, so meeting it where an error is expected is itself reported,
    // with two messages and the unknown code.
    EXPECT_EQ(FTS::patchMatchResultToTrackRetcode(-1000.0f), FTS::UNKNOWN_ERROR_CODE);
    EXPECT_TRUE(log.contains("PatchMatch8x8 returned OK but 0 results"));
    EXPECT_TRUE(log.contains("PatchMatch8x8 returned unknown error code -1000.000000"));
    log.clear();
    // The success code of the other matcher is likewise refused as an error and mapped to the
    // unknown code.
    EXPECT_EQ(FTS::patchMatchResultToTrackRetcode(-256.0f), FTS::UNKNOWN_ERROR_CODE);
    EXPECT_TRUE(log.contains("TARQ_MATCH_SUCCESS is not an error code"));
}

TEST(FeatureTrackStats, StatsTexts) {
    EXPECT_EQ(FeatureTracker::STATS::fractionAsPercent(1, 4, true), " (25.000000 percent) ");
    EXPECT_EQ(FeatureTracker::STATS::fractionAsPercent(1, 4, false), " 25.000000 percent ");
    // A zero total gives an empty text instead of a division by zero, and a negative total is
    // shown as zero percent.
    EXPECT_EQ(FeatureTracker::STATS::fractionAsPercent(1, 0, false), "");
    EXPECT_EQ(FeatureTracker::STATS::fractionAsPercent(1, -3, true), " (0.000000 percent) ");

    FeatureTracker::STATS s;
    s.numInputFeatures = 10;
    s.numTrackingAttempts = 8;
    // count() raises the counter of one code and leaves the number of attempts alone, which is why
    // attempts are set by hand.
    for (int k = 0; k < 8; ++k) s.count(FTS::SUCCESS);
    EXPECT_EQ(s.to_string(), "numInputFeatures=10 num tracking attempts=8 (80.000000 percent) \n"
                             "numMatches=0 (0.000000 percent) \n"
                             "SUCCESS: 8 (80.000000 percent)  of tracked feat:  100.000000 percent \n");
    s.numMatches = 8;
    s.numInliers = 3;
    // The first percentage relates to the 10 input features and the second to the 8 attempts, so
    // one LOW_NCC reads 10 and 12.5 percent. With inliers set, their line appears in place of the
    // one for matches.
    s.count(FTS::LOW_NCC);
    EXPECT_EQ(s.to_string(), "numInputFeatures=10 num tracking attempts=8 (80.000000 percent) \n"
                             "numInliers=3\n"
                             "LOW_NCC: 1 (10.000000 percent)  of tracked feat:  12.500000 percent \n"
                             "SUCCESS: 8 (80.000000 percent)  of tracked feat:  100.000000 percent \n");

    FeatureTracker::StatsAllLevels all;
    // Both objects are set to the same number of levels before they are added level by level.
    all.reset(2);
    all[1] = s;
    FeatureTracker::StatsAllLevels sum;
    sum.reset(2);
    // Adding twice onto an empty sum shows that the values accumulate: 10 features become 20 and 8
    // successes become 16.
    sum += all;
    sum += all;
    EXPECT_EQ(sum[1].numInputFeatures, 20);
    EXPECT_EQ(sum[1].numWith(FTS::SUCCESS), 16);
    const std::string text = all.to_string("IS");
    // Position 0 means the text must begin this way. Level 0 was never filled, so its zero input
    // also drops the percentage after the attempts.
    EXPECT_EQ(text.find("=====\nLevel 0:IS\nnumInputFeatures=0 num tracking attempts=0\n=====\nLevel 1:IS\n"), 0u);
}

} // namespace
