// Closing a loop from a scripted report: the ring with drift, the connection
// of two components, and the closings that are skipped.
#include "InScratchDirectory.h"
#include "LoopScene.h"
#include "RecordingSliceListener.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserBA.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace SLAM {
namespace Mapper {
namespace {

using Testing::LoopScene;

float poseDiff(const Pose& a, const Pose& b) {
    float d = 0.f;
    for (int i = 0; i < 3; ++i) {
        d = std::max(d, std::fabs(a.translation()[i] - b.translation()[i]));
        for (int j = 0; j < 3; ++j)
            d = std::max(d, std::fabs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)));
    }
    return d;
}

TEST(LoopClosing, RingWithDriftIsClosedByThePoseGraphAndTheGapMerge) {
    LoopScene scene;
    ASSERT_GT(scene.duplicates.size(), 10u);
    // The ring in the tracker's second component.
    for (const auto& k : scene.keyframes) k->mapComponent = 4;
    scene.map->startConnectedComponent(4);
    LoopCloser closer(scene.config);
    Testing::RecordingListener listener;
    closer.mSliceListener = &listener;
    const int n = scene.numKeyframes;
    const float middleBefore = scene.cameraCentreError(n / 2 + 3);
    auto pointError = [&scene]() {
        double sum = 0;
        for (const auto& p : scene.singles) sum += AR::Math::length(p.first->getPosition() - p.second);
        return sum / double(scene.singles.size());
    };
    const double pointsBefore = pointError();
    const uint32_t revBefore = scene.map->getMapInfo().rev, lcBefore = scene.map->getMapInfo().lcRev;
    closer.mapperWakeUpNeeded = true;
    std::vector<Pose> before;
    for (const auto& k : scene.keyframes) before.push_back(k->getPose());

    closer.runTest(scene.map.get(), scene.scriptedReport());

    EXPECT_TRUE(closer.otherKeyframeFound);
    EXPECT_FALSE(closer.isMapConnection);
    EXPECT_FALSE(closer.mapperWakeUpNeeded);
    // The reference keyframe sits at its loop pose, which is the truth here.
    EXPECT_LT(poseDiff(scene.keyframes[size_t(n - 1)]->getPose(), scene.truePoses[size_t(n - 1)]), 2e-3f);
    // The other keyframe, one of the first few (they see the other copies), did not move.
    int unchanged = 0;
    for (size_t i = 0; i < 4; ++i) unchanged += poseDiff(before[i], scene.keyframes[i]->getPose()) == 0.f ? 1 : 0;
    EXPECT_GE(unchanged, 1);
    EXPECT_LT(scene.cameraCentreError(n / 2 + 3), 0.5f * middleBefore);
    // Re-triangulated from the corrected keyframes, the points come near the truth too.
    EXPECT_LT(pointError(), 0.5 * pointsBefore);
    // Default merge: the reference copies are gone, the other copies took their observations.
    size_t gone = 0, grown = 0;
    for (const auto& p : scene.duplicates) {
        if (!scene.map->getMapPointSet().getMapPoint(p.reference->getId())) ++gone;
        if (p.other->getObservationForKeyframe(scene.keyframes[size_t(n - 1)]->getId())) ++grown;
    }
    EXPECT_GT(gone, scene.duplicates.size() * 8 / 10);
    EXPECT_GT(grown, scene.duplicates.size() / 2);
    EXPECT_EQ(scene.map->getMapInfo().rev, revBefore + 1);
    EXPECT_EQ(scene.map->getMapInfo().lcRev, lcBefore + 1);
    EXPECT_EQ(scene.map->getHighestLoopClosedComponentId(), 4u);
    EXPECT_EQ(listener.slices, 1);
    // The bundle adjustment was handed over, once.
    AsyncBAInput record;
    ASSERT_TRUE(closer.getAsyncBAInput(record));
    EXPECT_TRUE(record.isLoopClosure);
    EXPECT_EQ(record.referenceKeyframe.getUniqueId().get(), n - 1);
    EXPECT_FALSE(closer.getAsyncBAInput(record));
}

TEST(LoopClosing, WithoutHandOverTheGapAndFullBundleAdjustmentsRun) {
    LoopScene scene(36, 0.002f, 400);
    scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.scheduleAsyncBA = false;
    LoopCloser closer(scene.config);
    closer.runTest(scene.map.get(), scene.scriptedReport());
    AsyncBAInput record;
    EXPECT_FALSE(closer.getAsyncBAInput(record));
    EXPECT_GT(closer.bundleAdjuster.mLastResult.inversions, 0);
    EXPECT_LT(scene.cameraCentreError(scene.numKeyframes - 1), 0.02f);
}

TEST(LoopClosing, ExportWritesTheReportAndOneSceneOfEveryStage) {
    Testing::InScratchDirectory scratch;
    {
        LoopScene scene(36, 0.003f, 500);
        scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.exportMap = true;
        scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.debugChecksEnabled = true;
        LoopCloser closer(scene.config);
        closer.runTest(scene.map.get(), scene.scriptedReport());
    }
    std::ifstream report("report.txt"), scene("MapRevisions_LoopCloser.x3d");
    EXPECT_TRUE(report.good());
    std::stringstream text;
    text << scene.rdbuf();
    const std::string x3d = text.str();
    for (const char* stage : {"Before Loop Closing", "After Pose Graph Optimization", "After Point Re-Triangulation",
                              "After merging Gap Points", "SpanningTree", "MapPoints", "Reference Keyframes"})
        EXPECT_NE(x3d.find(stage), std::string::npos) << stage;
    EXPECT_EQ(x3d.find("After Full BundleAdjustment"), std::string::npos) << "handed over: no BA stage";
}

// Map connection: the first half of the ring in one component, the second in another.
struct ConnectionCase {
    unsigned otherComponent, referenceComponent, combined;
    bool currentIsReference; // the map's current component is the moved one
};

class MapConnection : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(MapConnection, CombinedIdAndTheDeltaAlignTheComponents) {
    const ConnectionCase c = GetParam();
    LoopScene scene(36, 0.004f, 400);
    const int n = scene.numKeyframes;
    for (int i = 0; i < n; ++i)
        scene.keyframes[size_t(i)]->mapComponent = i < n / 2 ? c.otherComponent : c.referenceComponent;
    scene.map->startConnectedComponent(c.otherComponent);
    scene.map->startConnectedComponent(c.referenceComponent);
    if (!c.currentIsReference) scene.map->startConnectedComponent(c.otherComponent);
    const uint32_t lcBefore = scene.map->getMapInfo().lcRev;
    LoopCloser closer(scene.config);
    closer.runTest(scene.map.get(), scene.scriptedReport());
    EXPECT_TRUE(closer.isMapConnection);
    for (const auto& k : scene.keyframes) EXPECT_EQ(k->getMapComponent(), c.combined);
    // The older component is kept; the reference's moved onto it rigidly.
    EXPECT_LT(scene.cameraCentreError(0), 1e-4f);
    EXPECT_LT(poseDiff(scene.keyframes[size_t(n - 1)]->getPose(), scene.truePoses[size_t(n - 1)]), 2e-3f);
    EXPECT_EQ(scene.map->getMapInfo().lcRev, lcBefore + (c.currentIsReference ? 1u : 0u));
    // What the keyframe decision compares a tracker's frame of before the closing with.
    EXPECT_EQ(scene.map->getHighestLoopClosedComponentId(), c.combined);
    AsyncBAInput record;
    ASSERT_TRUE(closer.getAsyncBAInput(record));
    EXPECT_FALSE(record.isLoopClosure);
}

INSTANTIATE_TEST_SUITE_P(Ids, MapConnection,
                         ::testing::Values(ConnectionCase{5, 2, 2, true}, ConnectionCase{2, 5, 2, false},
                                           ConnectionCase{4, 3, 4, true}, ConnectionCase{3, 4, 4, false}));

struct SkipCase {
    const char* name;
    bool otherComponentCurrent; // the reference is not in the map's current component
    bool referenceLoaded, otherLoaded;
    bool closes;
};

class SkippedClosing : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkippedClosing, LeavesTheMapAsItWas) {
    const SkipCase c = GetParam();
    LoopScene scene(36, 0.004f, 300);
    const int n = scene.numKeyframes;
    if (c.otherComponentCurrent) scene.map->startConnectedComponent(7);
    auto load = [&](int i) { scene.keyframes[size_t(i)]->flags |= KEYFRAME_LOADED; };
    if (c.referenceLoaded) load(n - 1);
    // The other keyframe is the strongest voter on the start side: keyframe 0 or 1.
    if (c.otherLoaded) load(0), load(1);
    std::vector<Pose> before;
    for (const auto& k : scene.keyframes) before.push_back(k->getPose());
    const uint32_t rev = scene.map->getMapInfo().rev;
    LoopCloser closer(scene.config);
    closer.mapperWakeUpNeeded = true;
    closer.runTest(scene.map.get(), scene.scriptedReport());
    EXPECT_TRUE(closer.otherKeyframeFound);
    EXPECT_FALSE(closer.mapperWakeUpNeeded);
    EXPECT_EQ(scene.map->getMapInfo().rev, rev + (c.closes ? 1u : 0u)) << c.name;
    bool unchanged = true;
    for (size_t i = 0; i < before.size(); ++i) unchanged = unchanged && poseDiff(before[i], scene.keyframes[i]->getPose()) == 0.f;
    EXPECT_EQ(unchanged, !c.closes) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SkippedClosing,
                         ::testing::Values(SkipCase{"outside current", true, false, false, false},
                                           SkipCase{"reference loaded", false, true, false, false},
                                           SkipCase{"other loaded", false, false, true, false},
                                           SkipCase{"both loaded", false, true, true, true}));

TEST(LoopClosing, NoVoterAnswerOrOnlyTheReferenceMeansNoClosing) {
    LoopScene scene(36, 0.004f, 200);
    auto report = scene.scriptedReport();
    // Only points that the reference itself observes: it is the single voter.
    report.inliers.clear();
    const int n = scene.numKeyframes;
    const auto lone = scene.makePoint(AR::Math::Vec3F(0.f, 0.f, 0.f) + scene.truePoses[size_t(n - 1)].inverse() *
                                                                          AR::Math::Vec3F(0.f, 0.f, 3.f),
                                      {n - 1});
    scene.map->getMapVoter().update(scene.map.get());
    report.inliers.push_back(Relocator::ILoopDetector::ReportCorrespondence(lone->getId().getUniqueId().get(), 1, {}));
    LoopCloser closer(scene.config);
    const uint32_t rev = scene.map->getMapInfo().rev;
    closer.runTest(scene.map.get(), report);
    EXPECT_EQ(scene.map->getMapInfo().rev, rev);
    // A null map leaves the waiting task alone.
    closer.mapperWakeUpNeeded = true;
    closer.closeLoop(nullptr);
    EXPECT_TRUE(closer.mapperWakeUpNeeded);
}

// The report's similarity (A, a, s) carries the matched side into the
// reference side: x = (A y + a) / s. Drifting a known camera that way and
// asking for the loop pose must give the camera back, for scales other than 1.
TEST(LoopClosing, TheLoopPoseUndoesTheReportsSimilarity) {
    LoopScene scene(12, 0.f, 50);
    LoopCloser closer(scene.config);
    SourceKeyframe* ref = scene.keyframes.back().get();
    const AR::Math::SO3<float> truthRotation = AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.2f, -0.4f, 0.1f));
    const AR::Math::Vec3F truthCentre(0.7f, -0.3f, 1.1f);
    const Pose truth = Pose(truthRotation, truthCentre).inverse();
    for (const float s : {1.f, 1.3f, 0.6f}) {
        const AR::Math::SO3<float> A = AR::Math::SO3<float>::exp(AR::Math::Vec3F(-0.3f, 0.25f, 0.5f));
        const AR::Math::Vec3F a(0.4f, 0.2f, -0.9f);
        const Pose drifted = Pose(A * truthRotation, (A * truthCentre + a) * (1.f / s)).inverse();
        ref->setPose(drifted);
        closer.report.loopTransform = Pose(A, a);
        closer.report.scale = s;
        Pose loopPose;
        ASSERT_TRUE(closer.estimateReferenceKeyframeTransformation(scene.map.get(), ref, loopPose));
        EXPECT_LT(poseDiff(loopPose, truth), 2e-5f) << s;
        EXPECT_EQ(poseDiff(ref->getPose(), drifted), 0.f) << "the keyframe itself is not moved";
    }
}

} // namespace
} // namespace Mapper
} // namespace SLAM
