// Placing map points anew from their observation rays after a loop closing.
#include "SourceMapFixtures.h"

#include "SLAM/Mapper/LoopCloser.h"

#include <gtest/gtest.h>

#include <cmath>

namespace SLAM {
namespace Mapper {
namespace {

using namespace Testing;

struct RayMap {
    Config_Vesk config;
    MapPtr map{SourceMap::create(config, nullptr)};
    CameraVectorPtr rig = stereoRig(400.f);
    std::vector<SourceKeyframe::Ptr> k;

    // Keyframes along x, all looking along +z.
    explicit RayMap(std::vector<float> xs = {-0.5f, 0.f, 0.6f}) {
        map->initCameras(rig);
        for (size_t i = 0; i < xs.size(); ++i) {
            KeyframeRecipe s;
            s.uid = static_cast<unsigned short>(i);
            s.cameraToWorld = poseAt(xs[i], 0.f, 0.f);
            s.camera = keyframeCamera(rig, 0);
            k.push_back(addKeyframe(*map, s));
        }
    }
};

using List = LoopCloser::ObservationList;

TEST(Triangulation, KnownPointFromExactRays) {
    RayMap m;
    const AR::Math::Vec3F truth(0.3f, -0.2f, 4.f);
    List valid, valid2, invalid;
    LoopCloser::Vec3List origins, directions;
    LoopCloser::FloatList weights;
    auto q = addPoint(*m.map, truth);
    for (auto& k : m.k) observe(*k, *q);
    AR::Math::Vec3F x(0.f, 0.f, 0.f);
    ASSERT_TRUE(LoopCloser::triangulateValidObservations(q->getObservations(), valid, invalid, m.map->getKeyframeSet(),
                                                         x, origins, directions, weights));
    EXPECT_LT(AR::Math::length(x - truth), 1e-4f);
    EXPECT_EQ(valid.size(), 3u);
    EXPECT_EQ(weights.size(), 3u);
    origins.clear(), directions.clear(), weights.clear();
    ASSERT_TRUE(LoopCloser::triangulateValidObservations(valid, valid2, invalid, m.map->getKeyframeSet(), x, origins,
                                                         directions, weights));
    EXPECT_LT(AR::Math::length(x - truth), 1e-4f);
    EXPECT_NEAR(weights[0], 0.25f, 1e-5f); // 1/depth
    EXPECT_TRUE(invalid.empty());
}

TEST(Triangulation, TooFewRaysMissingKeyframesAndOutliers) {
    RayMap m;
    auto p = addPoint(*m.map, AR::Math::Vec3F(0.1f, 0.1f, 3.f));
    observe(*m.k[0], *p);
    observe(*m.k[1], *p);
    observe(*m.k[2], *p);
    // One outlier observation, one of a removed keyframe, one valid: too few rays.
    for (const auto* o : p->getObservations())
        if (o->getKeyframeId() == m.k[0]->getId()) p->setObservationInlier(o->id, false);
    m.map->getKeyframeSet().removeKeyframe(m.k[1]->getId());
    List valid, invalid;
    LoopCloser::Vec3List origins, directions;
    LoopCloser::FloatList weights;
    AR::Math::Vec3F x(9.f, 9.f, 9.f);
    EXPECT_FALSE(LoopCloser::triangulateValidObservations(p->getObservations(), valid, invalid,
                                                          m.map->getKeyframeSet(), x, origins, directions, weights));
    EXPECT_EQ(x[0], 9.f);
    EXPECT_EQ(valid.size(), 1u);
    EXPECT_EQ(invalid.size(), 1u);
}

TEST(Triangulation, DepthZeroIsInvalidAndParallelRaysGiveFalse) {
    RayMap m({0.f, 1.f, 2.f});
    auto p = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
    for (auto& k : m.k) observe(*k, *p);
    List all, valid, invalid;
    for (const auto* o : p->getObservations()) all.push_back(o);
    LoopCloser::Vec3List origins, directions;
    LoopCloser::FloatList weights;
    // An estimate on the keyframes' plane z = 0: depth exactly 0 in every keyframe.
    AR::Math::Vec3F onPlane(1.f, 0.f, 0.f);
    EXPECT_FALSE(LoopCloser::triangulateValidObservations(all, valid, invalid, m.map->getKeyframeSet(), onPlane,
                                                          origins, directions, weights));
    EXPECT_EQ(invalid.size(), 3u);
    EXPECT_EQ(onPlane[0], 1.f);
    // Three parallel rays (all along +z from different origins) meet nowhere.
    auto parallel = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
    for (auto& k : m.k) {
        const ObservationId id = parallel->addObservation(k.get(), AR::Math::Vec2F(320.f, 240.f),
                                                          AR::Math::Vec2F(0.f, 0.f), 0.2f);
        (void)id;
    }
    valid.clear(), invalid.clear(), origins.clear(), directions.clear();
    AR::Math::Vec3F x(7.f, 7.f, 7.f);
    EXPECT_FALSE(LoopCloser::triangulateValidObservations(parallel->getObservations(), valid, invalid,
                                                          m.map->getKeyframeSet(), x, origins, directions, weights));
    EXPECT_EQ(x[0], 7.f);
}

TEST(Retriangulation, LonePointsMoveRigidlyOthersAreRetriangulatedOrBecomeOutliers) {
    RayMap m;
    const AR::Math::Vec3F truth(0.2f, 0.1f, 5.f);
    auto seenByAll = addPoint(*m.map, truth);
    for (auto& k : m.k) observe(*k, *seenByAll);
    auto loneNewest = addPoint(*m.map, AR::Math::Vec3F(0.6f, 0.f, 3.f));
    observe(*m.k[2], *loneNewest);
    auto loneOther = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 3.f));
    observe(*m.k[0], *loneOther);
    const Pose saved = m.k[2]->getPose();
    const AR::Math::Vec3F loneInCamera = saved * loneNewest->getPosition();
    // The correction moved the newest keyframe; the true point stays put in the world.
    m.k[2]->setPose(poseAt(0.6f, 0.1f, 0.f).inverse());
    seenByAll->position = AR::Math::Vec3F(1.f, 1.f, 7.f); // a wrong position to be replaced
    LoopCloser closer(m.config);
    LoopCloser::OldRotations rotations;
    closer.retriangulateAllMapPoints(m.map.get(), saved, rotations, m.k[2].get());
    // Observations of the seen-by-all point were made before the move of k2: it
    // lands near the truth of the first two rays and k2's ray, moved by 0.1 in y.
    EXPECT_LT(AR::Math::length(seenByAll->getPosition() - truth), 0.12f);
    EXPECT_LT(AR::Math::length(m.k[2]->getPose() * loneNewest->getPosition() - loneInCamera), 1e-5f);
    EXPECT_FALSE(loneOther->getIsValid());
    EXPECT_EQ(loneOther->getObservations().size(), 1u);
}

TEST(Retriangulation, ObservationBehindItsCameraIsRemovedFromPointAndKeyframe) {
    RayMap m({0.f, 0.5f, 1.f});
    auto p = addPoint(*m.map, AR::Math::Vec3F(0.5f, 0.f, 4.f));
    for (auto& k : m.k) observe(*k, *p);
    // Turn keyframe 2 round after its observation: the point is behind it now.
    m.k[2]->setPose(Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.f, 3.14159265f, 0.f)),
                         AR::Math::Vec3F(0.f, 0.f, 0.f)) * m.k[2]->getPose());
    LoopCloser closer(m.config);
    LoopCloser::OldRotations rotations;
    closer.retriangulateAllMapPoints(m.map.get(), m.k[0]->getPose(), rotations, m.k[0].get());
    EXPECT_TRUE(p->getIsValid());
    EXPECT_EQ(p->getObservations().size(), 2u);
    EXPECT_EQ(p->getObservationForKeyframe(m.k[2]->getId()), nullptr);
    EXPECT_EQ(m.k[2]->findObservation(p->getId().getUniqueId()), nullptr);
}

// A correction that moves every keyframe by one rigid motion G must carry every
// point to G x and turn every patch normal by G's rotation: the lone point by
// the newest keyframe's motion, the others through the nearest keyframe's old
// and new rotations.
TEST(Retriangulation, ARigidCorrectionMovesPointsAndNormalsRigidly) {
    RayMap m;
    // Turned cameras, so that old and new rotations do not commute.
    const Pose H(AR::Math::SO3<float>::exp(AR::Math::Vec3F(-0.2f, 0.15f, 0.25f)), AR::Math::Vec3F(0.1f, 0.3f, -0.2f));
    for (auto& k : m.k) k->setPose(k->getPose() * H.inverse());
    const AR::Math::Vec3F truth = H * AR::Math::Vec3F(0.2f, 0.1f, 5.f), loneTruth = H * AR::Math::Vec3F(0.6f, 0.2f, 3.f);
    const AR::Math::Vec3F normal = AR::Math::Vec3F(0.3f, -0.2f, -1.f) * (1.f / std::sqrt(1.13f));
    auto seenByAll = addPoint(*m.map, truth);
    for (auto& k : m.k) observe(*k, *seenByAll);
    auto lone = addPoint(*m.map, loneTruth);
    observe(*m.k[2], *lone);
    for (auto* p : {seenByAll.get(), lone.get()}) {
        p->patchNormal = normal;
        p->normalEstimationStatus = 5; // the normal is the patch normal
    }
    const Pose G(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.05f, -0.3f, 0.1f)), AR::Math::Vec3F(0.4f, -0.1f, 0.2f));
    LoopCloser::OldRotations rotations;
    const Pose saved = m.k[2]->getPose();
    for (auto& k : m.k) {
        rotations.insert({k->getId().getUniqueId().get(), k->getInversePose().rotation()});
        k->setPose(k->getPose() * G.inverse());
    }
    LoopCloser closer(m.config);
    closer.retriangulateAllMapPoints(m.map.get(), saved, rotations, m.k[2].get());
    const AR::Math::Vec3F turned = G.rotation() * normal;
    for (const auto& c : {std::make_pair(seenByAll.get(), truth), std::make_pair(lone.get(), loneTruth)}) {
        ASSERT_TRUE(c.first->getIsValid());
        EXPECT_LT(AR::Math::length(c.first->getPosition() - G * c.second), 2e-4f);
        EXPECT_LT(AR::Math::length(c.first->getPatchNormal() - turned), 1e-5f);
    }
    EXPECT_EQ(seenByAll->getObservations().size(), 3u);
}

// A point none of whose observations can be measured keeps its normal; its
// normal status becomes 1.
TEST(Retriangulation, APointWithNoMeasuredObservationGetsNormalStatusOne) {
    RayMap m;
    auto p = addPoint(*m.map, AR::Math::Vec3F(0.1f, 0.f, 0.005f)); // closer than the camera's 0.01
    for (auto& k : {m.k[0], m.k[1]}) observe(*k, *p);
    p->patchNormal = AR::Math::Vec3F(0.f, 0.f, -1.f);
    p->normalEstimationStatus = 5;
    LoopCloser closer(m.config);
    LoopCloser::OldRotations rotations;
    closer.retriangulateAllMapPoints(m.map.get(), m.k[2]->getPose(), rotations, m.k[2].get());
    ASSERT_TRUE(p->getIsValid());
    EXPECT_EQ(p->getNormalEstimationStatus(), 1u);
    EXPECT_EQ(p->patchNormal[2], -1.f);
    EXPECT_EQ(p->getObservations().size(), 2u) << "passed over, not removed";
}

// With rolling-shutter cameras a sighting whose projection fails is dropped:
// a point too near every keyframe loses them all and leaves the map, with its
// records in the map-point set, and the map stays whole.
TEST(Retriangulation, APointThatLosesEveryObservationLeavesTheMap) {
    RayMap m;
    for (int c = 0; c < 2; ++c) (*m.rig)[c].getRSCorrector().rsCorrectionEnable = true;
    auto p = addPoint(*m.map, AR::Math::Vec3F(0.1f, 0.f, 0.005f)); // closer than the camera's 0.01
    for (auto& k : {m.k[0], m.k[1]}) observe(*k, *p);
    auto kept = addPoint(*m.map, AR::Math::Vec3F(0.2f, 0.1f, 5.f));
    for (auto& k : m.k) observe(*k, *kept);
    const MapPointId gone = p->getId();
    const AR::Common::UUID goneUUID = p->getUUID();
    const uint32_t points = m.map->getNumMapPoints(), removals = m.map->getMapPointSet().getStats().numEverRemoved;
    LoopCloser closer(m.config);
    LoopCloser::OldRotations rotations;
    closer.retriangulateAllMapPoints(m.map.get(), m.k[2]->getPose(), rotations, m.k[2].get());
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(gone), nullptr);
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(goneUUID), nullptr);
    EXPECT_EQ(m.map->getNumMapPoints(), points - 1);
    EXPECT_EQ(m.map->getMapPointSet().getStats().numEverRemoved, removals + 1);
    for (auto& k : {m.k[0], m.k[1]}) EXPECT_EQ(k->findObservation(gone.getUniqueId()), nullptr);
    EXPECT_EQ(kept->getObservations().size(), 3u);
    EXPECT_TRUE(kept->getIsValid());
    EXPECT_TRUE(m.map->checkIntegrity());
}

} // namespace
} // namespace Mapper
} // namespace SLAM
