// The loop closer's pose-graph step: the reference side at its loop pose,
// the keyframes held constant or the loop edges added instead, and a
// reference keyframe taken by the rig's second camera.
#include "BAScene.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include <gtest/gtest.h>

#include <vector>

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


// Keyframes without rotation on a line along x, the drift along the line too:
// the solution keeps every rotation and is linear in the translations. With
// both ends held, each edge of the tree path between them takes an equal share
// of the gap, and a keyframe off the path moves with the path keyframe it
// hangs from.
TEST(LoopPoseGraphClosedForm, TheGapIsSharedEquallyAlongTheTreePath) {
    StereoScene scene(8, 400, false);
    const size_t n = scene.primaries.size();
    for (size_t i = 0; i < n; ++i)
        scene.primaries[i]->setPose(Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(-0.25f * float(i), 0.f, 0.f)));
    std::vector<float> before(n);
    for (size_t i = 0; i < n; ++i) before[i] = scene.primaries[i]->getPose().translation()[0];
    LoopCloser closer(scene.config);
    SourceKeyframe* other = scene.primaries[0].get();
    SourceKeyframe* ref = scene.primaries[n - 1].get();
    const float gap = 0.3f;
    const Pose loopPose(AR::Math::SO3<float>(), ref->getPose().translation() + AR::Math::Vec3F(gap, 0.f, 0.f));

    MapOptimizer::PoseGraph graph;
    closer.optimizePoseGraph(scene.map.get(), ref, loopPose, other, graph);
    ASSERT_EQ(graph.poseGraph.size(), n - 1) << "a spanning tree over all primaries";

    // Keyframe uid 2i is primary i; the tree path from 0 to n - 1 by a search.
    std::vector<std::vector<size_t>> adjacent(n);
    for (const auto& e : graph.poseGraph) {
        adjacent[e.from / 2].push_back(e.to / 2);
        adjacent[e.to / 2].push_back(e.from / 2);
    }
    std::vector<int> parent(n, -1);
    std::vector<size_t> queue(1, 0);
    parent[0] = 0;
    for (size_t q = 0; q < queue.size(); ++q)
        for (size_t b : adjacent[queue[q]])
            if (parent[b] < 0) {
                parent[b] = int(queue[q]);
                queue.push_back(b);
            }
    std::vector<size_t> path(1, n - 1);
    while (path.back() != 0) path.push_back(size_t(parent[path.back()]));
    const float share = gap / float(path.size() - 1);
    std::vector<float> expected(n, 0.f);
    std::vector<bool> known(n, false);
    for (size_t k = 0; k < path.size(); ++k) {
        expected[path[k]] = before[path[k]] + share * float(path.size() - 1 - k);
        known[path[k]] = true;
    }
    // Off the path: the shift of the node it hangs from, in search order from the path.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t a = 0; a < n; ++a)
            for (size_t b : adjacent[a])
                if (known[a] && !known[b]) {
                    expected[b] = before[b] + (expected[a] - before[a]);
                    known[b] = true;
                    changed = true;
                }
    }
    for (size_t i = 0; i < n; ++i) {
        const Pose& p = scene.primaries[i]->getPose();
        EXPECT_NEAR(p.translation()[0], expected[i], 1e-4f) << i;
        EXPECT_NEAR(p.translation()[1], 0.f, 1e-5f) << i;
        EXPECT_NEAR(p.translation()[2], 0.f, 1e-5f) << i;
        EXPECT_LT(Testing::poseDifference(Pose(p.rotation(), AR::Math::Vec3F(0.f, 0.f, 0.f)), Pose()), 1e-5f) << i;
    }
}

} // namespace
} // namespace Mapper
} // namespace SLAM
