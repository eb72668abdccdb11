/*
 * Runs the map-point manager on rendered stereo views of a flat wall and compares its results with
 * values computed from the known scene. A shared Fixture renders a keyframe view and a current
 * view once; each Manager adds its own parameters, detector, counters and feature lists. A frame
 * goes through prediction, selection and tracking in that order, because each step reads what the
 * one before left in the features' tracks. Outlier tests, pose refinement, new features and debug
 * output then work on the tracked result. The selection holds pointers into the map-feature list,
 * so growth of that list matters.
 */
#include "Tracker3_5/MapPointFeatureManager.h"
#include "Tracker3_5/IRLSPoseRefiner.h"

#include "LogCapture.h"
#include "TrackingScene.h"

#include "Visualization/Visualization.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::FrameId;
using VIO::MapPointFeature;
using VIO::MapPointFeatureManager;
using VIO::PointWithCov;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using VIO::Testing::RenderedFrame;
using VIO::Testing::TrackingScene;

// The two views have different time stamps. A FrameId joins a time with a camera index, so the
// status checks below name both kNowTime and the camera they mean.
constexpr int64_t kKeyTime = 1000, kNowTime = 2000;

// The wall seen from a keyframe and from the current pose; map points at
// its junctions with their keyframe view; a manager on the scene's rig.
struct Fixture {
    // The scene and both poses are declared ahead of the members that are filled from them. The
    // constructor body then renders both views and picks the junctions as seen from the keyframe,
    // so each map point has a place in the keyframe image.
    TrackingScene scene;
    AR::Math::SE3<double> key = TrackingScene::bodyPose(0, 0, 0);
    AR::Math::SE3<double> now = TrackingScene::bodyPose(0.04, -0.02, 0.05, 0.01, -0.02, 0.005);
    RenderedFrame keyFrame, nowFrame;
    std::vector<V3> points;
    Fixture() {
        scene.render(key, kKeyTime, keyFrame);
        scene.render(now, kNowTime, nowFrame);
        points = scene.junctions(key, 40);
    }
    // The static object is built on the first call and then shared by the tests of this program,
    // which saves rendering the views again. Treat it as read-only although the reference is not
    // const: a change made in one test would reach those that run after it.
    static Fixture& get() {
        static Fixture f;
        return f;
    }

    // Builds a map record as camera 0 of the keyframe would have seen X: the true pixel, its ideal
    // coordinates through the same intrinsics, the camera pose with its inverse, and a stack made
    // from the keyframe's pyramid. The normal is left at its default, so hasNormal stays false
    // unless a test sets it. X has to project into that camera, or the intrinsics check fails.
    VIO::MapPointData mapPoint(uint32_t id, const V3& X) const {
        VIO::MapPointData d;
        d.id = id;
        d.pos3D = X;
        VIO::MapObservation& o = d.bestObservation;
        o.pixel = scene.truePixel(key, 0, X);
        EXPECT_TRUE(scene.rig[0].getIntrinsics().tryPixel2ideal(o.pixel, o.camCoords));
        o.frameId = FrameId(kKeyTime, 0);
        o.image = AR::CV::ImageStackT::create(*keyFrame.pyramids.mImgPyrVector[0]);
        o.worldToCamera = scene.cameraPose(key, 0);
        o.cameraToWorld = o.worldToCamera.inverse();
        return d;
    }
};

// Bundles a manager with the objects it is initialised from. The manager and the detector get the
// address of params, and the manager goes on reading through it, so a Manager should stay where it
// was built. Changing m.params later does affect the manager.
struct Manager {
    VIO::SensorFusionParameters params;
    VIO::KeypointDetector detector;
    MapPointFeatureManager mgr;
    VIO::KPI::Stats stats;
    // The parameters are copied here, so a test sets its limits in p before constructing the
    // Manager. Changing p afterwards, as the selection test does between two managers, leaves the
    // earlier one as it was.
    explicit Manager(const VIO::SensorFusionParameters& p = VIO::SensorFusionParameters()) : params(p) {
        detector.init(&params);
        mgr.init(&params, Fixture::get().scene.rig, nullptr, detector, nullptr);
    }
    // Adds one feature per junction in the same order, so mMapFeatures[i] belongs to fx.points[i]
    // and has id 100 + i. Other tests pair the two lists by index and depend on this. The 2 gives
    // each feature one track per camera.
    void addMapPoints() {
        Fixture& fx = Fixture::get();
        for (uint32_t i = 0; i < fx.points.size(); ++i) {
            MapPointFeature f;
            EXPECT_TRUE(f.init(2, fx.mapPoint(100 + i, fx.points[i])));
            mgr.mMapFeatures.push_back(f);
        }
    }
    // One frame up to the tracking, at the true current pose.
    void trackNow() {
        Fixture& fx = Fixture::get();
        const SE3Pose pose = fx.scene.rigPose(fx.now);
        // The order is fixed: prediction sets the pixels and in-view flags, selection picks from
        // them, and tracking works on the selected features only. Without a selection, tracking
        // returns having done nothing.
        mgr.predictFeatureLocations(pose, fx.nowFrame.pyramids, stats);
        mgr.selectMapFeaturesToTrack();
        mgr.trackWithMapFeatures(pose, fx.nowFrame.pyramids, 2e-6f, stats);
    }
};

// A feature with tracks set by hand: in view in camera c at pixel p.
MapPointFeature handFeature(int id, const V2& p0, bool inView0, const V2& p1 = V2(-1, -1), bool inView1 = false) {
    // The tracks are cleared first and filled afterwards, since clearing later would wipe the
    // values given here. Camera 1 is out of view unless the caller says otherwise. No map record
    // or image is attached, so these features suit the tests of selection, pruning and storage,
    // not tracking.
    MapPointFeature f;
    f.mId = id;
    f.mCurrentTrack.mTracks.resize(2);
    f.mCurrentTrack.clear();
    f.mCurrentTrack[0].mPredictedLocationPix = p0;
    f.mCurrentTrack[0].mInView = inView0;
    f.mCurrentTrack[1].mPredictedLocationPix = p1;
    f.mCurrentTrack[1].mInView = inView1;
    return f;
}

// Keeps the order of the list, so comparing two results checks order as well as content. The ids
// are values and stay usable after the features themselves have moved in memory.
std::vector<int> ids(const MapPointFeatureManager::FeaturePtrVector& list) {
    std::vector<int> out;
    for (const MapPointFeature* f : list) out.push_back(f->mId);
    return out;
}

// ---------------------------------------------------------------------------

TEST(MapPointFeatureManager, InitLaysOutTheCamerasAndCounters) {
    Manager m;
    EXPECT_EQ(m.mgr.nextImageFeatureId(), 2000);
    EXPECT_EQ(m.mgr.cameraOffset(0), V2(0, 0));
    // Camera 1 is shifted by a full image in both directions, so a pixel of one camera cannot fall
    // on a pixel of the other once the offsets are added.
    EXPECT_EQ(m.mgr.cameraOffset(1), V2(TrackingScene::W, TrackingScene::H));
    EXPECT_NE(m.mgr.featureTracker(), nullptr);
}

// The expected pixels come from the scene's own projection and not from the manager, so an error
// in the manager's pose chain or camera model cannot cancel out. Both cameras have to see each
// junction.
TEST(MapPointFeatureManager, PredictsThePixelsOfTheTruePose) {
    Fixture& fx = Fixture::get();
    Manager m;
    m.addMapPoints();
    m.mgr.predictFeatureLocations(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, m.stats);
    int inView = 0;
    for (uint32_t i = 0; i < fx.points.size(); ++i)
        for (int c = 0; c < 2; ++c) {
            bool visible = false;
            const V2 truth = fx.scene.truePixel(fx.now, c, fx.points[i], &visible);
            const MapPointFeature& f = m.mgr.mMapFeatures[i];
            ASSERT_TRUE(visible);
            ASSERT_TRUE(f.inView(c));
            // Counts each point once, on its camera 0 pass. The statistic counts a point once per
            // camera, hence the doubled value below: 40 points seen by both cameras give 80.
            inView += c == 0;
            EXPECT_NEAR(f.predictedPixel(c)(0), truth(0), 0.01f);
            EXPECT_NEAR(f.predictedPixel(c)(1), truth(1), 0.01f);
            EXPECT_EQ(f.mCurrentTrack[c].mDepthEstimate.depthSource, VIO::DepthEst::PREDICTED);
        }
    EXPECT_EQ(m.stats.numMapFeaturesInFrustrum, 2 * inView);
}

TEST(MapPointFeatureManager, PredictionHonoursDepthLimitAndPatchNormal) {
    struct Case {
        V3 point, normal;
        bool hasNormal, inView;
    };
    // Read from default parameters, the same ones the Manager below is built with. The first two
    // cases show that the limit itself is excluded: a point at maxDistance is out of view and one
    // 0.01 nearer is in view.
    const float maxDistance = VIO::SensorFusionParameters().SliceMappingCfg.Management.maxDistance;
    // The camera looks down +z from the origin; cos 60 deg is 0.5 exactly
    // only up to rounding, so the normals are built from the view direction.
    const V3 toCamera(0.0f, 0.0f, -1.0f);
    // The cosine is the normal times the direction to the camera: (0.8, 0, -0.6) with (0, 0, -1)
    // gives 0.6 and passes, while 0.436 and a normal facing away do not. A cosine of exactly 0 is
    // a case of its own and passes.
    const Case cases[] = {
        {V3(0, 0, maxDistance), V3(0, 0, 0), false, false},
        {V3(0, 0, maxDistance - 0.01f), V3(0, 0, 0), false, true},
        {V3(0, 0, 3), toCamera, true, true},
        {V3(0, 0, 3), V3(1, 0, 0), true, true},                     // perpendicular: cos 0
        {V3(0, 0, 3), V3(0.8f, 0, -0.6f), true, true},              // cos 0.6
        {V3(0, 0, 3), V3(0.9f, 0, -0.43589f), true, false},         // cos 0.436
        {V3(0, 0, 3), V3(0, 0, 1), true, false},                    // facing away
        {V3(0, 0, -3), V3(0, 0, 0), false, false},                  // behind
    };
    Fixture& fx = Fixture::get();
    Manager m;
    for (const Case& c : cases) {
        // The record is made for a point in plain sight and its position is replaced afterwards.
        // The keyframe view therefore stays valid for each case, even for the point behind the
        // camera, which has no true pixel.
        VIO::MapPointData d = fx.mapPoint(1, V3(0, 0, 2));
        d.pos3D = c.point;
        d.normal = c.normal;
        d.hasNormal = c.hasNormal;
        MapPointFeature f;
        f.init(2, d);
        m.mgr.mMapFeatures.clear();
        m.mgr.mMapFeatures.push_back(f);
        // The identity pose puts the rig reference at the world origin, so the z of a case is its
        // depth in camera 0. Only that camera is checked.
        m.mgr.predictFeatureLocations(SE3Pose(), fx.nowFrame.pyramids, m.stats);
        EXPECT_EQ(m.mgr.mMapFeatures[0].inView(0), c.inView) << c.point(2) << " " << c.normal(0);
    }
}

TEST(MapPointFeatureManager, SelectionPrefersLastTrackedAndFillsDeterministically) {
    VIO::SensorFusionParameters p;
    // With six candidates and three places, the last frame's points 2 and 5 are taken first and
    // one place is left, which goes to 3. The expected lists are in map order, not in the order of
    // choice.
    p.SimplifiedTracker.maxSliceFeaturesToTrack = 3;
    Manager m(p);
    for (int id = 1; id <= 6; ++id) m.mgr.mMapFeatures.push_back(handFeature(id, V2(100.0f + id, 100.0f), true));
    m.mgr.mTrackedMapFeatureIds.insert(2);
    m.mgr.mTrackedMapFeatureIds.insert(5);
    m.mgr.selectMapFeaturesToTrack();
    EXPECT_EQ(ids(m.mgr.cameraSelection(0)), (std::vector<int>{2, 3, 5}));
    EXPECT_TRUE(m.mgr.cameraSelection(1).empty());
    EXPECT_EQ(ids(m.mgr.mSelectedMapFeatures), (std::vector<int>{2, 3, 5}));
    // The same input selects the same features.
    m.mgr.selectMapFeaturesToTrack();
    // Selecting again has to replace the earlier lists. Appending to them would double the ids
    // here.
    EXPECT_EQ(ids(m.mgr.cameraSelection(0)), (std::vector<int>{2, 3, 5}));

    // B = 4: the others after the partition are 3, 4, 1, 6; k = 1 gives
    // j = 1 + 5987 mod 3 = 3, so 6 is taken after 3.
    p.SimplifiedTracker.maxSliceFeaturesToTrack = 4;
    Manager four(p);
    for (int id = 1; id <= 6; ++id) four.mgr.mMapFeatures.push_back(handFeature(id, V2(100.0f + id, 100.0f), true));
    four.mgr.mTrackedMapFeatureIds.insert(2);
    four.mgr.mTrackedMapFeatureIds.insert(5);
    four.mgr.selectMapFeaturesToTrack();
    EXPECT_EQ(ids(four.mgr.cameraSelection(0)), (std::vector<int>{2, 3, 5, 6}));

    // N <= B: all candidates whatever was tracked; 32 px borders.
    p.SimplifiedTracker.maxSliceFeaturesToTrack = 3;
    const float W = TrackingScene::W, H = TrackingScene::H;
    Manager all(p);
    all.mgr.mMapFeatures.push_back(handFeature(1, V2(32, 100), true, V2(100, 100), true));
    all.mgr.mMapFeatures.push_back(handFeature(2, V2(W - 32, 100), true));
    all.mgr.mMapFeatures.push_back(handFeature(3, V2(100, H - 32), true, V2(100, H - 33), true));
    all.mgr.mMapFeatures.push_back(handFeature(4, V2(100, 31.9f), true));
    all.mgr.mMapFeatures.push_back(handFeature(5, V2(100, 100), false, V2(200, 200), true));
    all.mgr.selectMapFeaturesToTrack();
    // The lower border is inclusive and the upper one exclusive: x = 32 is kept, while W - 32, H -
    // 32 and 31.9 are dropped. Feature 5 has a good pixel in camera 0 but is not in view there.
    EXPECT_EQ(ids(all.mgr.cameraSelection(0)), (std::vector<int>{1}));
    // Feature 3 passes here because H - 33 is inside the border. Three candidates for three places
    // means that all are taken without any preference.
    EXPECT_EQ(ids(all.mgr.cameraSelection(1)), (std::vector<int>{1, 3, 5}));
    // Selected in both cameras: listed once, in map order.
    EXPECT_EQ(ids(all.mgr.mSelectedMapFeatures), (std::vector<int>{1, 3, 5}));
}

TEST(MapPointFeatureManager, TracksMapPointsOntoTheirTruePixels) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    m.addMapPoints();
    m.trackNow();
    // All junctions have to be selected, so that the tracking rates below are measured against the
    // full number of points.
    ASSERT_EQ(m.mgr.mSelectedMapFeatures.size(), fx.points.size());
    int tracked[2] = {0, 0};
    for (uint32_t i = 0; i < fx.points.size(); ++i)
        for (int c = 0; c < 2; ++c) {
            const MapPointFeature& f = m.mgr.mMapFeatures[i];
            if (!f.getTrackStatus(FrameId(kNowTime, c)))
                continue;
            ++tracked[c];
            const V2 truth = fx.scene.truePixel(fx.now, c, fx.points[i]);
            // The distance is taken in both axes together, so a match may lie at most 0.3 px from
            // the true projection in any direction.
            EXPECT_LT(std::hypot(f.measurement(c).pix(0) - truth(0), f.measurement(c).pix(1) - truth(1)), 0.3f);
        }
    // The product is formed before the integer division: 40 points give 320 / 10 = 32. Writing 8 /
    // 10 first would give 0 and the check would always pass.
    EXPECT_GE(tracked[0], int(fx.points.size()) * 8 / 10);
    EXPECT_GE(tracked[1], int(fx.points.size()) * 8 / 10);
    EXPECT_EQ(m.stats.numMapTrackedL, tracked[0]);
    EXPECT_EQ(m.stats.numMapTrackedR, tracked[1]);
    EXPECT_EQ(m.stats.numMapTriedTrackL, int(fx.points.size()));
    EXPECT_EQ(m.mgr.numTrackedMapFeatures(), int(m.mgr.mTrackedMapFeatureIds.size()));
    // The id set holds a feature once, whichever camera tracked it, so its size cannot be below
    // the left camera's count.
    EXPECT_GE(m.mgr.numTrackedMapFeatures(), tracked[0]);

    // At the true pose every tracked feature is an inlier of a 1 px bound.
    const auto inliers = m.mgr.setInliers(fx.nowFrame.pyramids, fx.scene.rigPose(fx.now), 1.0f);
    // The pair holds camera 0's inliers first and camera 1's second. Equal counts mean that no
    // tracked feature was lost in either camera.
    EXPECT_EQ(int(inliers.first.size()), tracked[0]);
    EXPECT_EQ(int(inliers.second.size()), tracked[1]);
}

// Joins the manager to the pose refiner: features are predicted and tracked from a wrong pose, and
// the measured pixels alone have to pull the pose back. The true pose is used only to build the
// error and to judge the result.
TEST(MapPointFeatureManager, TrackedFeaturesRefineAWrongPoseToTheTruth) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    m.addMapPoints();
    // A prediction a few pixels off: 1 cm and 3 mrad.
    AR::Math::Vector<float, 6> error;
    // The first three entries of the vector are the translation and the last three the rotation,
    // so this is a shift along x and a turn about y. Multiplying from the left applies the error
    // in the rig's frame.
    error[0] = 0.01f, error[4] = 0.003f;
    const SE3Pose truth = fx.scene.rigPose(fx.now);
    const SE3Pose wrong = SE3Pose::exp(error) * truth;
    m.mgr.predictFeatureLocations(wrong, fx.nowFrame.pyramids, m.stats);
    m.mgr.selectMapFeaturesToTrack();
    m.mgr.trackWithMapFeatures(wrong, fx.nowFrame.pyramids, 2e-6f, m.stats);
    // A guard for the steps below: with only a few tracked points, a poor refined pose would say
    // nothing about the refiner.
    ASSERT_GE(m.stats.numMapTrackedL, 20);

    VIO::IRLSPoseRefiner refiner;
    refiner.init(&m.params, fx.scene.rig);
    // The correspondences have to be collected before the pose is computed, as the solver takes
    // only the starting pose as input. No image features exist here, so they come from the map
    // features alone.
    ASSERT_TRUE(refiner.computeCorrespondences(m.mgr.mSelectedMapFeatures, m.mgr.mImageFeatures, 2, kNowTime));
    VIO::PoseRefinerInput in;
    // The refiner works with the pose from body to world while the manager uses world to rig, so
    // the pose is inverted on the way in and again on the way out.
    in.initialPose = wrong.inverse();  // body = rig reference
    SE3Pose refined;
    ASSERT_TRUE(refiner.computeIRLSPose(in, refined, false, 0));
    const SE3Pose rig = refined.inverse();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rig.translation()(i), truth.translation()(i), 2e-3f) << i;
    // The remaining rotation between the result and the truth, which would be the identity for a
    // perfect result. The starting error of 3 mrad would leave about 1 - 4.5e-6 on the diagonal
    // and 0.003 in element (0, 2), so both bounds would reject an unrefined pose.
    const auto d = (rig * truth.inverse()).rotation().matrix();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d(i, i), 1.0f, 1e-6f);
    EXPECT_NEAR(d(0, 2), 0.0f, 1e-3f);
}

// After a gyroscope spike the prediction puts the map points away from where
// they are and the frame's tracking finds few of them. Tracked again from the
// true pose, the frame is as if the spiked prediction had not been made: the
// selection (the last frame's tracked points first), the measurements and the
// last-measured pixels are those of a manager that tracked from the true pose
// at once.
TEST(MapPointFeatureManager, TrackingAgainFromAnotherPoseIsAsIfTheFirstWereNotMade) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    VIO::SensorFusionParameters p;
    p.SimplifiedTracker.maxSliceFeaturesToTrack = 12;  // of 40 points: the last frame's are preferred
    // Both managers start from the same state. The first tracks from the true pose only; the
    // second tracks from the spiked pose and then again from the true one.
    Manager once(p), twice(p);
    for (Manager* m : {&once, &twice}) {
        m->addMapPoints();
        // What the last frame measured, and every third point tracked in it.
        for (uint32_t i = 0; i < m->mgr.mMapFeatures.size(); ++i) {
            MapPointFeature& f = m->mgr.mMapFeatures[i];
            // Each point and camera gets its own marker pixel as last frame's measurement, for
            // example (7, 1) for point 7 in camera 1. The last loop looks for these markers to see
            // which measurement was kept as the last one.
            for (int c = 0; c < 2; ++c) f.mCurrentTrack[c].mCurrentMeasurement.pix = V2(float(i), float(c));
            if (i % 3 == 0)
                m->mgr.mTrackedMapFeatureIds.insert(f.mId);
        }
    }
    once.trackNow();
    ASSERT_GE(once.stats.numMapTrackedL, 8);

    // A prediction turned 0.05 rad about the camera's x axis: the patches are
    // searched where the junctions are not, and none is found.
    AR::Math::Vector<float, 6> spike;
    spike[3] = 0.05f;
    const SE3Pose truth = fx.scene.rigPose(fx.now);
    const SE3Pose spiked = SE3Pose::exp(spike) * truth;
    twice.mgr.predictFeatureLocations(spiked, fx.nowFrame.pyramids, twice.stats);
    twice.mgr.selectMapFeaturesToTrack();
    twice.mgr.trackWithMapFeatures(spiked, fx.nowFrame.pyramids, 2e-6f, twice.stats);
    // Makes sure that the first pass really went wrong. If it had tracked well, the comparison
    // below could pass without the retry having undone anything.
    EXPECT_LT(twice.stats.numMapTrackedL, once.stats.numMapTrackedL / 2);
    // Predicts, selects and tracks once more in a single call. The counters have to describe this
    // pass alone: adding to those of the first would make the tried count differ from the other
    // manager's.
    twice.mgr.trackAgainFrom(truth, fx.nowFrame.pyramids, 2e-6f, twice.stats);

    EXPECT_EQ(ids(twice.mgr.mSelectedMapFeatures), ids(once.mgr.mSelectedMapFeatures));
    EXPECT_EQ(twice.stats.numMapTriedTrackL, once.stats.numMapTriedTrackL);
    EXPECT_EQ(twice.stats.numMapTrackedL, once.stats.numMapTrackedL);
    EXPECT_EQ(twice.stats.numMapTrackedR, once.stats.numMapTrackedR);
    EXPECT_EQ(twice.mgr.numTrackedMapFeatures(), once.mgr.numTrackedMapFeatures());
    for (uint32_t i = 0; i < fx.points.size(); ++i)
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(::testing::Message() << "point " << i << " camera " << c);
            const MapPointFeature& a = once.mgr.mMapFeatures[i];
            const MapPointFeature& b = twice.mgr.mMapFeatures[i];
            const FrameId now(kNowTime, c);
            // The status has to agree before pixels are compared, and they are compared only where
            // the point was tracked. Exact equality is intended, because both managers should do
            // the same arithmetic on the same input.
            ASSERT_EQ(b.getTrackStatus(now), a.getTrackStatus(now));
            if (a.getTrackStatus(now)) {
                EXPECT_EQ(b.measurement(c).pix(0), a.measurement(c).pix(0));
                EXPECT_EQ(b.measurement(c).pix(1), a.measurement(c).pix(1));
            }
            // The marker is still the last measured pixel. Had the retry treated the spiked pass
            // as a frame of its own, that pass's measurement could have taken its place.
            EXPECT_EQ(b.mCurrentTrack[c].mLastMeasuredLocationPix(0), float(i));
            EXPECT_EQ(b.mCurrentTrack[c].mLastMeasuredLocationPix(1), float(c));
        }
}

TEST(MapPointFeatureManager, OutlierTestsRejectPlantedMeasurements) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    m.addMapPoints();
    m.trackNow();
    const FrameId f0(kNowTime, 0), f1(kNowTime, 1);
    std::vector<MapPointFeature*> both;
    // Only features tracked in both cameras qualify, as the stereo test needs a pair of
    // measurements to compare.
    for (MapPointFeature* f : m.mgr.mSelectedMapFeatures)
        if (f->getTrackStatus(f0) && f->getTrackStatus(f1))
            both.push_back(f);
    // Two features are spoiled below, so at least two more are needed to show that good ones
    // survive.
    ASSERT_GE(both.size(), 4u);
    // Stereo: a right measurement 6 px off the epipolar line no longer agrees.
    both[0]->mCurrentTrack[1].mCurrentMeasurement.pix(1) += 6.0f;
    // Corner: a measurement moved to the middle of a flat wall cell.
    const V3 cellMiddle = fx.points[0] + V3(0.05f, 0.05f, 0.0f);
    MapPointFeature* flat = both[1];
    // The pixel belongs to a spot beside points[0], not to this feature's own point. That does not
    // matter for the corner test, which looks at the image around the measurement and finds no
    // texture there.
    flat->mCurrentTrack[0].mCurrentMeasurement.pix = fx.scene.truePixel(fx.now, 0, cellMiddle);
    const int idsBefore = m.mgr.numTrackedMapFeatures();
    m.mgr.detectOutliersFromCornerness(fx.nowFrame.pyramids, m.stats);
    m.mgr.detectOutliersFromStereoError(fx.nowFrame.pyramids);
    // The stereo test rejects the pair as a whole: only the right pixel was moved, yet both tracks
    // lose their status and are marked as outliers.
    for (int c = 0; c < 2; ++c) {
        EXPECT_FALSE(both[0]->mCurrentTrack[c].mTrackStatus);
        EXPECT_TRUE(both[0]->mCurrentTrack[c].mOutlier);
    }
    EXPECT_FALSE(flat->mCurrentTrack[0].mTrackStatus);
    EXPECT_TRUE(flat->mCurrentTrack[0].mOutlier);
    for (size_t i = 2; i < both.size(); ++i) EXPECT_TRUE(both[i]->getTrackStatus(f0) && both[i]->getTrackStatus(f1));
    // The ids were taken before the tests.
    EXPECT_EQ(m.mgr.numTrackedMapFeatures(), idsBefore);
    // Rejected features therefore still count as tracked when the next selection looks for last
    // frame's points.
    EXPECT_EQ(m.mgr.mTrackedMapFeatureIds.count(both[0]->mId), 1u);
}

TEST(MapPointFeatureManager, InliersNeedAnErrorStrictlyBelowTheBound) {
    Fixture& fx = Fixture::get();
    Manager m;
    m.addMapPoints();
    const SE3Pose pose = fx.scene.rigPose(fx.now);
    m.mgr.predictFeatureLocations(pose, fx.nowFrame.pyramids, m.stats);
    m.mgr.selectMapFeaturesToTrack();
    // Measurements placed at the projection plus (3, 4) px: error^2 = 25.
    for (MapPointFeature* f : m.mgr.mSelectedMapFeatures)
        for (int c = 0; c < 2; ++c) {
            PointWithCov meas(FrameId(kNowTime, c));
            // Each measurement is placed exactly 5 px from its prediction, since 3 * 3 + 4 * 4 =
            // 25, so all the features stand on the same side of either bound.
            meas.pix = f->predictedPixel(c) + V2(3.0f, 4.0f);
            meas.cam = V2(0, 0);
            f->applyNewMeasurement(meas, true, false, 0, nullptr);
        }
    const size_t n = m.mgr.mSelectedMapFeatures.size();
    // The bound is compared with the squared error in pixels. 25.001 accepts every feature and
    // 24.9 none; the small margin absorbs rounding in the projection.
    EXPECT_EQ(m.mgr.setInliers(fx.nowFrame.pyramids, pose, 25.0f + 1e-3f).first.size(), n);
    EXPECT_EQ(m.mgr.setInliers(fx.nowFrame.pyramids, pose, 24.9f).first.size(), 0u);
}

TEST(MapPointFeatureManager, NothingToTrackDoesNothing) {
    Fixture& fx = Fixture::get();
    Manager m;
    m.mgr.mTrackedMapFeatureIds.insert(9);
    // Neither value could come from a tracking pass: the id matches no feature and a count is not
    // negative. Finding both unchanged shows that the call returned before it reset anything.
    m.stats.numMapTriedTrackL = -7;
    m.mgr.trackWithMapFeatures(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, 0.0f, m.stats);
    EXPECT_EQ(m.stats.numMapTriedTrackL, -7);
    EXPECT_EQ(m.mgr.mTrackedMapFeatureIds.count(9), 1u);
}

TEST(MapPointFeatureManager, PruningKeepsTrackedUnpromotedImageFeatures) {
    Manager m;
    const struct {
        bool tracked0, tracked1, marked, kept;
    } cases[] = {{true, false, false, true}, {false, true, false, true}, {false, false, false, false},
                 {true, true, true, false}};
    // The row number is used as the id, so the survivors can be named below. The last row shows
    // that a mark for removal outweighs tracking in both cameras.
    for (int i = 0; i < 4; ++i) {
        MapPointFeature f = handFeature(i, V2(100, 100), true);
        f.mCurrentTrack[0].mTrackStatus = cases[i].tracked0;
        f.mCurrentTrack[1].mTrackStatus = cases[i].tracked1;
        f.mMarkedForRemoval = cases[i].marked;
        m.mgr.mImageFeatures.push_back(f);
    }
    m.mgr.pruneImageFeatures(false);
    ASSERT_EQ(m.mgr.mImageFeatures.size(), 2u);
    EXPECT_EQ(m.mgr.mImageFeatures[0].mId, 0);
    EXPECT_EQ(m.mgr.mImageFeatures[1].mId, 1);
    // With true the list is emptied, including the two tracked features that the first call kept.
    m.mgr.pruneImageFeatures(true);
    EXPECT_TRUE(m.mgr.mImageFeatures.empty());
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// New features and the keyframe decision

TEST(MapPointFeatureManagerNewFeatures, KeyframeRuleWeighsNewAgainstTrackedPoints) {
    struct Case {
        bool first, stereo;
        int stereoMatched, triangulatedL, triangulatedR, mapTrackedL, imageTrackedL, imageTrackedR, trackedMap;
        bool keyframe;
    };
    // The new points have to reach max(5, 0.2 * tracked), with the product cut to an integer. In
    // the first row 3 + 2 = 5 is enough, as 12 tracked points ask for only 2. In the last row 30
    // tracked points ask for 6, so 5 is too few.
    const Case cases[] = {
        // 3 stereo matches + 2 triangulated against 12 tracked: need max(5, 2).
        {false, false, 3, 2, 0, 12, 0, 0, 0, true},
        {false, false, 2, 2, 0, 12, 0, 0, 0, false},
        // The right camera's triangulations count only for a stereo mapper.
        {false, false, 3, 1, 5, 12, 0, 0, 0, false},
        {false, true, 3, 1, 1, 0, 0, 0, 0, true},
        // First keyframe: threshold 10, triangulations ignored.
        {true, false, 9, 5, 0, 0, 0, 0, 0, false},
        {true, false, 10, 0, 0, 0, 0, 0, 0, true},
        // Stereo mapper: 15 + 15 + 20 tracked need 10.
        {false, true, 9, 0, 0, 0, 15, 15, 20, false},
        {false, true, 10, 0, 0, 0, 15, 15, 20, true},
        // Mono: 0.2 * 27 = 5.4 truncates to 5.
        {false, false, 5, 0, 0, 27, 0, 0, 0, true},
        {false, false, 5, 0, 0, 30, 0, 0, 0, false},
    };
    const VIO::SensorFusionParameters p;
    for (const Case& c : cases) {
        // Fresh counters for each row keep one case from leaking into the next. The rule is a
        // static function of these numbers, so no manager or image is needed.
        VIO::KPI::Stats s;
        s.numNewKeypointsStereoMatched = c.stereoMatched;
        s.numImageFeatsTriangulatedL = c.triangulatedL;
        s.numImageFeatsTriangulatedR = c.triangulatedR;
        s.numMapTrackedL = c.mapTrackedL;
        s.numImageFeatsTrackedL = c.imageTrackedL;
        s.numImageFeatsTrackedR = c.imageTrackedR;
        EXPECT_EQ(MapPointFeatureManager::keyframeDue(p, s, c.trackedMap, c.first, c.stereo), c.keyframe)
            << c.stereoMatched << " " << c.mapTrackedL << " " << c.trackedMap;
    }
}

// Follows one call on an empty manager. Stereo matches turn into map features with a measured
// depth, while keypoints without a partner become image features that carry only an assumed depth
// and a filter to refine it.
TEST(MapPointFeatureManagerNewFeatures, StereoMatchesBecomeMapFeaturesOnTheWall) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    const SE3Pose pose = fx.scene.rigPose(fx.now);
    // No map point is tracked, so the threshold is at its minimum of five new points, and the
    // stereo matches have to supply them. The return value tells that a keyframe is due.
    ASSERT_TRUE(m.mgr.addNewMapPointFeatures(pose, fx.nowFrame.pyramids, false, false, m.stats));
    ASSERT_GE(m.stats.numNewKeypointsStereoMatched, 5);
    EXPECT_EQ(int(m.mgr.mMapFeatures.size()), m.stats.numNewKeypointsStereoMatched);
    EXPECT_EQ(m.stats.numOSFeatAdded, int(m.mgr.mMapFeatures.size()));
    // With no tracked map point the mean depth is 2 m.
    EXPECT_EQ(m.mgr.meanDepth(0), 2.0f);
    // Ids of both kinds go into one list because both draw on the same counter.
    std::vector<int> created;
    for (const MapPointFeature& f : m.mgr.mMapFeatures) {
        created.push_back(f.mId);
        // The wall is the plane z = 2 of the world.
        EXPECT_NEAR(f.pos3D()(2), 2.0f, 0.05f) << f.mId;
        EXPECT_TRUE(f.getTrackStatus(FrameId(kNowTime, 0)));
        EXPECT_TRUE(f.getTrackStatus(FrameId(kNowTime, 1)));
        EXPECT_EQ(f.getDepthEstimate(FrameId(kNowTime, 0)).depthSource, VIO::DepthEst::SET_FROM_STEREO);
        EXPECT_EQ(f.getNumObservations(), 1);
    }
    for (const MapPointFeature& f : m.mgr.mImageFeatures) {
        created.push_back(f.mId);
        // The prior puts the point on its keypoint's ray at the mean depth.
        const int c = f.getSourceCameraIndex();
        const FrameId id(kNowTime, c);
        const VIO::DepthEst& d = f.getDepthEstimate(id);
        EXPECT_EQ(d.depthSource, VIO::DepthEst::DEFAULTPRIOR);
        EXPECT_NEAR(d.depthStd, 4.0f * std::sqrt(3.0f), 1e-4f);
        EXPECT_TRUE(f.mTriangulationFilter.isFilterSetup());
        V2 pix;
        // The position is taken from the world through the rig into the source camera and
        // projected. Getting the keypoint back proves that the point lies on its ray; the z check
        // further down fixes where on the ray it lies.
        ASSERT_TRUE(m.mgr.projectStill(c, fx.scene.rig[uint32_t(c)].getCamReferenceToLocal() * pose, f.pos3D(), pix));
        EXPECT_NEAR(pix(0), f.measurement(c).pix(0), 1e-2f);
        EXPECT_NEAR(pix(1), f.measurement(c).pix(1), 1e-2f);
        EXPECT_NEAR((fx.scene.rig[uint32_t(c)].getCamReferenceToLocal() * pose * f.pos3D())(2), 2.0f, 1e-4f);
    }
    // Ids count up by two from 2002 in creation order.
    std::sort(created.begin(), created.end());
    // After init the counter stands at 2000 and is raised by two before use, so the first id is
    // 2002. A sequence with no gap or repeat shows that no id was skipped or given twice across
    // the two lists.
    for (size_t i = 0; i < created.size(); ++i) EXPECT_EQ(created[i], 2002 + 2 * int(i));
    EXPECT_LE(m.mgr.mImageFeatures.size(), 30u);
    EXPECT_EQ(int(m.mgr.mImageFeatures.size()),
              m.stats.numImageFeatsNewlyCreatedL + m.stats.numImageFeatsNewlyCreatedR);

    // Without a keyframe stereo matches create nothing; mono ones still do.
    const int idBefore = m.mgr.nextImageFeatureId();
    // Emptying the lists touches neither the id counter nor the matches kept in the detector, so
    // the same matches can be offered again with the keyframe flag off.
    m.mgr.mMapFeatures.clear();
    m.mgr.mImageFeatures.clear();
    m.mgr.spawnNewMapPointFeatureTracks(m.detector.mFeaturesToMatch, fx.nowFrame.pyramids, pose, false, m.stats);
    EXPECT_TRUE(m.mgr.mMapFeatures.empty());
    EXPECT_FALSE(m.mgr.mImageFeatures.empty());
    // Two ids per image feature account for the whole change, so the ignored stereo matches used
    // up none.
    EXPECT_EQ(m.mgr.nextImageFeatureId(), idBefore + 2 * int(m.mgr.mImageFeatures.size()));
}

// The frame's selection is read after the new features are added (tracking
// results, coverage): when they make the map-feature list move, it points at
// the same features in the new storage.
TEST(MapPointFeatureManagerNewFeatures, TheSelectionFollowsTheMapFeaturesWhenTheirListMoves) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    m.addMapPoints();
    // Full to capacity with features out of view: the first new one moves the list.
    for (int id = 5000; m.mgr.mMapFeatures.size() < m.mgr.mMapFeatures.capacity(); ++id)
        m.mgr.mMapFeatures.push_back(handFeature(id, V2(-1, -1), false));
    // Tracking comes after the filling, so the selection points into the full list. The
    // out-of-view features are not candidates and leave the selection to the junctions.
    m.trackNow();
    const std::vector<int> selected = ids(m.mgr.mSelectedMapFeatures);
    const std::vector<int> selected0 = ids(m.mgr.cameraSelection(0));
    ASSERT_FALSE(selected.empty());
    // The old address serves only for the comparison below. It must not be read through once the
    // list has grown.
    const MapPointFeature* before = m.mgr.mMapFeatures.data();
    const uint32_t sizeBefore = m.mgr.mMapFeatures.size();
    m.mgr.addNewMapPointFeatures(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, false, false, m.stats);
    ASSERT_GT(m.mgr.mMapFeatures.size(), sizeBefore);
    // Without an actual move the checks below would pass even if the selection were never updated.
    ASSERT_NE(m.mgr.mMapFeatures.data(), before);
    const MapPointFeature* first = m.mgr.mMapFeatures.data();
    for (const MapPointFeature* f : m.mgr.mSelectedMapFeatures) {
        // The selected features were in the list before the call, so their pointers have to fall
        // within its first sizeBefore elements. A pointer into the old storage or to a newly added
        // feature would fail.
        EXPECT_GE(f, first);
        EXPECT_LT(f, first + sizeBefore);
    }
    EXPECT_EQ(ids(m.mgr.mSelectedMapFeatures), selected);
    EXPECT_EQ(ids(m.mgr.cameraSelection(0)), selected0);
}

TEST(MapPointFeatureManagerNewFeatures, ImageFeatureBudgetIsSharedByTheCameras) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    VIO::SensorFusionParameters p;
    // An odd limit shows the split: 5 / 2 = 2 for each camera when both have plenty of candidates,
    // so four features are made and the fifth place stays empty.
    p.SimplifiedTracker.maxImageFeatures = 5;
    Manager m(p);
    m.mgr.addNewMapPointFeatures(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, false, false, m.stats);
    int mono[2] = {0, 0};
    // Counts the keypoints without a partner for each camera. Both need more than two, or the
    // result of two each would not show that the budget was the limit.
    for (const auto& match : m.detector.mFeaturesToMatch)
        if (!match.foundMatch() && match.mSourceCameraIdx >= 0 && match.mSourceCameraIdx < 2)
            ++mono[match.mSourceCameraIdx];
    ASSERT_GT(mono[0], 2);
    ASSERT_GT(mono[1], 2);
    EXPECT_EQ(m.stats.numImageFeatsNewlyCreatedL, 2);
    EXPECT_EQ(m.stats.numImageFeatsNewlyCreatedR, 2);
    EXPECT_LE(m.mgr.mImageFeatures.size(), 4u);
    // One candidate in camera 0 and six in camera 1: budgets 1 and 4.
    VIO::Stereo::StereoFeatureMatchVector matches;
    // Camera 0 gets one candidate and camera 1 the other six, at x = 140, 180 and so on up to 340.
    // The place that camera 0 leaves unused goes to camera 1, which then has 5 - 1 = 4.
    for (int k = 0; k < 7; ++k) {
        VIO::Stereo::StereoFeatureMatch match;
        match.mSourceCameraIdx = k == 0 ? 0 : 1;
        match.mKeypoint = V2(100.0f + 40.0f * float(k), 200.0f);
        matches.push_back(match);
    }
    m.mgr.mImageFeatures.clear();
    m.mgr.spawnNewMapPointFeatureTracks(matches, fx.nowFrame.pyramids, fx.scene.rigPose(fx.now), false, m.stats);
    EXPECT_EQ(m.stats.numImageFeatsNewlyCreatedL, 1);
    EXPECT_EQ(m.stats.numImageFeatsNewlyCreatedR, 4);
    ASSERT_EQ(m.mgr.mImageFeatures.size(), 5u);
    EXPECT_EQ(m.mgr.mImageFeatures[0].getSourceCameraIndex(), 0);
    // Camera 1's features follow camera 0's single one, so index 4 is its fourth candidate: k = 4
    // gives x = 100 + 40 * 4 = 260.
    EXPECT_EQ(m.mgr.mImageFeatures[4].measurement(1).pix, V2(260.0f, 200.0f));
    // Full: no keyframe, no room, nothing happens.
    m.mgr.mImageFeatures.resize(0);
    for (int i = 0; i < 5; ++i) m.mgr.mImageFeatures.push_back(handFeature(i, V2(100, 100), true));
    const int idBefore = m.mgr.nextImageFeatureId();
    m.mgr.spawnNewMapPointFeatureTracks(m.detector.mFeaturesToMatch, fx.nowFrame.pyramids,
                                        fx.scene.rigPose(fx.now), false, m.stats);
    EXPECT_EQ(m.mgr.mImageFeatures.size(), 5u);
    // An unchanged counter shows that no feature was started and then dropped.
    EXPECT_EQ(m.mgr.nextImageFeatureId(), idBefore);
}

TEST(MapPointFeatureManagerNewFeatures, MonoKeypointsKeepFourPixelsFromImageFeatures) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    const SE3Pose pose = fx.scene.rigPose(fx.now);
    // An image feature predicted at (300, 200) in camera 0 gives the
    // frame's image-feature position.
    m.mgr.mImageFeatures.push_back(handFeature(1, V2(300.0f, 200.0f), true));
    m.mgr.addNewMapPointFeatures(pose, fx.nowFrame.pyramids, false, false, m.stats);
    // The positions recorded during the call above outlive the features, and the distance test
    // below relies on them. With both lists emptied, whatever they hold later comes from the next
    // call.
    m.mgr.mImageFeatures.clear();
    m.mgr.mMapFeatures.clear();

    VIO::Stereo::StereoFeatureMatchVector matches;
    const auto mono = [&](const V2& q) {
        VIO::Stereo::StereoFeatureMatch match;
        match.mSourceCameraIdx = 0;
        match.mKeypoint = q;
        matches.push_back(match);
    };
    mono(V2(303.9f, 200.0f));  // 3.9 px: skipped
    mono(V2(300.0f, 204.0f));  // 4.0 px: used
    VIO::Stereo::StereoFeatureMatch stereo;
    stereo.mSourceCameraIdx = 0;
    stereo.mKeypoint = V2(301.0f, 200.0f);  // with a partner: never skipped by distance
    stereo.mFoundMatch = true;
    // A match with a partner also needs the right camera's measurement and a depth, because both
    // go straight into the new map feature.
    stereo.mKeypointCovRight = PointWithCov(FrameId(kNowTime, 1));
    stereo.mKeypointCovRight.pix = V2(281.0f, 200.0f);
    stereo.mKeypointCovRight.cam = V2(-0.05f, -0.1f);
    stereo.mKeypointCovRight.cov = AR::Math::Matrix<float, 2, 2>(1e-5f, 0, 0, 1e-5f);
    stereo.mDepthEst = VIO::DepthEst(2.0f, 0.1f, VIO::DepthEst::SET_FROM_STEREO, FrameId(kNowTime, 0));
    matches.push_back(stereo);
    // The keyframe flag is on so that the stereo match may create a map feature. It lies 1 px from
    // the recorded position and would be skipped if the distance rule applied to it.
    m.mgr.spawnNewMapPointFeatureTracks(matches, fx.nowFrame.pyramids, pose, true, m.stats);
    ASSERT_EQ(m.mgr.mImageFeatures.size(), 1u);
    EXPECT_EQ(m.mgr.mImageFeatures[0].measurement(0).pix, V2(300.0f, 204.0f));
    ASSERT_EQ(m.mgr.mMapFeatures.size(), 1u);
    EXPECT_TRUE(m.mgr.mMapFeatures[0].getTrackStatus(FrameId(kNowTime, 1)));
    EXPECT_EQ(m.mgr.mMapFeatures[0].measurement(1).pix, V2(281.0f, 200.0f));
}

TEST(MapPointFeatureManagerNewFeatures, MeanDepthComesFromTrackedMapFeaturesOrStays) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    m.addMapPoints();
    m.trackNow();
    // The junctions' depths in camera 0 of the current pose, averaged here.
    const SE3Pose T0 = fx.scene.cameraPose(fx.now, 0);
    double sum = 0;
    int n = 0;
    // Depth is the z of the point in camera 0, which takes the full camera pose and not just the
    // rig's. Only features tracked in camera 0 enter the average.
    for (const MapPointFeature& f : m.mgr.mMapFeatures)
        if (f.getTrackStatus(FrameId(kNowTime, 0))) {
            sum += double((T0 * f.pos3D())(2));
            ++n;
        }
    ASSERT_GT(n, 0);
    m.mgr.addNewMapPointFeatures(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, false, false, m.stats);
    EXPECT_NEAR(m.mgr.meanDepth(0), sum / n, 1e-3);
    // Without masks nothing is summed: the mean is kept, not divided again.
    const float kept = m.mgr.meanDepth(0);
    // A reference to the manager's own parameters, so the switch below takes effect without
    // another init.
    VIO::SensorFusionParameters& p = m.params;
    p.SimplifiedTracker.maskMapFeatures = false;
    m.mgr.addNewMapPointFeatures(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, false, false, m.stats);
    EXPECT_EQ(m.mgr.meanDepth(0), kept);
}

TEST(MapPointFeatureManagerNewFeatures, BothMasksHoldEveryTrackedMeasurement) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    m.addMapPoints();
    m.trackNow();
    const FrameId now(kNowTime, 0);
    // Pixels and depths are collected before any mask is made, so the features created later in
    // this test cannot enter the expected values.
    std::vector<V2> tracked;
    double depthSum = 0;
    for (const MapPointFeature& f : m.mgr.mMapFeatures)
        if (f.getTrackStatus(now)) {
            tracked.push_back(f.measurement(0).pix);
            depthSum += double(f.getDepthEstimate(now).depth);
        }
    ASSERT_FALSE(tracked.empty());
    // Looks for each pixel by exact comparison, so a mask has to store the measured position
    // unrounded. It may hold further positions; only a missing one fails.
    const auto holdsAll = [&](const AR::Common::Vector<V2>& mask) {
        for (const V2& pix : tracked)
            if (std::find(mask.begin(), mask.end(), pix) == mask.end())
                return false;
        return true;
    };
    m.mgr.createMaskForNewFeats(fx.nowFrame.pyramids);
    EXPECT_TRUE(holdsAll(m.mgr.keypointMask(0))) << "grid mask";
    // The mask function is called directly here, so the value read is still a sum: n features at
    // depth 2 would give 2n. It becomes a mean only within addNewMapPointFeatures, which is why
    // the tolerance scales with the sum.
    EXPECT_NEAR(m.mgr.meanDepth(0), depthSum, 1e-3 * depthSum) << "the grid mask sums, the caller divides";
    m.mgr.addNewMapPointFeatures(fx.scene.rigPose(fx.now), fx.nowFrame.pyramids, false, false, m.stats);
    EXPECT_TRUE(holdsAll(m.mgr.keypointMask(0))) << "simple mask";
}

// Needs two keyframes: the first creates the image features, the second turns the converged one
// into a map feature. The original stays in its list, marked, until pruning removes it, so for a
// while the same id exists in both lists.
TEST(MapPointFeatureManagerNewFeatures, AKeyframePromotesTriangulatedImageFeatures) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    Manager m;
    const SE3Pose pose = fx.scene.rigPose(fx.now);
    m.mgr.addNewMapPointFeatures(pose, fx.nowFrame.pyramids, false, false, m.stats);
    ASSERT_GE(m.mgr.mImageFeatures.size(), 2u);
    MapPointFeature* converged = nullptr;
    MapPointFeature* open = nullptr;
    for (MapPointFeature& f : m.mgr.mImageFeatures) {
        // The first feature of camera 0 becomes converged and each later one replaces open, which
        // ends up as the last. At least two features from camera 0 are needed for both pointers to
        // be set.
        if (f.getSourceCameraIndex() == 0)
            (converged ? open : converged) = &f;
    }
    ASSERT_TRUE(converged && open);
    // The ids are saved now because the next call may add image features and move the list, after
    // which these two pointers must not be used.
    const int convergedId = converged->mId, openId = open->mId;
    // Setting the flag by hand stands for a filter that has converged, which would otherwise take
    // several frames of measurements.
    converged->mFilterConverged = true;
    const uint32_t mapBefore = m.mgr.mMapFeatures.size();
    ASSERT_TRUE(m.mgr.addNewMapPointFeatures(pose, fx.nowFrame.pyramids, false, false, m.stats));
    const MapPointFeature* copy = nullptr;
    for (uint32_t i = mapBefore; i < m.mgr.mMapFeatures.size(); ++i)
        if (m.mgr.mMapFeatures[i].mId == convergedId)
            copy = &m.mgr.mMapFeatures[i];
    ASSERT_NE(copy, nullptr);
    // The mark concerns the image feature left behind and must not be carried over to the promoted
    // copy.
    EXPECT_FALSE(copy->mMarkedForRemoval);
    for (const MapPointFeature& f : m.mgr.mImageFeatures) {
        if (f.mId == convergedId) {
            EXPECT_TRUE(f.mMarkedForRemoval);
        }
        if (f.mId == openId) {
            EXPECT_FALSE(f.mMarkedForRemoval);
            // A feature that is not promoted takes its present measurement as its observation in
            // the new keyframe.
            EXPECT_EQ(f.mKfObservation.pix, f.measurement(0).pix);
        }
    }
    m.mgr.pruneImageFeatures(false);
    for (const MapPointFeature& f : m.mgr.mImageFeatures) EXPECT_NE(f.mId, convergedId);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Debug output

TEST(MapPointFeatureManagerDebug, SceneShowsEachCamerasFeaturesAndCounts) {
    // The scene object is shared by the whole program. The test asks for it in short blocks and
    // never holds it while trackNow runs.
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    // Clearing keeps the document's extras, which earlier scenes may have filled.
    nlohmann::json extrasBefore;
    {
        auto scene = Visualization::Visualization::getInstance();
        scene->clear();
        // The extras are compared with this copy and not with an empty document, since clear
        // leaves them in place.
        extrasBefore = scene->getGLTF().extraMembers;
    }
    // Off: the scene stays untouched.
    {
        Manager m;
        m.addMapPoints();
        m.trackNow();
        auto scene = Visualization::Visualization::getInstance();
        EXPECT_EQ(scene->getGLTF().extraMembers, extrasBefore);
    }
    VIO::SensorFusionParameters p;
    p.Visualize.trackingInfo = true;
    Manager m(p);
    m.addMapPoints();
    {
        auto scene = Visualization::Visualization::getInstance();
        for (int c = 0; c < 2; ++c) scene->addScene(std::string(fx.scene.rig[uint32_t(c)].getCamId().getName()));
    }
    m.trackNow();
    size_t visible[2] = {0, 0}, measured[2] = {0, 0}, outliers[2] = {0, 0};
    for (const MapPointFeature* f : m.mgr.mSelectedMapFeatures)
        for (int c = 0; c < 2; ++c) {
            // The expected numbers are worked out from the tracks themselves. A feature counts as
            // an outlier only if it is in view, marked and no longer tracked, so measured and
            // outliers never overlap.
            const auto& t = f->mCurrentTrack[c];
            visible[c] += t.mInView;
            measured[c] += t.mInView && t.mTrackStatus;
            outliers[c] += t.mInView && !t.mTrackStatus && t.mOutlier;
        }
    auto scene = Visualization::Visualization::getInstance();
    // (The scene layer leaves out entries whose list is empty.)
    for (const char* name : {"left visible", "left selected", "left measured", "right visible", "right selected",
                             "right measured"})
        EXPECT_TRUE(scene->isValid(scene->findNode(name))) << name;
    EXPECT_TRUE(scene->isValid(scene->findNode("Image features")));
    const auto& stats = scene->getGLTF().extraMembers.at("extras").at("statistics");
    EXPECT_EQ(stats.at("visibleVertices.left").get<size_t>(), visible[0]);
    EXPECT_EQ(stats.at("visibleVertices.right").get<size_t>(), visible[1]);
    EXPECT_EQ(stats.at("measuredVertices.left").get<size_t>(), measured[0]);
    EXPECT_EQ(stats.at("measuredVertices.right").get<size_t>(), measured[1]);
    EXPECT_EQ(stats.at("outliersVertices.left").get<size_t>(), outliers[0]);
    // The loop above ran over selected features only, so in this camera the selected and visible
    // counts have to be equal.
    EXPECT_EQ(stats.at("selectedVertices.left").get<size_t>(), visible[0]);
    EXPECT_GT(measured[0], 0u);
    // Later tests get the same scene object, so its contents are removed here; only the document's
    // extras remain.
    scene->clear();
}

TEST(MapPointFeatureManagerDebug, PicturesMarkPredictedAndMeasuredPixels) {
    Fixture& fx = Fixture::get();
    VIO::Testing::VectorUnits units;
    VIO::SensorFusionParameters p;
    p.MapPointFeatures.debugInfo.exportTrackedFeats = true;
    Manager m(p);
    m.addMapPoints();
    m.trackNow();
    VIO::IRLSPoseRefiner refiner;
    // The export takes a refiner as an argument, so one pose is computed first. It starts from the
    // true pose, as only the pictures are of interest here.
    refiner.init(&m.params, fx.scene.rig);
    ASSERT_TRUE(refiner.computeCorrespondences(m.mgr.mSelectedMapFeatures, m.mgr.mImageFeatures, 2, kNowTime));
    VIO::PoseRefinerInput in;
    in.initialPose = fx.scene.rigPose(fx.now).inverse();
    SE3Pose refined;
    ASSERT_TRUE(refiner.computeIRLSPose(in, refined, false, 0));

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mpfdbgXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char cwd[4096];
    // The pictures are written to the current directory. The old path is saved so that the process
    // can go back to it, as other tests share the same working directory.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    m.mgr.exportDebugInfo(fx.nowFrame.pyramids, 7, refiner);
    std::vector<unsigned char> bytes[2];
    for (int c = 0; c < 2; ++c) {
        const std::string name = "frameIdx_0007_" + std::to_string(c) + ".bmp";
        FILE* f = std::fopen(name.c_str(), "rb");
        // A missing picture is not reported here. Its byte list stays empty and the size check
        // fails later, after the directory has been restored.
        if (f) {
            int ch;
            while ((ch = std::fgetc(f)) != EOF) bytes[c].push_back(static_cast<unsigned char>(ch));
            std::fclose(f);
            // Each picture is deleted once it is read, because rmdir removes only an empty
            // directory.
            std::remove(name.c_str());
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir);
    const int W = TrackingScene::W, H = TrackingScene::H;
    for (int c = 0; c < 2; ++c) {
        // 54 bytes are the two BMP headers, 14 + 40, followed by three bytes per pixel with no
        // padding at the end of the rows.
        ASSERT_EQ(bytes[c].size(), size_t(54 + W * H * 3)) << c;
        EXPECT_EQ(bytes[c][0], 'B');
        EXPECT_EQ(bytes[c][1], 'M');
    }
    // A tracked map feature: green at the end of the plus arm at its
    // measurement (rows bottom-up, three bytes a pixel).
    const MapPointFeature* f = nullptr;
    for (const MapPointFeature* s : m.mgr.mSelectedMapFeatures)
        if (s->getTrackStatus(FrameId(kNowTime, 0)) && !f)
            f = s;
    ASSERT_NE(f, nullptr);
    // Two rows below the measurement, on the vertical arm of the plus.
    const int x = int(f->measurement(0).pix(0)), y = int(f->measurement(0).pix(1)) + 2;
    // BMP rows start at the bottom, so image row y is stored as row H - 1 - y, and row 0 comes
    // last. The bytes of a pixel are blue, green and red, which makes px[1] the green one.
    const unsigned char* px = &bytes[0][54 + size_t((H - 1 - y) * W + x) * 3];
    EXPECT_GT(int(px[1]), 200);
    EXPECT_LT(int(px[0]) + int(px[2]), 60);
}

} // namespace
