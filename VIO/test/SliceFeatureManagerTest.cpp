/*
 * Checks how slice map features are predicted, selected, counted and turned into measurements, on
 * a synthetic rig of two cameras. Most tests fill the manager's feature list in place, write
 * predicted pixels for each camera by hand and call one of two selectors; the prediction tests run
 * the manager's own projection and compare it with pixels worked out independently. The manager
 * remembers its last selection, and counting and measurement setup work on that, so a test selects
 * before it counts or measures. Selected features are pointers into the manager's storage, which
 * ties their validity to that list.
 */
#include "VIO/SliceFeatureManager.h"

#include "SliceScene.h"

#include "VIO/OutStateFeature.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace VIO {
namespace {

using Testing::makeMapPoint;
using Testing::makeSliceRig;
using Testing::SliceRig;
using Testing::SliceRigOptions;

// Time stamp shared by the fixture's pyramids and the predictions written by place(), so both
// refer to one frame. Tests that need a later frame use T0 + 1.
constexpr int64_t T0 = 5000;

// A manager over the two-camera rig with slice features whose predictions the
// tests place by hand.
struct SliceFixture : ::testing::Test {
    // The manager receives a pointer to these settings, so a test can change one after SetUp() and
    // the next call obeys it without a new init().
    SensorFusionParameters params;
    StateManager stateManager;
    SliceRig rig = makeSliceRig();
    SliceFeatureManager mgr;
    KPI::Stats stats;
    // These two lists stand for the features the filter already holds. outState stores plain
    // pointers, so a feature a test puts there must outlive the selection calls.
    InStateFeatureVector inState;
    OutStateFeatureVector outState;
    TaskPerCameraVector tasks;
    Testing::SliceFrame frame{T0, 2};

    void SetUp() override {
        stateManager.getState().init(params);
        mgr.init(&params, rig, &stateManager);
        tasks.push_back({0, 1, true, true, true});
        tasks.push_back({1, 1, true, true, true});
    }

    // Slice features with ids 100, 101, ... at 2 m in front of the rig.
    void makeFeatures(int n) {
        // Rebuilds the whole slice. setupIds() follows the loop because the ids come from init().
        // A failed ASSERT in this helper leaves the helper alone, not the calling test.
        mgr.getFeatures().resize(uint32_t(n));
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(mgr.getFeatures()[uint32_t(i)].init(2, makeMapPoint(100 + i, V3(0.0f, 0.0f, 2.0f))));
        mgr.setupIds();
    }
    SliceFeature& feature(int i) { return mgr.getFeatures()[uint32_t(i)]; }
    // Predicted pixel of feature i in camera c (in view); (-1, -1) leaves it out of view.
    void place(int i, int c, float x, float y) {
        // The sign of x alone sets the in-view flag: x = 0 still counts as in view, and any
        // negative x hides the feature whatever y is.
        feature(i).prepareTrackingNewFrame(FrameId(T0, c), V2(x, y), x >= 0.0f);
    }
    // Keeps the order of the selection, so comparing with a vector checks the ranking as well as
    // the membership.
    std::vector<int> ids(const FeatureBasePtrVector& v) const {
        std::vector<int> out;
        for (const FeatureBase* f : v) out.push_back(f->getId());
        return out;
    }
    // The manager's list is handed on by reference, not copied; read it before selecting again.
    const FeatureBasePtrVector& selectOld(int m) {
        return mgr.selectFeaturesToTrackOld(inState, outState, m, frame.pyramids, tasks, stats);
    }
    const FeatureBasePtrVector& selectStereo(int m) {
        return mgr.selectFeaturesToTrack(inState, outState, m, frame.pyramids, tasks, stats);
    }
};

// The cases fit a 32 pixel margin in a 640 x 480 image, with the lower bound included and the
// upper one excluded: x = 32.0 passes, while 608.0 = 640 - 32 fails, as does y = 448.0 = 480 - 32.
TEST_F(SliceFixture, BorderDecidesWhoQualifies) {
    const struct {
        float x, y;
        bool selected;
    } cases[] = {
        {32.0f, 240.0f, true},    {31.9f, 240.0f, false},  {607.9f, 240.0f, true}, {608.0f, 240.0f, false},
        {320.0f, 32.0f, true},    {320.0f, 31.5f, false},  {320.0f, 447.9f, true}, {320.0f, 448.0f, false},
        {-1.0f, -1.0f, false},  // not in view
    };
    // The slice is rebuilt for each case, and both selectors then see the same placement, so they
    // have to agree on the border rule.
    for (const auto& c : cases) {
        makeFeatures(1);
        place(0, 0, c.x, c.y);
        EXPECT_EQ(selectOld(10).size(), c.selected ? 1u : 0u) << c.x << "," << c.y;
        EXPECT_EQ(selectStereo(10).size(), c.selected ? 1u : 0u) << c.x << "," << c.y;
    }
}

// The limit of 10 is well above the four features, so a missing id was excluded and not merely cut
// off. 101 is held in-state, 102 out-of-state, and the second 100 is a duplicate, which leaves one
// feature.
TEST_F(SliceFixture, FilterFeaturesAndRepeatedIdsAreNeverSelected) {
    makeFeatures(4);
    for (int i = 0; i < 4; ++i) place(i, 0, 100.0f + 50.0f * float(i), 200.0f);
    // The id changes after makeFeatures() has called setupIds(), so the duplicate has to be
    // noticed during selection.
    feature(3).mId = 100;  // a second slice feature of the same map point
    InStateFeature is;
    is.mId = 101;
    inState.push_back(is);
    OutStateFeature os;
    os.mId = 102;
    outState.push_back(&os);
    EXPECT_EQ(ids(selectOld(10)), std::vector<int>({100}));
    EXPECT_EQ(ids(selectStereo(10)), std::vector<int>({100}));
}

// A trial is charged for each selection a feature appears in, even if both selectors pick it. The
// sum is checked, not the single counts, because which two the first call picks is not the point
// here.
TEST_F(SliceFixture, EveryReturnedFeatureGetsOneTrial) {
    makeFeatures(3);
    for (int i = 0; i < 3; ++i) place(i, 0, 100.0f + 50.0f * float(i), 200.0f);
    selectOld(2);  // management: two of three
    selectStereo(10);
    uint32_t total = 0;
    for (int i = 0; i < 3; ++i) total += feature(i).mNumTrials;
    EXPECT_EQ(total, 2u + 3u);
}

TEST_F(SliceFixture, EmptySliceReturnsNothingAndLeavesTheStatistics) {
    // A recognisable value, so that any write to the timing by the early return would show.
    // Prediction differs: below it must replace the old count of 7 with 0.
    stats.timeSelectMapFeatures = 123.0f;
    EXPECT_TRUE(selectOld(5).empty());
    EXPECT_TRUE(selectStereo(5).empty());
    EXPECT_EQ(stats.timeSelectMapFeatures, 123.0f);
    // Predicting an empty slice finds nothing in view; its measurement is empty.
    stats.numMapFeaturesInFrustrum = 7;
    mgr.predictFeatureLocations(SE3Pose(), FrameId(T0, 0), stats);
    EXPECT_EQ(stats.numMapFeaturesInFrustrum, 0);
    EXPECT_EQ(mgr.setupMeasurementForCamera(0, V3(0.0f, 0.0f, 0.0f)).dimension(), 0);
}

TEST_F(SliceFixture, OneCameraGridPrefersEmptyCells) {
    // Cells are 80 x 60 pixels. Feature 0 shares its cell with an in-state
    // feature, feature 1 shares one with feature 2, feature 3 is alone.
    makeFeatures(4);
    place(0, 0, 100.0f, 100.0f);
    place(1, 0, 300.0f, 300.0f);
    place(2, 0, 310.0f, 310.0f);
    place(3, 0, 500.0f, 100.0f);
    InStateFeature is;
    is.mId = 7;
    // The track list is sized for both cameras before a prediction for camera 0 is written into
    // it.
    is.mCurrentTrack.init(2, PointWithCov());
    is.prepareTrackingNewFrame(FrameId(T0, 0), V2(105.0f, 105.0f), true);
    inState.push_back(is);
    // In (column, row) cells, feature 0 and the in-state feature are both in (1, 1), features 1
    // and 2 in (3, 5), and feature 3 in (6, 1). Two slots go to the cells still empty, hence 101
    // and 103. A third slot has no empty cell left and falls back to 100.
    EXPECT_EQ(ids(selectOld(2)), std::vector<int>({101, 103}));
    EXPECT_EQ(ids(selectOld(3)), std::vector<int>({101, 103, 100}));

    // With management off the occupied cell no longer counts against feature 100, so it comes
    // first again.
    params.SliceMappingCfg.Management.enabled = false;
    EXPECT_EQ(ids(selectOld(2)), std::vector<int>({100, 101}));  // the first m in storage order
}

TEST(SliceFeatureMerge, InterleavesTheCamerasLists) {
    // Both vectors get their final size here because the candidate lists keep pointers to their
    // elements; growing them later could leave those pointers dangling.
    std::vector<SliceFeature> a(4), b(1);
    for (int i = 0; i < 4; ++i) a[size_t(i)].mId = i;
    b[0].mId = 10;
    SliceFeatureManager::CandidateLists lists;
    lists.resize(2);
    for (SliceFeature& f : a) lists[0].push_back(&f);
    for (SliceFeature& f : b) lists[1].push_back(&f);
    // Each round takes one feature per camera. Camera 1 runs out after id 10, and camera 0 fills
    // the rest. A limit of 9 yields the five that exist, and a limit of 0 yields none.
    const struct {
        int m;
        std::vector<int> ids;
    } cases[] = {{5, {0, 10, 1, 2, 3}}, {9, {0, 10, 1, 2, 3}}, {3, {0, 10, 1}}, {0, {}}};
    for (const auto& c : cases) {
        FeatureBasePtrVector out;
        SliceFeatureManager::selectFeaturesFromCandidates(lists, c.m, out);
        std::vector<int> got;
        for (const FeatureBase* f : out) got.push_back(f->getId());
        EXPECT_EQ(got, c.ids) << "m " << c.m;
    }
}

TEST_F(SliceFixture, StereoUnionPutsCameraZeroFirstAndCutsWithoutManagement) {
    makeFeatures(4);
    place(0, 1, 100.0f, 100.0f);  // camera 1 only
    place(1, 0, 100.0f, 100.0f);  // camera 0 only
    place(2, 0, 200.0f, 100.0f);  // both
    place(2, 1, 200.0f, 100.0f);
    place(3, 1, 300.0f, 100.0f);  // camera 1 only
    // Camera 0's candidates come in storage order, then those of camera 1 not yet listed, so 102
    // appears once. Without management the same order is cut at three and 103 drops out.
    EXPECT_EQ(ids(selectStereo(10)), std::vector<int>({101, 102, 100, 103}));
    params.SliceMappingCfg.Management.enabled = false;
    EXPECT_EQ(ids(selectStereo(3)), std::vector<int>({101, 102, 100}));
    // A camera whose task does not track gives no candidates.
    tasks[1].trackInStateFeatures = false;
    // 102 stays because camera 0 sees it too; 100 and 103 were visible in camera 1 alone.
    EXPECT_EQ(ids(selectStereo(10)), std::vector<int>({101, 102}));
}

TEST_F(SliceFixture, StereoGridOffersSharedFeaturesToCameraZeroOnly) {
    // F (100) is seen by both cameras; G (101) shares F's cell in camera 1;
    // H (102) has a cell of its own there. Camera 0's F occupies its cell in
    // camera 1's grid, so camera 1 prefers H over G; F is chosen once.
    makeFeatures(3);
    place(0, 0, 100.0f, 100.0f);
    place(0, 1, 300.0f, 300.0f);
    place(1, 1, 305.0f, 305.0f);
    place(2, 1, 500.0f, 100.0f);
    // Camera 0 can supply just 100, so the second slot decides between 101 and 102. At (305, 305),
    // 101 falls into the same cell (3, 5) as 100's pixel (300, 300), while 102 is in (6, 1).
    EXPECT_EQ(ids(selectStereo(2)), std::vector<int>({100, 102}));
}

TEST_F(SliceFixture, StereoGridMergesTheCamerasChoicesInTurn) {
    makeFeatures(8);
    for (int i = 0; i < 6; ++i) place(i, 0, 40.0f + 80.0f * float(i), 100.0f);  // one cell each
    place(6, 1, 100.0f, 300.0f);
    place(7, 1, 200.0f, 300.0f);
    // Camera 0 offers six features and camera 1 two. Turns alternate until camera 1 is exhausted
    // after 107, and camera 0 takes the fifth slot with 102.
    EXPECT_EQ(ids(selectStereo(5)), std::vector<int>({100, 106, 101, 107, 102}));
}

TEST_F(SliceFixture, StereoPyramidOfAnUnknownCameraLeavesNoEarlierCandidates) {
    // Frame 1: features 102 and 103 are camera 1's candidates.
    makeFeatures(4);
    for (int i = 0; i < 2; ++i) place(i, 0, 40.0f + 80.0f * float(i), 100.0f);
    for (int i = 2; i < 4; ++i) place(i, 1, 40.0f + 80.0f * float(i), 300.0f);
    // This selection leaves candidates for camera 1 behind in the manager, which is the state the
    // second frame must not reuse.
    ASSERT_EQ(selectStereo(2).size(), 2u);
    // Frame 2: a new slice of three features in camera 0; the second pyramid
    // names a camera the rig does not have, and the filter holds id 103. The
    // slice is refilled in place, as the mapper adapter does.
    mgr.clearSelectedFeatures();
    // The selection is cleared before this resize because its pointers lead into the storage being
    // changed.
    mgr.getFeatures().resize(3);
    for (int i = 0; i < 3; ++i) {
        feature(i).clear();
        ASSERT_TRUE(feature(i).init(2, makeMapPoint(300 + i, V3(0.0f, 0.0f, 2.0f))));
        feature(i).prepareTrackingNewFrame(FrameId(T0 + 1, 0), V2(40.0f + 200.0f * float(i), 100.0f), true);
    }
    mgr.setupIds();
    frame.pyramids.mImgPyrVector[1]->mCameraIdx = 2;
    InStateFeature is;
    is.mId = 103;
    inState.push_back(is);
    const FeatureBasePtrVector& selected = selectStereo(2);
    // Comparing addresses with the current slice catches a leftover pointer to the fourth slot,
    // which the smaller slice no longer includes, whatever id it carries.
    const SliceFeature* first = mgr.getFeatures().data();
    for (const FeatureBase* f : selected) {
        const SliceFeature* s = static_cast<const SliceFeature*>(f);
        EXPECT_TRUE(s >= first && s < first + mgr.getFeatures().size()) << "a feature of the earlier slice";
    }
    EXPECT_EQ(ids(selected), std::vector<int>({300, 301}));
}

// Pixel of a camera-frame point through the radial model with tangential
// terms, computed here from the model's formulas.
V2 handProjection(const V3& X, float fx, float k1, float k2, float p1, float p2) {
    const float x = X(0) / X(2), y = X(1) / X(2);
    const float r2 = x * x + y * y;
    const float d = 1.0f + k1 * r2 + k2 * r2 * r2;
    const float xd = d * x + 2.0f * p1 * x * y + p2 * (r2 + 2.0f * x * x);
    const float yd = d * y + p1 * (r2 + 2.0f * y * y) + 2.0f * p2 * x * y;
    // One focal length serves both axes and the image centre is fixed at (320, 240), so this holds
    // for a rig with those same intrinsics.
    return V2(fx * xd + 320.0f, fx * yd + 240.0f);
}

TEST(SliceFeaturePrediction, MatchesAHandComputedPixelInEachCamera) {
    SliceRigOptions o;
    // The two tangential terms differ in size and sign, so swapping them in the projection would
    // change the pixel.
    o.p1 = 0.002f;
    o.p2 = -0.003f;
    o.rightExtrinsics = SE3Pose(AR::Math::SO3<float>(AR::Math::SO3<float>::exp(V3(0.0f, 0.05f, 0.02f))),
                                V3(-0.1f, 0.01f, 0.0f));
    const SliceRig rig = makeSliceRig(o);
    SensorFusionParameters params;
    SliceFeatureManager mgr;
    mgr.init(&params, rig, nullptr);
    const V3 world(0.3f, -0.2f, 2.5f);
    mgr.getFeatures().resize(1);
    ASSERT_TRUE(mgr.getFeatures()[0].init(2, makeMapPoint(5, world)));
    // World into the rig's reference frame.
    const SE3Pose pose(AR::Math::SO3<float>(AR::Math::SO3<float>::exp(V3(0.02f, -0.03f, 0.01f))),
                       V3(0.05f, 0.02f, -0.1f));
    KPI::Stats stats;
    for (int c = 0; c < 2; ++c) {
        mgr.predictFeatureLocations(pose, FrameId(T0, c), stats);
        // Independent composition: rotation matrices and translations by hand.
        const M3x3 Rp = pose.rotation().matrix();
        // Camera 0 is the rig's reference frame, hence the identity. The conditional yields a
        // temporary in both cases, and binding it to a const reference keeps it alive for the rest
        // of the loop body.
        const SE3Pose& E = c == 0 ? SE3Pose() : o.rightExtrinsics;
        const M3x3 Re = E.rotation().matrix();
        V3 Xr, Xc;
        for (int r = 0; r < 3; ++r)
            Xr(r) = Rp(r, 0) * world(0) + Rp(r, 1) * world(1) + Rp(r, 2) * world(2) + pose.translation()(r);
        for (int r = 0; r < 3; ++r)
            Xc(r) = Re(r, 0) * Xr(0) + Re(r, 1) * Xr(1) + Re(r, 2) * Xr(2) + E.translation()(r);
        // The focal length 400 and the radial terms -0.1 and 0.01 repeat the rig's defaults, as
        // the test sets just p1, p2 and the right extrinsics. A change of those defaults has to be
        // made here too.
        const V2 expected = handProjection(Xc, 400.0f, -0.1f, 0.01f, o.p1, o.p2);
        const FeatureBase::TrackInOneCamera& track = mgr.getFeatures()[0].mCurrentTrack[c];
        EXPECT_TRUE(track.mInView) << "camera " << c;
        EXPECT_NEAR(track.getCurrentPredictedLocationPix()(0), expected(0), 0.05f) << "camera " << c;
        EXPECT_NEAR(track.getCurrentPredictedLocationPix()(1), expected(1), 0.05f) << "camera " << c;
        const DepthEst& d = track.getDepthEstimate(FrameId(T0, c));
        // Depth is the z coordinate in the camera's own frame, not the distance to the point. As a
        // prediction it carries an infinite standard deviation, so it claims no accuracy.
        EXPECT_NEAR(d.depth, Xc(2), 1e-5f);
        EXPECT_EQ(d.depthSource, DepthEst::PREDICTED);
        EXPECT_TRUE(std::isinf(d.depthStd));
    }
}

TEST(SliceFeaturePrediction, DepthWindowAndImageDecideTheView) {
    const SliceRig rig = makeSliceRig();
    SensorFusionParameters params;
    SliceFeatureManager mgr;
    mgr.init(&params, rig, nullptr);
    // The near limit of 0.01 m is included and the far limit of 10 m excluded. The point at x = 3,
    // z = 2 has a valid depth but lands near 400 * 3 / 2 + 320 = 920 pixels before distortion,
    // beyond the image width.
    const struct {
        V3 X;
        bool inView;
    } cases[] = {
        {V3(0.0f, 0.0f, 2.0f), true},     {V3(0.0f, 0.0f, 9.99f), true},   {V3(0.0f, 0.0f, 10.0f), false},
        {V3(0.0f, 0.0f, 0.01f), true},    {V3(0.0f, 0.0f, 0.005f), false}, {V3(0.0f, 0.0f, -1.0f), false},
        {V3(3.0f, 0.0f, 2.0f), false},  // outside the image
        {V3(0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()), false},
    };
    const int n = int(sizeof(cases) / sizeof(cases[0]));
    mgr.getFeatures().resize(uint32_t(n));
    for (int i = 0; i < n; ++i) {
        // init() checks the position it is given, so each feature starts from a plain point and
        // the case's location is written over it afterwards.
        SLAMMapPointData p = makeMapPoint(i, V3(0.0f, 0.0f, 1.0f));
        ASSERT_TRUE(mgr.getFeatures()[uint32_t(i)].init(1, p));
        mgr.getFeatures()[uint32_t(i)].mSpatialFrame3Dlocation = cases[i].X;  // also the NaN one
    }
    KPI::Stats stats;
    // Starting from 100 shows that the prediction time is added to the statistic, whereas the
    // in-view count is set afresh.
    stats.timePredictMapFeatureLocations = 100.0f;
    mgr.predictFeatureLocations(SE3Pose(), FrameId(T0, 0), stats);
    int inView = 0;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(mgr.getFeatures()[uint32_t(i)].mCurrentTrack[0].mInView, cases[i].inView) << "case " << i;
        inView += cases[i].inView;
    }
    EXPECT_EQ(stats.numMapFeaturesInFrustrum, inView);
    EXPECT_GE(stats.timePredictMapFeatureLocations, 100.0f);

    // Feature 0 at 2 m now lies beyond the limit, while feature 3 at 0.01 m stays in view.
    params.SliceMappingCfg.Management.maxDistance = 1.5f;  // the limit is the setting's
    mgr.predictFeatureLocations(SE3Pose(), FrameId(T0 + 1, 0), stats);
    EXPECT_FALSE(mgr.getFeatures()[0].mCurrentTrack[0].mInView);
    EXPECT_TRUE(mgr.getFeatures()[3].mCurrentTrack[0].mInView);
}

TEST(SliceFeaturePrediction, RollingShutterCamerasPredictTheRowTheyExposeThePointIn) {
    SliceRigOptions o;
    o.pinhole = true;
    SliceRig rig = makeSliceRig(o);
    AR::CV::RollingShutterCorrector<float>& rs = rig[1].getRSCorrector();
    rs.rsCorrectionEnable = true;
    rs.setReferenceRow(240.0f);
    // Over about 80 rows this moves the camera by 80 * 2e-4 = 0.016 m, which at 2 m depth is 400 *
    // 0.016 / 2 = 3.2 pixels. That is well above the 1 pixel by which the result must differ from
    // the still camera's.
    rs.velocities()[0].linear = V3(2e-4f, 0.0f, 0.0f);  // per row
    SensorFusionParameters params;
    SliceFeatureManager mgr;
    mgr.init(&params, rig, nullptr);
    const V3 world(0.4f, 0.4f, 2.0f);  // about 80 rows below the reference row
    mgr.getFeatures().resize(2);
    ASSERT_TRUE(mgr.getFeatures()[0].init(2, makeMapPoint(1, world)));
    ASSERT_TRUE(mgr.getFeatures()[1].init(2, makeMapPoint(2, V3(0.1f, 0.0f, 0.005f))));
    KPI::Stats stats;
    mgr.predictFeatureLocations(SE3Pose(), FrameId(T0, 1), stats);

    const V3 Xc = o.rightExtrinsics * world;
    auto pinhole = [](const V3& X) { return V2(400.0f * X(0) / X(2) + 320.0f, 400.0f * X(1) / X(2) + 240.0f); };
    const FeatureBase::TrackInOneCamera& t = mgr.getFeatures()[0].mCurrentTrack[1];
    ASSERT_TRUE(t.mInView);
    const V2 p = t.getCurrentPredictedLocationPix();
    // The pixel is where the camera, moved as at the row of that pixel, sees the point.
    const V2 again = pinhole(rs.getRSTransform(p(1), true, 0) * Xc);
    // Feeding the predicted row back into the corrector has to reproduce the pixel, which requires
    // the row and the camera pose to have settled together.
    EXPECT_NEAR(p(0), again(0), 0.05f);
    EXPECT_NEAR(p(1), again(1), 0.05f);
    EXPECT_GT(std::fabs(p(0) - pinhole(Xc)(0)), 1.0f);  // not the still camera's pixel
    EXPECT_NEAR(t.getDepthEstimate(FrameId(T0, 1)).depth, Xc(2), 1e-5f);
    EXPECT_FALSE(mgr.getFeatures()[1].mCurrentTrack[1].mInView);  // nearer than 0.01 m
    EXPECT_EQ(stats.numMapFeaturesInFrustrum, 1);
}

TEST_F(SliceFixture, CountsOnlySelectedFeaturesTrackedInTheFrame) {
    makeFeatures(4);
    for (int i = 0; i < 4; ++i) place(i, 0, 100.0f + 100.0f * float(i), 200.0f);  // a cell each
    for (int i = 0; i < 4; ++i) place(i, 1, 100.0f + 100.0f * float(i), 200.0f);
    ASSERT_EQ(selectOld(3).size(), 3u);
    auto track = [&](int i, int c) {
        PointWithCov m{FrameId(T0, c)};
        m.pix = V2(100.0f, 200.0f);
        feature(i).applyNewMeasurement(m, true, false, 0.0f, nullptr);
    };
    track(0, 0);
    track(1, 1);
    track(1, 0);
    track(2, 1);
    track(3, 0);  // not selected
    // Features 0 and 1 count in camera 0, where 3 was tracked but not selected; 1 and 2 count in
    // camera 1. Over both cameras the result is 3, not 4, because feature 1 is counted once per
    // frame.
    EXPECT_EQ(mgr.countTracked(FrameId(T0, 0)), 2);
    EXPECT_EQ(mgr.countTracked(FrameId(T0, 1)), 2);
    EXPECT_EQ(mgr.countTracked(frame.pyramids), 3);
    // Unlike the count per frame, this counter rises with each camera's measurement.
    EXPECT_EQ(feature(1).mNumTracked, 2u);
}

TEST_F(SliceFixture, MeasurementHasTwoRowsPerTrackedSelectedFeature) {
    makeFeatures(3);
    for (int i = 0; i < 3; ++i) {
        feature(i).mSpatialFrame3Dlocation = V3(-0.2f + 0.2f * float(i), 0.1f, 2.0f);
        place(i, 0, 200.0f + 100.0f * float(i), 240.0f);
    }
    ASSERT_EQ(selectOld(3).size(), 3u);
    for (int i = 0; i < 2; ++i) {
        PointWithCov m{FrameId(T0, 0)};
        m.pix = V2(200.0f + 100.0f * float(i), 260.0f);
        // The same measurement in normalised coordinates: (260 - 240) / 400 = 0.05 for y. pix and
        // cam must describe the same point.
        m.cam = V2((m.pix(0) - 320.0f) / 400.0f, 0.05f);
        m.cov(0, 0) = m.cov(1, 1) = 1e-5f;
        feature(i).applyNewMeasurement(m, true, false, 0.0f, nullptr);
    }
    // Two of the three selected features were measured, each giving an x and a y row: 2 * 2 = 4.
    EXPECT_EQ(mgr.setupMeasurementForCamera(0, V3(0.0f, 0.0f, 0.0f)).dimension(), 4);
    mgr.noMeasReset(0);
    EXPECT_EQ(mgr.setupMeasurementForCamera(1, V3(0.0f, 0.0f, 0.0f)).dimension(), 0);
}

TEST(SliceFeature, InitTakesTheMapPointRecord) {
    SliceFeature f;
    SLAMMapPointData p = makeMapPoint(42, V3(1.0f, 2.0f, 3.0f), V3(0.0f, 1.0f, 0.0f));
    p.keyframePose = SE3Pose(AR::Math::SO3<float>(), V3(0.0f, 0.0f, -1.0f));
    // The record stores both poses, so they are kept consistent by hand. The observation is
    // expected to hold the inverse: a keyframe translation of z = -1 comes back as z = +1.
    p.keyframePoseInverse = p.keyframePose.inverse();
    // A stale value, to show that init() resets the trial count when a feature slot is reused.
    f.mNumTrials = 3;
    ASSERT_TRUE(f.init(2, p));
    EXPECT_EQ(f.getId(), 42);
    EXPECT_EQ(f.mCurrentTrack.size(), 2u);
    EXPECT_EQ(f.mNumTrials, 0u);
    EXPECT_EQ(f.mMapPointWord, 7);
    EXPECT_EQ(f.mViewDirection(1), 1.0f);
    EXPECT_EQ(f.getObservation().second.translation()(2), 1.0f);

    const struct {
        int id;
        V3 pos;
    } bad[] = {{-1, V3(1.0f, 0.0f, 0.0f)}, {3, V3(std::numeric_limits<float>::infinity(), 0.0f, 0.0f)}};
    // A negative id and a position that is not finite are both refused through the return value,
    // even on a feature that was valid before.
    for (const auto& b : bad) EXPECT_FALSE(f.init(1, makeMapPoint(b.id, b.pos))) << b.id;
}

TEST(SliceFeature, ViewDirectionFromAFeatureAndItsObservation) {
    SliceFeature source;
    ASSERT_TRUE(source.init(1, makeMapPoint(1, V3(1.0f, 1.0f, 4.0f))));
    source.mObservations[0].second = SE3Pose(AR::Math::SO3<float>(), V3(1.0f, 4.0f, 0.0f));
    // The direction runs from the point to the translation of its observation, scaled to unit
    // length: (1, 4, 0) - (1, 1, 4) = (0, 3, -4), whose length is 5.
    const SliceFeature f(&source);
    // (0, 3, -4) / 5
    EXPECT_NEAR(f.mViewDirection(0), 0.0f, 1e-6f);
    EXPECT_NEAR(f.mViewDirection(1), 0.6f, 1e-6f);
    EXPECT_NEAR(f.mViewDirection(2), -0.8f, 1e-6f);
    EXPECT_EQ(f.getId(), 1);

    SliceFeature tracked;
    ASSERT_TRUE(tracked.init(1, makeMapPoint(2, V3(0.0f, 0.0f, 1.0f))));
    PointWithCov m{FrameId(T0, 0)};
    // With the first flag false the measurement does not raise the tracked count; the same
    // measurement with true does.
    tracked.applyNewMeasurement(m, false, false, 0.0f, nullptr);
    EXPECT_EQ(tracked.mNumTracked, 0u);
    tracked.applyNewMeasurement(m, true, false, 0.0f, nullptr);
    EXPECT_EQ(tracked.mNumTracked, 1u);
}

} // namespace
} // namespace VIO
