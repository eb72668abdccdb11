/*
 * Drives the feature mapper through the steps of a frame: addFeatures hands over in-state
 * features, preTrack culls them and predicts their pixels, getFeaturesToTrack picks a subset
 * within a budget, the test applies measurements in the tracker's place, and countTracked and
 * setupMeasurement read the outcome. The order matters, because selection and measuring work on
 * the predictions preTrack left in the features' current tracks. The fixture uses synthetic points
 * measured exactly where they are predicted, while a later test runs the mapper inside the
 * tracking core on rendered frames. The last tests check that the default factories supply this
 * mapper.
 */
#include "VIO/FeatureMapper.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"
#include "SensorFusionCoreScene.h"

#include "VIO/VIOMapping.h"

#include "AR/Common/ConfigNode.h"

#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using VIO::FeatureBase;
using VIO::FeatureBasePtrVector;
using VIO::FrameId;
using VIO::InStateFeature;
using VIO::InStateFeatureVector;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using VIO::Testing::featureAt;
using VIO::Testing::kFrameTime;

// A wall of points 2 to 3 m in front of the rig's start, seen from the
// start, and a few points far behind it; the mapper is used only through
// its interface.
class FeatureMapperTest : public ::testing::Test {
protected:
    VIO::Testing::MapFeatureWorld w;
    AR::Common::ConfigNode config;
    std::unique_ptr<VIO::IVIOMapper> mapper = std::make_unique<VIO::FeatureMapper>();
    VIO::KPI::Stats stats;
    // This list and the tasks below stay empty in the fixture's tests; they only fill the
    // arguments of getFeaturesToTrack.
    VIO::OutStateFeatureVector noOutState;
    VIO::TaskPerCameraVector tasks;

    // A fatal failure here makes gtest skip the test body, so the tests can take an initialised
    // mapper for granted.
    void SetUp() override { ASSERT_TRUE(mapper->init(w.params, w.rig, w.stateManager, config)); }

    // Ids run row by row from firstId, and depth cycles through 2.0 to 2.9 m along the diagonals.
    // In wall(100, 6, 4) the point i = 1, j = 2 has id 113, x = -0.48, y = 0.167 and z = 2.3.
    static InStateFeatureVector wall(int firstId, int nx, int ny) {
        InStateFeatureVector out;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                out.push_back(featureAt(firstId + j * nx + i,
                                        V3(-0.8f + 1.6f * float(i) / float(nx - 1), -0.5f + 1.0f * float(j) / float(ny - 1),
                                           2.0f + 0.1f * float((i + j) % 10)),
                                        V3(0, 0, 0)));
        return out;
    }
    static std::vector<int> idsOf(const FeatureBasePtrVector& list) {
        std::vector<int> ids;
        for (const FeatureBase* f : list) ids.push_back(f->getId());
        return ids;
    }
    // The tracker's work on a frame: measures the selected features at their
    // predicted pixels in camera 0 when track says so.
    void trackSelected(bool (*track)(int id)) {
        const FrameId frame(kFrameTime, 0);
        for (FeatureBase* f : mapper->getSelectedFeatures()) {
            VIO::PointWithCov m{frame};
            m.pix = f->mCurrentTrack[0].getCurrentPredictedLocationPix();
            // The tracker delivers a pixel together with its normalised coordinates, so the pixel
            // is taken back through the pinhole constants the scene projects with.
            m.cam = V2((m.pix(0) - VIO::Testing::kCx) / VIO::Testing::kFocal,
                       (m.pix(1) - VIO::Testing::kCy) / VIO::Testing::kFocal);
            m.cov(0, 0) = m.cov(1, 1) = 1e-5f;
            m.cov(0, 1) = m.cov(1, 0) = 0.0f;
            // The call is made for features that were not found as well, with a false status, so a
            // failed search is passed on too and not just left out.
            f->applyNewMeasurement(m, track(f->getId()), false, 0.0f, nullptr);
        }
    }
};

TEST_F(FeatureMapperTest, StartsWithoutFeaturesOrMeasurement) {
    EXPECT_TRUE(mapper->getFeatures().empty());
    EXPECT_TRUE(mapper->getSelectedFeatures().empty());
    // A mapper without features must still accept the whole cycle of a frame, giving zero rows and
    // an empty selection.
    EXPECT_EQ(mapper->setupMeasurement(0, V3(0, 0, 0)).dimension(), 0);
    mapper->preTrack(w.frame.pyramids, SE3Pose(), stats);
    EXPECT_TRUE(mapper->getFeaturesToTrack(InStateFeatureVector(), noOutState, 10, w.frame.pyramids, tasks, stats).empty());
}

TEST_F(FeatureMapperTest, TracksFormerInStateFeaturesFrameAfterFrame) {
    const InStateFeatureVector points = wall(100, 6, 4);
    mapper->addFeatures(points, stats);
    ASSERT_EQ(mapper->getFeatures().size(), 24u);
    // The list keeps the order of the hand-over; the checks below rely on it when they pair
    // getFeatures()[i] with points[i].
    for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(mapper->getFeatures()[i]->getId(), 100 + int(i));

    // The rig moved 0.1 m right and turned a little: world into rig.
    const SE3Pose rigInWorld(VIO::Testing::rotation(V3(0.0f, 0.03f, 0.0f)), V3(0.1f, 0.0f, 0.0f));
    // preTrack takes the transform from world to rig, which is the inverse of where the rig
    // stands.
    const SE3Pose trackingPose = rigInWorld.inverse();
    mapper->preTrack(w.frame.pyramids, trackingPose, stats);
    for (int c = 0; c < 2; ++c) {
        const SE3Pose extrinsics = c == 0 ? SE3Pose() : VIO::Testing::rightExtrinsics();
        for (uint32_t i = 0; i < 24; ++i) {
            const FeatureBase& f = *mapper->getFeatures()[i];
            const V3 pc = extrinsics * (trackingPose * points[i].get3Dlocation());
            const V2 truth = VIO::Testing::pinholePixel(pc);
            // The in-view flag must agree with the 640 by 480 image for each camera. Pixels are
            // compared only inside it, since a prediction outside the image is not used.
            const bool inImage = truth(0) >= 0 && truth(0) < 640 && truth(1) >= 0 && truth(1) < 480;
            ASSERT_EQ(f.mCurrentTrack[c].mInView, inImage) << c << " " << i;
            if (inImage) {
                EXPECT_NEAR(f.mCurrentTrack[c].getCurrentPredictedLocationPix()(0), truth(0), 2e-3f);
                EXPECT_NEAR(f.mCurrentTrack[c].getCurrentPredictedLocationPix()(1), truth(1), 2e-3f);
            }
        }
    }

    // Four in-state features in the image corners spread the choice.
    InStateFeatureVector inState;
    const V2 corners[4] = {V2(20, 20), V2(620, 20), V2(20, 460), V2(620, 460)};
    for (int k = 0; k < 4; ++k) {
        // All four have the same 3-D point; it is the predicted pixel set on the next line that
        // puts them into the corners.
        InStateFeature s = featureAt(900 + k, V3(0, 0, 2), V3(0, 0, 0));
        s.prepareTrackingNewFrame(FrameId(kFrameTime, 0), corners[k], true);
        inState.push_back(s);
    }
    // The budget of 8 is well below the 24 map features, so the mapper really has to choose.
    const FeatureBasePtrVector& selected =
        mapper->getFeaturesToTrack(inState, noOutState, 8, w.frame.pyramids, tasks, stats);
    ASSERT_EQ(selected.size(), 8u);
    EXPECT_EQ(mapper->getSelectedFeatures().size(), 8u);

    trackSelected([](int id) { return id % 2 == 0; });
    // Which ids get chosen is left open, so the expected number is counted from the selection
    // itself and not written down as a constant.
    int even = 0;
    for (const FeatureBase* f : selected) even += f->getId() % 2 == 0;
    EXPECT_EQ(mapper->countTracked(FrameId(kFrameTime, 0)), even);
    EXPECT_EQ(mapper->countTracked(w.frame.pyramids), even);
    // The filter state is moved to the pose preTrack predicted from, so that points and
    // measurements agree when the rows are formed. A tracked feature gives two rows, one per image
    // coordinate.
    w.stateManager.getState().getNavStates().Rsb = rigInWorld.rotation().matrix();
    w.stateManager.getState().getNavStates().Tsb = rigInWorld.translation();
    EXPECT_EQ(mapper->setupMeasurement(0, V3(0, 0, 0)).dimension(), 2 * even);
}

TEST_F(FeatureMapperTest, FeaturesNeverTrackedAreDroppedOnceTriedEnough) {
    mapper->addFeatures(wall(0, 4, 3), stats);
    // As large as the wall of 4 by 3, so all features are selected in each frame and their trial
    // counts rise together.
    const int budget = 12;
    // Features 0..5 are never found again; the rest always are.
    for (int frame = 0; frame < 61; ++frame) {
        mapper->preTrack(w.frame.pyramids, SE3Pose(), stats);
        ASSERT_EQ(mapper->getFeaturesToTrack(InStateFeatureVector(), noOutState, budget, w.frame.pyramids, tasks, stats).size(), 12u);
        trackSelected([](int id) { return id >= 6; });
    }
    // 61 trials each: the next hand-over removes the six with score 0.
    mapper->preTrack(w.frame.pyramids, SE3Pose(), stats);
    mapper->addFeatures(wall(50, 2, 2), stats);
    EXPECT_EQ(stats.numMapFeaturesRemovedBad, 6);
    // Twelve minus six plus four leaves ten. The survivors keep their order and stand ahead of the
    // new features.
    EXPECT_EQ(idsOf(mapper->getFeatures()), (std::vector<int>{6, 7, 8, 9, 10, 11, 50, 51, 52, 53}));
}

TEST_F(FeatureMapperTest, CullingShowsInTheFeatureListAndThePointCloud) {
    InStateFeatureVector points = wall(0, 3, 2);
    points.push_back(featureAt(40, V3(0, 0, 12), V3(0, 0, 0)));   // beyond 10 m
    // The last argument is where the point was seen from: z = 6, on the far side of the point at z
    // = 3. The rig now looks from z = 0, so its viewing direction is opposite to the recorded one.
    points.push_back(featureAt(41, V3(0, 0, 3), V3(0, 0, 6)));    // seen from behind
    mapper->addFeatures(points, stats);
    // The hand-over itself does not cull by distance or direction; both points stay listed until
    // preTrack knows the pose.
    ASSERT_EQ(mapper->getFeatures().size(), 8u);
    mapper->preTrack(w.frame.pyramids, SE3Pose(), stats);
    EXPECT_EQ(stats.numMapFeaturesRemovedFar, 1);
    EXPECT_EQ(stats.numMapFeaturesRemovedBackFace, 1);
    EXPECT_EQ(idsOf(mapper->getFeatures()), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    std::vector<tracker_6dof_mappoint> buffer(10);
    VIO::PointCloud cloud;
    // The caller owns the buffer and states its capacity. The revision is input and output: it
    // goes up by one when points are written, here from 4 to 5.
    cloud.points = buffer.data();
    cloud.maxPoints = 10;
    cloud.revision = 4;
    ASSERT_TRUE(mapper->getPointCloud(cloud));
    EXPECT_EQ(cloud.numPoints, 6u);
    EXPECT_EQ(cloud.revision, 5);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(buffer[i].id, points[i].getId());
        // Exact equality is meant: the cloud holds the world coordinates as handed over, without a
        // transform in between.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(buffer[i].translation[k], points[i].get3Dlocation()(k));
    }
}

TEST_F(FeatureMapperTest, CullingMeasuresFromWhereTheDeviceIsNotFromThePoseItself) {
    // The rig stands 9 m along z; the tracking pose maps the world into it.
    const SE3Pose rigInWorld(VIO::Testing::rotation(V3(0.0f, 0.02f, 0.0f)), V3(0.0f, 0.0f, 9.0f));
    InStateFeatureVector points;
    points.push_back(featureAt(1, V3(0, 0, 15), V3(0, 0, 9)));     // 6 m from the rig
    points.push_back(featureAt(2, V3(0, 0, -2.5f), V3(0, 0, 9)));  // 11.5 m from it
    mapper->addFeatures(points, stats);
    mapper->preTrack(w.frame.pyramids, rigInWorld.inverse(), stats);
    EXPECT_EQ(stats.numMapFeaturesRemovedFar, 1);
    // The pose's own translation is about (0, 0, -9). Taken for the rig's position it would give
    // distances of 24 m and 6.5 m and keep feature 2 instead. The number removed would still be 1,
    // so only the ids tell the two apart.
    EXPECT_EQ(idsOf(mapper->getFeatures()), (std::vector<int>{1}));
}

TEST_F(FeatureMapperTest, PointCloudTable) {
    // The count is the smaller of features and capacity. The revision moves to 1 only if at least
    // one point was written; an empty map or a capacity of zero leaves it at 0, and the call still
    // succeeds.
    const struct {
        int features;
        uint32_t capacity;
        uint32_t count;
        int revision;
    } cases[] = {{10, 3, 3, 1}, {10, 20, 10, 1}, {0, 5, 0, 0}, {4, 0, 0, 0}};
    for (const auto& c : cases) {
        // The mapper is shared by the cases, so the features of the previous one have to go first.
        mapper->reset();
        if (c.features > 0) mapper->addFeatures(wall(0, c.features, 1), stats);
        // The extra element holds the sentinel. It also keeps data() from being null at capacity
        // 0, so that case tests the capacity and not a missing buffer.
        std::vector<tracker_6dof_mappoint> buffer(c.capacity + 1);
        buffer[c.capacity].id = -77;  // nothing written past the capacity
        VIO::PointCloud cloud;
        cloud.points = buffer.data();
        cloud.maxPoints = c.capacity;
        ASSERT_TRUE(mapper->getPointCloud(cloud));
        EXPECT_EQ(cloud.numPoints, c.count) << c.features << " " << c.capacity;
        EXPECT_EQ(cloud.revision, c.revision);
        EXPECT_EQ(buffer[c.capacity].id, -77);
    }
    AR::Common::Testing::LogCapture log;
    // Room for points is announced but no buffer is given. Unlike an empty cloud this is a
    // failure: the call returns false, sets the count to zero and logs once.
    VIO::PointCloud noBuffer;
    noBuffer.maxPoints = 5;
    EXPECT_FALSE(mapper->getPointCloud(noBuffer));
    EXPECT_EQ(noBuffer.numPoints, 0u);
    EXPECT_EQ(log.count("FeatureMapper::getPointCloud() - no point buffer for 5 points"), 1u);
}

TEST_F(FeatureMapperTest, HasNoMapRelocalisationOrAnchors) {
    mapper->addFeatures(wall(0, 3, 2), stats);
    const SE3Pose given(VIO::Testing::rotation(V3(0.1f, 0.2f, 0.3f)), V3(1, 2, 3));
    // relocate takes the pose by reference. With no map to search it returns 0 and must hand the
    // pose back unchanged to the last bit.
    SE3Pose pose = given;
    EXPECT_EQ(mapper->relocate(w.frame.pyramids, pose), 0u);
    EXPECT_EQ(pose.translation(), given.translation());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(pose.rotation().matrix()(i, j), given.rotation().matrix()(i, j));
    EXPECT_FALSE(mapper->isSourceMapInitialized());
    EXPECT_EQ(mapper->addAnchor(given), AR::Common::UUID::nilUUID);
    EXPECT_FALSE(mapper->removeAnchor(AR::Common::UUID::nilUUID));
    EXPECT_TRUE(mapper->getAnchorData().empty());
    EXPECT_EQ(mapper->getTrackedMapPointIdsPerImage(FrameId(kFrameTime, 0)).size(), 0u);
    // A frame that was never processed is a valid question too and gets an empty list.
    EXPECT_EQ(mapper->getTrackedMapPointIdsPerImage(FrameId(-1, 1)).size(), 0u);
    // The inertial and post-track calls leave the features as they were.
    mapper->addIMUMeasurements(AR::Common::SensorMeasurement<float>(), AR::Common::SensorMeasurement<float>());
    mapper->resetIMUPreintegrator();
    EXPECT_EQ(mapper->getFeatures().size(), 6u);
}

TEST_F(FeatureMapperTest, ResetEmptiesTheFeatureList) {
    mapper->addFeatures(wall(0, 3, 2), stats);
    ASSERT_EQ(mapper->getFeatures().size(), 6u);
    mapper->reset();
    EXPECT_TRUE(mapper->getFeatures().empty());
    // The measurement has to be empty along with the list, as features it still pointed to would
    // be gone.
    EXPECT_EQ(mapper->setupMeasurement(0, V3(0, 0, 0)).dimension(), 0);
}


// In the tracker: the bootstrap's features, handed over as map features, are
// predicted at the filter's pose, picked within the budget the in-state
// features leave, tracked in the next rendered frame and counted.
TEST(FeatureMapperInCore, MapFeaturesAreTrackedInTheNextFrame) {
    VIO::Testing::CoreScene s;
    ASSERT_TRUE(s.bootstrap());
    using Access = VIO::Testing::Access;
    auto owned = std::make_unique<VIO::FeatureMapper>();
    // Ownership moves to the core below, but the object stays where it is, so this reference
    // remains good for as long as the core keeps the mapper.
    VIO::FeatureMapper& mapper = *owned;
    AR::Common::ConfigNode none;
    // The mapper gets the core's own parameters, cameras and state manager, so its predictions
    // follow the pose the filter estimates.
    ASSERT_TRUE(mapper.init(Access::parameters(*s.core), Access::cameras(*s.core), Access::stateManager(*s.core), none));
    Access::mapper(*s.core) = std::move(owned);
    // A first frame places the in-state features in the world; they become the map.
    int tracked = -1;
    s.feedImu(0.033);
    s.frame(VIO::Testing::TrackingScene::bodyPose(0, 0, 0));
    Access::updateInstateFeatures(*s.core, tracked);
    VIO::KPI::Stats stats;
    // This refers to the core's live list and is no snapshot: after the second frame it holds that
    // frame's tracks, which the pixel comparison below needs.
    const InStateFeatureVector& inState = Access::inState(*s.core).features();
    ASSERT_GT(inState.size(), 10u);
    mapper.addFeatures(inState, stats);
    const uint32_t numMap = mapper.getFeatures().size();
    ASSERT_EQ(numMap, inState.size());

    // The same sequence of IMU data, frame and in-state update as above, now with a map in place
    // to predict, select and track.
    s.feedImu(0.033);
    s.frame(VIO::Testing::TrackingScene::bodyPose(0, 0, 0));
    Access::updateInstateFeatures(*s.core, tracked);
    const int budget = Access::parameters(*s.core).MappingCfg.maxFeaturesToTrack - int(inState.size());
    ASSERT_GT(budget, 0);
    const int selected = int(mapper.getSelectedFeatures().size());
    EXPECT_EQ(selected, std::min(budget, int(numMap)));
    EXPECT_EQ(Access::numMapFeaturesSelectedForTracking(*s.core), selected);
    const FrameId frame(s.t, 0);
    // Some features may be lost in a rendered frame, so three quarters suffice: of 20 selected, 15
    // must be tracked.
    EXPECT_GE(mapper.countTracked(frame), selected * 3 / 4);
    // Each map feature is the copy of an in-state feature: both must be found
    // on the same spot of the wall (its texture repeats every 0.1 m, so a bad
    // prediction ends on another junction).
    int compared = 0;
    for (const FeatureBase* f : mapper.getSelectedFeatures()) {
        // Only pairs found in this very frame are compared; a status from an earlier frame would
        // compare stale pixels.
        if (!f->mCurrentTrack[0].getTrackStatus(frame)) continue;
        for (const InStateFeature& s0 : inState) {
            if (s0.getId() != f->getId() || !s0.mCurrentTrack[0].getTrackStatus(frame)) continue;
            const V2 d = f->mCurrentTrack[0].getCurrentMeasurement().pix - s0.mCurrentTrack[0].getCurrentMeasurement().pix;
            EXPECT_LT(std::sqrt(d(0) * d(0) + d(1) * d(1)), 1.0f) << f->getId();
            ++compared;
        }
    }
    // Keeps the loop above from passing without having compared anything.
    EXPECT_GE(compared, selected / 2);
    // One frame has been tracked since the hand-over, so a feature can have been tried once at
    // most.
    for (const VIO::MapFeature& f : mapper.getMapFeatureManager().getMapFeatures())
        EXPECT_LE(f.mNumTrials, 1u);
}


TEST(FeatureMapperFactory, IsTheDefaultForMappingWithoutAMap) {
    const VIO::MappingFactories factories = VIO::defaultMappingFactories();
    ASSERT_TRUE(bool(factories.featureMapper));
    const std::unique_ptr<VIO::IVIOMapper> mapper = factories.featureMapper();
    // The factory returns the interface, so the cast is what shows which mapper was built.
    EXPECT_NE(dynamic_cast<VIO::FeatureMapper*>(mapper.get()), nullptr);
}


TEST(FeatureMapperFactory, TheTrackerMapsWithItWhenMappingIsOn) {
    // The factories are global to the process. They are saved here and put back at the end to keep
    // other tests unaffected; the checks between are EXPECTs, so a failing one does not skip the
    // restoring line.
    const VIO::MappingFactories saved = VIO::getMappingFactories();
    VIO::setMappingFactories(VIO::defaultMappingFactories());
    {
        // The factories must be in place before the scene is built, because the tracker creates
        // its mapper while it initialises. The inner block ends the scene's life before the old
        // factories return.
        VIO::Testing::CoreScene s("<Mapping enabled=\"true\"/>");
        EXPECT_TRUE(s.initialised);
        EXPECT_NE(dynamic_cast<VIO::FeatureMapper*>(VIO::Testing::Access::mapper(*s.core).get()), nullptr);
    }
    VIO::setMappingFactories(saved);
}

} // namespace
