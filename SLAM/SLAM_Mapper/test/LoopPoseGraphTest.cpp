// The loop closer's pose-graph step: the reference side at its loop pose,
// the keyframes held constant or the loop edges added instead, and a
// reference keyframe taken by the rig's second camera.
#include "BAScene.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include <gtest/gtest.h>

namespace SLAM {
namespace Mapper {
namespace {

using Testing::StereoScene;

struct PoseGraphCase {
    bool fixRefKeyframe;
    uint32_t numAdditionalLinks;
    bool secondaryReference;
    size_t loopEdges;
};

class LoopPoseGraph : public ::testing::TestWithParam<PoseGraphCase> {};

TEST_P(LoopPoseGraph, ReferenceAtItsLoopPoseOtherSideHeld) {
    const PoseGraphCase c = GetParam();
    StereoScene scene(8, 400);
    auto& params = scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser;
    params.fixRefKeyframe = c.fixRefKeyframe;
    params.numAdditionalLinks = c.numAdditionalLinks;
    LoopCloser closer(scene.config);
    // Drift over the last three keyframes; the truth of the last is its loop pose.
    for (int i = 5; i < 8; ++i)
        scene.perturbPrimary(i, AR::Math::Vector<float, 6>(0.01f * float(i - 4), -0.005f * float(i - 4), 0.f, 0.f,
                                                           0.002f * float(i - 4), 0.f));
    SourceKeyframe* other = scene.primaries[0].get();
    SourceKeyframe* ref = c.secondaryReference ? scene.secondaries[7].get() : scene.primaries[7].get();
    const Pose loopPose = c.secondaryReference ? scene.rightOfLeft * scene.truePoses[7] : scene.truePoses[7];
    const Pose otherBefore = other->getPose();
    const Pose refBefore = scene.primaries[7]->getPose();

    MapOptimizer::PoseGraph graph;
    closer.optimizePoseGraph(scene.map.get(), ref, loopPose, other, graph);

    size_t loopEdges = 0;
    for (const auto& e : graph.poseGraph)
        if (e.from == scene.primaries[7]->getId().getUniqueId().get() &&
            e.to == other->getId().getUniqueId().get() && e.weight == 1.0f)
            ++loopEdges;
    EXPECT_EQ(loopEdges, c.loopEdges);
    EXPECT_TRUE(Testing::bitIdentical(other->getPose(), otherBefore)) << "the other side is held";
    const float refError = Testing::poseDifference(scene.primaries[7]->getPose(), scene.truePoses[7]);
    if (c.fixRefKeyframe) {
        EXPECT_LT(refError, 1e-5f) << "held at its loop pose";
    } else {
        // Free, pulled by the loop edges towards the loop pose.
        EXPECT_LT(refError, Testing::poseDifference(refBefore, scene.truePoses[7]));
    }
    // Every secondary follows its primary through the rig.
    for (size_t i = 0; i < scene.primaries.size(); ++i)
        EXPECT_LT(Testing::poseDifference(scene.secondaries[i]->getPose(),
                                          scene.rightOfLeft * scene.primaries[i]->getPose()),
                  1e-5f)
            << i;
    if (c.secondaryReference && c.fixRefKeyframe) {
        EXPECT_LT(Testing::poseDifference(ref->getPose(), loopPose), 1e-5f) << "the second camera at the loop pose";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopPoseGraph,
                         ::testing::Values(PoseGraphCase{true, 0, false, 0},  // the default: no loop edge
                                           PoseGraphCase{false, 0, false, 1}, // one loop edge, the reference free
                                           PoseGraphCase{false, 2, false, 5}, // 2n + 1
                                           PoseGraphCase{false, 6, false, 10}, // 13 asked, room for ten
                                           // 2n + 1 beyond 32 bits: still ten, and no endless asking
                                           PoseGraphCase{false, 0x7FFFFFFFu, false, 10},
                                           PoseGraphCase{true, 0, true, 0}));  // reference by the second camera

} // namespace
} // namespace Mapper
} // namespace SLAM
