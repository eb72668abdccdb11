/*
 * Exercises the manager that keeps in-state features beside the filter state: which ones it drops,
 * which it marks as poorly spread, and how it tracks them and turns them into measurements. Its
 * list and the features in the state vector correspond by index, so the tests fill both in the
 * same order and check that they shrink together. The removal tests use hand-set features. The
 * later ones render a synthetic scene, and the full run keeps the frame order: predict, remove,
 * track, then for each camera set up the measurement, update the filter and take back the result.
 */
#include "VIO/InStateFeatureManager.h"

#include "LogCapture.h"

#include "AR/SceneGen/Rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::InStateFeature;
using VIO::InStateFeatureManager;
using VIO::SensorFusionParameters;
using VIO::V2;
using VIO::V3;

// How one test feature looks to the removal checks.
struct FeatureSetup {
    // Read as log depth or, when inverse is set, as inverse depth: 0.7 is exp(0.7) = 2.01 m in the
    // first case, and the 0.05 used in a case below is 20 m in the second.
    float depthParam = 0.7f;  // log depth 2 m
    bool inverse = false;
    float weight = 1.0f;
    double age = 0.0;
    bool inView = true;
    bool clipped = false;
    V2 lastPix{320, 240};
    int anchor = 0;
    float depthVar = 0.01f;
    int framesMeasured = 5;
    float covTrace = 2e-5f;
    bool mapped = false;
};

// Builds a state and a manager whose features match index by index, feature i getting the id 100 +
// i. mgr is handed sm, rig and the address of params, so these are declared before it and are
// destroyed after it; keep that order.
struct Manager {
    SensorFusionParameters params;
    VIO::StateManager sm;
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    std::unique_ptr<InStateFeatureManager> mgr;
    VIO::ResetState reset;

    explicit Manager(const std::vector<FeatureSetup>& setups, const SensorFusionParameters& p = SensorFusionParameters())
        : params(p) {
        EXPECT_TRUE(AR::SceneGen::makeRig(AR::SceneGen::RigConfig(), rig));
        mgr = std::make_unique<InStateFeatureManager>(sm, rig);
        mgr->init(&params, nullptr);
        VIO::State& s = sm.getState();
        s.init(params);
        s.addSlidingWindowItem();
        for (size_t i = 0; i < setups.size(); ++i) {
            const FeatureSetup& k = setups[i];
            s.addFeature(V3(0.01f * float(i), -0.02f, k.depthParam));
            InStateFeature f;
            f.mId = 100 + int(i);
            f.mIsInverseDepth = k.inverse;
            f.mRobustWeight = k.weight;
            f.mTimeSinceMeasured = k.age;
            f.mAnchorPoseIdx = k.anchor;
            f.mNumFramesMeasured = k.framesMeasured;
            f.mSpatialFrame3Dlocation = V3(0.1f * float(i), 0.0f, 2.0f);
            f.setMapped(k.mapped);
            f.mCurrentTrack.mTracks.resize(2);
            for (int c = 0; c < 2; ++c) {
                auto& t = f.mCurrentTrack[c];
                t.mInView = k.inView;
                t.mClipped = k.clipped && c == 0;
                t.mLastMeasuredLocationPix = k.lastPix;
                t.mCurrentMeasurement.cov = AR::Math::Matrix<float, 2, 2>(k.covTrace / 2, 0, 0, k.covTrace / 2);
            }
            mgr->features().push_back(f);
        }
        // Has to follow the loop above, because s.size() grows with each feature. There is one
        // variance per state element: after the navigation states come 6 for the single window
        // pose, then 3 per feature, the third being its depth. For feature 1 that is
        // navStateSize() + 6 + 3 + 2 = navStateSize() + 11.
        std::vector<float> var(size_t(s.size()), 0.01f);
        for (size_t i = 0; i < setups.size(); ++i)
            var[size_t(s.getOffsets().navStateSize() + 6 + 3 * int(i) + 2)] = setups[i].depthVar;
        s.setErrorCovarMatrix(var);
    }

    // The ids left after one removal pass.
    std::vector<int> remove(VIO::InStateFeatureVector* deleted = nullptr) {
        VIO::InStateFeatureVector out;
        // With the identity as camera pose, a feature's spatial location is also its location seen
        // from the camera, which the tests on features behind it or off its axis rely on.
        mgr->removeOldFeatures(reset, VIO::SE3Pose(), out);
        if (deleted)
            *deleted = out;
        std::vector<int> ids;
        for (const InStateFeature& f : mgr->features()) ids.push_back(f.getId());
        return ids;
    }
};

std::vector<int> ids(std::initializer_list<int> l) { return std::vector<int>(l); }

TEST(InStateFeatureRemoval, EachReasonOnItsOwn) {
    const float minLogDepth = -4.6051702f;
    struct Case {
        const char* what;
        FeatureSetup setup;
        bool removed;
    } cases[] = {
        {"fresh", FeatureSetup{}, false},
        {"age equals the maximum", [] { FeatureSetup s; s.age = 0.5; return s; }(), true},
        {"age just below", [] { FeatureSetup s; s.age = 0.49; return s; }(), false},
        {"in view of no camera", [] { FeatureSetup s; s.inView = false; return s; }(), true},
        {"log depth below 1 cm", [=] { FeatureSetup s; s.depthParam = minLogDepth - 1e-3f; return s; }(), true},
        {"log depth at 1 cm", [=] { FeatureSetup s; s.depthParam = minLogDepth + 1e-4f; return s; }(), false},
        {"robust weight above 30", [] { FeatureSetup s; s.weight = 30.5f; return s; }(), true},
        {"robust weight 30", [] { FeatureSetup s; s.weight = 30.0f; return s; }(), false},
        {"negative inverse depth in view", [] { FeatureSetup s; s.inverse = true; s.depthParam = -0.1f; return s; }(), true},
        // sqrt(v) / rho^2 = 0.5 / 0.0025 = 200 m: not above.
        {"inverse depth std 200 m", [] { FeatureSetup s; s.inverse = true; s.depthParam = 0.05f; s.depthVar = 0.25f; return s; }(), false},
        {"inverse depth std above 200 m", [] { FeatureSetup s; s.inverse = true; s.depthParam = 0.05f; s.depthVar = 0.26f; return s; }(), true},
    };
    for (const Case& k : cases) {
        // The feature under test sits between two that must stay, so the surviving ids also show
        // that the right slot was cut. In the last case sqrt(0.26) / 0.0025 is about 204 m, just
        // past the limit.
        Manager m({FeatureSetup{}, k.setup, FeatureSetup{}});
        EXPECT_EQ(m.remove(), k.removed ? ids({100, 102}) : ids({100, 101, 102})) << k.what;
        EXPECT_EQ(m.sm.getState().numFeatures(), int(m.mgr->features().size())) << k.what;
    }
}

TEST(InStateFeatureRemoval, StateVectorAndMeasurementsShrinkInOrder) {
    FeatureSetup old;
    old.age = 1.0;
    Manager m({FeatureSetup{}, old, FeatureSetup{}, old, FeatureSetup{}});
    // Copied before the removal, because indexes shift with it. The x values are 0.01 times the
    // first index, here 0.02 and 0.04, so they identify the features in their new slots 1 and 2.
    const V3 f2 = m.sm.getState().getFeature(2), f4 = m.sm.getState().getFeature(4);
    m.remove();
    ASSERT_EQ(m.sm.getState().numFeatures(), 3);
    EXPECT_EQ(m.sm.getState().getFeature(1)(0), f2(0));
    EXPECT_EQ(m.sm.getState().getFeature(2)(0), f4(0));
    EXPECT_EQ(m.mgr->features()[1].getId(), 102);
    EXPECT_EQ(m.mgr->features()[2].getId(), 104);
}

TEST(InStateFeatureRemoval, RemovedFeaturesReportedOnlyWithAnchorLocationAndUnmapped) {
    FeatureSetup a, b, c;
    a.age = b.age = c.age = 1.0;
    b.anchor = -1;
    c.mapped = true;
    SensorFusionParameters p;
    p.MappingCfg.flagMappedFeatures = true;
    Manager m({a, b, c, FeatureSetup{}}, p);
    // The first three are all too old and go, but only the first is handed out: the second has
    // anchor -1 and the third is already mapped.
    VIO::InStateFeatureVector deleted;
    EXPECT_EQ(m.remove(&deleted), ids({103}));
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].getId(), 100);
}

TEST(InStateFeatureRemoval, OutOfViewUnderTheKeepPolicy) {
    SensorFusionParameters p;
    p.Features.noRemIfOutOfView = true;
    p.Features.maxInStateMeasure = 16;
    std::vector<FeatureSetup> setups(6);
    for (int i = 0; i < 4; ++i) {
        setups[size_t(i)].inView = false;
        setups[size_t(i)].framesMeasured = 10 + i;
    }
    {
        Manager m(setups, p);
        EXPECT_EQ(m.remove(), ids({100, 101, 102, 103, 104, 105})) << "four may stay unmeasured";
    }
    // A fifth feature out of view is one too many, so one has to go. The other four weigh from 10
    // * 10 = 100 to 10 * 13 = 130.
    setups[4].inView = false;
    setups[4].framesMeasured = 3;  // the smallest weight: 10 * 3
    {
        Manager m(setups, p);
        EXPECT_EQ(m.remove(), ids({100, 101, 102, 103, 105}));
    }
    // Clipped counts as out of view too; method 1 removes the one behind the camera first.
    p.Features.oovFeatureRemovalMethod = 1;
    // Feature 4 now has the most frames, so ranking by frames would pick feature 0 with its 10;
    // losing 103 instead shows that method 1 goes by direction. Feature 2 is in view but clipped
    // in camera 0. If it did not count, four would be out of view and nothing would be removed.
    setups[4].framesMeasured = 30;
    setups[2].clipped = true;
    setups[2].inView = true;
    setups[1].inView = false;
    Manager m(setups, p);
    m.mgr->features()[3].mSpatialFrame3Dlocation = V3(0.0f, 0.0f, -2.0f);
    EXPECT_EQ(m.remove(), ids({100, 101, 102, 104, 105}));
}

// A feature whose direction cannot be told (no 3-D location: 0/0) sorts
// first, and the ranking of the others stays a proper ascending order.
TEST(InStateFeatureRemoval, OutOfViewDirectionThatIsNotANumberGoesFirst) {
    SensorFusionParameters p;
    p.Features.noRemIfOutOfView = true;
    p.Features.maxInStateMeasure = 16;
    p.Features.oovFeatureRemovalMethod = 1;
    std::vector<FeatureSetup> setups(20);
    for (FeatureSetup& k : setups) k.inView = false;
    // Locations lie at x = 0.1 * i and z = 2, so the angle off the axis grows with the index and
    // the lowest four directed features stay: 100, 101, 103 and 104 when feature 2 is undirected.
    // A NaN compares false with everything, which breaks the strict ordering a sort needs, and its
    // place in the list could then change the result.
    for (int undirected : {0, 2, 9, 17}) {
        Manager m(setups, p);
        m.mgr->features()[uint32_t(undirected)].mSpatialFrame3Dlocation = V3(0.0f, 0.0f, 0.0f);  // the camera centre
        LogCapture log;
        // 16 of the 20 go: the undirected one and the 15 farthest off the axis.
        std::vector<int> kept;
        for (int i = 0; kept.size() < 4; ++i)
            if (i != undirected)
                kept.push_back(100 + i);
        EXPECT_EQ(m.remove(), kept) << undirected;
    }
}

TEST(InStateFeatureRemoval, PoorlyDistributedInAFullState) {
    SensorFusionParameters p;
    p.Features.removePoorlyDistributedInStateFeatures = true;
    std::vector<FeatureSetup> setups(20);
    // The points are the centres of 160 x 160 pixel cells, 4 columns by 3 rows. (i % 12) / 3 picks
    // the column and (i % 12) % 3 the row, so feature 7 lands at (400, 240).
    for (int i = 0; i < 20; ++i) {
        // One feature in each of 15 other cells, five in cell (0, 0).
        setups[size_t(i)].lastPix = V2(80.0f + 160.0f * float((i % 12) / 3), 80.0f + 160.0f * float((i % 12) % 3));
        // The trace falls from 2e-4 for feature 0 to 1e-5 for feature 19, so no two tie. In the
        // crowded cell 0 and 12 have the largest ones and stay.
        setups[size_t(i)].covTrace = 1e-5f * float(20 - i);
    }
    for (int i : {12, 13, 14, 15, 16}) setups[size_t(i)].lastPix = V2(30, 30);
    for (int i : {0}) setups[size_t(i)].lastPix = V2(35, 35);  // cell (0,0) holds six with feature 0
    setups[14].age = 0.1;  // unmeasured for a while: taken first
    // Remove the other features' cell collisions: 17..19 go to the right-hand column.
    for (int i : {17, 18, 19}) setups[size_t(i)].lastPix = V2(600, 80.0f + 160.0f * float(i - 17));
    // Features 17 to 19 share their cells with 9, 10 and 11. That makes two in each, which is the
    // fair share, so nothing is marked there.
    Manager m(setups, p);
    VIO::InstateFeatBoolVector poor;
    m.mgr->determinePoorlyDistributedFeat(poor);
    std::vector<int> marked;
    for (uint32_t i = 0; i < poor.size(); ++i)
        if (poor[i])
            marked.push_back(int(i));
    // Cell (0, 0): features 0, 12..16 (six, fair share 2): 14 first, then the smallest traces 16, 15, 13.
    EXPECT_EQ(marked, std::vector<int>({13, 14, 15, 16}));
    // Not full: nothing is poorly distributed.
    setups.pop_back();
    // One feature fewer than before. poor still carries the four marks from the full state, so the
    // call has to replace them and cannot just return.
    Manager notFull(setups, p);
    notFull.mgr->determinePoorlyDistributedFeat(poor);
    for (bool b : poor) EXPECT_FALSE(b);
}

TEST(InStateFeatureRemoval, PercentGoodAndDeleteById) {
    std::vector<FeatureSetup> setups(14);
    setups[12].weight = setups[13].weight = 1.5f;
    Manager m(setups);
    m.remove();
    // Twelve features weigh 1 and count as good. 0.6 is 12 / 20, so the share is taken of 20 and
    // not of the 14 present.
    EXPECT_FLOAT_EQ(m.reset.percGoodFeatures, 0.6f);
    AR::Common::Vector<int> none;
    // Deletion goes by id, not by index: 7 is a valid index here but no feature's id, so nothing
    // may change.
    none.push_back(7);
    m.mgr->deleteFeatures(none);
    EXPECT_EQ(m.mgr->features().size(), 14u);
    AR::Common::Vector<int> some;
    some.push_back(101);
    some.push_back(113);
    m.mgr->deleteFeatures(some);
    ASSERT_EQ(m.mgr->features().size(), 12u);
    EXPECT_EQ(m.sm.getState().numFeatures(), 12);
    EXPECT_EQ(m.mgr->features()[1].getId(), 102);
}

TEST(InStateFeatureRemoval, BadFeatureCountsAreLoggedAtTheEnd) {
    // The capture encloses the block so that it also catches what is logged while the Manager is
    // destroyed at the closing brace.
    LogCapture log;
    {
        FeatureSetup far;
        far.weight = 40.0f;
        Manager m({FeatureSetup{}, far});
        m.remove();
        EXPECT_EQ(m.mgr->badFeatureCounts().numHighRobustWeight, 1);
    }
    EXPECT_TRUE(log.contains("Bad features removed: 1 (numBadDepth=0 numTooClose=0 numBadDepthSD=0 numHighRobustWeight=1)"));
    EXPECT_TRUE(log.contains("Robust weights: 1 of 2 have weight > 1 (50.00 percent)"));
}

} // namespace

// ---------------------------------------------------------------------------
// End to end on the synthetic wall.

#include "VIO/EkfManager.h"

#include "TrackingScene.h"

namespace {

using VIO::Testing::RenderedFrame;
using VIO::Testing::TrackingScene;

TEST(InStateFeatureManager, PredictTrackAndUpdateBringTheStateTowardTheTruth) {
    VIO::Testing::VectorUnits units;
    TrackingScene scene;
    const auto key = TrackingScene::bodyPose(0, 0, 0);
    const auto now = TrackingScene::bodyPose(0.04, -0.02, 0.05, 0.01, -0.02, 0.005);
    RenderedFrame keyFrame, nowFrame;
    scene.render(key, 1000, keyFrame);
    scene.render(now, 2000, nowFrame);
    for (bool concurrency : {false, true}) {

        SensorFusionParameters params;
        params.Tracker.useConcurrency = concurrency;
        VIO::StateManager sm;
        VIO::EkfManager ekf(sm);
        ekf.setParameters(&params, &scene.rig);
        VIO::ResetState rs;
        rs.init(&params);
        // The body 3.7 cm off its true position.
        const V3 truth(0.04f, -0.02f, 0.05f), error(0.03f, -0.02f, 0.01f);
        // The rotation starts at the truth and the position is off by sqrt(0.0009 + 0.0004 +
        // 0.0001) = 0.037 m, so the position is what the updates have to correct.
        const VIO::SE3Pose trueBody(now);
        ekf.initFromRelocatedPose(2000, V3(truth(0) + error(0), truth(1) + error(1), truth(2) + error(2)),
                                  trueBody.rotation().matrix(), rs, false);
        // The estimate's camera-to-body transform: cam0 5 cm to the body's left.
        sm.getState().getNavStates().Tbc = V3(-0.05f, 0.0f, 0.0f);

        InStateFeatureManager mgr(sm, scene.rig);
        mgr.init(&params, nullptr);
        const std::vector<V3> points = scene.junctions(key, 20);
        ASSERT_GE(points.size(), 15u);
        const VIO::SE3Pose keyCam = scene.cameraPose(key, 0);
        for (size_t i = 0; i < points.size(); ++i) {
            // Anchored on the reference pose (the identity body): its camera-0 frame.
            const V3 pa = keyCam * points[i];
            VIO::PointWithCov m{keyFrame.pyramids.mImgPyrVector[0]->getFrameId()};
            m.pix = scene.truePixel(key, 0, points[i]);
            ASSERT_TRUE(scene.rig[0].getIntrinsics().tryPixel2ideal(m.pix, m.cam));
            m.cov = AR::Math::Matrix<float, 2, 2>(1e-5f, 0, 0, 1e-5f);
            InStateFeature f;
            ASSERT_TRUE(f.init(m, keyFrame.pyramids, keyCam, keyCam.inverse(), -1, int(i), 
                               pa(2) >= params.robust.depthParamThreshold, 50, 0.5f, nullptr));
            // x / z, y / z and z come from the scene geometry, so the features start out right and
            // the body position carries the error. The state and the manager are extended in
            // pairs; adding to just one would shift the indexes against each other.
            sm.appendNewFeature(V3(pa(0) / pa(2), pa(1) / pa(2), pa(2)), 0.05f, m.cov);
            mgr.features().push_back(f);
        }
        ASSERT_EQ(sm.getState().numFeatures(), int(mgr.features().size()));

        VIO::KPI::Stats stats;
        rs.mResetRotation = VIO::M3x3(AR::Math::IdentityMatrix(3));
        rs.mResetPosition = V3(0, 0, 0);
        mgr.predictFeatureLocations(nowFrame.pyramids, rs, stats);
        VIO::InStateFeatureVector deleted;
        const VIO::State& st = sm.getState();
        const VIO::SE3Pose estBody(AR::Math::SO3<float>(st.getNavStates().Rsb), st.getNavStates().Tsb);
        const VIO::SE3Pose bodyToCam0(AR::Math::SO3<float>(), st.getNavStates().Tbc);
        // Inverting the camera pose gives the world to camera 0 transform that trackFeatures is
        // passed. removeOldFeatures is passed the camera pose itself, hence the second inverse
        // below.
        const VIO::SE3Pose rigPose = (estBody * bodyToCam0).inverse();
        // Comes after the prediction, which settles in which cameras a feature is in view; one in
        // view of no camera would be dropped here. All are expected to stay.
        mgr.removeOldFeatures(rs, rigPose.inverse(), deleted);
        ASSERT_EQ(mgr.features().size(), points.size());
        const int tracked = mgr.trackFeatures(rigPose, nowFrame.pyramids, VIO::TaskPerCameraVector(), 0.033f, stats);
        EXPECT_GE(tracked, int(points.size()) * 8 / 10);
        EXPECT_EQ(stats.numISFeaturesMatching, tracked);

        for (int c = 0; c < 2; ++c) {
            const VIO::FrameId id = nowFrame.pyramids.mImgPyrVector[uint32_t(c)]->getFrameId();
            // Works on one camera at a time, so camera 1 is set up from the state that camera 0
            // has already corrected. Each tracked feature adds two rows, one per image coordinate,
            // hence 2 * countTracked. The result is taken back before the next camera is set up.
            VIO::InStateFeatureMeasurement& meas =
                mgr.setupMeasurementForCamera(scene.rig, sm.getState(), VIO::SE3Pose(), id, V3(0, 0, 0));
            ASSERT_EQ(meas.dimension(), 2 * mgr.countTracked(id));
            VIO::IMeasurement* list[1] = {&meas};
            ASSERT_TRUE(ekf.newMeasurementsUpdate(AR::Common::ArrayView<VIO::IMeasurement*>(list, 1)));
            mgr.updateFromLastMesurement(c);
        }
        const V3& est = sm.getState().getNavStates().Tsb;
        const float before = std::sqrt(error(0) * error(0) + error(1) * error(1) + error(2) * error(2));
        const float after = std::sqrt((est(0) - truth(0)) * (est(0) - truth(0)) + (est(1) - truth(1)) * (est(1) - truth(1)) +
                                      (est(2) - truth(2)) * (est(2) - truth(2)));
        // With 0.037 m before, the two updates together must leave less than about 0.011 m.
        EXPECT_LT(after, 0.3f * before) << "concurrency " << concurrency;
        EXPECT_EQ(sm.getState().numFeatures(), int(mgr.features().size()));
        int weighted = 0;
        for (const InStateFeature& f : mgr.features()) weighted += f.mRobustWeight >= 1.0f;
        EXPECT_EQ(weighted, tracked);
    }
}

TEST(InStateFeatureManager, EmptyAndMissingCamera) {
    TrackingScene scene;
    RenderedFrame leftOnly;
    scene.render(TrackingScene::bodyPose(0, 0, 0), 1000, leftOnly, 1);
    SensorFusionParameters params;
    VIO::StateManager sm;
    sm.getState().init(params);
    InStateFeatureManager mgr(sm, scene.rig);
    mgr.init(&params, nullptr);
    VIO::KPI::Stats stats;
    // A marker value: with no features the call returns 0 and must leave the statistics untouched.
    stats.numISFeatures = 77;
    EXPECT_EQ(mgr.trackFeatures(VIO::SE3Pose(), leftOnly.pyramids, VIO::TaskPerCameraVector(), 0.033f, stats), 0);
    EXPECT_EQ(stats.numISFeatures, 77);

    InStateFeature f;
    f.mCurrentTrack.mTracks.resize(2);
    // Camera 1 starts out marked as in view, so the false expected below has to come from the
    // prediction, which finds no image for that camera.
    f.mCurrentTrack[1].mInView = true;
    mgr.features().push_back(f);
    sm.getState().addFeature(V3(0, 0, 0.7f));
    VIO::ImgPyramids both;
    both.setup(2);
    both.mImgPyrVector[0] = leftOnly.pyramids.mImgPyrVector[0];
    VIO::ResetState rs;
    mgr.predictFeatureLocations(both, rs, stats);
    EXPECT_FALSE(mgr.features()[0].mCurrentTrack[1].mInView);
    EXPECT_EQ(mgr.features()[0].mCurrentTrack[1].mPredictedLocationPix(0), -1.0f);
    EXPECT_EQ(mgr.countTracked(VIO::FrameId(1000, 0)), 0);
}

} // namespace

namespace {

TEST(InStateFeatureManager, MapFeaturesBeyondTheTrackerCapacity) {
    TrackingScene scene;
    RenderedFrame frame;
    scene.render(TrackingScene::bodyPose(0, 0, 0), 1000, frame, 1);
    SensorFusionParameters params;
    params.Tracker.useConcurrency = false;
    VIO::StateManager sm;
    sm.getState().init(params);
    InStateFeatureManager mgr(sm, scene.rig);
    mgr.init(&params, nullptr);
    // Sized once and not grown afterwards, because five and mapPtrs hold addresses of its
    // elements.
    std::vector<InStateFeature> map(383);
    VIO::FeatureBasePtrVector mapPtrs;
    for (InStateFeature& f : map) mapPtrs.push_back(&f);
    VIO::KPI::Stats stats;
    // No in-state features: the map features are tracked, the count is of in-state ones.
    VIO::FeatureBasePtrVector five;
    for (int i = 0; i < 5; ++i) five.push_back(&map[size_t(i)]);
    EXPECT_EQ(mgr.trackWithMapFeatures(five, VIO::SE3Pose(), frame.pyramids, VIO::TaskPerCameraVector(), 0.033f, stats),
              0);
    EXPECT_EQ(mgr.tracker()->featureStats(0).size(), 5u);
    // 18 in-state and 383 map features make 401, one more than the 400 the tracker takes. The
    // excess is reported and tracking goes on with 400.
    for (int i = 0; i < 18; ++i) {
        mgr.features().push_back(InStateFeature());
        sm.getState().addFeature(V3(0, 0, 0.7f));
    }
    LogCapture log;
    mgr.trackWithMapFeatures(mapPtrs, VIO::SE3Pose(), frame.pyramids, VIO::TaskPerCameraVector(), 0.033f, stats);
    EXPECT_TRUE(log.contains("mInStateFeatures.size() + mapFeatures.size() <= features.capacity()"));
    EXPECT_EQ(mgr.tracker()->featureStats(0).size(), 400u);
}

} // namespace
